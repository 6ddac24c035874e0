// For integration tests of what runs over the application's controller: the engine harness of
// sync/framework/framework_fixture.h, with the framework built by a real SyncFrameworkController
// (whose emergency stops are kept in `cleanups_` instead of the unhandled-exception handler).
// The controller is destroyed before the harness stops the service.
#pragma once

#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "app/question_prefs.h"
#include "app/sync_framework_controller.h"
#include "sync/framework/framework_fixture.h"

namespace quarn::test_support {

class ControllerTest : public FrameworkTest {
 protected:
  void TearDown() override {
    controller_.reset();
    FrameworkTest::TearDown();
  }

  SyncFrameworkController& build_controller() {
    auto arguments = framework_arguments();
    question_prefs_ = std::make_shared<QuestionPrefs>(PreferencesManager::get_shared_instance());
    question_prefs_->set_oracle(oracle_);
    controller_ = std::make_unique<SyncFrameworkController>(
        SyncConfigs{arguments.framework_config, arguments.local_config, arguments.quarn_config}, oracle_,
        question_prefs_, std::move(arguments.services),
        [this](std::function<void()> cleanup) { cleanups_.push_back(std::move(cleanup)); });
    framework_ = controller_->sync_framework();  // the harness's waits and trees look at it
    return *controller_;
  }

  std::shared_ptr<QuestionPrefs> question_prefs_;
  std::unique_ptr<SyncFrameworkController> controller_;
  std::vector<std::function<void()>> cleanups_;
};

}  // namespace quarn::test_support
