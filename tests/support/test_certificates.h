// For tests: certificates of authorities that nothing trusts, made on the spot.
#pragma once

#include <string>
#include <string_view>

namespace quarn::test_support {

// A self-signed CA certificate (P-256, valid from an hour ago for a day) with the given common
// name and serial number, as a PEM text ending in a newline.
std::string make_ca_certificate_pem(std::string_view common_name, long serial = 4242);

}  // namespace quarn::test_support
