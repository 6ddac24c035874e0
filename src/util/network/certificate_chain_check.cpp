/*
 * Verifies a server's DER certificates with OpenSSL against one bundle file and turns each outcome
 * into a ChainCheck. The server's first certificate is the one verified, the others only help to
 * build a path, and the bundle supplies the roots. Every step that fails returns early through
 * refused(), and the unique_ptr deleters release whatever was built up to then.
 */
#include "util/network/certificate_chain_check.h"

#include <openssl/err.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <memory>

namespace quarn {

namespace {

struct X509Free {
  void operator()(X509* certificate) const { X509_free(certificate); }
};
struct StoreFree {
  void operator()(X509_STORE* store) const { X509_STORE_free(store); }
};
struct StoreContextFree {
  void operator()(X509_STORE_CTX* context) const { X509_STORE_CTX_free(context); }
};
struct StackFree {
  // Frees the certificates in the stack as well as the stack itself.
  void operator()(STACK_OF(X509) * stack) const { sk_X509_pop_free(stack, X509_free); }
};

using UniqueX509 = std::unique_ptr<X509, X509Free>;

UniqueX509 parse_der(const std::string& der) {
  const auto* data = reinterpret_cast<const unsigned char*>(der.data());
  // d2i_X509 advances the pointer it is given, hence the local copy; it returns null when the
  // bytes do not parse.
  return UniqueX509(d2i_X509(nullptr, &data, static_cast<long>(der.size())));
}

ChainCheck refused(std::string reason) { return ChainCheck{.trusted = false, .reason = std::move(reason)}; }

}  // namespace

ChainCheck check_chain_against_bundle(const std::vector<std::string>& der_chain, const std::string& host,
                                      const std::filesystem::path& bundle) {
  if (der_chain.empty()) return refused("the server sent no certificate");
  std::string name = host;
  // A bracketed IPv6 host such as "[::1]" becomes "::1", the form the IP address parser below
  // accepts.
  if (name.size() > 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
  if (name.empty()) return refused("no host name to check the certificate against");

  UniqueX509 leaf = parse_der(der_chain.front());
  if (!leaf) return refused("the server's certificate cannot be read");
  std::unique_ptr<STACK_OF(X509), StackFree> intermediates(sk_X509_new_null());
  if (!intermediates) return refused("out of memory");
  for (std::size_t i = 1; i < der_chain.size(); ++i) {
    UniqueX509 certificate = parse_der(der_chain[i]);
    if (!certificate) return refused("a certificate of the server's chain cannot be read");
    if (sk_X509_push(intermediates.get(), certificate.get()) == 0) return refused("out of memory");
    // Released only after the push succeeded; on a failed push the unique_ptr still owns the
    // certificate and frees it.
    certificate.release();  // owned by the stack now
  }

  std::unique_ptr<X509_STORE, StoreFree> store(X509_STORE_new());
  if (!store) return refused("out of memory");
  if (X509_STORE_load_file(store.get(), bundle.c_str()) != 1) {
    ERR_clear_error();
    return refused("the certificate bundle " + bundle.string() + " cannot be read");
  }
  std::unique_ptr<X509_STORE_CTX, StoreContextFree> context(X509_STORE_CTX_new());
  // The context borrows the store, the leaf and the stack. They are declared before it and so are
  // destroyed after it; keep that order.
  if (!context || X509_STORE_CTX_init(context.get(), store.get(), leaf.get(), intermediates.get()) != 1) {
    ERR_clear_error();
    return refused("out of memory");
  }
  X509_VERIFY_PARAM* parameters = X509_STORE_CTX_get0_param(context.get());
  X509_VERIFY_PARAM_set_purpose(parameters, X509_PURPOSE_SSL_SERVER);
  // A wildcard covering only part of a label, such as "w*", does not match; a label that is just
  // "*" still can.
  X509_VERIFY_PARAM_set_hostflags(parameters, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  // An IP address is checked against the certificate's IP addresses, any other text as a DNS name.
  if (X509_VERIFY_PARAM_set1_ip_asc(parameters, name.c_str()) != 1 &&
      X509_VERIFY_PARAM_set1_host(parameters, name.c_str(), name.size()) != 1) {
    ERR_clear_error();
    return refused("the host name " + name + " cannot be checked");
  }
  const int verified = X509_verify_cert(context.get());
  // The context holds the reason for a failed verification, separate from the thread's error
  // queue. That queue is emptied next, because entries left in it could be mistaken for errors of
  // a later OpenSSL call on this thread.
  const int error = X509_STORE_CTX_get_error(context.get());
  ERR_clear_error();
  if (verified == 1) return ChainCheck{.trusted = true, .reason = {}};
  return refused(X509_verify_cert_error_string(error));
}

}  // namespace quarn
