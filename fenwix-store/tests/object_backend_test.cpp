// ObjectStoreBackend: leases and data operations. Every case runs against the
// in-memory client; the same cases run against a real S3-compatible server
// when FENWIX_TEST_S3_ENDPOINT (and FENWIX_TEST_S3_BUCKET) are set, and
// against a GCS JSON-API server when FENWIX_TEST_GCS_ENDPOINT (and
// FENWIX_TEST_GCS_BUCKET) are set, and against an Azure Blob server that
// verifies every SharedKey signature when FENWIX_TEST_AZURE_ENDPOINT (and
// FENWIX_TEST_AZURE_KEY) are set; the pytest beside this file starts those
// servers on 127.0.0.1 and runs this binary.
//
// Time: the backend's wall clock is the real clock plus a virtual offset that
// a case advances, so expiry is tested without waiting, and a real server's
// last-modified stamps still line up with it.
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <cstdlib>
#include <random>
#include <thread>

#include <unistd.h>

#include <fmt/format.h>

#include "fenwix/store/memory_object_client.h"
#include "fenwix/store/object_store_backend.h"

namespace fenwix::store {
namespace {

using Kind = CoreError::Kind;

std::uint64_t real_ms() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Counts requests of any client, so "no request" holds on real servers too.
class Counting final : public ObjectClient {
 public:
  explicit Counting(std::shared_ptr<ObjectClient> inner) : inner_(std::move(inner)) {}
  std::string_view scheme_family() const override { return inner_->scheme_family(); }
  const std::string& bucket() const override { return inner_->bucket(); }
  ObjectResult<ObjectMeta> head(const std::string& p) override { ++n; return inner_->head(p); }
  ObjectResult<std::vector<std::uint8_t>> get(const std::string& p) override { ++n; return inner_->get(p); }
  ObjectResult<std::vector<std::uint8_t>> get_range(const std::string& p, std::uint64_t a,
                                                    std::uint64_t b) override {
    ++n;
    return inner_->get_range(p, a, b);
  }
  ObjectResult<void> put(const std::string& p, std::span<const std::uint8_t> b,
                         const PutMode& m) override {
    ++n;
    return inner_->put(p, b, m);
  }
  ObjectResult<std::vector<std::string>> list(const std::string& p) override { ++n; return inner_->list(p); }
  ObjectResult<void> delete_(const std::string& p) override { ++n; return inner_->delete_(p); }
  std::atomic<std::uint64_t> n{0};

 private:
  std::shared_ptr<ObjectClient> inner_;
};

struct Fixture {
  std::string kind;
  std::shared_ptr<ObjectClient> raw;
  std::shared_ptr<InMemoryObjectClient> memory;  // set for the memory client
  std::shared_ptr<Counting> client;
  std::string prefix;  // unique per case, so cases share a server bucket
  std::atomic<std::int64_t> offset{0};
  std::uint64_t base = real_ms();

  std::uint64_t now() const { return base + static_cast<std::uint64_t>(offset.load()); }
  void advance(std::int64_t ms) { offset += ms; }

