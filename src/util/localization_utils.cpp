#include "util/localization_utils.h"

#include <libintl.h>

#include <clocale>
#include <mutex>

#include "conf/configuration.h"
#include "log/log.h"

namespace quarn {

namespace {

std::mutex domain_mutex;     // guards installed_domain
std::string installed_domain;  // empty until configured

}  // namespace

void configure_localization(const std::optional<std::filesystem::path>& locale_dir) {
  const std::string domain = Configuration::get_shared_instance().get_string("client.app_name");
  std::setlocale(LC_MESSAGES, "");
  if (locale_dir) ::bindtextdomain(domain.c_str(), locale_dir->c_str());
  ::bind_textdomain_codeset(domain.c_str(), "UTF-8");
  {
    std::lock_guard lock(domain_mutex);
    installed_domain = domain;
  }
  QLOG_DEBUG("Localization uses the message catalogue {}", domain);
}

std::string L(std::string_view text) {
  if (text.empty()) return {};  // an empty key would give the catalogue's header
  std::string domain;
  {
    std::lock_guard lock(domain_mutex);
    domain = installed_domain;
  }
  std::string key(text);
  if (domain.empty()) return key;
  return ::dgettext(domain.c_str(), key.c_str());
}

}  // namespace quarn
