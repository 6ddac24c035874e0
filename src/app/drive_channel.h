// The drive mode's channel to the drive process, as the application object sees it: the channel
// itself (ipc::MorvikIPC) lives above the application, which makes it through the factory the
// program hands it while sync starts, before the sync folder is established and the framework is
// built, and stops it at shutdown, after the framework.
//
// Owned by the application object (shared with the engine's users of the channel); `stop` from
// the shutdown's thread.
#pragma once

#include <functional>
#include <memory>

namespace quarn {

class LocalItemsInfoProvider;
struct MorvikDriveParts;

class DriveChannel {
 public:
  virtual ~DriveChannel() = default;
  virtual void stop() = 0;
  // What the drive mode's engine uses of the channel (a new set on each call, over the one
  // connection, its queues and its client).
  virtual std::shared_ptr<const MorvikDriveParts> engine_parts() = 0;
};

// Makes the drive channel over the application's local items provider; `launch`: start the drive
// process (off with --no-launch-morvik and in the mock-drive environment). Returns once the drive
// is connected; raises when it cannot be.
using DriveChannelFactory = std::function<std::shared_ptr<DriveChannel>(
    std::shared_ptr<const LocalItemsInfoProvider> local_items_info_provider, bool launch)>;

}  // namespace quarn
