#include "fenwix/catalog/hadoop_catalog.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <mutex>
#include <random>
#include <thread>

#include <fmt/format.h>

#include "common/log.h"
#include "common/utf8.h"
#include "fenwix/catalog/listing.h"
#include "integer_text.h"
#include "value_util.h"

namespace fenwix::catalog {

using common::json::Value;
using detail::current_snapshot_of;
using detail::int_of;
using detail::int_value;

namespace {

constexpr const char* kTarget = "fenwix_catalog::hadoop";
// Iceberg's default for write.metadata.previous-versions-max: the log keeps
// the newest entries so the document does not grow with every commit.
constexpr std::size_t kMetadataLogMax = 100;

std::int64_t now_ms() {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  return ms < 0 ? 0 : static_cast<std::int64_t>(ms);
}

// The first UTF-8 error of `s`, worded as "invalid utf-8 sequence of {n}
// bytes from index {i}" or "incomplete utf-8 byte sequence from index {i}":
// n is how many bytes of the broken sequence precede the one that fails it,
// and 1 for a byte no sequence starts with.
std::optional<std::string> utf8_error(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    if (const std::size_t n = common::utf8::sequence_length(s, i)) {
      i += n;
      continue;
    }
    const auto c = static_cast<unsigned char>(s[i]);
    const std::size_t width = c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3
                              : c >= 0xF0 && c <= 0xF4 ? 4 : 1;
    // The first k + 1 bytes are acceptable when, padded with continuation
    // bytes (which any position past the second takes), they are well formed.
    for (std::size_t k = 1; k < width; ++k) {
      if (i + k >= s.size()) return fmt::format("incomplete utf-8 byte sequence from index {}", i);
      std::string probe(s.substr(i, k + 1));
      probe.append(width - k - 1, '\x80');
      if (common::utf8::sequence_length(probe, 0) == 0)
        return fmt::format("invalid utf-8 sequence of {} bytes from index {}", k, i);
    }
    // Only a byte no sequence starts with gets here (width 1).
    return fmt::format("invalid utf-8 sequence of 1 bytes from index {}", i);
  }
  return std::nullopt;
}

// Length of a Unicode White_Space character at the start (or end) of `s`,
// or 0.
std::size_t space_prefix(std::string_view s) {
  if (s.empty()) return 0;
  const auto u = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  if (u(0) == ' ' || (u(0) >= 0x09 && u(0) <= 0x0D)) return 1;
  if (s.size() >= 2 && u(0) == 0xC2 && (u(1) == 0x85 || u(1) == 0xA0)) return 2;
  if (s.size() >= 3) {
    const std::uint32_t cp = ((u(0) & 0x0F) << 12) | ((u(1) & 0x3F) << 6) | (u(2) & 0x3F);
    if ((u(0) & 0xF0) == 0xE0 &&
        (cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 ||
         cp == 0x202F || cp == 0x205F || cp == 0x3000))
      return 3;
  }
  return 0;
}

std::size_t space_suffix(std::string_view s) {
  for (std::size_t n : {1u, 2u, 3u}) {
    if (s.size() < n) break;
    std::string_view tail = s.substr(s.size() - n);
    if (space_prefix(tail) == n) return n;
  }
  return 0;
}

// The hint's number, or nothing when the text holds no valid version.
std::optional<std::uint32_t> parse_hint(std::span<const std::uint8_t> bytes) {
  std::string_view s(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (!common::utf8::valid(s)) return std::nullopt;
  while (std::size_t n = space_prefix(s)) s.remove_prefix(n);
  while (std::size_t n = space_suffix(s)) s.remove_suffix(n);
  return detail::parse_integer<std::uint32_t>(s);
}

std::optional<std::uint32_t> version_of_file_name(std::string_view key) {
  auto slash = key.rfind('/');
  std::string_view name = slash == std::string_view::npos ? key : key.substr(slash + 1);
  constexpr std::string_view kSuffix = ".metadata.json";
  if (name.size() <= 1 + kSuffix.size() || name.front() != 'v' || !name.ends_with(kSuffix))
    return std::nullopt;
  std::string_view digits = name.substr(1, name.size() - 1 - kSuffix.size());
  if (digits.empty() || (digits.size() > 1 && digits.front() == '0')) return std::nullopt;
  std::uint32_t v = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (ec != std::errc() || p != digits.data() + digits.size() || v == 0) return std::nullopt;
  return v;
}

Status validate_ident(const TableIdent& ident) {
  FX_TRY(validate_identifier_part(ident.namespace_, "namespace"));
  return validate_identifier_part(ident.name, "table name");
}

std::string id_text(std::optional<std::int64_t> id) {
  return id ? fmt::format("{}", *id) : std::string("none");
}

}  // namespace

Status validate_identifier_part(std::string_view part, std::string_view what) {
  const bool bad_char = std::any_of(part.begin(), part.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return c == '/' || c == '\\' || u < 0x20 || u == 0x7F;
  });
  if (part.empty() || part == "." || part == ".." || bad_char)
    return fail(CoreError::invalid_argument(fmt::format(
        "{} must be a non-empty path component without '/', '\\', control characters, "
        "\".\" or \"..\": {:?}",
        what, std::string(part))));
  return {};
}

