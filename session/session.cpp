#include "session/session.h"

#include <sys/epoll.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>

#include "base/buffer_pool.h"
#include "base/clock.h"
#include "base/random.h"
#include "kcp/kcp.h"
#include "kcp/pacer.h"
#include "kcp/snmp.h"
#include "session/recv_scratch.h"

namespace vantrel {
namespace {

ErrorPtr RandomConv(uint32_t* conv) {
  uint8_t b[4];
  if (!FillRandom(b)) return Error::FromErrno("getrandom", errno);
  ikcp_decode32u(b, conv);  // little-endian, as the conv is read on the wire
  return nullptr;
}

// A dialed session's own socket: it reads for the session and sends its queue after every call.
// After a hop (Hop) the socket it left is read for Session::kHopDrain more, for what was on its way to it.
class DialedPath final : public SessionPath, public FdHandler {
 public:
  DialedPath(EventLoop* loop, std::unique_ptr<UdpSocket> sock)
      : loop_(loop), sock_(std::move(sock)), drainTimer_(loop, [this] { EndDrain(); }) {}
  ~DialedPath() override { Leave(); }

  // Starts reading; false (errno set) when the loop refuses the descriptor.
  bool Start(Session* s) {
    session_ = s;
    return loop_->Watch(sock_->Fd(), EPOLLIN, this);
  }

  UdpSocket& Socket() override { return *sock_; }

  ErrorPtr Hop(const SockAddr& oldPeer) override {
    if (!session_) return Error::Wrap(errPipeClosed());
    std::unique_ptr<UdpSocket> fresh;
    if (ErrorPtr err = UdpSocket::Open(sock_->IPv4(), &fresh)) return err;
    if (!loop_->Watch(fresh->Fd(), EPOLLIN, this)) return Error::FromErrno("epoll_ctl", errno);
    // What is queued leaves from where it was meant to; a socket drained before is let go now.
    Flush();
    EndDrain();
    if (waitingOut_) {
      waitingOut_ = false;
      loop_->Modify(sock_->Fd(), EPOLLIN, this);
    }
    drain_ = std::move(sock_);
    drainPeer_ = oldPeer;
    sock_ = std::move(fresh);
    drainTimer_.ArmIn(Session::kHopDrain);
    ++hops_;
    return nullptr;
  }

  void Flush() override {
    if (corked_ || sock_->Queued() == 0) return;
    SendResult r = sock_->Flush();
    Snmp& snmp = *env.snmp;
    if (r.datagrams > 0) {
      snmp.OutPkts.fetch_add(r.datagrams, std::memory_order_relaxed);
      snmp.OutBytes.fetch_add(r.bytes, std::memory_order_relaxed);
    }
    if (r.blocked != waitingOut_) {
      waitingOut_ = r.blocked;
      loop_->Modify(sock_->Fd(), waitingOut_ ? EPOLLIN | EPOLLOUT : EPOLLIN, this);
    }
    // A send error is the session's end, as a failed socket write always was; a datagram refused
    // now is recovered by retransmission if the session goes on. The session hears of it from the
    // loop, not from inside the call that flushed: its handler may destroy the session (and this
    // path) when told, and that call still has both in hand.
    if (r.err && session_ && !errorQueued_) {
      errorQueued_ = true;
      loop_->QueueInLoop([this, alive = lifeline_.Watch(), err = r.err] {
        if (alive.Alive() && session_) session_->PathError(err);
      });
    }
  }

  void Leave() override {
    EndDrain();
    if (!sock_ || sock_->Closed()) return;
    loop_->Unwatch(sock_->Fd());
    sock_->Shutdown();
    session_ = nullptr;
  }

  void OnEvents(uint32_t events) override {
    if (events & EPOLLOUT) Flush();
    if (!(events & (EPOLLIN | EPOLLERR | EPOLLHUP))) return;
    // Which socket is ready is not said: the one left by a hop is read too while it drains. Read
    // says false once the session (or this path) is gone.
    if (drain_ && !Read(*drain_, drainPeer_, true)) return;
    if (session_) Read(*sock_, session_->RemoteAddr(), false);
  }

  SessionEnv env = DefaultSessionEnv();

