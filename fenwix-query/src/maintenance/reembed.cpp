// Embedding migration, vector-column backfill and memory decay, on the
// rewrite piece.
#include "fenwix/query/maintenance/reembed.h"

#include <arrow/api.h>
#include <fmt/format.h>

#include <chrono>
#include <cmath>
#include <map>
#include <thread>

#include "../deletes/commit_retry.h"
#include "common/log.h"
#include "common/panic.h"
#include "fenwix/catalog/commit.h"
#include "fenwix/core/spellings.h"
#include "fenwix/query/maintenance/maintenance.h"

namespace fenwix::query::maintenance {
namespace {

constexpr int kCommitAttempts = 10;

// A listed file still stands as it was when it was rewritten: same path,
// deletion vector and sequence number. Then its rewrite still holds its rows.
bool same_source(const catalog::DataFileEntry& a, const catalog::DataFileEntry& b) {
  return a.file_path == b.file_path && a.deletion_vector == b.deletion_vector &&
         a.sequence_number == b.sequence_number && !a.extension_error && !b.extension_error;
}

// The rewrites of one run, by source path. A source left without live rows
// has no rewrite: the commit drops it (an empty data file is never written).
struct Rewrite {
  catalog::DataFileEntry source;
  std::optional<catalog::DataFileEntry> rewritten;
  // The equality-delete files its rows were read under.
  std::vector<catalog::EqualityDeleteFile> deletes;
};
using Rewrites = std::map<std::string, Rewrite, std::less<>>;

// The current snapshot with everything a rewrite reads from it.
struct Listing {
  RewriteContext ctx;
  std::optional<std::int64_t> base;
  std::vector<catalog::DataFileEntry> files;
};

Result<Listing> list_current(const catalog::CatalogProvider& catalog, std::shared_ptr<store::Store> store,
                             const catalog::TableIdent& ident) {
  Listing l;
  FX_ASSIGN_OR_RETURN(l.ctx, load_rewrite_context(catalog, std::move(store), ident, std::nullopt));
  l.base = l.ctx.table.current_snapshot_id;
  if (l.base) {
    FX_ASSIGN_OR_RETURN(l.files, catalog.list_files(ident, l.base));
  }
  return l;
}

// Every vector column `entry` may hold, so its rows are read without them.
std::vector<std::string> vector_columns_of(const RewriteContext& ctx, const catalog::DataFileEntry& entry) {
  std::vector<std::string> out;
  for (const auto& p : ctx.columns.policies) out.push_back(p.column_name);
  if (entry.vector_column) out.push_back(*entry.vector_column);
  for (const auto& x : entry.extra_vector_indexes) out.push_back(x.column);
  return out;
}

// Drops the rewrites whose source is no longer listed (in `now`; none: every
// rewrite) as it was, or whose rows equality deletes committed since then
// remove, deleting their unlisted outputs. Such a rewrite committed would
// bring those rows back: its file is newer than the deletes.
Status forget_stale(Rewrites& done, const Listing* now, store::Store& store, const char* target) {
  for (auto it = done.begin(); it != done.end();) {
    Rewrite& r = it->second;
    bool current = false;
    if (now)
      for (const auto& f : now->files) current = current || same_source(f, r.source);
    if (current && r.deletes != now->ctx.equality_delete_files) {
      // The deletes only grow: the rewrite holds while they leave every row.
      FX_ASSIGN_OR_RETURN(LiveRows live, read_live_rows(now->ctx, r.source, false,
                                                        vector_columns_of(now->ctx, r.source)));
      current = live.stored_rows - live.removed_rows == (r.rewritten ? r.rewritten->record_count : 0);
      if (current) r.deletes = now->ctx.equality_delete_files;
    }
    if (current) {
      ++it;
      continue;
    }
    if (const auto& out = r.rewritten)
      if (auto st = store.delete_(out->file_path); !st)
        FX_LOG_WARN(target, "fenwix: could not remove the unlisted rewrite {}: {}", out->file_path,
                    st.error().to_string());
    it = done.erase(it);
  }
  return {};
}

struct CommitParts {
  catalog::SnapshotOperation operation = catalog::SnapshotOperation::Overwrite;
  std::unordered_map<std::string, std::string> properties;
  std::optional<catalog::SchemaUpdate> schema_update;
  std::vector<std::pair<std::string, std::int32_t>> field_ids;
  // Whether a retry may land on a snapshot with files added by others.
  bool keep_new_files = true;
};

// Commits `listing.files` with every rewritten source replaced, on the
// listed snapshot; on success `listing` is the committed state. A refused
// commit is retried on the new snapshot when every rewritten source and the
// equality deletes are unchanged there (and, unless `parts.keep_new_files`,
// no file was added); otherwise false comes back and the caller plans again.
Result<bool> commit_rewrites(const catalog::CatalogProvider& catalog, const catalog::TableIdent& ident,
                             Listing& listing, const Rewrites& done, const CommitParts& parts,
                             int& attempts) {
  std::chrono::milliseconds pause{5};
  for (;;) {
    if (++attempts > kCommitAttempts)
      return fail(CoreError::catalog(fmt::format(
          "gave up after {} refused commits: other commits kept landing on the table; the rewritten "
          "files stay stored but unlisted",
          kCommitAttempts)));
    catalog::SnapshotCommit commit;
    commit.parent_snapshot_id = listing.base;
    for (const auto& f : listing.files) {
      auto it = done.find(f.file_path);
      if (it == done.end() || !same_source(f, it->second.source)) commit.data_files.push_back(f);
      else if (it->second.rewritten) commit.data_files.push_back(*it->second.rewritten);
    }
    std::vector<catalog::DataFileEntry> committed = commit.data_files;
    commit.properties = parts.properties;
    commit.schema_update = parts.schema_update;
    commit.file_field_ids = parts.field_ids;
    commit.operation = parts.operation;
    commit.snapshot_id = catalog::now_micros();
    auto id = catalog.commit_snapshot(ident, std::move(commit));
    if (id) {
      listing.base = *id;
      listing.files = std::move(committed);
      return true;
    }
    if (!deletes::is_retryable_commit_error(id.error())) return fail(id.error());
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds{200});
    FX_ASSIGN_OR_RETURN(auto now, catalog.load_table(ident));
    std::vector<catalog::DataFileEntry> now_files;
    std::vector<catalog::EqualityDeleteFile> now_deletes;
    if (now.current_snapshot_id) {
      FX_ASSIGN_OR_RETURN(now_files, catalog.list_files(ident, now.current_snapshot_id));
      FX_ASSIGN_OR_RETURN(now_deletes, catalog.list_equality_delete_files(ident, now.current_snapshot_id));
    }
    bool still = now_deletes == listing.ctx.equality_delete_files;
    for (const auto& [path, r] : done) {
      bool found = false;
      for (const auto& f : now_files) found = found || same_source(f, r.source);
      still = still && found;
    }
    if (still && !parts.keep_new_files)
      for (const auto& f : now_files) {
        bool known = false;
        for (const auto& g : listing.files) known = known || g.file_path == f.file_path;
        still = still && known;
      }
    if (!still) return false;
    listing.base = now.current_snapshot_id;
    listing.files = std::move(now_files);
  }
}

// One embed_fn call per chunk of `batch_size` texts, in order.
Result<Vectors> embed_in_chunks(const EmbedFn& embed_fn, const std::vector<std::string>& texts,
                                std::uint64_t batch_size) {
  FX_ASSERT(batch_size != 0, "chunk size must be non-zero");
  Vectors out;
  out.reserve(texts.size());
  for (std::size_t start = 0; start < texts.size(); start += batch_size) {
    const std::size_t end = std::min<std::size_t>(texts.size(), start + batch_size);
    std::vector<std::string> chunk(texts.begin() + static_cast<std::ptrdiff_t>(start),
                                   texts.begin() + static_cast<std::ptrdiff_t>(end));
    FX_ASSIGN_OR_RETURN(auto vectors, embed_fn(chunk));
    for (auto& v : vectors) out.push_back(std::move(v));
  }
  return out;
}

// The texts of a string column; a null is "".
Result<std::vector<std::string>> text_values(const arrow::RecordBatch& batch, const std::string& wanted,
                                             bool migration) {
  const std::string name = resolve_text_column(*batch.schema(), wanted);
  auto col = batch.GetColumnByName(name);
  if (!col) {
    std::string names;
    for (const auto& f : batch.schema()->fields()) names += (names.empty() ? "" : ", ") + f->name();
    return fail(CoreError::invalid_argument(
        migration ? fmt::format("text column '{}' not found in Parquet file; available: {}", name, names)
                  : fmt::format("text column '{}' not found; available: {}", name, names)));
  }
  std::vector<std::string> out;
  out.reserve(static_cast<std::size_t>(col->length()));
  if (col->type_id() == arrow::Type::STRING) {
    const auto& s = static_cast<const arrow::StringArray&>(*col);
    for (std::int64_t i = 0; i < s.length(); ++i) out.emplace_back(s.IsNull(i) ? std::string_view{} : s.GetView(i));
  } else if (col->type_id() == arrow::Type::LARGE_STRING) {
    const auto& s = static_cast<const arrow::LargeStringArray&>(*col);
    for (std::int64_t i = 0; i < s.length(); ++i) out.emplace_back(s.IsNull(i) ? std::string_view{} : s.GetView(i));
  } else {
    return fail(CoreError::invalid_argument(
        migration ? fmt::format("column '{}' is not a Utf8/String column", name)
                  : fmt::format("column '{}' is not a String column", name)));
  }
  return out;
}

// A rewrite of `r` with `policies`/`vectors` as its vector columns.
RewriteInput rewrite_input(const RewriteContext& ctx, const catalog::DataFileEntry& source, LiveRows& r,
                           std::string_view prefix) {
  RewriteInput in;
  in.key = rewrite_key(prefix);
  in.batch = r.batch;
  // The full-text section still indexes the rows when none was removed.
  if (r.removed_rows == 0 && r.fts_blob) in.fts_blob = std::move(r.fts_blob);
  else in.fts = ctx.fts;
  in.partition_value = source.partition_value;
  in.partition_empty_parts = source.partition_empty_parts;
  in.batch_id = source.batch_id;
  in.embedding_model = source.embedding_model;
  return in;
}

file::IndexBuildConfig hnsw_for(const core::VectorStoragePolicy& p) {
  file::index_build::Hnsw h;
  if (p.hnsw_m) h.m = *p.hnsw_m;
  if (p.hnsw_ef_construction) h.ef_construction = *p.hnsw_ef_construction;
  return h;
}

// Merges the schema needs of one more rewritten file into the commit's.
void add_schema(CommitParts& parts, const catalog::SchemaUpdate& su,
                const std::vector<std::pair<std::string, std::int32_t>>& ids) {
  if (!parts.schema_update || su.last_column_id >= parts.schema_update->last_column_id) parts.schema_update = su;
  for (const auto& p : ids)
    if (std::find(parts.field_ids.begin(), parts.field_ids.end(), p) == parts.field_ids.end())
      parts.field_ids.push_back(p);
}

// ---- Migration ----

bool migrated(const catalog::DataFileEntry& e, const std::string& new_column) {
  return e.vector_column && *e.vector_column == new_column;
}

// Nothing when the file has no live row: it is dropped, not rewritten.
Result<std::optional<catalog::DataFileEntry>> migrate_file(const MigrationConfig& cfg, const RewriteContext& ctx,
                                            const catalog::DataFileEntry& entry,
                                            const core::VectorStoragePolicy& new_policy, bool keep_old,
                                            CommitParts& parts) {
  // Kept only where it is there to keep: a file without the column (another
  // engine's) has nothing of it.
  const bool carry_old = keep_old && !entry.is_foreign();
  std::vector<std::string> without;
  if (!carry_old) without.push_back(cfg.old_column);
  FX_ASSIGN_OR_RETURN(LiveRows r, read_live_rows(ctx, entry, false, without));
  if (r.batch->num_rows() == 0) return std::optional<catalog::DataFileEntry>();
  FX_ASSIGN_OR_RETURN(auto texts, text_values(*r.batch, cfg.text_column, true));
  FX_ASSIGN_OR_RETURN(Vectors vectors, embed_in_chunks(cfg.embed_fn, texts, cfg.batch_size));
  RewriteInput in = rewrite_input(ctx, entry, r, "migrated");
  in.policies.push_back(new_policy);
  in.vectors.push_back(std::move(vectors));
  for (std::size_t c = 0; c < r.policies.size(); ++c) {
    if (r.policies[c].column_name == new_policy.column_name) continue;
    in.policies.push_back(r.policies[c]);
    in.vectors.push_back(std::move(r.vectors[c]));
  }
  in.index = hnsw_for(new_policy);
  in.embedding_model = cfg.new_model ? std::optional(cfg.new_model->qualified_name()) : std::nullopt;
  catalog::SchemaUpdate su;
  std::vector<std::pair<std::string, std::int32_t>> ids;
  in.schema_update = &su;
  in.field_ids = &ids;
  FX_ASSIGN_OR_RETURN(auto out, write_rewritten_file(ctx, std::move(in)));
  add_schema(parts, su, ids);
  return std::optional(std::move(out));
}

// The per-column properties that let every other rewrite (compaction among
// them) carry the new column while the old one is still the active column.
void register_column(CommitParts& parts, const core::VectorStoragePolicy& p) {
  const std::string& c = p.column_name;
  parts.properties["fenwix.dim-" + c] = std::to_string(p.dim);
  parts.properties["fenwix.metric-" + c] = std::string(core::property_text(p.metric));
  parts.properties["fenwix.precision-" + c] = std::string(core::property_text(p.precision));
  parts.properties["fenwix.pre-normalize-" + c] = p.pre_normalize ? "true" : "false";
  if (p.hnsw_m) parts.properties["fenwix.hnsw-m-" + c] = std::to_string(*p.hnsw_m);
  if (p.hnsw_ef_construction)
    parts.properties["fenwix.hnsw-ef-construction-" + c] = std::to_string(*p.hnsw_ef_construction);
}

std::uint64_t rows_of(const Rewrites& done) {
  std::uint64_t n = 0;
  for (const auto& [p, r] : done)
    if (r.rewritten) n += r.rewritten->record_count;
  return n;
}

}  // namespace

