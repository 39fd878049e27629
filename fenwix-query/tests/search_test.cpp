#include <algorithm>
#include <atomic>
#include <fstream>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "common/log.h"
#include "fenwix/query/deletes/deletes.h"
#include "fenwix/query/search/search.h"
#include "fenwix/query/writer/table_writer.h"
#include "fenwix/vec/distance.h"
#include "table_fixture.h"

namespace {

using namespace fenwix;
using namespace fenwix::query::testing;
namespace search = fenwix::query::search;
namespace deletes = fenwix::query::deletes;

struct Row {
  std::string file;
  std::uint64_t row;
  bool operator<(const Row& o) const { return std::tie(file, row) < std::tie(o.file, o.row); }
};

// Brute force over the live rows of every file.
std::set<Row> brute_force(const std::vector<std::string>& paths, const std::vector<TestFile>& files,
                          std::span<const float> q, std::size_t k, core::Metric metric,
                          const std::function<bool(std::size_t, std::uint64_t)>& live = {}) {
  std::vector<std::pair<float, Row>> all;
  for (std::size_t f = 0; f < files.size(); ++f)
    for (std::size_t r = 0; r < files[f].vectors.size(); ++r)
      if (!live || live(f, r)) all.push_back({vec::metric_distance(metric, q, files[f].vectors[r]), {paths[f], r}});
  std::sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::set<Row> out;
  for (std::size_t i = 0; i < std::min(k, all.size()); ++i) out.insert(all[i].second);
  return out;
}

double overlap(const std::vector<search::SearchHit>& hits, const std::set<Row>& truth) {
  std::size_t n = 0;
  for (const auto& h : hits) n += truth.contains({h.file, h.row_id});
  return truth.empty() ? 1.0 : static_cast<double>(n) / static_cast<double>(truth.size());
}

class SearchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    search::clear_search_cache();
    search::set_disk_cache(std::nullopt, 0);  // only the test of the disk cache uses one
  }
  TempDir dir;
  runtime::Runtime rt;
};

TEST_F(SearchTest, RecallAgainstBruteForceOverMixedFiles) {
  for (auto metric : {core::Metric::Cosine, core::Metric::Euclidean}) {
    TempDir d;
    TestTable t(d.path.string(), 32, metric);
    Corpus corpus(32, 11);
    auto files = clustered_files(corpus, 20, 300, {FileKind::Hnsw, FileKind::IvfPq, FileKind::NoSection});
    auto paths = t.append(files);
    double total = 0;
    const int queries = 40;
    for (int i = 0; i < queries; ++i) {
      auto q = corpus.draw(static_cast<std::size_t>(i));
      search::SearchOptions o;
      auto hits = search::search(rt, *t.catalog, t.store, t.ident, q, "embedding", 32, o);
      ASSERT_TRUE(hits) << hits.error().to_string();
      ASSERT_EQ(hits->size(), 10u);
      for (std::size_t j = 1; j < hits->size(); ++j) EXPECT_LE((*hits)[j - 1].distance, (*hits)[j].distance);
      total += overlap(*hits, brute_force(paths, files, q, 10, metric));
    }
    EXPECT_GE(total / queries, 0.95) << "metric " << static_cast<int>(metric);
  }
}

// A merged graph is searched as widely as its inputs were together, so
// compaction keeps recall; files up to 50,000 rows keep the width of 50.
TEST(DefaultEfSearch, FollowsTheRowsOfTheGraph) {
  const std::pair<std::uint64_t, std::uint64_t> cases[] = {
      {0, 50},        {1, 50},          {50000, 50},        {50001, 100},
      {100000, 100},  {250000, 250},    {1000000, 1000},    {UINT64_MAX, 18446744073709600}};
  for (auto [rows, ef] : cases) EXPECT_EQ(search::default_ef_search(rows), ef) << rows;
  std::uint64_t last = 0;
  for (std::uint64_t rows = 0; rows <= 2000000; rows += 7919) {
    EXPECT_GE(search::default_ef_search(rows), last) << rows;
    last = search::default_ef_search(rows);
  }
}

