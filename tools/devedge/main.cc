// devedge: a development edge for the agent. See the README for its use.
#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <fstream>
#include <iostream>
#include <sstream>

#include "core/flags.h"
#include "devedge/devcert.h"
#include "devedge/edge.h"
#include "devedge/https.h"
#include "devedge/pair_api.h"
#include "devedge/pbjson.h"

namespace asio = boost::asio;
using namespace corvane;

namespace {

// Trims spaces and tabs around each field and drops blank ones: "a, ,b" with ',' gives "a" and
// "b". An empty string gives an empty list, so a flag left unset adds nothing.
std::vector<std::string> Split(const std::string& s, char sep) {
  std::vector<std::string> out;
  std::string cur;
  std::istringstream in(s);
  while (std::getline(in, cur, sep)) {
    size_t b = cur.find_first_not_of(" \t"), e = cur.find_last_not_of(" \t");
    if (b != std::string::npos) out.push_back(cur.substr(b, e - b + 1));
  }
  return out;
}

// An empty file gives an empty string: inserting nothing sets failbit on ss, but str() does not
// look at it.
Result<std::string> ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return Errorf("cannot read {}", path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Sends one command to a running edge and prints its answer.
int SendCommand(const std::vector<std::string>& args) {
  std::string path = "devedge.sock";
  FlagSet fs("devedge cmd", &std::cerr);
  fs.String(&path, "control", "command socket of the running edge");
  // Exit codes: 0 for help or a good reply, 2 for bad flags, 1 for a failed connection or read or
  // an "error:" reply.
  if (Error err = fs.Parse(args)) return Is(err, kHelp) ? 0 : 2;
  std::string line;
  // Joins the words with single spaces, so the arguments drain and 5 become "drain 5". The first
  // word finds line empty and gets no space before it.
  for (const auto& a : fs.Args()) line += (line.empty() ? "" : " ") + a;
  asio::io_context io;
  asio::local::stream_protocol::socket sock(io);
  boost::system::error_code ec;
  sock.connect(asio::local::stream_protocol::endpoint(path), ec);
  if (ec) {
    std::cerr << "devedge: connect " << path << ": " << ec.message() << "\n";
    return 1;
  }
  line += "\n";
  asio::write(sock, asio::buffer(line), ec);
  asio::streambuf buf;
  size_t n = asio::read_until(sock, buf, '\n', ec);
  if (ec) {
    std::cerr << "devedge: " << ec.message() << "\n";
    return 1;
  }
  // read_until may take in bytes beyond the newline; n counts up to and including it, so just the
  // reply line is copied.
  std::string reply(asio::buffers_begin(buf.data()), asio::buffers_begin(buf.data()) + static_cast<long>(n));
  std::cout << reply;
  return reply.rfind("error:", 0) == 0 ? 1 : 0;
}

}  // namespace

// Gathers the options, binds the listeners, then runs the edge and the optional pairing server on
// this one thread until a signal or the edge's own end. Flag, file, certificate and bind errors
// exit before anything is served.
int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  // cmd is recognised as the first argument only; the rest goes to SendCommand's own flag set.
  if (!args.empty() && args[0] == "cmd") return SendCommand({args.begin() + 1, args.end()});

