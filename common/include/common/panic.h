// The one mechanism for broken internal invariants. A failed FX_ASSERT throws
// common::Panic; nothing below the Python boundary catches it, and the
// boundary turns it into the module's panic exception. Never use it for bad
// input or corrupt stored bytes: those are error values.
#pragma once

#include <stdexcept>
#include <string>

#include <fmt/format.h>

namespace common {

class Panic : public std::logic_error {
 public:
  explicit Panic(const std::string& what) : std::logic_error(what) {}
};

[[noreturn]] void panic(const char* file, int line, const std::string& message);

}  // namespace common

#define FX_PANIC(...) ::common::panic(__FILE__, __LINE__, ::fmt::format(__VA_ARGS__))

#define FX_ASSERT(cond, ...)                                                   \
  do {                                                                         \
    if (!(cond)) [[unlikely]]                                                  \
      ::common::panic(__FILE__, __LINE__,                                      \
                      "assertion failed: " #cond ": " + ::fmt::format(__VA_ARGS__)); \
  } while (0)
