#include "local_service/content_store.h"

#include "local_service/tls_identity.h"
#include "local_service/util.h"

namespace quarn::local_service {

ContentStore::ContentStore(std::optional<std::filesystem::path> folder) : folder_(std::move(folder)) {
  if (folder_) std::filesystem::create_directories(*folder_);
}

std::string ContentStore::put(const std::string& data) {
  std::string sha1 = sha1_hex(data);
  if (!folder_) {
    memory_.emplace(sha1, data);
    return sha1;
  }
  auto path = path_of(sha1);
  if (!std::filesystem::exists(path)) {
    std::filesystem::create_directories(path.parent_path());
    write_file_atomically(path, data, 0600);
  }
  return sha1;
}

std::string ContentStore::get(const std::string& sha1) const {
  if (!folder_) {
    auto it = memory_.find(sha1);
    return it == memory_.end() ? std::string() : it->second;
  }
  auto path = path_of(sha1);
  if (!std::filesystem::exists(path)) return {};
  return read_file(path);
}

bool ContentStore::contains(const std::string& sha1) const {
  if (!folder_) return memory_.count(sha1) > 0;
  return std::filesystem::exists(path_of(sha1));
}

std::filesystem::path ContentStore::path_of(const std::string& sha1) const {
  return *folder_ / sha1.substr(0, 2) / sha1;
}

}  // namespace quarn::local_service
