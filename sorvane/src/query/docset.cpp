#include "sorvane/query/docset.h"

#include <bit>

#include "sorvane/query/explanation.h"

namespace sorvane {

uint32_t DocSet::seek(uint32_t target) {
  uint32_t d = doc();
  while (d < target) d = advance();
  return d;
}

uint32_t DocSet::count(const std::optional<AliveBitSet>& alive) {
  uint32_t n = 0;
  for (uint32_t d = doc(); d != TERMINATED; d = advance())
    if (!alive || alive->is_alive(d)) ++n;
  return n;
}

BitSetDocSet BitSetDocSet::from_bitset(BitSet bits) {
  BitSetDocSet s(std::move(bits));
  s.doc_ = s.next_set(0);
  return s;
}

uint32_t BitSetDocSet::next_set(uint64_t from) const {
  const auto& words = bits_.words();
  uint64_t w = from / 64;
  if (w >= words.size()) return TERMINATED;
  uint64_t word = words[w] & (~uint64_t{0} << (from % 64));
  while (true) {
    if (word) {
      const uint64_t d = w * 64 + static_cast<uint64_t>(std::countr_zero(word));
      return d < bits_.max_value() ? static_cast<uint32_t>(d) : TERMINATED;
    }
    if (++w >= words.size()) return TERMINATED;
    word = words[w];
  }
}

uint32_t BitSetDocSet::advance() {
  if (doc_ == TERMINATED) return TERMINATED;
  return doc_ = next_set(uint64_t{doc_} + 1);
}

uint32_t BitSetDocSet::seek(uint32_t target) {
  if (doc_ >= target) return doc_;
  return doc_ = next_set(target);
}

namespace {
void pretty(const Explanation& e, int depth, std::string& out) {
  out.append(static_cast<size_t>(depth) * 2, ' ');
  out += std::to_string(e.value);
  out += " = ";
  out += e.description;
  out += '\n';
  for (const auto& d : e.details) pretty(d, depth + 1, out);
}
}  // namespace

std::string Explanation::to_pretty_string() const {
  std::string out;
  pretty(*this, 0, out);
  return out;
}

}  // namespace sorvane
