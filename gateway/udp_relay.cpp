#include "gateway/udp_relay.h"

#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "gateway/front/socks5_udp.h"
#include "kcp/udp_counters.h"
#include "session/source_limits.h"
#include "tunnel/tunnel_request.h"

namespace vantrel {

namespace {

// One receive buffer per loop thread: a datagram may be as long as UDP allows.
std::vector<uint8_t>& Scratch() {
  thread_local std::vector<uint8_t> buf(kUdpPayloadMax + 1);
  return buf;
}

}  // namespace

UdpRelay::UdpRelay(EventLoop* loop, std::unique_ptr<Conduit> control, Association* assoc,
                   uint32_t flow, const SockAddr& client,
                   std::function<void(const std::string&)> onEnd)
    : loop_(loop),
      control_(std::move(control)),
      assoc_(assoc),
      flow_(flow),
      client_(client.Unmapped()),
      onEnd_(std::move(onEnd)) {}

UdpRelay::~UdpRelay() { End("stopped"); }

ErrorPtr UdpRelay::Bind() {
  UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd.Valid()) return Error::FromErrno("socket", errno);
  const SockAddr local = SockAddr::Loopback4(0);
  if (::bind(fd.get(), local.Get(), local.Len()) != 0) return Error::FromErrno("bind", errno);
  addr_ = SockAddr::OfSocket(fd.get());
  udp_ = std::move(fd);
  return nullptr;
}

void UdpRelay::Start(UniqueFd tcp) {
  tcp_ = std::move(tcp);
  control_->SetHandler(this);
  assoc_->SetFlowHandler(flow_, [this](std::span<const uint8_t> d) { FromExit(d); });
  SharedUdpCounters().flowsOpen.fetch_add(1, std::memory_order_relaxed);
  watching_ = true;
  const bool watched = loop_->Watch(udp_.get(), EPOLLIN, &udpWatch_);
  if (!watched || !loop_->Watch(tcp_.get(), EPOLLIN, &tcpWatch_)) {
    if (watched) loop_->Unwatch(udp_.get());
    udp_.reset();  // not watched: End must not unwatch it
    End("cannot watch the sockets");
  }
}

void UdpRelay::FromClient() {
  UdpCounters& counters = SharedUdpCounters();
  std::vector<uint8_t>& buf = Scratch();
  for (int i = 0; i < 64 && !ended_; ++i) {  // a turn for the loop's others now and then
    SockAddr from;
    *from.MutableLen() = sizeof(sockaddr_storage);
    const ssize_t n = ::recvfrom(udp_.get(), buf.data(), buf.size(), 0, from.Get(),
                                 from.MutableLen());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // drained, or an error a later datagram will show again
    }
    const std::span<const uint8_t> datagram(buf.data(), static_cast<size_t>(n));
    if (!(AddressOf(from) == AddressOf(client_)) ||
        (client_.Port() != 0 && from.Port() != client_.Port())) {
      counters.droppedForeignSource.fetch_add(1, std::memory_order_relaxed);
      continue;
    }
    Socks5UdpHeader h;
    const char* why = "";
    if (!ParseSocks5UdpHeader(datagram, &h, &why)) {
      counters.droppedBadHeader.fetch_add(1, std::memory_order_relaxed);
      continue;
    }
    if (h.frag != 0) {
      counters.droppedFrag.fetch_add(1, std::memory_order_relaxed);
      continue;
    }
    if (client_.Port() == 0) client_ = from.Unmapped();
    // From the address on, the header is the tunnel's form: handed on as it came.
    assoc_->SendDatagram(flow_, datagram.subspan(kSocks5UdpPrefixLen));
  }
}

void UdpRelay::FromExit(std::span<const uint8_t> addressAndData) {
  UdpCounters& counters = SharedUdpCounters();
  TunnelDestination source;
  size_t used = 0;
  const char* why = "";
  if (ParseTunnelAddress(addressAndData, &source, &used, &why) != ParseResult::kOk) {
    counters.droppedMalformed.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  if (client_.Port() == 0) {  // the client has not sent yet: nowhere to send to
    counters.droppedUnknownFlow.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  BuildSocks5UdpReply(addressAndData, &reply_);
  if (::sendto(udp_.get(), reply_.data(), reply_.size(), MSG_DONTWAIT, client_.Get(),
               client_.Len()) < 0) {
    counters.droppedSendFailed.fetch_add(1, std::memory_order_relaxed);
  }
}

void UdpRelay::ControlEvent() {
  uint8_t buf[512];
  for (;;) {
    const ssize_t n = ::read(tcp_.get(), buf, sizeof buf);
    if (n > 0) continue;  // nothing is expected on it: dropped
    if (n == 0) return End("the client closed its connection");
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return;
    return End(Error::FromErrno("read", errno)->Text());
  }
}

void UdpRelay::OnReadable() {
  // The exit writes nothing after its reply; an end from it ends the flow.
  uint8_t buf[256];
  while (control_->Read(buf) > 0) {
  }
  if (control_->PeerEnded()) End("the bridge ended the flow");
}

void UdpRelay::OnSessionError(const ErrorPtr& err) { End(err->Text()); }

void UdpRelay::End(const std::string& why) {
  if (ended_) return;
  ended_ = true;
  if (watching_) {
    if (udp_.Valid()) loop_->Unwatch(udp_.get());
    if (udp_.Valid()) loop_->Unwatch(tcp_.get());
    watching_ = false;
    assoc_->ClearFlowHandler(flow_);
    SharedUdpCounters().flowsOpen.fetch_sub(1, std::memory_order_relaxed);
  }
  udp_.reset();
  tcp_.reset();
  if (control_) {
    control_->SetHandler(nullptr);
    control_->Reset();  // the exit ends the flow when it hears of it
    control_.reset();
  }
  if (onEnd_) {
    loop_->QueueInLoop([f = std::move(onEnd_), why] { f(why); });
  }
}

}  // namespace vantrel
