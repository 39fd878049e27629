#include "http.h"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <random>
#include <thread>

#include "common/log.h"

namespace fenwix::store {

namespace {

constexpr const char* kLogTarget = "fenwix_store::object::http";

// Idle connections kept for reuse across all handles of a client. libcurl
// keeps 5 by default, even in a shared cache, so a fan-out of 32 concurrent
// ranged reads would open a new connection (a TLS handshake on a real
// store) for most of its requests. Above the widest fan-out we run.
constexpr long kMaxIdleConnections = 128;

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

struct Transfer {
  HttpResponse* response;
  std::span<const std::uint8_t> upload;
  std::size_t uploaded = 0;
  std::uint64_t max_body = 0;
  std::uint64_t max_error_body = 0;
  long status = 0;           // of the latest status line
  bool stopped = false;      // we ended the transfer on purpose (a limit)

  bool success() const { return status >= 200 && status <= 299; }
};

std::size_t on_body(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  auto& body = t->response->body;
  const std::size_t len = size * n;
  if (!t->success() && t->max_error_body > 0) {
    // Keep the head of an error answer; the rest is never read.
    const std::size_t room = t->max_error_body - std::min<std::size_t>(body.size(), t->max_error_body);
    const std::size_t take = std::min(room, len);
    body.insert(body.end(), data, data + take);
    if (body.size() >= t->max_error_body) {
      t->response->body_truncated = true;
      t->stopped = true;
      return 0;  // any count but len ends the transfer
    }
    return len;
  }
  if (t->max_body > 0 && body.size() + len > t->max_body) {
    t->response->body_over_limit = true;
    t->stopped = true;
    return len == 0 ? 1 : 0;
  }
  body.insert(body.end(), data, data + len);
  return len;
}

std::size_t on_header(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // A new status line (after 100 Continue, say) starts a new header set.
    t->response->headers.clear();
    auto sp = line.find(' ');
    long code = 0;
    if (sp != std::string_view::npos) {
      std::string_view rest = line.substr(sp + 1);
      std::from_chars(rest.data(), rest.data() + std::min<std::size_t>(rest.size(), 3), code);
    }
    t->status = code;
    return size * n;
  }
  auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    std::string name = lower(line.substr(0, colon));
    if (name == "content-length" && t->max_body > 0 && t->success()) {
      std::uint64_t declared = 0;
      auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), declared);
      if (ec == std::errc() && p == value.data() + value.size() && declared > t->max_body) {
        // Refused before a byte of it is read.
        t->response->body_over_limit = true;
        t->stopped = true;
        return 0;
      }
    }
    if (name == "content-length") {
      // Size the body buffer once; a hostile length cannot make us allocate
      // much ahead of the bytes actually arriving.
      constexpr std::size_t kMaxReserve = std::size_t{64} << 20;
      std::size_t n_bytes = 0;
      auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), n_bytes);
      if (ec == std::errc() && p == value.data() + value.size())
        t->response->body.reserve(std::min(n_bytes, kMaxReserve));
    }
    t->response->headers.emplace_back(std::move(name), std::string(value));
  }
  return size * n;
}

std::size_t on_read(char* buffer, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::size_t want = std::min(size * n, t->upload.size() - t->uploaded);
  std::memcpy(buffer, t->upload.data() + t->uploaded, want);
  t->uploaded += want;
  return want;
}

int on_seek(void* user, curl_off_t offset, int origin) {
  auto* t = static_cast<Transfer*>(user);
  if (origin != SEEK_SET || offset < 0 || static_cast<std::size_t>(offset) > t->upload.size())
    return CURL_SEEKFUNC_FAIL;
  t->uploaded = static_cast<std::size_t>(offset);
  return CURL_SEEKFUNC_OK;
}

bool transient_code(CURLcode rc) {
  switch (rc) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_SSL_CONNECT_ERROR:
      return true;
    default:
      return false;
  }
}

}  // namespace

std::optional<std::string> HttpResponse::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (k == name) return v;
  return std::nullopt;
}

