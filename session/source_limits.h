// Budgets kept per source, for what may happen only so often for one source: a new session at
// the bridge, an answer to a stale session start, a log line about a source's datagrams.
//
// Each source has a token bucket: `perSecond` tokens a second, at most `burst` held, and a new
// source starts full. Memory is bounded: at most `maxSources` sources are remembered, the one
// used least recently forgotten first. Forgetting a source only gives it a full budget again,
// which a flood from that many addresses would have anyway; a total budget over all sources
// (when set) bounds what such a flood gets.
//
// Thread-safe: the listeners of a reuse-port group share one, as the datagrams of one address
// (from several ports) may reach several members.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <mutex>
#include <string>
#include <unordered_map>

#include "base/clock.h"
#include "base/sockaddr.h"

namespace vantrel {

// A source: an address alone (port 0), or an address and a port. IPv4 and IPv4-mapped IPv6 are
// one source.
struct SourceKey {
  uint8_t ip[16] = {};
  uint16_t port = 0;
  bool operator==(const SourceKey&) const = default;
};
SourceKey AddressOf(const SockAddr& a);
SourceKey EndpointOf(const SockAddr& a);

// "192.0.2.7" or "2001:db8::7": the address alone, in its IPv4 form when it has one.
std::string AddressText(const SockAddr& a);

// One token bucket. Not thread-safe.
struct TokenBucket {
  double tokens = 0;
  TimePoint last{};
  // Refills for the time since the last call (a bucket never used starts full), then takes one
  // token when there is one.
  bool Take(double perSecond, double burst, TimePoint now);
};

class SourceBudget {
 public:
  static constexpr size_t kDefaultMaxSources = 4096;

  // burst below 1 counts as 1. totalPerSecond 0: no total budget.
  SourceBudget(double perSecond, double burst, size_t maxSources = kDefaultMaxSources,
               double totalPerSecond = 0, double totalBurst = 0);

  // Takes a token from `source`'s budget, and from the total one when there is one; false, and
  // nothing taken, when either has none at `now`.
  bool Take(const SourceKey& source, TimePoint now);
  size_t size() const;  // sources remembered

 private:
  struct KeyHash {
    size_t operator()(const SourceKey& k) const;
  };
  struct Entry {
    SourceKey key;
    TokenBucket bucket;
  };

  const double perSecond_, burst_, totalPerSecond_, totalBurst_;
  const size_t maxSources_;
  mutable std::mutex mu_;
  std::list<Entry> order_;  // least recently used first
  std::unordered_map<SourceKey, std::list<Entry>::iterator, KeyHash> index_;
  TokenBucket total_;
};

}  // namespace vantrel
