/*
 * Makes a test certificate authority and a server certificate with OpenSSL and keeps both, with
 * their keys, as PEM text in memory or on disk. Loading first prepares the private key folder and
 * moves keys of the older layout into it, and only then looks at which files exist. From there it
 * reads all four files, issues a new server pair under the existing CA, or makes everything anew.
 * Certificates are built in one function for both roles, and OpenSSL objects are held by owning
 * pointers, so an exception on a failed step still frees them.
 */
#include "local_service/tls_identity.h"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <stdexcept>
#include <system_error>

namespace quarn::local_service {
namespace {

// These deleters let unique_ptr release OpenSSL objects with the library's own functions.
struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* c) const { X509_free(c); }
};
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;
using CertPtr = std::unique_ptr<X509, CertFree>;
using BioPtr = std::unique_ptr<BIO, BioFree>;

// Turns a failed OpenSSL result into an exception; "signing" gives the message "TLS identity:
// signing failed".
void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("TLS identity: ") + what + " failed");
}

KeyPtr new_key() {
  KeyPtr key(EVP_EC_gen("P-256"));
  check(key != nullptr, "key generation");
  return key;
}

// Builds an extension from OpenSSL's configuration text, such as "critical,CA:TRUE". The context
// supplies both certificates because the key identifiers are computed from them, so the subject's
// public key must be set before this is called. X509_add_ext stores a copy, hence the free at the
// end.
void add_extension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  check(ext != nullptr, "certificate extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A null issuer makes the certificate self-signed, and then the issuer key must be the subject's
// own. Every field and extension has to be in place before the signature, which covers them all.
CertPtr new_certificate(EVP_PKEY* subject_key, const char* common_name, X509* issuer, EVP_PKEY* issuer_key,
                        bool is_ca) {
  CertPtr cert(X509_new());
  check(cert != nullptr, "X509_new");
  // The version field counts from zero, so 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  unsigned char serial[16];
  check(RAND_bytes(serial, sizeof serial) == 1, "serial");
  // DER integers are signed: with the top bit cleared (0xFF becomes 0x7F) the serial fits in 16
  // bytes without an extra leading zero.
  serial[0] &= 0x7F;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  // Starting a day (86400 seconds) in the past keeps the certificate valid for a client whose
  // clock is somewhat behind.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -24L * 3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 10L * 365 * 24 * 3600);
  X509_set_pubkey(cert.get(), subject_key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Quarn Local Service"),
                             -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name), -1, -1,
                             0);
  // The issuer name is copied from the signer's subject, so for a self-signed certificate the
  // subject entries above must already be set.
  X509* signer = issuer ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  if (is_ca) {
    add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    add_extension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    add_extension(cert.get(), signer, NID_subject_key_identifier, "hash");
  } else {
    add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
    add_extension(cert.get(), signer, NID_key_usage, "critical,digitalSignature,keyEncipherment");
    add_extension(cert.get(), signer, NID_ext_key_usage, "serverAuth");
    // Clients match the host against this list. A wildcard stands for one label: a.quarn.localhost
    // matches, a.b.quarn.localhost does not.
    add_extension(cert.get(), signer, NID_subject_alt_name,
                  "IP:127.0.0.1,DNS:localhost,DNS:*.quarn.localhost,DNS:*.elsewhere.localhost");
    add_extension(cert.get(), signer, NID_subject_key_identifier, "hash");
    // Taken from the issuer's subject key identifier, which the CA branch adds; "always" makes
    // this step fail if the issuer has none.
    add_extension(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
  }
  // X509_sign returns the signature's size, so success is any positive number rather than 1.
  check(X509_sign(cert.get(), issuer_key, EVP_sha256()) > 0, "signing");
  return cert;
}

// The pointer leads into the BIO's own buffer, which has no terminator and goes with the BIO, so
// the text is copied by length.
std::string bio_text(BIO* bio) {
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(len));
}

std::string cert_pem(X509* cert) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  check(PEM_write_bio_X509(bio.get(), cert) == 1, "certificate PEM");
  return bio_text(bio.get());
}

std::string key_pem(EVP_PKEY* key) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  // No cipher is given, so the key is written unencrypted and the file's mode is what restricts
  // access to it.
  check(PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1, "key PEM");
  return bio_text(bio.get());
}

