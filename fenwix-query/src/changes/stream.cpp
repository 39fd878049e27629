// The change stream: resolves the range, lists both snapshots, and diffs
// the live rows of every file whose rows or deletes changed.
#include <charconv>
#include <map>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "fenwix/core/spellings.h"
#include "fenwix/catalog/commit.h"
#include "fenwix/catalog/listing.h"
#include "fenwix/catalog/new_table.h"
#include "fenwix/query/changes/changes.h"

namespace fenwix::query::changes {
namespace {

using catalog::DataFileEntry;
using catalog::EqualityDeleteFile;

std::string resolve(std::string_view location, const std::string& path) {
  if (catalog::is_absolute_path(path)) return path;
  std::string loc(location);
  while (!loc.empty() && loc.back() == '/') loc.pop_back();
  return loc + "/" + path;
}

std::optional<std::string> property(const catalog::IcebergMetadata& m, std::string_view key) {
  auto it = m.properties.find(key);
  if (it == m.properties.end()) return std::nullopt;
  return it->second;
}

// The state shared by the passes of one call.
struct Diff {
  store::Store& store;
  const catalog::IcebergMetadata& metadata;
  std::string vector_column;
  std::uint32_t vector_dim = 0;
  std::vector<catalog::IcebergField> schema_fields;
  bool strict = true;
  // Equality-delete files by path, loaded when a file first needs them.
  std::map<std::string, deletes::EqualityDeleteSet, std::less<>> sets;

  Result<std::shared_ptr<arrow::RecordBatch>> rows(const DataFileEntry& e) const {
    return read_file_rows(store, resolve(metadata.location, e.file_path), vector_column, vector_dim,
                          schema_fields);
  }

  Result<const deletes::EqualityDeleteSet*> set(const EqualityDeleteFile& f) {
    if (auto it = sets.find(f.file_path); it != sets.end()) return &it->second;
    auto loaded = deletes::load_equality_deletes(store, metadata.location, std::span(&f, 1),
                                                 schema_fields);
    if (!loaded) {
      const CoreError& e = loaded.error();
      if (e.is(CoreError::Kind::Store)) return fail(e);
      return fail(CoreError::catalog(
          fmt::format("failed to read equality delete {}: {}", f.file_path, e.message())));
    }
    auto& s = sets[f.file_path];
    s = std::move(loaded->front());
    s.sequence_number = f.sequence_number;
    return &s;
  }

  // Which rows of `batch` are live: not in `dv` and matched by none of the
  // listed equality deletes that apply to a file of this sequence number.
  Result<std::vector<bool>> live(const arrow::RecordBatch& batch, const std::optional<deletes::Bitmap>& dv,
                                 std::span<const EqualityDeleteFile> eq, std::int64_t sequence_number) {
    const auto n = static_cast<std::size_t>(batch.num_rows());
    std::vector<bool> out(n, true);
    if (dv)
      for (std::uint32_t p : *dv)
        if (p < n) out[p] = false;
    for (const auto& f : eq) {
      if (f.sequence_number <= sequence_number) continue;
      FX_ASSIGN_OR_RETURN(const deletes::EqualityDeleteSet* s, set(f));
      const std::span<const deletes::EqualityDeleteSet> one(s, 1);
      for (std::size_t r = 0; r < n; ++r)
        if (out[r] && deletes::row_is_equality_deleted(one, batch, static_cast<std::int64_t>(r),
                                                        sequence_number))
          out[r] = false;
    }
    return out;
  }
};

// The equality-delete files of a listing that apply to a file of this
// sequence number, by path.
std::set<std::string_view> applicable(std::span<const EqualityDeleteFile> eq, std::int64_t sequence_number) {
  std::set<std::string_view> out;
  for (const auto& f : eq)
    if (f.sequence_number > sequence_number) out.insert(f.file_path);
  return out;
}

std::vector<std::uint32_t> positions_where(const std::vector<bool>& a, const std::vector<bool>& b,
                                           bool want_a, bool want_b) {
  std::vector<std::uint32_t> out;
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i)
    if (a[i] == want_a && b[i] == want_b) out.push_back(static_cast<std::uint32_t>(i));
  return out;
}

std::vector<std::uint32_t> all_live(const std::vector<bool>& live) {
  std::vector<std::uint32_t> out;
  out.reserve(live.size());
  for (std::size_t i = 0; i < live.size(); ++i)
    if (live[i]) out.push_back(static_cast<std::uint32_t>(i));
  return out;
}

Status append_run(std::vector<ChangeRun>& runs, const std::shared_ptr<arrow::RecordBatch>& rows,
                  std::span<const std::uint32_t> positions, ChangeType type) {
  if (positions.empty()) return {};
  FX_ASSIGN_OR_RETURN(auto taken, take_rows(rows, positions));
  if (taken->num_rows() > 0) runs.push_back({std::move(taken), type});
  return {};
}

}  // namespace

