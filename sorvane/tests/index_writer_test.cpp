// The index writer: thread and budget rules, the writer lock, opstamps of
// documents, segments and commits, a failing worker, and dropping the
// writer while it produces segments.
#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <string>
#include <thread>

#include "sorvane/index/index.h"
#include "sorvane/indexer/index_writer.h"
#include "schema_fixture.h"

namespace sorvane {
namespace {

Schema body_schema() {
  SchemaBuilder b;
  EXPECT_TRUE(b.add_field({"body", text_field(RecordOption::Position, true)}));
  return std::move(b).build();
}

Document doc(std::string text) {
  Document d;
  d.add_field_value(0, OwnedValue::str(std::move(text)));
  return d;
}

// Many distinct words, so a 15,000,000-byte worker flushes every few
// thousand documents.
Document wide_doc(std::mt19937_64& rng) {
  std::string text;
  for (int i = 0; i < 100; ++i) {
    text.push_back('w');
    text.append(std::to_string(rng() % 5'000'000));
    text.push_back(' ');
  }
  return doc(std::move(text));
}

TEST(IndexWriter, ThreadsAndBudgetFollowTheCpuCountAndTheBudget) {
  struct Case {
    size_t cpus;
    uint64_t budget;
    WriterThreads want;
  };
  for (const Case& c : std::initializer_list<Case>{
           {8, 14'999'999, {1, 14'999'999}},
           {8, 15'000'000, {1, 15'000'000}},
           {8, 60'000'000, {4, 15'000'000}},
           {16, 60'000'000, {4, 15'000'000}},
           {8, 119'999'999, {7, 17'142'857}},
           {2, 52'428'800, {2, 26'214'400}},
           {8, 52'428'800, {3, 17'476'266}},
           {32, 1'000'000'000, {8, 125'000'000}},
           {0, 40'000'000, {1, 40'000'000}},
       }) {
    EXPECT_EQ(compute_num_threads(c.cpus, c.budget), c.want) << c.cpus << " cpus, " << c.budget;
  }
  EXPECT_GE(available_cpus(), 1u);
}

TEST(IndexWriter, PerThreadBudgetBoundsAreCheckedAndFreeTheLock) {
  struct Case {
    uint64_t budget;
    const char* error;  // null: accepted
  };
  for (const Case& c : std::initializer_list<Case>{
           {14'999'999, "The memory arena in bytes per thread needs to be at least 15000000."},
           {15'000'000, nullptr},
           {4'293'967'294, nullptr},
           {4'293'967'295, "The memory arena in bytes per thread cannot exceed 4293967295"},
       }) {
    Index index = Index::create_in_ram(body_schema());
    {
      auto w = IndexWriter::create_with_cpus(index, c.budget, 1);
      if (!c.error) {
        ASSERT_TRUE(w) << w.error().to_string();
        EXPECT_EQ(w->num_threads(), 1u);
        EXPECT_EQ(w->per_thread_budget(), c.budget);
        continue;
      }
      ASSERT_FALSE(w);
      EXPECT_EQ(w.error().kind(), SorvaneError::Kind::InvalidArgument);
      EXPECT_EQ(*w.error().text(), c.error);
    }
    // The lock went with the refused writer.
    EXPECT_TRUE(IndexWriter::create_with_cpus(index, 15'000'000, 1)) << c.budget;
  }
}

TEST(IndexWriter, SecondWriterOnTheDirectoryGetsLockFailure) {
  Index index = Index::create_in_ram(body_schema());
  auto first = IndexWriter::create_with_cpus(index, 15'000'000, 1);
  ASSERT_TRUE(first);
  auto second = IndexWriter::create_with_cpus(index, 15'000'000, 1);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind(), SorvaneError::Kind::LockFailure);
  EXPECT_EQ(*second.error().lock_text(),
            "Failed to acquire index lock. If you are using a regular directory, this means there is already an "
            "`IndexWriter` working on this `Directory`, in this process or in a different process.");
}

TEST(IndexWriter, OpstampsOfDocumentsSegmentsAndCommits) {
  {
    // Nothing added: the commit still takes one opstamp.
    Index index = Index::create_in_ram(body_schema());
    auto w = IndexWriter::create_with_cpus(index, 30'000'000, 2);
    ASSERT_TRUE(w);
    EXPECT_EQ(w->commit().value(), 0u);
    auto meta = load_metas(index.directory(), index.inventory()).value();
    EXPECT_TRUE(meta.segments.empty());
    EXPECT_EQ(meta.opstamp, 0u);
    // The workers were restarted: the writer still indexes.
    EXPECT_EQ(w->add_document(doc("a b")).value(), 2u);  // the empty commit's merge evaluation took 1
    EXPECT_EQ(w->commit().value(), 4u);
  }
  // n documents flushed into k segments on one worker: the commit is n + k.
  Index index = Index::create_in_ram(body_schema());
  auto w = IndexWriter::create_with_cpus(index, 15'000'000, 1);
  ASSERT_TRUE(w);
  std::mt19937_64 rng(11);
  const uint64_t n = 1'500;
  for (uint64_t i = 0; i < n; ++i) ASSERT_EQ(w->add_document(wide_doc(rng)).value(), i);
  const uint64_t opstamp = w->commit().value();
  auto meta = load_metas(index.directory(), index.inventory()).value();
  const uint64_t k = meta.segments.size();
  ASSERT_GE(k, 2u) << "the corpus must overflow one worker's budget";
  EXPECT_LT(k, 8u);  // no merge
  EXPECT_EQ(opstamp, n + k);
  EXPECT_EQ(meta.opstamp, n + k);
  uint64_t docs = 0;
  for (const SegmentMeta& s : meta.segments) docs += s.max_doc();
  EXPECT_EQ(docs, n);
}

TEST(IndexWriter, FailedWorkerKillsAddsAndReportsItsErrorAtCommit) {
  Index index = Index::create_in_ram(body_schema());
  auto w = IndexWriter::create_with_cpus(index, 15'000'000, 1);
  ASSERT_TRUE(w);
  ASSERT_TRUE(w->add_document(doc("fine")));
  Document bad;
  bad.add_field_value(7, OwnedValue::str("no such field"));
  ASSERT_TRUE(w->add_document(std::move(bad)));
  // The worker dies asynchronously; adds fail from then on.
  Result<uint64_t> r;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while ((r = w->add_document(doc("more"))) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), SorvaneError::Kind::ErrorInThread);
  EXPECT_EQ(*r.error().text(),
            "An index writer was killed.. A worker thread encountered an error (io::Error most likely) or panicked.");
  auto c = w->commit();
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().kind(), SorvaneError::Kind::SchemaError);
  // Nothing of the failed segment was committed; later adds fail instead
  // of queueing for the lost worker.
  EXPECT_TRUE(load_metas(index.directory(), index.inventory()).value().segments.empty());
  EXPECT_FALSE(w->add_document(doc("after")));
  // The next commit brings the full set of workers back.
  EXPECT_TRUE(w->commit());
  ASSERT_TRUE(w->add_document(doc("again")));
  ASSERT_TRUE(w->commit());
  auto meta = load_metas(index.directory(), index.inventory()).value();
  ASSERT_EQ(meta.segments.size(), 1u);
  EXPECT_EQ(meta.segments[0].max_doc(), 1u);
}

TEST(IndexWriter, DropWhileProducingRegistersNothingAndFreesTheLock) {
  Index index = Index::create_in_ram(body_schema());
  {
    auto w = IndexWriter::create_with_cpus(index, 30'000'000, 2);
    ASSERT_TRUE(w);
    std::mt19937_64 rng(5);
    for (int i = 0; i < 3'000; ++i) ASSERT_TRUE(w->add_document(wide_doc(rng)));
  }
  EXPECT_TRUE(load_metas(index.directory(), index.inventory()).value().segments.empty());
  // No segment of the dropped writer is alive (nothing to keep from
  // garbage collection), and the lock is free.
  EXPECT_TRUE(index.inventory().all().empty());
  auto w = IndexWriter::create_with_cpus(index, 15'000'000, 1);
  ASSERT_TRUE(w);
  EXPECT_TRUE(w->commit());
}

}  // namespace
}  // namespace sorvane
