// Posted once per listing page received, with the number of items it held; the previous
// generation's migration progress records the count. A value; any thread.
#pragma once

#include <cstddef>
#include <string>
#include <tuple>

#include "util/notification.h"

namespace quarn {

class QuarnGATReceivedNotification final : public NotificationType<QuarnGATReceivedNotification> {
 public:
  static constexpr std::string_view class_name = "QuarnGATReceivedNotification";

  explicit QuarnGATReceivedNotification(std::size_t number_of_items) : number_of_items_(number_of_items) {}
  std::size_t number_of_items() const { return number_of_items_; }
  auto fields() const { return std::tie(number_of_items_); }
  // "QuarnGATReceivedNotification with 3 items".
  std::string to_string() const override;

 private:
  std::size_t number_of_items_;
};

}  // namespace quarn