std::string resolve_text_column(const arrow::Schema& schema, const std::string& wanted) {
  if (wanted == "chunk_text" && schema.GetFieldIndex("chunk_text") < 0 && schema.GetFieldIndex("text") >= 0)
    return "text";
  return wanted;
}

Result<MigrationStrategy> parse_migration_strategy(std::string_view text) {
  if (text == "dual_write_then_cutover") return MigrationStrategy::DualWriteThenCutover;
  if (text == "atomic_replace") return MigrationStrategy::AtomicReplace;
  return fail(CoreError::invalid_argument(
      fmt::format("unknown strategy '{}' — use atomic_replace or dual_write_then_cutover", text)));
}

Status migrate_embeddings(const MigrationConfig& cfg) {
  if (cfg.new_column.empty() || cfg.new_column == cfg.old_column)
    return fail(CoreError::invalid_argument(
        fmt::format("the new vector column must be named, and differ from '{}'", cfg.old_column)));
  FX_ASSIGN_OR_RETURN(Listing listing, list_current(*cfg.catalog, cfg.store, cfg.table));
  const auto& primary = listing.ctx.columns.primary();
  if (primary.column_name != cfg.old_column && primary.column_name != cfg.new_column)
    return fail(CoreError::invalid_argument(fmt::format(
        "'{}' is not the table's active vector column ('{}')", cfg.old_column, primary.column_name)));
  // The table's dimension, metric, precision and index settings; the model
  // is the new one.
  const core::VectorStoragePolicy old_policy = primary;
  core::VectorStoragePolicy new_policy = primary;
  new_policy.column_name = cfg.new_column;
  new_policy.embedding_model = cfg.new_model;
  const std::uint64_t total = listing.files.size();
  std::uint64_t files_done = 0, rows = 0;
  int attempts = 0;
  auto todo_of = [&](const Listing& l) {
    std::vector<catalog::DataFileEntry> todo;
    for (const auto& f : l.files)
      if (!migrated(f, cfg.new_column)) todo.push_back(f);
    return todo;
  };
  auto switched = [&](const Listing& l) {
    auto it = l.ctx.table.properties.find("fenwix.vector-column");
    return it != l.ctx.table.properties.end() && it->second == cfg.new_column;
  };

  if (cfg.strategy == MigrationStrategy::AtomicReplace) {
    // One commit per file; only the commit that leaves no file to migrate
    // switches the active column, so a run that stops early leaves the old
    // column active (every rewritten file still holds it).
    for (;;) {
      const auto todo = todo_of(listing);
      if (todo.empty()) {
        if (listing.files.empty() || switched(listing)) return {};
        // Every file was done by a run that stopped before its switch.
        CommitParts parts;
        parts.operation = catalog::SnapshotOperation::Replace;
        parts.keep_new_files = false;
        parts.properties["fenwix.vector-column"] = cfg.new_column;
        register_column(parts, old_policy);
        FX_ASSIGN_OR_RETURN(bool landed, commit_rewrites(*cfg.catalog, cfg.table, listing, {}, parts, attempts));
        if (landed) return {};
        FX_ASSIGN_OR_RETURN(listing, list_current(*cfg.catalog, cfg.store, cfg.table));
        continue;
      }
      CommitParts parts;
      parts.operation = catalog::SnapshotOperation::Replace;
      FX_ASSIGN_OR_RETURN(auto out, migrate_file(cfg, listing.ctx, todo.front(), new_policy, true, parts));
      const std::uint64_t out_rows = out ? out->record_count : 0;
      Rewrites done{{todo.front().file_path,
                     Rewrite{todo.front(), std::move(out), listing.ctx.equality_delete_files}}};
      const bool last = todo.size() == 1;
      register_column(parts, new_policy);
      if (last) {
        // The rewritten files keep the old column's sections: it stays a
        // further vector column of the table, described like any other, so
        // later rewrites carry it instead of refusing it.
        parts.properties["fenwix.vector-column"] = cfg.new_column;
        register_column(parts, old_policy);
        parts.keep_new_files = false;
      }
      FX_ASSIGN_OR_RETURN(bool landed, commit_rewrites(*cfg.catalog, cfg.table, listing, done, parts, attempts));
      if (!landed) {
        FX_TRY(forget_stale(done, nullptr, *cfg.store, kMigrationTarget));
        FX_ASSIGN_OR_RETURN(listing, list_current(*cfg.catalog, cfg.store, cfg.table));
        continue;
      }
      attempts = 0;
      ++files_done;
      rows += out_rows;
      if (cfg.on_progress) FX_TRY(cfg.on_progress(files_done, std::max(total, files_done), rows));
      FX_LOG_INFO(kMigrationTarget, "fenwix migration: AtomicReplace {}/{} files done, {} rows migrated",
                  files_done, std::max(total, files_done), rows);
      if (last) return {};
      // The committed state's properties (the loaded context is older).
      FX_ASSIGN_OR_RETURN(listing, list_current(*cfg.catalog, cfg.store, cfg.table));
    }
  }

  // Dual write: every file first, then one commit that switches every file
  // and the active column at once. Files another commit changed or added
  // before the cutover are rewritten as well.
  Rewrites done;
  CommitParts parts;
  parts.operation = catalog::SnapshotOperation::Replace;
  parts.keep_new_files = false;
  parts.properties["fenwix.vector-column"] = cfg.new_column;
  for (;;) {
    for (const auto& f : todo_of(listing)) {
      if (auto it = done.find(f.file_path); it != done.end() && same_source(f, it->second.source)) continue;
      FX_ASSIGN_OR_RETURN(auto out, migrate_file(cfg, listing.ctx, f, new_policy, false, parts));
      if (out) rows += out->record_count;
      done[f.file_path] = Rewrite{f, std::move(out), listing.ctx.equality_delete_files};
      ++files_done;
      if (cfg.on_progress) FX_TRY(cfg.on_progress(files_done, std::max(total, files_done), rows));
      FX_LOG_INFO(kMigrationTarget, "fenwix migration: DualWrite phase {}/{} files ready", files_done,
                  std::max(total, files_done));
    }
    FX_ASSIGN_OR_RETURN(bool landed, commit_rewrites(*cfg.catalog, cfg.table, listing, done, parts, attempts));
    if (landed) break;
    FX_LOG_INFO(kMigrationTarget, "fenwix migration: the table changed before the cutover; migrating what changed");
    FX_ASSIGN_OR_RETURN(listing, list_current(*cfg.catalog, cfg.store, cfg.table));
    FX_TRY(forget_stale(done, &listing, *cfg.store, kMigrationTarget));
  }
  FX_LOG_INFO(kMigrationTarget, "fenwix migration: DualWriteThenCutover complete — {} files, {} rows",
              done.size(), rows_of(done));
  return {};
}