  std::shared_ptr<ObjectStoreBackend> backend() {
    ObjectStoreBackend::Clocks clocks{[this] { return now(); },
                                      [this] { return static_cast<std::uint64_t>(offset.load()); }};
    return std::make_shared<ObjectStoreBackend>(client, prefix, clocks);
  }
  std::string path(std::string_view key) const { return prefix + std::string(key); }
  void seed(std::string_view key, std::string_view text) {
    auto r = client->put(path(key), bytes_of(text), PutMode::overwrite());
    ASSERT_TRUE(r) << r.error().message;
  }
  std::string text(std::string_view key) {
    auto r = raw->get(path(key));
    return r ? std::string(r->begin(), r->end()) : "<" + r.error().message + ">";
  }
};

std::string random_hex() {
  std::random_device rd;
  return fmt::format("{:08x}{:08x}", rd(), rd());
}

std::unique_ptr<Fixture> make_fixture(const std::string& kind) {
  auto f = std::make_unique<Fixture>();
  f->kind = kind;
  f->prefix = "t-" + random_hex() + "/";
  if (kind == "memory") {
    f->memory = std::make_shared<InMemoryObjectClient>("bkt1", "s3");
    Fixture* fp = f.get();
    f->memory->set_clock([fp] { return static_cast<std::int64_t>(fp->now()); });
    f->raw = f->memory;
  } else if (kind == "s3") {
    const char* ep = std::getenv("FENWIX_TEST_S3_ENDPOINT");
    if (ep == nullptr) return nullptr;
    S3Options o;
    o.endpoint = ep;
    o.bucket = std::getenv("FENWIX_TEST_S3_BUCKET") ? std::getenv("FENWIX_TEST_S3_BUCKET") : "bkt1";
    o.access_key_id = "testing";
    o.secret_access_key = "testing";
    o.http.max_retries = 1;
    auto c = make_s3_client(o);
    EXPECT_TRUE(c) << c.error();
    if (!c) return nullptr;
    f->raw = *c;
  } else if (kind == "gcs") {
    const char* ep = std::getenv("FENWIX_TEST_GCS_ENDPOINT");
    if (ep == nullptr) return nullptr;
    GcsOptions o;
    o.endpoint = ep;
    o.bucket = std::getenv("FENWIX_TEST_GCS_BUCKET") ? std::getenv("FENWIX_TEST_GCS_BUCKET") : "bkt1";
    o.access_token = "test-token";
    o.http.max_retries = 1;
    auto c = make_gcs_client(o);
    EXPECT_TRUE(c) << c.error();
    if (!c) return nullptr;
    f->raw = *c;
  } else if (kind == "azure") {
    const char* ep = std::getenv("FENWIX_TEST_AZURE_ENDPOINT");
    if (ep == nullptr) return nullptr;
    AzureOptions o;
    o.endpoint = ep;
    o.account = "acct";
    o.container = "bkt1";
    o.account_key = std::getenv("FENWIX_TEST_AZURE_KEY") ? std::getenv("FENWIX_TEST_AZURE_KEY") : "";
    o.http.max_retries = 1;
    auto c = make_azure_client(o);
    EXPECT_TRUE(c) << c.error();
    if (!c) return nullptr;
    f->raw = *c;
  }
  f->client = std::make_shared<Counting>(f->raw);
  return f;
}

class Backend : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    f_ = make_fixture(GetParam());
    if (!f_) GTEST_SKIP() << GetParam() << " server not configured";
  }
  std::unique_ptr<Fixture> f_;
};

#define ASSERT_OK_AND_ASSIGN(lhs, expr)                                   \
  auto FX_CONCAT(_r, __LINE__) = (expr);                                  \
  ASSERT_TRUE(FX_CONCAT(_r, __LINE__)) << FX_CONCAT(_r, __LINE__).error().to_string(); \
  lhs = std::move(*FX_CONCAT(_r, __LINE__))

using Token = std::optional<FencingToken>;

// Six fresh backends ask for the lease on `key` at the same moment: every
// answer must succeed and exactly one must carry a token, equal to `want`.
void expect_one_winner(Fixture& f, const std::string& key, FencingToken want) {
  constexpr int kRacers = 6;
  std::vector<std::shared_ptr<ObjectStoreBackend>> bs;
  for (int i = 0; i < kRacers; ++i) bs.push_back(f.backend());
  std::barrier start(kRacers);
  std::vector<Result<Token>> got(kRacers, Token());
  std::vector<std::thread> ts;
  for (int i = 0; i < kRacers; ++i)
    ts.emplace_back([&, i] {
      start.arrive_and_wait();
      got[i] = bs[i]->lock_with_lease(key);
    });
  for (auto& t : ts) t.join();
  int winners = 0;
  for (auto& g : got) {
    ASSERT_TRUE(g) << g.error().to_string();
    if (g->has_value()) {
      EXPECT_EQ(**g, want);
      ++winners;
    }
  }
  EXPECT_EQ(winners, 1);
}

// One table: every lease transition and edge case. Each case gets a fresh
// prefix and the key "locks/k" unless it says otherwise.
struct LeaseCase {
  const char* name;
  void (*run)(Fixture& f);
};

const char* const K = "locks/k";

