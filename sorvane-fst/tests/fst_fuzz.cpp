// FST open plus lookups and walks over arbitrary bytes: errors or values,
// never out-of-bounds reads or endless walks.
#include <cstdint>
#include <string>
#include <vector>

#include "sorvane/fst/builder.h"
#include "sorvane/fst/fst.h"
#include "sorvane/fst/stream.h"

using namespace sorvane;
using namespace sorvane::fst;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto f = Fst::open(OwnedBytes(std::vector<uint8_t>(data, data + size)));
  if (!f) return 0;
  const uint8_t probe[] = {'a', 'b', 0xFF};
  (void)f->get(probe);
  (void)f->first_at_or_after(std::span(probe, 1));
  // Each key costs work bounded by the FST's size, so a capped number of
  // steps bounds the run.
  FstStream s = FstStreamBuilder(*f).into_stream();
  for (int i = 0; i < 5000 && s.next(); ++i) {
  }
  FstStream t = FstStreamBuilder(*f).gt(std::span(probe, 1)).lt(std::span(probe + 2, 1)).into_stream();
  for (int i = 0; i < 5000 && t.next(); ++i) {
  }
  const FstSetAutomaton a(*f);
  auto st = a.start();
  for (const uint8_t b : probe) st = a.accept(st, b);
  (void)a.is_match(st);
  return 0;
}

extern "C" void fenwix_fuzz_seeds(std::vector<std::string>* seeds) {
  std::vector<std::vector<std::pair<std::vector<uint8_t>, uint64_t>>> sets(3);
  for (int i = 0; i < 50; ++i) {
    const std::string k = std::to_string(100 + i * 3);
    std::vector<uint8_t> key = {'k'};
    key.insert(key.end(), k.begin(), k.end());
    sets[0].push_back({key, static_cast<uint64_t>(i) * 1000});
  }
  for (int b = 0; b < 70; ++b) sets[1].push_back({{'a', static_cast<uint8_t>(b * 3)}, static_cast<uint64_t>(b)});
  sets[2].push_back({{}, 7});
  sets[2].push_back({{'a', 'b'}, 3});
  for (const auto& s : sets) {
    auto bytes = build_fst(s);
    if (bytes) seeds->emplace_back(bytes->begin(), bytes->end());
  }
}
