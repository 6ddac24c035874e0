#include "os/temporary_name.h"

#include <openssl/rand.h>

#include <stdexcept>

#include "os/text.h"

namespace quarn::os {

std::string temporary_name(std::string_view name) {
  // 15 random bytes are 120 bits: exactly 30 hexadecimal digits, leading zeros kept.
  unsigned char random[15];
  if (RAND_bytes(random, sizeof(random)) != 1) throw std::runtime_error("no random bytes for a temporary name");
  return std::string(name) + "-quarnsync-tmp-" + to_hex({random, sizeof(random)});
}

}  // namespace quarn::os
