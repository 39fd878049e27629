#include "fenwix/py/call_frame.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <vector>

#include "fenwix/catalog/hadoop_catalog.h"
#include "fenwix/catalog/rest_catalog.h"
#include "fenwix/py/policy_args.h"
#include "fenwix/store/from_url.h"
#include "fenwix/store/local_store.h"

namespace fenwix::py {

PyResult<std::unique_ptr<runtime::Runtime>> create_runtime() {
  try {
    return std::make_unique<runtime::Runtime>();
  } catch (const std::system_error& e) {
    return raise(PyExc_RuntimeError,
                 std::string("fenwix: failed to create multi-thread runtime: ") + e.code().message());
  }
}

std::string absolute_lexical(const std::string& path) {
  if (path.empty()) return path;
  std::string full;
  if (path.front() != '/') {
    std::vector<char> buf(4096);
    while (getcwd(buf.data(), buf.size()) == nullptr) {
      if (errno != ERANGE) return path;
      buf.resize(buf.size() * 2);
    }
    full = std::string(buf.data()) + "/" + path;
  } else {
    full = path;
  }
  std::string out;
  std::size_t i = 0;
  while (i <= full.size()) {
    std::size_t j = full.find('/', i);
    if (j == std::string::npos) j = full.size();
    std::string_view part(full.data() + i, j - i);
    if (!part.empty() && part != ".") {
      out += '/';
      out += part;
    }
    i = j + 1;
  }
  return out.empty() ? std::string("/") : out;
}

catalog::TableIdent default_table_ident() { return catalog::TableIdent::new_("default", "table"); }

namespace {

const std::string* find(const std::optional<CatalogOpts>& opts, const char* key) {
  if (!opts) return nullptr;
  auto it = opts->find(key);
  return it == opts->end() ? nullptr : &it->second;
}

bool has_prefix(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

constexpr std::string_view kKnownOpts[] = {
    "catalog",         "rest_uri",      "rest_auth",
    "rest_token",      "rest_oauth_token_endpoint", "rest_oauth_client_id",
    "rest_oauth_client_secret", "rest_oauth_scope", "rest_prefix",
    "rest_warehouse"};

// A misspelt key would otherwise be ignored and the call would run with a
// setting the caller did not mean.
PyResult<bool> check_opt_keys(const std::optional<CatalogOpts>& opts) {
  if (!opts) return true;
  for (const auto& [key, value] : *opts) {
    if (std::find(std::begin(kKnownOpts), std::end(kKnownOpts), key) != std::end(kKnownOpts))
      continue;
    std::string known;
    for (std::string_view k : kKnownOpts) {
      if (!known.empty()) known += ", ";
      known += k;
    }
    return raise(PyExc_ValueError, "unknown catalog_opts key '" + key + "' (known: " + known + ")");
  }
  return true;
}

// "name://" with an RFC 3986 scheme name: a URL, never a folder name.
bool has_url_scheme(std::string_view s) {
  const std::size_t colon = s.find("://");
  if (colon == std::string_view::npos || colon == 0) return false;
  if (!((s[0] >= 'a' && s[0] <= 'z') || (s[0] >= 'A' && s[0] <= 'Z'))) return false;
  for (char c : s.substr(0, colon))
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
          c == '-' || c == '.'))
      return false;
  return true;
}

}  // namespace

std::string expand_home(const std::string& path) {
  if (path.empty() || path.front() != '~') return path;
  const std::size_t slash = path.find('/');
  const std::string user = path.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
  const std::string rest = slash == std::string::npos ? std::string() : path.substr(slash);
  std::string home;
  if (user.empty()) {
    if (const char* h = std::getenv("HOME"); h != nullptr && *h != '\0') home = h;
  }
  if (home.empty()) {
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
    struct passwd pw{};
    struct passwd* found = nullptr;
    int rc = user.empty() ? getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found)
                          : getpwnam_r(user.c_str(), &pw, buf.data(), buf.size(), &found);
    // An unknown user keeps the text as written, as the shell does.
    if (rc != 0 || found == nullptr || found->pw_dir == nullptr) return path;
    home = found->pw_dir;
  }
  while (home.size() > 1 && home.back() == '/' && !rest.empty()) home.pop_back();
  return home + rest;
}

