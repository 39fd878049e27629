#include "fenwix/store/from_url.h"

#include <cstdlib>
#include <optional>

#include <fmt/format.h>

#include "fenwix/store/local_store.h"

namespace fenwix::store {

namespace {

bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    std::size_t len;
    std::uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      len = 2, cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3, cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4, cp = c & 0x07;
    } else {
      return false;
    }
    if (i + len > s.size()) return false;
    for (std::size_t k = 1; k < len; ++k) {
      auto d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) ||
        (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF)
      return false;
    i += len;
  }
  return true;
}

// An environment variable; values that are not valid UTF-8 count as unset,
// an empty value counts as set.
std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  std::string_view s(v);
  if (!valid_utf8(s)) return std::nullopt;
  return std::string(s);
}

// A URL echoed in an error loses its userinfo and its query, which may carry
// credentials; everything else is quoted exactly as given.
std::string redact_location(std::string_view loc) {
  auto sep = loc.find("://");
  if (sep == std::string_view::npos) return std::string(loc);
  std::string out(loc.substr(0, sep + 3));
  std::string_view rest = loc.substr(sep + 3);
  auto cut = rest.find_first_of("?#");
  bool had_query = cut != std::string_view::npos;
  if (had_query) rest = rest.substr(0, cut);
  auto slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  auto at = authority.rfind('@');
  if (at != std::string_view::npos) rest.remove_prefix(at + 1);
  out += rest;
  return out;
}

CoreError unsupported(std::string_view location) {
  return CoreError::store(fmt::format(
      "store_from_url: unsupported scheme in \"{}\" (supported: s3://, s3a://, gs://, az://, "
      "file://, /path)",
      redact_location(location)));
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
      auto region = env_text("AWS_DEFAULT_REGION");
      if (!region) region = env_text("AWS_REGION");
      loc.region = region ? *region : "us-east-1";
      break;
    }
    case ObjectScheme::Gcs:
      break;
    case ObjectScheme::Azure: {
      auto account = env_text("AZURE_STORAGE_ACCOUNT_NAME");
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
