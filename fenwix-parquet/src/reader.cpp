#include "fenwix/parquet/reader.h"

#include <cmath>
#include <cstring>
#include <exception>

#include <arrow/array.h>
#include <arrow/io/memory.h>
#include <arrow/record_batch.h>
#include <arrow/util/key_value_metadata.h>
#include <fmt/format.h>
#include <parquet/arrow/reader.h>
#include <parquet/exception.h>
#include <parquet/file_reader.h>
#include <parquet/metadata.h>
#include <parquet/schema.h>
#include <parquet/statistics.h>
#include <parquet/types.h>

#include "common/log.h"
#include "common/utf8.h"
#include "internal.h"
#include "fenwix/vec/distance.h"

namespace fenwix::parquet {

namespace detail {

CoreError from_status(const arrow::Status& st) { return CoreError::parquet(st.message()); }

Result<std::unique_ptr<::parquet::ParquetFileReader>> open_footer(const Bytes& file) {
  if (!file) return core::fail(CoreError::parquet("no file bytes"));
  try {
    return ::parquet::ParquetFileReader::Open(std::make_shared<arrow::io::BufferReader>(file));
  } catch (const std::exception& e) {
    return core::fail(CoreError::parquet(e.what()));
  }
}

Result<std::unique_ptr<::parquet::arrow::FileReader>> open_arrow(
    const Bytes& file, std::shared_ptr<::parquet::FileMetaData> metadata) {
  try {
    ::parquet::ArrowReaderProperties props;
    props.set_batch_size(kReadBatchRows);
    ::parquet::arrow::FileReaderBuilder builder;
    arrow::Status st = builder.Open(std::make_shared<arrow::io::BufferReader>(file),
                                    ::parquet::ReaderProperties(file_buffer_pool()), std::move(metadata));
    if (!st.ok()) return core::fail(from_status(st));
    std::unique_ptr<::parquet::arrow::FileReader> reader;
    st = builder.memory_pool(file_buffer_pool())->properties(props)->Build(&reader);
    if (!st.ok()) return core::fail(from_status(st));
    return reader;
  } catch (const std::exception& e) {
    return core::fail(CoreError::parquet(e.what()));
  }
}

std::optional<std::string> first_value(const arrow::KeyValueMetadata* kv, std::string_view key) {
  if (!kv) return std::nullopt;
  for (int64_t i = 0; i < kv->size(); ++i)
    if (kv->key(i) == key) return kv->value(i);
  return std::nullopt;
}

}  // namespace detail

using detail::first_value;
using detail::from_status;
using detail::open_arrow;
using detail::open_footer;

namespace {

// ---- Predicate evaluation -------------------------------------------------

enum class Kind : std::uint8_t { None, Int, Float, Str, Bool };

Kind kind_of(const PredicateValue& v) {
  switch (v.index()) {
    case 0:
      return Kind::Int;
    case 1:
      return Kind::Float;
    case 2:
      return Kind::Str;
    default:
      return Kind::Bool;
  }
}

PredicateOp effective_op(PredicateOp op) {
  return static_cast<std::uint8_t>(op) > 5 ? PredicateOp::GtEq : op;
}

bool holds(PredicateOp op, int ord) {
  switch (effective_op(op)) {
    case PredicateOp::Eq:
      return ord == 0;
    case PredicateOp::NotEq:
      return ord != 0;
    case PredicateOp::Lt:
      return ord == -1;
    case PredicateOp::LtEq:
      return ord != 1;
    case PredicateOp::Gt:
      return ord == 1;
    case PredicateOp::GtEq:
      return ord != -1;
  }
  return ord != -1;
}

template <class T>
int ord3(T a, T b) {
  return a < b ? -1 : (b < a ? 1 : 0);
}

int ord_str(std::string_view a, std::string_view b) {
  const std::size_t n = std::min(a.size(), b.size());
  const int c = n ? std::memcmp(a.data(), b.data(), n) : 0;
  if (c != 0) return c < 0 ? -1 : 1;
  return ord3(a.size(), b.size());
}

// A stored value: an integer (with the unsigned 64-bit range kept apart), a
// float, a text or a boolean.
struct Stored {
  Kind kind = Kind::None;
  std::int64_t i = 0;
  bool u64_big = false;  // an unsigned value above INT64_MAX; i unused
  double f = 0;
  std::string_view s;
  bool b = false;
};

// ord(stored, predicate value) for equal kinds; nullopt when the comparison
// is undefined (NaN).
std::optional<int> compare(const Stored& x, const PredicateValue& v) {
  switch (x.kind) {
    case Kind::Int:
      if (x.u64_big) return 1;
      return ord3(x.i, std::get<std::int64_t>(v));
    case Kind::Float: {
      const double r = std::get<double>(v);
      if (std::isnan(x.f) || std::isnan(r)) return std::nullopt;
      return ord3(x.f, r);
    }
    case Kind::Str:
      return ord_str(x.s, std::get<std::string>(v));
    case Kind::Bool:
      return ord3(static_cast<int>(x.b), static_cast<int>(std::get<bool>(v)));
    case Kind::None:
      break;
  }
  return std::nullopt;
}

bool row_matches(const Stored& x, const ColumnPredicate& p) {
  if (x.kind == Kind::None || x.kind != kind_of(p.value)) return false;
  auto o = compare(x, p.value);
  return o && holds(p.op, *o);
}

// Reads row `i` of an array of a supported type into `out`; false for a null
// or an unsupported type.
bool stored_at(const arrow::Array& a, int64_t i, Stored* out) {
  if (a.IsNull(i)) return false;
  using arrow::Type;
  Stored s;
  switch (a.type_id()) {
    case Type::BOOL:
      s.kind = Kind::Bool;
      s.b = static_cast<const arrow::BooleanArray&>(a).Value(i);
      break;
    case Type::INT8:
      s.kind = Kind::Int;
      s.i = static_cast<const arrow::Int8Array&>(a).Value(i);
      break;
    case Type::INT16:
      s.kind = Kind::Int;
      s.i = static_cast<const arrow::Int16Array&>(a).Value(i);
      break;
    case Type::INT32:
    case Type::DATE32:
    case Type::TIME32:
      s.kind = Kind::Int;
      s.i = a.data()->GetValues<std::int32_t>(1)[i];
      break;
    case Type::INT64:
    case Type::DATE64:
    case Type::TIME64:
    case Type::TIMESTAMP:
    case Type::DURATION:
      s.kind = Kind::Int;
      s.i = a.data()->GetValues<std::int64_t>(1)[i];
      break;
    case Type::UINT8:
      s.kind = Kind::Int;
      s.i = static_cast<const arrow::UInt8Array&>(a).Value(i);
      break;
    case Type::UINT16:
      s.kind = Kind::Int;
      s.i = static_cast<const arrow::UInt16Array&>(a).Value(i);
      break;
    case Type::UINT32:
      s.kind = Kind::Int;
      s.i = static_cast<const arrow::UInt32Array&>(a).Value(i);
      break;
    case Type::UINT64: {
      const std::uint64_t u = static_cast<const arrow::UInt64Array&>(a).Value(i);
      s.kind = Kind::Int;
      if (u > static_cast<std::uint64_t>(INT64_MAX)) s.u64_big = true;
      else s.i = static_cast<std::int64_t>(u);
      break;
    }
    case Type::FLOAT:
      s.kind = Kind::Float;
      s.f = static_cast<const arrow::FloatArray&>(a).Value(i);
      break;
    case Type::DOUBLE:
      s.kind = Kind::Float;
      s.f = static_cast<const arrow::DoubleArray&>(a).Value(i);
      break;
    case Type::STRING:
      s.kind = Kind::Str;
      s.s = static_cast<const arrow::StringArray&>(a).GetView(i);
      break;
    case Type::LARGE_STRING:
      s.kind = Kind::Str;
      s.s = static_cast<const arrow::LargeStringArray&>(a).GetView(i);
      break;
    case Type::DICTIONARY: {
      const auto& d = static_cast<const arrow::DictionaryArray&>(a);
      const int64_t idx = d.GetValueIndex(i);
      const auto& dict = *d.dictionary();
      if (idx < 0 || idx >= dict.length()) return false;
      return stored_at(dict, idx, out);
    }
    default:
      return false;
  }
  *out = s;
  return true;
}

// Descends from a projected top-level column to its single leaf (structs
// pruned to one child, parent nulls merged in).
Result<std::shared_ptr<arrow::Array>> leaf_of(std::shared_ptr<arrow::Array> a) {
  while (a->type_id() == arrow::Type::STRUCT && a->num_fields() == 1) {
    auto r = static_cast<const arrow::StructArray&>(*a).GetFlattenedField(0);
    if (!r.ok()) return core::fail(from_status(r.status()));
    a = *r;
  }
  return a;
}

// Statistics kinds: integer physical types prune only when their logical type
// is a plain signed integer (unsigned statistics are bit patterns in unsigned
// order; temporal columns may be stored in another unit than they are read).
Kind statistics_kind(const ::parquet::ColumnDescriptor& d) {
  switch (d.physical_type()) {
    case ::parquet::Type::BOOLEAN:
      return Kind::Bool;
    case ::parquet::Type::INT32:
    case ::parquet::Type::INT64: {
      const auto& lt = d.logical_type();
      if (!lt || lt->is_none()) return Kind::Int;
      if (lt->is_int() && static_cast<const ::parquet::IntLogicalType&>(*lt).is_signed())
        return Kind::Int;
      return Kind::None;
    }
    case ::parquet::Type::FLOAT:
    case ::parquet::Type::DOUBLE:
      return Kind::Float;
    case ::parquet::Type::BYTE_ARRAY:
      return Kind::Str;
    default:
      return Kind::None;
  }
}

}  // namespace

Result<std::shared_ptr<::parquet::FileMetaData>> read_parquet_metadata(const Bytes& file) {
  FX_ASSIGN_OR_RETURN(auto pq, open_footer(file));
  return pq->metadata();
}

Result<std::optional<std::string>> read_parquet_kv(const Bytes& file, std::string_view key) {
  FX_ASSIGN_OR_RETURN(auto md, read_parquet_metadata(file));
  return first_value(md->key_value_metadata().get(), key);
}

Result<std::int64_t> parquet_num_rows(const Bytes& file) {
  FX_ASSIGN_OR_RETURN(auto md, read_parquet_metadata(file));
  return md->num_rows();
}

bool row_group_may_match(const ::parquet::Statistics& stats, const ColumnPredicate& p) {
  const ::parquet::ColumnDescriptor* d = stats.descr();
  if (!d) return true;
  // Statistics without a type-defined order come from the deprecated fields.
  if (d->column_order().get_order() != ::parquet::ColumnOrder::TYPE_DEFINED_ORDER) return true;
  if (!stats.HasMinMax()) return true;
  const Kind k = statistics_kind(*d);
  if (d->physical_type() == ::parquet::Type::INT96 ||
      d->physical_type() == ::parquet::Type::FIXED_LEN_BYTE_ARRAY)
    return true;
  if (k == Kind::None) return true;  // no trustworthy order for this column

  Stored lo, hi;
  lo.kind = hi.kind = k;
  std::string lo_s, hi_s;
  switch (d->physical_type()) {
    case ::parquet::Type::BOOLEAN: {
      const auto& t = static_cast<const ::parquet::BoolStatistics&>(stats);
      lo.b = t.min();
      hi.b = t.max();
      break;
    }
    case ::parquet::Type::INT32: {
      const auto& t = static_cast<const ::parquet::Int32Statistics&>(stats);
      lo.i = t.min();
      hi.i = t.max();
      break;
    }
    case ::parquet::Type::INT64: {
      const auto& t = static_cast<const ::parquet::Int64Statistics&>(stats);
      lo.i = t.min();
      hi.i = t.max();
      break;
    }
    case ::parquet::Type::FLOAT: {
      const auto& t = static_cast<const ::parquet::FloatStatistics&>(stats);
      lo.f = t.min();
      hi.f = t.max();
      break;
    }
    case ::parquet::Type::DOUBLE: {
      const auto& t = static_cast<const ::parquet::DoubleStatistics&>(stats);
      lo.f = t.min();
      hi.f = t.max();
      break;
    }
    case ::parquet::Type::BYTE_ARRAY: {
      const auto& t = static_cast<const ::parquet::ByteArrayStatistics&>(stats);
      lo_s = ::parquet::ByteArrayToString(t.min());
      hi_s = ::parquet::ByteArrayToString(t.max());
      if (!common::utf8::valid(lo_s) || !common::utf8::valid(hi_s)) return true;
      lo.s = lo_s;
      hi.s = hi_s;
      break;
    }
    default:
      return true;
  }

  const bool same = k == kind_of(p.value);
  const PredicateOp op = effective_op(p.op);
  if (!same) return op == PredicateOp::NotEq;
  const auto c_lo = compare(lo, p.value);  // ord(min, v)
  const auto c_hi = compare(hi, p.value);  // ord(max, v)
  switch (op) {
    case PredicateOp::Eq:
      return c_lo && c_hi && *c_lo <= 0 && *c_hi >= 0;
    case PredicateOp::NotEq:
      return !(c_lo && c_hi && *c_lo == 0 && *c_hi == 0);
    case PredicateOp::Lt:
      return c_lo && *c_lo < 0;
    case PredicateOp::LtEq:
      return c_lo && *c_lo <= 0;
    case PredicateOp::Gt:
      return c_hi && *c_hi > 0;
    case PredicateOp::GtEq:
      return c_hi && *c_hi >= 0;
  }
  return true;
}

Result<std::unordered_set<std::uint64_t>> read_parquet_row_groups(
    const Bytes& file, std::string_view /*vector_column*/, const ColumnPredicate& predicate) {
  FX_ASSIGN_OR_RETURN(auto md, read_parquet_metadata(file));
  std::unordered_set<std::uint64_t> result;
  try {
    const ::parquet::SchemaDescriptor* schema = md->schema();
    int leaf = -1;
    for (int c = 0; c < schema->num_columns(); ++c)
      if (schema->Column(c)->name() == predicate.column) {
        leaf = c;
        break;
      }
    if (leaf < 0) return result;

    struct Group {
      int index;
      std::uint64_t first_row;
      int64_t rows;
    };
    std::vector<Group> kept;
    std::uint64_t first = 0;
    for (int g = 0; g < md->num_row_groups(); ++g) {
      auto rg = md->RowGroup(g);
      const int64_t rows = rg->num_rows();
      auto cc = rg->ColumnChunk(leaf);
      std::shared_ptr<::parquet::Statistics> stats =
          cc->is_stats_set() ? cc->statistics() : nullptr;
      if (!stats || row_group_may_match(*stats, predicate)) kept.push_back({g, first, rows});
      first += static_cast<std::uint64_t>(rows);
    }
    if (kept.empty()) return result;

    FX_ASSIGN_OR_RETURN(auto reader, open_arrow(file, md));
    std::vector<int> groups;
    groups.reserve(kept.size());
    for (const auto& k : kept) groups.push_back(k.index);
    auto rb_reader = reader->GetRecordBatchReader(groups, {leaf});
    if (!rb_reader.ok()) return core::fail(from_status(rb_reader.status()));

    std::size_t cur = 0;
    int64_t pos = 0;
    while (true) {
      std::shared_ptr<arrow::RecordBatch> batch;
      arrow::Status st = (*rb_reader)->ReadNext(&batch);
      if (!st.ok()) return core::fail(from_status(st));
      if (!batch) break;
      if (batch->num_columns() != 1)
        return core::fail(CoreError::parquet("projected reader returned an unexpected column count"));
      FX_ASSIGN_OR_RETURN(auto col, leaf_of(batch->column(0)));
      for (int64_t r = 0; r < col->length(); ++r) {
        while (cur < kept.size() && pos >= kept[cur].rows) {
          ++cur;
          pos = 0;
        }
        if (cur >= kept.size())
          return core::fail(
              CoreError::parquet("projected reader returned more rows than selected row groups"));
        Stored s;
        if (stored_at(*col, r, &s) && row_matches(s, predicate))
          result.insert(kept[cur].first_row + static_cast<std::uint64_t>(pos));
        ++pos;
      }
    }
  } catch (const std::exception& e) {
    return core::fail(CoreError::parquet(e.what()));
  }
  return result;
}

}  // namespace fenwix::parquet
