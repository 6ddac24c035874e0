// File contents of the loopback service, kept by their SHA-1: files below a folder of the data
// folder, or memory. Not thread-safe: the service state calls it under its mutex.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace quarn::local_service {

class ContentStore {
 public:
  // No folder: contents live in memory.
  explicit ContentStore(std::optional<std::filesystem::path> folder);

  // Stores `data` and returns its SHA-1 hex digest.
  std::string put(const std::string& data);
  // The content of `sha1`; empty text when unknown.
  std::string get(const std::string& sha1) const;
  bool contains(const std::string& sha1) const;

 private:
  std::filesystem::path path_of(const std::string& sha1) const;

  std::optional<std::filesystem::path> folder_;
  std::map<std::string, std::string> memory_;
};

}  // namespace quarn::local_service
