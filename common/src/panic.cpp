#include "common/panic.h"

namespace common {

void panic(const char* file, int line, const std::string& message) {
  throw Panic(fmt::format("{} ({}:{})", message, file, line));
}

}  // namespace common
