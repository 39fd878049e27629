#include "sorvane/indexer/index_writer.h"

#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <fstream>
#include <mutex>
#include <shared_mutex>

#include <fmt/format.h>

#include "common/channel.h"
#include "common/log.h"
#include "common/thread.h"
#include "sorvane/index/segment.h"
#include "sorvane/indexer/deletes.h"
#include "sorvane/indexer/segment_writer.h"

namespace sorvane {

namespace {

constexpr const char* kTarget = "sorvane::indexer::index_writer";
constexpr const char* kLockText =
    "Failed to acquire index lock. If you are using a regular directory, this means there is already an "
    "`IndexWriter` working on this `Directory`, in this process or in a different process.";

SorvaneError killed_writer() {
  return SorvaneError::error_in_thread(
      fmt::format("{}. A worker thread encountered an error (io::Error most likely) or panicked.",
                  "An index writer was killed."));
}

// The container's CPU limit (cgroup v2, else v1), rounded up; 0 without one.
size_t cgroup_cpus() {
  auto ratio = [](double quota, double period) -> size_t {
    if (quota <= 0 || period <= 0) return 0;
    return static_cast<size_t>(std::ceil(quota / period));
  };
  if (std::ifstream f("/sys/fs/cgroup/cpu.max"); f) {
    std::string quota;
    double period = 0;
    if (f >> quota >> period && quota != "max") return ratio(std::atof(quota.c_str()), period);
    return 0;
  }
  std::ifstream q("/sys/fs/cgroup/cpu/cpu.cfs_quota_us"), p("/sys/fs/cgroup/cpu/cpu.cfs_period_us");
  double quota = 0, period = 0;
  if (q >> quota && p >> period) return ratio(quota, period);
  return 0;
}

using OpReceiver = common::Receiver<AddBatch>;
using OpSender = common::Sender<AddBatch>;

}  // namespace

WriterThreads compute_num_threads(size_t num_cpus, uint64_t overall_budget) {
  size_t threads = std::min(std::max<size_t>(num_cpus, 1), kMaxNumThreads);
  if (overall_budget / threads < kMemoryBudgetNumBytesMin) {
    threads = std::max<uint64_t>(overall_budget / kMemoryBudgetNumBytesMin, 1);
  }
  return {threads, overall_budget / threads};
}

size_t available_cpus() {
  static const size_t cpus = [] {
    if (size_t c = cgroup_cpus()) return c;
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof(set), &set) == 0 && CPU_COUNT(&set) > 0) {
      return static_cast<size_t>(CPU_COUNT(&set));
    }
    const long online = sysconf(_SC_NPROCESSORS_ONLN);
    return online > 0 ? static_cast<size_t>(online) : size_t{1};
  }();
  return cpus;
}

// Shared by the writer and its workers: whether adding still makes sense,
// and the receiving end new workers take.
class IndexWriterStatus {
 public:
  explicit IndexWriterStatus(OpReceiver rx) : receiver_(std::move(rx)) {}
  bool is_alive() const { return alive_.load(std::memory_order_relaxed); }
  std::optional<OpReceiver> operation_receiver() const {
    std::shared_lock lock(mu_);
    return receiver_;
  }
  void kill() {
    alive_.store(false, std::memory_order_relaxed);
    std::unique_lock lock(mu_);
    receiver_.reset();
  }

 private:
  std::atomic<bool> alive_{true};
  mutable std::shared_mutex mu_;
  std::optional<OpReceiver> receiver_;
};

namespace {

// Kills the status unless defused: a worker that ends with an error, or
// unwinds, stops the writer from taking more documents.
class WorkerKillGuard {
 public:
  explicit WorkerKillGuard(std::shared_ptr<IndexWriterStatus> s) : status_(std::move(s)) {}
  WorkerKillGuard(WorkerKillGuard&&) noexcept = default;
  ~WorkerKillGuard() {
    if (status_) status_->kill();
  }
  void defuse() { status_.reset(); }

 private:
  std::shared_ptr<IndexWriterStatus> status_;
};

// The worker's view of the channel: non-empty batches in order, taken a
// run at a time (one lock and one wake of a blocked producer per run, not
// per document); a batch can be put back for the next segment.
class BatchSource {
 public:
  explicit BatchSource(OpReceiver rx) : rx_(std::move(rx)) {}
  std::optional<AddBatch> next() {
    for (;;) {
      while (next_ < buf_.size()) {
        AddBatch& b = buf_[next_++];
        if (!b.empty()) return std::move(b);
      }
      buf_.clear();
      next_ = 0;
      if (rx_.recv_many(buf_, kRunLen) == 0) return std::nullopt;
    }
  }

