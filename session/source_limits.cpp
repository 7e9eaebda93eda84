/*
 * Turns socket addresses into fixed-size keys and spends tokens from a bucket kept per key.
 * SourceBudget::Take finds or creates the source's entry, makes it the most recent in the list,
 * then charges its bucket and, when set, the shared total. The list owns the entries and the map
 * holds iterators into it, so both change together under the mutex.
 */
#include "session/source_limits.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <chrono>
#include <cstring>

namespace vantrel {

SourceKey EndpointOf(const SockAddr& a) {
  SourceKey k;
  const SockAddr m = a.Mapped();
  // Any other family leaves the key all zeros, so such addresses share one budget.
  if (m.Family() == AF_INET6) {
    const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(m.Get());
    std::memcpy(k.ip, &sin6->sin6_addr, sizeof k.ip);
    k.port = ntohs(sin6->sin6_port);
  }
  return k;
}

SourceKey AddressOf(const SockAddr& a) {
  SourceKey k = EndpointOf(a);
  k.port = 0;
  return k;
}

std::string AddressText(const SockAddr& a) {
  const SockAddr u = a.Unmapped();
  char text[INET6_ADDRSTRLEN] = "";
  if (u.Family() == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(u.Get())->sin_addr, text, sizeof text);
  } else if (u.Family() == AF_INET6) {
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(u.Get())->sin6_addr, text,
              sizeof text);
  } else {
    return "<nil>";
  }
  return text;
}

bool TokenBucket::Take(double perSecond, double burst, TimePoint now) {
  if (last == TimePoint{}) {
    tokens = burst;
  } else if (now > last) {
    const double seconds = std::chrono::duration<double>(now - last).count();
    // At 2 a second and burst 5, 0.5 tokens become 3.5 after 1.5 s, and 5 after 10 s.
    tokens = std::min(burst, tokens + seconds * perSecond);
  }
  // A clock that went back refills nothing, and does not move `last` back either.
  if (now > last) last = now;
  // A refusal keeps the fraction, so frequent calls still add up to a whole token.
  if (tokens < 1) return false;
  tokens -= 1;
  return true;
}

size_t SourceBudget::KeyHash::operator()(const SourceKey& k) const {
  uint64_t h = 1469598103934665603ull;  // FNV-1a
  for (uint8_t b : k.ip) h = (h ^ b) * 1099511628211ull;
  h = (h ^ (k.port & 0xff)) * 1099511628211ull;
  h = (h ^ (k.port >> 8)) * 1099511628211ull;
  return static_cast<size_t>(h);
}

// The floor of 1 on burst lets a bucket reach a whole token; that on maxSources keeps eviction
// from touching an empty list.
SourceBudget::SourceBudget(double perSecond, double burst, size_t maxSources, double totalPerSecond,
                           double totalBurst)
    : perSecond_(perSecond),
      burst_(std::max(burst, 1.0)),
      totalPerSecond_(totalPerSecond),
      totalBurst_(std::max(totalBurst, 1.0)),
      maxSources_(std::max<size_t>(maxSources, 1)) {}

bool SourceBudget::Take(const SourceKey& source, TimePoint now) {
  std::lock_guard lock(mu_);
  auto it = index_.find(source);
  if (it == index_.end()) {
    if (order_.size() >= maxSources_) {
      // Must precede pop_front, which destroys the key being read.
      index_.erase(order_.front().key);
      order_.pop_front();
    }
    order_.push_back(Entry{source, {}});
    it = index_.emplace(source, std::prev(order_.end())).first;
  } else {
    // Relinks the node without copying, so the iterator in index_ stays valid.
    order_.splice(order_.end(), order_, it->second);  // now the most recently used
  }
  TokenBucket& own = it->second->bucket;
  // The source's refill is taken first and its token given back when the total has none, so
  // that a source is not charged for what the total refused.
  if (!own.Take(perSecond_, burst_, now)) return false;
  if (totalPerSecond_ > 0 && !total_.Take(totalPerSecond_, totalBurst_, now)) {
    own.tokens += 1;
    return false;
  }
  return true;
}

size_t SourceBudget::size() const {
  std::lock_guard lock(mu_);
  return order_.size();
}

}  // namespace vantrel
