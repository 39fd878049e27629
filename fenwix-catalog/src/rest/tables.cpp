// The REST catalog's table operations: create (with its namespace and the
// format upgrade), load, list, drop, the optimistic snapshot commit and
// schema evolution.
#include <map>
#include <thread>
#include <tuple>

#include <fmt/format.h>

#include "common/log.h"
#include "fenwix/catalog/hadoop_catalog.h"
#include "fenwix/catalog/listing.h"
#include "rest_internal.h"
#include "../value_util.h"

namespace fenwix::catalog {

namespace json = common::json;
using detail::current_snapshot_of;

namespace {

constexpr const char* kTarget = "fenwix_catalog::rest";

Status validate_ident(const TableIdent& ident) {
  FX_TRY(validate_identifier_part(ident.namespace_, "namespace"));
  return validate_identifier_part(ident.name, "table name");
}

void write_identifier(json::Writer& w, const TableIdent& ident) {
  w.key("identifier");
  w.begin_object();
  w.key("namespace");
  w.begin_array();
  w.string(ident.namespace_);
  w.end_array();
  w.key("name");
  w.string(ident.name);
  w.end_object();
}

template <class Map>
void write_string_map(json::Writer& w, const Map& m) {
  w.begin_object();
  for (const auto& [k, v] : m) {
    w.key(k);
    w.string(v);
  }
  w.end_object();
}

void set_properties(json::Writer& w, const std::map<std::string, std::string>& props) {
  w.begin_object();
  w.key("action");
  w.string("set-properties");
  w.key("updates");
  write_string_map(w, props);
  w.end_object();
}

void add_spec(json::Writer& w, const json::Value& spec, bool make_default) {
  w.begin_object();
  w.key("action");
  w.string("add-partition-spec");
  w.key("spec");
  w.value(spec);
  w.end_object();
  if (!make_default) return;
  w.begin_object();
  w.key("action");
  w.string("set-default-spec");
  w.key("spec-id");
  w.integer(-1);
  w.end_object();
}

void assert_current_schema(json::Writer& w, std::int32_t schema_id) {
  w.begin_object();
  w.key("type");
  w.string("assert-current-schema-id");
  w.key("current-schema-id");
  w.integer(schema_id);
  w.end_object();
}

// add-schema, then set-current-schema naming it (-1: the one just added).
void add_current_schema(json::Writer& w, const json::Value& schema) {
  w.begin_object();
  w.key("action");
  w.string("add-schema");
  w.key("schema");
  w.value(schema);
  w.end_object();
  w.begin_object();
  w.key("action");
  w.string("set-current-schema");
  w.key("schema-id");
  w.integer(-1);
  w.end_object();
}

// The fields of a data-file entry that a commit can change; the sequence
// number, snapshot id and first row id are the table's bookkeeping.
auto entry_tie(const DataFileEntry& e) {
  return std::tie(e.file_path, e.record_count, e.file_size_in_bytes, e.column_stats,
                  e.centroid_b64, e.radius, e.hnsw_offset, e.hnsw_len, e.vector_column,
                  e.vector_dim, e.extra_vector_indexes, e.index_status, e.index_error, e.batch_id,
                  e.embedding_model, e.partition_value, e.deletion_vector, e.extension_error);
}

bool same_entry(const DataFileEntry& a, const DataFileEntry& b) {
  return entry_tie(a) == entry_tie(b);
}

CoreError conflict(const TableIdent& ident, std::string_view why) {
  return CoreError::catalog(
      fmt::format("commit conflict on table {}.{}: {}", ident.namespace_, ident.name, why));
}

// The top-level field names of a schema object, in order.
std::vector<std::string> field_names(const json::Value* schema) {
  std::vector<std::string> out;
  const auto* o = schema ? schema->as_object() : nullptr;
  if (!o) return out;
  auto it = o->find("fields");
  const auto* fields = it == o->end() ? nullptr : it->second.as_array();
  if (!fields) return out;
  for (const auto& f : *fields) {
    const std::string* name = nullptr;
    if (const auto* fo = f.as_object()) {
      auto n = fo->find("name");
      if (n != fo->end()) name = n->second.as_string();
    }
    out.push_back(name ? *name : std::string());
  }
  return out;
}

// A request that got no answer, or a 5xx, may have been applied.
bool outcome_unknown(const Result<store::HttpResponse>& sent) {
  return sent ? sent->status >= 500 : sent.error().is(CoreError::Kind::Store);
}

CoreError unknown_error(Result<store::HttpResponse>&& sent, std::string_view context) {
  if (!sent) return std::move(sent).error();
  return rest::status_error(context, *sent);
}

std::string id_text(std::optional<std::int64_t> id) {
  return id ? fmt::format("{}", *id) : std::string("none");
}

}  // namespace

Status RestCatalog::create_table(const TableIdent& ident, const CreateTableRequest& request) const {
  FX_TRY(validate_ident(ident));
  const std::string location = expected_location(ident);
  FX_ASSIGN_OR_RETURN(IcebergMetadata m,
                      new_table_metadata(location, request.policy, request.format_version,
                                         request.partition_column_type,
                                         request.policy.partition_fields, request.columns));
  for (const auto& [k, v] : request.extra_properties) m.properties[k] = v;

  std::optional<CoreError> namespace_error;
  {
    std::string body;
    json::Writer w(body);
    w.begin_object();
    w.key("namespace");
    w.begin_array();
    w.string(ident.namespace_);
    w.end_array();
    w.key("properties");
    w.begin_object();
    w.end_object();
    w.end_object();
    auto r = send(Request{"POST", base_url() + "/namespaces", std::move(body), "application/json"});
    if (!r && !r.error().is(CoreError::Kind::Store)) return fail(std::move(r).error());
    if (r && !rest::success(*r) && r->status != 409)
      return fail(rest::status_error(fmt::format("ensure_namespace('{}')", ident.namespace_), *r));
    // Without an answer the namespace may exist now: the table request
    // tells (a missing namespace answers 404 there).
    if (!r) namespace_error = std::move(r).error();
  }
  {
    std::string body;
    json::Writer w(body);
    w.begin_object();
    w.key("name");
    w.string(ident.name);
    w.key("location");
    w.string(location);
    w.key("schema");
    w.value(m.schemas.empty() ? json::Value(json::Value::Object{}) : m.schemas.front());
    if (m.default_spec_id > 0 &&
        static_cast<std::size_t>(m.default_spec_id) < m.partition_specs.size()) {
      w.key("partition-spec");
      w.value(m.partition_specs[static_cast<std::size_t>(m.default_spec_id)]);
    }
    w.key("properties");
    write_string_map(w, m.properties);
    w.end_object();
    const std::string url =
        fmt::format("{}/namespaces/{}/tables", base_url(), encode_path_segment(ident.namespace_));
    auto r = send(Request{"POST", url, std::move(body), "application/json"});
    if (namespace_error && r && r->status == 404) return fail(std::move(*namespace_error));
    if (outcome_unknown(r)) {
      // Settled by reading: the table is ours when it is there, at our
      // location, with our columns.
      auto now = load_metadata(ident, "create_table", "create_table");
      if (!now || field_names(detail::current_schema_of(*now)) !=
                      field_names(m.schemas.empty() ? nullptr : &m.schemas.front()))
        return fail(unknown_error(std::move(r), "create_table"));
      FX_LOG_WARN(kTarget, "fenwix: table {}.{} was created although the answer was: {}",
                  ident.namespace_, ident.name, unknown_error(std::move(r), "create_table").message());
    } else {
      if (!r) return fail(std::move(r).error());
      FX_TRY(rest::check_status(*r, "create_table"));
    }
  }
  if (m.format_version >= 3) {
    std::string body;
    json::Writer w(body);
    w.begin_object();
    write_identifier(w, ident);
    w.key("requirements");
    w.begin_array();
    w.end_array();
    w.key("updates");
    w.begin_array();
    w.begin_object();
    w.key("action");
    w.string("upgrade-format-version");
    w.key("format-version");
    w.integer(m.format_version);
    w.end_object();
    w.end_array();
    w.end_object();
    constexpr std::string_view kUpgrade = "create_table (upgrade-format-version)";
    auto r = send(Request{"POST", table_url(ident), std::move(body), "application/json"});
    if (outcome_unknown(r)) {
      auto now = load_metadata(ident, kUpgrade, kUpgrade);
      if (!now || now->format_version < m.format_version)
        return fail(unknown_error(std::move(r), kUpgrade));
      return {};
    }
    if (!r) return fail(std::move(r).error());
    FX_TRY(rest::check_status(*r, kUpgrade));
  }
  return {};
}

Result<LoadedTable> RestCatalog::load_table(const TableIdent& ident) const {
  FX_ASSIGN_OR_RETURN(IcebergMetadata m, load_metadata(ident, "load_table", "load_table"));
  return current_schema_and_spec(m);
}

Result<IcebergMetadata> RestCatalog::load_raw_metadata(const TableIdent& ident) const {
  return load_metadata(ident, "load_metadata", "load_metadata");
}

Result<TableSnapshot> RestCatalog::load_snapshot(const TableIdent& ident) const {
  FX_ASSIGN_OR_RETURN(IcebergMetadata m, load_metadata(ident, "load_table", "load_table"));
  return snapshot_of_metadata(m, store_);
}

Result<std::vector<DataFileEntry>> RestCatalog::list_files(
    const TableIdent& ident, std::optional<std::int64_t> snapshot_id) const {
  FX_ASSIGN_OR_RETURN(IcebergMetadata m, load_metadata(ident, "load_metadata", "load_metadata"));
  return list_data_files(snapshot_id, store_, m);
}

Result<std::vector<EqualityDeleteFile>> RestCatalog::list_equality_delete_files(
    const TableIdent& ident, std::optional<std::int64_t> snapshot_id) const {
  FX_ASSIGN_OR_RETURN(IcebergMetadata m, load_metadata(ident, "load_metadata", "load_metadata"));
  return catalog::list_equality_delete_files(snapshot_id, store_, m);
}

Status RestCatalog::drop_table(const TableIdent& ident) const {
  FX_TRY(validate_ident(ident));
  FX_ASSIGN_OR_RETURN(auto r, send(Request{"DELETE", table_url(ident), {}, {}}));
  if (r.status == 404) return {};
  return rest::check_status(r, "drop_table");
}

Result<std::int32_t> RestCatalog::evolve_schema(const TableIdent& ident,
                                                SchemaChange&& change) const {
  FX_ASSIGN_OR_RETURN(IcebergMetadata m,
                      load_metadata(ident, "evolve_schema (read current state)", "evolve_schema"));
  FX_ASSIGN_OR_RETURN(EvolvedSchema ev, evolve_current_schema(m, change));

  std::string body;
  json::Writer w(body);
  w.begin_object();
  write_identifier(w, ident);
  w.key("requirements");
  w.begin_array();
  assert_current_schema(w, m.current_schema_id);
  w.end_array();
  w.key("updates");
  w.begin_array();
  add_current_schema(w, ev.schema);
  if (!change.properties.empty())
    set_properties(w, std::map<std::string, std::string>(change.properties.begin(),
                                                         change.properties.end()));
  w.end_array();
  w.end_object();
  auto r = send(Request{"POST", table_url(ident), std::move(body), "application/json"});
  if (outcome_unknown(r)) {
    // Landed exactly when the current schema is now the one sent (the
    // requirement kept anyone else from changing it in between).
    auto now = load_metadata(ident, "evolve_schema (read current state)", "evolve_schema");
    const json::Value* cur = now ? detail::current_schema_of(*now) : nullptr;
    bool landed = cur && now->current_schema_id != m.current_schema_id &&
                  field_names(cur) == field_names(&ev.schema);
    for (const auto& [k, v] : change.properties) {
      if (!landed) break;
      auto p = now->properties.find(k);
      landed = p != now->properties.end() && p->second == v;
    }
    if (!landed) return fail(unknown_error(std::move(r), "evolve_schema"));
    FX_LOG_WARN(kTarget, "fenwix: schema of {}.{} evolved although the answer was: {}",
                ident.namespace_, ident.name, unknown_error(std::move(r), "evolve_schema").message());
    return now->current_schema_id;
  }
  if (!r) return fail(std::move(r).error());
  FX_TRY(rest::check_status(*r, "evolve_schema"));
  FX_LOG_INFO(kTarget, "fenwix: schema evolved \u2014 table={}/{}, new schema-id={}, last-column-id={}",
              ident.namespace_, ident.name, ev.schema_id, ev.last_column_id);
  return ev.schema_id;
}

namespace {

// The commit request of one attempt: the snapshot and what comes with it,
// required to land on the state `m` that the attempt read.
std::string commit_request(const TableIdent& ident, const IcebergMetadata& m,
                           const CommitResult& r) {
  const std::optional<std::int64_t> current = current_snapshot_of(m);
  std::string body;
  json::Writer w(body);
  w.begin_object();
  write_identifier(w, ident);

  w.key("requirements");
  w.begin_array();
  w.begin_object();
  w.key("type");
  w.string("assert-ref-snapshot-id");
  w.key("ref");
  w.string("main");
  w.key("snapshot-id");
  if (current) w.integer(*current);
  else w.null();
  w.end_object();
  if (r.schema_update) assert_current_schema(w, m.current_schema_id);
  w.end_array();

  w.key("updates");
  w.begin_array();
  {
    // A format-3 table's service assigns row ids from the snapshot's range.
    IcebergSnapshot snap = r.snapshot;
    if (m.format_version >= 3) {
      snap.extra["first-row-id"] = detail::int_value(m.next_row_id);
      snap.extra["added-rows"] = detail::int_value(std::max<std::int64_t>(0, r.next_row_id - m.next_row_id));
    }
    w.begin_object();
    w.key("action");
    w.string("add-snapshot");
    w.key("snapshot");
    write_snapshot(w, snap);
    w.end_object();
  }
  w.begin_object();
  w.key("action");
  w.string("set-snapshot-ref");
  w.key("ref-name");
  w.string("main");
  w.key("type");
  w.string("branch");
  w.key("snapshot-id");
  w.integer(r.snapshot.snapshot_id);
  w.end_object();

  std::map<std::string, std::string> props(r.properties.begin(), r.properties.end());
  if (const auto& su = r.schema_update) {
    if (su->schema_id != m.current_schema_id || !detail::current_schema_of(m)) {
      json::Value::Object schema;
      schema.emplace("schema-id", detail::int_value(su->schema_id));
      schema.emplace("type", json::Value(std::string("struct")));
      schema.emplace("fields", json::Value(su->fields));
      add_current_schema(w, json::Value(std::move(schema)));
    }
    auto nm = m.properties.find("schema.name-mapping.default");
    if (nm == m.properties.end() || nm->second != su->name_mapping)
      props.emplace("schema.name-mapping.default", su->name_mapping);
    if (!su->partition_specs.empty()) {
      const std::size_t k = su->partition_specs.size() - 1;
      if (k >= m.partition_specs.size() || !(m.partition_specs[k] == su->partition_specs[k]))
        add_spec(w, su->partition_specs[k], true);
    }
  }
  if (r.added_partition_spec) add_spec(w, *r.added_partition_spec, false);
  if (!props.empty()) set_properties(w, props);
  if (r.statistics) {
    w.begin_object();
    w.key("action");
    w.string("set-statistics");
    w.key("snapshot-id");
    w.integer(r.statistics->snapshot_id);
    w.key("statistics");
    write_statistics_ref(w, *r.statistics);
    w.end_object();
  }
  // Our own blobs leave the service's statistics list, as in the file-system
  // catalog (tables written before the snapshot summary named them).
  for (const auto& s : m.statistics) {
    if (statistics_ref_is_standard(s)) continue;
    w.begin_object();
    w.key("action");
    w.string("remove-statistics");
    w.key("snapshot-id");
    w.integer(s.snapshot_id);
    w.end_object();
  }
  if (r.partition_statistics) {
    w.begin_object();
    w.key("action");
    w.string("set-partition-statistics");
    w.key("partition-statistics");
    write_partition_stats_ref(w, *r.partition_statistics);
    w.end_object();
  }
  w.end_array();
  w.end_object();
  return body;
}

}  // namespace

Result<std::int64_t> RestCatalog::commit_snapshot(const TableIdent& ident,
                                                  SnapshotCommit&& commit) const {
  FX_TRY(validate_ident(ident));
  const SnapshotCommit original = std::move(commit);
  const bool complete_list = !carries_parent_files(original.operation);
  const std::string url = table_url(ident);
  constexpr std::string_view kRead = "commit_snapshot (read current state)";
  constexpr std::string_view kCommit = "commit_snapshot";

  // A commit whose answer is unknown (5xx, or none) landed exactly when its
  // snapshot is in the table now.
  auto settle = [&](CoreError error, std::int64_t id) -> Result<std::int64_t> {
    auto again = load_metadata(ident, kRead, kCommit);
    if (!again)
      return fail(CoreError::catalog(fmt::format(
          "{}; the commit's outcome is unknown (snapshot {}): reading the table again failed: {}",
          error.message(), id, again.error().message())));
    if (again->find_snapshot(id)) {
      FX_LOG_WARN(kTarget, "fenwix: commit of snapshot {} to {}.{} landed although the answer "
                  "was: {}", id, ident.namespace_, ident.name, error.message());
      return id;
    }
    return fail(std::move(error));
  };

  std::optional<std::int64_t> refused_id;
  for (int attempt = 0;; ++attempt) {
    FX_ASSIGN_OR_RETURN(IcebergMetadata m, load_metadata(ident, kRead, kCommit));
    // An attempt answered 409 may still have landed: a proxy between us and
    // the service may deliver a request twice, and the second delivery
    // meets the first one's change.
    if (refused_id && m.find_snapshot(*refused_id)) return *refused_id;
    const std::optional<std::int64_t> current = current_snapshot_of(m);
    SnapshotCommit c = original;
    if (current != original.parent_snapshot_id) {
      if (original.operation == SnapshotOperation::Delete)
        return fail(conflict(ident, fmt::format("the commit is based on snapshot {} but the "
                                                "current snapshot is {}",
                                                id_text(original.parent_snapshot_id),
                                                id_text(current))));
      if (complete_list) {
        // Re-derive the complete list: the commit's own change against the
        // snapshot it was based on, applied to the current files.
        std::vector<DataFileEntry> base;
        if (original.parent_snapshot_id) {
          FX_ASSIGN_OR_RETURN(base, list_data_files(original.parent_snapshot_id, store_, m));
        }
        FX_ASSIGN_OR_RETURN(auto now, list_data_files(current, store_, m));
        std::map<std::string_view, const DataFileEntry*> in_base, in_commit, in_now;
        for (const auto& e : base) in_base.emplace(e.file_path, &e);
        for (const auto& e : original.data_files) in_commit.emplace(e.file_path, &e);
        for (const auto& e : now) in_now.emplace(e.file_path, &e);
        for (const auto& [path, was] : in_base) {
          auto mine = in_commit.find(path);
          if (mine != in_commit.end() && same_entry(*mine->second, *was)) continue;
          auto theirs = in_now.find(path);
          if (theirs == in_now.end() || !same_entry(*theirs->second, *was))
            return fail(conflict(ident, fmt::format("{} was changed by a concurrent commit", path)));
        }
        std::vector<DataFileEntry> files;
        for (const auto& e : now) {
          auto was = in_base.find(e.file_path);
          auto mine = in_commit.find(e.file_path);
          if (was == in_base.end() || (mine != in_commit.end() && same_entry(*mine->second, *was->second)))
            files.push_back(e);  // added or changed meanwhile, untouched by this commit
          else if (mine != in_commit.end())
            files.push_back(*mine->second);  // changed by this commit
          // else: removed by this commit
        }
        for (const auto& e : original.data_files) {
          if (in_base.contains(e.file_path)) continue;
          if (in_now.contains(e.file_path))
            return fail(conflict(ident, fmt::format("{} was added by a concurrent commit", e.file_path)));
          files.push_back(e);
        }
        c.data_files = std::move(files);
      }
      c.parent_snapshot_id = current;
    }
    // Our own location (load_metadata answers it in place of the service's
    // spelling).
    const std::string location = m.location;
    FX_ASSIGN_OR_RETURN(CommitResult r,
                        write_snapshot_files(std::move(c), store_, location, options_.root, m));
    const std::int64_t id = r.snapshot.snapshot_id;
    auto sent = send(Request{"POST", url, commit_request(ident, m, r), "application/json"});
    if (!sent) {
      if (sent.error().is(CoreError::Kind::Store)) return settle(std::move(sent).error(), id);
      return fail(std::move(sent).error());
    }
    if (sent->status == 409) {
      refused_id = id;
      if (attempt + 1 < kMaxCommitAttempts) {
        FX_LOG_DEBUG(kTarget, "fenwix: commit to {}.{} met a concurrent change (attempt {})",
                     ident.namespace_, ident.name, attempt + 1);
        std::this_thread::sleep_for(std::chrono::milliseconds(50 << attempt));
        continue;
      }
      return fail(CoreError::catalog(
          fmt::format("commit_snapshot: {} retries exhausted (concurrent modification): {}",
                      kMaxCommitAttempts, rest::quoted_body(*sent))));
    }
    if (sent->status >= 500) return settle(rest::status_error(kCommit, *sent), id);
    FX_TRY(rest::check_status(*sent, kCommit));
    return id;
  }
}

}  // namespace fenwix::catalog
