#include "sorvane/fst/format.h"

#include <cstring>

namespace sorvane::fst {
namespace {

struct Tables {
  std::array<uint8_t, 256> by_rank{};
  std::array<uint8_t, 256> code{};  // 0 = no code
  Tables() {
    static const char kRanked[] =
        "te/oasripcnw.hlm-du012g=:bf3y5&_4v9678k%?xCDASFIBEjPTzRNM+LOqHG"
        "WUV,YKJZXQ;)(~[]$!'*@";
    bool used[256] = {};
    size_t n = 0;
    for (size_t i = 0; kRanked[i] != '\0'; ++i) {
      const auto b = static_cast<uint8_t>(kRanked[i]);
      by_rank[n++] = b;
      used[b] = true;
    }
    for (unsigned b = 0; b < 256; ++b)
      if (!used[b]) by_rank[n++] = static_cast<uint8_t>(b);
    for (size_t rank = 0; rank < 63; ++rank) code[by_rank[rank]] = static_cast<uint8_t>(rank + 1);
  }
};

const Tables& tables() {
  static const Tables t;
  return t;
}

}  // namespace

const std::array<uint8_t, 256>& frequent_input_bytes() { return tables().by_rank; }
uint8_t input_code(uint8_t byte) { return tables().code[byte]; }

}  // namespace sorvane::fst
