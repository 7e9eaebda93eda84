// TunnelCarrier: tunnel mode's carrier. Each connection is a stream of the gateway's association
// with its exit (tunnel/via_path.h), whatever the client asked for: the stream carries the
// destination first (tunnel/tunnel_request.h), and the open is over when the exit's reply has
// come. Success: "Connected to: <target> via <bridge>", with what the destination sent right
// behind the reply; anything else is the exit's reply code. An exit that does not answer within
// the reply timeout is a general failure, and says what to check when the bridge was never heard
// from at all. With fast open the open is over at once: what the client sent behind its request
// goes with the request, and the stream is a FastOpenStream (tunnel/fast_open.h), which takes
// the reply off the stream and resets it on a refusal, logged then.
//
// A UDP flow's stream (OpenFlow) carries the "udp request" instead and waits for its reply alike.
//
// Threading: loop thread only.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "gateway/carrier/carrier.h"

namespace vantrel {

class TunnelCarrier final : public Carrier {
 public:
  TunnelCarrier(EventLoop* loop, const CarryOptions& carry);
  ~TunnelCarrier() override;

  void Open(const std::string& target, std::vector<uint8_t>* early, bool fastOpen,
            Done done) override;
  void OpenFlow(Done done) override;
  void Cancel() override;
  bool CarriesEnd() const override { return true; }
  bool CarriesIPv6() const override { return true; }
  bool CarriesUdp() const override { return true; }

 private:
  // The stream until the exit's reply has come, which it collects.
  class Wait;
  // The wait is over: `code` is the exit's, or a general failure with `why`.
  void Replied(uint8_t code, std::string why);

  EventLoop* const loop_;
  const CarryOptions& carry_;
  std::unique_ptr<Wait> wait_;  // the open under way
};

}  // namespace vantrel
