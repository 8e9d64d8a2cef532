// Interfaces from GetAdaptersAddresses, and change notices from the IP
// helper's interface and unicast address notifications.
// Boost comes before the standard headers: whether <atomic> or <memory>
// came first decides which thread primitives Asio picks (winpthreads or
// Win32), and every file has to pick the same.
#include "platform/netif.h"

#include <winsock2.h>
#include <ws2ipdef.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
#include <netioapi.h>

#include <atomic>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "platform/windows/text_windows.h"

namespace corvane::platform {

namespace {

std::optional<boost::asio::ip::address> FromSockaddr(const SOCKADDR* sa) {
  if (sa == nullptr) return std::nullopt;
  if (sa->sa_family == AF_INET) {
    const auto* sin = reinterpret_cast<const sockaddr_in*>(sa);
    boost::asio::ip::address_v4::bytes_type bytes;
    std::memcpy(bytes.data(), &sin->sin_addr, bytes.size());
    return boost::asio::ip::address_v4(bytes);
  }
  if (sa->sa_family == AF_INET6) {
    const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(sa);
    boost::asio::ip::address_v6::bytes_type bytes;
    std::memcpy(bytes.data(), &sin6->sin6_addr, bytes.size());
    return boost::asio::ip::address_v6(bytes);  // no scope: zones are dropped
  }
  return std::nullopt;
}

}  // namespace

Result<std::vector<NetInterface>> ListInterfaces() {
  constexpr ULONG kFlags = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;
  // The size the system asks for may grow between two calls when an adapter
  // comes meanwhile; a few more tries settle it.
  ULONG size = 16 * 1024;
  std::vector<unsigned char> buf;
  ULONG r = ERROR_BUFFER_OVERFLOW;
  for (int attempt = 0; attempt < 4 && r == ERROR_BUFFER_OVERFLOW; attempt++) {
    buf.resize(size);
    r = ::GetAdaptersAddresses(AF_UNSPEC, kFlags, nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()),
                               &size);
  }
  if (r == ERROR_NO_DATA) return std::vector<NetInterface>{};
  if (r != ERROR_SUCCESS) return Errorf("GetAdaptersAddresses: {}", WindowsError(r));

  std::vector<NetInterface> out;
  for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()); a != nullptr; a = a->Next) {
    NetInterface i{.name = a->FriendlyName != nullptr ? Narrow(a->FriendlyName) : std::string(),
                   .up = a->OperStatus == IfOperStatusUp,
                   .loopback = a->IfType == IF_TYPE_SOFTWARE_LOOPBACK,
                   .addrs = {},
                   .prefixBits = {}};
    if (i.name.empty() && a->AdapterName != nullptr) i.name = a->AdapterName;
    for (auto* u = a->FirstUnicastAddress; u != nullptr; u = u->Next) {
      auto addr = FromSockaddr(u->Address.lpSockaddr);
      if (!addr) continue;
      const int full = addr->is_v4() ? 32 : 128;
      const int bits = u->OnLinkPrefixLength;
      i.addrs.push_back(*addr);
      i.prefixBits.push_back(bits <= full ? bits : full);
    }
    out.push_back(std::move(i));
  }
  return out;
}

namespace {

// The system calls the notification callbacks on threads of its own; they
// only raise a flag and post a wake-up to the executor. Wait and the
// wake-ups share a timer there: as for Context::Wait, the executor must not
// run handlers on several threads at once.
class IpHelperNotices final : public NetifNotices {
 public:
  explicit IpHelperNotices(const boost::asio::any_io_executor& ex)
      : state_(std::make_shared<State>(ex)), bridge_(std::make_unique<Bridge>(Bridge{ex, state_})) {}

  ~IpHelperNotices() override {
    // Cancelling waits for callbacks in progress, so none runs once these
    // return and the bridge can go.
    if (iface_ != nullptr) ::CancelMibChangeNotify2(iface_);
    if (addr_ != nullptr) ::CancelMibChangeNotify2(addr_);
  }

  Error Subscribe() {
    ULONG r = ::NotifyIpInterfaceChange(AF_UNSPEC, &OnInterface, bridge_.get(), FALSE, &iface_);
    if (r != NO_ERROR) {
      iface_ = nullptr;
      return Errorf("NotifyIpInterfaceChange: {}", WindowsError(r));
    }
    r = ::NotifyUnicastIpAddressChange(AF_UNSPEC, &OnAddress, bridge_.get(), FALSE, &addr_);
    if (r != NO_ERROR) {
      addr_ = nullptr;
      return Errorf("NotifyUnicastIpAddressChange: {}", WindowsError(r));
    }
    return {};
  }

  boost::asio::awaitable<Error> Wait() override {
    for (;;) {
      if (state_->pending.exchange(false)) co_return Error();
      state_->timer.expires_at(boost::asio::steady_timer::time_point::max());
      boost::system::error_code ec;
      co_await state_->timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
      // The wake-up below cancels the wait as well as a caller giving up
      // on it does; only the caller's ends it without a notice.
      auto cs = co_await boost::asio::this_coro::cancellation_state;
      if (cs.cancelled() != boost::asio::cancellation_type::none) co_return Error::New("netif notices: wait cancelled");
    }
  }

  void Forget() override { state_->pending = false; }

 private:
  struct State {
    explicit State(const boost::asio::any_io_executor& ex) : timer(ex) {}
    std::atomic<bool> pending{false};
    boost::asio::steady_timer timer;  // used on the executor only
  };
  // What a callback reaches through its context pointer.
  struct Bridge {
    boost::asio::any_io_executor ex;
    std::weak_ptr<State> state;
  };

  static void Notice(void* context) {
    auto* b = static_cast<Bridge*>(context);
    auto s = b->state.lock();
    if (!s) return;
    // Notices that come together become one wake-up: only the first sets it.
    if (s->pending.exchange(true)) return;
    boost::asio::post(b->ex, [w = b->state] {
      if (auto s = w.lock()) s->timer.cancel();
    });
  }
  static void NETIOAPI_API_ OnInterface(PVOID context, PMIB_IPINTERFACE_ROW, MIB_NOTIFICATION_TYPE) {
    Notice(context);
  }
  static void NETIOAPI_API_ OnAddress(PVOID context, PMIB_UNICASTIPADDRESS_ROW, MIB_NOTIFICATION_TYPE) {
    Notice(context);
  }

  std::shared_ptr<State> state_;
  std::unique_ptr<Bridge> bridge_;
  HANDLE iface_ = nullptr;
  HANDLE addr_ = nullptr;
};

}  // namespace

Result<std::unique_ptr<NetifNotices>> SubscribeNetifChanges(const boost::asio::any_io_executor& ex) {
  auto n = std::make_unique<IpHelperNotices>(ex);
  if (Error err = n->Subscribe()) return err;
  return std::unique_ptr<NetifNotices>(std::move(n));
}

}  // namespace corvane::platform
