/*
 * Chooses a client's carrier by whether `carry` has a path; both kinds keep a reference to
 * `carry`, which must outlive them.
 */
#include "gateway/carrier/carrier.h"

#include "gateway/carrier/direct_carrier.h"
#include "gateway/carrier/tunnel_carrier.h"

namespace vantrel {

std::unique_ptr<Carrier> MakeCarrier(EventLoop* loop, Resolver* resolver,
                                     const CarryOptions& carry) {
  if (carry.path) return std::make_unique<TunnelCarrier>(loop, carry);
  return std::make_unique<DirectCarrier>(loop, resolver, carry);
}

}  // namespace vantrel
