/*
 * Builds one PEM trust file from the installed bundle and the system's certificates, or points the
 * process at a default bundle instead. install() decides between the two: it bypasses when there
 * is no bundle or the setting is off, and otherwise collects everything in memory before a single
 * write. read_system_certificates feeds it one re-encoded certificate at a time, so a failure
 * halfway keeps those already taken. OpenSSL's error queue is state shared by these steps, which
 * is why it is cleared at several points.
 */
#include "app/ca_cert.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cerrno>
#include <cstdlib>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "conf/configuration.h"
#include "log/log.h"
#include "os/file.h"
#include "os/os_error.h"
#include "os/private_file.h"
#include "platform/file_manager/file_manager.h"
#include "util/network/quarn_session.h"

namespace quarn {

namespace {

constexpr const char* kDebianCABundle = "/etc/ssl/certs/ca-certificates.crt";

struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
struct X509Free {
  void operator()(X509* cert) const { X509_free(cert); }
};
// The buffers PEM_read_bio hands out come from OpenSSL's allocator, so delete or free would be the
// wrong way to release them.
struct OpenSSLFree {
  void operator()(void* data) const { OPENSSL_free(data); }
};

bool is_permission_denied(const os::OSError& failure) {
  return failure.error_number() == EACCES || failure.error_number() == EPERM;
}

// Reports the newest entry of the error queue and then empties the queue, so a later call does not
// report this failure again. Calling it twice in a row therefore loses the text.
std::string last_openssl_error() {
  char text[256] = {};
  ERR_error_string_n(ERR_peek_last_error(), text, sizeof text);
  ERR_clear_error();
  return text;
}

// The certificate's PEM text, or none when the block's bytes are no certificate.
std::optional<std::string> certificate_pem(const unsigned char* der, long length) {
  // d2i_X509 moves this pointer past the bytes it parsed, so a copy is passed and der stays at the
  // start. If 900 of 905 bytes form the certificate, the two ends differ and the block is refused.
  const unsigned char* at = der;
  std::unique_ptr<X509, X509Free> cert(d2i_X509(nullptr, &at, length));
  if (!cert || at != der + length) return std::nullopt;
  std::unique_ptr<BIO, BioFree> out(BIO_new(BIO_s_mem()));
  if (!out || PEM_write_bio_X509(out.get(), cert.get()) != 1) {
    throw std::runtime_error("cannot write a certificate: " + last_openssl_error());
  }
  char* text = nullptr;
  // The pointer belongs to the BIO and its text has no terminating NUL, so the bytes are copied by
  // size before the BIO is freed.
  const long size = BIO_get_mem_data(out.get(), &text);
  return std::string(text, static_cast<std::size_t>(size));
}

bool system_configured_ca_certs() {
  return Configuration::get_shared_instance().get_bool("system_configured_ca_certs");
}

}  // namespace

CACert::CACert() : CACert(CACertOptions{}) {}

CACert::CACert(CACertOptions options) : options_(std::move(options)) {}

std::string CACert::fallback_bundle_sys_path() {
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  // libcurl can be built without a default CA file, in which case cainfo is null.
  if (info != nullptr && info->cainfo != nullptr && *info->cainfo != '\0') return info->cainfo;
  return kDebianCABundle;
}

std::optional<std::string> CACert::installed_bundle_sys_path() {
  // An installation folder that cannot be found is no error here: none makes install() take the
  // bypass.
  try {
    return FileManager::get_file_sys_path(FileType::BUNDLED_CACERT_FILE, false);
  } catch (const std::exception& failure) {
    QLOG_DEBUG("The installed CA bundle cannot be located: {}", failure.what());
    return std::nullopt;
  }
}

void CACert::read_system_certificates(const std::function<void(std::string)>& take) const {
  const std::string path = options_.system_bundle_sys_path.string();
  const std::string text = os::open_file(path, O_RDONLY).read_all();
  // BIO_new_mem_buf takes an int length and reads a negative one as "use strlen", so a size above
  // 2147483647 must not reach the cast.
  if (text.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    throw os::OSError(EFBIG, "File too large", path);
  }
  // The BIO reads the string in place without copying it, so text must outlive it; the order of
  // declaration ensures that.
  std::unique_ptr<BIO, BioFree> in(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  if (!in) throw std::runtime_error("cannot read " + path + ": " + last_openssl_error());
  // The end of the loop is recognised from the error queue, so entries left by earlier OpenSSL
  // calls must go first.
  ERR_clear_error();
  // The number counts each PEM block, skipped ones included, so a logged number matches the
  // block's position in the file.
  for (int block = 1;; ++block) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long length = 0;
    if (PEM_read_bio(in.get(), &name, &header, &data, &length) != 1) {
      const unsigned long error = ERR_peek_last_error();
      // OpenSSL reports the end of the input as "no start line". An empty file therefore ends here
      // normally with no certificates, while any other error means a damaged block.
      if (ERR_GET_LIB(error) == ERR_LIB_PEM && ERR_GET_REASON(error) == PEM_R_NO_START_LINE) {
        ERR_clear_error();  // no further block
        return;
      }
      throw std::runtime_error(fmt::format("block {} of {} is malformed: {}", block, path, last_openssl_error()));
    }
    // All three buffers get owners at once, so the continue statements and exceptions below still
    // free them.
    const std::unique_ptr<char, OpenSSLFree> owned_name(name);
    const std::unique_ptr<char, OpenSSLFree> owned_header(header);
    const std::unique_ptr<unsigned char, OpenSSLFree> owned_data(data);
    // The whole label must equal "CERTIFICATE"; a mere search for the word would let "TRUSTED
    // CERTIFICATE" through.
    if (std::string_view(name) != PEM_STRING_X509) continue;
    std::optional<std::string> pem = certificate_pem(data, length);
    if (!pem) {
      QLOG_WARNING("Block {} of {} is no certificate; left out", block, path);
      ERR_clear_error();
      continue;
    }
    take(std::move(*pem));
  }
}

void CACert::bypass() {
  QLOG_INFO("Skipping ca cert install. This is expected for non-production code.");
  // The setenv below overwrites a value already in the environment. A fallback file that does not
  // exist is only logged, and the variable points at it all the same.
  const std::string fallback = fallback_bundle_sys_path();
  ::setenv(kCABundleVariable, fallback.c_str(), 1);
  std::error_code error;
  if (!std::filesystem::exists(fallback, error)) QLOG_ERROR("cacert not found with path: {}", fallback);
}

std::optional<std::string> CACert::install() {
  const std::optional<std::string> bundle = installed_bundle_sys_path();
  std::error_code error;
  // The order matters: bundle may be dereferenced only after the test for none. The error_code
  // overload makes a failed lookup count as a missing file instead of throwing.
  if (!bundle || !std::filesystem::exists(*bundle, error) || !system_configured_ca_certs()) {
    bypass();
    return std::nullopt;
  }

  // The folder is made by the write, so that a folder we may not make counts as a refused copy.
  const std::string built = FileManager::get_file_sys_path(FileType::CACERT_FILE, false);
  bool copied = false;
  try {
    std::string contents = os::open_file(*bundle, O_RDONLY).read_all();
    // This inner try keeps a failure on the system's bundle away from the outer handler. Otherwise
    // a permission error there would look like a refused copy and discard the installed bundle's
    // contents already read.
    try {
      read_system_certificates([&](std::string pem) {
        // A bundle whose last line has no end would run into the first certificate appended.
        if (!contents.empty() && contents.back() != '\n') contents += '\n';
        contents += pem;
      });
    } catch (const std::exception& failure) {
      QLOG_ERROR("Exception when adding system configured CA certificates: {}.", failure.what());
    }
    os::write_private_file(built, contents);
    copied = true;
  } catch (const os::OSError& failure) {
    if (!is_permission_denied(failure)) throw;
    QLOG_ERROR("Cannot copy CACERT file to {} (permission denied). Using existing file.", built);
  }
  QLOG_INFO("Installed ca cert sys path and status: {}, {}.", *bundle, copied ? "True" : "False");
  // After a refused copy this is the installed bundle, even if a file built at an earlier start
  // still exists.
  return copied ? built : *bundle;
}

}  // namespace quarn
