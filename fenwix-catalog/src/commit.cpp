#include "fenwix/catalog/commit.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <map>
#include <set>
#include <random>
#include <set>

#include <fmt/format.h>

#include "common/log.h"
#include "fenwix/catalog/manifest.h"
#include "fenwix/catalog/manifest_cache.h"
#include "fenwix/catalog/manifest_list.h"
#include "fenwix/catalog/new_table.h"
#include "fenwix/catalog/listing.h"
#include "fenwix/catalog/partition_stats.h"
#include "fenwix/catalog/schema_change.h"
#include "value_util.h"

namespace fenwix::catalog {

using common::json::Value;
using detail::current_snapshot_of;
using detail::int_of;
using detail::int_value;

namespace {

constexpr const char* kTarget = "fenwix_catalog::manifest_commit";

const Value* member(const Value& obj, std::string_view key) {
  const auto* o = obj.as_object();
  if (!o) return nullptr;
  auto it = o->find(key);
  return it == o->end() ? nullptr : &it->second;
}

std::string metadata_path(std::string_view loc, std::string_view name) {
  return fmt::format("{}/metadata/{}", loc, name);
}

// Create-only put: a commit never overwrites another commit's object, even
// a concurrent one that holds no lock in common (REST commits).
Status put_new(store::Store& store, const std::string& key, Bytes bytes) {
  FX_ASSIGN_OR_RETURN(bool created,
                      store.put_if_absent(key, store::Bytes::from_vector(std::move(bytes))));
  if (!created)
    return fail(CoreError::catalog(fmt::format("refusing to overwrite existing {}", key)));
  return {};
}

// The same for a manifest or manifest list, which is then kept in the
// process's manifest cache: the next commit and listings of this process
// read it from there.
Status put_manifest(store::Store& store, const std::string& key, Bytes bytes) {
  auto kept = store::Bytes::from_vector(std::move(bytes));
  FX_ASSIGN_OR_RETURN(bool created, store.put_if_absent(key, kept));
  if (!created)
    return fail(CoreError::catalog(fmt::format("refusing to overwrite existing {}", key)));
  remember_manifest(store, key, std::move(kept));
  return {};
}

std::int64_t random_offset() {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  return static_cast<std::int64_t>(rng() % 1000000) + 1;
}

// A snapshot id no snapshot of the table uses: the committer's id (a
// microsecond timestamp) when it is free, else a new time-like id with a
// random part (two commits in one microsecond, a clock stepped back). That
// no stored file uses it is settled by the create-only write of the data
// manifest (write_snapshot_files), which asks again when the name is taken.
std::int64_t free_snapshot_id(const IcebergMetadata& m, std::int64_t wanted) {
  if (wanted > 0 && m.find_snapshot(wanted) == nullptr) return wanted;
  std::int64_t latest = 0;
  for (const auto& s : m.snapshots) latest = std::max(latest, s.snapshot_id);
  for (;;) {
    const std::int64_t id = std::max(now_micros(), latest) + random_offset();
    if (m.find_snapshot(id) == nullptr) return id;
  }
}

std::string resolve_path(std::string_view base, std::string_view path) {
  if (is_absolute_path(path) || !is_absolute_path(base)) return std::string(path);
  return fmt::format("{}/{}", base, path);
}

CoreError as_catalog(CoreError e) {
  if (e.is(CoreError::Kind::Catalog) || e.is(CoreError::Kind::Store) ||
      e.is(CoreError::Kind::Io))
    return e;
  return CoreError::catalog(e.message());
}

// The counts of a carried manifest whose list record lacks them, from its
// entries' statuses (0 existing, 1 added, 2 deleted) and record counts.
Result<ManifestCounts> count_carried(store::Store& store, const ManifestRef& r) {
  FX_ASSIGN_OR_RETURN(auto fetched, fetch_manifests(store, std::span(&r, 1)));
  auto container = read_avro_container(fetched.front().span());
  if (!container) return fail(as_catalog(std::move(container).error()));
  ManifestCounts n;
  for (const auto& rec : container->records) {
    const AvroValue* status = rec.is_record() ? rec.field("status") : nullptr;
    const AvroValue* file = rec.is_record() ? rec.field("data_file") : nullptr;
    if (!status || !file || !file->is_record()) continue;
    std::int64_t rows = 0;
    if (const auto* c = file->field("record_count"); c && c->resolved().type == AvroType::Long)
      rows = std::max<std::int64_t>(0, c->resolved().integer);
    switch (status->resolved().integer) {
      case 0: ++n.existing_files; n.existing_rows += rows; break;
      case 1: ++n.added_files; n.added_rows += rows; break;
      case 2: ++n.deleted_files; n.deleted_rows += rows; break;
      default: break;
    }
  }
  return n;
}

// Counts one entry of a manifest the commit writes; an entry an earlier
// commit added keeps its own sequence number, which can lower the
// manifest's smallest one.
void count_live(ManifestCounts& n, std::int64_t& min_seq, bool existing, std::uint64_t record_count,
                std::int64_t sequence_number) {
  const auto rows = static_cast<std::int64_t>(record_count);
  if (existing) {
    ++n.existing_files;
    n.existing_rows += rows;
    min_seq = std::min(min_seq, sequence_number);
  } else {
    ++n.added_files;
    n.added_rows += rows;
  }
}

// Manifest merging, under the table properties Iceberg writers use.
struct MergePolicy {
  bool enabled = true;
  std::size_t min_count = 100;
  std::int64_t target_size = std::int64_t{8} << 20;
};

MergePolicy merge_policy(const IcebergMetadata& m,
                         const std::unordered_map<std::string, std::string>& changes) {
  auto prop = [&](const std::string& key) -> const std::string* {
    if (auto it = changes.find(key); it != changes.end()) return &it->second;
    if (auto it = m.properties.find(key); it != m.properties.end()) return &it->second;
    return nullptr;
  };
  auto positive = [](const std::string& text) -> std::optional<std::int64_t> {
    std::int64_t v = 0;
    if (text.empty() || text.size() > 18) return std::nullopt;
    for (char c : text) {
      if (c < '0' || c > '9') return std::nullopt;
      v = v * 10 + (c - '0');
    }
    return v > 0 ? std::optional(v) : std::nullopt;
  };
  MergePolicy p;
  if (const auto* v = prop("commit.manifest-merge.enabled")) {
    std::string lower = *v;
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower == "false") p.enabled = false;
  }
  if (const auto* v = prop("commit.manifest.min-count-to-merge"))
    if (auto n = positive(*v)) p.min_count = static_cast<std::size_t>(*n);
  if (const auto* v = prop("commit.manifest.target-size-bytes"))
    if (auto n = positive(*v)) p.target_size = *n;
  return p;
}

// Merges the small carried data manifests of `items` into one manifest of
// their entries (EXISTING, each keeping its snapshot id and sequence
// numbers), once the snapshot would hold `min_count` data manifests or more
// that are small; the merged manifest takes the place of the first one it
// replaces, so the snapshot lists its files in the same order. Manifests
// written under another entry schema or partition spec, and delete
// manifests, are carried as they are.
Status merge_carried_manifests(store::Store& store, std::string_view loc, std::int64_t id,
                               std::int64_t seq, const MergePolicy& policy,
                               std::string_view schema_text, std::string_view spec_text,
                               const IcebergMetadata& m, const std::optional<PartitionSpec>& spec,
                               std::vector<ManifestListItem>& items) {
  if (!policy.enabled) return {};
  std::vector<std::size_t> small;
  for (std::size_t i = 0; i < items.size(); ++i)
    if (items[i].content == 0 && items[i].manifest_length < policy.target_size) small.push_back(i);
  // The commit's own data manifest counts too.
  if (small.size() + 1 < std::max<std::size_t>(policy.min_count, 2) || small.size() < 2) return {};
  std::vector<ManifestRef> refs;
  for (std::size_t i : small) {
    ManifestRef r;
    r.manifest_path = items[i].manifest_path;
    r.manifest_length = items[i].manifest_length;
    refs.push_back(std::move(r));
  }
  FX_ASSIGN_OR_RETURN(std::vector<store::Bytes> bytes, fetch_manifests(store, refs));
  std::vector<Bytes> records;
  std::vector<bool> merged(items.size(), false);
  std::size_t taken = 0;
  for (std::size_t k = 0; k < small.size(); ++k) {
    const ManifestListItem& it = items[small[k]];
    auto recs = existing_entry_records(
        bytes[k].span(), ManifestInheritance{it.sequence_number, it.added_snapshot_id}, spec);
    if (!recs) return fail(as_catalog(std::move(recs).error()));
    if (!*recs) continue;
    for (auto& r : **recs) records.push_back(std::move(r));
    merged[small[k]] = true;
    ++taken;
  }
  if (taken < 2) return {};
  Bytes out = write_data_manifest_records(records, schema_text, spec_text,
                                          static_cast<std::uint8_t>(m.format_version), spec);
  auto entries = read_data_manifest(out);
  if (!entries) return fail(as_catalog(std::move(entries).error()));
  const std::string path = metadata_path(loc, fmt::format("{}-m1.avro", id));
  ManifestListItem item{path, static_cast<std::int64_t>(out.size()), 0};
  ManifestCounts n;
  std::int64_t min_seq = seq;
  for (const auto& e : *entries) count_live(n, min_seq, true, e.record_count, e.sequence_number);
  item.sequence_number = seq;
  item.min_sequence_number = min_seq;
  item.added_snapshot_id = id;
  item.counts = n;
  item.partition_spec_id = spec ? spec->spec_id : 0;
  item.partitions = summarize_partitions(*entries, spec);
  FX_TRY(put_manifest(store, path, std::move(out)));
  std::vector<ManifestListItem> kept;
  kept.reserve(items.size());
  bool placed = false;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (!merged[i]) {
      kept.push_back(std::move(items[i]));
    } else if (!placed) {
      kept.push_back(std::move(item));
      placed = true;
    }
  }
  items = std::move(kept);
  FX_LOG_DEBUG(kTarget, "fenwix: merged {} manifests into {} ({} entries)", taken, path,
               entries->size());
  return {};
}