const LeaseCase kLeaseCases[] = {
    {"absent key: create-only write of token 1, exact text",
     [](Fixture& f) {
       auto b = f.backend();
       ASSERT_OK_AND_ASSIGN(Token t, b->lock_with_lease(K));
       ASSERT_EQ(t, Token(1));
       auto lease = parse_lock_lease(bytes_of(f.text(K)));
       ASSERT_TRUE(lease.owner);
       EXPECT_TRUE(lease.owner->starts_with(fmt::format("pid={}-", getpid()))) << *lease.owner;
       EXPECT_EQ(f.text(K), format_lease_text(*lease.owner, 1, f.now() + 120000));
       ASSERT_OK_AND_ASSIGN(bool held, b->lease_is_held(K, 1));
       EXPECT_TRUE(held);
     }},
    {"unexpired lease refuses everyone, its holder included, and stays untouched",
     [](Fixture& f) {
       auto a = f.backend(), b = f.backend();
       ASSERT_OK_AND_ASSIGN(Token t, a->lock_with_lease(K));
       ASSERT_EQ(t, Token(1));
       const std::string before = f.text(K);
       f.advance(119999);
       ASSERT_OK_AND_ASSIGN(Token again, a->lock_with_lease(K));
       ASSERT_OK_AND_ASSIGN(Token other, b->lock_with_lease(K));
       ASSERT_OK_AND_ASSIGN(bool locked, b->lock(K));
       EXPECT_EQ(again, std::nullopt);
       EXPECT_EQ(other, std::nullopt);
       EXPECT_FALSE(locked);
       EXPECT_EQ(f.text(K), before);
     }},
    {"takeover: expired token 7 gives 8; expires_ms equal to now counts as expired",
     [](Fixture& f) {
       f.seed(K, fmt::format("owner=x\nfence=7\nexpires_ms={}\n", f.now()));
       auto b = f.backend();
       ASSERT_OK_AND_ASSIGN(Token t, b->lock_with_lease(K));
       EXPECT_EQ(t, Token(8));
       EXPECT_EQ(parse_lock_lease(bytes_of(f.text(K))).token, 8u);
     }},
    {"takeover of a damaged lease restarts the tokens at 1",
     [](Fixture& f) {
       int i = 0;
       for (const char* fence : {"", "fence=\n", "fence=abc\n", "fence=-3\n", "fence= 4\n"}) {
         const std::string key = fmt::format("locks/damaged-{}", i++);
         f.seed(key, fmt::format("owner=x\n{}expires_ms=1\n", fence));
         auto b = f.backend();
         ASSERT_OK_AND_ASSIGN(Token t, b->lock_with_lease(key));
         EXPECT_EQ(t, Token(1)) << fence;
       }
     }},
    {"a token that would overflow refuses acquisition",
     [](Fixture& f) {
       f.seed(K, "owner=x\nfence=18446744073709551615\nexpires_ms=1\n");
       auto r = f.backend()->lock_with_lease(K);
       ASSERT_FALSE(r);
       EXPECT_EQ(r.error().kind(), Kind::Store);
       EXPECT_NE(f.text(K).find("fence=18446744073709551615"), std::string::npos);
     }},
    {"without expires_ms the last-modified time decides (older than 120000 ms)",
     [](Fixture& f) {
       f.seed(K, "owner=x\nfence=3\n");
       auto b = f.backend();
       f.advance(110000);
       ASSERT_OK_AND_ASSIGN(Token early, b->lock_with_lease(K));
       EXPECT_EQ(early, std::nullopt);
       f.advance(15000);
       ASSERT_OK_AND_ASSIGN(Token late, b->lock_with_lease(K));
       EXPECT_EQ(late, Token(4));
     }},
    {"release keeps the object with the same token, expired one ms before; next holder gets +1",
     [](Fixture& f) {
       auto a = f.backend(), b = f.backend();
       ASSERT_OK_AND_ASSIGN(Token t, a->lock_with_lease(K));
       ASSERT_EQ(t, Token(1));
       const std::string owner = *parse_lock_lease(bytes_of(f.text(K))).owner;
       f.advance(5000);
       ASSERT_TRUE(a->release_lease(K, 1));
       EXPECT_EQ(f.text(K), format_lease_text(owner, 1, f.now() - 1));
       ASSERT_OK_AND_ASSIGN(bool held, a->lease_is_held(K, 1));
       EXPECT_FALSE(held);
       ASSERT_OK_AND_ASSIGN(Token next, b->lock_with_lease(K));
       EXPECT_EQ(next, Token(2));
     }},
    {"renewal extends an unexpired lease; after expiry it answers false and forgets",
     [](Fixture& f) {
       auto a = f.backend();
       ASSERT_OK_AND_ASSIGN(Token t, a->lock_with_lease(K));
       ASSERT_EQ(t, Token(1));
       f.advance(60000);
       ASSERT_OK_AND_ASSIGN(bool renewed, a->renew_lease(K, 1));
       EXPECT_TRUE(renewed);
       EXPECT_EQ(parse_lock_lease(bytes_of(f.text(K))).expires_ms, f.now() + 120000);
       f.advance(120000);
       const std::string before = f.text(K);
       ASSERT_OK_AND_ASSIGN(bool late, a->renew_lease(K, 1));
       EXPECT_FALSE(late);
       EXPECT_EQ(f.text(K), before);
       ASSERT_OK_AND_ASSIGN(bool held, a->lease_is_held(K, 1));
       EXPECT_FALSE(held);
       const auto n = f.client->n.load();
       ASSERT_OK_AND_ASSIGN(bool relock, a->renew_lock(K));  // forgotten: no request
       EXPECT_FALSE(relock);
       EXPECT_EQ(f.client->n.load(), n);
     }},
    {"a renewal right after the lease was written makes no request; a later one writes it",
     [](Fixture& f) {
       auto a = f.backend();
       ASSERT_OK_AND_ASSIGN(Token t, a->lock_with_lease(K));
       ASSERT_EQ(t, Token(1));
       const std::string written = f.text(K);
       const auto n = f.client->n.load();
       f.advance(1999);
       ASSERT_OK_AND_ASSIGN(bool fresh, a->renew_lease(K, 1));
       EXPECT_TRUE(fresh);
       EXPECT_EQ(f.client->n.load(), n);
       EXPECT_EQ(f.text(K), written);
       f.advance(1);
       ASSERT_OK_AND_ASSIGN(bool renewed, a->renew_lease(K, 1));
       EXPECT_TRUE(renewed);
       EXPECT_GT(f.client->n.load(), n);
       EXPECT_EQ(parse_lock_lease(bytes_of(f.text(K))).expires_ms, f.now() + 120000);
     }},
    {"a token other than the held one is answered without any request",
     [](Fixture& f) {
       auto a = f.backend();
       ASSERT_OK_AND_ASSIGN(Token t, a->lock_with_lease(K));
       ASSERT_EQ(t, Token(1));
       const auto n = f.client->n.load();
       ASSERT_OK_AND_ASSIGN(bool held, a->lease_is_held(K, 2));
       ASSERT_OK_AND_ASSIGN(bool renewed, a->renew_lease(K, 2));
       EXPECT_FALSE(held);
       EXPECT_FALSE(renewed);
       EXPECT_TRUE(a->release_lease(K, 2));
       ASSERT_OK_AND_ASSIGN(bool never, a->renew_lock("locks/never"));
       EXPECT_FALSE(never);
       EXPECT_TRUE(a->unlock("locks/never"));
       EXPECT_EQ(f.client->n.load(), n);
       ASSERT_OK_AND_ASSIGN(bool still, a->lease_is_held(K, 1));  // entry kept
       EXPECT_TRUE(still);
     }},
    {"lock then unlock leaves the lease object expired, not deleted",
     [](Fixture& f) {
       auto a = f.backend(), b = f.backend();
       ASSERT_OK_AND_ASSIGN(bool locked, a->lock(K));
       EXPECT_TRUE(locked);
       ASSERT_OK_AND_ASSIGN(bool renewed, a->renew_lock(K));
       EXPECT_TRUE(renewed);
       ASSERT_TRUE(a->unlock(K));
       auto lease = parse_lock_lease(bytes_of(f.text(K)));
       EXPECT_EQ(lease.token, 1u);
       EXPECT_LT(*lease.expires_ms, f.now());
       ASSERT_OK_AND_ASSIGN(bool renew_after, a->renew_lock(K));
       EXPECT_FALSE(renew_after);
       ASSERT_OK_AND_ASSIGN(bool relocked, b->lock(K));
       EXPECT_TRUE(relocked);
     }},
    {"an old holder after a takeover: check and renewal say false, release leaves the new lease",
     [](Fixture& f) {
       auto a = f.backend(), b = f.backend();
       ASSERT_OK_AND_ASSIGN(Token t1, a->lock_with_lease(K));
       ASSERT_EQ(t1, Token(1));
       f.advance(120000);
       ASSERT_OK_AND_ASSIGN(Token t2, b->lock_with_lease(K));
       ASSERT_EQ(t2, Token(2));
       const std::string after = f.text(K);
       ASSERT_OK_AND_ASSIGN(bool held, a->lease_is_held(K, 1));
       EXPECT_FALSE(held);
       ASSERT_TRUE(a->release_lease(K, 1));
       EXPECT_EQ(f.text(K), after);
       ASSERT_OK_AND_ASSIGN(bool renewed, a->renew_lease(K, 1));
       EXPECT_FALSE(renewed);
       ASSERT_OK_AND_ASSIGN(bool b_held, b->lease_is_held(K, 2));
       EXPECT_TRUE(b_held);
     }},
    {"a holder silent for most of the lease (monotonic clock) is told it no longer holds it",
     [](Fixture& f) {
       auto a = f.backend();
       ASSERT_OK_AND_ASSIGN(Token t, a->lock_with_lease(K));
       ASSERT_EQ(t, Token(1));
       f.advance(89999);
       ASSERT_OK_AND_ASSIGN(bool fresh, a->lease_is_held(K, 1));
       EXPECT_TRUE(fresh);
       f.advance(2);
       ASSERT_OK_AND_ASSIGN(bool stale, a->lease_is_held(K, 1));
       EXPECT_FALSE(stale);
       ASSERT_OK_AND_ASSIGN(bool renewed, a->renew_lease(K, 1));
       EXPECT_TRUE(renewed);
       ASSERT_OK_AND_ASSIGN(bool again, a->lease_is_held(K, 1));
       EXPECT_TRUE(again);
     }},
    {"racing backends on an absent key: exactly one gets token 1",
     [](Fixture& f) {
       for (int round = 0; round < 3; ++round)
         ASSERT_NO_FATAL_FAILURE(expect_one_winner(f, fmt::format("locks/race-{}", round), 1));
     }},
    {"racing takeovers of one expired lease: exactly one gets the next token",
     [](Fixture& f) {
       f.seed(K, "owner=x\nfence=41\nexpires_ms=1\n");
       expect_one_winner(f, K, 42);
     }},
};

