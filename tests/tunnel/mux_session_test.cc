// The session against a hand-driven raw peer: the exact frames we send, how
// we treat bad input, and the session-wide limits and timeouts.
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "core/io_error.h"
#include "mux_test_util.h"
#include "tunnel/mux/errors.h"

namespace corvane::tunnel::mux::testing {
namespace {

using boost::system::error_code;

// Our session on one end of a socket pair, a RawPeer on the other.
class MuxRawTest : public LoopFixture {
 protected:
  void Start(bool client, Config cfg = FastConfig()) {
    Socket a(io_), b(io_);
    test_support::ConnectPair(a, b);
    cfg.LogOutput = [this](std::string_view l) { log_.emplace_back(l); };
    auto s = client ? Session::Client(MakeConn(std::move(a)), cfg) : Session::Server(MakeConn(std::move(a)), cfg);
    ASSERT_TRUE(s.ok());
    session_ = *s;
    peer_.emplace(std::move(b));
  }

  // The peer opens stream id and we accept it.
  Stream PeerOpens(uint32_t id) {
    return Run([&]() -> asio::awaitable<Stream> {
      co_await peer_->Send({0, kTypeWindowUpdate, kFlagSYN, id, 0});
      auto st = co_await session_.AcceptStream();
      EXPECT_TRUE(st.ok());
      auto ack = co_await peer_->Recv();
      EXPECT_TRUE(ack && ack->flags == kFlagACK && ack->stream_id == id);
      co_return *st;
    }());
  }

  // Waits for the session to end and returns the frames the peer received.
  std::vector<Header> SessionEnds() {
    return Run([&]() -> asio::awaitable<std::vector<Header>> {
      std::vector<Header> got;
      while (auto h = co_await peer_->Recv()) got.push_back(*h);
      co_await session_.Done().Wait();
      co_return got;
    }());
  }

  bool Logged(std::string_view part) const {
    return std::any_of(log_.begin(), log_.end(), [&](const std::string& l) { return l.find(part) != l.npos; });
  }

  Session session_;
  std::optional<RawPeer> peer_;
  std::vector<std::string> log_;
};

TEST(MuxHeader, EncodesBigEndianFields) {
  uint8_t raw[kHeaderSize];
  EncodeHeader({0, kTypeWindowUpdate, kFlagSYN | kFlagFIN, 0x01020304, 0x0A0B0C0D}, raw);
  const uint8_t want[kHeaderSize] = {0, 1, 0, 5, 1, 2, 3, 4, 0x0A, 0x0B, 0x0C, 0x0D};
  EXPECT_EQ(std::memcmp(raw, want, kHeaderSize), 0);
  Header h = DecodeHeader(want);
  EXPECT_EQ(h.flags, kFlagSYN | kFlagFIN);
  EXPECT_EQ(h.stream_id, 0x01020304u);
  EXPECT_EQ(h.length, 0x0A0B0C0Du);
}

// Opening sends a window update with SYN that grows the window from 256 KiB
// to the configured maximum; accepting answers with ACK the same way.
TEST_F(MuxRawTest, OpenAndAcceptAnnounceTheWindowGrowth) {
  Config cfg = FastConfig();
  cfg.MaxStreamWindowSize = 1 << 20;
  Start(true, cfg);
  auto frames = Run([&]() -> asio::awaitable<std::vector<Header>> {
    std::vector<Header> got;
    auto st = co_await session_.OpenStream();
    EXPECT_TRUE(st.ok());
    got.push_back(*co_await peer_->Recv());
    co_await peer_->Send({0, kTypeWindowUpdate, kFlagSYN, 2, 0});
    auto in = co_await session_.AcceptStream();
    EXPECT_TRUE(in.ok());
    got.push_back(*co_await peer_->Recv());
    co_return got;
  }());
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].type, kTypeWindowUpdate);
  EXPECT_EQ(frames[0].flags, kFlagSYN);
  EXPECT_EQ(frames[0].stream_id, 1u);
  EXPECT_EQ(frames[0].length, (1u << 20) - kInitialStreamWindow);
  EXPECT_EQ(frames[1].flags, kFlagACK);
  EXPECT_EQ(frames[1].stream_id, 2u);
  EXPECT_EQ(frames[1].length, (1u << 20) - kInitialStreamWindow);
}

