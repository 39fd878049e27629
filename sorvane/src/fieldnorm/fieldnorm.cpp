#include "sorvane/fieldnorm/fieldnorm.h"

namespace sorvane {

namespace {

constexpr std::array<uint32_t, 256> make_table() {
  std::array<uint32_t, 256> t{};
  for (uint32_t i = 0; i < 40; ++i) t[i] = i;
  for (uint32_t i = 40; i < 256; ++i) {
    const uint32_t k = (i - 40) / 8, r = (i - 40) % 8;
    t[i] = 24 + (8 + r) * (uint32_t{2} << k);
  }
  return t;
}

}  // namespace

const std::array<uint32_t, 256> FIELDNORM_TABLE = make_table();

uint8_t fieldnorm_to_id(uint32_t fieldnorm) {
  // Entry 0 is 0, so the answer exists; each step halves the range.
  size_t i = 0;
  for (size_t step = 128; step > 0; step /= 2)
    i += FIELDNORM_TABLE[i + step] <= fieldnorm ? step : 0;
  return static_cast<uint8_t>(i);
}

}  // namespace sorvane
