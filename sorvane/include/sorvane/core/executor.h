#pragma once
// Executor: runs one search's per-segment work, either in turn on the
// calling thread or as one task per segment on a pool of its own. `map`
// hands each task's (ordinal, result) to the calling thread over a channel
// and returns the results in ordinal order, or the first error by
// ordinal.
//
// A multi-thread executor owns its pool (threads named prefix + number);
// it may be shared by searches on several threads.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/channel.h"
#include "common/log.h"
#include "sorvane/error.h"

namespace sorvane {

class Executor {
 public:
  static std::shared_ptr<const Executor> single_thread();
  // InvalidArgument for 0 threads.
  static Result<std::shared_ptr<const Executor>> multi_thread(size_t num_threads, std::string prefix);
  ~Executor();

  bool is_single_thread() const { return pool_ == nullptr; }

  // f(ordinal) -> Result<R> for ordinals 0 .. n - 1.
  template <class R, class F>
  Result<std::vector<R>> map(F&& f, uint32_t n) const {
    std::vector<std::optional<R>> slots(n);
    if (is_single_thread()) {
      for (uint32_t i = 0; i < n; ++i) {
        auto r = f(i);
        if (!r) return fail(r.error());
        slots[i] = std::move(*r);
      }
    } else {
      auto channel = common::make_channel<std::pair<uint32_t, Result<R>>>(0);
      auto rx = std::move(channel.second);
      {
        // Dropped once the scope ends, so the receive loop ends after the
        // last pair.
        auto tx = std::move(channel.first);
        run_scope(n, [&](uint32_t ord) {
          auto sent = tx.send({ord, f(ord)});
          if (!sent) log_send_failure();
        });
      }
      std::optional<SorvaneError> first;
      uint32_t first_ord = n;
      while (auto msg = rx.recv()) {
        auto& [ord, r] = *msg;
        if (!r) {
          if (ord < first_ord) first_ord = ord, first = r.error();
        } else {
          slots[ord] = std::move(*r);
        }
      }
      if (first) return fail(std::move(*first));
    }
    std::vector<R> out;
    out.reserve(n);
    for (auto& s : slots) {
      if (!s) return fail(SorvaneError::internal_error("One of the mapped execution failed."));
      out.push_back(std::move(*s));
    }
    return out;
  }

 private:
  struct Pool;
  Executor() = default;
  // Runs task(0 .. n - 1) on the pool and waits for all of them.
  void run_scope(uint32_t n, const std::function<void(uint32_t)>& task) const;
  static void log_send_failure();
  std::unique_ptr<Pool> pool_;
};

}  // namespace sorvane
