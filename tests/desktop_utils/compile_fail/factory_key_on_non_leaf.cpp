// expect: A class with factory keys must be a leaf
#include "desktop_utils/factory.h"

struct Base {
  virtual ~Base() = default;
  static int get_factory_key_for(int key) { return key; }
};
struct Middle : Base {
  explicit Middle(int) {}
};

int main() {
  quarn::Factory<Base, int> factory;
  factory.register_class<Middle>(1);
  return 0;
}
