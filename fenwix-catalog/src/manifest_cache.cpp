// The process-wide manifest cache and the concurrent manifest reads.
#include "fenwix/catalog/manifest_cache.h"

#include "common/byte_count.h"

#include <atomic>
#include <cstdlib>
#include <list>
#include <mutex>
#include <thread>
#include <unordered_map>


#include "fenwix/catalog/commit.h"

namespace fenwix::catalog {
namespace {

constexpr std::uint64_t kDefaultBudget = std::uint64_t{128} << 20;

std::uint64_t budget_from_env() {
  const char* v = std::getenv("FENWIX_MANIFEST_CACHE_BYTES");
  const auto n = v ? common::parse_byte_count(v) : std::nullopt;
  return n && *n != 0 ? *n : kDefaultBudget;
}

// What a manifest's bytes decoded to, with the inheritance they were
// decoded with (in practice a manifest is always listed with the same one).
template <class T, class Key>
struct Decoded {
  std::optional<Key> key;
  std::shared_ptr<const std::vector<T>> value;
};

using DataKey = std::pair<std::optional<std::int64_t>, std::optional<std::int64_t>>;

// One manifest's bytes and what they were decoded to.
struct Entry {
  store::Bytes bytes;
  std::mutex mu;
  Decoded<DataFileEntry, DataKey> data;
  Decoded<EqualityDeleteFile, std::optional<std::int64_t>> deletes;
};

struct Cache {
  std::mutex mu;
  std::list<std::pair<std::string, std::shared_ptr<Entry>>> lru;  // most recent first
  std::unordered_map<std::string, decltype(lru)::iterator> map;
  std::uint64_t bytes = 0;
  const std::uint64_t budget = budget_from_env();

  std::shared_ptr<Entry> find(const std::string& key, std::optional<std::int64_t> length) {
    std::lock_guard g(mu);
    auto it = map.find(key);
    if (it == map.end()) return nullptr;
    auto e = it->second->second;
    if (length && *length > 0 && static_cast<std::uint64_t>(*length) != e->bytes.size())
      return nullptr;  // not the object the list names: read it again
    lru.splice(lru.begin(), lru, it->second);
    return e;
  }

  std::shared_ptr<Entry> insert(const std::string& key, store::Bytes b) {
    auto e = std::make_shared<Entry>();
    e->bytes = std::move(b);
    if (e->bytes.size() > budget) return e;
    std::lock_guard g(mu);
    if (auto it = map.find(key); it != map.end()) {
      bytes -= it->second->second->bytes.size();
      lru.erase(it->second);
      map.erase(it);
    }
    lru.emplace_front(key, e);
    map[key] = lru.begin();
    bytes += e->bytes.size();
    while (bytes > budget && !lru.empty()) {
      bytes -= lru.back().second->bytes.size();
      map.erase(lru.back().first);
      lru.pop_back();
    }
    return e;
  }

