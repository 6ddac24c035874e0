/*
 * Gives the user interface's notifications their comparison, hash and log text. Equality and hash
 * both take the class and the ordered problem list into account, so the same files in another
 * order make a different notification.
 */
#include "app/ui/ui_notifications.h"

#include <fmt/format.h>

#include <typeindex>

namespace quarn::ui {

bool NewProblemFilesNotification::equals(const Notification& other) const {
  // The cast gives null for a notification of another class, which then compares unequal.
  const auto* same_class = dynamic_cast<const NewProblemFilesNotification*>(&other);
  return same_class != nullptr && same_class->new_problem_files_ == new_problem_files_;
}

std::size_t NewProblemFilesNotification::hash() const {
  std::size_t seed = std::hash<std::type_index>()(typeid(NewProblemFilesNotification));
  for (const ProblemTuple& problem : new_problem_files_) {
    // Multiplying by 31 before each addition makes the order of the problems count.
    seed = seed * 31 + std::hash<std::string>()(problem.path) + std::hash<std::string>()(problem.item_status_reason);
  }
  return seed;
}

std::string NewProblemFilesNotification::to_string() const {
  return fmt::format("{}({} new problem files)", class_name, new_problem_files_.size());
}

std::string CannotConstructWebAppURLNotification::to_string() const {
  return fmt::format("{}({})", class_name, filename_);
}

}  // namespace quarn::ui
