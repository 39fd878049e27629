// Compaction: merge one plan of files into one, and commit it as a Replace
// snapshot based on the snapshot the plan was listed from.
#include <arrow/api.h>
#include <fmt/format.h>

#include <chrono>
#include <cmath>
#include <deque>
#include <future>
#include <random>
#include <thread>

#ifdef __GLIBC__
#include <malloc.h>
#endif

#include "../deletes/commit_retry.h"
#include "common/log.h"
#include "fenwix/catalog/commit.h"
#include "fenwix/fts/fts.h"
#include "fenwix/parquet/bytes.h"
#include "fenwix/query/index_jobs/build.h"
#include "fenwix/query/maintenance/maintenance.h"
#include "fenwix/query/writer/table_writer.h"
#include "fenwix/vec/distance.h"

namespace fenwix::query::maintenance {
namespace {

constexpr double kDominanceThreshold = 0.4;

// Rows of the inputs by their index kind, and the largest input's kind.
struct KindRows {
  std::uint64_t hnsw = 0, ivf_pq = 0;
  std::optional<std::uint16_t> dominant;  // none: no index section
};

file::IndexBuildConfig index_choice(IndexStrategy s, std::uint64_t rows, std::uint32_t dim,
                                    const KindRows& inputs) {
  const auto ivf_pq = file::index_build::IvfPq{file::auto_ivf_pq_config(rows, dim)};
  switch (s) {
    case IndexStrategy::ForceHnsw: return file::index_build::Hnsw{};
    case IndexStrategy::ForceIvfPq: return ivf_pq;
    case IndexStrategy::Auto: break;
  }
  // The reader's rule: the kind's lowest bit set is IVF-PQ. The largest
  // input's graph is what the table's searches rely on; IVF-PQ files (a
  // forced write) do not make the table's choice, their quantised lists
  // would stand for every merged row.
  if (inputs.dominant) {
    if (*inputs.dominant & 1u) return file::index_build::Auto{};
    return file::index_build::Hnsw{};
  }
  if (inputs.hnsw == 0 && inputs.ivf_pq == 0) return file::index_build::Auto{};
  if (inputs.ivf_pq > inputs.hnsw) return ivf_pq;
  return file::index_build::Hnsw{};
}

// The batches' columns concatenated; every batch holds the table's columns
// in the same order, so a type that differs is a file the table's schema
// does not describe.
Result<std::shared_ptr<arrow::RecordBatch>> concatenate(
    std::vector<std::shared_ptr<arrow::RecordBatch>> batches, std::span<const catalog::DataFileEntry> files) {
  const auto schema = batches.front()->schema();
  std::int64_t rows = 0;
  for (std::size_t b = 0; b < batches.size(); ++b) {
    if (batches[b]->num_columns() != schema->num_fields())
      return fail(CoreError::arrow(fmt::format("{} does not hold the columns of {}", files[b].file_path,
                                               files[0].file_path)));
    for (int c = 0; c < schema->num_fields(); ++c)
      if (!batches[b]->schema()->field(c)->type()->Equals(*schema->field(c)->type()))
        return fail(CoreError::arrow(fmt::format(
            "column '{}' is {} in {} but {} in {}; the files cannot be merged", schema->field(c)->name(),
            schema->field(c)->type()->ToString(), files[0].file_path,
            batches[b]->schema()->field(c)->type()->ToString(), files[b].file_path)));
    rows += batches[b]->num_rows();
  }
  arrow::ArrayVector columns;
  arrow::FieldVector fields;
  for (int c = 0; c < schema->num_fields(); ++c) {
    arrow::ArrayVector parts;
    bool nullable = false;
    for (auto& b : batches) {
      parts.push_back(b->column(c));
      nullable = nullable || b->schema()->field(c)->nullable();
    }
    auto joined = arrow::Concatenate(parts);
    if (!joined.ok()) return fail(CoreError::arrow(joined.status().ToString()));
    columns.push_back(*joined);
    fields.push_back(arrow::field(schema->field(c)->name(), schema->field(c)->type(), nullable));
  }
  return arrow::RecordBatch::Make(arrow::schema(std::move(fields)), rows, std::move(columns));
}

// Vectors are many small blocks inside the allocator's heaps, whose freed
// pages it keeps mapped.
void return_heap_pages() {
#ifdef __GLIBC__
  malloc_trim(0);
#endif
}

void release_unused_memory() {
  arrow::default_memory_pool()->ReleaseUnused();
  parquet::file_buffer_pool()->ReleaseUnused();
}

// The merged rows' primary vectors, gathered in merged row order into the
// one buffer the merged graph takes over: in half precision while every
// input stores its column in f16 (the values are the column's, so nothing is
// rounded), else in f32.
class MergedVectors {
 public:
  MergedVectors(std::size_t dim, bool half, std::size_t rows_hint) : dim_(dim), half_(half) {
    if (half_) h_.reserve(rows_hint * dim);
    else f_.reserve(rows_hint * dim);
  }