// A peer that never grants more window gets exactly 256 KiB of data.
TEST_F(MuxRawTest, DataNeverExceedsTheWindowThePeerGranted) {
  Start(true);
  Stream st = PeerOpens(2);
  auto sent = Run([&]() -> asio::awaitable<size_t> {
    std::string data = Pattern(kInitialStreamWindow * 2);
    st.SetWriteDeadline(std::chrono::steady_clock::now() + 100ms);
    auto [ec, n] = co_await asio::async_write(st, asio::buffer(data), asio::as_tuple(asio::use_awaitable));
    EXPECT_EQ(ec, Errc::kTimeout);
    size_t on_wire = 0;
    st.Abort();
    for (;;) {
      auto h = co_await peer_->Recv();
      if (!h || h->flags & kFlagRST) break;
      if (h->type == kTypeData) on_wire += h->length;
    }
    EXPECT_EQ(on_wire, n);
    co_return on_wire;
  }());
  EXPECT_EQ(sent, kInitialStreamWindow);
}

// A frame whose payload is still arriving when we acknowledge the stream:
// its bytes are not credited back before they are read.
TEST_F(MuxRawTest, WindowUpdatesNeverCreditBytesStillOnTheWay) {
  Start(true);
  auto ack = Run([&]() -> asio::awaitable<std::optional<Header>> {
    co_await peer_->Send({0, kTypeWindowUpdate, kFlagSYN, 2, 0});
    std::string frame(kHeaderSize, '\0');
    EncodeHeader({0, kTypeData, 0, 2, 13}, reinterpret_cast<uint8_t*>(frame.data()));
    co_await asio::async_write(peer_->socket(), asio::buffer(frame + "abcd"), asio::use_awaitable);
    co_await Sleep(10ms);
    auto st = co_await session_.AcceptStream();
    co_return co_await peer_->Recv();
  }());
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->flags, kFlagACK);
  EXPECT_EQ(ack->length, 0u);
}

// Bad input ends the session with a go-away naming a protocol error, or is
// dropped where frames may legitimately still be on the way.
TEST_F(MuxRawTest, BadInputEndsTheSessionWithAClearError) {
  struct Case {
    const char* name;
    std::vector<std::pair<Header, std::string>> frames;
    Errc want;
    bool go_away_sent;
  };
  const std::vector<Case> cases = {
      {"another version", {{{1, kTypePing, kFlagSYN, 0, 1}, ""}}, Errc::kInvalidVersion, true},
      {"unknown frame type", {{{0, 4, 0, 0, 0}, ""}}, Errc::kInvalidMsgType, true},
      {"data beyond the window",
       {{{0, kTypeData, kFlagSYN, 2, kInitialStreamWindow + 1}, std::string(kInitialStreamWindow + 1, 'x')}},
       Errc::kRecvWindowExceeded,
       true},
      {"window update overflowing",
       {{{0, kTypeWindowUpdate, kFlagSYN, 2, 0}, ""}, {{0, kTypeWindowUpdate, 0, 2, 0xFFFFFFF0u}, ""}},
       Errc::kWindowOverflow,
       true},
      {"duplicate open", {{{0, kTypeWindowUpdate, kFlagSYN, 2, 0}, ""}, {{0, kTypeWindowUpdate, kFlagSYN, 2, 0}, ""}},
       Errc::kDuplicateStream,
       true},
      {"open with our own parity", {{{0, kTypeWindowUpdate, kFlagSYN, 3, 0}, ""}}, Errc::kInvalidStreamID, true},
      {"second FIN",
       {{{0, kTypeWindowUpdate, kFlagSYN | kFlagFIN, 2, 0}, ""}, {{0, kTypeWindowUpdate, kFlagFIN, 2, 0}, ""}},
       Errc::kUnexpectedFlag,
       true},
      {"go-away with protocol error", {{{0, kTypeGoAway, 0, 0, kGoAwayProtoErr}, ""}}, Errc::kRemoteProtocolError, false},
      {"go-away with unknown code", {{{0, kTypeGoAway, 0, 0, 9}, ""}}, Errc::kUnexpectedGoAway, false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Start(true);
    Run([&]() -> asio::awaitable<void> {
      for (const auto& [h, body] : tc.frames) co_await peer_->Send(h, body);
    }());
    auto frames = SessionEnds();
    EXPECT_EQ(ErrorCodeOf(session_.Err()), tc.want) << session_.Err().Message();
    bool go_away = std::any_of(frames.begin(), frames.end(),
                               [](const Header& h) { return h.type == kTypeGoAway && h.length == kGoAwayProtoErr; });
    EXPECT_EQ(go_away, tc.go_away_sent);
  }
}

// Frames for a stream we no longer know are dropped (its data skipped
// without buffering), and the session goes on.
TEST_F(MuxRawTest, FramesForUnknownStreamsAreDropped) {
  Start(true);
  std::string err = Run([&]() -> asio::awaitable<std::string> {
    using namespace asio::experimental::awaitable_operators;
    co_await peer_->Send({0, kTypeData, 0, 40, 100000}, std::string(100000, 'z'));
    co_await peer_->Send({0, kTypeWindowUpdate, kFlagFIN, 42, 5});
    auto answer = [&]() -> asio::awaitable<void> {
      auto h = co_await peer_->Recv();
      EXPECT_TRUE(h && h->type == kTypePing && h->flags == kFlagSYN);
      co_await peer_->Send({0, kTypePing, kFlagACK, 0, h->length});
    };
    auto rtt = co_await (session_.Ping() && answer());
    co_return rtt.error().Message();
  }());
  EXPECT_EQ(err, "");
  EXPECT_FALSE(session_.IsClosed());
  EXPECT_TRUE(Logged("Discarding data for stream: 40"));
}

// We answer pings with the same opaque value; an unanswered keep-alive ping
// ends the session after the write timeout.
TEST_F(MuxRawTest, PingsAreAnsweredAndAnUnansweredKeepAliveEndsTheSession) {
  Config cfg = FastConfig();
  cfg.EnableKeepAlive = true;
  cfg.KeepAliveInterval = 20ms;
  cfg.ConnectionWriteTimeout = 50ms;
  Start(true, cfg);
  auto answer = Run([&]() -> asio::awaitable<std::optional<Header>> {
    co_await peer_->Send({0, kTypePing, kFlagSYN, 0, 0xBEEF});
    for (;;) {
      auto h = co_await peer_->Recv();
      if (!h || h->flags == kFlagACK) co_return h;
    }
  }());
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->length, 0xBEEFu);
  SessionEnds();
  EXPECT_EQ(ErrorCodeOf(session_.Err()), Errc::kKeepAliveTimeout);
  EXPECT_TRUE(Logged("keepalive failed"));
}

