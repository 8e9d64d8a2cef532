#include "tunnel/handshake.h"

#include <boost/asio/post.hpp>
#include <chrono>

namespace asio = boost::asio;

namespace corvane::tunnel {

namespace {

using SteadyClock = std::chrono::steady_clock;

// A receive error, or the context's error when the caller ended it (the
// read then failed because cancellation moved the deadline to now).
Error RecvError(const Context& ctx, Error err) {
  if (ctx.Done()) return ctx.Err();
  return err;
}

asio::awaitable<Result<ClientSession>> ClientHandshake(const Context& ctx, mux::Session sess,
                                                       const HandshakeParams& p, const tunnel::Config& cfg) {
  // 1. The control stream is the first stream we open.
  auto opened = co_await sess.OpenStream();
  if (!opened.ok()) co_return opened.error();
  auto stream = std::make_shared<mux::Stream>(std::move(*opened));
  auto control = std::make_shared<tunnel::Control>(stream);

  // 2. The earlier of HandshakeTimeout and the caller's deadline.
  auto deadline = SteadyClock::now() + cfg.HandshakeTimeout;
  if (auto d = ctx.GetDeadline(); d && *d < deadline) deadline = *d;
  stream->SetDeadline(deadline);

  // 3. Cancellation moves the deadline to now, so a blocked read or write
  // fails at once. The callback may run on any thread: it posts to the
  // session's executor, and does nothing once the handshake is over.
  auto over = std::make_shared<bool>(false);
  auto ex = sess.get_executor();
  auto reg = ctx.OnCancel([ex, over, w = std::weak_ptr<mux::Stream>(stream)] {
    asio::post(ex, [over, w] {
      if (*over) return;
      if (auto s = w.lock()) s->SetDeadline(SteadyClock::now());
    });
  });
  struct Finish {
    std::shared_ptr<bool> over;
    ~Finish() { *over = true; }
  } finish{over};

  // 4. Hello.
  pb::ControlMessage hello;
  auto* h = hello.mutable_hello();
  h->set_protocol_version(1);
  h->set_agent_version(p.AgentVersion);
  h->set_os(p.OS);
  h->set_arch(p.Arch);
  h->set_device_id(p.DeviceID);
  *h->mutable_machine() = p.Machine;
  if (Error err = co_await control->Send(hello)) co_return err;

  // 5. The edge's answer.
  auto answer = co_await control->Recv();
  if (!answer.ok()) co_return RecvError(ctx, answer.error());

  // 6. Refused at once.
  if (answer->has_reject()) co_return NewRejectError(answer->reject());

  // 8. Anything but a challenge, an accept included.
  if (!answer->has_challenge()) co_return NewProtocolError("expected challenge");

  // 7. Answer the challenge.
  pb::ControlMessage auth;
  auto* a = auth.mutable_auth();
  a->set_device_id(p.DeviceID);
  a->set_token(p.Token);
  if (p.Sign) {
    auto sig = p.Sign(answer->challenge().nonce());
    if (!sig.ok()) co_return sig.error();
    a->set_signature(std::move(*sig));
  }
  if (Error err = co_await control->Send(auth)) co_return err;

  auto verdict = co_await control->Recv();
  if (!verdict.ok()) co_return RecvError(ctx, verdict.error());
  if (verdict->has_reject()) co_return NewRejectError(verdict->reject());
  if (!verdict->has_accept()) co_return NewProtocolError("expected accept");

  stream->SetDeadline({});
  const auto& acc = verdict->accept();
  pb::Settings settings = acc.has_settings() ? acc.settings() : pb::Settings();
  co_return ClientSession(std::move(sess), std::move(control), acc.device_id(), std::move(settings), cfg);
}

}  // namespace

asio::awaitable<Result<ClientSession>> Handshake(const Context& ctx, std::unique_ptr<mux::Conn> conn,
                                                 HandshakeParams params) {
  // 1. Defaults.
  tunnel::Config cfg = WithDefaults(std::move(params.Config));

  // 2. The client side of the multiplexer.
  auto sess = mux::Session::Client(std::move(conn), MuxConfig(cfg));
  if (!sess.ok()) co_return sess.error();  // the Conn was dropped, and with it the connection

  // 3. The handshake; on failure the session goes, and the connection with it.
  auto result = co_await ClientHandshake(ctx, *sess, params, cfg);
  if (!result.ok()) sess->Close();
  co_return result;
}

}  // namespace corvane::tunnel
