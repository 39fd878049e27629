// CountingStore: a Store that hands every operation to another store and
// records it (operation name and key). Tests use it to show how many
// requests a step makes and which objects it reads; every operation is one
// request against an object store, so the record is what such a store would
// be asked.
#pragma once

#include <algorithm>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fenwix/store/store.h"

namespace fenwix::store {

class CountingStore final : public Store {
 public:
  struct Call {
    std::string op;  // "get", "get_range", "put", "put_if_absent", "list", "size", ...
    std::string key;
  };

  explicit CountingStore(std::shared_ptr<Store> inner) : inner_(std::move(inner)) {}

  // The calls made since the last reset, in order.
  std::vector<Call> calls() const {
    std::lock_guard g(mu_);
    return calls_;
  }
  std::size_t count() const {
    std::lock_guard g(mu_);
    return calls_.size();
  }
  // Calls of one operation, or whose key contains `part` ("" matches all).
  std::size_t count(std::string_view op, std::string_view part = "") const {
    std::lock_guard g(mu_);
    return static_cast<std::size_t>(std::count_if(calls_.begin(), calls_.end(), [&](const Call& c) {
      return (op.empty() || c.op == op) && c.key.find(part) != std::string::npos;
    }));
  }
  void reset() {
    std::lock_guard g(mu_);
    calls_.clear();
  }
  const std::shared_ptr<Store>& inner() const { return inner_; }

  Status validate_key(std::string_view key) const override { return inner_->validate_key(key); }
  Result<bool> lock(std::string_view key) override { return note("lock", key), inner_->lock(key); }
  Result<std::optional<FencingToken>> lock_with_lease(std::string_view key) override {
    note("lock_with_lease", key);
    return inner_->lock_with_lease(key);
  }
  Status unlock(std::string_view key) override { return note("unlock", key), inner_->unlock(key); }
  Status release_lease(std::string_view key, FencingToken token) override {
    note("release_lease", key);
    return inner_->release_lease(key, token);
  }
  Result<bool> renew_lock(std::string_view key) override {
    return note("renew_lock", key), inner_->renew_lock(key);
  }
  Result<bool> renew_lease(std::string_view key, FencingToken token) override {
    note("renew_lease", key);
    return inner_->renew_lease(key, token);
  }
  Result<bool> lease_is_held(std::string_view key, FencingToken token) override {
    note("lease_is_held", key);
    return inner_->lease_is_held(key, token);
  }
  Result<Bytes> get(std::string_view key) override { return note("get", key), inner_->get(key); }
  Result<Bytes> get_range(std::string_view key, std::uint64_t start, std::uint64_t end) override {
    note("get_range", key);
    return inner_->get_range(key, start, end);
  }
  Status put(std::string_view key, Bytes data) override {
    note("put", key);
    return inner_->put(key, std::move(data));
  }
  Result<std::vector<std::string>> list(std::string_view prefix) override {
    return note("list", prefix), inner_->list(prefix);
  }
  Result<std::uint64_t> size(std::string_view key) override {
    return note("size", key), inner_->size(key);
  }
  Result<bool> exists(std::string_view key) override {
    return note("exists", key), inner_->exists(key);
  }
  Status delete_(std::string_view key) override {
    return note("delete", key), inner_->delete_(key);
  }
  Result<std::size_t> remove_stale_temp_files(std::string_view prefix,
                                              std::chrono::seconds min_age) override {
    note("remove_stale_temp_files", prefix);
    return inner_->remove_stale_temp_files(prefix, min_age);
  }
  // Recorded as a "put": the object is written once either way.
  Result<std::unique_ptr<PutStream>> put_stream(std::string_view key) override {
    note("put", key);
    return inner_->put_stream(key);
  }
  Result<bool> put_if_absent(std::string_view key, Bytes data) override {
    note("put_if_absent", key);
    return inner_->put_if_absent(key, std::move(data));
  }
  // A mapping reads nothing from storage when it is made; it is recorded
  // all the same, so a test can tell mapped ranges from read ones.
  Result<std::optional<Bytes>> map_range(std::string_view key, std::uint64_t start,
                                         std::uint64_t end) override {
    note("map_range", key);
    return inner_->map_range(key, start, end);
  }

 private:
  void note(std::string_view op, std::string_view key) {
    std::lock_guard g(mu_);
    calls_.push_back(Call{std::string(op), std::string(key)});
  }

  std::shared_ptr<Store> inner_;
  mutable std::mutex mu_;
  std::vector<Call> calls_;
};

}  // namespace fenwix::store
