// The borrow flag every instance of the module's classes carries: a count of
// shared borrows, or one exclusive borrow. It guards an object's native
// state against re-entrant use from the same thread (a callback that calls
// back into the object it is changing); between threads the interpreter
// lock serialises access. Readers take a shared borrow, mutators the
// exclusive one; both end when their guard is dropped, also on failure.
#pragma once

#include "fenwix/py/ref.h"

#include <cstdint>

namespace fenwix::py {

struct BorrowFlag {
  std::int64_t state = 0;  // > 0: shared borrows; -1: exclusive
};

class SharedBorrow {
 public:
  // RuntimeError "Already mutably borrowed" while exclusively borrowed.
  static PyResult<SharedBorrow> take(BorrowFlag& flag);
  SharedBorrow(SharedBorrow&& o) noexcept : flag_(o.flag_) { o.flag_ = nullptr; }
  SharedBorrow(const SharedBorrow&) = delete;
  SharedBorrow& operator=(const SharedBorrow&) = delete;
  ~SharedBorrow() {
    if (flag_) --flag_->state;
  }

 private:
  explicit SharedBorrow(BorrowFlag* f) : flag_(f) {}
  BorrowFlag* flag_;
};

class ExclusiveBorrow {
 public:
  // RuntimeError "Already borrowed" while any borrow is held.
  static PyResult<ExclusiveBorrow> take(BorrowFlag& flag);
  ExclusiveBorrow(ExclusiveBorrow&& o) noexcept : flag_(o.flag_) { o.flag_ = nullptr; }
  ExclusiveBorrow(const ExclusiveBorrow&) = delete;
  ExclusiveBorrow& operator=(const ExclusiveBorrow&) = delete;
  ~ExclusiveBorrow() {
    if (flag_) flag_->state = 0;
  }

 private:
  explicit ExclusiveBorrow(BorrowFlag* f) : flag_(f) {}
  BorrowFlag* flag_;
};

}  // namespace fenwix::py