TEST_F(MuxRawTest, AnOpenNeverAcknowledgedEndsTheSession) {
  Config cfg = FastConfig();
  cfg.StreamOpenTimeout = 50ms;
  Start(true, cfg);
  Run([&]() -> asio::awaitable<void> { EXPECT_TRUE((co_await session_.OpenStream()).ok()); }());
  SessionEnds();
  EXPECT_EQ(ErrorCodeOf(session_.Err()), Errc::kStreamOpenTimeout);
}

TEST_F(MuxRawTest, AnAcknowledgedOpenOutlivesTheOpenTimeout) {
  Config cfg = FastConfig();
  cfg.StreamOpenTimeout = 30ms;
  Start(true, cfg);
  Run([&]() -> asio::awaitable<void> {
    auto st = co_await session_.OpenStream();
    auto syn = co_await peer_->Recv();
    co_await peer_->Send({0, kTypeWindowUpdate, kFlagACK, syn->stream_id, 0});
    co_await Sleep(80ms);
  }());
  EXPECT_FALSE(session_.IsClosed());
}

// A stream we half-closed waits for the peer's FIN; when it does not come
// within the close timeout the stream is reset.
TEST_F(MuxRawTest, HalfClosedStreamIsResetAfterTheCloseTimeout) {
  Config cfg = FastConfig();
  cfg.StreamCloseTimeout = 50ms;
  Start(true, cfg);
  Stream st = PeerOpens(2);
  auto frames = Run([&]() -> asio::awaitable<std::vector<Header>> {
    EXPECT_FALSE(st.CloseWrite());
    std::vector<Header> got;
    got.push_back(*co_await peer_->Recv());
    got.push_back(*co_await peer_->Recv());
    co_return got;
  }());
  EXPECT_EQ(frames[0].flags, kFlagFIN);
  EXPECT_EQ(frames[1].flags, kFlagRST);
  EXPECT_EQ(frames[1].stream_id, 2u);
  EXPECT_EQ(session_.NumStreams(), 0u);
  EXPECT_FALSE(session_.IsClosed());
}

