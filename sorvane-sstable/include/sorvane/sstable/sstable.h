#pragma once
// Sorted string tables: strictly increasing byte-string keys in blocks of
// delta-coded keys with their values, a block index and a 20-byte footer
// (index_offset, num_terms, version 3). Versions 2 and 3 are read.
//
// Codec is RangeCodec (values are byte ranges) or VoidCodec (no values).
// Writers, dictionaries and streamers are single-threaded values; an opened
// Dictionary is immutable and may serve any number of streams.
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "sorvane/common/byte_writer.h"
#include "sorvane/common/file_slice.h"
#include "sorvane/common/io_error.h"
#include "sorvane/fst/stream.h"
#include "sorvane/sstable/block_index.h"
#include "sorvane/sstable/block_reader.h"
#include "sorvane/sstable/value.h"

namespace sorvane::sstable {

using fst::Bound;

inline constexpr uint32_t SSTABLE_VERSION = 3;
inline constexpr size_t kBlockThreshold = 4000;   // key bytes that close a block
inline constexpr size_t kCompressThreshold = 2048;  // payload bytes offered to zstd
inline constexpr size_t kFooterLen = 20;

// The shortest key >= `left` and < `right`, when `left` < `right`: the byte
// after the common prefix that is not 0xFF is raised by one and the key cut
// after it; unchanged when there is none.
void shorten_block_key(std::vector<uint8_t>& left, std::span<const uint8_t> right);

template <class Codec>
class SSTableWriter {
 public:
  using Value = typename Codec::Value;
  // The destination must outlive the writer.
  explicit SSTableWriter(ByteWriter& dest);
  // Keys must increase strictly across the table (a programming error
  // otherwise); write and zstd errors are returned.
  IoResult<void> insert(std::span<const uint8_t> key, const Value& value);
  // The last block, end marker, index section and footer.
  IoResult<void> finish();
  uint64_t num_terms() const { return num_terms_; }

  // Writes the pending block: nothing (and no range) when it has no key,
  // else the byte range the block occupies in the output.
  IoResult<std::optional<std::pair<uint64_t, uint64_t>>> flush_block();

 private:
  IoResult<void> write(std::span<const uint8_t> bytes);

  ByteWriter* dest_;
  std::vector<uint8_t> out_buf_;
  uint64_t written_ = 0;
  std::vector<uint8_t> previous_key_;
  std::vector<BlockMeta> blocks_;
  std::vector<uint8_t> keys_;
  std::vector<uint8_t> scratch_;
  typename Codec::Writer values_;
  uint64_t num_terms_ = 0;
  uint64_t first_ordinal_of_block_ = 0;
};

template <class Codec>
class Dictionary;

template <class Codec>
class Streamer {
 public:
  using Value = typename Codec::Value;
  // Moves to the next key in range. False at the end, or on an error, which
  // then stays in `error()`: callers check it once advance gives false.
  bool advance();
  std::span<const uint8_t> key() const { return key_; }
  Value value() const { return values_.value(index_in_block_ - 1); }
  // The current key's position among all keys of the table.
  uint64_t term_ord() const { return ord_.value_or(0); }
  const std::optional<IoError>& error() const { return error_; }

 private:
  template <class>
  friend class Dictionary;
  Streamer() : reader_(OwnedBytes()) {}
  bool fail(IoError e);

  BlockReader reader_;
  typename Codec::Reader values_;
  std::span<const uint8_t> keys_;  // rest of the current block's key section
  bool in_block_ = false;
  size_t index_in_block_ = 0;
  std::vector<uint8_t> key_;
  std::optional<uint64_t> ord_;
  Bound lower_;
  Bound upper_;
  bool lower_passed_ = false;
  bool done_ = false;
  std::optional<IoError> error_;
};

template <class Codec>
class Dictionary {
 public:
  // Reads the footer and the block index.
  static IoResult<Dictionary> open(const FileSlice& file);

  uint64_t num_terms() const { return num_terms_; }
  const SSTableIndex& index() const { return index_; }
  // The keys within the bounds. `limit` narrows the blocks read to those
  // that can hold the first `limit` keys of the range; it does not cap the
  // keys streamed (callers count).
  IoResult<Streamer<Codec>> range(Bound lower, Bound upper, std::optional<uint64_t> limit = {}) const;
  IoResult<Streamer<Codec>> stream() const { return range({}, {}); }

 private:
  SSTableIndex index_;
  FileSlice area_;
  uint64_t num_terms_ = 0;
};

using RangeSSTableWriter = SSTableWriter<RangeCodec>;
using VoidSSTableWriter = SSTableWriter<VoidCodec>;
using RangeDictionary = Dictionary<RangeCodec>;
using VoidDictionary = Dictionary<VoidCodec>;

}  // namespace sorvane::sstable
