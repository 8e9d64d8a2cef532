// Handshake: turns an established connection to the edge into an
// authenticated ClientSession (Hello, Challenge, Auth, Accept on the first
// stream the client opens).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/result.h"
#include "tunnel/mux/conn.h"
#include "tunnel/session.h"

namespace corvane::tunnel {

// Signs the challenge nonce with the device key.
using SignFunc = std::function<Result<std::string>(std::string_view nonce)>;

struct HandshakeParams {
  std::string AgentVersion;
  std::string OS;
  std::string Arch;
  std::string DeviceID;
  std::string Token;
  SignFunc Sign;  // may be empty: Auth.signature stays empty
  pb::MachineInfo Machine;
  tunnel::Config Config;
};

// Runs the client side of the tunnel over conn, bounded by the earlier of
// ctx's deadline and HandshakeTimeout; cancelling ctx fails a blocked read or
// write at once. Errors come back unchanged: connection and multiplexer
// errors, frame errors, ctx's error, RejectError, ProtocolError ("expected
// challenge" / "expected accept") or the signing callback's error. On failure
// the connection is closed.
boost::asio::awaitable<Result<ClientSession>> Handshake(const Context& ctx, std::unique_ptr<mux::Conn> conn,
                                                        HandshakeParams params);

}  // namespace corvane::tunnel
