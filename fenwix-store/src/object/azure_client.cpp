// Azure Blob Storage: block blobs over the REST API, authorised by SharedKey
// or by a SAS token; conditional writes with If-None-Match / If-Match; List
// Blobs with markers.
#include "client_common.h"

namespace fenwix::store {

namespace {

using detail::HttpRequest;
using detail::HttpResponse;

constexpr const char* kApiVersion = "2021-08-06";

// "a=1&b=x%2Fy" -> raw pairs.
HeaderList parse_query(std::string_view q) {
  HeaderList out;
  while (!q.empty()) {
    auto amp = q.find('&');
    std::string_view part = q.substr(0, amp);
    auto eq = part.find('=');
    if (!part.empty())
      out.emplace_back(detail::url_decode(part.substr(0, eq)),
                       eq == std::string_view::npos ? "" : detail::url_decode(part.substr(eq + 1)));
    if (amp == std::string_view::npos) break;
    q.remove_prefix(amp + 1);
  }
  return out;
}

class AzureClient final : public ObjectClient {
 public:
  AzureClient(AzureOptions o, detail::Endpoint ep)
      : o_(std::move(o)), ep_(std::move(ep)), http_(o_.http) {
    sas_ = parse_query(o_.sas_token);
  }

  std::string_view scheme_family() const override { return "az"; }
  const std::string& bucket() const override { return o_.container; }

  ObjectResult<ObjectMeta> head(const std::string& path) override {
    auto r = send("HEAD", path, {}, {}, {}, true);
    if (!r) return std::unexpected(r.error());
    if (r->status != 200) return std::unexpected(fail_status("HEAD", path, *r, PutMode::Kind::Overwrite));
    return detail::meta_from_headers(*r, "x-ms-version-id");
  }

  ObjectResult<std::vector<std::uint8_t>> get(const std::string& path) override {
    auto r = send("GET", path, {}, {}, {}, true);
    if (!r) return std::unexpected(r.error());
    if (r->status != 200) return std::unexpected(fail_status("GET", path, *r, PutMode::Kind::Overwrite));
    return std::move(r->body);
  }

  ObjectResult<std::vector<std::uint8_t>> get_range(const std::string& path, std::uint64_t start,
                                                    std::uint64_t end) override {
    auto r = send("GET", path, {}, {{"x-ms-range", fmt::format("bytes={}-{}", start, end - 1)}},
                  {}, true);
    if (!r) return std::unexpected(r.error());
    if (r->status != 200 && r->status != 206)
      return std::unexpected(fail_status("GET", path, *r, PutMode::Kind::Overwrite));
    return detail::take_range(std::move(*r), start, end, [&](std::string what) {
      return detail::object_error(ObjectErrorKind::Other, "az", "GET", o_.container, path, what);
    });
  }

  ObjectResult<void> put(const std::string& path, std::span<const std::uint8_t> bytes,
                         const PutMode& mode) override {
    HeaderList extra{{"content-type", "application/octet-stream"},
                     {"content-length", std::to_string(bytes.size())},
                     {"x-ms-blob-type", "BlockBlob"}};
    if (!detail::add_condition_headers(mode, extra))
      return std::unexpected(detail::object_error(ObjectErrorKind::Other, "az", "PUT", o_.container,
                                                  path, "conditional write without an entity tag"));
    auto r = send("PUT", path, {}, extra, bytes, mode.kind == PutMode::Kind::Overwrite);
    if (!r) return std::unexpected(r.error());
    if (r->status != 201 && r->status != 200) return std::unexpected(fail_status("PUT", path, *r, mode.kind));
    return {};
  }

  ObjectResult<std::vector<std::string>> list(const std::string& prefix) override {
    std::vector<std::string> out;
    std::string marker;
    const std::string p = prefix.empty() ? "" : prefix + "/";
    while (true) {
      HeaderList q{{"restype", "container"}, {"comp", "list"}};
      if (!p.empty()) q.emplace_back("prefix", p);
      if (!marker.empty()) q.emplace_back("marker", marker);
      auto r = send("GET", "", q, {}, {}, true, "LIST");
      if (!r) return std::unexpected(r.error());
      if (r->status != 200) return std::unexpected(fail_status("LIST", p, *r, PutMode::Kind::Overwrite));
      const std::string doc = r->body_text();
      // Names inside <Blob> elements; the container's own <Name> is absent
      // from this document.
      for (auto& blob : detail::xml_all(doc, "Blob"))
        if (auto name = detail::xml_first(blob, "Name")) out.push_back(*name);
      auto next = detail::xml_first(doc, "NextMarker").value_or("");
      if (next.empty()) break;
      if (next == marker)
        return std::unexpected(detail::object_error(ObjectErrorKind::Other, "az", "LIST", o_.container,
                                                    p, "listing marker does not advance"));
      marker = next;
    }
    return out;
  }

