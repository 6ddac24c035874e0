/*
 * Checks a factory that maps keys to final subclasses of a base. The arguments of create() go to
 * the base's static get_factory_key_for, the key picks the class, and the same arguments then
 * reach its constructor. Registration refuses a key that is already taken, and a key without a
 * class either raises or yields null, depending on how the factory was constructed.
 */
#include "desktop_utils/factory.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "desktop_utils/errors.h"

namespace quarn {
namespace {

struct Shape {
  explicit Shape(int sides) : sides(sides) {}
  virtual ~Shape() = default;
  virtual std::string name() const = 0;
  static int get_factory_key_for(int sides) { return sides; }
  int sides;
};
struct Triangle final : Shape {
  using Shape::Shape;
  std::string name() const override { return "triangle"; }
};
struct Quad final : Shape {  // keyed twice
  using Shape::Shape;
  std::string name() const override { return "quad"; }
};
struct Other final : Shape {
  using Shape::Shape;
  std::string name() const override { return "other"; }
};

// A second hierarchy with text keys, needed to show that an empty string counts as a real key and
// that text is quoted in the error message.
struct Named {
  virtual ~Named() = default;
  static std::string get_factory_key_for(const std::string& name) { return name; }
};
struct Empty final : Named {
  explicit Empty(const std::string&) {}
};
struct AlsoEmpty final : Named {
  explicit AlsoEmpty(const std::string&) {}
};

using ShapeFactory = Factory<Shape, int>;

TEST(FactoryTest, CreatesTheClassOfTheKeyFromTheArguments) {
  ShapeFactory factory;
  // register_class returns the factory, so calls can be chained. Quad takes 4 and 0, and 0 is a
  // key like the others, not a sign for "no key".
  factory.register_class<Triangle>(3).register_class<Quad>(4, 0);
  auto triangle = factory.create(3);
  EXPECT_EQ(triangle->name(), "triangle");
  EXPECT_EQ(triangle->sides, 3);
  EXPECT_EQ(factory.create(4)->name(), "quad");  // a class with two keys, for either
  EXPECT_EQ(factory.create(0)->name(), "quad");
}

TEST(FactoryTest, EveryDuplicateKeyIsRefused) {
  struct Case {
    std::string what;
    // Deferred in a function so that the exception is thrown inside the try block of the loop and
    // not while the table is built.
    std::function<void()> registration;
    std::string expected;
  };
  // The message lists the whole key list of the refused registration, not just the clashing key:
  // [5, 3] although 5 was free.
  std::vector<Case> cases = {
      {"key taken by another class",
       [] { ShapeFactory().register_class<Triangle>(3).register_class<Other>(5, 3); },
       "subclass Other is using a duplicate key: [5, 3]"},
      {"zero", [] { ShapeFactory().register_class<Quad>(0).register_class<Other>(0); },
       "subclass Other is using a duplicate key: [0]"},
      {"empty text", [] { Factory<Named, const std::string&>().register_class<Empty>("").register_class<AlsoEmpty>(""); },
       "subclass AlsoEmpty is using a duplicate key: [\"\"]"},
      {"repeat in one list", [] { ShapeFactory().register_class<Quad>(4, 4); },
       "subclass Quad is using a duplicate key: [4, 4]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    try {
      c.registration();
      ADD_FAILURE() << "accepted";
    } catch (const KeyError& error) {
      EXPECT_EQ(error.what(), c.expected);
    }
  }
}

TEST(FactoryTest, UnmappedKeysRaiseUnlessIgnored) {
  ShapeFactory strict;
  strict.register_class<Triangle>(3);
  try {
    strict.create(7);
    FAIL() << "created";
  } catch (const NotImplementedError& error) {
    EXPECT_STREQ(error.what(), "No subclass of Shape maps to the key: 7");
  }
  ShapeFactory lenient(/*ignore_unmapped_keys=*/true);
  lenient.register_class<Triangle>(3);
  // The flag changes the answer for unmapped keys to a null pointer, which callers must then check
  // for. Mapped keys still create objects.
  EXPECT_EQ(lenient.create(7), nullptr);
  EXPECT_NE(lenient.create(3), nullptr);
}

}  // namespace
}  // namespace quarn
