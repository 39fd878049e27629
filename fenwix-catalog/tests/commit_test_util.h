// Helpers shared by the commit and file-system catalog tests: a temporary
// directory, a store wrapper that fails chosen operations, and entries.
#pragma once

#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "fenwix/catalog/data_file_entry.h"
#include "fenwix/core/schema.h"
#include "fenwix/store/local_store.h"

namespace fenwix::catalog::testing {

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "fenwix-commit-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Delegates to a LocalStore; an operation fails with a store error when
// `fail_if(op, key)` says so. Counts every call.
class FaultyStore final : public store::Store {
 public:
  using Predicate = std::function<bool(std::string_view op, std::string_view key)>;

  explicit FaultyStore(std::string root) : inner_(std::make_shared<store::LocalStore>(root)) {}

  Predicate fail_if = [](std::string_view, std::string_view) { return false; };
  std::atomic<int> calls{0};
  // Makes renew_lock answer false, as a lease that lapsed would.
  std::atomic<bool> lose_lock{false};

  Result<bool> lock(std::string_view key) override {
    FX_TRY(check("lock", key));
    return inner_->lock(key);
  }
  Status unlock(std::string_view key) override {
    FX_TRY(check("unlock", key));
    return inner_->unlock(key);
  }
  Result<bool> renew_lock(std::string_view key) override {
    FX_TRY(check("renew_lock", key));
    if (lose_lock) return false;
    return inner_->renew_lock(key);
  }
  Result<store::Bytes> get(std::string_view key) override {
    FX_TRY(check("get", key));
    return inner_->get(key);
  }
  Result<store::Bytes> get_range(std::string_view key, std::uint64_t s, std::uint64_t e) override {
    FX_TRY(check("get_range", key));
    return inner_->get_range(key, s, e);
  }
  Status put(std::string_view key, store::Bytes data) override {
    FX_TRY(check("put", key));
    return inner_->put(key, std::move(data));
  }
  // Counted and failed as a put: fault rules name the object, not the mode.
  Result<bool> put_if_absent(std::string_view key, store::Bytes data) override {
    FX_TRY(check("put", key));
    return inner_->put_if_absent(key, std::move(data));
  }
  Result<std::vector<std::string>> list(std::string_view prefix) override {
    FX_TRY(check("list", prefix));
    return inner_->list(prefix);
  }
  Result<std::uint64_t> size(std::string_view key) override {
    FX_TRY(check("size", key));
    return inner_->size(key);
  }
  Result<bool> exists(std::string_view key) override {
    FX_TRY(check("exists", key));
    return inner_->exists(key);
  }
  Status delete_(std::string_view key) override {
    FX_TRY(check("delete", key));
    return inner_->delete_(key);
  }
  Result<std::size_t> remove_stale_temp_files(std::string_view prefix,
                                              std::chrono::seconds age) override {
    FX_TRY(check("remove_stale_temp_files", prefix));
    return inner_->remove_stale_temp_files(prefix, age);
  }

 private:
  Status check(std::string_view op, std::string_view key) {
    ++calls;
    if (fail_if(op, key))
      return core::fail(CoreError::store(std::string("injected failure: ") + std::string(op)));
    return {};
  }
  std::shared_ptr<store::LocalStore> inner_;
};

inline bool contains(std::string_view hay, std::string_view needle) {
  return hay.find(needle) != std::string_view::npos;
}

inline core::VectorStoragePolicy test_policy() {
  return core::VectorStoragePolicy::new_("vec", 2, core::Metric::Euclidean);
}

// An indexed entry with centroid (1, 2) and radius 0.5.
inline DataFileEntry entry(std::string path, std::uint64_t rows, std::uint64_t size = 100) {
  const float c[2] = {1.0f, 2.0f};
  return DataFileEntry::indexed(std::move(path), rows, size, c, 0.5f, "vec", 10, 20, 2, {});
}

inline std::vector<std::string> paths_of(const std::vector<DataFileEntry>& es) {
  std::vector<std::string> out;
  for (const auto& e : es) out.push_back(e.file_path);
  return out;
}

}  // namespace fenwix::catalog::testing
