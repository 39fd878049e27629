// S3 and S3-compatible stores: SigV4-signed REST requests, virtual-hosted or
// path-style addressing, conditional writes with If-None-Match / If-Match,
// ListObjectsV2 with continuation.
#include <fstream>
#include <sstream>

#include "client_common.h"

namespace fenwix::store {

namespace {

using detail::HttpRequest;
using detail::HttpResponse;

// Bucket names that can be a DNS label of a virtual host (no dots, so the
// provider's wildcard certificate matches).
bool host_compatible(const std::string& b) {
  if (b.size() < 3 || b.size() > 63) return false;
  for (char c : b)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  return b.front() != '-' && b.back() != '-';
}

class S3Client final : public ObjectClient {
 public:
  S3Client(S3Options o, detail::Endpoint ep, bool virtual_host)
      : o_(std::move(o)), ep_(std::move(ep)), virtual_host_(virtual_host), http_(o_.http) {}

  std::string_view scheme_family() const override { return "s3"; }
  const std::string& bucket() const override { return o_.bucket; }

  ObjectResult<ObjectMeta> head(const std::string& path) override {
    auto r = send("HEAD", path, {}, {}, {}, true);
    if (!r) return std::unexpected(r.error());
    if (r->status != 200) return std::unexpected(fail_status("HEAD", path, *r, PutMode::Kind::Overwrite));
    return detail::meta_from_headers(*r, "x-amz-version-id");
  }

  ObjectResult<std::vector<std::uint8_t>> get(const std::string& path) override {
    auto r = send("GET", path, {}, {}, {}, true);
    if (!r) return std::unexpected(r.error());
    if (r->status != 200) return std::unexpected(fail_status("GET", path, *r, PutMode::Kind::Overwrite));
    return std::move(r->body);
  }

  ObjectResult<std::pair<ObjectMeta, std::vector<std::uint8_t>>> get_with_meta(
      const std::string& path) override {
    auto r = send("GET", path, {}, {}, {}, true);
    if (!r) return std::unexpected(r.error());
    if (r->status != 200) return std::unexpected(fail_status("GET", path, *r, PutMode::Kind::Overwrite));
    ObjectMeta meta = detail::meta_from_headers(*r, "x-amz-version-id");
    meta.size = r->body.size();
    return std::pair(std::move(meta), std::move(r->body));
  }

  ObjectResult<std::vector<std::uint8_t>> get_range(const std::string& path, std::uint64_t start,
                                                    std::uint64_t end) override {
    auto r = send("GET", path, {}, {{"range", fmt::format("bytes={}-{}", start, end - 1)}}, {}, true);
    if (!r) return std::unexpected(r.error());
    if (r->status != 200 && r->status != 206)
      return std::unexpected(fail_status("GET", path, *r, PutMode::Kind::Overwrite));
    return detail::take_range(std::move(*r), start, end, [&](std::string what) {
      return detail::object_error(ObjectErrorKind::Other, "s3", "GET", o_.bucket, path, what);
    });
  }

  ObjectResult<void> put(const std::string& path, std::span<const std::uint8_t> bytes,
                         const PutMode& mode) override {
    HeaderList extra{{"content-type", "application/octet-stream"}};
    if (!detail::add_condition_headers(mode, extra))
      return std::unexpected(detail::object_error(ObjectErrorKind::Other, "s3", "PUT", o_.bucket,
                                                  path, "conditional write without an entity tag"));
    // A conditional write is not repeated: a lost answer to a write that took
    // effect would come back as a failed precondition.
    auto r = send("PUT", path, {}, extra, bytes, mode.kind == PutMode::Kind::Overwrite);
    if (!r) return std::unexpected(r.error());
    if (r->status != 200) return std::unexpected(fail_status("PUT", path, *r, mode.kind));
    return {};
  }

