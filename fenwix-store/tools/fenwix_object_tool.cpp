// fenwix_object_tool: drives the object-store client and backend from tests.
//
//   fenwix_object_tool sign-s3 | sign-azure      request description on stdin
//   fenwix_object_tool jwt PEM_FILE HEADER_JSON CLAIMS_JSON
//   fenwix_object_tool lease LOCATION KEY [START_AT_MS]
//   fenwix_object_tool get|size|exists|delete|list LOCATION KEY
//   fenwix_object_tool get-range LOCATION KEY START END
//   fenwix_object_tool get-concurrent LOCATION KEY THREADS ROUNDS
//                      (THREADS gets of KEY at once, ROUNDS times; prints "ok")
//   fenwix_object_tool put LOCATION KEY TEXT
//   fenwix_object_tool put-create LOCATION KEY TEXT   (create-only client write)
//
// The request description is one item per line: "method GET", "uri /b/k",
// "query name=value", "header name: value", "payload HEX", "region r",
// "date YYYYMMDDTHHMMSSZ", "account a", "key K", "secret S", "access A".
// Results go to stdout as one line: the answer, or "error: {text}" (exit 1).
#include <atomic>
#include <chrono>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <mutex>
#include <thread>
#include <vector>

#include "fenwix/store/from_url.h"
#include "fenwix/store/object_signing.h"
#include "fenwix/store/object_store_backend.h"

using namespace fenwix::store;

namespace {

struct Description {
  std::string method, uri, payload, region, date, account, key, secret, access;
  HeaderList query, headers;
};

Description read_description() {
  Description d;
  std::string line;
  while (std::getline(std::cin, line)) {
    auto sp = line.find(' ');
    std::string word = line.substr(0, sp), rest = sp == std::string::npos ? "" : line.substr(sp + 1);
    if (word == "method") d.method = rest;
    else if (word == "uri") d.uri = rest;
    else if (word == "payload") d.payload = rest;
    else if (word == "region") d.region = rest;
    else if (word == "date") d.date = rest;
    else if (word == "account") d.account = rest;
    else if (word == "key") d.key = rest;
    else if (word == "secret") d.secret = rest;
    else if (word == "access") d.access = rest;
    else if (word == "query") {
      auto eq = rest.find('=');
      d.query.emplace_back(rest.substr(0, eq), eq == std::string::npos ? "" : rest.substr(eq + 1));
    } else if (word == "header") {
      auto colon = rest.find(':');
      std::string v = rest.substr(colon + 1);
      if (!v.empty() && v[0] == ' ') v.erase(0, 1);
      d.headers.emplace_back(rest.substr(0, colon), v);
    }
  }
  return d;
}

int fail(const std::string& text) {
  std::cout << "error: " << text << "\n";
  return 1;
}

std::uint64_t wall_ms() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return fail("usage: fenwix_object_tool COMMAND ...");
  const std::string cmd = argv[1];
  if (cmd == "sign-s3") {
    Description d = read_description();
    SigV4Request r{d.method, d.uri, d.query, d.headers, d.payload, d.region, "s3", d.date, d.access, d.secret};
    std::cout << sigv4_authorization(r) << "\n";
    return 0;
  }
  if (cmd == "sign-azure") {
    Description d = read_description();
    AzureSharedKeyRequest r{d.method, d.account, d.uri, d.query, d.headers, d.key};
    auto a = azure_shared_key_authorization(r);
    if (!a) return fail(a.error());
    std::cout << *a << "\n";
    return 0;
  }
  if (cmd == "jwt" && argc == 5) {
    std::ifstream in(argv[2]);
    std::stringstream pem;
    pem << in.rdbuf();
    auto t = rs256_jwt(argv[3], argv[4], pem.str());
    if (!t) return fail(t.error());
    std::cout << *t << "\n";
    return 0;
  }
  if (argc < 4) return fail("usage: fenwix_object_tool COMMAND LOCATION KEY ...");
  auto store = store_from_url(argv[2]);
  if (!store) return fail(store.error().to_string());
  const std::string key = argv[3];
  if (cmd == "lease") {
    if (argc > 4) {
      const std::uint64_t at = std::stoull(argv[4]);
      while (wall_ms() < at) std::this_thread::yield();
    }
    auto t = (*store)->lock_with_lease(key);
    if (!t) return fail(t.error().to_string());
    std::cout << (t->has_value() ? "token=" + std::to_string(**t) : "none") << "\n";
    return 0;
  }
  if (cmd == "get") {
    auto r = (*store)->get(key);
    if (!r) return fail(r.error().to_string());
    std::cout << r->to_string() << "\n";
    return 0;
  }
  if (cmd == "get-range" && argc == 6) {
    auto r = (*store)->get_range(key, std::stoull(argv[4]), std::stoull(argv[5]));
    if (!r) return fail(r.error().to_string());
    std::cout << r->to_string() << "\n";
    return 0;
  }
  if (cmd == "get-concurrent" && argc == 6) {
    const int threads = std::stoi(argv[4]), rounds = std::stoi(argv[5]);
    std::atomic<int> failed{0};
    std::string first_error;
    std::mutex mu;
    for (int r = 0; r < rounds; ++r) {
      std::vector<std::jthread> pool;
      for (int t = 0; t < threads; ++t)
        pool.emplace_back([&] {
          auto got = (*store)->get(key);
          if (got) return;
          std::lock_guard lk(mu);
          if (failed++ == 0) first_error = got.error().to_string();
        });
    }
    if (failed) return fail(first_error);
    std::cout << "ok\n";
    return 0;
  }
  if (cmd == "size") {
    auto r = (*store)->size(key);
    if (!r) return fail(r.error().to_string());
    std::cout << *r << "\n";
    return 0;
  }
  if (cmd == "exists") {
    auto r = (*store)->exists(key);
    if (!r) return fail(r.error().to_string());
    std::cout << (*r ? "true" : "false") << "\n";
    return 0;
  }
  if (cmd == "delete") {
    auto r = (*store)->delete_(key);
    if (!r) return fail(r.error().to_string());
    std::cout << "ok\n";
    return 0;
  }
  if (cmd == "list") {
    auto r = (*store)->list(key);
    if (!r) return fail(r.error().to_string());
    for (const auto& k : *r) std::cout << k << "\n";
    return 0;
  }
  if (cmd == "put" && argc == 5) {
    auto r = (*store)->put(key, Bytes::copy(std::string_view(argv[4])));
    if (!r) return fail(r.error().to_string());
    std::cout << "ok\n";
    return 0;
  }
  if (cmd == "put-create" && argc == 5) {
    auto r = (*store)->put_if_absent(key, Bytes::copy(std::string_view(argv[4])));
    if (!r) return fail(r.error().to_string());
    std::cout << (*r ? "ok" : "exists") << "\n";
    return 0;
  }
  return fail("unknown command " + cmd);
}
