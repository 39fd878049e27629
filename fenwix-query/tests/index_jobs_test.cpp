// Job records, listing and the run-lock claim and fencing rules.
#include <atomic>

#include <gtest/gtest.h>

#include "common/json.h"
#include "fenwix/query/index_jobs/job_store.h"
#include "fenwix/store/local_store.h"
#include "fenwix/store/memory_object_client.h"
#include "fenwix/store/object_store_backend.h"
#include "table_fixture.h"

namespace fenwix::query::index_jobs {
namespace {

namespace st = core::index_job_status;
using testing::TempDir;

struct LocalJobs : ::testing::Test {
  TempDir dir;
  std::shared_ptr<store::Store> store = std::make_shared<store::LocalStore>(dir.path.string());
  catalog::TableIdent ident = catalog::TableIdent::new_("ns", "t");

  IndexJobHandle enqueue(std::string path = "data/part-a-00000.parquet") {
    auto h = enqueue_index_job(store, ident, std::move(path), core::IndexAlgorithm::Hnsw,
                               std::nullopt, std::nullopt);
    EXPECT_TRUE(h) << h.error().to_string();
    return *h;
  }
  void put_raw(const std::string& key, std::string text) {
    ASSERT_TRUE(store->put(key, store::Bytes::from_string(std::move(text))));
  }
  core::IndexJobRecord read(const IndexJobHandle& h) {
    auto r = read_index_job(h);
    EXPECT_TRUE(r) << r.error().to_string();
    return *r;
  }
};

TEST_F(LocalJobs, EnqueuedRecordHasEveryKeyInOrderAndCanonicalId) {
  core::IvfPqConfig cfg{70, 17, 96, 256, 25, true};
  core::VectorStoragePolicy policy;
  policy.column_name = "vec";
  policy.dim = 8;
  auto h = enqueue_index_job(store, ident, "data/f.parquet", core::IndexAlgorithm::IvfPq, cfg, policy);
  ASSERT_TRUE(h);
  EXPECT_TRUE(is_canonical_job_id(h->id));
  EXPECT_EQ(h->id[14], '4');
  const std::string text = store->get(job_record_key(h->id))->to_string();
  EXPECT_EQ(text.find(' '), std::string::npos);
  std::size_t at = 0;
  for (const char* k : {"id", "table", "file_path", "algorithm", "ivf_config", "status", "progress",
                        "attempts", "created_at", "updated_at", "error", "cancel_requested",
                        "multi_policies", "payload_path"}) {
    const auto p = text.find(fmt::format("\"{}\":", k), at);
    ASSERT_NE(p, std::string::npos) << k;
    at = p;
  }
  ASSERT_TRUE(common::json::parse(text));
  EXPECT_NE(text.find("\"table\":\"ns.t\""), std::string::npos);
  EXPECT_NE(text.find("\"algorithm\":\"ivf-pq\""), std::string::npos);
  EXPECT_NE(text.find("\"ivf_config\":{\"nlist\":70,\"nprobe\":17,\"pq_m\":96,\"pq_k\":256,"
                      "\"max_iter\":25,\"residual\":true}"),
            std::string::npos);
  EXPECT_NE(text.find("\"error\":null"), std::string::npos);
  EXPECT_NE(text.find("\"payload_path\":null"), std::string::npos);
  const auto r = read(*h);
  EXPECT_EQ(r.status, st::kQueued);
  ASSERT_TRUE(r.multi_policies);
  EXPECT_EQ(r.multi_policies->at(0).column_name, "vec");

  // A write stamps "updated_at" itself; the caller's record is untouched.
  auto old = r;
  old.updated_at = 5;
  ASSERT_TRUE(write_index_job(*h, old));
  EXPECT_GE(read(*h).updated_at, r.created_at);
  EXPECT_EQ(old.updated_at, 5u);
}

TEST_F(LocalJobs, IdsAreCanonical) {
  for (int i = 0; i < 200; ++i) EXPECT_TRUE(is_canonical_job_id(new_job_id()));
  for (const char* bad : {"", "0123", "00000000-0000-4000-8000-00000000000G",
                          "00000000-0000-4000-8000-00000000000A", "00000000-0000-1000-8000-000000000000",
                          "00000000-0000-4000-c000-000000000000", "00000000_0000-4000-8000-000000000000",
                          "../../../../etc/passwd-aaaaaaaaaaaaaa"})
    EXPECT_FALSE(is_canonical_job_id(bad)) << bad;
}

TEST_F(LocalJobs, ListingSkipsForeignAndBrokenObjectsAndSortsNewestFirst) {
  {
    auto empty = list_index_jobs(*store);
    ASSERT_TRUE(empty) << empty.error().to_string();
    EXPECT_TRUE(empty->empty());
  }
  auto a = enqueue();
  auto b = enqueue("data/b.parquet");
  auto c = enqueue("data/c.parquet");
  auto ra = read(a), rb = read(b), rc = read(c);
  ra.created_at = 100;
  rb.created_at = 200;
  rc.created_at = 100;  // ties keep listing order
  ASSERT_TRUE(write_index_job(a, ra));
  ASSERT_TRUE(write_index_job(b, rb));
  ASSERT_TRUE(write_index_job(c, rc));
  put_raw(job_run_lock_key(a.id), "lock");
  put_raw(job_cancel_key(a.id), "");
  put_raw(job_payload_key(a.id), "[[],[]]");
  put_raw("metadata/index-jobs/" + new_job_id() + ".json", "{not json");
  // Valid JSON, but keys taken from it would leave the table's folders.
  auto evil = ra;
  evil.id = new_job_id();
  evil.file_path = "data/../../other/x.parquet";
  put_raw(job_record_key(evil.id), evil.to_json());
  auto evil2 = ra;
  evil2.id = new_job_id();
  evil2.payload_path = "metadata/index-jobs/elsewhere.payload.json";
  put_raw(job_record_key(evil2.id), evil2.to_json());
  // A record stored under another id than its own.
  put_raw(job_record_key(new_job_id()), ra.to_json());

  auto list = list_index_jobs(*store);
  ASSERT_TRUE(list) << list.error().to_string();
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ(list->at(0).id, b.id);
  // a and c tie: whichever the listing gives first stays first.
  std::vector<std::string> keys = *store->list(kJobsPrefix);
  auto pos = [&](const std::string& id) {
    return std::find_if(keys.begin(), keys.end(), [&](auto& k) { return k.find(id + ".json") != std::string::npos; }) - keys.begin();
  };
  const bool a_first = pos(a.id) < pos(c.id);
  EXPECT_EQ(list->at(1).id, a_first ? a.id : c.id);
  EXPECT_EQ(list->at(2).id, a_first ? c.id : a.id);

  IndexJobHandle eh{evil.id, store};
  auto bad = read_index_job(eh);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), CoreError::Kind::Store);
}

