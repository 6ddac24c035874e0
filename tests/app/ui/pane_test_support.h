// For the tests of the main window's panes and the problem-files window: a problem source whose list
// the test sets. Any thread may use it.
#pragma once

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "app/ui/problem_files_window.h"
#include "sync/core/item_status_reason.h"

namespace quarn::ui::testing {

// The problems the test sets, newest first as given; DEPENDENCY_FAILED is left out unless shown.
class ScriptedProblemFiles final : public ProblemFilesSource {
 public:
  void set(std::vector<ProblemTuple> problems) {
    std::lock_guard lock(mutex_);
    problems_ = std::move(problems);
  }
  std::vector<ProblemTuple> all() override {
    std::lock_guard lock(mutex_);
    std::vector<ProblemTuple> shown;
    std::copy_if(problems_.begin(), problems_.end(), std::back_inserter(shown), [this](const ProblemTuple& p) {
      return show_dependencies_ || p.item_status_reason != ItemStatusReason::DEPENDENCY_FAILED;
    });
    return shown;
  }
  void show_dependencies(bool visible) override {
    std::lock_guard lock(mutex_);
    show_dependencies_ = visible;
  }
  void clear_problem_files() override {
    std::lock_guard lock(mutex_);
    ++clears_;
  }
  int clears() const {
    std::lock_guard lock(mutex_);
    return clears_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<ProblemTuple> problems_;
  bool show_dependencies_ = false;
  int clears_ = 0;
};

}  // namespace quarn::ui::testing
