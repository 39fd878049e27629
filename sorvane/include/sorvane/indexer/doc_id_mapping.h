#pragma once
// The mapping between old and new doc ids when a segment's documents are
// reordered (an index sorted by a field).
#include <cstddef>
#include <cstdint>
#include <vector>

namespace sorvane {

class DocIdMapping {
 public:
  // From the list of old ids in new-id order. Old ids missing from the list
  // map to 0 (callers only look up ids that are in it).
  static DocIdMapping invert(std::vector<uint32_t> new_doc_id_to_old);

  uint32_t get_old_doc_id(uint32_t new_doc_id) const { return new_to_old_.at(new_doc_id); }
  uint32_t get_new_doc_id(uint32_t old_doc_id) const { return old_to_new_.at(old_doc_id); }
  const std::vector<uint32_t>& new_doc_id_to_old() const { return new_to_old_; }
  const std::vector<uint32_t>& old_doc_id_to_new() const { return old_to_new_; }
  size_t num_new_doc_ids() const { return new_to_old_.size(); }
  size_t num_old_doc_ids() const { return old_to_new_.size(); }

 private:
  std::vector<uint32_t> new_to_old_;
  std::vector<uint32_t> old_to_new_;
};

}  // namespace sorvane
