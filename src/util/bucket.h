// Rate limits: a bucket says whether an operation may run now, or waits until it may.
//
// Buckets are used by one thread each (see the implementations); `create_bucket_from_configuration`
// may be called from any thread.
#pragma once

#include <memory>
#include <string_view>
#include <utility>

namespace quarn {

class Bucket {
 public:
  virtual ~Bucket() = default;

  // (true, 0) when an operation may run now, which uses it up; otherwise (false, the seconds to wait
  // before asking again). Passing the time does not promise that the next ask is allowed.
  virtual std::pair<bool, double> allows_operation() = 0;
  // Asks until an operation is allowed, sleeping between asks.
  virtual void wait_until_operation_allowed() = 0;
};

// A LeakyBucket(rate, rate) when setting "throttling.<name>.enabled" is true, with the rate from
// "throttling.<name>.rate"; otherwise (also when the settings do not exist) a BottomlessBucket.
std::unique_ptr<Bucket> create_bucket_from_configuration(std::string_view bucket_name);

}  // namespace quarn
