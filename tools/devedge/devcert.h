// Development certificates for the edge: a private CA and a server
// certificate it signs, created in a directory on first use and reused after.
#pragma once

#include <string>
#include <vector>

#include "core/error.h"
#include "core/result.h"

namespace corvane::devedge {

struct CertFiles {
  std::string ca_cert;      // PEM of the CA (what the agent pins with -ca)
  std::string server_cert;  // PEM chain: server certificate
  std::string server_key;   // PEM private key (0600)
};

// Returns the files in dir ("ca.pem", "server.pem", "server.key"), creating
// the CA and a server certificate for localhost, 127.0.0.1, ::1 and `names`
// when they do not exist yet. The directory is created 0700.
Result<CertFiles> EnsureDevCerts(const std::string& dir, const std::vector<std::string>& names);

}  // namespace corvane::devedge
