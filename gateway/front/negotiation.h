// Socks5Negotiation: the server side of the SOCKS5 greeting and CONNECT request as a pure
// incremental parser, for a gateway that reads clients on an event loop.
//
// No I/O, no threads, no clock: the caller feeds the bytes it has read and writes what the parser
// hands back. No authentication (05 00 is answered whatever methods are offered), CONNECT with
// IPv4 or host name, and IPv6 and UDP ASSOCIATE when the gateway can carry them (tunnel mode).
// Each failure carries the gateway's log text for it, including where an ended stream counts as
// "EOF" and where as "unexpected EOF". Dialing the target and sending kSocks5SuccessReply are the
// caller's. One object per client; not thread-safe (a client lives on one loop).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "base/error.h"

namespace vantrel {

// "No authentication": the answer to every greeting.
inline constexpr std::array<uint8_t, 2> kSocks5MethodReply = {0x05, 0x00};
// "Succeeded, bound to 0.0.0.0:0", sent once the target is dialed: the session's own address
// means nothing to a client.
inline constexpr std::array<uint8_t, 10> kSocks5SuccessReply = {0x05, 0x00, 0x00, 0x01, 0x00,
                                                                0x00, 0x00, 0x00, 0x00, 0x00};

class Socks5Negotiation {
 public:
  struct Step {
    // kUdpAssociate: a UDP ASSOCIATE request (taken only when the gateway can carry UDP); target
    // is the address the client says it will send from ("0.0.0.0:0" when it does not know).
    enum class State { kNeedMore, kConnect, kFailed, kUdpAssociate };
    State state = State::kNeedMore;
    // Bytes of this call's input that belong to the negotiation. While the state is kNeedMore
    // that is all of them (a part-read field is kept inside); once the parse finishes it stops
    // at the request's last byte, so what follows is the client's stream, for the relay.
    size_t consumed = 0;
    // To be written to the client before anything else is done with this step, whatever its
    // state (a request can fail in the same call that completed the greeting). Static storage.
    std::span<const uint8_t> send;
    // kConnect: "host:port" to dial, e.g. "127.0.0.1:80", "example.com:443", "[2001:db8::1]:80".
    // No control bytes.
    std::string target;
    // kFailed: its text is the complete log line without "\n", e.g.
    // "Auth error: Reading header error: EOF" or "Connection error:  Invalid ver/cmd". When a
    // read's error (or an ended stream) caused it, it wraps that error, so IsError still finds
    // errTimedOut() or errEOF() in it.
    ErrorPtr error;
  };

  // acceptIPv6: an IPv6 request (ATYP 4) is taken instead of refused with "IPv6: not supported
  // yet".
  // acceptUdp: a UDP ASSOCIATE request is taken instead of refused with "Invalid ver/cmd".
  explicit Socks5Negotiation(bool acceptIPv6 = false, bool acceptUdp = false)
      : acceptIPv6_(acceptIPv6), acceptUdp_(acceptUdp) {}

  // Takes the bytes read and not yet consumed (the caller keeps any unconsumed tail and calls
  // again with more appended). Once the parse has finished, every call returns the same state,
  // target and error, and consumes and sends nothing.
  Step Feed(std::span<const uint8_t> in);

  // The stream ended (cause errEOF()), a read failed (its error) or the caller gave up waiting
  // (errTimedOut()) before the parse finished: fails as the blocking code would have failed at
  // this point. A null cause counts as errEOF(). After the parse has finished, changes nothing
  // and returns the finished state as Feed does.
  Step End(const ErrorPtr& cause);

 private:
  // The fields in the order the client sends them; each is read whole before it is looked at.
  enum class Field { kGreeting, kMethods, kHeader, kIPv4, kIPv6, kNameLength, kName, kPort };

  void Expect(Field field, size_t len);
  // Acts on the complete current field: moves on to the next one or finishes the parse.
  void Complete(std::span<const uint8_t>* send);
  void Fail(std::string text, const ErrorPtr& cause,
            SourceLocation where = SourceLocation::current());
  Step Current() const;

  bool acceptIPv6_ = false;
  bool acceptUdp_ = false;
  bool udp_ = false;  // the request is a UDP ASSOCIATE
  Field field_ = Field::kGreeting;
  size_t want_ = 2;  // the greeting's version and method count come first
  size_t got_ = 0;
  std::array<uint8_t, 255> buf_{};  // the current field; a count byte bounds every field
  std::string host_;

  Step::State state_ = Step::State::kNeedMore;
  std::string target_;
  ErrorPtr error_;
};

}  // namespace vantrel
