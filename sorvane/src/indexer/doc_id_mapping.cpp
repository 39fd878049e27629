#include "sorvane/indexer/doc_id_mapping.h"

#include <algorithm>

namespace sorvane {

DocIdMapping DocIdMapping::invert(std::vector<uint32_t> new_doc_id_to_old) {
  DocIdMapping m;
  size_t old_count = new_doc_id_to_old.empty()
                         ? 0
                         : size_t{*std::max_element(new_doc_id_to_old.begin(), new_doc_id_to_old.end())} + 1;
  m.old_to_new_.assign(old_count, 0);
  for (size_t i = 0; i < new_doc_id_to_old.size(); ++i) {
    m.old_to_new_[new_doc_id_to_old[i]] = static_cast<uint32_t>(i);
  }
  m.new_to_old_ = std::move(new_doc_id_to_old);
  return m;
}

}  // namespace sorvane
