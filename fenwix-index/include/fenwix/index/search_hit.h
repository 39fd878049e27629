// A hit of a vector-index search: the row's position in its data file and its
// distance to the query (smaller is nearer). Searches return at most k hits in
// ascending order of distance.
#pragma once

#include <cstdint>

namespace fenwix::index {

struct SearchHit {
  std::uint64_t row_id = 0;
  float distance = 0.0f;

  friend bool operator==(const SearchHit&, const SearchHit&) = default;
};

}  // namespace fenwix::index
