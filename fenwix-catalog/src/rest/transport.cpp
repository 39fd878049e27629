// The REST catalog's transport: URLs, the HTTPS rule, authentication with
// the token cache, status and body handling, and their error texts.
#include <string.h>

#include <algorithm>
#include <charconv>
#include <thread>

#include <fmt/format.h>

#include "common/json.h"
#include "common/log.h"
#include "fenwix/catalog/hadoop_catalog.h"
#include "fenwix/catalog/rest_catalog.h"
#include "fenwix/store/http_client.h"
#include "rest_internal.h"

namespace fenwix::catalog {

namespace json = common::json;

void SecretString::wipe() {
  if (!s_.empty()) explicit_bzero(s_.data(), s_.size());
  s_.clear();
}

SecretString& SecretString::operator=(const SecretString& o) {
  if (this != &o) {
    wipe();
    s_ = o.s_;
  }
  return *this;
}

SecretString& SecretString::operator=(SecretString&& o) noexcept {
  if (this != &o) {
    wipe();
    s_ = std::move(o.s_);
    o.wipe();
  }
  return *this;
}

std::string http_status_text(long status) {
  static constexpr std::pair<long, std::string_view> kPhrases[] = {
      {100, "Continue"}, {101, "Switching Protocols"}, {102, "Processing"},
      {200, "OK"}, {201, "Created"}, {202, "Accepted"}, {203, "Non Authoritative Information"},
      {204, "No Content"}, {205, "Reset Content"}, {206, "Partial Content"},
      {207, "Multi-Status"}, {208, "Already Reported"}, {226, "IM Used"},
      {300, "Multiple Choices"}, {301, "Moved Permanently"}, {302, "Found"},
      {303, "See Other"}, {304, "Not Modified"}, {305, "Use Proxy"},
      {307, "Temporary Redirect"}, {308, "Permanent Redirect"},
      {400, "Bad Request"}, {401, "Unauthorized"}, {402, "Payment Required"},
      {403, "Forbidden"}, {404, "Not Found"}, {405, "Method Not Allowed"},
      {406, "Not Acceptable"}, {407, "Proxy Authentication Required"},
      {408, "Request Timeout"}, {409, "Conflict"}, {410, "Gone"}, {411, "Length Required"},
      {412, "Precondition Failed"}, {413, "Payload Too Large"}, {414, "URI Too Long"},
      {415, "Unsupported Media Type"}, {416, "Range Not Satisfiable"},
      {417, "Expectation Failed"}, {418, "I'm a teapot"}, {421, "Misdirected Request"},
      {422, "Unprocessable Entity"}, {423, "Locked"}, {424, "Failed Dependency"},
      {426, "Upgrade Required"}, {428, "Precondition Required"},
      {429, "Too Many Requests"}, {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"}, {500, "Internal Server Error"},
      {501, "Not Implemented"}, {502, "Bad Gateway"}, {503, "Service Unavailable"},
      {504, "Gateway Timeout"}, {505, "HTTP Version Not Supported"},
      {506, "Variant Also Negotiates"}, {507, "Insufficient Storage"},
      {508, "Loop Detected"}, {510, "Not Extended"},
      {511, "Network Authentication Required"}};
  for (const auto& [code, phrase] : kPhrases)
    if (code == status) return fmt::format("{} {}", status, phrase);
  return fmt::format("{} <unknown status code>", status);
}

std::string form_encode(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '*')
      out.push_back(static_cast<char>(c));
    else if (c == ' ')
      out.push_back('+');
    else
      out += fmt::format("%{:02X}", c);
  }
  return out;
}

