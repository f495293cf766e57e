// Guarded<T>: a value behind a mutex that remembers when a holder failed.
//
// If a holder leaves its critical section by an exception, the value may be half-changed, so
// the lock becomes unusable: every later lock() fails instead of handing out a broken value.
// Callers report that ("lock failed") rather than crash the show.
#pragma once

#include <exception>
#include <utility>

#include "velmora/app_error.h"
#include "velmora/thread_annotations.h"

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
  //
  // An Access holds owner_->mutex_ from construction until it is destroyed, also after it was
  // moved (the moved-from one holds nothing). The analysis cannot follow a lock that travels
  // with its holder, so the members below that touch the guarded fields are not checked.
  class SCOPED_CAPABILITY Access {
   public:
    Access(Access&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)), exceptions_on_entry_(other.exceptions_on_entry_) {}
    Access& operator=(Access&&) = delete;
    Access(const Access&) = delete;
    Access& operator=(const Access&) = delete;
    ~Access() RELEASE() NO_THREAD_SAFETY_ANALYSIS {
      if (owner_ == nullptr) return;
      if (std::uncaught_exceptions() > exceptions_on_entry_) owner_->failed_ = true;
      owner_->mutex_.unlock();
    }
    T& operator*() const NO_THREAD_SAFETY_ANALYSIS { return owner_->value_; }
    T* operator->() const NO_THREAD_SAFETY_ANALYSIS { return &owner_->value_; }

   private:
    friend class Guarded;
    explicit Access(Guarded* owner) ACQUIRE(owner->mutex_)
        : owner_(owner), exceptions_on_entry_(std::uncaught_exceptions()) {
      owner->mutex_.lock();
    }
    Guarded* owner_;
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
    MutexLock hold(mutex_);
    return failed_;
  }

 private:
  mutable Mutex mutex_;
  bool failed_ GUARDED_BY(mutex_) = false;
  T value_ GUARDED_BY(mutex_);
};

}  // namespace velmora