// The table's commit lock: the store's lease (a plain file lock, token 0, on
// a local disk). Released by release() or, on early exits, the destructor.
class HadoopCatalog::TableLock {
 public:
  static Result<std::optional<TableLock>> acquire(store::Store& store, std::string key) {
    FX_ASSIGN_OR_RETURN(auto token, store.lock_with_lease(key));
    if (!token) return std::optional<TableLock>{};
    return std::optional<TableLock>(TableLock(store, std::move(key), *token));
  }

  TableLock(TableLock&& o) noexcept
      : store_(o.store_), key_(std::move(o.key_)), token_(o.token_), held_(o.held_) {
    o.held_ = false;
  }
  TableLock& operator=(TableLock&&) = delete;
  ~TableLock() {
    if (held_) (void)store_->release_lease(key_, token_);
  }

  // Renews the lease and confirms it is still ours; called right before
  // every write that makes a change visible.
  Status confirm(const TableIdent& ident) {
    FX_ASSIGN_OR_RETURN(bool ok, store_->renew_lease(key_, token_));
    if (!ok)
      return fail(CoreError::catalog(fmt::format(
          "commit lock of table {}.{} was lost before the new version was written",
          ident.namespace_, ident.name)));
    return {};
  }

  Status release() {
    held_ = false;
    return store_->release_lease(key_, token_);
  }

 private:
  TableLock(store::Store& store, std::string key, store::FencingToken token)
      : store_(&store), key_(std::move(key)), token_(token) {}
  store::Store* store_;
  std::string key_;
  store::FencingToken token_;
  bool held_ = true;
};

template <class R, class F>
R HadoopCatalog::with_commit_lock(const TableIdent& ident, F&& body) const {
  std::lock_guard guard(commit_mutex_);
  const std::string key = commit_lock_path(ident);
  // Another process commits: commits are short, so wait with jittered
  // exponential back-off (so two waiters do not probe in step) up to the
  // bound, as a conflict retry would.
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(lock_wait_ms_.load());
  std::chrono::microseconds backoff{1000};
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  std::optional<TableLock> lock;
  for (;;) {
    FX_ASSIGN_OR_RETURN(auto got, TableLock::acquire(*store_, key));
    if (got) {
      lock.emplace(std::move(*got));
      break;
    }
    const auto now = Clock::now();
    if (now >= deadline) break;
    const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - now);
    std::uniform_int_distribution<std::int64_t> jitter(backoff.count() / 2, backoff.count());
    std::this_thread::sleep_for(std::min(left, std::chrono::microseconds(jitter(rng))));
    backoff = std::min(backoff * 2, std::chrono::microseconds(100000));
  }
  if (!lock)
    return fail(CoreError::catalog(fmt::format("table {}.{} is being committed by another process",
                                               ident.namespace_, ident.name)));
  R result = body(*lock);
  Status un = lock->release();
  if (!result) return result;
  if (!un) return fail(std::move(un).error());
  return result;
}

std::shared_ptr<HadoopCatalog> HadoopCatalog::open(std::shared_ptr<store::Store> store,
                                                   std::string root) {
  return std::make_shared<HadoopCatalog>(std::move(store), std::move(root));
}

HadoopCatalog::HadoopCatalog(std::shared_ptr<store::Store> store, std::string root)
    : store_(std::move(store)), root_(std::move(root)) {
  while (!root_.empty() && root_.back() == '/') root_.pop_back();
}

std::string HadoopCatalog::table_location(const TableIdent& ident) const {
  if (root_.empty()) return fmt::format("{}/{}", ident.namespace_, ident.name);
  return fmt::format("{}/{}/{}", root_, ident.namespace_, ident.name);
}