// ---- Backfill ----

Status backfill_vector_column(const BackfillConfig& cfg) {
  const VectorColumnDef& def = cfg.column;
  auto policy = core::VectorStoragePolicy::new_(def.column, def.dim, def.metric);
  policy.precision = def.precision;
  policy.pre_normalize = def.pre_normalize;
  policy.hnsw_m = def.hnsw_m;
  policy.hnsw_ef_construction = def.hnsw_ef_construction;

  FX_ASSIGN_OR_RETURN(Listing listing, list_current(*cfg.catalog, cfg.store, cfg.table));
  const std::uint64_t total = listing.files.size();
  std::uint64_t filled = 0, skipped = 0, rows = 0;
  int attempts = 0;
  auto has_column = [&](const catalog::DataFileEntry& e) {
    if (e.vector_column && *e.vector_column == def.column) return true;
    for (const auto& x : e.extra_vector_indexes)
      if (x.column == def.column) return true;
    return false;
  };
  std::size_t position = 0;
  for (const auto& f : listing.files) {
    ++position;
    if (has_column(f)) {
      ++skipped;
      FX_LOG_INFO(kBackfillTarget, "fenwix backfill: skipping {} — column '{}' already present ({}/{})",
                  f.file_path, def.column, position, total);
    }
  }
  for (;;) {
    const catalog::DataFileEntry* next = nullptr;
    for (const auto& f : listing.files)
      if (!has_column(f)) {
        next = &f;
        break;
      }
    if (next == nullptr) break;
    const catalog::DataFileEntry source = *next;
    // The columns the file has, then the new one; the new one is never read.
    const std::vector<std::string> without{def.column};
    FX_ASSIGN_OR_RETURN(LiveRows r, read_live_rows(listing.ctx, source, false, without));
    CommitParts parts;
    std::optional<catalog::DataFileEntry> out;
    // A file left without live rows is dropped, not rewritten.
    if (r.batch->num_rows() > 0) {
      FX_ASSIGN_OR_RETURN(auto texts, text_values(*r.batch, cfg.text_column, false));
      FX_ASSIGN_OR_RETURN(Vectors vectors, embed_in_chunks(cfg.embed_fn, texts, cfg.batch_size));
      RewriteInput in = rewrite_input(listing.ctx, source, r, "backfill");
      in.policies = std::move(r.policies);
      in.vectors = std::move(r.vectors);
      in.policies.push_back(policy);
      in.vectors.push_back(std::move(vectors));
      in.index = hnsw_for(in.policies.front());
      catalog::SchemaUpdate su;
      std::vector<std::pair<std::string, std::int32_t>> ids;
      in.schema_update = &su;
      in.field_ids = &ids;
      FX_ASSIGN_OR_RETURN(out, write_rewritten_file(listing.ctx, std::move(in)));
      add_schema(parts, su, ids);
    }
    Rewrites done{{source.file_path, Rewrite{source, out, listing.ctx.equality_delete_files}}};
    FX_ASSIGN_OR_RETURN(bool landed, commit_rewrites(*cfg.catalog, cfg.table, listing, done, parts, attempts));
    if (!landed) {
      FX_TRY(forget_stale(done, nullptr, *cfg.store, kBackfillTarget));
      FX_ASSIGN_OR_RETURN(listing, list_current(*cfg.catalog, cfg.store, cfg.table));
      continue;
    }
    attempts = 0;
    ++filled;
    if (out) rows += out->record_count;
    if (cfg.on_progress) cfg.on_progress(filled, total, skipped, rows);
    FX_LOG_INFO(kBackfillTarget, "fenwix backfill: {}/{} files done ({} skipped), {} rows", filled + skipped,
                std::max(total, filled + skipped), skipped, rows);
  }
  FX_LOG_INFO(kBackfillTarget, "fenwix backfill complete — column='{}', files={}, skipped={}, rows={}",
              def.column, filled, skipped, rows);
  return {};
}

