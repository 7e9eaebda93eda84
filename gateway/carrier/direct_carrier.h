// DirectCarrier: default mode's carrier. Each connection is a session of its own, dialed on the
// client's loop to the host and UDP port the client named (resolved off the loop when it is a
// name), sealed with the key when there is one, tuned and held to the liveness rules as the
// carry options say. "Connected to: <target> (UDP)" once dialed; a failure ("Dial dst: ...") is
// not told to a SOCKS5 client, which is only closed. Carries neither IPv6 targets nor UDP flows,
// and a session has no end of stream of its own.
//
// Threading: loop thread only.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/lifeline.h"
#include "gateway/carrier/carrier.h"

namespace vantrel {

class DirectCarrier final : public Carrier {
 public:
  DirectCarrier(EventLoop* loop, Resolver* resolver, const CarryOptions& carry)
      : loop_(loop), resolver_(resolver), carry_(carry) {}

  void Open(const std::string& target, std::vector<uint8_t>* early, bool fastOpen,
            Done done) override;
  void OpenFlow(Done done) override;
  void Cancel() override { ++opening_; }
  bool CarriesEnd() const override { return false; }
  bool CarriesIPv6() const override { return false; }
  bool CarriesUdp() const override { return false; }

 private:
  void Dialed(const std::string& target, ErrorPtr err, const SockAddr& addr, const Done& done);

  EventLoop* const loop_;
  Resolver* const resolver_;
  const CarryOptions& carry_;
  uint64_t opening_ = 0;  // counts opens and cancels: an answer of an older one is dropped
  Lifeline lifeline_;     // its tokens wait in the resolver
};

}  // namespace vantrel
