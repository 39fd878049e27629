#include "util.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstdlib>
#include <cstring>
#include <ctime>

#include <fmt/format.h>

#include "common/base64.h"
#include "common/utf8.h"

namespace fenwix::store::detail {

std::string hex_lower(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

namespace {
std::vector<std::uint8_t> digest(const EVP_MD* md, std::span<const std::uint8_t> bytes) {
  std::vector<std::uint8_t> out(EVP_MAX_MD_SIZE);
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), out.data(), &len, md, nullptr);
  out.resize(len);
  return out;
}
}  // namespace

std::vector<std::uint8_t> sha256(std::span<const std::uint8_t> bytes) {
  return digest(EVP_sha256(), bytes);
}
std::string sha256_hex(std::span<const std::uint8_t> bytes) { return hex_lower(sha256(bytes)); }

std::vector<std::uint8_t> hmac_sha256(std::span<const std::uint8_t> key, std::string_view data) {
  std::vector<std::uint8_t> out(EVP_MAX_MD_SIZE);
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), out.data(), &len);
  out.resize(len);
  return out;
}

std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text) {
  std::string clean;
  for (char c : text)
    if (c != '\n' && c != '\r' && c != ' ') clean.push_back(c);
  if (clean.size() % 4 != 0) return std::nullopt;
  std::vector<std::uint8_t> out(clean.size() / 4 * 3);
  int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(clean.data()),
                          static_cast<int>(clean.size()));
  if (n < 0) return std::nullopt;
  std::size_t pad = 0;
  if (!clean.empty() && clean.back() == '=') ++pad;
  if (clean.size() > 1 && clean[clean.size() - 2] == '=') ++pad;
  out.resize(static_cast<std::size_t>(n) - pad);
  return out;
}

std::string base64url_encode(std::span<const std::uint8_t> bytes) {
  std::string s = common::base64_encode(bytes);
  while (!s.empty() && s.back() == '=') s.pop_back();
  for (char& c : s) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return s;
}

