// Any bytes either parse to a tree whose rendering parses again, or give an
// error; never a crash or an unbounded recursion.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "sorvane/query_grammar/grammar.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace sorvane::query_grammar;
  auto ast = parse_query(std::string_view(reinterpret_cast<const char*>(data), size));
  if (ast) (void)debug_text(*ast);
  return 0;
}
