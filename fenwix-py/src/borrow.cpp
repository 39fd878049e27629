#include "fenwix/py/borrow.h"

namespace fenwix::py {

PyResult<SharedBorrow> SharedBorrow::take(BorrowFlag& flag) {
  if (flag.state < 0) return raise(PyExc_RuntimeError, "Already mutably borrowed");
  ++flag.state;
  return SharedBorrow(&flag);
}

PyResult<ExclusiveBorrow> ExclusiveBorrow::take(BorrowFlag& flag) {
  if (flag.state != 0) return raise(PyExc_RuntimeError, "Already borrowed");
  flag.state = -1;
  return ExclusiveBorrow(&flag);
}

}  // namespace fenwix::py
