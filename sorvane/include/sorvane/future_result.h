#pragma once
// FutureResult: a one-shot completion handle. Either it failed before the
// work started (it holds the error), or it waits on the promise the worker
// holds. A worker that goes away without answering (its promise is
// destroyed) makes wait() return SystemError with the handle's fixed
// failure message.
#include <future>
#include <string>
#include <utility>

#include "sorvane/error.h"

namespace sorvane {

template <class T>
class FutureResult {
 public:
  static FutureResult failed(SorvaneError e) { return FutureResult(std::move(e)); }
  // The worker's end and the waiting end.
  static std::pair<std::promise<Result<T>>, FutureResult> create(std::string failure_message) {
    std::promise<Result<T>> p;
    FutureResult f(p.get_future(), std::move(failure_message));
    return {std::move(p), std::move(f)};
  }

  // Blocks until the worker answers or goes away; callable once.
  Result<T> wait() {
    if (error_) return fail(std::move(*error_));
    try {
      return future_.get();
    } catch (const std::future_error&) {
      return fail(SorvaneError::system_error(failure_message_));
    }
  }

 private:
  explicit FutureResult(SorvaneError e) : error_(std::move(e)) {}
  FutureResult(std::future<Result<T>> f, std::string msg)
      : future_(std::move(f)), failure_message_(std::move(msg)) {}
  std::optional<SorvaneError> error_;
  std::future<Result<T>> future_;
  std::string failure_message_;
};

}  // namespace sorvane
