#include "fenwix/parquet/writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include <arrow/util/key_value_metadata.h>
#include <parquet/schema.h>

#include "fenwix/parquet/reader.h"
#include "test_support.h"

namespace fenwix::parquet {
namespace {

using namespace testing;

std::vector<std::pair<std::string, std::string>> kv_list(const Bytes& b) {
  std::vector<std::pair<std::string, std::string>> out;
  auto kv = footer(b)->key_value_metadata();
  for (int64_t i = 0; kv && i < kv->size(); ++i) out.emplace_back(kv->key(i), kv->value(i));
  return out;
}

std::vector<std::string> keys(const Bytes& b) {
  std::vector<std::string> out;
  for (auto& [k, v] : kv_list(b)) out.push_back(k);
  return out;
}

std::uint64_t footer_start(const Bytes& b) {
  std::uint32_t m;
  std::memcpy(&m, b->data() + b->size() - 8, 4);
  return static_cast<std::uint64_t>(b->size()) - 8 - m;
}

TEST(VectorParquetWriter, SchemaFieldIdsAndKeyOrder) {
  auto p = policy("emb", 3, core::Precision::F16, core::Metric::DotProduct);
  p.modality = core::Modality::Image;
  auto batch = ids_and_texts(5);
  auto r = write_vector_parquet(p, *batch, ramp_vectors(5, 3),
                                {{"fenwix.footer_offset", "123"}, {"fenwix.dim", "999"}});
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->record_count, 5u);
  auto md = footer(r->bytes);
  EXPECT_EQ(md->num_rows(), 5);
  EXPECT_EQ(md->num_row_groups(), 1);
  const auto* root = md->schema()->group_node();
  EXPECT_EQ(root->name(), "arrow_schema");
  ASSERT_EQ(root->field_count(), 3);
  EXPECT_EQ(root->field(0)->name(), "id");
  EXPECT_EQ(root->field(2)->name(), "emb");
  for (int i = 0; i < 3; ++i) EXPECT_EQ(root->field(i)->field_id(), i + 1);
  EXPECT_EQ(md->schema()->Column(2)->type_length(), 6);
  EXPECT_EQ(md->schema()->Column(2)->physical_type(), ::parquet::Type::FIXED_LEN_BYTE_ARRAY);
  EXPECT_EQ(md->RowGroup(0)->ColumnChunk(2)->compression(), ::parquet::Compression::UNCOMPRESSED);

  const std::vector<std::string> want = {"fenwix.format_version", "fenwix.precision",
                                         "fenwix.metric",         "fenwix.record_count",
                                         "fenwix.vector_column",  "fenwix.dim",
                                         "fenwix.footer_offset",  "fenwix.dim",
                                         "ARROW:schema"};
  EXPECT_EQ(keys(r->bytes), want);
  auto kv = kv_list(r->bytes);
  EXPECT_EQ(kv[1].second, "f16");
  EXPECT_EQ(kv[2].second, "dotproduct");
  EXPECT_EQ(kv[3].second, "5");
  EXPECT_EQ(kv[4].second, "emb");
  EXPECT_EQ(kv[5].second, "3");
  EXPECT_EQ(kv[7].second, "999");
  // The modality key lives only in the vector field's metadata.
  for (auto& [k, v] : kv) EXPECT_EQ(k.find("modality"), std::string::npos);
  // Readers take the first of two entries.
  EXPECT_EQ(read_parquet_kv(r->bytes, "fenwix.dim").value(), std::optional<std::string>("3"));
}

TEST(VectorParquetWriter, FieldMetadataAndSchemaMetadataTravel) {
  auto p = policy("emb", 2, core::Precision::F32, core::Metric::NormalizedCosine);
  p.modality = core::Modality::Audio;
  auto r = write_vector_parquet(p, *ids_and_texts(2), ramp_vectors(2, 2), {});
  ASSERT_TRUE(r);
  auto read = read_vector_parquet(r->bytes, "nope");  // keeps every column
  ASSERT_TRUE(read) << read.error().to_string();
  auto f = read->batch->schema()->GetFieldByName("emb");
  ASSERT_TRUE(f);
  EXPECT_FALSE(f->nullable());
  auto md = f->metadata();
  ASSERT_TRUE(md);
  EXPECT_EQ(md->Get("fenwix.dim").ValueOrDie(), "2");
  EXPECT_EQ(md->Get("fenwix.metric").ValueOrDie(), "normalized_cosine");
  EXPECT_EQ(md->Get("fenwix.precision").ValueOrDie(), "f32");
  EXPECT_EQ(md->Get("fenwix.modality-emb").ValueOrDie(), "audio");
  EXPECT_EQ(md->Get("PARQUET:field_id").ValueOrDie(), "3");
}

TEST(VectorParquetWriter, PqOnlyWritesNoVectorColumn) {
  auto p = policy("emb", 4);
  p.keep_raw_for_reranking = false;
  p.modality = core::Modality::Text;
  auto r = write_vector_parquet(p, *ids_and_texts(3), ramp_vectors(3, 4), {{"x", "y"}});
  ASSERT_TRUE(r);
  auto md = footer(r->bytes);
  EXPECT_EQ(md->schema()->num_columns(), 2);
  const std::vector<std::string> want = {"fenwix.format_version", "fenwix.precision",
                                         "fenwix.metric",         "fenwix.record_count",
                                         "fenwix.vector_column",  "fenwix.dim",
                                         "fenwix.pq_only",        "x",
                                         "ARROW:schema"};
  EXPECT_EQ(keys(r->bytes), want);
  EXPECT_EQ(kv_list(r->bytes)[6].second, "true");
  auto read = read_vector_parquet(r->bytes, "emb");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->batch->num_columns(), 2);
  EXPECT_TRUE(read->vectors.empty());
}

