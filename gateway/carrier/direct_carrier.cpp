/*
 * Resolves the target, then dials a session to the address found, and ends the open with one call
 * of done, whether the dial worked or not.
 */
#include "gateway/carrier/direct_carrier.h"

#include <sys/socket.h>

#include "base/clock.h"
#include "base/log.h"

namespace vantrel {

void DirectCarrier::Open(const std::string& target, std::vector<uint8_t>*, bool, Done done) {
  const uint64_t open = ++opening_;
  resolver_->Resolve(target, SOCK_DGRAM, loop_,
                     [this, alive = lifeline_.Watch(), open, target, done = std::move(done)](
                         ErrorPtr err, SockAddr addr) {
                       // The lifeline is tested first, since opening_ cannot be read once the
                       // carrier is gone. If open 1 is cancelled, opening_ becomes 2, so the
                       // answer for 1 is dropped and its done never runs.
                       if (!alive.Alive() || open != opening_) return;
                       Dialed(target, std::move(err), addr, done);
                     });
}

void DirectCarrier::Dialed(const std::string& target, ErrorPtr err, const SockAddr& addr,
                           const Done& done) {
  std::unique_ptr<Session> session;
  if (!err) {
    CoreOptions opts;
    if (carry_.key) {
      opts.aead = std::make_unique<PacketAead>(PacketAead::Dial(*carry_.key, WallClockMs()));
    }
    err = Session::Dial(loop_, addr, std::move(opts), &session);
  }
  Carried c;
  if (err) {
    c.code = kReplyGeneralFailure;
    c.why = "Dial dst: " + err->Text();
    c.answer = false;
    done(std::move(c));
    return;
  }
  // Tuning and liveness are set while this is still held as a Session; the caller receives it only
  // as a Conduit.
  ApplyRelayTuning(*session, carry_.tuning);
  session->SetLiveness(carry_.liveness);
  Logf("Connected to: %s (UDP)\n", target.c_str());
  c.conduit = std::move(session);
  done(std::move(c));
}

void DirectCarrier::OpenFlow(Done done) {
  // The front end takes a UDP ASSOCIATE only from a carrier that carries UDP.
  Carried c;
  c.code = kReplyGeneralFailure;
  c.why = "UDP associate: not carried in default mode";
  done(std::move(c));
}

}  // namespace vantrel
