// expect: Only leaf classes can mixin Singleton
#include "desktop_utils/singleton.h"

class NotFinal : public quarn::Singleton<NotFinal> {
 public:
  static constexpr bool explicit_init_required = false;
};

int main() { return &NotFinal::get_shared_instance() != nullptr; }
