#pragma once
// Fst: an FST read in place from immutable bytes. Opening checks the header
// and trailer; every node is checked as it is decoded (its bytes lie in the
// node area, its targets strictly below it, its index consistent), so a
// corrupt FST ends a lookup or walk with FstErrorKind::Corrupt, never with
// an out-of-bounds read or an endless walk.
//
// An Fst is immutable and may be shared by any number of threads; it keeps
// its bytes alive.
#include <cstdint>
#include <optional>
#include <span>

#include "sorvane/common/owned_bytes.h"
#include "sorvane/fst/error.h"
#include "sorvane/fst/format.h"

namespace sorvane::fst {

struct Transition {
  uint8_t input = 0;
  uint64_t out = 0;
  uint64_t target = 0;  // an address to hand to Fst::node
};

// A decoded view of one node; valid while the Fst's bytes live.
class FstNode {
 public:
  NodeKind kind() const { return kind_; }
  uint64_t addr() const { return start_; }
  // The lowest address of the node's bytes.
  uint64_t end() const { return end_; }
  bool is_final() const { return is_final_; }
  uint64_t final_output() const { return final_output_; }
  size_t ntrans() const { return ntrans_; }
  // The transition on `byte`, if any.
  std::optional<size_t> find_input(uint8_t byte) const;
  // Transition i (i < ntrans), ascending by input.
  Transition transition(size_t i) const;
  uint8_t input(size_t i) const;

 private:
  friend class Fst;
  const uint8_t* data_ = nullptr;
  NodeKind kind_ = NodeKind::Leaf;
  uint64_t start_ = 0;
  uint64_t end_ = 0;
  uint64_t top_ = 0;  // Multi: the top of the transition lists
  bool is_final_ = true;
  bool has_index_ = false;
  uint8_t tsize_ = 0;
  uint8_t osize_ = 0;
  uint8_t single_input_ = 0;
  size_t ntrans_ = 0;
  uint64_t final_output_ = 0;
};

class Fst {
 public:
  Fst() = default;
  // Checks and opens; UnsupportedVersion or Malformed.
  static FstResult<Fst> open(OwnedBytes bytes);

  uint64_t root() const { return root_; }
  uint64_t len() const { return num_keys_; }
  uint64_t version() const { return version_; }
  uint64_t fst_type() const { return type_; }
  const OwnedBytes& bytes() const { return bytes_; }

  // Decodes the node at `addr` (0 is the final leaf).
  FstResult<FstNode> node(uint64_t addr) const;
  // The output of `key`, or nothing when absent.
  FstResult<std::optional<uint64_t>> get(std::span<const uint8_t> key) const;
  // The output of the smallest key >= `key`, or nothing.
  FstResult<std::optional<uint64_t>> first_at_or_after(std::span<const uint8_t> key) const;

 private:
  OwnedBytes bytes_;
  uint64_t version_ = FST_FORMAT_VERSION;
  uint64_t type_ = 0;
  uint64_t root_ = 0;
  uint64_t num_keys_ = 0;
};

// An FST (built with all outputs 0) used as a byte automaton: a state is a
// node address; no state means nothing can match any more. A corrupt node
// reads as no state.
class FstSetAutomaton {
 public:
  using State = std::optional<uint64_t>;
  explicit FstSetAutomaton(Fst fst) : fst_(std::move(fst)) {}
  State start() const { return fst_.root(); }
  State accept(const State& state, uint8_t byte) const;
  bool is_match(const State& state) const;
  bool can_match(const State& state) const { return state.has_value(); }
  const Fst& fst() const { return fst_; }

 private:
  Fst fst_;
};

}  // namespace sorvane::fst
