// Whether a server's certificate chain is trusted by a CA bundle file, checked as the program's own
// HTTPS requests check it: OpenSSL, the bundle's certificates as the only trust anchors, the
// chain's signatures and validity dates, the TLS-server purpose, and the host's DNS name or IP
// address. For a component that verifies with a trust store of its own (the embedded sign-in
// browser): it may accept a certificate its store refused when this check trusts the chain, and
// only then.
//
// Free function; any thread may call it. Nothing is logged; the result says why a chain is not
// trusted.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace quarn {

struct ChainCheck {
  bool trusted = false;
  // Why the chain is not trusted (OpenSSL's text, or what could not be read); empty when trusted.
  std::string reason;
};

// `der_chain`: the certificates the server sent, DER encoded, its own first, then the ones that
// signed it (a root among them is not trusted for being sent). `host`: the name or IP address the
// connection was made to (an IPv6 address with or without its brackets). A bundle that cannot be
// read, an empty host or a certificate that cannot be parsed is not trusted.
ChainCheck check_chain_against_bundle(const std::vector<std::string>& der_chain, const std::string& host,
                                      const std::filesystem::path& bundle);

}  // namespace quarn
