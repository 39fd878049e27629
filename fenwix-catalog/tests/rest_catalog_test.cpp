// The REST catalog's pure parts: URLs, the HTTPS rule, status texts, form
// encoding, secrets. The protocol itself is tested against a real peer
// (test_rest_catalog.py).
#include "fenwix/catalog/rest_catalog.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "fenwix/store/local_store.h"

namespace fenwix::catalog {
namespace {

std::shared_ptr<RestCatalog> make(std::string base, std::optional<std::string> prefix = {},
                                  RestAuth::Kind auth = RestAuth::Kind::None,
                                  std::optional<std::string> warehouse = {}) {
  RestCatalogOptions o;
  o.base_uri = std::move(base);
  o.prefix = std::move(prefix);
  o.warehouse = std::move(warehouse);
  o.auth.kind = auth;
  o.auth.token = SecretString("t");
  o.auth.token_endpoint = "https://auth.example/token";
  o.root = "s3://bkt/tables/";
  return RestCatalog::create(std::move(o), std::make_shared<store::LocalStore>("/tmp"),
                             std::chrono::seconds(30));
}

TEST(RestCatalog, UrlsAndLocations) {
  const TableIdent t{"default", "table"};
  struct Case {
    std::string base;
    std::optional<std::string> prefix;
    std::string url;
  } cases[] = {
      {"http://h:1", {}, "http://h:1/v1/namespaces/default/tables/table"},
      {"http://h:1///", {}, "http://h:1/v1/namespaces/default/tables/table"},
      {"///", {}, "/v1/namespaces/default/tables/table"},
      {"http://h", std::string(), "http://h/v1/namespaces/default/tables/table"},
      {"http://h", std::string("a/b"), "http://h/v1/a%2Fb/namespaces/default/tables/table"},
      {"http://h", std::string("w h"), "http://h/v1/w%20h/namespaces/default/tables/table"},
  };
  for (const auto& c : cases) EXPECT_EQ(make(c.base, c.prefix)->table_url(t), c.url) << c.base;
  EXPECT_EQ(make("http://h")->table_url({"a.b", "x y"}), "http://h/v1/namespaces/a.b/tables/x%20y");
  EXPECT_EQ(make("http://h")->base_url(), "http://h/v1");
  EXPECT_EQ(make("http://h")->expected_location({"a b", "t"}), "s3://bkt/tables/a b/t");
  EXPECT_EQ(make("http://h", {}, RestAuth::Kind::None, "s3://wh/")->expected_location(t),
            "s3://wh/default/table");
}

TEST(RestCatalog, LocationsAreComparedInOneSpelling) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"file:///p/t/default/table", "/p/t/default/table"},
      {"file:/p/t/default/table", "/p/t/default/table"},
      {"file://localhost/p/t/default/table/", "/p/t/default/table"},
      {"file://LocalHost//p/./t//default/table", "/p/t/default/table"},
      {"file:///p/a%20b/t", "/p/a b/t"},
      {"/p/a%20b/t", "/p/a%20b/t"},  // a plain path is taken literally
      {"file://otherhost/p/t", "file://otherhost/p/t"},
      {"s3a://b/w/t/", "s3://b/w/t"},
      {"s3://b/w/t", "s3://b/w/t"},
      {"file:relative/t", "file:relative/t"},
  };
  for (const auto& [given, want] : cases) EXPECT_EQ(normalize_location(given), want) << given;
}