namespace rest {

std::string quoted_body(const store::HttpResponse& r) {
  // Invalid UTF-8 (a character cut at the cap included) becomes U+FFFD;
  // control characters are escaped so a body cannot forge log lines.
  std::string out;
  const auto& b = r.body;
  std::size_t i = 0;
  while (i < b.size()) {
    const unsigned char c = b[i];
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    bool ok = n != 0 && i + n <= b.size();
    for (std::size_t k = 1; ok && k < n; ++k) ok = (b[i + k] & 0xC0) == 0x80;
    if (ok && n > 1) {
      const std::uint32_t cp =
          n == 2 ? ((c & 0x1F) << 6) | (b[i + 1] & 0x3F)
          : n == 3 ? ((c & 0x0F) << 12) | ((b[i + 1] & 0x3F) << 6) | (b[i + 2] & 0x3F)
                   : ((c & 0x07) << 18) | ((b[i + 1] & 0x3F) << 12) | ((b[i + 2] & 0x3F) << 6) |
                         (b[i + 3] & 0x3F);
      ok = (n == 2 && cp >= 0x80) || (n == 3 && cp >= 0x800 && (cp < 0xD800 || cp > 0xDFFF)) ||
           (n == 4 && cp >= 0x10000 && cp <= 0x10FFFF);
    }
    if (!ok) {
      out += "\xEF\xBF\xBD";
      ++i;
      continue;
    }
    if (n == 1 && (c < 0x20 || c == 0x7F)) {
      switch (c) {
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default: out += fmt::format("\\x{:02x}", c);
      }
    } else {
      out.append(reinterpret_cast<const char*>(b.data() + i), n);
    }
    i += n;
  }
  if (r.body_truncated) out += "\u2026 [truncated]";
  return out;
}

CoreError status_error(std::string_view context, const store::HttpResponse& r) {
  return CoreError::catalog(
      fmt::format("{}: HTTP {}: {}", context, http_status_text(r.status), quoted_body(r)));
}

bool success(const store::HttpResponse& r) { return r.status >= 200 && r.status <= 299; }

Status check_status(const store::HttpResponse& r, std::string_view context) {
  if (success(r)) return {};
  return fail(status_error(context, r));
}

Result<std::string_view> body_of(const store::HttpResponse& r, std::string_view context) {
  if (r.body_over_limit)
    return fail(CoreError::catalog(fmt::format("{}: response exceeds {} byte limit", context,
                                               RestCatalog::kResponseBodyLimit)));
  if (r.body_error)
    return fail(CoreError::catalog(fmt::format("{} body read: {}", context, *r.body_error)));
  return std::string_view(reinterpret_cast<const char*>(r.body.data()), r.body.size());
}

CoreError parse_error(std::string_view context, const json::JsonError& e) {
  return CoreError::catalog(fmt::format("{} parse: {}", context, e.to_string()));
}

Result<IcebergMetadata> decode_load_table(const store::HttpResponse& r, std::string_view context) {
  FX_ASSIGN_OR_RETURN(std::string_view text, body_of(r, context));
  static constexpr std::string_view kFields[] = {"metadata"};
  static constexpr json::RecordShape kShape{"LoadTableResult", kFields, 0b1, 1};
  auto m = json::read_document(text, [](json::Reader& reader) -> json::JsonResult<IcebergMetadata> {
    std::optional<IcebergMetadata> out;
    auto rec = json::RecordReader::begin(reader, kShape);
    if (!rec) return json::fail(std::move(rec).error());
    while (true) {
      auto f = rec->next();
      if (!f) return json::fail(std::move(f).error());
      if (*f == json::RecordReader::kEnd) break;
      auto md = IcebergMetadata::deserialize(reader);
      if (!md) return json::fail(std::move(md).error());
      out = std::move(*md);
    }
    return std::move(*out);
  });
  if (!m) return fail(parse_error(context, m.error()));
  return std::move(*m);
}

}  // namespace rest

RestCatalog::RestCatalog(RestCatalogOptions options, std::shared_ptr<store::Store> store,
                         std::chrono::nanoseconds timeout)
    : options_(std::move(options)), store_(std::move(store)),
      timeout_(std::max<std::chrono::nanoseconds>(timeout, std::chrono::milliseconds(1))) {
  store::HttpOptions http;
  const auto ms = std::max<std::int64_t>(
      1, std::chrono::ceil<std::chrono::milliseconds>(timeout_).count());
  http.request_timeout = std::chrono::milliseconds(ms);
  http.connect_timeout = std::min(http.connect_timeout, http.request_timeout);
  // Only the commit's 409 is retried, by the commit itself.
  http.max_retries = 0;
  http_ = std::make_unique<store::HttpClient>(http);
}

