#include "sorvane/fst/term_dictionary.h"

#include <vector>

#include <fmt/format.h>

#include "common/panic.h"
#include "sorvane/fst/builder.h"

namespace sorvane::fst {
namespace {

void put_le(std::vector<uint8_t>& out, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

}  // namespace

IoResult<TermDictionary> TermDictionary::open(const FileSlice& file) {
  if (file.len() < 4) return io_error(IoErrorKind::UnexpectedEof, "failed to fill whole buffer");
  auto [body, type_word] = file.split(file.len() - 4);
  auto bytes = type_word.read_bytes();
  if (!bytes) return std::unexpected(bytes.error());
  const uint8_t* p = bytes->data();
  const uint32_t type = uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
  if (type != TERM_DICTIONARY_TYPE_FST)
    return io_error(IoErrorKind::Other, fmt::format("Unsupported dictionary type, expected {}, found {}",
                                                    TERM_DICTIONARY_TYPE_FST, type));
  TermDictionary d;
  d.body_ = std::move(body);
  return d;
}

const OwnedBytes& empty_term_file() {
  static const OwnedBytes file = [] {
    auto fst = build_fst({});
    FX_ASSERT(fst.has_value(), "building the empty FST failed");
    std::vector<uint8_t> out = std::move(*fst);
    constexpr uint64_t kStoreLen = 16;  // block-meta length 0, 0 terms
    put_le(out, 0, 8);
    put_le(out, 0, 8);
    put_le(out, kStoreLen, 8);
    put_le(out, 1, 4);  // dictionary version
    put_le(out, TERM_DICTIONARY_TYPE_FST, 4);
    return OwnedBytes(std::move(out));
  }();
  return file;
}

TermDictionary TermDictionary::empty() {
  auto d = open(FileSlice(empty_term_file()));
  FX_ASSERT(d.has_value(), "the empty term file does not open");
  return std::move(*d);
}

}  // namespace sorvane::fst
