/*
 * Checks tunnel messages at the byte level: frames made of a 4-byte big-endian length and a
 * protobuf body, the texts of errors and enums, and the wire form of a repeated field. The frame
 * tests write on one end of a connected socket pair and read from the other, with coroutines
 * driven on one shared loop. Outside the last test a write has finished before its bytes are read;
 * the last one sends from many coroutines while a second thread reads.
 */
#include "tunnel/frame.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_future.hpp>
#include <thread>

#include "tunnel/control.h"
#include "socket_pair.h"

namespace asio = boost::asio;

namespace corvane::tunnel {
namespace {

using Socket = test_support::StreamSocket;

// A connected pair of real stream sockets and a loop to run coroutines on.
class FrameTest : public ::testing::Test {
 protected:
  FrameTest() : a_(io_), b_(io_) { test_support::ConnectPair(a_, b_); }

  template <typename T>
  T Run(asio::awaitable<T> op) {
    auto fut = asio::co_spawn(io_, std::move(op), asio::use_future);
    // run() leaves the loop stopped once it is out of work. Without the restart a second Run would
    // return from run() at once and get() would block forever.
    io_.restart();
    io_.run();
    return fut.get();
  }

  // Closing a_ is what ends the read loop, since b_ then reports end of stream after the bytes
  // already sent. A test can't write on a_ afterwards.
  std::string Drain() {
    a_.close();
    std::string got;
    char buf[4096];
    boost::system::error_code ec;
    for (;;) {
      size_t n = b_.read_some(asio::buffer(buf), ec);
      if (ec) break;
      got.append(buf, n);
    }
    return got;
  }

