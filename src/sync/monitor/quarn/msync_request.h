// A request of the drive process to fetch the metadata of one service folder's children (the drive
// mode's cloud monitor serves them, most urgent first). Made by the drive channel's request handler
// and taken by the cloud monitor. Immutable value; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

namespace quarn {

class MsyncRequest {
 public:
  MsyncRequest(std::string quarn_id, std::int64_t priority_weight)
      : quarn_id_(std::move(quarn_id)), priority_weight_(priority_weight) {}

  const std::string& quarn_id() const { return quarn_id_; }
  // A higher weight is more urgent.
  std::int64_t priority_weight() const { return priority_weight_; }

  bool operator==(const MsyncRequest&) const = default;

 private:
  std::string quarn_id_;
  std::int64_t priority_weight_;
};

}  // namespace quarn