// ---- Memory decay ----

std::optional<std::int64_t> text_day_number(std::string_view t) {
  if (t.size() < 10) return std::nullopt;
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  // Four digits, or a sign and three; two digits, or a sign and one.
  auto field = [&](std::string_view s) -> std::optional<std::int64_t> {
    std::int64_t sign = 1;
    std::size_t i = 0;
    if (s[0] == '+' || s[0] == '-') {
      sign = s[0] == '-' ? -1 : 1;
      i = 1;
    }
    std::int64_t v = 0;
    for (; i < s.size(); ++i) {
      if (!digit(s[i])) return std::nullopt;
      v = v * 10 + (s[i] - '0');
    }
    return sign * v;
  };
  auto y = field(t.substr(0, 4));
  auto m = field(t.substr(5, 2));
  auto d = field(t.substr(8, 2));
  if (!y || !m || !d) return std::nullopt;
  const std::int64_t a = (14 - *m) / 12;
  const std::int64_t Y = *y + 4800 - a;
  const std::int64_t M = *m + 12 * a - 3;
  return *d + (153 * M + 2) / 5 + 365 * Y + Y / 4 - Y / 100 + Y / 400 - 2472633;
}

Result<std::shared_ptr<arrow::RecordBatch>> apply_recency_weights(const arrow::RecordBatch& batch,
                                                                   std::int64_t today, float lambda) {
  auto col = batch.GetColumnByName("last_accessed_at");
  if (!col) return fail(CoreError::catalog("last_accessed_at column not found"));
  const auto n = batch.num_rows();
  std::vector<std::int64_t> days(static_cast<std::size_t>(n), 0);
  auto since = [&](std::int64_t day) { return std::max<std::int64_t>(0, today - day); };
  const auto& type = *col->type();
  if (type.id() == arrow::Type::TIMESTAMP) {
    const auto unit = static_cast<const arrow::TimestampType&>(type).unit();
    std::int64_t per_day = 0;
    if (unit == arrow::TimeUnit::NANO) per_day = 86400000000000LL;
    else if (unit == arrow::TimeUnit::MICRO) per_day = 86400000000LL;
    if (per_day == 0)
      return fail(CoreError::catalog("last_accessed_at must be Timestamp(Nanosecond/Microsecond) or Utf8"));
    const auto& ts = static_cast<const arrow::TimestampArray&>(*col);
    for (std::int64_t i = 0; i < n; ++i)
      if (!ts.IsNull(i)) days[static_cast<std::size_t>(i)] = since(ts.Value(i) / per_day);
  } else if (type.id() == arrow::Type::STRING) {
    const auto& s = static_cast<const arrow::StringArray&>(*col);
    for (std::int64_t i = 0; i < n; ++i)
      if (!s.IsNull(i))
        if (auto d = text_day_number(s.GetView(i))) days[static_cast<std::size_t>(i)] = since(*d);
  } else {
    return fail(CoreError::catalog("last_accessed_at must be Timestamp(Nanosecond/Microsecond) or Utf8"));
  }
  arrow::FloatBuilder b;
  if (auto st = b.Reserve(n); !st.ok()) return fail(CoreError::arrow(st.ToString()));
  for (auto d : days) b.UnsafeAppend(std::exp(static_cast<float>(d) * -lambda));
  std::shared_ptr<arrow::Array> weights;
  if (auto st = b.Finish(&weights); !st.ok()) return fail(CoreError::arrow(st.ToString()));
  auto field = arrow::field("recency_weight", arrow::float32(), false);
  arrow::FieldVector fields;
  arrow::ArrayVector columns;
  bool replaced = false;
  for (int i = 0; i < batch.num_columns(); ++i) {
    if (batch.schema()->field(i)->name() == "recency_weight") {
      fields.push_back(field);
      columns.push_back(weights);
      replaced = true;
    } else {
      fields.push_back(batch.schema()->field(i));
      columns.push_back(batch.column(i));
    }
  }
  if (!replaced) {
    fields.push_back(field);
    columns.push_back(weights);
  }
  return arrow::RecordBatch::Make(arrow::schema(std::move(fields)), n, std::move(columns));
}

