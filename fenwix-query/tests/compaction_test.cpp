// Compaction: the planner's selection rules, the incremental merge's graph
// (every row reachable, rows in place), and a commit that lands during a
// compaction.
#include <atomic>
#include <deque>
#include <thread>

#include <gtest/gtest.h>

#include "fenwix/catalog/listing.h"
#include "fenwix/query/deletes/deletes.h"
#include "fenwix/query/maintenance/maintenance.h"
#include "table_fixture.h"

namespace fenwix::query::maintenance {
namespace {

using testing::Corpus;
using testing::FileKind;
using testing::TempDir;
using testing::TestTable;

constexpr std::uint64_t kMiB = 1 << 20;

catalog::DataFileEntry entry(std::string name, std::uint64_t size, bool indexed = true,
                             catalog::IndexStatus status = catalog::IndexStatus::Ready) {
  catalog::DataFileEntry e;
  e.file_path = std::move(name);
  e.file_size_in_bytes = size;
  e.record_count = 10;
  if (indexed) e.centroid_b64 = "AAAAAA==";
  e.index_status = status;
  return e;
}

std::vector<std::string> names(const std::vector<catalog::DataFileEntry>& plan) {
  std::vector<std::string> out;
  for (const auto& e : plan) out.push_back(e.file_path);
  return out;
}

TEST(CompactionPlanner, SelectionRules) {
  struct Case {
    const char* what;
    CompactionPlanner planner;
    std::vector<catalog::DataFileEntry> files;
    std::vector<std::string> plan;
  };
  std::vector<catalog::DataFileEntry> many;
  for (int i = 0; i < 25; ++i) many.push_back(entry(fmt::format("e{:02}", i), 100 - i));
  std::vector<std::string> smallest20;
  for (int i = 24; i >= 5; --i) smallest20.push_back(fmt::format("e{:02}", i));
  auto with_foreign = many;
  for (int i = 0; i < 3; ++i) with_foreign.push_back(entry(fmt::format("f{}", i), 5000 - i, false));
  std::vector<std::string> foreign_then_17 = {"f2", "f1", "f0"};
  for (int i = 24; i >= 8; --i) foreign_then_17.push_back(fmt::format("e{:02}", i));

  const std::vector<Case> cases = {
      {"the file above the target is left out, smallest first",
       {},
       {entry("c", 3 * kMiB), entry("a", kMiB), entry("big", 600 * kMiB), entry("d", 4 * kMiB),
        entry("b", 2 * kMiB)},
       {"a", "b", "c", "d"}},
      {"fewer than the minimum: nothing", {}, {entry("a", 1), entry("b", 2), entry("c", 3)}, {}},
      {"a foreign file alone, whatever its size",
       {},
       {entry("a", 1), entry("b", 2), entry("c", 3), entry("foreign", 2048 * kMiB, false)},
       {"foreign"}},
      {"equal sizes keep the listing order",
       {2, 536870912, 20},
       {entry("x", 7), entry("y", 7)},
       {"x", "y"}},
      {"a file of exactly the target size is not eligible",
       {2, 100, 20},
       {entry("a", 100), entry("b", 99), entry("c", 1)},
       {"c", "b"}},
      {"at most max_files_per_pass", {}, many, smallest20},
      {"foreign files first, then the smallest", {}, with_foreign, foreign_then_17},
      {"max_files_per_pass 0", {0, 536870912, 0}, {entry("a", 1)}, {}},
      {"a failed build counts as indexed",
       {2, 536870912, 20},
       {entry("a", 5, true, catalog::IndexStatus::Failed), entry("b", 4)},
       {"b", "a"}},
      {"a file whose index is being built is not merged",
       {2, 536870912, 20},
       {entry("a", 5, true, catalog::IndexStatus::Indexing), entry("b", 4), entry("c", 3)},
       {"c", "b"}},
  };
  for (const auto& c : cases) EXPECT_EQ(names(c.planner.plan(c.files)), c.plan) << c.what;
}

TEST(CompactionPlanner, PlansOnePartitionAndNeverMixesModelsOrColumns) {
  auto part = [](std::string name, std::uint64_t size, std::optional<std::string> value,
                 std::optional<std::string> model = std::nullopt) {
    auto e = entry(std::move(name), size);
    e.partition_value = std::move(value);
    e.embedding_model = std::move(model);
    return e;
  };
  CompactionPlanner p{2, 536870912, 20};
  // "a" has too few files; "b" is planned, without the file of another model.
  const std::vector<catalog::DataFileEntry> files = {
      part("a1", 1, "a"), part("b1", 2, "b"), part("b2", 1, "b"), part("b3", 3, "b", "other"),
      part("a2", 1, std::nullopt)};
  EXPECT_EQ(names(p.plan(files)), (std::vector<std::string>{"b2", "b1"}));

  auto multi = entry("m", 1);
  multi.extra_vector_indexes.push_back({"image", 4, 0, 0, std::nullopt, std::nullopt});
  EXPECT_EQ(names(p.plan(std::vector{entry("s", 2), multi, entry("t", 3)})),
            (std::vector<std::string>{"s", "t"}));

  auto broken = entry("broken", 1);
  broken.extension_error = "bad record";
  EXPECT_EQ(names(p.plan(std::vector{broken, entry("s", 2), entry("t", 3)})),
            (std::vector<std::string>{"s", "t"}));
}

TEST(FilesAfterCompaction, KeepsTheOthersInOrderAndAppendsTheMerged) {
  std::vector<catalog::DataFileEntry> current = {entry("A", 1), entry("B", 1), entry("C", 1),
                                                 entry("D", 1), entry("E", 1)};
  const std::vector<catalog::DataFileEntry> plan = {entry("A", 1), entry("C", 1)};
  EXPECT_EQ(names(files_after_compaction(current, plan, entry("M", 1))),
            (std::vector<std::string>{"B", "D", "E", "M"}));
}

// Nodes a walk over layer-0 links from the entry point reaches.
std::size_t reachable(const index::HnswIndex& g) {
  std::vector<bool> seen(g.size(), false);
  std::deque<std::size_t> todo;
  if (g.entry_point) {
    todo.push_back(*g.entry_point);
    seen[*g.entry_point] = true;
  }
  std::size_t n = 0;
  while (!todo.empty()) {
    const std::size_t v = todo.front();
    todo.pop_front();
    ++n;
    for (std::uint32_t u : g.neighbors.list(v, 0))
      if (!seen[u]) {
        seen[u] = true;
        todo.push_back(u);
      }
  }
  return n;
}

TEST(Compaction, IncrementalMergeKeepsRowsInPlaceAndEveryRowReachable) {
  TempDir dir;
  TestTable table(dir.path.string(), 24, core::Metric::DotProduct);
  Corpus corpus(24, 11);
  auto files = testing::clustered_files(corpus, 3, 1000, {FileKind::Hnsw});
  // The dominant file (60 %) first; the graph is extended by 2,000 rows.
  auto big = testing::clustered_files(corpus, 1, 3000, {FileKind::Hnsw});
  std::vector<testing::TestFile> all = {big[0], files[1], files[2]};
  table.append(all);

  CompactionOptions options;
  options.planner = {2, 536870912, 20};
  auto result = compact_and_commit(*table.catalog, table.store, table.ident, options);
  ASSERT_TRUE(result) << result.error().to_string();
  ASSERT_TRUE(result->merged);
  EXPECT_EQ(result->files_merged, 3u);
  EXPECT_EQ(result->merged->record_count, 5000u);

  auto listed = table.catalog->list_files(table.ident, std::nullopt).value();
  ASSERT_EQ(listed.size(), 1u);
  auto bytes = table.store->get(listed[0].file_path).value();
  auto pq = parquet::bytes_from_vector(std::vector<std::uint8_t>(bytes.data(), bytes.data() + bytes.size()));
  file::VectorFileReader reader(pq, "embedding", 24);
  auto graph = reader.load_hnsw();
  ASSERT_TRUE(graph) << graph.error().to_string();
  ASSERT_EQ(graph->size(), 5000u);
  EXPECT_EQ(reachable(*graph), 5000u);
  // Rows: the dominant file's, then the others' in plan order (smallest
  // file first, which depends on their graphs); node i is row i.
  auto stored = reader.read_vectors().value();
  std::vector<const testing::TestFile*> order = {&all[0], &all[1], &all[2]};
  auto at_3000 = stored.vectors[3000];
  if (std::vector<float>(at_3000.begin(), at_3000.end()) == all[2].vectors[0]) std::swap(order[1], order[2]);
  std::size_t row = 0;
  for (const auto* f : order)
    for (const auto& v : f->vectors) {
      auto got = stored.vectors[row];
      ASSERT_EQ(std::vector<float>(got.begin(), got.end()), v) << "row " << row;
      auto node = graph->vector(row);
      ASSERT_EQ(std::vector<float>(node.begin(), node.end()), v) << "node " << row;
      ++row;
    }
}

// A catalog through which another writer's append lands right before the
// compaction's first commit.
class RacingCatalog final : public catalog::CatalogProvider {
 public:
  RacingCatalog(std::shared_ptr<catalog::HadoopCatalog> inner, std::function<void()> race)
      : inner_(std::move(inner)), race_(std::move(race)) {}
  Status create_table(const catalog::TableIdent& i, const catalog::CreateTableRequest& r) const override {
    return inner_->create_table(i, r);
  }
  Result<catalog::LoadedTable> load_table(const catalog::TableIdent& i) const override { return inner_->load_table(i); }
  Result<std::int64_t> commit_snapshot(const catalog::TableIdent& i, catalog::SnapshotCommit&& c) const override {
    if (race_) std::exchange(race_, nullptr)();
    ++commits;
    return inner_->commit_snapshot(i, std::move(c));
  }
  Result<std::vector<catalog::DataFileEntry>> list_files(const catalog::TableIdent& i,
                                                         std::optional<std::int64_t> s) const override {
    return inner_->list_files(i, s);
  }
  Status drop_table(const catalog::TableIdent& i) const override { return inner_->drop_table(i); }
  bool reclaims_retired_files() const override { return true; }
  bool supports_deferred_writes() const override { return true; }
  Result<std::int32_t> evolve_schema(const catalog::TableIdent& i, catalog::SchemaChange&& c) const override {
    return inner_->evolve_schema(i, std::move(c));
  }
  Result<std::vector<catalog::EqualityDeleteFile>> list_equality_delete_files(
      const catalog::TableIdent& i, std::optional<std::int64_t> s) const override {
    return inner_->list_equality_delete_files(i, s);
  }
  mutable int commits = 0;