std::string HadoopCatalog::version_hint_path(const TableIdent& ident) const {
  return fmt::format("{}/metadata/version-hint.text", table_location(ident));
}

std::string HadoopCatalog::metadata_file_path(const TableIdent& ident,
                                              std::uint32_t version) const {
  return fmt::format("{}/metadata/v{}.metadata.json", table_location(ident), version);
}

std::string HadoopCatalog::commit_lock_path(const TableIdent& ident) const {
  return fmt::format("{}/metadata/.fenwix-commit.lock", table_location(ident));
}

Result<std::uint32_t> HadoopCatalog::newest_stored_version(const TableIdent& ident) const {
  FX_ASSIGN_OR_RETURN(auto keys, store_->list(fmt::format("{}/metadata/", table_location(ident))));
  std::uint32_t best = 0;
  for (const auto& k : keys)
    if (auto v = version_of_file_name(k)) best = std::max(best, *v);
  return best;
}

Result<std::uint32_t> HadoopCatalog::recover_version(const TableIdent& ident,
                                                     std::string_view hint_text) const {
  FX_ASSIGN_OR_RETURN(std::uint32_t best, newest_stored_version(ident));
  if (best == 0)
    return fail(CoreError::catalog(
        fmt::format("version hint of table {}.{} is damaged ({:?}) and no metadata file was found",
                    ident.namespace_, ident.name, std::string(hint_text.substr(0, 64)))));
  FX_LOG_WARN(kTarget,
              "fenwix: version hint of table {}.{} is damaged ({:?}); using the newest metadata "
              "file v{}",
              ident.namespace_, ident.name, std::string(hint_text.substr(0, 64)), best);
  return best;
}

Result<std::uint32_t> HadoopCatalog::read_current_version(const TableIdent& ident) const {
  FX_TRY(validate_ident(ident));
  const std::string hint = version_hint_path(ident);
  // The hint is read first: every search reads it, and it is nearly always
  // there. Telling "no hint" from "unreadable hint" after a failed read
  // needs the exists call. Without a hint the table is absent only when no
  // version file is stored either: the hint is a shortcut, and a lost one
  // must not hide the table's history (nor let a writer create a new table
  // over it).
  auto read = store_->get(hint);
  if (!read) {
    FX_ASSIGN_OR_RETURN(bool exists, store_->exists(hint));
    if (exists) return fail(read.error());
    FX_ASSIGN_OR_RETURN(std::uint32_t best, newest_stored_version(ident));
    if (best != 0)
      FX_LOG_WARN(kTarget,
                  "fenwix: version hint of table {}.{} is missing; using the newest metadata "
                  "file v{}",
                  ident.namespace_, ident.name, best);
    return best;
  }
  const store::Bytes& bytes = *read;
  if (auto v = parse_hint(bytes.span()); v && *v != 0) return *v;
  return recover_version(ident, bytes.view());
}

Result<HadoopCatalog::Loaded> HadoopCatalog::load_versioned(const TableIdent& ident) const {
  FX_ASSIGN_OR_RETURN(std::uint32_t n, read_current_version(ident));
  if (n == 0) return fail(no_such_table(ident, table_location(ident)));
  FX_ASSIGN_OR_RETURN(store::Bytes bytes, store_->get(metadata_file_path(ident, n)));
  if (auto err = utf8_error(bytes.view())) return fail(CoreError::catalog(*err));
  FX_ASSIGN_OR_RETURN(IcebergMetadata m, parse_metadata_json(bytes.view()));
  FX_TRY(check_loaded_metadata(m));
  return Loaded{std::move(m), n};
}

Result<IcebergMetadata> HadoopCatalog::load_current_metadata(const TableIdent& ident) const {
  FX_ASSIGN_OR_RETURN(Loaded l, load_versioned(ident));
  return std::move(l.metadata);
}