  devedge::Options o;
  std::string cert_dir = "devedge-certs", names, tokens, keys_file, settings_file, schedule, blocked;
  std::string level = "info", format = "text";
  std::string pair_listen;
  devedge::PairAPIOptions pair_opts;
  int max_streams = 0, dial_timeout_ms = 0, ping_interval_sec = 0, reset_day = 0;
  int64_t max_bps = 0, cap_bytes = 0;
  bool paused = false;
  FlagSet fs("devedge", &std::cerr);
  fs.String(&o.listen, "listen", "address agents connect to (TLS)");
  fs.String(&o.socks_listen, "socks", "SOCKS5 listener; empty = none");
  fs.String(&o.control_path, "control", "unix socket taking commands (see \"devedge cmd\"); empty = none");
  fs.String(&cert_dir, "cert-dir", "directory with ca.pem, server.pem and server.key; created on first run");
  fs.String(&o.cert_file, "cert", "server certificate (PEM) instead of the development one");
  fs.String(&o.key_file, "key", "server private key (PEM) for -cert");
  fs.String(&names, "names", "extra names and addresses for the development certificate, comma separated");
  fs.String(&tokens, "tokens", "agent tokens to accept, comma separated");
  fs.String(&keys_file, "keys", "file of registered devices: one \"DEVICE_ID PUBLIC_KEY_BASE64\" per line");
  fs.Bool(&o.allow_any, "allow-any", "accept every agent without checking (development only)");
  fs.String(&settings_file, "settings", "JSON file with the Settings to send (snake_case keys)");
  fs.Int(&max_streams, "max-streams", "portal limit on concurrent streams, 0 = none");
  fs.Int64(&max_bps, "max-bytes-per-sec", "portal bandwidth limit, 0 = none");
  fs.Int(&dial_timeout_ms, "dial-timeout-ms", "dial timeout for targets, 0 = the agent's");
  fs.Int(&ping_interval_sec, "ping-interval-sec", "agent ping interval, 0 = the agent's");
  fs.Bool(&paused, "paused", "tell the agent the owner paused sharing from the portal");
  fs.String(&schedule, "schedule", "portal schedule entries separated by \";\"");
  fs.String(&blocked, "blocked-ports", "extra blocked ports, comma separated");
  fs.Int64(&cap_bytes, "monthly-cap-bytes", "portal monthly cap in bytes, 0 = none");
  fs.Int(&reset_day, "monthly-reset-day", "portal monthly reset day, 0 = default");
  fs.String(&pair_listen, "pair-listen",
            "address of the pairing API (HTTPS, POST /v1/agent/pair, same certificate as the edge); empty = none");
  fs.DurationVar(&pair_opts.code_ttl, "pair-code-ttl", "how long a code from \"devedge cmd code\" stays good");
  fs.Int(&pair_opts.max_failures, "pair-max-failures", "wrong codes from one address before it must wait");
  fs.DurationVar(&pair_opts.block, "pair-block", "how long an address that guessed wrong too often waits");
  fs.String(&pair_opts.partner_id, "partner-id", "partner id given to paired devices (default: a random UUID)");
  fs.String(&level, "log-level", "debug, info, warn or error");
  fs.String(&format, "log-format", "text or json");
  if (Error err = fs.Parse(args)) return Is(err, kHelp) ? 0 : 2;

  auto log = obs::NewLogger(obs::FdWriter(2), level, format);
  if (!log.ok()) {
    std::cerr << "error: " << log.error().Message() << "\n";
    return 1;
  }
  o.log = *log;

  if (!settings_file.empty()) {
    auto json = ReadFile(settings_file);
    if (!json.ok()) {
      std::cerr << "error: " << json.error().Message() << "\n";
      return 1;
    }
    if (Error err = devedge::MessageFromJSON(*json, o.settings)) {
      std::cerr << "error: " << settings_file << ": " << err.Message() << "\n";
      return 1;
    }
  }
  // The flags come after the settings file and override it: max_streams 10 in the file and
  // -max-streams 5 give 5. A flag left at 0 keeps the file's value, so it cannot lift a limit set
  // there.
  if (max_streams > 0) o.settings.set_max_streams(static_cast<uint32_t>(max_streams));
  if (max_bps > 0) o.settings.set_max_bytes_per_sec(static_cast<uint64_t>(max_bps));
  if (dial_timeout_ms > 0) o.settings.set_dial_timeout_ms(static_cast<uint32_t>(dial_timeout_ms));
  if (ping_interval_sec > 0) o.settings.set_ping_interval_sec(static_cast<uint32_t>(ping_interval_sec));
  if (paused) o.settings.set_paused(true);
  // These entries, like the blocked ports below, are appended to any list the settings file gave
  // rather than replacing it.
  for (const auto& e : Split(schedule, ';')) o.settings.add_schedule(e);
  for (const auto& p : Split(blocked, ',')) o.settings.add_blocked_ports(static_cast<uint32_t>(std::stoul(p)));
  if (cap_bytes > 0) o.settings.set_monthly_cap_bytes(static_cast<uint64_t>(cap_bytes));
  if (reset_day > 0) o.settings.set_monthly_reset_day(static_cast<uint32_t>(reset_day));
  o.tokens = Split(tokens, ',');
  if (!keys_file.empty()) {
    auto text = ReadFile(keys_file);
    if (!text.ok()) {
      std::cerr << "error: " << text.error().Message() << "\n";
      return 1;
    }
    if (Error err = devedge::LoadDeviceKeys(*text, o.device_keys)) {
      std::cerr << "error: " << keys_file << ": " << err.Message() << "\n";
      return 1;
    }
  }
  // Set whatever the flags say: without a verifier the edge refuses signatures, even from devices
  // in the keys file or paired later.
  o.verify = devedge::VerifyChallenge;

