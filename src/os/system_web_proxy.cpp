/*
 * Copies libproxy's null-terminated answer into strings before freeing it.
 */
#include "os/system_web_proxy.h"

#include <proxy.h>

namespace quarn::os {
namespace {

pxProxyFactory* factory() {
  // The initialisation runs once even with concurrent first callers; a null result is kept too, so
  // later calls return an empty list.
  static pxProxyFactory* const instance = px_proxy_factory_new();
  return instance;
}

}  // namespace

std::vector<std::string> system_proxies_for_url(const std::string& url) {
  std::vector<std::string> out;
  pxProxyFactory* f = factory();
  if (!f) return out;
  char** proxies = px_proxy_factory_get_proxies(f, url.c_str());
  if (!proxies) return out;
  for (char** p = proxies; *p; ++p) out.emplace_back(*p);
  px_proxy_factory_free_proxies(proxies);
  return out;
}

}  // namespace quarn::os
