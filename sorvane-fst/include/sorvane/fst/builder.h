#pragma once
// FstBuilder: writes an FST from keys given in strictly increasing byte
// order. Nodes go to the sink as soon as no later key can change them, so
// memory holds only the path of the last key and the node registry.
//
// The sink must outlive the builder; the builder is single-threaded and is
// dropped after any error (its partial output is not an FST).
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "sorvane/common/byte_writer.h"
#include "sorvane/fst/error.h"
#include "sorvane/fst/format.h"

namespace sorvane::fst {

struct BuilderTransition {
  uint8_t input = 0;
  uint64_t out = 0;
  uint64_t target = 0;
  bool operator==(const BuilderTransition&) const = default;
};

struct BuilderNode {
  bool is_final = false;
  uint64_t final_output = 0;
  std::vector<BuilderTransition> trans;  // ascending input
  bool operator==(const BuilderNode&) const = default;
};

// The registry of compiled nodes that lets identical nodes be written once:
// `table_size` buckets of `mru_size` cells, least recently used evicted.
// A registry with table_size 0 is disabled.
class Registry {
 public:
  enum class Outcome { Found, NotFound, Rejected };
  struct Lookup {
    Outcome outcome;
    uint64_t addr = NO_NODE_ADDR;  // Found: the node's address
    size_t cell = 0;               // NotFound: the cell to fill with `fill`
  };

  Registry(size_t table_size, size_t mru_size);
  Lookup find(const BuilderNode& node);
  // Records the address the node of a NotFound lookup was written at.
  void fill(size_t cell, uint64_t addr);

 private:
  struct Cell {
    BuilderNode node;
    uint64_t addr = NO_NODE_ADDR;
  };
  // Buckets are made a chunk at a time as lookups reach them: a small
  // dictionary touches few, and the whole table is about a megabyte.
  static constexpr size_t kChunkBuckets = 64;
  // The first cell of a bucket.
  Cell* bucket_at(size_t bucket);

  size_t table_size_;
  size_t mru_size_;
  std::vector<std::unique_ptr<Cell[]>> chunks_;
};

class FstBuilder {
 public:
  // Writes the 16-byte header (version 2, type 0).
  static FstResult<FstBuilder> create(ByteWriter& sink);
  FstBuilder(FstBuilder&&) noexcept;
  FstBuilder& operator=(FstBuilder&&) noexcept;
  ~FstBuilder();

  // Adds one key; keys must be strictly increasing. DuplicateKey and
  // OutOfOrderKey leave the builder unchanged; an Io error ends it.
  FstResult<void> insert(std::span<const uint8_t> key, uint64_t output);
  // Writes the remaining nodes and the trailer and flushes the sink.
  FstResult<void> finish();

  uint64_t len() const { return num_keys_; }
  uint64_t bytes_written() const { return count_; }

 private:
  struct Pending {
    uint8_t input;
    uint64_t out;
  };
  struct Unfinished {
    BuilderNode node;
    std::optional<Pending> last;
  };

  explicit FstBuilder(ByteWriter& sink);
  // The next node of the path, empty.
  Unfinished& push_unfinished();
  FstResult<void> compile_from(size_t j);
  FstResult<uint64_t> compile(const BuilderNode& node);
  void encode(const BuilderNode& node, std::vector<uint8_t>& out) const;
  FstResult<void> write(std::span<const uint8_t> bytes);
  FstResult<void> drain();

  ByteWriter* sink_;
  std::vector<uint8_t> buf_;  // bytes not yet handed to the sink
  uint64_t count_ = 0;        // bytes written, header included
  // The path of the last key: its first depth_ entries (those past it are
  // kept for their memory).
  std::vector<Unfinished> unfinished_;
  size_t depth_ = 0;
  std::unique_ptr<Registry> registry_;
  std::optional<std::vector<uint8_t>> last_key_;
  uint64_t last_addr_ = NO_NODE_ADDR;
  uint64_t num_keys_ = 0;
  std::vector<uint8_t> scratch_;
};

// Builds an FST in memory from sorted (key, output) pairs.
FstResult<std::vector<uint8_t>> build_fst(
    std::span<const std::pair<std::vector<uint8_t>, uint64_t>> items);

}  // namespace sorvane::fst
