#pragma once
// The layered skip index of a document store. Layer 0 holds one checkpoint
// per block (its doc range and its byte range in the blocks region), packed
// into checkpoint blocks of at most 8; layer k+1 holds one checkpoint per
// serialised checkpoint block of layer k (its doc range and its byte range
// within layer k's bytes). The top layer is a single checkpoint block.
//
// Serialised checkpoint block of n checkpoints: VInt n; when n > 0, VInt
// first doc start, VInt first byte start, then per checkpoint VInt doc count
// and VInt byte length (each start is the previous end).
//
// The reader never trusts the bytes: every VInt, length and range is
// checked, and damage is an InvalidData error, never a read outside them.
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "sorvane/common/byte_writer.h"
#include "sorvane/common/io_error.h"
#include "sorvane/common/owned_bytes.h"

namespace sorvane {

struct Checkpoint {
  uint32_t doc_start = 0;
  uint32_t doc_end = 0;
  uint64_t byte_start = 0;
  uint64_t byte_end = 0;

  // This checkpoint starts where `prev` ends, in docs and in bytes.
  bool follows(const Checkpoint& prev) const {
    return prev.doc_end == doc_start && prev.byte_end == byte_start;
  }
  bool operator==(const Checkpoint&) const = default;
};

inline constexpr size_t kSkipIndexPeriod = 8;

// Appends one serialised checkpoint block (checkpoints contiguous).
void serialize_checkpoint_block(std::span<const Checkpoint> block, std::vector<uint8_t>& out);
// Reads one checkpoint block from the front of `cursor`, advancing it.
IoResult<std::vector<Checkpoint>> read_checkpoint_block(std::span<const uint8_t>& cursor);

// Builds the layers while blocks are written.
class SkipIndexBuilder {
 public:
  // Adds the checkpoint of the next block; it must follow the previous one
  // (a broken invariant otherwise).
  void insert(const Checkpoint& checkpoint);
  // Flushes every pending block and writes VInt(layer count), the
  // cumulative layer ends and the layers, top layer first.
  IoResult<void> write(ByteWriter& out);

 private:
  struct Layer {
    std::vector<uint8_t> buffer;
    std::vector<Checkpoint> block;
    void push(const Checkpoint& cp);
    std::optional<Checkpoint> flush_block();
  };
  std::vector<Layer> layers_;
};

class SkipIndex {
 public:
  SkipIndex() = default;
  // Parses the header (VInt L, L ascending ends inside the bytes). Layer
  // contents are checked as they are read.
  static IoResult<SkipIndex> open(OwnedBytes bytes);

  size_t num_layers() const { return layers_.size(); }
  // The bottom layer's checkpoints in order; a damaged layer or checkpoints
  // that do not follow each other are InvalidData.
  IoResult<std::vector<Checkpoint>> checkpoints() const;
  // The bottom-layer checkpoint of the block holding `doc`, or nothing when
  // no block holds it (an empty store holds nothing).
  IoResult<std::optional<Checkpoint>> seek(uint32_t doc) const;

 private:
  std::vector<OwnedBytes> layers_;  // top first
};

}  // namespace sorvane
