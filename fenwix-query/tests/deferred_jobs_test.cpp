// Deferred writes and their background builds against the file-system
// catalog: publication, recovery after a stopped runtime, racing builders,
// the retry schedule and the shared IVF-PQ codebook.
#include <stdlib.h>

#include <chrono>
#include <cmath>
#include <atomic>
#include <filesystem>
#include <functional>
#include <future>
#include <random>
#include <thread>

#include <arrow/api.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "fenwix/catalog/hadoop_catalog.h"
#include "fenwix/catalog/manifest_cache.h"
#include "fenwix/file/reader.h"
#include "fenwix/query/deletes/deletes.h"
#include "fenwix/query/index_jobs/build.h"
#include "fenwix/query/search/search.h"
#include "fenwix/query/writer/table_writer.h"
#include "fenwix/store/counting_store.h"
#include "fenwix/store/local_store.h"

namespace fenwix::query {
namespace {

namespace fs = std::filesystem;
namespace st = core::index_job_status;
using namespace index_jobs;

struct Dir {
  std::string path;
  Dir() {
    std::string t = (fs::temp_directory_path() / "fenwix-jobs-XXXXXX").string();
    path = ::mkdtemp(t.data());
  }
  ~Dir() { fs::remove_all(path); }
};

std::shared_ptr<arrow::RecordBatch> rows(std::size_t n, std::int64_t first = 0) {
  arrow::Int64Builder ids;
  for (std::size_t i = 0; i < n; ++i) EXPECT_TRUE(ids.Append(first + static_cast<std::int64_t>(i)).ok());
  std::shared_ptr<arrow::Array> a;
  EXPECT_TRUE(ids.Finish(&a).ok());
  return arrow::RecordBatch::Make(arrow::schema({arrow::field("id", arrow::int64())}), a->length(), {a});
}

Vectors vectors(std::size_t n, std::uint32_t dim, unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> d(0.0f, 1.0f);
  Vectors v(n, std::vector<float>(dim));
  for (auto& x : v)
    for (auto& y : x) y = d(rng);
  return v;
}

struct DeferredTest : ::testing::Test {
  Dir dir;
  std::shared_ptr<store::LocalStore> store = std::make_shared<store::LocalStore>(dir.path);
  std::shared_ptr<catalog::HadoopCatalog> catalog = catalog::HadoopCatalog::open(store, dir.path);
  catalog::TableIdent ident{"default", "table"};