TEST_F(SearchTest, ArgumentChecksComeBeforeStorage) {
  TestTable t(dir.path.string(), 8, core::Metric::Cosine);
  std::vector<float> q(8, 0.5f);
  search::SearchOptions o;
  o.top_k = 100001;
  auto r = search::search(rt, *t.catalog, t.store, t.ident, q, "embedding", 8, o);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "invalid argument: top_k 100001 exceeds maximum supported value (100000)");
  o.top_k = 100000;
  EXPECT_TRUE(search::search(rt, *t.catalog, t.store, t.ident, q, "embedding", 8, o));  // no snapshot: empty
  o.top_k = 10;
  q[3] = NAN;
  r = search::search(rt, *t.catalog, t.store, t.ident, q, "embedding", 8, o);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), CoreError::Kind::InvalidArgument);
  q[3] = 0.5f;
  o.rerank_factor = UINT64_MAX / 2;
  r = search::search(rt, *t.catalog, t.store, t.ident, q, "embedding", 8, o);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().to_string().find("overflows"), std::string::npos);
}

TEST_F(SearchTest, DimensionMismatchNamesTheTableDimension) {
  TestTable t(dir.path.string(), 8, core::Metric::Cosine);
  std::vector<float> q(4, 0.5f);
  auto r = search::search(rt, *t.catalog, t.store, t.ident, q, "embedding", 4, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(),
            "embedding model mismatch: table uses 'dim=8' (dim=8), batch uses 'query dim=4' (dim=4)");
}

// On a store that cannot map (an object store), a search that needs only
// the index reads the section where the file's entry places it: one ranged
// read, and no size request, since the entry records the file's size.
TEST_F(SearchTest, FastPathReadsTheSectionInOneRangeWithoutASizeRequest) {
  // 450 rows: built serially (a deterministic graph) and large enough that
  // the index section lies before the 64 KiB tail.
  TestTable t(dir.path.string(), 64, core::Metric::Euclidean);
  Corpus corpus(64, 3);
  auto files = clustered_files(corpus, 1, 450, {FileKind::Hnsw});
  auto paths = t.append(files);
  auto rec = std::make_shared<RecordingStore>(t.store);
  std::shared_ptr<store::Store> s = rec;
  auto q = corpus.draw(1);
  search::set_search_cache_capacity(0);
  auto hits = search::search(rt, *t.catalog, s, t.ident, q, "embedding", 64, {});
  ASSERT_TRUE(hits);
  EXPECT_EQ(rec->sizes.load(), 0);
  EXPECT_EQ(rec->ranges.load(), 1);
  EXPECT_EQ(rec->gets.load(), 0);
  const auto truth = brute_force(paths, files, q, 10, core::Metric::Euclidean);
  const double plain = overlap(*hits, truth);
  EXPECT_GE(plain, 0.8);

  // With the cache on, a second search reads nothing from the data file.
  search::set_search_cache_capacity(std::uint64_t{1} << 30);
  ASSERT_TRUE(search::search(rt, *t.catalog, s, t.ident, q, "embedding", 64, {}));
  rec->sizes = 0, rec->ranges = 0, rec->gets = 0;
  auto again = search::search(rt, *t.catalog, s, t.ident, q, "embedding", 64, {});
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *hits);
  EXPECT_EQ(rec->sizes + rec->ranges + rec->gets, 0);

  // A rerank needs the rows: the whole file is read once and every distance
  // is the exact one.
  search::clear_search_cache();
  rec->sizes = 0, rec->ranges = 0, rec->gets = 0;
  search::SearchOptions o;
  o.rerank_factor = 4;
  auto exact = search::search(rt, *t.catalog, s, t.ident, q, "embedding", 64, o);
  ASSERT_TRUE(exact);
  EXPECT_EQ(rec->gets.load(), 1);
  ASSERT_EQ(exact->size(), 10u);
  for (const auto& h : *exact)
    EXPECT_EQ(h.distance, vec::metric_distance(core::Metric::Euclidean, q, files[0].vectors[h.row_id]));
  EXPECT_GE(overlap(*exact, truth), plain);

  // An entry that does not place its section, or places it wrongly: the
  // footer is read (the tail, then the header and the blob before it), and
  // the answer is the same.
  const auto original = t.catalog->list_files(t.ident, std::nullopt).value();
  for (const auto offset : {std::optional<std::uint64_t>(), std::optional(*original[0].hnsw_offset + 8)}) {
    auto listed = original;
    listed[0].hnsw_offset = offset;
    t.replace(listed);
    search::clear_search_cache();
    rec->reset();
    auto read = search::search(rt, *t.catalog, s, t.ident, q, "embedding", 64, {});
    ASSERT_TRUE(read) << read.error().to_string();
    EXPECT_EQ(*read, *hits);
    EXPECT_EQ(rec->sizes.load(), 0);
    EXPECT_EQ(rec->ranges.load(), offset ? 4 : 3);
    EXPECT_EQ(rec->gets.load(), 0);
  }
}

