// The build task: claim, build a new indexed file, publish it, end the job.
#include <algorithm>
#include <condition_variable>
#include <exception>
#include <future>
#include <mutex>

#include <fmt/format.h>

#include "common/log.h"
#include "common/panic.h"
#include "fenwix/catalog/commit.h"
#include "fenwix/file/layout.h"
#include "fenwix/file/reader.h"
#include "fenwix/file/writer.h"
#include "fenwix/query/index_jobs/build.h"

namespace fenwix::query::index_jobs {
namespace {

namespace st = core::index_job_status;
constexpr std::string_view kLogTarget = "fenwix_query::writer";

std::unexpected<CoreError> stopped_error() {
  return fail(CoreError::store("index build stopped: the runtime shut down"));
}

std::string_view algorithm_name(core::IndexAlgorithm a) {
  switch (a) {
    case core::IndexAlgorithm::Hnsw: return "Hnsw";
    case core::IndexAlgorithm::IvfPq: return "IvfPq";
    case core::IndexAlgorithm::MultiHnsw: return "MultiHnsw";
  }
  return "Hnsw";
}

store::Bytes share(const parquet::Bytes& b) {
  return store::Bytes(std::shared_ptr<const void>(b, b->data()), b->data(),
                      static_cast<std::size_t>(b->size()));
}

parquet::Bytes own(const store::Bytes& b) {
  return parquet::bytes_from_vector(std::vector<std::uint8_t>(b.begin(), b.end()));
}

Status report_progress(const IndexJobHandle& job, std::uint8_t p, const std::stop_token& stop) {
  if (stop.stop_requested()) return stopped_error();
  FX_ASSIGN_OR_RETURN(const bool cancel, is_index_job_cancel_requested(job));
  if (cancel) return fail(CoreError::invalid_argument("index job cancellation requested"));
  FX_ASSIGN_OR_RETURN(core::IndexJobRecord r, read_index_job(job));
  if (r.status != st::kRunning) return {};
  r.progress = std::min<std::uint8_t>(p, 99);
  return write_index_job_fenced(job, r);
}

struct ExtraLocation {
  std::string column;
  std::uint64_t offset = 0;
  std::uint64_t len = 0;
};

struct NewFile {
  parquet::Bytes bytes;
  std::uint64_t index_offset = 0;
  std::uint64_t index_len = 0;
  std::vector<ExtraLocation> extra;  // multi-hnsw: the further columns, in policy order
};

// Waits for work handed to the runtime's blocking pool. On stop the wait
// ends at once; the work finishes on its own copies and its result is
// dropped. An exception from the work is the blocking-task failure.
template <class T>
Result<T> await_blocking(std::future<Result<T>> f, const std::stop_token& stop,
                         std::string_view what) {
  while (f.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready)
    if (stop.stop_requested()) return stopped_error();
  try {
    return f.get();
  } catch (const std::exception& e) {
    return fail(CoreError::store(fmt::format("blocking task failed ({}): {}", what, e.what())));
  } catch (...) {
    return fail(CoreError::store(fmt::format("blocking task failed ({}): unknown exception", what)));
  }
}

using SharedCodebook = std::shared_ptr<const index::IvfPqCodebook>;

Result<SharedCodebook> train_on_blocking_pool(runtime::Runtime& rt,
                                              std::shared_ptr<const file::Vectors> vectors,
                                              core::Metric metric, core::IvfPqConfig config,
                                              const std::stop_token& stop) {
  if (stop.stop_requested()) return stopped_error();
  auto f = rt.blocking().submit([vectors = std::move(vectors), metric, config]() -> Result<SharedCodebook> {
    FX_ASSIGN_OR_RETURN(index::IvfPqCodebook cb, index::train_ivf_pq(*vectors, metric, config));
    return std::make_shared<const index::IvfPqCodebook>(std::move(cb));
  });
  return await_blocking(std::move(f), stop, "IVF-PQ training");
}

// What the file write on the blocking pool owns.
struct WriteWork {
  file::VectorFileWriter config;
  std::shared_ptr<arrow::RecordBatch> batch;
  std::vector<core::VectorStoragePolicy> policies;
  std::vector<std::shared_ptr<const file::Vectors>> vectors;  // one per policy
};

// The new file: the stored rows re-encoded with the column's index section.
// Training and the file write run on the runtime's blocking pool, which
// bounds how many builds use the processors at once.
Result<NewFile> build_file(runtime::Runtime& rt, const IndexJobHandle& job, const BuildInputs& in,
                           const std::stop_token& stop) {
  const bool ivf = in.algorithm == core::IndexAlgorithm::IvfPq;
  const bool multi = in.algorithm == core::IndexAlgorithm::MultiHnsw;
  if (ivf != in.ivf_config.has_value() || multi != !in.multi_policies.empty() ||
      in.multi_policies.size() != in.multi_vectors.size())
    return fail(CoreError::invalid_argument("invalid deferred index job configuration"));
  if (stop.stop_requested()) return stopped_error();
  FX_ASSIGN_OR_RETURN(const store::Bytes stored, in.store->get(in.file_path));
  const file::VectorFileReader reader(own(stored), in.policy.column_name, in.policy.dim);
  FX_ASSIGN_OR_RETURN(parquet::VectorParquetData data, reader.read_vectors());
  if (!data.batch || data.vectors.size() != static_cast<std::size_t>(data.batch->num_rows()))
    return fail(CoreError::store(fmt::format("data file {} holds no readable vectors", in.file_path)));
  FX_TRY(report_progress(job, 10, stop));
  const std::size_t rows = data.vectors.size();

  auto work = std::make_shared<WriteWork>();
  work->config.policy = in.policy;
  // The rebuilt file keeps the stored file's field ids (the batch's fields
  // carry them as read); a file numbered by position stays so.
  if (data.table_field_ids)
    work->config.field_ids = parquet::TableFieldIds{data.vector_field_id.value_or(0)};
  work->batch = data.batch;
  if (multi) {
    for (std::size_t c = 0; c < in.multi_policies.size(); ++c) {
      if (in.multi_vectors[c].size() != rows)
        return fail(CoreError::invalid_argument(fmt::format(
            "multi-column job: column {} has {} vectors for {} rows",
            in.multi_policies[c].column_name, in.multi_vectors[c].size(), rows)));
      work->policies.push_back(in.multi_policies[c]);
      work->vectors.push_back(std::make_shared<const file::Vectors>(in.multi_vectors[c]));
    }
  } else {
    work->policies.push_back(in.policy);
    work->vectors.push_back(std::make_shared<const file::Vectors>(data.vectors.to_vectors()));
  }
  data = {};  // the rows live on in work->batch

  if (ivf) {
    work->config.index = file::index_build::IvfPq{*in.ivf_config};
    const auto train = [&] {
      return train_on_blocking_pool(rt, work->vectors[0], in.policy.metric, *in.ivf_config, stop);
    };
    if (in.codebook) {
      // One training per cell: concurrent builds wait for the first one; a
      // failed training leaves the cell empty for the next build.
      auto cell = in.codebook->get_or_try_init(train);
      if (!cell) return std::unexpected(std::move(cell).error());
      work->config.ivf_codebook = cell->get();
    } else {
      FX_ASSIGN_OR_RETURN(work->config.ivf_codebook, train());
    }
    FX_TRY(report_progress(job, 45, stop));
  } else {
    work->config.index = file::index_build::Hnsw{16, 150, 1000000};
  }
  if (stop.stop_requested()) return stopped_error();
  auto written = rt.blocking().submit([work]() -> Result<parquet::Bytes> {
    std::vector<file::VectorColumn> cols;
    for (std::size_t c = 0; c < work->policies.size(); ++c)
      cols.push_back(file::VectorColumn{&work->policies[c], work->vectors[c].get()});
    return file::write_multi(work->config, *work->batch, cols);
  });
  FX_ASSIGN_OR_RETURN(parquet::Bytes bytes, await_blocking(std::move(written), stop, "index build"));
  FX_TRY(report_progress(job, ivf ? 65 : multi ? 60 : 55, stop));

  std::vector<ExtraLocation> extra;
  for (std::size_t c = 1; c < in.multi_policies.size(); ++c) {
    const auto& p = in.multi_policies[c];
    const file::VectorFileReader col_reader(bytes, p.column_name, p.dim);
    FX_ASSIGN_OR_RETURN(const std::uint64_t sk, col_reader.column_footer_offset(p.column_name));
    FX_ASSIGN_OR_RETURN(const file::SectionHeader hk, col_reader.column_section_header(p.column_name));
    auto loaded = col_reader.load_column_index(p.column_name);
    if (!loaded) return std::unexpected(std::move(loaded).error());
    extra.push_back(ExtraLocation{p.column_name, sk + hk.index_offset, hk.index_len});
  }

  const file::VectorFileReader fresh(bytes, in.policy.column_name, in.policy.dim);
  FX_ASSIGN_OR_RETURN(const std::uint64_t s, fresh.footer_offset());
  const auto size = static_cast<std::uint64_t>(bytes->size());
  if (s > size || size - s < file::kSectionHeaderLen) return fail(CoreError::not_fenwix_file());
  FX_ASSIGN_OR_RETURN(const file::SectionHeader h, fresh.section_header());
  FX_TRY(fresh.load_index_checked());
  return NewFile{std::move(bytes), s + h.index_offset, h.index_len, std::move(extra)};
}

const catalog::DataFileEntry* find_entry(const std::vector<catalog::DataFileEntry>& files,
                                         std::string_view key) {
  for (const auto& e : files)
    if (entry_names_key(e.file_path, key)) return &e;
  return nullptr;
}

// Whether the file's entry was already replaced by a ready indexed file of
// it: a run stopped between its publication commit and the end of its job
// leaves the record for recovery, whose run then has nothing to publish.
bool published_by_another_run(const std::vector<catalog::DataFileEntry>& files,
                              std::string_view key) {
  return std::any_of(files.begin(), files.end(), [&](const catalog::DataFileEntry& e) {
    const std::optional<std::string> k = data_key_of_entry(e.file_path);
    return k && e.index_status == catalog::IndexStatus::Ready && is_indexed_file_of(*k, key);
  });
}

// Replaces the file's entry with the indexed file once the current snapshot
// lists it; confirmed by listing again. Every pass of the wait reports
// `wait_progress`, the first one too, so a cancel request made while the
// build waited is seen even when the commit has landed meanwhile;
// `before_commit` (IVF-PQ and multi-column builds: 95) is reported once the
// wait is over, before the first publication commit.
Status publish(const IndexJobHandle& job, const BuildInputs& in, const std::string& new_key,
               const NewFile& file, std::uint8_t wait_progress,
               std::optional<std::uint8_t> before_commit, const std::stop_token& stop,
               const JobTiming& timing) {
  std::uint32_t passes = 0, attempts = 0;
  std::optional<CoreError> last_error;
  while (true) {
    if (stop.stop_requested()) return stopped_error();
    if (attempts == 0) FX_TRY(report_progress(job, wait_progress, stop));
    auto loaded = in.catalog->load_table(in.ident);
    if (!loaded) return std::unexpected(std::move(loaded).error());
    auto files = in.catalog->list_files(in.ident, std::nullopt);
    if (!files) return std::unexpected(std::move(files).error());
    if (const auto* done = find_entry(*files, new_key);
        done && done->index_status == catalog::IndexStatus::Ready)
      return {};
    const catalog::DataFileEntry* entry = find_entry(*files, in.file_path);
    if (!entry) {
      if (published_by_another_run(*files, in.file_path)) return {};
      // Not committed yet (or no longer listed): nothing to replace.
      if (++passes >= timing.listing_passes)
        return fail(CoreError::store(fmt::format(
            "deferred {}build: no snapshot committed for {} after 60 s — did you call "
            "TableWriter::commit()?",
            in.algorithm == core::IndexAlgorithm::IvfPq   ? "IVF-PQ "
            : in.algorithm == core::IndexAlgorithm::Hnsw ? "HNSW "
                                                          : "index ",
            in.file_path)));
      if (!timing.sleep(stop, timing.listing_poll)) return stopped_error();
      continue;
    }
    if (entry->index_status == catalog::IndexStatus::Ready) return {};  // published by another run
    if (attempts == 0 && before_commit) FX_TRY(report_progress(job, *before_commit, stop));
    if (attempts >= timing.publish_attempts)
      return fail(CoreError::store(fmt::format(
          "publication of the index of {} was not confirmed after {} attempts{}{}", in.file_path,
          attempts, last_error ? ": " : "", last_error ? last_error->to_string() : "")));
    FX_TRY(check_index_job_lease(job));
    catalog::SnapshotCommit commit;
    commit.parent_snapshot_id = loaded->current_snapshot_id;
    commit.operation = catalog::SnapshotOperation::Replace;
    commit.data_files = std::move(*files);
    for (auto& e : commit.data_files)
      if (entry_names_key(e.file_path, in.file_path)) {
        e.file_path = new_key;
        e.file_size_in_bytes = static_cast<std::uint64_t>(file.bytes->size());
        e.hnsw_offset = file.index_offset;
        e.hnsw_len = file.index_len;
        e.index_status = catalog::IndexStatus::Ready;
        e.index_error.reset();
        // Further columns are matched by name, never by position.
        for (const auto& x : file.extra)
          for (auto& ev : e.extra_vector_indexes)
            if (ev.column == x.column) {
              ev.hnsw_offset = x.offset;
              ev.hnsw_len = x.len;
            }
        break;
      }
    auto committed = in.catalog->commit_snapshot(in.ident, std::move(commit));
    if (!committed) last_error = std::move(committed).error();  // refused: retry on the new state
    const auto wait = std::chrono::milliseconds(10 + 5 * attempts);
    ++attempts;
    if (!timing.sleep(stop, wait)) return stopped_error();
  }
}

Status build_and_publish(runtime::Runtime& rt, const IndexJobHandle& job, const BuildInputs& in,
                         const std::stop_token& stop, const JobTiming& timing) {
  FX_ASSIGN_OR_RETURN(NewFile file, build_file(rt, job, in, stop));
  FX_ASSIGN_OR_RETURN(const core::IndexJobRecord rec, read_index_job(job));
  const std::string new_key = indexed_file_key(in.file_path, job.id, rec.attempts);
  if (stop.stop_requested()) return stopped_error();
  FX_TRY(check_index_job_lease(job));
  FX_TRY(in.store->put(new_key, share(file.bytes)));
  const bool ivf = in.algorithm == core::IndexAlgorithm::IvfPq;
  const bool multi = in.algorithm == core::IndexAlgorithm::MultiHnsw;
  FX_TRY(report_progress(job, ivf ? 75 : 70, stop));
  FX_TRY(publish(job, in, new_key, file, ivf || multi ? 80 : 75,
                 ivf || multi ? std::optional<std::uint8_t>(95) : std::nullopt, stop, timing));
  // HNSW: after publication; a cancel request seen here still ends the job
  // cancelled, with the entry already ready.
  if (!ivf && !multi) FX_TRY(report_progress(job, 95, stop));
  if (multi)
    FX_LOG_INFO(kLogTarget, "fenwix: deferred multi-column HNSW built for {} ({} cols, primary offset={})",
                in.file_path, in.multi_policies.size(), file.index_offset);
  else
    FX_LOG_INFO(kLogTarget, "fenwix: deferred {} index built for {} (offset={}, len={})",
                ivf ? "IVF-PQ" : "HNSW", in.file_path, file.index_offset, file.index_len);
  return {};
}

Status guarded_build(runtime::Runtime& rt, const IndexJobHandle& job, const BuildInputs& in,
                     const std::stop_token& stop, const JobTiming& timing) {
  try {
    return build_and_publish(rt, job, in, stop, timing);
  } catch (const std::exception& e) {
    return fail(CoreError::store(fmt::format("index build task failed: {}", e.what())));
  } catch (...) {
    return fail(CoreError::store("index build task failed: unknown exception"));
  }
}

void mark_file_index_failed(const BuildInputs& in, const std::string& message,
                            const std::stop_token& stop, const JobTiming& timing) {
  for (std::uint32_t a = 0; a < 5 && !stop.stop_requested(); ++a) {
    auto loaded = in.catalog->load_table(in.ident);
    if (!loaded) return;
    auto files = in.catalog->list_files(in.ident, std::nullopt);
    if (!files) return;
    bool found = false;
    for (auto& e : *files)
      if (entry_names_key(e.file_path, in.file_path) && e.index_status == catalog::IndexStatus::Indexing) {
        e.index_status = catalog::IndexStatus::Failed;
        e.index_error = message;
        found = true;
        break;
      }
    if (!found) return;  // never commit an unchanged list
    catalog::SnapshotCommit commit;
    commit.parent_snapshot_id = loaded->current_snapshot_id;
    commit.operation = catalog::SnapshotOperation::Replace;
    commit.data_files = std::move(*files);
    auto c = in.catalog->commit_snapshot(in.ident, std::move(commit));
    if (c) return;
    FX_LOG_ERROR(kLogTarget,
                 "fenwix: failed to write IndexStatus::Failed for {}: {}; file will remain "
                 "Indexing until compaction",
                 in.file_path, c.error().to_string());
    if (!timing.sleep(stop, std::chrono::milliseconds(10 + 5 * a))) return;
  }
}

void end_job(const IndexJobHandle& job, std::string_view status, std::optional<std::string> error) {
  auto r = read_index_job(job);
  if (!r) return;
  r->status = std::string(status);
  if (status == st::kSucceeded) r->progress = 100;
  if (status == st::kCancelled) r->cancel_requested = true;
  r->error = std::move(error);
  if (job.token())
    (void)write_index_job_fenced(job, *r);
  else
    (void)write_index_job(job, *r);
}

// Renews the job's lease every `period` from the runtime's timer, the
// renewal itself on the I/O pool, so a build needs no thread of its own for
// its heartbeat. It ends at the first renewal that answers false or fails,
// once the fence cell is empty, when the runtime stops, or at stop(), which
// also waits for a renewal in flight (so none follows the release).
class LeaseHeartbeat {
 public:
  LeaseHeartbeat(runtime::Runtime& rt, IndexJobHandle job, std::chrono::nanoseconds period)
      : state_(std::make_shared<State>()) {
    std::lock_guard lk(state_->mu);
    schedule(rt, state_, std::move(job), period);
  }
  ~LeaseHeartbeat() { stop(); }
  LeaseHeartbeat(const LeaseHeartbeat&) = delete;
  LeaseHeartbeat& operator=(const LeaseHeartbeat&) = delete;