 private:
  // Feeds the session what `sock` holds from `peer`; false once the session (or this path) is
  // gone or closed.
  bool Read(UdpSocket& sock, const SockAddr& peer, bool draining) {
    RecvBatch& batch = LoopRecvBatch();
    // The session's handler may destroy the session, and this path with it, while it is fed.
    const Lifeline::Token alive = lifeline_.Watch();
    // A hop made by a handler meanwhile may close `sock`: it is not read again then.
    const uint64_t hops = hops_;
    // A few batches per wake-up, so one busy session cannot starve the rest of the loop.
    for (int round = 0; round < 4 && session_ && hops == hops_; ++round) {
      ErrorPtr err;
      size_t n = sock.Receive(&batch, &err);
      if (err) {
        // The socket left behind only carried stragglers; the one in use carries the session.
        if (draining) {
          EndDrain();
          return true;
        }
        session_->PathError(err);
        return false;
      }
      if (n == 0) break;
      corked_ = true;
      Session* s = session_;
      s->BeginInputBatch();
      for (RecvDatagram& d : batch.Datagrams()) {
        if (!d.from.SameEndpoint(peer)) {
          // Only the dialed peer may feed the session: otherwise whoever reached the port first
          // would own it.
          env.snmp->InErrs.fetch_add(1, std::memory_order_relaxed);
          continue;
        }
        s->PacketInput(d.data);
        if (!alive.Alive()) return false;  // destroyed by its handler
        if (session_ != s || hops != hops_) break;  // closed, or moved, by its handler meanwhile
      }
      if (session_ == s) s->EndInputBatch();
      if (!alive.Alive()) return false;  // destroyed by its handler
      corked_ = false;
      if (!session_) return false;
      Flush();
      if (n < RecvBatch::kMaxBatch) break;
    }
    return session_ != nullptr;
  }

  void EndDrain() {
    drainTimer_.Cancel();
    if (!drain_) return;
    loop_->Unwatch(drain_->Fd());
    drain_->Shutdown();
    drain_.reset();
  }

  EventLoop* const loop_;
  std::unique_ptr<UdpSocket> sock_;
  std::unique_ptr<UdpSocket> drain_;  // left by the latest hop, read until drainTimer_ runs out
  SockAddr drainPeer_;
  Timer drainTimer_;
  Session* session_ = nullptr;
  bool corked_ = false;
  bool waitingOut_ = false;
  bool errorQueued_ = false;
  uint64_t hops_ = 0;
  Lifeline lifeline_;
};

// "60 s", or "1500 ms" for a period that is not whole seconds.
std::string Period(uint32_t ms) {
  return ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
}

}  // namespace

const ErrorPtr& errSessionExpired() {
  static const ErrorPtr kErr = Error::New("session expired");
  return kErr;
}

std::string NoReplyFromBridge(const SockAddr& bridge) {
  return "no reply from the bridge at " + bridge.Unmapped().ToString() +
         ": check the key, both clocks (NTP) and that UDP port " + std::to_string(bridge.Port()) +
         " is reachable";
}

SessionEnv DefaultSessionEnv() { return SessionEnv{&txBufferPool(), &sharedSnmp()}; }

namespace {

}  // namespace

// The open sessions of this thread's loop, for StatsOfThisLoop. A session joins when made and
// leaves when closed, both on its loop; leaving moves the last one into its place.
class OpenSessions {
 public:
  static void Join(Session* s) {
    s->openIndex_ = list_.size();
    list_.push_back(s);
  }
  static void Leave(Session* s) {
    Session* last = list_.back();
    list_[s->openIndex_] = last;
    last->openIndex_ = s->openIndex_;
    list_.pop_back();
  }
  static const std::vector<Session*>& All() { return list_; }