std::string url_decode(std::string_view text) {
  std::string out;
  auto hexval = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      int h = hexval(text[i + 1]), l = hexval(text[i + 2]);
      if (h >= 0 && l >= 0) {
        out.push_back(static_cast<char>(h * 16 + l));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

namespace {
bool digits(std::string_view s, std::size_t pos, std::size_t n, int* out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (std::size_t i = 0; i < n; ++i) {
    char c = s[pos + i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  *out = v;
  return true;
}

// Days from 1970-01-01 to the civil date (proleptic Gregorian).
std::int64_t days_from_civil(int y, int m, int d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * static_cast<unsigned>(m + (m > 2 ? -3 : 9)) + 2) / 5 +
                       static_cast<unsigned>(d) - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

std::tm utc(std::int64_t unix_seconds) {
  std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  return tm;
}
}  // namespace

std::optional<std::int64_t> parse_http_date(std::string_view s) {
  // "Sun, 06 Nov 1994 08:49:37 GMT"
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  auto comma = s.find(", ");
  if (comma == std::string_view::npos) return std::nullopt;
  s.remove_prefix(comma + 2);
  int day, year, hh, mm, ss;
  if (s.size() < 20 || !digits(s, 0, 2, &day)) return std::nullopt;
  int month = 0;
  for (int i = 0; i < 12; ++i)
    if (s.substr(3, 3) == kMonths[i]) month = i + 1;
  if (month == 0 || !digits(s, 7, 4, &year) || !digits(s, 12, 2, &hh) ||
      !digits(s, 15, 2, &mm) || !digits(s, 18, 2, &ss))
    return std::nullopt;
  std::int64_t days = days_from_civil(year, month, day);
  return ((days * 24 + hh) * 60 + mm) * 60000LL + ss * 1000LL;
}

std::optional<std::int64_t> parse_rfc3339(std::string_view s) {
  int y, mo, d, hh, mi, ss;
  if (!digits(s, 0, 4, &y) || s.size() < 19 || s[4] != '-' || !digits(s, 5, 2, &mo) ||
      s[7] != '-' || !digits(s, 8, 2, &d) || (s[10] != 'T' && s[10] != 't' && s[10] != ' ') ||
      !digits(s, 11, 2, &hh) || s[13] != ':' || !digits(s, 14, 2, &mi) || s[16] != ':' ||
      !digits(s, 17, 2, &ss))
    return std::nullopt;
  std::size_t pos = 19;
  std::int64_t ms = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    int scale = 100;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      ms += (s[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
  }
  std::int64_t offset_min = 0;
  if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    if (!digits(s, pos + 1, 2, &oh) || pos + 3 >= s.size() || !digits(s, pos + 4, 2, &om))
      return std::nullopt;
    offset_min = (oh * 60 + om) * (s[pos] == '-' ? -1 : 1);
  }
  std::int64_t days = days_from_civil(y, mo, d);
  return ((days * 24 + hh) * 60 + mi - offset_min) * 60000LL + ss * 1000LL + ms;
}

std::string amz_date(std::int64_t unix_seconds) {
  std::tm tm = utc(unix_seconds);
  return fmt::format("{:04}{:02}{:02}T{:02}{:02}{:02}Z", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::string http_date(std::int64_t unix_seconds) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::tm tm = utc(unix_seconds);
  return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT", kDays[tm.tm_wday], tm.tm_mday,
                     kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::string xml_unescape(std::string_view t) {
  std::string out;
  for (std::size_t i = 0; i < t.size(); ++i) {
    if (t[i] != '&') {
      out.push_back(t[i]);
      continue;
    }
    auto semi = t.find(';', i);
    if (semi == std::string_view::npos || semi - i > 10) {
      out.push_back('&');
      continue;
    }
    std::string_view ent = t.substr(i + 1, semi - i - 1);
    if (ent == "amp") out.push_back('&');
    else if (ent == "lt") out.push_back('<');
    else if (ent == "gt") out.push_back('>');
    else if (ent == "quot") out.push_back('"');
    else if (ent == "apos") out.push_back('\'');
    else if (ent.size() > 1 && ent[0] == '#') {
      unsigned long cp = ent[1] == 'x' ? std::strtoul(std::string(ent.substr(2)).c_str(), nullptr, 16)
                                       : std::strtoul(std::string(ent.substr(1)).c_str(), nullptr, 10);
      // The entity is at most nine characters long, so narrowing to 32 bits
      // changes neither the form chosen nor the bits encoded.
      common::utf8::append(out, static_cast<std::uint32_t>(cp));
    } else {
      out.append(t.substr(i, semi - i + 1));
    }
    i = semi;
  }
  return out;
}

std::vector<std::string> xml_all(std::string_view doc, std::string_view tag) {
  std::vector<std::string> out;
  const std::string open = fmt::format("<{}>", tag), close = fmt::format("</{}>", tag);
  std::size_t pos = 0;
  while (true) {
    auto a = doc.find(open, pos);
    if (a == std::string_view::npos) break;
    auto b = doc.find(close, a + open.size());
    if (b == std::string_view::npos) break;
    out.push_back(xml_unescape(doc.substr(a + open.size(), b - a - open.size())));
    pos = b + close.size();
  }
  return out;
}

std::optional<std::string> xml_first(std::string_view doc, std::string_view tag) {
  auto all = xml_all(doc, tag);
  if (all.empty()) return std::nullopt;
  return all.front();
}

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  std::string s(v);
  if (!common::utf8::valid(s)) return std::nullopt;
  return s;
}

bool env_flag(const char* name) {
  auto v = env(name);
  return v && (*v == "1" || *v == "true" || *v == "TRUE" || *v == "yes");
}

std::optional<Endpoint> parse_endpoint(std::string_view url) {
  Endpoint e;
  auto sep = url.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  e.scheme = std::string(url.substr(0, sep));
  if (e.scheme != "http" && e.scheme != "https") return std::nullopt;
  std::string_view rest = url.substr(sep + 3);
  auto slash = rest.find('/');
  std::string_view auth = rest.substr(0, slash);
  if (auth.empty() || auth.find('@') != std::string_view::npos ||
      auth.find_first_of("?# ") != std::string_view::npos)
    return std::nullopt;
  e.authority = std::string(auth);
  if (auth.front() == '[') {
    auto rb = auth.find(']');
    if (rb == std::string_view::npos) return std::nullopt;
    e.host = std::string(auth.substr(1, rb - 1));
  } else {
    e.host = std::string(auth.substr(0, auth.find(':')));
  }
  if (e.host.empty()) return std::nullopt;
  if (slash != std::string_view::npos) {
    std::string_view path = rest.substr(slash);
    if (path.find_first_of("?#") != std::string_view::npos) return std::nullopt;
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    e.base_path = std::string(path);
  }
  return e;
}

bool is_loopback_host(std::string_view host) {
  return host == "localhost" || host == "::1" || host.starts_with("127.");
}

std::optional<std::string> check_endpoint_scheme(const Endpoint& e, bool allow_http) {
  if (e.scheme == "http" && !allow_http && !is_loopback_host(e.host))
    return fmt::format(
        "plain http endpoint {} refused (set FENWIX_OBJECT_STORE_ALLOW_HTTP=1 to allow it)",
        e.authority);
  return std::nullopt;
}

std::string redact_location(std::string_view location) {
  const std::string_view loc = location.substr(0, location.find_first_of("?#"));
  const auto sep = loc.find("://");
  if (sep == std::string_view::npos) return std::string(loc);
  const std::string_view rest = loc.substr(sep + 3);
  const auto at = rest.substr(0, rest.find('/')).rfind('@');
  if (at == std::string_view::npos) return std::string(loc);
  return std::string(loc.substr(0, sep + 3)).append(rest.substr(at + 1));
}

}  // namespace fenwix::store::detail
