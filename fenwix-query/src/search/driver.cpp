// The vector and hybrid search driver, multimodal search, and the fusion of
// per-file results.
#include <algorithm>
#include <cmath>
#include <unordered_map>

#include <fmt/format.h>

#include "fenwix/core/spellings.h"
#include "common/log.h"
#include "fenwix/query/text/tokenizer.h"
#include "fenwix/runtime/ordered_window.h"
#include "fenwix/runtime/semaphore.h"
#include "internal.h"
#include "text_index.h"

namespace fenwix::query::search {
namespace {

constexpr std::size_t kWindow = 32;
constexpr std::uint64_t kPermitBytes = 16777216;

runtime::Semaphore& file_search_limit() {
  static runtime::Semaphore* s = new runtime::Semaphore(32);  // never closed, never freed
  return *s;
}

std::size_t permits_for(std::uint64_t size) {
  const std::uint64_t n = size / kPermitBytes + (size % kPermitBytes ? 1 : 0);
  return static_cast<std::size_t>(std::clamp<std::uint64_t>(n, 1, 32));
}

std::string prop(const catalog::LoadedTable& t, const std::string& key) {
  auto it = t.properties.find(key);
  return it == t.properties.end() ? std::string() : it->second;
}
std::optional<std::string> prop_opt(const catalog::LoadedTable& t, const std::string& key) {
  auto it = t.properties.find(key);
  if (it == t.properties.end()) return std::nullopt;
  return it->second;
}

bool checked_mul(std::uint64_t a, std::uint64_t b, std::uint64_t* out) {
  return !__builtin_mul_overflow(a, b, out);
}

// Counters of a search's summary stop at the largest value rather than wrap.
std::uint64_t saturating_sum(std::uint64_t a, std::uint64_t b) {
  return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

}  // namespace

std::optional<std::uint32_t> parse_u32(std::string_view text) {
  return core::u32_from_stored_text(text);
}

core::Metric parse_metric_property(std::string_view text) {
  if (text == "euclidean") return core::Metric::Euclidean;
  if (text == "dot" || text == "dotproduct" || text == "dot_product") return core::Metric::DotProduct;
  if (text == "normalizedcosine" || text == "normalized_cosine") return core::Metric::NormalizedCosine;
  return core::Metric::Cosine;
}

void keep_best_hits(std::vector<SearchHit>& hits, std::uint64_t k) {
  auto less = [](const SearchHit& a, const SearchHit& b) { return total_less(a.distance, b.distance); };
  if (hits.size() > k) {
    std::nth_element(hits.begin(), hits.begin() + static_cast<std::ptrdiff_t>(k), hits.end(), less);
    hits.resize(static_cast<std::size_t>(k));
  }
  std::sort(hits.begin(), hits.end(), less);
}

std::vector<SearchHit> fuse_hybrid_candidates(std::vector<HybridCandidate> candidates,
                                              const HybridConfig& config,
                                              const text::Bm25Stats& stats, std::uint64_t top_k) {
  const auto terms = text::tokenize_terms(config.text);
  const std::size_t n = candidates.size();
  std::vector<float> score(n);
  for (std::size_t i = 0; i < n; ++i)
    score[i] = candidates[i].text.empty() ? 0.0f : text::bm25_score_text(stats, terms, candidates[i].text);
  // Vector order (stable on merge order), then BM25 order (stable on vector order).
  std::vector<std::size_t> by_vec(n);
  for (std::size_t i = 0; i < n; ++i) by_vec[i] = i;
  std::stable_sort(by_vec.begin(), by_vec.end(), [&](std::size_t a, std::size_t b) {
    return total_less(candidates[a].distance, candidates[b].distance);
  });
  std::vector<std::size_t> by_bm25 = by_vec;
  std::stable_sort(by_bm25.begin(), by_bm25.end(),
                   [&](std::size_t a, std::size_t b) { return total_less(score[b], score[a]); });
  std::vector<std::size_t> vrank(n), brank(n);
  for (std::size_t r = 0; r < n; ++r) {
    vrank[by_vec[r]] = r;
    brank[by_bm25[r]] = r;
  }
  const float w = config.bm25_weight;
  float dmin = INFINITY, dmax = -INFINITY, smin = INFINITY, smax = -INFINITY;
  if (config.min_max_fusion)
    for (std::size_t i = 0; i < n; ++i) {
      const float d = candidates[i].distance;
      if (!std::isnan(d)) dmin = std::fmin(dmin, d), dmax = std::fmax(dmax, d);
      if (!std::isnan(score[i])) smin = std::fmin(smin, score[i]), smax = std::fmax(smax, score[i]);
    }
  constexpr float kEps = 1.1920929e-7f;
  auto wide = [&](float lo, float hi) {
    const float diff = std::fabs(hi - lo);
    return std::isnan(diff) || diff >= kEps;
  };
  const bool dwide = wide(dmin, dmax), swide = wide(smin, smax);
  std::vector<SearchHit> hits;
  hits.reserve(n);
  for (std::size_t r = 0; r < n; ++r) {
    const std::size_t i = by_vec[r];
    float fused;
    if (!config.min_max_fusion) {
      fused = -((1.0f - w) / (60.0f + static_cast<float>(vrank[i])) +
                w / (60.0f + static_cast<float>(brank[i])));
    } else {
      const float d = candidates[i].distance, s = score[i];
      const float dn = dwide ? (d - dmin) / (dmax - dmin) : 0.0f;
      const float sn = swide ? 1.0f - (s - smin) / (smax - smin) : 0.5f;
      fused = (1.0f - w) * dn + w * sn;
    }
    hits.push_back({std::move(candidates[i].file), candidates[i].row_id, fused});
  }
  keep_best_hits(hits, top_k);
  return hits;
}

Result<std::vector<SearchHit>> search(runtime::Runtime& rt, const catalog::CatalogProvider& catalog,
                                      const std::shared_ptr<store::Store>& store,
                                      const catalog::TableIdent& ident,
                                      std::span<const float> query, std::string_view column,
                                      std::uint32_t dim, const SearchOptions& options) {
  return search_inner(rt, catalog, store, ident, query, column, dim, options, nullptr);
}

Result<std::vector<SearchHit>> search_inner(runtime::Runtime& rt,
                                            const catalog::CatalogProvider& catalog,
                                            const std::shared_ptr<store::Store>& store,
                                            const catalog::TableIdent& ident,
                                            std::span<const float> query, std::string_view column,
                                            std::uint32_t dim, const SearchOptions& options,
                                            const catalog::TableSnapshot* pinned) {
  // 1. Arguments, before any storage access.
  if (options.top_k > kMaxTopK)
    return fail(CoreError::invalid_argument(
        fmt::format("top_k {} exceeds maximum supported value ({})", options.top_k, kMaxTopK)));
  for (std::size_t i = 0; i < query.size(); ++i)
    if (!std::isfinite(query[i]))
      return fail(CoreError::invalid_argument(
          fmt::format("query vector holds a non-finite value at position {}", i)));
  std::uint64_t fetch_k = 0;
  if (!checked_mul(options.top_k, options.rerank_factor.value_or(1), &fetch_k))
    return fail(CoreError::invalid_argument(fmt::format(
        "top_k {} x rerank_factor {} overflows", options.top_k, *options.rerank_factor)));
  if (options.hybrid) {
    std::uint64_t pool = 0;
    if (options.hybrid->candidate_pool) {
      pool = *options.hybrid->candidate_pool;
    } else if (!checked_mul(options.top_k, 10, &pool)) {
      return fail(CoreError::invalid_argument("candidate pool overflows"));
    }
    fetch_k = std::max(fetch_k, pool);
  }

  // 2-3. One snapshot for the whole call: its files, its deletes and the
  // schema of the same table version.
  catalog::TableSnapshot loaded;
  if (!pinned) {
    FX_ASSIGN_OR_RETURN(loaded, catalog.load_snapshot(ident));
    pinned = &loaded;
  }
  const catalog::LoadedTable& table = pinned->table;
  std::vector<catalog::DataFileEntry> files = pinned->files;

  // 4-6. Dimension and metric.
  const std::string primary = prop(table, "fenwix.vector-column");
  const bool is_primary = column == primary;
  const std::string dim_key = is_primary ? "fenwix.vector-dim" : fmt::format("fenwix.dim-{}", column);
  const std::string metric_key =
      is_primary ? "fenwix.vector-metric" : fmt::format("fenwix.metric-{}", column);
  if (auto d = prop_opt(table, dim_key)) {
    if (auto table_dim = parse_u32(*d); table_dim && *table_dim != static_cast<std::uint32_t>(query.size())) {
      auto model = prop_opt(table, "fenwix.embedding-model");
      return fail(CoreError::embedding_model_mismatch(
          model ? *model : fmt::format("dim={}", *table_dim), *table_dim,
          fmt::format("query dim={}", query.size()), static_cast<std::uint32_t>(query.size())));
    }
  }
  auto metric_text = prop_opt(table, metric_key);
  if (!metric_text) metric_text = prop_opt(table, "fenwix.vector-metric");
  const core::Metric metric = parse_metric_property(metric_text.value_or("cosine"));

  // 7-9. Pruning.
  if (options.partition_filter) {
    FX_TRY(check_partition_filter(table, files, *options.partition_filter));
    files = prune_by_partition(std::move(files), *options.partition_filter);
  }
  files = prune_by_centroid(std::move(files), query, column, primary, metric, options.pruning_threshold);
  if (options.hybrid) {
    auto filters = load_bloom_filters(*store, table);
    if (!filters.empty()) files = prune_by_bloom(std::move(files), options.hybrid->text, filters, table);
  }

  // 10. Equality deletes.
  std::vector<deletes::EqualityDeleteSet> delete_sets;
  if (const auto& listed = pinned->equality_deletes; !listed) {
    if (options.strict_deletes) return fail(listed.error());
    FX_LOG_WARN(kScanner, "fenwix: equality delete metadata load failed: {} — rows may appear",
                listed.error().to_string());
  } else if (!listed->empty()) {
    auto sets = deletes::load_equality_deletes(*store, table.location, *listed, table.schema_fields);
    if (!sets) {
      if (options.strict_deletes) return fail(sets.error());
      FX_LOG_WARN(kScanner, "fenwix: equality delete filter build failed: {} — rows may appear",
                  sets.error().to_string());
    } else {
      delete_sets = std::move(*sets);
    }
  }

  // 12. BM25 statistics.
  std::shared_ptr<const text::Bm25Stats> stats = std::make_shared<const text::Bm25Stats>();
  if (options.hybrid && !options.hybrid->text_columns.empty()) {
    stats = load_table_bm25_stats(*store, table);
  }

  // 13-14. File searches in an ordered window, merged in list order.
  FileSearchShared shared;
  shared.table = &table;
  shared.options = &options;
  shared.store = store.get();
  shared.delete_sets = delete_sets;
  shared.query = query;
  shared.column = std::string(column);
  shared.primary_column = primary;
  shared.k = fetch_k;
  shared.dim = dim;
  shared.metric = metric;
  shared.hybrid = options.hybrid.has_value();

  // What the file searches add up to. Files answered from the process
  // cache may be searched on another thread than the rest: each side keeps
  // its own tally and the two are merged at the end.
  struct Tally {
    std::vector<SearchHit> hits;
    std::uint64_t deferred = 0, unindexed = 0, rows = 0, micros = 0;
  };
  Tally tally;
  std::vector<HybridCandidate> candidates;
  bool text_found = false;
  std::vector<std::string> columns_seen;
  if (fetch_k > 0 && !files.empty()) {
    auto work = [&](std::size_t i, std::stop_token stop) -> Result<FileSearchResult> {
      auto permit = file_search_limit().acquire(permits_for(files[i].file_size_in_bytes), stop);
      if (!permit) {
        if (permit.error() == runtime::Semaphore::AcquireError::Closed)
          return fail(CoreError::invalid_argument("process-wide file-search limit is closed"));
        return fail(CoreError::invalid_argument("search stopped"));
      }
      return search_data_file(shared, files[i]);
    };
    auto add = [&](Tally& t, FileSearchResult&& r) -> Status {
      if (r.scan_mode == ScanMode::FlatDeferred) ++t.deferred;
      if (r.scan_mode == ScanMode::FlatUnindexed) ++t.unindexed;
      t.rows = saturating_sum(t.rows, r.rows_scanned);
      t.micros = saturating_sum(t.micros, r.scan_micros);
      if (shared.hybrid) {
        text_found = text_found || r.text_column_found;
        if (columns_seen.empty()) columns_seen = std::move(r.columns);
        for (auto& c : r.candidates) candidates.push_back(std::move(c));
      } else {
        for (auto& h : r.hits) t.hits.push_back(std::move(h));
        keep_best_hits(t.hits, fetch_k);
      }
      return {};
    };
    // Files the process cache answers (no storage request, a few hundred
    // microseconds of work) are searched in one run, not handed to the pool
    // one by one: that costs more than it overlaps. Only plain vector
    // searches, whose merge does not depend on file order (ties aside).
    std::vector<std::size_t> cached, pooled;
    for (std::size_t i = 0; i < files.size(); ++i) {
      if (!shared.hybrid && answerable_from_cache(shared, files[i])) cached.push_back(i);
      else pooled.push_back(i);
    }
    auto search_cached = [&](Tally& t) -> Status {
      for (std::size_t i : cached) {
        FX_ASSIGN_OR_RETURN(auto r, work(i, rt.stop_token()));
        FX_TRY(add(t, std::move(r)));
      }
      return {};
    };
    auto search_pooled = [&](Tally& t) -> Status {
      return runtime::ordered_window(
          rt.io(), kWindow, pooled.size(),
          [&](std::size_t j, std::stop_token stop) { return work(pooled[j], stop); },
          [&](std::size_t, FileSearchResult&& r) { return add(t, std::move(r)); },
          rt.stop_token());
    };
    if (cached.empty() || pooled.empty()) {
      FX_TRY(search_cached(tally));
      FX_TRY(search_pooled(tally));
    } else {
      // Some files must be read (those a process that appended since added,
      // say): their reads go out at once and the cached files are searched
      // while they are in flight, rather than before the first read starts.
      Tally from_cache;
      auto side = rt.blocking().submit([&] { return search_cached(from_cache); });
      Status read;
      try {
        read = search_pooled(tally);
      } catch (...) {
        side.wait();  // it uses this frame's locals
        throw;
      }
      FX_TRY(side.get());
      FX_TRY(read);
      for (auto& h : tally.hits) from_cache.hits.push_back(std::move(h));
      tally.hits = std::move(from_cache.hits);
      keep_best_hits(tally.hits, fetch_k);
      tally.deferred += from_cache.deferred;
      tally.unindexed += from_cache.unindexed;
      tally.rows = saturating_sum(tally.rows, from_cache.rows);
      tally.micros = saturating_sum(tally.micros, from_cache.micros);
    }
  }
  std::vector<SearchHit>& hits = tally.hits;
  const std::uint64_t deferred = tally.deferred, unindexed = tally.unindexed, rows = tally.rows,
                      micros = tally.micros;

  // 15. Summary.
  if (unindexed > 0) {
    FX_LOG_WARN(kScanner,
                "fenwix: search degraded — {}/{} files scanned without a Fenwix index (unexpected — "
                "likely external rewrites; {} more in expected deferred-indexing state), {} rows read "
                "in {:.3f} ms of flat-scan work. Run compaction to restore indexed search on affected "
                "files",
                unindexed, files.size(), deferred, rows, static_cast<double>(micros) / 1000.0);
  } else if (deferred > 0) {
    FX_LOG_DEBUG(kScanner,
                 "fenwix: search — {}/{} files scanned via flat fallback (deferred indexing), {} rows "
                 "read in {:.3f} ms of flat-scan work",
                 deferred, files.size(), rows, static_cast<double>(micros) / 1000.0);
  }

  // 16. Result.
  if (!options.hybrid) {
    keep_best_hits(hits, options.top_k);
    return hits;
  }
  if (!files.empty() && fetch_k > 0 && !text_found && !options.hybrid->text_columns.empty()) {
    std::string names;
    for (const auto& c : columns_seen) names += (names.empty() ? "" : ", ") + c;
    std::string wanted;
    for (const auto& c : options.hybrid->text_columns) wanted += (wanted.empty() ? "" : ", ") + c;
    return fail(CoreError::invalid_argument(fmt::format(
        "text column '{}' is not a string column of any data file of the table (columns: {})",
        wanted, names)));
  }
  return fuse_hybrid_candidates(std::move(candidates), *options.hybrid, *stats, options.top_k);
}

Result<std::vector<SearchHit>> search_multimodal(runtime::Runtime& rt,
                                                 const catalog::CatalogProvider& catalog,
                                                 const std::shared_ptr<store::Store>& store,
                                                 const catalog::TableIdent& ident,
                                                 std::span<const ModalQuery> queries,
                                                 std::uint64_t top_k, const SearchOptions& options) {
  if (queries.empty())
    return fail(CoreError::invalid_argument("search_multimodal requires at least one ModalQuery"));
  if (top_k > kMaxTopK)
    return fail(CoreError::invalid_argument(
        fmt::format("top_k {} exceeds maximum supported value ({})", top_k, kMaxTopK)));
  // Every modal search reads the same snapshot.
  FX_ASSIGN_OR_RETURN(const catalog::TableSnapshot pinned, catalog.load_snapshot(ident));
  const catalog::LoadedTable& table = pinned.table;
  const std::string primary = prop(table, "fenwix.vector-column");
  const std::uint32_t table_dim = parse_u32(prop(table, "fenwix.vector-dim")).value_or(0);
  const std::uint64_t m = std::max<std::uint64_t>(queries.size(), 2);
  const std::uint64_t k = top_k > 1000 / m ? 1000 : std::min<std::uint64_t>(top_k * m, 1000);

  SearchOptions per = options;
  per.top_k = k;
  per.hybrid.reset();
  struct Key {
    std::string file;
    std::uint64_t row;
    bool operator==(const Key&) const = default;
  };
  struct KeyHash {
    std::size_t operator()(const Key& k) const {
      return std::hash<std::string>{}(k.file) ^ (std::hash<std::uint64_t>{}(k.row) * 0x9e3779b97f4a7c15ull);
    }
  };
  std::unordered_map<Key, float, KeyHash> scores;
  std::vector<Key> order;  // first appearance
  for (const auto& q : queries) {
    std::uint32_t d = q.dim;
    if (d == 0) {
      if (q.column == primary) {
        d = table_dim;
      } else {
        d = parse_u32(prop(table, fmt::format("fenwix.dim-{}", q.column)))
                .value_or(static_cast<std::uint32_t>(q.vector.size()));
      }
    }
    FX_ASSIGN_OR_RETURN(auto hits, search_inner(rt, catalog, store, ident, q.vector, q.column, d, per,
                                                &pinned));
    for (std::size_t r = 0; r < hits.size(); ++r) {
      Key key{std::move(hits[r].file), hits[r].row_id};
      auto [it, inserted] = scores.try_emplace(key, 0.0f);
      if (inserted) order.push_back(key);
      it->second = q.weight / ((static_cast<float>(r) + 60.0f) + 1.0f) + it->second;
    }
  }
  std::vector<SearchHit> out;
  out.reserve(order.size());
  for (auto& key : order) out.push_back({key.file, key.row, -scores[key]});
  keep_best_hits(out, top_k);
  return out;
}

}  // namespace fenwix::query::search