 private:
  static thread_local std::vector<Session*> list_;
};
thread_local std::vector<Session*> OpenSessions::list_;

std::vector<SessionStats> StatsOfThisLoop() {
  std::vector<SessionStats> all;
  all.reserve(OpenSessions::All().size());
  for (const Session* s : OpenSessions::All()) all.push_back(s->Stats());
  return all;
}

SessionStats Session::Stats() const {
  const KCP& k = core_.kcp();
  SessionStats st;
  st.peer = remote_.Unmapped();
  st.conv = core_.conv();
  st.accepted = passive_;
  st.ageMs = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(loop_->Now() - born_).count());
  st.rttMs = static_cast<uint32_t>(core_.PathSrtt());
  st.rtoMs = core_.PathRto();
  const ConnCore::SendFigures f = core_.Figures();
  st.inFlight = f.inFlight;
  st.sendWindow = k.snd_wnd;
  st.bytesOut = core_.BytesWritten();
  st.bytesIn = core_.BytesRead();
  st.retransmits = f.retransmits;
  st.dataShards = core_.FecDataShards();
  st.parityShards = core_.FecParityShards();
  st.pacingBytesPerSec = static_cast<uint64_t>(f.pacingRate * 1000);
  if (f.pacer) {
    st.deliveryBytesPerSec = static_cast<uint64_t>(f.pacer->Bandwidth() * 1000);
    st.minRttMs = f.pacer->MinRtt();
    st.bytesInFlight = f.pacer->InFlight();
  }
  st.streams = core_.StreamCount();
  return st;
}

ErrorPtr Session::Dial(EventLoop* loop, const SockAddr& remote, CoreOptions opts,
                       std::unique_ptr<Session>* out) {
  loop->AssertInLoopThread();
  std::unique_ptr<UdpSocket> sock;
  // An IPv4 peer (also in its IPv4-mapped form) gets an IPv4 socket, anything else a dual-stack
  // one.
  if (ErrorPtr err = UdpSocket::Open(remote.IsIPv4(), &sock)) return Error::Wrap(err);
  return Open(loop, std::move(sock), remote, std::move(opts), out);
}

ErrorPtr Session::Open(EventLoop* loop, std::unique_ptr<UdpSocket> sock, const SockAddr& remote,
                       CoreOptions opts, std::unique_ptr<Session>* out) {
  loop->AssertInLoopThread();
  if (opts.conv == 0) {
    if (ErrorPtr err = RandomConv(&opts.conv)) return Error::Wrap(err);
  }
  SockAddr peer = sock->ForSocket(remote);
  auto path = std::make_unique<DialedPath>(loop, std::move(sock));
  DialedPath* raw = path.get();
  auto s = std::make_unique<Session>(loop, std::move(path), peer, SockAddr(), std::move(opts),
                                     DefaultSessionEnv(), false);
  if (!raw->Start(s.get())) return Error::FromErrno("epoll_ctl", errno);
  *out = std::move(s);
  return nullptr;
}

Session::Session(EventLoop* loop, std::unique_ptr<SessionPath> path, const SockAddr& remote,
                 const SockAddr& from, CoreOptions opts, SessionEnv env, bool passive)
    : loop_(loop),
      env_(env),
      path_(std::move(path)),
      remote_(remote),
      from_(from),
      core_(std::move(opts), *this, *env.pool, *env.snmp),
      timer_(loop, [this] { OnTimer(); }),
      passive_(passive) {
  (passive ? env_.snmp->PassiveOpens : env_.snmp->ActiveOpens).fetch_add(1);
  env_.snmp->OnSessionOpened();
  OpenSessions::Join(this);
}

Session::~Session() { Close(); }

PoolBuffer Session::GetBuffer() { return env_.pool->Get(datagramLimit); }

void Session::Write(PoolBuffer datagram) {
  path_->Socket().Queue(std::move(datagram), remote_, from_);
}

size_t Session::Read(std::span<uint8_t> buf) {
  if (closed_) return 0;
  // Reading may reopen a full receive window: the peer must hear of it.
  return Call([buf](ConnCore& c, uint32_t now) { return c.Read(ConnCore::kOwn, buf, now); }).bytes;
}

size_t Session::Write(std::span<const uint8_t> buf) {
  std::span<const uint8_t> one[1] = {buf};
  return Write(one);
}

size_t Session::Write(std::span<const std::span<const uint8_t>> bufs) {
  if (closed_) return 0;
  return Call([bufs](ConnCore& c, uint32_t now) { return c.Write(ConnCore::kOwn, bufs, now); })
      .bytes;
}