TEST_P(Backend, Leases) {
  for (const LeaseCase& c : kLeaseCases) {
    SCOPED_TRACE(c.name);
    auto f = make_fixture(GetParam());
    c.run(*f);
  }
}

// Interleavings only the memory client can force.
TEST(BackendInterleaving, TakeoverLosesToAWriterBetweenReadAndWrite) {
  auto f = make_fixture("memory");
  f->seed(K, "owner=x\nfence=7\nexpires_ms=1\n");
  auto a = f->backend(), b = f->backend();
  bool once = false;
  Result<Token> b_got = Token();
  f->memory->set_hook([&](InMemoryObjectClient::Op op, const std::string&) -> std::optional<ObjectError> {
    if (op == InMemoryObjectClient::Op::Put && !once) {
      once = true;  // a has read token 7; b takes over first
      b_got = b->lock_with_lease(K);
    }
    return std::nullopt;
  });
  auto a_got = a->lock_with_lease(K);
  ASSERT_TRUE(a_got && b_got);
  EXPECT_EQ(*a_got, std::nullopt);
  EXPECT_EQ(*b_got, Token(8));
}

TEST(BackendInterleaving, VanishedLeaseRestartsAsANewAttemptAndRestartsAreBounded) {
  auto f = make_fixture("memory");
  f->seed(K, "owner=x\nfence=7\nexpires_ms=1\n");
  auto a = f->backend();
  int deletes = 0;
  f->memory->set_hook([&](InMemoryObjectClient::Op op, const std::string& p) -> std::optional<ObjectError> {
    if (op == InMemoryObjectClient::Op::Put && deletes < 1) {
      ++deletes;
      f->memory->set_hook({});
      (void)f->memory->delete_(p);
    }
    return std::nullopt;
  });
  ASSERT_OK_AND_ASSIGN(Token t, a->lock_with_lease(K));
  EXPECT_EQ(t, Token(1));  // the object was gone: create-only from the start
  auto owners = parse_lock_lease(bytes_of(f->text(K))).owner;
  ASSERT_TRUE(owners);
  EXPECT_NE(owners->find("-1-"), std::string::npos) << "the restart takes a fresh counter value";

  // A store that loses the object every time: give up, do not spin.
  auto g = make_fixture("memory");
  g->seed(K, "owner=x\nfence=7\nexpires_ms=1\n");
  auto b = g->backend();
  g->memory->set_hook([&](InMemoryObjectClient::Op op, const std::string&) -> std::optional<ObjectError> {
    if (op == InMemoryObjectClient::Op::Put) return ObjectError{ObjectErrorKind::NotFound, "gone"};
    return std::nullopt;
  });
  auto r = b->lock_with_lease(K);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), Kind::Store);
}

