/*
 * Builds Thrift settings with raised size limits and redirects the library's output to the log.
 */
#include "ipc/channel_configuration.h"

#include <thrift/TOutput.h>

#include <mutex>

#include "log/log.h"

namespace quarn::ipc {

namespace {

void log_thrift_output(const char* message) { QLOG_DEBUG("Thrift: {}", message); }

}  // namespace

std::shared_ptr<::apache::thrift::TConfiguration> channel_configuration() {
  static std::once_flag output_routed;
  // GlobalOutput is one object for the whole process, so its function is set once, however many
  // transports ask for settings.
  std::call_once(output_routed, [] { ::apache::thrift::GlobalOutput.setOutputFunction(&log_thrift_output); });
  return std::make_shared<::apache::thrift::TConfiguration>(
      MAX_MESSAGE_SIZE, MAX_MESSAGE_SIZE,
      static_cast<int>(::apache::thrift::TConfiguration::DEFAULT_RECURSION_DEPTH));
}

}  // namespace quarn::ipc