// Only the side that received the SYN acknowledges, and only once: when the
// peer's FIN comes first, our FIN carries no ACK, whoever opened the stream.
TEST_F(MuxRawTest, OurFinAfterThePeersCarriesNoAckOfItsOwn) {
  struct Case {
    const char* name;
    bool we_open;
    bool fin_before_accept;  // the peer's FIN reaches our backlog
  };
  const Case cases[] = {
      {"we opened it", true, false},
      {"the peer opened it, FIN after our accept", false, false},
      {"the peer opened it, FIN before our accept", false, true},
  };
  Start(true);
  uint32_t peer_id = 2;
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Stream st;
    if (tc.we_open) {
      auto opened = Run(session_.OpenStream());
      ASSERT_TRUE(opened.ok()) << opened.error().Message();
      st = *opened;
      auto syn = Run(peer_->Recv());
      ASSERT_TRUE(syn && syn->flags == kFlagSYN && syn->stream_id == st.ID());
      ASSERT_FALSE(Run(peer_->Send({0, kTypeWindowUpdate, kFlagACK, st.ID(), 0})));
    } else if (!tc.fin_before_accept) {
      st = PeerOpens(peer_id);
    } else {
      ASSERT_FALSE(Run(peer_->Send({0, kTypeWindowUpdate, kFlagSYN, peer_id, 0})));
      ASSERT_FALSE(Run(peer_->Send({0, kTypeWindowUpdate, kFlagFIN, peer_id, 0})));
      auto accepted = Run(session_.AcceptStream());
      ASSERT_TRUE(accepted.ok()) << accepted.error().Message();
      st = *accepted;
      auto ack = Run(peer_->Recv());
      ASSERT_TRUE(ack && ack->flags == kFlagACK && ack->stream_id == peer_id);
    }
    if (!tc.we_open) peer_id += 2;
    if (!tc.fin_before_accept) {
      ASSERT_FALSE(Run(peer_->Send({0, kTypeWindowUpdate, kFlagFIN, st.ID(), 0})));
    }
    error_code end;
    Run(ReadAll(st, &end));
    ASSERT_EQ(end, asio::error::eof);

    EXPECT_FALSE(st.CloseWrite());
    auto fin = Run(peer_->Recv());
    ASSERT_TRUE(fin);
    EXPECT_EQ(fin->stream_id, st.ID());
    EXPECT_EQ(fin->flags, kFlagFIN);
    EXPECT_EQ(session_.NumStreams(), 0u);
  }
}

// Streams over the accept backlog are reset by the session itself; the
// ones in the backlog are still accepted.
TEST_F(MuxRawTest, OpensBeyondTheBacklogAreReset) {
  Config cfg = FastConfig();
  cfg.AcceptBacklog = 2;
  Start(true, cfg);
  auto frames = Run([&]() -> asio::awaitable<std::vector<Header>> {
    for (uint32_t id : {2, 4, 6, 8}) co_await peer_->Send({0, kTypeWindowUpdate, kFlagSYN, id, 0});
    std::vector<Header> got;
    got.push_back(*co_await peer_->Recv());
    got.push_back(*co_await peer_->Recv());
    std::vector<Stream> accepted;  // kept open: a dropped stream sends FIN
    for (int i = 0; i < 2; i++) {
      auto st = co_await session_.AcceptStream();
      EXPECT_TRUE(st.ok());
      accepted.push_back(*st);
      got.push_back(*co_await peer_->Recv());
    }
    co_return got;
  }());
  EXPECT_EQ(frames[0].flags, kFlagRST);
  EXPECT_EQ(frames[0].stream_id, 6u);
  EXPECT_EQ(frames[1].flags, kFlagRST);
  EXPECT_EQ(frames[1].stream_id, 8u);
  EXPECT_EQ(frames[2].flags, kFlagACK);
  EXPECT_EQ(frames[2].stream_id, 2u);
  EXPECT_EQ(frames[3].stream_id, 4u);
  EXPECT_TRUE(Logged("backlog exceeded"));
}

