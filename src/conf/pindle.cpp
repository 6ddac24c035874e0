#include "conf/pindle.h"

#include <fmt/format.h>

#include "conf/configuration.h"
#include "conf/environment.h"
#include "quarn_deployment.h"

namespace quarn {

std::string_view pindle_name_suffix() {
  return Environment::is_quarn_desktop() ? "pindle" : "ṕȉńďĺé";
}

void apply_pindle_layer(Configuration& configuration) {
  configuration.set("app.remote_control_enable", true)
      .set("logs.log_to_stdout", true)
      .set("auto_update.enabled", false);
  for (const char* key : {"client.app_name", "client.root_directory"})
    configuration.set(key, fmt::format("{}-{}", configuration.get_string(key), pindle_name_suffix()));
  // The proxy password is the harness's test value, supplied with the build like the other deployment
  // values; no other layer sets it.
  configuration.set("set_default_socket_timeout", false)
      .set("proxy.enabled", false)
      .set("proxy.proxy_server_url", deployment::kPindleProxyUrl)
      .set("proxy.ntlm_proxy.domain", "ad")
      .set("proxy.ntlm_proxy.username", "test_account")
      .set("proxy.ntlm_proxy.password", deployment::kPindleProxyPassword);
  // The password is no command-line setting: a command line is seen by every user of the machine.
  configuration.add_overridable_settings({"proxy.use_proxy_settings_in_config", "proxy.proxy_server_url",
                                          "proxy.ntlm_proxy.domain", "proxy.ntlm_proxy.username"});
  configuration.set("logs.upload_folder_id", deployment::kPindleLogUploadFolderId);
}

}  // namespace quarn