// A cache budget below the table's index sections: local files are searched
// from maps of their sections, and the cache keeps the decoded links (and
// f16 copies only where they fit beside them), so no file is read twice and
// every answer is the one of a cache that holds everything. Sections read
// into memory without any cache give the same answers.
TEST_F(SearchTest, ABudgetBelowTheIndexSectionsReadsEachLocalFileOnce) {
  for (auto precision : {core::Precision::F32, core::Precision::F16}) {
    TempDir d;
    // 256-d: the vectors make most of a section, as they do for embeddings.
    TestTable t(d.path.string(), 256, core::Metric::Cosine, precision);
    Corpus corpus(256, 17);
    auto files = clustered_files(corpus, 6, 600, {FileKind::Hnsw});
    t.append(files);
    std::uint64_t sections = 0;
    const auto listed = t.catalog->list_files(t.ident, std::nullopt).value();
    for (const auto& e : listed) sections += *e.hnsw_len;
    std::vector<std::vector<float>> queries;
    for (int i = 0; i < 100; ++i) queries.push_back(corpus.draw(static_cast<std::size_t>(i)));

    auto run = [&](std::uint64_t budget, RecordingStore& rec) {
      search::clear_search_cache();
      search::set_search_cache_capacity(budget);
      std::shared_ptr<store::Store> s(std::shared_ptr<store::Store>{}, &rec);
      std::vector<std::vector<search::SearchHit>> out;
      for (const auto& q : queries) {
        auto hits = search::search(rt, *t.catalog, s, t.ident, q, "embedding", 256, {});
        EXPECT_TRUE(hits) << hits.error().to_string();
        out.push_back(hits.value_or(std::vector<search::SearchHit>{}));
      }
      return out;
    };
    RecordingStore all(t.store), small(t.store), unmapped(t.store);
    all.mapping = small.mapping = true;
    const auto want = run(std::uint64_t{1} << 30, all);
    EXPECT_EQ(run(0, unmapped), want);
    const auto got = run(sections * 2 / 5, small);
    EXPECT_EQ(got, want);
    const auto reads = small.data_reads();
    EXPECT_EQ(reads.size(), files.size());
    for (const auto& [key, n] : reads) EXPECT_EQ(n, 1) << key;
    EXPECT_LE(search::search_cache_bytes(), sections * 2 / 5);
  }
  search::set_search_cache_capacity(std::uint64_t{2} << 30);
}

// A search after an append (on a store that cannot map): the files the
// cache holds are searched while the new ones are read, only the new ones
// are read, and the answer is the one a search with an empty cache gives.
TEST_F(SearchTest, ASearchAfterAnAppendReadsOnlyTheNewFiles) {
  TestTable t(dir.path.string(), 32, core::Metric::Euclidean);
  Corpus corpus(32, 9);
  const auto files = clustered_files(corpus, 6, 200, {FileKind::Hnsw});
  auto paths = t.append({files.begin(), files.begin() + 4});
  auto rec = std::make_shared<RecordingStore>(t.store);
  std::shared_ptr<store::Store> s = rec;
  const auto q = corpus.draw(5);
  ASSERT_TRUE(search::search(rt, *t.catalog, s, t.ident, q, "embedding", 32, {}));
  const auto added = t.append({files.begin() + 4, files.end()});
  paths.insert(paths.end(), added.begin(), added.end());
  rec->reset();
  auto after = search::search(rt, *t.catalog, s, t.ident, q, "embedding", 32, {});
  ASSERT_TRUE(after) << after.error().to_string();
  const auto reads = rec->data_reads();
  ASSERT_EQ(reads.size(), added.size());
  for (const auto& [key, n] : reads) {
    EXPECT_EQ(n, 1) << key;
    EXPECT_TRUE(std::any_of(added.begin(), added.end(), [&](const auto& p) {
      return key.ends_with(p.substr(p.rfind('/')));
    })) << key;
  }
  search::clear_search_cache();
  auto cold = search::search(rt, *t.catalog, s, t.ident, q, "embedding", 32, {});
  ASSERT_TRUE(cold);
  EXPECT_EQ(*after, *cold);
  EXPECT_GE(overlap(*after, brute_force(paths, files, q, 10, core::Metric::Euclidean)), 0.8);
}

