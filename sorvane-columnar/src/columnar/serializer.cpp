// Columnar serialization: the recorded operations of every column, in key
// order, become [index][values][u32 index length] (dictionary columns with
// their term dictionary in front), then the key dictionary and the footer.
#include <algorithm>
#include <array>
#include <numeric>

#include "column_operation.h"
#include "common/panic.h"
#include "sorvane/columnar/column_index/column_index.h"
#include "sorvane/columnar/column_values/compact_space.h"
#include "sorvane/columnar/column_values/u64_based.h"
#include "sorvane/columnar/columnar/writer.h"
#include "sorvane/common/owned_bytes.h"

namespace sorvane::columnar {

using detail::ColumnWriterRec;

ColumnarSerializer::ColumnarSerializer(ByteWriter& out) : out_(out), dict_(dict_buf_) {}

void ColumnarSerializer::start_column(std::span<const uint8_t> name, ColumnType type) {
  write_column_key(name, type, key_);
  start_ = out_.written();
}

IoResult<void> ColumnarSerializer::finish_column() {
  return dict_.insert(key_, sstable::ByteRange{start_, out_.written()});
}

IoResult<void> ColumnarSerializer::finalize(uint32_t num_rows) {
  if (auto r = dict_.finish(); !r) return r;
  const std::vector<uint8_t> dict = dict_buf_.take();
  if (auto r = out_.write_all(dict); !r) return r;
  std::vector<uint8_t> footer;
  append_u64_le(footer, dict.size());
  append_u32_le(footer, num_rows);
  footer.insert(footer.end(), kColumnarFooterTail.begin(), kColumnarFooterTail.end());
  if (auto r = out_.write_all(footer); !r) return r;
  return out_.flush();
}

namespace {

void append_u32(ByteWriter& out, uint32_t v, IoResult<void>& r) {
  std::vector<uint8_t> b;
  append_u32_le(b, v);
  r = out.write_all(b);
}

// Index and values gathered from a column's operations.
struct Gathered {
  Cardinality cardinality = Cardinality::Full;
  std::vector<uint32_t> rows;      // Optional
  std::vector<uint64_t> offsets;   // Multivalued
  std::vector<std::span<const uint8_t>> payloads;
};

// The recorded addresses (16 bytes each, most significant first) as u128
// values, decoded a run at a time: no second copy of the column.
class AddressPayloads final : public ValueSource<u128> {
 public:
  explicit AddressPayloads(std::span<const std::span<const uint8_t>> payloads) : payloads_(payloads) {}
  void for_each_run(const std::function<void(std::span<const u128>)>& f) const override {
    std::array<u128, 256> run;
    size_t n = 0;
    for (auto p : payloads_) {
      FX_ASSERT(p.size() == 16, "address payload of 16 bytes");
      u128 v = 0;
      for (uint8_t b : p) v = (v << 8) | b;
      run[n++] = v;
      if (n == run.size()) {
        f(std::span<const u128>(run.data(), n));
        n = 0;
      }
    }
    if (n > 0) f(std::span<const u128>(run.data(), n));
  }

