#include "disk_cache.h"

#include "common/byte_count.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <random>
#include <vector>

#include <fmt/format.h>

#include "common/crc32.h"
#include "common/log.h"

namespace fenwix::query::search {
namespace {

namespace fs = std::filesystem;

constexpr char kTarget[] = "fenwix_query::scanner";
constexpr std::uint64_t kDefaultBudget = std::uint64_t{4} << 30;
constexpr char kMagic[8] = {'F', 'N', 'W', 'X', 'D', 'S', 'K', '1'};
constexpr char kSuffix[] = ".section";
// Header: magic, u64 payload length, u32 CRC-32 of the payload, u32 key
// length, the key text, zero padding. The payload starts at an offset that
// is 3 modulo 4: an HNSW section's vectors begin 1 modulo 4 bytes into it,
// so they land on a 4-byte boundary of the mapping.
constexpr std::size_t kFixedHeader = 8 + 8 + 4 + 4;

std::size_t payload_offset(std::size_t key_len) {
  std::size_t at = kFixedHeader + key_len;
  while (at % 4 != 3) ++at;
  return at;
}

std::string key_text(const DiskCacheKey& k) {
  return fmt::format("{}\n{}\n{}\n{}", k.file_size, k.start, k.end, k.location);
}

std::uint64_t fnv1a(std::string_view s, std::uint64_t h) {
  for (unsigned char c : s) {
    h ^= c;
    h *= 0x100000001b3ull;
  }
  return h;
}

// Only hexadecimal digits: the name cannot leave the folder.
std::string entry_name(std::string_view key) {
  return fmt::format("{:016x}{:016x}{}", fnv1a(key, 0xcbf29ce484222325ull),
                     fnv1a(key, 0x84222325cbf29ce4ull), kSuffix);
}

std::optional<std::uint64_t> budget_from_env() {
  const char* v = std::getenv("FENWIX_DISK_CACHE_BYTES");
  if (!v || !*v) return kDefaultBudget;
  const auto n = common::parse_byte_count(v);
  if (!n)
    FX_LOG_WARN(kTarget, "fenwix: FENWIX_DISK_CACHE_BYTES '{}' is not a byte count; using {}", v,
                kDefaultBudget);
  return n.value_or(kDefaultBudget);
}

std::optional<std::string> dir_from_env() {
  const char* xdg = std::getenv("XDG_CACHE_HOME");
  if (xdg && xdg[0] == '/') return fmt::format("{}/fenwix/index-sections", xdg);
  const char* home = std::getenv("HOME");
  if (home && home[0] == '/') return fmt::format("{}/.cache/fenwix/index-sections", home);
  return std::nullopt;
}

// The folder is scanned (every entry's size and last use) at most about once
// a second while it fits: scanning it after every store made a cold search
// of n files cost O(n^2) file-system calls under one lock. Between scans the
// process adds what it stored to the size the last scan found, and scans at
// once when that passes the budget; other processes' entries are seen at the
// next scan.
constexpr auto kRescanEvery = std::chrono::seconds(1);

struct State {
  std::mutex mu;  // the settings and the size accounting of this process
  std::optional<std::string> dir = dir_from_env();
  std::uint64_t budget = budget_from_env().value_or(kDefaultBudget);
  bool scanned = false;
  std::uint64_t bytes = 0;  // of the folder's entries, as last scanned plus stored since
  std::chrono::steady_clock::time_point scanned_at;
};

State& state() {
  static State* s = new State;  // lives to the end of the process
  return *s;
}

struct Mapping {
  void* addr;
  std::size_t len;
  Mapping(void* a, std::size_t l) : addr(a), len(l) {}
  Mapping(const Mapping&) = delete;
  Mapping& operator=(const Mapping&) = delete;
  ~Mapping() { ::munmap(addr, len); }
};

// The payload of the entry file at `path` when it holds exactly `key`.
std::optional<store::Bytes> open_entry(const std::string& path, std::string_view key) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  struct stat st;
  const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  const auto size = regular ? static_cast<std::uint64_t>(st.st_size) : 0;
  const std::size_t at = payload_offset(key.size());
  if (!regular || size <= at) {
    ::close(fd);
    return std::nullopt;
  }
  void* addr = ::mmap(nullptr, static_cast<std::size_t>(size), PROT_READ, MAP_PRIVATE, fd, 0);
  ::close(fd);
  if (addr == MAP_FAILED) return std::nullopt;
  auto m = std::make_shared<const Mapping>(addr, static_cast<std::size_t>(size));
  const auto* p = static_cast<const std::uint8_t*>(addr);
  std::uint64_t payload_len = 0;
  std::uint32_t crc = 0, key_len = 0;
  std::memcpy(&payload_len, p + 8, 8);
  std::memcpy(&crc, p + 16, 4);
  std::memcpy(&key_len, p + 20, 4);
  if (std::memcmp(p, kMagic, 8) != 0 || key_len != key.size() ||
      std::memcmp(p + kFixedHeader, key.data(), key.size()) != 0 || payload_len != size - at)
    return std::nullopt;
  std::span<const std::uint8_t> payload(p + at, static_cast<std::size_t>(payload_len));
  if (common::crc32(payload) != crc) return std::nullopt;
  return store::Bytes(std::move(m), payload.data(), payload.size());
}

// Removes the oldest entries (by last use) until the rest fit the budget,
// and temporary files a crash left behind; answers the bytes that remain.
std::uint64_t evict(const std::string& dir, std::uint64_t budget) {
  struct Item {
    fs::path path;
    std::uint64_t size;
    fs::file_time_type used;
  };
  std::vector<Item> items;
  std::uint64_t total = 0;
  std::error_code ec;
  const auto now = fs::file_time_type::clock::now();
  for (const auto& de : fs::directory_iterator(dir, ec)) {
    std::error_code e2;
    if (!de.is_regular_file(e2)) continue;
    const auto name = de.path().filename().string();
    const auto used = de.last_write_time(e2);
    if (e2) continue;
    if (name.starts_with(".tmp-")) {
      if (now - used > std::chrono::hours(1)) fs::remove(de.path(), e2);
      continue;
    }
    if (!name.ends_with(kSuffix)) continue;
    const auto size = de.file_size(e2);
    if (e2) continue;
    items.push_back({de.path(), size, used});
    total += size;
  }
  if (total <= budget) return total;
  std::sort(items.begin(), items.end(), [](const Item& a, const Item& b) { return a.used < b.used; });
  for (const auto& it : items) {
    if (total <= budget) break;
    std::error_code e2;
    if (fs::remove(it.path, e2)) total -= it.size;
  }
  return total;
}

}  // namespace

