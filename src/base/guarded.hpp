#pragma once
// A value with the one mutex that guards it: the value is reachable only under the lock.
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <type_traits>
#include <utility>

namespace korvo {

// Guarded<T> for a plain mutex; Guarded<T, std::shared_mutex> lets readers share the lock.
// Access is either a call under the lock (with) or a handle that holds the lock for as long
// as it lives (lock). Neither may be held across a co_await.
template <class T, class Mutex = std::mutex>
class Guarded {
  static constexpr bool kShared = std::is_same_v<Mutex, std::shared_mutex>;
  using ReadLock = std::conditional_t<kShared, std::shared_lock<Mutex>, std::unique_lock<Mutex>>;

 public:
  // Holds the lock and the access to the value until it goes out of scope.
  template <class V, class Lock>
  class Locked {
   public:
    Locked(V& value, Mutex& mu) : lock_(mu), value_(&value) {}
    V& operator*() const { return *value_; }
    V* operator->() const { return value_; }

   private:
    Lock lock_;
    V* value_;
  };

  template <class... Args>
  explicit Guarded(Args&&... args) : value_(std::forward<Args>(args)...) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  // fn(T&) under the exclusive lock; returns what fn returns.
  template <class Fn>
  decltype(auto) with(Fn&& fn) {
    std::unique_lock lock(mu_);
    return std::invoke(std::forward<Fn>(fn), value_);
  }
  // fn(const T&) under the read lock (shared when the mutex allows it).
  template <class Fn>
  decltype(auto) with(Fn&& fn) const {
    ReadLock lock(mu_);
    return std::invoke(std::forward<Fn>(fn), value_);
  }

  Locked<T, std::unique_lock<Mutex>> lock() { return {value_, mu_}; }
  Locked<const T, ReadLock> lock() const { return {value_, mu_}; }

  // A copy of the value, taken under the read lock.
  T get() const {
    ReadLock lock(mu_);
    return value_;
  }
  // Replaces the value under the exclusive lock.
  void set(T value) {
    std::unique_lock lock(mu_);
    value_ = std::move(value);
  }

 private:
  mutable Mutex mu_;
  T value_;
};

}  // namespace korvo
