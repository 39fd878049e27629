// Store: the one way any layer reads and writes table files. Two
// implementations: LocalStore (a directory on the local file system,
// local_store.h) and the object-store backend (S3, GCS, Azure). store_from_url
// (from_url.h) picks one from a location.
//
// Contract for every implementation and every caller:
// - A store is held through std::shared_ptr<Store> by everyone that uses it
//   (catalog, table writer, background jobs) and lives until the last holder
//   lets go. Every operation is thread-safe: any number of threads may call
//   any operations on one store at once.
// - Operations are blocking calls that return their value or a CoreError;
//   none throws for bad input, none retries, none waits for a busy lock. Run
//   them on a thread that may block (the caller's thread, or a Runtime's I/O
//   or blocking pool); the store itself spawns nothing.
// - Keys are texts relative to the store's root (the location it was made
//   for), components separated by "/". A key may also be a full location:
//   LocalStore accepts an absolute path or "file://" URL inside its root; the
//   object-store backend accepts a URL containing "://".
// - Errors: keys and ranges the store refuses are InvalidArgument; operating
//   system failures of LocalStore are Io; object-store client failures are
//   Store. A busy lock is the value false (or no token), never an error.
// - Locks are exclusive, advisory and non-blocking per key, effective between
//   processes and within one: of two concurrent lock() calls for one key, from
//   one store, two stores or two processes, at most one answers true. Holding
//   a lock stops no one from reading or writing through the data operations.
// - Data operations take no lock: two writers of one key race and the last
//   write wins. put() replaces atomically: a reader sees the old or the new
//   object, never a torn one.
//
// The virtual functions are declared in slot order (0 to 14), then the
// clean-up of interrupted writes (15), the create-only write (16), the
// memory map (17) and the streamed write (18). Seven have
// default bodies (validate_key, the four lease operations and the streamed
// write, which buffers); they suit a
// store without leases, whose "lease" is its plain lock with fencing token 0,
// and whose writes leave no temporary files behind.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "fenwix/core/error.h"
#include "fenwix/store/bytes.h"

namespace fenwix::store {

using core::CoreError;
using core::Result;
using core::Status;

// Names one holding of a lease. Stores without leases hand out 0. Tokens of
// one key only grow from one holder to the next.
using FencingToken = std::uint64_t;

// One object being written by Store::put_stream: its bytes in order, then
// commit(). Until commit() answers success nothing is at the key (an object
// already there stays as it was); a stream destroyed without a commit, or
// after a failed write or commit, leaves nothing behind. Not thread-safe:
// one writer drives one stream.
class PutStream {
 public:
  virtual ~PutStream();
  virtual Status write(std::span<const std::uint8_t> bytes) = 0;
  // Rewrites bytes already written, `offset` bytes from the object's start
  // (a header whose lengths were known only later); the range must lie
  // within what was written. A refused patch ends the stream as a failed
  // write does.
  virtual Status patch(std::uint64_t offset, std::span<const std::uint8_t> bytes) = 0;
  // Makes the object visible at the key, replacing atomically as put() does.
  virtual Status commit() = 0;
};

class Store {
 public:
  virtual ~Store();

  // 0. Synchronous key check: succeeds when the store accepts `key`, else
  // fails with the error the other operations would give for it. Every
  // operation checks its key itself; calling this first is optional.
  // Default: accepts every key.
  virtual Status validate_key(std::string_view key) const;

  // 1. Takes the key's exclusive lock without waiting. true: taken now by this
  // store; false: already held, by anyone, this store included.
  virtual Result<bool> lock(std::string_view key) = 0;

  // 2. Takes the key's lock as a lease: the fencing token when taken, nothing
  // when already held. Default: lock(key); true gives token 0.
  virtual Result<std::optional<FencingToken>> lock_with_lease(std::string_view key);

  // 3. Releases the lock this store holds for the key; a key this store does
  // not hold succeeds and does nothing.
  virtual Status unlock(std::string_view key) = 0;

