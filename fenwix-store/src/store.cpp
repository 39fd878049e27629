#include "fenwix/store/store.h"

#include <fmt/format.h>

#include <cstring>

namespace fenwix::store {

// The lease defaults serve stores without leases: the lease is the plain
// lock and the only token such a store ever hands out is 0. A non-zero token
// cannot name a holding of this store, so it is never "held".

Store::~Store() = default;
PutStream::~PutStream() = default;

namespace {

// The bytes gathered, then one put().
class BufferedPut final : public PutStream {
 public:
  BufferedPut(Store& store, std::string key) : store_(store), key_(std::move(key)) {}
  Status write(std::span<const std::uint8_t> bytes) override {
    if (failed_) return ended();
    buf_.insert(buf_.end(), bytes.begin(), bytes.end());
    return {};
  }
  Status patch(std::uint64_t offset, std::span<const std::uint8_t> bytes) override {
    if (failed_) return ended();
    if (offset > buf_.size() || bytes.size() > buf_.size() - offset) {
      failed_ = true;
      return core::fail(CoreError::invalid_argument(fmt::format(
          "a patch of {} bytes at {} reaches past the {} bytes written", bytes.size(), offset, buf_.size())));
    }
    if (!bytes.empty()) std::memcpy(buf_.data() + offset, bytes.data(), bytes.size());
    return {};
  }
  Status commit() override {
    if (failed_) return ended();
    failed_ = true;
    return store_.put(key_, Bytes::from_vector(std::move(buf_)));
  }

 private:
  static Status ended() {
    return core::fail(CoreError::invalid_argument(
        "the streamed write has ended (a patch was refused or the commit was made)"));
  }

 private:
  Store& store_;
  std::string key_;
  std::vector<std::uint8_t> buf_;
  bool failed_ = false;
};

}  // namespace

Result<std::unique_ptr<PutStream>> Store::put_stream(std::string_view key) {
  FX_TRY(validate_key(key));
  return std::unique_ptr<PutStream>(std::make_unique<BufferedPut>(*this, std::string(key)));
}

Status Store::validate_key(std::string_view) const { return {}; }

Result<std::size_t> Store::remove_stale_temp_files(std::string_view, std::chrono::seconds) {
  return std::size_t{0};
}

Result<std::optional<Bytes>> Store::map_range(std::string_view, std::uint64_t, std::uint64_t) {
  return std::optional<Bytes>();
}

Result<std::optional<FencingToken>> Store::lock_with_lease(std::string_view key) {
  FX_ASSIGN_OR_RETURN(bool taken, lock(key));
  if (!taken) return std::optional<FencingToken>();
  return std::optional<FencingToken>(0);
}

Status Store::release_lease(std::string_view key, FencingToken token) {
  if (token != 0) return {};
  return unlock(key);
}

Result<bool> Store::renew_lease(std::string_view key, FencingToken token) {
  if (token != 0) return false;
  return renew_lock(key);
}

Result<bool> Store::lease_is_held(std::string_view key, FencingToken token) {
  if (token != 0) return false;
  return renew_lock(key);
}

}  // namespace fenwix::store
