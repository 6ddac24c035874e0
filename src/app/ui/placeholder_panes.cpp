/*
 * Stands in for the sign-in pane by writing log lines only: showing it and the two navigations
 * each log a message, and hiding it does nothing.
 */
#include "app/ui/placeholder_panes.h"

#include "log/log.h"

namespace quarn::ui {

void PlaceholderLoginViewController::enable(bool enabled) {
  if (enabled) QLOG_INFO("The sign-in is offered through the system browser; the window shows no sign-in pane");
}

void PlaceholderLoginViewController::navigate_to_login_url() { QLOG_DEBUG("The sign-in page is not shown here"); }

void PlaceholderLoginViewController::navigate_to_updating_resource() {
  QLOG_DEBUG("The updating page is not shown here");
}

}  // namespace quarn::ui
