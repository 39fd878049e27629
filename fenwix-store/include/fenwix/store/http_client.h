// HttpClient: blocking HTTP/1.1 and HTTP/2 over libcurl, the one HTTP layer
// of the system: the object-store clients and the REST catalog use it. Connections, DNS answers and TLS sessions are shared by all
// requests of one client (a curl share handle) and easy handles are pooled, so
// consecutive requests reuse their connection.
//
// Safety: TLS peer and host verification stay on; redirects are never
// followed (a 3xx is handed back as it is, so credentials never travel to a
// host the caller did not name); only http and https are spoken; proxies come
// from the environment the way libcurl reads them (http_proxy, HTTPS_PROXY,
// ALL_PROXY, NO_PROXY).
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "fenwix/store/object_client.h"
#include "fenwix/store/object_signing.h"

namespace fenwix::store {

struct HttpRequest {
  std::string method;
  std::string url;  // full URL; may carry credentials in its query (SAS), never shown
  HeaderList headers;
  std::span<const std::uint8_t> body;
  // Safe to send again after a transport error or a 429/5xx answer. A
  // request that is not is sent exactly once, on a new connection.
  bool idempotent = true;
  // Body limits (0: none). A 2xx body longer than max_body, or declaring a
  // longer Content-Length, stops the transfer at once and sets
  // body_over_limit. Of any other answer at most max_error_body bytes are
  // kept and the rest is not read (body_truncated).
  std::uint64_t max_body = 0;
  std::uint64_t max_error_body = 0;
  // A transfer that fails after the status line arrived gives the response
  // with body_error set (and the bytes read so far) instead of a
  // TransportError.
  bool body_errors_in_response = false;
};

struct HttpResponse {
  long status = 0;
  HeaderList headers;  // names lower-cased
  std::vector<std::uint8_t> body;
  bool body_over_limit = false;
  bool body_truncated = false;
  std::optional<std::string> body_error;  // libcurl's text, no URL

  std::optional<std::string> header(std::string_view lower_name) const;
  std::string body_text() const { return {body.begin(), body.end()}; }
};

struct TransportError {
  std::string message;  // libcurl's generic text for the failure, no URL
  // A connection or transfer failure that may pass (not a refused
  // certificate or a malformed request).
  bool transient = false;
};

class HttpClient {
 public:
  explicit HttpClient(HttpOptions options);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends the request, retrying idempotent ones with exponential back-off and
  // jitter on transport errors and on 408/429/5xx. `prepare` (optional) is run
  // before every attempt to refresh time-bound headers such as signatures.
  std::expected<HttpResponse, TransportError> send(
      HttpRequest request, const std::function<void(HttpRequest&)>& prepare = {});

  // Requests sent, retries included (tests).
  std::uint64_t attempts() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

bool retryable_status(long status);

// A URL split by libcurl's parser (the one that sends it). host is as the
// URL writes it, an IPv6 address in brackets; empty for a URL without one.
struct ParsedUrl {
  std::string scheme;  // lower case
  std::string host;
};
std::expected<ParsedUrl, std::string> parse_url(const std::string& url);

}  // namespace fenwix::store