bool retryable_status(long status) {
  return status == 408 || status == 429 || status == 500 || status == 502 || status == 503 ||
         status == 504;
}

std::expected<ParsedUrl, std::string> parse_url(const std::string& url) {
  global_init();
  CURLU* u = curl_url();
  if (u == nullptr) return std::unexpected(std::string("out of memory"));
  CURLUcode rc = curl_url_set(u, CURLUPART_URL, url.c_str(), 0);
  if (rc != CURLUE_OK) {
    curl_url_cleanup(u);
    return std::unexpected(std::string(curl_url_strerror(rc)));
  }
  ParsedUrl out;
  char* part = nullptr;
  if (curl_url_get(u, CURLUPART_SCHEME, &part, 0) == CURLUE_OK && part) out.scheme = lower(part);
  curl_free(part);
  part = nullptr;
  if (curl_url_get(u, CURLUPART_HOST, &part, 0) == CURLUE_OK && part) out.host = part;
  curl_free(part);
  curl_url_cleanup(u);
  return out;
}

struct HttpClient::Impl {
  HttpOptions options;
  CURLSH* share = nullptr;
  std::mutex locks[CURL_LOCK_DATA_LAST];
  std::mutex pool_mu;
  std::vector<CURL*> pool;
  std::atomic<std::uint64_t> attempts{0};

  static void lock_cb(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Impl*>(user)->locks[data].lock();
  }
  static void unlock_cb(CURL*, curl_lock_data data, void* user) {
    static_cast<Impl*>(user)->locks[data].unlock();
  }

  CURL* take() {
    {
      std::lock_guard<std::mutex> g(pool_mu);
      if (!pool.empty()) {
        CURL* h = pool.back();
        pool.pop_back();
        return h;
      }
    }
    return curl_easy_init();
  }
  void give(CURL* h) {
    std::lock_guard<std::mutex> g(pool_mu);
    pool.push_back(h);
  }

  std::expected<HttpResponse, TransportError> once(const HttpRequest& req) {
    attempts.fetch_add(1, std::memory_order_relaxed);
    CURL* h = take();
    if (h == nullptr) return std::unexpected(TransportError{"cannot create an HTTP handle"});
    // reset keeps the handle's connections; every option is set afresh.
    curl_easy_reset(h);
    HttpResponse response;
    Transfer t{&response, req.body, 0, req.max_body, req.max_error_body};
    curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
    curl_easy_setopt(h, CURLOPT_SHARE, share);
    curl_easy_setopt(h, CURLOPT_MAXCONNECTS, kMaxIdleConnections);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!options.ca_file.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, options.ca_file.c_str());
    curl_easy_setopt(h, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_2TLS);
    // libcurl sends a request again, unasked, when a reused connection dies
    // before the answer; a change the service applied would then meet
    // itself. A request that must go once goes on a new connection.
    if (!req.idempotent) curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
    // No Accept-Encoding: a transparently decoded body would break ranged
    // reads and sizes.
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout.count()));
    if (options.request_timeout.count() > 0)
      curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(options.request_timeout.count()));
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME,
                     std::max(1L, static_cast<long>(options.stall_timeout.count() / 1000)));
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);

    curl_slist* headers = nullptr;
    bool has_content_type = false;
    for (const auto& [k, v] : req.headers) {
      if (lower(k) == "content-type") has_content_type = true;
      headers = curl_slist_append(headers, (k + ": " + v).c_str());
    }
    // No "Expect: 100-continue" round trip; no content type the signer did
    // not see.
    headers = curl_slist_append(headers, "Expect:");
    if (!has_content_type) headers = curl_slist_append(headers, "Content-Type:");
    headers = curl_slist_append(headers, "Accept:");

    if (req.method == "HEAD") {
      curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else if (req.method == "PUT") {
      curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
      curl_easy_setopt(h, CURLOPT_READFUNCTION, on_read);
      curl_easy_setopt(h, CURLOPT_READDATA, &t);
      curl_easy_setopt(h, CURLOPT_SEEKFUNCTION, on_seek);
      curl_easy_setopt(h, CURLOPT_SEEKDATA, &t);
      curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    } else if (req.method == "POST") {
      curl_easy_setopt(h, CURLOPT_POST, 1L);
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.body.empty() ? "" : reinterpret_cast<const char*>(req.body.data()));
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    } else if (req.method != "GET") {
      curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    }
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);

    CURLcode rc = curl_easy_perform(h);
    curl_slist_free_all(headers);
    if (rc != CURLE_OK && t.status >= 200 && (t.stopped || req.body_errors_in_response)) {
      // The answer's status is known: a limit we enforced, or a body that
      // broke off, is the caller's to judge.
      curl_easy_cleanup(h);
      response.status = t.status;
      if (!t.stopped) response.body_error = curl_easy_strerror(rc);
      return response;
    }
    if (rc != CURLE_OK) {
      // Drop the handle: its connection may be in an unknown state.
      curl_easy_cleanup(h);
      return std::unexpected(TransportError{curl_easy_strerror(rc), transient_code(rc)});
    }
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response.status);
    give(h);
    return response;
  }
};

