// InMemoryObjectClient: an ObjectClient over a map, for tests of the lease
// logic and of callers. It keeps entity tags and generations like a real store
// (every write gives a new tag and version), stamps last-modified from an
// injectable clock, counts requests, and lets a test run a hook before each
// request (to interleave a competitor or inject a failure).
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <optional>

#include "fenwix/store/object_client.h"

namespace fenwix::store {

class InMemoryObjectClient final : public ObjectClient {
 public:
  enum class Op : std::uint8_t { Head, Get, GetRange, Put, List, Delete };
  // Called before each request with its operation and path; an error it
  // returns is the request's answer (the store is not touched).
  using Hook = std::function<std::optional<ObjectError>(Op op, const std::string& path)>;

  explicit InMemoryObjectClient(std::string bucket = "bucket", std::string family = "mem");

  std::string_view scheme_family() const override { return family_; }
  const std::string& bucket() const override { return bucket_; }

  ObjectResult<ObjectMeta> head(const std::string& path) override;
  ObjectResult<std::vector<std::uint8_t>> get(const std::string& path) override;
  ObjectResult<std::vector<std::uint8_t>> get_range(const std::string& path, std::uint64_t start,
                                                    std::uint64_t end) override;
  ObjectResult<void> put(const std::string& path, std::span<const std::uint8_t> bytes,
                         const PutMode& mode) override;
  ObjectResult<std::vector<std::string>> list(const std::string& prefix) override;
  ObjectResult<void> delete_(const std::string& path) override;

  // Test controls. The clock gives Unix milliseconds for last-modified
  // (default: the wall clock).
  void set_clock(std::function<std::int64_t()> now_ms);
  void set_hook(Hook hook);
  // Store an object directly (no request counted), optionally back-dated.
  void seed(const std::string& path, std::string_view text,
            std::optional<std::int64_t> last_modified_ms = std::nullopt);
  std::optional<std::string> text(const std::string& path) const;
  std::uint64_t request_count() const { return requests_.load(); }

 private:
  struct Object {
    std::vector<std::uint8_t> bytes;
    std::int64_t last_modified_ms;
    std::uint64_t generation;
  };
  std::optional<ObjectError> before(Op op, const std::string& path);
  std::int64_t now() const;

  std::string bucket_;
  std::string family_;
  mutable std::mutex mu_;
  std::map<std::string, Object> objects_;
  std::uint64_t next_generation_ = 1;
  std::function<std::int64_t()> clock_;
  Hook hook_;
  std::atomic<std::uint64_t> requests_{0};
};

}  // namespace fenwix::store
