#include "fenwix/core/index_job.h"

#include <string>

#include <gtest/gtest.h>

namespace fenwix::core {
namespace {

IndexJobRecord new_hnsw_job() {
  IndexJobRecord j;
  j.id = "3f2b8c1e-0000-4000-8000-000000000001";
  j.table = "ns.t";
  j.file_path = "data/f.parquet";
  j.algorithm = IndexAlgorithm::Hnsw;
  j.status = std::string(index_job_status::kQueued);
  j.created_at = j.updated_at = 1700000000000;
  return j;
}

constexpr std::string_view kNewJob =
    "{\"id\":\"3f2b8c1e-0000-4000-8000-000000000001\",\"table\":\"ns.t\",\"file_path\":"
    "\"data/f.parquet\",\"algorithm\":\"hnsw\",\"ivf_config\":null,\"status\":\"queued\","
    "\"progress\":0,\"attempts\":0,\"created_at\":1700000000000,\"updated_at\":1700000000000,"
    "\"error\":null,\"cancel_requested\":false,\"multi_policies\":null,\"payload_path\":null}";

TEST(IndexJobRecord, WritesEveryMemberAndRoundTrips) {
  EXPECT_EQ(new_hnsw_job().to_json(), kNewJob);
  EXPECT_EQ(IndexJobRecord::from_json(kNewJob).value(), new_hnsw_job());

  auto j = new_hnsw_job();
  j.algorithm = IndexAlgorithm::MultiHnsw;
  j.ivf_config = IvfPqConfig{256, 8, 16, 256, 25, true};
  j.status = "paused";  // any text is kept
  j.progress = 255;
  j.attempts = 4294967295u;
  j.updated_at = 18446744073709551615u;
  j.error = "store error: \"boom\"\n";
  j.cancel_requested = true;
  j.multi_policies = std::vector{VectorStoragePolicy::new_("a", 3, Metric::Euclidean)};
  j.payload_path = "metadata/index-jobs/x.payload.json";
  const std::string text = j.to_json();
  auto back = IndexJobRecord::from_json(text);
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(*back, j);
  EXPECT_EQ(back->to_json(), text);
  EXPECT_NE(text.find("\"ivf_config\":{\"nlist\":256,\"nprobe\":8,\"pq_m\":16,\"pq_k\":256,"
                      "\"max_iter\":25,\"residual\":true}"),
            std::string::npos);
  // An empty policy list stays a list, distinct from absent.
  j.multi_policies = std::vector<VectorStoragePolicy>{};
  EXPECT_EQ(IndexJobRecord::from_json(j.to_json())->multi_policies, std::vector<VectorStoragePolicy>{});
}

#define HEAD "\"id\":\"i\",\"table\":\"t\",\"file_path\":\"f\",\"algorithm\":\"hnsw\",\"status\":\"queued\""
#define COUNTS "\"progress\":1,\"attempts\":2,\"created_at\":3,\"updated_at\":4"

TEST(IndexJobRecord, ReaderAcceptanceTable) {
  struct Case {
    std::string_view input;
    std::string_view expected;  // "ok" or the error text
  };
  const Case cases[] = {
      {"{" HEAD "," COUNTS "}", "ok"},
      {"{" HEAD "," COUNTS ",\"extra\":{\"a\":[1,{}]},\"error\":null}  \n\t\r", "ok"},
      {"{" HEAD ",\"progress\":1,\"attempts\":2,\"created_at\":3}", "missing field `updated_at` at line 1 column 117"},
      {"{\"table\":\"t\",\"file_path\":\"f\",\"algorithm\":\"hnsw\"," COUNTS "}", "missing field `id` at line 1 column 105"},
      {"{" HEAD ",\"progress\":256,\"attempts\":2,\"created_at\":3,\"updated_at\":4}",
       "invalid value: integer `256`, expected u8 at line 1 column 90"},
      {"{" HEAD ",\"progress\":-1,\"attempts\":2,\"created_at\":3,\"updated_at\":4}",
       "invalid value: integer `-1`, expected u8 at line 1 column 89"},
      {"{" HEAD ",\"progress\":1,\"attempts\":4294967296,\"created_at\":3,\"updated_at\":4}",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 110"},
      {"{" HEAD ",\"progress\":1,\"attempts\":2,\"created_at\":1.5,\"updated_at\":4}",
       "invalid type: floating point `1.5`, expected u64 at line 1 column 118"},
      {"{\"id\":\"i\",\"table\":\"t\",\"file_path\":\"f\",\"algorithm\":\"HNSW\",\"status\":\"q\"," COUNTS "}",
       "unknown variant `HNSW`, expected one of `hnsw`, `ivf-pq`, `multi-hnsw` at line 1 column 57"},
      {"{" HEAD "," COUNTS ",\"cancel_requested\":null}", "invalid type: null, expected a boolean at line 1 column 155"},
      {"{" HEAD "," COUNTS ",\"status\":\"again\"}", "duplicate field `status` at line 1 column 141"},
      {"{" HEAD "," COUNTS ",\"ivf_config\":{\"nlist\":1,\"nprobe\":1,\"pq_m\":1,\"pq_k\":1}}",
       "missing field `max_iter` at line 1 column 185"},
      {"{" HEAD "," COUNTS ",\"ivf_config\":[1,1,1,1,1]}", "ok"},
      {"{" HEAD "," COUNTS "}{}", "trailing characters at line 1 column 132"},
      {"[\"i\",\"t\",\"f\",\"hnsw\",null,\"queued\",1,2,3,4,null]", "ok"},
      {"[\"i\",\"t\",\"f\",\"hnsw\",null,\"queued\",1,2,3,4]",
       "invalid length 10, expected struct IndexJobRecord with 14 elements at line 1 column 43"},
      {"[\"i\",\"t\",\"f\",\"hnsw\",null,\"queued\",1,2,3,4,null,true,[],null,1]",
       "trailing characters at line 1 column 61"},
      {"\"job\"", "invalid type: string, expected struct IndexJobRecord at line 1 column 6"},
      {"", "EOF while parsing a value at line 1 column 1"},
  };
  for (const auto& c : cases) {
    auto j = IndexJobRecord::from_json(c.input);
    EXPECT_EQ(j ? "ok" : j.error().to_string(), c.expected) << c.input;
  }
  // Defaults of the members that may be missing.
  auto j = IndexJobRecord::from_json("[\"i\",\"t\",\"f\",\"ivf-pq\",[1,2,3,4,5],\"queued\",1,2,3,4,null]");
  ASSERT_TRUE(j);
  EXPECT_EQ(j->ivf_config, (IvfPqConfig{1, 2, 3, 4, 5, false}));
  EXPECT_FALSE(j->cancel_requested);
  EXPECT_FALSE(j->error || j->multi_policies || j->payload_path);
}

}  // namespace
}  // namespace fenwix::core