void Session::MoveTo(const SockAddr& remote, const SockAddr& from) {
  remote_ = remote;
  from_ = from;
  path_->MoveTo(remote);
  if (!closed_) core_.PathMoved(loop_->NowMs());
}

ErrorPtr Session::Hop(const SockAddr& remote) {
  if (passive_) return Error::Wrap(errInvalidOp());
  if (closed_) return Error::Wrap(errPipeClosed());
  if (ErrorPtr err = path_->Hop(remote_)) return err;
  remote_ = path_->Socket().ForSocket(remote);
  core_.PathMoved(loop_->NowMs());
  AfterCall();
  return nullptr;
}

void Session::PacketInput(std::span<uint8_t> datagram) {
  if (closed_) return;
  if (holding_) {
    if (held_.size() < kHoldLimit && datagram.size() <= datagramLimit) {
      PoolBuffer copy = env_.pool->Get(datagram.size());
      std::memcpy(copy.data(), datagram.data(), datagram.size());
      held_.push_back(std::move(copy));
    }
    return;
  }
  const bool wasWritable = core_.Writable(ConnCore::kOwn);
  const bool hadInFlight = core_.WaitSnd(ConnCore::kOwn) > 0;
  if (batching_ && !batchFed_) {
    batchFed_ = true;
    batchWasWritable_ = wasWritable;
    batchHadInFlight_ = hadInFlight;
  }
  const uint32_t now = loop_->NowMs();
  core_.Input(datagram, now);
  ErrorPtr gone = LivenessError(now);
  AfterCall();
  if (gone) {
    PathError(gone);
    return;
  }
  if (!batching_) Notify(wasWritable, hadInFlight);
}

void Session::BeginInputBatch() {
  batching_ = true;
  batchFed_ = false;
}

void Session::EndInputBatch() {
  if (!batching_) return;
  batching_ = false;
  if (batchFed_ && !closed_) Notify(batchWasWritable_, batchHadInFlight_);
}

void Session::OnTimer() {
  if (closed_) return;
  const bool wasWritable = core_.Writable(ConnCore::kOwn);
  const bool hadInFlight = core_.WaitSnd(ConnCore::kOwn) > 0;
  const uint32_t now = loop_->NowMs();
  core_.Advance(now);
  ErrorPtr gone = LivenessError(now);
  AfterCall();
  if (gone) {
    PathError(gone);
    return;
  }
  Notify(wasWritable, hadInFlight);
}

void Session::SetLiveness(const Liveness& l) {
  if (closed_) return;
  liveness_ = l;
  core_.SetKeepalive(l.keepaliveMs);
  core_.SetIdleTimeout(l.idleTimeoutMs, loop_->NowMs());
  AfterCall();
}

ErrorPtr Session::LivenessError(uint32_t now) {
  if (failure_ || closed_ || holding_) return nullptr;
  std::string why;
  // With a key, silence from the start has causes a plain session does not have.
  const bool neverHeard = core_.Aead() && !passive_ && !core_.HeardPeer();
  if (const uint64_t peerMs = core_.PeerClockMs()) {
    why = ClockDiffers(peerMs);
  } else if (liveness_.deadLink && core_.LinkDead(now)) {
    why = neverHeard
              ? NoReplyFromBridge(remote_)
              : "link dead: a segment sent " + std::to_string(core_.kcp().dead_link) +
                    " times to " + remote_.Unmapped().ToString() + " without an acknowledgement";
  } else if (core_.IdleExpired(now)) {
    why = neverHeard ? NoReplyFromBridge(remote_)
                     : "no datagram from " + remote_.Unmapped().ToString() + " for " +
                           Period(core_.IdleTimeout());
    // Told once: an overdue deadline left in place would keep the timer due.
    core_.SetIdleTimeout(0, now);
  } else {
    return nullptr;
  }
  return std::make_shared<const Error>(std::move(why), std::string(), 0, errSessionExpired(),
                                       SourceLocation::current());
}

std::string Session::ClockDiffers(uint64_t peerMs) const {
  // Our clock as the start told it, moved on by the session's age: what the peer judged.
  const auto age = std::chrono::duration_cast<std::chrono::milliseconds>(loop_->Now() - born_);
  const int64_t ours =
      static_cast<int64_t>(SessionStarts::TimeOf(core_.Aead()->SessionId())) + age.count();
  const int64_t off = static_cast<int64_t>(peerMs) - ours;
  return "the bridge's clock differs from ours by " +
         std::to_string(((off < 0 ? -off : off) + 500) / 1000) + " s; keep both in sync (NTP)";
}

