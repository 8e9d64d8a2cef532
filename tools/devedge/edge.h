// The development edge: the server side of the tunnel, for demonstrations,
// end-to-end tests and benchmarks. It accepts agents over TLS 1.3 with ALPN
// "ptun/1", runs the multiplexer in the server role, authenticates each agent
// (a nonce it signs with its device key, or a token), answers pings, pushes
// settings, drains or rejects on command, and turns each connection to its
// SOCKS5 listener into a data stream through the newest connected agent.
//
// Everything runs on one executor (an io_context run by one thread).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/result.h"
#include "obs/logger.h"
#include "tunnel/errors.h"
#include "tunnel/mux/stream.h"

namespace corvane::devedge {


struct Options {
  std::string listen = "127.0.0.1:8443";        // agents connect here
  std::string socks_listen = "127.0.0.1:1080";  // SOCKS5 clients; empty = none
  std::string control_path;                     // command socket; empty = none
  std::string cert_file, key_file;              // the edge's TLS certificate
  // Who may connect: tokens, device public keys (device id -> 32 raw bytes),
  // or anyone at all.
  std::vector<std::string> tokens;
  std::map<std::string, std::string> device_keys;
  bool allow_any = false;
  // Checks a device's signature over the challenge nonce; none: signatures
  // are refused.
  std::function<bool(const std::string& public_key, const std::string& nonce, const std::string& signature)>
      verify;
  pb::Settings settings;  // sent in Accept and to every later agent
  // Answer the agent's pings (off: a dead edge, for tests).
  bool answer_pings = true;
  // How long a SOCKS client waits for the agent's answer.
  Duration open_timeout = std::chrono::seconds(30);
  // Commands the edge itself does not know (the pairing API's "code"):
  // the reply line, or none when unknown there too.
  std::function<std::optional<std::string>(const std::string& line)> extra_command;
  obs::Logger log;
};

// Verifies a device's Ed25519 signature over a challenge nonce, as the agent
// makes it.
bool VerifyChallenge(const std::string& public_key, const std::string& nonce, const std::string& signature);

// Reads "DEVICE_ID PUBLIC_KEY_BASE64" lines (blank lines and # comments
// skipped) into keys.
Error LoadDeviceKeys(const std::string& text, std::map<std::string, std::string>& keys);

class Edge {
 public:
  Edge(boost::asio::io_context& io, Options o);
  ~Edge();

  // Binds the listeners (port 0 picks a free one).
  Error Listen();
  uint16_t port() const;
  uint16_t socks_port() const;

  // Serves until ctx ends.
  boost::asio::awaitable<void> Run(Context ctx);

  // Commands; call on the edge's executor.
  // Replaces the settings for later agents and sends them to the current one.
  boost::asio::awaitable<Error> PushSettings(pb::Settings s);
  boost::asio::awaitable<Error> Drain(uint32_t reconnect_after_sec);
  // Sends a Reject on the control stream, then closes the tunnel.
  boost::asio::awaitable<Error> Reject(pb::RejectCode code, std::string message, uint32_t retry_after_sec);
  // Closes the current agent's tunnel without a word.
  void DropAgent();
  // Accepts the device's signature from now on (the pairing API calls this).
  void RegisterDevice(const std::string& device_id, const std::string& public_key);
  // Forgets the device's key and refuses it as revoked from now on; a
  // connected agent of that device is rejected as revoked at once.
  boost::asio::awaitable<Error> Revoke(std::string device_id);

  // Opens a data stream through the current agent and exchanges the header.
  // On an answer other than OK the stream is closed and only the result given.
  struct Opened {
    pb::StreamResult result;
    tunnel::mux::Stream stream;  // valid when result.status() == OK
  };
  boost::asio::awaitable<Result<Opened>> OpenStream(std::string host, uint32_t port, uint32_t timeout_ms = 0);
  // Opens a data stream and sends nothing on it: for feeding the agent a
  // bad or missing header.
  boost::asio::awaitable<Result<tunnel::mux::Stream>> OpenRawStream();

  // What the edge knows about the current agent.
  bool Connected() const;
  std::string DeviceID() const;
  std::optional<pb::Stats> LastStats() const;
  uint64_t Handshakes() const;
  uint64_t Pings() const;

  // Handles one command line ("settings {json}", "drain N", "reject CODE
  // RETRY MESSAGE", "revoke DEVICE_ID", "drop", "stats", "status", then
  // those of extra_command); returns the reply line.
  boost::asio::awaitable<std::string> Command(std::string line);

 private:
  struct Impl;
  explicit Edge(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

}  // namespace corvane::devedge
