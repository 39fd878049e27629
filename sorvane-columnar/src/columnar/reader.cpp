#include "sorvane/columnar/columnar/reader.h"

#include <algorithm>
#include <fmt/format.h>

#include "common/panic.h"
#include "common/utf8.h"
#include "sorvane/columnar/column_values/compact_space.h"
#include "sorvane/columnar/column_values/mapped.h"
#include "sorvane/columnar/column_values/u64_based.h"
#include "sorvane/columnar/columnar/writer.h"
#include "sorvane/common/owned_bytes.h"

namespace sorvane::columnar {

namespace {

std::unexpected<IoError> invalid(std::string msg) {
  return io_error(IoErrorKind::InvalidData, std::move(msg));
}

// Index and values of a u64-based column, the index opened and checked.
struct Split {
  ColumnIndex index;
  OwnedBytes values;
};

IoResult<Split> split_column(const OwnedBytes& bytes, uint32_t num_rows) {
  if (bytes.len() < 4) return invalid("column shorter than its index length");
  const uint32_t n = load_u32_le(bytes.data() + bytes.len() - 4);
  if (n > bytes.len() - 4) return invalid("column index longer than its column");
  auto index = open_column_index(bytes.slice(0, n));
  if (!index) return std::unexpected(index.error());
  // The index must describe the file's rows; a width-0 column could
  // otherwise claim any number of them in a few bytes.
  bool rows_ok = true;
  if (auto* o = index->as_optional()) rows_ok = o->num_rows() == num_rows;
  if (auto* m = index->as_multivalued()) rows_ok = m->num_docs() == num_rows;
  if (!rows_ok) return invalid("column index does not cover the columnar's rows");
  return Split{std::move(*index), bytes.slice(n, bytes.len() - 4)};
}

IoResult<void> check_counts(const ColumnIndex& index, uint32_t num_vals, uint32_t num_rows) {
  if (index.is_full() && num_vals != num_rows)
    return invalid("full column without one value per row");
  return index.check_value_count(num_vals);
}

template <class T>
IoResult<Column<T>> finish(Split s, IoResult<std::shared_ptr<const ColumnValues<T>>> values,
                           uint32_t num_rows) {
  if (!values) return std::unexpected(values.error());
  if (auto r = check_counts(s.index, (*values)->num_vals(), num_rows); !r)
    return std::unexpected(r.error());
  return Column<T>{std::move(s.index), std::move(*values)};
}

template <class T>
IoResult<DynamicColumn> typed(ColumnType type, const OwnedBytes& bytes, uint32_t num_rows) {
  auto c = open_column_u64<T>(bytes, num_rows);
  if (!c) return std::unexpected(c.error());
  return DynamicColumn{type, std::move(*c)};
}

}  // namespace

template <class T>
IoResult<Column<T>> open_column_u64(OwnedBytes bytes, uint32_t num_rows) {
  auto s = split_column(bytes, num_rows);
  if (!s) return std::unexpected(s.error());
  auto values = load_u64_based_column_values<T>(s->values);
  return finish<T>(std::move(*s), std::move(values), num_rows);
}

template IoResult<Column<uint64_t>> open_column_u64(OwnedBytes, uint32_t);
template IoResult<Column<int64_t>> open_column_u64(OwnedBytes, uint32_t);
template IoResult<Column<double>> open_column_u64(OwnedBytes, uint32_t);
template IoResult<Column<bool>> open_column_u64(OwnedBytes, uint32_t);
template IoResult<Column<DateTime>> open_column_u64(OwnedBytes, uint32_t);

IoResult<BytesColumn> open_column_bytes(OwnedBytes bytes, uint32_t num_rows) {
  if (bytes.len() < 4) return invalid("dictionary column shorter than its dictionary length");
  const uint32_t k = load_u32_le(bytes.data() + bytes.len() - 4);
  if (k > bytes.len() - 4) return invalid("column dictionary longer than its column");
  auto dict = sstable::VoidDictionary::open(FileSlice(bytes.slice(0, k)));
  if (!dict) return std::unexpected(dict.error());
  // Every term takes at least one byte: a larger count is a crafted footer
  // (the merge sizes its tables by it).
  if (dict->num_terms() > k) return invalid("term dictionary claims more terms than its bytes");
  auto ords = open_column_u64<uint64_t>(bytes.slice(k, bytes.len() - 4), num_rows);
  if (!ords) return std::unexpected(ords.error());
  return BytesColumn{std::make_shared<const sstable::VoidDictionary>(std::move(*dict)),
                     std::move(*ords)};
}

IoResult<DynamicColumn> DynamicColumnHandle::open() const {
  auto bytes = bytes_.read_bytes();
  if (!bytes) return std::unexpected(bytes.error());
  switch (type_) {
    case ColumnType::I64: return typed<int64_t>(type_, *bytes, num_rows_);
    case ColumnType::U64: return typed<uint64_t>(type_, *bytes, num_rows_);
    case ColumnType::F64: return typed<double>(type_, *bytes, num_rows_);
    case ColumnType::Bool: return typed<bool>(type_, *bytes, num_rows_);
    case ColumnType::DateTime: return typed<DateTime>(type_, *bytes, num_rows_);
    case ColumnType::IpAddr: {
      auto s = split_column(*bytes, num_rows_);
      if (!s) return std::unexpected(s.error());
      auto values = open_u128_mapped(s->values);
      auto c = finish<Ipv6Addr>(std::move(*s), std::move(values), num_rows_);
      if (!c) return std::unexpected(c.error());
      return DynamicColumn{type_, std::move(*c)};
    }
    case ColumnType::Bytes:
    case ColumnType::Str: {
      auto c = open_column_bytes(*bytes, num_rows_);
      if (!c) return std::unexpected(c.error());
      return DynamicColumn{type_, std::move(*c)};
    }
  }
  FX_PANIC("unknown column type");
}

IoResult<Column<uint64_t>> DynamicColumnHandle::open_u64_lenient() const {
  auto bytes = bytes_.read_bytes();
  if (!bytes) return std::unexpected(bytes.error());
  switch (type_) {
    case ColumnType::I64:
    case ColumnType::U64:
    case ColumnType::F64:
    case ColumnType::Bool:
    case ColumnType::DateTime: return open_column_u64<uint64_t>(*bytes, num_rows_);
    case ColumnType::IpAddr: {
      auto s = split_column(*bytes, num_rows_);
      if (!s) return std::unexpected(s.error());
      auto values = open_u128_as_compact_codes(s->values);
      return finish<uint64_t>(std::move(*s), std::move(values), num_rows_);
    }
    case ColumnType::Bytes:
    case ColumnType::Str: {
      auto c = open_column_bytes(*bytes, num_rows_);
      if (!c) return std::unexpected(c.error());
      return std::move(c->ordinals);
    }
  }
  FX_PANIC("unknown column type");
}

const ColumnIndex& DynamicColumn::index() const {
  return std::visit(
      [](const auto& c) -> const ColumnIndex& {
        if constexpr (std::is_same_v<std::decay_t<decltype(c)>, BytesColumn>)
          return c.ordinals.index;
        else
          return c.index;
      },
      column);
}

uint32_t DynamicColumn::num_values() const {
  return std::visit(
      [](const auto& c) -> uint32_t {
        if constexpr (std::is_same_v<std::decay_t<decltype(c)>, BytesColumn>)
          return c.ordinals.values->num_vals();
        else
          return c.values->num_vals();
      },
      column);
}

std::optional<Column<uint64_t>> DynamicColumn::coerce_to_u64() const {
  return std::visit(
      [](const auto& c) -> std::optional<Column<uint64_t>> {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, BytesColumn> || std::is_same_v<C, Column<Ipv6Addr>>)
          return std::nullopt;
        else
          return Column<uint64_t>{c.index, to_u64_code_view(c.values)};
      },
      column);
}

