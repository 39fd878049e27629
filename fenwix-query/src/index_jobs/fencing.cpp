// Run locks: the claim, fenced writes, the failure rule, release, heartbeat.
#include "fenwix/query/index_jobs/job_store.h"

namespace fenwix::query::index_jobs {

namespace st = core::index_job_status;

Result<bool> claim_index_job(const IndexJobHandle& job) {
  FX_ASSIGN_OR_RETURN(const std::optional<store::FencingToken> token,
                      job.store->lock_with_lease(job_run_lock_key(job.id)));
  if (!token) return false;
  {
    std::lock_guard lk(job.fence->mu);
    job.fence->token = *token;
  }
  FX_ASSIGN_OR_RETURN(core::IndexJobRecord r, read_index_job(job));
  if (r.status == st::kSucceeded || r.status == st::kCancelled || r.attempts >= kMaxAttempts) {
    FX_TRY(release_index_job_lock(job));
    return false;
  }
  FX_ASSIGN_OR_RETURN(const bool cancel, is_index_job_cancel_requested(job));
  if (cancel) {
    r.status = std::string(st::kCancelled);
    r.cancel_requested = true;
    r.error = "cancelled before execution";
    FX_TRY(write_index_job_fenced(job, r));
    FX_TRY(release_index_job_lock(job));
    return false;
  }
  r.status = std::string(st::kRunning);
  r.attempts += 1;
  r.error.reset();
  if (auto w = write_index_job_fenced(job, r); !w) {
    (void)release_index_job_lock(job);
    return std::unexpected(std::move(w).error());
  }
  return true;
}

Status check_index_job_lease(const IndexJobHandle& job) {
  const std::optional<store::FencingToken> token = job.token();
  if (!token) return fail(CoreError::store("index job is not fenced"));
  FX_ASSIGN_OR_RETURN(const bool held, job.store->lease_is_held(job_run_lock_key(job.id), *token));
  if (!held) return fail(CoreError::store("index job fencing token is no longer valid"));
  return {};
}

Status write_index_job_fenced(const IndexJobHandle& job, const core::IndexJobRecord& record) {
  FX_TRY(check_index_job_lease(job));
  return write_index_job(job, record);
}

Result<bool> record_index_job_failure(const IndexJobHandle& job, const std::string& message) {
  FX_ASSIGN_OR_RETURN(core::IndexJobRecord r, read_index_job(job));
  r.error = message;
  const bool retry = r.attempts < kMaxAttempts && !r.cancel_requested;
  if (retry) {
    r.status = std::string(st::kQueued);
    r.progress = 0;
  } else {
    r.status = std::string(st::kFailed);
  }
  FX_TRY(write_index_job_fenced(job, r));
  return retry;
}

Status release_index_job_lock(const IndexJobHandle& job) {
  std::optional<store::FencingToken> token;
  {
    std::lock_guard lk(job.fence->mu);
    token.swap(job.fence->token);
  }
  if (!token) return {};
  return job.store->release_lease(job_run_lock_key(job.id), *token);
}

void renew_index_job_lease(const IndexJobHandle& job, std::stop_token stop,
                           std::chrono::nanoseconds period, const SleepFn& sleep) {
  while (sleep(stop, period)) {
    const std::optional<store::FencingToken> token = job.token();
    if (!token) return;
    auto renewed = job.store->renew_lease(job_run_lock_key(job.id), *token);
    if (!renewed || !*renewed) return;
  }
}

}  // namespace fenwix::query::index_jobs
