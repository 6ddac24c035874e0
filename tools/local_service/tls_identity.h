// The loopback service's TLS identity: a test certificate authority and a server certificate
// for 127.0.0.1 and localhost that it signs. Made once per data folder (or once per in-memory
// service) and kept as PEM texts. A plain value; safe to copy between threads.
#pragma once

#include <filesystem>
#include <string>

namespace quarn::local_service {

struct TlsIdentity {
  std::string ca_certificate_pem;
  std::string ca_key_pem;
  std::string server_certificate_pem;
  std::string server_key_pem;

  // A new CA (P-256, ten years) and a server certificate with SAN IP:127.0.0.1, DNS:localhost.
  static TlsIdentity create();

  // Reads "ca.pem", "ca-key.pem", "server.pem" and "server-key.pem" from `folder`, or creates
  // and writes them (keys 0600) when any is missing: only the server's pair when the CA's is there.
  static TlsIdentity load_or_create(const std::filesystem::path& folder);
};

// Writes `text` to `path` through a temporary file and a rename; `mode` applies to the new file.
void write_file_atomically(const std::filesystem::path& path, const std::string& text, unsigned mode = 0644);
std::string read_file(const std::filesystem::path& path);

}  // namespace quarn::local_service
