/*
 * Turns keep-alive on and sets its timing with whichever TCP options the platform's headers
 * define. Each call shares one error code that is not read, so a refused option does not stop the
 * next.
 */
#include "platform/tcp_keepalive.h"

#include <netinet/in.h>
#include <netinet/tcp.h>

#include <chrono>

namespace corvane::platform {

void SetKeepAlive(boost::asio::ip::tcp::socket& s, Duration idle, Duration interval) {
  namespace asio = boost::asio;
  // The options take whole seconds and the cast drops the fraction: 1500 ms becomes 1.
  const int idleSeconds = static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(idle).count());
  const int intervalSeconds = static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(interval).count());
  boost::system::error_code ec;
  s.set_option(asio::socket_base::keep_alive(true), ec);
#if defined(TCP_KEEPIDLE)
  s.set_option(asio::detail::socket_option::integer<IPPROTO_TCP, TCP_KEEPIDLE>(idleSeconds), ec);
#elif defined(TCP_KEEPALIVE)
  // Reached where TCP_KEEPIDLE is not defined; macOS names the idle time this way.
  s.set_option(asio::detail::socket_option::integer<IPPROTO_TCP, TCP_KEEPALIVE>(idleSeconds), ec);
#endif
#if defined(TCP_KEEPINTVL)
  s.set_option(asio::detail::socket_option::integer<IPPROTO_TCP, TCP_KEEPINTVL>(intervalSeconds), ec);
#endif
}

}  // namespace corvane::platform
