// Fuzz target for the JSON reader: whole-document parsing, the pull API used
// the way record readers use it, skipping and capture. Every input must end
// in a value or an error, never a crash, and a parsed value must write back
// to a text that parses to the same value.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/panic.h"

using namespace common::json;

namespace {

void walk(std::string_view text) {
  Reader r(text);
  std::string_view key;
  std::string scratch;
  std::vector<bool> open;  // true: object
  // Moves to the next value to read; false when done or on error.
  auto advance = [&]() -> bool {
    while (!open.empty()) {
      auto more = open.back() ? r.next_member(key) : r.next_element();
      if (!more) return false;
      if (*more) return true;
      open.pop_back();
    }
    return false;
  };
  while (true) {
    bool ok = true;
    switch (r.peek()) {
      case Kind::End:
      case Kind::Invalid:
        return;
      case Kind::Object:
        ok = r.begin_object().has_value();
        open.push_back(true);
        break;
      case Kind::Array:
        ok = r.begin_array().has_value();
        open.push_back(false);
        break;
      case Kind::String:
        ok = r.read_string_view(scratch).has_value();
        break;
      case Kind::Number:
        ok = r.read_number().has_value();
        break;
      case Kind::Bool:
        ok = r.read_bool().has_value();
        break;
      case Kind::Null:
        ok = r.read_null().has_value();
        break;
    }
    if (!ok || !advance()) return;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto v = parse(text);
  if (v) {
    const std::string out = to_string(*v);
    auto again = parse(out);
    FX_ASSERT(again.has_value(), "writer output does not parse: {}", out);
    FX_ASSERT(to_string(*again) == out, "write is not stable");
  }
  {
    Reader r(text);
    auto raw = r.capture_value();
    if (raw) {
      FX_ASSERT(parse(*raw).has_value() == true, "captured text does not parse");
    }
  }
  {
    Reader r(text);
    if (r.skip_value()) (void)r.finish();
  }
  walk(text);
  return 0;
}

extern "C" void fenwix_fuzz_seeds(std::vector<std::string>* out) {
  out->push_back("{\"a\":[1,-2,3.5e10,true,false,null,\"s\\u00e9\\ud83d\\ude00\"],\"b\":{}}");
  out->push_back("[{\"column_name\":\"embedding\",\"dim\":4,\"metric\":\"Cosine\",\"precision\":{\"F16\":null}}]");
  out->push_back(std::string(200, '[') + std::string(200, ']'));
  out->push_back("{\"x\":\"\\\"\\\\\\/\\b\\f\\n\\r\\t\",\"y\":18446744073709551616,\"z\":-0}");
  out->push_back("\"\xE2\x82\xAC\xF0\x9F\x98\x80\"");
}
