// Damaged sections that get past every checksum: the input is a recipe of
// edits to one of a few real sections (first byte: which one; then 8-byte
// edits: file, operation, value u16, offset u32), each segment file's
// footer CRC is recomputed after the edits, and the packed section is
// opened and queried. Opening and every query end in a value or an error:
// never a crash, a hang or an allocation by a length the bytes claim.
//
// ctest runs it for a few seconds in every build; under the address
// sanitizer for longer:
//   cmake -S . -B build-asan -G Ninja -DFENWIX_SANITIZE=address
//   cmake --build build-asan -j3 --target section_fuzz
//   build-asan/bin/section_fuzz --seconds 600
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "section_craft.h"

namespace {

using fenwix::fts::PackedFile;

std::vector<std::string> corpus_a() {
  std::vector<std::string> out;
  for (int i = 0; i < 600; ++i) out.push_back(i % 2 == 0 ? "aa bb" : "cc");
  return out;
}

// Terms in several blocks, repeated words (position blocks), a rare term.
std::vector<std::string> corpus_b() {
  std::vector<std::string> out;
  for (int i = 0; i < 700; ++i) {
    std::string t = "bb";
    if (i % 3 == 0) t += " aa";
    if (i % 5 == 0) t += " cc aa";
    if (i % 97 == 0)
      for (int r = 0; r < 150; ++r) t += " dd";
    if (i == 321) t += " rare";
    out.push_back(std::move(t));
  }
  return out;
}

const std::vector<std::vector<PackedFile>>& bases() {
  static const std::vector<std::vector<PackedFile>> all = {
      fenwix::fts::craft::section_files(corpus_a()), fenwix::fts::craft::section_files(corpus_b()),
      fenwix::fts::craft::section_files({"aa bb cc", "dd", "aa aa", "bb rare aa"})};
  return all;
}

// Applies one edit; offsets wrap around the file.
void apply(std::vector<std::uint8_t>& f, std::uint8_t op, std::uint16_t value, std::uint32_t offset) {
  static const std::uint32_t interesting[] = {0, 1, 127, 128, 255, 256, 0x7FFFFFFE, 0x7FFFFFFF, 0x80000000,
                                              0xFFFFFFFF};
  if (f.empty()) return;
  const std::size_t at = offset % f.size();
  switch (op % 6) {
    case 0: f[at] ^= static_cast<std::uint8_t>(value | 1); break;
    case 1: f[at] = static_cast<std::uint8_t>(value); break;
    case 2: {  // a 32-bit value: an interesting one or the edit's own
      const std::uint32_t v = value & 0x8000 ? interesting[value % std::size(interesting)] : value;
      for (std::size_t i = 0; i < 4 && at + i < f.size(); ++i) f[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
      break;
    }
    case 3: {  // a small step up or down of a 32-bit value
      if (at + 4 > f.size()) break;
      std::uint32_t v;
      std::memcpy(&v, f.data() + at, 4);
      v += static_cast<std::uint32_t>(static_cast<std::int16_t>(value));
      std::memcpy(f.data() + at, &v, 4);
      break;
    }
    case 4: f.erase(f.begin() + static_cast<std::ptrdiff_t>(at), f.begin() + static_cast<std::ptrdiff_t>(std::min(f.size(), at + 1 + value % 64))); break;
    case 5: f.insert(f.begin() + static_cast<std::ptrdiff_t>(at), 1 + value % 16, static_cast<std::uint8_t>(value >> 8)); break;
  }
}

std::string recipe(std::uint8_t base, std::vector<std::array<std::uint32_t, 4>> edits) {
  std::string out(1, static_cast<char>(base));
  for (const auto& e : edits) {
    out.push_back(static_cast<char>(e[0]));
    out.push_back(static_cast<char>(e[1]));
    out.push_back(static_cast<char>(e[2]));
    out.push_back(static_cast<char>(e[2] >> 8));
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(e[3] >> (8 * i)));
  }
  return out;
}

}  // namespace

extern "C" void fenwix_fuzz_seeds(std::vector<std::string>* out) {
  for (std::uint8_t b = 0; b < bases().size(); ++b) out->push_back(recipe(b, {}));
  // The skip entries of corpus a's first term: a last doc past the
  // segment, one two docs early.
  const auto& a = bases()[0];
  std::uint32_t idx = 0;
  while (idx < a.size() && !a[idx].name.ends_with(".idx")) ++idx;
  out->push_back(recipe(0, {{idx, 2, 32925, 9}}));
  out->push_back(recipe(0, {{idx, 3, static_cast<std::uint16_t>(-2), 21}}));
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::vector<PackedFile> files = bases()[data[0] % bases().size()];
  for (std::size_t at = 1; at + 8 <= size; at += 8) {
    const std::uint16_t value = static_cast<std::uint16_t>(data[at + 2] | data[at + 3] << 8);
    std::uint32_t offset;
    std::memcpy(&offset, data + at + 4, 4);
    apply(files[data[at] % files.size()].bytes, data[at + 1], value, offset);
  }
  auto blob = fenwix::fts::craft::pack_resealed(std::move(files));
  if (!blob) return 0;
  auto index = fenwix::fts::open_fts_index(fenwix::parquet::as_span(*blob));
  if (!index) return 0;
  for (const char* q : {"aa bb", "aa^2 bb", "aa AND bb", "\"aa bb\"", "\"bb aa cc\"", "bb -aa", "dd", "rare OR cc",
                        "aa~1", "+bb +cc"}) {
    auto hits = fenwix::fts::search_fts_blob(*index, q, 10);
    if (hits) FX_ASSERT(hits->size() <= 10, "limit");
  }
  if (auto ids = fenwix::fts::read_fts_row_ids(*index)) {
    if (auto parsed = fenwix::fts::parse_fts_query(*index, "aa bb cc")) {
      auto hits = fenwix::fts::search_fts_query(*index, **parsed, 5, 0.0f, &*ids);
      if (hits) FX_ASSERT(hits->size() <= 5, "limit");
    }
  }
  return 0;
}
