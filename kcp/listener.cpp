// The listener: socket set-up, the reader thread that routes datagrams by source, the send view
// its sessions use, Accept and Close.
#include "kcp/listener.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "kcp/fec.h"
#include "kcp/kcp.h"
#include "kcp/sess.h"
#include "kcp/tx.h"
#include "kcp/udpconn.h"

namespace vantrel {
namespace {

constexpr size_t recvBatchLen = 16;
constexpr size_t kMaxSendBatch = 64;
// Room for one IP_PKTINFO or IPV6_PKTINFO message, whichever is larger.
constexpr size_t kCmsgSpace = CMSG_SPACE(sizeof(in6_pktinfo)) > CMSG_SPACE(sizeof(in_pktinfo))
                                  ? CMSG_SPACE(sizeof(in6_pktinfo))
                                  : CMSG_SPACE(sizeof(in_pktinfo));

uint32_t le32(const uint8_t* p) {
  uint32_t v;
  ikcp_decode32u(p, &v);
  return v;
}

// What the first KCP segment of a datagram says, when it is well formed.
struct FirstSegment {
  uint32_t conv = 0;
  bool opens = false;  // a data segment with sn 0: the start of a conversation
};

// False when the datagram does not begin with a well-formed segment: too short, an unknown
// command, or a length that runs past the datagram. An FEC data shard carries its segments behind
// the FEC header; a parity shard carries none that can be read.
bool parseFirstSegment(std::span<const uint8_t> d, FirstSegment* out) {
  if (d.size() >= 6) {
    uint16_t kind;
    ikcp_decode16u(&d[4], &kind);
    if (kind == fecKindParity) return false;
    if (kind == fecKindData) {
      if (d.size() < static_cast<size_t>(fecFullHeaderLen)) return false;
      d = d.subspan(fecFullHeaderLen);
    }
  }
  if (d.size() < KCP_HEADER_LEN) return false;
  uint8_t cmd = d[4];
  if (cmd < KCP_CMD_PUSH || cmd > KCP_CMD_WND_TELL) return false;
  if (le32(&d[20]) > d.size() - KCP_HEADER_LEN) return false;
  out->conv = le32(&d[0]);
  out->opens = cmd == KCP_CMD_PUSH && le32(&d[12]) == 0;
  return true;
}

bool IsWildcard(const SockAddr& a) {
  if (a.family() == AF_INET) {
    return reinterpret_cast<const sockaddr_in*>(a.get())->sin_addr.s_addr == htonl(INADDR_ANY);
  }
  if (a.family() == AF_INET6) {
    return IN6_IS_ADDR_UNSPECIFIED(&reinterpret_cast<const sockaddr_in6*>(a.get())->sin6_addr);
  }
  return false;
}

// The local address that the pktinfo control message of a received datagram names (port 0), or
// an empty address when there is none.
SockAddr DestinationOf(msghdr& h) {
  for (cmsghdr* c = CMSG_FIRSTHDR(&h); c; c = CMSG_NXTHDR(&h, c)) {
    if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
      in_pktinfo pi;
      std::memcpy(&pi, CMSG_DATA(c), sizeof pi);
      sockaddr_in sin{};
      sin.sin_family = AF_INET;
      sin.sin_addr = pi.ipi_addr;
      return SockAddr(reinterpret_cast<sockaddr*>(&sin), sizeof sin);
    }
    if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO) {
      in6_pktinfo pi;
      std::memcpy(&pi, CMSG_DATA(c), sizeof pi);
      sockaddr_in6 sin6{};
      sin6.sin6_family = AF_INET6;
      sin6.sin6_addr = pi.ipi6_addr;
      // Keep the arrival interface: a link-local address means nothing without it.
      sin6.sin6_scope_id = static_cast<uint32_t>(pi.ipi6_ifindex);
      return SockAddr(reinterpret_cast<sockaddr*>(&sin6), sizeof sin6);
    }
  }
  return SockAddr();
}

