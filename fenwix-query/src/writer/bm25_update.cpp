#include "fenwix/query/writer/bm25_update.h"

#include <random>
#include <string>
#include <vector>

#include <arrow/array.h>
#include <fmt/format.h>

#include "common/log.h"
#include "fenwix/query/text/bm25.h"

namespace fenwix::query {
namespace {

constexpr std::string_view kTarget = "fenwix_query::writer";

// Releases the stats lock on every path; a failed release is only logged
// (the lock of a local disk goes with the process, a lease lapses).
class StatsLock {
 public:
  StatsLock(store::Store& store, std::string key) : store_(store), key_(std::move(key)) {}
  ~StatsLock() {
    if (!held_) return;
    if (auto st = store_.unlock(key_); !st)
      FX_LOG_WARN(kTarget, "fenwix: BM25 stats lock release failed: {}", st.error().to_string());
  }
  StatsLock(const StatsLock&) = delete;
  StatsLock& operator=(const StatsLock&) = delete;

  Status acquire(runtime::Runtime& rt, std::chrono::milliseconds wait) {
    std::minstd_rand rng(std::random_device{}());
    const auto deadline = std::chrono::steady_clock::now() + wait;
    std::chrono::milliseconds backoff(2);
    for (;;) {
      FX_ASSIGN_OR_RETURN(bool got, store_.lock(key_));
      if (got) {
        held_ = true;
        return {};
      }
      const auto now = std::chrono::steady_clock::now();
      if (now >= deadline || rt.stop_requested())
        return fail(CoreError::store(fmt::format(
            "BM25 statistics are being updated by another writer (lock '{}' busy for {} ms)",
            key_, wait.count())));
      // Full jitter: sleep a random time up to the back-off, which doubles
      // up to 200 ms, so waiting writers do not retry in step.
      std::uniform_int_distribution<long> d(1, backoff.count());
      auto sleep = std::chrono::milliseconds(d(rng));
      sleep = std::min(sleep, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now) +
                                  std::chrono::milliseconds(1));
      if (!rt.sleep_for(sleep)) continue;  // stop requested: the next round reports it
      backoff = std::min(backoff * 2, std::chrono::milliseconds(200));
    }
  }

 private:
  store::Store& store_;
  std::string key_;
  bool held_ = false;
};

// The stored statistics, empty when there is no object. A failed read is an
// error; a blob that does not decode starts again from empty statistics
// (one warning) and is written anew, or a damaged object would stop every
// later write of the table.
Result<text::Bm25Stats> read_stored(store::Store& store, std::string_view key, bool carry_root) {
  FX_ASSIGN_OR_RETURN(bool present, store.exists(key));
  if (!present && carry_root && key != text::kBm25StatsKey) {
    // Earlier versions kept the object at the store root: carried over.
    FX_ASSIGN_OR_RETURN(bool legacy, store.exists(text::kBm25StatsKey));
    if (legacy) return read_stored(store, text::kBm25StatsKey, false);
  }
  if (!present) return text::Bm25Stats{};
  FX_ASSIGN_OR_RETURN(auto bytes, store.get(key));
  auto decoded = text::decode_bm25_stats(bytes.span());
  if (decoded) return decoded;
  FX_LOG_WARN(kTarget, "fenwix: BM25 statistics at '{}' do not decode ({}); starting from empty statistics",
              key, decoded.error().to_string());
  return text::Bm25Stats{};
}

}  // namespace

std::string table_metadata_key(std::string_view table_location, std::string_view relative) {
  while (!table_location.empty() && table_location.back() == '/') table_location.remove_suffix(1);
  if (table_location.empty()) return std::string(relative);
  return fmt::format("{}/{}", table_location, relative);
}

Status update_bm25_stats(runtime::Runtime& rt, store::Store& store, std::string_view table_location,
                         std::string_view text_column, const arrow::RecordBatch& batch,
                         bool carry_root_object, std::chrono::milliseconds lock_wait) {
  const std::string name(text_column);
  auto array = batch.GetColumnByName(name);
  if (!array) {
    FX_LOG_WARN(kTarget, "fenwix: BM25 text column '{}' not found in batch \u2014 skipping IDF update",
                name);
    return {};
  }
  if (array->type_id() != arrow::Type::STRING) {
    FX_LOG_WARN(kTarget, "fenwix: BM25 text column '{}' is not a Utf8 column \u2014 skipping", name);
    return {};
  }
  const auto& strings = static_cast<const arrow::StringArray&>(*array);
  std::vector<std::string_view> texts;
  texts.reserve(static_cast<std::size_t>(strings.length()));
  for (std::int64_t i = 0; i < strings.length(); ++i)
    if (!strings.IsNull(i)) texts.push_back(strings.GetView(i));

  const std::string lock_key = table_metadata_key(table_location, kBm25StatsLockKey);
  StatsLock lock(store, lock_key);
  FX_TRY(lock.acquire(rt, lock_wait));
  const std::string key = table_metadata_key(table_location, text::kBm25StatsKey);
  FX_ASSIGN_OR_RETURN(text::Bm25Stats stats, read_stored(store, key, carry_root_object));
  text::accumulate_bm25_stats(stats, texts);
  FX_ASSIGN_OR_RETURN(auto encoded, text::encode_bm25_stats(stats));
  FX_ASSIGN_OR_RETURN(bool still_held, store.renew_lock(lock_key));
  if (!still_held)
    return fail(CoreError::store(fmt::format(
        "BM25 statistics lock '{}' was lost before the update was written", lock_key)));
  return store.put(key, store::Bytes::from_vector(std::move(encoded)));
}

}  // namespace fenwix::query