 private:
  // Small against the channel's capacity, so workers share what is queued.
  static constexpr size_t kRunLen = 64;
  OpReceiver rx_;
  std::vector<AddBatch> buf_;
  size_t next_ = 0;
};

// One segment's batches: the one that opened it, then the source's.
class BatchIter {
 public:
  BatchIter(BatchSource& src, std::optional<AddBatch> first) : src_(&src), first_(std::move(first)) {}
  std::optional<AddBatch> next() {
    if (first_) return std::exchange(first_, std::nullopt);
    return src_->next();
  }

 private:
  BatchSource* src_;
  std::optional<AddBatch> first_;
};

struct WorkerContext {
  BatchSource batches;
  WorkerKillGuard guard;
  std::shared_ptr<SegmentUpdater> updater;
  DeleteCursor delete_cursor;
  uint64_t budget;
  Index index;
};

Result<void> index_documents(const WorkerContext& ctx, Segment segment, BatchIter& batches,
                             DeleteCursor cursor) {
  auto writer = SegmentWriter::create(ctx.budget, segment);
  if (!writer) return fail(std::move(writer).error());
  const uint64_t threshold = ctx.budget - kMarginInBytes;
  while (auto batch = batches.next()) {
    for (AddOperation& op : *batch) {
      if (auto r = writer->add_document(std::move(op)); !r) return r;
    }
    if (writer->mem_usage() >= threshold) {
      FX_LOG_INFO(kTarget, "Buffer limit reached, flushing segment with maxdoc={}.", writer->max_doc());
      break;
    }
  }
  // The writer is being dropped: nothing is written or registered.
  if (!ctx.updater->is_alive()) return {};
  const uint32_t max_doc = writer->max_doc();
  auto opstamps = std::move(*writer).finalize();
  if (!opstamps) return fail(std::move(opstamps).error());
  Segment finished = std::move(segment).with_max_doc(max_doc);
  auto alive = apply_deletes(finished, cursor, *opstamps);
  if (!alive) return fail(std::move(alive).error());
  SegmentMeta meta = finished.meta();
  meta.untrack_temp_docstore();
  return ctx.updater->schedule_add_segment(SegmentEntry(std::move(meta), cursor, std::move(*alive))).wait();
}

Result<void> worker_loop(WorkerContext& ctx) {
  for (;;) {
    std::optional<AddBatch> first = ctx.batches.next();
    if (!first) {
      ctx.guard.defuse();
      return {};
    }
    ctx.delete_cursor.skip_to(first->front().opstamp);
    BatchIter batches(ctx.batches, std::move(first));
    if (auto r = index_documents(ctx, ctx.index.new_segment(), batches, ctx.delete_cursor); !r) return r;
  }
}

struct Worker {
  common::NamedThread thread;
  std::shared_ptr<std::optional<SorvaneError>> error;
};

}  // namespace

struct IndexWriter::State {
  explicit State(Index i) : index(std::move(i)) {}
  Index index;
  std::optional<DirectoryLock> lock;
  uint64_t budget = 0;
  size_t num_threads = 0;
  size_t worker_id = 0;
  OpSender sender;
  std::shared_ptr<IndexWriterStatus> status;
  std::vector<Worker> workers;
  std::shared_ptr<SegmentUpdater> updater;
  DeleteQueue delete_queue;
  std::optional<OpstampCounter> stamper;

  Result<void> spawn_worker();
  void shut_down();
  ~State() { shut_down(); }
};

Result<void> IndexWriter::State::spawn_worker() {
  std::optional<OpReceiver> rx = status->operation_receiver();
  if (!rx) {
    return fail(SorvaneError::error_in_thread(
        "The index writer was killed. It can happen if an indexing worker encountered an Io error for instance."));
  }
  auto error = std::make_shared<std::optional<SorvaneError>>();
  auto ctx = std::make_shared<WorkerContext>(
      WorkerContext{BatchSource(std::move(*rx)), WorkerKillGuard(status), updater, delete_queue.cursor(), budget, index});
  auto thread = common::NamedThread::spawn(
      {fmt::format("thrd-sorvane-index{}", worker_id), kWorkerStackSize}, [ctx, error]() mutable {
        Result<void> r = worker_loop(*ctx);
        if (!r) *error = std::move(r).error();
        // The guard (and with an error, the kill) goes with the context.
        ctx.reset();
      });
  if (!thread) return fail(SorvaneError(IoError(IoErrorKind::Other, thread.error())));
  workers.push_back({std::move(*thread), std::move(error)});
  ++worker_id;
  return {};
}

void IndexWriter::State::shut_down() {
  if (!updater) return;
  updater->kill();
  sender = common::bounded_channel<AddBatch>(1).first;
  for (Worker& w : workers) (void)w.thread.join();
  workers.clear();
  // Waits for merges in flight before the lock goes.
  updater.reset();
  lock.reset();
}

Result<IndexWriter> IndexWriter::create(const Index& index, uint64_t overall_budget) {
  return create_with_cpus(index, overall_budget, available_cpus());
}

