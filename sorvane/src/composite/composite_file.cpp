#include "sorvane/composite/composite_file.h"

#include <fmt/format.h>

#include "common/panic.h"
#include "sorvane/common/vint.h"

namespace sorvane {

IoResult<void> CountingWriter::write_all(std::span<const uint8_t> bytes) {
  auto r = inner_.write_all(bytes);
  if (r) written_ += bytes.size();
  return r;
}

ByteWriter& CompositeWrite::for_field_with_idx(uint32_t field, uint64_t idx) {
  FileAddr addr{field, idx};
  for (const auto& [a, offset] : offsets_) {
    FX_ASSERT(!(a == addr), "sub-file (field {}, idx {}) registered twice", field, idx);
  }
  offsets_.emplace_back(addr, out_.written_bytes());
  return out_;
}

IoResult<void> CompositeWrite::close() && {
  const uint64_t table_start = out_.written_bytes();
  std::vector<uint8_t> table;
  vint_append(offsets_.size(), table);
  uint64_t previous = 0;
  for (const auto& [addr, offset] : offsets_) {
    vint_append(offset - previous, table);
    append_u32_le(table, addr.field);
    vint_append(addr.idx, table);
    previous = offset;
  }
  if (auto r = out_.write_all(table); !r) return r;
  std::vector<uint8_t> len;
  append_u32_le(len, static_cast<uint32_t>(out_.written_bytes() - table_start));
  if (auto r = out_.write_all(len); !r) return r;
  if (auto r = out_.inner().flush(); !r) return r;
  return out_.inner().terminate();
}

IoResult<CompositeFile> CompositeFile::open(const FileSlice& data) {
  const size_t len = data.len();
  if (len < 4) {
    return io_error(IoErrorKind::InvalidData,
                    fmt::format("Corrupted composite file: {} bytes cannot hold the table length", len));
  }
  auto len_bytes = data.read_bytes_slice(len - 4, len);
  if (!len_bytes) return std::unexpected(std::move(len_bytes).error());
  const uint64_t table_len = load_u32_le(len_bytes->data());
  if (table_len > len - 4) {
    return io_error(IoErrorKind::InvalidData,
                    fmt::format("Corrupted composite file: a table of {} bytes in a file of {}", table_len, len));
  }
  const size_t table_start = len - 4 - static_cast<size_t>(table_len);
  auto table = data.read_bytes_slice(table_start, len - 4);
  if (!table) return std::unexpected(std::move(table).error());

  std::span<const uint8_t> cur = table->as_slice();
  auto n = vint_read(cur);
  if (!n) return std::unexpected(std::move(n).error());
  // Each entry takes at least 6 bytes: the reservation never trusts the
  // stored count further than the table can hold (a short table then fails
  // with the message of the value it is cut in).
  const size_t room = cur.size() / 6;
  const size_t expected = *n < room ? static_cast<size_t>(*n) : room;
  std::vector<FileAddr> keys;
  std::vector<uint64_t> offsets;
  keys.reserve(expected);
  offsets.reserve(expected + 1);
  uint64_t offset = 0;
  for (uint64_t i = 0; i < *n; ++i) {
    auto delta = vint_read(cur);
    if (!delta) return std::unexpected(std::move(delta).error());
    if (*delta > table_start - offset) {
      return io_error(IoErrorKind::InvalidData,
                      fmt::format("Corrupted composite file: sub-file {} starts past the table", i));
    }
    offset += *delta;
    if (cur.size() < 4) return io_error(IoErrorKind::UnexpectedEof, "failed to fill whole buffer");
    const uint32_t field = load_u32_le(cur.data());
    cur = cur.subspan(4);
    auto idx = vint_read(cur);
    if (!idx) return std::unexpected(std::move(idx).error());
    keys.push_back({field, *idx});
    offsets.push_back(offset);
  }
  offsets.push_back(table_start);

  CompositeFile f;
  for (size_t i = 0; i < keys.size(); ++i) f.offsets_index_[keys[i]] = {offsets[i], offsets[i + 1]};
  f.data_ = data.slice_to(table_start);
  return f;
}

std::optional<FileSlice> CompositeFile::open_read_with_idx(uint32_t field, uint64_t idx) const {
  auto it = offsets_index_.find(FileAddr{field, idx});
  if (it == offsets_index_.end()) return std::nullopt;
  return data_.slice(it->second.first, it->second.second);
}

}  // namespace sorvane