TEST(VectorParquetWriter, ZeroRowsWriteNoRowGroup) {
  auto r = write_vector_parquet(policy("emb", 4), *ids_and_texts(0), {}, {});
  ASSERT_TRUE(r) << r.error().to_string();
  auto md = footer(r->bytes);
  EXPECT_EQ(md->num_row_groups(), 0);
  EXPECT_EQ(read_parquet_kv(r->bytes, "fenwix.record_count").value(),
            std::optional<std::string>("0"));
  EXPECT_EQ(parquet_num_rows(r->bytes).value(), 0);
  auto read = read_vector_parquet(r->bytes, "emb");
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().to_string(), "Parquet error: no batches in Parquet file");
}

TEST(VectorParquetWriter, Refusals) {
  auto batch = ids_and_texts(2);
  auto r = write_vector_parquet(policy("emb", 4), *batch, ramp_vectors(3, 4), {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "vector dimension mismatch: expected 2, got 3");

  r = write_vector_parquet(policy("emb", 0), *batch, ramp_vectors(2, 0), {});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(CoreError::Kind::InvalidArgument)) << r.error().to_string();

  // A vector of the wrong length never reaches the row cutting.
  auto bad = ramp_vectors(2, 4);
  bad[1].pop_back();
  r = write_vector_parquet(policy("emb", 4), *batch, bad, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "vector dimension mismatch: expected 4, got 3");
}

// The batch with "PARQUET:field_id"s on its fields (0: none).
std::shared_ptr<arrow::RecordBatch> with_ids(const std::shared_ptr<arrow::RecordBatch>& b,
                                             std::vector<int> ids) {
  arrow::FieldVector fields;
  for (int i = 0; i < b->num_columns(); ++i)
    fields.push_back(ids[static_cast<std::size_t>(i)] > 0
                         ? with_parquet_field_id(b->schema()->field(i),
                                                 static_cast<std::uint64_t>(ids[static_cast<std::size_t>(i)]))
                         : b->schema()->field(i));
  return arrow::RecordBatch::Make(arrow::schema(fields), b->num_rows(), b->columns());
}

TEST(VectorParquetWriter, TableFieldIdsAreKeptAndMarked) {
  auto p = policy("emb", 3, core::Precision::F16);
  auto batch = with_ids(ids_and_texts(4), {7, 2});
  auto r = write_vector_parquet(p, *batch, ramp_vectors(4, 3), {{"fenwix.footer_offset", "1"}},
                                TableFieldIds{5});
  ASSERT_TRUE(r) << r.error().to_string();
  auto md = footer(r->bytes);
  const auto* root = md->schema()->group_node();
  EXPECT_EQ(root->field(0)->field_id(), 7);
  EXPECT_EQ(root->field(1)->field_id(), 2);
  EXPECT_EQ(root->field(2)->field_id(), 5);
  const std::vector<std::string> want = {"fenwix.format_version", "fenwix.precision",
                                         "fenwix.metric",         "fenwix.record_count",
                                         "fenwix.vector_column",  "fenwix.dim",
                                         "fenwix.field_ids",      "fenwix.footer_offset",
                                         "ARROW:schema"};
  EXPECT_EQ(keys(r->bytes), want);
  EXPECT_EQ(kv_list(r->bytes)[6].second, "table");

  // Readers learn whether the ids are the table's: marked files and
  // Parquet files of other writers, not our files numbered by position.
  auto read = read_vector_parquet(r->bytes, "emb");
  ASSERT_TRUE(read) << read.error().to_string();
  EXPECT_TRUE(read->table_field_ids);
  EXPECT_EQ(read->vector_field_id, std::optional<std::int32_t>(5));
  EXPECT_EQ(parquet_field_id(*read->batch->schema()->field(0)), std::optional<std::int32_t>(7));
  auto positional = write_vector_parquet(p, *ids_and_texts(4), ramp_vectors(4, 3), {});
  ASSERT_TRUE(positional);
  read = read_vector_parquet(positional->bytes, "emb");
  ASSERT_TRUE(read);
  EXPECT_FALSE(read->table_field_ids);
  EXPECT_EQ(read->vector_field_id, std::optional<std::int32_t>(3));

  // Ids that cannot identify the columns are refused before encoding.
  struct Bad {
    std::vector<int> ids;
    std::int32_t vector;
    const char* text;
  };
  for (const Bad& bad : {Bad{{1, 0}, 3, "invalid argument: column 'text' carries no field id"},
                         Bad{{1, 1}, 3, "invalid argument: columns 'id' and 'text' both carry field id 1"},
                         Bad{{1, 2}, 2, "invalid argument: columns 'text' and 'emb' both carry field id 2"},
                         Bad{{1, 2}, 0, "invalid argument: vector column 'emb' has no field id"}}) {
    auto refused = write_vector_parquet(p, *with_ids(ids_and_texts(2), bad.ids), ramp_vectors(2, 3),
                                        {}, TableFieldIds{bad.vector});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(), bad.text);
  }
}