// Go-away both ways: after the peer's, our opens fail; after ours, the
// peer's opens are reset. Neither ends the session.
TEST_F(MuxRawTest, GoAwayStopsNewStreamsButNotTheSession) {
  Start(true);
  auto rst = Run([&]() -> asio::awaitable<std::optional<Header>> {
    co_await peer_->Send({0, kTypeGoAway, 0, 0, kGoAwayNormal});
    // Frames are handled in order: the answer to this ping means the
    // go-away has been taken in.
    co_await peer_->Send({0, kTypePing, kFlagSYN, 0, 7});
    auto pong = co_await peer_->Recv();
    EXPECT_TRUE(pong && pong->type == kTypePing && pong->flags == kFlagACK && pong->length == 7);
    auto st = co_await session_.OpenStream();
    EXPECT_EQ(ErrorCodeOf(st.error()), Errc::kRemoteGoAway);
    EXPECT_FALSE(session_.GoAway());
    auto ga = co_await peer_->Recv();
    EXPECT_TRUE(ga && ga->type == kTypeGoAway && ga->length == kGoAwayNormal);
    co_await peer_->Send({0, kTypeWindowUpdate, kFlagSYN, 2, 0});
    co_return co_await peer_->Recv();
  }());
  ASSERT_TRUE(rst);
  EXPECT_EQ(rst->flags, kFlagRST);
  EXPECT_EQ(rst->stream_id, 2u);
  EXPECT_FALSE(session_.IsClosed());
}

// A connection that stops taking bytes ends the session after the write
// timeout instead of blocking it forever.
TEST_F(MuxRawTest, AStuckConnectionEndsTheSessionAfterTheWriteTimeout) {
  Config cfg = FastConfig();
  cfg.ConnectionWriteTimeout = 100ms;
  cfg.MaxStreamWindowSize = 64 << 20;
  Start(true, cfg);
  Stream st = PeerOpens(2);
  Run([&]() -> asio::awaitable<void> {
    co_await peer_->Send({0, kTypeWindowUpdate, 0, 2, (64 << 20) - kInitialStreamWindow});
    std::string data(32 << 20, 'x');
    auto [ec, n] = co_await asio::async_write(st, asio::buffer(data), asio::as_tuple(asio::use_awaitable));
    EXPECT_EQ(ec, Errc::kSessionShutdown);
    co_await session_.Done().Wait();
  }());
  EXPECT_EQ(ErrorCodeOf(session_.Err()), Errc::kConnectionWriteTimeout);
}

// The server role: it accepts odd ids and opens even ones.
// A pending read gets a frame whole even when its payload arrives in pieces;
// a deadline that ends the read mid-frame hands over what is there, and the
// rest follows.
TEST_F(MuxRawTest, AFrameArrivingInPiecesIsReadWholeAndNothingIsLost) {
  Start(true);
  Stream st = PeerOpens(2);
  std::string payload(1000, '\0');
  for (size_t i = 0; i < payload.size(); i++) payload[i] = static_cast<char>('a' + i % 26);
  auto send_piece = [&](std::string bytes) {
    Run([&]() -> asio::awaitable<void> {
      co_await asio::async_write(peer_->socket(), asio::buffer(bytes), asio::as_tuple(asio::use_awaitable));
    }());
    Settle();
  };
  std::string header(kHeaderSize, '\0');
  EncodeHeader({0, kTypeData, 0, 2, 1000}, reinterpret_cast<uint8_t*>(header.data()));

  std::vector<char> buf(64 * 1024);
  std::optional<std::pair<error_code, size_t>> got;
  auto read = [&] {
    got.reset();
    std::fill(buf.begin(), buf.end(), '\0');
    asio::co_spawn(
        io_,
        [&]() -> asio::awaitable<void> {
          auto [ec, n] = co_await st.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
          got.emplace(ec, n);
        },
        asio::detached);
    Settle();
  };
  // Runs the loop until cond holds (the bound only stops a hang).
  auto until = [&](const std::function<bool()>& cond) {
    Run([&]() -> asio::awaitable<void> {
      while (!cond()) co_await Sleep(1ms);
    }());
  };

  read();
  send_piece(header + payload.substr(0, 400));
  EXPECT_FALSE(got) << "completed with " << (got ? got->second : 0) << " bytes mid-frame";
  send_piece(payload.substr(400));
  until([&] { return got.has_value(); });
  EXPECT_FALSE(got->first);
  ASSERT_EQ(got->second, 1000u);
  EXPECT_EQ(std::string(buf.data(), 1000), payload);

  // The deadline passes once the first piece sits in the read's buffer, so
  // that it ends the read mid-frame however slowly the piece came.
  read();
  send_piece(header + payload.substr(0, 400));
  until([&] { return buf[399] != '\0'; });
  st.SetReadDeadline(std::chrono::steady_clock::now());
  until([&] { return got.has_value(); });
  EXPECT_FALSE(got->first) << got->first.message();
  ASSERT_EQ(got->second, 400u);
  EXPECT_EQ(std::string(buf.data(), 400), payload.substr(0, 400));
  st.SetReadDeadline({});
  send_piece(payload.substr(400));
  read();
  until([&] { return got.has_value(); });
  ASSERT_EQ(got->second, 600u);
  EXPECT_EQ(std::string(buf.data(), 600), payload.substr(400));
}