std::optional<std::string> disk_cache_dir() {
  auto& s = state();
  std::lock_guard lk(s.mu);
  return s.dir;
}

std::uint64_t disk_cache_budget() {
  auto& s = state();
  std::lock_guard lk(s.mu);
  return s.budget;
}

void set_disk_cache(std::optional<std::string> dir, std::uint64_t budget) {
  auto& s = state();
  std::lock_guard lk(s.mu);
  s.dir = std::move(dir);
  s.budget = budget;
  s.scanned = false;
}

std::optional<store::Bytes> disk_cache_get(const DiskCacheKey& key) {
  const auto dir = disk_cache_dir();
  if (!dir || disk_cache_budget() == 0) return std::nullopt;
  const std::string text = key_text(key);
  const std::string path = fmt::format("{}/{}", *dir, entry_name(text));
  auto bytes = open_entry(path, text);
  if (!bytes) {
    // Damaged, foreign or of another key with the same name: it goes, and
    // the caller reads the bytes again.
    std::error_code ec;
    if (fs::exists(path, ec)) {
      FX_LOG_DEBUG(kTarget, "fenwix: disk cache entry {} does not hold {}; removing it", path,
                   key.location);
      fs::remove(path, ec);
    }
    return std::nullopt;
  }
  ::utimensat(AT_FDCWD, path.c_str(), nullptr, 0);  // the last use orders eviction
  return bytes;
}

std::optional<store::Bytes> disk_cache_put(const DiskCacheKey& key, const store::Bytes& bytes) {
  auto& s = state();
  std::optional<std::string> dir;
  std::uint64_t budget = 0;
  {
    std::lock_guard lk(s.mu);
    dir = s.dir;
    budget = s.budget;
  }
  if (!dir || budget == 0) return std::nullopt;
  const std::string text = key_text(key);
  const std::size_t at = payload_offset(text.size());
  if (at + bytes.size() > budget) return std::nullopt;

  std::vector<std::uint8_t> head(at, 0);
  std::memcpy(head.data(), kMagic, 8);
  const std::uint64_t payload_len = bytes.size();
  const std::uint32_t crc = common::crc32(bytes.span());
  const auto key_len = static_cast<std::uint32_t>(text.size());
  std::memcpy(head.data() + 8, &payload_len, 8);
  std::memcpy(head.data() + 16, &crc, 4);
  std::memcpy(head.data() + 20, &key_len, 4);
  std::memcpy(head.data() + kFixedHeader, text.data(), text.size());

  thread_local std::mt19937_64 rng{std::random_device{}()};
  const std::string name = entry_name(text);
  const std::string tmp = fmt::format("{}/.tmp-{:016x}", *dir, rng());
  const std::string path = fmt::format("{}/{}", *dir, name);
  auto create = [&] { return ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600); };
  int fd = create();
  if (fd < 0 && errno == ENOENT) {
    // The folder is made when first needed (and again if it was removed).
    std::error_code ec;
    fs::create_directories(*dir, ec);
    if (ec) {
      FX_LOG_DEBUG(kTarget, "fenwix: disk cache folder {} cannot be made: {}", *dir, ec.message());
      return std::nullopt;
    }
    fd = create();
  }
  if (fd < 0) {
    FX_LOG_DEBUG(kTarget, "fenwix: disk cache entry {} cannot be written: {}", tmp, std::strerror(errno));
    return std::nullopt;
  }
  auto write_all = [&](const std::uint8_t* p, std::size_t n) {
    while (n > 0) {
      const ssize_t w = ::write(fd, p, n);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return false;
      p += w;
      n -= static_cast<std::size_t>(w);
    }
    return true;
  };
  const bool written = write_all(head.data(), head.size()) && write_all(bytes.data(), bytes.size());
  const bool closed = ::close(fd) == 0;
  if (!written || !closed || ::rename(tmp.c_str(), path.c_str()) != 0) {
    FX_LOG_DEBUG(kTarget, "fenwix: disk cache entry {} cannot be written: {}", path, std::strerror(errno));
    ::unlink(tmp.c_str());
    return std::nullopt;
  }
  {
    std::lock_guard lk(s.mu);
    // The settings may have changed meanwhile: the accounting follows them.
    if (s.dir == dir && s.budget == budget) {
      const auto now = std::chrono::steady_clock::now();
      s.bytes += at + bytes.size();
      if (!s.scanned || s.bytes > budget || now - s.scanned_at >= kRescanEvery) {
        s.bytes = evict(*dir, budget);
        s.scanned = true;
        s.scanned_at = now;
      }
    }
  }
  return open_entry(path, text);
}

}  // namespace fenwix::query::search
