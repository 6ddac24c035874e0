// The trust file of every HTTPS request, built once at each start when the application object is
// constructed:
//
//   CACert().install();   // the path of the trust file in use, or none when bypassed
//
// `install` copies the certificate bundle installed with the product ("cacert.pem" in the
// installation folder, FileType::BUNDLED_CACERT_FILE) to the application's "cacert.pem"
// (FileType::CACERT_FILE) and appends the certificates the system trusts: the certificates of the
// system's anchor bundle (/etc/ssl/certs/ca-certificates.crt), in file order, each re-emitted as a
// PEM text; keys, revocation lists, "TRUSTED CERTIFICATE" blocks (which carry trust settings of
// their own) and anything else that is not a plain certificate are left out. The network layer
// (util/network/quarn_session) trusts that file alone while `system_configured_ca_certs` is on and
// the file exists, and then ignores the environment.
//
// The file is rebuilt whole at each start and replaced in one rename (through a temporary file in
// its folder, mode 0600), so a concurrent reader never sees half a file and two starts in a row give
// the same bytes.
//
// Bypass (no installation folder, no installed bundle there, or `system_configured_ca_certs` off):
// nothing is written; the process's CURL_CA_BUNDLE is set to the HTTP client's default bundle
// (libcurl's built-in CA file, else /etc/ssl/certs/ca-certificates.crt), which the network layer
// then trusts.
//
// Failures: permission denied while copying (reading the installed bundle, making the folder,
// writing the file) leaves the built file alone and the installed bundle is used unchanged (logged
// at ERROR); any other failure to copy (a full disk, a file in the folder's place) is raised as
// `OSError`. A failure while reading the system's certificates is logged and the
// file holds the bundle and the certificates read until then.
//
// Threads: meant for the start-up, before other threads make network sessions: the bypass changes
// the process environment (setenv). The object holds no state beyond its options.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace quarn {

struct CACertOptions {
  // The system's trust anchors: a file of PEM blocks.
  std::filesystem::path system_bundle_sys_path = "/etc/ssl/certs/ca-certificates.crt";
};

class CACert {
 public:
  CACert();
  explicit CACert(CACertOptions options);

  // Builds the trust file; returns the path of the trust file in use (the built file, or the
  // installed bundle when the copy was refused), or none when installation was bypassed.
  std::optional<std::string> install();

  // The HTTP client's default CA bundle: the bypass points CURL_CA_BUNDLE at it.
  static std::string fallback_bundle_sys_path();

 private:
  // The installed bundle's path, or none when the installation folder cannot be determined.
  static std::optional<std::string> installed_bundle_sys_path();
  // Hands each certificate of the system bundle, as a PEM text, to `take`, in file order. Raises
  // when the file cannot be read or holds a malformed block (after handing over those before it).
  void read_system_certificates(const std::function<void(std::string)>& take) const;
  static void bypass();

  CACertOptions options_;
};

}  // namespace quarn
