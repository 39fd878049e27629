// The local disk cache of whole index sections of data files that live on
// an object store, searched from memory maps so that the operating system's
// page cache keeps what fits in memory.
//
// - Where: "fenwix/index-sections" under the system's cache directory
//   ($XDG_CACHE_HOME when it is an absolute path, else $HOME/.cache); no
//   such directory turns the cache off.
// - Budget: FENWIX_DISK_CACHE_BYTES (decimal bytes; default 4 GiB; 0 turns
//   the cache off). When the folder passes the budget the least recently
//   used entries go until it fits: at once for what this process stores,
//   within about a second for what other processes store. An entry in use
//   stays readable by whoever mapped it, since removal only unlinks its name.
// - Several processes may share the folder: an entry is written to a
//   temporary file beside it and renamed into place, so nobody sees a partial
//   entry; two writers of one entry race harmlessly (both write the same
//   bytes). Every entry is checked when opened: its header must name exactly
//   the key asked for and a CRC-32 must match its bytes; a damaged or foreign
//   entry is removed and counts as a miss.
// - Entry names are hexadecimal hashes of the key, so no location (whatever
//   it contains) can name a path outside the folder.
//
// Thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "fenwix/query/search/search.h"
#include "fenwix/store/bytes.h"

namespace fenwix::query::search {

// What an entry holds: bytes [start, end) of the data file at `location`
// whose size is `file_size` (committed data files never change, so this
// names their bytes for good).
struct DiskCacheKey {
  std::string location;
  std::uint64_t file_size = 0;
  std::uint64_t start = 0;
  std::uint64_t end = 0;
};

// The entry's bytes as a read-only memory map, or nothing (not cached,
// damaged, or the cache is off). A hit marks the entry as recently used.
std::optional<store::Bytes> disk_cache_get(const DiskCacheKey& key);

// Stores `bytes` as the entry of `key` and evicts past the budget; answers
// the stored entry mapped, or nothing when it could not be stored (cache
// off, an entry larger than the budget, a disk error: all only logged).
std::optional<store::Bytes> disk_cache_put(const DiskCacheKey& key, const store::Bytes& bytes);

// The folder and budget (read from the environment on first use) are set
// through search.h.

}  // namespace fenwix::query::search
