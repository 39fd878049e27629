// Fuzz target for the stored-document decoder: any bytes give a document
// or an error, never a crash, an assertion, a huge allocation or a deep
// recursion. A decoded document encodes and
// decodes again.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "sorvane/schema/document/de.h"
#include "sorvane/schema/document/se.h"

using namespace sorvane;

extern "C" void fenwix_fuzz_seeds(std::vector<std::string>* out) {
  out->push_back(std::string("\x82\0\0\0\0\0\x82" "ab\1\0\0\0\1\5\0\0\0\0\0\0\0", 22));
  out->push_back(std::string("\x81\0\0\0\0\x0d\x84\0\x81" "a\x09\1\0\x81" "b\x0b", 16));
  out->push_back(std::string("\x81\0\0\0\0\x08{\"n\":5,\"d\":\"2020-01-01T00:00:00Z\",\"a\":[1.5]}", 47));
  out->push_back(std::string("\x81\0\0\0\0\x0c\x82\x07\0\x8d{\"text\":\"x\",\"tokens\":[]}\x0a", 23) +
                 std::string(16, '\1'));
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto doc = deserialize_stored_document(std::span<const uint8_t>(data, size));
  if (!doc) return 0;
  std::vector<uint8_t> again;
  again.push_back(static_cast<uint8_t>(0x80 | doc->size()));
  if (doc->size() > 127) return 0;
  for (const auto& [field, value] : *doc) {
    append_u32_le(again, field);
    if (!serialize_doc_value(value.as_value_view(), again)) __builtin_trap();
  }
  if (!deserialize_stored_document(again)) __builtin_trap();
  return 0;
}