TEST(BackendInterleaving, UnexpectedFailuresAreStoreErrorsWithTheClientText) {
  auto f = make_fixture("memory");
  auto a = f->backend();
  ASSERT_OK_AND_ASSIGN(Token t, a->lock_with_lease(K));
  ASSERT_EQ(t, Token(1));
  f->memory->set_hook([](InMemoryObjectClient::Op op, const std::string&) -> std::optional<ObjectError> {
    if (op == InMemoryObjectClient::Op::Put) return ObjectError{ObjectErrorKind::Other, "mem PUT: HTTP 500"};
    return std::nullopt;
  });
  auto rel = a->release_lease(K, 1);
  ASSERT_FALSE(rel);
  EXPECT_EQ(rel.error().to_string(), CoreError::store("mem PUT: HTTP 500").to_string());
  f->memory->set_hook({});
  ASSERT_OK_AND_ASSIGN(bool held, a->lease_is_held(K, 1));  // the entry stayed
  EXPECT_TRUE(held);
}

TEST(LeaseText, ParseRules) {
  struct Case {
    std::string text;
    std::optional<std::string> owner;
    std::optional<std::uint64_t> token, expires;
  };
  const Case cases[] = {
      {"owner=a\nfence=5\nexpires_ms=9\n", "a", 5, 9},
      {"owner=a\r\nfence=5\r\nexpires_ms=9\r\n", "a", 5, 9},
      {"expires_ms=9\nfence=+12", std::nullopt, 12, 9},
      {"fence=-1\nfence=\nfence=7\n", std::nullopt, 7, std::nullopt},
      {"owner=\nowner=second\n", "", std::nullopt, std::nullopt},
      {"Owner=a\n fence=1\nfence=18446744073709551616\n", std::nullopt, std::nullopt, std::nullopt},
      {"fence=++1\nfence=1 \nexpires_ms=0x10\n", std::nullopt, std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt, std::nullopt},
      {"owner=a\xff\nfence=1\n", std::nullopt, std::nullopt, std::nullopt},  // not UTF-8
  };
  for (const Case& c : cases) {
    auto p = parse_lock_lease(bytes_of(c.text));
    EXPECT_EQ(p.owner, c.owner) << c.text;
    EXPECT_EQ(p.token, c.token) << c.text;
    EXPECT_EQ(p.expires_ms, c.expires) << c.text;
  }
}

