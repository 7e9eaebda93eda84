/*
 * Shares one session among many byte streams. The association owns the session and keeps only
 * plain pointers to its streams, by id; each stream holds a shared reference back, so the
 * association outlives them and must itself be held by a shared_ptr. Reads and writes go down
 * through the stream's id, while news from the session comes up through the association to each
 * stream's handler. Those callbacks may close streams or the whole association, so state is
 * settled before each call and looked up again after it.
 */
#include "session/association.h"

#include <utility>
#include <vector>

namespace vantrel {

const ErrorPtr& errAssociationEnded() {
  static const ErrorPtr kErr = Error::New("association ended");
  return kErr;
}

const ErrorPtr& errStreamReset() {
  static const ErrorPtr kErr = Error::New("stream reset by the peer");
  return kErr;
}

Association::Association(std::unique_ptr<Session> session) : session_(std::move(session)) {
  session_->SetHandler(this);
}

Association::~Association() { Close(); }

std::unique_ptr<Stream> Association::Open() {
  if (ended_ || session_->Closed()) return nullptr;
  // The id is used up even when the session refuses the stream, so the next attempt gets a new
  // one.
  const uint32_t id = nextId_++;
  if (!session_->OpenStream(id)) return nullptr;
  std::unique_ptr<Stream> s(new Stream(shared_from_this(), id));
  streams_.emplace(id, s.get());
  return s;
}

void Association::Close() {
  // Handlers are told before the session closes, and only the first time. From the destructor
  // there are none to tell, since a live stream would still hold a reference.
  if (!ended_) FailStreams(Error::Wrap(errAssociationEnded()));
  ended_ = true;
  session_->Close();
}

void Association::FailStreams(const ErrorPtr& err) {
  // Set before any callback, so that a handler calling Open gets null.
  ended_ = true;
  // A handler may destroy its stream (and others): take them out first, then tell each.
  std::vector<Stream*> all;
  all.reserve(streams_.size());
  for (auto& [id, s] : streams_) all.push_back(s);
  for (Stream* s : all) s->done_ = true;
  std::vector<SessionHandler*> handlers;
  handlers.reserve(all.size());
  // Copied up front: after the first callback a Stream in `all` may be gone.
  for (Stream* s : all) handlers.push_back(s->handler_);
  streams_.clear();
  for (SessionHandler* h : handlers) {
    if (h) h->OnSessionError(err);
  }
}

void Association::OnSessionError(const ErrorPtr& err) {
  if (ended_) return;
  // Each stream hears the association's reason once, as a reset, and logs nothing of its own:
  // the owner says why, once.
  auto keep = shared_from_this();
  FailStreams(std::make_shared<const Error>(err->Text(), std::string(), 0, errAssociationEnded(),
                                            SourceLocation::current()));
  if (onEnd_) onEnd_(err);
}

void Association::OnStreamNews() {
  auto keep = shared_from_this();  // a handler may drop the owner's reference
  session_->Core().TakeStreamNews(&news_);
  ConnCore::StreamNews news = std::move(news_);
  // The core's count is a running total: going from 3 to 5 gives one call, not two.
  if (const uint64_t refused = session_->Core().StreamsRefused(); refused != refusedSeen_) {
    refusedSeen_ = refused;
    if (onRefused_) onRefused_(streams_.size());
  }
  // Resets go first and new streams before changes, so a stream in both later lists has its
  // handler from onStream_ by the time its data is announced.
  for (uint32_t id : news.reset) {
    auto it = streams_.find(id);
    if (it == streams_.end()) continue;
    Stream* s = it->second;
    streams_.erase(it);
    s->done_ = true;
    if (s->handler_) s->handler_->OnSessionError(Error::Wrap(errStreamReset()));
    if (ended_) return;
  }
  for (uint32_t id : news.opened) {
    if (!onStream_) {
      session_->StreamReset(id);
      continue;
    }
    std::unique_ptr<Stream> s(new Stream(shared_from_this(), id));
    // Entered before the hand-over: if onStream_ drops the stream, its destructor takes the entry
    // out again.
    streams_.emplace(id, s.get());
    onStream_(std::move(s));
    if (ended_) return;
  }
  for (uint32_t id : news.changed) {
    // Looked up afresh each time: any callback may have closed other streams.
    auto it = streams_.find(id);
    if (it == streams_.end() || !it->second->handler_) continue;
    it->second->handler_->OnReadable();
    if (ended_) return;
    // OnReadable may have closed this very stream or cleared its handler.
    it = streams_.find(id);
    if (it == streams_.end() || !it->second->handler_) continue;
    Stream* s = it->second;
    // Nothing left unacknowledged counts too: a relay that has marked its end waits for that, not
    // for room.
    if (s->Writable() || s->WaitSnd() == 0) s->handler_->OnWritable();
    if (ended_) return;
  }
  news.opened.clear();
  news.changed.clear();
  news.reset.clear();
  news_ = std::move(news);  // keeps the lists' storage
}

Stream::Stream(std::shared_ptr<Association> assoc, uint32_t id)
    : assoc_(std::move(assoc)), id_(id) {}

Stream::~Stream() { Close(); }

// Leaves the session alone: the caller follows with StreamRelease or StreamReset, which can still
// go through assoc_.
void Stream::Leave() {
  done_ = true;
  assoc_->streams_.erase(id_);
}

size_t Stream::Read(std::span<uint8_t> buf) {
  return Live() ? assoc_->session_->StreamRead(id_, buf) : 0;
}

size_t Stream::Write(std::span<const std::span<const uint8_t>> bufs) {
  return Live() ? assoc_->session_->StreamWrite(id_, bufs) : 0;
}

bool Stream::Readable() const { return Live() && assoc_->session_->Core().StreamReadable(id_); }

bool Stream::Writable() const {
  return Live() && !assoc_->session_->Closed() && assoc_->session_->Core().StreamWritable(id_);
}

int Stream::WaitSnd() const { return Live() ? assoc_->session_->Core().StreamWaitSnd(id_) : 0; }

bool Stream::PeerEnded() const { return Live() && assoc_->session_->Core().StreamPeerEnded(id_); }

void Stream::EndWrite() {
  if (Live()) assoc_->session_->StreamEnd(id_);
}

void Stream::Close() {
  if (!Live()) return;
  Leave();
  assoc_->session_->StreamRelease(id_);
}

// The destructor's Close then finds the stream no longer live and does not release the id as well.
void Stream::Reset() {
  if (!Live()) return;
  Leave();
  assoc_->session_->StreamReset(id_);
}

}  // namespace vantrel
