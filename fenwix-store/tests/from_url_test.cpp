#include "fenwix/store/from_url.h"

#include <stdlib.h>

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "fenwix/store/local_store.h"
#include "fenwix/store/secret_error.h"

namespace fenwix::store {
namespace {

// Sets exactly the given variables among those store_from_url reads, and
// restores the process environment afterwards.
using Vars = std::map<std::string, std::optional<std::string>>;

class Env {
 public:
  explicit Env(Vars vars) {
    for (const char* name : {"AWS_DEFAULT_REGION", "AWS_REGION", "AZURE_STORAGE_ACCOUNT_NAME"}) {
      const char* old = ::getenv(name);
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
      ::unsetenv(name);
    }
    for (auto& [k, v] : vars)
      if (v) ::setenv(k.c_str(), v->c_str(), 1);
  }
  ~Env() {
    for (auto& [k, v] : saved_) {
      if (v)
        ::setenv(k.c_str(), v->c_str(), 1);
      else
        ::unsetenv(k.c_str());
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

const std::string kUnsupported =
    "store error: store_from_url: unsupported scheme in \"{}\" (supported: s3://, s3a://, gs://, "
    "az://, file://, /path)";

std::string unsupported(const std::string& loc) {
  std::string s = kUnsupported;
  s.replace(s.find("{}"), 2, loc);
  return s;
}

TEST(StoreFromUrl, UnsupportedLocationsQuoteTheLocation) {
  Env env(Vars{});
  for (std::string loc : {"S3://b/x", "s3:/b/x", "", "tables/t1", "http://host/x", "file:/x",
                          "gcs://b", " /data"}) {
    auto r = store_from_url(loc);
    ASSERT_FALSE(r) << loc;
    EXPECT_EQ(r.error().kind(), CoreError::Kind::Store);
    EXPECT_EQ(r.error().to_string(), unsupported(loc)) << loc;
  }
  // Credentials in an echoed location (userinfo, query, fragment) are not
  // repeated, with a scheme or without.
  for (const auto& [loc, shown] : std::vector<std::pair<std::string, std::string>>{
           {"https://user:pw@host/path?sig=abc", "https://host/path"},
           {"https://host/a@b#frag", "https://host/a@b"},
           {"foo?token=x", "foo"},
           {"foo#token=x", "foo"}}) {
    auto r = store_from_url(loc);
    ASSERT_FALSE(r) << loc;
    EXPECT_EQ(r.error().to_string(), unsupported(shown)) << loc;
  }
}

TEST(StoreFromUrl, LocalLocationsGiveALocalStore) {
  Env env(Vars{});
  struct Case {
    std::string loc, root;
  };
  for (const Case& c : std::vector<Case>{{"/data/tables", "/data/tables"},
                                         {"file:///data/tables", "/data/tables"},
                                         {"file://", ""},
                                         {"/", "/"}}) {
    auto r = store_from_url(c.loc);
    ASSERT_TRUE(r) << c.loc << ": " << r.error().to_string();
    auto* local = dynamic_cast<LocalStore*>(r->get());
    ASSERT_NE(local, nullptr) << c.loc;
    EXPECT_EQ(local->root(), c.root) << c.loc;
  }
}

TEST(StoreFromUrl, ObjectLocationsAreParsedCompletely) {
  Env env(Vars{{"AWS_REGION", "eu-west-1"}, {"AZURE_STORAGE_ACCOUNT_NAME", "acct"}});
  struct Case {
    std::string loc;
    ObjectScheme scheme;
    std::string bucket, prefix, region, account;
  };
  for (const Case& c : std::vector<Case>{
           {"s3://b/warehouse/db", ObjectScheme::S3, "b", "warehouse/db", "eu-west-1", ""},
           {"s3://b", ObjectScheme::S3, "b", "", "eu-west-1", ""},
           {"s3a://b/x", ObjectScheme::S3, "b", "x", "eu-west-1", ""},
           {"gs://bucket", ObjectScheme::Gcs, "bucket", "", "", ""},
           {"gs://bucket/", ObjectScheme::Gcs, "bucket", "", "", ""},
           {"gs://bucket/a/b/", ObjectScheme::Gcs, "bucket", "a/b/", "", ""},
           {"az://c/p", ObjectScheme::Azure, "c", "p", "", "acct"},
           {"s3://", ObjectScheme::S3, "", "", "eu-west-1", ""},
       }) {
    auto r = parse_object_location(c.loc);
    ASSERT_TRUE(r) << c.loc << ": " << r.error().to_string();
    EXPECT_EQ(r->scheme, c.scheme) << c.loc;
    EXPECT_EQ(r->location, c.loc);
    EXPECT_EQ(r->bucket, c.bucket) << c.loc;
    EXPECT_EQ(r->prefix, c.prefix) << c.loc;
    EXPECT_EQ(r->region, c.region) << c.loc;
    EXPECT_EQ(r->account, c.account) << c.loc;
  }
  EXPECT_EQ(split_bucket_and_prefix("b/warehouse/db"),
            (std::pair<std::string, std::string>{"b", "warehouse/db"}));
}

TEST(StoreFromUrl, RegionPrecedence) {
  struct Case {
    std::optional<std::string> default_region, region;
    std::string want;
  };
  for (const Case& c : std::vector<Case>{
           {"us-west-2", "eu-west-1", "us-west-2"},  // AWS_DEFAULT_REGION first
           {std::nullopt, "eu-west-1", "eu-west-1"},
           {std::nullopt, std::nullopt, "us-east-1"},
           {"", "eu-west-1", ""},                        // empty counts as set
           {"\xff\xfe", "eu-west-1", "eu-west-1"},        // not UTF-8 counts as unset
       }) {
    Env env(Vars{{"AWS_DEFAULT_REGION", c.default_region}, {"AWS_REGION", c.region}});
    auto r = parse_object_location("s3://b/p");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->region, c.want);
  }
}

TEST(StoreFromUrl, AzureNeedsItsAccount) {
  const std::string want =
      "store error: store_from_url: az:// requires AZURE_STORAGE_ACCOUNT_NAME env var";
  for (std::optional<std::string> account : {std::optional<std::string>(), std::optional<std::string>("\xc3\x28")}) {
    Env env(Vars{{"AZURE_STORAGE_ACCOUNT_NAME", account}});
    for (std::string loc : {"az://c/p", "az://other", "az://"}) {
      auto r = store_from_url(loc);
      ASSERT_FALSE(r) << loc;
      EXPECT_EQ(r.error().to_string(), want) << loc;
    }
  }
  Env env(Vars{{"AZURE_STORAGE_ACCOUNT_NAME", ""}});
  auto r = parse_object_location("az://c/p");
  ASSERT_TRUE(r);  // an empty account is "set"
  EXPECT_EQ(r->account, "");
}

TEST(StoreFromUrl, ObjectLocationsNeverCrashWhateverTheBackend) {
  // With the backend built the result is a store or the client's Store error;
  // without it, the unavailable-backend Store error.
  Env env(Vars{{"AZURE_STORAGE_ACCOUNT_NAME", "acct"}});
  for (std::string loc : {"s3://b/p", "gs://b/p", "az://c/p"}) {
    auto r = store_from_url(loc);
    if (!r) {
      EXPECT_EQ(r.error().kind(), CoreError::Kind::Store) << loc;
    }
  }
}

TEST(SecretError, Texts) {
  EXPECT_EQ(SecretError::invalid_reference("x").to_string(), "invalid secret reference: x");
  EXPECT_EQ(SecretError::provider_not_enabled("vault").to_string(),
            "secret provider is not enabled: vault");
  EXPECT_EQ(SecretError::io(core::IoError::from_errno(2)).to_string(),
            "secret I/O failed: No such file or directory (os error 2)");
  EXPECT_EQ(SecretError::response_parse("bad").to_string(),
            "secret response could not be parsed: bad");
  EXPECT_EQ(SecretError::request("503").to_string(), "secret provider request failed: 503");
}

}  // namespace
}  // namespace fenwix::store
