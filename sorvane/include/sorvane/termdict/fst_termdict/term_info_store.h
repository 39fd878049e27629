#pragma once
// The term info store: for every term of a field, by term ordinal, its
// document frequency and the byte ranges of its postings and positions.
// Written right after the field's transducer in its ".term" sub-file.
//
//   u64 LE M (bytes of block metas) | u64 LE num_terms | M bytes of block
//   metas, one per block of 256 terms | the bits of every block
//
// Block meta, 39 bytes LE: u64 bit-data offset | u32 doc_freq | u64
// postings start | u32 postings length | u64 positions start | u32
// positions length (these five: the block's first term, stored whole) |
// u8 doc-freq width | u8 postings width | u8 positions width.
//
// Bits of a block of k terms, least significant first, each block starting
// on a whole byte: for terms 1..k-1 (postings start - reference start,
// positions start - reference start, doc_freq), then the last term's two
// end offsets relative to the references. A term's ranges end where the
// next term's begin. Widths are bit counts; a value wider than 56 bits
// cannot be read with one 8-byte load, so the writer refuses it and the
// reader reports it as corrupt.
//
// The opened store is immutable and read by any number of threads; a
// lookup reads one meta and at most five 8-byte windows and allocates
// nothing. Everything it reads is checked first: a damaged store gives an
// InvalidData error, never a read outside its bytes.
#include <cstdint>
#include <vector>

#include "sorvane/common/byte_writer.h"
#include "sorvane/common/file_slice.h"
#include "sorvane/common/io_error.h"
#include "sorvane/common/owned_bytes.h"

namespace sorvane {

struct ByteRange {
  uint64_t start = 0;
  uint64_t end = 0;
  uint64_t len() const { return end - start; }
  bool operator==(const ByteRange&) const = default;
};

struct TermInfo {
  uint32_t doc_freq = 0;
  ByteRange postings_range;   // in the field's postings data (after its 8-byte header)
  ByteRange positions_range;  // in the field's positions sub-file; empty without positions
  bool operator==(const TermInfo&) const = default;
};

inline constexpr size_t TERM_INFO_BLOCK_LEN = 256;
inline constexpr size_t TERM_INFO_BLOCK_META_LEN = 39;
// The widest value a block may hold.
inline constexpr uint8_t TERM_INFO_MAX_WIDTH = 56;

class TermInfoStoreWriter {
 public:
  // Appends the next term's info; a full block of 256 is written out. A
  // block whose offsets need more than 56 bits is InvalidInput (nothing of
  // it is kept). A reference range longer than 2^32 - 1 bytes is a panic.
  IoResult<void> write_term_info(const TermInfo& info);
  // Writes the store (the pending block first); returns its byte length.
  IoResult<uint64_t> serialize(ByteWriter& out);
  uint64_t num_terms() const { return num_terms_; }

 private:
  IoResult<void> flush_block();
  std::vector<TermInfo> pending_;
  std::vector<uint8_t> block_metas_;
  std::vector<uint8_t> bits_;
  uint64_t num_terms_ = 0;
};

class TermInfoStore {
 public:
  // The empty store (no terms).
  TermInfoStore() = default;
  // Reads the store's bytes. Fewer than 16 bytes: UnexpectedEof "failed to
  // fill whole buffer"; block metas past the store or not one per block of
  // the stated terms: InvalidData.
  static IoResult<TermInfoStore> open(const FileSlice& store);

  uint64_t num_terms() const { return num_terms_; }
  // The info of term `ord`. An ordinal at or past num_terms, a meta cut
  // short ("Failed to deserialize terminfoblockmeta"), a width above 56, a
  // bit offset past the data or a range ending before it starts:
  // InvalidData.
  IoResult<TermInfo> get(uint64_t ord) const;

 private:
  uint64_t num_terms_ = 0;
  OwnedBytes block_metas_;
  OwnedBytes bits_;
};

}  // namespace sorvane
