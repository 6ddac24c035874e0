// Entry point of quarn-sync, the desktop program: the start-up order and the run loop are the
// application delegate's; the user interface, the drive mode's channel, the external UI channel
// and the user interface's other components come from here, above the application.
#include <memory>
#include <string>
#include <vector>

#include "app/local_items_info_provider.h"
#include "app/sync_app.h"
#include "app/sync_app_delegate.h"
#include "app/ui/open_on_quarn.h"
#include "app/ui/qt/qt_desktop_ui.h"
#include "ipc/morvik_client.h"
#include "ipc/morvik_ipc.h"
#include "ipc/sync_ui_ipc.h"

namespace {

// The drive's open files, asked over the drive channel; none while there is no channel.
quarn::ui::OpenFileHandlesSource open_file_handles(quarn::SyncApp& sync_app) {
  return [&sync_app]() -> std::optional<std::vector<quarn::ui::OpenFileHandle>> {
    const auto channel = std::dynamic_pointer_cast<quarn::ipc::MorvikIPC>(sync_app.drive_channel());
    if (!channel || !channel->morvik_client() || !channel->morvik_client()->is_connected()) return std::nullopt;
    std::vector<quarn::ipc::morvik::OpenFileHandle> handles;
    channel->morvik_client()->morvik([&](auto& client) { client.getOpenFileHandles(handles); });
    std::vector<quarn::ui::OpenFileHandle> result;
    for (const auto& handle : handles) result.push_back({handle.applicationName, handle.vpath});
    return result;
  };
}

}  // namespace

int main() {
  return quarn::SyncAppDelegate::main(
      [](std::shared_ptr<const quarn::LocalItemsInfoProvider> provider) {
        auto open_on_quarn = std::make_shared<quarn::ui::OpenOnQuarn>(std::move(provider), "sync_app");
        return [open_on_quarn](const std::string& sys_path) { open_on_quarn->view_on_quarn(sys_path); };
      },
      quarn::ipc::morvik_drive_channel_factory(),
      [](quarn::SyncApp& sync_app) { return quarn::ui::make_qt_desktop_ui(sync_app, open_file_handles(sync_app)); },
      quarn::ipc::sync_ui_channel_factory());
}
