#include "platform/tcp_keepalive.h"

#include <winsock2.h>
#include <mstcpip.h>

#include <chrono>

namespace corvane::platform {

void SetKeepAlive(boost::asio::ip::tcp::socket& s, Duration idle, Duration interval) {
  // SIO_KEEPALIVE_VALS turns keep-alive on and sets both times, in
  // milliseconds, in one call; every Windows since 2000 has it.
  tcp_keepalive v{};
  v.onoff = 1;
  v.keepalivetime = static_cast<ULONG>(std::chrono::duration_cast<std::chrono::milliseconds>(idle).count());
  v.keepaliveinterval = static_cast<ULONG>(std::chrono::duration_cast<std::chrono::milliseconds>(interval).count());
  DWORD returned = 0;
  if (::WSAIoctl(s.native_handle(), SIO_KEEPALIVE_VALS, &v, sizeof v, nullptr, 0, &returned, nullptr, nullptr) != 0) {
    // Without the timing, keep-alive with the system's own.
    boost::system::error_code ec;
    s.set_option(boost::asio::socket_base::keep_alive(true), ec);
  }
}

}  // namespace corvane::platform
