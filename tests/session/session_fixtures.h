// Small helpers shared by the session tests: test data, waiting with a bound, whole reads and
// writes over a blocking session, a stateless cipher, hand-made KCP datagrams and a plain UDP
// socket to send them from.
#pragma once

#include <dirent.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/fd.h"
#include "base/sockaddr.h"
#include "kcp/entropy.h"
#include "support/udp_session.h"

namespace vantrel::testing {

using namespace std::chrono_literals;

// Bound for anything that should happen "at once" or "soon": only a hang fails it.
inline constexpr auto kPatience = 20s;

inline std::vector<uint8_t> RandomBytes(size_t n, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<uint8_t> v(n);
  for (auto& b : v) b = static_cast<uint8_t>(rng());
  return v;
}

inline std::span<const uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

inline std::string Text(std::span<const uint8_t> b) { return std::string(b.begin(), b.end()); }

// Runs `cond` until it holds or kPatience passes.
template <typename F>
bool Eventually(F cond) {
  auto until = std::chrono::steady_clock::now() + kPatience;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// Reads exactly n bytes; stops at the first error.
inline ErrorPtr ReadFull(UDPSession& s, size_t n, std::vector<uint8_t>* out) {
  std::vector<uint8_t> buf(32 * 1024);
  while (out->size() < n) {
    IoResult r = s.Read(std::span(buf).first(std::min(buf.size(), n - out->size())));
    if (r.err) return r.err;
    out->insert(out->end(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(r.n));
  }
  return nullptr;
}

// Reads until `want` bytes came or 5 s passed; what came.
inline std::string ReadN(UDPSession& s, size_t want) {
  s.SetDeadline(Clock::now() + 5s);
  std::vector<uint8_t> got;
  ReadFull(s, want, &got);
  s.SetDeadline(kNoDeadline);
  return Text(got);
}

// Writes in relay-sized pieces.
inline ErrorPtr WriteAll(UDPSession& s, std::span<const uint8_t> data) {
  while (!data.empty()) {
    size_t n = std::min<size_t>(data.size(), 32 * 1024);
    IoResult r = s.Write(data.first(n));
    if (r.err) return r.err;
    data = data.subspan(n);
  }
  return nullptr;
}

// A cipher that is its own inverse and keeps no state, so Encrypt and Decrypt may overlap.
class XorCipher : public BlockCrypt {
 public:
  void Encrypt(std::span<uint8_t> dst, std::span<const uint8_t> src) override { Apply(dst, src); }
  void Decrypt(std::span<uint8_t> dst, std::span<const uint8_t> src) override { Apply(dst, src); }

 private:
  static void Apply(std::span<uint8_t> dst, std::span<const uint8_t> src) {
    for (size_t i = 0; i < src.size(); ++i) dst[i] = src[i] ^ static_cast<uint8_t>(0x5A + i * 13);
  }
};

inline int OpenFdCount() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
  }
  return n - 1;  // the directory stream's own descriptor
}

// A KCP data segment as a peer would send it: conv, PUSH, sn, and the payload.
inline std::vector<uint8_t> PushSegment(uint32_t conv, uint32_t sn, std::string_view payload) {
  std::vector<uint8_t> d(24 + payload.size());
  auto put32 = [&d](size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) d[at + i] = static_cast<uint8_t>(v >> (8 * i));
  };
  put32(0, conv);
  d[4] = 81;  // PUSH
  d[5] = 0;   // frg
  d[6] = 32;  // wnd
  put32(8, 0);
  put32(12, sn);
  put32(16, 0);
  put32(20, static_cast<uint32_t>(payload.size()));
  std::memcpy(d.data() + 24, payload.data(), payload.size());
  return d;
}

// A plain UDP socket standing in for a peer whose datagrams we make by hand.
class RawPeer {
 public:
  explicit RawPeer(int family = AF_INET) : fd_(::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {}
  void SendTo(const SockAddr& to, std::span<const uint8_t> d) {
    ssize_t n = ::sendto(fd_.get(), d.data(), d.size(), 0, to.Get(), to.Len());
    ASSERT_EQ(n, static_cast<ssize_t>(d.size())) << std::strerror(errno);
  }
  // One datagram within `wait`, with its source; false when none came.
  bool Receive(std::vector<uint8_t>* d, SockAddr* from, std::chrono::milliseconds wait = 2s) {
    pollfd p{fd_.get(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(wait.count())) != 1) return false;
    d->resize(1500);
    *from->MutableLen() = sizeof(sockaddr_storage);
    ssize_t n = ::recvfrom(fd_.get(), d->data(), d->size(), 0, from->Get(), from->MutableLen());
    if (n < 0) return false;
    d->resize(static_cast<size_t>(n));
    return true;
  }

 private:
  UniqueFd fd_;
};

}  // namespace vantrel::testing