// A listener-made session's way out: sends through the listener's socket, from `src` when it is
// set (the address the peer sent to). Never reports a failure as the batched call's own, so the
// session keeps using this view; it falls back to one sendmsg per datagram by itself.
class ListenerTx final : public batchConn {
 public:
  ListenerTx(std::shared_ptr<UDPConn> conn, SockAddr src) : conn_(std::move(conn)) {
    if (src.empty()) return;
    std::memset(control_, 0, sizeof control_);
    msghdr h{};
    h.msg_control = control_;
    if (conn_->ipv4()) {
      h.msg_controllen = CMSG_SPACE(sizeof(in_pktinfo));
      cmsghdr* c = CMSG_FIRSTHDR(&h);
      c->cmsg_level = IPPROTO_IP;
      c->cmsg_type = IP_PKTINFO;
      c->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
      SockAddr v4 = src.Unmapped();
      in_pktinfo pi{};
      pi.ipi_spec_dst = reinterpret_cast<const sockaddr_in*>(v4.get())->sin_addr;
      std::memcpy(CMSG_DATA(c), &pi, sizeof pi);
    } else {
      h.msg_controllen = CMSG_SPACE(sizeof(in6_pktinfo));
      cmsghdr* c = CMSG_FIRSTHDR(&h);
      c->cmsg_level = IPPROTO_IPV6;
      c->cmsg_type = IPV6_PKTINFO;
      c->cmsg_len = CMSG_LEN(sizeof(in6_pktinfo));
      SockAddr m = src.Mapped();
      const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(m.get());
      in6_pktinfo pi{};
      pi.ipi6_addr = sin6->sin6_addr;
      pi.ipi6_ifindex = sin6->sin6_scope_id;
      std::memcpy(CMSG_DATA(c), &pi, sizeof pi);
    }
    controllen_ = h.msg_controllen;
  }

  int WriteBatch(std::span<batchMsg> msgs, int flags, ErrorPtr* err) override {
    *err = nullptr;
    if (msgs.empty()) return 0;
    size_t count = std::min(msgs.size(), kMaxSendBatch);
    mmsghdr hdrs[kMaxSendBatch];
    iovec iovs[kMaxSendBatch];
    SockAddr addrs[kMaxSendBatch];
    for (size_t i = 0; i < count; ++i) {
      iovs[i] = {msgs[i].Buffer.data(), msgs[i].Buffer.size()};
      addrs[i] = conn_->ForSocket(msgs[i].Addr);
      hdrs[i] = {};
      hdrs[i].msg_hdr.msg_name = addrs[i].get();
      hdrs[i].msg_hdr.msg_namelen = addrs[i].len();
      hdrs[i].msg_hdr.msg_iov = &iovs[i];
      hdrs[i].msg_hdr.msg_iovlen = 1;
      if (controllen_ > 0) {
        hdrs[i].msg_hdr.msg_control = control_;
        hdrs[i].msg_hdr.msg_controllen = controllen_;
      }
    }
    for (;;) {
      if (conn_->closed()) {
        *err = Error::Wrap(errClosedConn());
        return 0;
      }
      if (!noBatch_) {
        int n = ::sendmmsg(conn_->fd(), hdrs, static_cast<unsigned>(count), flags | MSG_NOSIGNAL);
        if (n > 0) return n;
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == ENOSYS) noBatch_ = true;
      }
      // One datagram the plain way: either the batched call is missing, or it failed and this
      // tells whether the failure belongs to the datagram.
      ssize_t rc = ::sendmsg(conn_->fd(), &hdrs[0].msg_hdr, flags | MSG_NOSIGNAL);
      if (rc < 0 && errno == EINTR) continue;
      if (rc < 0 && controllen_ > 0 && (errno == EINVAL || errno == EADDRNOTAVAIL)) {
        // The address the peer sent to is gone from this host: let routing pick the source.
        hdrs[0].msg_hdr.msg_control = nullptr;
        hdrs[0].msg_hdr.msg_controllen = 0;
        rc = ::sendmsg(conn_->fd(), &hdrs[0].msg_hdr, flags | MSG_NOSIGNAL);
      }
      if (rc < 0) {
        *err = conn_->closed() ? Error::Wrap(errClosedConn()) : Error::FromErrno("sendmsg", errno);
        return 0;
      }
      return 1;
    }
  }

  // Listener-made sessions have no reader; the listener reads for them.
  int ReadBatch(std::span<batchMsg>, int, ErrorPtr* err) override {
    *err = Error::Wrap(errInvalidOp());
    return 0;
  }

 private:
  const std::shared_ptr<UDPConn> conn_;
  alignas(cmsghdr) uint8_t control_[kCmsgSpace];
  size_t controllen_ = 0;
  bool noBatch_ = false;  // used under the session lock only
};

}  // namespace

size_t Listener::KeyHash::operator()(const Key& k) const {
  uint64_t h = 1469598103934665603ull;  // FNV-1a over the fields
  auto mix = [&h](const uint8_t* p, size_t n) {
    for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 1099511628211ull;
  };
  mix(k.ip, sizeof k.ip);
  mix(reinterpret_cast<const uint8_t*>(&k.port), sizeof k.port);
  mix(reinterpret_cast<const uint8_t*>(&k.scope), sizeof k.scope);
  return static_cast<size_t>(h);
}

Listener::Key Listener::KeyOf(const SockAddr& a) {
  Key k{};
  SockAddr m = a.Mapped();
  if (m.family() == AF_INET6) {
    const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(m.get());
    std::memcpy(k.ip, &sin6->sin6_addr, sizeof k.ip);
    k.port = sin6->sin6_port;
    k.scope = sin6->sin6_scope_id;
  }
  return k;
}

