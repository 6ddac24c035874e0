// The check of a server's chain against a CA bundle file, with real certificates: the loopback
// service's authority and server certificate, another authority's, and self-signed ones made here.
#include "util/network/certificate_chain_check.h"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <fstream>
#include <string>
#include <vector>

#include "local_service/tls_identity.h"
#include "support/temp_dir.h"
#include "support/test_certificates.h"

namespace quarn {
namespace {

namespace fs = std::filesystem;

// Turns one PEM certificate into the DER bytes that the check takes as a chain entry. Text that
// does not parse gives an empty string.
std::string der_of(const std::string& pem) {
  // The BIO reads straight from the string's buffer without copying it, so pem has to stay alive
  // until the BIO is freed.
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* certificate = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (certificate == nullptr) return {};
  // A null pointer makes i2d_X509 allocate the output itself; the bytes are copied into der before
  // that buffer goes back through OPENSSL_free.
  unsigned char* data = nullptr;
  const int size = i2d_X509(certificate, &data);
  std::string der(reinterpret_cast<const char*>(data), static_cast<std::size_t>(size));
  OPENSSL_free(data);
  X509_free(certificate);
  return der;
}

class CertificateChainCheckTest : public ::testing::Test {
 protected:
  // Writes the certificates one after another into a single file. The stream is closed when the
  // function returns, so the caller gets the path of a complete file.
  fs::path bundle(const std::string& name, const std::vector<std::string>& pems) {
    const fs::path path = dir_ / name;
    std::ofstream out(path);
    for (const std::string& pem : pems) out << pem;
    return path;
  }

  test_support::TempDir dir_;
  // Two authorities created separately, each with its own server certificate, so that a chain from
  // one can be held against the bundle of the other.
  const local_service::TlsIdentity service_ = local_service::TlsIdentity::create();
  const local_service::TlsIdentity foreign_ = local_service::TlsIdentity::create();
};

TEST_F(CertificateChainCheckTest, OnlyAChainThatTheBundleSignedForTheHostIsTrusted) {
  const std::string self_signed = test_support::make_ca_certificate_pem("127.0.0.1");
  const fs::path service_bundle = bundle("service.pem", {service_.ca_certificate_pem});
  // Holds two certificates, neither of which signed the service's: a bundle that is well formed
  // and not empty still has to be refused.
  const fs::path foreign_bundle = bundle("foreign.pem", {foreign_.ca_certificate_pem, self_signed});
  // The matching authority comes second, so the check has to look past the first certificate in
  // the file.
  const fs::path both = bundle("both.pem", {foreign_.ca_certificate_pem, service_.ca_certificate_pem});
  const std::string server = der_of(service_.server_certificate_pem);
  struct Case {
    std::string name;
    // DER certificates, the server's own first and then whatever it sends along. A root sent this
    // way earns no trust: only the bundle decides.
    std::vector<std::string> chain;
    std::string host;
    fs::path bundle;
    bool trusted;
  };
  // Each refused row differs from an accepted one in the chain, the host or the bundle. The
  // authority's own certificate is refused as a server even though it is in the bundle.
  const std::vector<Case> cases = {
      {"the service's certificate for its IP address", {server}, "127.0.0.1", service_bundle, true},
      {"for its DNS name", {server}, "localhost", service_bundle, true},
      {"with its authority sent along", {server, der_of(service_.ca_certificate_pem)}, "127.0.0.1", service_bundle, true},
      {"in a bundle of several", {server}, "localhost", both, true},
      {"for a host it does not name", {server}, "files.example.com", service_bundle, false},
      {"for an IP address it does not name", {server}, "127.0.0.2", service_bundle, false},
      {"against a bundle of other authorities", {server}, "127.0.0.1", foreign_bundle, false},
      {"another authority's server", {der_of(foreign_.server_certificate_pem)}, "127.0.0.1", service_bundle, false},
      {"another authority's server that sends its root",
       {der_of(foreign_.server_certificate_pem), der_of(foreign_.ca_certificate_pem)}, "127.0.0.1", service_bundle,
       false},
      {"a self-signed certificate", {der_of(self_signed)}, "127.0.0.1", service_bundle, false},
      {"the authority itself as the server", {der_of(service_.ca_certificate_pem)}, "127.0.0.1", service_bundle, false},
      {"no certificate", {}, "127.0.0.1", service_bundle, false},
      {"bytes that are no certificate", {"not a certificate"}, "127.0.0.1", service_bundle, false},
      {"no host", {server}, "", service_bundle, false},
      {"a bundle that is not there", {server}, "127.0.0.1", dir_ / "missing.pem", false},
      {"a bundle that holds no certificate", {server}, "127.0.0.1", bundle("empty.pem", {"nothing\n"}), false},
  };
  for (const Case& c : cases) {
    const ChainCheck check = check_chain_against_bundle(c.chain, c.host, c.bundle);
    EXPECT_EQ(check.trusted, c.trusted) << c.name << ": " << check.reason;
    // The reason is filled exactly when the chain is refused, including for a missing file or
    // unreadable bytes.
    EXPECT_EQ(check.reason.empty(), c.trusted) << c.name << ": " << check.reason;
  }
}

}  // namespace
}  // namespace quarn
