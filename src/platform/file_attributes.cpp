/*
 * Passes attribute writes on to the os layer and logs when the file system cannot keep them. Both
 * entry points hand their result to one helper, so they log and answer alike.
 */
#include "platform/file_attributes.h"

#include "desktop_utils/log/log.h"
#include "os/file_attributes.h"

namespace quarn {

namespace {

// Turns the detailed result into the plain "stored" answer. The message gives the bits that were
// lost, in hexadecimal; a false result for another reason is not logged here.
bool told(const os::FileAttributesWrite& write, const std::string& sys_path) {
  if (write.no_extended_attributes) {
    QLOG_DEBUG("The file system of {} keeps no extended attributes; attributes {:#x} not stored", sys_path,
               write.not_stored);
  }
  return write.stored;
}

}  // namespace

bool set_file_attributes(const std::string& sys_path, std::uint32_t attributes) {
  return told(os::write_file_attributes(sys_path, attributes), sys_path);
}

bool set_file_attributes_at(int folder_fd, const std::string& name, std::uint32_t attributes,
                            const std::string& sys_path) {
  return told(os::write_file_attributes_at(folder_fd, name, attributes, sys_path), sys_path);
}

}  // namespace quarn