  void stop() {
    std::unique_lock lk(state_->mu);
    state_->stopped = true;
    state_->timer.cancel();
    state_->timer = {};
    state_->cv.wait(lk, [&] { return !state_->renewing; });
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    bool stopped = false, renewing = false;
    runtime::TimerHandle timer;
  };

  // Called with s->mu held. The callbacks hold the state weakly: the state
  // holds the timer, and so its callback.
  static void schedule(runtime::Runtime& rt, const std::shared_ptr<State>& s, IndexJobHandle job,
                       std::chrono::nanoseconds period) {
    std::weak_ptr<State> weak = s;
    s->timer = rt.call_after(period, [&rt, weak, job, period]() mutable {
      rt.io().post([&rt, weak, job = std::move(job), period]() mutable {
        const std::shared_ptr<State> s = weak.lock();
        if (!s) return;
        {
          std::lock_guard lk(s->mu);
          if (s->stopped || rt.stop_requested()) return;
          s->renewing = true;
        }
        const std::optional<store::FencingToken> token = job.token();
        bool again = false;
        if (token) {
          auto renewed = job.store->renew_lease(job_run_lock_key(job.id), *token);
          again = renewed && *renewed;
        }
        std::lock_guard lk(s->mu);
        s->renewing = false;
        s->cv.notify_all();
        if (again && !s->stopped && !rt.stop_requested()) schedule(rt, s, std::move(job), period);
      });
    });
  }

