#pragma once
// The stored-document binary encoding (writing side). A document is
// VInt N, then N times (u32 field id, value); a value is a type code byte
// and its payload:
//   0 String (VInt len, UTF-8)   1 U64 (8)   2 I64 (8)   3 Facet (VInt len,
//   encoded path)   4 Bytes (VInt len, bytes)   5 DateTime (i64 us)
//   6 F64 (order-preserving u64)   7 0 PreTokStr (VInt len, compact JSON)
//   8 legacy JSON object (read only)   9 Bool (1)   10 IpAddr (16, least
//   significant first)   11 Null   12 Array (VInt count, values)
//   13 Object (VInt 2K, then K times key as a String value, value)
// All fixed-width integers little-endian. A pre-tokenized field value is
// stored as a String of its text; nested inside an array or object it
// keeps its tokens (code 7 0).
#include <cstddef>
#include <cstdint>
#include <vector>

#include "sorvane/common/io_error.h"
#include "sorvane/schema/document/owned_value.h"
#include "sorvane/schema/schema.h"

namespace sorvane {

// Arrays and objects nest at most this many levels, on both sides: the
// writer refuses a deeper value, so the store never keeps a document it
// cannot return.
inline constexpr size_t kMaxStoredNesting = 128;

// Appends the stored values of `doc` (fields the schema marks stored, in
// document order). On failure the bytes already appended stay.
IoResult<void> serialize_stored_document(const Document& doc, const Schema& schema,
                                         std::vector<uint8_t>& out);
// Appends one value with its type code; `depth` counts the arrays and
// objects already open around it. An array or object that would open
// level kMaxStoredNesting + 1 is InvalidInput "stored value nested deeper
// than 128 levels".
IoResult<void> serialize_doc_value(OwnedValue::View value, std::vector<uint8_t>& out,
                                   size_t depth = 0);

}  // namespace sorvane