TEST_P(Backend, DataOperations) {
  auto b = f_->backend();
  ASSERT_TRUE(b->put("data/f.bin", Bytes::copy(std::string_view("0123456789"))));
  ASSERT_TRUE(b->put("/metadata/v1.json", Bytes::copy(std::string_view("{}"))));
  ASSERT_TRUE(b->put("metadata/deep/x/y.avro", Bytes::copy(std::string_view("y"))));
  ASSERT_TRUE(b->put("metadata2/z", Bytes::copy(std::string_view("z"))));
  ASSERT_TRUE(b->put("empty", Bytes()));

  ASSERT_OK_AND_ASSIGN(Bytes whole, b->get("data//f.bin/"));
  EXPECT_EQ(whole.to_string(), "0123456789");
  ASSERT_OK_AND_ASSIGN(Bytes empty, b->get("empty"));
  EXPECT_TRUE(empty.empty());
  ASSERT_OK_AND_ASSIGN(Bytes mid, b->get_range("data/f.bin", 2, 5));
  EXPECT_EQ(mid.to_string(), "234");
  ASSERT_OK_AND_ASSIGN(Bytes tail, b->get_range("data/f.bin", 9, 10));
  EXPECT_EQ(tail.to_string(), "9");

  const auto n = f_->client->n.load();
  ASSERT_OK_AND_ASSIGN(Bytes none, b->get_range("data/f.bin", 5, 5));
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(f_->client->n.load(), n) << "an empty range makes no request";
  auto reversed = b->get_range("missing", 6, 5);
  ASSERT_FALSE(reversed);
  EXPECT_EQ(reversed.error().to_string(),
            CoreError::invalid_argument("invalid byte range: 6..5").to_string());
  auto beyond = b->get_range("data/f.bin", 5, 11);
  ASSERT_FALSE(beyond);
  EXPECT_EQ(beyond.error().kind(), Kind::Store);

  ASSERT_OK_AND_ASSIGN(auto listed, b->list("metadata/"));
  EXPECT_EQ(listed, (std::vector<std::string>{"metadata/deep/x/y.avro", "metadata/v1.json"}));
  ASSERT_OK_AND_ASSIGN(auto all, b->list(""));
  EXPECT_EQ(all, (std::vector<std::string>{"data/f.bin", "empty", "metadata/deep/x/y.avro",
                                           "metadata/v1.json", "metadata2/z"}));
  for (const auto& k : all) EXPECT_TRUE(b->get(k)) << k;
  ASSERT_OK_AND_ASSIGN(auto nothing, b->list("nothing/here"));
  EXPECT_TRUE(nothing.empty());

  ASSERT_OK_AND_ASSIGN(std::uint64_t size, b->size("data/f.bin"));
  EXPECT_EQ(size, 10u);
  ASSERT_OK_AND_ASSIGN(bool there, b->exists("data/f.bin"));
  EXPECT_TRUE(there);
  ASSERT_TRUE(b->put("data/f.bin", Bytes::copy(std::string_view("new"))));
  ASSERT_OK_AND_ASSIGN(Bytes replaced, b->get("data/f.bin"));
  EXPECT_EQ(replaced.to_string(), "new");
  ASSERT_TRUE(b->delete_("data/f.bin"));
  ASSERT_OK_AND_ASSIGN(bool gone, b->exists("data/f.bin"));
  EXPECT_FALSE(gone);

  auto get_missing = b->get("data/f.bin");
  ASSERT_FALSE(get_missing);
  EXPECT_EQ(get_missing.error().kind(), Kind::Store);
  auto size_missing = b->size("data/f.bin");
  ASSERT_FALSE(size_missing);
  EXPECT_EQ(size_missing.error().kind(), Kind::Store);
  auto delete_missing = b->delete_("data/f.bin");
  ASSERT_FALSE(delete_missing);
  EXPECT_EQ(delete_missing.error().kind(), Kind::Store);
}

