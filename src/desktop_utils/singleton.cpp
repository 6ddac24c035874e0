/*
 * Builds the shared creation lock on first call, so even static initialisers can use it.
 */
#include "desktop_utils/singleton.h"

namespace quarn::singleton_detail {

std::recursive_mutex& creation_lock() {
  static std::recursive_mutex lock;
  return lock;
}

}  // namespace quarn::singleton_detail