std::optional<DynamicColumn> DynamicColumn::coerce_numerical(NumericalType target) const {
  const auto* i = std::get_if<Column<int64_t>>(&column);
  const auto* u = type == ColumnType::U64 ? std::get_if<Column<uint64_t>>(&column) : nullptr;
  const auto* f = std::get_if<Column<double>>(&column);
  switch (target) {
    case NumericalType::I64:
      if (i) return *this;
      if (u && u->values->max_value() <= uint64_t{INT64_MAX})
        return DynamicColumn{ColumnType::I64, Column<int64_t>{u->index, coerce_u64_to_i64(u->values)}};
      return std::nullopt;
    case NumericalType::U64:
      if (u) return *this;
      if (i && i->values->min_value() >= 0)
        return DynamicColumn{ColumnType::U64, Column<uint64_t>{i->index, coerce_i64_to_u64(i->values)}};
      return std::nullopt;
    case NumericalType::F64:
      if (f) return *this;
      if (i) return DynamicColumn{ColumnType::F64, Column<double>{i->index, coerce_i64_to_f64(i->values)}};
      if (u) return DynamicColumn{ColumnType::F64, Column<double>{u->index, coerce_u64_to_f64(u->values)}};
      return std::nullopt;
  }
  return std::nullopt;
}

