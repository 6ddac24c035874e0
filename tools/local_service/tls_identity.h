// The loopback service's TLS identity: a test certificate authority and a server certificate
// for 127.0.0.1 and localhost that it signs. Made once per data folder (or once per in-memory
// service) and kept as PEM texts. A plain value; safe to copy between threads.
#pragma once

#include <filesystem>
#include <string>

#include "local_service/private_files.h"

namespace quarn::local_service {

struct TlsIdentity {
  std::string ca_certificate_pem;
  std::string ca_key_pem;
  std::string server_certificate_pem;
  std::string server_key_pem;

  // A new CA (P-256, ten years) and a server certificate with SAN IP:127.0.0.1, DNS:localhost.
  static TlsIdentity create();

  // Reads "ca.pem" and "server.pem" from `folder` and their keys from its private "keys/" folder
  // ("ca.key", "server.key"), or creates and writes them (keys 0600) when any is missing: only the
  // server's pair when the CA's is there. Keys of the earlier layout ("ca-key.pem",
  // "server-key.pem" beside the certificates) are moved under "keys/" first.
  static TlsIdentity load_or_create(const std::filesystem::path& folder);
};


}  // namespace quarn::local_service