CertPtr read_certificate(const std::string& pem) {
  // The BIO reads the string's bytes in place, so the string must outlive it.
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  CertPtr cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  check(cert != nullptr, "reading the CA certificate");
  return cert;
}

KeyPtr read_key(const std::string& pem) {
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  KeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  check(key != nullptr, "reading the CA key");
  return key;
}

// A new server certificate (and key) signed by the CA of `identity`.
void issue_server_certificate(TlsIdentity& identity, X509* ca, EVP_PKEY* ca_key) {
  KeyPtr server_key = new_key();
  CertPtr server = new_certificate(server_key.get(), "localhost", ca, ca_key, false);
  // Certificate and key are replaced together, since the certificate carries the public half of
  // this key.
  identity.server_certificate_pem = cert_pem(server.get());
  identity.server_key_pem = key_pem(server_key.get());
}

// Moves a key of the earlier layout to its place under keys/ (private); when the key is there
// already, the old copy goes.
void move_old_key(const std::filesystem::path& old_path, const std::filesystem::path& new_path) {
  // symlink_status looks at the link itself, so a dangling link at the old place also counts as
  // present.
  if (!std::filesystem::exists(std::filesystem::symlink_status(old_path))) return;
  if (std::filesystem::exists(new_path)) {
    // Checked before the rename, which would replace the key already in use.
    std::filesystem::remove(old_path);
    return;
  }
  make_private_file(old_path);
  std::filesystem::rename(old_path, new_path);
}

}  // namespace

// Works in memory only; the two empty server fields are filled by the issuing step.
TlsIdentity TlsIdentity::create() {
  KeyPtr ca_key = new_key();
  CertPtr ca = new_certificate(ca_key.get(), "Quarn Local Service Test CA", nullptr, ca_key.get(), true);
  TlsIdentity identity{cert_pem(ca.get()), key_pem(ca_key.get()), "", ""};
  issue_server_certificate(identity, ca.get(), ca_key.get());
  return identity;
}

TlsIdentity TlsIdentity::load_or_create(const std::filesystem::path& folder) {
  const auto keys = folder / "keys";
  const auto ca = folder / "ca.pem";
  const auto ca_key = keys / "ca.key";
  const auto server = folder / "server.pem";
  const auto server_key = keys / "server.key";
  // Must precede the moves, because a rename does not create the target's folder.
  make_private_folder(keys);
  // Earlier data folders kept the keys beside the certificates, where a copy of "ca*.pem" for the
  // client could take the CA's key along.
  move_old_key(folder / "ca-key.pem", ca_key);
  move_old_key(folder / "server-key.pem", server_key);
  // On a new folder neither key exists at this point, so this call has to accept a missing file.
  make_private_file(ca_key);
  make_private_file(server_key);
  // A CA certificate without its key cannot sign, so losing either one leads to a whole new CA,
  // which clients must then be given.
  const bool have_ca = std::filesystem::exists(ca) && std::filesystem::exists(ca_key);
  if (have_ca && std::filesystem::exists(server) && std::filesystem::exists(server_key)) {
    return TlsIdentity{read_file(ca), read_file(ca_key), read_file(server), read_file(server_key)};
  }
  if (have_ca) {
    // Only the server's files are gone: clients keep trusting the CA they were given.
    TlsIdentity identity{read_file(ca), read_file(ca_key), "", ""};
    // Both temporaries live until the end of the full expression, so the raw pointers stay valid
    // during the call.
    issue_server_certificate(identity, read_certificate(identity.ca_certificate_pem).get(),
                             read_key(identity.ca_key_pem).get());
    write_file_atomically(server_key, identity.server_key_pem, 0600);
    write_file_atomically(server, identity.server_certificate_pem);
    return identity;
  }
  TlsIdentity identity = create();
  write_file_atomically(ca_key, identity.ca_key_pem, 0600);
  write_file_atomically(server_key, identity.server_key_pem, 0600);
  write_file_atomically(server, identity.server_certificate_pem);
  // Written last: in a new folder, a run that stops earlier leaves no ca.pem, so the next start
  // makes the whole set again.
  write_file_atomically(ca, identity.ca_certificate_pem);
  return identity;
}

}  // namespace quarn::local_service
