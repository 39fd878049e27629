#include "fenwix/core/spellings.h"

#include <array>

#include <fmt/format.h>

namespace fenwix::core {

namespace {

constexpr std::array<std::string_view, 4> kMetricJson = {"Cosine", "Euclidean", "DotProduct",
                                                         "NormalizedCosine"};
constexpr std::array<std::string_view, 3> kPrecisionJson = {"F32", "F16", "I8"};
constexpr std::array<std::string_view, 4> kModalityJson = {"text", "image", "audio", "video"};
constexpr std::array<std::string_view, 3> kAlgorithmJson = {"hnsw", "ivf-pq", "multi-hnsw"};
constexpr std::array<std::string_view, 4> kMetricProperty = {"cosine", "euclidean", "dotproduct",
                                                             "normalizedcosine"};
constexpr std::array<std::string_view, 4> kMetricKv = {"cosine", "euclidean", "dotproduct",
                                                       "normalized_cosine"};
constexpr std::array<std::string_view, 4> kMetricArg = {"cosine", "euclidean", "dot_product",
                                                        "normalized_cosine"};
constexpr std::array<std::string_view, 3> kPrecisionLower = {"f32", "f16", "i8"};

template <class E>
struct Table;
template <>
struct Table<Metric> {
  static constexpr auto& spellings = kMetricJson;
  static constexpr std::string_view what = "enum Metric";
};
template <>
struct Table<Precision> {
  static constexpr auto& spellings = kPrecisionJson;
  static constexpr std::string_view what = "enum Precision";
};
template <>
struct Table<Modality> {
  static constexpr auto& spellings = kModalityJson;
  static constexpr std::string_view what = "enum Modality";
};
template <>
struct Table<IndexAlgorithm> {
  static constexpr auto& spellings = kAlgorithmJson;
  static constexpr std::string_view what = "enum IndexAlgorithm";
};

template <class E, std::size_t N>
std::string_view at(const std::array<std::string_view, N>& t, E v) {
  return t[static_cast<std::size_t>(v) % N];
}

}  // namespace

std::string_view json_spelling(Metric m) { return at(kMetricJson, m); }
std::string_view json_spelling(Precision p) { return at(kPrecisionJson, p); }
std::string_view json_spelling(Modality m) { return at(kModalityJson, m); }
std::string_view json_spelling(IndexAlgorithm a) { return at(kAlgorithmJson, a); }

template <class E>
common::json::JsonResult<E> read_enum_json(common::json::Reader& r) {
  auto i = common::json::read_enum(r, Table<E>::spellings, Table<E>::what);
  if (!i) return std::unexpected(std::move(i).error());
  return static_cast<E>(*i);
}

template <class E>
common::json::JsonResult<std::optional<E>> read_optional_enum_json(common::json::Reader& r) {
  return common::json::read_nullable(r, read_enum_json<E>);
}

template common::json::JsonResult<Metric> read_enum_json<Metric>(common::json::Reader&);
template common::json::JsonResult<Precision> read_enum_json<Precision>(common::json::Reader&);
template common::json::JsonResult<Modality> read_enum_json<Modality>(common::json::Reader&);
template common::json::JsonResult<IndexAlgorithm> read_enum_json<IndexAlgorithm>(
    common::json::Reader&);
template common::json::JsonResult<std::optional<Metric>> read_optional_enum_json<Metric>(
    common::json::Reader&);
template common::json::JsonResult<std::optional<Precision>> read_optional_enum_json<Precision>(
    common::json::Reader&);
template common::json::JsonResult<std::optional<Modality>> read_optional_enum_json<Modality>(
    common::json::Reader&);
template common::json::JsonResult<std::optional<IndexAlgorithm>>
read_optional_enum_json<IndexAlgorithm>(common::json::Reader&);

std::string_view property_text(Metric m) { return at(kMetricProperty, m); }
std::string_view property_text(Precision p) { return at(kPrecisionLower, p); }
std::string_view kv_metadata_text(Metric m) { return at(kMetricKv, m); }
std::string_view kv_metadata_text(Precision p) { return at(kPrecisionLower, p); }
std::string_view modality_text(Modality m) { return at(kModalityJson, m); }
std::string_view argument_text(Metric m) { return at(kMetricArg, m); }
std::string_view argument_text(Precision p) { return at(kPrecisionLower, p); }

std::optional<Metric> metric_from_stored_text(std::string_view t) {
  if (t == "cosine") return Metric::Cosine;
  if (t == "euclidean") return Metric::Euclidean;
  if (t == "dotproduct" || t == "dot_product") return Metric::DotProduct;
  if (t == "normalizedcosine" || t == "normalized_cosine") return Metric::NormalizedCosine;
  return std::nullopt;
}

std::optional<Precision> precision_from_stored_text(std::string_view t) {
  for (std::size_t i = 0; i < kPrecisionLower.size(); ++i) {
    if (kPrecisionLower[i] == t) return static_cast<Precision>(i);
  }
  return std::nullopt;
}

std::optional<Modality> modality_from_text(std::string_view t) {
  for (std::size_t i = 0; i < kModalityJson.size(); ++i) {
    if (kModalityJson[i] == t) return static_cast<Modality>(i);
  }
  return std::nullopt;
}

std::optional<Metric> metric_from_byte(std::uint8_t b) {
  if (b > 3) return std::nullopt;
  return static_cast<Metric>(b);
}

std::optional<Precision> precision_from_byte(std::uint8_t b) {
  if (b > 2) return std::nullopt;
  return static_cast<Precision>(b);
}

namespace {
Result<Metric> unknown_metric(std::string_view text) {
  return fail(CoreError::invalid_argument(fmt::format(
      "unknown metric '{}' — use cosine, euclidean, dot_product, or normalized_cosine", text)));
}
}  // namespace

Result<Metric> parse_metric_arg(std::string_view t) {
  if (t == "cosine") return Metric::Cosine;
  if (t == "euclidean") return Metric::Euclidean;
  if (t == "dot_product" || t == "dotproduct") return Metric::DotProduct;
  if (t == "normalized_cosine") return Metric::NormalizedCosine;
  return unknown_metric(t);
}

Result<Metric> parse_add_column_metric_arg(std::string_view t) {
  if (t == "normalizedcosine") return Metric::NormalizedCosine;
  return parse_metric_arg(t);
}

Result<Precision> parse_precision_arg(std::string_view t) {
  if (auto p = precision_from_stored_text(t)) return *p;
  return fail(CoreError::invalid_argument(
      fmt::format("unknown precision '{}' — use f32, f16, or i8", t)));
}

Result<std::optional<Modality>> parse_modality_arg(std::string_view t) {
  if (t.empty()) return std::optional<Modality>();
  if (auto m = modality_from_text(t)) return m;
  return fail(CoreError::invalid_argument(fmt::format("unknown modality: {}", t)));
}

std::optional<std::uint32_t> u32_from_stored_text(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
    if (v > 0xffffffffull) return std::nullopt;
  }
  return static_cast<std::uint32_t>(v);
}

}  // namespace fenwix::core