Listener::Listener(Private, std::shared_ptr<UDPConn> conn, bool wildcard)
    : conn_(std::move(conn)), wildcard_(wildcard) {}

Listener::~Listener() {
  // Without Close, the reader still runs; it never owns the listener, so this is not it.
  if (reader_.joinable()) {
    conn_->Shutdown();
    reader_.join();
  }
}

ErrorPtr Listener::Listen(std::string_view laddr, std::shared_ptr<Listener>* out) {
  std::string host, port;
  if (!SplitHostPort(laddr, &host, &port)) {
    return Error::New("address " + std::string(laddr) + ": missing port in address");
  }
  SockAddr local;
  if (host.empty()) {
    // Every address of both families, like a server usually wants.
    if (!SockAddr::ParseNumeric("[::]:" + port, &local)) {
      return Error::New("address " + std::string(laddr) + ": invalid port");
    }
  } else if (ErrorPtr err = Resolve(laddr, SOCK_DGRAM, &local)) {
    return Error::Wrap(err);
  }
  std::unique_ptr<UDPConn> conn;
  ErrorPtr err = UDPConn::Bind(local, &conn);
  if (err && host.empty()) {
    // No IPv6 on this host: the IPv4 wildcard is the next best thing.
    SockAddr v4;
    SockAddr::ParseNumeric("0.0.0.0:" + port, &v4);
    err = UDPConn::Bind(v4, &conn);
  }
  if (err) return Error::New("listen udp " + local.ToString() + ": " + err->text());
  bool wildcard = IsWildcard(conn->LocalAddr());
  if (wildcard) {
    int on = 1;
    int rc = conn->ipv4() ? setsockopt(conn->fd(), IPPROTO_IP, IP_PKTINFO, &on, sizeof on)
                          : setsockopt(conn->fd(), IPPROTO_IPV6, IPV6_RECVPKTINFO, &on, sizeof on);
    // Without it replies leave from whatever address routing picks: still correct on a host
    // with one address, so not a reason to refuse.
    if (rc != 0) wildcard = false;
  }
  auto l =
      std::make_shared<Listener>(Private{}, std::shared_ptr<UDPConn>(std::move(conn)), wildcard);
  l->reader_ = Thread(kConnThreadStack, [raw = l.get()] { raw->readLoop(); });
  if (!l->reader_.joinable()) {
    l->conn_->Close();
    return Error::FromErrno("pthread_create", EAGAIN);
  }
  *out = std::move(l);
  return nullptr;
}

void Listener::readLoop() {
  std::vector<uint8_t> storage(recvBatchLen * datagramLimit);
  std::vector<SockAddr> from(recvBatchLen);
  std::vector<uint8_t> control(recvBatchLen * kCmsgSpace + alignof(cmsghdr));
  uint8_t* ctl = control.data();
  ctl +=
      (alignof(cmsghdr) - reinterpret_cast<uintptr_t>(ctl) % alignof(cmsghdr)) % alignof(cmsghdr);
  mmsghdr hdrs[recvBatchLen];
  iovec iovs[recvBatchLen];
  bool noBatch = false;
  ErrorPtr err;
  for (;;) {
    for (size_t i = 0; i < recvBatchLen; ++i) {
      iovs[i] = {storage.data() + i * datagramLimit, datagramLimit};
      hdrs[i] = {};
      hdrs[i].msg_hdr.msg_name = from[i].get();
      hdrs[i].msg_hdr.msg_namelen = sizeof(sockaddr_storage);
      hdrs[i].msg_hdr.msg_iov = &iovs[i];
      hdrs[i].msg_hdr.msg_iovlen = 1;
      if (wildcard_) {
        hdrs[i].msg_hdr.msg_control = ctl + i * kCmsgSpace;
        hdrs[i].msg_hdr.msg_controllen = kCmsgSpace;
      }
    }
    if (conn_->closed()) break;
    int n;
    if (!noBatch) {
      // MSG_WAITFORONE: block for the first datagram only, then take what is already queued.
      n = ::recvmmsg(conn_->fd(), hdrs, recvBatchLen, MSG_WAITFORONE, nullptr);
      if (n < 0 && errno == ENOSYS) {
        noBatch = true;
        continue;
      }
    } else {
      ssize_t rc = ::recvmsg(conn_->fd(), &hdrs[0].msg_hdr, 0);
      if (rc >= 0) hdrs[0].msg_len = static_cast<unsigned>(rc);
      n = rc < 0 ? -1 : 1;
    }
    // A shut-down socket reads as empty datagrams; the flag tells them from real ones.
    if (conn_->closed()) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      err = Error::FromErrno(noBatch ? "recvmsg" : "recvmmsg", errno);
      break;
    }
    for (int i = 0; i < n; ++i) {
      msghdr& h = hdrs[i].msg_hdr;
      *from[i].mutable_len() = h.msg_namelen;
      SockAddr to = wildcard_ ? DestinationOf(h) : SockAddr();
      // A datagram longer than the buffer arrives cut, like on a session's own socket.
      packetInput(std::span<uint8_t>(storage.data() + i * datagramLimit, hdrs[i].msg_len), from[i],
                  to);
    }
  }
  if (!err) err = Error::Wrap(errClosedConn());

  // Nothing will feed the sessions any more: wake their readers, and make Accept fail.
  std::unordered_map<Key, std::shared_ptr<UDPSession>, KeyHash> sessions;
  {
    std::lock_guard lock(mu_);
    sessions.swap(sessions_);
    closed_ = true;
  }
  acceptCv_.notify_all();
  for (auto& [key, s] : sessions) s->notifyReadError(err);
}

