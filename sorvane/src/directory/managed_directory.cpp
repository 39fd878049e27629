#include "sorvane/directory/managed_directory.h"

#include <mutex>

#include <fmt/format.h>

#include "common/json.h"
#include "common/log.h"
#include "common/panic.h"
#include "common/utf8.h"
#include "sorvane/common/debug_text.h"
#include "sorvane/directory/footer.h"

namespace sorvane {

namespace json = common::json;

namespace {

constexpr const char* kTarget = "sorvane::directory::managed_directory";

std::string decode_lossy(std::span<const uint8_t> bytes) {
  return common::utf8::lossy(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

json::JsonResult<std::set<std::string>> parse_managed(std::string_view text) {
  return json::read_document(text, [](json::Reader& r) -> json::JsonResult<std::set<std::string>> {
    std::set<std::string> paths;
    FX_JSON_TRY(json::read_array(r, "a sequence", [&](json::Reader& e) -> json::JsonStatus {
      std::string s;
      FX_JSON_ASSIGN(s, e.read_string());
      paths.insert(std::move(s));
      return {};
    }));
    return paths;
  });
}

// The debug form of a JSON error: Error("message", line: L, column: C).
std::string json_error_debug(const json::JsonError& e) {
  return fmt::format("Error({}, line: {}, column: {})", debug_quote(e.message), e.line, e.column);
}

IoResult<void> save_managed_paths(const Directory& dir, const std::set<std::string>& paths) {
  std::string out;
  json::Writer w(out);
  w.begin_array();
  for (const auto& p : paths) {
    if (!common::utf8::valid(p)) return io_error(IoErrorKind::InvalidData, "path contains invalid UTF-8 characters");
    w.string(p);
  }
  w.end_array();
  out += '\n';
  return dir.atomic_write(kManagedFilepath,
                          {reinterpret_cast<const uint8_t*>(out.data()), out.size()});
}

}  // namespace

Result<ManagedDirectory> ManagedDirectory::wrap(std::unique_ptr<Directory> directory) {
  FX_ASSERT(directory != nullptr, "ManagedDirectory over no directory");
  auto meta = std::make_shared<MetaInformation>();
  auto bytes = directory->atomic_read(kManagedFilepath);
  if (bytes) {
    auto paths = parse_managed(decode_lossy(*bytes));
    if (!paths) {
      return fail(DataCorruption::with_path(
          std::string(kManagedFilepath),
          fmt::format("Managed file cannot be deserialized: {}. ", json_error_debug(paths.error()))));
    }
    meta->managed_paths = std::move(*paths);
  } else {
    const OpenReadError& e = bytes.error();
    switch (e.kind) {
      case OpenReadError::Kind::FileDoesNotExist: break;
      case OpenReadError::Kind::IoError: return fail(e);
      case OpenReadError::Kind::IncompatibleIndex: return fail(*e.incompatibility);
    }
  }
  return ManagedDirectory(std::move(directory), std::move(meta));
}

std::unique_ptr<Directory> ManagedDirectory::box_clone() const {
  return std::unique_ptr<Directory>(new ManagedDirectory(directory_->box_clone(), meta_));
}

std::string ManagedDirectory::debug() const {
  std::string paths;
  for (const auto& p : managed_files()) {
    if (!paths.empty()) paths += ", ";
    paths += debug_quote(p);
  }
  return fmt::format("ManagedDirectory {{ directory: {}, meta_informations: MetaInformation {{ managed_paths: {{{}}} }} }}",
                     directory_->debug(), paths);
}

IoResult<void> ManagedDirectory::register_file_as_managed(std::string_view path) const {
  if (!path.empty() && path.front() == '.') return {};
  std::unique_lock lock(meta_->mu);
  auto [it, inserted] = meta_->managed_paths.emplace(path);
  if (!inserted) return {};
  if (auto r = save_managed_paths(*directory_, meta_->managed_paths); !r) {
    // Forget the path again: kept, it would count as registered and never
    // reach .managed.json.
    meta_->managed_paths.erase(it);
    return r;
  }
  if (meta_->managed_paths.size() == 1) return directory_->sync_directory();
  return {};
}

std::expected<FileSlice, OpenReadError> ManagedDirectory::open_read(std::string_view path) const {
  auto file = directory_->open_read(path);
  if (!file) return std::unexpected(std::move(file).error());
  auto split = split_footer(*file);
  if (!split) return std::unexpected(OpenReadError::io(std::move(split).error(), std::string(path)));
  if (auto v = check_footer_version(split->first); !v) {
    return std::unexpected(OpenReadError::incompatible_index(std::move(v).error()));
  }
  return std::move(split->second);
}

std::expected<std::shared_ptr<const FileHandle>, OpenReadError> ManagedDirectory::file_handle(
    std::string_view path) const {
  auto slice = open_read(path);
  if (!slice) return std::unexpected(std::move(slice).error());
  return std::make_shared<const FileSlice>(std::move(*slice));
}

std::expected<void, DeleteError> ManagedDirectory::delete_(std::string_view path) const {
  return directory_->delete_(path);
}

std::expected<bool, OpenReadError> ManagedDirectory::exists(std::string_view path) const {
  return directory_->exists(path);
}

std::expected<FileWriter, OpenWriteError> ManagedDirectory::open_write(std::string_view path) const {
  if (auto r = register_file_as_managed(path); !r) {
    return std::unexpected(OpenWriteError::io(std::move(r).error(), std::string(path)));
  }
  auto writer = directory_->open_write(path);
  if (!writer) return std::unexpected(std::move(writer).error());
  auto inner = std::move(*writer).into_inner();
  return FileWriter(std::make_unique<FooterWriter>(std::move(inner)));
}

std::expected<std::vector<uint8_t>, OpenReadError> ManagedDirectory::atomic_read(std::string_view path) const {
  return directory_->atomic_read(path);
}

IoResult<void> ManagedDirectory::atomic_write(std::string_view path, std::span<const uint8_t> data) const {
  if (auto r = register_file_as_managed(path); !r) return r;
  return directory_->atomic_write(path, data);
}

IoResult<void> ManagedDirectory::sync_directory() const { return directory_->sync_directory(); }

std::expected<DirectoryLock, LockError> ManagedDirectory::acquire_lock(const LockSpec& lock) const {
  return directory_->acquire_lock(lock);
}

Result<WatchHandle> ManagedDirectory::watch(WatchCallback cb) const { return directory_->watch(std::move(cb)); }

void ManagedDirectory::lock_retry_sleep(std::chrono::milliseconds pause) const {
  directory_->lock_retry_sleep(pause);
}

std::set<std::string> ManagedDirectory::managed_files() const {
  std::shared_lock lock(meta_->mu);
  return meta_->managed_paths;
}

Result<GcOutcome> ManagedDirectory::garbage_collect(
    const std::function<std::set<std::string>()>& living_files) const {
  FX_LOG_INFO(kTarget, "Garbage collect");
  std::vector<std::string> to_delete;
  {
    std::shared_lock lock(meta_->mu);
    auto meta_lock_guard = directory_->acquire_lock(meta_lock());
    if (!meta_lock_guard) {
      FX_LOG_ERROR(kTarget, "Failed to acquire lock for GC");
      return fail(SorvaneError(std::move(meta_lock_guard).error()));
    }
    const std::set<std::string> living = living_files();
    for (const auto& p : meta_->managed_paths) {
      if (!living.contains(p)) to_delete.push_back(p);
    }
  }  // the meta lock file goes first, then the shared lock

  GcOutcome outcome;
  for (auto& path : to_delete) {
    auto r = directory_->delete_(path);
    if (r) {
      FX_LOG_INFO(kTarget, "Deleted {}", debug_quote(path));
      outcome.deleted_files.push_back(std::move(path));
    } else if (r.error().kind == DeleteError::Kind::FileDoesNotExist) {
      outcome.deleted_files.push_back(std::move(path));
    } else {
      FX_LOG_ERROR(kTarget, "Failed to delete {}", debug_quote(path));
      outcome.failed_to_delete_files.push_back(std::move(path));
    }
  }

  if (!outcome.deleted_files.empty()) {
    std::unique_lock lock(meta_->mu);
    for (const auto& p : outcome.deleted_files) meta_->managed_paths.erase(p);
    if (auto r = directory_->sync_directory(); !r) return fail(SorvaneError(std::move(r).error()));
    if (auto r = save_managed_paths(*directory_, meta_->managed_paths); !r) {
      return fail(SorvaneError(std::move(r).error()));
    }
  }
  return outcome;
}

}  // namespace sorvane
