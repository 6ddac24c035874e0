#include "conf/quarn_desktop.h"

#include "conf/configuration.h"

namespace quarn {

void apply_quarn_desktop_layer(Configuration& configuration) {
  // The drive reports local changes as a numbered stream; the queued events and the processed stream
  // positions are kept across restarts.
  configuration.set("app.enabled_local_state_store", true)
      // The sync folder is a folder inside the drive, not the drive's whole volume.
      .set("app.use_volume_root_as_sync_root", false)
      // The parent of the default sync folder on Windows; empty means the user's home folder.
      .set("windows.root_directory_parent", "")
      // Empty paths select the installed drive and interface executables.
      .set("qfd.morvik_sys_path", "")
      .set("qfd.ui_sys_path", "")
      // The drive tells its port when it is ready; this setting only lets the command line fix one.
      .set("ipc.morvik_server.port", ConfigValue());
}

}  // namespace quarn