  // The paths filled in here serve both the edge and the pairing server, so this must come before
  // either gets its options. A -key without -cert is replaced as well.
  if (o.cert_file.empty()) {
    auto certs = devedge::EnsureDevCerts(cert_dir, Split(names, ','));
    if (!certs.ok()) {
      std::cerr << "error: " << certs.error().Message() << "\n";
      return 1;
    }
    o.cert_file = certs->server_cert;
    o.key_file = certs->server_key;
    o.log.Info("development certificates ready", {{"ca", certs->ca_cert}});
  }

  // Declared before the servers so that it is destroyed after them, since they hold on to it.
  asio::io_context io;
  // The pairing API registers devices with the edge, and its "code" command
  // arrives on the edge's command socket.
  std::unique_ptr<devedge::PairAPI> pair_api;
  std::unique_ptr<devedge::HTTPSServer> pair_server;
  // The edge needs this callback at construction, while the pairing API needs the edge, so the
  // pointer is captured by reference and looked at on each call. While it is null, as it is
  // without -pair-listen, no command is known here.
  o.extra_command = [&pair_api](const std::string& line) -> std::optional<std::string> {
    if (!pair_api) return std::nullopt;
    return pair_api->Command(line);
  };
  // The edge takes its own copy of o, so fields set after this line would not reach it.
  devedge::Edge edge(io, o);
  if (Error err = edge.Listen()) {
    std::cerr << "error: " << err.Message() << "\n";
    return 1;
  }
  if (!pair_listen.empty()) {
    pair_opts.log = o.log;
    // Requests are handled on io, the edge's executor, which is where RegisterDevice must be
    // called.
    pair_api = std::make_unique<devedge::PairAPI>(
        pair_opts, [&edge](const std::string& id, const std::string& key) { edge.RegisterDevice(id, key); });
    devedge::HTTPSOptions ho;
    ho.listen = pair_listen;
    ho.cert_file = o.cert_file;
    ho.key_file = o.key_file;
    pair_server = std::make_unique<devedge::HTTPSServer>(
        io, ho, [&pair_api](const devedge::HTTPRequest& r) { return pair_api->Handle(r); });
    if (Error err = pair_server->Listen()) {
      std::cerr << "error: " << err.Message() << "\n";
      return 1;
    }
  }
  // The ports come from the bound listeners because the addresses may ask for port 0.
  o.log.Info("devedge listening", {{"addr", o.listen},
                                   {"port", edge.port()},
                                   {"socks_port", edge.socks_port()},
                                   {"control", o.control_path},
                                   {"pair_port", pair_server ? pair_server->port() : 0},
                                   {"partner_id", pair_api ? pair_api->partner_id() : ""}});
  auto [ctx, cancel] = WithCancel(Context::Background());
  asio::signal_set signals(io, SIGINT, SIGTERM);
  // Also runs, with an error, when the wait is cancelled below, so the end of the edge ends ctx
  // and stops the pairing server too.
  signals.async_wait([c = cancel](const boost::system::error_code&, int) { c(); });
  if (pair_server) asio::co_spawn(io, pair_server->Run(ctx), asio::detached);
  // The pending signal wait counts as work, so without this cancel io.run() would not return after
  // an edge that ended by itself.
  asio::co_spawn(io, edge.Run(ctx), [&](std::exception_ptr) { signals.cancel(); });
  // Returns once nothing is pending. A pairing connection still open can delay it up to its own
  // timeout.
  io.run();
  o.log.Info("devedge stopped");
  return 0;
}