 private:
  std::shared_ptr<catalog::HadoopCatalog> inner_;
  mutable std::function<void()> race_;
};

TEST(Compaction, ACommitLandingDuringTheMergeIsKept) {
  TempDir dir;
  TestTable table(dir.path.string(), 8, core::Metric::Euclidean);
  Corpus corpus(8, 5);
  table.append(testing::clustered_files(corpus, 3, 50, {FileKind::Hnsw}));
  std::vector<std::string> late;
  RacingCatalog racing(table.catalog, [&] {
    late = table.append(testing::clustered_files(corpus, 1, 30, {FileKind::Hnsw}));
  });
  CompactionOptions options;
  options.planner = {2, 536870912, 20};
  auto result = compact_and_commit(racing, table.store, table.ident, options);
  ASSERT_TRUE(result) << result.error().to_string();
  ASSERT_TRUE(result->merged);
  EXPECT_EQ(racing.commits, 2);  // refused once, then based on the new snapshot

  auto listed = table.catalog->list_files(table.ident, std::nullopt).value();
  ASSERT_EQ(listed.size(), 2u);
  ASSERT_EQ(late.size(), 1u);
  EXPECT_TRUE(listed[0].file_path.ends_with(late[0].substr(late[0].rfind('/'))));
  std::uint64_t rows = 0;
  for (const auto& f : listed) rows += f.record_count;
  EXPECT_EQ(rows, 3u * 50 + 30);
}

TEST(Compaction, ARowDeletedDuringTheMergeStaysDeleted) {
  TempDir dir;
  TestTable table(dir.path.string(), 8, core::Metric::Euclidean);
  Corpus corpus(8, 6);
  const auto paths = table.append(testing::clustered_files(corpus, 3, 50, {FileKind::Hnsw}));
  RacingCatalog racing(table.catalog, [&] {
    const std::uint32_t rows[] = {7};
    auto st = deletes::delete_rows(*table.catalog, table.store, table.ident, paths[1], rows);
    ASSERT_TRUE(st) << st.error().to_string();
  });
  CompactionOptions options;
  options.planner = {2, 536870912, 20};
  auto result = compact_and_commit(racing, table.store, table.ident, options);
  ASSERT_TRUE(result) << result.error().to_string();
  ASSERT_TRUE(result->merged);
  // The first merge no longer matched the planned file: merged again.
  EXPECT_EQ(racing.commits, 2);
  EXPECT_EQ(result->merged->record_count, 149u);
  auto listed = table.catalog->list_files(table.ident, std::nullopt).value();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].record_count, 149u);
  // Only the committed merge stays in the data directory besides the inputs.
  std::size_t compacted = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir.path / "data"))
    compacted += e.path().filename().string().starts_with("compacted-");
  EXPECT_EQ(compacted, 1u);
}


