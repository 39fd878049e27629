#include "fenwix/store/from_url.h"

#include <optional>

#include <fmt/format.h>

#include "fenwix/store/local_store.h"
#include "object/util.h"

namespace fenwix::store {

namespace {

CoreError unsupported(std::string_view location) {
  return CoreError::store(fmt::format(
      "store_from_url: unsupported scheme in \"{}\" (supported: s3://, s3a://, gs://, az://, "
      "file://, /path)",
      detail::redact_location(location)));
}

struct SchemeMatch {
  ObjectScheme scheme;
  std::size_t skip;
};

std::optional<SchemeMatch> match_object_scheme(std::string_view loc) {
  if (loc.starts_with("s3://")) return SchemeMatch{ObjectScheme::S3, 5};
  if (loc.starts_with("s3a://")) return SchemeMatch{ObjectScheme::S3, 6};
  if (loc.starts_with("gs://")) return SchemeMatch{ObjectScheme::Gcs, 5};
  if (loc.starts_with("az://")) return SchemeMatch{ObjectScheme::Azure, 5};
  return std::nullopt;
}

}  // namespace

std::pair<std::string, std::string> split_bucket_and_prefix(std::string_view rest) {
  auto slash = rest.find('/');
  if (slash == std::string_view::npos) return {std::string(rest), std::string()};
  return {std::string(rest.substr(0, slash)), std::string(rest.substr(slash + 1))};
}

bool is_object_store_location(std::string_view location) {
  return match_object_scheme(location).has_value();
}

std::string_view object_scheme_prefix(ObjectScheme scheme) {
  switch (scheme) {
    case ObjectScheme::S3:
      return "s3://";
    case ObjectScheme::Gcs:
      return "gs://";
    case ObjectScheme::Azure:
      return "az://";
  }
  return "";
}

Result<ObjectLocation> parse_object_location(std::string_view location) {
  auto m = match_object_scheme(location);
  if (!m) return core::fail(unsupported(location));
  ObjectLocation loc;
  loc.scheme = m->scheme;
  loc.location = std::string(location);
  std::tie(loc.bucket, loc.prefix) = split_bucket_and_prefix(location.substr(m->skip));
  switch (m->scheme) {
    case ObjectScheme::S3: {
      auto region = detail::env("AWS_DEFAULT_REGION");
      if (!region) region = detail::env("AWS_REGION");
      loc.region = region ? *region : "us-east-1";
      break;
    }
    case ObjectScheme::Gcs:
      break;
    case ObjectScheme::Azure: {
      auto account = detail::env("AZURE_STORAGE_ACCOUNT_NAME");
      if (!account)
        return core::fail(CoreError::store(
            "store_from_url: az:// requires AZURE_STORAGE_ACCOUNT_NAME env var"));
      loc.account = *account;
      break;
    }
  }
  return loc;
}

Result<std::shared_ptr<Store>> store_from_url(std::string_view location) {
  if (is_object_store_location(location)) {
    FX_ASSIGN_OR_RETURN(ObjectLocation loc, parse_object_location(location));
    return make_object_store(loc);
  }
  if (location.starts_with("/") || location.starts_with("file://")) {
    // LocalStore's constructor removes the "file://" itself.
    return std::shared_ptr<Store>(std::make_shared<LocalStore>(std::string(location)));
  }
  return core::fail(unsupported(location));
}

}  // namespace fenwix::store
