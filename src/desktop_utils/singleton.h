// One shared instance per class, created under one process-wide lock.
//
//   class Configuration final : public Singleton<Configuration> {
//    public:
//     static constexpr bool explicit_init_required = false;   // created on first use
//     ...
//   };
//   Configuration::get_shared_instance().get_int("...");
//
// A class mixes in `Singleton<Self>` and must be `final` (only leaf classes may be singletons).
// Classes that keep the default `explicit_init_required = true` must be created with
// `init_shared_instance(args...)` before any `get_shared_instance()`; the others are created without
// arguments by the first `get_shared_instance()`. Misuse raises `SingletonError`: a second
// `init_shared_instance` ("... singleton inited multiple times"), a `get_shared_instance` of an explicit
// class before its creation ("... singleton not inited yet"), and a request for the instance of a class
// from its own construction on the same thread ("... singleton requested while it is being created").
//
// Threads: every creation and reset of every singleton runs under ONE re-entrant lock, so a
// constructor may create or read other singletons on its own thread; it must never wait for another
// thread (which may be creating a singleton). Reading an existing instance takes no lock.
// `reset_shared_instance()` (for tests) destroys the instance: nobody may still use it then.
// The instance lives until it is reset; it is not destroyed at exit.
#pragma once

#include <fmt/format.h>

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include "desktop_utils/type_name.h"

namespace quarn {

// Misuse of a shared instance.
class SingletonError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

namespace singleton_detail {
// The one lock of every singleton's creation and reset.
std::recursive_mutex& creation_lock();
}  // namespace singleton_detail

template <typename T>
class Singleton {
 public:
  Singleton(const Singleton&) = delete;
  Singleton& operator=(const Singleton&) = delete;

  // Creates the instance from `args`; raises SingletonError when it exists already.
  template <typename... Args>
  static T& init_shared_instance(Args&&... args) {
    check_class();
    std::lock_guard lock(singleton_detail::creation_lock());
    if (creating_) raise("{} singleton requested while it is being created");
    if (instance_.load(std::memory_order_acquire) != nullptr) raise("{} singleton inited multiple times");
    creating_ = true;
    struct CreationEnd {
      ~CreationEnd() { creating_ = false; }
    } creation_end;
    T* created = new T(std::forward<Args>(args)...);
    instance_.store(created, std::memory_order_release);
    return *created;
  }

  static T& get_shared_instance() {
    check_class();
    if (T* existing = instance_.load(std::memory_order_acquire)) [[likely]]
      return *existing;
    std::lock_guard lock(singleton_detail::creation_lock());
    if (T* existing = instance_.load(std::memory_order_acquire)) return *existing;
    if (creating_) raise("{} singleton requested while it is being created");
    if constexpr (T::explicit_init_required) {
      raise("{} singleton not inited yet");
    } else {
      return init_shared_instance();
    }
  }

  // Destroys the instance (tests). The next creation makes a fresh one.
  static void reset_shared_instance() {
    std::lock_guard lock(singleton_detail::creation_lock());
    if (creating_) raise("{} singleton requested while it is being created");
    delete instance_.exchange(nullptr, std::memory_order_acq_rel);
  }

  static bool is_inited() { return instance_.load(std::memory_order_acquire) != nullptr; }

  // Leaf classes created on first use set this to false.
  static constexpr bool explicit_init_required = true;

 protected:
  Singleton() { check_class(); }
  ~Singleton() = default;

 private:
  static void check_class() {
    static_assert(std::is_base_of_v<Singleton<T>, T>, "Singleton<T> must be mixed into T itself");
    static_assert(std::is_final_v<T>, "Only leaf classes can mixin Singleton.");
  }

  [[noreturn]] static void raise(fmt::string_view templ) {
    throw SingletonError(fmt::vformat(templ, fmt::make_format_args(type_name<T>())));
  }

  static inline std::atomic<T*> instance_{nullptr};
  static inline bool creating_ = false;  // guarded by creation_lock()
};

}  // namespace quarn
