// The compaction planner: which files of one snapshot one pass merges.
#include <algorithm>
#include <map>
#include <tuple>

#include <fmt/format.h>

#include "common/log.h"
#include "fenwix/query/maintenance/maintenance.h"

namespace fenwix::query::maintenance {
namespace {

std::string quoted_paths(std::span<const catalog::DataFileEntry> entries) {
  std::string out = "[";
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i) out += ", ";
    out += '"';
    for (char c : entries[i].file_path) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
  }
  return out + "]";
}

// Files merge only with files that can share one data file.
using GroupKey = std::tuple<std::optional<std::string>, std::optional<std::string>,
                            std::vector<std::string>>;

GroupKey group_key(const catalog::DataFileEntry& e) {
  std::vector<std::string> extras;
  for (const auto& x : e.extra_vector_indexes) extras.push_back(x.column);
  std::sort(extras.begin(), extras.end());
  return {e.partition_value, e.embedding_model, std::move(extras)};
}

void sort_by_size(std::vector<catalog::DataFileEntry>& v) {
  std::stable_sort(v.begin(), v.end(), [](const auto& a, const auto& b) {
    return a.file_size_in_bytes < b.file_size_in_bytes;
  });
}

}  // namespace

std::vector<catalog::DataFileEntry> CompactionPlanner::plan(
    std::span<const catalog::DataFileEntry> entries) const {
  // Groups in order of their first file.
  std::vector<GroupKey> order;
  std::map<GroupKey, std::vector<catalog::DataFileEntry>> groups;
  for (const auto& e : entries) {
    if (e.extension_error) {
      FX_LOG_WARN(kCompactionTarget,
                  "fenwix: compaction skips {}: its extension record does not decode ({}), so its "
                  "deletes are unknown",
                  e.file_path, *e.extension_error);
      continue;
    }
    // Its background build rewrites the file; merging it meanwhile would
    // race with that job.
    if (e.index_status == catalog::IndexStatus::Indexing) continue;
    auto key = group_key(e);
    auto [it, fresh] = groups.try_emplace(key);
    if (fresh) order.push_back(key);
    it->second.push_back(e);
  }

  std::vector<catalog::DataFileEntry> plan;
  for (const auto& key : order) {
    std::vector<catalog::DataFileEntry> unindexed, eligible;
    for (const auto& e : groups[key]) {
      if (e.is_foreign()) {
        unindexed.push_back(e);
      } else if (e.file_size_in_bytes < target_size_bytes) {
        eligible.push_back(e);
      }
    }
    if (!unindexed.empty())
      FX_LOG_WARN(kCompactionTarget,
                  "fenwix: compaction plan — {} file(s) with no Fenwix index detected (likely a "
                  "foreign/external rewrite) — prioritizing for reindex: {}",
                  unindexed.size(), quoted_paths(unindexed));
    if (eligible.size() < min_files_to_compact) {
      if (unindexed.empty()) {
        FX_LOG_DEBUG(kCompactionTarget,
                     "fenwix: compaction skipped — {} eligible files < min_files_to_compact={}",
                     eligible.size(), min_files_to_compact);
        continue;
      }
      eligible.clear();
    }
    sort_by_size(unindexed);
    sort_by_size(eligible);
    plan = std::move(unindexed);
    plan.insert(plan.end(), std::make_move_iterator(eligible.begin()),
                std::make_move_iterator(eligible.end()));
    if (plan.size() > max_files_per_pass) plan.resize(max_files_per_pass);
    if (!plan.empty()) break;
  }
  std::uint64_t bytes = 0;
  for (const auto& e : plan) bytes += e.file_size_in_bytes;
  FX_LOG_INFO(kCompactionTarget, "fenwix: compaction plan — {} files ({} bytes) → 1 merged file",
              plan.size(), bytes);
  return plan;
}

std::vector<catalog::DataFileEntry> files_after_compaction(
    std::span<const catalog::DataFileEntry> current, std::span<const catalog::DataFileEntry> plan,
    std::optional<catalog::DataFileEntry> merged) {
  std::vector<catalog::DataFileEntry> out;
  for (const auto& e : current) {
    bool retired = false;
    for (const auto& p : plan) retired = retired || p.file_path == e.file_path;
    if (!retired) out.push_back(e);
  }
  if (merged) out.push_back(std::move(*merged));
  return out;
}

}  // namespace fenwix::query::maintenance
