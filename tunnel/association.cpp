/*
 * Runs many streams and datagram flows over one session. Calls on a Stream go through its
 * association to the session's core, named by stream id; news comes back from the session to the
 * Association, which finds the Stream in handles_ and calls its handler. Handlers may close
 * streams, end the association or drop its last outside reference in the middle of a callback, so
 * the dispatch loops hold a reference to the association, look ids up again and stop once ended_
 * is set.
 */
#include "tunnel/association.h"

#include <utility>
#include <vector>

#include "kcp/udp_counters.h"

namespace vantrel {

const ErrorPtr& errAssociationEnded() {
  static const ErrorPtr kErr = Error::New("association ended");
  return kErr;
}

const ErrorPtr& errStreamReset() {
  static const ErrorPtr kErr = Error::New("stream reset by the peer");
  return kErr;
}

// The association must be owned by a shared_ptr before streams are opened or events arrive,
// because those paths call shared_from_this.
Association::Association(std::unique_ptr<Session> session) : session_(std::move(session)) {
  session_->SetHandler(this);
}

// Every Stream holds a shared reference to its association, so none is left by now and it is the
// session that remains to be closed.
Association::~Association() { Close(); }

std::unique_ptr<Stream> Association::Open() {
  if (ended_ || session_->Closed()) return nullptr;
  // The id is used up even if the core refuses the stream: when 5 fails, the next attempt takes 6.
  const uint32_t id = nextId_++;
  if (!session_->Call([id](ConnCore& c, uint32_t now) { return c.OpenStream(id, now); })) {
    return nullptr;
  }
  std::unique_ptr<Stream> s(new Stream(shared_from_this(), id));
  // A plain pointer that owns nothing. Stream's Close and Reset take it out again, and the
  // destructor calls Close.
  handles_.emplace(id, s.get());
  return s;
}

Stream* Association::HandleOf(uint32_t id) const {
  auto it = handles_.find(id);
  return it == handles_.end() ? nullptr : it->second;
}

void Association::Close() {
  // The streams are told before the session closes, and just once: a later Close finds ended_ set.
  // onEnd_ is not called on this path, as the owner itself asked for the end.
  if (!ended_) FailStreams(Error::Wrap(errAssociationEnded()));
  ended_ = true;
  session_->Close();
}

void Association::FailStreams(const ErrorPtr& err) {
  // Set before any handler runs, so that a handler calling Open gets null and one calling Failure
  // gets this error.
  ended_ = true;
  endError_ = err;
  // A handler may destroy its stream (and others): take them out first, then tell each that has
  // not heard of a reset already.
  std::vector<SessionHandler*> handlers;
  handlers.reserve(handles_.size());
  for (auto& [id, s] : handles_) {
    if (s->handler_ && !session_->Core().WasReset(id)) handlers.push_back(s->handler_);
  }
  handles_.clear();
  for (SessionHandler* h : handlers) h->OnSessionError(err);
}

void Association::OnSessionError(const ErrorPtr& err) {
  if (ended_) return;
  // Each stream hears the association's reason once, as a reset, and logs nothing of its own:
  // the owner says why, once.
  auto keep = shared_from_this();
  // Keeps the session's own text for the streams' handlers, with errAssociationEnded attached as
  // the cause. onEnd_ gets the original error afterwards.
  FailStreams(std::make_shared<const Error>(err->Text(), std::string(), 0, errAssociationEnded(),
                                            SourceLocation::current()));
  if (onEnd_) onEnd_(err);
}

void Association::OnStreamNews() {
  auto keep = shared_from_this();  // a handler may drop the owner's reference
  session_->Core().TakeStreamNews(&news_);
  // Worked on as a local, so a callback that leads back here does not alter the lists being
  // walked.
  ConnCore::StreamNews news = std::move(news_);
  // Compares a running total, so several refusals since the last look make one call. Its argument
  // is the number of streams held now, not the number refused.
  if (const uint64_t refused = session_->Core().StreamsRefused(); refused != refusedSeen_) {
    refusedSeen_ = refused;
    if (onRefused_) onRefused_(handles_.size());
  }
  // Looked up afresh each time: any callback may have closed other streams.
  for (uint32_t id : news.reset) {
    Stream* s = HandleOf(id);
    if (s && s->handler_) s->handler_->OnSessionError(Error::Wrap(errStreamReset()));
    if (ended_) return;
  }
  for (uint32_t id : news.opened) {
    // With nobody to take the stream, it is reset so that the peer does not go on sending into it.
    if (!onStream_) {
      session_->Call([id](ConnCore& c, uint32_t now) { c.Reset(id, now); });
      continue;
    }
    std::unique_ptr<Stream> s(new Stream(shared_from_this(), id));
    // Registered before the hand-over, so an owner that drops the stream at once also removes the
    // handle. Opened streams come before changed ones so that an id in both lists already has a
    // handler for its first bytes.
    handles_.emplace(id, s.get());
    onStream_(std::move(s));
    if (ended_) return;
  }
  for (uint32_t id : news.changed) {
    Stream* s = HandleOf(id);
    if (!s || !s->handler_) continue;
    s->handler_->OnReadable();
    if (ended_) return;
    // OnReadable may have closed this very stream, so the earlier pointer cannot be used again.
    s = HandleOf(id);
    if (!s || !s->handler_) continue;
    // An empty send queue counts as well, even if the stream is not writable, so an owner waiting
    // for its last bytes to leave hears of it.
    if (s->Writable() || s->WaitSnd() == 0) s->handler_->OnWritable();
    if (ended_) return;
  }
  news.opened.clear();
  news.changed.clear();
  news.reset.clear();
  news_ = std::move(news);  // keeps the lists' storage
}

// An empty handler ends the flow; datagrams that still arrive for it are dropped and counted in
// OnDatagrams.
void Association::SetFlowHandler(uint32_t flow, DatagramHandler h) {
  if (h) {
    flows_[flow] = std::move(h);
  } else {
    flows_.erase(flow);
  }
}

ConnCore::DatagramResult Association::SendDatagram(uint32_t flow, std::span<const uint8_t> bytes) {
  if (ended_) return ConnCore::DatagramResult::kClosed;
  return session_->Call(
      [&](ConnCore& c, uint32_t now) { return c.SendDatagram(flow, bytes, now); });
}

void Association::OnDatagrams() {
  auto keep = shared_from_this();  // a handler may drop the owner's reference
  session_->Core().TakeDatagrams(&datagrams_);
  std::vector<ConnCore::ReceivedDatagram> batch = std::move(datagrams_);
  for (const ConnCore::ReceivedDatagram& d : batch) {
    if (ended_) break;
    // Looked up afresh each time: a handler may have ended its flow or another.
    auto it = flows_.find(d.flow);
    if (it == flows_.end()) {
      SharedUdpCounters().droppedUnknownFlow.fetch_add(1, std::memory_order_relaxed);
      continue;
    }
    DatagramHandler h = it->second;  // a copy: the handler may clear itself
    h(d.bytes);
  }
  batch.clear();
  datagrams_ = std::move(batch);
}

Stream::Stream(std::shared_ptr<Association> assoc, uint32_t id)
    : assoc_(std::move(assoc)), id_(id) {}

Stream::~Stream() { Close(); }

// Zero does not say why: nothing may have arrived, the peer may have ended, or the stream may be
// gone. PeerEnded and Failure tell these apart.
size_t Stream::Read(std::span<uint8_t> buf) {
  if (!Held()) return 0;
  return Call([buf](ConnCore& c, uint32_t id, uint32_t now) { return c.Read(id, buf, now); })
      .bytes;
}

size_t Stream::Write(std::span<const std::span<const uint8_t>> bufs) {
  if (!Held()) return 0;
  return Call([bufs](ConnCore& c, uint32_t id, uint32_t now) { return c.Write(id, bufs, now); })
      .bytes;
}

bool Stream::Readable() const { return Held() && assoc_->session_->Core().Readable(id_); }

bool Stream::Writable() const {
  return Held() && !assoc_->session_->Closed() && assoc_->session_->Core().Writable(id_);
}

int Stream::WaitSnd() const { return Held() ? assoc_->session_->Core().WaitSnd(id_) : 0; }

bool Stream::PeerEnded() const { return Held() && assoc_->session_->Core().PeerEnded(id_); }

// Does not ask Held(), so it still answers after FailStreams has emptied handles_. The
// association's end takes precedence: a stream reset earlier reports the end from then on.
ErrorPtr Stream::Failure() const {
  if (assoc_->ended_) return assoc_->endError_;
  if (assoc_->session_->Core().WasReset(id_)) return Error::Wrap(errStreamReset());
  return nullptr;
}

// Ends our direction only; the peer's bytes can still be read, as when a response follows a
// finished request.
void Stream::EndWrite() {
  if (Held()) Call([](ConnCore& c, uint32_t id, uint32_t now) { c.End(id, now); });
}

void Stream::Close() {
  if (!Held()) return;
  // The handle goes first, so news for this id no longer finds a handler to call.
  assoc_->handles_.erase(id_);
  Call([](ConnCore& c, uint32_t id, uint32_t now) { c.Release(id, now); });
}

void Stream::Reset() {
  if (!Held()) return;
  assoc_->handles_.erase(id_);
  Call([](ConnCore& c, uint32_t id, uint32_t now) { c.Reset(id, now); });
}

}  // namespace vantrel
