// Entry point of quarn-sync, the desktop program: the start-up order and the run loop are the
// application delegate's; the user interface's components, the drive mode's channel and the
// external UI channel come from here, above the application.
#include <memory>
#include <string>

#include "app/local_items_info_provider.h"
#include "app/sync_app_delegate.h"
#include "app/ui/open_on_quarn.h"
#include "ipc/morvik_ipc.h"
#include "ipc/sync_ui_ipc.h"

int main() {
  return quarn::SyncAppDelegate::main([](std::shared_ptr<const quarn::LocalItemsInfoProvider> provider) {
    auto open_on_quarn = std::make_shared<quarn::ui::OpenOnQuarn>(std::move(provider), "sync_app");
    return [open_on_quarn](const std::string& sys_path) { open_on_quarn->view_on_quarn(sys_path); };
  }, quarn::ipc::morvik_drive_channel_factory(), quarn::ipc::sync_ui_channel_factory());
}
