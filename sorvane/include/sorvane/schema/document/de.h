#pragma once
// The stored-document binary encoding (reading side); the layout is in
// se.h. Decoding reads each value once, front to back. Nothing read is
// trusted: a declared length or count never reserves more than the input
// left can hold, arrays and objects nest at most kMaxStoredNesting levels,
// an odd object count and a date-time whose microseconds overflow the
// nanosecond range are CorruptedValue. As the format has always done, a
// String or Facet whose length runs past the input yields the bytes that
// remain (a Bytes value fails instead).
#include <cstdint>
#include <expected>
#include <span>
#include <utility>
#include <vector>

#include "sorvane/error.h"
#include "sorvane/schema/document/owned_value.h"
#include "sorvane/schema/document/se.h"

namespace sorvane {

template <class T>
using DeResult = std::expected<T, DeserializeError>;

// Consumes the type code (and the extended code after 7).
DeResult<ValueType> read_value_type_code(std::span<const uint8_t>& reader);
// Consumes the payload of a value of `type`; `depth` counts the arrays
// and objects already open around it.
DeResult<OwnedValue> deserialize_doc_value(std::span<const uint8_t>& reader, ValueType type,
                                           size_t depth = 0);
// The (field id, value) pairs in stored order; bytes after the last value
// are ignored.
DeResult<std::vector<std::pair<Field, OwnedValue>>> deserialize_stored_document(
    std::span<const uint8_t> bytes);

}  // namespace sorvane