// Refuses a commit whose batch id is already committed: idempotent writers
// check before they write, and again here, against the state the commit
// lands on.
Status check_batch_ids(const std::shared_ptr<store::Store>& store, const IcebergMetadata& m,
                       std::int64_t current, const std::vector<std::string>& wanted) {
  auto files = list_data_files(current, store, m);
  if (!files) return fail(as_catalog(std::move(files).error()));
  for (const auto& f : *files) {
    if (f.extension_error)
      return fail(CoreError::catalog(fmt::format(
          "cannot check batch ids: the extension record of {} in snapshot {} does not decode",
          f.file_path, current)));
    for (const auto& b : f.batch_ids())
      if (std::find(wanted.begin(), wanted.end(), b) != wanted.end())
        return fail(CoreError::catalog(fmt::format(
            "batch id '{}' is already committed (file {} of snapshot {})", b, f.file_path,
            current)));
  }
  return {};
}

}  // namespace

std::string_view snapshot_operation_name(SnapshotOperation op) {
  switch (op) {
    case SnapshotOperation::Append: return "Append";
    case SnapshotOperation::Overwrite: return "Overwrite";
    case SnapshotOperation::Delete: return "Delete";
    case SnapshotOperation::Replace: return "Replace";
  }
  return "Append";
}

