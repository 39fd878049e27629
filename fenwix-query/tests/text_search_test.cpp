#include <bit>
#include <map>
#include <optional>
#include <random>
#include <set>


#include <gtest/gtest.h>

#include "fenwix/vec/distance.h"

#include "../src/search/internal.h"
#include "common/log.h"
#include "fenwix/fts/blob.h"
#include "fenwix/fts/fts.h"
#include "sorvane/indexer/index_writer.h"
#include "fenwix/query/deletes/deletes.h"
#include "fenwix/query/search/search.h"
#include "fenwix/query/text/bm25.h"
#include "table_fixture.h"
#include "../../fenwix-fts/tests/section_craft.h"

namespace {

using namespace fenwix;
using namespace fenwix::query::testing;
namespace deletes = fenwix::query::deletes;
namespace search = fenwix::query::search;

search::HybridCandidate cand(std::string file, std::uint64_t row, float d, std::string text) {
  return {std::move(file), row, d, std::move(text)};
}

TEST(FusionTest, ReciprocalRankCases) {
  query::text::Bm25Stats empty;
  search::HybridConfig cfg;
  cfg.text = "cat";
  // One candidate: -1/60 for any weight.
  for (float w : {0.0f, 0.3f, 1.0f}) {
    cfg.bm25_weight = w;
    auto one = search::fuse_hybrid_candidates({cand("a", 0, 0.5f, "dog")}, cfg, empty, 10);
    ASSERT_EQ(one.size(), 1u);
    EXPECT_FLOAT_EQ(one[0].distance, -1.0f / 60.0f);
  }
  EXPECT_TRUE(search::fuse_hybrid_candidates({}, cfg, empty, 10).empty());
  std::vector<search::HybridCandidate> pool{cand("a", 0, 0.1f, "dog"), cand("a", 1, 0.2f, "cat cat"),
                                            cand("b", 0, 0.3f, "cat"), cand("b", 1, 0.4f, "")};
  // w = 0: the vector order.
  cfg.bm25_weight = 0.0f;
  auto v = search::fuse_hybrid_candidates(pool, cfg, empty, 10);
  ASSERT_EQ(v.size(), 4u);
  EXPECT_EQ(v[0].row_id, 0u);
  EXPECT_EQ(v[0].file, "a");
  EXPECT_FLOAT_EQ(v[1].distance, -1.0f / 61.0f);
  // w = 1: the BM25 order; equal scores (0) keep vector order.
  cfg.bm25_weight = 1.0f;
  auto b = search::fuse_hybrid_candidates(pool, cfg, empty, 10);
  EXPECT_EQ(b[0].file + std::to_string(b[0].row_id), "a1");
  EXPECT_EQ(b[1].file + std::to_string(b[1].row_id), "b0");
  EXPECT_EQ(b[2].file + std::to_string(b[2].row_id), "a0");
  // top_k smaller than the pool.
  EXPECT_EQ(search::fuse_hybrid_candidates(pool, cfg, empty, 2).size(), 2u);
  // A query without terms keeps the vector order.
  cfg.text = "a b c";
  auto none = search::fuse_hybrid_candidates(pool, cfg, empty, 10);
  EXPECT_EQ(none[0].file + std::to_string(none[0].row_id), "a0");
}

TEST(FusionTest, MinMaxCases) {
  query::text::Bm25Stats empty;
  search::HybridConfig cfg;
  cfg.min_max_fusion = true;
  cfg.bm25_weight = 0.5f;
  cfg.text = "cat";
  // All equal: w x 0.5.
  auto same = search::fuse_hybrid_candidates({cand("a", 0, 0.2f, "x"), cand("a", 1, 0.2f, "y")}, cfg,
                                             empty, 10);
  for (const auto& h : same) EXPECT_FLOAT_EQ(h.distance, 0.25f);
  // Distances 0.1 / 0.3, the nearer one also scoring higher: fused 0 and 1.
  auto spread = search::fuse_hybrid_candidates(
      {cand("a", 0, 0.1f, "cat cat"), cand("a", 1, 0.3f, "cat dog mouse horse")}, cfg, empty, 10);
  EXPECT_FLOAT_EQ(spread[0].distance, 0.0f);
  EXPECT_FLOAT_EQ(spread[1].distance, 1.0f);
}

TEST(FusionTest, KeepBestHitsUsesTotalOrder) {
  std::vector<search::SearchHit> hits{{"a", 0, NAN}, {"a", 1, 0.5f}, {"a", 2, -INFINITY}, {"a", 3, 0.1f}};
  search::keep_best_hits(hits, 3);
  ASSERT_EQ(hits.size(), 3u);
  EXPECT_EQ(hits[0].row_id, 2u);
  EXPECT_EQ(hits[1].row_id, 3u);
  EXPECT_EQ(hits[2].row_id, 1u);
  search::keep_best_hits(hits, 0);
  EXPECT_TRUE(hits.empty());
}

class TextSearchTest : public ::testing::Test {
 protected:
  TempDir dir;
};

TEST_F(TextSearchTest, ScanPathAppliesBothDeleteKinds) {
  TestTable t(dir.path.string(), 4, core::Metric::Euclidean);
  Corpus corpus(4, 3);
  auto files = clustered_files(corpus, 2, 6, {FileKind::Hnsw, FileKind::NoSection});
  files[0].texts = {"the cat sat", "dog", "cat cat cat", "nothing", "cat", "the mat"};
  files[1].texts = {"cat and dog", "bird", "", "CAT", "x", "y"};
  auto paths = t.append(files);
  const std::vector<std::string> cols{"chunk_text"};
  auto hits = search::search_text(*t.catalog, t.store, t.ident, "cat", 10, cols, std::nullopt);
  ASSERT_TRUE(hits) << hits.error().to_string();
  // Rows with the term: file 0 rows 0, 2, 4; file 1 rows 0, 3 (lower-cased).
  EXPECT_EQ(hits->size(), 5u);
  for (std::size_t i = 1; i < hits->size(); ++i) EXPECT_LE((*hits)[i - 1].distance, (*hits)[i].distance);
  EXPECT_LT((*hits)[0].distance, 0.0f);

  std::vector<std::uint32_t> dv{2};
  ASSERT_TRUE(deletes::delete_rows(*t.catalog, t.store, t.ident, paths[0], dv));
  std::vector<std::string> ids{"100003"};  // file 1 row 3
  ASSERT_TRUE(deletes::delete_where(*t.catalog, t.store, t.ident, "id", ids));
  hits = search::search_text(*t.catalog, t.store, t.ident, "cat", 10, cols, std::nullopt);
  ASSERT_TRUE(hits);
  EXPECT_EQ(hits->size(), 3u);
  for (const auto& h : *hits) {
    EXPECT_FALSE(h.file == paths[0] && h.row_id == 2);
    EXPECT_FALSE(h.file == paths[1] && h.row_id == 3);
  }
  EXPECT_EQ(search::search_text(*t.catalog, t.store, t.ident, "cat", 0, cols, std::nullopt)->size(), 0u);
}

// A blob whose index names an analyzer this build lacks (as a newer writer
// might): it opens, but no reading of a query fits it.
fenwix::parquet::Bytes blob_with_unknown_analyzer(const std::vector<std::string>& texts) {
  sorvane::SchemaBuilder b;
  sorvane::NumericOptions id;
  id.stored = true;
  sorvane::TextOptions text;
  text.indexing = sorvane::TextFieldIndexing{sorvane::RecordOption::Position, true, "newer"};
  EXPECT_TRUE(b.add_field({"row_id", sorvane::FieldType::u64(id)}));
  EXPECT_TRUE(b.add_field({"text", sorvane::FieldType::text(text)}));
  sorvane::Index index = sorvane::Index::create_in_ram(std::move(b).build());
  index.tokenizers().register_("newer", sorvane::default_text_analyzer());
  {
    auto w = sorvane::IndexWriter::create_with_cpus(index, 20'000'000, 1).value();
    for (std::size_t i = 0; i < texts.size(); ++i) {
      sorvane::Document d;
      d.add_field_value(0, sorvane::OwnedValue::u64(i));
      d.add_field_value(1, sorvane::OwnedValue::str(texts[i]));
      EXPECT_TRUE(w.add_document(std::move(d)));
    }
    EXPECT_TRUE(w.commit());
  }
  sorvane::SegmentMetaInventory inventory;
  auto meta = sorvane::load_metas(index.directory(), inventory).value();
  std::vector<fenwix::fts::PackedFile> files{{"meta.json", index.directory().atomic_read("meta.json").value()}};
  for (const auto& segment : meta.segments)
    for (const auto& name : segment.list_files())
      if (index.directory().exists(name).value()) files.push_back({name, index.directory().atomic_read(name).value()});
  return fenwix::fts::pack_fts_blob(std::move(files)).value();
}

// Files with a full-text section are answered by it (scores of the file's
// own index, hits whatever their score, equality deletes applied); a
// section that does not open is scanned after one warning.
TEST_F(TextSearchTest, FullTextSectionsAnswerAndDamagedOnesAreScanned) {
  fenwix::fts::install();
  TestTable t(dir.path.string(), 4, core::Metric::Euclidean);
  Corpus corpus(4, 3);
  auto files = clustered_files(corpus, 3, 5, {FileKind::Hnsw});
  files[0].texts = {"the cat sat", "dog", "cat cat", "nothing", "a cat"};
  files[1].texts = {"cat and dog", "bird", "", "CAT", "x"};
  files[2].texts = files[1].texts;
  files[0].full_text = files[1].full_text = true;
  files.push_back(files[2]);
  files[3].fts_blob = blob_with_unknown_analyzer(files[3].texts);
  auto paths = t.append(files);
  const std::vector<std::string> cols{"chunk_text"};
  auto run = [&] {
    auto hits = search::search_text(*t.catalog, t.store, t.ident, "cat OR +", 10, cols, std::nullopt);
    EXPECT_TRUE(hits) << hits.error().to_string();
    std::map<std::string, std::map<std::uint64_t, float>> by_file;
    for (const auto& h : *hits) by_file[h.file][h.row_id] = h.distance;
    return by_file;
  };
  auto own_index = [&](const std::string& path) {
    auto bytes = t.store->get(path).value();
    file::VectorFileReader r(fenwix::parquet::bytes_from_vector({bytes.begin(), bytes.end()}), "embedding", 4);
    const fenwix::parquet::Bytes blob = r.read_fts_blob().value().value();
    auto index = fenwix::fts::open_fts_index(fenwix::parquet::as_span(blob)).value();
    const auto found = fenwix::fts::search_fts_blob(index, "cat OR +", 10).value();
    std::map<std::uint64_t, float> out;
    for (auto [row, score] : found) out[row] = -score;
    return out;
  };
  common::log::CaptureSink logs;
  auto warnings = [&] {
    std::vector<std::string> out;
    for (const auto& e : logs.events())
      if (e.level == common::log::Level::Warn) out.push_back(e.message);
    return out;
  };
  auto hits = run();
  EXPECT_EQ(hits[paths[0]], own_index(paths[0]));
  EXPECT_EQ(hits[paths[1]], own_index(paths[1]));
  EXPECT_EQ(hits[paths[0]].size(), 3u);
  // The same rows scanned score with the table's statistics instead.
  ASSERT_EQ(hits[paths[2]].size(), 2u);
  EXPECT_NE(hits[paths[2]][0], hits[paths[1]][0]);
  // A section that opens but cannot answer: its rows are scanned too.
  EXPECT_EQ(hits[paths[3]], hits[paths[2]]);
  auto said = warnings();
  ASSERT_EQ(said.size(), 1u);
  EXPECT_EQ(said[0], "fenwix: full-text query failed for '" + paths[3] +
                         "': FTS error: parse query: The tokenizer 'newer' for the field 'text' is unknown — "
                         "scoring by BM25 scan");
  logs.clear();

  std::vector<std::string> ids{"100003"};  // file 1 row 3
  ASSERT_TRUE(deletes::delete_where(*t.catalog, t.store, t.ident, "id", ids));
  hits = run();
  EXPECT_EQ(hits[paths[1]].count(3), 0u);
  EXPECT_EQ(hits[paths[1]].size(), 1u);

  // Damage file 1's blob in place: its rows are scanned, as file 2's are.
  auto bytes = t.store->get(paths[1]).value();
  std::vector<std::uint8_t> raw(bytes.begin(), bytes.end());
  file::VectorFileReader r(fenwix::parquet::bytes_from_vector(raw), "embedding", 4);
  const fenwix::parquet::Bytes blob = r.read_fts_blob().value().value();
  const auto at = static_cast<std::size_t>(blob->data() - r.bytes()->data()) + static_cast<std::size_t>(blob->size() / 2);
  raw[at] ^= 0xff;
  ASSERT_TRUE(t.store->put(paths[1], store::Bytes::copy(raw.data(), raw.size())));
  // Committed files never change, so the cache keeps what it opened: empty it.
  const std::uint64_t capacity = search::search_cache_capacity();
  search::set_search_cache_capacity(0);
  search::set_search_cache_capacity(capacity);
  logs.clear();
  hits = run();
  ASSERT_EQ(hits[paths[1]].size(), 1u);  // row 3 stays deleted
  EXPECT_EQ(hits[paths[1]][0], hits[paths[2]][0]);
  said = warnings();
  ASSERT_EQ(said.size(), 2u);
  EXPECT_EQ(said[0].rfind("fenwix: FTS blob corrupt for '" + paths[1] + "': ", 0), 0u) << said[0];
  EXPECT_EQ(said[1].rfind("fenwix: full-text query failed for '" + paths[3] + "'", 0), 0u) << said[1];
}

// Sections damaged behind their checksums (every CRC recomputed): a skip
// entry whose last doc lies past the segment fails the file's query, a
// document count far above what the norms and the store hold keeps the
// index shut. Both files are scanned, exactly as a file without a section.
TEST_F(TextSearchTest, SectionsDamagedBehindTheirChecksumsAreScanned) {
  fenwix::fts::install();
  TestTable t(dir.path.string(), 4, core::Metric::Euclidean);
  Corpus corpus(4, 3);
  auto files = clustered_files(corpus, 3, 300, {FileKind::Hnsw});
  for (auto& f : files)
    for (std::size_t i = 0; i < f.texts.size(); ++i) f.texts[i] = i % 2 == 0 ? "aa bb" : "bb cc";
  auto sections = fenwix::fts::craft::section_files(files[0].texts);
  auto lying_skip = sections;
  // "aa": one full block ending on doc 254; its skip entry now says 32925.
  auto& idx = fenwix::fts::craft::file_ending(lying_skip, ".idx").bytes;
  ASSERT_EQ(fenwix::fts::craft::get_u32(idx, 9), 254u);
  fenwix::fts::craft::put_u32(idx, 9, 32925);
  files[1].fts_blob = fenwix::fts::craft::pack_resealed(lying_skip).value();
  auto lying_count = sections;
  auto& meta = fenwix::fts::craft::file_ending(lying_count, "meta.json").bytes;
  std::string text(meta.begin(), meta.end());
  const auto at = text.find("\"max_doc\": 300");
  ASSERT_NE(at, std::string::npos);
  text.replace(at, 14, "\"max_doc\": 4294967295");
  meta.assign(text.begin(), text.end());
  files[2].fts_blob = fenwix::fts::craft::pack_resealed(lying_count).value();
  auto paths = t.append(files);

  common::log::CaptureSink logs;
  const std::vector<std::string> cols{"chunk_text"};
  auto hits = search::search_text(*t.catalog, t.store, t.ident, "aa^1 bb", 1000, cols, std::nullopt);
  ASSERT_TRUE(hits) << hits.error().to_string();
  std::map<std::string, std::map<std::uint64_t, float>> by_file;
  for (const auto& h : *hits) by_file[h.file][h.row_id] = h.distance;
  EXPECT_EQ(by_file[paths[1]].size(), 300u);
  EXPECT_EQ(by_file[paths[1]], by_file[paths[0]]);
  EXPECT_EQ(by_file[paths[2]], by_file[paths[0]]);
  std::vector<std::string> said;
  for (const auto& e : logs.events())
    if (e.level == common::log::Level::Warn) said.push_back(e.message);
  ASSERT_EQ(said.size(), 2u);
  EXPECT_EQ(said[0].rfind("fenwix: full-text query failed for '" + paths[1] + "': ", 0), 0u) << said[0];
  EXPECT_EQ(said[1].rfind("fenwix: FTS blob corrupt for '" + paths[2] + "': ", 0), 0u) << said[1];
}

TEST_F(TextSearchTest, ArgumentsAndMissingColumns) {
  TestTable t(dir.path.string(), 4, core::Metric::Euclidean);
  Corpus corpus(4, 3);
  t.append(clustered_files(corpus, 1, 4, {FileKind::Hnsw}));
  auto r = search::search_text(*t.catalog, t.store, t.ident, "cat", 100001, {}, std::nullopt);
  EXPECT_EQ(r.error().to_string(), "invalid argument: search_text requires at least one text column");
  const std::vector<std::string> cols{"chunk_text"};
  r = search::search_text(*t.catalog, t.store, t.ident, "cat", 100001, cols, std::nullopt);
  EXPECT_EQ(r.error().to_string(), "invalid argument: top_k 100001 exceeds maximum supported value (100000)");
  const std::vector<std::string> wrong{"body"};
  r = search::search_text(*t.catalog, t.store, t.ident, "cat", 5, wrong, std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().to_string().find("'body'"), std::string::npos);
  EXPECT_NE(r.error().to_string().find("chunk_text"), std::string::npos);
  // A partition filter on a table without partitions selects nothing: refused.
  r = search::search_text(*t.catalog, t.store, t.ident, "cat", 5, cols, std::string("p"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(),
            "invalid argument: partition_filter 'p' given, but the table has no partitions");
}

// The cached term index against the row-by-row scan (the cache off): the
// same hits in the same order with bit-equal distances, over random texts
// with Unicode and repeats, null and empty values, a file lacking two of the
// columns, both delete kinds, several lists of text columns, and corpus
// statistics that are absent, then stored, then rewritten in place.
TEST_F(TextSearchTest, CachedTermIndexGivesTheScanHitsBitForBit) {
  TestTable t(dir.path.string(), 4, core::Metric::Euclidean, core::Precision::F32, 3,
              {{"title", "string", false}, {"body", "string", false}});
  std::mt19937 rng(11);
  const std::vector<std::string> vocab{"cat", "Cat", "CAT", "dog", "the", "a", "Straße", "ΟΔΟΣ",
                                       "e-mail", "x2", "42", "ß", "中文字", "don't", "snake_case",
                                       "mat", "sat", "İstanbul", "b", "héllo", "HÉLLO", "7"};
  const std::vector<std::string> seps{" ", ", ", "-", "  ", ".", "_", "!"};
  auto pick = [&](const std::vector<std::string>& from) {
    return from[std::uniform_int_distribution<std::size_t>(0, from.size() - 1)(rng)];
  };
  auto random_text = [&](int max_words) {
    std::string out;
    const int n = std::uniform_int_distribution<int>(0, max_words)(rng);
    for (int i = 0; i < n; ++i) out += (i ? pick(seps) : "") + pick(vocab);
    return out;
  };
  auto random_value = [&]() -> std::optional<std::string> {
    const int r = std::uniform_int_distribution<int>(0, 9)(rng);
    if (r == 0) return std::nullopt;
    if (r == 1) return std::string();
    return random_text(10);
  };
  Corpus corpus(4, 5);
  auto files = clustered_files(corpus, 5, 60, {FileKind::Hnsw, FileKind::NoSection});
  std::vector<std::string_view> all_texts;
  for (std::size_t f = 0; f < files.size(); ++f) {
    for (auto& text : files[f].texts) text = random_text(12);
    if (f == 3) continue;  // no title or body: the table schema fills them with nulls
    for (const char* name : {"title", "body"}) {
      std::vector<std::optional<std::string>> values;
      for (std::size_t r = 0; r < files[f].texts.size(); ++r) values.push_back(random_value());
      files[f].more_texts.emplace_back(name, std::move(values));
    }
  }
  for (const auto& f : files)
    for (const auto& text : f.texts) all_texts.push_back(text);
  auto paths = t.append(files);
  const std::vector<std::uint32_t> dv{3, 7, 11, 40};
  ASSERT_TRUE(deletes::delete_rows(*t.catalog, t.store, t.ident, paths[1], dv));
  const std::vector<std::string> ids{"200005", "400000", "400059"};
  ASSERT_TRUE(deletes::delete_where(*t.catalog, t.store, t.ident, "id", ids));

  std::vector<std::string> queries{"cat", "", "a b 7", "cat cat", "ΟΔΟΣ", "straße STRASSE", "i̇stanbul"};
  for (int i = 0; i < 15; ++i) queries.push_back(random_text(4));
  const std::vector<std::vector<std::string>> column_lists{
      {"chunk_text"}, {"title", "body"}, {"body", "title"}, {"nope", "body"},
      {"id", "title"},  {"nope"},          {"content"},       {"tag", "chunk_text"}};

  auto search = [&](const std::vector<std::string>& cols, const std::string& q, std::uint64_t k) {
    return search::search_text(*t.catalog, t.store, t.ident, q, k, cols, std::nullopt);
  };
  // Every case cached first (building the index, then reading it), so that
  // each meets what the cache held before the stage's change; then all of
  // them with the cache off (which also empties it).
  using Hits = Result<std::vector<search::SearchHit>>;
  auto compare_all = [&](const char* stage) {
    struct Case {
      const std::vector<std::string>* cols;
      const std::string* q;
      std::uint64_t k;
      std::vector<Hits> got;
    };
    std::vector<Case> cases;
    for (const auto& cols : column_lists)
      for (const auto& q : queries)
        for (std::uint64_t k : {std::uint64_t{1000}, std::uint64_t{q.size() % 4}}) cases.push_back({&cols, &q, k, {}});
    for (auto& c : cases)
      for (int pass = 0; pass < 2; ++pass) c.got.push_back(search(*c.cols, *c.q, c.k));
    search::set_search_cache_capacity(0);
    std::size_t nonempty = 0;
    for (auto& c : cases) {
      std::string names;
      for (const auto& name : *c.cols) names += name + ",";
      SCOPED_TRACE(fmt::format("{}: columns {} query '{}' top_k {}", stage, names, *c.q, c.k));
      const Hits want = search(*c.cols, *c.q, c.k);
      for (const auto& got : c.got) {
        ASSERT_EQ(want.has_value(), got.has_value());
        if (!want) {
          EXPECT_EQ(want.error().to_string(), got.error().to_string());
          continue;
        }
        ASSERT_EQ(want->size(), got->size());
        for (std::size_t i = 0; i < want->size(); ++i) {
          EXPECT_EQ((*want)[i].file, (*got)[i].file);
          EXPECT_EQ((*want)[i].row_id, (*got)[i].row_id);
          EXPECT_EQ(std::bit_cast<std::uint32_t>((*want)[i].distance),
                    std::bit_cast<std::uint32_t>((*got)[i].distance));
        }
      }
      nonempty += want && !want->empty() ? 1 : 0;
    }
    search::set_search_cache_capacity(std::uint64_t{1} << 30);
    EXPECT_GT(nonempty, 50u);  // the comparison is not of empty results
  };
  // Fills the cache (indexes of every list, the statistics) before a change.
  auto warm = [&] {
    for (const auto& cols : column_lists) (void)search(cols, queries[0], 1000);
  };

  compare_all("no statistics");
  const std::string stats_key = t.location + "/metadata/fenwix_bm25_stats.bin";
  query::text::Bm25Stats stats;
  query::text::accumulate_bm25_stats(stats, all_texts);
  // Edge values of the "score > 0" rule: an idf that rounds to 0 (a row
  // holding only "cat" scores exactly 0) and a negative one (df above N).
  stats.num_docs = std::uint64_t{1} << 24;
  stats.df["cat"] = stats.num_docs;
  stats.df["dog"] = stats.num_docs * 2;
  ASSERT_EQ(stats.idf("cat"), 0.0f);
  ASSERT_LT(stats.idf("dog"), 0.0f);
  auto blob = query::text::encode_bm25_stats(stats).value();
  ASSERT_TRUE(t.store->put(stats_key, store::Bytes::from_vector(blob)));
  compare_all("statistics");
  // Rewritten with other counts but the same size: a cache keyed by size
  // alone would keep the old statistics.
  query::text::Bm25Stats changed = stats;
  std::vector<std::uint8_t> other;
  for (int extra = 1; extra < 200 && other.size() != blob.size(); ++extra) {
    changed.num_docs = stats.num_docs + static_cast<std::uint64_t>(extra) * 37;
    other = query::text::encode_bm25_stats(changed).value();
  }
  ASSERT_EQ(other.size(), blob.size());
  ASSERT_NE(other, blob);
  warm();
  ASSERT_TRUE(t.store->put(stats_key, store::Bytes::from_vector(other)));
  compare_all("rewritten statistics");
  // A schema change changes the aligned rows: body renamed, and a string
  // column with an initial default added, which files without it then show
  // on every row.
  warm();
  catalog::SchemaChange change;
  change.renames.emplace_back("body", "content");
  catalog::NewColumn tag;
  tag.name = "tag";
  tag.iceberg_type = "string";
  tag.initial_default = common::json::Value(std::string("cat dog"));
  change.new_columns.push_back(std::move(tag));
  ASSERT_TRUE(t.catalog->evolve_schema(t.ident, std::move(change)));
  compare_all("evolved schema");
  search::set_search_cache_capacity(std::uint64_t{2} << 30);
}

// A file with a full-text section is searched through its footer and its
// section alone, never read whole, whether the section lies inside the
// footer's read or before it, and not read at all once its index is open;
// it is read whole only when its rows are needed (an equality delete
// applies to it).
TEST_F(TextSearchTest, FileWithSectionIsNotReadWhole) {
  fenwix::fts::install();
  TestTable t(dir.path.string(), 4, core::Metric::Euclidean);
  t.commit_properties["fenwix.fts.enabled"] = "true";
  Corpus corpus(4, 7);
  auto files = clustered_files(corpus, 2, 10, {FileKind::Hnsw});
  files[0].texts = {"the cat sat", "dog", "cat cat", "nothing", "a cat", "", "x", "y", "cat", "z"};
  // Many random words: a blob longer than the footer's read.
  std::mt19937 rng(5);
  files[1] = clustered_files(corpus, 1, 3000, {FileKind::Hnsw})[0];
  for (auto& text : files[1].texts) {
    text = "cat";
    for (int w = 0; w < 6; ++w) {
      text += ' ';
      for (int c = 0; c < 7; ++c) text += static_cast<char>('a' + rng() % 26);
    }
  }
  files[0].full_text = files[1].full_text = true;
  const auto paths = t.append(files);
  auto own_hits = [&](std::size_t f, std::uint64_t limit) {
    auto bytes = t.store->get(paths[f]).value();
    file::VectorFileReader r(fenwix::parquet::bytes_from_vector({bytes.begin(), bytes.end()}), "embedding", 4);
    const fenwix::parquet::Bytes blob = r.read_fts_blob().value().value();
    if (f == 1) {
      EXPECT_GT(blob->size(), 65536);
    }
    auto index = fenwix::fts::open_fts_index(fenwix::parquet::as_span(blob)).value();
    return fenwix::fts::search_fts_blob(index, "cat", limit).value();
  };
  const auto own0 = own_hits(0, 30), own1 = own_hits(1, 30);
  ASSERT_EQ(own0.size(), 4u);

  auto rec = std::make_shared<RecordingStore>(t.store);
  const std::vector<std::string> cols{"chunk_text"};
  auto run = [&] {
    auto hits = search::search_text(*t.catalog, rec, t.ident, "cat", 10, cols, std::nullopt);
    EXPECT_TRUE(hits) << hits.error().to_string();
    std::set<std::pair<std::string, std::uint64_t>> rows;
    for (const auto& h : *hits) rows.emplace(h.file, h.row_id);
    return rows;
  };
  // The ten best of both files' own answers.
  std::vector<std::tuple<float, std::size_t, std::uint64_t>> all;
  for (auto [row, score] : own0) all.emplace_back(-score, 0, row);
  for (auto [row, score] : own1) all.emplace_back(-score, 1, row);
  std::stable_sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return std::get<0>(a) < std::get<0>(b); });
  std::set<std::pair<std::string, std::uint64_t>> want;
  for (std::size_t i = 0; i < 10; ++i) want.emplace(paths[std::get<1>(all[i])], std::get<2>(all[i]));
  EXPECT_EQ(run(), want);
  EXPECT_EQ(rec->gets, 0);
  // The opened indexes stay in the cache: the next search reads no data file.
  rec->ranges = 0;
  EXPECT_EQ(run(), want);
  EXPECT_EQ(rec->gets + rec->ranges + rec->sizes, 0);

