// Entry point of quarn-sync-cli, the command-line run: signs in (the password grant or the stored
// session) and keeps the sync folder in two-way sync until SIGINT or SIGTERM.
#include "app/sync_app_delegate.h"

int main() { return quarn::SyncAppDelegate::main_cmd_line(); }
