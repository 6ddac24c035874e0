// The plain error types of the utility library.
//
// Components raise their own typed families; these name the general kinds of failure that the
// library's checks and containers report (a bad value, an unknown key, a position out of range, a
// misused type, an unknown attribute, a case nobody handles), so that callers can catch the exact kind.
#pragma once

#include <stdexcept>

namespace quarn {

// A value that is of the right type but not acceptable.
class ValueError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// A value of the wrong type, or an operation the type does not allow.
class TypeError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// A key that a map does not hold, or that it holds already.
class KeyError : public std::out_of_range {
 public:
  using std::out_of_range::out_of_range;
};

// A position outside a sequence, or an operation a sequence no longer supports.
class IndexError : public std::out_of_range {
 public:
  using std::out_of_range::out_of_range;
};

// A field or member that an object does not have.
class AttributeError : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

// A case for which no implementation exists.
class NotImplementedError : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

}  // namespace quarn