TEST_F(LocalJobs, CancelRequestFromFlagOrMarker) {
  auto h = enqueue();
  EXPECT_FALSE(*is_index_job_cancel_requested(h));
  put_raw(job_cancel_key(h.id), "x");
  EXPECT_TRUE(*is_index_job_cancel_requested(h));
  auto g = enqueue("data/g.parquet");
  auto r = read(g);
  r.cancel_requested = true;
  ASSERT_TRUE(write_index_job(g, r));
  EXPECT_TRUE(*is_index_job_cancel_requested(g));
}

TEST_F(LocalJobs, ClaimMatrix) {
  struct Case {
    std::string_view status;
    std::uint32_t attempts;
    bool marker;
    bool claimed;
    std::string_view after_status;
    std::uint32_t after_attempts;
  };
  const Case cases[] = {
      {st::kQueued, 0, false, true, st::kRunning, 1},
      {st::kQueued, 2, false, true, st::kRunning, 3},
      {st::kQueued, 3, false, false, st::kQueued, 3},
      {st::kRunning, 1, false, true, st::kRunning, 2},  // left by a stopped worker
      {st::kFailed, 1, false, true, st::kRunning, 2},
      {st::kSucceeded, 1, false, false, st::kSucceeded, 1},
      {st::kCancelled, 0, false, false, st::kCancelled, 0},
      {st::kQueued, 0, true, false, st::kCancelled, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} attempts={} marker={}", c.status, c.attempts, c.marker));
    auto h = enqueue();
    auto r = read(h);
    r.status = std::string(c.status);
    r.attempts = c.attempts;
    r.error = "old";
    ASSERT_TRUE(write_index_job(h, r));
    if (c.marker) put_raw(job_cancel_key(h.id), "");
    auto claimed = claim_index_job(h);
    ASSERT_TRUE(claimed) << claimed.error().to_string();
    EXPECT_EQ(*claimed, c.claimed);
    const auto after = read(h);
    EXPECT_EQ(after.status, c.after_status);
    EXPECT_EQ(after.attempts, c.after_attempts);
    if (c.claimed) {
      EXPECT_FALSE(after.error);
      EXPECT_TRUE(h.token());
    } else {
      EXPECT_FALSE(h.token());  // released
    }
    if (c.marker) {
      EXPECT_TRUE(after.cancel_requested);
      EXPECT_EQ(after.error, "cancelled before execution");
    }
    ASSERT_TRUE(release_index_job_lock(h));
    ASSERT_TRUE(release_index_job_lock(h));  // a second release does nothing
  }
}

