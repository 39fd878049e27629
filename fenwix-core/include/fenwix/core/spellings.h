// Every spelling of the four enumerations, per place. Places do not share a
// spelling: JSON records use the variant names ("NormalizedCosine"), table
// properties the lower-cased record spelling ("normalizedcosine"), Parquet
// and vector-field key-value metadata "normalized_cosine", Python arguments
// "dot_product" and "normalized_cosine", index bytes the variant number.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "common/json.h"
#include "fenwix/core/enums.h"
#include "fenwix/core/error.h"

namespace fenwix::core {

// ---- JSON records ----
std::string_view json_spelling(Metric m);          // "Cosine" ... "NormalizedCosine"
std::string_view json_spelling(Precision p);       // "F32" "F16" "I8"
std::string_view json_spelling(Modality m);        // "text" "image" "audio" "video"
std::string_view json_spelling(IndexAlgorithm a);  // "hnsw" "ivf-pq" "multi-hnsw"

// Writes the JSON string of the record spelling (never the single-key form).
template <class E>
void write_enum_json(common::json::Writer& w, E value) {
  w.string(json_spelling(value));
}

// Reads a record spelling: the JSON string, or the single-key object
// {"Spelling": null}. Case-sensitive; no other spelling is accepted inside
// JSON. Explicitly instantiated for the four enumerations.
template <class E>
common::json::JsonResult<E> read_enum_json(common::json::Reader& r);
// Like read_enum_json; the literal null reads as absent.
template <class E>
common::json::JsonResult<std::optional<E>> read_optional_enum_json(common::json::Reader& r);

// ---- Table properties (fenwix.vector-metric, fenwix.metric-{column}, ...) ----
std::string_view property_text(Metric m);     // "cosine" "euclidean" "dotproduct" "normalizedcosine"
std::string_view property_text(Precision p);  // "f32" "f16" "i8"

// ---- Parquet and vector-field key-value metadata (fenwix.metric, ...) ----
std::string_view kv_metadata_text(Metric m);     // ... "dotproduct" "normalized_cosine"
std::string_view kv_metadata_text(Precision p);  // "f32" "f16" "i8"

// Modality: the same lower-case word in properties, metadata and arguments.
std::string_view modality_text(Modality m);

// ---- Readers of stored text (properties and key-value metadata) ----
// Accept every spelling the system writes in either place: "cosine",
// "euclidean", "dotproduct", "dot_product", "normalizedcosine",
// "normalized_cosine"; anything else is absent and the caller decides.
std::optional<Metric> metric_from_stored_text(std::string_view text);
std::optional<Precision> precision_from_stored_text(std::string_view text);  // "f32" "f16" "i8"
std::optional<Modality> modality_from_text(std::string_view text);
// An unsigned 32-bit decimal as properties store it ("fenwix.vector-dim",
// "fenwix.hnsw-m", ...): one optional leading "+", then digits only, no
// overflow; anything else is absent.
std::optional<std::uint32_t> u32_from_stored_text(std::string_view text);

// ---- Index bytes ----
constexpr std::uint8_t to_byte(Metric m) { return static_cast<std::uint8_t>(m); }
constexpr std::uint8_t to_byte(Precision p) { return static_cast<std::uint8_t>(p); }
std::optional<Metric> metric_from_byte(std::uint8_t b);        // 0..3
std::optional<Precision> precision_from_byte(std::uint8_t b);  // 0..2 (3 is reserved)

// ---- Python arguments ----
// create_table, TableWriter and VectorColSpec: "cosine", "euclidean",
// "dot_product" or "dotproduct", "normalized_cosine"; anything else fails with
// InvalidArgument "unknown metric '{}' — use cosine, euclidean, dot_product,
// or normalized_cosine".
Result<Metric> parse_metric_arg(std::string_view text);
// add_vector_column: the same, and also "normalizedcosine".
Result<Metric> parse_add_column_metric_arg(std::string_view text);
// "f32", "f16", "i8"; anything else fails with InvalidArgument
// "unknown precision '{}' — use f32, f16, or i8".
Result<Precision> parse_precision_arg(std::string_view text);
// create_table's modality: "" means none; an unknown word fails with
// InvalidArgument "unknown modality: {}".
Result<std::optional<Modality>> parse_modality_arg(std::string_view text);
// The canonical argument spelling: "cosine" "euclidean" "dot_product" "normalized_cosine".
std::string_view argument_text(Metric m);
std::string_view argument_text(Precision p);

}  // namespace fenwix::core
