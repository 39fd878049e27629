#include "fenwix/core/schema.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fenwix/core/spellings.h"

namespace fenwix::core {
namespace {

std::string write(const std::vector<VectorStoragePolicy>& ps) {
  std::string out;
  write_vector_storage_policies_json(ps, out);
  return out;
}

// Reads a policy list and writes it back, or "ERR: <reader error>".
std::string reread(std::string_view text) {
  auto ps = parse_vector_storage_policies_json(text);
  if (!ps) return "ERR: " + ps.error().to_string();
  return write(*ps);
}

constexpr std::string_view kNewPolicyJson =
    "[{\"column_name\":\"embedding\",\"dim\":4,\"metric\":\"Cosine\",\"precision\":\"F16\","
    "\"pq\":null,\"keep_raw_for_reranking\":true,\"pre_normalize\":false,\"hnsw_m\":null,"
    "\"hnsw_ef_construction\":null,\"ivf_residual\":false}]";

TEST(VectorStoragePolicy, NewPolicyWritesTheTenMemberObject) {
  const auto p = VectorStoragePolicy::new_("embedding", 4, Metric::Cosine);
  EXPECT_EQ(write({p}), kNewPolicyJson);
  auto back = parse_vector_storage_policies_json(kNewPolicyJson);
  ASSERT_TRUE(back);
  ASSERT_EQ(back->size(), 1u);
  EXPECT_EQ((*back)[0], p);
  EXPECT_EQ(write({}), "[]");
  EXPECT_EQ(parse_vector_storage_policies_json("[]")->size(), 0u);
}

TEST(VectorStoragePolicy, EveryFieldRoundTripsAndPartitionValueIsNeverWritten) {
  auto p = VectorStoragePolicy::new_("v\"ec\n\xC3\xA9", 4294967295u, Metric::DotProduct);
  p.precision = Precision::I8;
  p.pq = PQConfig{8, 255, 18446744073709551615u};
  p.keep_raw_for_reranking = false;
  p.pre_normalize = true;
  p.hnsw_m = 0;
  p.hnsw_ef_construction = 200;
  p.ivf_residual = true;
  p.embedding_model = EmbeddingModelInfo{"m", "v2", std::nullopt, Metric::NormalizedCosine};
  p.modality = Modality::Audio;
  p.partition_by = "day";
  p.partition_column_type = "long";
  p.partition_fields = {{"day", "truncate[10]", "long"}, {"t", "identity", "string"}};
  p.partition_value = "1\x1f" "2";
  const std::string text = write({p, VectorStoragePolicy::new_("b", 1, Metric::Euclidean)});
  EXPECT_EQ(text,
            "[{\"column_name\":\"v\\\"ec\\n\xC3\xA9\",\"dim\":4294967295,\"metric\":\"DotProduct\","
            "\"precision\":\"I8\",\"pq\":{\"num_subvectors\":8,\"bits_per_code\":255,"
            "\"train_sample_size\":18446744073709551615},\"keep_raw_for_reranking\":false,"
            "\"pre_normalize\":true,\"hnsw_m\":0,\"hnsw_ef_construction\":200,\"ivf_residual\":true,"
            "\"embedding_model\":{\"name\":\"m\",\"version\":\"v2\",\"metric\":\"NormalizedCosine\"},"
            "\"modality\":\"audio\",\"partition_by\":\"day\",\"partition_column_type\":\"long\","
            "\"partition_fields\":[{\"column\":\"day\",\"transform\":\"truncate[10]\",\"column_type\":"
            "\"long\"},{\"column\":\"t\",\"transform\":\"identity\",\"column_type\":\"string\"}]},"
            "{\"column_name\":\"b\",\"dim\":1,\"metric\":\"Euclidean\",\"precision\":\"F16\","
            "\"pq\":null,\"keep_raw_for_reranking\":true,\"pre_normalize\":false,\"hnsw_m\":null,"
            "\"hnsw_ef_construction\":null,\"ivf_residual\":false}]");
  auto back = parse_vector_storage_policies_json(text);
  ASSERT_TRUE(back);
  auto expected = p;
  expected.partition_value.reset();
  EXPECT_EQ((*back)[0], expected);
  EXPECT_EQ(write(*back), text);

  // A model with only a name has the single member `name`.
  std::string out;
  common::json::Writer w(out);
  write_embedding_model_json(w, EmbeddingModelInfo{"only", {}, {}, {}});
  EXPECT_EQ(out, "{\"name\":\"only\"}");
}

#define MIN_POLICY "\"column_name\":\"c\",\"dim\":4,\"metric\":\"Cosine\",\"precision\":\"F16\""
#define MIN_WRITTEN                                                                         \
  "{\"column_name\":\"c\",\"dim\":4,\"metric\":\"Cosine\",\"precision\":\"F16\",\"pq\":null,"     \
  "\"keep_raw_for_reranking\":true,\"pre_normalize\":false,\"hnsw_m\":null,"                   \
  "\"hnsw_ef_construction\":null,\"ivf_residual\":false}"

TEST(VectorStoragePolicy, ReaderAcceptanceTable) {
  struct Case {
    std::string_view input;
    std::string_view expected;  // the list written back, or "ERR: ..."
  };
  constexpr std::string_view kMin = "[" MIN_WRITTEN "]";
  const Case cases[] = {
      // Object form: members in any order, later members defaulted.
      {"[{" MIN_POLICY ",\"keep_raw_for_reranking\":true}]", kMin},
      {"[{\"keep_raw_for_reranking\":true,\"precision\":\"F16\",\"metric\":\"Cosine\",\"dim\":4,"
       "\"column_name\":\"c\"}]", kMin},
      {"[{" MIN_POLICY "}]", "ERR: missing field `keep_raw_for_reranking` at line 1 column 65"},
      {"[{\"dim\":4,\"metric\":\"Cosine\",\"precision\":\"F16\"}]",
       "ERR: missing field `column_name` at line 1 column 47"},
      // Array form: at least six elements, at most fifteen.
      {"[[\"c\",4,\"Cosine\",\"F16\",null,true]]", kMin},
      {"[[\"c\",4,\"Cosine\",\"F16\",null]]",
       "ERR: invalid length 5, expected struct VectorStoragePolicy with 15 elements at line 1 column 29"},
      {"[[\"c\",4,\"Cosine\",\"F16\",null,true,false,null,null,false,null,null,null,null,[],1]]",
       "ERR: trailing characters at line 1 column 79"},
      {"[[\"c\",4,\"Cosine\",\"F16\",null,true,false,null,null,false,null,null,null,null,[]]]", kMin},
      // Both forms mixed in one list, blanks everywhere.
      {" [ [\"c\",4,\"Cosine\",\"F16\",null,true] ,\n { " MIN_POLICY ", \"keep_raw_for_reranking\" : true } ] ",
       "[" MIN_WRITTEN "," MIN_WRITTEN "]"},
      // Null rules.
      {"[{" MIN_POLICY ",\"keep_raw_for_reranking\":true,\"partition_fields\":null}]",
       "ERR: invalid type: null, expected a sequence at line 1 column 118"},
      {"[{" MIN_POLICY ",\"keep_raw_for_reranking\":true,\"modality\":null,\"embedding_model\":null,"
       "\"partition_by\":null,\"hnsw_m\":null,\"pq\":null}]", kMin},
      {"[{" MIN_POLICY ",\"keep_raw_for_reranking\":null}]",
       "ERR: invalid type: null, expected a boolean at line 1 column 94"},
      {"[[null,4,\"Cosine\",\"F16\",null,true]]",
       "ERR: invalid type: null, expected a string at line 1 column 7"},
      // Unknown members are skipped whatever their value; duplicates fail.
      {"[{\"x\":{\"a\":[1,{\"b\":null}]}," MIN_POLICY ",\"y\":[[]],\"keep_raw_for_reranking\":true,\"x\":1}]", kMin},
      {"[{" MIN_POLICY ",\"keep_raw_for_reranking\":true,\"hnsw_m\":null,\"hnsw_m\":16}]",
       "ERR: duplicate field `hnsw_m` at line 1 column 118"},
      {"[{\"Dim\":5," MIN_POLICY ",\"keep_raw_for_reranking\":true}]", kMin},
      // Integer ranges.
      {"[[\"c\",4294967296,\"Cosine\",\"F16\",null,true]]",
       "ERR: invalid value: integer `4294967296`, expected u32 at line 1 column 17"},
      {"[[\"c\",-1,\"Cosine\",\"F16\",null,true]]",
       "ERR: invalid value: integer `-1`, expected u32 at line 1 column 9"},
      {"[[\"c\",4.0,\"Cosine\",\"F16\",null,true]]",
       "ERR: invalid type: floating point `4.0`, expected u32 at line 1 column 10"},
      {"[[\"c\",4,\"Cosine\",\"F16\",{\"num_subvectors\":1,\"bits_per_code\":256,\"train_sample_size\":1},true]]",
       "ERR: invalid value: integer `256`, expected u8 at line 1 column 63"},
      {"[[\"c\",4,\"Cosine\",\"F16\",[1,2],true]]",
       "ERR: invalid length 2, expected struct PQConfig with 3 elements at line 1 column 29"},
      // Enumerations: record spellings only, string or single-key form.
      {"[[\"c\",4,\"normalized_cosine\",\"F16\",null,true]]",
       "ERR: unknown variant `normalized_cosine`, expected one of `Cosine`, `Euclidean`, "
       "`DotProduct`, `NormalizedCosine` at line 1 column 28"},
      {"[[\"c\",4,\"Cosine\",\"f16\",null,true]]",
       "ERR: unknown variant `f16`, expected one of `F32`, `F16`, `I8` at line 1 column 23"},
      {"[[\"c\",4,{ \"Cosine\" : null },\t{\"F16\"\n:null } ,null,true]]", kMin},
      {"[[\"c\",4,null,\"F16\",null,true]]",
       "ERR: invalid type: null, expected enum Metric at line 1 column 13"},
      {"[[\"c\",4,2,\"F16\",null,true]]",
       "ERR: invalid type: integer `2`, expected enum Metric at line 1 column 10"},
      {"[{" MIN_POLICY ",\"keep_raw_for_reranking\":true,\"modality\":\"Text\"}]",
       "ERR: unknown variant `Text`, expected one of `text`, `image`, `audio`, `video` at line 1 column 112"},
      // Records nested in a policy.
      {"[{" MIN_POLICY ",\"keep_raw_for_reranking\":true,\"embedding_model\":[\"m\",null,null,null]}]",
       "[{\"column_name\":\"c\",\"dim\":4,\"metric\":\"Cosine\",\"precision\":\"F16\",\"pq\":null,"
       "\"keep_raw_for_reranking\":true,\"pre_normalize\":false,\"hnsw_m\":null,"
       "\"hnsw_ef_construction\":null,\"ivf_residual\":false,\"embedding_model\":{\"name\":\"m\"}}]"},
      {"[{" MIN_POLICY ",\"keep_raw_for_reranking\":true,\"embedding_model\":{\"version\":\"v\"}}]",
       "ERR: missing field `name` at line 1 column 128"},
      // Not a list, or not a record.
      {"{}", "ERR: invalid type: map, expected a sequence at line 1 column 2"},
      {"[5]", "ERR: invalid type: integer `5`, expected struct VectorStoragePolicy at line 1 column 3"},
      {"[] []", "ERR: trailing characters at line 1 column 4"},
  };
  for (const auto& c : cases) EXPECT_EQ(reread(c.input), c.expected) << c.input;
}

TEST(VectorStoragePolicy, OptionalListAndPartitionDefs) {
  common::json::Reader null_list("null");
  auto none = deserialize_opt_vector_storage_policy_list(null_list);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());

  auto defs = parse_partition_defs_json(
      "[{\"column\":\"a\",\"transform\":\"identity\",\"column_type\":\"string\"},[\"b\",\"truncate[2]\",\"int\"]]");
  ASSERT_TRUE(defs);
  ASSERT_EQ(defs->size(), 2u);
  EXPECT_EQ((*defs)[1], (PartitionDef{"b", "truncate[2]", "int"}));
  EXPECT_EQ(parse_partition_defs_json("null").error().message,
            "invalid type: null, expected a sequence");
  EXPECT_EQ(parse_partition_defs_json("[[\"b\",\"t\"]]").error().message,
            "invalid length 2, expected struct PartitionDef with 3 elements");
  EXPECT_EQ(parse_partition_defs_json("[{\"column\":\"a\",\"transform\":null,\"column_type\":\"s\"}]")
                .error()
                .message,
            "invalid type: null, expected a string");
}

}  // namespace
}  // namespace fenwix::core
