// The process-wide manifest cache and the concurrent manifest reads.
#include "fenwix/catalog/manifest_cache.h"

#include <atomic>
#include <cstdlib>
#include <list>
#include <mutex>
#include <thread>
#include <unordered_map>

#include <fmt/format.h>

#include "fenwix/catalog/commit.h"

namespace fenwix::catalog {
namespace {

constexpr std::uint64_t kDefaultBudget = std::uint64_t{128} << 20;

std::uint64_t budget_from_env() {
  const char* v = std::getenv("FENWIX_MANIFEST_CACHE_BYTES");
  if (!v || !*v) return kDefaultBudget;
  std::uint64_t n = 0;
  for (const char* p = v; *p; ++p) {
    if (*p < '0' || *p > '9' || n > (UINT64_MAX - 9) / 10) return kDefaultBudget;
    n = n * 10 + static_cast<std::uint64_t>(*p - '0');
  }
  return n == 0 ? kDefaultBudget : n;
}

// One manifest's bytes and what they were decoded to. The decoded lists are
// kept for the inheritance they were decoded with (in practice a manifest
// is always listed with the same one).
struct Entry {
  store::Bytes bytes;
  std::mutex mu;
  std::optional<ManifestInheritance> data_inherit;
  std::shared_ptr<const std::vector<DataFileEntry>> data;
  std::optional<std::optional<std::int64_t>> delete_inherit;
  std::shared_ptr<const std::vector<EqualityDeleteFile>> deletes;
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

std::string key_of(const store::Store& store, const std::string& path) {
  if (is_absolute_path(path)) return path;
  return fmt::format("{}\n{}", static_cast<const void*>(&store), path);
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
  const std::string key = key_of(store, r.manifest_path);
  if (auto hit = cache().find(key, r.manifest_length)) return hit;
  FX_ASSIGN_OR_RETURN(store::Bytes b, store.get(r.manifest_path));
  return cache().insert(key, std::move(b));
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

Result<std::vector<std::shared_ptr<const std::vector<DataFileEntry>>>> read_data_manifests(
    store::Store& store, std::span<const ManifestRef> refs) {
  std::vector<std::shared_ptr<const std::vector<DataFileEntry>>> out(refs.size());
  FX_TRY(for_each_bounded(refs.size(), [&](std::size_t i) -> Status {
    FX_ASSIGN_OR_RETURN(auto e, entry_of(store, refs[i]));
    const ManifestInheritance inherit{refs[i].sequence_number, refs[i].added_snapshot_id};
    std::lock_guard g(e->mu);
    if (!e->data || !e->data_inherit || e->data_inherit->sequence_number != inherit.sequence_number ||
        e->data_inherit->snapshot_id != inherit.snapshot_id) {
      auto entries = read_data_manifest(e->bytes.span(), inherit);
      if (!entries) return fail(decode_failure(std::move(entries).error()));
      e->data = std::make_shared<const std::vector<DataFileEntry>>(std::move(*entries));
      e->data_inherit = inherit;
    }
    out[i] = e->data;
    return {};
  }));
  return out;
}

Result<std::vector<std::shared_ptr<const std::vector<EqualityDeleteFile>>>> read_delete_manifests(
    store::Store& store, std::span<const ManifestRef> refs) {
  std::vector<std::shared_ptr<const std::vector<EqualityDeleteFile>>> out(refs.size());
  FX_TRY(for_each_bounded(refs.size(), [&](std::size_t i) -> Status {
    FX_ASSIGN_OR_RETURN(auto e, entry_of(store, refs[i]));
    std::lock_guard g(e->mu);
    if (!e->deletes || e->delete_inherit != std::optional(refs[i].sequence_number)) {
      auto files = read_delete_manifest(e->bytes.span(), refs[i].sequence_number);
      if (!files) return fail(decode_failure(std::move(files).error()));
      e->deletes = std::make_shared<const std::vector<EqualityDeleteFile>>(std::move(*files));
      e->delete_inherit = refs[i].sequence_number;
    }
    out[i] = e->deletes;
    return {};
  }));
  return out;
}

Result<store::Bytes> fetch_manifest_list(store::Store& store, const std::string& path) {
  ManifestRef r;
  r.manifest_path = path;
  FX_ASSIGN_OR_RETURN(auto e, entry_of(store, r));
  return e->bytes;
}

void remember_manifest(const store::Store& store, const std::string& path, store::Bytes bytes) {
  cache().insert(key_of(store, path), std::move(bytes));
}

void clear_manifest_cache() { cache().clear(); }

}  // namespace fenwix::catalog