// A store that cannot map (an object store): the first search reads each
// section once and keeps it in the disk cache; later searches, also with an
// empty search cache (another process), read nothing. A damaged entry is
// read again; the budget bounds the folder.
TEST_F(SearchTest, ObjectStoreSectionsComeFromTheDiskCacheAfterTheirFirstRead) {
  TempDir cache;
  TestTable t(dir.path.string(), 32, core::Metric::Euclidean);
  Corpus corpus(32, 8);
  auto files = clustered_files(corpus, 3, 300, {FileKind::Hnsw});
  t.append(files);
  auto rec = std::make_shared<RecordingStore>(t.store);
  std::shared_ptr<store::Store> s = rec;
  search::set_disk_cache(cache.path.string(), std::uint64_t{1} << 30);
  const auto q = corpus.draw(4);
  auto searched = [&] {
    search::clear_search_cache();
    rec->reset();
    auto hits = search::search(rt, *t.catalog, s, t.ident, q, "embedding", 32, {});
    EXPECT_TRUE(hits) << hits.error().to_string();
    return hits.value_or(std::vector<search::SearchHit>{});
  };
  auto entries = [&] {
    std::vector<std::filesystem::path> out;
    for (const auto& e : std::filesystem::directory_iterator(cache.path))
      if (e.path().extension() == ".section") out.push_back(e.path());
    return out;
  };
  const auto first = searched();
  ASSERT_EQ(first.size(), 10u);
  EXPECT_EQ(rec->ranges.load(), 3);
  ASSERT_EQ(entries().size(), 3u);
  EXPECT_EQ(searched(), first);
  EXPECT_EQ(rec->ranges + rec->sizes + rec->gets, 0);

  const auto damaged = entries()[1];
  {
    std::fstream f(damaged, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(-40, std::ios::end);
    f.put('\x7f');
  }
  EXPECT_EQ(searched(), first);
  EXPECT_EQ(rec->ranges.load(), 1);
  EXPECT_EQ(searched(), first);
  EXPECT_EQ(rec->ranges.load(), 0);

  // Room for one entry: the folder keeps the newest alone.
  const auto one = std::filesystem::file_size(entries()[0]);
  for (const auto& e : entries()) std::filesystem::remove(e);
  search::set_disk_cache(cache.path.string(), one * 3 / 2);
  EXPECT_EQ(searched(), first);
  EXPECT_EQ(rec->ranges.load(), 3);
  EXPECT_EQ(entries().size(), 1u);
}

TEST_F(SearchTest, BrokenFooterOffsetFallsBackToTheWholeFile) {
  TestTable t(dir.path.string(), 16, core::Metric::Euclidean);
  Corpus corpus(16, 5);
  auto files = clustered_files(corpus, 1, 500, {FileKind::NoSection});
  auto paths = t.append(files);
  // A file that claims an index (status ready, a centroid) but has none.
  auto listed = t.catalog->list_files(t.ident, std::nullopt).value();
  listed[0].centroid_b64 = catalog::encode_f32s_base64(files[0].vectors[0]);
  listed[0].radius = 1.0f;
  t.replace(listed);
  common::log::CaptureSink sink;
  auto q = corpus.draw(2);
  auto hits = search::search(rt, *t.catalog, t.store, t.ident, q, "embedding", 16, {});
  ASSERT_TRUE(hits) << hits.error().to_string();
  EXPECT_EQ(overlap(*hits, brute_force(paths, files, q, 10, core::Metric::Euclidean)), 1.0);
  EXPECT_TRUE(sink.contains(common::log::Level::Debug, "range-GET fast path failed"));
  EXPECT_TRUE(sink.contains(common::log::Level::Warn, "marked Ready but has no loadable Fenwix index"));
  EXPECT_TRUE(sink.contains(common::log::Level::Warn, "search degraded — 1/1 files"));
}

// Deleting 90% of one file: the result still holds k live rows and equals
// brute force over the live rows, for deletion vectors and for equality
// deletes.
TEST_F(SearchTest, HeavyDeletesStillFillTopK) {
  for (bool equality : {false, true}) {
    TempDir d;
    TestTable t(d.path.string(), 16, core::Metric::Euclidean);
    Corpus corpus(16, 9);
    auto files = clustered_files(corpus, 1, 1000, {FileKind::Hnsw});
    auto paths = t.append(files);
    // Delete 900 of file 0's 1000 rows: those nearest to the query first.
    auto q = corpus.draw(4);
    std::vector<std::pair<float, std::uint32_t>> by_dist;
    for (std::uint32_t r = 0; r < 1000; ++r)
      by_dist.push_back({vec::metric_distance(core::Metric::Euclidean, q, files[0].vectors[r]), r});
    std::sort(by_dist.begin(), by_dist.end());
    std::set<std::uint32_t> dead;
    for (int i = 0; i < 900; ++i) dead.insert(by_dist[static_cast<std::size_t>(i)].second);
    if (!equality) {
      std::vector<std::uint32_t> ids(dead.begin(), dead.end());
      ASSERT_TRUE(deletes::delete_rows(*t.catalog, t.store, t.ident, paths[0], ids));
    } else {
      std::vector<std::string> values;
      for (auto r : dead) values.push_back(fmt::format("{}", r));  // id = file * 100000 + row
      ASSERT_TRUE(deletes::delete_where(*t.catalog, t.store, t.ident, "id", values));
    }
    auto live = [&](std::size_t f, std::uint64_t r) { return f != 0 || !dead.contains(static_cast<std::uint32_t>(r)); };
    search::SearchOptions o;
    o.top_k = 50;
    auto hits = search::search(rt, *t.catalog, t.store, t.ident, q, "embedding", 16, o);
    ASSERT_TRUE(hits) << hits.error().to_string();
    ASSERT_EQ(hits->size(), 50u);
    for (const auto& h : *hits) EXPECT_TRUE(live(0, h.row_id));
    EXPECT_GE(overlap(*hits, brute_force(paths, files, q, 50, core::Metric::Euclidean, live)), 0.95)
        << (equality ? "equality" : "deletion vector");
  }
}

TEST_F(SearchTest, MultimodalFusesByWeightedReciprocalRank) {
  TestTable t(dir.path.string(), 8, core::Metric::Euclidean);
  Corpus corpus(8, 21);
  auto files = clustered_files(corpus, 2, 200, {FileKind::Hnsw});
  t.append(files);
  auto q = corpus.draw(3);
  auto single = search::search(rt, *t.catalog, t.store, t.ident, q, "embedding", 8, {}).value();
  std::vector<search::ModalQuery> one{{"embedding", q, 1.0f, 0}};
  auto fused = search::search_multimodal(rt, *t.catalog, t.store, t.ident, one, 10, {}).value();
  ASSERT_EQ(fused.size(), 10u);
  EXPECT_FLOAT_EQ(fused[0].distance, -1.0f / 61.0f);
  EXPECT_FLOAT_EQ(fused[1].distance, -1.0f / 62.0f);
  for (std::size_t i = 0; i < 10; ++i) EXPECT_EQ(fused[i].row_id, single[i].row_id);
  std::vector<search::ModalQuery> two{{"embedding", q, 0.7f, 0}, {"embedding", q, 0.3f, 8}};
  fused = search::search_multimodal(rt, *t.catalog, t.store, t.ident, two, 5, {}).value();
  EXPECT_FLOAT_EQ(fused[0].distance, -(0.3f / 61.0f + 0.7f / 61.0f));
  EXPECT_EQ(search::search_multimodal(rt, *t.catalog, t.store, t.ident, {}, 5, {}).error().to_string(),
            "invalid argument: search_multimodal requires at least one ModalQuery");
}

TEST_F(SearchTest, HybridFusesVectorAndBm25Ranks) {
  TestTable t(dir.path.string(), 8, core::Metric::Euclidean);
  Corpus corpus(8, 4);
  auto files = clustered_files(corpus, 2, 100, {FileKind::Hnsw, FileKind::NoSection});
  files[1].texts[7] = "unicorn";
  t.append(files);
  auto q = corpus.draw(5);
  search::SearchOptions o;
  o.top_k = 5;
  o.hybrid = search::HybridConfig{std::nullopt, "unicorn", {"chunk_text"}, 1.0f, false};
  auto hits = search::search(rt, *t.catalog, t.store, t.ident, q, "embedding", 8, o);
  ASSERT_TRUE(hits) << hits.error().to_string();
  ASSERT_EQ(hits->size(), 5u);
  // Weight 1: the BM25 order; the only row with the term wins if it is a candidate.
  EXPECT_FLOAT_EQ((*hits)[0].distance, -1.0f / 60.0f);
  o.hybrid->text_columns = {"nope"};
  auto missing = search::search(rt, *t.catalog, t.store, t.ident, q, "embedding", 8, o);
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().to_string().find("'nope'"), std::string::npos);
  EXPECT_NE(missing.error().to_string().find("chunk_text"), std::string::npos);
}

