// Recovery of a table's unfinished jobs when a writer opens.
#include <algorithm>
#include <unordered_set>

#include <fmt/format.h>

#include "common/log.h"
#include "fenwix/query/index_jobs/build.h"

namespace fenwix::query::index_jobs {
namespace {

namespace st = core::index_job_status;
constexpr std::string_view kLogTarget = "fenwix_query::writer";

// A "running" record whose lock we could take: its worker is gone.
Status settle_abandoned(const IndexJobHandle& job, core::IndexJobRecord r) {
  if (r.attempts >= kMaxAttempts) {
    r.status = std::string(st::kFailed);
    r.error = "worker stopped after the retry limit was reached";
  } else {
    FX_ASSIGN_OR_RETURN(const bool cancel, is_index_job_cancel_requested(job));
    if (cancel) {
      r.status = std::string(st::kCancelled);
      r.cancel_requested = true;
      r.error = "cancelled while the previous worker stopped";
    } else {
      r.status = std::string(st::kQueued);
      r.error = "worker recovered after process restart";
    }
  }
  return write_index_job(job, r);
}

Status record_failure_unfenced(const IndexJobHandle& job, const std::string& message) {
  FX_ASSIGN_OR_RETURN(core::IndexJobRecord r, read_index_job(job));
  r.error = message;
  if (r.attempts < kMaxAttempts && !r.cancel_requested) {
    r.status = std::string(st::kQueued);
    r.progress = 0;
  } else {
    r.status = std::string(st::kFailed);
  }
  return write_index_job(job, r);
}

// One listed record; true when a task was spawned.
Result<bool> recover_one(runtime::Runtime& rt, const core::IndexJobRecord& listed,
                         const core::VectorStoragePolicy& writer_policy,
                         const catalog::TableIdent& ident, const std::shared_ptr<store::Store>& store,
                         const std::shared_ptr<catalog::CatalogProvider>& catalog,
                         const JobTiming& timing) {
  IndexJobHandle job{listed.id, store};
  FX_ASSIGN_OR_RETURN(core::IndexJobRecord r, read_index_job(job));
  if (r.status == st::kRunning) {
    // Only a job whose lock can be taken is abandoned; a live owner keeps it.
    FX_ASSIGN_OR_RETURN(const std::optional<store::FencingToken> token,
                        store->lock_with_lease(job_run_lock_key(job.id)));
    if (!token) return false;
    {
      std::lock_guard lk(job.fence->mu);
      job.fence->token = *token;
    }
    // Decide on the record as it is under the lock: the owner may have
    // finished (and released) between the read above and the lock.
    auto fresh = read_index_job(job);
    const Status settled = !fresh ? Status(std::unexpected(fresh.error()))
                           : fresh->status == st::kRunning ? settle_abandoned(job, *fresh)
                                                           : Status{};
    FX_TRY(release_index_job_lock(job));
    FX_TRY(settled);
    FX_ASSIGN_OR_RETURN(r, read_index_job(job));
  }
  if (r.status != st::kQueued) return false;
  JobPayload payload;
  if (r.algorithm == core::IndexAlgorithm::MultiHnsw) {
    if (!r.payload_path) {
      FX_TRY(record_failure_unfenced(job, "store error: multi-column job payload is missing"));
      return false;
    }
    auto bytes = store->get(*r.payload_path);  // validated: the key derived from the id
    if (!bytes) {
      FX_TRY(record_failure_unfenced(job, bytes.error().to_string()));
      return false;
    }
    auto decoded = decode_job_payload(bytes->view());
    if (!decoded || decoded->policies.empty()) {
      FX_TRY(record_failure_unfenced(
          job, decoded ? "invalid argument: invalid deferred index job configuration"
                       : decoded.error().to_string()));
      return false;
    }
    payload = std::move(*decoded);
  }
  if (r.algorithm == core::IndexAlgorithm::IvfPq && !r.ivf_config) {
    FX_TRY(record_failure_unfenced(job, "recovered IVF-PQ job has no configuration"));
    return false;
  }
  BuildInputs in;
  in.store = store;
  in.catalog = catalog;
  in.ident = ident;
  in.file_path = r.file_path;
  in.algorithm = r.algorithm;
  // The job is rebuilt with the policy it was created with.
  in.policy = (r.multi_policies && r.multi_policies->size() == 1) ? r.multi_policies->front()
                                                                  : writer_policy;
  in.ivf_config = r.ivf_config;
  if (r.ivf_config) in.codebook = std::make_shared<SharedIvfPqCodebook>();
  if (!payload.policies.empty()) {
    in.policy = payload.policies.front();
    in.multi_policies = std::move(payload.policies);
    in.multi_vectors = std::move(payload.vectors);
  }
  spawn_index_build_task(rt, std::move(job), std::move(in), timing);
  return true;
}

}  // namespace

Result<std::size_t> recover_index_jobs(runtime::Runtime& rt, const core::VectorStoragePolicy& policy,
                                       const catalog::TableIdent& ident,
                                       std::shared_ptr<store::Store> store,
                                       std::shared_ptr<catalog::CatalogProvider> catalog,
                                       JobTiming timing) {
  const std::string table = job_table_name(ident);
  std::size_t spawned = 0;
  FX_ASSIGN_OR_RETURN(std::vector<core::IndexJobRecord> jobs, list_index_jobs(*store));
  // The table's file list costs a read of every manifest: it is needed only
  // when a job of this table is unfinished, or failed (its file may still
  // be listed "indexing"). A deferred write records its job before its
  // file is committed, so without such a job no file waits for one.
  const bool actionable = std::any_of(jobs.begin(), jobs.end(), [&](const core::IndexJobRecord& r) {
    return r.table == table &&
           (r.status == st::kRunning || r.status == st::kQueued || r.status == st::kFailed);
  });
  if (!actionable) return spawned;
  FX_ASSIGN_OR_RETURN(const std::vector<catalog::DataFileEntry> files,
                      catalog->list_files(ident, std::nullopt));
  // A file the snapshot lists as "indexing" whose jobs all gave up (a build
  // that ran out of attempts before the writer's commit listed the file, or
  // whose failure could not be recorded on the entry) would otherwise stay
  // "indexing" with no job for good: its latest failed job is queued again,
  // with fresh attempts. A cancelled job is left as the caller asked.
  for (const auto& f : files) {
    if (f.index_status != catalog::IndexStatus::Indexing) continue;
    core::IndexJobRecord* failed = nullptr;
    bool settled = true;
    for (auto& r : jobs) {
      if (r.table != table || !entry_names_key(f.file_path, r.file_path)) continue;
      if (r.status == st::kFailed) {
        if (!failed || r.updated_at >= failed->updated_at) failed = &r;
      } else {
        settled = false;  // live, succeeded meanwhile, or cancelled
      }
    }
    if (!failed || !settled) continue;
    failed->status = std::string(st::kQueued);
    failed->attempts = 0;
    failed->progress = 0;
    if (auto queued = write_index_job(IndexJobHandle{failed->id, store}, *failed); !queued) {
      FX_LOG_ERROR(kLogTarget, "fenwix: unable to queue index job {} again: {}", failed->id,
                   queued.error().to_string());
      failed->status = std::string(st::kFailed);
    }
  }
  for (const auto& listed : jobs) {
    if (listed.table != table) continue;
    if (listed.status != st::kRunning && listed.status != st::kQueued) continue;
    auto one = recover_one(rt, listed, policy, ident, store, catalog, timing);
    if (!one) {
      FX_LOG_ERROR(kLogTarget, "fenwix: unable to recover index job {}: {}", listed.id,
                   one.error().to_string());
      continue;
    }
    spawned += *one ? 1 : 0;
  }

  FX_ASSIGN_OR_RETURN(const std::vector<core::IndexJobRecord> after, list_index_jobs(*store));
  std::unordered_set<std::string> with_job;
  for (const auto& r : after)
    if (r.table == table) with_job.insert(r.file_path);
  for (const auto& f : files) {
    if (f.index_status != catalog::IndexStatus::Indexing) continue;
    const std::optional<std::string> key = data_key_of_entry(f.file_path);
    if (!key) {
      FX_LOG_ERROR(kLogTarget, "fenwix: no index job for {}: not a data file of this store",
                   f.file_path);
      continue;
    }
    if (with_job.contains(*key)) continue;
    core::VectorStoragePolicy p = policy;
    if (f.vector_column) p.column_name = *f.vector_column;
    if (f.vector_dim) p.dim = *f.vector_dim;
    auto job = enqueue_index_job(store, ident, *key, core::IndexAlgorithm::Hnsw,
                                 std::nullopt, p);
    if (!job) {
      FX_LOG_ERROR(kLogTarget, "fenwix: unable to create an index job for {}: {}", f.file_path,
                   job.error().to_string());
      continue;
    }
    BuildInputs in;
    in.store = store;
    in.catalog = catalog;
    in.ident = ident;
    in.file_path = *key;
    in.policy = std::move(p);
    spawn_index_build_task(rt, std::move(*job), std::move(in), timing);
    ++spawned;
  }
  return spawned;
}

}  // namespace fenwix::query::index_jobs
