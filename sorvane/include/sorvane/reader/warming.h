#pragma once
// Warming: warmers prepare per-searcher state (caches, for instance) when a
// searcher generation is made, and drop it once the generation is no
// longer live. A generation lives as long as some searcher holds it.
//
// The warming state keeps the warmers (weakly: a dropped warmer is simply
// skipped), the ids of the generations warmed so far and the inventory of
// generations made. The first time it warms with a live warmer it starts
// the "sorvane-warm-gc" thread, which once a second collects: when a
// warmed generation is no longer live, each live warmer's garbage_collect
// gets the live ones. The thread holds the state weakly and ends once the
// state is gone (it is woken when the state is dropped); it is never
// joined, and the state never waits for it.
//
// With more than one warming thread, the warmers of one searcher run at
// once, one task each, on a pool of that many threads named "sorvane-warm-"
// and a number, made on the first warming that has a live warmer.
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "sorvane/core/executor.h"
#include "sorvane/error.h"
#include "sorvane/index/segment_id.h"

namespace sorvane {

class Searcher;

struct SearcherGeneration {
  uint64_t generation_id = 0;
  std::vector<SegmentId> segments;
};

// Every generation made, held weakly.
class GenerationInventory {
 public:
  void track(const std::shared_ptr<const SearcherGeneration>& g);
  // The generations still alive, in the order they were made; the dead
  // ones are forgotten.
  std::vector<std::shared_ptr<const SearcherGeneration>> live();

 private:
  std::mutex mu_;
  std::vector<std::weak_ptr<const SearcherGeneration>> items_;
};

class Warmer {
 public:
  virtual ~Warmer() = default;
  virtual Result<void> warm(const Searcher& searcher) = 0;
  virtual void garbage_collect(const std::vector<std::shared_ptr<const SearcherGeneration>>& live) = 0;
};

class WarmingState : public std::enable_shared_from_this<WarmingState> {
 public:
  // `num_threads` is at least 1 (the reader's builder checks it).
  WarmingState(std::vector<std::weak_ptr<Warmer>> warmers, size_t num_threads,
               std::shared_ptr<GenerationInventory> inventory);
  ~WarmingState();

  // Warms the searcher with each live warmer (the error of the first
  // warmer in order that failed is returned) and records its generation;
  // starts the collector thread the first time a live warmer exists
  // (SystemError "Failed to spawn warmer GC thread" when it cannot start).
  Result<void> warm(const Searcher& searcher);
  // One collection (what the thread does each second).
  void collect();
  bool collector_started() const;

 private:
  struct Wake {
    std::mutex mu;
    std::condition_variable cv;
    bool dropped = false;
  };
  static void collector_main(std::weak_ptr<WarmingState> state, std::shared_ptr<Wake> wake);
  std::vector<std::shared_ptr<Warmer>> live_warmers();

  mutable std::mutex mu_;
  std::vector<std::weak_ptr<Warmer>> warmers_;
  size_t num_threads_ = 1;
  std::shared_ptr<const Executor> pool_;
  std::set<uint64_t> warmed_;
  std::shared_ptr<GenerationInventory> inventory_;
  std::shared_ptr<Wake> wake_ = std::make_shared<Wake>();
  bool collector_started_ = false;
};

}  // namespace sorvane