  // An equality delete (of file 0's row 2) matches row values: every file
  // it applies to is read whole.
  const std::vector<std::string> ids{"2"};
  ASSERT_TRUE(deletes::delete_where(*t.catalog, t.store, t.ident, "id", ids));
  rec->gets = 0;
  const auto after = run();
  EXPECT_EQ(after.count({paths[0], 2}), 0u);
  EXPECT_EQ(rec->gets, 2);
}

// Across files the hits merge by distance, ties in file then row order;
// however each file's index is narrowed (a later file only asked for what
// beats the hits found so far, a file without deletes only for its best
// top_k), the answer is the merge of every file's whole answer. File 0 has
// a third of its rows deleted; file 2 repeats file 1, so they tie exactly.
TEST_F(TextSearchTest, SectionsMergeAsTheirWholeAnswersDo) {
  fenwix::fts::install();
  TestTable t(dir.path.string(), 4, core::Metric::Euclidean);
  Corpus corpus(4, 11);
  auto files = clustered_files(corpus, 4, 60, {FileKind::Hnsw});
  std::mt19937 rng(3);
  const std::vector<std::string> words{"cat", "dog", "bird", "fish", "cow", "hen", "owl"};
  for (auto& f : files)
    for (auto& text : f.texts) {
      text.clear();
      for (int w = 0, n = 1 + static_cast<int>(rng() % 6); w < n; ++w)
        text += (w ? " " : "") + words[rng() % words.size()];
    }
  files[2].texts = files[1].texts;
  for (auto& f : files) f.full_text = true;
  const auto paths = t.append(files);
  std::vector<std::uint32_t> gone;
  for (std::uint32_t r = 0; r < 60; r += 3) gone.push_back(r);
  ASSERT_TRUE(deletes::delete_rows(*t.catalog, t.store, t.ident, paths[0], gone));

  std::vector<fenwix::fts::FtsIndex> own;
  for (const auto& path : paths) {
    auto bytes = t.store->get(path).value();
    file::VectorFileReader r(fenwix::parquet::bytes_from_vector({bytes.begin(), bytes.end()}), "embedding", 4);
    const fenwix::parquet::Bytes blob = r.read_fts_blob().value().value();
    own.push_back(fenwix::fts::open_fts_index(fenwix::parquet::as_span(blob)).value());
  }
  const std::vector<std::string> cols{"chunk_text"};
  for (const std::string query : {"cat", "dog owl", "cat dog bird", "fish OR hen", "+cow", "\"cat dog\"", "zebra"}) {
    std::vector<std::tuple<float, std::size_t, std::uint64_t>> all;
    for (std::size_t f = 0; f < own.size(); ++f) {
      const auto whole = fenwix::fts::search_fts_blob(own[f], query, 1000).value();
      for (auto [row, score] : whole)
        if (f != 0 || std::find(gone.begin(), gone.end(), row) == gone.end()) all.emplace_back(-score, f, row);
    }
    std::stable_sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return std::get<0>(a) < std::get<0>(b); });
    for (const std::uint64_t top_k : {1, 2, 3, 7, 20, 200}) {
      auto hits = search::search_text(*t.catalog, t.store, t.ident, query, top_k, cols, std::nullopt);
      ASSERT_TRUE(hits) << hits.error().to_string();
      std::vector<std::tuple<float, std::string, std::uint64_t>> got, want;
      for (const auto& h : *hits) got.emplace_back(h.distance, h.file, h.row_id);
      for (std::size_t i = 0; i < std::min<std::size_t>(top_k, all.size()); ++i)
        want.emplace_back(std::get<0>(all[i]), paths[std::get<1>(all[i])], std::get<2>(all[i]));
      EXPECT_EQ(got, want) << query << " top " << top_k;
    }
  }
}

}  // namespace

