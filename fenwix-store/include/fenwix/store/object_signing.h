// Request signing of the object-store clients, as pure functions so that a
// test can sign a fixed request and compare with an independent signer.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <utility>
#include <vector>

namespace fenwix::store {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// AWS Signature Version 4. Every header in `headers` is signed (names are
// lower-cased, values trimmed); it must contain "host". `canonical_uri` is the
// request path exactly as sent (segments already percent-encoded); query
// values are raw (they are encoded here).
struct SigV4Request {
  std::string method;
  std::string canonical_uri;
  HeaderList query;
  HeaderList headers;
  std::string payload_sha256_hex;  // or "UNSIGNED-PAYLOAD"
  std::string region;
  std::string service = "s3";
  std::string amz_date;  // "YYYYMMDDTHHMMSSZ"
  std::string access_key_id;
  std::string secret_access_key;
};

// The value of the Authorization header.
std::string sigv4_authorization(const SigV4Request& request);
// The canonical request and string to sign (for diagnostics in tests).
std::string sigv4_canonical_request(const SigV4Request& request);

// Azure Storage SharedKey (service version 2009-09-19 and later).
// `path` is the URL path as sent (percent-encoded); query values are raw.
struct AzureSharedKeyRequest {
  std::string method;
  std::string account;
  std::string path;
  HeaderList query;
  HeaderList headers;
  std::string account_key_base64;
};

// "SharedKey {account}:{signature}", or a text saying why the key is unusable.
std::expected<std::string, std::string> azure_shared_key_authorization(
    const AzureSharedKeyRequest& request);
std::string azure_string_to_sign(const AzureSharedKeyRequest& request);

// A compact JWS with RS256: base64url(header).base64url(claims).signature,
// signed with the PEM private key (PKCS#8 or PKCS#1).
std::expected<std::string, std::string> rs256_jwt(const std::string& header_json,
                                                  const std::string& claims_json,
                                                  const std::string& private_key_pem);

// Percent-encoding of RFC 3986: everything but A-Z a-z 0-9 - _ . ~ (and "/"
// when keep_slash) becomes %XX in upper-case hex.
std::string uri_encode(std::string_view text, bool keep_slash);

}  // namespace fenwix::store
