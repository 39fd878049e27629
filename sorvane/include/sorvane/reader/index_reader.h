#pragma once
// IndexReader: hands out the current Searcher of an index, a consistent
// view of the segments of its last loaded commit. A new searcher is made by
// reading meta.json under the meta lock (so garbage collection deletes no
// file of it meanwhile) and opening its segments; it then replaces the
// current one with an atomic swap, so searches holding the old searcher
// keep it, and taking the current one never blocks.
//
// `OnCommit` readers reload from the directory's notification of each
// written meta.json (on its "watch-callbacks" thread); a failed reload is
// logged (target "sorvane::reader") and the old searcher stays. `Manual`
// readers change only on reload().
#include <atomic>
#include <cstdint>
#include <memory>

#include "sorvane/core/executor.h"
#include "sorvane/core/searcher.h"
#include "sorvane/index/index.h"
#include "sorvane/reader/warming.h"

namespace sorvane {

enum class ReloadPolicy : uint8_t { Manual = 0, OnCommit = 1 };

class IndexReader;

class IndexReaderBuilder {
 public:
  explicit IndexReaderBuilder(Index index) : index_(std::move(index)) {}
  IndexReaderBuilder& reload_policy(ReloadPolicy p) {
    policy_ = p;
    return *this;
  }
  IndexReaderBuilder& doc_store_cache_blocks(size_t n) {
    cache_blocks_ = n;
    return *this;
  }
  // Warmers run on every new searcher (held weakly: a dropped warmer is
  // skipped).
  IndexReaderBuilder& warmers(std::vector<std::weak_ptr<Warmer>> w) {
    warmers_ = std::move(w);
    return *this;
  }
  // How many threads warm a new searcher (1: the warmers run in turn on
  // the thread making it). 0 makes build() fail with InvalidArgument.
  IndexReaderBuilder& num_warming_threads(size_t n) {
    num_warming_threads_ = n;
    return *this;
  }
  // Where searches collect their segments (the index's executor by
  // default).
  IndexReaderBuilder& search_executor(std::shared_ptr<const Executor> e) {
    executor_ = std::move(e);
    return *this;
  }
  // Makes the first searcher (its error is returned, nothing stays
  // registered), then, for OnCommit, subscribes to meta.json changes (the
  // directory's error is returned).
  Result<IndexReader> build();

 private:
  Index index_;
  ReloadPolicy policy_ = ReloadPolicy::OnCommit;
  size_t cache_blocks_ = 100;
  size_t num_warming_threads_ = 1;
  std::shared_ptr<const Executor> executor_;
  std::vector<std::weak_ptr<Warmer>> warmers_;
};

class IndexReader {
 public:
  // The current searcher.
  std::shared_ptr<const Searcher> searcher() const { return inner_->current.load(); }
  // Makes a new searcher from the current meta.json and makes it current;
  // on error the current one stays.
  Result<void> reload() const { return inner_->reload(); }
  ReloadPolicy reload_policy() const { return policy_; }
  // How many searchers were made (the first one included).
  uint64_t generation() const { return inner_->generation.load(); }
  const std::shared_ptr<WarmingState>& warming_state() const { return inner_->warming; }

 private:
  friend class IndexReaderBuilder;
  struct Inner {
    Inner(Index i, size_t blocks, std::shared_ptr<const Executor> e, std::shared_ptr<WarmingState> w,
          std::shared_ptr<GenerationInventory> inv)
        : index(std::move(i)), cache_blocks(blocks), executor(std::move(e)), warming(std::move(w)),
          inventory(std::move(inv)) {}
    Index index;
    size_t cache_blocks;
    std::shared_ptr<const Executor> executor;
    std::shared_ptr<WarmingState> warming;
    std::shared_ptr<GenerationInventory> inventory;
    std::atomic<uint64_t> generation{0};
    std::atomic<std::shared_ptr<const Searcher>> current;
    Result<std::shared_ptr<const Searcher>> create_searcher();
    Result<void> reload();
  };
  std::shared_ptr<Inner> inner_;
  ReloadPolicy policy_ = ReloadPolicy::Manual;
  WatchHandle watch_;
};

}  // namespace sorvane