// Every commit's statistics file carries the filters of the files that stay
// live, in the form the listing names them, so a hybrid search opens only
// the files whose filter may hold a query word.
TEST_F(SearchTest, BloomFiltersOfTwentyAppendsOpenOnlyTheFileWithTheWord) {
  auto store = std::make_shared<store::LocalStore>(dir.path.string());
  auto catalog = catalog::HadoopCatalog::open(store, dir.path.string());
  const catalog::TableIdent ident{"default", "table"};
  const auto policy = core::VectorStoragePolicy::new_("embedding", 8, core::Metric::Cosine);
  Corpus corpus(8, 21);
  std::string file5;
  for (int f = 0; f < 20; ++f) {
    auto w = query::TableWriter::new_(policy, ident, catalog, store, 3);
    ASSERT_TRUE(w) << w.error().to_string();
    w->set_bm25_text_column("chunk_text");
    std::vector<std::string> texts;
    std::vector<std::vector<float>> vectors;
    for (int r = 0; r < 10; ++r) {
      texts.push_back(fmt::format("common words of file{} row {}", f, r));
      vectors.push_back(corpus.draw(static_cast<std::size_t>(r)));
    }
    if (f == 5) texts[3] = "the zebra grazes";
    ASSERT_TRUE(w->write_batch(rt, *make_batch(f, texts), vectors));
    if (f == 5) file5 = w->staged()[0].file_path;
    auto id = query::TableWriter::commit(std::move(*w));
    ASSERT_TRUE(id) << id.error().to_string();
  }
  auto rec = std::make_shared<RecordingStore>(store);
  std::shared_ptr<store::Store> s = rec;
  search::SearchOptions o;
  o.top_k = 3;
  o.hybrid = search::HybridConfig{std::nullopt, "zebra", {"chunk_text"}, 0.5f, false};
  auto hits = search::search(rt, *catalog, s, ident, corpus.draw(3), "embedding", 8, o);
  ASSERT_TRUE(hits) << hits.error().to_string();
  ASSERT_FALSE(hits->empty());
  const auto opened = rec->data_reads();
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_TRUE(opened.begin()->first.ends_with(file5)) << opened.begin()->first;
  for (const auto& h : *hits) EXPECT_TRUE(h.file.ends_with(file5)) << h.file;

  rec->reset();
  o.hybrid->text = "okapi";
  hits = search::search(rt, *catalog, s, ident, corpus.draw(3), "embedding", 8, o);
  ASSERT_TRUE(hits) << hits.error().to_string();
  EXPECT_TRUE(hits->empty());
  EXPECT_TRUE(rec->data_reads().empty());
}