  static core::VectorStoragePolicy policy(std::uint32_t dim = 8) {
    return core::VectorStoragePolicy::new_("embedding", dim, Metric::Euclidean);
  }
  TableWriter open(core::VectorStoragePolicy p = policy()) {
    auto w = TableWriter::new_(std::move(p), ident, catalog, store, 2);
    EXPECT_TRUE(w) << w.error().to_string();
    return std::move(*w);
  }
  std::vector<core::IndexJobRecord> jobs() {
    auto l = list_index_jobs(*store);
    EXPECT_TRUE(l);
    return *l;
  }
  // Waits (on state, not on a guessed time) until every job is final.
  void wait_final() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(3);
    while (std::chrono::steady_clock::now() < deadline) {
      bool all = true;
      for (const auto& j : jobs())
        all = all && (j.status == st::kSucceeded || j.status == st::kFailed || j.status == st::kCancelled);
      if (all) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    FAIL() << "jobs did not finish";
  }
  // A committed deferred file whose build never ran, its job queued afresh:
  // the file's key and the job's id.
  std::pair<std::string, std::string> committed_unbuilt(std::size_t n, unsigned seed) {
    std::string path;
    {
      runtime::Runtime rt;
      auto w = open();
      EXPECT_TRUE(w.write_batch_auto_deferred(rt, *rows(n), vectors(n, 8, seed)));
      path = w.staged().at(0).file_path;
      rt.shutdown();
      EXPECT_TRUE(TableWriter::commit(std::move(w)));
    }
    auto rec = jobs().at(0);
    rec.status = std::string(st::kQueued);
    rec.attempts = 0;
    EXPECT_TRUE(write_index_job(IndexJobHandle{rec.id, store}, rec));
    return {path, rec.id};
  }
  std::vector<catalog::DataFileEntry> files() {
    auto f = catalog->list_files(ident, std::nullopt);
    EXPECT_TRUE(f) << f.error().to_string();
    return *f;
  }
  std::vector<std::pair<std::uint64_t, float>> top10(runtime::Runtime& rt,
                                                       const std::vector<float>& q) {
    search::SearchOptions o;
    o.top_k = 10;
    o.ef_search = 200;
    auto hits = search::search(rt, *catalog, store, ident, q, "embedding", 8, o);
    EXPECT_TRUE(hits) << hits.error().to_string();
    std::vector<std::pair<std::uint64_t, float>> out;
    for (const auto& h : *hits) out.emplace_back(h.row_id, h.distance);
    return out;
  }
};

// Opening a writer (its construction and job recovery) on a table with no
// job it could act on reads no manifest: it costs the same requests after
// 200 commits as after 2, in a process that has read none of them. A
// pending job of the table brings the file listing back.
TEST_F(DeferredTest, OpeningAWriterWithoutPendingJobsDoesNotGrowWithHistory) {
  auto counting = std::make_shared<store::CountingStore>(store);
  auto counted = catalog::HadoopCatalog::open(counting, dir.path);
  (void)open();
  const auto add = [&](int n) {
    catalog::SnapshotCommit c;
    const float centroid[8] = {};
    c.data_files = {catalog::DataFileEntry::indexed(fmt::format("data/f{}.parquet", n), 1, 10,
                                                    centroid, 1.0f, "embedding", 4, 4, 8, {})};
    c.snapshot_id = 1000 + n;
    ASSERT_TRUE(catalog->commit_snapshot(ident, std::move(c)));
  };
  // A finished job (of this table) and a queued one of another table.
  auto done = *enqueue_index_job(store, ident, "data/f0.parquet", core::IndexAlgorithm::Hnsw,
                                 std::nullopt, policy());
  auto rec = *read_index_job(done);
  rec.status = std::string(st::kSucceeded);
  ASSERT_TRUE(write_index_job(done, rec));
  ASSERT_TRUE(enqueue_index_job(store, catalog::TableIdent{"default", "other"}, "data/x.parquet",
                                core::IndexAlgorithm::Hnsw, std::nullopt, policy()));
  runtime::Runtime rt;
  rt.shutdown();  // nothing spawned may run
  const auto open_counted = [&] {
    catalog::clear_manifest_cache();
    counting->reset();
    auto w = TableWriter::new_(policy(), ident, counted, counting, 2);
    EXPECT_TRUE(w) << w.error().to_string();
    EXPECT_EQ(w->recover_index_jobs(rt), 0u);
    return counting->calls();
  };
  for (int i = 0; i < 2; ++i) add(i);
  const auto early = open_counted();
  for (int i = 2; i < 200; ++i) add(i);
  const auto late = open_counted();
  EXPECT_EQ(late.size(), early.size());
  for (const auto& c : late) EXPECT_FALSE(c.key.ends_with(".avro")) << c.op << " " << c.key;

  auto queued = *enqueue_index_job(store, ident, "data/f1.parquet", core::IndexAlgorithm::Hnsw,
                                   std::nullopt, policy());
  (void)queued;
  catalog::clear_manifest_cache();
  counting->reset();
  auto w = TableWriter::new_(policy(), ident, counted, counting, 2);
  ASSERT_TRUE(w);
  EXPECT_EQ(w->recover_index_jobs(rt), 1u);
  EXPECT_GT(counting->count("get", "-m0.avro"), 0u);
}

TEST(DeferredChoice, AutomaticBranchAndIvfPqSettings) {
  EXPECT_FALSE(deferred_takes_ivf_pq(4999, true, 64));
  EXPECT_TRUE(deferred_takes_ivf_pq(5000, true, 1));
  EXPECT_TRUE(deferred_takes_ivf_pq(5000, false, 9));
  EXPECT_FALSE(deferred_takes_ivf_pq(5000, false, 8));
  auto p = core::VectorStoragePolicy::new_("e", 1536, Metric::Cosine);
  EXPECT_EQ(deferred_ivf_pq_config(p, 5000), (core::IvfPqConfig{70, 17, 96, 256, 25, false}));
  p.dim = 10;  // cap 4: largest divisor of 10 not above 4
  EXPECT_EQ(deferred_ivf_pq_config(p, 100).pq_m, 2u);
  EXPECT_EQ(deferred_ivf_pq_config(p, 100).nlist, 16u);
  p.dim = 41;  // prime: only 1 divides it below the cap of 5
  EXPECT_EQ(deferred_ivf_pq_config(p, 2000000).pq_m, 1u);
  EXPECT_EQ(deferred_ivf_pq_config(p, 2000000).nlist, 1024u);
}

TEST_F(DeferredTest, RefusedWritesStoreNothing) {
  runtime::Runtime rt;
  auto w = open();
  auto bad = vectors(10, 8, 1);
  bad[3][2] = std::nanf("");
  auto r = w.write_batch_auto_deferred(rt, *rows(10), bad);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().to_string().find("non-finite"), std::string::npos);
  auto i8 = policy();
  i8.precision = core::Precision::I8;
  auto w8 = TableWriter::from_parts(catalog, store, i8, ident);
  auto r8 = w8.write_batch_auto_deferred(rt, *rows(10), vectors(10, 8, 1));
  ASSERT_FALSE(r8);
  EXPECT_NE(r8.error().to_string().find("i8"), std::string::npos);
  EXPECT_TRUE(w.staged().empty());
  EXPECT_TRUE(jobs().empty());
  EXPECT_TRUE(store->list("data")->empty());
}

// The writer's runtime stops before the build publishes (the process goes
// away); the table stays readable by exact scan; the next writer recovers
// the job and the same rows come back through the index.
TEST_F(DeferredTest, StoppedBuildIsRecoveredAndSearchesAgree) {
  const auto vs = vectors(400, 8, 7);
  std::string path;
  {
    runtime::Runtime rt;
    auto w = open();
    ASSERT_TRUE(w.write_batch_auto_deferred(rt, *rows(400), vs));
    path = w.staged().at(0).file_path;
    EXPECT_EQ(w.staged()[0].index_status, catalog::IndexStatus::Indexing);
    ASSERT_EQ(jobs().size(), 1u);
    EXPECT_EQ(jobs()[0].file_path, path);
    rt.shutdown();  // before the commit: the build cannot have published
    ASSERT_TRUE(TableWriter::commit(std::move(w)));
  }
  const auto listed = files();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].index_status, catalog::IndexStatus::Indexing);
  runtime::Runtime rt;
  const auto before = top10(rt, vs[5]);
  ASSERT_EQ(before.size(), 10u);
  EXPECT_EQ(before[0].first, 5u);
  const auto old_bytes = store->get(path)->to_string();

  auto w2 = open();
  EXPECT_EQ(w2.recover_index_jobs(rt), 1u);
  wait_final();
  const auto j = jobs().at(0);
  EXPECT_EQ(j.status, st::kSucceeded) << j.error.value_or("");
  EXPECT_EQ(j.progress, 100);
  const auto after_files = files();
  ASSERT_EQ(after_files.size(), 1u);
  const auto& e = after_files[0];
  EXPECT_EQ(e.index_status, catalog::IndexStatus::Ready);
  const std::string new_key = *data_key_of_entry(e.file_path);
  EXPECT_NE(new_key, path);  // a new object; the committed one is unchanged
  EXPECT_EQ(store->get(path)->to_string(), old_bytes);
  EXPECT_EQ(e.file_size_in_bytes, *store->size(new_key));
  EXPECT_EQ(e.record_count, 400u);
  auto nb = store->get(new_key);
  file::VectorFileReader reader(parquet::bytes_from_vector({nb->begin(), nb->end()}), "embedding", 8);
  EXPECT_TRUE(reader.load_index_checked());
  const auto s = *reader.footer_offset();
  EXPECT_EQ(*e.hnsw_offset, s + reader.section_header()->index_offset);
  const auto after = top10(rt, vs[5]);
  ASSERT_EQ(after.size(), before.size());
  for (std::size_t i = 0; i < after.size(); ++i) {
    EXPECT_EQ(after[i].first, before[i].first) << i;
    EXPECT_NEAR(after[i].second, before[i].second, 1e-4f);
  }
  // The older snapshot still lists the original object, which still reads.
  auto snaps = catalog->list_snapshots(ident);
  ASSERT_TRUE(snaps);
  EXPECT_EQ(snaps->size(), 2u);
}

