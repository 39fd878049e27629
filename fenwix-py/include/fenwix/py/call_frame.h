// The frame a table-touching module function runs in: a runtime of its own
// for the call, the store and catalog built from the table location and
// `catalog_opts`, and the blocking wait (guard.h) for each core operation.
// Everything here is dropped when the call returns.
#pragma once

#include "fenwix/py/ref.h"

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "fenwix/catalog/catalog_provider.h"
#include "fenwix/runtime/runtime.h"
#include "fenwix/store/store.h"

namespace fenwix::py {

using CatalogOpts = std::map<std::string, std::string>;

// The runtime of one call (or one object). Threads start only when work is
// first given to them; a failure to build it is RuntimeError "fenwix: failed
// to create multi-thread runtime: {os error}".
PyResult<std::unique_ptr<runtime::Runtime>> create_runtime();

// The REST catalog settings read from catalog_opts.
struct RestCatalogOptions {
  std::string uri;
  std::optional<std::string> prefix;
  std::optional<std::string> warehouse;
  enum class Auth { None, Bearer, OAuth2 } auth = Auth::None;
  std::string token;  // bearer
  std::string oauth_token_endpoint, oauth_client_id, oauth_client_secret;
  std::optional<std::string> oauth_scope;
};

struct CatalogHandle {
  std::shared_ptr<store::Store> store;
  std::shared_ptr<catalog::CatalogProvider> catalog;
};

// The store and catalog for a table path and catalog_opts (absent or empty:
// the file-system catalog). Object-store locations (s3://, s3a://, gs://,
// az://) go to store_from_url; every other path is local: a leading
// "file://" is dropped, the catalog's location is "file://" + the absolute,
// lexically cleaned path, and the store is rooted at the path as given (a
// relative path: at that absolute path, since the catalog's keys are
// absolute).
// No I/O. Failures are ValueError with the texts of the catalog options;
// secrets in the options never appear in them. "rest" gives a RestCatalog
// whose tables sit where the file-system catalog would keep them (below the
// same location); FENWIX_REST_ALLOW_HTTP=1 lets it use plain http to a
// non-loopback service.
PyResult<CatalogHandle> catalog_from_opts(const std::string& path, const std::optional<CatalogOpts>& opts);

// The absolute form used for the catalog location: the working directory in
// front of a relative path, "." and empty components dropped, ".." kept, no
// link resolved; the empty path stays empty. Exposed for tests.
std::string absolute_lexical(const std::string& path);

// A leading "~" or "~user" replaced by that home folder, as the shell does
// ($HOME for "~", else the password database); an unknown user keeps the
// text unchanged.
std::string expand_home(const std::string& path);

// The identity every module function but create_table uses.
catalog::TableIdent default_table_ident();

}  // namespace fenwix::py
