#include "sorvane/common/byte_count.h"

#include <fmt/format.h>

namespace sorvane {

std::string ByteCount::to_string() const {
  struct Unit {
    uint64_t size;
    const char* name;
  };
  static constexpr Unit kUnits[] = {{1000000000000000ull, "PB"},
                                    {1000000000000ull, "TB"},
                                    {1000000000ull, "GB"},
                                    {1000000ull, "MB"},
                                    {1000ull, "KB"}};
  for (const Unit& u : kUnits) {
    if (bytes >= u.size) {
      return fmt::format("{:.2f} {}", static_cast<double>(bytes) / static_cast<double>(u.size),
                         u.name);
    }
  }
  return fmt::format("{} B", bytes);
}

}  // namespace sorvane