TEST_F(DeferredTest, PublicationKeepsAConcurrentAppend) {
  runtime::Runtime rt;
  auto w = open();
  ASSERT_TRUE(w.write_batch_auto_deferred(rt, *rows(300), vectors(300, 8, 3)));
  ASSERT_TRUE(TableWriter::commit(std::move(w)));
  auto w2 = open();
  ASSERT_TRUE(w2.write_batch(rt, *rows(50, 1000), vectors(50, 8, 4)));
  ASSERT_TRUE(TableWriter::commit(std::move(w2)));
  wait_final();
  EXPECT_EQ(jobs().at(0).status, st::kSucceeded);
  const auto f = files();
  ASSERT_EQ(f.size(), 2u);
  for (const auto& e : f) EXPECT_EQ(e.index_status, catalog::IndexStatus::Ready) << e.file_path;
}

TEST_F(DeferredTest, TwoBuildersOfOneJobPublishOnce) {
  const auto [path, id] = committed_unbuilt(300, 9);
  // Two "processes": separate stores (separate run-lock descriptors) and runtimes.
  auto store2 = std::make_shared<store::LocalStore>(dir.path);
  auto catalog2 = catalog::HadoopCatalog::open(store2, dir.path);
  BuildInputs a{store, catalog, ident, path, core::IndexAlgorithm::Hnsw, policy(), {}, {}};
  BuildInputs b{store2, catalog2, ident, path, core::IndexAlgorithm::Hnsw, policy(), {}, {}};
  {
    runtime::Runtime r1, r2;
    auto t1 = spawn_index_build_task(r1, IndexJobHandle{id, store}, a);
    auto t2 = spawn_index_build_task(r2, IndexJobHandle{id, store2}, b);
    t1.wait();
    t2.wait();
  }
  const auto j = jobs().at(0);
  EXPECT_EQ(j.status, st::kSucceeded);
  EXPECT_EQ(j.attempts, 1u);  // exactly one of the two ran
  const auto f = files();
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(f[0].index_status, catalog::IndexStatus::Ready);
  std::size_t indexed = 0;
  const auto keys = *store->list("data");
  for (const auto& k : keys)
    indexed += k.find("-ix-") != std::string::npos ? 1 : 0;
  EXPECT_EQ(indexed, 1u);
  EXPECT_EQ(catalog->list_snapshots(ident)->size(), 2u);  // one publication commit
}

// A runtime that stops right after a publication commit landed leaves the
// record "running"; the next writer's recovery runs the job again, and that
// run finds the file already indexed: the job succeeds, with no second
// publication and no wait for an entry that is no longer listed.
TEST_F(DeferredTest, ARunStoppedAfterItsPublicationLandedIsFinishedByRecovery) {
  const auto [path, id] = committed_unbuilt(300, 5);
  {
    runtime::Runtime rt;
    JobTiming timing;
    // The first wait after a publication commit is 10 ms: the runtime stops there.
    timing.sleep = [&rt](std::stop_token s, std::chrono::nanoseconds d) {
      if (d == std::chrono::milliseconds(10)) {
        rt.request_stop();
        return false;
      }
      return runtime::sleep_for(std::move(s), d);
    };
    BuildInputs in{store, catalog, ident, path, core::IndexAlgorithm::Hnsw, policy(), {}, {}};
    spawn_index_build_task(rt, IndexJobHandle{id, store}, in, timing).wait();
  }
  ASSERT_EQ(jobs().at(0).status, st::kRunning);
  const auto published = files();
  ASSERT_EQ(published.size(), 1u);
  ASSERT_EQ(published[0].index_status, catalog::IndexStatus::Ready);

  {
    runtime::Runtime rt;
    JobTiming fast;  // a run that waited for the entry would fail at once
    fast.listing_poll = std::chrono::milliseconds(1);
    fast.listing_passes = 3;
    fast.sleep = [](std::stop_token s, std::chrono::nanoseconds) { return !s.stop_requested(); };
    auto spawned = recover_index_jobs(rt, policy(), ident, store, catalog, fast);
    ASSERT_TRUE(spawned) << spawned.error().to_string();
    EXPECT_EQ(*spawned, 1u);
    wait_final();
  }
  const auto j = jobs().at(0);
  EXPECT_EQ(j.status, st::kSucceeded) << j.error.value_or("");
  EXPECT_EQ(j.attempts, 2u);
  const auto after = files();
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0].file_path, published[0].file_path);
  EXPECT_EQ(after[0].index_status, catalog::IndexStatus::Ready);
  EXPECT_EQ(catalog->list_snapshots(ident)->size(), 2u);  // one publication commit
}

