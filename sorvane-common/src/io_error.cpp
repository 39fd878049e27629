#include "sorvane/common/io_error.h"

#include <fmt/format.h>

#include "sorvane/common/debug_text.h"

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
  return fmt::format("Custom {{ kind: {}, error: {} }}", io_error_kind_name(kind), debug_quote(message));
}

}  // namespace sorvane