  // 4. Releases the lease taken with `token`. Default: unlock(key) for token
  // 0; any other token was never handed out by a store without leases, so it
  // succeeds and releases nothing.
  virtual Status release_lease(std::string_view key, FencingToken token);

  // 5. true while this store still holds the key's lock, false when it does
  // not hold it or has lost it. On a store without leases locks never
  // expire, so this only confirms the holding.
  virtual Result<bool> renew_lock(std::string_view key) = 0;

  // 6. Extends the lease: true while it is still this holder's. Default:
  // renew_lock(key) for token 0, false for any other token.
  virtual Result<bool> renew_lease(std::string_view key, FencingToken token);

  // 7. Whether the lease with `token` is still held and valid; callers ask
  // before every write the lease guards. Default: true only when token is 0
  // and renew_lock(key) confirms this store holds the lock (so a stale job
  // handle after unlock, or another store object, is told false).
  virtual Result<bool> lease_is_held(std::string_view key, FencingToken token);

  // 8. The whole object.
  virtual Result<Bytes> get(std::string_view key) = 0;

  // 9. Bytes [start, end) of the object: exactly end - start bytes.
  // start > end is InvalidArgument "invalid byte range: {start}..{end}"
  // (checked before the key); start == end is an empty buffer.
  virtual Result<Bytes> get_range(std::string_view key, std::uint64_t start,
                                  std::uint64_t end) = 0;

  // 10. Creates or atomically replaces the object with these bytes.
  virtual Status put(std::string_view key, Bytes data) = 0;

  // 11. Keys of the objects under the prefix, each relative to the store's
  // root with the prefix included (so they can be passed back to get),
  // sorted ascending by bytes. Nothing under the prefix: empty. LocalStore
  // lists only the regular files directly inside the prefix's directory; the
  // object-store backend lists every object below it at any depth.
  virtual Result<std::vector<std::string>> list(std::string_view prefix) = 0;

  // 12. Size of the object in bytes.
  virtual Result<std::uint64_t> size(std::string_view key) = 0;

  // 13. Whether the object exists. false only when it does not; a failure to
  // tell is an error.
  virtual Result<bool> exists(std::string_view key) = 0;

  // 14. Removes the object ("delete"; a missing object is an error).
  virtual Status delete_(std::string_view key) = 0;

  // Removes the temporary files that writes interrupted by a crash left
  // directly inside the prefix's directory, when older than `min_age`;
  // answers how many went. Default: 0 (a store whose writes leave none).
  virtual Result<std::size_t> remove_stale_temp_files(std::string_view prefix,
                                                      std::chrono::seconds min_age);

  // 16. Creates the object only when nothing is at the key: true when the
  // bytes were written, false when an object was already there (it is left
  // untouched). The test and the write are one step of the storage itself
  // (If-None-Match: * on S3 and Azure, ifGenerationMatch=0 on GCS, a hard
  // link that refuses an existing name on a local disk), so of any number of
  // writers of one absent key exactly one gets true, and no committer can
  // overwrite another's file.
  virtual Result<bool> put_if_absent(std::string_view key, Bytes data) = 0;

  // 17. Bytes [start, end) of the object as a read-only memory map, for
  // readers that want the operating system's page cache to decide what stays
  // in memory; nothing when this store cannot map (the object stores). The
  // returned buffer keeps the mapping alive. Only objects that are never
  // rewritten in place may be mapped (put() replaces by rename, so a mapped
  // file keeps its bytes); a file truncated under a mapping faults its
  // reader. Range errors as for get_range. Default: nothing.
  virtual Result<std::optional<Bytes>> map_range(std::string_view key, std::uint64_t start,
                                                 std::uint64_t end);

  // 18. An object written as a stream, for files too large to hold whole
  // (see PutStream): same durability and atomicity as put(). Key errors
  // come from here or from commit(). Default: the bytes are gathered in
  // memory and handed to put() on commit.
  virtual Result<std::unique_ptr<PutStream>> put_stream(std::string_view key);
};

}  // namespace fenwix::store
