#pragma once
// DocAddress: a document of a searcher or of a merge's inputs, by segment
// ordinal and doc id within that segment.
#include <cstdint>
#include <string>

namespace sorvane {

struct DocAddress {
  uint32_t segment_ord = 0;
  uint32_t doc_id = 0;
  // "DocAddress { segment_ord: 1, doc_id: 7 }"
  std::string debug() const;
  bool operator==(const DocAddress&) const = default;
};

}  // namespace sorvane
