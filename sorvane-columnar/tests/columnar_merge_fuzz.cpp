// Fuzz target for the columnar merge over a damaged input: any file that
// opens merges (stacked and shuffled with deletes, beside a sound file) into
// a file or an error, never a crash or a read outside the input.
#include <cstdint>
#include <string>
#include <vector>

#include "columnar_sample.h"
#include "sorvane/columnar/columnar/merge.h"

using namespace sorvane;
using namespace sorvane::columnar;

extern "C" void fenwix_fuzz_seeds(std::vector<std::string>* out) {
  for (uint32_t rows : {1u, 12u}) {
    auto f = testing::sample_columnar(rows);
    out->emplace_back(f.begin(), f.end());
  }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::vector<uint8_t> sound = testing::sample_columnar(9);
  auto damaged = ColumnarReader::open(FileSlice(std::vector<uint8_t>(data, data + size)));
  if (!damaged || damaged->num_rows() > 100000) return 0;
  std::vector<ColumnarReader> in{*damaged, *ColumnarReader::open(FileSlice(sound))};
  const std::vector<uint32_t> n{in[0].num_rows(), in[1].num_rows()};
  VecWriter out;
  if (merge_columnar(in, {}, MergeOrder::stacked(n), out)) (void)testing::open_everything(out.take());

  std::vector<RowAddress> addrs;
  BitSet alive = BitSet::with_max_value(n[0]);
  for (uint32_t r = 0; r < n[0]; r += 2) {
    alive.insert(r);
    addrs.push_back({0, r});
  }
  for (uint32_t r = 0; r < n[1]; ++r) addrs.insert(addrs.begin() + (r % (addrs.size() + 1)), {1, r});
  VecWriter out2;
  if (merge_columnar(in, {}, MergeOrder::shuffled(addrs, {ReadOnlyBitSet::from(alive), std::nullopt}, n), out2))
    (void)testing::open_everything(out2.take());
  return 0;
}
