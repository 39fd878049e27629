#include "fenwix/index/mmap_loader.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/log.h"
#include "fenwix/index/hnsw_snapshot.h"

namespace fenwix::index {

namespace {

constexpr const char* kTarget = "fenwix_index::mmap_loader";

std::string os_error(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }

const char* temp_dir() {
  const char* d = std::getenv("TMPDIR");
  return d && *d ? d : "/tmp";
}

// An unnamed file in the temporary directory: O_TMPFILE where the file
// system has it, else a name that is removed before anything is written.
int open_anonymous(int* err) {
  const char* dir = temp_dir();
  int fd = ::open(dir, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) return fd;
  std::string path = fmt::format("{}/fenwix-hnsw-XXXXXX", dir);
  fd = ::mkostemp(path.data(), O_CLOEXEC);  // mode 0600
  if (fd < 0) {
    *err = errno;
    return -1;
  }
  ::unlink(path.c_str());
  return fd;
}

struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

Result<HnswIndex> load_hnsw_mmap(std::span<const std::uint8_t> blob) {
  const std::size_t b = blob.size();
  FX_LOG_DEBUG(kTarget, "fenwix: loading HNSW index via mmap ({} bytes)", b);
  int err = 0;
  Fd file{open_anonymous(&err)};
  if (file.fd < 0)
    return core::fail(CoreError::store(
        fmt::format("failed to create tempfile for HNSW mmap: {}", os_error(err))));

  std::size_t done = 0;
  while (done < b) {
    const ssize_t w = ::write(file.fd, blob.data() + done, b - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      const std::string why = w == 0 ? "failed to write whole buffer" : os_error(errno);
      return core::fail(
          CoreError::store(fmt::format("failed to write {} bytes to HNSW tempfile: {}", b, why)));
    }
    done += static_cast<std::size_t>(w);
  }

  struct stat st {};
  if (::fstat(file.fd, &st) != 0)
    return core::fail(CoreError::store(
        fmt::format("mmap failed for HNSW tempfile ({} bytes): {}", b, os_error(errno))));
  if (st.st_size < 0)
    return core::fail(CoreError::store(
        fmt::format("mmap failed for HNSW tempfile ({} bytes): file length out of range", b)));
  const std::size_t len = static_cast<std::size_t>(st.st_size);
  void* map = ::mmap(nullptr, len == 0 ? 1 : len, PROT_READ, MAP_SHARED, file.fd, 0);
  if (map == MAP_FAILED)
    return core::fail(CoreError::store(
        fmt::format("mmap failed for HNSW tempfile ({} bytes): {}", b, os_error(errno))));

  auto decoded =
      deserialize_hnsw_snapshot({static_cast<const std::uint8_t*>(map), len});
  ::munmap(map, len == 0 ? 1 : len);
  if (decoded)
    FX_LOG_DEBUG(kTarget, "fenwix: HNSW index loaded \xe2\x80\x94 {} nodes via mmap", decoded->size());
  return decoded;
}

}  // namespace fenwix::index