void Session::HoldInput() {
  if (closed_) return;
  holding_ = true;
  timer_.Cancel();
}

void Session::ReleaseInput() {
  if (!holding_) return;
  holding_ = false;
  std::vector<PoolBuffer> held = std::move(held_);
  held_.clear();
  if (closed_) return;
  const bool wasWritable = core_.Writable(ConnCore::kOwn);
  const bool hadInFlight = core_.WaitSnd(ConnCore::kOwn) > 0;
  const uint32_t now = loop_->NowMs();
  // The time spent holding was the owner's, not the peer's silence.
  if (liveness_.idleTimeoutMs > 0) core_.SetIdleTimeout(liveness_.idleTimeoutMs, now);
  for (PoolBuffer& d : held) core_.Input(d.Span(), now);
  held.clear();  // back to the pool before the handler runs
  ErrorPtr gone = LivenessError(now);
  AfterCall();
  if (gone) {
    PathError(gone);
    return;
  }
  Notify(wasWritable, hadInFlight);
}

void Session::AfterCall() {
  path_->Flush();
  if (closed_) return;
  if (holding_) {
    timer_.Cancel();
    return;
  }
  const TimePoint now = loop_->Now();
  const uint32_t delay = core_.Delay(MsOf(now));
  if (delay == ConnCore::kIdle) {
    timer_.Cancel();
  } else {
    const TimePoint due = now + std::chrono::milliseconds(delay);
    // Moving the timer costs a heap fix-up; skip it when it is already due at about that time.
    if (!timer_.Armed() || due < timer_.Due() ||
        due - timer_.Due() > std::chrono::milliseconds(1)) {
      timer_.ArmAt(due);
    }
  }
}

void Session::Notify(bool wasWritable, bool hadInFlight) {
  if (!handler_ || closed_) return;
  // A callback may close and destroy this session: look at nothing of it afterwards.
  const Lifeline::Token alive = lifeline_.Watch();
  if (core_.Readable(ConnCore::kOwn)) handler_->OnReadable();
  if (!alive.Alive()) return;
  // Writable again, or everything written is now acknowledged (a draining relay waits for that).
  if (!closed_ && handler_ && core_.Writable(ConnCore::kOwn) &&
      (!wasWritable || (hadInFlight && core_.WaitSnd(ConnCore::kOwn) == 0))) {
    handler_->OnWritable();
  }
  if (!alive.Alive()) return;
  if (!closed_ && handler_ && core_.HasStreamNews()) handler_->OnStreamNews();
  if (!alive.Alive()) return;
  if (!closed_ && handler_ && core_.HasDatagrams()) handler_->OnDatagrams();
}

void Session::PathError(const ErrorPtr& err) {
  if (failure_ || closed_) return;
  failure_ = err;
  if (handler_) handler_->OnSessionError(err);
}

void Session::Close() {
  if (closed_) return;
  closed_ = true;
  timer_.Cancel();
  holding_ = false;
  held_.clear();
  core_.Close(loop_->NowMs());
  path_->Flush();
  path_->Leave();
  env_.snmp->OnSessionClosed();
  OpenSessions::Leave(this);
}

void Session::SetNoDelay(const NoDelayTuning& t) {
  core_.SetNoDelay(t);
  AfterCall();
}

ErrorPtr Session::SetReadBuffer(int bytes) {
  if (passive_) return Error::Wrap(errInvalidOp());
  if (closed_) return Error::Wrap(errPipeClosed());
  return path_->Socket().SetReadBuffer(bytes);
}

ErrorPtr Session::SetWriteBuffer(int bytes) {
  if (passive_) return Error::Wrap(errInvalidOp());
  if (closed_) return Error::Wrap(errPipeClosed());
  return path_->Socket().SetWriteBuffer(bytes);
}

SockAddr Session::LocalAddr() const { return path_->Socket().LocalAddr(); }

}  // namespace vantrel