  ObjectResult<std::vector<std::string>> list(const std::string& prefix) override {
    std::vector<std::string> out;
    std::string token;
    const std::string p = prefix.empty() ? "" : prefix + "/";
    while (true) {
      HeaderList q{{"list-type", "2"}};
      if (!p.empty()) q.emplace_back("prefix", p);
      if (!token.empty()) q.emplace_back("continuation-token", token);
      auto r = send("GET", "", q, {}, {}, true);
      if (!r) return std::unexpected(r.error());
      if (r->status != 200) return std::unexpected(fail_status("LIST", p, *r, PutMode::Kind::Overwrite));
      const std::string doc = r->body_text();
      for (auto& k : detail::xml_all(doc, "Key")) out.push_back(std::move(k));
      if (detail::xml_first(doc, "IsTruncated").value_or("false") != "true") break;
      auto next = detail::xml_first(doc, "NextContinuationToken");
      if (!next || next->empty() || *next == token)
        return std::unexpected(detail::object_error(ObjectErrorKind::Other, "s3", "LIST", o_.bucket,
                                                    p, "truncated listing without a continuation token"));
      token = *next;
    }
    return out;
  }

  ObjectResult<void> delete_(const std::string& path) override {
    // S3 answers 204 for a key that does not exist; report it as the other
    // stores do.
    auto meta = head(path);
    if (!meta && meta.error().kind == ObjectErrorKind::NotFound)
      return std::unexpected(detail::object_error(ObjectErrorKind::NotFound, "s3", "DELETE",
                                                  o_.bucket, path, "HTTP 404"));
    auto r = send("DELETE", path, {}, {}, {}, true);
    if (!r) return std::unexpected(r.error());
    if (r->status != 204 && r->status != 200)
      return std::unexpected(fail_status("DELETE", path, *r, PutMode::Kind::Overwrite));
    return {};
  }

 private:
  ObjectError fail_status(std::string_view method, const std::string& path, const HttpResponse& r,
                          PutMode::Kind mode) const {
    std::string code = detail::safe_code(detail::xml_first(r.body_text(), "Code"));
    ObjectErrorKind kind = ObjectErrorKind::Other;
    if (r.status == 404 && code != "NoSuchBucket") kind = ObjectErrorKind::NotFound;
    // 409 ConditionalRequestConflict: a concurrent conditional write won.
    if ((r.status == 412 || (r.status == 409 && code == "ConditionalRequestConflict")) &&
        mode != PutMode::Kind::Overwrite)
      kind = mode == PutMode::Kind::CreateOnly ? ObjectErrorKind::AlreadyExists
                                               : ObjectErrorKind::Precondition;
    if (r.status == 412 && mode == PutMode::Kind::Overwrite) kind = ObjectErrorKind::Precondition;
    std::string what = detail::status_text(r.status, code);
    if (r.status == 301 && code.empty()) what += " (the bucket may be in another region)";
    return detail::object_error(kind, "s3", method, o_.bucket, path, what);
  }

  ObjectResult<HttpResponse> send(std::string method, const std::string& path,
                                  const HeaderList& query, const HeaderList& extra,
                                  std::span<const std::uint8_t> body, bool idempotent) {
    std::string host = ep_.authority;
    std::string uri = ep_.base_path;
    if (virtual_host_) host = o_.bucket + "." + ep_.authority;
    else uri.append("/").append(uri_encode(o_.bucket, false));
    if (!path.empty() || virtual_host_) uri.append("/").append(uri_encode(path, true));
    HttpRequest req;
    req.method = method;
    req.url = ep_.scheme + "://" + host + uri + detail::query_string(query);
    req.body = body;
    req.idempotent = idempotent;
    const std::string payload = detail::sha256_hex(body);
    auto prepare = [&, host, uri, payload](HttpRequest& r) {
      r.headers = extra;
      r.headers.emplace_back("host", host);
      const std::string date = detail::amz_date(detail::unix_seconds());
      r.headers.emplace_back("x-amz-date", date);
      r.headers.emplace_back("x-amz-content-sha256", payload);
      if (!o_.session_token.empty()) r.headers.emplace_back("x-amz-security-token", o_.session_token);
      SigV4Request s;
      s.method = r.method;
      s.canonical_uri = uri;
      s.query = query;
      s.headers = r.headers;
      s.payload_sha256_hex = payload;
      s.region = o_.region;
      s.amz_date = date;
      s.access_key_id = o_.access_key_id;
      s.secret_access_key = o_.secret_access_key;
      r.headers.emplace_back("authorization", sigv4_authorization(s));
    };
    auto res = http_.send(std::move(req), prepare);
    if (!res)
      return std::unexpected(detail::object_error(ObjectErrorKind::Other, "s3", method == "GET" && path.empty() ? "LIST" : method,
                                                  o_.bucket, path, res.error().message));
    return std::move(*res);
  }

