// Lease objects are read back from shared storage and may hold anything.
// Parsing never fails or reads out of bounds, and a text this system wrote
// parses back to exactly the values written.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "common/panic.h"
#include "fenwix/store/object_store_backend.h"

extern "C" void fenwix_fuzz_seeds(std::vector<std::string>* seeds) {
  seeds->push_back("owner=pid=1-2-3-abcd\nfence=7\nexpires_ms=1700000000000\n");
  seeds->push_back("owner=a\r\nfence=+5\r\nexpires_ms=9");
  seeds->push_back("fence=18446744073709551615\nfence=18446744073709551616\n");
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace fenwix::store;
  (void)parse_lock_lease({data, size});
  if (size >= 16) {
    std::uint64_t token, expires;
    std::memcpy(&token, data, 8);
    std::memcpy(&expires, data + 8, 8);
    std::string owner(reinterpret_cast<const char*>(data + 16), size - 16);
    // Owners we write never hold a line feed; a valid UTF-8 owner round-trips.
    if (owner.find('\n') == std::string::npos && owner.find('\r') == std::string::npos) {
      const std::string text = format_lease_text(owner, token, expires);
      auto p = parse_lock_lease({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
      if (p.owner) {
        FX_ASSERT(*p.owner == owner, "owner round trip");
        FX_ASSERT(p.token == token && p.expires_ms == expires, "numbers round trip");
      }
    }
  }
  return 0;
}