// A large payload is read from the connection straight into the stream's
// buffer while it arrives: whatever the reader does meanwhile (drain what is
// buffered, start a read with a buffer of its own, reset the stream), every
// byte arrives once and in order, and nothing lands after a reset.
TEST_F(MuxRawTest, ALargeFrameReadInPlaceReachesEveryKindOfReader) {
  Start(true);
  Stream st = PeerOpens(2);
  const size_t kFrame = 40000;
  std::string payload(kFrame, '\0');
  for (size_t i = 0; i < payload.size(); i++) payload[i] = static_cast<char>('a' + (i * 7) % 26);
  auto send_piece = [&](std::string bytes) {
    Run([&]() -> asio::awaitable<void> {
      co_await asio::async_write(peer_->socket(), asio::buffer(bytes), asio::as_tuple(asio::use_awaitable));
    }());
    Settle();
  };
  std::string header(kHeaderSize, '\0');
  EncodeHeader({0, kTypeData, 0, 2, static_cast<uint32_t>(kFrame)}, reinterpret_cast<uint8_t*>(header.data()));

  std::string received;
  std::vector<char> buf(64 * 1024);
  std::optional<std::pair<error_code, size_t>> got;
  auto read = [&] {
    got.reset();
    asio::co_spawn(
        io_,
        [&]() -> asio::awaitable<void> {
          auto [ec, n] = co_await st.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
          got.emplace(ec, n);
          received.append(buf.data(), n);
        },
        asio::detached);
    Settle();
  };
  auto until = [&](const std::function<bool()>& cond) {
    Run([&]() -> asio::awaitable<void> {
      while (!cond()) co_await Sleep(1ms);
    }());
  };

  // Buffered with no reader; the rest of the frame is now read in place.
  send_piece(header + payload.substr(0, 1000));
  read();  // drains what is buffered while the room is out
  ASSERT_TRUE(got && !got->first);
  EXPECT_EQ(got->second, 1000u);
  read();  // waits with its own buffer while the room is out
  EXPECT_FALSE(got);
  send_piece(payload.substr(1000, 10000));
  until([&] { return got.has_value(); });
  EXPECT_FALSE(got->first);
  // The buffered path: what came meanwhile is handed over from the buffer.
  send_piece(payload.substr(11000, 20000));
  while (received.size() < 31000) {
    read();
    until([&] { return got.has_value(); });
    ASSERT_FALSE(got->first) << got->first.message();
  }
  EXPECT_EQ(received, payload.substr(0, 31000));

  // Reset while the room is out: the rest of the frame is dropped, and the
  // session reads on.
  st.Abort();
  Settle();
  Run([&]() -> asio::awaitable<void> {
    // The window updates of the reads above, then the reset.
    while (auto h = co_await peer_->Recv()) {
      if (h->flags & kFlagRST) break;
    }
  }());
  send_piece(payload.substr(31000));
  read();
  until([&] { return got.has_value(); });
  EXPECT_EQ(got->first, Errc::kConnectionReset) << got->first.message();
  EXPECT_EQ(got->second, 0u);
  Stream next = PeerOpens(4);
  EXPECT_FALSE(session_.IsClosed());
}

TEST_F(MuxRawTest, ServerRoleUsesEvenIds) {
  Start(false);
  auto syn = Run([&]() -> asio::awaitable<std::optional<Header>> {
    co_await peer_->Send({0, kTypeWindowUpdate, kFlagSYN, 1, 0});
    auto in = co_await session_.AcceptStream();
    EXPECT_EQ(in->ID(), 1u);
    co_await peer_->Recv();
    auto out = co_await session_.OpenStream();
    co_return co_await peer_->Recv();
  }());
  EXPECT_EQ(syn->stream_id, 2u);
  EXPECT_EQ(syn->flags, kFlagSYN);
}

}  // namespace
}  // namespace corvane::tunnel::mux::testing