TEST_F(DeferredTest, MissingFileRetriesOnScheduleThenFailsTheEntry) {
  const auto [path, id] = committed_unbuilt(50, 1);
  IndexJobHandle h{id, store};
  ASSERT_TRUE(store->delete_(path));

  std::vector<std::chrono::nanoseconds> sleeps;
  JobTiming timing;
  timing.sleep = [&](std::stop_token s, std::chrono::nanoseconds d) {
    if (d >= std::chrono::seconds(1)) sleeps.push_back(d);
    return !s.stop_requested();
  };
  runtime::Runtime rt;
  run_index_build_task(rt, h, BuildInputs{store, catalog, ident, path, core::IndexAlgorithm::Hnsw, policy(), {}, {}},
                       std::stop_token{}, timing);
  const auto r = *read_index_job(h);
  EXPECT_EQ(r.status, st::kFailed);
  EXPECT_EQ(r.attempts, 3u);
  EXPECT_EQ(sleeps, (std::vector<std::chrono::nanoseconds>{std::chrono::seconds(2), std::chrono::seconds(4)}));
  const auto f = files();
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(f[0].index_status, catalog::IndexStatus::Failed);
  EXPECT_TRUE(f[0].index_error);
}

// A cancel request made while the build waits for the commit ends the job
// cancelled, also when the commit lands before the build looks at the
// table again (nothing is then published).
TEST_F(DeferredTest, CancelWhileWaitingForTheCommitEndsCancelled) {
  for (const bool commit_lands : {false, true}) {
    std::optional<TableWriter> w(open());
    std::string path;
    {
      runtime::Runtime wrt;
      ASSERT_TRUE(w->write_batch_auto_deferred(wrt, *rows(50), vectors(50, 8, 1)));
      path = w->staged()[0].file_path;
      wrt.shutdown();  // not committed yet: the build waits for the listing
    }
    core::IndexJobRecord job;
    for (const auto& j : jobs())
      if (j.file_path == path) job = j;
    job.status = std::string(st::kQueued);
    job.attempts = 0;
    IndexJobHandle h{job.id, store};
    ASSERT_TRUE(write_index_job(h, job));
    JobTiming timing;
    timing.sleep = [&](std::stop_token, std::chrono::nanoseconds d) {
      if (d == timing.listing_poll) {
        EXPECT_TRUE(store->put(job_cancel_key(h.id), store::Bytes::copy("")));
        if (commit_lands && w) {
          EXPECT_TRUE(TableWriter::commit(std::move(*w)));
        }
        w.reset();
      }
      return true;
    };
    runtime::Runtime rt;
    run_index_build_task(rt, h, BuildInputs{store, catalog, ident, path, core::IndexAlgorithm::Hnsw, policy(), {}, {}},
                         std::stop_token{}, timing);
    const auto r = *read_index_job(h);
    EXPECT_EQ(r.status, st::kCancelled) << commit_lands;
    EXPECT_EQ(r.error, "invalid argument: index job cancellation requested");
    EXPECT_TRUE(r.cancel_requested);
    EXPECT_EQ(r.attempts, 1u);
  }
  EXPECT_EQ(files().at(0).index_status, catalog::IndexStatus::Indexing);  // nothing published
}

// A build whose writer commits late: with the wait cut short by the timing
// hook, the job gives up (three runs) before the file is listed. Returns
// the job's handle; the writer still holds the staged entry.
IndexJobHandle give_up_before_commit(DeferredTest& t, TableWriter& w, std::string& path) {
  {
    runtime::Runtime wrt;
    EXPECT_TRUE(w.write_batch_auto_deferred(wrt, *rows(60), vectors(60, 8, 5)));
    path = w.staged().back().file_path;
    wrt.shutdown();  // its own task waits the full minute; this run stands in for it
  }
  core::IndexJobRecord job;
  for (const auto& j : t.jobs())
    if (j.file_path == path) job = j;
  job.status = std::string(st::kQueued);
  job.attempts = 0;
  IndexJobHandle h{job.id, t.store};
  EXPECT_TRUE(write_index_job(h, job));
  JobTiming timing;
  timing.listing_passes = 2;
  timing.sleep = [](std::stop_token, std::chrono::nanoseconds) { return true; };
  runtime::Runtime rt;
  run_index_build_task(rt, h, BuildInputs{t.store, t.catalog, t.ident, path, core::IndexAlgorithm::Hnsw,
                                          DeferredTest::policy(), {}, {}},
                       std::stop_token{}, timing);
  const auto r = *read_index_job(h);
  EXPECT_EQ(r.status, st::kFailed);
  EXPECT_EQ(r.attempts, 3u);
  EXPECT_NE(r.error.value_or("").find("no snapshot committed"), std::string::npos);
  return h;
}

