// Session creation, dialing, setters, and the stream operations Read, Write and Close.
#include "kcp/sess.h"

#include <sys/random.h>

#include <cerrno>

#include "kcp/kcp.h"
#include "kcp/listener.h"
#include "kcp/snmp.h"
#include "kcp/timedsched.h"

namespace vantrel {
namespace {

// The reader thread runs short loops over heap buffers; a small stack keeps idle sessions cheap.
constexpr size_t kReaderStack = kConnThreadStack;

ErrorPtr randomConv(uint32_t* conv) {
  uint8_t b[4];
  size_t got = 0;
  while (got < sizeof b) {
    ssize_t n = getrandom(b + got, sizeof b - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::FromErrno("getrandom", errno);
    }
    got += static_cast<size_t>(n);
  }
  ikcp_decode32u(b, conv);  // little-endian, as the conv is read on the wire
  return nullptr;
}

}  // namespace

UDPSession::UDPSession(Private, uint32_t conv, int dataShards, int parityShards,
                       std::shared_ptr<UDPConn> conn, const SockAddr& remote,
                       std::shared_ptr<BlockCrypt> block)
    : conv_(conv), conn_(std::move(conn)), remote_(remote) {
  xconn_ = newBatchConn(conn_.get(), conn_->ipv4());
  // The core calls writer_ only inside its own calls, all made under mu_ while the session exists.
  core_ = std::make_unique<ConnCore>(CoreOptions{.conv = conv,
                                                 .dataShards = dataShards,
                                                 .parityShards = parityShards,
                                                 .block = std::move(block)},
                                     writer_, txBufferPool(), sharedSnmp());
}

UDPSession::~UDPSession() {
  // Normally Close has joined the reader already; this covers a session whose creation failed
  // part-way. The reader never owns the session, so this never runs on the reader thread.
  if (reader_.joinable()) {
    conn_->Shutdown();
    reader_.join();
  }
}

ErrorPtr UDPSession::newUDPSession(uint32_t conv, int dataShards, int parityShards,
                                   std::unique_ptr<UDPConn> conn, const SockAddr& remote,
                                   std::shared_ptr<BlockCrypt> block,
                                   std::shared_ptr<UDPSession>* out) {
  auto s = std::make_shared<UDPSession>(Private{}, conv, dataShards, parityShards, std::move(conn),
                                        remote, std::move(block));
  // Every field is set; only now may the reader and the scheduler see the session.
  s->reader_ = Thread(kReaderStack, [raw = s.get()] { raw->readLoop(); });
  if (!s->reader_.joinable()) {
    // A session without its reader would never receive anything: refuse it.
    return Error::FromErrno("pthread_create", EAGAIN);
  }
  sharedSnmp().ActiveOpens.fetch_add(1);
  sessionSched().Put([s] { s->update(); }, Clock::now());
  sharedSnmp().OnSessionOpened();
  *out = std::move(s);
  return nullptr;
}

std::shared_ptr<UDPSession> UDPSession::newListenerSession(uint32_t conv,
                                                           std::shared_ptr<Listener> l,
                                                           std::shared_ptr<UDPConn> conn,
                                                           std::unique_ptr<batchConn> tx,
                                                           const SockAddr& remote) {
  auto s = std::make_shared<UDPSession>(Private{}, conv, 0, 0, std::move(conn), remote, nullptr);
  s->l_ = std::move(l);
  s->xconn_ = std::move(tx);
  sharedSnmp().PassiveOpens.fetch_add(1);
  sessionSched().Put([s] { s->update(); }, Clock::now());
  sharedSnmp().OnSessionOpened();
  return s;
}

ErrorPtr Dial(std::string_view raddr, std::shared_ptr<UDPSession>* out) {
  return DialWithOptions(raddr, nullptr, 0, 0, out);
}

ErrorPtr DialWithOptions(std::string_view raddr, std::shared_ptr<BlockCrypt> block, int dataShards,
                         int parityShards, std::shared_ptr<UDPSession>* out) {
  SockAddr remote;
  if (ErrorPtr err = Resolve(raddr, SOCK_DGRAM, &remote)) return Error::Wrap(err);
  // An IPv4 peer (also in its IPv4-mapped form) gets an IPv4 socket, anything else a
  // dual-stack one.
  std::unique_ptr<UDPConn> conn;
  if (ErrorPtr err = UDPConn::Open(remote.IsIPv4(), &conn)) return Error::Wrap(err);
  uint32_t conv = 0;
  if (ErrorPtr err = randomConv(&conv)) return Error::Wrap(err);
  return UDPSession::newUDPSession(conv, dataShards, parityShards, std::move(conn), remote,
                                   std::move(block), out);
}

void UDPSession::notifyReadError(ErrorPtr err) {
  if (socketReadError_.Store(std::move(err))) chSocketReadError_.Close();
}

void UDPSession::notifyWriteError(ErrorPtr err) {
  if (socketWriteError_.Store(std::move(err))) chSocketWriteError_.Close();
}

ErrorPtr UDPSession::waitFor(Signal& event, ClosedSignal& failed, const ErrorSlot& failure,
                             TimePoint deadline) {
  if (deadline != kNoDeadline && Clock::now() >= deadline) return Error::Wrap(errTimedOut());
  // die_ before the socket error: Close shuts the socket down, and a caller woken by Close
  // should learn that the session was closed, not how its socket failed afterwards.
  switch (WaitAny({&event, &die_, &failed}, deadline)) {
    case 1:
      return Error::Wrap(errPipeClosed());
    case 2:
      return failure.Load();
    default:  // an event or the deadline: look again
      return nullptr;
  }
}

IoResult UDPSession::Read(std::span<uint8_t> b) {
  for (;;) {
    std::unique_lock lock(mu_);
    // Re-read on every pass: SetDeadline wakes a waiting reader to look at the new value.
    const TimePoint deadline = rd_;
    if (size_t n = core_->Read(b, currentMs()); n > 0) return {n, nullptr};
    // An empty buf takes the front of a message that was there (the rest stays staged) and
    // reports it like any read; with nothing there it waits like any read.
    if (b.empty() && core_->Readable()) return {0, nullptr};
    lock.unlock();
    // Nothing to read: only now do the deadline, a socket error or the close matter.
    if (ErrorPtr err = waitFor(chReadEvent_, chSocketReadError_, socketReadError_, deadline)) {
      return {0, err};
    }
  }
}

IoResult UDPSession::Write(std::span<const uint8_t> buf) {
  std::span<const uint8_t> one[1] = {buf};
  return WriteBuffers(one);
}

IoResult UDPSession::WriteBuffers(std::span<const std::span<const uint8_t>> bufs) {
  for (;;) {
    if (die_.IsClosed()) return {0, Error::Wrap(errPipeClosed())};
    if (chSocketWriteError_.IsClosed()) return {0, socketWriteError_.Load()};
    std::unique_lock lock(mu_);
    // Close may have run since the check above; it has released the send queues, and bytes
    // queued now would never be sent nor given back.
    if (die_.IsClosed()) return {0, Error::Wrap(errPipeClosed())};
    const TimePoint deadline = wd_;
    if (core_->Writable()) {
      const size_t n = core_->Write(bufs, currentMs());
      uncork();
      return {n, nullptr};
    }
    lock.unlock();
    if (ErrorPtr err = waitFor(chWriteEvent_, chSocketWriteError_, socketWriteError_, deadline)) {
      return {0, err};
    }
  }
}

ErrorPtr UDPSession::Close() {
  // Closing die first wakes waiting readers and writers even while another thread holds mu_.
  if (!die_.Close()) return Error::Wrap(errPipeClosed());
  sharedSnmp().OnSessionClosed();
  {
    std::lock_guard lock(mu_);
    core_->Close(currentMs());
    uncork();
  }
  // The listener's socket is not ours to close: only leave the listener.
  if (l_) {
    l_->closeSession(remote_, this);
    return nullptr;
  }
  // From here on nothing touches the socket under mu_ (every locked path checks die_ first),
  // and the reader is gone once joined, so the descriptor can be closed safely.
  conn_->Shutdown();
  reader_.join();
  return conn_->Close();
}

int UDPSession::WaitSnd() {
  std::lock_guard lock(mu_);
  return core_->WaitSnd();
}

SockAddr UDPSession::LocalAddr() const { return conn_->LocalAddr(); }
SockAddr UDPSession::RemoteAddr() const { return remote_; }

ErrorPtr UDPSession::SetDeadline(TimePoint t) {
  {
    std::lock_guard lock(mu_);
    rd_ = t;
    wd_ = t;
  }
  notifyReadEvent();
  notifyWriteEvent();
  return nullptr;
}

void UDPSession::SetStreamMode(bool enable) {
  std::lock_guard lock(mu_);
  core_->SetStreamMode(enable);
}

void UDPSession::SetWindowSize(int sndwnd, int rcvwnd) {
  std::lock_guard lock(mu_);
  core_->SetWindowSize(sndwnd, rcvwnd);
}

void UDPSession::SetNoDelay(int nodelay, int interval, int resend, int nc) {
  std::lock_guard lock(mu_);
  core_->SetNoDelay(nodelay, interval, resend, nc);
}

bool UDPSession::SetMtu(int mtu) {
  std::lock_guard lock(mu_);
  return core_->SetMtu(mtu);
}

void UDPSession::SetACKNoDelay(bool nodelay) {
  std::lock_guard lock(mu_);
  core_->SetACKNoDelay(nodelay);
}

ErrorPtr UDPSession::SetReadBuffer(int bytes) {
  std::lock_guard lock(mu_);
  // A listener's sessions share its socket: only the listener may size it.
  if (l_) return Error::Wrap(errInvalidOp());
  // After Close the descriptor may be gone (and its number reused).
  if (die_.IsClosed()) return Error::Wrap(errPipeClosed());
  return conn_->SetReadBuffer(bytes);
}

ErrorPtr UDPSession::SetWriteBuffer(int bytes) {
  std::lock_guard lock(mu_);
  // A listener's sessions share its socket: only the listener may size it.
  if (l_) return Error::Wrap(errInvalidOp());
  if (die_.IsClosed()) return Error::Wrap(errPipeClosed());
  return conn_->SetWriteBuffer(bytes);
}

}  // namespace vantrel
