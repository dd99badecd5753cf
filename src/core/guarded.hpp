// Values and stores behind their own blocking mutex: Guarded copies a value in and out,
// Locked holds a store for one operation or several calls. The application state and the
// managers of later subsystems keep their shared state in these.
#pragma once

#include <memory>
#include <mutex>
#include <utility>

namespace core {

// A value behind its own blocking mutex; get() copies out, set() replaces.
template <class T>
class Guarded {
 public:
  Guarded() = default;
  explicit Guarded(T v) : v_(std::move(v)) {}
  T get() const {
    std::lock_guard g(mu_);
    return v_;
  }
  void set(T v) {
    std::lock_guard g(mu_);
    v_ = std::move(v);
  }
  template <class F>
  auto with(F&& f) {
    std::lock_guard g(mu_);
    return f(v_);
  }

 private:
  mutable std::mutex mu_;
  T v_{};
};

// A store behind its own blocking mutex, held for a whole store operation (file write
// included). with() runs one operation; lock() holds the store for several calls.
template <class T>
class Locked {
 public:
  template <class... A>
  void emplace(A&&... args) {
    std::lock_guard g(mu_);
    v_ = std::make_unique<T>(std::forward<A>(args)...);
  }
  template <class F>
  decltype(auto) with(F&& f) {
    std::lock_guard g(mu_);
    return f(*v_);
  }
  template <class F>
  decltype(auto) with(F&& f) const {
    std::lock_guard g(mu_);
    return f(static_cast<const T&>(*v_));
  }

  class Held {
   public:
    Held(std::mutex& mu, T* v) : lock_(mu), v_(v) {}
    T* operator->() const { return v_; }
    T& operator*() const { return *v_; }

   private:
    std::unique_lock<std::mutex> lock_;
    T* v_;
  };
  Held lock() { return Held(mu_, v_.get()); }

 private:
  mutable std::mutex mu_;
  std::unique_ptr<T> v_;
};

}  // namespace core