std::string_view snapshot_operation_summary(SnapshotOperation op) {
  switch (op) {
    case SnapshotOperation::Append: return "append";
    case SnapshotOperation::Overwrite: return "overwrite";
    case SnapshotOperation::Delete: return "delete";
    case SnapshotOperation::Replace: return "replace";
  }
  return "append";
}

std::int64_t now_micros() {
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  return us < 0 ? 0 : static_cast<std::int64_t>(us);
}

bool is_absolute_path(std::string_view path) {
  return (!path.empty() && path.front() == '/') || path.find("://") != std::string_view::npos;
}

namespace {

// The schema a commit lands with: the writer's fields merged into the
// table's current schema (see merge_writer_schema).
CommitSchemaUpdate merged_schema_update(const SchemaUpdate& writer, const IcebergMetadata& m) {
  // The schema the snapshot is written with: a changed schema becomes a new
  // schema with the next free id; a restated one keeps the current id.
  std::int32_t schema_id = m.current_schema_id;
  const Value* cur = detail::current_schema_of(m);
  const Value* cur_fields = cur ? member(*cur, "fields") : nullptr;
  const Value::Array no_fields;
  const Value::Array& current_fields =
      cur_fields && cur_fields->as_array() ? *cur_fields->as_array() : no_fields;
  const std::string* mapping = nullptr;
  if (auto it = m.properties.find("schema.name-mapping.default"); it != m.properties.end())
    mapping = &it->second;
  // Without a current schema the writer's fields are the schema, as given.
  MergedSchema merged =
      cur ? merge_writer_schema(current_fields, m.last_column_id, writer.fields, mapping)
          : MergedSchema{writer.fields, writer.name_mapping, writer.last_column_id, true};
  if (merged.added) schema_id = static_cast<std::int32_t>(detail::top_schema_id(m) + 1);
  const SchemaUpdate upd{std::move(merged.fields), std::move(merged.name_mapping),
                         std::max(merged.last_column_id, m.last_column_id)};

  // Partition fields follow their source column, matched by name, to its
  // id in the new field list.
  std::map<std::string, std::int64_t, std::less<>> ids;
  for (const auto& f : upd.fields) {
    const Value* name = member(f, "name");
    const Value* fid = member(f, "id");
    if (name && name->as_string() && fid)
      if (auto v = int_of(*fid)) ids[*name->as_string()] = *v;
  }
  Value::Array specs = m.partition_specs;
  if (!ids.empty()) {
    for (auto& sp : specs) {
      auto* so = std::get_if<Value::Object>(&sp.data);
      if (!so) continue;
      auto fit = so->find("fields");
      if (fit == so->end()) continue;
      auto* arr = std::get_if<Value::Array>(&fit->second.data);
      if (!arr) continue;
      for (auto& pf : *arr) {
        auto* po = std::get_if<Value::Object>(&pf.data);
        if (!po) continue;
        auto nit = po->find("name");
        if (nit == po->end() || !nit->second.as_string()) continue;
        auto found = ids.find(*nit->second.as_string());
        if (found != ids.end()) (*po)["source-id"] = int_value(found->second);
      }
    }
  }
  return CommitSchemaUpdate{upd.fields, upd.name_mapping, std::move(specs), upd.last_column_id,
                            schema_id};
}

// The commit's data files were written with these field ids: the schema the
// commit lands on must give every one of these columns the same id, or
// readers that resolve columns by id would read another column's data.
Status check_file_field_ids(const std::vector<std::pair<std::string, std::int32_t>>& used,
                            const Value::Array& fields) {
  for (const auto& [name, id] : used) {
    std::optional<std::int64_t> landed;
    for (const auto& f : fields) {
      const Value* n = member(f, "name");
      const Value* fid = member(f, "id");
      if (n && n->as_string() && *n->as_string() == name && fid) {
        landed = int_of(*fid);
        break;
      }
    }
    if (landed != std::optional<std::int64_t>(id))
      return fail(CoreError::catalog(fmt::format(
          "the table's schema changed while the files were written: column '{}' was written with "
          "field id {}, but the table now {}; nothing was committed (write the rows again)",
          name, id,
          landed ? fmt::format("gives it field id {}", *landed) : std::string("has no such column"))));
  }
  return {};
}

// The bloom filters the new snapshot's statistics file holds: the commit's
// own, keyed by the path its file is listed under, and the filters of the
// parent's files that stay live, carried from the parent's statistics file
// (one read, and only when that file has a bloom blob). Search prunes by the
// current snapshot's file alone, so a filter that is not carried is lost.
// A parent file that cannot be read or decoded carries nothing (logged).
std::vector<BloomPair> snapshot_bloom_pairs(store::Store& store, const IcebergMetadata& m,
                                            std::optional<std::int64_t> parent,
                                            const SnapshotCommit& commit,
                                            std::span<const DataFileEntry> files,
                                            std::string_view base_location) {
  std::vector<BloomPair> out;
  std::set<std::string, std::less<>> taken;
  for (const auto& p : commit.bloom_pairs) {
    std::string path = resolve_path(base_location, p.path);
    if (!taken.insert(path).second) continue;
    out.push_back(BloomPair{std::move(path), p.filter});
  }
  if (!parent) return out;
  // The parent's file: named by its summary, with the count of its filters;
  // older snapshots are found through the metadata's statistics list.
  std::optional<std::string> stats_path;
  if (const IcebergSnapshot* snap = m.find_snapshot(*parent)) {
    auto path = snap->summary.find(kStatisticsPathSummaryKey);
    auto count = snap->summary.find(kBloomFilesSummaryKey);
    if (path != snap->summary.end() && count != snap->summary.end() && count->second != "0")
      stats_path = path->second;
  }
  for (auto it = m.statistics.rbegin(); it != m.statistics.rend() && !stats_path; ++it)
    if (it->snapshot_id == *parent &&
        std::any_of(it->blob_metadata.begin(), it->blob_metadata.end(),
                    [](const BlobRef& b) { return b.type == kBloomBlobType; }))
      stats_path = it->statistics_path;
  if (!stats_path) return out;
  auto bytes = store.get(*stats_path);
  if (!bytes) {
    FX_LOG_WARN(kTarget, "fenwix: bloom filters of {} not carried forward: {}", *stats_path,
                bytes.error().to_string());
    return out;
  }
  auto pairs = read_bm25_bloom_blob(bytes->span());
  if (!pairs) {
    FX_LOG_WARN(kTarget, "fenwix: bloom filters of {} not carried forward: {}", *stats_path,
                pairs.error().to_string());
    return out;
  }
  // Append and Delete keep every parent file; Overwrite and Replace list the
  // complete file set, so only the filters of files listed again stay.
  std::set<std::string, std::less<>> listed;
  if (!carries_parent_files(commit.operation))
    for (const auto& f : files) listed.insert(f.file_path);
  for (auto& p : *pairs) {
    // Older statistics files hold the writer's relative keys.
    std::string path = resolve_path(base_location, p.path);
    if (!carries_parent_files(commit.operation) && !listed.contains(path)) continue;
    if (!taken.insert(path).second) continue;
    out.push_back(BloomPair{std::move(path), std::move(p.filter)});
  }
  return out;
}

}  // namespace

