// FastOpenStream: a stream whose client was answered before the exit had dialed (fast open). The
// first bytes the exit sends on it are its reply to the request (tunnel_request.h): they are
// taken off here, and what follows passes as it is. A refusal, a reply of another framing
// version, or an end before any reply is reported once to `refused` (the reply code, and a reason
// for what is no reply), resets the stream, and is the stream's failure from then on: its
// handler hears OnSessionError, and Failure() says why.
//
// So a relay copies a fast-open stream as it does any other, and knows nothing of the framing.
//
// Threading: the stream's loop only.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "session/conduit.h"
#include "session/session.h"

namespace vantrel {

class FastOpenStream final : public Conduit, public SessionHandler {
 public:
  // `why` is null for a reply code the exit sent.
  using Refused = std::function<void(uint8_t code, const char* why)>;
  FastOpenStream(std::unique_ptr<Conduit> stream, Refused refused);
  ~FastOpenStream() override = default;

  void SetHandler(SessionHandler* h) override { handler_ = h; }
  size_t Read(std::span<uint8_t> buf) override;
  using Conduit::Write;
  size_t Write(std::span<const std::span<const uint8_t>> bufs) override {
    return stream_->Write(bufs);
  }
  bool Readable() const override { return stream_->Readable(); }
  bool Writable() const override { return !failure_ && stream_->Writable(); }
  int WaitSnd() const override { return stream_->WaitSnd(); }
  void Close() override { stream_->Close(); }
  bool HeardPeer() const override { return stream_->HeardPeer(); }
  ErrorPtr Failure() const override { return failure_ ? failure_ : stream_->Failure(); }
  bool CarriesEnd() const override { return stream_->CarriesEnd(); }
  void EndWrite() override { stream_->EndWrite(); }
  bool PeerEnded() const override { return !awaiting_ && stream_->PeerEnded(); }
  void Reset() override { stream_->Reset(); }

  void OnReadable() override {
    if (handler_) handler_->OnReadable();
  }
  void OnWritable() override {
    if (handler_) handler_->OnWritable();
  }
  void OnSessionError(const ErrorPtr& err) override {
    if (handler_) handler_->OnSessionError(err);
  }

 private:
  // Reports the refusal, resets the stream and tells the handler (which may end its relay).
  void Refuse(uint8_t code, const char* why);

  std::unique_ptr<Conduit> stream_;
  Refused refused_;
  SessionHandler* handler_ = nullptr;
  std::vector<uint8_t> reply_;  // the part of the reply read so far
  bool awaiting_ = true;
  ErrorPtr failure_;
};

}  // namespace vantrel
