#pragma once
// LevenshteinDfa: a deterministic automaton over UTF-8 bytes accepting the
// texts within an edit distance (0 to 2, in code points) of a query text;
// with transposition, swapping two adjacent code points costs one edit;
// with prefix, a text is accepted once some prefix of it is.
//
// One row of 256 next states per state; state 0 is the sink (nothing can
// match from it). Each state carries a distance: exact for an accepting
// state, a lower bound otherwise. Immutable once built.
#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

#include "sorvane/error.h"

namespace sorvane {

enum class DistanceKind : uint8_t { Exact, AtLeast };
struct Distance {
  DistanceKind kind = DistanceKind::AtLeast;
  uint8_t value = 0;
};

class LevenshteinDfa {
 public:
  using State = uint32_t;
  static constexpr State kSink = 0;

  // InvalidArgument for a distance above 2. A query that is not valid
  // UTF-8 is read byte by byte (each byte one code point).
  static Result<LevenshteinDfa> build(std::string_view query, uint8_t max_distance, bool transposition,
                                      bool prefix = false);

  State initial_state() const { return initial_; }
  State start() const { return initial_; }
  State accept(State s, uint8_t byte) const { return table_[s][byte]; }
  bool can_match(State s) const { return s != kSink; }
  bool is_match(State s) const { return distances_[s].kind == DistanceKind::Exact; }
  Distance distance(State s) const { return distances_[s]; }
  size_t num_states() const { return table_.size(); }

  // Runs the whole text from the initial state.
  State eval(std::string_view text) const;

 private:
  friend class DfaBuilder;
  State initial_ = kSink;
  std::vector<std::array<State, 256>> table_;
  std::vector<Distance> distances_;
};

}  // namespace sorvane