  S3Options o_;
  detail::Endpoint ep_;
  bool virtual_host_;
  detail::HttpClient http_;
};

// The [profile] section of an AWS shared credentials file.
void read_credentials_file(const std::string& file, const std::string& profile, S3Options* o) {
  std::ifstream in(file);
  if (!in) return;
  std::string line;
  bool inside = false;
  auto trim = [](std::string s) {
    auto a = s.find_first_not_of(" \t\r");
    auto b = s.find_last_not_of(" \t\r");
    return a == std::string::npos ? std::string() : s.substr(a, b - a + 1);
  };
  while (std::getline(in, line)) {
    line = trim(line);
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    if (line.front() == '[') {
      inside = trim(line.substr(1, line.find(']') - 1)) == profile;
      continue;
    }
    if (!inside) continue;
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string k = trim(line.substr(0, eq)), v = trim(line.substr(eq + 1));
    if (k == "aws_access_key_id") o->access_key_id = v;
    else if (k == "aws_secret_access_key") o->secret_access_key = v;
    else if (k == "aws_session_token") o->session_token = v;
  }
}

}  // namespace

std::expected<S3Options, std::string> s3_options_from_env() {
  S3Options o;
  using detail::env;
  auto id = env("AWS_ACCESS_KEY_ID");
  auto secret = env("AWS_SECRET_ACCESS_KEY");
  if (id && secret && !id->empty()) {
    o.access_key_id = *id;
    o.secret_access_key = *secret;
    o.session_token = env("AWS_SESSION_TOKEN").value_or("");
  } else {
    std::string file;
    if (auto f = env("AWS_SHARED_CREDENTIALS_FILE")) file = *f;
    else if (auto home = env("HOME")) file = *home + "/.aws/credentials";
    if (!file.empty())
      read_credentials_file(file, env("AWS_PROFILE").value_or("default"), &o);
  }
  if (auto ca = env("AWS_CA_BUNDLE"); ca && !ca->empty()) o.http.ca_file = *ca;
  if (auto e = env("AWS_ENDPOINT_URL_S3"); e && !e->empty()) o.endpoint = *e;
  else if (auto e2 = env("AWS_ENDPOINT_URL"); e2 && !e2->empty()) o.endpoint = *e2;
  o.allow_http = detail::env_flag("FENWIX_OBJECT_STORE_ALLOW_HTTP");
  return o;
}

std::expected<std::shared_ptr<ObjectClient>, std::string> make_s3_client(S3Options o) {
  if (o.bucket.empty()) return std::unexpected("s3: the bucket name is empty");
  if (o.region.empty()) return std::unexpected("s3: the region is empty");
  if (o.access_key_id.empty() || o.secret_access_key.empty())
    return std::unexpected(
        "s3: no credentials (set AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY or a shared "
        "credentials file; instance metadata is not consulted)");
  const bool custom = o.endpoint.has_value();
  const std::string url = custom ? *o.endpoint : fmt::format("https://s3.{}.amazonaws.com", o.region);
  auto ep = detail::parse_endpoint(url);
  if (!ep) return std::unexpected("s3: the endpoint is not an http(s) URL without credentials or query");
  if (auto why = detail::check_endpoint_scheme(*ep, o.allow_http)) return std::unexpected("s3: " + *why);
  const bool virtual_host = !custom && !o.path_style && host_compatible(o.bucket);
  return std::make_shared<S3Client>(std::move(o), std::move(*ep), virtual_host);
}

}  // namespace fenwix::store