namespace {

PyResult<RestCatalogOptions> read_rest_options(const std::optional<CatalogOpts>& opts) {
  RestCatalogOptions rest;
  const std::string* uri = find(opts, "rest_uri");
  if (uri == nullptr) return raise(PyExc_ValueError, "catalog_opts['catalog']=\"rest\" requires \"rest_uri\"");
  rest.uri = *uri;
  const std::string* auth = find(opts, "rest_auth");
  const std::string auth_text = auth ? *auth : "none";
  if (auth_text == "none") {
    rest.auth = RestCatalogOptions::Auth::None;
  } else if (auth_text == "bearer") {
    const std::string* token = find(opts, "rest_token");
    if (token == nullptr) return raise(PyExc_ValueError, "rest_auth=\"bearer\" requires \"rest_token\"");
    rest.auth = RestCatalogOptions::Auth::Bearer;
    rest.token = *token;
  } else if (auth_text == "oauth2") {
    for (const char* key : {"rest_oauth_token_endpoint", "rest_oauth_client_id", "rest_oauth_client_secret"}) {
      if (find(opts, key) == nullptr) {
        return raise(PyExc_ValueError, std::string("rest_auth=\"oauth2\" requires \"") + key + "\"");
      }
    }
    rest.auth = RestCatalogOptions::Auth::OAuth2;
    rest.oauth_token_endpoint = *find(opts, "rest_oauth_token_endpoint");
    rest.oauth_client_id = *find(opts, "rest_oauth_client_id");
    rest.oauth_client_secret = *find(opts, "rest_oauth_client_secret");
    if (const std::string* scope = find(opts, "rest_oauth_scope")) rest.oauth_scope = *scope;
  } else {
    return raise(PyExc_ValueError, "unknown rest_auth: " + auth_text);
  }
  if (const std::string* p = find(opts, "rest_prefix")) rest.prefix = *p;
  if (const std::string* w = find(opts, "rest_warehouse")) rest.warehouse = *w;
  return rest;
}

}  // namespace

PyResult<CatalogHandle> catalog_from_opts(const std::string& given, const std::optional<CatalogOpts>& opts) {
  if (!check_opt_keys(opts)) return raised();
  CatalogHandle h;
  std::string location;
  const std::string path = expand_home(given);
  if (!has_prefix(path, "file://") && has_url_scheme(path) && !store::is_object_store_location(path)) {
    // hdfs://, abfs://, gcs://, S3:// …: a store we do not speak, not a
    // folder to create.
    auto s = store::store_from_url(path);
    if (!s) return raise_core(s.error());
  }
  if (has_prefix(path, "s3://") || has_prefix(path, "s3a://") || has_prefix(path, "gs://") ||
      has_prefix(path, "az://")) {
    auto s = store::store_from_url(path);
    if (!s) return raise_core(s.error());
    h.store = std::move(*s);
    location = path;
  } else {
    std::string local = has_prefix(path, "file://") ? path.substr(7) : path;
    // The empty path is the current folder (never a relative "file:" one).
    if (local.empty()) local.push_back('.');
    const std::string absolute = absolute_lexical(local);
    // A "file://" URI ends its path at "#" or "?", and Iceberg readers do not
    // decode escapes in it: a path holding "#", "?" or "%" is written as the
    // plain absolute path, which they read whole.
    const bool uri_safe = absolute.find_first_of("#?%") == std::string::npos;
    location = uri_safe ? "file://" + absolute : absolute;
    // The catalog's keys are absolute (its location), which a store with a
    // relative root refuses as leaving the root; so a relative path roots
    // the store at the same absolute path, fixed when the call begins.
    const bool relative = !local.empty() && local.front() != '/';
    h.store = std::make_shared<store::LocalStore>(relative ? absolute : local);
  }
  const std::string* which = find(opts, "catalog");
  const std::string backend = which ? *which : "hadoop";
  if (backend == "rest") {
    auto rest = read_rest_options(opts);
    if (!rest) return raised();
    catalog::RestCatalogOptions o;
    switch (rest->auth) {
      case RestCatalogOptions::Auth::None: o.auth.kind = catalog::RestAuth::Kind::None; break;
      case RestCatalogOptions::Auth::Bearer:
        o.auth.kind = catalog::RestAuth::Kind::Bearer;
        o.auth.token = catalog::SecretString(std::move(rest->token));
        break;
      case RestCatalogOptions::Auth::OAuth2:
        o.auth.kind = catalog::RestAuth::Kind::OAuth2;
        o.auth.token_endpoint = rest->oauth_token_endpoint;
        o.auth.client_id = rest->oauth_client_id;
        o.auth.client_secret = catalog::SecretString(std::move(rest->oauth_client_secret));
        o.auth.scope = rest->oauth_scope;
        break;
    }
    o.base_uri = rest->uri;
    o.prefix = rest->prefix;
    o.warehouse = rest->warehouse;
    o.root = location;
    // Plain http to a remote catalog only when the environment says so.
    const char* allow = std::getenv("FENWIX_REST_ALLOW_HTTP");
    o.allow_http = allow && (std::string_view(allow) == "1" || std::string_view(allow) == "true");
    h.catalog = catalog::RestCatalog::create(std::move(o), h.store, std::chrono::seconds(30));
    return h;
  }
  if (backend != "hadoop") {
    return raise(PyExc_ValueError,
                 "unknown catalog backend: " + backend + " (supported: \"hadoop\", \"rest\")");
  }
  h.catalog = catalog::HadoopCatalog::open(h.store, location);
  return h;
}

}  // namespace fenwix::py