Result<CommitResult> write_snapshot_files(SnapshotCommit commit,
                                          const std::shared_ptr<store::Store>& store_ptr,
                                          std::string_view loc, std::string_view base_location,
                                          const IcebergMetadata& m) {
  store::Store& store = *store_ptr;

  std::string spec_text = common::json::to_string(Value(Value::Array(m.partition_specs)));
  const LoadedTable loaded = current_schema_and_spec(m);
  const std::optional<PartitionSpec>& spec = loaded.partition_spec;

  const std::optional<std::int64_t> current = current_snapshot_of(m);
  if (!commit.unique_batch_ids.empty() && current)
    FX_TRY(check_batch_ids(store_ptr, m, *current, commit.unique_batch_ids));
  // Settled before anything is written, so a refusal leaves nothing behind.
  std::optional<CommitSchemaUpdate> schema_update;
  if (commit.schema_update) schema_update = merged_schema_update(*commit.schema_update, m);
  // The schema the manifests carry: the one the commit's files were written
  // with (the merged one when the commit adds columns), with its id.
  std::string schema_text = R"({"fields":[],"schema-id":0,"type":"struct"})";
  if (schema_update) {
    Value::Object s;
    s.emplace("fields", Value(schema_update->fields));
    s.emplace("schema-id", int_value(schema_update->schema_id));
    s.emplace("type", Value(std::string("struct")));
    schema_text = common::json::to_string(Value(std::move(s)));
  } else if (const Value* s = detail::current_schema_of(m)) {
    schema_text = common::json::to_string(*s);
  }
  if (!commit.file_field_ids.empty()) {
    const Value* cur = detail::current_schema_of(m);
    const Value* cur_fields = cur ? member(*cur, "fields") : nullptr;
    const Value::Array no_fields;
    FX_TRY(check_file_field_ids(
        commit.file_field_ids,
        schema_update ? schema_update->fields
                      : (cur_fields && cur_fields->as_array() ? *cur_fields->as_array() : no_fields)));
  }

  std::int64_t id = free_snapshot_id(m, commit.snapshot_id);
  const std::int64_t seq = m.last_sequence_number + 1;

  // Data files, with relative paths resolved and (format 3) row ids.
  std::vector<DataFileEntry> files = std::move(commit.data_files);
  for (auto& f : files) f.file_path = resolve_path(base_location, f.file_path);
  std::int64_t next_row_id = m.next_row_id;
  std::int64_t added_rows = 0;
  for (auto& f : files) {
    if (m.format_version >= 3 && !f.first_row_id) {
      f.first_row_id = next_row_id;
      next_row_id += static_cast<std::int64_t>(f.record_count);
    }
    if (!is_committed_entry(f)) added_rows += static_cast<std::int64_t>(f.record_count);
  }

  // The data manifest goes first, create-only: a name some stored file
  // already has (a commit that stopped halfway, another committer's) gives
  // the commit another id.
  std::string data_manifest;
  std::int64_t data_manifest_len = 0;
  for (int attempt = 0;; ++attempt) {
    data_manifest = metadata_path(loc, fmt::format("{}-m0.avro", id));
    auto bytes = store::Bytes::from_vector(write_data_manifest(
        files, id, seq, schema_text, spec_text, static_cast<std::uint8_t>(m.format_version), spec));
    data_manifest_len = static_cast<std::int64_t>(bytes.size());
    FX_ASSIGN_OR_RETURN(bool created, store.put_if_absent(data_manifest, bytes));
    if (created) {
      remember_manifest(store, data_manifest, std::move(bytes));
      break;
    }
    if (attempt == 31) return fail(CoreError::catalog("could not find a free snapshot id"));
    const std::int64_t taken = id;
    std::int64_t latest = taken;
    for (const auto& sn : m.snapshots) latest = std::max(latest, sn.snapshot_id);
    do {
      id = std::max(now_micros(), latest) + random_offset();
    } while (m.find_snapshot(id) != nullptr);
    FX_LOG_DEBUG(kTarget, "fenwix: snapshot id {} is taken, using {}", taken, id);
  }

  // Manifests carried from the current snapshot: all of them for Append and
  // Delete; the delete manifests alone for Overwrite and Replace, whose file
  // list is complete but whose earlier equality deletes must keep applying.
  std::vector<ManifestListItem> items;
  std::vector<DeletionVectorFile> parent_vectors;
  std::vector<ManifestRef> refs;
  if (current) {
    const IcebergSnapshot* parent = m.find_snapshot(*current);
    if (!parent)
      return fail(CoreError::catalog(fmt::format("current snapshot {} not found", *current)));
    FX_ASSIGN_OR_RETURN(store::Bytes list_bytes, fetch_manifest_list(store, parent->manifest_list));
    auto read = read_manifest_list(list_bytes.span());
    if (!read) return fail(as_catalog(std::move(read).error()));
    refs = std::move(*read);
  }
  // The parent's manifests that hold only vectors, by position in its list;
  // read when the commit adds vectors or lists files that have ours.
  std::map<std::size_t, std::vector<DeletionVectorFile>> vector_manifests;
  const bool has_own_vectors = std::any_of(files.begin(), files.end(), [](const DataFileEntry& f) {
    return f.deletion_vector.has_value();
  });
  if (!commit.deletion_vectors.empty() || (has_own_vectors && m.format_version >= 3)) {
    for (std::size_t i = 0; i < refs.size(); ++i) {
      const auto& r = refs[i];
      if (r.content != 1) continue;
      FX_ASSIGN_OR_RETURN(auto fetched, fetch_manifests(store, std::span(&r, 1)));
      auto dvs = read_deletion_vector_manifest(
          fetched.front().span(), ManifestInheritance{r.sequence_number, r.added_snapshot_id});
      if (!dvs) return fail(as_catalog(std::move(dvs).error()));
      if (*dvs) vector_manifests.emplace(i, std::move(**dvs));
    }
  }
  if (has_own_vectors && m.format_version >= 3) {
    // A file rewritten under a new key keeps its rows' positions and our
    // vector, but the standard vector still names the old key: other
    // readers would see its deleted rows again. Such files get one.
    std::set<std::string, std::less<>> named;
    for (const auto& d : commit.deletion_vectors)
      named.insert(resolve_path(base_location, d.referenced_data_file));
    for (const auto& [i, dvs] : vector_manifests)
      for (const auto& d : dvs) named.insert(d.referenced_data_file);
    std::size_t k = 0;
    for (const auto& f : files) {
      if (!f.deletion_vector || named.contains(f.file_path)) continue;
      FX_ASSIGN_OR_RETURN(auto restated,
                          restate_deletion_vector(store, f, metadata_path(loc, fmt::format("{}-dv-{}.puffin", id, k++))));
      FX_TRY(put_new(store, restated.file.file_path, std::move(restated.bytes)));
      named.insert(f.file_path);
      commit.deletion_vectors.push_back(std::move(restated.file));
    }
  }
  if (current) {
    const bool carry_all = carries_parent_files(commit.operation);
    for (std::size_t i = 0; i < refs.size(); ++i) {
      const auto& r = refs[i];
      if (!carry_all && r.content != 1) continue;
      if (auto it = vector_manifests.find(i); it != vector_manifests.end() && !commit.deletion_vectors.empty()) {
        // A manifest of vectors only is restated in this commit's own.
        for (auto& d : it->second) parent_vectors.push_back(std::move(d));
        continue;
      }
      // The parent's list records the manifest's length; only a list that
      // does not (or says 0) costs a size request.
      std::int64_t len = r.manifest_length.value_or(0);
      if (len <= 0) {
        FX_ASSIGN_OR_RETURN(std::uint64_t size, store.size(r.manifest_path));
        len = static_cast<std::int64_t>(size);
      }
      // A carried manifest keeps its own list record: entries with null
      // sequence numbers (other engines write them) inherit these, and its
      // partition spec id and partition summaries are what readers plan it by.
      ManifestListItem item{r.manifest_path, len, r.content,
                            r.sequence_number, r.min_sequence_number, r.added_snapshot_id};
      item.partition_spec_id = r.partition_spec_id.value_or(0);
      item.first_row_id = r.first_row_id;
      if (r.partitions) item.partitions = *r.partitions;
      if (r.counts) {
        item.counts = r.counts;
      } else {
        FX_ASSIGN_OR_RETURN(item.counts, count_carried(store, r));
      }
      items.push_back(std::move(item));
    }
    if (carry_all)
      FX_TRY(merge_carried_manifests(store, loc, id, seq, merge_policy(m, commit.properties),
                                     schema_text, spec_text, m, spec, items));
  }
  {
    // Our own manifest: its smallest live data sequence number (kept files
    // bring older ones, which older delete files must still see).
    ManifestListItem item{data_manifest, data_manifest_len, 0};
    ManifestCounts n;
    std::int64_t min_seq = seq;
    for (const auto& f : files)
      count_live(n, min_seq, is_committed_entry(f), f.record_count, f.sequence_number);
    item.min_sequence_number = min_seq;
    item.counts = n;
    item.partition_spec_id = spec ? spec->spec_id : 0;
    item.partitions = summarize_partitions(files, spec);
    if (m.format_version >= 3) item.first_row_id = m.next_row_id;
    items.push_back(std::move(item));
  }

  std::int64_t added_delete_files = 0, added_deletes = 0;
  std::optional<Value> added_spec;
  std::int32_t delete_spec_id = 0;
  if (!commit.equality_deletes.empty()) {
    // Equality deletes apply to the whole table: their manifest is written
    // under a partition spec without fields, added when the table has none (a
    // partition spec with fields but no partition values would scope them to the
    // null partition for other readers).
    std::optional<std::int64_t> unpartitioned;
    std::int64_t top_spec = -1;
    for (const auto& sp : m.partition_specs) {
      const Value* sid = member(sp, "spec-id");
      const auto id_value = sid ? int_of(*sid) : std::nullopt;
      if (!id_value) continue;
      top_spec = std::max(top_spec, *id_value);
      const Value* fields = member(sp, "fields");
      if (!unpartitioned && fields && fields->as_array() && fields->as_array()->empty())
        unpartitioned = *id_value;
    }
    if (!unpartitioned) {
      unpartitioned = top_spec + 1;
      Value::Object spec_obj;
      spec_obj.emplace("fields", Value(Value::Array{}));
      spec_obj.emplace("spec-id", int_value(*unpartitioned));
      added_spec = Value(std::move(spec_obj));
    }
    delete_spec_id = static_cast<std::int32_t>(*unpartitioned);
    std::vector<EqualityDeleteFile> deletes = std::move(commit.equality_deletes);
    for (auto& d : deletes) {
      if (!is_absolute_path(d.file_path)) d.file_path = fmt::format("{}/{}", loc, d.file_path);
      d.sequence_number = 0;
    }
    const std::string path = metadata_path(loc, fmt::format("{}-eq-del.avro", id));
    Bytes bytes = write_delete_manifest(deletes, id, seq, delete_spec_id, schema_text,
                                        static_cast<std::uint8_t>(m.format_version));
    const auto len = static_cast<std::int64_t>(bytes.size());
    FX_TRY(put_manifest(store, path, std::move(bytes)));
    ManifestListItem item{path, len, 1};
    item.partition_spec_id = delete_spec_id;
    ManifestCounts n;
    for (const auto& d : deletes) {
      ++n.added_files;
      n.added_rows += static_cast<std::int64_t>(d.record_count);
    }
    item.counts = n;
    items.push_back(std::move(item));
    added_delete_files = n.added_files;
    added_deletes = n.added_rows;
  }

  std::int64_t added_vectors = 0, added_positions = 0;
  std::optional<std::string> vector_manifest;
  if (!commit.deletion_vectors.empty()) {
    // One vector per data file: a new one replaces the parent's, and the
    // vectors of files a Replace no longer lists go with them.
    std::vector<DeletionVectorFile> vectors;
    const auto replaced = [&](const DeletionVectorFile& old) {
      for (const auto& d : commit.deletion_vectors)
        if (resolve_path(base_location, d.referenced_data_file) == old.referenced_data_file) return true;
      if (carries_parent_files(commit.operation)) return false;
      return std::none_of(files.begin(), files.end(), [&](const DataFileEntry& f) {
        return f.file_path == old.referenced_data_file;
      });
    };
    for (auto& d : parent_vectors)
      if (!replaced(d)) vectors.push_back(std::move(d));
    for (auto& d : commit.deletion_vectors) {
      d.file_path = resolve_path(base_location, d.file_path);
      d.referenced_data_file = resolve_path(base_location, d.referenced_data_file);
      d.snapshot_id.reset();
      ++added_vectors;
      added_positions += static_cast<std::int64_t>(d.record_count);
      vectors.push_back(std::move(d));
    }
    const std::string path = metadata_path(loc, fmt::format("{}-dv.avro", id));
    Bytes bytes = write_deletion_vector_manifest(vectors, id, seq, schema_text, spec_text, spec);
    const auto len = static_cast<std::int64_t>(bytes.size());
    FX_TRY(put_manifest(store, path, std::move(bytes)));
    ManifestListItem item{path, len, 1};
    item.partition_spec_id = spec ? spec->spec_id : 0;
    ManifestCounts n;
    std::vector<DataFileEntry> partitions;
    std::int64_t min_seq = seq;
    for (const auto& d : vectors) {
      count_live(n, min_seq, d.snapshot_id.has_value(), d.record_count, d.sequence_number);
      DataFileEntry p;
      p.partition_value = d.partition_value;
      p.partition_empty_parts = d.partition_empty_parts;
      partitions.push_back(std::move(p));
    }
    item.min_sequence_number = min_seq;
    item.counts = n;
    item.partitions = summarize_partitions(partitions, spec);
    items.push_back(std::move(item));
    vector_manifest = path;
  }

  const std::string list_path = metadata_path(loc, fmt::format("snap-{}-1.avro", id));
  FX_TRY(put_manifest(store, list_path,
                 write_manifest_list(items, id, seq, added_rows,
                                     static_cast<std::uint8_t>(m.format_version))));

  CommitResult result;
  result.added_partition_spec = std::move(added_spec);
  result.sequence_number = seq;
  result.next_row_id = next_row_id;
  {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
    result.timestamp_ms = ms < 0 ? 0 : static_cast<std::int64_t>(ms);
  }

  result.schema_update = std::move(schema_update);

  IcebergSnapshot& snap = result.snapshot;
  snap.snapshot_id = id;
  // The parent is the snapshot the new one was built on: the current one
  // (a rebased Append's too; the other operations were checked against it).
  snap.parent_snapshot_id = current;
  snap.sequence_number = seq;
  snap.timestamp_ms = result.timestamp_ms;
  snap.manifest_list = list_path;
  snap.summary.emplace("operation", std::string(snapshot_operation_summary(
                                        commit.summary_operation.value_or(commit.operation))));
  {
    // Totals over the live entries of every manifest of the snapshot.
    std::int64_t data_files = 0, records = 0, delete_files = 0, deletes = 0, added_files = 0;
    std::int64_t positions = 0;
    for (const auto& item : items) {
      const ManifestCounts& n = *item.counts;
      if (item.content == 0) {
        data_files += n.added_files + n.existing_files;
        records += n.added_rows + n.existing_rows;
      } else {
        delete_files += n.added_files + n.existing_files;
        (item.manifest_path == vector_manifest ? positions : deletes) += n.added_rows + n.existing_rows;
      }
    }
    for (const auto& f : files) added_files += is_committed_entry(f) ? 0 : 1;
    auto put = [&](const char* key, std::int64_t v) { snap.summary.emplace(key, fmt::format("{}", v)); };
    put("added-data-files", added_files);
    put("added-records", added_rows);
    if (added_delete_files + added_vectors > 0)
      put("added-delete-files", added_delete_files + added_vectors);
    if (added_delete_files > 0) {
      put("added-equality-delete-files", added_delete_files);
      put("added-equality-deletes", added_deletes);
    }
    if (added_vectors > 0) {
      put("added-dvs", added_vectors);
      put("added-position-deletes", added_positions);
    }
    put("total-data-files", data_files);
    put("total-records", records);
    put("total-delete-files", delete_files);
    put("total-equality-deletes", deletes);
    if (vector_manifest) put("total-position-deletes", positions);
  }
  snap.schema_id = result.schema_update ? result.schema_update->schema_id : m.current_schema_id;
  if (m.format_version >= 3) {
    // Row lineage: the snapshot's rows take the ids from first-row-id on.
    snap.extra["first-row-id"] = int_value(m.next_row_id);
    snap.extra["added-rows"] = int_value(next_row_id - m.next_row_id);
  }

  // Statistics file (format 3 and later), from files with centroid and radius.
  if (m.format_version >= 3) {
    std::vector<VectorStats> stats;
    for (const auto& f : files) {
      if (!f.radius) continue;
      // The metric plays no part in the stats file.
      auto c = decode_centroid(f, Metric::Cosine);
      if (!c) continue;
      stats.push_back(VectorStats{f.file_path, std::move(c->centroid), *f.radius});
    }
    const std::vector<BloomPair> blooms =
        snapshot_bloom_pairs(store, m, current, commit, files, base_location);
    if (!stats.empty() || !blooms.empty()) {
      auto sf = write_stats_file(stats, blooms, id);
      if (!sf) {
        FX_LOG_WARN(kTarget, "fenwix: Phase F \u2014 Puffin stats encode error: {}",
                    sf.error().to_string());
      } else {
        const std::string path = metadata_path(loc, fmt::format("stats-{}.puffin", id));
        auto put = put_new(store, path, std::move(sf->bytes));
        if (!put) {
          FX_LOG_WARN(kTarget, "fenwix: Phase F \u2014 failed to write Puffin stats: {}",
                      put.error().to_string());
        } else {
          // Named by the snapshot's summary, not the metadata's statistics
          // list: readers that know only the standard blob types refuse a
          // table whose list holds ours.
          snap.summary[std::string(kStatisticsPathSummaryKey)] = path;
          if (!blooms.empty())
            snap.summary[std::string(kBloomFilesSummaryKey)] = std::to_string(blooms.size());
        }
      }
    }
  }

  // Partition statistics over every data file of the new snapshot.
  if (spec) {
    std::vector<DataFileEntry> all;
    std::vector<ManifestRef> carried;
    for (const auto& item : items) {
      if (item.content != 0 || item.manifest_path == data_manifest) continue;
      ManifestRef r;
      r.manifest_path = item.manifest_path;
      r.manifest_length = item.manifest_length;
      r.sequence_number = item.sequence_number;
      r.added_snapshot_id = item.added_snapshot_id;
      carried.push_back(std::move(r));
    }
    // Read together (and kept in the process cache); one by one, to say
    // which, only when that fails.
    (void)fetch_manifests(store, carried);
    std::size_t next = 0;
    for (const auto& item : items) {
      if (item.content != 0) continue;
      if (item.manifest_path == data_manifest) {
        all.insert(all.end(), files.begin(), files.end());
        continue;
      }
      const ManifestRef& r = carried[next++];
      auto bytes = fetch_manifests(store, std::span(&r, 1));
      if (!bytes) {
        FX_LOG_WARN(kTarget, "fenwix: Phase J \u2014 store get error {}: {}", item.manifest_path,
                    bytes.error().to_string());
        continue;
      }
      auto entries = read_data_manifests(store, std::span(&r, 1));
      if (!entries) {
        FX_LOG_WARN(kTarget, "fenwix: Phase J \u2014 manifest read error {}: {}",
                    item.manifest_path, entries.error().to_string());
        continue;
      }
      const auto& got = *entries->front();
      all.insert(all.end(), got.begin(), got.end());
    }
    auto ps = write_partition_stats_parquet(spec->fields, all);
    if (!ps) {
      FX_LOG_WARN(kTarget, "fenwix: Phase J \u2014 partition stats encode error: {}",
                  ps.error().to_string());
    } else {
      const std::string path = metadata_path(loc, fmt::format("partition-stats-{}.parquet", id));
      const std::uint64_t size = ps->size();
      auto put = put_new(store, path, std::move(*ps));
      if (!put) {
        FX_LOG_WARN(kTarget, "fenwix: Phase J \u2014 failed to write partition stats: {}",
                    put.error().to_string());
      } else {
        result.partition_statistics = IcebergPartitionStatsRef{id, path, size, {}};
      }
    }
  }

  result.properties = std::move(commit.properties);
  return result;
}