// A store that answers every request after a fixed delay, as an object
// store does.
class SlowStore final : public store::Store {
 public:
  SlowStore(std::shared_ptr<store::Store> inner, std::chrono::microseconds delay)
      : inner_(std::move(inner)), delay_(delay) {}
  Result<bool> lock(std::string_view k) override { return wait(), inner_->lock(k); }
  Result<std::optional<store::FencingToken>> lock_with_lease(std::string_view k) override {
    return wait(), inner_->lock_with_lease(k);
  }
  Status unlock(std::string_view k) override { return wait(), inner_->unlock(k); }
  Status release_lease(std::string_view k, store::FencingToken t) override {
    return wait(), inner_->release_lease(k, t);
  }
  Result<bool> renew_lock(std::string_view k) override { return wait(), inner_->renew_lock(k); }
  Result<bool> renew_lease(std::string_view k, store::FencingToken t) override {
    return wait(), inner_->renew_lease(k, t);
  }
  Result<store::Bytes> get(std::string_view k) override { return wait(), inner_->get(k); }
  Result<store::Bytes> get_range(std::string_view k, std::uint64_t s, std::uint64_t e) override {
    return wait(), inner_->get_range(k, s, e);
  }
  Status put(std::string_view k, store::Bytes d) override { return wait(), inner_->put(k, std::move(d)); }
  Result<bool> put_if_absent(std::string_view k, store::Bytes d) override {
    return wait(), inner_->put_if_absent(k, std::move(d));
  }
  Result<std::vector<std::string>> list(std::string_view p) override { return wait(), inner_->list(p); }
  Result<std::uint64_t> size(std::string_view k) override { return wait(), inner_->size(k); }
  Result<bool> exists(std::string_view k) override { return wait(), inner_->exists(k); }
  Status delete_(std::string_view k) override { return wait(), inner_->delete_(k); }

