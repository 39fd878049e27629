#include "sorvane/common/json_path_writer.h"

#include <algorithm>

namespace sorvane {

void JsonPathWriter::push(std::string_view segment) {
  indices_.push_back(path_.size());
  if (!path_.empty()) path_ += kJsonPathSegmentSep;
  const size_t from = path_.size();
  path_ += segment;
  if (expand_dots_) std::replace(path_.begin() + static_cast<std::ptrdiff_t>(from), path_.end(), '.', kJsonPathSegmentSep);
}

void JsonPathWriter::pop() {
  if (indices_.empty()) return;
  path_.resize(indices_.back());
  indices_.pop_back();
}

}  // namespace sorvane
