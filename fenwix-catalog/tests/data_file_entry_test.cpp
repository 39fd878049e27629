#include "fenwix/catalog/data_file_entry.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "common/log.h"
#include "fenwix/catalog/manifest.h"

namespace fenwix::catalog {
namespace {

FenwixEntryExt full_ext() {
  FenwixEntryExt x;
  x.centroid_b64 = encode_f32s_base64(std::vector<float>{1.0f, -2.5f});
  x.radius = 0.1f;  // shortest float text "0.1", not the double's digits
  x.hnsw_offset = UINT64_MAX;
  x.hnsw_len = 0;
  x.vector_column = "emb\"\n\x01é";
  x.vector_dim = UINT32_MAX;
  x.extra_vector_indexes = {{"img", 3, 10, 20, "AAAA", 1e-7f}, {"aud", 1, 0, 0, std::nullopt, std::nullopt}};
  x.index_status = IndexStatus::Failed;
  x.index_error = "boom";
  x.batch_id = R"(["a","b"])";
  x.embedding_model = "m@1";
  x.partition_value = "eu\x1f" "7";
  x.deletion_vector = DeletionVector{"metadata/dv-1.dvd", 4, 40, -1};
  x.first_row_id = INT64_MIN;
  return x;
}

TEST(EntryExtension, RoundTripsAllFourteenFields) {
  auto x = full_ext();
  auto text = encode_ext(x);
  EXPECT_NE(text.find(R"("radius":0.1,)"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("vector_column":"emb\"\n\u0001é")"), std::string::npos) << text;
  auto back = decode_ext(text);
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(*back, x);
}

TEST(EntryExtension, MinimalAndDeletionVectorLayouts) {
  EXPECT_EQ(encode_ext({}), R"({"extra_vector_indexes":[],"index_status":"ready"})");
  FenwixEntryExt x;
  x.deletion_vector = DeletionVector{"p", 1, 2, -1};
  EXPECT_EQ(encode_ext(x),
            R"({"extra_vector_indexes":[],"index_status":"ready","deletion_vector":{"path":"p","offset":1,"length":2,"cardinality":-1}})");
  x = {};
  x.extra_vector_indexes = {{"c", 2, 3, 4, std::nullopt, std::numeric_limits<float>::quiet_NaN()}};
  x.radius = std::numeric_limits<float>::infinity();
  EXPECT_EQ(encode_ext(x),
            R"({"extra_vector_indexes":[{"column":"c","dim":2,"hnsw_offset":3,"hnsw_len":4,"centroid_b64":null,"radius":null}],"index_status":"ready"})");
}

TEST(EntryExtension, DecodingTable) {
  struct Case {
    const char* text;
    bool ok;
    const char* note;
  } cases[] = {
      {R"({"index_status":"indexing","x":[1,{}]})", true, "unknown key dropped"},
      {R"({"index_status":"Ready"})", false, "status is case-sensitive"},
      {R"({"index_status":null})", false, "status null"},
      {R"({"radius":1,"radius":1})", false, "repeated key"},
      {R"({"vector_dim":4294967296})", false, "dim beyond u32"},
      {R"({"hnsw_offset":-1})", false, "negative offset"},
      {R"({"hnsw_offset":1.5})", false, "fractional offset"},
      {R"({"first_row_id":-5})", true, "negative first row id"},
      {R"({"radius":2})", true, "integer radius"},
      {R"({"extra_vector_indexes":[{"column":"c","dim":1,"hnsw_offset":0}]})", false, "extra without hnsw_len"},
      {R"({"extra_vector_indexes":[{"column":"c","dim":1,"hnsw_offset":0,"hnsw_len":0}]})", true, "extra without radius"},
      {R"({"extra_vector_indexes":null})", false, "extra list null"},
      {R"({"deletion_vector":{"path":"p","offset":1,"length":2}})", false, "dv without cardinality"},
      {R"({"deletion_vector":["p",1,2,-3]})", true, "dv positional"},
      {R"({"centroid_b64":null,"batch_id":null,"deletion_vector":null})", true, "nulls are absent"},
      {R"({} x)", false, "trailing characters"},
      {" \n{}\t", true, "blanks around"},
      {"", false, "empty text"},
      {"null", false, "null"},
      {R"(["AAAA",1,2,3,"c",4])", true, "positional, six values"},
      {R"(["AAAA",1,2,3,"c"])", false, "positional, five values"},
      {R"([null,null,null,null,null,null,[],"failed",null,null,null,null,null,7])", true, "positional, fourteen"},
      {R"([null,null,null,null,null,null,[],"ready",null,null,null,null,null,7,8])", false, "positional, fifteen"},
  };
  for (const auto& c : cases) {
    auto r = decode_ext(c.text);
    EXPECT_EQ(r.has_value(), c.ok) << c.note << ": " << c.text;
  }
  auto r = decode_ext(R"({"index_status":"indexing","x":[1,{}]})");
  EXPECT_EQ(r->index_status, IndexStatus::Indexing);
  EXPECT_TRUE(r->extra_vector_indexes.empty());
  EXPECT_EQ(decode_ext(R"({"radius":2})")->radius, 2.0f);
  EXPECT_EQ(decode_ext(R"({"first_row_id":-5})")->first_row_id, -5);
  EXPECT_EQ(decode_ext(R"(["AAAA",1,2,3,"c",4])")->vector_dim, 4u);
}

TEST(DataFileEntry, Constructors) {
  std::vector<float> c{1, 2};
  ExtraVectorIndex extra{"img", 2, 5, 6, std::nullopt, 1.0f};
  auto e = DataFileEntry::indexed("p", 10, 20, c, 0.5f, "v", 100, 200, 2,
                                  std::span<const ExtraVectorIndex>(&extra, 1));
  EXPECT_EQ(e.centroid_b64, encode_f32s_base64(c));
  EXPECT_EQ(e.hnsw_offset, 100u);
  EXPECT_EQ(e.hnsw_len, 200u);
  EXPECT_EQ(e.vector_dim, 2u);
  EXPECT_EQ(e.index_status, IndexStatus::Ready);
  EXPECT_EQ(e.extra_vector_indexes.size(), 1u);
  EXPECT_FALSE(e.is_foreign());
  EXPECT_FALSE(e.batch_id || e.partition_value || e.first_row_id || e.deletion_vector);
  auto d = DataFileEntry::deferred("p", 10, 20, c, 0.5f, "v", 2);
  EXPECT_EQ(d.index_status, IndexStatus::Indexing);
  EXPECT_FALSE(d.hnsw_offset || d.hnsw_len);
  EXPECT_EQ(encode_f32s_base64({}), "");
}

TEST(DataFileEntry, BatchIdsAndMerge) {
  auto with = [](std::optional<std::string> id) {
    DataFileEntry e;
    e.batch_id = std::move(id);
    return e;
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(with("A").batch_ids(), V{"A"});
  EXPECT_EQ(with(R"( [ "x" , "y" ] )").batch_ids(), (V{"x", "y"}));
  EXPECT_EQ(with("[]").batch_ids(), V{});
  EXPECT_EQ(with("[1]").batch_ids(), V{"[1]"});
  EXPECT_EQ(with("").batch_ids(), V{""});
  EXPECT_EQ(with(std::nullopt).batch_ids(), V{});
  std::vector<DataFileEntry> entries{with("A"), with(R"(["B","A"])"), with(std::nullopt), with("C\"")};
  EXPECT_EQ(merge_batch_ids(entries), R"(["A","B","C\""])");
  std::vector<DataFileEntry> none{with(std::nullopt)};
  EXPECT_EQ(merge_batch_ids(none), std::nullopt);
}

TEST(DataFileEntry, DecodeCentroid) {
  DataFileEntry e;
  EXPECT_FALSE(decode_centroid(e, Metric::Cosine));
  e.centroid_b64 = "AACAPwAAAEAAAA==";  // 10 bytes: two floats and two stray bytes
  auto c = decode_centroid(e, Metric::Euclidean);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->centroid, (std::vector<float>{1.0f, 2.0f}));
  EXPECT_EQ(c->metric, Metric::Euclidean);
  // No radius: the file can not be pruned by distance.
  EXPECT_TRUE(std::isinf(c->radius));
  e.radius = 0.25f;
  EXPECT_EQ(decode_centroid(e, Metric::Cosine)->radius, 0.25f);
  e.centroid_b64 = "AACAPwAAAEAAAA";  // padding missing
  EXPECT_FALSE(decode_centroid(e, Metric::Cosine));
}

// Manifests written here read back into the same entries.
TEST(DataManifest, WrittenEntriesReadBack) {
  std::vector<float> c{1, 2};
  auto a = DataFileEntry::indexed("s3://b/a.parquet", 10, 20, c, 0.5f, "v", 1, 2, 2, {});
  a.partition_value = "x\x1f" "5";
  a.first_row_id = 7;
  a.batch_id = "b";
  a.deletion_vector = DeletionVector{"dv", 1, 2, 3};
  auto b = DataFileEntry::deferred("s3://b/b.parquet", 1, 2, c, 0.5f, "v", 2);
  b.partition_value = "\x1f" "9";  // empty first part keeps its position
  PartitionSpec spec{1, {{"p", "identity", "string", 1, 1000}, {"q", "identity", "long", 2, 1001}}};
  std::vector<DataFileEntry> entries{a, b};
  auto bytes = write_data_manifest(entries, 5, 6, "{}", "[]", 2, spec);
  auto back = read_data_manifest(bytes);
  ASSERT_TRUE(back) << back.error().to_string();
  ASSERT_EQ(back->size(), 2u);
  const auto& ra = (*back)[0];
  EXPECT_EQ(ra.extension(), a.extension());
  EXPECT_EQ(ra.sequence_number, 6);
  EXPECT_EQ(ra.snapshot_id, 5);
  EXPECT_EQ(ra.record_count, 10u);
  EXPECT_FALSE(ra.column_stats);
  EXPECT_EQ((*back)[1].partition_value, "\x1f" "9");
  EXPECT_EQ((*back)[1].index_status, IndexStatus::Indexing);
}

TEST(DataManifest, AvroErrorsArePassedOn) {
  Bytes junk{1, 2, 3};
  EXPECT_FALSE(read_data_manifest(junk));
}

TEST(DataManifest, PartitionRecordToText) {
  auto make = [](std::vector<AvroValue> children) {
    AvroValue rec;
    rec.type = AvroType::Record;
    for (std::size_t i = 0; i < children.size(); ++i) rec.names.push_back("f" + std::to_string(i));
    rec.children = std::move(children);
    return rec;
  };
  auto str = [](std::string s) {
    AvroValue v;
    v.type = AvroType::String;
    v.text = std::move(s);
    return v;
  };
  auto num = [](AvroType t, std::int64_t n) {
    AvroValue v;
    v.type = t;
    v.integer = n;
    return v;
  };
  auto un = [](std::size_t branch, AvroValue inner) {
    AvroValue v;
    v.type = AvroType::Union;
    v.branch = branch;
    v.children.push_back(std::move(inner));
    return v;
  };
  AvroValue null_v;
  EXPECT_EQ(partition_text_from_avro(make({str("a"), num(AvroType::Int, 7)})), "a\x1f" "7");
  EXPECT_EQ(partition_text_from_avro(make({un(1, num(AvroType::Long, -3))})), "-3");
  EXPECT_EQ(partition_text_from_avro(make({un(0, null_v), un(1, str("z"))})), "\x1f" "z");
  EXPECT_EQ(partition_text_from_avro(make({un(1, str("z")), un(0, null_v)})), "z");
  EXPECT_EQ(partition_text_from_avro(make({un(0, null_v)})), std::nullopt);
  EXPECT_EQ(partition_text_from_avro(make({})), std::nullopt);
  // The empty string is a value, kept apart from null; a trailing one stays.
  std::vector<std::uint32_t> empty;
  EXPECT_EQ(partition_text_from_avro(make({un(1, str("")), un(0, null_v), un(1, str(""))}), &empty),
            "\x1f\x1f");
  EXPECT_EQ(empty, (std::vector<std::uint32_t>{0, 2}));
  DataFileEntry e;
  e.partition_value = "\x1f\x1f";
  e.partition_empty_parts = empty;
  EXPECT_EQ(e.partition_part(0), std::optional<std::string_view>(""));
  EXPECT_EQ(e.partition_part(1), std::nullopt);
  EXPECT_EQ(e.partition_part(2), std::optional<std::string_view>(""));
  EXPECT_EQ(e.partition_part(3), std::nullopt);
}

}  // namespace
}  // namespace fenwix::catalog