TEST(RestCatalog, HttpsRuleTable) {
  struct Case {
    const char* url;
    bool ok;
  } cases[] = {
      {"http://127.0.0.1/v1", true},       {"http://127.20.30.40:8181/v1", true},
      {"http://LOCALHOST/v1", true},       {"http://localhost:80/v1", true},
      {"http://[::1]:8181/v1", true},      {"http://[::1]/v1", true},
      {"https://10.0.0.5/v1", true},       {"https://catalog.example/v1", true},
      {"http://10.0.0.5/v1", false},       {"http://128.0.0.1/v1", false},
      {"http://127.0.0.1.example/v1", false}, {"http://localhost.example/v1", false},
      {"ftp://127.0.0.1/v1", false},
  };
  for (auto auth : {RestAuth::Kind::None, RestAuth::Kind::Bearer, RestAuth::Kind::OAuth2}) {
    auto c = make("http://x", {}, auth);
    for (const auto& k : cases) EXPECT_EQ(bool(c->require_secure_transport(k.url)), k.ok) << k.url;
  }
  auto bearer = make("http://x", {}, RestAuth::Kind::Bearer);
  EXPECT_EQ(bearer->require_secure_transport("http://10.0.0.5/v1").error().to_string(),
            "invalid argument: catalog authentication requires HTTPS for non-loopback URLs");
  EXPECT_TRUE(bearer->require_secure_transport("no url at all").error().to_string().starts_with(
      "invalid argument: invalid catalog URL: "));
  // Without authentication the rule still holds (catalog traffic names every
  // file of the table); the message says how to allow plain http.
  EXPECT_TRUE(make("http://x")->require_secure_transport("http://10.0.0.5/v1").error().to_string()
                  .find("FENWIX_REST_ALLOW_HTTP") != std::string::npos);
}

TEST(RestCatalog, StatusTextsFormEncodingAndSecrets) {
  EXPECT_EQ(http_status_text(404), "404 Not Found");
  EXPECT_EQ(http_status_text(409), "409 Conflict");
  EXPECT_EQ(http_status_text(599), "599 <unknown status code>");
  EXPECT_EQ(form_encode("a b&c=d/é~*"), "a+b%26c%3Dd%2F%C3%A9%7E*");
  SecretString s("hunter2");
  SecretString copy = s;
  s.wipe();
  EXPECT_TRUE(s.empty());
  EXPECT_EQ(copy.view(), "hunter2");
  SecretString moved = std::move(copy);
  EXPECT_TRUE(copy.view().empty());  // NOLINT: a moved-from secret is wiped
  EXPECT_EQ(moved.view(), "hunter2");
}

// A loopback server that reads a request and answers with `reply` (possibly
// only a head), then holds the connection open until the test ends.
class HoldingServer {
 public:
  explicit HoldingServer(std::string reply) : reply_(std::move(reply)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 4);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      char buf[4096];
      (void)::recv(c, buf, sizeof buf, 0);
      if (!reply_.empty()) (void)::send(c, reply_.data(), reply_.size(), MSG_NOSIGNAL);
      std::unique_lock lock(mu_);
      cv_.wait(lock, [this] { return done_; });
      ::close(c);
    });
  }
  ~HoldingServer() {
    {
      std::lock_guard lock(mu_);
      done_ = true;
    }
    cv_.notify_all();
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  std::string reply_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
};

std::shared_ptr<RestCatalog> with_timeout(const std::string& url, std::chrono::milliseconds t) {
  RestCatalogOptions o;
  o.base_uri = url;
  o.root = "file:///tmp/x";
  return RestCatalog::create(std::move(o), std::make_shared<store::LocalStore>("/tmp"), t);
}

TEST(RestCatalog, SilentServerMeetsTheRequestTimeout) {
  HoldingServer server("");
  const auto t0 = std::chrono::steady_clock::now();
  auto r = with_timeout(server.url(), std::chrono::milliseconds(300))->load_table({});
  const auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "store error: Timeout was reached");
  EXPECT_LT(took, std::chrono::seconds(5));
}

TEST(RestCatalog, DeclaredLengthAboveTheLimitIsRefusedBeforeTheBody) {
  // The body never comes: only the declared length can end the call early.
  HoldingServer server("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                       "Content-Length: 67108865\r\n\r\n");
  const auto t0 = std::chrono::steady_clock::now();
  auto r = with_timeout(server.url(), std::chrono::seconds(20))->load_table({});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(),
            "catalog error: load_table: response exceeds 67108864 byte limit");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
}

TEST(RestCatalog, BodyThatBreaksOffIsABodyReadError) {
  HoldingServer server("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"metadata\":");
  auto r = with_timeout(server.url(), std::chrono::milliseconds(300))->load_table({});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "catalog error: load_table body read: Timeout was reached");
}

}  // namespace
}  // namespace fenwix::catalog
