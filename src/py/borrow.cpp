/*
 * Takes and releases the states of a borrow flag with atomic operations, so a conflicting borrow
 * raises at once instead of waiting. A guard's destructor undoes only what its constructor set,
 * and a constructor that raises leaves the flag unchanged.
 */
#include "py/borrow.hpp"

#include "py/errors.hpp"

namespace korvane::py {

SharedBorrow::SharedBorrow(const BorrowFlag& flag) : flag_(const_cast<BorrowFlag&>(flag)) {
  int cur = flag_.state_.load(std::memory_order_relaxed);
  do {
    // A failed weak exchange reloads cur, so the exclusive check is repeated on each retry.
    if (cur == BorrowFlag::kExclusive) raise_runtime_error("Already mutably borrowed");
  } while (!flag_.state_.compare_exchange_weak(cur, cur + 1, std::memory_order_acquire,
                                               std::memory_order_relaxed));
}

SharedBorrow::~SharedBorrow() { flag_.state_.fetch_sub(1, std::memory_order_release); }

ExclusiveBorrow::ExclusiveBorrow(BorrowFlag& flag) : flag_(flag) {
  int expected = 0;
  if (!flag_.state_.compare_exchange_strong(expected, BorrowFlag::kExclusive,
                                            std::memory_order_acquire, std::memory_order_relaxed))
    raise_runtime_error("Already borrowed");
}

ExclusiveBorrow::~ExclusiveBorrow() { flag_.state_.store(0, std::memory_order_release); }

}  // namespace korvane::py
