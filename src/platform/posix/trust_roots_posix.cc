/*
 * Sets up OpenSSL's default certificate locations on ctx; OpenSSL reports success as 1.
 */
#include "platform/trust_roots.h"

#include <openssl/ssl.h>

namespace corvane::platform {

Error LoadSystemRoots(SSL_CTX* ctx) {
  if (SSL_CTX_set_default_verify_paths(ctx) != 1) return Error::New("tls: cannot load the system's roots");
  return {};
}

}  // namespace corvane::platform
