#pragma once
// Composite files: many small per-field sub-files of one segment in one
// directory file, followed by an address table:
//   sub-files back to back, in registration order
//   table: VInt N, then N x (VInt offset delta, u32 LE field, VInt idx)
//   u32 LE length of the table
// Sub-file i ends where sub-file i+1 begins; the last ends at the table.
#include <cstdint>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "sorvane/common/byte_writer.h"
#include "sorvane/common/file_slice.h"
#include "sorvane/common/io_error.h"
#include "sorvane/directory/directory.h"

namespace sorvane {

struct FileAddr {
  uint32_t field = 0;
  uint64_t idx = 0;
  bool operator==(const FileAddr&) const = default;
};

struct FileAddrHash {
  size_t operator()(const FileAddr& a) const noexcept {
    return std::hash<uint64_t>()(a.idx * 0x9E3779B97F4A7C15ull ^ a.field);
  }
};

// Forwards every write to the file and counts the bytes written.
class CountingWriter final : public ByteWriter {
 public:
  explicit CountingWriter(FileWriter inner) : inner_(std::move(inner)) {}
  IoResult<void> write_all(std::span<const uint8_t> bytes) override;
  IoResult<void> flush() override { return inner_.flush(); }
  uint64_t written_bytes() const { return written_; }
  FileWriter& inner() { return inner_; }

 private:
  FileWriter inner_;
  uint64_t written_ = 0;
};

class CompositeWrite {
 public:
  static CompositeWrite wrap(FileWriter write) { return CompositeWrite(std::move(write)); }

  // Starts the sub-file of (field, 0) / (field, idx) at the current byte
  // count and returns the writer its bytes go through. Registering a key
  // twice is a panic.
  ByteWriter& for_field(uint32_t field) { return for_field_with_idx(field, 0); }
  ByteWriter& for_field_with_idx(uint32_t field, uint64_t idx);

  // Writes the address table and its length, then flushes and terminates
  // the file. The first I/O error stops it (the file is then left
  // unterminated).
  IoResult<void> close() &&;

 private:
  explicit CompositeWrite(FileWriter write) : out_(std::move(write)) {}
  CountingWriter out_;
  std::vector<std::pair<FileAddr, uint64_t>> offsets_;
};

class CompositeFile {
 public:
  // No sub-files.
  static CompositeFile empty() { return CompositeFile(); }
  // Parses the table at the end of `data`. Every length and offset is
  // checked against the slice: a slice shorter than 4 bytes, a table longer
  // than the slice, offsets that go down or past the table are InvalidData
  // errors; a VInt cut by the table's end "Reach end of buffer while reading
  // VInt", a field id cut by it "failed to fill whole buffer". When a key
  // occurs twice the later entry wins.
  static IoResult<CompositeFile> open(const FileSlice& data);

  // The sub-file of (field, 0) / (field, idx), or nothing.
  std::optional<FileSlice> open_read(uint32_t field) const { return open_read_with_idx(field, 0); }
  std::optional<FileSlice> open_read_with_idx(uint32_t field, uint64_t idx) const;

  // The bytes before the table.
  const FileSlice& data() const { return data_; }
  size_t num_sub_files() const { return offsets_index_.size(); }

 private:
  FileSlice data_;
  std::unordered_map<FileAddr, std::pair<uint64_t, uint64_t>, FileAddrHash> offsets_index_;
};

}  // namespace sorvane
