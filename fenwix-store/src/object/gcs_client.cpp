// Google Cloud Storage over the JSON API: objects.get for metadata and
// media, simple media uploads with ifGenerationMatch (0 = create-only),
// objects.list with page tokens, objects.delete. Access tokens are given, or
// obtained from a service-account key with a signed JWT (RS256) and cached
// until shortly before they expire.
#include <fstream>
#include <sstream>

#include "client_common.h"
#include "common/json.h"

namespace fenwix::store {

namespace {

using common::json::Value;
using detail::HttpRequest;
using detail::HttpResponse;

constexpr const char* kScope = "https://www.googleapis.com/auth/devstorage.read_write";

const Value* member(const Value& v, std::string_view name) {
  const auto* obj = v.as_object();
  if (obj == nullptr) return nullptr;
  auto it = obj->find(name);
  return it == obj->end() ? nullptr : &it->second;
}

std::optional<std::string> string_member(const Value& v, std::string_view name) {
  const Value* m = member(v, name);
  if (m == nullptr || m->as_string() == nullptr) return std::nullopt;
  return *m->as_string();
}

std::optional<std::uint64_t> uint_member(const Value& v, std::string_view name) {
  const Value* m = member(v, name);
  if (m == nullptr) return std::nullopt;
  if (const auto* u = std::get_if<std::uint64_t>(&m->data)) return *u;
  if (const auto* s = m->as_string()) {
    if (s->empty() || s->find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
    return std::strtoull(s->c_str(), nullptr, 10);
  }
  return std::nullopt;
}


struct ServiceAccount {
  std::string client_email;
  std::string private_key;
  std::string token_uri;
};

class GcsClient final : public ObjectClient {
 public:
  GcsClient(GcsOptions o, detail::Endpoint ep, std::optional<ServiceAccount> sa)
      : o_(std::move(o)), ep_(std::move(ep)), sa_(std::move(sa)), http_(o_.http) {}

  std::string_view scheme_family() const override { return "gs"; }
  const std::string& bucket() const override { return o_.bucket; }

  ObjectResult<ObjectMeta> head(const std::string& path) override {
    auto r = send("HEAD", object_url(path, {}), path, {}, {}, true);
    if (!r) return std::unexpected(r.error());
    if (r->status != 200) return std::unexpected(fail_status("HEAD", path, *r, PutMode::Kind::Overwrite));
    auto doc = common::json::parse(r->body_text());
    if (!doc) return std::unexpected(other("HEAD", path, "unreadable object metadata"));
    ObjectMeta m;
    m.size = uint_member(*doc, "size").value_or(0);
    auto updated = string_member(*doc, "updated");
    m.last_modified_ms = updated ? detail::parse_rfc3339(*updated).value_or(0) : 0;
    m.etag = string_member(*doc, "etag");
    if (auto g = uint_member(*doc, "generation")) m.version = std::to_string(*g);
    return m;
  }

  ObjectResult<std::vector<std::uint8_t>> get(const std::string& path) override {
    auto r = send("GET", object_url(path, {{"alt", "media"}}), path, {}, {}, true);
    if (!r) return std::unexpected(r.error());
    if (r->status != 200) return std::unexpected(fail_status("GET", path, *r, PutMode::Kind::Overwrite));
    return std::move(r->body);
  }

  ObjectResult<std::vector<std::uint8_t>> get_range(const std::string& path, std::uint64_t start,
                                                    std::uint64_t end) override {
    auto r = send("GET", object_url(path, {{"alt", "media"}}), path,
                  {{"range", fmt::format("bytes={}-{}", start, end - 1)}}, {}, true);
    if (!r) return std::unexpected(r.error());
    if (r->status != 200 && r->status != 206)
      return std::unexpected(fail_status("GET", path, *r, PutMode::Kind::Overwrite));
    return detail::take_range(std::move(*r), start, end,
                              [&](std::string what) { return other("GET", path, what); });
  }

  ObjectResult<void> put(const std::string& path, std::span<const std::uint8_t> bytes,
                         const PutMode& mode) override {
    HeaderList q{{"uploadType", "media"}, {"name", path}};
    if (mode.kind == PutMode::Kind::CreateOnly) q.emplace_back("ifGenerationMatch", "0");
    if (mode.kind == PutMode::Kind::IfMatch) {
      if (!mode.version) return std::unexpected(other("PUT", path, "conditional write without a generation"));
      q.emplace_back("ifGenerationMatch", *mode.version);
    }
    const std::string url = base_url() + "/upload/storage/v1/b/" + uri_encode(o_.bucket, false) +
                            "/o" + detail::query_string(q);
    auto r = send("POST", url, path, {{"content-type", "application/octet-stream"}}, bytes,
                  mode.kind == PutMode::Kind::Overwrite, "PUT");
    if (!r) return std::unexpected(r.error());
    if (r->status == 200 || r->status == 201) return {};
    ObjectError e = fail_status("PUT", path, *r, mode.kind);
    // The service answers 412 both when the generation moved and when the
    // object is gone; tell the two apart for the caller.
    if (e.kind == ObjectErrorKind::Precondition) {
      auto h = head(path);
      if (!h && h.error().kind == ObjectErrorKind::NotFound) e.kind = ObjectErrorKind::NotFound;
    }
    return std::unexpected(e);
  }

  ObjectResult<std::vector<std::string>> list(const std::string& prefix) override {
    std::vector<std::string> out;
    std::string token;
    const std::string p = prefix.empty() ? "" : prefix + "/";
    while (true) {
      HeaderList q{{"fields", "items(name),nextPageToken"}};
      if (!p.empty()) q.emplace_back("prefix", p);
      if (!token.empty()) q.emplace_back("pageToken", token);
      const std::string url = base_url() + "/storage/v1/b/" + uri_encode(o_.bucket, false) +
                              "/o" + detail::query_string(q);
      auto r = send("GET", url, p, {}, {}, true, "LIST");
      if (!r) return std::unexpected(r.error());
      if (r->status != 200) return std::unexpected(fail_status("LIST", p, *r, PutMode::Kind::Overwrite));
      auto doc = common::json::parse(r->body_text());
      if (!doc) return std::unexpected(other("LIST", p, "unreadable listing"));
      if (const Value* items = member(*doc, "items")) {
        const auto* arr = items->as_array();
        if (arr == nullptr) return std::unexpected(other("LIST", p, "unreadable listing"));
        for (const Value& item : *arr)
          if (auto name = string_member(item, "name")) out.push_back(*name);
      }
      auto next = string_member(*doc, "nextPageToken").value_or("");
      if (next.empty()) break;
      if (next == token) return std::unexpected(other("LIST", p, "page token does not advance"));
      token = next;
    }
    return out;
  }

  ObjectResult<void> delete_(const std::string& path) override {
    auto r = send("DELETE", object_url(path, {}), path, {}, {}, true);
    if (!r) return std::unexpected(r.error());
    if (r->status != 204 && r->status != 200)
      return std::unexpected(fail_status("DELETE", path, *r, PutMode::Kind::Overwrite));
    return {};
  }

 private:
  std::string base_url() const { return ep_.scheme + "://" + ep_.authority + ep_.base_path; }

  std::string object_url(const std::string& path, const HeaderList& q) const {
    return base_url() + "/storage/v1/b/" + uri_encode(o_.bucket, false) + "/o/" +
           uri_encode(path, false) + detail::query_string(q);
  }

  ObjectError other(std::string_view method, const std::string& path, std::string_view what) const {
    return detail::object_error(ObjectErrorKind::Other, "gs", method, o_.bucket, path, what);
  }

  ObjectError fail_status(std::string_view method, const std::string& path, const HttpResponse& r,
                          PutMode::Kind mode) const {
    std::string code;
    if (auto doc = common::json::parse(r.body_text())) {
      if (const Value* err = member(*doc, "error"))
        if (const Value* errors = member(*err, "errors"))
          if (const auto* arr = errors->as_array(); arr && !arr->empty())
            code = detail::safe_code(string_member(arr->front(), "reason"));
    }
    ObjectErrorKind kind = ObjectErrorKind::Other;
    if (r.status == 404) kind = ObjectErrorKind::NotFound;
    if (r.status == 412)
      kind = mode == PutMode::Kind::CreateOnly ? ObjectErrorKind::AlreadyExists
                                               : ObjectErrorKind::Precondition;
    return detail::object_error(kind, "gs", method, o_.bucket, path,
                                detail::status_text(r.status, code));
  }

  // The bearer token for the next request: given, cached, or fetched.
  std::expected<std::string, std::string> token() {
    if (!o_.access_token.empty()) return o_.access_token;
    if (!sa_) return std::string();
    std::lock_guard<std::mutex> g(token_mu_);
    const std::int64_t now = detail::unix_seconds();
    if (!cached_token_.empty() && now + 60 < cached_expiry_) return cached_token_;
    const std::string header = R"({"alg":"RS256","typ":"JWT"})";
    std::string claims;
    common::json::Writer w(claims);
    w.begin_object();
    w.key("iss");
    w.string(sa_->client_email);
    w.key("scope");
    w.string(kScope);
    w.key("aud");
    w.string(sa_->token_uri);
    w.key("iat");
    w.integer(now);
    w.key("exp");
    w.integer(now + 3600);
    w.end_object();
    auto jwt = rs256_jwt(header, claims, sa_->private_key);
    if (!jwt) return std::unexpected(jwt.error());
    const std::string form = detail::form_encode(
        {{"grant_type", "urn:ietf:params:oauth:grant-type:jwt-bearer"}, {"assertion", *jwt}});
    HttpRequest req;
    req.method = "POST";
    req.url = sa_->token_uri;
    req.headers = {{"content-type", "application/x-www-form-urlencoded"}};
    req.body = std::span(reinterpret_cast<const std::uint8_t*>(form.data()), form.size());
    req.idempotent = true;  // a token request has no lasting effect
    auto r = http_.send(std::move(req));
    if (!r) return std::unexpected("token request failed: " + r.error().message);
    if (r->status != 200)
      return std::unexpected(fmt::format("token request answered HTTP {}", r->status));
    auto doc = common::json::parse(r->body_text());
    auto tok = doc ? string_member(*doc, "access_token") : std::nullopt;
    if (!tok || tok->empty()) return std::unexpected("token response without an access token");
    cached_token_ = *tok;
    cached_expiry_ = now + static_cast<std::int64_t>(uint_member(*doc, "expires_in").value_or(300));
    return cached_token_;
  }

  ObjectResult<HttpResponse> send(std::string method, std::string url, const std::string& path,
                                  const HeaderList& extra, std::span<const std::uint8_t> body,
                                  bool idempotent, std::string_view shown_method = {}) {
    const std::string shown = shown_method.empty() ? method : std::string(shown_method);
    auto tok = token();
    if (!tok) return std::unexpected(other(shown, path, "credentials: " + tok.error()));
    HttpRequest req;
    // HEAD is a metadata GET: the JSON API has no HEAD.
    req.method = method == "HEAD" ? "GET" : method;
    req.url = std::move(url);
    req.headers = extra;
    if (!tok->empty()) req.headers.emplace_back("authorization", "Bearer " + *tok);
    req.body = body;
    req.idempotent = idempotent;
    auto res = http_.send(std::move(req));
    if (!res) return std::unexpected(other(shown, path, res.error().message));
    return std::move(*res);
  }

  GcsOptions o_;
  detail::Endpoint ep_;
  std::optional<ServiceAccount> sa_;
  detail::HttpClient http_;
  std::mutex token_mu_;
  std::string cached_token_;
  std::int64_t cached_expiry_ = 0;
};

}  // namespace

std::expected<GcsOptions, std::string> gcs_options_from_env() {
  GcsOptions o;
  if (auto host = detail::env("STORAGE_EMULATOR_HOST"); host && !host->empty())
    o.endpoint = host->find("://") == std::string::npos ? "http://" + *host : *host;
  o.access_token = detail::env("GOOGLE_OAUTH_ACCESS_TOKEN").value_or("");
  if (o.access_token.empty()) {
    if (auto file = detail::env("GOOGLE_APPLICATION_CREDENTIALS"); file && !file->empty()) {
      std::ifstream in(*file);
      if (!in) return std::unexpected("gs: the file named by GOOGLE_APPLICATION_CREDENTIALS cannot be read");
      std::ostringstream ss;
      ss << in.rdbuf();
      o.service_account_json = ss.str();
    }
  }
  o.allow_http = detail::env_flag("FENWIX_OBJECT_STORE_ALLOW_HTTP");
  return o;
}

std::expected<std::shared_ptr<ObjectClient>, std::string> make_gcs_client(GcsOptions o) {
  if (o.bucket.empty()) return std::unexpected("gs: the bucket name is empty");
  std::optional<ServiceAccount> sa;
  if (o.access_token.empty() && !o.service_account_json.empty()) {
    auto doc = common::json::parse(o.service_account_json);
    if (!doc) return std::unexpected("gs: the service-account key is not valid JSON");
    auto type = string_member(*doc, "type");
    if (type && *type != "service_account")
      return std::unexpected("gs: only service-account key files are supported");
    ServiceAccount s;
    s.client_email = string_member(*doc, "client_email").value_or("");
    s.private_key = string_member(*doc, "private_key").value_or("");
    s.token_uri = string_member(*doc, "token_uri").value_or("https://oauth2.googleapis.com/token");
    if (s.client_email.empty() || s.private_key.empty())
      return std::unexpected("gs: the service-account key lacks client_email or private_key");
    auto tep = detail::parse_endpoint(s.token_uri);
    if (!tep) return std::unexpected("gs: the service-account token_uri is not an http(s) URL");
    if (auto why = detail::check_endpoint_scheme(*tep, o.allow_http)) return std::unexpected("gs: token_uri: " + *why);
    sa = std::move(s);
  }
  if (o.access_token.empty() && !sa && !o.endpoint)
    return std::unexpected(
        "gs: no credentials (set GOOGLE_APPLICATION_CREDENTIALS to a service-account key or "
        "GOOGLE_OAUTH_ACCESS_TOKEN; the metadata server is not consulted)");
  const std::string url = o.endpoint.value_or("https://storage.googleapis.com");
  auto ep = detail::parse_endpoint(url);
  if (!ep) return std::unexpected("gs: the endpoint is not an http(s) URL without credentials or query");
  if (auto why = detail::check_endpoint_scheme(*ep, o.allow_http)) return std::unexpected("gs: " + *why);
  return std::make_shared<GcsClient>(std::move(o), std::move(*ep), std::move(sa));
}

}  // namespace fenwix::store
