#include <algorithm>
#include <bit>
#include <cstring>

#include <fmt/format.h>

#include "column_operation.h"
#include "common/panic.h"
#include "sorvane/columnar/column_index/column_index.h"
#include "sorvane/columnar/columnar/writer.h"

namespace sorvane::columnar {

using detail::ColumnWriterRec;
using detail::NumericalColumnRec;
using detail::StrOrBytesColumnRec;

namespace {

std::span<const uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

IoResult<std::span<const uint8_t>> checked_name(std::string_view name) {
  if (name.find('\0') != std::string_view::npos)
    return io_error(IoErrorKind::InvalidInput, "key may not contain the 0 byte");
  return as_bytes(name);
}

// The payload of a numerical value: type code, then minimal bytes (zigzag
// for I64) or the 8 bytes of an F64.
void numerical_payload(NumericalValue v, std::vector<uint8_t>& out) {
  out.push_back(static_cast<uint8_t>(v.type));
  switch (v.type) {
    case NumericalType::I64: {
      const int64_t x = v.as_i64();
      detail::put_minimal((static_cast<uint64_t>(x) << 1) ^ static_cast<uint64_t>(x >> 63), out);
      break;
    }
    case NumericalType::U64: detail::put_minimal(v.bits, out); break;
    case NumericalType::F64:
      for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(v.bits >> (8 * i)));
      break;
  }
}

}  // namespace

NumericalValue decode_numerical_payload(std::span<const uint8_t> p) {
  FX_ASSERT(!p.empty() && p[0] <= 2, "numerical type code");
  const auto bytes = p.subspan(1);
  FX_ASSERT(bytes.size() <= 8, "at most 8 value bytes");
  const uint64_t raw = detail::get_minimal(bytes);
  switch (static_cast<NumericalType>(p[0])) {
    case NumericalType::I64:
      return NumericalValue::i64(static_cast<int64_t>((raw >> 1) ^ (~(raw & 1) + 1)));
    case NumericalType::U64: return NumericalValue::u64(raw);
    case NumericalType::F64:
      FX_ASSERT(bytes.size() == 8, "f64 payload of 8 bytes");
      return {NumericalType::F64, raw};
  }
  FX_PANIC("numerical type code");
}

ColumnarWriter::ColumnarWriter() = default;

IoResult<void> ColumnarWriter::record(ColumnWriterRec& col, uint32_t row,
                                      std::span<const uint8_t> value_payload) {
  std::vector<uint8_t>& ops = ops_scratch_;
  ops.clear();
  const uint64_t expected = col.has_last_doc ? uint64_t{col.last_doc} + 1 : 0;
  if (row >= expected) {
    if (row > expected && col.cardinality != static_cast<uint8_t>(Cardinality::Multivalued))
      col.cardinality = static_cast<uint8_t>(Cardinality::Optional);
    detail::encode_new_doc(row, ops);
    col.last_doc = row;
    col.has_last_doc = 1;
  } else {
    col.cardinality = static_cast<uint8_t>(Cardinality::Multivalued);
  }
  detail::encode_value(value_payload, ops);
  return col.values.extend_from_slice(arena_, ops);
}

IoResult<void> ColumnarWriter::record_numerical(uint32_t row, std::string_view name,
                                                NumericalValue v) {
  auto key = checked_name(name);
  if (!key) return std::unexpected(key.error());
  return numerical_.mutate_or_create(
      *key, [&](std::optional<NumericalColumnRec> cur) -> IoResult<NumericalColumnRec> {
        NumericalColumnRec rec = cur.value_or(NumericalColumnRec{});
        if (rec.types[0] == 2) {
          // A document's value is outside input: refuse it, keep the column.
          if (rec.types[1] != static_cast<uint8_t>(v.type)) {
            return io_error(IoErrorKind::InvalidInput,
                            fmt::format("Input type forbidden. This column has been forced to type {}, "
                                        "received {}",
                                        column_type_name(static_cast<ColumnType>(rec.types[1])),
                                        column_type_name(to_column_type(v.type))));
          }
        } else {
          if (v.type == NumericalType::I64 && v.as_i64() < 0) rec.types[1] = 0;
          // 2^63 - 1 itself already clears the signed flag.
          if (v.type == NumericalType::U64 && v.bits >= uint64_t{INT64_MAX}) rec.types[0] = 0;
          if (v.type == NumericalType::F64) rec.types[0] = rec.types[1] = 0;
        }
        std::vector<uint8_t>& payload = payload_scratch_;
        payload.clear();
        numerical_payload(v, payload);
        auto r = record(rec.col, row, payload);
        if (!r) return std::unexpected(r.error());
        return rec;
      });
}

