// The sign-in pane where the program has no embedded browser (built without Qt WebEngine, or its
// helper process is not installed): the sign-in page opens in the user's own browser and its
// final redirect comes back to a listener on 127.0.0.1 (LoopbackSignInFrontEnd); the code goes to
// the UI manager's completion with the loopback redirect it was issued for. The window shows no
// pane of its own.
//
// Threads: any thread may call the operations; each sign-in attempt runs on "BrowserSignInThread",
// one at a time (a new request cancels the attempt waiting). `mutex_` (a leaf) guards the attempt;
// it is never held while the front-end waits or the delegate is called. The destructor cancels the
// attempt and joins (bounded) its thread.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "app/loopback_sign_in.h"
#include "app/ui/login_view_controller.h"

namespace quarn::ui {

// The completion of a sign-in whose code was issued for `redirect_uri`.
using BrowserSignInCompletion =
    std::function<void(const std::string& code, const std::string& used_flow, const std::string& redirect_uri,
                       const std::function<bool()>& should_allow_login)>;

class SystemBrowserLoginViewController final : public LoginViewController {
 public:
  static constexpr std::string_view kFlow = "SystemBrowser";

  SystemBrowserLoginViewController(BrowserSignInCompletion complete, LoginAuthentication authentication,
                                   LoopbackSignInOptions front_end_options = {});
  ~SystemBrowserLoginViewController() override;
  SystemBrowserLoginViewController(const SystemBrowserLoginViewController&) = delete;
  SystemBrowserLoginViewController& operator=(const SystemBrowserLoginViewController&) = delete;

  void enable(bool enabled) override;
  void navigate_to_login_url() override;
  void navigate_to_updating_resource() override {}
  bool is_view_visible() override { return false; }

 private:
  void run_attempt(const std::shared_ptr<LoopbackSignInFrontEnd>& front_end);
  void cancel_attempt();

  BrowserSignInCompletion complete_;
  LoginAuthentication authentication_;
  LoopbackSignInOptions front_end_options_;
  std::atomic<bool> enabled_{false};
  std::atomic<bool> logged_out_{true};
  std::optional<Subscription> status_subscription_;

  std::mutex mutex_;  // a leaf; guards the members below
  std::shared_ptr<LoopbackSignInFrontEnd> front_end_;
  std::shared_ptr<SyncThread> thread_;
  std::vector<std::shared_ptr<SyncThread>> finished_;
};

}  // namespace quarn::ui
