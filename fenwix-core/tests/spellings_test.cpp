#include "fenwix/core/spellings.h"

#include <string>

#include <gtest/gtest.h>

namespace fenwix::core {
namespace {

TEST(Spellings, EveryPlaceHasItsOwnText) {
  struct Row {
    Metric m;
    std::string_view json, property, kv, arg;
  };
  const Row rows[] = {
      {Metric::Cosine, "Cosine", "cosine", "cosine", "cosine"},
      {Metric::Euclidean, "Euclidean", "euclidean", "euclidean", "euclidean"},
      {Metric::DotProduct, "DotProduct", "dotproduct", "dotproduct", "dot_product"},
      {Metric::NormalizedCosine, "NormalizedCosine", "normalizedcosine", "normalized_cosine",
       "normalized_cosine"},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(json_spelling(r.m), r.json);
    EXPECT_EQ(property_text(r.m), r.property);
    EXPECT_EQ(kv_metadata_text(r.m), r.kv);
    EXPECT_EQ(argument_text(r.m), r.arg);
    // What the system writes in either stored place reads back.
    EXPECT_EQ(metric_from_stored_text(r.property), r.m);
    EXPECT_EQ(metric_from_stored_text(r.kv), r.m);
    EXPECT_EQ(parse_metric_arg(r.arg).value(), r.m);
    EXPECT_EQ(metric_from_byte(static_cast<std::uint8_t>(r.m)), r.m);
  }
  EXPECT_EQ(metric_from_stored_text("dot_product"), Metric::DotProduct);
  EXPECT_EQ(metric_from_stored_text("Cosine"), std::nullopt);
  EXPECT_EQ(metric_from_byte(4), std::nullopt);

  const std::tuple<Precision, std::string_view, std::string_view> precisions[] = {
      {Precision::F32, "F32", "f32"}, {Precision::F16, "F16", "f16"}, {Precision::I8, "I8", "i8"}};
  for (const auto& [p, json, lower] : precisions) {
    EXPECT_EQ(json_spelling(p), json);
    EXPECT_EQ(property_text(p), lower);
    EXPECT_EQ(kv_metadata_text(p), lower);
    EXPECT_EQ(precision_from_stored_text(lower), p);
    EXPECT_EQ(parse_precision_arg(lower).value(), p);
  }
  EXPECT_EQ(precision_from_byte(2), Precision::I8);
  EXPECT_EQ(precision_from_byte(3), std::nullopt);  // reserved

  EXPECT_EQ(json_spelling(IndexAlgorithm::IvfPq), "ivf-pq");
  EXPECT_EQ(json_spelling(IndexAlgorithm::MultiHnsw), "multi-hnsw");
  EXPECT_EQ(modality_text(Modality::Video), "video");
  EXPECT_EQ(modality_from_text("image"), Modality::Image);
}

TEST(Spellings, CallerArgumentsRejectUnknownTexts) {
  struct Case {
    Result<Metric> got;
    std::string_view expected;  // metric argument text, or the error text
  };
  const Case cases[] = {
      {parse_metric_arg("dotproduct"), "dot_product"},
      {parse_metric_arg("Cosine"),
       "invalid argument: unknown metric 'Cosine' — use cosine, euclidean, dot_product, or "
       "normalized_cosine"},
      {parse_metric_arg("normalizedcosine"),
       "invalid argument: unknown metric 'normalizedcosine' — use cosine, euclidean, dot_product, "
       "or normalized_cosine"},
      {parse_add_column_metric_arg("normalizedcosine"), "normalized_cosine"},
      {parse_add_column_metric_arg("l2"),
       "invalid argument: unknown metric 'l2' — use cosine, euclidean, dot_product, or "
       "normalized_cosine"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.got ? std::string(argument_text(*c.got)) : c.got.error().to_string(), c.expected);
  }
  auto p = parse_precision_arg("F16");
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().kind(), CoreError::Kind::InvalidArgument);
  EXPECT_EQ(p.error().to_string(), "invalid argument: unknown precision 'F16' — use f32, f16, or i8");
  EXPECT_EQ(parse_modality_arg("").value(), std::nullopt);
  EXPECT_EQ(parse_modality_arg("audio").value(), Modality::Audio);
  EXPECT_EQ(parse_modality_arg("sound").error().to_string(), "invalid argument: unknown modality: sound");
}

TEST(Spellings, JsonEnumReadersAcceptOnlyRecordSpellings) {
  const auto read_metric = [](std::string_view text) -> std::string {
    common::json::Reader r(text);
    auto m = read_optional_enum_json<Metric>(r);
    if (!m) return "ERR: " + m.error().message;
    return *m ? std::string(json_spelling(**m)) : "absent";
  };
  EXPECT_EQ(read_metric("\"NormalizedCosine\""), "NormalizedCosine");
  EXPECT_EQ(read_metric("null"), "absent");
  EXPECT_EQ(read_metric("\"normalizedcosine\""),
            "ERR: unknown variant `normalizedcosine`, expected one of `Cosine`, `Euclidean`, "
            "`DotProduct`, `NormalizedCosine`");
  common::json::Reader r("\"IvfPq\"");
  EXPECT_EQ(read_enum_json<IndexAlgorithm>(r).error().message,
            "unknown variant `IvfPq`, expected one of `hnsw`, `ivf-pq`, `multi-hnsw`");
  common::json::Reader ok(" {\n\"ivf-pq\" :null}");
  EXPECT_EQ(read_enum_json<IndexAlgorithm>(ok).value(), IndexAlgorithm::IvfPq);

  std::string out;
  common::json::Writer w(out);
  w.begin_array();
  write_enum_json(w, Metric::DotProduct);
  write_enum_json(w, Precision::I8);
  write_enum_json(w, Modality::Text);
  w.end_array();
  EXPECT_EQ(out, "[\"DotProduct\",\"I8\",\"text\"]");
}

}  // namespace
}  // namespace fenwix::core
