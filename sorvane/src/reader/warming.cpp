#include "sorvane/reader/warming.h"

#include <pthread.h>

#include <chrono>
#include <system_error>
#include <thread>

#include "common/log.h"
#include "common/panic.h"
#include "sorvane/core/searcher.h"

namespace sorvane {

namespace {
constexpr std::string_view kLogTarget = "sorvane::reader::warming";

// The referents still alive, in order; the list keeps only their
// references.
template <class T>
std::vector<std::shared_ptr<T>> upgrade_live(std::vector<std::weak_ptr<T>>& list) {
  std::vector<std::shared_ptr<T>> live;
  std::vector<std::weak_ptr<T>> kept;
  for (const auto& w : list) {
    if (auto s = w.lock()) {
      live.push_back(s);
      kept.push_back(w);
    }
  }
  list = std::move(kept);
  return live;
}
}  // namespace

void GenerationInventory::track(const std::shared_ptr<const SearcherGeneration>& g) {
  std::lock_guard lock(mu_);
  items_.push_back(g);
}

std::vector<std::shared_ptr<const SearcherGeneration>> GenerationInventory::live() {
  std::lock_guard lock(mu_);
  return upgrade_live(items_);
}

WarmingState::WarmingState(std::vector<std::weak_ptr<Warmer>> warmers, size_t num_threads,
                           std::shared_ptr<GenerationInventory> inventory)
    : warmers_(std::move(warmers)), num_threads_(num_threads), inventory_(std::move(inventory)) {}

WarmingState::~WarmingState() {
  // The collector ends at its next wake-up, which is now.
  {
    std::lock_guard lock(wake_->mu);
    wake_->dropped = true;
  }
  wake_->cv.notify_all();
}

std::vector<std::shared_ptr<Warmer>> WarmingState::live_warmers() { return upgrade_live(warmers_); }

bool WarmingState::collector_started() const {
  std::lock_guard lock(mu_);
  return collector_started_;
}

Result<void> WarmingState::warm(const Searcher& searcher) {
  std::lock_guard lock(mu_);
  const auto live = live_warmers();
  if (num_threads_ > 1 && !live.empty()) {
    if (!pool_) {
      auto pool = Executor::multi_thread(num_threads_, "sorvane-warm-");
      if (!pool) return fail(pool.error());
      pool_ = std::move(*pool);
    }
    auto r = pool_->map<bool>(
        [&](uint32_t i) -> Result<bool> {
          auto w = live[i]->warm(searcher);
          if (!w) return fail(w.error());
          return true;
        },
        static_cast<uint32_t>(live.size()));
    if (!r) return fail(r.error());
  } else {
    for (const auto& w : live) {
      auto r = w->warm(searcher);
      if (!r) return r;
    }
  }
  if (searcher.generation()) warmed_.insert(searcher.generation()->generation_id);
  if (!live.empty() && !collector_started_) {
    try {
      std::thread t(collector_main, weak_from_this(), wake_);
      pthread_setname_np(t.native_handle(), "sorvane-warm-gc");
      t.detach();
    } catch (const std::system_error&) {
      return fail(SorvaneError::system_error("Failed to spawn warmer GC thread"));
    }
    collector_started_ = true;
  }
  return {};
}

void WarmingState::collect() {
  std::lock_guard lock(mu_);
  const auto live = inventory_->live();
  std::set<uint64_t> ids;
  for (const auto& g : live) ids.insert(g->generation_id);
  bool all_live = true;
  for (uint64_t id : warmed_) all_live &= ids.count(id) > 0;
  if (all_live) return;
  for (const auto& w : live_warmers()) w->garbage_collect(live);
  warmed_ = std::move(ids);
}

void WarmingState::collector_main(std::weak_ptr<WarmingState> state, std::shared_ptr<Wake> wake) {
  auto due = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  while (true) {
    {
      std::unique_lock lock(wake->mu);
      wake->cv.wait_until(lock, due, [&] { return wake->dropped; });
      if (wake->dropped) return;
    }
    due = std::max(due, std::chrono::steady_clock::now()) + std::chrono::seconds(1);
    auto s = state.lock();
    if (!s) return;
    try {
      s->collect();
    } catch (const common::Panic&) {
      FX_LOG_ERROR(kLogTarget, "Panic in Warmer GC {}", "Any { .. }");
    }
  }
}

}  // namespace sorvane
