#include "platform/trust_roots.h"

// windows.h before wincrypt.h, and OpenSSL after both: wincrypt.h defines
// names (X509_NAME among them) that OpenSSL's headers take back.
#include <windows.h>
#include <wincrypt.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

namespace corvane::platform {

Error LoadSystemRoots(SSL_CTX* ctx) {
  HCERTSTORE store = ::CertOpenSystemStoreW(0, L"ROOT");
  if (store == nullptr) return Error::New("tls: cannot load the system's roots");
  X509_STORE* trusted = SSL_CTX_get_cert_store(ctx);
  int added = 0;
  for (PCCERT_CONTEXT c = nullptr; (c = ::CertEnumCertificatesInStore(store, c)) != nullptr;) {
    if ((c->dwCertEncodingType & X509_ASN_ENCODING) == 0) continue;
    const unsigned char* der = c->pbCertEncoded;
    X509* cert = d2i_X509(nullptr, &der, static_cast<long>(c->cbCertEncoded));
    if (cert == nullptr) continue;  // one the parser does not take; the others still count
    if (X509_STORE_add_cert(trusted, cert) == 1) ++added;
    X509_free(cert);
  }
  ::CertCloseStore(store, 0);
  ERR_clear_error();
  if (added == 0) return Error::New("tls: cannot load the system's roots");
  return {};
}

}  // namespace corvane::platform