TEST_F(LocalJobs, FencedWritesNeedAToken) {
  auto h = enqueue();
  auto w = write_index_job_fenced(h, read(h));
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().to_string(), "store error: index job is not fenced");
}

TEST_F(LocalJobs, FailureRuleRequeuesOrFails) {
  struct Case {
    std::uint32_t attempts_before_claim;
    bool cancel;
    bool retry;
  };
  for (const Case c : {Case{0, false, true}, Case{1, false, true}, Case{2, false, false},
                       Case{0, true, false}}) {
    auto h = enqueue();
    auto r = read(h);
    r.attempts = c.attempts_before_claim;
    ASSERT_TRUE(write_index_job(h, r));
    ASSERT_TRUE(*claim_index_job(h));
    if (c.cancel) {
      auto rr = read(h);
      rr.cancel_requested = true;
      rr.progress = 40;
      ASSERT_TRUE(write_index_job(h, rr));
    }
    auto retry = record_index_job_failure(h, "boom");
    ASSERT_TRUE(retry) << retry.error().to_string();
    EXPECT_EQ(*retry, c.retry);
    const auto after = read(h);
    EXPECT_EQ(after.status, c.retry ? st::kQueued : st::kFailed);
    EXPECT_EQ(after.error, "boom");
    if (c.retry) {
      EXPECT_EQ(after.progress, 0);
    }
    ASSERT_TRUE(release_index_job_lock(h));
  }
}

// Two object-store "processes" over one bucket, with a shared wall clock.
struct ObjectJobs : ::testing::Test {
  std::shared_ptr<store::InMemoryObjectClient> client =
      std::make_shared<store::InMemoryObjectClient>("bkt", "s3");
  std::atomic<std::uint64_t> wall{1'700'000'000'000};
  std::atomic<std::uint64_t> mono_a{0}, mono_b{0};
  std::shared_ptr<store::Store> make(std::atomic<std::uint64_t>& mono) {
    client->set_clock([this] { return static_cast<std::int64_t>(wall.load()); });
    return std::make_shared<store::ObjectStoreBackend>(
        client, "tables/t",
        store::ObjectStoreBackend::Clocks{[this] { return wall.load(); }, [&mono] { return mono.load(); }});
  }
};

TEST_F(ObjectJobs, TakeoverAfterExpiryFencesTheOldOwner) {
  auto sa = make(mono_a);
  auto sb = make(mono_b);
  auto h = enqueue_index_job(sa, catalog::TableIdent::new_("ns", "t"), "data/f.parquet",
                             core::IndexAlgorithm::Hnsw, std::nullopt, std::nullopt);
  ASSERT_TRUE(h);
  IndexJobHandle ha = *h;
  IndexJobHandle hb{ha.id, sb};
  ASSERT_TRUE(*claim_index_job(ha));
  EXPECT_EQ(ha.token(), 1u);
  // While A's lease is live, B cannot claim and nothing is written.
  const auto before = *read_index_job(hb);
  EXPECT_FALSE(*claim_index_job(hb));
  EXPECT_EQ(read_index_job(hb)->attempts, before.attempts);

  // A stops renewing; after expiry B takes over with the next token.
  wall += store::kLeaseDurationMs + 1;
  mono_a += store::kLeaseDurationMs + 1;
  ASSERT_TRUE(*claim_index_job(hb));
  EXPECT_EQ(hb.token(), 2u);
  EXPECT_EQ(read_index_job(hb)->attempts, 2u);

  auto stale = write_index_job_fenced(ha, *read_index_job(ha));
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().to_string(), "store error: index job fencing token is no longer valid");
  auto fail_old = record_index_job_failure(ha, "late");
  ASSERT_FALSE(fail_old);
  EXPECT_EQ(read_index_job(hb)->status, st::kRunning);
  EXPECT_TRUE(write_index_job_fenced(hb, *read_index_job(hb)));

  // The heartbeat renews while the cell holds the token and ends when emptied.
  int sleeps = 0;
  std::stop_source stop;
  SleepFn sleep = [&](std::stop_token, std::chrono::nanoseconds d) {
    EXPECT_EQ(d, std::chrono::seconds(20));
    if (++sleeps == 3) {
      (void)release_index_job_lock(hb);
    }
    return true;
  };
  renew_index_job_lease(hb, stop.get_token(), std::chrono::seconds(20), sleep);
  EXPECT_EQ(sleeps, 3);
  // Released: the next claimant gets the following token.
  IndexJobHandle hc{ha.id, sa};
  ASSERT_TRUE(*claim_index_job(hc));
  EXPECT_EQ(hc.token(), 3u);
}

}  // namespace
}  // namespace fenwix::query::index_jobs
