#pragma once
// JsonPathWriter: the path of a value inside a JSON field while its objects
// are walked, one segment per nesting level, segments separated by 0x01
// (never a leading or trailing separator). Created empty with dot expansion
// off and reused (clear()).
#include <string>
#include <string_view>
#include <vector>

namespace sorvane {

inline constexpr char kJsonPathSegmentSep = '\x01';

class JsonPathWriter {
 public:
  void clear() {
    path_.clear();
    indices_.clear();
  }
  // For the segments pushed afterwards: a '.' inside a segment separates
  // two segments.
  void set_expand_dots(bool on) { expand_dots_ = on; }
  // Remembers the current length, adds 0x01 unless the path is empty, then
  // the segment.
  void push(std::string_view segment);
  // Cuts back to the length before the last push; nothing when none.
  void pop();
  const std::string& as_str() const { return path_; }

 private:
  std::string path_;
  std::vector<size_t> indices_;
  bool expand_dots_ = false;
};

}  // namespace sorvane
