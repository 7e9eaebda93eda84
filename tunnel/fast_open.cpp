/*
 * Withholds a stream's data until the exit's reply has been gathered, over several reads if need
 * be. Read checks the version, then the code; on success the same call goes on to relayed bytes.
 * Anything else ends in Refuse, after which Read returns 0.
 */
#include "tunnel/fast_open.h"

#include <utility>

#include "tunnel/tunnel_request.h"

namespace vantrel {

FastOpenStream::FastOpenStream(std::unique_ptr<Conduit> stream, Refused refused)
    : stream_(std::move(stream)), refused_(std::move(refused)) {
  stream_->SetHandler(this);
}

size_t FastOpenStream::Read(std::span<uint8_t> buf) {
  while (awaiting_) {
    uint8_t part[kTunnelReplyLen];
    // Asks only for the missing reply bytes, so relayed data behind them stays in the stream.
    const size_t n = stream_->Read(std::span(part).first(kTunnelReplyLen - reply_.size()));
    if (n == 0) {
      if (stream_->PeerEnded()) {
        Refuse(kReplyGeneralFailure, "the bridge closed the stream without an answer");
      }
      return 0;
    }
    reply_.insert(reply_.end(), part, part + n);
    if (reply_.size() < kTunnelReplyLen) continue;
    if (reply_[0] != kTunnelVersion) {
      Refuse(kReplyGeneralFailure, "the bridge answered in another framing version");
      return 0;
    }
    if (reply_[1] != kReplySucceeded) {
      Refuse(reply_[1], nullptr);
      return 0;
    }
    awaiting_ = false;
    std::vector<uint8_t>().swap(reply_);
  }
  return failure_ ? 0 : stream_->Read(buf);
}

void FastOpenStream::Refuse(uint8_t code, const char* why) {
  // State is set before the callbacks, so a handler calling back already sees the failure.
  awaiting_ = false;
  failure_ = Error::New(why ? why : std::string(ReplyText(code)) + " (the bridge's answer)");
  if (refused_) refused_(code, why);
  stream_->Reset();
  if (handler_) handler_->OnSessionError(failure_);
}

}  // namespace vantrel
