// expect: Enum has non-unique values
#include "desktop_utils/enum.h"

QUARN_TEXT_ENUM34(Repeats, (MAC, "Mac"), (OTHER_MAC, "Mac"));

int main() { return static_cast<int>(quarn::enum_size<Repeats>()); }
