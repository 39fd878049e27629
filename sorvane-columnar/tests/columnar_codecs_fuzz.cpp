// Fuzz target for the u64 value-block loaders: any bytes give a column or
// an error; every read of an opened column stays inside its bytes.
#include <cstdint>
#include <string>
#include <vector>

#include "sorvane/columnar/column_values/monotonic.h"
#include "sorvane/columnar/column_values/u64_based.h"

using namespace sorvane;
using namespace sorvane::columnar;

namespace {

template <class T>
void exercise(const OwnedBytes& bytes) {
  auto col = load_u64_based_column_values<T>(bytes);
  if (!col) return;
  const ColumnValues<T>& c = **col;
  const uint32_t n = c.num_vals();
  const uint32_t probe = n < 2000 ? n : 2000;
  volatile uint64_t sink = 0;
  for (uint32_t i = 0; i < probe; ++i) sink = sink + to_ordered_u64<T>(c.get_val(i));
  if (n > 0) sink = sink + to_ordered_u64<T>(c.get_val(n - 1));
  (void)c.min_value();
  (void)c.max_value();
  std::vector<uint32_t> rows;
  c.get_row_ids_for_value_range({c.min_value(), c.max_value()}, {0, probe}, rows);
  if (n > 0) c.get_row_ids_for_value_range({c.get_val(0), c.get_val(0)}, {n - probe, n}, rows);
}

}  // namespace

extern "C" void fenwix_fuzz_seeds(std::vector<std::string>* out) {
  std::vector<std::vector<uint64_t>> seqs = {{}, {10, 20, 30}, {7, 7, 7}};
  std::vector<uint64_t> ramp;
  for (uint64_t i = 0; i < 1100; ++i) ramp.push_back(5 * i + (i * i) % 7);
  seqs.push_back(ramp);
  for (const auto& s : seqs) {
    for (CodecType c : {CodecType::Bitpacked, CodecType::Linear, CodecType::BlockwiseLinear}) {
      VecWriter w;
      const CodecType only[] = {c};
      if (serialize_u64_based_column_values(SpanSource<uint64_t>(s), only, w))
        out->emplace_back(w.bytes().begin(), w.bytes().end());
    }
  }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const OwnedBytes bytes(std::vector<uint8_t>(data, data + size));
  exercise<uint64_t>(bytes);
  exercise<double>(bytes);
  exercise<uint32_t>(bytes);
  return 0;
}
