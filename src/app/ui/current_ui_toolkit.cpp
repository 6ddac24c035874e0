/*
 * Keeps one process-wide, non-owning toolkit pointer; the release store and acquire load let
 * readers see a finished toolkit.
 */
#include "app/ui/current_ui_toolkit.h"

#include <atomic>

namespace quarn::ui {

namespace {
std::atomic<UiToolkit*> g_toolkit{nullptr};
}  // namespace

void set_current_ui_toolkit(UiToolkit* toolkit) { g_toolkit.store(toolkit, std::memory_order_release); }

UiToolkit* current_ui_toolkit() { return g_toolkit.load(std::memory_order_acquire); }

}  // namespace quarn::ui
