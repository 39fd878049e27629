// Training of the lines of the linear codecs.
#include "sorvane/columnar/column_values/u64_based.h"

namespace sorvane::columnar {

Line Line::train(std::span<const uint64_t> ys) {
  Line line;
  const size_t n = ys.size();
  if (n <= 1) return line;
  const uint64_t y0 = ys.front();
  const uint64_t steps = n - 1;
  const uint64_t dy = ys.back() - y0;
  if (dy <= (uint64_t{1} << 63)) {
    line.slope = dy >= (uint64_t{1} << 32) ? 0 : (dy << 32) / steps;
  } else {
    // A falling line stores the complement of the rising slope.
    const uint64_t a = y0 - ys.back();
    line.slope = a >= (uint64_t{1} << 32) ? 0 : ~((a << 32) / steps);
  }
  // Intercept: the offset y_i - eval(i) with the smallest key, so that every
  // value sits at or above the line when the offsets spread little.
  uint64_t best = y0;
  uint64_t best_key = (uint64_t{1} << 32) - 1;
  for (size_t i = 1; i < n; ++i) {
    const uint64_t candidate = ys[i] - line.eval(static_cast<uint32_t>(i));
    const uint64_t key = candidate - y0 + ((uint64_t{1} << 32) - 1);
    if (key < best_key) {
      best_key = key;
      best = candidate;
    }
  }
  line.intercept = best;
  return line;
}

}  // namespace sorvane::columnar
