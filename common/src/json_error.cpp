#include "common/json_error.h"

#include <fmt/format.h>

namespace common::json {

std::string JsonError::to_string() const {
  if (!has_position()) return message;
  return fmt::format("{} at line {} column {}", message, line, column);
}

}  // namespace common::json
