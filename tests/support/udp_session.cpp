/*
 * Gives a loop-bound Session blocking reads and writes for ordinary threads. Each call tries the
 * operation on the loop and, if no bytes moved, sleeps until events_ differs from the value noted
 * just before the try. The session's callbacks, SetDeadline and Close raise that counter and wake
 * the sleepers, who then try again or return an error. Once the constructor's initializers have
 * run, s_ is used on the loop alone, and it is null after Close; mu_ guards the state shared
 * between threads.
 */
#include "support/udp_session.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "base/sockaddr.h"

namespace vantrel {

LoopGroup& BlockingLoops() {
  // Never destroyed: sessions may be closed by static destructors or other threads up to exit.
  static LoopGroup* group = new LoopGroup(0);
  return *group;
}

UDPSession::UDPSession(EventLoop* loop, std::unique_ptr<Session> s)
    : loop_(loop),
      s_(std::move(s)),
      conv_(s_->GetConv()),
      local_(s_->LocalAddr()),
      remote_(s_->RemoteAddr().Unmapped()) {
  loop_->RunInLoopAndWait([this] {
    s_->SetHandler(this);
    // Data may have arrived before the handler was set (a listener feeds the first datagram).
    if (s_->Readable()) Bump();
  });
}

// After an explicit Close this one changes nothing, and its error is ignored.
UDPSession::~UDPSession() { Close(); }

void UDPSession::Bump() {
  std::lock_guard lock(mu_);
  ++events_;
  cv_.notify_all();
}

void UDPSession::OnReadable() { Bump(); }
void UDPSession::OnWritable() { Bump(); }
void UDPSession::OnSessionError(const ErrorPtr& err) {
  std::lock_guard lock(mu_);
  // The first error is kept, so later failures don't hide the cause; they still wake the waiters.
  if (!err_) err_ = err;
  ++events_;
  cv_.notify_all();
}

// Returns null when a retry is worthwhile, otherwise the reason to give up. A close or an error
// outranks a new event, and a new event outranks an expired deadline. Not for the loop's own
// thread: the callbacks that end the wait run there.
ErrorPtr UDPSession::WaitFor(uint64_t seen) {
  std::unique_lock lock(mu_);
  for (;;) {
    if (closed_) return Error::Wrap(errPipeClosed());
    if (err_) return err_;
    if (events_ != seen) return nullptr;
    const TimePoint deadline = deadline_;
    if (deadline != kNoDeadline && Clock::now() >= deadline) return Error::Wrap(errTimedOut());
    if (deadline == kNoDeadline) {
      cv_.wait(lock);
    } else {
      cv_.wait_until(lock, deadline);
    }
  }
}

IoResult UDPSession::Read(std::span<uint8_t> buf) {
  if (buf.empty()) return {0, nullptr};
  for (;;) {
    {
      // Bytes saved by Close are served first. With 10 left and a 4-byte buf, reads return 4, 4
      // and 2; the next one finds s_ null and gets the closed error from WaitFor.
      std::lock_guard lock(mu_);
      if (leftOff_ < leftover_.size()) {
        size_t n = std::min(buf.size(), leftover_.size() - leftOff_);
        std::memcpy(buf.data(), leftover_.data() + leftOff_, n);
        leftOff_ += n;
        return {n, nullptr};
      }
    }
    size_t n = 0;
    uint64_t seen = 0;
    loop_->RunInLoopAndWait([&] {
      {
        std::lock_guard lock(mu_);
        // Noted before the read, so nothing is missed in between: if seen is 4 and data arrives
        // after an empty read, events_ becomes 5 and WaitFor returns without sleeping.
        seen = events_;
      }
      if (s_) n = s_->Read(buf);
    });
    if (n > 0) return {n, nullptr};
    // Nothing to read: only now do the deadline, a socket error or the close matter.
    if (ErrorPtr err = WaitFor(seen)) return {0, err};
  }
}

IoResult UDPSession::Write(std::span<const uint8_t> buf) {
  std::span<const uint8_t> one[1] = {buf};
  return WriteBuffers(one);
}

IoResult UDPSession::WriteBuffers(std::span<const std::span<const uint8_t>> bufs) {
  for (;;) {
    {
      // Checked before the try, unlike in Read: waiting data is still delivered after an error,
      // but a write fails at once.
      std::lock_guard lock(mu_);
      if (closed_) return {0, Error::Wrap(errPipeClosed())};
      if (err_) return {0, err_};
    }
    size_t n = 0;
    uint64_t seen = 0;
    loop_->RunInLoopAndWait([&] {
      {
        std::lock_guard lock(mu_);
        seen = events_;
      }
      if (s_) n = s_->Write(bufs);
    });
    if (n > 0) return {n, nullptr};
    // Zero bytes taken from empty input is success; without this check an empty write would wait
    // for an event it doesn't need.
    size_t total = 0;
    for (auto b : bufs) total += b.size();
    if (total == 0) return {0, nullptr};
    if (ErrorPtr err = WaitFor(seen)) return {0, err};
  }
}

ErrorPtr UDPSession::Close() {
  {
    std::lock_guard lock(mu_);
    if (closed_) return Error::Wrap(errPipeClosed());
    // Set before the hop to the loop, so a second Close fails early and blocked calls can wake
    // before the session is torn down.
    closed_ = true;
    ++events_;
    cv_.notify_all();
  }
  loop_->RunInLoopAndWait([this] {
    if (!s_) return;
    // What arrived before Close stays readable after it.
    std::vector<uint8_t> rest;
    uint8_t chunk[16 * 1024];
    while (size_t n = s_->Read(chunk)) rest.insert(rest.end(), chunk, chunk + n);
    s_->Close();
    s_.reset();
    // Locked only for the hand-over: the handler callbacks take mu_ too, so it must not be held
    // during the session calls above.
    std::lock_guard lock(mu_);
    leftover_ = std::move(rest);
  });
  return nullptr;
}

ErrorPtr UDPSession::SetDeadline(TimePoint t) {
  std::lock_guard lock(mu_);
  deadline_ = t;
  // The raised counter makes a waiter leave WaitFor and retry; if it has to wait again, it does so
  // under the new deadline.
  ++events_;
  cv_.notify_all();
  return nullptr;
}

// Skips f once Close has dropped the session. The wrappers below then change nothing, and those
// with a result return its initial value: false, 0 or errPipeClosed.
void UDPSession::WithSession(const std::function<void(Session&)>& f) {
  loop_->RunInLoopAndWait([&] {
    if (s_) f(*s_);
  });
}

void UDPSession::SetStreamMode(bool enable) {
  WithSession([&](Session& s) { s.SetStreamMode(enable); });
}
void UDPSession::SetWindowSize(int sndwnd, int rcvwnd) {
  WithSession([&](Session& s) { s.SetWindowSize(sndwnd, rcvwnd); });
}
void UDPSession::SetNoDelay(const NoDelayTuning& t) {
  WithSession([&](Session& s) { s.SetNoDelay(t); });
}
bool UDPSession::SetMtu(int mtu) {
  bool ok = false;
  WithSession([&](Session& s) { ok = s.SetMtu(mtu); });
  return ok;
}
void UDPSession::SetACKNoDelay(bool nodelay) {
  WithSession([&](Session& s) { s.SetACKNoDelay(nodelay); });
}
void UDPSession::SetPacing(bool on) {
  WithSession([&](Session& s) { s.SetPacing(on); });
}
bool UDPSession::SetFec(int dataShards, int parityShards) {
  bool ok = false;
  WithSession([&](Session& s) { ok = s.SetFec(dataShards, parityShards); });
  return ok;
}
bool UDPSession::SetAdaptiveFec(bool enable) {
  bool ok = false;
  WithSession([&](Session& s) { ok = s.SetAdaptiveFec(enable); });
  return ok;
}
ErrorPtr UDPSession::SetReadBuffer(int bytes) {
  ErrorPtr err = Error::Wrap(errPipeClosed());
  WithSession([&](Session& s) { err = s.SetReadBuffer(bytes); });
  return err;
}
ErrorPtr UDPSession::SetWriteBuffer(int bytes) {
  ErrorPtr err = Error::Wrap(errPipeClosed());
  WithSession([&](Session& s) { err = s.SetWriteBuffer(bytes); });
  return err;
}
int UDPSession::WaitSnd() {
  int n = 0;
  WithSession([&](Session& s) { n = s.WaitSnd(); });
  return n;
}

ErrorPtr OpenSession(std::unique_ptr<UdpSocket> sock, const SockAddr& remote,
                     CoreOptions opts, std::shared_ptr<UDPSession>* out) {
  EventLoop* loop = &BlockingLoops().Next();
  std::unique_ptr<Session> s;
  ErrorPtr err;
  // Capturing this frame's locals by reference works because the call returns only after the
  // lambda has run.
  loop->RunInLoopAndWait([&] { err = Session::Open(loop, std::move(sock), remote, std::move(opts), &s); });
  if (err) return err;
  *out = std::make_shared<UDPSession>(loop, std::move(s));
  return nullptr;
}

ErrorPtr DialWithOptions(std::string_view raddr, std::shared_ptr<BlockCrypt> block, int dataShards,
                         int parityShards, std::shared_ptr<UDPSession>* out) {
  SockAddr remote;
  // Resolved on the calling thread, so a slow name lookup doesn't hold up the other sessions on a
  // loop.
  if (ErrorPtr err = Resolve(raddr, SOCK_DGRAM, &remote)) return Error::Wrap(err);
  std::unique_ptr<UdpSocket> sock;
  if (ErrorPtr err = UdpSocket::Open(remote.IsIPv4(), &sock)) return Error::Wrap(err);
  CoreOptions opts;
  opts.block = std::move(block);
  opts.dataShards = dataShards;
  opts.parityShards = parityShards;
  return OpenSession(std::move(sock), remote, std::move(opts), out);
}

ErrorPtr Dial(std::string_view raddr, std::shared_ptr<UDPSession>* out) {
  return DialWithOptions(raddr, nullptr, 0, 0, out);
}

}  // namespace vantrel
