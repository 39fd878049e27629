#include "fenwix/store/local_store.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <new>
#include <optional>
#include <random>
#include <variant>
#include <vector>

#include <dirent.h>
#include <fmt/format.h>

#include "common/utf8.h"

namespace fenwix::store {

namespace {

using core::IoError;

// Names of put's temporary files. A crash can leave one behind; list never
// reports them.
constexpr std::string_view kTempPrefix = ".fenwix-tmp-";

// ---- paths as components ----

struct Parts {
  bool absolute = false;
  std::vector<std::string> comps;
};

Parts split(std::string_view p) {
  Parts out;
  out.absolute = p.starts_with('/');
  std::size_t i = 0;
  while (i <= p.size()) {
    std::size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    if (j > i) out.comps.emplace_back(p.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

std::string join(const Parts& p) {
  std::string s = p.absolute ? "/" : "";
  for (std::size_t i = 0; i < p.comps.size(); ++i) {
    if (i) s += '/';
    s += p.comps[i];
  }
  return s;
}

// The text handed to system calls: an empty relative path is the working
// directory.
std::string sys_path(const Parts& p) {
  std::string s = join(p);
  return s.empty() ? std::string(".") : s;
}

Parts normalize(std::string_view path) {
  Parts in = split(path);
  Parts out;
  out.absolute = in.absolute;
  for (auto& c : in.comps) {
    if (c == ".") continue;
    if (c == "..") {
      if (!out.comps.empty() && out.comps.back() != "..") {
        out.comps.pop_back();
      } else if (!out.absolute) {
        // A relative root such as "../warehouse" must keep its "..": dropping
        // it would put the store in another directory.
        out.comps.push_back(c);
      }
      continue;
    }
    out.comps.push_back(c);
  }
  return out;
}

bool has_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

bool lstat_path(const Parts& p, struct stat* st) {
  std::string s = sys_path(p);
  if (has_nul(s)) return false;
  return ::lstat(s.c_str(), st) == 0;
}

bool normal_name(const std::string& c) { return c != "." && c != ".."; }

// Resolves the longest existing prefix of p with realpath and appends the
// missing names again. nullopt when nothing can be resolved.
std::optional<Parts> canonicalize_existing_prefix(Parts p) {
  std::vector<std::string> missing;
  for (;;) {
    struct stat st;
    if (lstat_path(p, &st)) {
      std::string s = sys_path(p);
      char* real = ::realpath(s.c_str(), nullptr);
      if (!real) return std::nullopt;
      Parts out = split(real);
      std::free(real);
      for (auto it = missing.rbegin(); it != missing.rend(); ++it) out.comps.push_back(*it);
      return out;
    }
    if (p.comps.empty() || !normal_name(p.comps.back())) return std::nullopt;
    missing.push_back(std::move(p.comps.back()));
    p.comps.pop_back();
  }
}

// Whole-component prefix test; an absolute path never starts with a
// relative one or the other way round.
bool starts_with(const Parts& a, const Parts& b) {
  if (a.absolute != b.absolute || b.comps.size() > a.comps.size()) return false;
  return std::equal(b.comps.begin(), b.comps.end(), a.comps.begin());
}

// ---- descriptors ----

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

CoreError io_err(int err) { return CoreError::io_errno(err); }
CoreError nul_err() {
  return CoreError::io(IoError{0, "file name contained an unexpected NUL byte"});
}
CoreError symlink_err(std::string_view key) {
  return CoreError::invalid_argument(
      fmt::format("symlinks are not allowed in LocalStore paths: {}", key));
}

bool is_missing(int err) { return err == ENOENT || err == ENOTDIR; }

// A vetted key: its canonical path, and the same path as the canonical root
// plus the components below it.
struct Resolved {
  std::string path;
  Parts root;
  std::vector<std::string> rel;
  std::string_view key;  // as the caller passed it, for messages
};

// Where a walk failed: errno, and whether the entry there is a symbolic link
// (a link swapped in after the key was vetted).
struct WalkError {
  int err = 0;
  bool symlink = false;
};

Result<Fd> open_root(const Parts& root, bool create) {
  std::string s = sys_path(root);
  if (has_nul(s)) return core::fail(nul_err());
  int fd = ::open(s.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT && create) {
    // The root is the creator's choice, so its own missing directories are
    // made by path; everything below it goes through descriptors.
    std::string cur = root.absolute ? "" : ".";
    for (auto& c : root.comps) {
      cur += "/" + c;
      if (::mkdir(cur.c_str(), 0777) != 0 && errno != EEXIST) return core::fail(io_err(errno));
    }
    fd = ::open(s.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  }
  if (fd < 0) return core::fail(io_err(errno));
  return Fd(fd);
}

// Opens directory `name` below `dir` without following a symbolic link.
std::expected<Fd, WalkError> open_dir_at(int dir, const std::string& name, bool create) {
  if (create && ::mkdirat(dir, name.c_str(), 0777) != 0 && errno != EEXIST)
    return std::unexpected(WalkError{errno});
  int fd = ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) return Fd(fd);
  WalkError e{errno};
  if (e.err == ELOOP || e.err == ENOTDIR) {
    struct stat st;
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
      e.symlink = true;
  }
  return std::unexpected(e);
}

// The directory holding the resolved entry, and the entry's name in it
// ("." for the root itself).
struct Parent {
  Fd dir;
  std::string name;
};

// Walks from the root to the entry's parent. Errors keep their errno so each
// operation can decide what a missing directory means for it.
std::expected<Parent, std::variant<CoreError, WalkError>> open_parent(const Resolved& r,
                                                                      bool create) {
  for (auto& c : r.rel)
    if (has_nul(c)) return std::unexpected(nul_err());
  auto root = open_root(r.root, create);
  if (!root) {
    const IoError* io = root.error().io_error();
    if (io && io->code != 0) return std::unexpected(WalkError{io->code});
    return std::unexpected(root.error());
  }
  Fd dir = std::move(*root);
  if (r.rel.empty()) return Parent{std::move(dir), "."};
  for (std::size_t i = 0; i + 1 < r.rel.size(); ++i) {
    auto next = open_dir_at(dir.get(), r.rel[i], create);
    if (!next) return std::unexpected(next.error());
    dir = std::move(*next);
  }
  return Parent{std::move(dir), r.rel.back()};
}

// The error of a failed walk for operations to which a missing directory is
// an I/O error.
CoreError walk_failure(const std::variant<CoreError, WalkError>& e, std::string_view key) {
  if (auto* c = std::get_if<CoreError>(&e)) return *c;
  auto& w = std::get<WalkError>(e);
  if (w.symlink) return symlink_err(key);
  return io_err(w.err);
}

// The walk to the parent of r's entry for operations to which a failed walk
// is an error of its own.
Result<Parent> parent_or_fail(const Resolved& r, bool create) {
  auto parent = open_parent(r, create);
  if (!parent) return core::fail(walk_failure(parent.error(), r.key));
  return std::move(*parent);
}

// Whether a failed walk means that no such entry can exist: a directory on
// the way is missing, or the key holds a NUL byte.
bool names_nothing(const std::variant<CoreError, WalkError>& e) {
  if (auto* w = std::get_if<WalkError>(&e); w && !w->symlink && is_missing(w->err)) return true;
  auto* c = std::get_if<CoreError>(&e);
  return c && c->io_error() && c->io_error()->code == 0;
}

Status write_all(int fd, const std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return core::fail(io_err(errno));
    }
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return {};
}

Result<Fd> open_file_at(const Parent& parent, int flags, std::string_view key) {
  int fd = ::openat(parent.dir.get(), parent.name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) {
    if (errno == ELOOP) return core::fail(symlink_err(key));
    return core::fail(io_err(errno));
  }
  return Fd(fd);
}

std::string temp_name() {
  static std::atomic<std::uint64_t> counter{0};
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return fmt::format("{}{}-{}-{:016x}", kTempPrefix, ::getpid(),
                     counter.fetch_add(1, std::memory_order_relaxed), rng());
}


}  // namespace

std::string normalize_lexically(std::string_view path) { return join(normalize(path)); }

LocalStore::LocalStore(std::string root) : root_(std::move(root)) {
  if (root_.starts_with("file://")) root_.erase(0, 7);
}

LocalStore::~LocalStore() {
  for (auto& [path, fd] : held_locks_) ::close(fd);
}

namespace {

Result<Resolved> resolve(const std::string& root, std::string_view key) {
  std::string_view text = key;
  if (text.starts_with("file://")) text.remove_prefix(7);
  for (auto& c : split(text).comps)
    if (c == "..")
      return core::fail(
          CoreError::invalid_argument(fmt::format("path traversal is not allowed: {}", key)));

  std::string candidate;
  if (text.starts_with('/')) {
    candidate = std::string(text);
  } else if (root.empty()) {
    candidate = std::string(text);
  } else {
    candidate = root + "/" + std::string(text);
  }
  Parts nroot = normalize(root);
  Parts ncand = normalize(candidate);
  Parts croot = canonicalize_existing_prefix(nroot).value_or(nroot);

  // Deepest existing entry of the candidate; only it is tested for being a
  // link, links above it are resolved by realpath below.
  Parts entry = ncand;
  std::vector<std::string> missing;
  for (;;) {
    struct stat st;
    if (lstat_path(entry, &st)) {
      if (S_ISLNK(st.st_mode)) return core::fail(symlink_err(key));
      break;
    }
    if (entry.comps.empty() || !normal_name(entry.comps.back())) break;
    missing.push_back(std::move(entry.comps.back()));
    entry.comps.pop_back();
  }
  Parts final_path;
  if (auto c = canonicalize_existing_prefix(entry)) {
    final_path = std::move(*c);
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) final_path.comps.push_back(*it);
  } else {
    final_path = ncand;
  }
  if (!starts_with(ncand, nroot) || !starts_with(final_path, croot))
    return core::fail(
        CoreError::invalid_argument(fmt::format("path escapes LocalStore root: {}", key)));

  Resolved r;
  r.path = join(final_path);
  r.rel.assign(final_path.comps.begin() + static_cast<std::ptrdiff_t>(croot.comps.size()),
               final_path.comps.end());
  r.root = std::move(croot);
  r.key = key;
  return r;
}

}  // namespace

Result<std::string> LocalStore::resolve_path(std::string_view key) const {
  FX_ASSIGN_OR_RETURN(Resolved r, resolve(root_, key));
  return r.path;
}

Status LocalStore::validate_key(std::string_view key) const {
  FX_TRY(resolve(root_, key));
  return {};
}

Result<bool> LocalStore::lock(std::string_view key) {
  FX_ASSIGN_OR_RETURN(Resolved r, resolve(root_, key));
  FX_ASSIGN_OR_RETURN(Parent parent, parent_or_fail(r, /*create=*/true));

  std::lock_guard lk(held_mu_);
  if (held_locks_.contains(r.path)) return false;
  FX_ASSIGN_OR_RETURN(Fd fd, open_file_at(parent, O_RDWR | O_CREAT, key));
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return false;  // the holder's line stays as it is
    return core::fail(io_err(errno));
  }
  while (::ftruncate(fd.get(), 0) != 0) {
    if (errno != EINTR) return core::fail(io_err(errno));
  }
  std::string line = fmt::format("pid={}\n", ::getpid());
  FX_TRY(write_all(fd.get(), reinterpret_cast<const std::uint8_t*>(line.data()), line.size()));
  auto [it, inserted] = held_locks_.try_emplace(r.path, fd.get());
  if (!inserted) {
    ::close(it->second);
    it->second = fd.get();
  }
  fd.release();
  return true;
}

Status LocalStore::unlock(std::string_view key) {
  FX_ASSIGN_OR_RETURN(Resolved r, resolve(root_, key));
  std::lock_guard lk(held_mu_);
  auto it = held_locks_.find(r.path);
  if (it == held_locks_.end()) return {};
  if (::flock(it->second, LOCK_UN) != 0) return core::fail(io_err(errno));
  ::close(it->second);
  held_locks_.erase(it);
  return {};
}

Result<bool> LocalStore::renew_lock(std::string_view key) {
  FX_ASSIGN_OR_RETURN(Resolved r, resolve(root_, key));
  std::lock_guard lk(held_mu_);
  return held_locks_.contains(r.path);
}

Result<Bytes> LocalStore::get(std::string_view key) {
  FX_ASSIGN_OR_RETURN(Resolved r, resolve(root_, key));
  FX_ASSIGN_OR_RETURN(Parent parent, parent_or_fail(r, false));
  FX_ASSIGN_OR_RETURN(Fd fd, open_file_at(parent, O_RDONLY, key));
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return core::fail(io_err(errno));
  std::vector<std::uint8_t> buf;
  std::size_t cap = st.st_size > 0 ? static_cast<std::size_t>(st.st_size) + 1 : 4096;
  try {
    buf.resize(cap);
  } catch (const std::bad_alloc&) {
    return core::fail(io_err(ENOMEM));
  }
  std::size_t len = 0;
  for (;;) {
    if (len == buf.size()) buf.resize(buf.size() * 2);
    ssize_t n = ::read(fd.get(), buf.data() + len, buf.size() - len);
    if (n < 0) {
      if (errno == EINTR) continue;
      return core::fail(io_err(errno));
    }
    if (n == 0) break;
    len += static_cast<std::size_t>(n);
  }
  buf.resize(len);
  return Bytes::from_vector(std::move(buf));
}

namespace {

// One mapping, unmapped when the last buffer viewing it goes.
struct Mapping {
  void* addr = nullptr;
  std::size_t len = 0;
  Mapping(void* a, std::size_t l) : addr(a), len(l) {}
  Mapping(const Mapping&) = delete;
  Mapping& operator=(const Mapping&) = delete;
  ~Mapping() { ::munmap(addr, len); }
};

// The open file of a range read, after the checks every range read makes
// (the range's order first, then the key, then the range against the size).
Result<Fd> open_for_range(const std::string& root, std::string_view key, std::uint64_t start,
                          std::uint64_t end) {
  if (end < start)
    return core::fail(
        CoreError::invalid_argument(fmt::format("invalid byte range: {}..{}", start, end)));
  FX_ASSIGN_OR_RETURN(Resolved r, resolve(root, key));
  FX_ASSIGN_OR_RETURN(Parent parent, parent_or_fail(r, false));
  FX_ASSIGN_OR_RETURN(Fd fd, open_file_at(parent, O_RDONLY, key));
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return core::fail(io_err(errno));
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (end > size)
    return core::fail(CoreError::invalid_argument(
        fmt::format("byte range {}..{} exceeds file size {}", start, end, size)));
  return fd;
}

}  // namespace

Result<std::optional<Bytes>> LocalStore::map_range(std::string_view key, std::uint64_t start,
                                                   std::uint64_t end) {
  FX_ASSIGN_OR_RETURN(Fd fd, open_for_range(root_, key, start, end));
  if (start == end) return std::optional<Bytes>(Bytes());
  static const std::uint64_t page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
  const std::uint64_t base = start - start % page;
  const std::uint64_t len = end - base;
  if (len > SIZE_MAX) return core::fail(io_err(ENOMEM));
  void* addr = ::mmap(nullptr, static_cast<std::size_t>(len), PROT_READ, MAP_PRIVATE, fd.get(),
                      static_cast<off_t>(base));
  if (addr == MAP_FAILED) return core::fail(io_err(errno));
  auto m = std::make_shared<const Mapping>(addr, static_cast<std::size_t>(len));
  const auto* data = static_cast<const std::uint8_t*>(addr) + (start - base);
  return std::optional<Bytes>(Bytes(std::move(m), data, static_cast<std::size_t>(end - start)));
}

Result<Bytes> LocalStore::get_range(std::string_view key, std::uint64_t start,
                                    std::uint64_t end) {
  FX_ASSIGN_OR_RETURN(Fd fd, open_for_range(root_, key, start, end));
  if (end - start > kMaxRangeBytes)
    return core::fail(CoreError::invalid_argument(
        fmt::format("byte range exceeds the {} byte limit", kMaxRangeBytes)));
  if (start == end) return Bytes();
  std::vector<std::uint8_t> buf;
  try {
    buf.resize(end - start);
  } catch (const std::bad_alloc&) {
    return core::fail(CoreError::invalid_argument("byte range is too large to allocate"));
  }
  std::size_t got = 0;
  while (got < buf.size()) {
    ssize_t n = ::pread(fd.get(), buf.data() + got, buf.size() - got,
                        static_cast<off_t>(start + got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return core::fail(io_err(errno));
    }
    if (n == 0)  // the file shrank under us
      return core::fail(CoreError::io(IoError{0, "failed to fill whole buffer"}));
    got += static_cast<std::size_t>(n);
  }
  return Bytes::from_vector(std::move(buf));
}

namespace {

// Writes `data` to a new temporary file in `dir` and flushes it; answers its
// name. The file is removed again on failure.
Result<std::string> write_temp_file(int dir, const Bytes& data) {
  std::string tmp = temp_name();
  int raw = ::openat(dir, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (raw < 0) return core::fail(io_err(errno));
  Fd fd(raw);
  auto fail_and_clean = [&](CoreError e) -> Result<std::string> {
    fd.reset();
    ::unlinkat(dir, tmp.c_str(), 0);
    return core::fail(std::move(e));
  };
  if (auto w = write_all(fd.get(), data.data(), data.size()); !w)
    return fail_and_clean(std::move(w).error());
  if (::fsync(fd.get()) != 0) return fail_and_clean(io_err(errno));
  if (::close(fd.release()) != 0) return fail_and_clean(io_err(errno));
  return tmp;
}

}  // namespace

namespace {

// A temporary file in the target's directory; renamed over the target on
// commit, removed when the stream goes without one.
class LocalPut final : public PutStream {
 public:
  LocalPut(Parent parent, std::string tmp, Fd fd)
      : parent_(std::move(parent)), tmp_(std::move(tmp)), fd_(std::move(fd)) {}
  ~LocalPut() override {
    if (!tmp_.empty()) {
      fd_.reset();
      ::unlinkat(parent_.dir.get(), tmp_.c_str(), 0);
    }
  }

  Status write(std::span<const std::uint8_t> bytes) override {
    if (tmp_.empty() || failed_) return ended();
    if (auto w = write_all(fd_.get(), bytes.data(), bytes.size()); !w) {
      failed_ = true;
      return w;
    }
    written_ += bytes.size();
    return {};
  }

  Status patch(std::uint64_t offset, std::span<const std::uint8_t> bytes) override {
    if (tmp_.empty() || failed_) return ended();
    if (offset > written_ || bytes.size() > written_ - offset) {
      failed_ = true;
      return core::fail(CoreError::invalid_argument(fmt::format(
          "a patch of {} bytes at {} reaches past the {} bytes written", bytes.size(), offset, written_)));
    }
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::pwrite(fd_.get(), bytes.data() + done, bytes.size() - done,
                                 static_cast<off_t>(offset + done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        failed_ = true;
        return core::fail(io_err(n < 0 ? errno : EIO));
      }
      done += static_cast<std::size_t>(n);
    }
    return {};
  }

  Status commit() override {
    if (tmp_.empty() || failed_) return ended();
    failed_ = true;  // whatever happens below, the stream is done
    const int dir = parent_.dir.get();
    if (::fsync(fd_.get()) != 0) return core::fail(io_err(errno));
    if (::close(fd_.release()) != 0) return core::fail(io_err(errno));
    if (::renameat(dir, tmp_.c_str(), dir, parent_.name.c_str()) != 0) return core::fail(io_err(errno));
    tmp_.clear();
    if (::fsync(dir) != 0) return core::fail(io_err(errno));
    return {};
  }

 private:
  static Status ended() {
    return core::fail(
        CoreError::invalid_argument("the streamed write has ended (a write or the commit failed or was made)"));
  }

  Parent parent_;
  std::string tmp_;
  Fd fd_;
  bool failed_ = false;
  std::uint64_t written_ = 0;
};

}  // namespace

Result<std::unique_ptr<PutStream>> LocalStore::put_stream(std::string_view key) {
  FX_ASSIGN_OR_RETURN(Resolved r, resolve(root_, key));
  FX_ASSIGN_OR_RETURN(Parent parent, parent_or_fail(r, /*create=*/true));
  std::string tmp = temp_name();
  const int raw = ::openat(parent.dir.get(), tmp.c_str(),
                           O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (raw < 0) return core::fail(io_err(errno));
  return std::unique_ptr<PutStream>(std::make_unique<LocalPut>(std::move(parent), std::move(tmp), Fd(raw)));
}

Status LocalStore::put(std::string_view key, Bytes data) {
  // A new file beside the target renamed over it, so a reader sees the old
  // or the new bytes and a crash leaves the old file: the streamed write's
  // own commit.
  FX_ASSIGN_OR_RETURN(std::unique_ptr<PutStream> stream, put_stream(key));
  FX_TRY(stream->write(std::span<const std::uint8_t>(data.data(), data.size())));
  return stream->commit();
}

Result<bool> LocalStore::put_if_absent(std::string_view key, Bytes data) {
  FX_ASSIGN_OR_RETURN(Resolved r, resolve(root_, key));
  FX_ASSIGN_OR_RETURN(Parent parent, parent_or_fail(r, /*create=*/true));
  int dir = parent.dir.get();

  // A hard link to a complete temporary file: link() refuses an existing
  // name (a file, a link, anything), so the test and the creation are one
  // step, and readers never see a partly written object.
  FX_ASSIGN_OR_RETURN(std::string tmp, write_temp_file(dir, data));
  const int linked = ::linkat(dir, tmp.c_str(), dir, parent.name.c_str(), 0);
  const int err = errno;
  ::unlinkat(dir, tmp.c_str(), 0);
  if (linked != 0) {
    if (err == EEXIST) return false;
    return core::fail(io_err(err));
  }
  if (::fsync(dir) != 0) return core::fail(io_err(errno));
  return true;
}

namespace {

// The directory a listing prefix names, or none when there is nothing there.
Result<std::optional<Fd>> open_prefix_dir(const Resolved& r, std::string_view prefix) {
  auto parent = open_parent(r, false);
  if (!parent) {
    if (names_nothing(parent.error())) return std::optional<Fd>();
    return core::fail(walk_failure(parent.error(), prefix));
  }
  if (parent->name == ".") return std::optional<Fd>(std::move(parent->dir));
  auto d = open_dir_at(parent->dir.get(), parent->name, false);
  if (!d) {
    auto& w = d.error();
    if (w.symlink) return core::fail(symlink_err(prefix));
    if (w.err == ENOENT) return std::optional<Fd>();
    if (w.err == ENOTDIR) {
      struct stat st;
      // The prefix names something that is not a directory: an error, not
      // an empty listing.
      if (::fstatat(parent->dir.get(), parent->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
        return core::fail(io_err(ENOTDIR));
      return std::optional<Fd>();
    }
    return core::fail(io_err(w.err));
  }
  return std::optional<Fd>(std::move(*d));
}

// A directory stream on a duplicate of `fd`, so that closedir leaves `fd`
// open for the *at calls that go with the walk.
Result<DIR*> open_dir_stream(int fd) {
  int dfd = ::dup(fd);
  if (dfd < 0) return core::fail(io_err(errno));
  DIR* ds = ::fdopendir(dfd);
  if (!ds) {
    int err = errno;
    ::close(dfd);
    return core::fail(io_err(err));
  }
  return ds;
}

}  // namespace

Result<std::size_t> LocalStore::remove_stale_temp_files(std::string_view prefix,
                                                        std::chrono::seconds min_age) {
  FX_ASSIGN_OR_RETURN(Resolved r, resolve(root_, prefix));
  FX_ASSIGN_OR_RETURN(std::optional<Fd> dir, open_prefix_dir(r, prefix));
  if (!dir) return std::size_t{0};
  FX_ASSIGN_OR_RETURN(DIR* ds, open_dir_stream(dir->get()));
  const auto cutoff = std::chrono::system_clock::now() - min_age;
  std::vector<std::string> stale;
  while (struct dirent* ent = ::readdir(ds)) {
    std::string_view name(ent->d_name);
    if (!name.starts_with(kTempPrefix)) continue;
    struct stat st;
    if (::fstatat(dir->get(), ent->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
      continue;
    const auto mtime = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    if (mtime < cutoff) stale.emplace_back(name);
  }
  ::closedir(ds);
  std::size_t removed = 0;
  for (const auto& name : stale)
    if (::unlinkat(dir->get(), name.c_str(), 0) == 0) ++removed;
  return removed;
}

Result<std::vector<std::string>> LocalStore::list(std::string_view prefix) {
  FX_ASSIGN_OR_RETURN(Resolved r, resolve(root_, prefix));
  std::vector<std::string> keys;
  FX_ASSIGN_OR_RETURN(std::optional<Fd> opened, open_prefix_dir(r, prefix));
  if (!opened) return keys;
  Fd dir = std::move(*opened);

  FX_ASSIGN_OR_RETURN(DIR* ds, open_dir_stream(dir.get()));
  std::string base;
  for (auto& c : r.rel) base += c + "/";
  for (;;) {
    errno = 0;
    struct dirent* ent = ::readdir(ds);
    if (!ent) {
      int err = errno;
      ::closedir(ds);
      if (err != 0) return core::fail(io_err(err));
      break;
    }
    std::string_view name(ent->d_name);
    if (name == "." || name == ".." || name.starts_with(kTempPrefix)) continue;
    struct stat st;
    if (::fstatat(dir.get(), ent->d_name, &st, 0) != 0) {
      int err = errno;
      if (err == ENOENT) continue;  // removed meanwhile, or a dangling link
      ::closedir(ds);
      return core::fail(io_err(err));
    }
    if (!S_ISREG(st.st_mode)) continue;
    keys.push_back(common::utf8::lossy(base + std::string(name)));
  }
  std::sort(keys.begin(), keys.end());
  return keys;
}

Result<std::uint64_t> LocalStore::size(std::string_view key) {
  FX_ASSIGN_OR_RETURN(Resolved r, resolve(root_, key));
  FX_ASSIGN_OR_RETURN(Parent parent, parent_or_fail(r, false));
  struct stat st;
  if (::fstatat(parent.dir.get(), parent.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return core::fail(io_err(errno));
  if (S_ISLNK(st.st_mode)) return core::fail(symlink_err(key));
  return static_cast<std::uint64_t>(st.st_size);
}

Result<bool> LocalStore::exists(std::string_view key) {
  FX_ASSIGN_OR_RETURN(Resolved r, resolve(root_, key));
  auto parent = open_parent(r, false);
  if (!parent) {
    if (names_nothing(parent.error())) return false;
    return core::fail(walk_failure(parent.error(), key));
  }
  struct stat st;
  if (::fstatat(parent->dir.get(), parent->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (is_missing(errno)) return false;
    return core::fail(io_err(errno));
  }
  if (S_ISLNK(st.st_mode)) return core::fail(symlink_err(key));
  return true;
}

Status LocalStore::delete_(std::string_view key) {
  FX_ASSIGN_OR_RETURN(Resolved r, resolve(root_, key));
  FX_ASSIGN_OR_RETURN(Parent parent, parent_or_fail(r, false));
  if (::unlinkat(parent.dir.get(), parent.name.c_str(), 0) != 0)
    return core::fail(io_err(errno));
  return {};
}

}  // namespace fenwix::store
