// Index readers: the first searcher, reload on commit, manual reload, and
// a failed reload that keeps the old searcher.
#include <gtest/gtest.h>

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>

#include "common/log.h"
#include "query_fixture.h"
#include "sorvane/reader/index_reader.h"

namespace sorvane {
namespace {

using testing::QueryFixture;

uint64_t hits(const Searcher& s, std::string_view word) { return s.search(*testing::term(word), Count()).value(); }

// Polls until the reader's current searcher has `segments` segments (a
// reload runs on the directory's callback thread). The generation counts
// searchers made, and a searcher is made before it becomes current, so it
// is no signal that the current one has changed.
bool wait_for_segments(const IndexReader& r, size_t segments) {
  for (int i = 0; i < 2000 && r.searcher()->segment_readers().size() < segments; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return r.searcher()->segment_readers().size() >= segments;
}

TEST(IndexReader, OnCommitSeesNewCommitsOldSearchersKeepTheirHits) {
  QueryFixture fx;
  fx.add_segment({{"apple pie", ""}, {"apple", ""}});
  fx.commit();
  auto reader = IndexReaderBuilder(fx.index()).build();
  ASSERT_TRUE(reader) << reader.error().to_string();
  auto manual = IndexReaderBuilder(fx.index()).reload_policy(ReloadPolicy::Manual).build().value();
  auto before = reader->searcher();
  EXPECT_EQ(hits(*before, "apple"), 2u);

  fx.add_segment({{"apple tart", ""}});
  fx.commit();
  ASSERT_TRUE(wait_for_segments(*reader, 2));
  EXPECT_GE(reader->generation(), 2u);
  EXPECT_EQ(hits(*reader->searcher(), "apple"), 3u);
  EXPECT_EQ(reader->searcher()->segment_readers().size(), 2u);
  EXPECT_EQ(hits(*before, "apple"), 2u);

  // A manual reader moves only when asked.
  EXPECT_EQ(manual.generation(), 1u);
  EXPECT_EQ(hits(*manual.searcher(), "apple"), 2u);
  ASSERT_TRUE(manual.reload());
  EXPECT_EQ(hits(*manual.searcher(), "apple"), 3u);

  // Searches run on the index's executor unless the reader names one.
  Index pooled = fx.index();
  ASSERT_TRUE(pooled.set_multithread_executor(2));
  EXPECT_FALSE(pooled.set_multithread_executor(0));
  auto on_pool = IndexReaderBuilder(pooled).reload_policy(ReloadPolicy::Manual).build().value();
  EXPECT_EQ(hits(*on_pool.searcher(), "apple"), 3u);
  EXPECT_FALSE(on_pool.searcher()->executor().is_single_thread());
  EXPECT_TRUE(manual.searcher()->executor().is_single_thread());
  EXPECT_TRUE(fx.index().search_executor()->is_single_thread());
}

TEST(IndexReader, FailedReloadLogsOnceAndKeepsTheSearcher) {
  QueryFixture fx;
  fx.add_segment({{"pear", ""}});
  fx.commit();
  auto reader = IndexReaderBuilder(fx.index()).build().value();
  auto before = reader.searcher();
  common::log::CaptureSink sink;
  // meta.json naming a segment whose files do not exist.
  IndexMeta meta;
  meta.schema = fx.index().schema();
  meta.segments = {fx.index().inventory().track(InnerSegmentMeta::make(SegmentId::from_bytes({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}), 1, std::nullopt, false))};
  ASSERT_TRUE(save_metas(meta, fx.index().directory()));
  bool logged = false;
  for (int i = 0; i < 1000 && !logged; ++i) {
    logged = sink.contains(common::log::Level::Error, "Error while loading searcher after commit was detected. ");
    if (!logged) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(logged);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  size_t n = 0;
  for (const auto& e : sink.events())
    if (e.target == "sorvane::reader") ++n;
  EXPECT_EQ(n, 1u);
  EXPECT_EQ(reader.searcher(), before);
  EXPECT_EQ(hits(*reader.searcher(), "pear"), 1u);
  EXPECT_FALSE(reader.reload());
}

}  // namespace
}  // namespace sorvane

namespace sorvane {
namespace {

struct CountingWarmer final : Warmer {
  std::vector<uint64_t> warmed;
  std::vector<std::vector<uint64_t>> collected;
  Result<void> warm(const Searcher& s) override {
    warmed.push_back(s.generation()->generation_id);
    return {};
  }
  void garbage_collect(const std::vector<std::shared_ptr<const SearcherGeneration>>& live) override {
    std::vector<uint64_t> ids;
    for (const auto& g : live) ids.push_back(g->generation_id);
    collected.push_back(ids);
  }
};

size_t threads_named(std::string_view name) {
  size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(e.path() / "comm");
    std::string s;
    std::getline(comm, s);
    n += s == name;
  }
  return n;
}

TEST(Warming, WarmersRunCollectDeadGenerationsAndTheCollectorEndsWithItsState) {
  QueryFixture fx;
  fx.add_segment({{"plum", ""}});
  fx.commit();
  auto warmer = std::make_shared<CountingWarmer>();
  {
    auto reader = IndexReaderBuilder(fx.index()).reload_policy(ReloadPolicy::Manual).warmers({warmer}).build().value();
    EXPECT_EQ(warmer->warmed, (std::vector<uint64_t>{1}));
    EXPECT_TRUE(reader.warming_state()->collector_started());
    EXPECT_EQ(threads_named("sorvane-warm-gc"), 1u);

    // Generation 1 dies with its searcher once 2 is current.
    ASSERT_TRUE(reader.reload());
    EXPECT_EQ(warmer->warmed, (std::vector<uint64_t>{1, 2}));
    reader.warming_state()->collect();
    EXPECT_EQ(warmer->collected, (std::vector<std::vector<uint64_t>>{{2}}));
    // Warmed {2, 3}, both live: nothing to collect.
    auto held = reader.searcher();
    ASSERT_TRUE(reader.reload());
    reader.warming_state()->collect();
    EXPECT_EQ(warmer->collected.size(), 1u);
    held.reset();
    reader.warming_state()->collect();
    EXPECT_EQ(warmer->collected.back(), (std::vector<uint64_t>{3}));
  }
  // Dropping the reader wakes the collector, which ends.
  for (int i = 0; i < 400 && threads_named("sorvane-warm-gc") > 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(threads_named("sorvane-warm-gc"), 0u);

  // No live warmer: no collector.
  auto none = IndexReaderBuilder(fx.index()).reload_policy(ReloadPolicy::Manual).build().value();
  EXPECT_FALSE(none.warming_state()->collector_started());
}

// Waits (up to a long limit, so that a serial run fails instead of
// hanging) until `peers` warmers are inside warm() at the same time.
struct MeetingWarmer final : Warmer {
  struct Meeting {
    std::mutex mu;
    std::condition_variable cv;
    size_t inside = 0;
  };
  MeetingWarmer(std::shared_ptr<Meeting> m, size_t peers, std::optional<std::string> error = std::nullopt)
      : meeting(std::move(m)), peers(peers), error(std::move(error)) {}
  std::shared_ptr<Meeting> meeting;
  size_t peers;
  std::optional<std::string> error;
  bool met = false;
  std::string thread;
  Result<void> warm(const Searcher&) override {
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    thread = name;
    std::unique_lock lock(meeting->mu);
    ++meeting->inside;
    meeting->cv.notify_all();
    met = meeting->cv.wait_for(lock, std::chrono::seconds(30), [&] { return meeting->inside >= peers; });
    if (error) return fail(SorvaneError::internal_error(*error));
    return {};
  }
  void garbage_collect(const std::vector<std::shared_ptr<const SearcherGeneration>>&) override {}
};

TEST(Warming, SeveralThreadsWarmAtOnceOnTheNamedPool) {
  QueryFixture fx;
  fx.add_segment({{"plum", ""}});
  fx.commit();
  auto meeting = std::make_shared<MeetingWarmer::Meeting>();
  auto a = std::make_shared<MeetingWarmer>(meeting, 2), b = std::make_shared<MeetingWarmer>(meeting, 2);
  auto reader = IndexReaderBuilder(fx.index())
                    .reload_policy(ReloadPolicy::Manual)
                    .warmers({a, b})
                    .num_warming_threads(2)
                    .build();
  ASSERT_TRUE(reader) << reader.error().to_string();
  EXPECT_TRUE(a->met && b->met);
  // Both were inside at once, so on two threads: at least one of them
  // from the pool (the thread making the searcher may take the other task).
  EXPECT_TRUE(a->thread.starts_with("sorvane-warm-") || b->thread.starts_with("sorvane-warm-"))
      << a->thread << " " << b->thread;
  EXPECT_NE(a->thread, "sorvane-warm-gc");
  EXPECT_NE(b->thread, "sorvane-warm-gc");

  // Both fail: the error of the first warmer in order, whichever ended first.
  auto again = std::make_shared<MeetingWarmer::Meeting>();
  auto c = std::make_shared<MeetingWarmer>(again, 2, "first"), d = std::make_shared<MeetingWarmer>(again, 2, "second");
  auto failed =
      IndexReaderBuilder(fx.index()).reload_policy(ReloadPolicy::Manual).warmers({c, d}).num_warming_threads(2).build();
  ASSERT_FALSE(failed);
  EXPECT_EQ(*failed.error().text(), "first");

  auto zero = IndexReaderBuilder(fx.index()).reload_policy(ReloadPolicy::Manual).num_warming_threads(0).build();
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().kind(), SorvaneError::Kind::InvalidArgument);
}

}  // namespace
}  // namespace sorvane
