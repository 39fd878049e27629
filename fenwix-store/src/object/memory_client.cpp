#include <chrono>

#include <fmt/format.h>

#include "fenwix/store/memory_object_client.h"

namespace fenwix::store {

namespace {
ObjectError err(ObjectErrorKind kind, std::string_view op, const std::string& path,
                std::string_view what) {
  return {kind, fmt::format("mem {} {}: {}", op, path, what)};
}
}  // namespace

InMemoryObjectClient::InMemoryObjectClient(std::string bucket, std::string family)
    : bucket_(std::move(bucket)), family_(std::move(family)) {}

void InMemoryObjectClient::set_clock(std::function<std::int64_t()> now_ms) {
  std::lock_guard<std::mutex> g(mu_);
  clock_ = std::move(now_ms);
}

void InMemoryObjectClient::set_hook(Hook hook) {
  std::lock_guard<std::mutex> g(mu_);
  hook_ = std::move(hook);
}

std::int64_t InMemoryObjectClient::now() const {
  if (clock_) return clock_();
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::optional<ObjectError> InMemoryObjectClient::before(Op op, const std::string& path) {
  requests_.fetch_add(1);
  Hook hook;
  {
    std::lock_guard<std::mutex> g(mu_);
    hook = hook_;
  }
  // Run outside the lock: a hook may call back into this client.
  if (hook) return hook(op, path);
  return std::nullopt;
}

void InMemoryObjectClient::seed(const std::string& path, std::string_view text,
                                std::optional<std::int64_t> last_modified_ms) {
  std::lock_guard<std::mutex> g(mu_);
  objects_[path] = Object{{text.begin(), text.end()}, last_modified_ms.value_or(now()),
                          next_generation_++};
}

std::optional<std::string> InMemoryObjectClient::text(const std::string& path) const {
  std::lock_guard<std::mutex> g(mu_);
  auto it = objects_.find(path);
  if (it == objects_.end()) return std::nullopt;
  return std::string(it->second.bytes.begin(), it->second.bytes.end());
}

ObjectResult<ObjectMeta> InMemoryObjectClient::head(const std::string& path) {
  if (auto e = before(Op::Head, path)) return std::unexpected(*e);
  std::lock_guard<std::mutex> g(mu_);
  auto it = objects_.find(path);
  if (it == objects_.end()) return std::unexpected(err(ObjectErrorKind::NotFound, "HEAD", path, "not found"));
  return ObjectMeta{it->second.bytes.size(), it->second.last_modified_ms,
                    fmt::format("\"e{}\"", it->second.generation),
                    std::to_string(it->second.generation)};
}

ObjectResult<std::vector<std::uint8_t>> InMemoryObjectClient::get(const std::string& path) {
  if (auto e = before(Op::Get, path)) return std::unexpected(*e);
  std::lock_guard<std::mutex> g(mu_);
  auto it = objects_.find(path);
  if (it == objects_.end()) return std::unexpected(err(ObjectErrorKind::NotFound, "GET", path, "not found"));
  return it->second.bytes;
}

ObjectResult<std::vector<std::uint8_t>> InMemoryObjectClient::get_range(const std::string& path,
                                                                        std::uint64_t start,
                                                                        std::uint64_t end) {
  if (auto e = before(Op::GetRange, path)) return std::unexpected(*e);
  std::lock_guard<std::mutex> g(mu_);
  auto it = objects_.find(path);
  if (it == objects_.end()) return std::unexpected(err(ObjectErrorKind::NotFound, "GET", path, "not found"));
  const auto& b = it->second.bytes;
  if (start >= end || end > b.size())
    return std::unexpected(err(ObjectErrorKind::Other, "GET", path, "range not satisfiable"));
  return std::vector<std::uint8_t>(b.begin() + static_cast<std::ptrdiff_t>(start),
                                   b.begin() + static_cast<std::ptrdiff_t>(end));
}

ObjectResult<void> InMemoryObjectClient::put(const std::string& path,
                                             std::span<const std::uint8_t> bytes,
                                             const PutMode& mode) {
  if (auto e = before(Op::Put, path)) return std::unexpected(*e);
  std::lock_guard<std::mutex> g(mu_);
  auto it = objects_.find(path);
  if (mode.kind == PutMode::Kind::CreateOnly && it != objects_.end())
    return std::unexpected(err(ObjectErrorKind::AlreadyExists, "PUT", path, "already exists"));
  if (mode.kind == PutMode::Kind::IfMatch) {
    if (it == objects_.end())
      return std::unexpected(err(ObjectErrorKind::NotFound, "PUT", path, "not found"));
    if (mode.etag != fmt::format("\"e{}\"", it->second.generation))
      return std::unexpected(err(ObjectErrorKind::Precondition, "PUT", path, "precondition failed"));
  }
  objects_[path] = Object{{bytes.begin(), bytes.end()}, now(), next_generation_++};
  return {};
}

ObjectResult<std::vector<std::string>> InMemoryObjectClient::list(const std::string& prefix) {
  if (auto e = before(Op::List, prefix)) return std::unexpected(*e);
  std::lock_guard<std::mutex> g(mu_);
  const std::string p = prefix.empty() ? "" : prefix + "/";
  std::vector<std::string> out;
  for (auto it = objects_.lower_bound(p); it != objects_.end() && it->first.starts_with(p); ++it)
    out.push_back(it->first);
  return out;
}

ObjectResult<void> InMemoryObjectClient::delete_(const std::string& path) {
  if (auto e = before(Op::Delete, path)) return std::unexpected(*e);
  std::lock_guard<std::mutex> g(mu_);
  if (objects_.erase(path) == 0)
    return std::unexpected(err(ObjectErrorKind::NotFound, "DELETE", path, "not found"));
  return {};
}

}  // namespace fenwix::store
