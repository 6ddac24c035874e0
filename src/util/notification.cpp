#include "util/notification.h"

namespace quarn {

bool Notification::equals(const Notification&) const { return true; }  // every object is a Notification

std::size_t Notification::hash() const { return std::hash<std::type_index>()(typeid(Notification)); }

}  // namespace quarn
