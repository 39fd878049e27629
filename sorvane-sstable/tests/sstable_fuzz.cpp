// Sorted-table open plus streams over arbitrary bytes: errors or values,
// never out-of-bounds reads or large allocations.
#include <cstdint>
#include <string>
#include <vector>

#include "sorvane/sstable/sstable.h"

using namespace sorvane;
using namespace sorvane::sstable;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const FileSlice file(std::vector<uint8_t>(data, data + size));
  auto d = RangeDictionary::open(file);
  if (!d) return 0;
  const uint8_t lo[] = {'k', '3'}, hi[] = {'k', '7'};
  for (int q = 0; q < 3; ++q) {
    auto s = q == 0 ? d->stream()
                    : d->range(Bound::included(lo), Bound::excluded(hi), q == 2 ? std::optional<uint64_t>(5) : std::nullopt);
    if (!s) continue;
    for (int i = 0; i < 100000 && s->advance(); ++i) (void)s->value();
  }
  (void)d->index().locate_with_ord(size);
  auto v = VoidDictionary::open(file);
  if (v) {
    auto s = v->stream();
    if (s)
      while (s->advance()) {
      }
  }
  return 0;
}

extern "C" void fenwix_fuzz_seeds(std::vector<std::string>* seeds) {
  for (const size_t n : {0u, 3u, 900u, 4000u}) {
    VecWriter w;
    RangeSSTableWriter t(w);
    uint64_t off = 0;
    for (size_t i = 0; i < n; ++i) {
      const std::string digits = std::to_string(100000 + i * 7);
      std::vector<uint8_t> key = {'k'};
      key.insert(key.end(), digits.begin(), digits.end());
      key.insert(key.end(), i % 3 == 0 ? 20 : 0, 'x');
      if (!t.insert(key, {off, off + i % 5})) return;
      off += i % 5;
    }
    if (!t.finish()) return;
    seeds->emplace_back(w.bytes().begin(), w.bytes().end());
  }
}
