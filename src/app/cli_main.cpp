// Entry point of quarn-sync-cli, the command-line run: signs in (the password grant or the stored
// session) and keeps the sync folder in two-way sync until SIGINT or SIGTERM.
#include "app/sync_app_delegate.h"
#include "ipc/morvik_ipc.h"
#include "ipc/sync_ui_ipc.h"

int main() {
  return quarn::SyncAppDelegate::main_cmd_line(quarn::ipc::morvik_drive_channel_factory(),
                                               quarn::ipc::sync_ui_channel_factory());
}
