#include "fenwix/store/object_store_backend.h"

#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "common/utf8.h"
#include "util.h"

namespace fenwix::store {

namespace {

std::uint64_t system_wall_ms() {
  auto d = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

std::uint64_t steady_ms() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}

bool family_accepts(std::string_view family, std::string_view scheme) {
  if (family == "s3") return scheme == "s3" || scheme == "s3a";
  return scheme == family;
}

CoreError store_error(const ObjectError& e) { return CoreError::store(e.message); }

// A decimal u64: digits only (one optional leading "+"), at least one, no
// overflow.
std::optional<std::uint64_t> parse_u64(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  for (char c : s)
    if (c < '0' || c > '9') return std::nullopt;
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

std::span<const std::uint8_t> as_bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace

ParsedLease parse_lock_lease(std::span<const std::uint8_t> bytes) {
  std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (!common::utf8::valid(text)) text = {};
  ParsedLease out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? nl : nl - pos);
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    pos = nl == std::string_view::npos ? text.size() : nl + 1;
    if (!out.owner && line.starts_with("owner=")) out.owner = std::string(line.substr(6));
    if (!out.token && line.starts_with("fence=")) out.token = parse_u64(line.substr(6));
    if (!out.expires_ms && line.starts_with("expires_ms="))
      out.expires_ms = parse_u64(line.substr(11));
  }
  return out;
}

std::string format_lease_text(std::string_view owner, std::uint64_t token,
                              std::uint64_t expires_ms) {
  return fmt::format("owner={}\nfence={}\nexpires_ms={}\n", owner, token, expires_ms);
}

ObjectStoreBackend::ObjectStoreBackend(std::shared_ptr<ObjectClient> client, std::string prefix,
                                       Clocks clocks)
    : prefix_(std::move(prefix)), client_(std::move(client)), clocks_(std::move(clocks)) {
  if (!prefix_.empty() && prefix_.back() != '/') prefix_.push_back('/');
  if (!clocks_.wall_ms) clocks_.wall_ms = system_wall_ms;
  if (!clocks_.monotonic_ms) clocks_.monotonic_ms = steady_ms;
  std::uint8_t nonce[8] = {};
  if (getrandom(nonce, sizeof nonce, 0) != static_cast<ssize_t>(sizeof nonce)) {
    // Not fatal: the pid, time and counter still make the owner id unique on
    // one host; mix in addresses and the clock instead.
    std::uint64_t mix = steady_ms() ^ reinterpret_cast<std::uintptr_t>(this);
    std::memcpy(nonce, &mix, sizeof nonce);
  }
  owner_nonce_ = detail::hex_lower(nonce);
}

std::uint64_t ObjectStoreBackend::now_ms() const { return clocks_.wall_ms(); }
std::uint64_t ObjectStoreBackend::mono_ms() const { return clocks_.monotonic_ms(); }

Result<std::string> ObjectStoreBackend::object_path(std::string_view key) const {
  std::string text;
  bool full = false;
  if (auto sep = key.find("://"); sep != std::string_view::npos) {
    full = true;
    std::string_view scheme = key.substr(0, sep);
    std::string_view rest = key.substr(sep + 3);
    auto slash = rest.find('/');
    std::string_view bucket = rest.substr(0, slash);
    if (!family_accepts(client_->scheme_family(), scheme) || bucket != client_->bucket())
      return core::fail(CoreError::invalid_argument(
          fmt::format("location {} is outside this store ({}://{}/{})", detail::redact_location(key),
                      client_->scheme_family(), client_->bucket(), prefix_)));
    text = slash == std::string_view::npos ? std::string() : std::string(rest.substr(slash + 1));
    if (text.find_first_of("?#") != std::string::npos)
      return core::fail(CoreError::invalid_argument(
          fmt::format("location {} carries a query or fragment", detail::redact_location(key))));
  } else {
    std::size_t i = 0;
    while (i < key.size() && key[i] == '/') ++i;
    text = prefix_ + std::string(key.substr(i));
  }
  std::string path;
  std::size_t pos = 0;
  while (pos <= text.size()) {
    auto slash = text.find('/', pos);
    std::string_view seg = std::string_view(text).substr(
        pos, slash == std::string::npos ? std::string::npos : slash - pos);
    if (seg == "." || seg == "..")
      return core::fail(CoreError::invalid_argument(
          fmt::format("path traversal is not allowed: {}", detail::redact_location(key))));
    if (!seg.empty()) {
      if (!path.empty()) path.push_back('/');
      path.append(seg);
    }
    if (slash == std::string::npos) break;
    pos = slash + 1;
  }
  if (full && !prefix_.empty() && !(path + "/").starts_with(prefix_))
    return core::fail(CoreError::invalid_argument(
        fmt::format("location {} is outside this store ({}://{}/{})", detail::redact_location(key),
                    client_->scheme_family(), client_->bucket(), prefix_)));
  return path;
}

Result<std::string> ObjectStoreBackend::object_path_for_object(std::string_view key) const {
  FX_ASSIGN_OR_RETURN(std::string path, object_path(key));
  // The prefix itself (or the bucket root) is a directory, not an object.
  if (path.empty() || path + "/" == prefix_)
    return core::fail(CoreError::invalid_argument(
        fmt::format("key \"{}\" names no object", detail::redact_location(key))));
  return path;
}

Status ObjectStoreBackend::validate_key(std::string_view key) const {
  FX_TRY(object_path(key));
  return {};
}

std::optional<ObjectStoreBackend::Held> ObjectStoreBackend::held_lease(const std::string& key) const {
  std::lock_guard<std::mutex> g(mu_);
  auto it = held_leases_.find(key);
  if (it == held_leases_.end()) return std::nullopt;
  return it->second;
}

void ObjectStoreBackend::forget_lease(const std::string& key) {
  std::lock_guard<std::mutex> g(mu_);
  held_leases_.erase(key);
}

void ObjectStoreBackend::remember_lease(const std::string& key, Held held) {
  std::lock_guard<std::mutex> g(mu_);
  held_leases_[key] = std::move(held);
}

bool ObjectStoreBackend::lease_expired(const ObjectMeta& meta, const ParsedLease& lease) const {
  const std::uint64_t now = now_ms();
  if (lease.expires_ms) return now >= *lease.expires_ms;
  if (now == 0) return false;
  const std::uint64_t modified =
      meta.last_modified_ms < 0 ? 0 : static_cast<std::uint64_t>(meta.last_modified_ms);
  const std::uint64_t age = now > modified ? now - modified : 0;
  return age > kLeaseDurationMs;
}

std::string ObjectStoreBackend::new_owner_id() {
  const std::uint64_t counter = lease_counter_.fetch_add(1, std::memory_order_relaxed);
  return fmt::format("pid={}-{}-{}-{}", static_cast<long>(getpid()), now_ms(), counter,
                     owner_nonce_);
}

Result<bool> ObjectStoreBackend::lock(std::string_view key) {
  FX_ASSIGN_OR_RETURN(auto token, lock_with_lease(key));
  return token.has_value();
}

Result<std::optional<FencingToken>> ObjectStoreBackend::lock_with_lease(std::string_view key) {
  FX_ASSIGN_OR_RETURN(const std::string path, object_path_for_object(key));
  for (int attempt = 0; attempt < kMaxAcquireAttempts; ++attempt) {
    const std::string owner = new_owner_id();
    PutMode mode = PutMode::create_only();
    FencingToken token = 1;
    auto got = client_->get_with_meta(path);
    if (!got) {
      if (got.error().kind != ObjectErrorKind::NotFound) return core::fail(store_error(got.error()));
    } else {
      const ObjectMeta* meta = &got->first;
      const ParsedLease stored = parse_lock_lease(got->second);
      if (!lease_expired(*meta, stored)) return std::optional<FencingToken>();
      if (stored.token == std::numeric_limits<std::uint64_t>::max())
        // Saturating would hand the same token to two holders in a row.
        return core::fail(CoreError::store(fmt::format(
            "lease {}: fencing tokens are exhausted; remove the lease object to reset them",
            path)));
      token = stored.token ? *stored.token + 1 : 1;
      mode = PutMode::if_match(meta->etag, meta->version);
    }
    // The monotonic stamp is read before the write: the lease may be
    // younger than it says, never older.
    const std::uint64_t mono = mono_ms();
    const std::string text = format_lease_text(owner, token, now_ms() + kLeaseDurationMs);
    auto put = client_->put(path, as_bytes(text), mode);
    if (put) {
      remember_lease(path, Held{owner, token, mono});
      return std::optional<FencingToken>(token);
    }
    switch (put.error().kind) {
      case ObjectErrorKind::AlreadyExists:
      case ObjectErrorKind::Precondition:
        return std::optional<FencingToken>();
      case ObjectErrorKind::NotFound:
        if (mode.kind == PutMode::Kind::IfMatch) continue;  // vanished after the read
        [[fallthrough]];
      default:
        return core::fail(store_error(put.error()));
    }
  }
  return core::fail(CoreError::store(fmt::format(
      "lease {}: acquisition gave up after {} attempts (the lease object keeps vanishing)", path,
      kMaxAcquireAttempts)));
}

Status ObjectStoreBackend::unlock(std::string_view key) {
  FX_ASSIGN_OR_RETURN(const std::string path, object_path_for_object(key));
  auto held = held_lease(path);
  if (!held) return {};
  return release_lease(key, held->token);
}

Result<bool> ObjectStoreBackend::renew_lock(std::string_view key) {
  FX_ASSIGN_OR_RETURN(const std::string path, object_path_for_object(key));
  auto held = held_lease(path);
  if (!held) return false;
  return renew_lease(key, held->token);
}

Result<bool> ObjectStoreBackend::renew_lease(std::string_view key, FencingToken token) {
  FX_ASSIGN_OR_RETURN(const std::string path, object_path_for_object(key));
  auto held = held_lease(path);
  if (!held || held->token != token) return false;
  {
    // A lease this instance wrote moments ago has nearly all of its time
    // left, and no one takes a lease over before it expires: a commit that
    // confirms its lock right after taking it costs no requests.
    const std::uint64_t mono = mono_ms();
    if (mono >= held->written_mono_ms && mono - held->written_mono_ms < kLeaseFreshMs) return true;
  }
  auto got = client_->get_with_meta(path);
  if (!got) {
    if (got.error().kind == ObjectErrorKind::NotFound) {
      forget_lease(path);
      return false;
    }
    return core::fail(store_error(got.error()));
  }
  const ObjectMeta* meta = &got->first;
  const ParsedLease stored = parse_lock_lease(got->second);
  if (stored.owner != held->owner || stored.token != held->token || lease_expired(*meta, stored)) {
    // Taken over, foreign or expired: an expired lease is never revived.
    forget_lease(path);
    return false;
  }
  const std::uint64_t mono = mono_ms();
  const std::string text = format_lease_text(held->owner, token, now_ms() + kLeaseDurationMs);
  auto put = client_->put(path, as_bytes(text), PutMode::if_match(meta->etag, meta->version));
  if (put) {
    remember_lease(path, Held{held->owner, token, mono});
    return true;
  }
  if (put.error().kind == ObjectErrorKind::Precondition) return false;
  if (put.error().kind == ObjectErrorKind::NotFound) {
    forget_lease(path);
    return false;
  }
  return core::fail(store_error(put.error()));
}

Status ObjectStoreBackend::release_lease(std::string_view key, FencingToken token) {
  FX_ASSIGN_OR_RETURN(const std::string path, object_path_for_object(key));
  auto held = held_lease(path);
  if (!held || held->token != token) return {};
  auto got = client_->get_with_meta(path);
  if (!got) {
    if (got.error().kind == ObjectErrorKind::NotFound) {
      forget_lease(path);
      return {};
    }
    return core::fail(store_error(got.error()));
  }
  const ObjectMeta* meta = &got->first;
  const ParsedLease stored = parse_lock_lease(got->second);
  if (stored.owner == held->owner && stored.token == held->token) {
    const std::uint64_t now = now_ms();
    const std::string text = format_lease_text(held->owner, token, now == 0 ? 0 : now - 1);
    auto put = client_->put(path, as_bytes(text), PutMode::if_match(meta->etag, meta->version));
    if (!put && put.error().kind != ObjectErrorKind::Precondition &&
        put.error().kind != ObjectErrorKind::NotFound)
      return core::fail(store_error(put.error()));
  }
  forget_lease(path);
  return {};
}

Result<bool> ObjectStoreBackend::lease_is_held(std::string_view key, FencingToken token) {
  FX_ASSIGN_OR_RETURN(const std::string path, object_path_for_object(key));
  auto held = held_lease(path);
  if (!held || held->token != token) return false;
  auto got = client_->get_with_meta(path);
  if (!got) {
    if (got.error().kind == ObjectErrorKind::NotFound) return false;
    return core::fail(store_error(got.error()));
  }
  const ObjectMeta* meta = &got->first;
  const ParsedLease stored = parse_lock_lease(got->second);
  const std::uint64_t mono = mono_ms();
  const bool fresh =
      mono >= held->written_mono_ms &&
      mono - held->written_mono_ms < kLeaseDurationMs - kLeaseSafetyMarginMs;
  return stored.owner == held->owner && stored.token == token && !lease_expired(*meta, stored) &&
         fresh;
}

Result<Bytes> ObjectStoreBackend::get(std::string_view key) {
  FX_ASSIGN_OR_RETURN(const std::string path, object_path_for_object(key));
  auto r = client_->get(path);
  if (!r) return core::fail(store_error(r.error()));
  return Bytes::from_vector(std::move(*r));
}

Result<Bytes> ObjectStoreBackend::get_range(std::string_view key, std::uint64_t start,
                                            std::uint64_t end) {
  if (start > end)
    return core::fail(CoreError::invalid_argument(fmt::format("invalid byte range: {}..{}", start, end)));
  FX_ASSIGN_OR_RETURN(const std::string path, object_path_for_object(key));
  // HTTP cannot ask for zero bytes: "bytes=5-4" is ignored and answered with
  // the whole object.
  if (start == end) return Bytes();
  auto r = client_->get_range(path, start, end);
  if (!r) return core::fail(store_error(r.error()));
  if (r->size() != end - start)
    return core::fail(CoreError::store(fmt::format(
        "{}: read {} bytes for the range {}..{}", path, r->size(), start, end)));
  return Bytes::from_vector(std::move(*r));
}

Status ObjectStoreBackend::put(std::string_view key, Bytes data) {
  FX_ASSIGN_OR_RETURN(const std::string path, object_path_for_object(key));
  auto r = client_->put(path, data.span(), PutMode::overwrite());
  if (!r) return core::fail(store_error(r.error()));
  return {};
}

Result<bool> ObjectStoreBackend::put_if_absent(std::string_view key, Bytes data) {
  FX_ASSIGN_OR_RETURN(const std::string path, object_path_for_object(key));
  auto r = client_->put(path, data.span(), PutMode::create_only());
  if (r) return true;
  if (r.error().kind == ObjectErrorKind::AlreadyExists) return false;
  return core::fail(store_error(r.error()));
}

Result<std::vector<std::string>> ObjectStoreBackend::list(std::string_view prefix) {
  FX_ASSIGN_OR_RETURN(const std::string path, object_path(prefix));
  auto r = client_->list(path);
  if (!r) return core::fail(store_error(r.error()));
  std::vector<std::string> keys;
  keys.reserve(r->size());
  for (auto& loc : *r) {
    if (!prefix_.empty() && loc.starts_with(prefix_)) keys.push_back(loc.substr(prefix_.size()));
    else keys.push_back(std::move(loc));
  }
  std::sort(keys.begin(), keys.end());
  return keys;
}

Result<std::uint64_t> ObjectStoreBackend::size(std::string_view key) {
  FX_ASSIGN_OR_RETURN(const std::string path, object_path_for_object(key));
  auto r = client_->head(path);
  if (!r) return core::fail(store_error(r.error()));
  return r->size;
}

Result<bool> ObjectStoreBackend::exists(std::string_view key) {
  FX_ASSIGN_OR_RETURN(const std::string path, object_path_for_object(key));
  auto r = client_->head(path);
  if (r) return true;
  if (r.error().kind == ObjectErrorKind::NotFound) return false;
  return core::fail(store_error(r.error()));
}

Status ObjectStoreBackend::delete_(std::string_view key) {
  FX_ASSIGN_OR_RETURN(const std::string path, object_path_for_object(key));
  auto r = client_->delete_(path);
  if (!r) return core::fail(store_error(r.error()));
  return {};
}

}  // namespace fenwix::store
