/*
 * Keeps a sorted, timed cache of the host's interface addresses and answers whether an address is
 * among them. Contains refreshes the cache through source_ when it is too old, then searches it,
 * all under one lock. BytesOf gives the cached and the queried addresses the same 16-byte form,
 * without which they would not compare equal.
 */
#include "bridge/host_addresses.h"

#include <ifaddrs.h>
#include <netinet/in.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace vantrel::bridge {

IpBytes BytesOf(const SockAddr& a) {
  // Stays all zero, the same as ::, when the mapped address is not IPv6.
  IpBytes ip{};
  const SockAddr m = a.Mapped();
  if (m.Family() == AF_INET6) {
    std::memcpy(ip.data(), &reinterpret_cast<const sockaddr_in6*>(m.Get())->sin6_addr, 16);
  }
  return ip;
}

HostAddresses::HostAddresses() : HostAddresses(ReadInterfaces, kMaxAge) {}

HostAddresses::HostAddresses(Source source, std::chrono::milliseconds maxAge)
    : source_(std::move(source)), maxAge_(maxAge) {}

ErrorPtr HostAddresses::Contains(const IpBytes& ip, bool* found) {
  std::lock_guard lock(mu_);
  const auto now = std::chrono::steady_clock::now();
  if (!readAt_ || now - *readAt_ >= maxAge_) {
    std::vector<IpBytes> fresh;
    // Runs with mu_ held, so a source must not call back into Contains. A failed read leaves
    // readAt_ alone, which makes the next call try again.
    if (ErrorPtr err = source_(&fresh)) {
      // Stale addresses beat none; with none at all, the caller must not guess.
      if (!readAt_) return Error::New("cannot read this host's addresses: " + err->Text());
    } else {
      // binary_search below needs this order.
      std::sort(fresh.begin(), fresh.end());
      addrs_ = std::move(fresh);
      readAt_ = now;
    }
  }
  *found = std::binary_search(addrs_.begin(), addrs_.end(), ip);
  return nullptr;
}

ErrorPtr HostAddresses::ReadInterfaces(std::vector<IpBytes>* out) {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return Error::FromErrno("getifaddrs", errno);
  out->clear();
  for (const ifaddrs* i = list; i; i = i->ifa_next) {
    // getifaddrs may list an interface without an address.
    if (!i->ifa_addr) continue;
    const int family = i->ifa_addr->sa_family;
    if (family == AF_INET) {
      out->push_back(BytesOf(SockAddr(i->ifa_addr, sizeof(sockaddr_in))));
    } else if (family == AF_INET6) {
      out->push_back(BytesOf(SockAddr(i->ifa_addr, sizeof(sockaddr_in6))));
    }
  }
  ::freeifaddrs(list);
  return nullptr;
}

}  // namespace vantrel::bridge
