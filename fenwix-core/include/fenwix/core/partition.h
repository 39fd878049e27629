// The partition transform and model names. PartitionDef::apply_transform
// and EmbeddingModelInfo::qualified_name are declared with their records in
// schema.h and defined beside split_model_qualified_name.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "fenwix/core/schema.h"

namespace fenwix::core {

// The separator of the components of a multi-field partition value.
inline constexpr char kPartitionValueSeparator = '\x1f';

// Splits at the first '@': name before it, version after it (possibly empty,
// possibly holding more '@'); without '@' the whole text is the name and the
// version is absent. dim and metric are absent. Never fails.
EmbeddingModelInfo split_model_qualified_name(std::string_view text);

// Why a writer cannot compute the partition values of `def`, or none when it
// can: the writer computes "identity" and "truncate[W]" (W of 1 or more, as
// apply_transform reads it) of "string", "int", "integer" and "long" columns.
// Any other transform (bucket, day, year, ...) or column type would file the
// rows under values that other Iceberg readers compute differently.
std::optional<std::string> unsupported_partition_transform(const PartitionDef& def);

}  // namespace fenwix::core
