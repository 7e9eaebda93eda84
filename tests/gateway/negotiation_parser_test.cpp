// Socks5Negotiation fed the inputs of the blocking negotiation's cases, whole, a byte at a time
// and split in two at every position: each way must reach the same outcome, with the same log
// line or target, the same bytes sent back and the same bytes left for the relay.
#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "gateway/front/negotiation.h"

namespace vantrel::testing {
namespace {

using namespace std::string_literals;
using State = Socks5Negotiation::Step::State;

const std::string kGreet = "\x05\x01\x00"s;
const std::string kReq127 = "\x05\x01\x00\x01\x7f\x00\x00\x01\x00\x50"s;  // 127.0.0.1:80
const std::string kMethodReply = "\x05\x00"s;

std::span<const uint8_t> Bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// What a caller sees of one negotiation.
struct Outcome {
  State state = State::kNeedMore;
  std::string line;    // kFailed: the log line
  std::string target;  // kConnect
  std::string sent;    // every byte handed back for the client, in order
  std::string left;    // input bytes never consumed
  bool operator==(const Outcome&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Outcome& o) {
  const char* names[] = {"need more", "connect", "failed"};
  return os << "{" << names[static_cast<int>(o.state)] << ", line \"" << o.line << "\", target \""
            << o.target << "\", sent " << ::testing::PrintToString(o.sent) << ", left "
            << ::testing::PrintToString(o.left) << "}";
}

// Feeds `input` in pieces ending at `cuts` (ascending, the last one input.size()) the way an
// event loop does: unconsumed bytes are kept and offered again with the next piece. Ends the
// stream with `cause` afterwards, even when the parse has already finished, which must then
// change nothing.
Outcome Negotiate(const std::string& input, const std::vector<size_t>& cuts,
                  const ErrorPtr& cause) {
  Socks5Negotiation n;
  Outcome out;
  std::string pending;
  std::optional<Socks5Negotiation::Step> finished;
  size_t from = 0;
  for (size_t cut : cuts) {
    pending += input.substr(from, cut - from);
    from = cut;
    const auto step = n.Feed(Bytes(pending));
    EXPECT_LE(step.consumed, pending.size());
    if (step.state == State::kNeedMore) {
      EXPECT_EQ(step.consumed, pending.size()) << "an unfinished parse takes all it is given";
    }
    if (finished) {
      EXPECT_EQ(step.state, finished->state) << "a finished parse stays finished";
      EXPECT_EQ(step.consumed, 0u) << "nothing after the request is consumed";
      EXPECT_TRUE(step.send.empty());
    } else if (step.state != State::kNeedMore) {
      finished = step;
    }
    out.sent.append(step.send.begin(), step.send.end());
    pending.erase(0, step.consumed);
  }
  const auto last = n.End(cause);
  EXPECT_NE(last.state, State::kNeedMore);
  EXPECT_EQ(last.consumed, 0u);
  EXPECT_TRUE(last.send.empty());
  if (finished) {
    EXPECT_EQ(last.state, finished->state);
    EXPECT_EQ(last.target, finished->target);
    EXPECT_EQ(last.error, finished->error) << "a finished parse keeps its outcome";
  }
  out.state = last.state;
  out.target = last.target;
  if (last.state == State::kFailed) {
    out.line = last.error->Text();
    EXPECT_TRUE(last.target.empty());
  } else {
    EXPECT_FALSE(last.error);
  }
  out.left = pending;
  return out;
}

enum class End { kHalfClose, kReadError };

ErrorPtr Cause(End end) {
  return end == End::kHalfClose ? errEOF() : Error::New("read: connection reset by peer");
}

struct Case {
  const char* name;
  std::string input;
  End end;
  State state;
  std::string lineOrTarget;
  bool methodReply;   // whether 05 00 goes back to the client
  size_t unconsumed;  // bytes at the end of the input left for the relay (or never read)