// The file ends indexed however late the commit comes: the committing
// writer queues the given-up job again, and so does the next writer's
// recovery for a commit made without a runtime to run it on.
TEST_F(DeferredTest, ABuildThatGaveUpBeforeALateCommitIsQueuedAgain) {
  runtime::Runtime rt;
  std::string first, second;
  auto w = open();
  const IndexJobHandle h1 = give_up_before_commit(*this, w, first);
  ASSERT_TRUE(TableWriter::commit(std::move(w), rt));
  wait_final();
  EXPECT_EQ(read_index_job(h1)->status, st::kSucceeded);
  auto w2 = open();
  const IndexJobHandle h2 = give_up_before_commit(*this, w2, second);
  ASSERT_TRUE(TableWriter::commit(std::move(w2)));
  auto w3 = open();
  EXPECT_EQ(w3.recover_index_jobs(rt), 1u);
  wait_final();
  EXPECT_EQ(read_index_job(h2)->status, st::kSucceeded);
  const auto f = files();
  ASSERT_EQ(f.size(), 2u);
  for (const auto& e : f) EXPECT_EQ(e.index_status, catalog::IndexStatus::Ready) << e.file_path;
}

// A row named by a hit taken before the build published (the Parquet-only
// file's path) is deleted in the indexed file that replaced it.
TEST_F(DeferredTest, DeleteByThePathBeforePublicationReachesTheIndexedFile) {
  const auto vs = vectors(100, 8, 11);
  {
    runtime::Runtime wrt;
    auto w = *TableWriter::new_(policy(), ident, catalog, store, 3);
    ASSERT_TRUE(w.write_batch_auto_deferred(wrt, *rows(100), vs));
    wrt.shutdown();
    ASSERT_TRUE(TableWriter::commit(std::move(w)));
  }
  const std::string old_path = files().at(0).file_path;
  runtime::Runtime rt;
  auto w2 = open();
  EXPECT_EQ(w2.recover_index_jobs(rt), 1u);
  wait_final();
  ASSERT_EQ(files().at(0).index_status, catalog::IndexStatus::Ready);
  ASSERT_NE(files().at(0).file_path, old_path);
  ASSERT_TRUE(deletes::delete_rows(*catalog, store, ident, old_path, std::vector<std::uint32_t>{3}));
  const auto f = files().at(0);
  ASSERT_TRUE(f.deletion_vector);
  EXPECT_EQ(f.deletion_vector->cardinality, 1);
  for (const auto& [row, d] : top10(rt, vs[3])) EXPECT_NE(row, 3u);
  // A path that is no file of the table is still refused.
  EXPECT_FALSE(deletes::delete_rows(*catalog, store, ident, old_path + ".x", std::vector<std::uint32_t>{1}));
}

TEST_F(DeferredTest, RecoveryTable) {
  auto make = [&](std::string_view status, std::uint32_t attempts, bool marker,
                  std::string table = "default.table") {
    auto h = *enqueue_index_job(store, catalog::TableIdent{"default", "x"}, "data/f.parquet",
                                core::IndexAlgorithm::Hnsw, std::nullopt, policy());
    auto r = *read_index_job(h);
    r.table = std::move(table);
    r.status = std::string(status);
    r.attempts = attempts;
    EXPECT_TRUE(write_index_job(h, r));
    if (marker) {
      EXPECT_TRUE(store->put(job_cancel_key(h.id), store::Bytes::copy("")));
    }
    return h;
  };
  auto ivf_no_cfg = make(st::kQueued, 0, false);
  {
    auto r = *read_index_job(ivf_no_cfg);
    r.algorithm = core::IndexAlgorithm::IvfPq;
    ASSERT_TRUE(write_index_job(ivf_no_cfg, r));
  }
  const auto run3 = make(st::kRunning, 3, false);
  const auto run2 = make(st::kRunning, 2, false);
  const auto run_cancel = make(st::kRunning, 1, true);
  const auto queued = make(st::kQueued, 0, false);
  const auto done = make(st::kSucceeded, 1, false);
  const auto other = make(st::kQueued, 0, false, "default.other");
  // A live owner holds this one: recovery leaves it alone.
  const auto held = make(st::kRunning, 1, false);
  auto other_process = std::make_shared<store::LocalStore>(dir.path);
  ASSERT_TRUE(*other_process->lock_with_lease(job_run_lock_key(held.id)));
  (void)open();  // the table exists, no files

  runtime::Runtime rt;
  rt.shutdown();  // spawned builds never run: only recovery's own writes show
  auto n = recover_index_jobs(rt, policy(), ident, store, catalog);
  ASSERT_TRUE(n) << n.error().to_string();
  EXPECT_EQ(*n, 2u);  // run2 and queued
  auto rec = [&](const IndexJobHandle& h) { return *read_index_job(h); };
  EXPECT_EQ(rec(run3).status, st::kFailed);
  EXPECT_EQ(rec(run3).error, "worker stopped after the retry limit was reached");
  EXPECT_EQ(rec(run2).status, st::kQueued);
  EXPECT_EQ(rec(run2).attempts, 2u);
  EXPECT_EQ(rec(run2).error, "worker recovered after process restart");
  EXPECT_EQ(rec(run_cancel).status, st::kCancelled);
  EXPECT_TRUE(rec(run_cancel).cancel_requested);
  EXPECT_EQ(rec(queued).status, st::kQueued);
  EXPECT_EQ(rec(done).status, st::kSucceeded);
  EXPECT_EQ(rec(other).error, std::nullopt);
  EXPECT_EQ(rec(held).status, st::kRunning);
  EXPECT_EQ(rec(ivf_no_cfg).status, st::kQueued);
  EXPECT_EQ(rec(ivf_no_cfg).error, "recovered IVF-PQ job has no configuration");
  // An unreadable record does not stop recovery.
  ASSERT_TRUE(store->put(job_record_key(new_job_id()), store::Bytes::copy("{")));
  EXPECT_TRUE(recover_index_jobs(rt, policy(), ident, store, catalog));
}