namespace {

// The centroid bound never prunes a file holding one of the true nearest
// rows, for Euclidean and both cosine metrics; dot product never prunes.
TEST(PruneTest, BoundHoldsAndDotProductNeverPrunes) {
  for (auto metric : {core::Metric::Euclidean, core::Metric::Cosine, core::Metric::NormalizedCosine,
                      core::Metric::DotProduct}) {
    TempDir d;
    TestTable t(d.path.string(), 16, metric);
    Corpus corpus(16, 13);
    auto files = clustered_files(corpus, 8, 200, {FileKind::Hnsw});
    if (metric == core::Metric::NormalizedCosine)
      for (auto& f : files)
        for (auto& v : f.vectors) {
          float n = 0;
          for (float x : v) n += x * x;
          for (float& x : v) x /= std::sqrt(n);
        }
    // Make the files differ: file f only holds topics f and f + 1.
    for (std::size_t f = 0; f < files.size(); ++f)
      for (std::size_t r = 0; r < files[f].vectors.size(); ++r) {
        auto v = corpus.draw(f + r % 2);
        if (metric == core::Metric::NormalizedCosine) {
          float n = 0;
          for (float x : v) n += x * x;
          for (float& x : v) x /= std::sqrt(n);
        }
        files[f].vectors[r] = v;
      }
    auto paths = t.append(files);
    auto entries = t.catalog->list_files(t.ident, std::nullopt).value();
    for (int qi = 0; qi < 10; ++qi) {
      auto q = corpus.draw(static_cast<std::size_t>(qi));
      if (metric == core::Metric::NormalizedCosine) {
        float n = 0;
        for (float x : q) n += x * x;
        for (float& x : q) x /= std::sqrt(n);
      }
      // The 10th smallest distance over the whole table as threshold.
      std::vector<std::pair<float, std::size_t>> all;
      for (std::size_t f = 0; f < files.size(); ++f)
        for (const auto& v : files[f].vectors) {
          const float dist = metric == core::Metric::NormalizedCosine
                                 ? fenwix::vec::cosine_distance(q, v)
                                 : fenwix::vec::metric_distance(metric, q, v);
          all.push_back({dist, f});
        }
      std::sort(all.begin(), all.end());
      const float threshold = all[9].first;
      auto kept = search::prune_by_centroid(entries, q, "embedding", "embedding", metric, threshold);
      std::set<std::string> kept_paths;
      for (const auto& e : kept) kept_paths.insert(e.file_path);
      for (int i = 0; i < 10; ++i) EXPECT_TRUE(kept_paths.contains(paths[all[static_cast<std::size_t>(i)].second]));
      if (metric == core::Metric::DotProduct) {
        EXPECT_EQ(kept.size(), entries.size());
      }
      if (metric == core::Metric::Euclidean && qi == 0) {
        EXPECT_LT(kept.size(), entries.size());
      }
    }
  }
}

}  // namespace
