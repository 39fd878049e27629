// Integers in generic metadata values, the current snapshot and schema, and
// the schema ids in use, shared by the catalog's sources.
#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>

#include "common/json.h"
#include "fenwix/catalog/metadata.h"

namespace fenwix::catalog::detail {

// Non-negative integers are held as u64, as the reader holds them, so that
// trees built here compare equal to trees read back.
inline common::json::Value int_value(std::int64_t v) {
  return v >= 0 ? common::json::Value(static_cast<std::uint64_t>(v)) : common::json::Value(v);
}

// An integer value that fits a signed 64-bit value; none for anything else
// (a float, a string, an integer beyond the i64 range).
inline std::optional<std::int64_t> int_of(const common::json::Value& v) {
  if (const auto* u = std::get_if<std::uint64_t>(&v.data)) {
    if (*u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return std::nullopt;
    return static_cast<std::int64_t>(*u);
  }
  if (const auto* i = std::get_if<std::int64_t>(&v.data)) return *i;
  return std::nullopt;
}

// The table's current snapshot id; none without one (-1 also says none).
inline std::optional<std::int64_t> current_snapshot_of(const IcebergMetadata& m) {
  if (!m.current_snapshot_id || *m.current_snapshot_id == -1) return std::nullopt;
  return m.current_snapshot_id;
}

// The first schema whose "schema-id" is the current one, or nullptr.
inline const common::json::Value* current_schema_of(const IcebergMetadata& m) {
  for (const auto& s : m.schemas) {
    const auto* o = s.as_object();
    if (!o) continue;
    auto it = o->find("schema-id");
    if (it != o->end() && int_of(it->second) == std::optional<std::int64_t>(m.current_schema_id))
      return &s;
  }
  return nullptr;
}

// The highest schema id in use: the current one or any listed schema's.
inline std::int64_t top_schema_id(const IcebergMetadata& m) {
  std::int64_t top = m.current_schema_id;
  for (const auto& s : m.schemas) {
    const auto* o = s.as_object();
    if (!o) continue;
    auto it = o->find("schema-id");
    if (it == o->end()) continue;
    if (auto v = int_of(it->second)) top = std::max(top, *v);
  }
  return top;
}

}  // namespace fenwix::catalog::detail