void apply_commit(IcebergMetadata& m, CommitResult r) {
  const std::int64_t id = r.snapshot.snapshot_id;
  m.last_sequence_number = r.sequence_number;
  m.last_updated_ms = r.timestamp_ms;
  m.current_snapshot_id = id;
  if (m.format_version >= 3) m.next_row_id = r.next_row_id;

  if (r.schema_update) {
    auto& u = *r.schema_update;
    m.partition_specs = std::move(u.partition_specs);
    if (u.schema_id != m.current_schema_id || !detail::current_schema_of(m)) {
      Value::Object schema;
      schema.emplace("schema-id", int_value(u.schema_id));
      schema.emplace("type", Value(std::string("struct")));
      schema.emplace("fields", Value(std::move(u.fields)));
      m.schemas.emplace_back(std::move(schema));
      m.current_schema_id = u.schema_id;
    }
    // Never lower: ids handed out once stay taken.
    m.last_column_id = std::max(m.last_column_id, u.last_column_id);
    m.properties["schema.name-mapping.default"] = std::move(u.name_mapping);
  }
  if (r.added_partition_spec) m.partition_specs.push_back(std::move(*r.added_partition_spec));
  for (auto& [k, v] : r.properties) m.properties[k] = std::move(v);

  // The main branch and the snapshot log follow the current snapshot, as
  // every reader of the format expects.
  {
    auto it = m.refs.find("main");
    Value::Object ref;
    if (it != m.refs.end())
      if (const auto* o = it->second.as_object()) ref = *o;
    ref["snapshot-id"] = int_value(id);
    ref["type"] = Value(std::string("branch"));
    m.refs["main"] = Value(std::move(ref));
  }
  {
    Value::Object entry;
    entry.emplace("snapshot-id", int_value(id));
    entry.emplace("timestamp-ms", int_value(r.timestamp_ms));
    m.snapshot_log.emplace_back(std::move(entry));
  }

  m.snapshots.push_back(std::move(r.snapshot));
  // References to our own statistics blobs (written before snapshot
  // summaries named them) leave the list, so the table loads in every
  // reader again; they belong to older snapshots, which no search prunes by.
  std::erase_if(m.statistics, [](const IcebergStatisticsRef& s) {
    return !statistics_ref_is_standard(s);
  });
  if (r.statistics) m.statistics.push_back(std::move(*r.statistics));
  if (r.partition_statistics) m.partition_statistics.push_back(std::move(*r.partition_statistics));
}

}  // namespace fenwix::catalog