  // One row; `from_f16` when its values were decoded from an f16 column.
  void add(std::span<const float> v, bool from_f16) {
    if (v.size() != dim_) {
      bad_ = true;
      return;
    }
    if (half_ && !from_f16) widen();
    if (half_) {
      // Values widened from f16 narrow back exactly.
      const std::size_t at = h_.size();
      h_.resize(at + dim_);
      vec::f32_to_f16_many(v.data(), dim_, h_.data() + at);
    } else {
      f_.insert(f_.end(), v.begin(), v.end());
    }
  }

  std::size_t values() const { return half_ ? h_.size() : f_.size(); }
  bool complete(std::uint64_t rows) const { return !bad_ && values() == rows * dim_; }

  // What the writer accepts of the column's values (finite, and within the
  // f16 range for an f16 column); values it refuses go the way of every
  // other write, whose check says why.
  bool valid(const core::VectorStoragePolicy& p) const {
    if (half_) {
      for (const std::uint16_t b : h_)
        if ((b & 0x7c00u) == 0x7c00u) return false;  // infinity or NaN
      return true;
    }
    const bool f16 = p.precision == core::Precision::F16;
    for (const float x : f_)
      if (!std::isfinite(x) || (f16 && std::fabs(x) >= 65520.0f)) return false;
    return true;
  }

  void hand_to(index::HnswMergeInput& mi) {
    if (half_) mi.flat_f16 = std::move(h_);
    else mi.flat = std::move(f_);
  }

  // The rows one vector each, for a file not made from the merged graph.
  Vectors per_row() {
    Vectors out;
    out.reserve(dim_ == 0 ? 0 : values() / dim_);
    for (std::size_t at = 0; dim_ > 0 && at + dim_ <= values(); at += dim_) {
      if (half_) {
        std::vector<float> v(dim_);
        vec::f16_to_f32_many(h_.data() + at, dim_, v.data());
        out.push_back(std::move(v));
      } else {
        out.emplace_back(f_.begin() + static_cast<std::ptrdiff_t>(at),
                         f_.begin() + static_cast<std::ptrdiff_t>(at + dim_));
      }
    }
    std::vector<float>().swap(f_);
    std::vector<std::uint16_t>().swap(h_);
    return out;
  }

 private:
  void widen() {
    f_.reserve(h_.capacity());
    f_.resize(h_.size());
    vec::f16_to_f32_many(h_.data(), h_.size(), f_.data());
    std::vector<std::uint16_t>().swap(h_);
    half_ = false;
  }

