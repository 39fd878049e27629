// Background index builds of deferred data files, and their recovery.
//
// A build never rewrites a committed object: it reads the Parquet-only
// data file, writes a complete new file (same rows, with the index section)
// under a new key next to it, and publishes it by replacing that file's
// entry (path, size, index location, status "ready") in a Replace commit
// whose expected parent is the snapshot it read. The old object stays for
// older snapshots. A publication commits only while the current snapshot
// lists the file; a commit refused because the table moved on is retried
// on the new state, so a concurrent append is never undone, and a
// publication that is not confirmed by listing again is a failure.
//
// Ownership: a build runs only while it holds the job's run lock; the lease
// is checked right before the new file is stored and before every
// publication commit, and every record write is fenced.
//
// Threads: a task runs on a background thread of the runtime it was spawned
// on; its IVF-PQ training and file write run on the runtime's blocking pool
// (so the pool's size bounds how many builds use the processors at once),
// and its lease is renewed from the runtime's timer on the I/O pool. It
// stops at its next suspension point (each store or catalog call, each
// sleep, each wait for the blocking pool) once the runtime stops: the record
// keeps its last state and the run lock is released, for a later recovery;
// work already on the blocking pool finishes on its own copies and its
// result is dropped. Never calls into Python.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "fenwix/catalog/catalog_provider.h"
#include "fenwix/core/schema.h"
#include "fenwix/index/ivf_pq.h"
#include "fenwix/query/index_jobs/job_store.h"
#include "fenwix/runtime/runtime.h"

namespace fenwix::query::index_jobs {

// The IVF-PQ codebook shared by one writer's deferred IVF-PQ jobs: the first
// build to reach it trains, the others wait and encode with the same one; a
// failed training leaves it empty for the next build.
using SharedIvfPqCodebook = runtime::OnceCell<std::shared_ptr<const index::IvfPqCodebook>>;

// What one build needs; owned by the task.
struct BuildInputs {
  std::shared_ptr<store::Store> store;
  std::shared_ptr<catalog::CatalogProvider> catalog;
  catalog::TableIdent ident;
  std::string file_path;
  core::IndexAlgorithm algorithm = core::IndexAlgorithm::Hnsw;
  core::VectorStoragePolicy policy;  // the indexed column's policy
  std::optional<core::IvfPqConfig> ivf_config;
  std::shared_ptr<SharedIvfPqCodebook> codebook;  // ivf-pq; null: the build trains its own
  // multi-hnsw: every column's policy (the first is the file's primary
  // column) and its vectors, one per row; the file holds only the first.
  std::vector<core::VectorStoragePolicy> multi_policies;
  std::vector<std::vector<std::vector<float>>> multi_vectors;
};

// Waits and limits; tests replace the sleep (it returns false when stopped).
// The heartbeat runs from the runtime's timer, not through `sleep`.
struct JobTiming {
  std::chrono::nanoseconds heartbeat = std::chrono::seconds(20);
  std::chrono::nanoseconds listing_poll = std::chrono::milliseconds(500);
  std::uint32_t listing_passes = 120;  // about 60 s for the file to be committed
  std::uint32_t publish_attempts = 50;
  SleepFn sleep = [](std::stop_token s, std::chrono::nanoseconds d) {
    return runtime::sleep_for(std::move(s), d);
  };
};

// Committed entries carry the data file's path as the catalog resolved it
// (absolute under the catalog root); jobs keep the store key ("data/...").
// Whether an entry's path names the key (equal, or ending in "/" + key).
bool entry_names_key(std::string_view entry_path, std::string_view key);
// The store key of a writer's data file from its entry path ("data/" and
// what follows its last "/data/"), none when the path has no such part.
std::optional<std::string> data_key_of_entry(std::string_view entry_path);

// The key the indexed file of `file_path` is written to by attempt
// `attempt` of job `job_id`: "{stem}-ix-{job_id}-{attempt}.parquet".
std::string indexed_file_key(std::string_view file_path, std::string_view job_id,
                             std::uint32_t attempt);
// Whether `path` is such an indexed file of `original` (the same rows in the
// same order): "{stem}-ix-{job_id}-{attempt}.parquet" beside it.
bool is_indexed_file_of(std::string_view path, std::string_view original);

// The whole job: claim (lock held elsewhere or job final: returns at once),
// heartbeat, build, then succeeded, cancelled, re-queued with a back-off of
// 2^min(retries, 4) s and claimed again, or failed after the last attempt
// (then the file's entry is marked "failed" when the snapshot lists it).
void run_index_build_task(runtime::Runtime& rt, const IndexJobHandle& job,
                          const BuildInputs& in, std::stop_token stop, const JobTiming& timing);

// run_index_build_task on a background thread of `rt`; returns at once.
runtime::TaskHandle spawn_index_build_task(runtime::Runtime& rt, IndexJobHandle job,
                                           BuildInputs in, JobTiming timing = {});

// Runs when a writer opens: for this table's jobs, a "running" job whose
// run lock can be taken (its owner is gone) is re-queued ("worker recovered
// after process restart"), failed at the attempt limit ("worker stopped
// after the retry limit was reached") or cancelled ("cancelled while the
// previous worker stopped"); one whose lock is held is left to its owner.
// Every "queued" job is spawned with the policy stored in its record (the
// writer's only for old records without one). Files the current snapshot
// lists as "indexing" with no job get a new "hnsw" job; those whose jobs
// all failed (none live, succeeded or cancelled) have their latest failed
// job queued again with fresh attempts. Returns the number of tasks
// spawned. A failing record is logged and skipped.
Result<std::size_t> recover_index_jobs(runtime::Runtime& rt, const core::VectorStoragePolicy& policy,
                                       const catalog::TableIdent& ident,
                                       std::shared_ptr<store::Store> store,
                                       std::shared_ptr<catalog::CatalogProvider> catalog,
                                       JobTiming timing = {});

}  // namespace fenwix::query::index_jobs