  Outcome Expected() const {
    Outcome o;
    o.state = state;
    (state == State::kConnect ? o.target : o.line) = lineOrTarget;
    o.sent = methodReply ? kMethodReply : "";
    o.left = input.substr(input.size() - unconsumed);
    return o;
  }
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

Case Connect(const char* name, std::string input, std::string target, size_t unconsumed = 0) {
  return {name, std::move(input), End::kHalfClose, State::kConnect, std::move(target),
          true, unconsumed};
}
Case AuthError(const char* name, std::string input, const std::string& text, size_t unconsumed = 0,
               End end = End::kHalfClose) {
  return {name, std::move(input), end, State::kFailed, "Auth error: " + text, false, unconsumed};
}
Case ConnError(const char* name, std::string input, const std::string& text,
               size_t unconsumed = 0) {
  return {name, std::move(input), End::kHalfClose, State::kFailed, "Connection error:  " + text,
          true, unconsumed};
}

const Case kCases[] = {
    Connect("IPv4", kGreet + kReq127, "127.0.0.1:80"),
    Connect("OnlyUserPassOffered", "\x05\x01\x02"s + kReq127, "127.0.0.1:80"),
    Connect("NoMethodsOffered", "\x05\x00"s + kReq127, "127.0.0.1:80"),
    Connect("HighBytesAndPort", kGreet + "\x05\x01\x00\x01\x0a\x80\x00\xff\xff\xff"s,
            "10.128.0.255:65535"),
    Connect("HostName443", kGreet + "\x05\x01\x00\x03\x0b"s + "example.com\x01\xbb"s,
            "example.com:443"),
    Connect("EmptyHostName", kGreet + "\x05\x01\x00\x03\x00\x01\xbb"s, ":443"),
    Connect("NonAsciiNameKept", kGreet + "\x05\x01\x00\x03\x05"s + "caf\xc3\xa9\x00\x50"s,
            "caf\xc3\xa9:80"),
    Connect("ReservedByteIgnored", kGreet + "\x05\x01\x7f\x01\x7f\x00\x00\x01\x00\x50"s,
            "127.0.0.1:80"),
    // The dial is the caller's; the parser only names what to dial.
    Connect("DialFails", kGreet + "\x05\x01\x00\x03\x0c"s + "fail.invalid\x00\x50"s,
            "fail.invalid:80"),
    // Bytes sent right behind the request are the start of the client's stream.
    Connect("PipelinedAfterIPv4", kGreet + kReq127 + "GET / HTTP/1.1\r\n\r\n", "127.0.0.1:80", 18),
    Connect("PipelinedAfterName", kGreet + "\x05\x01\x00\x03\x01"s + "a\x00\x50\x05\x01\x00"s,
            "a:80", 3),

    AuthError("Socks4", "\x04\x01\x00\x50"s, "Invalid socks version", 2),
    AuthError("NoGreeting", "", "Reading header error: EOF"),
    AuthError("HalfGreeting", "\x05"s, "Reading header error: unexpected EOF"),
    AuthError("ReadErrorKeepsItsText", "\x05"s,
              "Reading header error: read: connection reset by peer", 0, End::kReadError),
    AuthError("NoMethodBytes", "\x05\x02"s, "Reading methods error: EOF"),
    AuthError("SomeMethodBytes", "\x05\x03\x00\x01"s, "Reading methods error: unexpected EOF"),

    ConnError("NoRequest", kGreet, "Read header: EOF"),
    ConnError("ShortRequestHeader", kGreet + "\x05\x01\x00"s, "Read header: unexpected EOF"),
    ConnError("Bind", kGreet + "\x05\x02\x00\x01\x7f\x00\x00\x01\x00\x50"s, "Invalid ver/cmd", 6),
    ConnError("RequestVersion4", kGreet + "\x04\x01\x00\x01"s, "Invalid ver/cmd"),
    ConnError("IPv6AddressLeftUnread", kGreet + "\x05\x01\x00\x04"s + std::string(18, '\x01'),
              "IPv6: not supported yet", 18),
    ConnError("UnknownAddressType", kGreet + "\x05\x01\x00\x05"s, "Invalid parameter"),
    ConnError("NoIPv4", kGreet + "\x05\x01\x00\x01"s, "Invalid IPv4: EOF"),
    ConnError("ShortIPv4", kGreet + "\x05\x01\x00\x01\x7f\x00"s, "Invalid IPv4: unexpected EOF"),
    ConnError("NoNameLength", kGreet + "\x05\x01\x00\x03"s, "Invalid hostname: EOF"),
    ConnError("NoNameBytes", kGreet + "\x05\x01\x00\x03\x05"s, "Invalid hostname: EOF"),
    ConnError("ShortName", kGreet + "\x05\x01\x00\x03\x05"s + "ab"s,
              "Invalid hostname: unexpected EOF"),
    ConnError("NoPort", kGreet + "\x05\x01\x00\x01\x7f\x00\x00\x01"s, "Read port: EOF"),
    ConnError("ShortPort", kGreet + "\x05\x01\x00\x01\x7f\x00\x00\x01\x01"s,
              "Read port: unexpected EOF"),
    ConnError("LineEndInName", kGreet + "\x05\x01\x00\x03\x08"s + "a\nforged\x00\x50"s,
              "Invalid hostname: control character in name", 2),
    ConnError("NulInName", kGreet + "\x05\x01\x00\x03\x05"s + "a\0bcd\x00\x50"s,
              "Invalid hostname: control character in name", 2),
    ConnError("DelInName", kGreet + "\x05\x01\x00\x03\x02"s + "a\x7f\x00\x50"s,
              "Invalid hostname: control character in name", 2),
};

class NegotiationParserTest : public ::testing::TestWithParam<Case> {};

TEST_P(NegotiationParserTest, AllAtOnce) {
  const Case& c = GetParam();
  EXPECT_EQ(Negotiate(c.input, {c.input.size()}, Cause(c.end)), c.Expected());
}

TEST_P(NegotiationParserTest, OneBytePerFeed) {
  const Case& c = GetParam();
  std::vector<size_t> cuts;
  for (size_t i = 1; i <= c.input.size(); ++i) cuts.push_back(i);
  EXPECT_EQ(Negotiate(c.input, cuts, Cause(c.end)), c.Expected());
}

TEST_P(NegotiationParserTest, SplitInTwoAtEveryPosition) {
  const Case& c = GetParam();
  for (size_t at = 0; at <= c.input.size(); ++at) {
    EXPECT_EQ(Negotiate(c.input, {at, c.input.size()}, Cause(c.end)), c.Expected())
        << "split at " << at;
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, NegotiationParserTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Where the stream stops inside a valid negotiation decides the text: which field was being
// read, and whether any of that field had arrived.
struct Prefix {
  size_t len;
  std::string line;  // the log line up to the cause's text
  bool partWay;      // some of the field had arrived
};

void CheckEveryPrefix(const std::string& input, const std::string& target,
                      const std::vector<Prefix>& table, size_t greetingLen) {
  ASSERT_EQ(table.size(), input.size()) << "one row per proper prefix";
  const ErrorPtr reset = Error::New("read: connection reset by peer");
  for (size_t i = 0; i < table.size(); ++i) {
    const Prefix& p = table[i];
    ASSERT_EQ(p.len, i) << "rows in order, none missing";
    SCOPED_TRACE(::testing::Message() << "prefix " << p.len);
    const std::string sent = p.len >= greetingLen ? kMethodReply : "";
    const std::string head = input.substr(0, p.len);
    const std::string eof = p.partWay ? "unexpected EOF" : "EOF";
    EXPECT_EQ(Negotiate(head, {p.len}, errEOF()),
              (Outcome{State::kFailed, p.line + eof, "", sent, ""}));
    EXPECT_EQ(Negotiate(head, {p.len}, reset),
              (Outcome{State::kFailed, p.line + reset->Text(), "", sent, ""}));

    Socks5Negotiation n;
    n.Feed(Bytes(head));
    const auto timedOut = n.End(errTimedOut());
    ASSERT_EQ(timedOut.state, State::kFailed);
    EXPECT_EQ(timedOut.error->Text(), p.line + "timeout"s);
    EXPECT_TRUE(IsError(timedOut.error, errTimedOut())) << "the caller can tell a timeout";
  }
  EXPECT_EQ(Negotiate(input, {input.size()}, errTimedOut()),
            (Outcome{State::kConnect, "", target, kMethodReply, ""}))
      << "an end after the request changes nothing";
}

TEST(NegotiationParserEndTest, EveryPrefixOfAnIPv4Request) {
  const std::string auth = "Auth error: ", conn = "Connection error:  ";
  const std::string hdr = auth + "Reading header error: ",
                    methods = auth + "Reading methods error: ", req = conn + "Read header: ",
                    ipv4 = conn + "Invalid IPv4: ", port = conn + "Read port: ";
  CheckEveryPrefix(kGreet + kReq127, "127.0.0.1:80",
                   {{0, hdr, false},
                    {1, hdr, true},
                    {2, methods, false},
                    {3, req, false},
                    {4, req, true},
                    {5, req, true},
                    {6, req, true},
                    {7, ipv4, false},
                    {8, ipv4, true},
                    {9, ipv4, true},
                    {10, ipv4, true},
                    {11, port, false},
                    {12, port, true}},
                   kGreet.size());
}

TEST(NegotiationParserEndTest, EveryPrefixOfANameRequest) {
  const std::string auth = "Auth error: ", conn = "Connection error:  ";
  const std::string hdr = auth + "Reading header error: ",
                    methods = auth + "Reading methods error: ", req = conn + "Read header: ",
                    name = conn + "Invalid hostname: ", port = conn + "Read port: ";
  // Two methods offered; the name's length byte and the name are read apart, so an end right
  // after the length byte is a clean EOF again.
  CheckEveryPrefix("\x05\x02\x00\x01"s + "\x05\x01\x00\x03\x03"s + "abc\x00\x50"s, "abc:80",
                   {{0, hdr, false},
                    {1, hdr, true},
                    {2, methods, false},
                    {3, methods, true},
                    {4, req, false},
                    {5, req, true},
                    {6, req, true},
                    {7, req, true},
                    {8, name, false},
                    {9, name, false},
                    {10, name, true},
                    {11, name, true},
                    {12, port, false},
                    {13, port, true}},
                   4);
}

TEST(NegotiationParserEndTest, NullCauseCountsAsEndOfStream) {
  Socks5Negotiation n;
  n.Feed(Bytes("\x05"s));
  const auto step = n.End(nullptr);
  ASSERT_EQ(step.state, State::kFailed);
  EXPECT_EQ(step.error->Text(), "Auth error: Reading header error: unexpected EOF");
  EXPECT_TRUE(IsError(step.error, errUnexpectedEOF()));
}

TEST(Socks5RepliesTest, SuccessReplyBindsToZeroAddress) {
  EXPECT_EQ(std::string(kSocks5SuccessReply.begin(), kSocks5SuccessReply.end()),
            "\x05\x00\x00\x01\x00\x00\x00\x00\x00\x00"s);
}

}  // namespace
}  // namespace vantrel::testing

namespace vantrel::testing {
namespace {

// UDP ASSOCIATE is taken only where the gateway carries UDP (tunnel mode); elsewhere it stays the
// refusal it always was. Its address is the one the client will send from, any type.
TEST(NegotiationParserUdpTest, AssociateIsTakenOnlyWhereUdpIsCarried) {
  struct UdpCase {
    const char* name;
    bool acceptUdp;
    std::string request;  // after the greeting
    State state;
    std::string targetOrLine;
  };
  const UdpCase cases[] = {
      {"unknown address", true, "\x05\x03\x00\x01\0\0\0\0\0\0"s, State::kUdpAssociate,
       "0.0.0.0:0"},
      {"client's address", true, "\x05\x03\x00\x01\x7f\0\0\x01\x13\x88"s, State::kUdpAssociate,
       "127.0.0.1:5000"},
      {"IPv6", true, "\x05\x03\x00\x04"s + std::string(15, '\0') + "\x01\x00\x00"s,
       State::kUdpAssociate, "[::1]:0"},
      {"not carried", false, "\x05\x03\x00\x01\0\0\0\0\0\0"s, State::kFailed,
       "Connection error:  Invalid ver/cmd"},
      {"BIND still refused", true, "\x05\x02\x00\x01\0\0\0\0\0\0"s, State::kFailed,
       "Connection error:  Invalid ver/cmd"},
  };
  for (const UdpCase& c : cases) {
    SCOPED_TRACE(c.name);
    Socks5Negotiation n(true, c.acceptUdp);
    const auto step = n.Feed(Bytes(kGreet + c.request));
    ASSERT_EQ(step.state, c.state);
    if (c.state == State::kFailed) {
      EXPECT_EQ(step.error->Text(), c.targetOrLine);
    } else {
      EXPECT_EQ(step.target, c.targetOrLine);
      EXPECT_EQ(step.consumed, kGreet.size() + c.request.size());
    }
  }
}

}  // namespace
}  // namespace vantrel::testing