IoResult<void> ColumnarWriter::record_datetime(uint32_t row, std::string_view name,
                                               int64_t timestamp) {
  auto key = checked_name(name);
  if (!key) return std::unexpected(key.error());
  return datetime_.mutate_or_create(
      *key, [&](std::optional<ColumnWriterRec> cur) -> IoResult<ColumnWriterRec> {
        ColumnWriterRec rec = cur.value_or(ColumnWriterRec{});
        std::vector<uint8_t>& payload = payload_scratch_;
        payload.clear();
        numerical_payload(NumericalValue::i64(timestamp), payload);
        auto r = record(rec, row, payload);
        if (!r) return std::unexpected(r.error());
        return rec;
      });
}

IoResult<void> ColumnarWriter::record_bool(uint32_t row, std::string_view name, bool v) {
  auto key = checked_name(name);
  if (!key) return std::unexpected(key.error());
  return bool_.mutate_or_create(
      *key, [&](std::optional<ColumnWriterRec> cur) -> IoResult<ColumnWriterRec> {
        ColumnWriterRec rec = cur.value_or(ColumnWriterRec{});
        const uint8_t payload[1] = {static_cast<uint8_t>(v ? 1 : 0)};
        auto r = record(rec, row, payload);
        if (!r) return std::unexpected(r.error());
        return rec;
      });
}

IoResult<void> ColumnarWriter::record_ip_addr(uint32_t row, std::string_view name,
                                              const Ipv6Addr& v) {
  auto key = checked_name(name);
  if (!key) return std::unexpected(key.error());
  return ip_addr_.mutate_or_create(
      *key, [&](std::optional<ColumnWriterRec> cur) -> IoResult<ColumnWriterRec> {
        ColumnWriterRec rec = cur.value_or(ColumnWriterRec{});
        auto r = record(rec, row, v.octets);
        if (!r) return std::unexpected(r.error());
        return rec;
      });
}

IoResult<uint32_t> ColumnarWriter::term_id(uint32_t dictionary_id, std::span<const uint8_t> bytes) {
  auto& dict = dictionaries_[dictionary_id];
  const auto next = static_cast<uint32_t>(dict.len());
  uint32_t id = 0;
  auto r = dict.mutate_or_create(arena_, bytes, [&](std::optional<uint32_t> cur) -> IoResult<uint32_t> {
    id = cur.value_or(next);
    return id;
  });
  if (!r) return std::unexpected(r.error());
  return id;
}

IoResult<void> ColumnarWriter::record_dict(stacker::ArenaHashMap<StrOrBytesColumnRec>& map,
                                           uint32_t row, std::string_view name,
                                           std::span<const uint8_t> v) {
  auto key = checked_name(name);
  if (!key) return std::unexpected(key.error());
  return map.mutate_or_create(
      *key, [&](std::optional<StrOrBytesColumnRec> cur) -> IoResult<StrOrBytesColumnRec> {
        StrOrBytesColumnRec rec;
        if (cur) {
          rec = *cur;
        } else {
          rec.dictionary_id = static_cast<uint32_t>(dictionaries_.size());
          dictionaries_.emplace_back();
        }
        auto id = term_id(rec.dictionary_id, v);
        if (!id) return std::unexpected(id.error());
        std::vector<uint8_t>& payload = payload_scratch_;
        payload.clear();
        detail::put_minimal(*id, payload);
        auto r = record(rec.col, row, payload);
        if (!r) return std::unexpected(r.error());
        return rec;
      });
}

IoResult<void> ColumnarWriter::record_bytes(uint32_t row, std::string_view name,
                                            std::span<const uint8_t> v) {
  return record_dict(bytes_, row, name, v);
}

IoResult<void> ColumnarWriter::record_str(uint32_t row, std::string_view name, std::string_view v) {
  return record_dict(str_, row, name, as_bytes(v));
}