  std::shared_ptr<State> state_;
};

}  // namespace

bool entry_names_key(std::string_view entry_path, std::string_view key) {
  if (entry_path == key) return true;
  return entry_path.size() > key.size() && entry_path.substr(entry_path.size() - key.size()) == key &&
         entry_path[entry_path.size() - key.size() - 1] == '/';
}

std::optional<std::string> data_key_of_entry(std::string_view entry_path) {
  if (entry_path.substr(0, 5) == "data/") return std::string(entry_path);
  const auto at = entry_path.rfind("/data/");
  if (at == std::string_view::npos) return std::nullopt;
  return std::string(entry_path.substr(at + 1));
}

std::string indexed_file_key(std::string_view file_path, std::string_view job_id,
                             std::uint32_t attempt) {
  std::string_view stem = file_path;
  if (stem.size() > 8 && stem.substr(stem.size() - 8) == ".parquet")
    stem = stem.substr(0, stem.size() - 8);
  return fmt::format("{}-ix-{}-{}.parquet", stem, job_id, attempt);
}

bool is_indexed_file_of(std::string_view path, std::string_view original) {
  constexpr std::string_view kExt = ".parquet";
  if (!original.ends_with(kExt) || !path.ends_with(kExt)) return false;
  const std::string prefix = fmt::format("{}-ix-", original.substr(0, original.size() - kExt.size()));
  if (!path.starts_with(prefix) || path.size() <= prefix.size() + kExt.size()) return false;
  const std::string_view tag = path.substr(prefix.size(), path.size() - prefix.size() - kExt.size());
  return tag.find('/') == std::string_view::npos;
}

void run_index_build_task(runtime::Runtime& rt, const IndexJobHandle& job, const BuildInputs& in,
                          std::stop_token stop, const JobTiming& timing) {
  std::uint32_t retries = 0;
  while (!stop.stop_requested()) {
    auto claimed = claim_index_job(job);
    if (!claimed) {
      FX_LOG_ERROR(kLogTarget, "fenwix: unable to claim index job {}: {}", job.id,
                   claimed.error().to_string());
      return;
    }
    if (!*claimed) return;
    LeaseHeartbeat heartbeat(rt, job, timing.heartbeat);
    const Status built = guarded_build(rt, job, in, stop, timing);
    heartbeat.stop();
    if (built) {
      end_job(job, st::kSucceeded, std::nullopt);
      (void)release_index_job_lock(job);
      return;
    }
    if (stop.stop_requested()) {  // the runtime is going away: leave the record for recovery
      (void)release_index_job_lock(job);
      return;
    }
    const std::string message = built.error().to_string();
    auto cancel = is_index_job_cancel_requested(job);
    if (!cancel)
      FX_LOG_ERROR(kLogTarget, "fenwix: unable to inspect cancellation for {}: {}", job.id,
                   cancel.error().to_string());
    if (cancel && *cancel) {
      end_job(job, st::kCancelled, message);
      (void)release_index_job_lock(job);
      return;
    }
    auto retry = record_index_job_failure(job, message);
    if (retry && *retry) {
      (void)release_index_job_lock(job);
      retries = retries == UINT32_MAX ? retries : retries + 1;
      if (!timing.sleep(stop, std::chrono::seconds(1u << std::min<std::uint32_t>(retries, 4))))
        return;
      continue;
    }
    FX_LOG_ERROR(kLogTarget, "fenwix: deferred {} build failed permanently for {}: {}",
                 algorithm_name(in.algorithm), in.file_path, message);
    mark_file_index_failed(in, message, stop, timing);
    (void)release_index_job_lock(job);
    return;
  }
}

runtime::TaskHandle spawn_index_build_task(runtime::Runtime& rt, IndexJobHandle job,
                                           BuildInputs in, JobTiming timing) {
  return rt.spawn_background(
      fmt::format("fenwix-job-{}", job.id.substr(0, 8)),
      [&rt, job = std::move(job), in = std::move(in), timing = std::move(timing)](std::stop_token s) {
        run_index_build_task(rt, job, in, std::move(s), timing);
      });
}

}  // namespace fenwix::query::index_jobs
