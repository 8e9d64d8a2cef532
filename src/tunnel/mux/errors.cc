/*
 * Turns the multiplexer's numeric error codes into text: make_error_code pairs an Errc's number
 * with the one category object here, and message() maps that number back to its line.
 */
#include "tunnel/mux/errors.h"

#include <string>

namespace corvane::tunnel::mux {

namespace {

class MuxCategory final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "yamux"; }
  std::string message(int ev) const override {
    // There is no default label, so a compiler that checks enum switches can point out an Errc
    // added without a text here.
    switch (static_cast<Errc>(ev)) {
      case Errc::kSessionShutdown: return "yamux: session shutdown";
      case Errc::kStreamsExhausted: return "yamux: streams exhausted";
      case Errc::kDuplicateStream: return "yamux: duplicate stream initiated";
      case Errc::kRecvWindowExceeded: return "yamux: recv window exceeded";
      case Errc::kTimeout: return "yamux: i/o deadline reached";
      case Errc::kStreamClosed: return "yamux: stream closed";
      case Errc::kUnexpectedFlag: return "yamux: unexpected flag";
      case Errc::kRemoteGoAway: return "yamux: remote end is not accepting connections";
      case Errc::kConnectionReset: return "yamux: connection reset";
      case Errc::kConnectionWriteTimeout: return "yamux: connection write timeout";
      case Errc::kKeepAliveTimeout: return "yamux: keepalive timeout";
      case Errc::kInvalidVersion: return "yamux: invalid protocol version";
      case Errc::kInvalidMsgType: return "yamux: invalid msg type";
      case Errc::kRemoteProtocolError: return "yamux: protocol error";
      case Errc::kRemoteInternalError: return "yamux: remote internal error";
      case Errc::kUnexpectedGoAway: return "yamux: unexpected go away received";
      case Errc::kStreamOpenTimeout: return "yamux: stream open timeout";
      case Errc::kWindowOverflow: return "yamux: window update overflows the send window";
      case Errc::kInvalidStreamID: return "yamux: invalid stream id";
    }
    // Reached by numbers that match no Errc, since an error_code can carry any int: 20, one past
    // kInvalidStreamID, gives "yamux: error 20".
    return "yamux: error " + std::to_string(ev);
  }
};

}  // namespace

const boost::system::error_category& Category() {
  // Built on the first call, safely even from several threads. It must stay a single object,
  // because categories without an id compare by address, and so do the codes holding them.
  static const MuxCategory category;
  return category;
}

}  // namespace corvane::tunnel::mux