Status HadoopCatalog::write_next_version(const TableIdent& ident, IcebergMetadata& m,
                                         std::uint32_t loaded_version,
                                         std::int64_t loaded_updated_ms, TableLock& lock) const {
  FX_ASSIGN_OR_RETURN(std::uint32_t current, read_current_version(ident));
  if (current != loaded_version)
    return fail(CoreError::catalog(fmt::format(
        "table {}.{} moved from version {} to {} while its commit lock was held",
        ident.namespace_, ident.name, loaded_version, current)));

  if (loaded_version != 0) {
    Value::Object entry;
    entry.emplace("metadata-file", Value(metadata_file_path(ident, loaded_version)));
    entry.emplace("timestamp-ms", int_value(loaded_updated_ms));
    m.metadata_log.emplace_back(std::move(entry));
    if (m.metadata_log.size() > kMetadataLogMax)
      m.metadata_log.erase(m.metadata_log.begin(),
                           m.metadata_log.end() - static_cast<std::ptrdiff_t>(kMetadataLogMax));
  }
  FX_ASSIGN_OR_RETURN(std::string text, write_metadata_json(m));
  if (current != 0) FX_TRY(remove_unnamed_versions(ident, current, false));

  // The next free number: a version file that could not be removed is not
  // current, and is left alone rather than overwritten (the write is
  // create-only, so not even a writer that lost the lock replaces it).
  std::uint32_t next = current;
  std::string path;
  bool cleaned = current == 0;
  FX_TRY(lock.confirm(ident));
  for (;;) {
    if (next == UINT32_MAX)
      return fail(CoreError::catalog(fmt::format("table {}.{} has no version number left",
                                                 ident.namespace_, ident.name)));
    ++next;
    path = metadata_file_path(ident, next);
    FX_ASSIGN_OR_RETURN(bool created, store_->put_if_absent(path, store::Bytes::copy(text)));
    if (created) break;
    if (!cleaned) {
      // A version above the hint, left by a commit whose hint write failed:
      // those go, and the number is tried again. Only then is the directory
      // listed, which grows with every commit.
      cleaned = true;
      FX_TRY(remove_unnamed_versions(ident, current, true));
      --next;
      continue;
    }
    FX_LOG_WARN(kTarget, "fenwix: {} exists but is not current; skipping to the next version",
                path);
  }
  // A lost lock leaves the new file to the next holder's clean-up: another
  // commit may already be writing under this number.
  FX_TRY(lock.confirm(ident));
  Status hinted = store_->put(version_hint_path(ident), store::Bytes::copy(fmt::format("{}", next)));
  if (hinted) return hinted;
  // The hint write failed: a version above the hint would be shown by
  // readers that probe past it, so the file goes before the failure is
  // reported, unless the hint did move (a write that failed after landing).
  auto now_current = read_current_version(ident);
  if (now_current && *now_current == next) {
    FX_LOG_WARN(kTarget, "fenwix: version hint write reported {} but the hint names v{}",
                hinted.error().to_string(), next);
    return {};
  }
  if (now_current && lock.confirm(ident)) {
    if (auto del = store_->delete_(path); !del)
      FX_LOG_WARN(kTarget, "fenwix: could not remove {} after the failed hint write: {}", path,
                  del.error().to_string());
  }
  return hinted;
}

Status HadoopCatalog::remove_unnamed_versions(const TableIdent& ident, std::uint32_t current,
                                              bool versions) const {
  const std::string dir = fmt::format("{}/metadata/", table_location(ident));
  if (versions) {
    FX_ASSIGN_OR_RETURN(auto keys, store_->list(dir));
    for (const auto& k : keys) {
      auto v = version_of_file_name(k);
      if (!v || *v <= current) continue;
      FX_LOG_WARN(kTarget, "fenwix: removing {}: above the version hint ({}), never current", k,
                  current);
      FX_TRY(store_->delete_(k));
    }
    return {};
  }
  // Temporary files of writes that a crash interrupted; an hour is far
  // beyond any write in progress.
  for (const std::string& d : {dir, fmt::format("{}/data/", table_location(ident))}) {
    auto gone = store_->remove_stale_temp_files(d, std::chrono::hours(1));
    if (!gone)
      FX_LOG_WARN(kTarget, "fenwix: could not remove stale temporary files in {}: {}", d,
                  gone.error().to_string());
    else if (*gone > 0)
      FX_LOG_INFO(kTarget, "fenwix: removed {} stale temporary files in {}", *gone, d);
  }
  return {};
}

Status HadoopCatalog::create_table_with_metadata(const TableIdent& ident, IcebergMetadata m) const {
  FX_TRY(validate_ident(ident));
  return with_commit_lock<Status>(ident, [&](TableLock& lock) -> Status {
    FX_ASSIGN_OR_RETURN(std::uint32_t n, read_current_version(ident));
    if (n != 0)
      return fail(CoreError::catalog(
          fmt::format("table {}.{} already exists", ident.namespace_, ident.name)));
    m.location = table_location(ident);
    return write_next_version(ident, m, 0, 0, lock);
  });
}

