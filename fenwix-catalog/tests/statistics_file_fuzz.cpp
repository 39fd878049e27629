// Fuzz target: the statistics-file bloom reader must answer every input with
// a value or an error, never a crash, an out-of-bounds read or a huge
// allocation.
#include <cstdint>
#include <string>
#include <vector>

#include "fenwix/catalog/statistics_file.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto r = fenwix::catalog::read_bm25_bloom_blob({data, size});
  if (r) {
    for (const auto& p : *r) (void)p.filter.size();
  }
  return 0;
}

extern "C" void fenwix_fuzz_seeds(std::vector<std::string>* seeds) {
  using namespace fenwix::catalog;
  std::vector<VectorStats> vs{{"data/a.parquet", {1.0f, 2.0f}, 0.5f}};
  std::vector<BloomPair> bp{{"data/a.parquet", {1, 2, 3, 4}}, {"data/b.parquet", {}}};
  for (bool with_bloom : {false, true}) {
    auto f = write_stats_file(vs, with_bloom ? std::span<const BloomPair>(bp)
                                             : std::span<const BloomPair>(), 7);
    if (f) seeds->emplace_back(f->bytes.begin(), f->bytes.end());
  }
}