  std::size_t dim_;
  bool half_;
  bool bad_ = false;
  std::vector<float> f_;
  std::vector<std::uint16_t> h_;
};

struct MergeOptions {
  IndexStrategy strategy = IndexStrategy::Auto;
  bool deferred = false;
};

// Reads the plan file by file (the dominant file first when its graph may
// be extended) and writes the merged file under `key`; nothing when every
// planned row is deleted (an empty data file is never written).
Result<std::optional<catalog::DataFileEntry>> merge_plan(const RewriteContext& ctx,
                                                         const std::vector<catalog::DataFileEntry>& plan,
                                                         const std::string& key, const MergeOptions& opt) {
  if (plan.empty()) return fail(CoreError::catalog("compact: no files provided"));
  std::uint64_t total = 0;
  std::size_t dom = 0;
  for (std::size_t i = 0; i < plan.size(); ++i) {
    total += plan[i].record_count;
    if (plan[i].record_count >= plan[dom].record_count) dom = i;
  }
  const auto& dominant = plan[dom];
  bool incremental = !opt.deferred;
  bool extras = false;
  for (const auto& e : plan) extras = extras || !e.extra_vector_indexes.empty();
  if (incremental) {
    const double ratio = static_cast<double>(dominant.record_count) / static_cast<double>(total);
    if (opt.strategy == IndexStrategy::ForceIvfPq) {
      FX_LOG_DEBUG(kCompactionTarget,
                   "fenwix: compact_incremental — index_strategy=ForceIvfPq, which this method can "
                   "never produce (HNSW graph extension only); falling back to full rebuild");
      incremental = false;
    } else if (dominant.deletion_vector) {
      FX_LOG_DEBUG(kCompactionTarget,
                   "fenwix: compact_incremental — dominant file {} has DV-masked rows, falling back to "
                   "full rebuild (graph reuse would desync row positions)",
                   dominant.file_path);
      incremental = false;
    } else if (ratio < kDominanceThreshold) {
      FX_LOG_DEBUG(kCompactionTarget,
                   "fenwix: compact_incremental — no dominant file ({}/{} rows < {}% threshold), "
                   "falling back to full rebuild",
                   dominant.record_count, total, 40);
      incremental = false;
    } else if (extras) {
      FX_LOG_DEBUG(kCompactionTarget,
                   "fenwix: compact_incremental — the plan has extra vector columns, whose indexes "
                   "graph extension does not carry; falling back to full rebuild");
      incremental = false;
    }
  }

  // Without a dominant file the merged graph is built from every input's
  // graph rather than from nothing (one column only: extra columns' indexes
  // are rebuilt by the writer).
  const bool merge_graphs = !incremental && !opt.deferred && !extras &&
                            opt.strategy != IndexStrategy::ForceIvfPq && plan.size() > 1;
  std::vector<std::size_t> order;
  if (incremental) order.push_back(dom);
  for (std::size_t i = 0; i < plan.size(); ++i)
    if (!incremental || i != dom) order.push_back(i);

  // A merge of graphs gathers the primary vectors straight into the one
  // buffer the merged graph keeps (unless pre-normalised: the graph holds
  // unit vectors, the file the stored ones).
  const core::VectorStoragePolicy& table_primary = ctx.columns.primary();
  const bool flat = merge_graphs && !(table_primary.metric == core::Metric::Cosine && table_primary.pre_normalize);
  MergedVectors merged(flat ? table_primary.dim : 0, table_primary.precision == core::Precision::F16,
                       flat ? static_cast<std::size_t>(total) : 0);

  std::vector<std::shared_ptr<arrow::RecordBatch>> batches;
  std::vector<catalog::DataFileEntry> read_order;
  RewriteInput in;
  std::optional<index::HnswIndex> graph;
  std::uint64_t dominant_rows = 0, dominant_removed = 0;
  KindRows kinds;
  std::vector<index::HnswIndex> part_graphs;
  std::vector<index::HnswMergePart> parts;
  std::uint64_t merged_rows = 0;
  // The next file is read while one is taken in: two whole files at most
  // are held besides the merged rows (every file at once would hold the
  // inputs' bytes together).
  constexpr std::size_t kReadsInFlight = 2;
  std::deque<std::future<Result<LiveRows>>> reads;
  std::size_t next_read = 0;
  const auto start_read = [&] {
    const std::size_t i = order[next_read++];
    const bool keep = (incremental && i == dom) || merge_graphs;
    reads.push_back(std::async(std::launch::async, [&ctx, &plan, i, keep, flat] {
      return read_live_rows(ctx, plan[i], keep, {}, flat);
    }));
  };
  for (std::size_t i : order) {
    const bool is_dom = incremental && i == dom;
    while (next_read < order.size() && reads.size() < kReadsInFlight) start_read();
    auto read = std::move(reads.front());
    reads.pop_front();
    FX_ASSIGN_OR_RETURN(LiveRows r, read.get());
    if (flat) {
      // The live rows' vectors, in merged row order.
      if (!r.primary_rows.empty()) {
        const bool f16 = !r.policies.empty() && r.policies.front().precision == core::Precision::F16;
        for (std::uint64_t s = 0; s < r.stored_rows; ++s)
          if (r.live_mask.empty() || r.live_mask[s]) merged.add(r.primary_rows[s], f16);
        r.primary_rows = {};
      } else if (!r.vectors.empty()) {
        for (const auto& v : r.vectors.front()) merged.add(v, false);
        Vectors().swap(r.vectors.front());
      }
    }
    if (merge_graphs && r.primary_graph && r.primary_graph->size() == r.stored_rows) {
      // Its links and levels only: the merged vectors are held once.
      index::HnswIndex& pg = *r.primary_graph;
      std::vector<float>().swap(pg.flat_vecs);
      pg.f16_vecs.reset();
      pg.borrowed_vecs = nullptr;
      pg.borrowed_owner.reset();
      index::HnswMergePart part;
      part.rows.resize(r.stored_rows, index::kHnswMergeNoRow);
      std::uint64_t at = merged_rows;
      for (std::uint64_t s = 0; s < r.stored_rows; ++s)
        if (r.live_mask.empty() || r.live_mask[s]) part.rows[s] = static_cast<std::uint32_t>(at++);
      part_graphs.push_back(std::move(pg));
      parts.push_back(std::move(part));
    }
    merged_rows += static_cast<std::uint64_t>(r.batch->num_rows());
    if (!is_dom) r.primary_graph.reset();
    if (!r.primary_graph && is_dom)
      FX_LOG_DEBUG(kCompactionTarget,
                   "fenwix: compact_incremental — dominant candidate {} has no Fenwix index; will "
                   "fall back to full rebuild if no HNSW to reuse",
                   plan[i].file_path);
    if (batches.empty()) {
      in.policies = r.policies;
      in.vectors.resize(r.vectors.size());
    } else {
      bool same = r.policies.size() == in.policies.size();
      for (std::size_t c = 0; same && c < r.policies.size(); ++c)
        same = r.policies[c].column_name == in.policies[c].column_name;
      if (!same)
        return fail(CoreError::invalid_argument(fmt::format(
            "compaction cannot merge {} with {}: their vector columns differ", plan[i].file_path,
            read_order.front().file_path)));
    }
    const auto live = static_cast<std::uint64_t>(r.batch->num_rows());
    if (r.index_kind) (*r.index_kind & 1u ? kinds.ivf_pq : kinds.hnsw) += live;
    if (i == dom) kinds.dominant = r.index_kind;
    if (is_dom) {
      graph = std::move(r.primary_graph);
      dominant_rows = static_cast<std::uint64_t>(r.batch->num_rows());
      dominant_removed = r.removed_rows;
    }
    // A single file whose rows all survive keeps its full-text section.
    if (plan.size() == 1 && r.removed_rows == 0) in.fts_blob = std::move(r.fts_blob);
    for (std::size_t c = 0; c < r.vectors.size(); ++c)
      for (auto& v : r.vectors[c]) in.vectors[c].push_back(std::move(v));
    batches.push_back(std::move(r.batch));
    read_order.push_back(plan[i]);
  }
  // The files' decode buffers were freed file by file and reused for the
  // next (fresh pages cost more than the read); the pages the allocators
  // keep go back now, before the merge.
  FX_ASSIGN_OR_RETURN(in.batch, concatenate(std::move(batches), read_order));
  release_unused_memory();
  const auto rows = static_cast<std::uint64_t>(in.batch->num_rows());
  if (rows == 0) return std::optional<catalog::DataFileEntry>();
  if (flat && !merged.complete(rows))
    return fail(CoreError::invalid_argument(fmt::format(
        "compaction cannot merge the vectors of {} files: {} values gathered for {} rows of {}",
        plan.size(), merged.values(), rows, table_primary.dim)));
  in.key = key;
  in.deferred = opt.deferred;
  in.index = index_choice(opt.strategy, rows, in.policies.front().dim, kinds);
  if (ctx.fts && !opt.deferred) {
    // The merged rows get a full-text index of their own; without table
    // settings, a lone file whose rows all survive keeps its section.
    auto built = fenwix::fts::build_fts_index(*ctx.fts, *in.batch);
    in.fts_blob = std::move(built).value_or(std::nullopt);
    if (!built && incremental) {
      FX_LOG_WARN(kCompactionTarget, "fenwix: FTS re-index during incremental compaction failed: {}",
                  built.error().to_string());
    } else if (!built) {
      FX_LOG_WARN(kCompactionTarget, "fenwix: FTS re-index during compaction failed: {}",
                  built.error().to_string());
    }
  }
  in.partition_value = plan.front().partition_value;
  in.partition_empty_parts = plan.front().partition_empty_parts;
  in.embedding_model = plan.front().embedding_model;
  in.batch_id = catalog::merge_batch_ids(plan);

  if (incremental) {
    if (!graph) {
      FX_LOG_DEBUG(kCompactionTarget,
                   "fenwix: compact_incremental — cannot load dominant HNSW ({}), falling back to "
                   "full rebuild",
                   "the file has no HNSW section");
    } else if (dominant_removed > 0) {
      FX_LOG_DEBUG(kCompactionTarget,
                   "fenwix: compact_incremental — equality deletes remove rows of dominant file {}, "
                   "falling back to full rebuild (graph reuse would desync row positions)",
                   dominant.file_path);
    } else {
      const auto& vectors = in.vectors.front();
      for (std::uint64_t r = dominant_rows; r < rows; ++r) index::hnsw_extend(*graph, r, vectors[r]);
      // Extension can leave nodes no walk from the entry point reaches;
      // every row must stay findable.
      const std::size_t linked = index::hnsw_link_unreachable(*graph);
      in.prebuilt_graph = std::move(graph);
      graph.reset();
      FX_ASSIGN_OR_RETURN(auto entry, write_rewritten_file(ctx, std::move(in)));
      FX_LOG_INFO(kCompactionTarget,
                  "fenwix: compact_incremental — merged {} files into {} ({} rows from dominant + {} "
                  "inserted incrementally)",
                  plan.size(), key, dominant_rows, rows - dominant_rows);
      FX_LOG_DEBUG(kCompactionTarget, "fenwix: compact_incremental — {} unreachable nodes linked",
                   linked);
      return std::optional(std::move(entry));
    }
  }
  graph.reset();
  if (merge_graphs && !parts.empty() && std::holds_alternative<file::index_build::Hnsw>(in.index) &&
      in.policies.size() == 1 && rows < 0xFFFFFFFFull) {
    const core::VectorStoragePolicy& p = in.policies.front();
    const auto& h = std::get<file::index_build::Hnsw>(in.index);
    index::HnswMergeInput mi;
    mi.m = p.hnsw_m ? *p.hnsw_m : h.m;
    mi.ef_construction = p.hnsw_ef_construction ? *p.hnsw_ef_construction : h.ef_construction;
    mi.capacity_hint = h.capacity_hint;
    mi.dim = p.dim;
    // As the writer indexes the column: unit length when pre-normalised.
    const bool normalize = p.metric == core::Metric::Cosine && p.pre_normalize;
    mi.metric = normalize ? core::Metric::NormalizedCosine : p.metric;
    if (mi.m >= 2 && mi.ef_construction >= 1 && (!flat || merged.valid(p))) {
      if (flat) {
        merged.hand_to(mi);
      } else {
        mi.flat.reserve(rows * p.dim);
        for (const auto& v : in.vectors.front()) {
          if (v.size() != p.dim) break;
          if (normalize) {
            const auto u = file::normalized_copy(v);
            mi.flat.insert(mi.flat.end(), u.begin(), u.end());
          } else {
            mi.flat.insert(mi.flat.end(), v.begin(), v.end());
          }
        }
      }
      if (flat || (mi.flat.size() == rows * p.dim && validate_embeddings(in.vectors.front(), p, rows))) {
        // The graphs stay where they are until the merge is done.
        for (std::size_t k = 0; k < parts.size(); ++k) parts[k].graph = &part_graphs[k];
        mi.parts = std::move(parts);
        // The merged vectors stay in the buffer the graph takes over.
        const index::HnswSnapshotHead head = index::hnsw_snapshot_head_of(mi);
        const std::size_t reused = mi.parts.size();
        auto merge = [&, reused, mi = std::move(mi)]() mutable {
          index::HnswIndex g = index::hnsw_merge(std::move(mi));
          part_graphs.clear();
          FX_LOG_DEBUG(kCompactionTarget,
                       "fenwix: compaction — merged graph of {} rows built from the graphs of {} of {} "
                       "files",
                       rows, reused, plan.size());
          return g;
        };
        if (flat) {
          // The merge runs while the file is written ahead of the graph.
          in.graph_head = head;
          in.build_graph = std::move(merge);
        } else {
          in.prebuilt_graph = merge();
        }
        // The graph holds the stored vectors (unless pre-normalised): the
        // file is written from them, and the per-row copies go now.
        if (!normalize) {
          Vectors().swap(in.vectors.front());
          return_heap_pages();
        }
      }
    }
  }
  if (!in.build_graph) part_graphs.clear();
  if (flat && !in.prebuilt_graph && !in.build_graph) in.vectors.front() = merged.per_row();
  FX_ASSIGN_OR_RETURN(auto entry, write_rewritten_file(ctx, std::move(in)));
  return std::optional(std::move(entry));
}

// Whether every planned file is still listed as planned (same deletion
// vector, same sequence number): then the merged rows are still its rows.
bool plan_still_current(std::span<const catalog::DataFileEntry> plan,
                        std::span<const catalog::DataFileEntry> files) {
  for (const auto& p : plan) {
    bool found = false;
    for (const auto& f : files)
      found = found || (f.file_path == p.file_path && f.deletion_vector == p.deletion_vector &&
                        f.sequence_number == p.sequence_number && !f.extension_error);
    if (!found) return false;
  }
  return true;
}

struct Pass {
  std::optional<catalog::DataFileEntry> merged;
  std::uint64_t files = 0;
};

// Plans, merges and commits until a commit lands, the plan is empty, or the
// attempts are used up. A commit refused because the table moved on is
// retried on the new snapshot while the plan's files are unchanged there;
// otherwise the pass is planned again (its unlisted output removed).
Result<std::optional<Pass>> run_pass(const catalog::CatalogProvider& catalog,
                                     const std::shared_ptr<store::Store>& store,
                                     const catalog::TableIdent& ident, const CompactionOptions& options,
                                     bool deferred) {
  int commits = 0;
  const auto deadline = std::chrono::steady_clock::now() + options.commit_timeout;
  std::chrono::microseconds bound{10000};
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  for (;;) {
    FX_ASSIGN_OR_RETURN(RewriteContext ctx, load_rewrite_context(catalog, store, ident, std::nullopt));
    std::optional<std::int64_t> base = ctx.table.current_snapshot_id;
    if (!base) return std::optional<Pass>{};
    FX_ASSIGN_OR_RETURN(auto files, catalog.list_files(ident, base));
    // The Replace commit restates every listed entry; one whose extension
    // record does not decode would be restated without its deletes.
    for (const auto& f : files)
      if (f.extension_error)
        return fail(CoreError::catalog(fmt::format(
            "compaction refused: the extension record of {} does not decode ({}); committing the "
            "table's file list again would drop its deletion vector",
            f.file_path, *f.extension_error)));
    const auto plan = options.planner.plan(files);
    if (plan.empty()) return std::optional<Pass>{};
    bool pass_deferred = deferred;
    if (deferred)
      for (const auto& e : plan)
        if (!e.extra_vector_indexes.empty()) pass_deferred = false;
    if (deferred && !pass_deferred)
      FX_LOG_INFO(kCompactionTarget,
                  "fenwix: compaction — the plan has extra vector columns, which a background build "
                  "does not index; building every index within the call");
    const std::string key = rewrite_key("compacted");
    FX_ASSIGN_OR_RETURN(auto merged,
                        merge_plan(ctx, plan, key, MergeOptions{options.index_strategy, pass_deferred}));
    for (;;) {
      if (commits > 0 && std::chrono::steady_clock::now() >= deadline)
        return fail(CoreError::catalog(fmt::format(
            "compaction gave up after {} refused commits in {} s: other commits kept landing on "
            "the table; {} stays stored but unlisted",
            commits, std::chrono::duration_cast<std::chrono::seconds>(options.commit_timeout).count(),
            key)));
      ++commits;
      catalog::SnapshotCommit commit;
      commit.parent_snapshot_id = base;
      commit.data_files = files_after_compaction(files, plan, merged);
      commit.snapshot_id = catalog::now_micros();
      commit.operation = catalog::SnapshotOperation::Replace;
      if (commit.snapshot_id <= 0)
        return fail(CoreError::catalog(
            "the system clock reads a time before the Unix epoch; no snapshot id can be formed"));
      auto id = catalog.commit_snapshot(ident, std::move(commit));
      if (id) {
        if (merged)
          FX_LOG_INFO(kCompactionTarget, "fenwix: compaction committed — merged {} files into {}",
                      plan.size(), key);
        else
          FX_LOG_INFO(kCompactionTarget,
                      "fenwix: compaction committed — dropped {} files whose rows are all deleted",
                      plan.size());
        FX_LOG_INFO(kCompactionTarget,
                    "fenwix: compaction — leaving {} retired file(s) in storage: older snapshots "
                    "still list them (time travel, change stream)",
                    plan.size());
        return std::optional<Pass>{Pass{std::move(merged), plan.size()}};
      }
      if (!deletes::is_retryable_commit_error(id.error())) return fail(id.error());
      // A random wait below a growing bound: a retry at a fixed delay after
      // each refusal can meet a steady writer's next commit every time.
      {
        std::uniform_int_distribution<std::int64_t> jitter(0, bound.count());
        const auto left = std::chrono::duration_cast<std::chrono::microseconds>(
            deadline - std::chrono::steady_clock::now());
        std::this_thread::sleep_for(
            std::max(std::chrono::microseconds(0), std::min(left, std::chrono::microseconds(jitter(rng)))));
        bound = std::min(bound * 2, std::chrono::microseconds(2000000));
      }
      FX_ASSIGN_OR_RETURN(auto now, catalog.load_table(ident));
      if (!now.current_snapshot_id) break;
      FX_ASSIGN_OR_RETURN(auto now_files, catalog.list_files(ident, now.current_snapshot_id));
      FX_ASSIGN_OR_RETURN(auto now_deletes,
                          catalog.list_equality_delete_files(ident, now.current_snapshot_id));
      if (!plan_still_current(plan, now_files) || now_deletes != ctx.equality_delete_files) break;
      base = now.current_snapshot_id;
      files = std::move(now_files);
    }
    FX_LOG_INFO(kCompactionTarget,
                "fenwix: compaction — the planned files changed while merging; planning again");
    if (!merged) continue;
    if (auto st = store->delete_(key); !st)
      FX_LOG_WARN(kCompactionTarget, "fenwix: compaction could not remove its unlisted output {}: {}",
                  key, st.error().to_string());
  }
}

}  // namespace

Result<CompactionResult> compact_and_commit(const catalog::CatalogProvider& catalog,
                                            std::shared_ptr<store::Store> store,
                                            const catalog::TableIdent& ident,
                                            const CompactionOptions& options) {
  FX_ASSIGN_OR_RETURN(auto pass, run_pass(catalog, store, ident, options, false));
  CompactionResult out;
  if (pass) {
    out.merged = std::move(pass->merged);
    out.files_merged = pass->files;
  }
  return out;
}

Result<CompactionResult> compact_deferred(runtime::Runtime& rt,
                                          std::shared_ptr<catalog::CatalogProvider> catalog,
                                          std::shared_ptr<store::Store> store,
                                          const catalog::TableIdent& ident,
                                          const CompactionOptions& options) {
  if (!catalog->supports_deferred_writes())
    return fail(CoreError::catalog(
        "deferred compaction is not supported with this catalog backend: the background index "
        "build patches the merged file in place at its committed path, which this catalog cannot "
        "re-register — run a blocking compact"));
  FX_ASSIGN_OR_RETURN(auto pass, run_pass(*catalog, store, ident, options, true));
  CompactionResult out;
  if (!pass) return out;
  out.files_merged = pass->files;
  out.merged = pass->merged;
  if (!pass->merged || pass->merged->index_status != catalog::IndexStatus::Indexing) return out;

  // The job is recorded after the commit: a process that dies before leaves
  // an "indexing" file without a job, which the next writer's recovery
  // gives one.
  const std::string key = pass->merged->file_path;
  FX_ASSIGN_OR_RETURN(RewriteContext ctx, load_rewrite_context(*catalog, store, ident, std::nullopt));
  const core::VectorStoragePolicy policy = ctx.columns.primary();
  FX_ASSIGN_OR_RETURN(index_jobs::IndexJobHandle job,
                      index_jobs::enqueue_index_job(store, ident, key, core::IndexAlgorithm::Hnsw,
                                                    std::nullopt, policy));
  index_jobs::BuildInputs in;
  in.store = store;
  in.catalog = catalog;
  in.ident = ident;
  in.file_path = key;
  in.algorithm = core::IndexAlgorithm::Hnsw;
  in.policy = policy;
  FX_LOG_INFO(kCompactionTarget,
              "fenwix: compaction committed (deferred) — merged {} files into {} (index building in "
              "background)",
              pass->files, key);
  // Waited for: a call that returned while the build ran would drop it
  // with its runtime and leave the file searched exactly.
  index_jobs::spawn_index_build_task(rt, job, std::move(in)).wait();
  auto record = index_jobs::read_index_job(job);
  if (record && record->status == core::index_job_status::kSucceeded) {
    FX_ASSIGN_OR_RETURN(auto files, catalog->list_files(ident, std::nullopt));
    const std::string marker = "-ix-" + job.id + "-";
    for (const auto& f : files)
      if (f.file_path.find(marker) != std::string::npos) {
        out.merged = f;
        // The store key, as the blocking path reports it.
        if (auto k = index_jobs::data_key_of_entry(f.file_path)) out.merged->file_path = *k;
        return out;
      }
  }
  out.index_pending = true;
  out.pending_job_id = job.id;
  FX_LOG_WARN(kCompactionTarget,
              "fenwix: compaction — the index of {} is not built yet (job {}: {}); searches scan it "
              "exactly until a writer opened on the table resumes the job",
              key, job.id, record ? record->status : record.error().to_string());
  return out;
}

}  // namespace fenwix::query::maintenance
