// Fuzz target: the portable bitmap reader behind deletion vectors must answer
// arbitrary bytes with a bitmap or an error, never a crash, an out-of-bounds
// read or a huge allocation; a bitmap it reads serialises back to bytes it
// reads as the same bitmap.
#include <cstdint>
#include <cstdlib>

#include "fenwix/query/deletes/deletes.h"

using namespace fenwix::query::deletes;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto b = deserialize_portable_bitmap({data, size});
  if (!b) return 0;
  auto again = deserialize_portable_bitmap(serialize_portable_bitmap(*b));
  if (!again || !(*again == *b)) std::abort();
  return 0;
}
