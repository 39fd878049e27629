// LocalStore: the Store over one directory of the local file system (its
// root). Keys become paths under the root; each key is vetted before any file
// is touched so that no key reaches outside the root, through "..", an
// absolute path or a symbolic link:
// - "file://" in front of a key is removed; any ".." component is refused
//   ("path traversal is not allowed: {key}") without touching the disk;
// - the key's deepest existing entry must not be a symbolic link ("symlinks
//   are not allowed in LocalStore paths: {key}"); links further up are
//   resolved, and the resolved path must lie inside the canonical root
//   (whole components: /data/tables2 is not inside /data/tables), else
//   "path escapes LocalStore root: {key}". All three are InvalidArgument and
//   carry the key exactly as given.
// - the file itself is then reached from a descriptor of the root, one
//   component at a time without following symbolic links, so a link swapped
//   in between the check and the use is refused rather than followed.
//
// Data operations: get reads the whole file; get_range reads at most
// 268435456 bytes per call; put writes a temporary file beside the target,
// flushes it, renames it over the target and flushes the directory (readers
// see the old or the new file; a crash leaves the old one); put_if_absent
// writes the temporary file and hard-links it to the target, which link()
// refuses when any entry has that name. The temporary
// files are named ".fenwix-tmp-*"; list never reports them (one may outlive
// a crash). list answers the regular files directly inside one directory;
// exists and list answer false/empty only when the entry is missing, other
// failures are Io.
//
// Locks: a lock file per key, held with flock(LOCK_EX | LOCK_NB) on an open
// descriptor; while held it contains "pid={pid}\n". The file is created when
// missing and left in place on unlock. Held locks are remembered per store
// (keyed by resolved path, so every spelling of a key meets the same entry);
// dropping the store closes them, which releases them. There are no leases:
// lock_with_lease gives token 0 and lease_is_held answers from the held-locks
// table.
//
// All operations run on the calling thread and may block on disk I/O.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "fenwix/store/store.h"

namespace fenwix::store {

class LocalStore final : public Store {
 public:
  // `root` is kept as given, except that one leading "file://" is removed. It
  // may be relative (to the working directory at the time of each
  // operation); it is not tested, created or resolved here.
  explicit LocalStore(std::string root);
  ~LocalStore() override;

  LocalStore(const LocalStore&) = delete;
  LocalStore& operator=(const LocalStore&) = delete;

  const std::string& root() const { return root_; }

  // Key (or prefix) to its canonical path, or the InvalidArgument above.
  Result<std::string> resolve_path(std::string_view key) const;

  Status validate_key(std::string_view key) const override;
  Result<bool> lock(std::string_view key) override;
  Status unlock(std::string_view key) override;
  Result<bool> renew_lock(std::string_view key) override;
  Result<Bytes> get(std::string_view key) override;
  Result<Bytes> get_range(std::string_view key, std::uint64_t start,
                          std::uint64_t end) override;
  Status put(std::string_view key, Bytes data) override;
  Result<bool> put_if_absent(std::string_view key, Bytes data) override;
  // A temporary file beside the target, written as the bytes come, flushed
  // and renamed over the target on commit (as put()).
  Result<std::unique_ptr<PutStream>> put_stream(std::string_view key) override;
  // A private read-only mapping of the range (the file's descriptor is
  // closed at once); an empty range maps nothing and gives an empty buffer.
  Result<std::optional<Bytes>> map_range(std::string_view key, std::uint64_t start,
                                         std::uint64_t end) override;
  Result<std::vector<std::string>> list(std::string_view prefix) override;
  Result<std::uint64_t> size(std::string_view key) override;
  Result<bool> exists(std::string_view key) override;
  Status delete_(std::string_view key) override;
  Result<std::size_t> remove_stale_temp_files(std::string_view prefix,
                                              std::chrono::seconds min_age) override;

  // Largest range get_range reads in one call.
  static constexpr std::uint64_t kMaxRangeBytes = 268435456;

 private:
  std::string root_;
  std::mutex held_mu_;
  std::unordered_map<std::string, int> held_locks_;  // resolved path -> fd
};

// Lexical normalisation: drops "." components and empty ones, lets ".."
// remove the last gathered component (the root "/" stays; a relative path
// keeps a leading ".." it cannot remove). No file-system call.
std::string normalize_lexically(std::string_view path);

}  // namespace fenwix::store