// A streamed write is gathered and put on commit: nothing at the key before
// (an object already there stays), nothing after a stream dropped uncommitted.
TEST_P(Backend, StreamedPut) {
  auto b = f_->backend();
  ASSERT_TRUE(b->put("data/s.bin", Bytes::copy(std::string_view("old"))));
  {
    ASSERT_OK_AND_ASSIGN(auto s, b->put_stream("data/s.bin"));
    ASSERT_TRUE(s->write(Bytes::copy(std::string_view("01234")).span()));
    ASSERT_TRUE(s->write(Bytes::copy(std::string_view("56789")).span()));
    ASSERT_TRUE(s->patch(4, Bytes::copy(std::string_view("ab")).span()));
    ASSERT_OK_AND_ASSIGN(Bytes before, b->get("data/s.bin"));
    EXPECT_EQ(before.to_string(), "old");
    ASSERT_TRUE(s->commit());
  }
  ASSERT_OK_AND_ASSIGN(Bytes after, b->get("data/s.bin"));
  EXPECT_EQ(after.to_string(), "0123ab6789");
  {
    ASSERT_OK_AND_ASSIGN(auto s, b->put_stream("data/dropped.bin"));
    ASSERT_TRUE(s->write(Bytes::copy(std::string_view("part")).span()));
    EXPECT_FALSE(s->patch(3, Bytes::copy(std::string_view("ab")).span())) << "past the bytes written";
    EXPECT_FALSE(s->commit()) << "a refused patch ends the stream";
  }
  ASSERT_OK_AND_ASSIGN(bool there, b->exists("data/dropped.bin"));
  EXPECT_FALSE(there);
}