  void clear() {
    std::lock_guard g(mu);
    lru.clear();
    map.clear();
    bytes = 0;
  }
};

Cache& cache() {
  static Cache* c = new Cache;  // never freed: used until exit
  return *c;
}

// Only a path that names its object on its own is a key: a relative key
// means different objects in different stores, and a store's address may
// be another store's later.
std::optional<std::string> key_of(const std::string& path) {
  if (is_absolute_path(path)) return path;
  return std::nullopt;
}

CoreError decode_failure(CoreError e) {
  if (e.is(CoreError::Kind::Catalog)) return e;
  return CoreError::catalog(e.message());
}

// Runs `one(i)` for i in [0, n), up to kManifestReadConcurrency at once;
// the first failure in index order is returned.
template <class F>
Status for_each_bounded(std::size_t n, F&& one) {
  std::vector<Status> results(n);
  const std::size_t threads = std::min(n, kManifestReadConcurrency);
  if (threads <= 1) {
    for (std::size_t i = 0; i < n; ++i) results[i] = one(i);
  } else {
    std::atomic<std::size_t> next{0};
    auto work = [&] {
      for (std::size_t i; (i = next.fetch_add(1)) < n;) results[i] = one(i);
    };
    std::vector<std::thread> pool;
    pool.reserve(threads - 1);
    try {
      for (std::size_t t = 1; t < threads; ++t) pool.emplace_back(work);
    } catch (const std::system_error&) {
      // No thread to be had: the threads that started, and this one, do it.
    }
    work();
    for (auto& t : pool) t.join();
  }
  for (auto& r : results)
    if (!r) return r;
  return {};
}

Result<std::shared_ptr<Entry>> entry_of(store::Store& store, const ManifestRef& r) {
  const auto key = key_of(r.manifest_path);
  if (key)
    if (auto hit = cache().find(*key, r.manifest_length)) return hit;
  FX_ASSIGN_OR_RETURN(store::Bytes b, store.get(r.manifest_path));
  if (!key) {
    auto e = std::make_shared<Entry>();
    e->bytes = std::move(b);
    return e;
  }
  return cache().insert(*key, std::move(b));
}

}  // namespace

Result<std::vector<store::Bytes>> fetch_manifests(store::Store& store,
                                                  std::span<const ManifestRef> refs) {
  std::vector<store::Bytes> out(refs.size());
  FX_TRY(for_each_bounded(refs.size(), [&](std::size_t i) -> Status {
    FX_ASSIGN_OR_RETURN(auto e, entry_of(store, refs[i]));
    out[i] = e->bytes;
    return {};
  }));
  return out;
}

namespace {

// Each manifest decoded (once per process for one inheritance): `slot`
// picks the entry's cell, `key` the inheritance a ref gives, `decode` reads
// the bytes with it.
template <class T, class Key, class Slot, class KeyOf, class Decode>
Result<std::vector<std::shared_ptr<const std::vector<T>>>> decoded_manifests(
    store::Store& store, std::span<const ManifestRef> refs, Slot slot, KeyOf key_of, Decode decode) {
  std::vector<std::shared_ptr<const std::vector<T>>> out(refs.size());
  FX_TRY(for_each_bounded(refs.size(), [&](std::size_t i) -> Status {
    FX_ASSIGN_OR_RETURN(auto e, entry_of(store, refs[i]));
    const Key key = key_of(refs[i]);
    std::lock_guard g(e->mu);
    Decoded<T, Key>& cell = slot(*e);
    if (!cell.value || cell.key != key) {
      auto values = decode(e->bytes.span(), key);
      if (!values) return fail(decode_failure(std::move(values).error()));
      cell.value = std::make_shared<const std::vector<T>>(std::move(*values));
      cell.key = key;
    }
    out[i] = cell.value;
    return {};
  }));
  return out;
}

}  // namespace

Result<std::vector<std::shared_ptr<const std::vector<DataFileEntry>>>> read_data_manifests(
    store::Store& store, std::span<const ManifestRef> refs) {
  return decoded_manifests<DataFileEntry, DataKey>(
      store, refs, [](Entry& e) -> auto& { return e.data; },
      [](const ManifestRef& r) { return DataKey{r.sequence_number, r.added_snapshot_id}; },
      [](std::span<const std::uint8_t> bytes, const DataKey& k) {
        return read_data_manifest(bytes, ManifestInheritance{k.first, k.second});
      });
}

Result<std::vector<std::shared_ptr<const std::vector<EqualityDeleteFile>>>> read_delete_manifests(
    store::Store& store, std::span<const ManifestRef> refs) {
  return decoded_manifests<EqualityDeleteFile, std::optional<std::int64_t>>(
      store, refs, [](Entry& e) -> auto& { return e.deletes; },
      [](const ManifestRef& r) { return r.sequence_number; },
      [](std::span<const std::uint8_t> bytes, const std::optional<std::int64_t>& seq) {
        return read_delete_manifest(bytes, seq);
      });
}

Result<store::Bytes> fetch_manifest_list(store::Store& store, const std::string& path) {
  ManifestRef r;
  r.manifest_path = path;
  FX_ASSIGN_OR_RETURN(auto e, entry_of(store, r));
  return e->bytes;
}

void remember_manifest(const store::Store&, const std::string& path, store::Bytes bytes) {
  if (auto key = key_of(path)) cache().insert(*key, std::move(bytes));
}

void clear_manifest_cache() { cache().clear(); }

}  // namespace fenwix::catalog
