// Entry point of quarn-sync-updater (see app/updater/updater_service.h).
#include "app/updater/updater_service.h"

int main(int argc, char** argv) { return quarn::updater_main(argc, argv); }
