// The per-object borrow flag. Calls that meet on one Python object are never
// queued: a call that needs the object exclusively while any other call holds
// it fails with "Already borrowed", a call that only reads it while an
// exclusive call runs fails with "Already mutably borrowed".
#pragma once

#include <atomic>

namespace korvane::py {

class BorrowFlag {
 public:
  BorrowFlag() = default;
  // A copied object starts unborrowed whatever the source's state.
  BorrowFlag(const BorrowFlag&) noexcept {}
  BorrowFlag& operator=(const BorrowFlag&) noexcept { return *this; }

 private:
  friend class SharedBorrow;
  friend class ExclusiveBorrow;
  static constexpr int kExclusive = -1;
  // 0: free; n > 0: n shared borrows; -1: one exclusive borrow.
  std::atomic<int> state_{0};
};

// Holds a shared borrow for its lifetime; throws RuntimeError if the object is
// borrowed exclusively.
class SharedBorrow {
 public:
  explicit SharedBorrow(const BorrowFlag& flag);
  ~SharedBorrow();
  SharedBorrow(const SharedBorrow&) = delete;
  SharedBorrow& operator=(const SharedBorrow&) = delete;

 private:
  BorrowFlag& flag_;
};

// Holds the exclusive borrow for its lifetime; throws RuntimeError if the
// object is borrowed in any way.
class ExclusiveBorrow {
 public:
  explicit ExclusiveBorrow(BorrowFlag& flag);
  ~ExclusiveBorrow();
  ExclusiveBorrow(const ExclusiveBorrow&) = delete;
  ExclusiveBorrow& operator=(const ExclusiveBorrow&) = delete;

 private:
  BorrowFlag& flag_;
};

}  // namespace korvane::py