// One row per file around a rename of "doc" to "document": a file written
// before this system numbered columns by the table's ids (positional ids,
// no mark: read by name) and one written after (read by id).
TEST_F(SearchTest, FetchRowsReadsOldFilesByNameAndNewOnesByIdAndCombinesByName) {
  auto store = std::make_shared<store::LocalStore>(dir.path.string());
  core::VectorStoragePolicy p;
  p.column_name = "embedding";
  p.dim = 2;
  p.precision = core::Precision::F32;
  auto one_row = [](const char* name, const char* value, std::optional<int> id) {
    arrow::StringBuilder b;
    EXPECT_TRUE(b.Append(value).ok());
    auto f = arrow::field(name, arrow::utf8());
    if (id) f = f->WithMetadata(arrow::key_value_metadata({"PARQUET:field_id"}, {std::to_string(*id)}));
    return arrow::RecordBatch::Make(arrow::schema({f}), 1, {*b.Finish()});
  };
  const std::vector<std::vector<float>> v{{1.0f, 0.0f}};
  auto old_file = fenwix::parquet::write_vector_parquet(p, *one_row("doc", "old", std::nullopt), v, {});
  auto new_file = fenwix::parquet::write_vector_parquet(p, *one_row("document", "new", 1), v, {},
                                                        fenwix::parquet::TableFieldIds{2});
  ASSERT_TRUE(old_file && new_file);
  auto put = [&](const char* key, const fenwix::parquet::Bytes& b) {
    ASSERT_TRUE(store->put(key, store::Bytes(std::shared_ptr<const void>(b, b->data()), b->data(),
                                             static_cast<std::size_t>(b->size()))));
  };
  put("old.parquet", old_file->bytes);
  put("new.parquet", new_file->bytes);
  catalog::IcebergField document;
  document.id = 1;
  document.name = "document";
  document.type = "string";
  const std::vector<catalog::IcebergField> fields{document};
  std::vector<search::SearchHit> hits{{"new.parquet", 0, 0.1f}, {"old.parquet", 0, 0.2f}};
  auto batch = search::fetch_rows(hits, store, fields, "embedding", 2);
  ASSERT_TRUE(batch) << batch.error().to_string();
  ASSERT_EQ((*batch)->schema()->field_names(),
            (std::vector<std::string>{"document", "doc", "embedding", "_distance"}));
  auto document_col = std::static_pointer_cast<arrow::StringArray>((*batch)->column(0));
  auto doc_col = std::static_pointer_cast<arrow::StringArray>((*batch)->column(1));
  EXPECT_EQ(document_col->GetString(0), "new");
  EXPECT_TRUE(document_col->IsNull(1));  // the old file's column is still under its old name
  EXPECT_TRUE(doc_col->IsNull(0));
  EXPECT_EQ(doc_col->GetString(1), "old");
  EXPECT_TRUE((*batch)->schema()->field(1)->nullable());
}

