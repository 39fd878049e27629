// Fuzz target for the u128 value-block openers: any bytes give a column or
// an error; reads and range filters of an opened column stay inside it.
#include <cstdint>
#include <string>
#include <vector>

#include "sorvane/columnar/column_values/compact_space.h"

using namespace sorvane;
using namespace sorvane::columnar;

extern "C" void fenwix_fuzz_seeds(std::vector<std::string>* out) {
  std::vector<std::vector<u128>> sets = {{}, {10, 12}, {0, ~u128{0}}, {1, 5, 900, 901, 902}};
  for (const auto& s : sets) {
    VecWriter w;
    if (write_u128_values(SpanSource<u128>(s), w))
      out->emplace_back(w.bytes().begin(), w.bytes().end());
  }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const OwnedBytes bytes(std::vector<uint8_t>(data, data + size));
  volatile uint64_t sink = 0;
  if (auto ip = open_u128_mapped(bytes)) {
    const ColumnValues<Ipv6Addr>& c = **ip;
    const uint32_t n = c.num_vals() < 3000 ? c.num_vals() : 3000;
    for (uint32_t i = 0; i < n; ++i) sink = sink + c.get_val(i).octets[15];
    std::vector<uint32_t> rows;
    c.get_row_ids_for_value_range({c.min_value(), c.max_value()}, {0, n}, rows);
    c.get_row_ids_for_value_range({Ipv6Addr::from_u128(3), Ipv6Addr::from_u128(~u128{0} / 3)},
                                  {0, n}, rows);
  }
  if (auto codes = open_u128_as_compact_codes(bytes)) {
    const ColumnValues<uint64_t>& c = **codes;
    const uint32_t n = c.num_vals() < 3000 ? c.num_vals() : 3000;
    for (uint32_t i = 0; i < n; ++i) sink = sink + c.get_val(i);
    std::vector<uint32_t> rows;
    c.get_row_ids_for_value_range({c.min_value(), c.max_value()}, {0, n}, rows);
    c.get_row_ids_for_value_range({0, ~uint64_t{0}}, {0, n}, rows);
  }
  return 0;
}
