// Persistent index jobs: the records under "metadata/index-jobs" of a
// table's store and the run locks that fence their owners.
//
// Objects (all relative to the table's store root), {id} a job id:
//   {id}.json          the record (IndexJobRecord, compact JSON, 14 keys)
//   {id}.payload.json  vectors of a multi-column job
//   {id}.run.lock      the run-lock lease
//   {id}.cancel        cancel marker: only its existence counts
// Nothing here deletes any of them.
//
// Records are read from storage and so never trusted: a record is accepted
// only when its id is a canonical version-4 UUID equal to the id it was
// read under, its file path is a plain key under "data/", and its payload
// key (when set) is the one derived from its id.
//
// Every operation blocks on the store; nothing here is retried.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "fenwix/catalog/new_table.h"
#include "fenwix/core/error.h"
#include "fenwix/core/index_job.h"
#include "fenwix/core/schema.h"
#include "fenwix/store/store.h"

namespace fenwix::query::index_jobs {

inline constexpr std::string_view kJobsPrefix = "metadata/index-jobs";
inline constexpr std::uint32_t kMaxAttempts = 3;  // a job is claimed at most this often

std::string job_record_key(std::string_view id);
std::string job_payload_key(std::string_view id);
std::string job_run_lock_key(std::string_view id);
std::string job_cancel_key(std::string_view id);

// 36 characters, 8-4-4-4-12 lower-case hex digits, version 4, RFC variant.
bool is_canonical_job_id(std::string_view id);
std::string new_job_id();
// Real-time clock as Unix milliseconds (0 before 1970).
std::uint64_t unix_millis();
// "{namespace}.{name}".
std::string job_table_name(const catalog::TableIdent& ident);

// A shared slot for the fencing token of the run lock a handle holds.
struct FenceCell {
  std::mutex mu;
  std::optional<store::FencingToken> token;
};

// Every job operation works through a handle; copies share one fence cell.
struct IndexJobHandle {
  std::string id;
  std::shared_ptr<store::Store> store;
  std::shared_ptr<FenceCell> fence = std::make_shared<FenceCell>();

  std::optional<store::FencingToken> token() const;
};

// A new "queued" record. `policy` is the column policy the build must use;
// it is kept in the record (as a one-element "multi_policies" list for
// single-column jobs) so that a later writer rebuilds with it, whatever its
// own policy is.
Result<IndexJobHandle> enqueue_index_job(std::shared_ptr<store::Store> store,
                                         const catalog::TableIdent& ident, std::string file_path,
                                         core::IndexAlgorithm algorithm,
                                         std::optional<core::IvfPqConfig> ivf_config,
                                         std::optional<core::VectorStoragePolicy> policy);

// Unfenced whole-record write; "updated_at" of the stored copy is now.
Status write_index_job(const IndexJobHandle& job, const core::IndexJobRecord& record);
// The record, validated (a record failing validation is a store error).
Result<core::IndexJobRecord> read_index_job(const IndexJobHandle& job);
// Every readable, valid record under the prefix, newest "created_at" first
// (stable). Keys that cannot be read or parsed are left out (logged at
// warn, payload files excepted); only a failed listing is an error.
Result<std::vector<core::IndexJobRecord>> list_index_jobs(store::Store& store);
// The record's flag, else whether the cancel marker exists.
Result<bool> is_index_job_cancel_requested(const IndexJobHandle& job);

// ---- Payload of a multi-column job: [policies, [per column: [per row: [f32...]]]] ----
struct JobPayload {
  std::vector<core::VectorStoragePolicy> policies;
  std::vector<std::vector<std::vector<float>>> vectors;  // per column, per row
};
// Values in shortest f32 form; a non-finite value is refused (it could not
// be read back).
Result<std::string> encode_job_payload(const JobPayload& payload);
// Exactly [policies, vectors] with one list per policy and vectors of each
// policy's dim (blanks around allowed); anything else is a store error.
Result<JobPayload> decode_job_payload(std::string_view text);

// ---- Run locks and fencing ----

// Takes the run lock and, when the job may run, marks it "running" with one
// more attempt. false: another owner holds the lease, or the job is final
// ("succeeded", "cancelled", or attempts used up; lock released), or it was
// cancelled (written "cancelled before execution"; lock released).
Result<bool> claim_index_job(const IndexJobHandle& job);
// The lease check every owner's write makes: "index job is not fenced"
// without a token, "index job fencing token is no longer valid" once lost.
Status check_index_job_lease(const IndexJobHandle& job);
// check_index_job_lease, then write_index_job.
Status write_index_job_fenced(const IndexJobHandle& job, const core::IndexJobRecord& record);
// Re-queues (true: attempts left, not cancelled; progress 0) or fails the
// job (false), recording `message`; fenced.
Result<bool> record_index_job_failure(const IndexJobHandle& job, const std::string& message);
// Empties the fence cell and releases the lease it held (no token: no-op).
Status release_index_job_lock(const IndexJobHandle& job);

using SleepFn = std::function<bool(std::stop_token, std::chrono::nanoseconds)>;
// Renews the lease every `period` until stopped, the cell is emptied, or a
// renewal answers false or fails. `sleep` returns false when stopped.
void renew_index_job_lease(const IndexJobHandle& job, std::stop_token stop,
                           std::chrono::nanoseconds period, const SleepFn& sleep);

}  // namespace fenwix::query::index_jobs
