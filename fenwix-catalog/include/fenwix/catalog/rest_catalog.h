// RestCatalog: the CatalogProvider that records table versions in an Iceberg
// REST catalog service ("{base}/v1[/{prefix}]/namespaces/..."), over the
// store's HTTP layer (libcurl). The catalog keeps no metadata file of its
// own; manifests, manifest lists and statistics files are written through the
// table's Store, below the table's location, and the service records each new
// snapshot through a commit request whose requirements it checks.
//
// Contract:
// - Construction does no I/O and never fails. Every operation re-reads the
//   table from the service; nothing is cached but the OAuth2 access token.
//   Operations block on the network and may run on several threads at once.
// - Transport: TLS peers and host names are verified; redirects are never
//   followed (a 3xx is reported like any other status); plain http is sent
//   only to loopback hosts (localhost, 127.0.0.0/8, [::1]) unless
//   allow_http is set, so a token, a client secret or the table's metadata
//   never cross a network in the clear. A refused URL is refused before
//   anything is sent. Every request carries the request timeout.
// - Errors: a request that got no answer is "store error: {libcurl's
//   text}"; an answer outside 2xx is "catalog error: {context}: HTTP {code}
//   {reason}: {body}", the body cut at 8192 bytes (then "… [truncated]") with
//   control characters escaped; a decoded answer above 64 MiB (declared or
//   read) is "{context}: response exceeds 67108864 byte limit". Secrets
//   (tokens, the client secret) never appear in errors or logs, and URLs
//   echoed in errors have neither userinfo nor query.
// - Authentication: a static bearer token, or OAuth2 client credentials whose
//   access token is cached until 30 s before it expires (lifetime
//   "expires_in" capped at 86400 s, 3600 s when absent). An answer 401 drops
//   the cached token and the request is sent once more with a new one. The
//   catalog's copies of secrets (options, cache, each request's token and
//   form body) are overwritten with zeros before their memory is released;
//   the Authorization header copies inside the HTTP layer and libcurl are
//   not.
// - Locations: a table's expected location is "{warehouse}/{ns}/{name}" when
//   a warehouse is configured, else "{root}/{ns}/{name}" (root: the location
//   the store was made for, so the table sits where the file-system catalog
//   would keep it). create_table sends it; every answer's "location" must be
//   it or lie below it, compared in normalised spelling (normalize_location),
//   else the operation fails before anything is written: a service cannot
//   make the client write outside the table. New snapshot files go below the
//   expected location, whatever spelling the service uses. Relative
//   data-file paths are resolved against the root.
// - Commits (commit_snapshot) are optimistic: read the table, write the
//   snapshot's files (create-only), send add-snapshot and set-snapshot-ref
//   with the requirement that "main" is still the snapshot read. A 409 is
//   retried after 50, 100, 200 and 400 ms (5 attempts), each from a fresh
//   read: an Append is rebased onto the new current snapshot; a Replace or
//   Overwrite is re-derived from the fresh file list (the commit's own change,
//   found against the snapshot it was based on, applied again), and refused
//   as a conflict when a file it changes was changed meanwhile; a Delete
//   whose base snapshot is no longer current is refused. A 5xx answer or a
//   lost answer leaves the outcome unknown: the table is read again, and the
//   commit succeeds when its snapshot is there.
// - evolve_schema sends add-schema and set-current-schema under the
//   requirement that the current schema did not change; a 409 is an error.
// - Every request is sent once (requests that change the table on a fresh
//   connection, which libcurl never sends again by itself). When a change
//   gets no answer or a 5xx (create_table, its format upgrade,
//   evolve_schema, commit_snapshot), the table is read again and the call
//   succeeds when the change is there.
// - Identifiers are checked as for the file-system catalog (non-empty path
//   components).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "fenwix/catalog/catalog_provider.h"
#include "fenwix/catalog/commit.h"
#include "fenwix/store/store.h"

namespace fenwix::store {
class HttpClient;
struct HttpResponse;
}  // namespace fenwix::store

namespace fenwix::catalog {

// A secret text: its bytes are overwritten with zeros when it is replaced or
// destroyed. Copies are secrets too.
class SecretString {
 public:
  SecretString() = default;
  explicit SecretString(std::string s) : s_(std::move(s)) {}
  SecretString(const SecretString& o) : s_(o.s_) {}
  SecretString(SecretString&& o) noexcept : s_(std::move(o.s_)) { o.wipe(); }
  SecretString& operator=(const SecretString& o);
  SecretString& operator=(SecretString&& o) noexcept;
  ~SecretString() { wipe(); }

  const std::string& view() const { return s_; }
  bool empty() const { return s_.empty(); }
  void wipe();

