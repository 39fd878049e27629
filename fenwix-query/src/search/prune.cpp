// File pruning: by partition value, by a geometric bound from each file's
// centroid and radius, and (hybrid searches) by per-file bloom filters.
#include <cmath>

#include <fmt/format.h>

#include "common/log.h"
#include "fenwix/catalog/statistics_file.h"
#include "fenwix/query/text/tokenizer.h"
#include "fenwix/store/local_store.h"
#include "fenwix/vec/distance.h"
#include "internal.h"

namespace fenwix::query::search {
namespace {

float clamp_cos(float c) { return std::fmin(1.0f, std::fmax(-1.0f, c)); }

// A lower bound on the search distance from `query` to any vector of a file
// whose vectors lie within `radius` of `centroid`, or NaN where no bound
// holds (dot product has none; the cosine family bounds angles, since
// 1 - cos is no metric and "distance minus radius" would prune matches).
float lower_bound(std::span<const float> query, std::span<const float> centroid, float radius,
                  core::Metric metric, float* dist_out) {
  switch (metric) {
    case core::Metric::Euclidean: {
      const float d = vec::euclidean_distance(query, centroid);
      *dist_out = d;
      return d - radius;
    }
    case core::Metric::Cosine:
    case core::Metric::NormalizedCosine: {
      const float d = vec::cosine_distance(query, centroid);
      *dist_out = d;
      float cos_min = 1.0f - radius;
      if (metric == core::Metric::NormalizedCosine) {
        // The radius was measured as 1 - dot(centroid, v) for unit v: the
        // smallest cosine to the (shorter) centroid is (1 - r) / |c|.
        const float norm = std::sqrt(vec::dot_product(centroid, centroid));
        if (!(norm > 0.0f)) return NAN;
        cos_min = (1.0f - radius) / norm;
      }
      const float theta_qc = std::acos(clamp_cos(1.0f - d));
      const float theta_r = std::acos(clamp_cos(cos_min));
      const float gap = std::fmax(0.0f, theta_qc - theta_r);
      return 1.0f - std::cos(gap);
    }
    case core::Metric::DotProduct:
    default:
      *dist_out = NAN;
      return NAN;
  }
}

}  // namespace

Status check_partition_filter(const catalog::LoadedTable& table,
                              std::span<const catalog::DataFileEntry> files, const std::string& filter) {
  bool any_value = false, exact = false;
  for (const auto& e : files) {
    any_value = any_value || e.partition_value.has_value();
    exact = exact || (e.partition_value && *e.partition_value == filter);
  }
  const bool partitioned = table.partition_spec && !table.partition_spec->fields.empty();
  if (!partitioned && !any_value)
    return fail(CoreError::invalid_argument(fmt::format(
        "partition_filter '{}' given, but the table has no partitions", filter)));
  const auto eq = filter.find('=');
  if (exact || !partitioned || eq == std::string::npos) return {};
  const std::string_view name = std::string_view(filter).substr(0, eq);
  for (const auto& f : table.partition_spec->fields) {
    std::string_view source;
    for (const auto& c : table.schema_fields)
      if (c.id == f.source_id) source = c.name;
    if (name == f.name || name == source)
      return fail(CoreError::invalid_argument(fmt::format(
          "partition_filter '{}' is written as column=value; give the partition value alone, "
          "as the table stores it (e.g. '{}')",
          filter, filter.substr(eq + 1))));
  }
  return {};
}

std::vector<catalog::DataFileEntry> prune_by_partition(std::vector<catalog::DataFileEntry> entries,
                                                       const std::string& filter) {
  const std::size_t before = entries.size();
  std::erase_if(entries, [&](const catalog::DataFileEntry& e) {
    return !e.partition_value || *e.partition_value != filter;
  });
  FX_LOG_DEBUG(kPruner, "fenwix: partition pruning '{}' — {}/{} files survive", filter,
               entries.size(), before);
  return entries;
}

std::vector<catalog::DataFileEntry> prune_by_centroid(std::vector<catalog::DataFileEntry> entries,
                                                      std::span<const float> query,
                                                      std::string_view column,
                                                      std::string_view primary_column,
                                                      core::Metric metric, float threshold) {
  const std::size_t before = entries.size();
  std::vector<catalog::DataFileEntry> kept;
  kept.reserve(entries.size());
  for (auto& e : entries) {
    // An entry whose extension record did not decode is never trusted.
    if (e.extension_error) {
      kept.push_back(std::move(e));
      continue;
    }
    // Each column prunes with its own centroid: the top-level one belongs
    // to the file's first vector column, the others to their extra indexes.
    const std::string_view file_primary = e.vector_column ? std::string_view(*e.vector_column)
                                                          : primary_column;
    std::optional<catalog::FileCentroid> c;
    if (column == file_primary) {
      c = catalog::decode_centroid(e, metric);
    } else {
      for (const auto& x : e.extra_vector_indexes) {
        if (x.column != column) continue;
        catalog::DataFileEntry tmp;
        tmp.centroid_b64 = x.centroid_b64;
        tmp.radius = x.radius;
        c = catalog::decode_centroid(tmp, metric);
        break;
      }
    }
    if (!c) {
      FX_LOG_DEBUG(kPruner, "fenwix: pruner {} — no centroid metadata, keeping (conservative fallback)",
                   e.file_path);
      kept.push_back(std::move(e));
      continue;
    }
    if (c->centroid.size() != query.size()) {
      FX_LOG_DEBUG(kPruner, "fenwix: pruner {} — centroid dim={} != query dim={}, skipping (secondary column)",
                   e.file_path, c->centroid.size(), query.size());
      kept.push_back(std::move(e));
      continue;
    }
    float dist = NAN;
    const float edge = std::isfinite(c->radius) ? lower_bound(query, c->centroid, c->radius, metric, &dist)
                                                : NAN;
    // No bound (dot product, no radius, damaged values): keep.
    const bool keep = std::isnan(edge) || threshold >= edge;
    FX_LOG_DEBUG(kPruner, "fenwix: pruner {} — dist={:.4f} radius={:.4f} edge={:.4f} threshold={:.4f} → {}",
                 e.file_path, dist, c->radius, edge, threshold, keep ? "KEEP" : "PRUNE");
    if (keep) kept.push_back(std::move(e));
  }
  FX_LOG_DEBUG(kPruner, "fenwix: geometric pruning — {}/{} files survive (threshold={})", kept.size(),
               before, threshold);
  return kept;
}

std::string comparable_location(const catalog::LoadedTable& table, const std::string& path) {
  std::string loc = full_location(table, path);
  if (!loc.starts_with("file://")) return loc;
  return store::normalize_lexically(std::string_view(loc).substr(7));
}

std::map<std::string, text::BloomFilter, std::less<>> load_bloom_filters(
    store::Store& store, const catalog::LoadedTable& table) {
  std::map<std::string, text::BloomFilter, std::less<>> out;
  if (!table.statistics_path) return out;
  auto bytes = store.get(*table.statistics_path);
  if (!bytes) {
    FX_LOG_DEBUG(kPruner, "fenwix: Phase F — could not load Puffin stats ({}): {}",
                 *table.statistics_path, bytes.error().to_string());
    return out;
  }
  auto pairs = catalog::read_bm25_bloom_blob(bytes->span());
  if (!pairs) {
    FX_LOG_WARN(kPruner, "fenwix: Phase F — Puffin bloom parse error: {}", pairs.error().to_string());
    return out;
  }
  for (auto& p : *pairs) {
    auto f = text::BloomFilter::from_bytes(p.filter);
    // Keyed in the comparable form: a filter stored under a relative key
    // (older files) still finds its entry, listed under a resolved path.
    if (f) out.insert_or_assign(comparable_location(table, p.path), std::move(*f));
  }
  return out;
}

std::vector<catalog::DataFileEntry> prune_by_bloom(
    std::vector<catalog::DataFileEntry> entries, std::string_view hybrid_text,
    const std::map<std::string, text::BloomFilter, std::less<>>& filters,
    const catalog::LoadedTable& table) {
  const auto terms = text::tokenize_terms(hybrid_text);
  if (terms.empty() || filters.empty()) return entries;
  const std::size_t before = entries.size();
  std::vector<catalog::DataFileEntry> kept;
  for (auto& e : entries) {
    auto it = filters.find(comparable_location(table, e.file_path));
    if (it == filters.end()) {
      kept.push_back(std::move(e));
      continue;
    }
    const bool keep = text::bloom_may_match(it->second, terms);
    FX_LOG_DEBUG(kPruner, "fenwix: bloom pruner {} — {} query terms, keep={}", e.file_path,
                 terms.size(), keep);
    if (keep) kept.push_back(std::move(e));
  }
  FX_LOG_DEBUG(kPruner, "fenwix: bloom pruning — {}/{} files survive", kept.size(), before);
  return kept;
}

}  // namespace fenwix::query::search