Result<IndexWriter> IndexWriter::create_with_cpus(const Index& index, uint64_t overall_budget, size_t num_cpus) {
  const WriterThreads threads = compute_num_threads(num_cpus, overall_budget);
  auto lock = index.directory().acquire_lock(index_writer_lock());
  if (!lock) return fail(SorvaneError::lock_failure(std::move(lock).error(), kLockText));
  if (threads.per_thread_budget < kMemoryBudgetNumBytesMin) {
    return fail(SorvaneError::invalid_argument(
        fmt::format("The memory arena in bytes per thread needs to be at least {}.", kMemoryBudgetNumBytesMin)));
  }
  if (threads.per_thread_budget >= kMemoryBudgetNumBytesMax) {
    return fail(SorvaneError::invalid_argument(
        fmt::format("The memory arena in bytes per thread cannot exceed {}", kMemoryBudgetNumBytesMax)));
  }
  auto s = std::make_unique<State>(index);
  s->budget = threads.per_thread_budget;
  s->num_threads = threads.num_threads;
  auto [tx, rx] = common::bounded_channel<AddBatch>(kPipelineMaxSizeInDocs);
  s->sender = std::move(tx);
  auto meta = load_metas(index.directory(), index.inventory());
  if (!meta) return fail(std::move(meta).error());
  s->stamper.emplace(meta->opstamp);
  auto updater = SegmentUpdater::create(index, *s->stamper, s->delete_queue.cursor());
  if (!updater) return fail(std::move(updater).error());
  s->updater = std::move(*updater);
  s->lock.emplace(std::move(*lock));
  s->status = std::make_shared<IndexWriterStatus>(std::move(rx));
  for (size_t i = 0; i < threads.num_threads; ++i) {
    if (auto r = s->spawn_worker(); !r) return fail(std::move(r).error());
  }
  return IndexWriter(std::move(s));
}

IndexWriter::IndexWriter(std::unique_ptr<State> s) : s_(std::move(s)) {}
IndexWriter::IndexWriter(IndexWriter&&) noexcept = default;
IndexWriter::~IndexWriter() = default;

Result<uint64_t> IndexWriter::add_document(Document doc) {
  const uint64_t opstamp = s_->stamper->stamp();
  if (!s_->status->is_alive()) return fail(killed_writer());
  AddBatch batch;
  batch.push_back(AddOperation{opstamp, std::move(doc)});
  if (!s_->sender.send(std::move(batch))) return fail(killed_writer());
  return opstamp;
}

Result<PreparedCommit> IndexWriter::prepare_commit() {
  FX_LOG_INFO(kTarget, "Preparing commit");
  auto [tx, rx] = common::bounded_channel<AddBatch>(kPipelineMaxSizeInDocs);
  s_->sender = std::move(tx);
  s_->status = std::make_shared<IndexWriterStatus>(std::move(rx));
  std::vector<Worker> old = std::exchange(s_->workers, {});
  for (size_t i = 0; i < old.size(); ++i) {
    std::optional<SorvaneError> err;
    if (auto joined = old[i].thread.join(); !joined) {
      err = SorvaneError::error_in_thread("Any { .. }");
    } else if (*old[i].error) {
      err = std::move(**old[i].error);
    } else if (auto r = s_->spawn_worker(); !r) {
      err = std::move(r).error();
    }
    if (err) {
      // Later adds must fail rather than queue for workers that are gone.
      s_->status->kill();
      for (size_t k = i + 1; k < old.size(); ++k) (void)old[k].thread.join();
      return fail(std::move(*err));
    }
  }
  // Workers lost to an earlier failure are replaced too, so the writer runs
  // its full set of workers again.
  while (s_->workers.size() < s_->num_threads) {
    if (auto r = s_->spawn_worker(); !r) {
      s_->status->kill();
      return fail(std::move(r).error());
    }
  }
  const uint64_t opstamp = s_->stamper->stamp();
  FX_LOG_INFO(kTarget, "Prepared commit {}", opstamp);
  return PreparedCommit(*this, opstamp);
}

Result<uint64_t> PreparedCommit::commit() && {
  FX_LOG_INFO("sorvane::indexer::prepared_commit", "committing {}", opstamp_);
  return writer_->s_->updater->schedule_commit(opstamp_, payload_).wait();
}

Result<uint64_t> IndexWriter::commit() {
  auto prepared = prepare_commit();
  if (!prepared) return fail(std::move(prepared).error());
  return std::move(*prepared).commit();
}

size_t IndexWriter::num_threads() const { return s_->num_threads; }
uint64_t IndexWriter::per_thread_budget() const { return s_->budget; }
const std::shared_ptr<SegmentUpdater>& IndexWriter::segment_updater() const { return s_->updater; }
const DeleteQueue& IndexWriter::delete_queue() const { return s_->delete_queue; }

}  // namespace sorvane
