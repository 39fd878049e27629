// Manifest lists.
#include "fenwix/catalog/manifest_list.h"

namespace fenwix::catalog {
namespace {
#include "manifest_schemas.inc"
}  // namespace

Bytes write_manifest_list(std::span<const ManifestListItem> items, std::int64_t snapshot_id,
                          std::int64_t sequence_number, std::int64_t added_rows_count) {
  std::vector<Bytes> records;
  records.reserve(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    const auto& it = items[i];
    Bytes r;
    avro_write_string(it.manifest_path, r);
    avro_write_long(it.manifest_length, r);
    r.push_back(0x00);  // partition_spec_id
    avro_write_long(it.content, r);
    avro_write_long(it.sequence_number.value_or(sequence_number), r);
    avro_write_long(it.min_sequence_number.value_or(it.sequence_number.value_or(sequence_number)), r);
    avro_write_long(it.added_snapshot_id.value_or(snapshot_id), r);
    r.push_back(0x02);  // added_data_files_count
    r.push_back(0x00);
    r.push_back(0x00);
    avro_write_long(i + 1 == items.size() ? added_rows_count : 0, r);
    r.push_back(0x00);
    r.push_back(0x00);
    r.push_back(0x00);  // partitions: empty array
    records.push_back(std::move(r));
  }
  return write_avro_container(kManifestFileSchema, {}, records);
}

Result<std::vector<ManifestRef>> read_manifest_list(std::span<const std::uint8_t> bytes) {
  FX_ASSIGN_OR_RETURN(auto container, read_avro_container(bytes));
  std::vector<ManifestRef> out;
  auto long_of = [](const AvroValue& rec, std::string_view name) -> std::optional<std::int64_t> {
    const auto* f = rec.field(name);
    if (!f) return std::nullopt;
    const auto& v = f->resolved();
    if (v.type == AvroType::Long || v.type == AvroType::Int) return v.integer;
    return std::nullopt;
  };
  for (const auto& rec : container.records) {
    if (!rec.is_record()) continue;
    const auto* path = rec.field("manifest_path");
    if (!path || path->type != AvroType::String) continue;
    ManifestRef ref;
    ref.manifest_path = path->text;
    if (const auto* c = rec.field("content"); c && c->type == AvroType::Int)
      ref.content = static_cast<std::int32_t>(c->integer);
    ref.manifest_length = long_of(rec, "manifest_length");
    ref.sequence_number = long_of(rec, "sequence_number");
    ref.min_sequence_number = long_of(rec, "min_sequence_number");
    ref.added_snapshot_id = long_of(rec, "added_snapshot_id");
    out.push_back(std::move(ref));
  }
  return out;
}

}  // namespace fenwix::catalog
