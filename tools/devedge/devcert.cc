/*
 * Makes a private CA and a server certificate signed by it, and writes them as PEM files that
 * later calls reuse. EnsureDevCerts generates both keys in memory, builds and signs the CA, then
 * the server certificate that names it as issuer, and writes the files last. The set counts as
 * present only when all three files exist; otherwise everything is made anew, with a new CA.
 */
#include "devedge/devcert.h"

#include <arpa/inet.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <unistd.h>
#include <memory>

namespace corvane::devedge {

namespace {

struct Free {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(X509* p) const { X509_free(p); }
  void operator()(FILE* p) const { fclose(p); }
};
using Key = std::unique_ptr<EVP_PKEY, Free>;
using Cert = std::unique_ptr<X509, Free>;

Error OpenSSLError(const char* what) { return Errorf("devedge: {}: openssl failed", what); }

bool Exists(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0;
}

// value is in OpenSSL's configuration syntax. The certificate's key must be set before this, since
// "hash" is computed from it, and signing must come after, since the signature covers the
// extensions.
bool AddExt(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (!ext) return false;
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

Cert MakeCert(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuer_key, long serial, long days) {
  Cert c(X509_new());
  // The field counts from zero: 2 means X.509 version 3, which extensions need.
  X509_set_version(c.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(c.get()), serial);
  // Valid from an hour ago, so a client whose clock runs a little behind still accepts it.
  X509_gmtime_adj(X509_getm_notBefore(c.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(c.get()), days * 24 * 3600);
  X509_set_pubkey(c.get(), key);
  X509_NAME* name = X509_get_subject_name(c.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Corvane development"), -1,
                             -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  // Without an issuer the certificate names itself, as a self-signed CA must.
  X509_set_issuer_name(c.get(), issuer ? X509_get_subject_name(issuer) : name);
  return c;
}

// Writes a temporary file and renames it over path, so path never shows a half-written file. The
// callback must return 1 on success, as the PEM_write functions do.
Error WritePem(const std::string& path, mode_t mode, const std::function<int(FILE*)>& write) {
  std::string tmp = path + ".tmp";
  ::unlink(tmp.c_str());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return Errorf("devedge: create {}: {}", tmp, std::strerror(errno));
  std::unique_ptr<FILE, Free> f(fdopen(fd, "w"));
  // Flushing here brings out a failed write before the rename, while an older file at path is
  // still untouched.
  if (!f || write(f.get()) != 1 || fflush(f.get()) != 0) {
    ::unlink(tmp.c_str());
    return Errorf("devedge: write {}: failed", tmp);
  }
  f.reset();
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    ::unlink(tmp.c_str());
    return Errorf("devedge: rename {}: {}", path, std::strerror(errno));
  }
  return {};
}

}  // namespace

Result<CertFiles> EnsureDevCerts(const std::string& dir, const std::vector<std::string>& names) {
  CertFiles files{dir + "/ca.pem", dir + "/server.pem", dir + "/server.key"};
  if (Exists(files.ca_cert) && Exists(files.server_cert) && Exists(files.server_key)) return files;
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return Errorf("devedge: create {}: {}", dir, std::strerror(errno));
  }

  Key ca_key(EVP_EC_gen("P-256"));
  Key srv_key(EVP_EC_gen("P-256"));
  if (!ca_key || !srv_key) return OpenSSLError("generate keys");

  Cert ca = MakeCert(ca_key.get(), "Corvane development CA", nullptr, nullptr, 1, 3650);
  if (!AddExt(ca.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE") ||
      !AddExt(ca.get(), ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign") ||
      !AddExt(ca.get(), ca.get(), NID_subject_key_identifier, "hash") ||
      X509_sign(ca.get(), ca_key.get(), EVP_sha256()) == 0)
    return OpenSSLError("sign CA");

  Cert srv = MakeCert(srv_key.get(), "localhost", ca.get(), ca_key.get(), 2, 825);
  std::string san = "DNS:localhost,IP:127.0.0.1,IP:::1";
  for (const auto& n : names) {
    unsigned char buf[16];
    bool ip = inet_pton(AF_INET, n.c_str(), buf) == 1 || inet_pton(AF_INET6, n.c_str(), buf) == 1;
    san += (ip ? ",IP:" : ",DNS:") + n;
  }
  if (!AddExt(srv.get(), ca.get(), NID_basic_constraints, "critical,CA:FALSE") ||
      !AddExt(srv.get(), ca.get(), NID_key_usage, "critical,digitalSignature") ||
      !AddExt(srv.get(), ca.get(), NID_ext_key_usage, "serverAuth") ||
      !AddExt(srv.get(), ca.get(), NID_subject_alt_name, san) ||
      X509_sign(srv.get(), ca_key.get(), EVP_sha256()) == 0)
    return OpenSSLError("sign server certificate");

  // The CA certificate is written last, so a first run cut short leaves it missing and the next
  // call starts over.
  if (Error err = WritePem(files.server_key, 0600, [&](FILE* f) {
        return PEM_write_PrivateKey(f, srv_key.get(), nullptr, nullptr, 0, nullptr, nullptr);
      }))
    return err;
  if (Error err = WritePem(files.server_cert, 0644, [&](FILE* f) { return PEM_write_X509(f, srv.get()); }))
    return err;
  // The CA's key is not kept: nothing else will ever be signed with it.
  if (Error err = WritePem(files.ca_cert, 0644, [&](FILE* f) { return PEM_write_X509(f, ca.get()); })) return err;
  return files;
}

}  // namespace corvane::devedge
