// ObjectStoreBackend: the Store over one bucket or container of an object
// store, below a key prefix. Every request goes through an ObjectClient; the
// backend adds the key mapping, listing, error mapping and leases.
//
// Leases stand in for file locks. The lock of a key is a small text object at
// that key, "owner={}\nfence={}\nexpires_ms={}\n", written only with
// conditional writes (create-only, or update-if-unchanged against the entity
// tag just read), so of several racing processes at most one wins, and every
// new holder gets a larger fencing token than the one before. A lease not
// renewed within 120000 ms expires and may be taken over. The object is never
// deleted: release marks it expired, and the next holder continues the token
// sequence.
//
// Keys: relative keys are placed below the prefix. A full location
// ("s3://bucket/path") is accepted only when its scheme family and bucket are
// the backend's and its path lies below the prefix; "." and ".." segments are
// refused everywhere (InvalidArgument), so no key reaches outside the prefix.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "fenwix/store/object_client.h"
#include "fenwix/store/store.h"

namespace fenwix::store {

inline constexpr std::uint64_t kLeaseDurationMs = 120000;
// lease_is_held answers false once this long has passed, on the monotonic
// clock, since this instance last wrote the lease: a paused process or a
// skewed wall clock must not keep writing near the end of a lease.
inline constexpr std::uint64_t kLeaseSafetyMarginMs = 30000;
// renew_lease answers true without a request while this instance wrote the
// lease less than this long ago (monotonic clock): it is then far from
// expiry, and only an expired lease is taken over.
inline constexpr std::uint64_t kLeaseFreshMs = 2000;
// Acquisition restarts after the lease object vanished mid-takeover.
inline constexpr int kMaxAcquireAttempts = 5;

// The three values a lease text may carry; absent when no line qualifies.
struct ParsedLease {
  std::optional<std::string> owner;
  std::optional<std::uint64_t> token;
  std::optional<std::uint64_t> expires_ms;
};

ParsedLease parse_lock_lease(std::span<const std::uint8_t> bytes);
std::string format_lease_text(std::string_view owner, std::uint64_t token,
                              std::uint64_t expires_ms);

class ObjectStoreBackend final : public Store {
 public:
  // Clocks, replaceable by tests: the wall clock in Unix milliseconds (0
  // before 1970) and a monotonic clock in milliseconds.
  struct Clocks {
    std::function<std::uint64_t()> wall_ms;
    std::function<std::uint64_t()> monotonic_ms;
  };

  // A non-empty prefix without a trailing "/" gets one. Cannot fail.
  ObjectStoreBackend(std::shared_ptr<ObjectClient> client, std::string prefix,
                     Clocks clocks = {});

  Status validate_key(std::string_view key) const override;
  Result<bool> lock(std::string_view key) override;
  Result<std::optional<FencingToken>> lock_with_lease(std::string_view key) override;
  Status unlock(std::string_view key) override;
  Status release_lease(std::string_view key, FencingToken token) override;
  Result<bool> renew_lock(std::string_view key) override;
  Result<bool> renew_lease(std::string_view key, FencingToken token) override;
  Result<bool> lease_is_held(std::string_view key, FencingToken token) override;
  Result<Bytes> get(std::string_view key) override;
  Result<Bytes> get_range(std::string_view key, std::uint64_t start, std::uint64_t end) override;
  Status put(std::string_view key, Bytes data) override;
  Result<bool> put_if_absent(std::string_view key, Bytes data) override;
  Result<std::vector<std::string>> list(std::string_view prefix) override;
  Result<std::uint64_t> size(std::string_view key) override;
  Result<bool> exists(std::string_view key) override;
  Status delete_(std::string_view key) override;

  const std::string& prefix() const { return prefix_; }
  const std::shared_ptr<ObjectClient>& client() const { return client_; }

  // The client path of a key (what every operation addresses), or
  // InvalidArgument. May be empty (the bucket root) only for listing.
  Result<std::string> object_path(std::string_view key) const;

 private:
  struct Held {
    std::string owner;
    FencingToken token;
    std::uint64_t written_mono_ms;  // monotonic time of our last lease write
  };

  Result<std::string> object_path_for_object(std::string_view key) const;
  std::optional<Held> held_lease(const std::string& key) const;
  void forget_lease(const std::string& key);
  void remember_lease(const std::string& key, Held held);
  bool lease_expired(const ObjectMeta& meta, const ParsedLease& lease) const;
  std::uint64_t now_ms() const;
  std::uint64_t mono_ms() const;
  std::string new_owner_id();

  std::string prefix_;
  std::shared_ptr<ObjectClient> client_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, Held> held_leases_;
  std::atomic<std::uint64_t> lease_counter_{0};
  Clocks clocks_;
  std::string owner_nonce_;  // random, so owners differ across hosts and containers
};

}  // namespace fenwix::store