RestCatalog::~RestCatalog() = default;

std::shared_ptr<RestCatalog> RestCatalog::create(RestCatalogOptions options,
                                                 std::shared_ptr<store::Store> store,
                                                 std::chrono::nanoseconds request_timeout) {
  return std::make_shared<RestCatalog>(std::move(options), std::move(store), request_timeout);
}

std::string RestCatalog::base_url() const {
  std::string_view base = options_.base_uri;
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  if (options_.prefix && !options_.prefix->empty())
    return fmt::format("{}/v1/{}", base, encode_path_segment(*options_.prefix));
  return fmt::format("{}/v1", base);
}

std::string RestCatalog::table_url(const TableIdent& ident) const {
  return fmt::format("{}/namespaces/{}/tables/{}", base_url(), encode_path_segment(ident.namespace_),
                     encode_path_segment(ident.name));
}

std::string RestCatalog::expected_location(const TableIdent& ident) const {
  std::string_view base = options_.warehouse ? std::string_view(*options_.warehouse)
                                             : std::string_view(options_.root);
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  return fmt::format("{}/{}/{}", base, ident.namespace_, ident.name);
}

namespace {

bool loopback_host(std::string_view host) {
  if (host.size() == 9) {
    std::string lower(host);
    for (char& c : lower)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (lower == "localhost") return true;
  }
  if (host == "[::1]") return true;
  // A dotted IPv4 address whose first octet is 127.
  int parts = 0;
  unsigned first = 0;
  std::size_t i = 0;
  while (i <= host.size()) {
    std::size_t j = host.find('.', i);
    if (j == std::string_view::npos) j = host.size();
    std::string_view part = host.substr(i, j - i);
    unsigned v = 0;
    auto [p, ec] = std::from_chars(part.data(), part.data() + part.size(), v);
    if (part.empty() || ec != std::errc() || p != part.data() + part.size() || v > 255)
      return false;
    if (parts == 0) first = v;
    ++parts;
    i = j + 1;
  }
  return parts == 4 && first == 127;
}

}  // namespace

Status RestCatalog::require_secure_transport(std::string_view url) const {
  auto parsed = store::parse_url(std::string(url));
  if (!parsed)
    return fail(CoreError::invalid_argument(fmt::format("invalid catalog URL: {}", parsed.error())));
  if (parsed->scheme == "https") return {};
  if (parsed->scheme == "http" && (options_.allow_http || loopback_host(parsed->host))) return {};
  if (parsed->scheme != "http")
    return fail(CoreError::invalid_argument(
        fmt::format("invalid catalog URL: unsupported scheme \"{}\"", parsed->scheme)));
  if (options_.auth.kind == RestAuth::Kind::None)
    return fail(CoreError::invalid_argument(
        "REST catalog requires HTTPS for non-loopback URLs (set FENWIX_REST_ALLOW_HTTP=1 to "
        "allow plain http)"));
  return fail(
      CoreError::invalid_argument("catalog authentication requires HTTPS for non-loopback URLs"));
}

