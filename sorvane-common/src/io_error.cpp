#include "sorvane/common/io_error.h"

#include <fmt/format.h>

namespace sorvane {

const char* io_error_kind_name(IoErrorKind kind) {
  switch (kind) {
    case IoErrorKind::NotFound: return "NotFound";
    case IoErrorKind::InvalidData: return "InvalidData";
    case IoErrorKind::InvalidInput: return "InvalidInput";
    case IoErrorKind::UnexpectedEof: return "UnexpectedEof";
    case IoErrorKind::Other: return "Other";
  }
  return "Other";
}

std::string IoError::debug() const {
  std::string quoted = "\"";
  for (char c : message) {
    switch (c) {
      case '"': quoted += "\\\""; break;
      case '\\': quoted += "\\\\"; break;
      case '\n': quoted += "\\n"; break;
      case '\r': quoted += "\\r"; break;
      case '\t': quoted += "\\t"; break;
      default: quoted += c;
    }
  }
  quoted += '"';
  return fmt::format("Custom {{ kind: {}, error: {} }}", io_error_kind_name(kind), quoted);
}

}  // namespace sorvane
