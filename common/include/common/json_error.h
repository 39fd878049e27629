// The error value of the shared JSON reader and writer. Its text is the
// reader's description of the problem, followed by the position when there is
// one: "{} at line {} column {}" (both 1-based).
#pragma once

#include <cstddef>
#include <string>

namespace common::json {

struct JsonError {
  std::string message;
  std::size_t line = 0;    // 0: no position
  std::size_t column = 0;

  std::string to_string() const;
  bool has_position() const { return line != 0; }
};

}  // namespace common::json