Result<std::optional<SecretString>> RestCatalog::bearer_token() const {
  const RestAuth& a = options_.auth;
  if (a.kind == RestAuth::Kind::None) return std::optional<SecretString>();
  if (a.kind == RestAuth::Kind::Bearer) return std::optional<SecretString>(a.token);
  FX_TRY(require_secure_transport(a.token_endpoint));
  {
    std::lock_guard g(token_mu_);
    if (token_cache_ &&
        std::chrono::steady_clock::now() + std::chrono::seconds(30) < token_cache_->expiry)
      return std::optional<SecretString>(token_cache_->token);
  }
  SecretString form(fmt::format("grant_type=client_credentials&client_id={}&client_secret={}",
                                form_encode(a.client_id), form_encode(a.client_secret.view())));
  if (a.scope) form = SecretString(form.view() + "&scope=" + form_encode(*a.scope));
  Request req{"POST", a.token_endpoint, form.view(), "application/x-www-form-urlencoded", false};
  form.wipe();
  auto sent = send_once(req, nullptr);
  explicit_bzero(req.body.data(), req.body.size());
  if (!sent) return fail(std::move(sent).error());
  if (!rest::success(*sent))
    return fail(CoreError::catalog(
        fmt::format("OAuth2 token request failed: HTTP {}", http_status_text(sent->status))));
  constexpr std::string_view kContext = "OAuth2 token response";
  auto text = rest::body_of(*sent, kContext);
  if (!text) return fail(std::move(text).error());
  static constexpr std::string_view kFields[] = {"access_token", "expires_in"};
  static constexpr json::RecordShape kShape{"OAuthTokenResponse", kFields, 0b1, 1};
  struct TokenAnswer {
    SecretString token;
    std::optional<std::uint64_t> expires_in;
  };
  auto answer = json::read_document(*text, [](json::Reader& r) -> json::JsonResult<TokenAnswer> {
    TokenAnswer out;
    auto rec = json::RecordReader::begin(r, kShape);
    if (!rec) return json::fail(std::move(rec).error());
    while (true) {
      auto f = rec->next();
      if (!f) return json::fail(std::move(f).error());
      if (*f == json::RecordReader::kEnd) return out;
      if (*f == 0) {
        auto s = r.read_string();
        if (!s) return json::fail(std::move(s).error());
        out.token = SecretString(std::move(*s));
      } else {
        auto v = json::read_nullable(r, [](json::Reader& rr) { return rr.read_u64(); });
        if (!v) return json::fail(std::move(v).error());
        out.expires_in = *v;
      }
    }
  });
  explicit_bzero(sent->body.data(), sent->body.size());
  if (!answer) return fail(rest::parse_error(kContext, answer.error()));
  const std::uint64_t lifetime =
      answer->expires_in ? std::min<std::uint64_t>(*answer->expires_in, 86400) : 3600;
  const auto expiry = std::chrono::steady_clock::now() + std::chrono::seconds(lifetime);
  {
    std::lock_guard g(token_mu_);
    token_cache_ = CachedToken{answer->token, expiry};
  }
  return std::optional<SecretString>(std::move(answer->token));
}

void RestCatalog::drop_cached_token(const SecretString& used) const {
  std::lock_guard g(token_mu_);
  // Only the token the service refused: another caller may already hold a
  // newer one.
  if (token_cache_ && token_cache_->token.view() == used.view()) token_cache_.reset();
}

Result<store::HttpResponse> RestCatalog::send_once(const Request& request,
                                                   SecretString* used_token) const {
  FX_TRY(require_secure_transport(request.url));
  store::HttpRequest r;
  r.method = request.method;
  r.url = request.url;
  // A read may go again on a new connection (libcurl does so when a reused
  // one died unanswered); a change goes exactly once.
  r.idempotent = request.method == "GET";
  r.max_body = kResponseBodyLimit;
  r.max_error_body = kErrorBodyCap;
  r.body_errors_in_response = true;
  r.body = std::span(reinterpret_cast<const std::uint8_t*>(request.body.data()),
                     request.body.size());
  if (!request.content_type.empty()) r.headers.emplace_back("Content-Type", request.content_type);
  if (request.authenticated) {
    FX_ASSIGN_OR_RETURN(auto token, bearer_token());
    if (token) {
      r.headers.emplace_back("Authorization", "Bearer " + token->view());
      if (used_token) *used_token = std::move(*token);
      token->wipe();
    }
  }
  auto sent = http_->send(std::move(r));
  if (!sent) return fail(CoreError::store(sent.error().message));
  return std::move(*sent);
}

