// Batch alignment: rows of files written before a column was added gain
// that column, filled with its initial default or nulls.
#include <unordered_set>

#include <arrow/api.h>
#include <arrow/compute/cast.h>
#include <fmt/format.h>

#include "fenwix/parquet/writer.h"
#include "fenwix/query/writer/conform.h"
#include "fenwix/query/search/search.h"

namespace fenwix::query::search {
namespace {

bool is_unicode_space(char32_t c) {
  return c == 0x09 || c == 0x0A || c == 0x0B || c == 0x0C || c == 0x0D || c == 0x20 ||
         c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 ||
         c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Strips leading and trailing Unicode white space (the type texts are ASCII
// in practice; the multi-byte spaces are matched by their encodings).
std::string_view trim(std::string_view s) {
  auto lead = [](std::string_view t) -> std::size_t {
    const auto* p = reinterpret_cast<const unsigned char*>(t.data());
    if (t.empty()) return 0;
    if (p[0] < 0x80) return is_unicode_space(p[0]) ? 1 : 0;
    if (t.size() >= 2 && p[0] == 0xC2 && (p[1] == 0x85 || p[1] == 0xA0)) return 2;
    if (t.size() >= 3) {
      const char32_t c = ((p[0] & 0x0Fu) << 12) | ((p[1] & 0x3Fu) << 6) | (p[2] & 0x3Fu);
      if ((p[0] & 0xF0) == 0xE0 && is_unicode_space(c)) return 3;
    }
    return 0;
  };
  for (std::size_t n; (n = lead(s)) > 0;) s.remove_prefix(n);
  while (!s.empty()) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const std::size_t n = s.size();
    if (p[n - 1] < 0x80) {
      if (!is_unicode_space(p[n - 1])) break;
      s.remove_suffix(1);
    } else if (n >= 2 && p[n - 2] == 0xC2 && (p[n - 1] == 0x85 || p[n - 1] == 0xA0)) {
      s.remove_suffix(2);
    } else if (n >= 3 && (p[n - 3] & 0xF0) == 0xE0 &&
               is_unicode_space(((p[n - 3] & 0x0Fu) << 12) | ((p[n - 2] & 0x3Fu) << 6) |
                                (p[n - 1] & 0x3Fu))) {
      s.remove_suffix(3);
    } else {
      break;
    }
  }
  return s;
}

}  // namespace

std::shared_ptr<arrow::DataType> arrow_type_for_iceberg_type(std::string_view type_name) {
  const std::string_view t = trim(type_name);
  if (t == "int" || t == "integer") return arrow::int32();
  if (t == "long") return arrow::int64();
  if (t == "float") return arrow::float32();
  if (t == "double") return arrow::float64();
  if (t == "boolean") return arrow::boolean();
  if (t == "date") return arrow::date32();
  if (t == "time") return arrow::time64(arrow::TimeUnit::MICRO);
  if (t == "timestamp") return arrow::timestamp(arrow::TimeUnit::MICRO);
  if (t == "timestamptz") return arrow::timestamp(arrow::TimeUnit::MICRO, "UTC");
  if (t == "binary" || t == "fixed") return arrow::binary();
  return arrow::utf8();
}

Result<std::shared_ptr<arrow::RecordBatch>> align_batch_to_schema(
    const std::shared_ptr<arrow::RecordBatch>& batch, std::span<const catalog::IcebergField> fields,
    bool by_field_id) {
  if (fields.empty()) return batch;
  const auto& in_fields = batch->schema()->fields();
  arrow::FieldVector out_fields;
  arrow::ArrayVector columns;
  std::unordered_set<std::string> have;           // names in the output
  std::unordered_set<const catalog::IcebergField*> matched;
  bool changed = false;
  if (by_field_id) {
    // A column whose id the schema has takes the schema's name (renamed
    // since the file was written); one whose id the schema lacks is not a
    // column of the table (a name reused by a later column is another
    // column) and is left out; one without an id is matched by name.
    std::vector<const catalog::IcebergField*> target(in_fields.size(), nullptr);
    std::vector<bool> keep(in_fields.size(), true);
    for (std::size_t i = 0; i < in_fields.size(); ++i) {
      const auto id = parquet::parquet_field_id(*in_fields[i]);
      if (!id) continue;
      for (const auto& f : fields)
        if (f.id == *id && !matched.contains(&f)) {
          target[i] = &f;
          break;
        }
      if (target[i]) matched.insert(target[i]);
      else keep[i] = false;
    }
    for (std::size_t i = 0; i < in_fields.size(); ++i) {
      if (!keep[i]) {
        changed = true;
        continue;
      }
      std::shared_ptr<arrow::Field> f = in_fields[i];
      if (target[i] && target[i]->name != f->name()) {
        f = f->WithName(target[i]->name);
        changed = true;
      }
      if (!target[i]) {
        // The name of a schema column that another file column holds by
        // id is not this column's: it is left out.
        bool taken = false;
        for (const auto& sf : fields)
          if (sf.name == f->name()) {
            if (matched.contains(&sf)) taken = true;
            else matched.insert(&sf);
            break;
          }
        if (taken) {
          changed = true;
          continue;
        }
      }
      // Two columns under one name would make the rows ambiguous: the
      // first wins.
      if (!have.insert(f->name()).second) {
        changed = true;
        continue;
      }
      out_fields.push_back(std::move(f));
      columns.push_back(batch->column(static_cast<int>(i)));
    }
  } else {
    out_fields = in_fields;
    columns = batch->columns();
    for (const auto& f : in_fields) have.insert(f->name());
  }
  // Files written before timestamps were stored in microseconds hold
  // nanoseconds: read in the schema's unit, their rows combine with the
  // others'.
  for (std::size_t i = 0; i < out_fields.size(); ++i) {
    if (out_fields[i]->type()->id() != arrow::Type::TIMESTAMP) continue;
    for (const auto& sf : fields) {
      if (sf.name != out_fields[i]->name()) continue;
      auto want = query::stored_arrow_type(sf.type);
      if (!want || want->id() != arrow::Type::TIMESTAMP || want->Equals(*out_fields[i]->type())) break;
      auto opts = arrow::compute::CastOptions::Safe(want);
      opts.allow_time_truncate = true;
      auto cast = arrow::compute::Cast(arrow::Datum(columns[i]), opts);
      if (!cast.ok()) return fail(CoreError::arrow(cast.status().message()));
      columns[i] = cast->make_array();
      out_fields[i] = out_fields[i]->WithType(want);
      changed = true;
      break;
    }
  }
  std::vector<const catalog::IcebergField*> missing;
  for (const auto& f : fields)
    if (!matched.contains(&f) && !have.contains(f.name)) {
      missing.push_back(&f);
      have.insert(f.name);  // a name listed twice is appended once
    }
  if (missing.empty() && !changed) return batch;

  const int kept = static_cast<int>(columns.size());
  for (const auto* f : missing) {
    // The column's type as the files that have it store it (a vector
    // column's fixed-size binary, a decimal, a nanosecond timestamp), so its
    // rows combine with theirs; the general mapping only where that type is
    // not known, or where it alone can hold the column's default.
    auto type = query::stored_arrow_type(f->type);
    std::shared_ptr<arrow::Scalar> scalar =
        type && f->initial_default ? query::default_scalar(type, *f->initial_default) : nullptr;
    if (!type || (f->initial_default && !scalar)) {
      auto general = arrow_type_for_iceberg_type(f->type);
      auto value = f->initial_default ? query::default_scalar(general, *f->initial_default) : nullptr;
      if (!type || value) {
        type = std::move(general);
        scalar = std::move(value);
      }
    }
    out_fields.push_back(arrow::field(f->name, type, !f->required));
    std::shared_ptr<arrow::Array> column;
    if (scalar) {
      auto made = arrow::MakeArrayFromScalar(*scalar, batch->num_rows());
      if (!made.ok()) return fail(CoreError::arrow(made.status().message()));
      column = *made;
    } else {
      auto made = arrow::MakeArrayOfNull(type, batch->num_rows());
      if (!made.ok()) return fail(CoreError::arrow(made.status().message()));
      column = *made;
    }
    columns.push_back(std::move(column));
  }
  auto out = arrow::RecordBatch::Make(arrow::schema(std::move(out_fields)), batch->num_rows(),
                                      std::move(columns));
  // A required field filled with nulls (no usable default) is refused here.
  auto st = out->ValidateFull();
  if (!st.ok()) return fail(CoreError::arrow(st.message()));
  for (std::size_t i = 0; i < missing.size(); ++i) {
    const int col = kept + static_cast<int>(i);
    if (missing[i]->required && out->column(col)->null_count() > 0)
      return fail(CoreError::arrow(fmt::format(
          "column '{}' is required but has no usable initial default", missing[i]->name)));
  }
  return out;
}

}  // namespace fenwix::query::search