  // Declared before the sockets because they are built on it and must be destroyed first.
  asio::io_context io_;
  Socket a_, b_;
};

pb::StreamOpen OpenWithBody(size_t body) {
  // A tag byte and a length varint precede the host: find the host length
  // that makes the body exactly `body` bytes.
  pb::StreamOpen m;
  // For 300, overhead 2 gives a 298-byte host and a body of 1 + 2 + 298 = 301; overhead 3 gives
  // 297 and fits. A body smaller than the overhead would wrap around.
  for (size_t overhead = 2; overhead <= 4; overhead++) {
    m.set_host(std::string(body - overhead, 'h'));
    if (m.ByteSizeLong() == body) break;
  }
  // Not every size can be reached: for 130 the tries give 131, 129 and 128.
  EXPECT_EQ(m.ByteSizeLong(), body);
  return m;
}

TEST_F(FrameTest, LargestFrameRoundTripsAndOneMoreByteIsRefused) {
  pb::StreamOpen max = OpenWithBody(kMaxFrameSize);
  EXPECT_FALSE(Run(WriteFrame(a_, max)));
  pb::StreamOpen got;
  EXPECT_FALSE(Run(ReadFrame(b_, got)));
  EXPECT_EQ(got.host(), max.host());

  // The first frame has been read in full, so any byte Drain finds would come from this refused
  // write.
  Error err = Run(WriteFrame(a_, OpenWithBody(kMaxFrameSize + 1)));
  EXPECT_TRUE(Is(err, kFrameTooLarge));
  EXPECT_EQ(err.Message(), "tunnel: frame too large");
  EXPECT_EQ(Drain(), "");  // nothing reached the stream
}

TEST_F(FrameTest, PrefixIsBigEndianLengthAndEmptyMessageIsFourZeros) {
  pb::StreamOpen m = OpenWithBody(300);
  EXPECT_FALSE(Run(WriteFrame(a_, m)));
  EXPECT_FALSE(Run(WriteFrame(a_, pb::ControlMessage())));
  std::string got = Drain();
  ASSERT_EQ(got.size(), 4u + 300u + 4u);
  // 0x012c is 300. The explicit length keeps the leading zero bytes, which would otherwise end the
  // literal.
  EXPECT_EQ(got.substr(0, 4), std::string("\x00\x00\x01\x2c", 4));
  EXPECT_EQ(got.substr(304), std::string(4, '\0'));

  // Drain closed a_, so reading needs a fresh pair.
  Socket a(io_), b(io_);
  test_support::ConnectPair(a, b);
  asio::write(a, asio::buffer(std::string(4, '\0')));
  pb::ControlMessage cm;
  cm.mutable_ping()->set_seq(9);  // ReadFrame must clear what was there
  EXPECT_FALSE(Run(ReadFrame(b, cm)));
  EXPECT_EQ(cm.msg_case(), pb::ControlMessage::MSG_NOT_SET);
}

TEST_F(FrameTest, ReadRefusals) {
  const struct {
    const char* name;
    std::string bytes;
    const char* want;  // exact text
    // Also decides whether the sending side is shut down. Where false, the stream stays open, so a
    // reader waiting for more bytes would hang instead of failing.
    bool eof;
  } cases[] = {
      // Refused on the prefix alone: no body byte follows and none is awaited.
      {"oversized prefix", std::string("\x00\x01\x00\x01", 4), "tunnel: frame too large", false},
      {"stream ends inside the prefix", std::string("\x00\x00", 2), "EOF", true},
      {"stream ends before a frame", "", "EOF", true},
      {"stream ends inside the body", std::string("\x00\x00\x00\x05\x08", 5), "EOF", true},
      {"garbage body", std::string("\x00\x00\x00\x02\xff\xff", 6),
       "tunnel: unmarshal frame: proto: cannot parse invalid wire-format data", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::StreamSocket a(io_), b(io_);
    test_support::ConnectPair(a, b);
    asio::write(a, asio::buffer(c.bytes));
    if (c.eof) a.shutdown(Socket::shutdown_send);
    pb::ControlMessage m;
    Error err = Run(ReadFrame(b, m));
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), c.want);
    EXPECT_EQ(Is(err, kEOF), c.eof);
  }
}

TEST(Reject, TextNamesTheCodeOrItsDigits) {
  pb::Reject r;
  r.set_code(pb::REJECT_CODE_REVOKED);
  r.set_message("device revoked by partner");
  r.set_retry_after_sec(30);
  Error err = NewRejectError(r);
  EXPECT_EQ(err.Message(), "tunnel: rejected: REJECT_CODE_REVOKED: device revoked by partner");
  // The typed error must still be found beneath the added context.
  const RejectError* re = As<RejectError>(Wrap(err, "handshake"));
  ASSERT_NE(re, nullptr);
  EXPECT_EQ(re->RetryAfter, std::chrono::seconds(30));

  r.set_code(static_cast<pb::RejectCode>(42));
  EXPECT_EQ(NewRejectError(r).Message(), "tunnel: rejected: 42: device revoked by partner");
  EXPECT_EQ(NewProtocolError("unexpected pong").Message(), "tunnel: protocol error: unexpected pong");
}

TEST(EnumText, ShortNamesAreTheStatusWords) {
  EXPECT_EQ(ShortName(pb::SHARING_STATE_OFF_SCHEDULE), "off_schedule");
  EXPECT_EQ(ShortName(pb::STREAM_STATUS_DNS_FAIL), "dns_fail");
  EXPECT_EQ(ShortName(static_cast<pb::StreamStatus>(99)), "99");
}

TEST(Settings, BlockedPortsReadPackedOrUnpackedAndWritePacked) {
  // Field 3, packed (wire type 2): 0x1a len 3 ports 25, 445 (varint c5 03).
  std::string packed("\x1a\x03\x19\xbd\x03", 5);
  // Field 3, unpacked (wire type 0) twice.
  std::string unpacked("\x18\x19\x18\xbd\x03", 5);
  // Both forms carry 445 as bd 03: 0x3d + 3 * 128 = 61 + 384.
  for (const std::string& wire : {packed, unpacked}) {
    pb::Settings s;
    ASSERT_TRUE(s.ParseFromString(wire));
    ASSERT_EQ(s.blocked_ports_size(), 2);
    EXPECT_EQ(s.blocked_ports(0), 25u);
    EXPECT_EQ(s.blocked_ports(1), 445u);
    EXPECT_EQ(s.SerializeAsString(), packed);
  }
}

TEST_F(FrameTest, ConcurrentSendsNeverInterleave) {
  auto ctl = std::make_shared<BasicControl<Socket>>(std::make_shared<Socket>(std::move(a_)));
  constexpr int kSenders = 16;
  for (int i = 0; i < kSenders; i++) {
    asio::co_spawn(
        io_,
        [ctl, i]() -> asio::awaitable<void> {
          pb::ControlMessage m;
          // Each sender has its own letter and length, so a body holding two letters reveals
          // interleaving.
          m.mutable_settings()->add_schedule(std::string(20000 + i, static_cast<char>('a' + i)));
          Error err = co_await ctl->Send(m);
          EXPECT_FALSE(err);
        },
        asio::detached);
  }
  // Needs its own thread because io_.run() occupies this one, and sends may stall unless the peer
  // keeps reading.
  std::thread reader([&] {
    // Read frames synchronously on another socket end: each must be whole.
    for (int i = 0; i < kSenders; i++) {
      uint8_t p[4];
      asio::read(b_, asio::buffer(p));
      // Widened before shifting, so a high first byte can't overflow an int.
      size_t n = (size_t{p[0]} << 24) | (size_t{p[1]} << 16) | (size_t{p[2]} << 8) | p[3];
      std::string body(n, '\0');
      asio::read(b_, asio::buffer(body));
      pb::ControlMessage m;
      ASSERT_TRUE(m.ParseFromString(body));
      const std::string& s = m.settings().schedule(0);
      EXPECT_EQ(s.find_first_not_of(s[0]), std::string::npos) << "frame " << i << " mixed with another";
    }
  });
  io_.run();
  reader.join();
}

}  // namespace
}  // namespace corvane::tunnel