TEST_F(SearchTest, FetchRowsFollowsHitOrder) {
  TestTable t(dir.path.string(), 4, core::Metric::Euclidean);
  Corpus corpus(4, 8);
  auto files = clustered_files(corpus, 2, 10, {FileKind::Hnsw});
  auto paths = t.append(files);
  auto table = t.catalog->load_table(t.ident).value();
  std::vector<search::SearchHit> hits{{paths[0], 3, 0.5f}, {paths[1], 0, 0.6f}, {paths[0], 1, 0.7f},
                                      {paths[0], 10, 0.8f}};
  common::log::CaptureSink sink;
  auto batch = search::fetch_rows(hits, t.store, table.schema_fields, "embedding", 4);
  ASSERT_TRUE(batch) << batch.error().to_string();
  ASSERT_EQ((*batch)->num_rows(), 3);
  EXPECT_TRUE(sink.contains(common::log::Level::Warn, "fetch_rows: row_id 10 out of bounds (file_rows=10"));
  auto ids = std::static_pointer_cast<arrow::Int64Array>((*batch)->GetColumnByName("id"));
  EXPECT_EQ(ids->Value(0), 3);
  EXPECT_EQ(ids->Value(1), 100000);
  EXPECT_EQ(ids->Value(2), 1);
  const auto& schema = *(*batch)->schema();
  EXPECT_EQ(schema.field(schema.num_fields() - 1)->name(), "_distance");
  auto vecs = std::static_pointer_cast<arrow::FixedSizeListArray>((*batch)->column(schema.num_fields() - 2));
  auto flat = std::static_pointer_cast<arrow::FloatArray>(vecs->values());
  // Every value of every fetched row, so a row read at the wrong offset shows.
  const std::pair<int, int> sources[] = {{0, 3}, {1, 0}, {0, 1}};
  ASSERT_EQ(flat->length(), 3 * 4);
  for (int r = 0; r < 3; ++r)
    for (int j = 0; j < 4; ++j)
      EXPECT_FLOAT_EQ(flat->Value(r * 4 + j), files[sources[r].first].vectors[sources[r].second][j])
          << "row " << r << " value " << j;
  auto none = search::fetch_rows({}, t.store, table.schema_fields, "embedding", 4).value();
  EXPECT_EQ(none->num_columns(), 0);
}

}  // namespace

