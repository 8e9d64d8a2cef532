// The system's trusted root certificates for TLS clients that verify a
// server against them (the update server, the pairing API). OpenSSL finds
// them by itself on Linux; on Windows it knows nothing of the system's
// certificate store, so they are copied from there.
#pragma once

#include "core/error.h"

typedef struct ssl_ctx_st SSL_CTX;

namespace corvane::platform {

// Adds the system's trusted roots to ctx's verification store: on Linux
// OpenSSL's default locations, on Windows the certificates of the "ROOT"
// store of the local system. "tls: cannot load the system's roots" when
// none can be had.
Error LoadSystemRoots(SSL_CTX* ctx);

}  // namespace corvane::platform