TEST(VectorParquetWriter, SameBytesUpToFooterWhateverTheExtraPairs) {
  auto p = policy("emb", 8, core::Precision::F16);
  auto batch = ids_and_texts(300);
  auto vecs = ramp_vectors(300, 8);
  auto a = write_vector_parquet(p, *batch, vecs, {});
  auto b = write_vector_parquet(p, *batch, vecs,
                                {{"fenwix.footer_offset", "18446744073709551615"},
                                 {"fenwix.b.footer_offset", "1"},
                                 {"fenwix.fts_offset", "77"}});
  ASSERT_TRUE(a && b);
  const auto f = footer_start(a->bytes);
  ASSERT_EQ(f, footer_start(b->bytes));
  EXPECT_EQ(std::memcmp(a->bytes->data(), b->bytes->data(), f), 0);
  EXPECT_GT(b->bytes->size(), a->bytes->size());
}

TEST(VectorEncoding, F16AndF32Bytes) {
  std::uint8_t out[8];
  const float f16_in[] = {1.0f, 65520.0f, -65520.0f, 65519.0f};
  encode_vector(core::Precision::F16, f16_in, out);
  const std::uint8_t want[] = {0x00, 0x3C, 0x00, 0x7C, 0x00, 0xFC, 0xFF, 0x7B};
  EXPECT_EQ(std::memcmp(out, want, 8), 0);
  const float f32_in[] = {1.0f, -2.0f};
  encode_vector(core::Precision::F32, f32_in, out);
  const std::uint8_t want32[] = {0x00, 0x00, 0x80, 0x3F, 0x00, 0x00, 0x00, 0xC0};
  EXPECT_EQ(std::memcmp(out, want32, 8), 0);
}

TEST(VectorEncoding, I8Quantisation) {
  struct Case {
    std::vector<float> in;
    std::vector<std::int8_t> want;
  };
  const Case cases[] = {
      {{0.0f, 1.0f, 2.0f}, {-128, -1, 126}},
      {{5.0f, 5.0f}, {-128, -128}},
      {{-1.0f, 0.0f, 1.0f}, {-128, -1, 126}},
      // NaN is skipped by the folds and saturates to 0 itself.
      {{0.0f, NAN, 254.0f}, {-128, 0, 126}},
      {{}, {}},
  };
  for (const auto& c : cases) {
    std::vector<std::int8_t> got(c.in.size());
    quantize_i8(c.in, got.data());
    EXPECT_EQ(got, c.want);
  }
  // Every code of a ramp over 255 steps stays within the 254-step span.
  std::vector<float> ramp(255);
  for (int i = 0; i < 255; ++i) ramp[static_cast<std::size_t>(i)] = static_cast<float>(i) * 0.37f;
  std::vector<std::int8_t> got(255);
  quantize_i8(ramp, got.data());
  EXPECT_EQ(got.front(), -128);
  EXPECT_EQ(got.back(), 126);
  for (std::size_t i = 1; i < got.size(); ++i) EXPECT_GE(got[i], got[i - 1]);
}

TEST(FieldIds, WithParquetFieldIdReplacesEarlierEntries) {
  auto md = arrow::key_value_metadata({"a", "PARQUET:field_id", "b", "PARQUET:field_id"},
                                      {"1", "7", "2", "8"});
  auto f = with_parquet_field_id(arrow::field("x", arrow::int32(), true, md), 42);
  ASSERT_EQ(f->metadata()->size(), 3);
  EXPECT_EQ(f->metadata()->key(1), "PARQUET:field_id");
  EXPECT_EQ(f->metadata()->value(1), "42");
  EXPECT_EQ(f->name(), "x");
  EXPECT_TRUE(f->nullable());
  auto g = with_parquet_field_id(arrow::field("y", arrow::utf8()), 1);
  EXPECT_EQ(g->metadata()->Get("PARQUET:field_id").ValueOrDie(), "1");
}

}  // namespace
}  // namespace fenwix::parquet