IoResult<void> ColumnarWriter::record_column_type(std::string_view name, ColumnType type,
                                                  bool sort_values_within_row) {
  auto key = checked_name(name);
  if (!key) return std::unexpected(key.error());
  FX_ASSERT(!sort_values_within_row || type == ColumnType::Bytes || type == ColumnType::Str,
            "sort_values_within_row is only allowed for Bytes and Str columns");
  auto keep = [](std::optional<ColumnWriterRec> cur) -> IoResult<ColumnWriterRec> {
    return cur.value_or(ColumnWriterRec{});
  };
  switch (type) {
    case ColumnType::Bytes:
    case ColumnType::Str:
      return (type == ColumnType::Str ? str_ : bytes_)
          .mutate_or_create(*key, [&](std::optional<StrOrBytesColumnRec> cur)
                                      -> IoResult<StrOrBytesColumnRec> {
            StrOrBytesColumnRec rec;
            if (cur) {
              rec = *cur;
            } else {
              rec.dictionary_id = static_cast<uint32_t>(dictionaries_.size());
              dictionaries_.emplace_back();
            }
            rec.sort_values_within_row = sort_values_within_row ? 1 : 0;
            return rec;
          });
    case ColumnType::I64:
    case ColumnType::U64:
    case ColumnType::F64:
      return numerical_.mutate_or_create(
          *key, [&](std::optional<NumericalColumnRec> cur) -> IoResult<NumericalColumnRec> {
            NumericalColumnRec rec = cur.value_or(NumericalColumnRec{});
            const auto t = static_cast<uint8_t>(type);
            const bool accepted = rec.types[0] == 2 ? rec.types[1] == t
                                  : type == ColumnType::I64 ? rec.types[0] == 1
                                  : type == ColumnType::U64 ? rec.types[1] == 1
                                                            : true;
            FX_ASSERT(accepted, "assertion failed: numerical type accepted by the column");
            rec.types[0] = 2;
            rec.types[1] = t;
            return rec;
          });
    case ColumnType::Bool: return bool_.mutate_or_create(*key, keep);
    case ColumnType::IpAddr: return ip_addr_.mutate_or_create(*key, keep);
    case ColumnType::DateTime: return datetime_.mutate_or_create(*key, keep);
  }
  FX_PANIC("unknown column type");
}

namespace {
// Total order of f32 bit patterns: -NaN < -inf < ... < -0 < +0 < ... < NaN.
int32_t f32_total_key(float f) {
  int32_t b = std::bit_cast<int32_t>(f);
  return b ^ static_cast<int32_t>(static_cast<uint32_t>(b >> 31) >> 1);
}
}  // namespace

std::vector<uint32_t> ColumnarWriter::sort_order(std::string_view name, uint32_t num_docs,
                                                 bool reversed) const {
  std::optional<ColumnWriterRec> col;
  if (auto n = numerical_.get(as_bytes(name)))
    col = n->col;
  else if (auto d = datetime_.get(as_bytes(name)))
    col = *d;
  if (!col) return {};
  std::vector<uint8_t> buf;
  col->values.read_to_end(arena_, buf);
  std::vector<std::pair<float, uint32_t>> pairs;
  detail::OperationReader ops(buf);
  detail::ColumnOperation op;
  uint32_t pending = 0;
  bool has_pending = false;
  uint64_t fill = 0;
  while (ops.next(op)) {
    if (!op.is_value) {
      pending = op.row;
      has_pending = true;
      continue;
    }
    if (!has_pending) continue;
    for (uint64_t e = fill; e < pending; ++e) pairs.emplace_back(0.0f, static_cast<uint32_t>(e));
    fill = uint64_t{pending} + 1;
    pairs.emplace_back(static_cast<float>(decode_numerical_payload(op.payload).to_f64()), pending);
    has_pending = false;
  }
  for (uint64_t e = pairs.size(); e < num_docs; ++e) pairs.emplace_back(0.0f, static_cast<uint32_t>(e));
  std::stable_sort(pairs.begin(), pairs.end(), [reversed](const auto& a, const auto& b) {
    return reversed ? f32_total_key(a.first) > f32_total_key(b.first)
                    : f32_total_key(a.first) < f32_total_key(b.first);
  });
  std::vector<uint32_t> out;
  out.reserve(pairs.size());
  for (auto& p : pairs) out.push_back(p.second);
  return out;
}

std::vector<uint8_t> ColumnarWriter::recorded_operations(std::string_view name,
                                                        ColumnType type) const {
  const auto key = as_bytes(name);
  std::optional<ColumnWriterRec> col;
  switch (type) {
    case ColumnType::I64:
    case ColumnType::U64:
    case ColumnType::F64:
      if (auto n = numerical_.get(key)) col = n->col;
      break;
    case ColumnType::Bytes:
      if (auto n = bytes_.get(key)) col = n->col;
      break;
    case ColumnType::Str:
      if (auto n = str_.get(key)) col = n->col;
      break;
    case ColumnType::Bool: col = bool_.get(key); break;
    case ColumnType::IpAddr: col = ip_addr_.get(key); break;
    case ColumnType::DateTime: col = datetime_.get(key); break;
  }
  std::vector<uint8_t> out;
  if (col) col->values.read_to_end(arena_, out);
  return out;
}

uint64_t ColumnarWriter::mem_usage() const {
  uint64_t pages = arena_.num_pages();
  pages += numerical_.arena().num_pages() + datetime_.arena().num_pages() +
           bool_.arena().num_pages() + ip_addr_.arena().num_pages() +
           bytes_.arena().num_pages() + str_.arena().num_pages();
  uint64_t slots = numerical_.table_size() + datetime_.table_size() + bool_.table_size() +
                   ip_addr_.table_size() + bytes_.table_size() + str_.table_size();
  for (const auto& d : dictionaries_) slots += d.table_size();
  return pages * stacker::kPageSize + slots * 8;
}

}  // namespace sorvane::columnar
