#include <thread>

#include <gtest/gtest.h>

#include "common/crc32.h"
#include "fenwix/query/deletes/deletes.h"
#include "fenwix/query/search/search.h"
#include "table_fixture.h"

namespace {

using namespace fenwix;
using namespace fenwix::query::testing;
namespace deletes = fenwix::query::deletes;
namespace search = fenwix::query::search;

deletes::Bitmap bitmap(std::initializer_list<std::uint32_t> v) {
  deletes::Bitmap b;
  for (auto x : v) b.add(x);
  return b;
}

TEST(DeletionVectorTest, ContainerBytesForThreePositions) {
  auto dv = deletes::encode_deletion_vector_file(bitmap({5, 10, 42}), 1234);
  EXPECT_EQ(dv.offset, 4u);
  EXPECT_EQ(dv.length, 22u);
  const std::vector<std::uint8_t> blob(dv.bytes.begin() + 4, dv.bytes.begin() + 26);
  const std::vector<std::uint8_t> want{0x3A, 0x30, 0, 0, 1, 0, 0, 0, 0, 0, 2, 0,
                                       16,   0,    0, 0, 5, 0, 10, 0, 42, 0};
  EXPECT_EQ(blob, want);
  const std::string footer =
      "{\"blobs\":[{\"length\":22,\"offset\":4,\"sequence-number\":0,\"snapshot-id\":1234,"
      "\"type\":\"deletion-vector-v1\"}],\"properties\":{}}";
  ASSERT_EQ(dv.bytes.size(), 22 + footer.size() + 12);
  EXPECT_EQ(std::string(dv.bytes.begin() + 26, dv.bytes.begin() + 26 + static_cast<std::ptrdiff_t>(footer.size())), footer);
  EXPECT_EQ(std::string(dv.bytes.begin(), dv.bytes.begin() + 4), "PFAc");
  EXPECT_EQ(std::string(dv.bytes.end() - 4, dv.bytes.end()), "PFAc");
  const std::size_t j = dv.bytes.size() - 8;
  EXPECT_EQ(dv.bytes[j] | (dv.bytes[j + 1] << 8), static_cast<int>(footer.size()));
}

TEST(DeletionVectorTest, BitmapContainersRoundTrip) {
  deletes::Bitmap b;
  for (std::uint32_t i = 0; i < 5000; ++i) b.add(i * 3);           // key 0: 5000 values -> bitmap
  b.add(70000);                                                      // key 1: array
  b.add(0xFFFFFFFFu);
  auto bytes = deletes::serialize_portable_bitmap(b);
  // cookie, count 3, 3 descriptors, 3 offsets; the second offset steps by 8192.
  ASSERT_GE(bytes.size(), 8u + 24u);
  auto off = [&](int i) {
    const std::size_t p = 8 + 12 + 4 * static_cast<std::size_t>(i);
    return bytes[p] | (bytes[p + 1] << 8) | (bytes[p + 2] << 16);
  };
  EXPECT_EQ(off(0), 8 + 8 * 3);
  EXPECT_EQ(off(1), off(0) + 8192);
  EXPECT_EQ(off(2), off(1) + 2);
  auto back = deletes::deserialize_portable_bitmap(bytes);
  ASSERT_TRUE(back);
  EXPECT_TRUE(*back == b);
}

TEST(DeletionVectorTest, DamagedBitmapsAreRefused) {
  auto good = deletes::serialize_portable_bitmap(bitmap({1, 2, 3}));
  struct Case {
    std::vector<std::uint8_t> bytes;
    std::string error;
  };
  auto cookie = good;
  cookie[0] = 0x39;
  auto huge = good;
  huge[4] = 1, huge[5] = 0, huge[6] = 1;  // 65537 containers
  auto card = deletes::serialize_portable_bitmap([] {
    deletes::Bitmap b;
    for (std::uint32_t i = 0; i < 5000; ++i) b.add(i);
    return b;
  }());
  card[8 + 2] = 0x86;  // states 4999 values where the words hold 5000
  std::vector<Case> cases{
      {{}, "failed to fill whole buffer"},
      {cookie, "unknown cookie value"},
      {huge, "size is greater than supported"},
      {std::vector<std::uint8_t>(good.begin(), good.end() - 1), "failed to fill whole buffer"},
      {card, "cardinality mismatch"},
  };
  for (const auto& c : cases) {
    auto r = deletes::deserialize_portable_bitmap(c.bytes);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().to_string().find(c.error), std::string::npos) << r.error().to_string();
  }
  // A run-container bitmap (cookie 12347) is read too: one container, runs
  // [10, 12] and [20, 20].
  const std::vector<std::uint8_t> runs{0x3B, 0x30, 0, 0, 1, 0, 0, 3, 0, 2, 0, 10, 0, 2, 0, 20, 0, 0, 0};
  auto r = deletes::deserialize_portable_bitmap(runs);
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_TRUE(*r == bitmap({10, 11, 12, 20}));
}

