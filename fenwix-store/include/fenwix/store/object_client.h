// ObjectClient: the small interface the object-store backend needs of one
// bucket (S3 and compatible stores), bucket (Google Cloud Storage) or
// container (Azure Blob Storage). Three implementations speak the real
// protocols over libcurl; InMemoryObjectClient (memory_object_client.h) serves
// tests.
//
// Paths are object names inside the bucket: non-empty segments joined by "/",
// never starting or ending with "/". Escaping is the client's business.
//
// Every call is blocking and thread-safe; one client is shared by all
// operations of a backend. Failures carry a kind the lease logic acts upon and
// a display text built only from the method, bucket, key, HTTP status and the
// provider's error code: never a query string, signature, token or key.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace fenwix::store {

enum class ObjectErrorKind : std::uint8_t { NotFound, AlreadyExists, Precondition, Other };

struct ObjectError {
  ObjectErrorKind kind = ObjectErrorKind::Other;
  std::string message;
};

template <class T>
using ObjectResult = std::expected<T, ObjectError>;

struct ObjectMeta {
  std::uint64_t size = 0;
  // Unix milliseconds; may be negative for objects dated before 1970.
  std::int64_t last_modified_ms = 0;
  std::optional<std::string> etag;
  // S3 version id or GCS generation; absent where the store has none.
  std::optional<std::string> version;
};

// How a write treats an object already at the path.
struct PutMode {
  enum class Kind : std::uint8_t { Overwrite, CreateOnly, IfMatch };
  Kind kind = Kind::Overwrite;
  // For IfMatch: what an earlier head() returned.
  std::optional<std::string> etag;
  std::optional<std::string> version;

  static PutMode overwrite() { return {}; }
  static PutMode create_only() { return {Kind::CreateOnly, {}, {}}; }
  static PutMode if_match(std::optional<std::string> etag, std::optional<std::string> version) {
    return {Kind::IfMatch, std::move(etag), std::move(version)};
  }
};

class ObjectClient {
 public:
  virtual ~ObjectClient() = default;

  // "s3", "gs" or "az" (the memory client names its own): the scheme family
  // of locations that name objects of this client.
  virtual std::string_view scheme_family() const = 0;
  // The bucket or container name.
  virtual const std::string& bucket() const = 0;

  virtual ObjectResult<ObjectMeta> head(const std::string& path) = 0;
  virtual ObjectResult<std::vector<std::uint8_t>> get(const std::string& path) = 0;
  // The bytes with the metadata of the same object version (the entity tag
  // a conditional write then names). Default: head() then get(); a client
  // whose GET answer carries the metadata does it in one request.
  virtual ObjectResult<std::pair<ObjectMeta, std::vector<std::uint8_t>>> get_with_meta(
      const std::string& path) {
    auto meta = head(path);
    if (!meta) return std::unexpected(meta.error());
    auto body = get(path);
    if (!body) return std::unexpected(body.error());
    return std::pair(std::move(*meta), std::move(*body));
  }
  // Bytes [start, end); start < end. The answer holds exactly end - start
  // bytes, or the call fails.
  virtual ObjectResult<std::vector<std::uint8_t>> get_range(const std::string& path,
                                                            std::uint64_t start,
                                                            std::uint64_t end) = 0;
  // CreateOnly fails with AlreadyExists when an object is present; IfMatch
  // fails with Precondition when the object changed since the head() that gave
  // the tag, and with NotFound when it is gone.
  virtual ObjectResult<void> put(const std::string& path, std::span<const std::uint8_t> bytes,
                                 const PutMode& mode) = 0;
  // Paths of every object below `prefix` (whole segments: "a/b" lists
  // "a/b/..." but not "a/bc"); an empty prefix lists the bucket. Follows
  // continuation tokens to the end; order unspecified.
  virtual ObjectResult<std::vector<std::string>> list(const std::string& prefix) = 0;
  virtual ObjectResult<void> delete_(const std::string& path) = 0;
};