std::string_view change_type_name(ChangeType type) {
  switch (type) {
    case ChangeType::Insert: return "insert";
    case ChangeType::UpdateBefore: return "update_before";
    case ChangeType::UpdateAfter: return "update_after";
    case ChangeType::Delete: return "delete";
  }
  return "insert";
}

Result<catalog::IcebergSnapshot> find_snapshot(const catalog::IcebergMetadata& metadata,
                                               std::int64_t id) {
  for (const auto& s : metadata.snapshots)
    if (s.snapshot_id == id) return s;
  return fail(CoreError::catalog(fmt::format("snapshot {} not found", id)));
}

Result<SnapshotRange> resolve_snapshot_range(const catalog::IcebergMetadata& metadata,
                                             std::optional<std::int64_t> start_snapshot,
                                             std::optional<std::int64_t> end_snapshot) {
  std::int64_t end = 0;
  if (end_snapshot) {
    end = *end_snapshot;
  } else if (metadata.current_snapshot_id) {
    end = *metadata.current_snapshot_id;
  } else {
    return fail(CoreError::catalog("table has no current snapshot"));
  }
  if (start_snapshot) return SnapshotRange{start_snapshot, end};
  FX_ASSIGN_OR_RETURN(auto snap, find_snapshot(metadata, end));
  // The table's first snapshot: its changes are its rows, from the empty table.
  return SnapshotRange{snap.parent_snapshot_id, end};
}

bool is_ancestor(const catalog::IcebergMetadata& metadata, std::int64_t ancestor, std::int64_t id) {
  std::unordered_map<std::int64_t, std::optional<std::int64_t>> parent;
  for (const auto& s : metadata.snapshots) parent.emplace(s.snapshot_id, s.parent_snapshot_id);
  std::optional<std::int64_t> at = id;
  // At most one step per snapshot: a parent cycle in a damaged document ends.
  for (std::size_t steps = 0; at && steps <= metadata.snapshots.size(); ++steps) {
    if (*at == ancestor) return true;
    auto it = parent.find(*at);
    if (it == parent.end()) return false;
    at = it->second;
  }
  return false;
}

std::string vector_column_or_default(const std::optional<std::string>& value) {
  return value ? *value : std::string("embedding");
}

std::optional<std::uint32_t> parse_u32_opt(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  return core::u32_from_stored_text(*value);
}

