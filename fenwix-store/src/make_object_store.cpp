// The object-store backend's factory. This file belongs to the object-store
// backend; until it is built, object-store locations are refused cleanly.
#include <fmt/format.h>

#include "fenwix/store/from_url.h"

namespace fenwix::store {

Result<std::shared_ptr<Store>> make_object_store(const ObjectLocation& loc) {
  return core::fail(CoreError::store(
      fmt::format("store_from_url: object-store backend for {} is not available in this build",
                  object_scheme_prefix(loc.scheme))));
}

}  // namespace fenwix::store