class DeletesTest : public ::testing::Test {
 protected:
  void SetUp() override { search::clear_search_cache(); }
  TempDir dir;
  runtime::Runtime rt;
};

TEST_F(DeletesTest, DeleteRowsMergesAndChecks) {
  TestTable t(dir.path.string(), 4, core::Metric::Euclidean);
  Corpus corpus(4, 2);
  auto paths = t.append(clustered_files(corpus, 2, 20, {FileKind::Hnsw}));
  std::vector<std::uint32_t> a{1, 2, 2}, b{3};
  ASSERT_TRUE(deletes::delete_rows(*t.catalog, t.store, t.ident, paths[0], a));
  ASSERT_TRUE(deletes::delete_rows(*t.catalog, t.store, t.ident, paths[0], b));
  auto files = t.catalog->list_files(t.ident, std::nullopt).value();
  ASSERT_TRUE(files[0].deletion_vector);
  EXPECT_EQ(files[0].deletion_vector->cardinality, 3);
  EXPECT_NE(files[0].deletion_vector->path.find(t.location + "/metadata/dv-"), std::string::npos);
  auto loaded = deletes::load_deletion_vector(*t.store, *files[0].deletion_vector).value();
  EXPECT_TRUE(loaded == bitmap({1, 2, 3}));

  // Exact path only: the bare file name (a suffix) matches nothing.
  const std::string name = paths[0].substr(paths[0].rfind('/') + 1);
  auto r = deletes::delete_rows(*t.catalog, t.store, t.ident, name, a);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), fmt::format("catalog error: file '{}' not found in current snapshot", name));

  // An existing vector that cannot be read fails the call.
  ASSERT_TRUE(t.store->put(files[0].deletion_vector->path, store::Bytes::copy("PFAcjunkjunkjunkjunkjunkjunkjunkjunkjunk")));
  r = deletes::delete_rows(*t.catalog, t.store, t.ident, paths[0], b);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().to_string().find("is damaged: its CRC-32"), std::string::npos) << r.error().to_string();
  // ... and so does a strict search of that file; a lenient one warns.
  std::vector<float> q(4, 0.1f);
  EXPECT_FALSE(search::search(rt, *t.catalog, t.store, t.ident, q, "embedding", 4, {}));
  search::SearchOptions lenient;
  lenient.strict_deletes = false;
  EXPECT_TRUE(search::search(rt, *t.catalog, t.store, t.ident, q, "embedding", 4, lenient));
}