 private:
  std::span<const std::span<const uint8_t>> payloads_;
};

void gather(std::span<const uint8_t> ops_buf, Cardinality cardinality, uint32_t num_rows,
            Gathered& g) {
  g.cardinality = cardinality;
  g.rows.clear();
  g.offsets.clear();
  g.payloads.clear();
  detail::OperationReader ops(ops_buf);
  detail::ColumnOperation op;
  uint64_t next = 1;
  if (cardinality == Cardinality::Multivalued) g.offsets.push_back(0);
  while (ops.next(op)) {
    if (op.is_value) {
      g.payloads.push_back(op.payload);
      continue;
    }
    if (cardinality == Cardinality::Optional) {
      g.rows.push_back(op.row);
    } else if (cardinality == Cardinality::Multivalued && op.row >= next) {
      for (; next <= op.row; ++next) g.offsets.push_back(g.payloads.size());
    }
  }
  if (cardinality == Cardinality::Multivalued)
    for (; next <= num_rows; ++next) g.offsets.push_back(g.payloads.size());
}

// Reorders the operations by new row (stable), re-encoded.
void remap_ops(std::vector<uint8_t>& buf, std::span<const uint32_t> old_to_new) {
  struct Tagged {
    uint32_t row;
    bool is_value;
    std::vector<uint8_t> payload;
  };
  std::vector<Tagged> tagged;
  detail::OperationReader ops(buf);
  detail::ColumnOperation op;
  uint32_t cur = 0;
  while (ops.next(op)) {
    if (!op.is_value) {
      FX_ASSERT(op.row < old_to_new.size(), "the row mapping covers every recorded row");
      cur = old_to_new[op.row];
      tagged.push_back({cur, false, {}});
    } else {
      tagged.push_back({cur, true, {op.payload.begin(), op.payload.end()}});
    }
  }
  std::stable_sort(tagged.begin(), tagged.end(),
                   [](const Tagged& a, const Tagged& b) { return a.row < b.row; });
  buf.clear();
  for (const auto& t : tagged) {
    if (t.is_value)
      detail::encode_value(t.payload, buf);
    else
      detail::encode_new_doc(t.row, buf);
  }
}

// The column index, the values write_values() writes, then the index's
// length, so that a reader finds the split from the end.
template <typename WriteValues>
IoResult<void> write_index_then_values(const Gathered& g, uint32_t num_rows, ByteWriter& out,
                                       WriteValues&& write_values) {
  SpanSource<uint32_t> rows(g.rows);
  SpanSource<uint64_t> offsets(g.offsets);
  SerializableColumnIndex idx = SerializableColumnIndex::full();
  if (g.cardinality == Cardinality::Optional) idx = SerializableColumnIndex::optional(rows, num_rows);
  if (g.cardinality == Cardinality::Multivalued) idx = SerializableColumnIndex::multivalued(offsets);
  auto n = write_column_index(idx, out);
  if (!n) return std::unexpected(n.error());
  if (auto r = write_values(); !r) return r;
  IoResult<void> r;
  append_u32(out, *n, r);
  return r;
}

IoResult<void> write_index_values_and_len(const Gathered& g, uint32_t num_rows,
                                          const std::vector<uint64_t>& values, ByteWriter& out) {
  return write_index_then_values(g, num_rows, out, [&] {
    return write_u64_values(SpanSource<uint64_t>(values), kColumnValuesCodecs, out);
  });
}

struct Entry {
  std::vector<uint8_t> name;
  ColumnType type;
  ColumnWriterRec col;
  uint32_t dictionary_id = 0;
  bool sort_values_within_row = false;
};

}  // namespace

IoResult<void> ColumnarWriter::serialize(uint32_t num_rows,
                                         std::optional<std::span<const uint32_t>> old_to_new_row_ids,
                                         ByteWriter& output) {
  std::vector<Entry> entries;
  auto name_of = [](std::span<const uint8_t> k) { return std::vector<uint8_t>(k.begin(), k.end()); };
  numerical_.for_each([&](std::span<const uint8_t> k, const detail::NumericalColumnRec& rec) {
    ColumnType t = rec.types[0] == 2 ? static_cast<ColumnType>(rec.types[1])
                   : rec.types[0]    ? ColumnType::I64
                   : rec.types[1]    ? ColumnType::U64
                                     : ColumnType::F64;
    entries.push_back({name_of(k), t, rec.col});
  });
  for (auto [map, type] : {std::pair{&bytes_, ColumnType::Bytes}, std::pair{&str_, ColumnType::Str}})
    map->for_each([&](std::span<const uint8_t> k, const detail::StrOrBytesColumnRec& rec) {
      entries.push_back({name_of(k), type, rec.col, rec.dictionary_id, rec.sort_values_within_row != 0});
    });
  for (auto [map, type] : {std::pair{&bool_, ColumnType::Bool}, std::pair{&ip_addr_, ColumnType::IpAddr},
                           std::pair{&datetime_, ColumnType::DateTime}})
    map->for_each([&](std::span<const uint8_t> k, const ColumnWriterRec& rec) {
      entries.push_back({name_of(k), type, rec});
    });
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    if (a.name != b.name) return detail::bytes_less(a.name, b.name);
    return a.type < b.type;
  });

  ColumnarSerializer ser(output);
  std::vector<uint8_t> ops;
  std::vector<uint64_t> values;
  Gathered g;
  for (const Entry& e : entries) {
    ser.start_column(e.name, e.type);
    ByteWriter& out = ser.output();
    Cardinality card = static_cast<Cardinality>(e.col.cardinality);
    const uint64_t rows_seen = e.col.has_last_doc ? uint64_t{e.col.last_doc} + 1 : 0;
    if (card != Cardinality::Multivalued && rows_seen < num_rows) card = Cardinality::Optional;
    ops.clear();
    e.col.values.read_to_end(arena_, ops);
    if (old_to_new_row_ids) remap_ops(ops, *old_to_new_row_ids);
    gather(ops, card, num_rows, g);
    values.clear();
    switch (e.type) {
      case ColumnType::I64:
      case ColumnType::U64:
      case ColumnType::F64:
      case ColumnType::DateTime: {
        const NumericalType t = e.type == ColumnType::DateTime ? NumericalType::I64
                                                               : *numerical_type_of(e.type);
        for (auto p : g.payloads) values.push_back(decode_numerical_payload(p).to_code(t));
        if (auto r = write_index_values_and_len(g, num_rows, values, out); !r) return r;
        break;
      }
      case ColumnType::Bool:
        for (auto p : g.payloads) values.push_back(!p.empty() && p[0] == 1 ? 1 : 0);
        if (auto r = write_index_values_and_len(g, num_rows, values, out); !r) return r;
        break;
      case ColumnType::Bytes:
      case ColumnType::Str: {
        std::vector<std::pair<std::vector<uint8_t>, uint32_t>> terms;
        dictionaries_[e.dictionary_id].for_each(arena_, [&](std::span<const uint8_t> k, uint32_t id) {
          terms.emplace_back(std::vector<uint8_t>(k.begin(), k.end()), id);
        });
        std::sort(terms.begin(), terms.end(), [](const auto& a, const auto& b) {
          return detail::bytes_less(a.first, b.first);
        });
        std::vector<uint32_t> ordinal(terms.size());
        for (size_t i = 0; i < terms.size(); ++i) ordinal[terms[i].second] = static_cast<uint32_t>(i);
        CountingWriter counted(out);
        sstable::VoidSSTableWriter dict(counted);
        for (const auto& t : terms)
          if (auto r = dict.insert(t.first, {}); !r) return r;
        if (auto r = dict.finish(); !r) return r;
        const auto k = static_cast<uint32_t>(counted.written());
        for (auto p : g.payloads) {
          FX_ASSERT(p.size() <= 4, "term id of at most 4 bytes");
          const uint64_t id = detail::get_minimal(p);
          FX_ASSERT(id < ordinal.size(), "every term id has an ordinal");
          values.push_back(ordinal[id]);
        }
        if (g.cardinality == Cardinality::Multivalued && e.sort_values_within_row)
          for (size_t r = 0; r + 1 < g.offsets.size(); ++r)
            std::sort(values.begin() + static_cast<ptrdiff_t>(g.offsets[r]),
                      values.begin() + static_cast<ptrdiff_t>(g.offsets[r + 1]));
        if (auto r = write_index_values_and_len(g, num_rows, values, out); !r) return r;
        IoResult<void> r;
        append_u32(out, k, r);
        if (!r) return r;
        break;
      }
      case ColumnType::IpAddr: {
        const AddressPayloads addrs(g.payloads);
        auto r = write_index_then_values(g, num_rows, out, [&] {
          return write_u128_values(addrs, out);
        });
        if (!r) return r;
        break;
      }
    }
    if (auto r = ser.finish_column(); !r) return r;
  }
  return ser.finalize(num_rows);
}

}  // namespace sorvane::columnar
