// SOCKS5 negotiation through process(), against in-memory connections: what the client gets
// back, what is logged, what is dialed and what is left unread.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "socks5/fakes.h"
#include "socks5/mem_pipe.h"
#include "socks5/socks5.h"

namespace vantrel::testing {
namespace {

using namespace std::string_literals;

const std::string kGreet = "\x05\x01\x00"s;
const std::string kReq127 = "\x05\x01\x00\x01\x7f\x00\x00\x01\x00\x50"s;  // 127.0.0.1:80
const std::string kMethodReply = "\x05\x00"s;
const std::string kSuccessReply = "\x05\x00\x00\x01\x00\x00\x00\x00\x00\x00"s;
const std::string kUDPClosed = "UDP connection closed";
const std::string kTCPClosed = "TCP connection closed";

// How the client ends after sending its bytes.
enum class End { kHalfClose, kReadError, kClose };

struct Case {
  const char* name;
  std::string input;
  End end;
  std::string reply;                  // everything the client receives
  std::vector<std::string> log;       // every line logged
  std::optional<std::string> dialed;  // the target handed to the dialer
  size_t unread;                      // bytes of the input never read
};

std::vector<std::string> Connected(const std::string& target) {
  return {"Connected to: " + target + " (UDP)", kUDPClosed, kTCPClosed};
}
std::vector<std::string> AuthError(const std::string& text) { return {"Auth error: " + text}; }
std::vector<std::string> ConnError(const std::string& text) {
  return {"Connection error:  " + text};
}
const std::string kOk = kMethodReply + kSuccessReply;

const Case kCases[] = {
    // Success: the relay starts, sees the client's end of stream and closes both sides.
    {"IPv4", kGreet + kReq127, End::kHalfClose, kOk, Connected("127.0.0.1:80"), "127.0.0.1:80", 0},
    {"OnlyUserPassOffered", "\x05\x01\x02"s + kReq127, End::kHalfClose, kOk,
     Connected("127.0.0.1:80"), "127.0.0.1:80", 0},
    {"NoMethodsOffered", "\x05\x00"s + kReq127, End::kHalfClose, kOk, Connected("127.0.0.1:80"),
     "127.0.0.1:80", 0},
    {"HighBytesAndPort", kGreet + "\x05\x01\x00\x01\x0a\x80\x00\xff\xff\xff"s, End::kHalfClose, kOk,
     Connected("10.128.0.255:65535"), "10.128.0.255:65535", 0},
    {"HostName443",
     kGreet + "\x05\x01\x00\x03\x0b"
              "example.com\x01\xbb"s,
     End::kHalfClose, kOk, Connected("example.com:443"), "example.com:443", 0},
    {"EmptyHostName", kGreet + "\x05\x01\x00\x03\x00\x01\xbb"s, End::kHalfClose, kOk,
     Connected(":443"), ":443", 0},
    {"NonAsciiNameKept",
     kGreet + "\x05\x01\x00\x03\x05"
              "caf\xc3\xa9\x00\x50"s,
     End::kHalfClose, kOk, Connected("caf\xc3\xa9:80"), "caf\xc3\xa9:80", 0},

    // Greeting failures: nothing is written back.
    {"Socks4", "\x04\x01\x00\x50"s, End::kHalfClose, "", AuthError("Invalid socks version"),
     std::nullopt, 2},
    {"NoGreeting", "", End::kHalfClose, "", AuthError("Reading header error: EOF"), std::nullopt,
     0},
    {"HalfGreeting", "\x05"s, End::kHalfClose, "",
     AuthError("Reading header error: unexpected EOF"), std::nullopt, 0},
    {"ReadErrorKeepsItsText", "\x05"s, End::kReadError, "",
     AuthError("Reading header error: read: connection reset by peer"), std::nullopt, 0},
    {"NoMethodBytes", "\x05\x02"s, End::kHalfClose, "", AuthError("Reading methods error: EOF"),
     std::nullopt, 0},
    {"SomeMethodBytes", "\x05\x03\x00\x01"s, End::kHalfClose, "",
     AuthError("Reading methods error: unexpected EOF"), std::nullopt, 0},
    {"MethodReplyFails", kGreet, End::kClose, "",
     AuthError("Write rsp: io: read/write on closed pipe"), std::nullopt, 0},

    // Request failures: only the method reply was sent.
    {"NoRequest", kGreet, End::kHalfClose, kMethodReply, ConnError("Read header: EOF"),
     std::nullopt, 0},
    {"ShortRequestHeader", kGreet + "\x05\x01\x00"s, End::kHalfClose, kMethodReply,
     ConnError("Read header: unexpected EOF"), std::nullopt, 0},
    {"Bind", kGreet + "\x05\x02\x00\x01\x7f\x00\x00\x01\x00\x50"s, End::kHalfClose, kMethodReply,
     ConnError("Invalid ver/cmd"), std::nullopt, 6},
    {"RequestVersion4", kGreet + "\x04\x01\x00\x01"s, End::kHalfClose, kMethodReply,
     ConnError("Invalid ver/cmd"), std::nullopt, 0},
    {"IPv6AddressLeftUnread", kGreet + "\x05\x01\x00\x04"s + std::string(18, '\x01'),
     End::kHalfClose, kMethodReply, ConnError("IPv6: not supported yet"), std::nullopt, 18},
    {"UnknownAddressType", kGreet + "\x05\x01\x00\x05"s, End::kHalfClose, kMethodReply,
     ConnError("Invalid parameter"), std::nullopt, 0},
    {"NoIPv4", kGreet + "\x05\x01\x00\x01"s, End::kHalfClose, kMethodReply,
     ConnError("Invalid IPv4: EOF"), std::nullopt, 0},
    {"ShortIPv4", kGreet + "\x05\x01\x00\x01\x7f\x00"s, End::kHalfClose, kMethodReply,
     ConnError("Invalid IPv4: unexpected EOF"), std::nullopt, 0},
    {"NoNameLength", kGreet + "\x05\x01\x00\x03"s, End::kHalfClose, kMethodReply,
     ConnError("Invalid hostname: EOF"), std::nullopt, 0},
    {"ShortName",
     kGreet + "\x05\x01\x00\x03\x05"
              "ab"s,
     End::kHalfClose, kMethodReply, ConnError("Invalid hostname: unexpected EOF"), std::nullopt, 0},
    {"NoPort", kGreet + "\x05\x01\x00\x01\x7f\x00\x00\x01"s, End::kHalfClose, kMethodReply,
     ConnError("Read port: EOF"), std::nullopt, 0},
    {"ShortPort", kGreet + "\x05\x01\x00\x01\x7f\x00\x00\x01\x01"s, End::kHalfClose, kMethodReply,
     ConnError("Read port: unexpected EOF"), std::nullopt, 0},
    {"DialFails",
     kGreet + "\x05\x01\x00\x03\x0c"
              "fail.invalid\x00\x50"s,
     End::kHalfClose, kMethodReply, ConnError("Dial dst: lookup fail.invalid: no such host"),
     std::nullopt, 0},

    // Names with control bytes would reach the resolver and the log: refused before dialing.
    {"LineEndInName",
     kGreet + "\x05\x01\x00\x03\x08"
              "a\nforged\x00\x50"s,
     End::kHalfClose, kMethodReply, ConnError("Invalid hostname: control character in name"),
     std::nullopt, 2},
    {"NulInName",
     kGreet + "\x05\x01\x00\x03\x05"
              "a\0bcd\x00\x50"s,
     End::kHalfClose, kMethodReply, ConnError("Invalid hostname: control character in name"),
     std::nullopt, 2},
    {"DelInName",
     kGreet + "\x05\x01\x00\x03\x02"
              "a\x7f\x00\x50"s,
     End::kHalfClose, kMethodReply, ConnError("Invalid hostname: control character in name"),
     std::nullopt, 2},
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class NegotiationTest : public ::testing::TestWithParam<Case> {};

TEST_P(NegotiationTest, Flow) {
  const Case& c = GetParam();
  LogCapture log;
  auto [client, server] = MemPipe();
  ASSERT_FALSE(
      client->Write({reinterpret_cast<const uint8_t*>(c.input.data()), c.input.size()}).err);
  switch (c.end) {
    case End::kHalfClose:
      client->CloseWrite();
      break;
    case End::kReadError:
      client->CloseWrite(Error::New("read: connection reset by peer"));
      break;
    case End::kClose:
      client->Close();
      break;
  }

  std::optional<std::string> dialed;
  std::shared_ptr<FakeUpstream> upstream;
  Dialer dial = [&](const std::string& target, std::shared_ptr<Upstream>* out) -> ErrorPtr {
    if (target.starts_with("fail.")) {
      return Error::New("lookup " + target.substr(0, target.find(':')) + ": no such host");
    }
    dialed = target;
    upstream = std::make_shared<FakeUpstream>();
    *out = upstream;
    return nullptr;
  };
  process(server, dial);

  std::string reply;
  if (c.end != End::kClose) {
    uint8_t buf[64];
    for (IoResult r; !(r = client->Read(buf)).err;) reply.append(buf, buf + r.n);
  }
  EXPECT_EQ(reply, c.reply);
  EXPECT_EQ(log.Lines(), c.log);
  EXPECT_EQ(dialed, c.dialed);
  EXPECT_EQ(server->Unread(), c.unread);
  EXPECT_TRUE(server->closed()) << "every way out closes the client";
  if (upstream) {
    EXPECT_TRUE(upstream->closed());
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, NegotiationTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Socks5ConnectTest, RepliesThenTunesInOrder) {
  auto [client, server] = MemPipe();
  std::string input = kGreet + kReq127;
  client->Write({reinterpret_cast<const uint8_t*>(input.data()), input.size()});
  auto upstream = std::make_shared<FakeUpstream>();
  size_t client_had = 0;
  upstream->on_first_setter = [&, c = client] { client_had = c->Unread(); };
  Dialer dial = [&](const std::string&, std::shared_ptr<Upstream>* out) -> ErrorPtr {
    *out = upstream;
    return nullptr;
  };
  LogCapture log;
  ASSERT_FALSE(Socks5Auth(*server));
  std::shared_ptr<Upstream> got;
  ASSERT_FALSE(Socks5Connect(*server, dial, &got));
  EXPECT_EQ(got, upstream);
  EXPECT_EQ(client_had, kMethodReply.size() + kSuccessReply.size())
      << "the success reply goes out before the tuning";
  EXPECT_EQ(upstream->calls(),
            (std::vector<std::string>{"SetStreamMode(1)", "SetWindowSize(2048,2048)",
                                      "SetReadBuffer(1048576)", "SetWriteBuffer(1048576)",
                                      "SetNoDelay(1,30,2,1)", "SetMtu(1400)", "SetACKNoDelay(0)"}));
}

TEST(Socks5ConnectTest, FailedSuccessReplyClosesTheSession) {
  LogCapture log;
  auto [client, server] = MemPipe();
  std::string input = kGreet + kReq127;
  client->Write({reinterpret_cast<const uint8_t*>(input.data()), input.size()});
  auto upstream = std::make_shared<FakeUpstream>();
  Dialer dial = [&, c = client](const std::string&, std::shared_ptr<Upstream>* out) -> ErrorPtr {
    c->Close();  // the client leaves while the dial runs
    *out = upstream;
    return nullptr;
  };
  process(server, dial);
  EXPECT_EQ(log.Lines(), (std::vector<std::string>{
                             "Connected to: 127.0.0.1:80 (UDP)",
                             "Connection error:  Write rsp: io: read/write on closed pipe"}));
  EXPECT_TRUE(upstream->closed());
  EXPECT_TRUE(upstream->calls().empty()) << "no tuning of a session that is closed";
  EXPECT_TRUE(server->closed());
}

}  // namespace
}  // namespace vantrel::testing
