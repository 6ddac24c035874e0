// Entry point of quarn-sync, the desktop program: the start-up order and the run loop are the
// application delegate's.
#include "app/sync_app_delegate.h"

int main() { return quarn::SyncAppDelegate::main(); }
