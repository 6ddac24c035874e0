/*
 * Names the calling thread, first cutting the name to what the kernel takes.
 */
#include "os/thread_name.h"

#include <pthread.h>

#include <algorithm>
#include <string>

namespace quarn::os {

void set_current_thread_name(std::string_view name) {
  // pthread_setname_np refuses more than 15 bytes. A name of 14 ASCII letters and a two-byte
  // character is cut to 14.
  std::size_t cut = std::min<std::size_t>(name.size(), 15);
  while (cut > 0 && cut < name.size() && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
  pthread_setname_np(pthread_self(), std::string(name.substr(0, cut)).c_str());
}

}  // namespace quarn::os
