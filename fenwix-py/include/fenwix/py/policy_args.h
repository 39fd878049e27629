// Checks shared by every Python-side builder of a storage policy
// (create_table, TableWriter, VectorColSpec, add_vector_column). Each
// failure is a ValueError with the text given.
#pragma once

#include "fenwix/py/ref.h"

#include <cstdint>
#include <optional>
#include <string_view>

#include "fenwix/core/enums.h"
#include "fenwix/core/error.h"

namespace fenwix::py {

// "cosine", "euclidean", "dot_product", "dotproduct", "normalized_cosine";
// else "unknown metric '{}' — use cosine, euclidean, dot_product, or
// normalized_cosine".
PyResult<core::Metric> parse_metric(std::string_view text);
// "f32", "f16", "i8"; else "unknown precision '{}' — use f32, f16, or i8".
PyResult<core::Precision> parse_precision(std::string_view text);
// "" is none; "text", "image", "audio", "video"; else "unknown modality: {}".
PyResult<std::optional<core::Modality>> parse_modality(std::string_view text);
// hnsw_m below 2: "hnsw_m must be at least 2 (got {})"; hnsw_ef_construction
// below 1: "hnsw_ef_construction must be at least 1 (got {})".
PyResult<void> check_hnsw_params(std::optional<std::uint32_t> m,
                                 std::optional<std::uint32_t> ef_construction);

// Raises a CoreError as the ValueError of its display text.
std::unexpected<Raised> raise_core(const CoreError& e);

}  // namespace fenwix::py
