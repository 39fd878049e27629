// IndexJobRecord: the stored record of one deferred index build, kept as its
// own JSON document ("metadata/index-jobs/{id}.json" under the table).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "fenwix/core/enums.h"
#include "fenwix/core/schema.h"

namespace fenwix::core {

// The status texts the job engine writes. The record itself takes any text.
namespace index_job_status {
inline constexpr std::string_view kQueued = "queued";
inline constexpr std::string_view kRunning = "running";
inline constexpr std::string_view kSucceeded = "succeeded";
inline constexpr std::string_view kFailed = "failed";
inline constexpr std::string_view kCancelled = "cancelled";
}  // namespace index_job_status

struct IndexJobRecord {
  std::string id;
  std::string table;
  std::string file_path;
  IndexAlgorithm algorithm = IndexAlgorithm::Hnsw;
  std::optional<IvfPqConfig> ivf_config;
  std::string status;
  std::uint8_t progress = 0;
  std::uint32_t attempts = 0;
  std::uint64_t created_at = 0;  // Unix milliseconds
  std::uint64_t updated_at = 0;
  std::optional<std::string> error;
  bool cancel_requested = false;
  std::optional<std::vector<VectorStoragePolicy>> multi_policies;
  std::optional<std::string> payload_path;

  // One compact JSON object, every member present (absent values as null).
  std::string to_json() const;
  // The whole text must be one record (object or array form) and nothing
  // after it but blanks.
  static common::json::JsonResult<IndexJobRecord> from_json(std::string_view text);
  bool operator==(const IndexJobRecord&) const = default;
};

}  // namespace fenwix::core

namespace fenwix {
using core::IndexJobRecord;
}  // namespace fenwix
