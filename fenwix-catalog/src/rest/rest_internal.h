// What the REST catalog's transport and table operations share.
#pragma once

#include <string>
#include <string_view>

#include "common/json.h"
#include "fenwix/catalog/rest_catalog.h"
#include "fenwix/store/http_client.h"

namespace fenwix::catalog {

struct RestCatalog::Request {
  std::string method;
  std::string url;
  std::string body;
  std::string content_type;  // empty: no body
  bool authenticated = true;
};

namespace rest {

bool success(const store::HttpResponse& r);
// The answer's body for an error message: lossy UTF-8, control characters
// escaped, "… [truncated]" when cut at the cap.
std::string quoted_body(const store::HttpResponse& r);
// "{context}: HTTP {status}: {quoted body}".
CoreError status_error(std::string_view context, const store::HttpResponse& r);
Status check_status(const store::HttpResponse& r, std::string_view context);
// The body of an answer to decode, or the limit or body-read error.
Result<std::string_view> body_of(const store::HttpResponse& r, std::string_view context);
CoreError parse_error(std::string_view context, const common::json::JsonError& e);
// The "metadata" of a LoadTableResult answer.
Result<IcebergMetadata> decode_load_table(const store::HttpResponse& r, std::string_view context);

}  // namespace rest

}  // namespace fenwix::catalog