IoResult<ColumnarReader> ColumnarReader::open(const FileSlice& file) {
  if (file.len() < kColumnarFooterLen) return invalid("columnar file shorter than its footer");
  auto footer = file.read_bytes_slice(file.len() - kColumnarFooterLen, file.len());
  if (!footer) return std::unexpected(footer.error());
  if (!std::equal(kColumnarFooterTail.begin(), kColumnarFooterTail.end(), footer->data() + 12))
    return invalid("Invalid data");
  const uint64_t dict_len = load_u64_le(footer->data());
  const uint32_t num_rows = load_u32_le(footer->data() + 8);
  const size_t body = file.len() - kColumnarFooterLen;
  if (dict_len > body) return invalid("columnar key dictionary longer than the file");
  auto dict = sstable::RangeDictionary::open(file.slice(body - dict_len, body));
  if (!dict) return std::unexpected(dict.error());
  ColumnarReader r;
  r.column_dictionary_ = std::make_shared<const sstable::RangeDictionary>(std::move(*dict));
  r.column_data_ = file.slice(0, body - dict_len);
  r.num_rows_ = num_rows;
  return r;
}

std::string utf8_lossy(std::span<const uint8_t> bytes) {
  const std::string_view s(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const size_t n = common::utf8::sequence_length(s, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

IoResult<std::vector<DynamicColumnHandle>> ColumnarReader::list_columns(
    sstable::Streamer<sstable::RangeCodec>& stream, std::vector<std::string>* names) const {
  std::vector<DynamicColumnHandle> out;
  while (stream.advance()) {
    const auto key = stream.key();
    if (key.empty()) return invalid("Empty column name.");
    const uint8_t code = key.back();
    auto type = column_type_from_code(code);
    if (!type) return invalid(fmt::format("Unknown column code `{}`", code));
    if (key.size() < 2) return invalid("column key without its separator");
    const auto range = stream.value();
    if (range.start > range.end || range.end > column_data_.len())
      return invalid("column byte range outside the column data");
    if (names) names->push_back(utf8_lossy(key.first(key.size() - 2)));
    out.emplace_back(column_data_.slice(range.start, range.end), *type, num_rows_);
  }
  if (stream.error()) return std::unexpected(*stream.error());
  return out;
}

IoResult<std::vector<DynamicColumnHandle>> ColumnarReader::read_columns(std::string_view name) const {
  std::vector<uint8_t> lo;
  for (char c : name) lo.push_back(c == 0 ? uint8_t{'0'} : static_cast<uint8_t>(c));
  std::vector<uint8_t> hi = lo;
  lo.push_back(0);
  hi.push_back(1);
  auto stream = column_dictionary_->range(sstable::Bound::included(lo), sstable::Bound::excluded(hi));
  if (!stream) return std::unexpected(stream.error());
  return list_columns(*stream, nullptr);
}

IoResult<std::vector<std::pair<std::string, DynamicColumnHandle>>>
ColumnarReader::list_all_columns() const {
  auto stream = column_dictionary_->stream();
  if (!stream) return std::unexpected(stream.error());
  std::vector<std::string> names;
  auto handles = list_columns(*stream, &names);
  if (!handles) return std::unexpected(handles.error());
  std::vector<std::pair<std::string, DynamicColumnHandle>> out;
  out.reserve(handles->size());
  for (size_t i = 0; i < handles->size(); ++i) out.emplace_back(std::move(names[i]), (*handles)[i]);
  return out;
}

}  // namespace sorvane::columnar