TEST_P(Backend, KeyMappingStaysInsideTheBucketAndPrefix) {
  auto b = f_->backend();
  const std::string bucket = f_->client->bucket();
  const std::string fam = std::string(f_->client->scheme_family());
  const std::string other_fam = fam == "s3" ? "gs" : "s3";
  ASSERT_TRUE(b->put("data/f.parquet", Bytes::copy(std::string_view("p"))));
  // A full location inside this bucket and prefix names the object directly.
  const std::string full = fmt::format("{}://{}/{}data/f.parquet", fam, bucket, f_->prefix);
  ASSERT_OK_AND_ASSIGN(Bytes via_url, b->get(full));
  EXPECT_EQ(via_url.to_string(), "p");
  if (fam == "s3") {
    ASSERT_OK_AND_ASSIGN(Bytes via_s3a, b->get(fmt::format("s3a://{}/{}data/f.parquet", bucket, f_->prefix)));
    EXPECT_EQ(via_s3a.to_string(), "p");
  }
  const std::string refused[] = {
      fmt::format("{}://other-bucket/{}data/f.parquet", fam, f_->prefix),
      fmt::format("{}://{}/{}data/f.parquet", other_fam, bucket, f_->prefix),
      fmt::format("{}://{}/elsewhere/f.parquet", fam, bucket),
      fmt::format("{}://{}/{}", fam, bucket, f_->prefix.substr(0, f_->prefix.size() - 2)),
      fmt::format("{}://{}", fam, bucket),
      "../escape",
      "data/../../escape",
      "./data/f.parquet",
      fmt::format("{}://{}/{}data/../../x", fam, bucket, f_->prefix),
      "",
      "/",
  };
  const auto n = f_->client->n.load();
  for (const auto& key : refused) {
    auto r = b->get(key);
    ASSERT_FALSE(r) << key;
    EXPECT_EQ(r.error().kind(), Kind::InvalidArgument) << key << ": " << r.error().to_string();
    EXPECT_FALSE(b->validate_key(key) && !key.empty() && key != "/") << key;
  }
  EXPECT_EQ(f_->client->n.load(), n) << "refused keys make no request";
  EXPECT_TRUE(b->validate_key("metadata/v1.json"));
  EXPECT_TRUE(b->validate_key(full));
}

INSTANTIATE_TEST_SUITE_P(Clients, Backend, ::testing::Values("memory", "s3", "gcs", "azure"),
                         [](const auto& info) { return info.param; });

TEST(ObjectPath, PrefixAndLocationMapping) {
  auto client = std::make_shared<InMemoryObjectClient>("bkt1", "s3");
  ObjectStoreBackend b(client, "tables/t1");
  EXPECT_EQ(b.prefix(), "tables/t1/");
  EXPECT_EQ(ObjectStoreBackend(client, "").prefix(), "");
  EXPECT_EQ(b.object_path("/metadata/v1.json"), "tables/t1/metadata/v1.json");
  EXPECT_EQ(b.object_path("metadata//v1.json/"), "tables/t1/metadata/v1.json");
  EXPECT_EQ(b.object_path("s3://bkt1/tables/t1/data/f.parquet"), "tables/t1/data/f.parquet");
  EXPECT_EQ(b.object_path("s3://bkt1/tables/t1"), "tables/t1");
  EXPECT_EQ(b.object_path(""), "tables/t1");
  EXPECT_FALSE(b.object_path("s3://bkt1/tables/t10/x"));
  EXPECT_FALSE(b.object_path("s3://bkt1/tables/t1/x?versionId=1"));
  // The echoed location loses its userinfo and query.
  auto r = b.object_path("s3://user:secret@evil/tables/t1/x?X-Amz-Signature=abc");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message().find("secret"), std::string::npos) << r.error().message();
  EXPECT_EQ(r.error().message().find("Signature"), std::string::npos) << r.error().message();
  ObjectStoreBackend root(client, "");
  EXPECT_EQ(root.object_path("s3://bkt1"), "");
  EXPECT_FALSE(root.get("s3://bkt1"));
}

}  // namespace
}  // namespace fenwix::store