// A store that runs a hook once before the first run-lock attempt.
class LockHookStore final : public store::Store {
 public:
  std::atomic<int> renewals{0};
  LockHookStore(std::shared_ptr<store::Store> inner, std::function<void()> hook)
      : inner_(std::move(inner)), hook_(std::move(hook)) {}
  Result<bool> lock(std::string_view k) override {
    if (k.ends_with(".run.lock") && hook_) std::exchange(hook_, nullptr)();
    return inner_->lock(k);
  }
  Status unlock(std::string_view k) override { return inner_->unlock(k); }
  Result<bool> renew_lock(std::string_view k) override { return inner_->renew_lock(k); }
  Result<bool> renew_lease(std::string_view k, store::FencingToken t) override {
    ++renewals;
    return inner_->renew_lease(k, t);
  }
  Result<store::Bytes> get(std::string_view k) override { return inner_->get(k); }
  Result<store::Bytes> get_range(std::string_view k, std::uint64_t s, std::uint64_t e) override {
    return inner_->get_range(k, s, e);
  }
  Status put(std::string_view k, store::Bytes d) override { return inner_->put(k, std::move(d)); }
  Result<bool> put_if_absent(std::string_view k, store::Bytes d) override {
    return inner_->put_if_absent(k, std::move(d));
  }
  Result<std::vector<std::string>> list(std::string_view p) override { return inner_->list(p); }
  Result<std::uint64_t> size(std::string_view k) override { return inner_->size(k); }
  Result<bool> exists(std::string_view k) override { return inner_->exists(k); }
  Status delete_(std::string_view k) override { return inner_->delete_(k); }

 private:
  std::shared_ptr<store::Store> inner_;
  std::function<void()> hook_;
};

// The owner of a "running" job finishes between recovery's read of the
// record and its lock: recovery must not settle (and rebuild) a job that
// has succeeded meanwhile.
TEST_F(DeferredTest, RecoveryDecidesOnTheRecordReadUnderTheLock) {
  auto h = *enqueue_index_job(store, ident, "data/f.parquet", core::IndexAlgorithm::Hnsw,
                              std::nullopt, policy());
  auto r = *read_index_job(h);
  r.status = std::string(st::kRunning);
  r.attempts = 1;
  ASSERT_TRUE(write_index_job(h, r));
  (void)open();
  auto hooked = std::make_shared<LockHookStore>(store, [&] {
    auto done = *read_index_job(h);
    done.status = std::string(st::kSucceeded);
    done.progress = 100;
    EXPECT_TRUE(write_index_job(h, done));
  });
  runtime::Runtime rt;
  rt.shutdown();
  auto n = recover_index_jobs(rt, policy(), ident, hooked, catalog);
  ASSERT_TRUE(n) << n.error().to_string();
  EXPECT_EQ(*n, 0u);
  const auto after = *read_index_job(h);
  EXPECT_EQ(after.status, st::kSucceeded);
  EXPECT_EQ(after.error, std::nullopt);
}

// The heartbeat renews the lease while the build waits and never after the
// task has released it.
TEST_F(DeferredTest, HeartbeatRenewsDuringTheBuildAndStopsWithIt) {
  std::string path;
  {
    runtime::Runtime wrt;
    wrt.shutdown();
    auto w = open();
    ASSERT_TRUE(w.write_batch_auto_deferred(wrt, *rows(50), vectors(50, 8, 1)));
    path = w.staged()[0].file_path;  // never committed: the build waits for the listing
  }
  auto counting = std::make_shared<LockHookStore>(store, nullptr);
  IndexJobHandle h{jobs().at(0).id, counting};
  JobTiming timing;
  timing.heartbeat = std::chrono::milliseconds(5);
  timing.listing_poll = std::chrono::milliseconds(20);
  timing.listing_passes = 15;
  timing.sleep = [](std::stop_token s, std::chrono::nanoseconds d) {  // no back-off between runs
    return d >= std::chrono::seconds(1) ? !s.stop_requested() : runtime::sleep_for(s, d);
  };
  runtime::Runtime rt;
  run_index_build_task(rt, h, BuildInputs{counting, catalog, ident, path, core::IndexAlgorithm::Hnsw, policy(), {}, {}},
                       std::stop_token{}, timing);
  EXPECT_GE(counting->renewals.load(), 3);
  const int at_end = counting->renewals.load();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(counting->renewals.load(), at_end);
  EXPECT_EQ(read_index_job(h)->status, st::kFailed);  // never committed: three runs time out
}

