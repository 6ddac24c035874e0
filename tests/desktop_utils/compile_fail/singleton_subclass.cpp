// expect: cannot derive from .*final.* base
#include "desktop_utils/singleton.h"

class Service final : public quarn::Singleton<Service> {};
class Special : public Service {};

int main() { return 0; }