Status HadoopCatalog::create_table(const TableIdent& ident, const CreateTableRequest& request) const {
  FX_TRY(validate_ident(ident));
  FX_ASSIGN_OR_RETURN(IcebergMetadata m,
                      new_table_metadata(table_location(ident), request.policy,
                                         request.format_version, request.partition_column_type,
                                         request.policy.partition_fields, request.columns));
  for (const auto& [k, v] : request.extra_properties) m.properties[k] = v;
  return create_table_with_metadata(ident, std::move(m));
}

Result<LoadedTable> HadoopCatalog::load_table(const TableIdent& ident) const {
  FX_ASSIGN_OR_RETURN(IcebergMetadata m, load_current_metadata(ident));
  return current_schema_and_spec(m);
}

Result<IcebergMetadata> HadoopCatalog::load_raw_metadata(const TableIdent& ident) const {
  return load_current_metadata(ident);
}

namespace {

// Snapshots by the metadata file they were read from (its path under the
// catalog's root and its exact bytes). A commit writes a new version file,
// and the manifest lists and manifests a metadata file names are written
// once under names of their own, so the same bytes at the same path list the
// same files: a hit skips the parse and the manifest reads, never a commit.
struct CachedSnapshot {
  std::string key;
  std::string metadata;
  TableSnapshot snapshot;
};
constexpr std::size_t kSnapshotCacheEntries = 16;

std::mutex& snapshot_cache_mutex() {
  static std::mutex* m = new std::mutex;  // never freed: used until exit
  return *m;
}
std::vector<CachedSnapshot>& snapshot_cache() {
  static auto* c = new std::vector<CachedSnapshot>;
  return *c;
}

}  // namespace

Result<TableSnapshot> HadoopCatalog::load_snapshot(const TableIdent& ident) const {
  FX_ASSIGN_OR_RETURN(std::uint32_t n, read_current_version(ident));
  if (n == 0) return fail(no_such_table(ident, table_location(ident)));
  const std::string path = metadata_file_path(ident, n);
  FX_ASSIGN_OR_RETURN(store::Bytes bytes, store_->get(path));
  const std::string key = root_ + '\n' + path;
  {
    std::lock_guard lock(snapshot_cache_mutex());
    auto& cache = snapshot_cache();
    for (std::size_t i = 0; i < cache.size(); ++i)
      if (cache[i].key == key && cache[i].metadata == bytes.view()) {
        // Most recent last, so the oldest goes first when the cache is full.
        std::rotate(cache.begin() + static_cast<std::ptrdiff_t>(i),
                    cache.begin() + static_cast<std::ptrdiff_t>(i) + 1, cache.end());
        return cache.back().snapshot;
      }
  }
  if (auto err = utf8_error(bytes.view())) return fail(CoreError::catalog(*err));
  FX_ASSIGN_OR_RETURN(IcebergMetadata m, parse_metadata_json(bytes.view()));
  FX_TRY(check_loaded_metadata(m));
  FX_ASSIGN_OR_RETURN(TableSnapshot out, snapshot_of_metadata(m, store_));
  // A failed read of the deletes is not kept: the next call tries again.
  if (out.equality_deletes) {
    std::lock_guard lock(snapshot_cache_mutex());
    auto& cache = snapshot_cache();
    std::erase_if(cache, [&](const CachedSnapshot& c) { return c.key == key; });
    if (cache.size() >= kSnapshotCacheEntries) cache.erase(cache.begin());
    cache.push_back({key, std::string(bytes.view()), out});
  }
  return out;
}

Result<std::vector<DataFileEntry>> HadoopCatalog::list_files(
    const TableIdent& ident, std::optional<std::int64_t> snapshot_id) const {
  FX_ASSIGN_OR_RETURN(IcebergMetadata m, load_current_metadata(ident));
  return list_data_files(snapshot_id, store_, m);
}

Result<std::vector<EqualityDeleteFile>> HadoopCatalog::list_equality_delete_files(
    const TableIdent& ident, std::optional<std::int64_t> snapshot_id) const {
  FX_ASSIGN_OR_RETURN(IcebergMetadata m, load_current_metadata(ident));
  return catalog::list_equality_delete_files(snapshot_id, store_, m);
}