Result<std::uint64_t> MemoryDecayJob::run(const catalog::TableIdent& ident) const {
  FX_ASSIGN_OR_RETURN(Listing listing, list_current(*catalog, store, ident));
  if (listing.files.empty()) return std::uint64_t{0};
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
  const std::int64_t today = secs < 0 ? 0 : secs / 86400;
  Rewrites done;
  CommitParts parts;
  int attempts = 0;
  for (;;) {
    std::uint64_t without = 0;
    for (const auto& f : listing.files) {
      if (auto it = done.find(f.file_path); it != done.end() && same_source(f, it->second.source)) continue;
      if (f.is_foreign()) continue;  // no index section of ours
      FX_ASSIGN_OR_RETURN(LiveRows r, read_live_rows(listing.ctx, f));
      if (r.batch->schema()->GetFieldIndex("last_accessed_at") < 0) {
        ++without;
        continue;
      }
      if (r.batch->num_rows() == 0) {
        done[f.file_path] = Rewrite{f, std::nullopt, listing.ctx.equality_delete_files};
        continue;
      }
      FX_ASSIGN_OR_RETURN(auto weighted, apply_recency_weights(*r.batch, today, decay_lambda));
      RewriteInput in = rewrite_input(listing.ctx, f, r, "decayed");
      in.batch = std::move(weighted);
      in.policies = std::move(r.policies);
      in.vectors = std::move(r.vectors);
      in.index = hnsw_for(in.policies.front());
      catalog::SchemaUpdate su;
      std::vector<std::pair<std::string, std::int32_t>> ids;
      in.schema_update = &su;
      in.field_ids = &ids;
      FX_ASSIGN_OR_RETURN(auto out, write_rewritten_file(listing.ctx, std::move(in)));
      add_schema(parts, su, ids);
      done[f.file_path] = Rewrite{f, std::move(out), listing.ctx.equality_delete_files};
    }
    (void)without;
    if (done.empty()) {
      FX_LOG_INFO(kDecayTarget,
                  "fenwix: MemoryDecayJob — no files with last_accessed_at column; skipping commit");
      return std::uint64_t{0};
    }
    parts.operation = catalog::SnapshotOperation::Overwrite;
    FX_ASSIGN_OR_RETURN(bool landed, commit_rewrites(*catalog, ident, listing, done, parts, attempts));
    if (landed) break;
    FX_ASSIGN_OR_RETURN(listing, list_current(*catalog, store, ident));
    FX_TRY(forget_stale(done, &listing, *store, kDecayTarget));
  }
  // Files dropped for want of live rows were not updated.
  std::uint64_t updated = 0;
  for (const auto& [path, r] : done) updated += r.rewritten ? 1 : 0;
  FX_LOG_INFO(kDecayTarget, "fenwix: MemoryDecayJob — updated recency_weight in {} files (lambda={})",
              updated, decay_lambda);
  FX_LOG_INFO(kDecayTarget,
              "fenwix: MemoryDecayJob — leaving {} retired file(s) in storage: older snapshots still list "
              "them (time travel, change stream)",
              done.size());
  return updated;
}

}  // namespace fenwix::query::maintenance