 private:
  std::string s_;
};

struct RestAuth {
  enum class Kind : std::uint8_t { None = 0, Bearer = 1, OAuth2 = 2 };
  Kind kind = Kind::None;
  SecretString token;           // Bearer
  std::string token_endpoint;   // OAuth2: an absolute URL
  std::string client_id;
  SecretString client_secret;
  std::optional<std::string> scope;
};

struct RestCatalogOptions {
  RestAuth auth;
  std::string base_uri;  // without the "/v1" the client appends
  std::optional<std::string> prefix;
  std::optional<std::string> warehouse;
  // The location the store was made for ("file:///abs/path", "s3://b/p").
  std::string root;
  // Plain http to hosts other than loopback.
  bool allow_http = false;
};

class RestCatalog final : public CatalogProvider {
 public:
  static constexpr std::uint64_t kResponseBodyLimit = 67108864;
  static constexpr std::uint64_t kErrorBodyCap = 8192;
  static constexpr int kMaxCommitAttempts = 5;

  // The timeout is raised to at least 1 ms. No I/O.
  static std::shared_ptr<RestCatalog> create(RestCatalogOptions options,
                                             std::shared_ptr<store::Store> store,
                                             std::chrono::nanoseconds request_timeout);
  RestCatalog(RestCatalogOptions options, std::shared_ptr<store::Store> store,
              std::chrono::nanoseconds request_timeout);
  ~RestCatalog() override;

  // "{base}/v1" or "{base}/v1/{encoded prefix}", trailing slashes of the
  // base removed.
  std::string base_url() const;
  // "{base_url}/namespaces/{ns}/tables/{name}", both encoded as one segment.
  std::string table_url(const TableIdent& ident) const;
  // Where the table's files go (see above).
  std::string expected_location(const TableIdent& ident) const;
  // InvalidArgument for a URL that does not parse, or plain http to a
  // non-loopback host (without allow_http).
  Status require_secure_transport(std::string_view url) const;

  Status create_table(const TableIdent& ident, const CreateTableRequest& request) const override;
  Result<LoadedTable> load_table(const TableIdent& ident) const override;
  Result<std::int64_t> commit_snapshot(const TableIdent& ident,
                                       SnapshotCommit&& commit) const override;
  Result<std::vector<DataFileEntry>> list_files(
      const TableIdent& ident, std::optional<std::int64_t> snapshot_id) const override;
  Status drop_table(const TableIdent& ident) const override;
  bool reclaims_retired_files() const override { return true; }
  bool supports_deferred_writes() const override { return true; }
  Result<std::int32_t> evolve_schema(const TableIdent& ident,
                                     SchemaChange&& change) const override;
  Result<std::vector<EqualityDeleteFile>> list_equality_delete_files(
      const TableIdent& ident, std::optional<std::int64_t> snapshot_id) const override;
  // The "metadata" of the service's load-table answer.
  Result<IcebergMetadata> load_raw_metadata(const TableIdent& ident) const override;
  // All three from one load-table answer.
  Result<TableSnapshot> load_snapshot(const TableIdent& ident) const override;

 private:
  struct Request;
  struct CachedToken {
    SecretString token;
    std::chrono::steady_clock::time_point expiry;
  };

  Result<store::HttpResponse> send(const Request& request) const;
  Result<store::HttpResponse> send_once(const Request& request, SecretString* used_token) const;
  Result<std::optional<SecretString>> bearer_token() const;
  void drop_cached_token(const SecretString& token) const;
  // The table's metadata as the service answers it, its location checked.
  Result<IcebergMetadata> load_metadata(const TableIdent& ident, std::string_view status_context,
                                        std::string_view parse_context) const;
  Status check_location(const TableIdent& ident, const IcebergMetadata& m) const;

  RestCatalogOptions options_;
  std::shared_ptr<store::Store> store_;
  std::chrono::nanoseconds timeout_;
  std::unique_ptr<store::HttpClient> http_;
  mutable std::mutex token_mu_;
  mutable std::optional<CachedToken> token_cache_;
};

// A table location in one spelling per place, for comparing: a local file
// URI ("file:/p", "file:///p", "file://localhost/p", escapes decoded) and a
// plain path both become "/p" with repeated separators and "." components
// dropped; "s3a://" becomes "s3://"; trailing separators go. A file URI of
// another host is left as written.
std::string normalize_location(std::string_view location);

// "404 Not Found"; "599 <unknown status code>" for a code without a
// standard reason phrase.
std::string http_status_text(long status);

// Form encoding (application/x-www-form-urlencoded) of one name or value.
std::string form_encode(std::string_view text);

}  // namespace fenwix::catalog
