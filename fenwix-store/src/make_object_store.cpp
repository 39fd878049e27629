// The object-store backend's factory: configures the client of a parsed
// location from the environment, overrides what the location decides
// (bucket, region, account, container), builds it and wraps it with the key
// prefix.
#include <fmt/format.h>

#include "fenwix/store/from_url.h"
#include "fenwix/store/object_client.h"
#include "fenwix/store/object_store_backend.h"

namespace fenwix::store {

namespace {
Result<std::shared_ptr<Store>> wrap(
    std::expected<std::shared_ptr<ObjectClient>, std::string> client, const ObjectLocation& loc) {
  if (!client) return core::fail(CoreError::store(client.error()));
  return std::shared_ptr<Store>(std::make_shared<ObjectStoreBackend>(std::move(*client), loc.prefix));
}
}  // namespace

Result<std::shared_ptr<Store>> make_object_store(const ObjectLocation& loc) {
  switch (loc.scheme) {
    case ObjectScheme::S3: {
      auto o = s3_options_from_env();
      if (!o) return core::fail(CoreError::store(o.error()));
      o->bucket = loc.bucket;
      o->region = loc.region;
      // Conditional writes are always carried by entity tags (If-Match) and
      // If-None-Match: *; there is no other mode to choose.
      return wrap(make_s3_client(std::move(*o)), loc);
    }
    case ObjectScheme::Gcs: {
      auto o = gcs_options_from_env();
      if (!o) return core::fail(CoreError::store(o.error()));
      o->bucket = loc.bucket;
      return wrap(make_gcs_client(std::move(*o)), loc);
    }
    case ObjectScheme::Azure: {
      auto o = azure_options_from_env();
      if (!o) return core::fail(CoreError::store(o.error()));
      o->account = loc.account;
      o->container = loc.bucket;
      return wrap(make_azure_client(std::move(*o)), loc);
    }
  }
  return core::fail(CoreError::store("store_from_url: unknown object-store scheme"));
}

}  // namespace fenwix::store