HttpClient::HttpClient(HttpOptions options) : impl_(std::make_unique<Impl>()) {
  global_init();
  impl_->options = options;
  if (impl_->options.ca_file.empty()) {
    // A private authority, named the way other clients take it.
    for (const char* name : {"CURL_CA_BUNDLE", "SSL_CERT_FILE"}) {
      const char* v = std::getenv(name);
      if (v != nullptr && *v != '\0') {
        impl_->options.ca_file = v;
        break;
      }
    }
  }
  impl_->share = curl_share_init();
  curl_share_setopt(impl_->share, CURLSHOPT_LOCKFUNC, &Impl::lock_cb);
  curl_share_setopt(impl_->share, CURLSHOPT_UNLOCKFUNC, &Impl::unlock_cb);
  curl_share_setopt(impl_->share, CURLSHOPT_USERDATA, impl_.get());
  curl_share_setopt(impl_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  curl_share_setopt(impl_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  curl_share_setopt(impl_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
}

HttpClient::~HttpClient() {
  for (CURL* h : impl_->pool) curl_easy_cleanup(h);
  curl_share_cleanup(impl_->share);
}

std::uint64_t HttpClient::attempts() const { return impl_->attempts.load(); }

std::expected<HttpResponse, TransportError> HttpClient::send(
    HttpRequest request, const std::function<void(HttpRequest&)>& prepare) {
  const HttpOptions& o = impl_->options;
  thread_local std::minstd_rand jitter{std::random_device{}()};
  for (int attempt = 0;; ++attempt) {
    HttpRequest r = request;
    if (prepare) prepare(r);
    auto res = impl_->once(r);
    const bool again = request.idempotent && attempt < o.max_retries &&
                       (res ? retryable_status(res->status) : res.error().transient);
    if (!again) return res;
    auto delay = std::min<std::int64_t>(o.backoff_max.count(), o.backoff_base.count() << attempt);
    delay = delay / 2 + static_cast<std::int64_t>(jitter() % static_cast<unsigned>(delay / 2 + 1));
    // A throttling answer may say how long to wait (seconds); honour it up to
    // the back-off ceiling.
    if (res) {
      if (auto after = res->header("retry-after")) {
        std::int64_t secs = 0;
        auto [p, ec] = std::from_chars(after->data(), after->data() + after->size(), secs);
        if (ec == std::errc() && p == after->data() + after->size() && secs > 0)
          delay = std::max(delay, std::min<std::int64_t>(secs * 1000, o.backoff_max.count()));
      }
    }
    FX_LOG_DEBUG(kLogTarget, "fenwix: {} request retried after {} ({} ms)", request.method,
                 res ? fmt::format("HTTP {}", res->status) : res.error().message, delay);
    std::this_thread::sleep_for(std::chrono::milliseconds(delay));
  }
}

}  // namespace fenwix::store