  ObjectResult<void> delete_(const std::string& path) override {
    auto r = send("DELETE", path, {}, {}, {}, true);
    if (!r) return std::unexpected(r.error());
    if (r->status != 202 && r->status != 200 && r->status != 204)
      return std::unexpected(fail_status("DELETE", path, *r, PutMode::Kind::Overwrite));
    return {};
  }

 private:
  ObjectError fail_status(std::string_view method, const std::string& path, const HttpResponse& r,
                          PutMode::Kind mode) const {
    std::string code = detail::safe_code(r.header("x-ms-error-code"));
    if (code.empty()) code = detail::safe_code(detail::xml_first(r.body_text(), "Code"));
    ObjectErrorKind kind = ObjectErrorKind::Other;
    if (r.status == 404 && code != "ContainerNotFound") kind = ObjectErrorKind::NotFound;
    if (mode == PutMode::Kind::CreateOnly && (r.status == 409 || r.status == 412))
      kind = ObjectErrorKind::AlreadyExists;
    if (mode != PutMode::Kind::CreateOnly && r.status == 412) kind = ObjectErrorKind::Precondition;
    return detail::object_error(kind, "az", method, o_.container, path,
                                detail::status_text(r.status, code));
  }

  ObjectResult<HttpResponse> send(std::string method, const std::string& path,
                                  const HeaderList& query, const HeaderList& extra,
                                  std::span<const std::uint8_t> body, bool idempotent,
                                  std::string_view shown_method = {}) {
    std::string uri = ep_.base_path;
    uri.append("/").append(uri_encode(o_.container, false));
    if (!path.empty()) uri.append("/").append(uri_encode(path, true));
    HeaderList all_query = query;
    if (o_.account_key.empty()) all_query.insert(all_query.end(), sas_.begin(), sas_.end());
    HttpRequest req;
    req.method = method;
    req.url = ep_.scheme + "://" + ep_.authority + uri + detail::query_string(all_query);
    req.body = body;
    req.idempotent = idempotent;
    std::optional<std::string> sign_failure;
    auto prepare = [&, uri](HttpRequest& r) {
      r.headers = extra;
      r.headers.emplace_back("x-ms-date", detail::http_date(detail::unix_seconds()));
      r.headers.emplace_back("x-ms-version", kApiVersion);
      if (o_.account_key.empty()) return;
      AzureSharedKeyRequest s{r.method, o_.account, uri, query, r.headers, o_.account_key};
      auto auth = azure_shared_key_authorization(s);
      if (!auth) sign_failure = auth.error();
      else r.headers.emplace_back("authorization", *auth);
    };
    const std::string shown = shown_method.empty() ? method : std::string(shown_method);
    auto res = http_.send(std::move(req), prepare);
    if (sign_failure)
      return std::unexpected(detail::object_error(ObjectErrorKind::Other, "az", shown, o_.container,
                                                  path, *sign_failure));
    if (!res)
      return std::unexpected(detail::object_error(ObjectErrorKind::Other, "az", shown, o_.container,
                                                  path, res.error().message));
    return std::move(*res);
  }

  AzureOptions o_;
  detail::Endpoint ep_;
  detail::HttpClient http_;
  HeaderList sas_;
};

}  // namespace

std::expected<AzureOptions, std::string> azure_options_from_env() {
  AzureOptions o;
  o.account = detail::env("AZURE_STORAGE_ACCOUNT_NAME").value_or("");
  o.account_key = detail::env("AZURE_STORAGE_ACCOUNT_KEY").value_or("");
  o.sas_token = detail::env("AZURE_STORAGE_SAS_TOKEN").value_or("");
  if (!o.sas_token.empty() && o.sas_token.front() == '?') o.sas_token.erase(0, 1);
  if (auto e = detail::env("AZURE_STORAGE_ENDPOINT"); e && !e->empty()) o.endpoint = *e;
  o.allow_http = detail::env_flag("FENWIX_OBJECT_STORE_ALLOW_HTTP");
  return o;
}

std::expected<std::shared_ptr<ObjectClient>, std::string> make_azure_client(AzureOptions o) {
  if (o.account.empty()) return std::unexpected("az: the storage account name is empty");
  if (o.container.empty()) return std::unexpected("az: the container name is empty");
  if (o.account_key.empty() && o.sas_token.empty())
    return std::unexpected(
        "az: no credentials (set AZURE_STORAGE_ACCOUNT_KEY or AZURE_STORAGE_SAS_TOKEN; managed "
        "identity is not consulted)");
  if (!o.account_key.empty()) {
    auto key = detail::base64_decode(o.account_key);
    if (!key || key->empty()) return std::unexpected("az: the account key is not valid base64");
  }
  const std::string url =
      o.endpoint ? *o.endpoint : fmt::format("https://{}.blob.core.windows.net", o.account);
  auto ep = detail::parse_endpoint(url);
  if (!ep) return std::unexpected("az: the endpoint is not an http(s) URL without credentials or query");
  if (auto why = detail::check_endpoint_scheme(*ep, o.allow_http)) return std::unexpected("az: " + *why);
  return std::make_shared<AzureClient>(std::move(o), std::move(*ep));
}

}  // namespace fenwix::store
