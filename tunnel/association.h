// Association: one keyed session between a gateway and an exit bridge that carries every
// connection between them as a stream of its own (kcp/conn_core.h, "Streams"). What belongs to
// the path is paid for once: the authenticated start, the keys, the FEC coder and its loss
// estimate, the keepalive, the idle clock; each stream has its own ordering and retransmission,
// an end each way, and a reset.
//
// The opening side (the gateway) calls Open for each connection; the accepting side (the exit)
// hears of each stream its peer opens through the stream acceptor. Each Stream is a Conduit for a
// relay: its handler hears OnReadable and OnWritable (also when its end arrives or its end mark
// is acknowledged), and OnSessionError once when the peer resets it or the association ends.
// What a stream is (open, ended either way, reset, finished) the core's one stream table knows;
// the association keeps only each stream's handle, to reach its handler.
//
// Lifetime: held by shared pointer, by its owner and by each of its streams, so a stream may
// outlive its owner's interest. When the session fails (its liveness rules, the path), every
// stream hears of it, then the owner (SetOnEnd) once; the session stays until Close or the last
// reference goes.
//
// Threading: the session's loop only.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "session/conduit.h"
#include "session/session.h"

namespace vantrel {

class Stream;

// Wrapped by the error each stream of an ended association hears; the association's own
// reason is in the error's text.
const ErrorPtr& errAssociationEnded();
// The error a stream hears when its peer reset it.
const ErrorPtr& errStreamReset();

class Association final : public SessionHandler, public std::enable_shared_from_this<Association> {
 public:
  // `session`: made with CoreOptions::streams, tuned, and held to its liveness rules.
  explicit Association(std::unique_ptr<Session> session);
  ~Association() override;  // Close()
  Association(const Association&) = delete;
  Association& operator=(const Association&) = delete;

  // Opening side: a new stream; null once the association has ended or closed.
  std::unique_ptr<Stream> Open();
  // Accepting side: every stream the peer opens, ownership passing. Without one, new streams
  // are reset.
  void SetOnStream(std::function<void(std::unique_ptr<Stream>)> f) { onStream_ = std::move(f); }
  // Accepting side: a stream the peer opened beyond the cap was reset (`open`: streams open).
  void SetOnStreamRefused(std::function<void(size_t open)> f) { onRefused_ = std::move(f); }
  // The association has ended by itself (its session's error); called once, after its streams
  // heard of it, never from inside one of the owner's own calls.
  void SetOnEnd(std::function<void(const ErrorPtr&)> f) { onEnd_ = std::move(f); }
  // Ends it now: every stream hears errAssociationEnded, then the session closes. Idempotent.
  void Close();
  bool Ended() const { return ended_; }
  size_t Streams() const { return handles_.size(); }
  Session& GetSession() { return *session_; }
  const Session& GetSession() const { return *session_; }

  // Datagrams of UDP flows (ConnCore::SendDatagram): a flow is numbered by its control stream,
  // whose lifetime it shares. The handler set for a flow hears each datagram that arrives for it;
  // one for a flow without a handler is dropped and counted. A handler may set or clear handlers
  // and close the association.
  using DatagramHandler = std::function<void(std::span<const uint8_t>)>;
  void SetFlowHandler(uint32_t flow, DatagramHandler h);
  void ClearFlowHandler(uint32_t flow) { flows_.erase(flow); }
  ConnCore::DatagramResult SendDatagram(uint32_t flow, std::span<const uint8_t> bytes);
  size_t Flows() const { return flows_.size(); }

  void OnReadable() override {}
  void OnWritable() override {}
  void OnStreamNews() override;
  void OnDatagrams() override;
  void OnSessionError(const ErrorPtr& err) override;

 private:
  friend class Stream;
  // Tells every stream, once, that the association is over.
  void FailStreams(const ErrorPtr& err);
  // The handle of stream `id` while its owner holds it, or null.
  Stream* HandleOf(uint32_t id) const;

  std::unique_ptr<Session> session_;
  std::unordered_map<uint32_t, Stream*> handles_;  // each stream its owner holds, by number
  ErrorPtr endError_;                              // why it ended, once it has
  std::function<void(std::unique_ptr<Stream>)> onStream_;
  std::function<void(const ErrorPtr&)> onEnd_;
  std::function<void(size_t)> onRefused_;
  uint64_t refusedSeen_ = 0;
  ConnCore::StreamNews news_;
  std::unordered_map<uint32_t, DatagramHandler> flows_;
  std::vector<ConnCore::ReceivedDatagram> datagrams_;  // keeps its storage between batches
  uint32_t nextId_ = 1;
  bool ended_ = false;
};

class Stream final : public Conduit {
 public:
  ~Stream() override;  // Close()
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  void SetHandler(SessionHandler* h) override { handler_ = h; }
  size_t Read(std::span<uint8_t> buf) override;
  using Conduit::Write;
  size_t Write(std::span<const std::span<const uint8_t>> bufs) override;
  bool Readable() const override;
  bool Writable() const override;
  int WaitSnd() const override;
  void Close() override;
  bool HeardPeer() const override { return assoc_->GetSession().HeardPeer(); }
  ErrorPtr Failure() const override;
  bool CarriesEnd() const override { return true; }
  void EndWrite() override;
  bool PeerEnded() const override;
  void Reset() override;

  uint32_t Id() const { return id_; }
  Association& GetAssociation() { return *assoc_; }
  // The peer's address, for log lines.
  const SockAddr& RemoteAddr() const { return assoc_->GetSession().RemoteAddr(); }

 private:
  friend class Association;
  Stream(std::shared_ptr<Association> assoc, uint32_t id);
  // Held by its owner on a live association: what it asks goes to the core.
  bool Held() const { return !assoc_->ended_ && assoc_->HandleOf(id_) == this; }
  // On the core, then the session sends what the call queued.
  template <class F>
  auto Call(F&& f) const {
    return assoc_->session_->Call(
        [this, &f](ConnCore& c, uint32_t now) { return f(c, id_, now); });
  }

  std::shared_ptr<Association> assoc_;
  const uint32_t id_;
  SessionHandler* handler_ = nullptr;
};

}  // namespace vantrel
