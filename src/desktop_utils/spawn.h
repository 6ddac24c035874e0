// Runs a computation on a new plain thread and returns a promise of its result.
//
// The promise is fulfilled with the computation's value, or rejected with the exception it
// raised. The computation and its arguments are copied into the thread, so nothing of the
// caller's is referenced once spawn returns. The thread is a plain, non-daemon Thread.
#pragma once

#include "desktop_utils/promise.h"
#include "desktop_utils/thread.h"

#include <functional>
#include <memory>
#include <tuple>
#include <type_traits>
#include <utility>

namespace quarn {

template <typename Computation, typename... Args>
auto spawn(Computation computation, Args... arguments) {
  using Result = std::invoke_result_t<Computation&, Args&...>;
  Promise<Result> promise;
  Thread thread([promise, computation = std::move(computation),
                 arguments = std::make_tuple(std::move(arguments)...)]() mutable {
    try {
      if constexpr (std::is_void_v<Result>) {
        std::apply(computation, arguments);
        promise.fulfill();
      } else {
        promise.fulfill(std::apply(computation, arguments));
      }
    } catch (...) {
      promise.reject(std::current_exception());
    }
  });
  thread.start();
  return promise;
}

}  // namespace quarn