// A flipped bit that still parses would delete another row: the reference's
// CRC-32 refuses it. References written before the CRC was kept still read,
// checked by their cardinality.
TEST_F(DeletesTest, DamagedVectorsAreRefusedNeverReadAsOtherRows) {
  TestTable t(dir.path.string(), 4, core::Metric::Euclidean);
  Corpus corpus(4, 3);
  auto paths = t.append(clustered_files(corpus, 1, 20, {FileKind::Hnsw}));
  std::vector<std::uint32_t> rows{5, 7, 9};
  ASSERT_TRUE(deletes::delete_rows(*t.catalog, t.store, t.ident, paths[0], rows));
  const auto ref = *t.catalog->list_files(t.ident, std::nullopt).value()[0].deletion_vector;
  ASSERT_TRUE(ref.crc32);
  auto bytes = t.store->get(ref.path).value();
  std::vector<std::uint8_t> good(bytes.begin(), bytes.end()), flipped = good;
  flipped[ref.offset + ref.length - 2] ^= 1;  // position 9 becomes 8
  auto old = ref;
  old.crc32.reset();

  ASSERT_TRUE(t.store->put(ref.path, store::Bytes::from_vector(flipped)));
  auto r = deletes::load_deletion_vector(*t.store, ref);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(),
            fmt::format("I/O error: fenwix: deletion vector '{}' (offset=4, length={}) is damaged: its "
                        "CRC-32 is {:08x}, its reference records {:08x}",
                        ref.path, ref.length,
                        common::crc32(std::span(flipped).subspan(4, ref.length)), *ref.crc32));
  std::vector<float> q(4, 0.1f);
  EXPECT_FALSE(search::search(rt, *t.catalog, t.store, t.ident, q, "embedding", 4, {}));

  ASSERT_TRUE(t.store->put(ref.path, store::Bytes::from_vector(good)));
  EXPECT_TRUE(deletes::load_deletion_vector(*t.store, old).value() == bitmap({5, 7, 9}));
  old.cardinality = 4;
  r = deletes::load_deletion_vector(*t.store, old);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().to_string().find("is damaged: it holds 3 positions, its reference records 4"),
            std::string::npos);
}

TEST_F(DeletesTest, DeleteRowsNeedsFormatVersion3) {
  TestTable t(dir.path.string(), 4, core::Metric::Euclidean, core::Precision::F32, 2);
  std::vector<std::uint32_t> a{1};
  auto r = deletes::delete_rows(*t.catalog, t.store, t.ident, "x", a);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(),
            "invalid argument: Deletion Vectors require Iceberg V3 table (got format-version=2). "
            "Recreate the table with format_version=3.");
}

TEST_F(DeletesTest, EqualityDeleteMatching) {
  TestTable t(dir.path.string(), 4, core::Metric::Euclidean);
  Corpus corpus(4, 2);
  auto paths = t.append(clustered_files(corpus, 1, 20, {FileKind::Hnsw}));
  std::vector<std::string> plus{"+5"};
  ASSERT_TRUE(deletes::delete_where(*t.catalog, t.store, t.ident, "id", plus));
  std::vector<std::string> spaced{" 5"};
  EXPECT_FALSE(deletes::delete_where(*t.catalog, t.store, t.ident, "id", spaced));
  std::vector<std::string> text{"topic1 row 0 shared words here"};
  ASSERT_TRUE(deletes::delete_where(*t.catalog, t.store, t.ident, "chunk_text", text));
  std::vector<std::string> upper{"TOPIC2 ROW 1 SHARED WORDS HERE"};
  ASSERT_TRUE(deletes::delete_where(*t.catalog, t.store, t.ident, "chunk_text", upper));
  auto unknown = deletes::delete_where(*t.catalog, t.store, t.ident, "nope", plus);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().kind(), CoreError::Kind::InvalidArgument);
  auto vector_col = deletes::delete_where(*t.catalog, t.store, t.ident, "embedding", plus);
  EXPECT_FALSE(vector_col);
  EXPECT_TRUE(deletes::delete_where(*t.catalog, t.store, t.ident, "id", {}));

  auto table = t.catalog->load_table(t.ident).value();
  auto listed = t.catalog->list_equality_delete_files(t.ident, std::nullopt).value();
  ASSERT_EQ(listed.size(), 3u);
  auto sets = deletes::load_equality_deletes(*t.store, table.location, listed, table.schema_fields).value();
  auto batch = make_batch(0, {"topic1 row 0 shared words here", "topic2 row 1 shared words here", "x",
                              "y", "z", "w"});
  auto files = t.catalog->list_files(t.ident, std::nullopt).value();
  const auto seq = files[0].sequence_number;
  EXPECT_TRUE(deletes::row_is_equality_deleted(sets, *batch, 0, seq));   // by text
  EXPECT_FALSE(deletes::row_is_equality_deleted(sets, *batch, 1, seq));  // case-sensitive
  EXPECT_TRUE(deletes::row_is_equality_deleted(sets, *batch, 5, seq));   // id 5 by "+5"
  EXPECT_FALSE(deletes::row_is_equality_deleted(sets, *batch, 4, seq));
  // A data file as new as the deletes is not touched by them.
  EXPECT_FALSE(deletes::row_is_equality_deleted(sets, *batch, 5, listed.back().sequence_number));

  // A double column: "1.0" reads back as "1" and matches 1.0; a null never matches.
  arrow::DoubleBuilder db;
  ASSERT_TRUE(db.Append(1.0).ok());
  ASSERT_TRUE(db.AppendNull().ok());
  auto dbatch = arrow::RecordBatch::Make(arrow::schema({arrow::field("x", arrow::float64())}), 2, {*db.Finish()});
  deletes::EqualityDeleteSet ds;
  ds.sequence_number = 9;
  ds.values["x"] = {catalog::render_equality_double(1.0)};
  std::vector<deletes::EqualityDeleteSet> dsets{ds};
  EXPECT_TRUE(deletes::row_is_equality_deleted(dsets, *dbatch, 0, 1));
  EXPECT_FALSE(deletes::row_is_equality_deleted(dsets, *dbatch, 1, 1));
  // A column type that cannot be rendered never matches.
  arrow::BooleanBuilder bb;
  ASSERT_TRUE(bb.Append(true).ok());
  auto bbatch = arrow::RecordBatch::Make(arrow::schema({arrow::field("x", arrow::boolean())}), 1, {*bb.Finish()});
  ds.values["x"] = {"true"};
  dsets = {ds};
  EXPECT_FALSE(deletes::row_is_equality_deleted(dsets, *bbatch, 0, 1));
}