void Listener::packetInput(std::span<uint8_t> data, const SockAddr& from, const SockAddr& to) {
  const Key key = KeyOf(from);
  std::shared_ptr<UDPSession> s;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    if (auto it = sessions_.find(key); it != sessions_.end()) s = it->second;
  }
  FirstSegment first;
  const bool valid = parseFirstSegment(data, &first);
  if (s && !(valid && first.opens && first.conv != s->GetConv())) {
    s->packetInput(data);
    return;
  }
  if (!valid) return;  // garbage from a new source creates nothing

  std::shared_ptr<UDPSession> replaced = std::move(s);
  {
    std::lock_guard lock(mu_);
    if (!replaced && pending_.size() >= kAcceptBacklog) return;
  }
  std::shared_ptr<UDPSession> fresh =
      UDPSession::newListenerSession(first.conv, shared_from_this(), conn_,
                                     std::make_unique<ListenerTx>(conn_, to), from.Unmapped());
  bool keep = false;
  {
    std::lock_guard lock(mu_);
    if (!closed_) {
      sessions_[key] = fresh;
      pending_.push_back(fresh);
      keep = true;
      if (replaced) std::erase(pending_, replaced);
    }
  }
  if (replaced) replaced->Close();
  if (!keep) {
    fresh->Close();
    return;
  }
  acceptCv_.notify_one();
  fresh->packetInput(data);
}

void Listener::closeSession(const SockAddr& remote, const UDPSession* s) {
  std::lock_guard lock(mu_);
  if (auto it = sessions_.find(KeyOf(remote)); it != sessions_.end() && it->second.get() == s) {
    sessions_.erase(it);
  }
  std::erase_if(pending_, [s](const std::shared_ptr<UDPSession>& p) { return p.get() == s; });
}

ErrorPtr Listener::Accept(std::shared_ptr<UDPSession>* out) {
  std::unique_lock lock(mu_);
  for (;;) {
    // Checked first: sessions still pending when Close began are Close's to end, not to hand out.
    if (closeCalled_.load()) return Error::Wrap(errClosedConn());
    if (!pending_.empty()) {
      *out = std::move(pending_.front());
      pending_.pop_front();
      return nullptr;
    }
    if (closed_) return Error::Wrap(errClosedConn());
    TimePoint deadline = deadline_;
    if (deadline == kNoDeadline) {
      acceptCv_.wait(lock);
    } else if (Clock::now() >= deadline) {
      return Error::Wrap(errTimedOut());
    } else {
      acceptCv_.wait_until(lock, deadline);
    }
  }
}

ErrorPtr Listener::SetDeadline(TimePoint t) {
  {
    std::lock_guard lock(mu_);
    deadline_ = t;
  }
  acceptCv_.notify_all();
  return nullptr;
}

ErrorPtr Listener::Close() {
  if (closeCalled_.exchange(true)) return Error::Wrap(errClosedConn());
  // Ends the reader, which hands every session the read error and marks the listener closed.
  conn_->Shutdown();
  reader_.join();
  std::deque<std::shared_ptr<UDPSession>> pending;
  {
    std::lock_guard lock(mu_);
    pending.swap(pending_);
  }
  acceptCv_.notify_all();
  // Nobody else will ever hold these.
  for (auto& s : pending) s->Close();
  return nullptr;
}

SockAddr Listener::Addr() const { return conn_->LocalAddr(); }

ErrorPtr Listener::SetReadBuffer(int bytes) { return conn_->SetReadBuffer(bytes); }
ErrorPtr Listener::SetWriteBuffer(int bytes) { return conn_->SetWriteBuffer(bytes); }

}  // namespace vantrel