// A runtime stopping while the file write waits on the blocking pool: the
// task ends at once (record left "running", run lock released, nothing
// published); the write later finishes on its own copies; recovery builds it.
TEST_F(DeferredTest, StopWhileTheWriteIsOnTheBlockingPool) {
  const auto vs = vectors(200, 8, 5);
  std::string path;
  {
    runtime::Runtime wrt;
    wrt.shutdown();
    auto w = open();
    ASSERT_TRUE(w.write_batch_auto_deferred(wrt, *rows(200), vs));
    path = w.staged()[0].file_path;
    ASSERT_TRUE(TableWriter::commit(std::move(w)));
  }
  const std::string id = jobs().at(0).id;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  {
    runtime::Runtime rt(runtime::RuntimeOptions{0, 1});
    rt.blocking().post([released] { released.wait(); });  // holds the only blocking thread
    spawn_index_build_task(rt, IndexJobHandle{id, store},
                           BuildInputs{store, catalog, ident, path, core::IndexAlgorithm::Hnsw, policy(), {}, {}});
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (read_index_job(IndexJobHandle{id, store})->progress < 10 &&
           std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(read_index_job(IndexJobHandle{id, store})->progress, 10);  // the write is queued
    rt.request_stop();
    while (rt.running_background_tasks() > 0 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(rt.running_background_tasks(), 0u);
    const auto r = *read_index_job(IndexJobHandle{id, store});
    EXPECT_EQ(r.status, st::kRunning);
    auto other = std::make_shared<store::LocalStore>(dir.path);
    auto lock = other->lock(job_run_lock_key(id));
    ASSERT_TRUE(lock);
    EXPECT_TRUE(*lock);  // released
    ASSERT_TRUE(other->unlock(job_run_lock_key(id)));
    release.set_value();  // the queued write runs during shutdown, its result dropped
  }
  EXPECT_EQ(files().at(0).index_status, catalog::IndexStatus::Indexing);
  runtime::Runtime rt;
  auto w2 = open();
  EXPECT_EQ(w2.recover_index_jobs(rt), 1u);
  wait_final();
  EXPECT_EQ(jobs().at(0).status, st::kSucceeded) << jobs().at(0).error.value_or("");
  EXPECT_EQ(files().at(0).index_status, catalog::IndexStatus::Ready);
}

TEST_F(DeferredTest, IvfPqJobsOfOneWriterShareOneCodebook) {
  auto p = policy(16);
  const core::IvfPqConfig cfg{16, 4, 4, 16, 5, false};
  {
    runtime::Runtime rt;
    auto w = open(p);
    ASSERT_TRUE(w.write_batch_ivf_pq_deferred(rt, *rows(400), cfg, vectors(400, 16, 1)));
    ASSERT_TRUE(w.write_batch_ivf_pq_deferred(rt, *rows(400, 400), cfg, vectors(400, 16, 2)));
    ASSERT_TRUE(w.write_batch_ivf_pq_deferred(rt, *rows(400, 800), cfg, vectors(400, 16, 3)));
    ASSERT_TRUE(TableWriter::commit(std::move(w)));
    wait_final();
  }
  const auto f = files();
  ASSERT_EQ(f.size(), 3u);
  std::vector<index::IvfPqIndex> idx;
  for (const auto& e : f) {
    EXPECT_EQ(e.index_status, catalog::IndexStatus::Ready) << e.file_path;
    auto b = store->get(*data_key_of_entry(e.file_path));
    file::VectorFileReader r(parquet::bytes_from_vector({b->begin(), b->end()}), "embedding", 16);
    auto loaded = r.load_column_index("embedding");
    ASSERT_TRUE(loaded) << loaded.error().to_string();
    ASSERT_TRUE(std::holds_alternative<index::IvfPqIndex>(*loaded));
    idx.push_back(std::get<index::IvfPqIndex>(std::move(*loaded)));
  }
  for (std::size_t i = 1; i < idx.size(); ++i)
    EXPECT_EQ(idx[i].coarse_centroids, idx[0].coarse_centroids);
  for (const auto& j : jobs()) EXPECT_EQ(j.status, st::kSucceeded) << j.error.value_or("");
}

// The first IVF-PQ job's training fails: it goes through the failure path
// and leaves the shared codebook empty, so the next job trains again.
TEST_F(DeferredTest, AFailedTrainingLeavesTheCodebookForTheNextJob) {
  auto p = policy(16);
  const core::IvfPqConfig good{16, 4, 4, 16, 5, false};
  std::vector<std::string> paths;
  {
    runtime::Runtime rt;
    rt.shutdown();  // the writer's own builds never start
    auto w = open(p);
    ASSERT_TRUE(w.write_batch_ivf_pq_deferred(rt, *rows(300), good, vectors(300, 16, 1)));
    ASSERT_TRUE(w.write_batch_ivf_pq_deferred(rt, *rows(300, 300), good, vectors(300, 16, 2)));
    for (const auto& e : w.staged()) paths.push_back(e.file_path);
    ASSERT_TRUE(TableWriter::commit(std::move(w)));
  }
  auto job_of = [&](const std::string& path) {
    for (const auto& j : jobs())
      if (j.file_path == path) return IndexJobHandle{j.id, store};
    ADD_FAILURE() << "no job for " << path;
    return IndexJobHandle{};
  };
  JobTiming timing;
  timing.sleep = [](std::stop_token s, std::chrono::nanoseconds) { return !s.stop_requested(); };
  auto cell = std::make_shared<SharedIvfPqCodebook>();
  runtime::Runtime rt;
  auto bad = good;
  bad.nlist = 0;  // training refuses it
  const IndexJobHandle first = job_of(paths[0]);
  run_index_build_task(rt, first,
                       BuildInputs{store, catalog, ident, paths[0], core::IndexAlgorithm::IvfPq, p, bad, cell},
                       std::stop_token{}, timing);
  const auto r1 = *read_index_job(first);
  EXPECT_EQ(r1.status, st::kFailed);
  EXPECT_EQ(r1.attempts, 3u);
  EXPECT_NE(r1.error.value_or("").find("nlist must be at least 1"), std::string::npos) << *r1.error;
  EXPECT_EQ(cell->get(), nullptr);

  const IndexJobHandle second = job_of(paths[1]);
  run_index_build_task(rt, second,
                       BuildInputs{store, catalog, ident, paths[1], core::IndexAlgorithm::IvfPq, p, good, cell},
                       std::stop_token{}, timing);
  const auto r2 = *read_index_job(second);
  EXPECT_EQ(r2.status, st::kSucceeded) << r2.error.value_or("");
  EXPECT_EQ(r2.attempts, 1u);
  ASSERT_NE(cell->get(), nullptr);
  EXPECT_EQ((*cell->get())->nlist, 16u);
  for (const auto& e : files())
    EXPECT_EQ(e.index_status, entry_names_key(e.file_path, paths[0]) ? catalog::IndexStatus::Failed
                                                                     : catalog::IndexStatus::Ready)
        << e.file_path;
}

TEST(JobPayload, RoundTripAndRefusals) {
  JobPayload p;
  p.policies = {core::VectorStoragePolicy::new_("a", 2, Metric::Cosine),
                core::VectorStoragePolicy::new_("b", 1, Metric::Euclidean)};
  p.vectors = {{{0.1f, -3.4028235e38f}, {1e-45f, 7.0f}}, {{0.3f}, {2.5f}}};
  auto text = encode_job_payload(p);
  ASSERT_TRUE(text) << text.error().to_string();
  auto back = decode_job_payload(" " + *text + "\n");
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(back->vectors, p.vectors);  // bit-exact floats
  EXPECT_EQ(back->policies[1].column_name, "b");
  auto nan = p;
  nan.vectors[1][0][0] = std::nanf("");
  EXPECT_FALSE(encode_job_payload(nan));
  const std::string pol = text->substr(1, text->find("],[[") - 0);  // "[policies]"
  for (const std::string& bad :
       {std::string("[]"), "[" + pol + "]", "[" + pol + ",[[[0.1,1]],[[1]]],1]",
        "[" + pol + ",[[[0.1]],[[1]]]]", "[" + pol + ",[[[0.1,1,2]],[[1]]]]",
        "[" + pol + ",[[[0.1,null]],[[1]]]]", "[" + pol + ",[[[0.1,1]]]]", *text + "x"}) {
    auto d = decode_job_payload(bad);
    ASSERT_FALSE(d) << bad;
    EXPECT_EQ(d.error().kind(), CoreError::Kind::Store) << bad;
  }
}

TEST_F(DeferredTest, MultiColumnJobBuildsEveryColumnAndRecoversFromItsPayload) {
  auto text_p = core::VectorStoragePolicy::new_("embedding", 8, Metric::Euclidean);
  auto image_p = core::VectorStoragePolicy::new_("image", 4, Metric::Cosine);
  std::vector<ColumnWrite> cols{{text_p, vectors(300, 8, 1)}, {image_p, vectors(300, 4, 2)}};
  std::string path;
  {
    runtime::Runtime rt;
    auto w = open(text_p);
    ASSERT_TRUE(w.write_batch_multi_deferred(rt, *rows(300), {}).error().to_string().find(
                    "requires at least one column") != std::string::npos);
    ASSERT_TRUE(w.write_batch_multi_deferred(rt, *rows(300), cols));
    const auto& e = w.staged().at(0);
    path = e.file_path;
    ASSERT_EQ(e.extra_vector_indexes.size(), 1u);
    EXPECT_EQ(e.extra_vector_indexes[0].column, "image");
    EXPECT_EQ(e.extra_vector_indexes[0].hnsw_offset, 0u);
    rt.shutdown();  // the build must come from the payload
    ASSERT_TRUE(TableWriter::commit(std::move(w)));
  }
  const auto j = jobs().at(0);
  EXPECT_EQ(j.algorithm, core::IndexAlgorithm::MultiHnsw);
  ASSERT_EQ(j.payload_path, job_payload_key(j.id));
  auto payload = decode_job_payload(store->get(*j.payload_path)->view());
  ASSERT_TRUE(payload);
  EXPECT_EQ(payload->vectors[1], cols[1].vectors);
  {
    auto b = store->get(path);
    file::VectorFileReader r(parquet::bytes_from_vector({b->begin(), b->end()}), "image", 4);
    EXPECT_FALSE(r.has_column_footer_offset("image"));
  }
  runtime::Runtime rt;
  auto w2 = open(text_p);
  EXPECT_EQ(w2.recover_index_jobs(rt), 1u);
  wait_final();
  EXPECT_EQ(jobs().at(0).status, st::kSucceeded) << jobs().at(0).error.value_or("");
  const auto f = files();
  ASSERT_EQ(f.size(), 1u);
  const auto& e = f[0];
  EXPECT_EQ(e.index_status, catalog::IndexStatus::Ready);
  auto b = store->get(*data_key_of_entry(e.file_path));
  auto bytes = parquet::bytes_from_vector({b->begin(), b->end()});
  file::VectorFileReader primary(bytes, "embedding", 8);
  EXPECT_EQ(*e.hnsw_offset, *primary.footer_offset() + primary.section_header()->index_offset);
  file::VectorFileReader image(bytes, "image", 4);
  ASSERT_EQ(e.extra_vector_indexes.size(), 1u);
  EXPECT_EQ(e.extra_vector_indexes[0].hnsw_offset,
            *image.column_footer_offset("image") + image.column_section_header("image")->index_offset);
  EXPECT_EQ(e.extra_vector_indexes[0].hnsw_len, image.column_section_header("image")->index_len);
  EXPECT_TRUE(image.load_column_index("image"));
}

}  // namespace
}  // namespace fenwix::query
