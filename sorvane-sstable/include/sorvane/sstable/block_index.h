#pragma once
// The block index of a sorted table: maps a key or a term ordinal to the
// block that holds it. Version 3 (always written) is a transducer from each
// block's last key to its number plus a bit-packed store of block addresses
// in groups of 128; tables of fewer than two blocks get the empty form.
// Version 2 (read only) is a list of block keys and addresses.
//
// Every decoded address is checked against the block area and every stored
// field against the section, so a corrupt index gives "SSTable corruption"
// rather than a read outside the table.
#include <cstdint>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "sorvane/common/byte_writer.h"
#include "sorvane/common/io_error.h"
#include "sorvane/common/owned_bytes.h"
#include "sorvane/fst/fst.h"

namespace sorvane::sstable {

struct BlockAddr {
  uint64_t start = 0;  // byte range in the block area, end exclusive
  uint64_t end = 0;
  uint64_t first_ordinal = 0;
  bool operator==(const BlockAddr&) const = default;
};

struct BlockMeta {
  std::vector<uint8_t> last_key_or_greater;
  BlockAddr block_addr;
};

inline constexpr size_t kBlockAddrGroup = 128;
inline constexpr size_t kBlockAddrMetaLen = 36;

// Builds the version-3 address store; writes a group per 128 addresses.
class BlockAddrStoreWriter {
 public:
  BlockAddrStoreWriter() { pending_.reserve(kBlockAddrGroup); }
  void push(const BlockAddr& addr);
  void flush();
  // u64 M, the M metadata bytes, the address data.
  void serialize_into(std::vector<uint8_t>& out);

 private:
  std::vector<uint8_t> meta_;
  std::vector<uint8_t> data_;
  std::vector<BlockAddr> pending_;
};

// Writes the version-3 index section for the blocks of a table.
IoResult<void> write_index_v3(std::span<const BlockMeta> blocks, std::vector<uint8_t>& out);

class SSTableIndex {
 public:
  // `section` is the index section; `area_len` the block area's length
  // (the table's index_offset). Version 2 or 3; "SSTable corruption" when
  // the section cannot be decoded.
  static IoResult<SSTableIndex> load(uint32_t version, OwnedBytes section, uint64_t area_len);

  // The first block whose last key is >= key, or nothing.
  IoResult<std::optional<uint64_t>> locate_with_key(std::span<const uint8_t> key) const;
  // The address of block `n`, or nothing beyond the last block.
  IoResult<std::optional<BlockAddr>> get_block(uint64_t n) const;
  IoResult<std::optional<BlockAddr>> get_block_with_key(std::span<const uint8_t> key) const;
  // The last block whose first ordinal is <= ord (0 when none).
  IoResult<uint64_t> locate_with_ord(uint64_t ord) const;

  bool is_v3_empty() const { return std::holds_alternative<V3Empty>(index_); }
  bool is_v2() const { return std::holds_alternative<V2>(index_); }

 private:
  struct V2 {
    std::vector<BlockMeta> blocks;
  };
  struct V3 {
    fst::Fst fst;
    OwnedBytes meta;
    OwnedBytes data;
  };
  struct V3Empty {};
  IoResult<std::optional<BlockAddr>> v3_block(const V3& v, uint64_t n) const;
  IoResult<std::optional<BlockAddr>> checked(std::optional<BlockAddr> a) const;

  std::variant<V2, V3, V3Empty> index_;
  uint64_t area_len_ = 0;
};

// "SSTable corruption", kind invalid data.
std::unexpected<IoError> sstable_corruption();

}  // namespace sorvane::sstable
