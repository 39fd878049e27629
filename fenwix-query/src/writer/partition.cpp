#include "fenwix/query/writer/partition.h"

#include <charconv>

#include <arrow/array.h>
#include <arrow/builder.h>
#include <fmt/format.h>

#include "fenwix/core/partition.h"
#include "fenwix/query/writer/schema.h"

namespace fenwix::query {
namespace {

using Part = std::optional<std::string>;  // none: null

std::string shown(const Part& p) { return p ? fmt::format("'{}'", *p) : std::string("null"); }

std::vector<std::string_view> split(std::string_view text) {
  std::vector<std::string_view> parts;
  for (;;) {
    const auto cut = text.find(core::kPartitionValueSeparator);
    parts.push_back(text.substr(0, cut));
    if (cut == std::string_view::npos) return parts;
    text.remove_prefix(cut + 1);
  }
}

// The text of row `r` as the transform reads it, or none for null.
Result<Part> row_text(const arrow::Array& a, std::int64_t r, const std::string& column) {
  if (a.IsNull(r)) return Part();
  using T = arrow::Type;
  switch (a.type_id()) {
    case T::STRING: return Part(std::string(static_cast<const arrow::StringArray&>(a).GetView(r)));
    case T::LARGE_STRING:
      return Part(std::string(static_cast<const arrow::LargeStringArray&>(a).GetView(r)));
    case T::INT8: return Part(std::to_string(static_cast<const arrow::Int8Array&>(a).Value(r)));
    case T::INT16: return Part(std::to_string(static_cast<const arrow::Int16Array&>(a).Value(r)));
    case T::INT32: return Part(std::to_string(static_cast<const arrow::Int32Array&>(a).Value(r)));
    case T::INT64: return Part(std::to_string(static_cast<const arrow::Int64Array&>(a).Value(r)));
    case T::UINT8: return Part(std::to_string(static_cast<const arrow::UInt8Array&>(a).Value(r)));
    case T::UINT16: return Part(std::to_string(static_cast<const arrow::UInt16Array&>(a).Value(r)));
    case T::UINT32: return Part(std::to_string(static_cast<const arrow::UInt32Array&>(a).Value(r)));
    case T::UINT64: return Part(std::to_string(static_cast<const arrow::UInt64Array&>(a).Value(r)));
    default:
      return fail(CoreError::invalid_argument(fmt::format(
          "partition column '{}' holds {} values; partition values are computed from strings and "
          "integers",
          column, a.type()->ToString())));
  }
}

// `rows` copies of the given value, typed as the column.
Result<std::shared_ptr<arrow::Array>> filled(const std::string& value, std::int64_t rows,
                                             const catalog::PartitionField& f,
                                             const std::string& column) {
  std::shared_ptr<arrow::Array> out;
  const auto integer = [&]<class I>(I, std::string_view type) -> Result<std::shared_ptr<arrow::Array>> {
    std::string_view digits = value;
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    I v{};
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
    if (digits.empty() || digits.front() == '+' || ec != std::errc() ||
        end != digits.data() + digits.size())
      return fail(CoreError::invalid_argument(fmt::format(
          "partition value '{}' for column '{}' is not a valid {}", value, column, type)));
    typename arrow::CTypeTraits<I>::BuilderType b;
    if (!b.Reserve(rows).ok()) return fail(CoreError::arrow("out of memory"));
    for (std::int64_t i = 0; i < rows; ++i) b.UnsafeAppend(v);
    std::shared_ptr<arrow::Array> a;
    if (!b.Finish(&a).ok()) return fail(CoreError::arrow("out of memory"));
    return a;
  };
  if (f.source_type == "long") return integer(std::int64_t{}, "long");
  if (f.source_type == "int" || f.source_type == "integer") return integer(std::int32_t{}, "int");
  arrow::StringBuilder b;
  for (std::int64_t i = 0; i < rows; ++i)
    if (!b.Append(value).ok()) return fail(CoreError::arrow("out of memory"));
  if (!b.Finish(&out).ok()) return fail(CoreError::arrow("out of memory"));
  return out;
}

}  // namespace

Result<PartitionedBatch> partition_rows(const arrow::RecordBatch& batch,
                                        const std::optional<catalog::PartitionSpec>& spec,
                                        std::span<const catalog::IcebergField> fields,
                                        const core::VectorStoragePolicy& policy) {
  PartitionedBatch out;
  auto schema = batch.schema();
  auto columns = batch.columns();
  if (!spec || spec->fields.empty()) {
    out.batch = arrow::RecordBatch::Make(schema, batch.num_rows(), std::move(columns));
    out.partition.value = transform_partition_value(policy, policy.partition_value);
    return out;
  }

  std::vector<std::string_view> given;
  if (policy.partition_value) given = split(*policy.partition_value);
  std::vector<Part> parts;
  for (std::size_t j = 0; j < spec->fields.size(); ++j) {
    const catalog::PartitionField& f = spec->fields[j];
    const catalog::IcebergField* source = nullptr;
    for (const auto& s : fields)
      if (s.id == f.source_id) source = &s;
    if (!source)
      return fail(CoreError::invalid_argument(fmt::format(
          "partition field '{}' reads column id {}, which the table schema does not hold", f.name,
          f.source_id)));
    const std::string& column = source->name;
    const core::PartitionDef def{column, f.transform, f.source_type};
    if (auto why = core::unsupported_partition_transform(def))
      return fail(CoreError::invalid_argument(fmt::format("{}; nothing was written", *why)));

    std::size_t at = j;
    if (!policy.partition_fields.empty()) {
      at = policy.partition_fields.size();
      for (std::size_t k = 0; k < policy.partition_fields.size() && at == policy.partition_fields.size(); ++k)
        if (policy.partition_fields[k].column == column) at = k;
    }
    std::optional<std::string> value;
    if (at < given.size() && !given[at].empty()) value = std::string(given[at]);
    const Part wanted = value ? Part(def.apply_transform(*value)) : Part();

    const int index = schema->GetFieldIndex(column);
    if (index < 0) {
      if (value) {
        FX_ASSIGN_OR_RETURN(auto array, filled(*value, batch.num_rows(), f, column));
        auto grown = schema->AddField(schema->num_fields(), arrow::field(column, array->type()));
        if (!grown.ok()) return fail(CoreError::arrow(grown.status().ToString()));
        schema = *grown;
        columns.push_back(std::move(array));
      }
      parts.push_back(wanted);
      continue;
    }
    const arrow::Array& rows = *columns[static_cast<std::size_t>(index)];
    Part first;
    for (std::int64_t r = 0; r < rows.length(); ++r) {
      FX_ASSIGN_OR_RETURN(Part text, row_text(rows, r, column));
      if (text) text = def.apply_transform(*text);
      if (r == 0) {
        first = std::move(text);
      } else if (text != first) {
        return fail(CoreError::invalid_argument(fmt::format(
            "the rows of one batch fall into two partitions of field '{}': {} and {}; write each "
            "partition's rows in a batch of its own",
            f.name, shown(first), shown(text))));
      }
    }
    if (value && first != wanted)
      return fail(CoreError::invalid_argument(fmt::format(
          "partition value '{}' given for column '{}' does not match the rows, which fall under {} "
          "of field '{}'",
          *value, column, shown(first), f.name)));
    parts.push_back(std::move(first));
  }

  bool any = false;
  std::string text;
  for (std::size_t j = 0; j < parts.size(); ++j) {
    if (j > 0) text.push_back(core::kPartitionValueSeparator);
    if (!parts[j]) continue;
    any = true;
    if (parts[j]->empty()) out.partition.empty_parts.push_back(static_cast<std::uint32_t>(j));
    text += *parts[j];
  }
  if (any) out.partition.value = std::move(text);
  out.batch = arrow::RecordBatch::Make(std::move(schema), batch.num_rows(), std::move(columns));
  return out;
}

}  // namespace fenwix::query
