// Damaged full-text sections that every checksum lets through: a real
// section is unpacked, its files changed, each segment file's footer CRC
// recomputed over the changed body and the files packed again, so the
// damage reaches the decoders behind the checks. Used by the tests and the
// section fuzz target.
#pragma once

#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <arrow/api.h>

#include "common/crc32.h"
#include "common/panic.h"
#include "fenwix/fts/blob.h"
#include "fenwix/fts/fts.h"
#include "sorvane/directory/footer.h"

namespace fenwix::fts::craft {

// The files of a real section over `texts` (one document per text, column
// "t", the default tokenizer).
inline std::vector<PackedFile> section_files(const std::vector<std::string>& texts) {
  arrow::StringBuilder b;
  for (const auto& t : texts) FX_ASSERT(b.Append(t).ok(), "append");
  auto column = b.Finish().ValueOrDie();
  auto batch = arrow::RecordBatch::Make(arrow::schema({arrow::field("t", arrow::utf8())}),
                                        static_cast<std::int64_t>(texts.size()), {column});
  FtsSettings s;
  s.enabled = true;
  s.text_columns = {"t"};
  s.tokenizer = "default";
  auto blob = fts::build_fts_index(s, *batch);
  FX_ASSERT(blob && *blob, "section built");
  auto files = unpack_fts_blob(parquet::as_span(**blob));
  FX_ASSERT(files.has_value(), "section unpacks");
  return std::move(*files);
}

// The file whose name ends with `suffix` (".idx", "meta.json", ...).
inline PackedFile& file_ending(std::vector<PackedFile>& files, std::string_view suffix) {
  for (auto& f : files)
    if (f.name.size() >= suffix.size() && f.name.compare(f.name.size() - suffix.size(), suffix.size(), suffix) == 0)
      return f;
  FX_PANIC("no such file in the section");
}

// The bytes of a segment file with its footer's CRC made right for the
// body; bytes without a readable footer come back unchanged.
inline std::vector<std::uint8_t> reseal(std::vector<std::uint8_t> file) {
  const std::size_t n = file.size();
  if (n < 8) return file;
  std::uint32_t json_len = 0, magic = 0;
  std::memcpy(&json_len, file.data() + n - 8, 4);
  std::memcpy(&magic, file.data() + n - 4, 4);
  if (magic != sorvane::kFooterMagic || json_len > n - 8) return file;
  const std::size_t body = n - 8 - json_len;
  auto footer = sorvane::Footer::from_json(
      std::string_view(reinterpret_cast<const char*>(file.data() + body), json_len));
  if (!footer) return file;
  footer->crc = common::crc32(std::span<const std::uint8_t>(file.data(), body));
  const std::string json = footer->to_json();
  file.resize(body);
  file.insert(file.end(), json.begin(), json.end());
  const auto len = static_cast<std::uint32_t>(json.size());
  const std::uint8_t tail[8] = {static_cast<std::uint8_t>(len), static_cast<std::uint8_t>(len >> 8),
                                static_cast<std::uint8_t>(len >> 16), static_cast<std::uint8_t>(len >> 24),
                                static_cast<std::uint8_t>(magic), static_cast<std::uint8_t>(magic >> 8),
                                static_cast<std::uint8_t>(magic >> 16), static_cast<std::uint8_t>(magic >> 24)};
  file.insert(file.end(), tail, tail + 8);
  return file;
}

// The section of `files`, every segment file resealed (meta.json has no
// footer). Fails only for names or duplicates the pack refuses.
inline Result<parquet::Bytes> pack_resealed(std::vector<PackedFile> files) {
  for (auto& f : files)
    if (f.name != "meta.json") f.bytes = reseal(std::move(f.bytes));
  return pack_fts_blob(std::move(files));
}

inline void put_u32(std::vector<std::uint8_t>& bytes, std::size_t at, std::uint32_t v) {
  FX_ASSERT(at + 4 <= bytes.size(), "inside the file");
  std::memcpy(bytes.data() + at, &v, 4);
}
inline std::uint32_t get_u32(const std::vector<std::uint8_t>& bytes, std::size_t at) {
  FX_ASSERT(at + 4 <= bytes.size(), "inside the file");
  std::uint32_t v;
  std::memcpy(&v, bytes.data() + at, 4);
  return v;
}

}  // namespace fenwix::fts::craft
