// expect: Catch exceptions does not currently support more than 5 arguments
// A guarded callback takes at most five arguments: a guard of six fails to build.
#include "app/unhandled_exception_handler.h"

void guard_six() {
  auto guarded = quarn::catch_exceptions<6>([](int, int, int, int, int, int) {});
  guarded(1, 2, 3, 4, 5, 6);
}
