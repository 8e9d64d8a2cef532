// devrelease: signs and serves agent releases for development. See the
// README ("Publishing a release to a local agent").
//
//   devrelease keygen -out FILE        a new release signing key
//   devrelease sign -key FILE -in M    a manifest into a signed envelope
//   devrelease publish ...             an executable into a release directory
//   devrelease serve -dir DIR          that directory over HTTPS on loopback
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <iostream>

#include "core/file.h"
#include "core/flags.h"
#include "devauth/devauth.h"
#include "devedge/devcert.h"
#include "devrelease/release.h"
#include "devrelease/server.h"
#include "obs/logger.h"
#include "update/manifest.h"

using namespace corvane;

namespace {

// 1,048,576 bytes, the most that sign reads as a manifest.
constexpr size_t kMaxManifestInput = 1 << 20;

// Turns an error into the exit status of a subcommand: kHelp ends with 0 and prints nothing here,
// any other error goes to standard error and gives 1.
int fail(const Error& err) {
  if (Is(err, kHelp)) return 0;
  std::cerr << "devrelease: " << err.Message() << "\n";
  return 1;
}

// Writes the private key to a new file, then prints the public key in base64 under a '#' line with
// its id and date. Printing comes last, so a public key is shown only once its private half has
// been written and synced.
int keygen(const std::vector<std::string>& args) {
  std::string out;
  FlagSet fs("devrelease keygen", &std::cerr);
  fs.String(&out, "out", "file for the new private key (PEM, 0600); never overwritten");
  if (Error err = fs.Parse(args)) return fail(err);
  if (out.empty()) return fail(Error::New("-out is required"));
  auto key = devauth::GenerateKey();
  if (!key.ok()) return fail(key.error());
  auto pem = devauth::MarshalPrivateKey(key->private_key);
  if (!pem.ok()) return fail(pem.error());
  // O_EXCL fails if the name exists, even as a symbolic link, with no gap between the test and the
  // creation. The mode is given at creation, so there is no moment at which the key file has wider
  // permissions.
  int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return fail(NewPathError("create", out, errno));
  File f(fd, out);
  // A short write counts as a failure, and fsync runs only after a complete one.
  bool ok = ::write(fd, pem->data(), pem->size()) == static_cast<ssize_t>(pem->size()) && ::fsync(fd) == 0;
  // An error from Close fails the command too, since some file systems report a failed write only
  // then.
  if (!ok || f.Close()) return fail(Errorf("write {}: failed", out));
  // UTC keeps the printed date independent of the machine's time zone.
  std::string today = absl::FormatTime("%Y-%m-%d", Now().ToAbsl(), absl::UTCTimeZone());
  std::cout << "# key " << devrelease::KeyID(key->public_key) << ", generated " << today << "\n"
            << devauth::EncodeBase64(key->public_key) << "\n";
  return 0;
}

// An empty path is caught first, so that the message names the missing flag.
Result<std::string> loadKey(const std::string& path) {
  if (path.empty()) return Error::New("-key is required");
  return devauth::LoadPrivateKeyFile(path);
}

// Signs the manifest file's bytes exactly as read. Parsing and validation only decide whether to
// go on; the parsed form is not encoded again, so the payload keeps the input's spacing and key
// order.
int sign(const std::vector<std::string>& args) {
  std::string keyFile, in, out, keyID;
  FlagSet fs("devrelease sign", &std::cerr);
  fs.String(&keyFile, "key", "private key file from devrelease keygen");
  fs.String(&keyID, "key-id", "key id written beside the signature (default: from the key)");
  fs.String(&in, "in", "manifest JSON to sign");
  fs.String(&out, "out", "envelope file to write (default: standard output)");
  if (Error err = fs.Parse(args)) return fail(err);
  auto key = loadKey(keyFile);
  if (!key.ok()) return fail(key.error());
  auto manifest = ReadRegularFile(in, kMaxManifestInput);
  if (!manifest.ok()) return fail(manifest.error());
  // Only what an agent would accept gets signed (expiry aside).
  auto m = update::ParseManifest(*manifest);
  if (!m.ok()) return fail(Wrap(m.error(), "parse manifest"));
  if (Error err = m->Validate()) return fail(err);
  // Derived from the public half, as in keygen, so the default id is the one keygen printed for
  // this key.
  if (keyID.empty()) keyID = devrelease::KeyID(devauth::PublicKeyOf(*key));
  auto env = devrelease::SignPayload(*manifest, *key, keyID);
  if (!env.ok()) return fail(env.error());
  if (out.empty()) {
    std::cout << *env;
    return 0;
  }
  std::filesystem::path p(out);
  if (Error err = writeFileAtomic(p.parent_path().string(), p.filename().string(), *env, 0644, true)) {
    return fail(err);
  }
  return 0;
}

// Collects the options and leaves the work to devrelease::Publish. Channel, platform and validity
// start from the PublishOptions defaults: "stable", this build's platform and 30 days.
int publish(const std::vector<std::string>& args) {
  devrelease::PublishOptions o;
  std::string keyFile;
  FlagSet fs("devrelease publish", &std::cerr);
  fs.String(&o.dir, "dir", "release directory that devrelease serve serves");
  fs.String(&keyFile, "key", "private key file from devrelease keygen");
  fs.String(&o.binary, "binary", "the agent executable to publish");
  fs.String(&o.version, "version", "its version (what \"agent version\" prints)");
  fs.String(&o.baseURL, "base-url", "address of devrelease serve, e.g. https://127.0.0.1:8443");
  fs.String(&o.channel, "channel", "update channel");
  fs.String(&o.platform, "platform", "platform key (default: this build's)");
  fs.DurationVar(&o.validFor, "valid-for", "how long the manifest stays valid");
  if (Error err = fs.Parse(args)) return fail(err);
  // The key is not part of this test because loadKey reports a missing one itself.
  if (o.dir.empty() || o.binary.empty() || o.version.empty() || o.baseURL.empty()) {
    return fail(Error::New("-dir, -binary, -version and -base-url are required"));
  }
  auto key = loadKey(keyFile);
  if (!key.ok()) return fail(key.error());
  auto url = devrelease::Publish(o, *key);
  if (!url.ok()) return fail(url.error());
  std::cout << "published " << o.version << " on " << o.channel << ": " << *url << "\n";
  return 0;
}

// Runs the server until SIGINT or SIGTERM. Logger, address and certificates are settled first,
// then the signals are blocked, and only then does the server start its threads.
int serve(const std::vector<std::string>& args) {
  std::string dir = ".", listen = "127.0.0.1:8443", certDir = "dev-certs", logFormat = "text";
  FlagSet fs("devrelease serve", &std::cerr);
  fs.String(&dir, "dir", "release directory to serve");
  fs.String(&listen, "listen", "IPv4 address and port (port 0: any free port)");
  fs.String(&certDir, "cert-dir", "development certificates (shared with devedge -cert-dir)");
  fs.String(&logFormat, "log-format", "text or json");
  if (Error err = fs.Parse(args)) return fail(err);
  auto log = obs::NewLogger(obs::FdWriter(2), "info", logFormat);
  if (!log.ok()) return fail(log.error());
  size_t colon = listen.rfind(':');
  if (colon == std::string::npos) return fail(Errorf("-listen {}: want host:port", listen));
  int port = std::atoi(listen.substr(colon + 1).c_str());
  auto certs = devedge::EnsureDevCerts(certDir, {});
  if (!certs.ok()) return fail(certs.error());

  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  // New threads inherit this mask, so it must be set before Start. Otherwise a signal could reach
  // a server thread and end the process by its default action instead of waking sigwait.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // The logger is captured by value, because the handler calls this from the connection threads.
  auto logRequest = [l = *log](const devrelease::Request& r, int status) {
    l.Info("request", {{"method", r.method}, {"path", r.target}, {"status", status}});
  };
  auto server = devrelease::HttpsServer::Start(listen.substr(0, colon), static_cast<uint16_t>(port), *certs,
                                               devrelease::ServeDir(dir, logRequest));
  if (!server.ok()) return fail(server.error());
  log->Info("devrelease listening", {{"url", (*server)->BaseURL()},
                                     {"port", static_cast<int64_t>((*server)->port())},
                                     {"dir", dir},
                                     {"ca", certs->ca_cert}});
  int sig = 0;
  // The main thread sleeps here. sigwait consumes the signal without a handler, so Stop runs as
  // ordinary code and may take locks and join threads, which a signal handler must not do.
  sigwait(&set, &sig);
  (*server)->Stop();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  const std::string usage =
      "usage:\n"
      "  devrelease keygen -out FILE                        new release signing key; prints its public key\n"
      "  devrelease sign -key FILE -in MANIFEST [-out F]    sign a manifest into an envelope\n"
      "  devrelease publish -dir D -key F -binary B -version V -base-url URL [-channel C]\n"
      "                                                     add an executable and its signed manifest\n"
      "  devrelease serve -dir D [-listen ADDR] [-cert-dir D]  serve a release directory over HTTPS\n";
  if (args.empty()) {
    std::cerr << usage;
    return 2;
  }
  // args[0] is the subcommand, so its flags start one place later.
  std::vector<std::string> rest(args.begin() + 1, args.end());
  if (args[0] == "keygen") return keygen(rest);
  if (args[0] == "sign") return sign(rest);
  if (args[0] == "publish") return publish(rest);
  if (args[0] == "serve") return serve(rest);
  std::cerr << usage;
  // Asking for help succeeds with 0; an unknown word gives 2, which keeps usage errors apart from
  // the 1 that fail returns.
  return args[0] == "help" || args[0] == "-h" ? 0 : 2;
}
