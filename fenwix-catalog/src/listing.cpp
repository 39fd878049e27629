#include "fenwix/catalog/listing.h"

#include <fmt/format.h>

#include "fenwix/catalog/manifest_cache.h"
#include "fenwix/catalog/manifest_list.h"
#include "value_util.h"

namespace fenwix::catalog {
namespace {

CoreError decode_failure(CoreError e) {
  if (e.is(CoreError::Kind::Catalog)) return e;
  return CoreError::catalog(e.message());
}

// The snapshot's manifests, or nothing for a table without snapshots.
Result<std::optional<std::vector<ManifestRef>>> manifests_of(
    std::optional<std::int64_t> snapshot_id, store::Store& store, const IcebergMetadata& m) {
  std::optional<std::int64_t> id = snapshot_id;
  if (!id) id = detail::current_snapshot_of(m);
  if (!id) return std::optional<std::vector<ManifestRef>>{};
  const IcebergSnapshot* snap = m.find_snapshot(*id);
  if (!snap) return fail(CoreError::catalog(fmt::format("snapshot {} not found", *id)));
  FX_ASSIGN_OR_RETURN(store::Bytes list, fetch_manifest_list(store, snap->manifest_list));
  auto refs = read_manifest_list(list.span());
  if (!refs) return fail(decode_failure(std::move(refs).error()));
  return std::optional<std::vector<ManifestRef>>(std::move(*refs));
}

}  // namespace

Result<std::vector<DataFileEntry>> list_data_files(std::optional<std::int64_t> snapshot_id,
                                                   const std::shared_ptr<store::Store>& store,
                                                   const IcebergMetadata& metadata) {
  FX_ASSIGN_OR_RETURN(auto refs, manifests_of(snapshot_id, *store, metadata));
  std::vector<DataFileEntry> out;
  if (!refs) return out;
  std::vector<ManifestRef> data;
  for (auto& r : *refs)
    if (r.content == 0) data.push_back(std::move(r));
  FX_ASSIGN_OR_RETURN(auto decoded, read_data_manifests(*store, data));
  std::size_t n = 0;
  for (const auto& d : decoded) n += d->size();
  out.reserve(n);
  for (const auto& d : decoded) out.insert(out.end(), d->begin(), d->end());
  return out;
}

Result<std::vector<EqualityDeleteFile>> list_equality_delete_files(
    std::optional<std::int64_t> snapshot_id, const std::shared_ptr<store::Store>& store,
    const IcebergMetadata& metadata) {
  FX_ASSIGN_OR_RETURN(auto refs, manifests_of(snapshot_id, *store, metadata));
  std::vector<EqualityDeleteFile> out;
  if (!refs) return out;
  std::vector<ManifestRef> deletes;
  for (auto& r : *refs)
    if (r.content == 1) deletes.push_back(std::move(r));
  FX_ASSIGN_OR_RETURN(auto decoded, read_delete_manifests(*store, deletes));
  for (const auto& d : decoded) out.insert(out.end(), d->begin(), d->end());
  return out;
}

Result<TableSnapshot> snapshot_of_metadata(const IcebergMetadata& m,
                                           const std::shared_ptr<store::Store>& store) {
  TableSnapshot out{current_schema_and_spec(m), {}, std::vector<EqualityDeleteFile>{}};
  const auto id = out.table.current_snapshot_id;
  if (!id || *id == -1) return out;
  FX_ASSIGN_OR_RETURN(out.files, list_data_files(id, store, m));
  out.equality_deletes = list_equality_delete_files(id, store, m);
  return out;
}

}  // namespace fenwix::catalog
