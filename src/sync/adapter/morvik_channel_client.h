// What the drive mode's sync side tells the drive process over the drive channel: which upload of a
// file is under way and when it has been stored. The drive process uses it to know which version of
// the file is being uploaded and whether the file changed before the upload completed.
//
// The channel's client implements it; it is shared (one client for the channel) and called from
// executor threads, so an implementation serialises its own calls. A call that cannot be delivered
// raises.
#pragma once

#include <cstdint>
#include <string>

namespace quarn {

class MorvikChannelClient {
 public:
  virtual ~MorvikChannelClient() = default;

  // The upload of `vpath` (the item's drive path) for the sync event `requestId` is about to read
  // the file.
  virtual void reportUploadStarting(const std::string& vpath, std::int64_t requestId) = 0;
  // The upload started with the same values has been stored on the service.
  virtual void reportUploadSucceeded(const std::string& vpath, std::int64_t requestId) = 0;
};

}  // namespace quarn