// Settings of the HTTP layer shared by the three protocol clients.
struct HttpOptions {
  std::chrono::milliseconds connect_timeout{10000};
  // A transfer that moves no byte for this long is abandoned.
  std::chrono::milliseconds stall_timeout{60000};
  // Whole-request limit; 0 means none (large objects take long).
  std::chrono::milliseconds request_timeout{0};
  // Retries of idempotent requests after throttling, 5xx or transport errors.
  int max_retries = 3;
  std::chrono::milliseconds backoff_base{100};
  std::chrono::milliseconds backoff_max{5000};
  // The certificate authorities to trust (a PEM file) in place of the
  // system's; empty: CURL_CA_BUNDLE, else SSL_CERT_FILE, else the system's.
  // Peers are verified either way.
  std::string ca_file;
};

// Where a client may send requests. A configured endpoint replaces the
// provider's public one; plain http:// endpoints are accepted for loopback
// hosts, elsewhere only with allow_http.
struct S3Options {
  std::string bucket;
  std::string region = "us-east-1";
  std::optional<std::string> endpoint;  // e.g. "http://127.0.0.1:9000"
  // Path-style addressing ("{endpoint}/{bucket}/{key}"); forced for custom
  // endpoints and for bucket names that are not valid host labels.
  bool path_style = false;
  bool allow_http = false;
  std::string access_key_id;
  std::string secret_access_key;
  std::string session_token;  // empty: none
  HttpOptions http;
};

struct GcsOptions {
  std::string bucket;
  std::optional<std::string> endpoint;  // default "https://storage.googleapis.com"
  bool allow_http = false;
  // One of: a bearer token given as is, or a service-account key (JSON text)
  // from which signed-JWT access tokens are fetched; neither means anonymous,
  // which only an emulator endpoint accepts.
  std::string access_token;
  std::string service_account_json;
  HttpOptions http;
};

struct AzureOptions {
  std::string account;
  std::string container;
  std::optional<std::string> endpoint;  // default "https://{account}.blob.core.windows.net"
  bool allow_http = false;
  std::string account_key;  // base64, for SharedKey
  std::string sas_token;    // query text without "?", for SAS
  HttpOptions http;
};

// Build a client; fails with a display text when the settings are unusable
// (no credentials, bad endpoint, plain http to a remote host). No request is
// made.
std::expected<std::shared_ptr<ObjectClient>, std::string> make_s3_client(S3Options options);
std::expected<std::shared_ptr<ObjectClient>, std::string> make_gcs_client(GcsOptions options);
std::expected<std::shared_ptr<ObjectClient>, std::string> make_azure_client(AzureOptions options);

// Options filled from the process environment (credentials, endpoints,
// credential files); the caller then sets bucket, region or account. Never
// contacts an instance-metadata service. Reads:
//   S3:    AWS_ACCESS_KEY_ID, AWS_SECRET_ACCESS_KEY, AWS_SESSION_TOKEN,
//          AWS_PROFILE (default "default"), AWS_SHARED_CREDENTIALS_FILE
//          (default ~/.aws/credentials), AWS_ENDPOINT_URL_S3, AWS_ENDPOINT_URL
//   GCS:   STORAGE_EMULATOR_HOST, GOOGLE_OAUTH_ACCESS_TOKEN,
//          GOOGLE_APPLICATION_CREDENTIALS (service-account key file)
//   Azure: AZURE_STORAGE_ACCOUNT_KEY, AZURE_STORAGE_SAS_TOKEN,
//          AZURE_STORAGE_ENDPOINT
//   all:   FENWIX_OBJECT_STORE_ALLOW_HTTP ("1" or "true": plain http to a
//          non-loopback endpoint)
std::expected<S3Options, std::string> s3_options_from_env();
std::expected<GcsOptions, std::string> gcs_options_from_env();
std::expected<AzureOptions, std::string> azure_options_from_env();

}  // namespace fenwix::store
