// Manifest lists.
#include "fenwix/catalog/manifest_list.h"

namespace fenwix::catalog {
namespace {
#include "manifest_schemas.inc"
}  // namespace

Bytes write_manifest_list(std::span<const ManifestListItem> items, std::int64_t snapshot_id,
                          std::int64_t sequence_number, std::int64_t added_rows_count,
                          std::uint8_t format_version) {
  const bool v3 = format_version > 2;
  std::vector<Bytes> records;
  records.reserve(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    const auto& it = items[i];
    Bytes r;
    avro_write_string(it.manifest_path, r);
    avro_write_long(it.manifest_length, r);
    avro_write_long(it.partition_spec_id, r);
    avro_write_long(it.content, r);
    avro_write_long(it.sequence_number.value_or(sequence_number), r);
    avro_write_long(it.min_sequence_number.value_or(it.sequence_number.value_or(sequence_number)), r);
    avro_write_long(it.added_snapshot_id.value_or(snapshot_id), r);
    ManifestCounts n;
    if (it.counts) {
      n = *it.counts;
    } else {
      n.added_files = 1;
      n.added_rows = i + 1 == items.size() ? added_rows_count : 0;
    }
    avro_write_long(n.added_files, r);
    avro_write_long(n.existing_files, r);
    avro_write_long(n.deleted_files, r);
    avro_write_long(n.added_rows, r);
    avro_write_long(n.existing_rows, r);
    avro_write_long(n.deleted_rows, r);
    if (!it.partitions.empty()) {
      avro_write_long(static_cast<std::int64_t>(it.partitions.size()), r);
      for (const auto& p : it.partitions) {
        r.push_back(p.contains_null ? 0x01 : 0x00);
        if (p.contains_nan) {
          r.push_back(0x02);
          r.push_back(*p.contains_nan ? 0x01 : 0x00);
        } else {
          r.push_back(0x00);
        }
        for (const auto* b : {&p.lower_bound, &p.upper_bound}) {
          if (*b) {
            r.push_back(0x02);
            avro_write_long(static_cast<std::int64_t>((*b)->size()), r);
            r.insert(r.end(), (*b)->begin(), (*b)->end());
          } else {
            r.push_back(0x00);
          }
        }
      }
    }
    r.push_back(0x00);  // end of the partitions array
    if (v3) {
      if (it.first_row_id) {
        r.push_back(0x02);
        avro_write_long(*it.first_row_id, r);
      } else {
        r.push_back(0x00);
      }
    }
    records.push_back(std::move(r));
  }
  if (!v3) return write_avro_container(kManifestFileSchema, {}, records);
  auto str = [](std::string_view s) { return Bytes(s.begin(), s.end()); };
  AvroMetaPair pairs[] = {{"format-version", str("3")}};
  return write_avro_container(kManifestFileSchemaV3, pairs, records);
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
    ref.first_row_id = long_of(rec, "first_row_id");
    if (auto v = long_of(rec, "partition_spec_id")) ref.partition_spec_id = static_cast<std::int32_t>(*v);
    {
      // Version 2 writers name the file counts without "data" (same ids).
      auto either = [&](std::string_view a, std::string_view b) {
        auto v = long_of(rec, a);
        return v ? v : long_of(rec, b);
      };
      auto af = either("added_data_files_count", "added_files_count"),
           ef = either("existing_data_files_count", "existing_files_count"),
           df = either("deleted_data_files_count", "deleted_files_count"),
           ar = long_of(rec, "added_rows_count"),
           er = long_of(rec, "existing_rows_count"), dr = long_of(rec, "deleted_rows_count");
      if (af && ef && df && ar && er && dr)
        ref.counts = ManifestCounts{static_cast<std::int32_t>(*af), static_cast<std::int32_t>(*ef),
                                    static_cast<std::int32_t>(*df), *ar, *er, *dr};
    }
    if (const auto* parts = rec.field("partitions")) {
      const AvroValue& arr = parts->resolved();
      if (arr.type == AvroType::Array) {
        std::vector<PartitionFieldSummary> sums;
        bool ok = true;
        for (const auto& item : arr.children) {
          if (!item.is_record()) {
            ok = false;
            break;
          }
          PartitionFieldSummary p;
          if (const auto* v = item.field("contains_null"); v && v->resolved().type == AvroType::Boolean)
            p.contains_null = v->resolved().boolean;
          if (const auto* v = item.field("contains_nan"); v && v->resolved().type == AvroType::Boolean)
            p.contains_nan = v->resolved().boolean;
          for (auto [name, dst] : {std::pair{"lower_bound", &p.lower_bound},
                                   std::pair{"upper_bound", &p.upper_bound}})
            if (const auto* v = item.field(name); v && v->resolved().type == AvroType::Bytes)
              *dst = Bytes(v->resolved().text.begin(), v->resolved().text.end());
          sums.push_back(std::move(p));
        }
        if (ok) ref.partitions = std::move(sums);
      }
    }
    out.push_back(std::move(ref));
  }
  return out;
}

}  // namespace fenwix::catalog