Result<std::shared_ptr<arrow::RecordBatch>> read_changes(
    const catalog::CatalogProvider& catalog, const std::shared_ptr<store::Store>& store,
    const catalog::TableIdent& ident, std::optional<std::int64_t> start_snapshot,
    std::optional<std::int64_t> end_snapshot, std::span<const std::string> pk_columns,
    bool coalesce_updates, bool strict_deletes) {
  FX_ASSIGN_OR_RETURN(const catalog::IcebergMetadata metadata, catalog.load_raw_metadata(ident));
  FX_ASSIGN_OR_RETURN(const auto range, resolve_snapshot_range(metadata, start_snapshot, end_snapshot));
  if (range.start) FX_TRY(find_snapshot(metadata, *range.start));
  FX_ASSIGN_OR_RETURN(const auto end_snap, find_snapshot(metadata, range.end));
  // A start newer than the end runs the comparison in reverse (its rows
  // added since come out as deletes). Diffing against a snapshot of another
  // branch would report rows nobody changed in between.
  if (range.start && !is_ancestor(metadata, *range.start, range.end) &&
      !is_ancestor(metadata, range.end, *range.start))
    return fail(CoreError::catalog(
        fmt::format("snapshot {} is not an ancestor of snapshot {}", *range.start, range.end)));
  const ChangeCommit commit{end_snap.snapshot_id, end_snap.sequence_number, end_snap.timestamp_ms};
  if (range.start == range.end) return build_change_batch({}, commit);

  Diff diff{*store, metadata};
  diff.vector_column = vector_column_or_default(property(metadata, "fenwix.vector-column"));
  diff.vector_dim = parse_u32_opt(property(metadata, "fenwix.vector-dim")).value_or(0);
  diff.schema_fields = catalog::current_schema_and_spec(metadata).schema_fields;
  diff.strict = strict_deletes;

  // No start: the empty table before the first snapshot.
  std::vector<DataFileEntry> start_files;
  std::vector<EqualityDeleteFile> start_deletes;
  if (range.start) {
    FX_ASSIGN_OR_RETURN(start_files, catalog::list_data_files(range.start, store, metadata));
    FX_ASSIGN_OR_RETURN(start_deletes, catalog::list_equality_delete_files(range.start, store, metadata));
  }
  FX_ASSIGN_OR_RETURN(const auto end_files, catalog::list_data_files(range.end, store, metadata));
  FX_ASSIGN_OR_RETURN(const auto end_deletes,
                      catalog::list_equality_delete_files(range.end, store, metadata));

  std::unordered_map<std::string_view, const DataFileEntry*> start_by_path;
  for (const auto& e : start_files) start_by_path.emplace(e.file_path, &e);
  std::unordered_set<std::string_view> end_paths;
  for (const auto& e : end_files) end_paths.insert(e.file_path);

  std::vector<ChangeRun> inserts, deletes_;
  // The rows of a file that only one side lists, live on that side.
  auto whole_file = [&](const DataFileEntry& e, std::span<const EqualityDeleteFile> eq,
                        std::vector<ChangeRun>& out, ChangeType type) -> Status {
    FX_ASSIGN_OR_RETURN(auto dv, load_file_deletion_vector(*store, e, strict_deletes));
    FX_ASSIGN_OR_RETURN(auto rows, diff.rows(e));
    FX_ASSIGN_OR_RETURN(auto live, diff.live(*rows, dv, eq, e.sequence_number));
    return append_run(out, rows, all_live(live), type);
  };
  for (const auto& e : end_files)
    if (!start_by_path.contains(e.file_path)) FX_TRY(whole_file(e, end_deletes, inserts, ChangeType::Insert));
  for (const auto& e : start_files)
    if (!end_paths.contains(e.file_path)) FX_TRY(whole_file(e, start_deletes, deletes_, ChangeType::Delete));

  // Kept files: read only when their deletes differ. Rows live at the start
  // and not at the end are deletes; the reverse (a delete that went away)
  // are inserts again.
  std::vector<ChangeRun> kept_inserts, kept_deletes;
  for (const auto& e : end_files) {
    auto it = start_by_path.find(e.file_path);
    if (it == start_by_path.end()) continue;
    const DataFileEntry& s = *it->second;
    const auto eq_start = applicable(start_deletes, s.sequence_number);
    const auto eq_end = applicable(end_deletes, e.sequence_number);
    const bool same_ref = s.deletion_vector == e.deletion_vector && !s.extension_error && !e.extension_error;
    std::optional<deletes::Bitmap> dv_start, dv_end;
    if (!same_ref) {
      FX_ASSIGN_OR_RETURN(dv_start, load_file_deletion_vector(*store, s, strict_deletes));
      FX_ASSIGN_OR_RETURN(dv_end, load_file_deletion_vector(*store, e, strict_deletes));
    }
    const deletes::Bitmap none;
    const bool same_dv = same_ref || dv_start.value_or(none) == dv_end.value_or(none);
    if (same_dv && eq_start == eq_end) continue;
    if (same_ref && s.deletion_vector) {
      FX_ASSIGN_OR_RETURN(dv_start, load_file_deletion_vector(*store, s, strict_deletes));
      dv_end = dv_start;
    }
    FX_ASSIGN_OR_RETURN(auto rows, diff.rows(e));
    FX_ASSIGN_OR_RETURN(auto live_start, diff.live(*rows, dv_start, start_deletes, s.sequence_number));
    FX_ASSIGN_OR_RETURN(auto live_end, diff.live(*rows, dv_end, end_deletes, e.sequence_number));
    FX_TRY(append_run(kept_inserts, rows, positions_where(live_start, live_end, false, true),
                      ChangeType::Insert));
    FX_TRY(append_run(kept_deletes, rows, positions_where(live_start, live_end, true, false),
                      ChangeType::Delete));
  }

  std::vector<ChangeRun> runs = std::move(inserts);
  for (auto* part : {&kept_inserts, &deletes_, &kept_deletes})
    for (auto& r : *part) runs.push_back(std::move(r));

  if (coalesce_updates && !pk_columns.empty()) {
    FX_ASSIGN_OR_RETURN(auto order, coalesce_update_pairs(runs, pk_columns));
    return build_change_batch(runs, commit, &order);
  }
  return build_change_batch(runs, commit);
}

}  // namespace fenwix::query::changes
