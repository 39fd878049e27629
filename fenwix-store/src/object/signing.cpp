#include <openssl/evp.h>
#include <openssl/pem.h>

#include <algorithm>
#include <memory>

#include <fmt/format.h>

#include "common/base64.h"
#include "fenwix/store/object_signing.h"
#include "util.h"

namespace fenwix::store {

using detail::hex_lower;
using detail::hmac_sha256;
using detail::sha256_hex;

std::string uri_encode(std::string_view text, bool keep_slash) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~' || (keep_slash && c == '/')) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Trim and collapse inner runs of blanks, as both signers require.
std::string trim_value(std::string_view v) {
  std::string out;
  bool space = false;
  for (char c : v) {
    if (c == ' ' || c == '\t') {
      space = !out.empty();
      continue;
    }
    if (space) out.push_back(' ');
    space = false;
    out.push_back(c);
  }
  return out;
}

std::vector<std::uint8_t> bytes_of(std::string_view s) {
  return {s.begin(), s.end()};
}

struct Canon {
  std::string request;
  std::string signed_headers;
};

Canon sigv4_canon(const SigV4Request& r) {
  std::vector<std::pair<std::string, std::string>> q;
  for (const auto& [k, v] : r.query) q.emplace_back(uri_encode(k, false), uri_encode(v, false));
  std::sort(q.begin(), q.end());
  std::string query;
  for (const auto& [k, v] : q) {
    if (!query.empty()) query += '&';
    query += k + "=" + v;
  }
  std::vector<std::pair<std::string, std::string>> h;
  for (const auto& [k, v] : r.headers) {
    std::string name = lower(k);
    auto it = std::find_if(h.begin(), h.end(), [&](auto& p) { return p.first == name; });
    if (it != h.end()) it->second.append(",").append(trim_value(v));
    else h.emplace_back(name, trim_value(v));
  }
  std::sort(h.begin(), h.end());
  std::string headers, names;
  for (const auto& [k, v] : h) {
    headers += k + ":" + v + "\n";
    if (!names.empty()) names += ';';
    names += k;
  }
  return {fmt::format("{}\n{}\n{}\n{}\n{}\n{}", r.method, r.canonical_uri.empty() ? "/" : r.canonical_uri,
                      query, headers, names, r.payload_sha256_hex),
          names};
}

}  // namespace

std::string sigv4_canonical_request(const SigV4Request& r) { return sigv4_canon(r).request; }

std::string sigv4_authorization(const SigV4Request& r) {
  Canon c = sigv4_canon(r);
  const std::string date = r.amz_date.substr(0, 8);
  const std::string scope = fmt::format("{}/{}/{}/aws4_request", date, r.region, r.service);
  const std::string to_sign =
      fmt::format("AWS4-HMAC-SHA256\n{}\n{}\n{}", r.amz_date, scope, sha256_hex(c.request));
  auto k = hmac_sha256(bytes_of("AWS4" + r.secret_access_key), date);
  k = hmac_sha256(k, r.region);
  k = hmac_sha256(k, r.service);
  k = hmac_sha256(k, "aws4_request");
  const std::string sig = hex_lower(hmac_sha256(k, to_sign));
  return fmt::format("AWS4-HMAC-SHA256 Credential={}/{}, SignedHeaders={}, Signature={}",
                     r.access_key_id, scope, c.signed_headers, sig);
}

std::string azure_string_to_sign(const AzureSharedKeyRequest& r) {
  auto header = [&](std::string_view name) -> std::string {
    for (const auto& [k, v] : r.headers)
      if (lower(k) == name) return v;
    return "";
  };
  std::string content_length = header("content-length");
  if (content_length == "0") content_length.clear();
  std::string s = r.method + "\n";
  s += header("content-encoding") + "\n";
  s += header("content-language") + "\n";
  s += content_length + "\n";
  s += header("content-md5") + "\n";
  s += header("content-type") + "\n";
  s += header("date") + "\n";
  s += header("if-modified-since") + "\n";
  s += header("if-match") + "\n";
  s += header("if-none-match") + "\n";
  s += header("if-unmodified-since") + "\n";
  s += header("range") + "\n";
  std::vector<std::pair<std::string, std::string>> ms;
  for (const auto& [k, v] : r.headers) {
    std::string name = lower(k);
    if (name.starts_with("x-ms-")) ms.emplace_back(name, trim_value(v));
  }
  std::sort(ms.begin(), ms.end());
  for (const auto& [k, v] : ms) s += k + ":" + v + "\n";
  s += "/" + r.account + (r.path.empty() ? "/" : r.path);
  std::vector<std::pair<std::string, std::string>> q;
  for (const auto& [k, v] : r.query) q.emplace_back(lower(k), v);
  std::sort(q.begin(), q.end());
  for (std::size_t i = 0; i < q.size();) {
    std::string values = q[i].second;
    std::size_t j = i + 1;
    for (; j < q.size() && q[j].first == q[i].first; ++j) values.append(",").append(q[j].second);
    s += "\n" + q[i].first + ":" + values;
    i = j;
  }
  return s;
}

std::expected<std::string, std::string> azure_shared_key_authorization(
    const AzureSharedKeyRequest& r) {
  auto key = detail::base64_decode(r.account_key_base64);
  if (!key || key->empty()) return std::unexpected("the Azure account key is not valid base64");
  auto sig = common::base64_encode(hmac_sha256(*key, azure_string_to_sign(r)));
  return fmt::format("SharedKey {}:{}", r.account, sig);
}

std::expected<std::string, std::string> rs256_jwt(const std::string& header_json,
                                                  const std::string& claims_json,
                                                  const std::string& pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  if (!bio) return std::unexpected("out of memory");
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
  if (!key) return std::unexpected("the service-account private key could not be read");
  const std::string input = detail::base64url_encode(bytes_of(header_json)) + "." +
                            detail::base64url_encode(bytes_of(claims_json));
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  std::size_t len = 0;
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1 ||
      EVP_DigestSign(ctx.get(), nullptr, &len,
                     reinterpret_cast<const unsigned char*>(input.data()), input.size()) != 1)
    return std::unexpected("the service-account key cannot sign with RS256");
  std::vector<std::uint8_t> sig(len);
  if (EVP_DigestSign(ctx.get(), sig.data(), &len,
                     reinterpret_cast<const unsigned char*>(input.data()), input.size()) != 1)
    return std::unexpected("RS256 signing failed");
  sig.resize(len);
  return input + "." + detail::base64url_encode(sig);
}

}  // namespace fenwix::store
