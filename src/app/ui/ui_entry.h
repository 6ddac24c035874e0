// The guard of every call that the UI toolkit makes into the program (a click, a close request, a
// timer, a task carried to the UI thread by the Dispatcher): an exception must never leave such a
// call into the toolkit's event loop. `ui_entry` catches everything, logs it at ERROR with the name
// of the entry, and hands it to the program's unhandled-exception path
// (UnhandledExceptionInThreadNotification, posted on the calling thread), which reports it and ends
// the application in order.
//
//   button.on_click(ui_entry("StatusTab.on_pause_clicked", [this] { handle_pause(); }));
//
// Stateless; any thread may use it (in practice the UI thread).
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>

namespace quarn::ui {

// Reports the exception being handled (call it inside a catch block) for the entry `where`; never
// throws.
void report_ui_entry_exception(std::string_view where) noexcept;

// Runs `function` under the guard.
template <typename F>
void run_ui_entry(std::string_view where, F&& function) noexcept {
  try {
    std::forward<F>(function)();
  } catch (...) {
    report_ui_entry_exception(where);
  }
}

// `function` wrapped in the guard; the wrapper takes the callback's arguments and returns nothing.
template <typename F>
auto ui_entry(std::string where, F function) {
  return [where = std::move(where), function = std::move(function)](auto&&... args) mutable noexcept {
    try {
      std::invoke(function, std::forward<decltype(args)>(args)...);
    } catch (...) {
      report_ui_entry_exception(where);
    }
  };
}

}  // namespace quarn::ui
