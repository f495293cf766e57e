// Guarded<T>: a value behind a mutex that remembers when a holder failed.
//
// If a holder leaves its critical section by an exception, the value may be half-changed, so
// the lock becomes unusable: every later lock() fails instead of handing out a broken value.
// Callers report that ("lock failed") rather than crash the show.
#pragma once

#include <exception>
#include <mutex>
#include <utility>

#include "velmora/app_error.h"

namespace velmora {

template <typename T>
class Guarded {
 public:
  template <typename... Args>
  explicit Guarded(Args&&... args) : value_(std::forward<Args>(args)...) {}

  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  // Exclusive access for as long as it lives. Unwinding through its destructor marks the
  // Guarded as failed.
  class Access {
   public:
    Access(Access&& other) noexcept = default;
    Access& operator=(Access&&) = delete;
    ~Access() {
      if (lock_.owns_lock() && std::uncaught_exceptions() > exceptions_on_entry_) owner_->failed_ = true;
    }
    T& operator*() const { return owner_->value_; }
    T* operator->() const { return &owner_->value_; }

   private:
    friend class Guarded;
    explicit Access(Guarded* owner)
        : owner_(owner), lock_(owner->mutex_), exceptions_on_entry_(std::uncaught_exceptions()) {}
    Guarded* owner_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_on_entry_;
  };

  // Blocks until the lock is free. Fails with Internal `failure_text` when an earlier holder
  // failed while holding it.
  Result<Access> lock(const char* failure_text = "lock failed") {
    Access access(this);
    if (failed_) return AppError::internal(failure_text);
    return Result<Access>(std::move(access));
  }

  bool failed() const {
    std::lock_guard<std::mutex> hold(mutex_);
    return failed_;
  }

 private:
  mutable std::mutex mutex_;
  bool failed_ = false;  // guarded by mutex_
  T value_;              // guarded by mutex_
};

}  // namespace velmora