Result<store::HttpResponse> RestCatalog::send(const Request& request) const {
  SecretString used;
  auto first = send_once(request, &used);
  if (!first || first->status != 401 || options_.auth.kind != RestAuth::Kind::OAuth2)
    return first;
  // A revoked or rotated token: fetch a new one and try once more.
  FX_LOG_INFO("fenwix_catalog::rest", "fenwix: REST catalog answered 401; requesting a new token");
  drop_cached_token(used);
  return send_once(request, nullptr);
}

std::string normalize_location(std::string_view loc) {
  std::string path;
  if (loc.starts_with("file:")) {
    std::string_view rest = loc.substr(5);
    if (rest.starts_with("//")) {
      rest.remove_prefix(2);
      const std::size_t slash = std::min(rest.find('/'), rest.size());
      std::string host(rest.substr(0, slash));
      for (char& c : host)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      // Another host's file is not ours: left as written, it matches nothing.
      if (!host.empty() && host != "localhost") return std::string(loc);
      rest.remove_prefix(slash);
    }
    if (!rest.starts_with("/")) return std::string(loc);
    // A file URI escapes bytes; a plain path is taken literally.
    for (std::size_t i = 0; i < rest.size(); ++i) {
      auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
      };
      if (rest[i] == '%' && i + 2 < rest.size() && hex(rest[i + 1]) >= 0 && hex(rest[i + 2]) >= 0) {
        path.push_back(static_cast<char>(hex(rest[i + 1]) * 16 + hex(rest[i + 2])));
        i += 2;
      } else {
        path.push_back(rest[i]);
      }
    }
  } else if (loc.starts_with("/")) {
    path = std::string(loc);
  } else {
    std::string out(loc);
    if (out.starts_with("s3a://")) out.erase(2, 1);
    while (out.size() > 1 && out.back() == '/') out.pop_back();
    return out;
  }
  // Repeated separators and "." components name the same folder.
  std::string out;
  std::size_t i = 0;
  while (i <= path.size()) {
    std::size_t j = std::min(path.find('/', i), path.size());
    std::string_view part(path.data() + i, j - i);
    if (!part.empty() && part != ".") {
      out += '/';
      out += part;
    }
    i = j + 1;
  }
  return out.empty() ? std::string("/") : out;
}

Status RestCatalog::check_location(const TableIdent& ident, const IcebergMetadata& m) const {
  const std::string expected = normalize_location(expected_location(ident));
  const std::string got = normalize_location(m.location);
  const bool inside = got == expected || (got.starts_with(expected) && got[expected.size()] == '/');
  if (inside && got.find("/../") == std::string::npos && !got.ends_with("/.."))
    return {};
  return fail(CoreError::catalog(fmt::format(
      "table {}.{}: the catalog service gives the location {:?}, which is not the table's "
      "location {:?}; refusing to read or write there",
      ident.namespace_, ident.name, std::string(m.location), expected_location(ident))));
}

Result<IcebergMetadata> RestCatalog::load_metadata(const TableIdent& ident,
                                                   std::string_view status_context,
                                                   std::string_view parse_context) const {
  FX_TRY(validate_identifier_part(ident.namespace_, "namespace"));
  FX_TRY(validate_identifier_part(ident.name, "table name"));
  FX_ASSIGN_OR_RETURN(auto r, send(Request{"GET", table_url(ident), {}, {}, true}));
  if (r.status == 404)
    // The table definitely does not exist: the one answer a writer may
    // create the table on.
    return fail(CoreError::catalog(
        fmt::format("{} ({})", no_such_table(ident, expected_location(ident)).message(),
                    rest::status_error(status_context, r).message())));
  FX_TRY(rest::check_status(r, status_context));
  FX_ASSIGN_OR_RETURN(IcebergMetadata m, rest::decode_load_table(r, parse_context));
  FX_TRY(check_location(ident, m));
  // The same place (or one below it) in the service's spelling: every file
  // we write goes below our own location, as a file-system table would.
  m.location = expected_location(ident);
  return m;
}

}  // namespace fenwix::catalog
