// Entry point of quarn-sync-relauncher (see app/relauncher.h).
#include "app/relauncher.h"

int main(int argc, char** argv) { return quarn::relauncher_main(argc, argv); }
