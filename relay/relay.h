// Relay: copies a TCP connection and a conduit (a session, or a stream of an association) into
// each other, both ways, on one event loop.
//
// Back-pressure instead of buffering: the TCP side is read only while the conduit's send window
// has room, and the conduit is read only while the TCP side takes what it is given; a TCP write
// that takes part of a chunk keeps the rest (the relay's only buffer) and waits for EPOLLOUT.
//
// End of stream on a session. A session has none of its own, so when the TCP side ends its
// stream the relay keeps the session until the peer has acknowledged everything already written
// to it (at most `linger`), still copying the other way, and only then ends: closing a session
// drops what is unacknowledged. A reset or hang-up of the TCP side (an epoll event, seen even
// while the relay is not reading), a failed write, or a session error ends the relay at once.
//
// End of stream on a stream: each way on its own, as TCP does. The TCP side's end becomes the
// stream's end mark behind its last byte; the peer's end mark, once every byte before it is
// written, shuts the TCP side's sending half. The relay ends when both ends have crossed and the
// peer has acknowledged ours: nothing is cut, and a close is seen at the far end within a round
// trip. A reset of either side (the TCP connection's; the stream's by its peer, or by the end of
// its association) resets the other.
//
// Exchanges (a stream only): the TCP side may carry one conduit after another, as a kept-alive
// HTTP proxy client does, one request per stream. The owner's filters say where this conduit's
// part ends each way: the up filter where the TCP side's bytes stop going to the conduit (what
// the TCP side sends after is held, not read without bound), the down filter where the conduit's
// bytes stop going to the TCP side (the rest is dropped). Once both have ended and everything
// for the TCP side is written, the relay hands the TCP side back to the owner with what it held,
// and ends the conduit by itself: it marks its end, drops what still comes, and closes it once
// both ends have crossed (at most `linger`). Until then the peer's end does not shut the TCP
// side, whose sending half is the next exchange's; a TCP side that ends or fails first ends the
// relay as ever.
//
// Ending closes the conduit (logs "UDP connection closed"), then the TCP connection (logs "TCP
// connection closed"; not once the TCP side was handed back), then calls onEnd on a later turn of
// the loop, where the owner may destroy the relay. A session ended by its liveness rules (a silent
// peer, a dead link) first logs why: "Session closed: <reason>".
//
// Threading: loop thread only.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "base/event_loop.h"
#include "base/fd.h"
#include "session/conduit.h"
#include "session/session.h"

namespace vantrel {

inline constexpr std::chrono::milliseconds kDrainLinger{30000};
// The most an exchange's relay holds of what the TCP side sends past the exchange.
inline constexpr size_t kHeldLimit = 64 * 1024;

class Relay final : public FdHandler, public SessionHandler {
 public:
  // tcp: a connected, non-blocking TCP socket. Both it and the conduit belong to `loop`.
  Relay(EventLoop* loop, UniqueFd tcp, std::unique_ptr<Conduit> conduit,
        std::function<void(Relay*)> onEnd, std::chrono::milliseconds linger = kDrainLinger);
  ~Relay() override;  // ends the relay if it still runs (no onEnd then)
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  // Starts copying. `early` are bytes already read from the TCP side (a client's data sent right
  // behind its SOCKS5 request): they go to the conduit first. `toTcp` are bytes still to be
  // written to the TCP side first (a reply).
  void Start(std::span<const uint8_t> early = {}, std::span<const uint8_t> toTcp = {});
  // Rewrites what the conduit delivers before the TCP side gets it (an HTTP proxy's response
  // head): appends to *out what the TCP side is to get for `in` (possibly nothing yet), and says
  // whether to go on: kPassRest once everything later would pass unchanged (it is dropped),
  // kDone once the conduit's part is over (everything later is dropped; an exchange's end).
  // Before Start; `toTcp` does not go through it.
  enum class Filtered { kMore, kPassRest, kDone };
  using DownFilter =
      std::function<Filtered(std::span<const uint8_t> in, std::vector<uint8_t>* out)>;
  void SetDownFilter(DownFilter f) { filter_ = std::move(f); }
  // Bounds what of the TCP side's bytes go to the conduit: returns how many leading bytes of `in`
  // go, all of them unless it sets *last, once no later byte goes (an exchange's end); the rest,
  // and what the TCP side sends after, up to kHeldLimit, is held for the hand-back. Before Start;
  // `early` goes through it too.
  using UpFilter = std::function<size_t(std::span<const uint8_t> in, bool* last)>;
  void SetUpFilter(UpFilter f) { upFilter_ = std::move(f); }
  // Makes the relay one of exchanges (see above; a conduit that carries an end): `f` gets the TCP
  // side back, still open, with the bytes read from it past the exchange. Before Start.
  using HandBack = std::function<void(UniqueFd tcp, std::vector<uint8_t> held)>;
  void SetHandBack(HandBack f) { handBack_ = std::move(f); }
  // Ends now, as a hang-up would (shutdown of the program).
  void Stop() { End(); }
  bool Ended() const { return ended_; }
  Conduit& GetConduit() { return *conduit_; }

  void OnEvents(uint32_t events) override;
  void OnReadable() override { PumpDown(); }
  void OnWritable() override;
  void OnSessionError(const ErrorPtr& err) override;

 private:
  void PumpUp();        // TCP -> conduit
  void PumpDown();      // conduit -> TCP
  bool FlushPending();  // false when the TCP side failed (the relay has ended)
  void UpdateInterest();
  void CheckDrained();
  // A stream's end has been read and every byte before it written: shut the TCP side's sending
  // half.
  void CheckPeerEnded();
  // Bytes from the TCP side: through the up filter to the conduit, or held.
  void Up(std::span<const uint8_t> in);
  // An exchange whose two parts are over hands the TCP side back.
  void CheckExchangeOver();
  // The TCP side failed (a reset, a failed read or write): the conduit is reset, and the relay
  // ends.
  void Fail();
  // Ends at once, resetting the TCP side instead of closing it (a stream reset, a refusal).
  void Abort();
  void End();

  EventLoop* const loop_;
  UniqueFd tcp_;
  std::unique_ptr<Conduit> conduit_;
  std::function<void(Relay*)> onEnd_;
  const std::chrono::milliseconds linger_;
  Timer lingerTimer_;
  std::vector<uint8_t> pending_;  // bytes read from the conduit, not yet taken by the TCP side
  DownFilter filter_;
  std::vector<uint8_t> filtered_;  // the filter's output for one chunk
  UpFilter upFilter_;
  HandBack handBack_;              // set while the TCP side is to be handed back
  std::vector<uint8_t> held_;      // read from the TCP side past the exchange
  size_t pendingOff_ = 0;
  uint32_t interest_ = 0;
  bool tcpEof_ = false;    // the TCP side ended its stream
  bool tcpShut_ = false;   // a stream's end came and the TCP side's sending half is shut
  bool upLast_ = false;    // the up filter has passed its last byte: the TCP side is held
  bool downDone_ = false;  // the down filter said the conduit's part is over
  bool handedBack_ = false;  // the TCP side is the owner's again
  bool watching_ = false;  // the TCP socket is registered with the loop
  bool started_ = false;
  bool ended_ = false;
};

}  // namespace vantrel