namespace {

// Commits an equality delete of the next id before every read it passes on,
// so a search that reads the table in more than one step sees a different
// snapshot at each step. Records the snapshot each read was about.
class CommitBeforeEachRead final : public catalog::CatalogProvider {
 public:
  explicit CommitBeforeEachRead(TestTable& t) : t_(t) {}
  // Per read: the snapshot it named, or the one it loaded.
  mutable std::vector<std::optional<std::int64_t>> seen;

  Status create_table(const catalog::TableIdent& i, const catalog::CreateTableRequest& r) const override {
    return t_.catalog->create_table(i, r);
  }
  Result<catalog::LoadedTable> load_table(const catalog::TableIdent& i) const override {
    commit_one();
    auto t = t_.catalog->load_table(i);
    if (t) seen.push_back(t->current_snapshot_id);
    return t;
  }
  Result<std::int64_t> commit_snapshot(const catalog::TableIdent& i, catalog::SnapshotCommit&& c) const override {
    return t_.catalog->commit_snapshot(i, std::move(c));
  }
  Result<std::vector<catalog::DataFileEntry>> list_files(const catalog::TableIdent& i,
                                                         std::optional<std::int64_t> id) const override {
    commit_one();
    seen.push_back(id ? id : t_.catalog->load_table(i)->current_snapshot_id);
    return t_.catalog->list_files(i, id);
  }
  Status drop_table(const catalog::TableIdent& i) const override { return t_.catalog->drop_table(i); }
  bool reclaims_retired_files() const override { return true; }
  bool supports_deferred_writes() const override { return true; }
  Result<std::int32_t> evolve_schema(const catalog::TableIdent& i, catalog::SchemaChange&& c) const override {
    return t_.catalog->evolve_schema(i, std::move(c));
  }
  Result<std::vector<catalog::EqualityDeleteFile>> list_equality_delete_files(
      const catalog::TableIdent& i, std::optional<std::int64_t> id) const override {
    commit_one();
    seen.push_back(id ? id : t_.catalog->load_table(i)->current_snapshot_id);
    return t_.catalog->list_equality_delete_files(i, id);
  }

 private:
  void commit_one() const {
    const std::vector<std::string> values{fmt::format("{}", next_delete_++)};
    auto st = deletes::delete_where(*t_.catalog, t_.store, t_.ident, "id", values);
    EXPECT_TRUE(st) << st.error().to_string();
  }
  TestTable& t_;
  mutable int next_delete_ = 0;
};

}  // namespace

// A search reads one snapshot: its files, its deletes and its schema. Each
// read of the table here lands behind another commit; the answer must still
// be that of the snapshot the search started from (only row 0 deleted).
TEST_F(SearchTest, EverySearchReadsOneSnapshot) {
  for (const bool text : {false, true}) {
    TempDir d;
    TestTable t(d.path.string(), 8, core::Metric::Euclidean);
    Corpus corpus(8, 3);
    auto files = clustered_files(corpus, 1, 20, {FileKind::Hnsw});
    t.append(files);
    CommitBeforeEachRead catalog(t);
    search::clear_search_cache();
    Result<std::vector<search::SearchHit>> hits;
    if (text) {
      const std::vector<std::string> columns{"chunk_text"};
      hits = search::search_text(catalog, t.store, t.ident, "shared", 20, columns, std::nullopt);
    } else {
      search::SearchOptions o;
      o.top_k = 20;
      hits = search::search(rt, catalog, t.store, t.ident, files[0].vectors[5], "embedding", 8, o);
    }
    ASSERT_TRUE(hits) << hits.error().to_string();
    std::set<std::uint64_t> rows;
    for (const auto& h : *hits) rows.insert(h.row_id);
    std::set<std::uint64_t> want;
    for (std::uint64_t r = 1; r < 20; ++r) want.insert(r);
    EXPECT_EQ(rows, want) << (text ? "text" : "vector");
    ASSERT_FALSE(catalog.seen.empty());
    for (const auto& id : catalog.seen) EXPECT_EQ(id, catalog.seen.front()) << (text ? "text" : "vector");
  }
}
