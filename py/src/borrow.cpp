/*
 * Takes the flag's shared or exclusive borrow on construction, raising RuntimeError when refused,
 * and gives back the same kind on destruction only if it was taken.
 */
#include "borrow.h"

#include "errors.h"
#include "python_api.h"

namespace tolvark::python {

Borrow::Borrow(BorrowFlag& flag, BorrowKind kind)
    : flag_(flag), kind_(kind), held_(kind == BorrowKind::Shared ? flag.try_share() : flag.try_exclusive()) {
  if (held_) return;
  raise_error(PyExc_RuntimeError,
              kind == BorrowKind::Shared ? "Already mutably borrowed" : "Already borrowed");
}

Borrow::~Borrow() {
  // A refused borrow left the flag unchanged, so releasing it here would wrongly lower another
  // borrow's count.
  if (!held_) return;
  if (kind_ == BorrowKind::Shared) {
    flag_.release_share();
  } else {
    flag_.release_exclusive();
  }
}

}  // namespace tolvark::python
