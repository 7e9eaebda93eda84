#include "gateway/front/negotiation.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string_view>
#include <utility>

namespace vantrel {
namespace {

constexpr uint8_t kVersion = 0x05;
constexpr uint8_t kCmdConnect = 0x01;
constexpr uint8_t kCmdUdpAssociate = 0x03;
constexpr uint8_t kAtypIPv4 = 0x01;
constexpr uint8_t kAtypDomain = 0x03;
constexpr uint8_t kAtypIPv6 = 0x04;

// The gateway has always logged greeting failures and request failures on different lines
// (the second with two spaces); log watchers match on both.
constexpr std::string_view kAuthLine = "Auth error: ";
constexpr std::string_view kConnectLine = "Connection error:  ";

// A name goes into the resolver and into a log line: a NUL would make the resolver look up a
// shorter name than the one logged, and a line end would let a client forge log lines.
bool HasControlByte(std::string_view name) {
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7F) return true;
  }
  return false;
}

}  // namespace

void Socks5Negotiation::Expect(Field field, size_t len) {
  field_ = field;
  want_ = len;
  got_ = 0;
}

void Socks5Negotiation::Fail(std::string text, const ErrorPtr& cause, SourceLocation where) {
  std::string line(field_ <= Field::kMethods ? kAuthLine : kConnectLine);
  line += text;
  if (cause) {
    error_ = std::make_shared<const Error>(std::move(line), cause->Syscall(), cause->Errnum(),
                                           cause, where);
  } else {
    error_ = Error::New(std::move(line), where);
  }
  state_ = Step::State::kFailed;
}

void Socks5Negotiation::Complete(std::span<const uint8_t>* send) {
  switch (field_) {
    case Field::kGreeting:
      if (buf_[0] != kVersion) return Fail("Invalid socks version", nullptr);
      return Expect(Field::kMethods, buf_[1]);
    case Field::kMethods:
      // The offered methods are not looked at: every client is served without authentication.
      *send = kSocks5MethodReply;
      return Expect(Field::kHeader, 4);
    case Field::kHeader:
      // The reserved byte is not checked: clients that set it are served all the same.
      udp_ = acceptUdp_ && buf_[1] == kCmdUdpAssociate;
      if (buf_[0] != kVersion || (buf_[1] != kCmdConnect && !udp_)) {
        return Fail("Invalid ver/cmd", nullptr);
      }
      switch (buf_[3]) {
        case kAtypIPv4:
          return Expect(Field::kIPv4, 4);
        case kAtypDomain:
          return Expect(Field::kNameLength, 1);
        case kAtypIPv6:
          if (acceptIPv6_) return Expect(Field::kIPv6, 16);
          return Fail("IPv6: not supported yet", nullptr);
        default:
          return Fail("Invalid parameter", nullptr);
      }
    case Field::kIPv4: {
      char text[16];
      std::snprintf(text, sizeof text, "%d.%d.%d.%d", buf_[0], buf_[1], buf_[2], buf_[3]);
      host_ = text;
      return Expect(Field::kPort, 2);
    }
    case Field::kIPv6: {
      char text[INET6_ADDRSTRLEN];
      inet_ntop(AF_INET6, buf_.data(), text, sizeof text);
      host_ = "[" + std::string(text) + "]";
      return Expect(Field::kPort, 2);
    }
    case Field::kNameLength:
      return Expect(Field::kName, buf_[0]);
    case Field::kName:
      host_.assign(reinterpret_cast<const char*>(buf_.data()), got_);
      if (HasControlByte(host_))
        return Fail("Invalid hostname: control character in name", nullptr);
      return Expect(Field::kPort, 2);
    case Field::kPort:
      target_ = host_ + ":" + std::to_string((buf_[0] << 8) | buf_[1]);
      state_ = udp_ ? Step::State::kUdpAssociate : Step::State::kConnect;
      return;
  }
}

Socks5Negotiation::Step Socks5Negotiation::Current() const {
  Step step;
  step.state = state_;
  step.target = target_;
  step.error = error_;
  return step;
}

Socks5Negotiation::Step Socks5Negotiation::Feed(std::span<const uint8_t> in) {
  size_t used = 0;
  std::span<const uint8_t> send;
  // A field of length zero (no methods offered, an empty name) completes without input, so the
  // loop runs on after the input is used up until a field actually waits for a byte.
  while (state_ == Step::State::kNeedMore) {
    const size_t take = std::min(want_ - got_, in.size() - used);
    std::copy_n(in.begin() + used, take, buf_.begin() + got_);
    got_ += take;
    used += take;
    if (got_ < want_) break;
    Complete(&send);
  }
  Step step = Current();
  step.consumed = used;
  step.send = send;
  return step;
}

Socks5Negotiation::Step Socks5Negotiation::End(const ErrorPtr& cause) {
  if (state_ != Step::State::kNeedMore) return Current();

  // Each field is read whole: an end before its first byte is a clean "EOF", an end inside it
  // is "unexpected EOF". Any other error is reported with its own text.
  ErrorPtr why = cause ? cause : errEOF();
  if (IsError(why, errEOF())) why = got_ == 0 ? errEOF() : errUnexpectedEOF();

  const char* prefix = "";
  switch (field_) {
    case Field::kGreeting:
      prefix = "Reading header error: ";
      break;
    case Field::kMethods:
      prefix = "Reading methods error: ";
      break;
    case Field::kHeader:
      prefix = "Read header: ";
      break;
    case Field::kIPv4:
      prefix = "Invalid IPv4: ";
      break;
    case Field::kIPv6:
      prefix = "Invalid IPv6: ";
      break;
    case Field::kNameLength:
    case Field::kName:
      prefix = "Invalid hostname: ";
      break;
    case Field::kPort:
      prefix = "Read port: ";
      break;
  }
  Fail(prefix + why->Text(), why);
  return Current();
}

}  // namespace vantrel
