#pragma once
// A small columnar file holding every column type and cardinality (seeds
// and damaged-file tests).
#include <cstdint>
#include <string>
#include <vector>

#include "sorvane/columnar/columnar/reader.h"
#include "sorvane/columnar/columnar/writer.h"

namespace sorvane::columnar::testing {

inline std::vector<uint8_t> sample_columnar(uint32_t num_rows = 40) {
  ColumnarWriter w;
  (void)w.record_column_type("declared", ColumnType::Str, false);
  for (uint32_t r = 0; r < num_rows; ++r) {
    (void)w.record_numerical(r, "full", NumericalValue::i64(static_cast<int64_t>(r) - 7));
    if (r % 3 == 0) (void)w.record_numerical(r, "opt", NumericalValue::f64(r * 0.25));
    for (uint32_t k = 0; k < r % 3; ++k) (void)w.record_numerical(r, "multi", NumericalValue::u64(r * 1000 + k));
    (void)w.record_bool(r, "flag", r % 2 == 0);
    (void)w.record_datetime(r, "when", 1000000 * static_cast<int64_t>(r));
    if (r % 4 != 1) (void)w.record_ip_addr(r, "ip", Ipv6Addr::from_u128(Ipv6Addr::U128{r % 5} << 64));
    (void)w.record_str(r, "tag", std::string(1, static_cast<char>('a' + r % 6)));
    if (r % 5 == 0) {
      const uint8_t b[2] = {static_cast<uint8_t>(r), 0};
      (void)w.record_bytes(r, "raw", b);
    }
  }
  VecWriter out;
  (void)w.serialize(num_rows, std::nullopt, out);
  return out.take();
}

// Opens the file and every column both ways, reading every value; returns
// the first error (none for a sound file).
inline std::optional<IoError> open_everything(const std::vector<uint8_t>& file) {
  auto r = ColumnarReader::open(FileSlice(file));
  if (!r) return r.error();
  auto all = r->list_all_columns();
  if (!all) return all.error();
  std::optional<IoError> first;
  volatile uint64_t sink = 0;
  for (auto& [name, h] : *all) {
    auto by_name = r->read_columns(name);
    if (!by_name && !first) first = by_name.error();
    auto c = h.open();
    if (!c && !first) first = c.error();
    auto u = h.open_u64_lenient();
    if (!u) {
      if (!first) first = u.error();
      continue;
    }
    const uint32_t n = u->values->num_vals();
    for (uint32_t i = 0; i < n && i < 100000; ++i) sink = sink + u->values->get_val(i);
    for (uint32_t d = 0; d < r->num_rows() && d < 100000; ++d) sink = sink + u->index.value_row_ids(d).end;
    if (c) {
      if (auto* b = std::get_if<BytesColumn>(&c->column)) {
        auto st = b->dictionary->stream();
        if (st) {
          while (st->advance()) sink = sink + st->key().size();
          if (st->error() && !first) first = *st->error();
        }
      }
    }
  }
  return first;
}

}  // namespace sorvane::columnar::testing