 private:
  void wait() const { std::this_thread::sleep_for(delay_); }
  std::shared_ptr<store::Store> inner_;
  std::chrono::microseconds delay_;
};

// A compaction on a slow store against a writer that appends without
// pause: the compaction's retries wait a random, growing time and read only
// what the appends added, so it lands while the appends go on.
TEST(Compaction, LandsWhileAnotherWriterKeepsAppending) {
  TempDir dir;
  TestTable table(dir.path.string(), 8, core::Metric::Euclidean);
  Corpus corpus(8, 9);
  for (int i = 0; i < 40; ++i) table.append(testing::clustered_files(corpus, 1, 10, {FileKind::Hnsw}));
  auto slow = std::make_shared<SlowStore>(table.store, std::chrono::milliseconds(2));
  auto cat = catalog::HadoopCatalog::open(slow, table.warehouse);
  std::atomic<bool> stop{false};
  std::atomic<int> appended{0};
  Corpus late_rows(8, 10);
  std::thread appender([&] {
    while (!stop) {
      table.append(testing::clustered_files(late_rows, 1, 10, {FileKind::Hnsw}));
      ++appended;
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
  });
  CompactionOptions options;
  options.planner = {2, 536870912, 20};
  options.commit_timeout = std::chrono::seconds(120);
  auto result = compact_and_commit(*cat, slow, table.ident, options);
  const int during = appended.load();
  stop = true;
  appender.join();
  ASSERT_TRUE(result) << result.error().to_string();
  ASSERT_TRUE(result->merged);
  EXPECT_EQ(result->files_merged, 20u);
  EXPECT_GT(during, 0);
  auto listed = table.catalog->list_files(table.ident, std::nullopt).value();
  std::uint64_t rows = 0;
  for (const auto& f : listed) rows += f.record_count;
  EXPECT_EQ(rows, 10u * (40 + static_cast<std::uint64_t>(appended.load())));
  EXPECT_EQ(listed.size(), 40u - 20u + 1u + static_cast<std::size_t>(appended.load()));
}

}  // namespace
}  // namespace fenwix::query::maintenance
