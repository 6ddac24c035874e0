/*
 * Answers the PathProbe questions from the local disk, through one shared object created on first
 * use.
 */
#include "util/path_probe.h"

#include "desktop_utils/file_utils.h"
#include "os/file_status.h"

namespace quarn {

namespace {

class LocalPathProbe final : public PathProbe {
 public:
  bool exists(const std::string& sys_path) const override { return os::find_file_status(sys_path).has_value(); }
  bool is_regular_file(const std::string& sys_path) const override {
    const auto status = os::find_file_status(sys_path);
    return status && status->is_regular_file();
  }
  // The qualified name reaches the free function; without it the method would call itself.
  std::string file_sha1(const std::string& sys_path) const override { return quarn::file_sha1(sys_path); }
};

}  // namespace

const PathProbe& local_path_probe() {
  static const LocalPathProbe probe;
  return probe;
}

}  // namespace quarn
