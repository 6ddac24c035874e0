// expect: Enum has non-unique values
#include "desktop_utils/enum.h"

QUARN_ENUM(Repeats, int, (FIRST, 1), (SECOND, 2), (THIRD, 1));

int main() { return Repeats::FIRST; }
