// The plain sign-in pane, for as long as the full one is not built: it has no view of its own, and
// signing in goes through the system browser (the application's sign-in front-ends).
//
// Threads: as pane_controllers.h: any thread; it touches no form.
#pragma once

#include "app/ui/pane_controllers.h"

namespace quarn::ui {

class PlaceholderLoginViewController final : public LoginViewController {
 public:
  void enable(bool enabled) override;
  void navigate_to_login_url() override;
  void navigate_to_updating_resource() override;
  bool is_view_visible() override { return false; }
};

}  // namespace quarn::ui
