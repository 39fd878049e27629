#pragma once
// The footer behind every file streamed through the managed directory:
//   body | footer JSON (compact) | JSON length u32 LE | magic 1337 u32 LE
// The JSON is {"version":{"major":1,"minor":4,"patch":2,"index_format_version":6},"crc":C}
// with C the CRC-32 (zlib's; common/crc32.h) of the body. Files written
// whole (meta.json, .managed.json) and lock files have none.
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "sorvane/common/file_slice.h"
#include "sorvane/common/io_error.h"
#include "sorvane/directory/directory.h"
#include "sorvane/version.h"

namespace sorvane {

inline constexpr uint32_t kFooterMagic = 1337;
inline constexpr uint32_t kFooterMaxLen = 50000;

struct Footer {
  Version version;
  uint32_t crc = 0;

  // The compact JSON text.
  std::string to_json() const;
  // Reads the JSON (object or [version, crc] form; unknown keys skipped).
  // Errors are the JSON reader's message with its position.
  static IoResult<Footer> from_json(std::string_view text);
};

// Wraps the writer of a file: counts the CRC of every byte passed through
// and, at terminate(), writes the footer and terminates the inner writer.
// Destroyed without terminate(), it drops the inner writer without a footer.
class FooterWriter final : public TerminatingWrite {
 public:
  explicit FooterWriter(std::unique_ptr<TerminatingWrite> inner);

  IoResult<size_t> write(std::span<const uint8_t> bytes) override;
  IoResult<void> write_all(std::span<const uint8_t> bytes) override;
  IoResult<void> flush() override;
  // Writing or flushing after terminate() is a panic.
  IoResult<void> terminate() override;

 private:
  std::unique_ptr<TerminatingWrite> inner_;
  uint32_t crc_;
};

// Splits a whole file into its footer and its body (a view, no copy). Only
// the trailing 8 bytes and the JSON are read. The CRC is not compared here.
// Errors: I/O errors with the fixed texts below (a file of 4 to 7 bytes is
// refused as too short to hold its 8 trailing bytes).
IoResult<std::pair<Footer, FileSlice>> split_footer(const FileSlice& file);

// Index formats 4 to 6 are readable; any other gives IndexMismatch.
std::expected<void, Incompatibility> check_footer_version(const Footer& footer);

}  // namespace sorvane
