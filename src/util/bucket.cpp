/*
 * Picks a bucket from the configuration: a leaky one when throttling is enabled under the given
 * name, otherwise one that never waits.
 */
#include "util/bucket.h"

#include <fmt/format.h>

#include "conf/configuration.h"
#include "util/bottomless_bucket.h"
#include "util/leaky_bucket.h"

namespace quarn {

std::unique_ptr<Bucket> create_bucket_from_configuration(std::string_view bucket_name) {
  const Configuration& configuration = Configuration::get_shared_instance();
  const std::string enabled_key = fmt::format("throttling.{}.enabled", bucket_name);
  // Checking for the key first makes an unconfigured name mean no throttling.
  if (configuration.contains(enabled_key) && configuration.get_bool(enabled_key)) {
    const double rate = configuration.get_double(fmt::format("throttling.{}.rate", bucket_name));
    return std::make_unique<LeakyBucket>(rate, rate);
  }
  return std::make_unique<BottomlessBucket>();
}

}  // namespace quarn