// A Replace commit (delete_rows) after delete_where keeps the equality
// deletes in force, and both delete kinds apply to the search.
TEST_F(DeletesTest, DeletesOfBothKindsStayInForce) {
  TestTable t(dir.path.string(), 4, core::Metric::Euclidean);
  Corpus corpus(4, 6);
  auto files = clustered_files(corpus, 1, 30, {FileKind::Hnsw});
  auto paths = t.append(files);
  std::vector<std::string> v{"0"};
  ASSERT_TRUE(deletes::delete_where(*t.catalog, t.store, t.ident, "id", v));
  std::vector<std::uint32_t> r{1};
  ASSERT_TRUE(deletes::delete_rows(*t.catalog, t.store, t.ident, paths[0], r));
  search::SearchOptions o;
  o.top_k = 30;
  auto hits = search::search(rt, *t.catalog, t.store, t.ident, files[0].vectors[0], "embedding", 4, o).value();
  EXPECT_EQ(hits.size(), 28u);
  for (const auto& h : hits) EXPECT_GT(h.row_id, 1u);
}

// A delete racing another commit is redone, not lost, and does not undo it.
TEST_F(DeletesTest, ConcurrentCommitsAreNotLost) {
  TestTable t(dir.path.string(), 4, core::Metric::Euclidean);
  Corpus corpus(4, 7);
  auto paths = t.append(clustered_files(corpus, 1, 50, {FileKind::Hnsw}));
  std::thread appender([&] {
    for (int i = 0; i < 5; ++i) t.append(clustered_files(corpus, 1, 5, {FileKind::Hnsw}));
  });
  for (std::uint32_t i = 0; i < 10; ++i) {
    std::vector<std::uint32_t> one{i};
    auto st = deletes::delete_rows(*t.catalog, t.store, t.ident, paths[0], one);
    ASSERT_TRUE(st) << st.error().to_string();
  }
  appender.join();
  auto files = t.catalog->list_files(t.ident, std::nullopt).value();
  EXPECT_EQ(files.size(), 6u);
  auto it = std::find_if(files.begin(), files.end(), [&](const auto& e) { return e.file_path == paths[0]; });
  ASSERT_NE(it, files.end());
  auto loaded = deletes::load_deletion_vector(*t.store, *it->deletion_vector).value();
  EXPECT_EQ(loaded.cardinality(), 10u);
}

}  // namespace