Result<std::int64_t> HadoopCatalog::commit_snapshot(const TableIdent& ident,
                                                    SnapshotCommit&& commit) const {
  FX_TRY(validate_ident(ident));
  using Id = Result<std::int64_t>;
  return with_commit_lock<Id>(ident, [&](TableLock& lock) -> Id {
    FX_ASSIGN_OR_RETURN(Loaded l, load_versioned(ident));
    // A commit prepared on an older snapshot would undo what landed since
    // (Overwrite and Replace list the complete file set; a Delete was
    // decided against that snapshot). An Append only adds files, so it is
    // rebased onto the current snapshot instead.
    const std::optional<std::int64_t> current = current_snapshot_of(l.metadata);
    const bool check = commit.operation != SnapshotOperation::Append;
    if (check && commit.parent_snapshot_id != current)
      return fail(CoreError::catalog(fmt::format(
          "commit conflict on table {}.{}: the commit is based on snapshot {} but the current "
          "snapshot is {}",
          ident.namespace_, ident.name, id_text(commit.parent_snapshot_id), id_text(current))));
    const std::int64_t loaded_ms = l.metadata.last_updated_ms;
    FX_ASSIGN_OR_RETURN(CommitResult changes,
                        write_snapshot_files(std::move(commit), store_, table_location(ident),
                                             root_, l.metadata));
    const std::int64_t id = changes.snapshot.snapshot_id;
    apply_commit(l.metadata, std::move(changes));
    FX_TRY(write_next_version(ident, l.metadata, l.version, loaded_ms, lock));
    return id;
  });
}

Status HadoopCatalog::drop_table(const TableIdent& ident) const {
  // An absent table is left untouched (not even a lock file is made).
  FX_ASSIGN_OR_RETURN(std::uint32_t present, read_current_version(ident));
  if (present == 0) return {};
  return with_commit_lock<Status>(ident, [&](TableLock&) -> Status {
    FX_ASSIGN_OR_RETURN(std::uint32_t n, read_current_version(ident));
    if (n == 0) return {};
    // Every version goes, not only the current one: with the hint gone the
    // newest remaining version would be read as the table again. The older
    // ones first, so a drop cut short leaves the current version readable.
    FX_ASSIGN_OR_RETURN(auto keys,
                        store_->list(fmt::format("{}/metadata/", table_location(ident))));
    std::vector<std::pair<std::uint32_t, std::string>> versions;
    for (auto& k : keys)
      if (auto v = version_of_file_name(k); v && *v != n) versions.emplace_back(*v, std::move(k));
    std::sort(versions.begin(), versions.end());
    for (const auto& [v, k] : versions) FX_TRY(store_->delete_(k));
    const std::string meta = metadata_file_path(ident, n);
    FX_ASSIGN_OR_RETURN(bool meta_exists, store_->exists(meta));
    if (meta_exists) FX_TRY(store_->delete_(meta));
    const std::string hint = version_hint_path(ident);
    FX_ASSIGN_OR_RETURN(bool hint_exists, store_->exists(hint));
    if (hint_exists) FX_TRY(store_->delete_(hint));
    return {};
  });
}

Result<std::int32_t> HadoopCatalog::evolve_schema(const TableIdent& ident, SchemaChange&& change) const {
  FX_TRY(validate_ident(ident));
  using Evolved = Result<EvolvedSchema>;
  auto result = with_commit_lock<Evolved>(ident, [&](TableLock& lock) -> Evolved {
    FX_ASSIGN_OR_RETURN(Loaded l, load_versioned(ident));
    IcebergMetadata& m = l.metadata;
    FX_ASSIGN_OR_RETURN(EvolvedSchema ev, evolve_current_schema(m, change));
    const std::int64_t loaded_ms = m.last_updated_ms;
    m.schemas.push_back(ev.schema);
    m.current_schema_id = ev.schema_id;
    m.last_column_id = ev.last_column_id;
    m.last_updated_ms = now_ms();
    for (const auto& [k, v] : change.properties) m.properties[k] = v;
    FX_TRY(write_next_version(ident, m, l.version, loaded_ms, lock));
    FX_LOG_INFO(kTarget,
                "fenwix: schema evolved \u2014 table={}/{}, new schema-id={}, last-column-id={}",
                ident.namespace_, ident.name, ev.schema_id, ev.last_column_id);
    return ev;
  });
  if (!result) return fail(std::move(result).error());
  return result->schema_id;
}

}  // namespace fenwix::catalog
