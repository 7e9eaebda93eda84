// The HTTP proxy's pure code: the request-head parser (good and bad heads, its bounds, any
// feeding pattern), what the gateway makes of a head (ProxyRequestOf), and the rewriting of the
// origin's response heads.
#include "gateway/front/http_request.h"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace vantrel::testing {
namespace {

using State = HttpRequestHead::Step::State;

// A borrowed view, not a copy: the span points into s and is good only while that string lives
// unchanged. A temporary such as in.substr(from, len) lasts to the end of the full expression,
// which covers the one call it is passed to.
std::span<const uint8_t> Bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// What a caller sees of one parse.
struct Outcome {
  State state = State::kNeedMore;
  int status = 0;
  std::string reason;
  std::string left;  // input never consumed: the body or the tunnel's stream
  // Filled only when the parse ends in kDone; after a failure it stays empty, so check state
  // before reading it.
  HttpRequest request;
};

// Feeds `input` in pieces of `piece` bytes (0: whole) the way the event loop does, keeping what
// is not consumed, then ends the stream with `cause` when the parse is still unfinished.
Outcome Parse(const std::string& input, size_t piece = 0, const ErrorPtr& cause = errEOF()) {
  HttpRequestHead h;
  Outcome out;
  // What was offered but not consumed. It goes in front of the next piece, so the parser sees the
  // stream without a gap or a repeat.
  std::string pending;
  // Set by the first call that ends the parse, well or badly. The loop still feeds the rest of the
  // input after that, to show that a finished parser keeps its verdict and takes nothing more.
  std::optional<State> finished;
  // The second condition lets an empty input through once, so that Feed is also tried with no
  // bytes before the stream ends.
  for (size_t from = 0; from < input.size() || from == 0;) {
    const size_t len = piece == 0 ? input.size() : std::min(piece, input.size() - from);
    pending += input.substr(from, len);
    from += len;
    const auto step = h.Feed(Bytes(pending));
    EXPECT_LE(step.consumed, pending.size());
    if (finished) {
      EXPECT_EQ(step.state, *finished) << "a finished parse stays finished";
      EXPECT_EQ(step.consumed, 0u) << "nothing after the head is consumed";
    } else if (step.state == State::kNeedMore) {
      // Because an unfinished parser takes everything, pending is empty until the parse ends. What
      // remains in it after a good head is therefore exactly the input behind that head, which the
      // cases compare as left.
      EXPECT_EQ(step.consumed, pending.size()) << "an unfinished parse takes all it is given";
    } else {
      finished = step.state;
    }
    pending.erase(0, step.consumed);
    out.state = step.state;
    out.status = step.status;
    out.reason = step.reason;
    // With an empty input from stays 0, and the loop condition alone would never end.
    if (input.empty()) break;
  }
  // End runs after finished parses too, and its step replaces the state, status and reason from
  // Feed. A failed parser must therefore repeat its first status and reason here, or the tables of
  // bad heads would not match.
  const auto last = h.End(cause);
  EXPECT_NE(last.state, State::kNeedMore);
  if (finished) {
    EXPECT_EQ(last.state, *finished) << "End after the parse changes nothing";
  }
  out.state = last.state;
  out.status = last.status;
  out.reason = last.reason;
  out.left = pending;
  if (out.state == State::kDone) out.request = h.Request();
  return out;
}

// Flattens the fields into one string, so a single comparison covers their order, repeats and
// empty values. The lines "A:  1", "B:" and "C: x:y" become "A=1;B=;C=x:y;".
std::string HeaderList(const HttpRequest& r) {
  std::string s;
  for (const HttpHeader& h : r.headers) s += h.name + "=" + h.value + ";";
  return s;
}

// Pieces of one byte put a cut at each possible place, also between CR and LF and inside the blank
// line. Pieces of seven let a cut fall in the middle of a line while a later piece may hold the
// end of one line and the start of the next.
TEST(HttpRequestHeadTest, GoodHeadsParseTheSameWholeOrAByteAtATime) {
  const struct {
    const char* name;
    std::string input;
    std::string method, target, version, headers, left;
  } cases[] = {
      {"connect", "CONNECT example.org:443 HTTP/1.1\r\nHost: example.org:443\r\n\r\n", "CONNECT",
       "example.org:443", "HTTP/1.1", "Host=example.org:443;", ""},
      {"no fields, HTTP/1.0", "GET http://a/ HTTP/1.0\r\n\r\n", "GET", "http://a/", "HTTP/1.0", "",
       ""},
      {"bare line feeds", "GET /proxy.pac HTTP/1.1\nHost: x\n\n", "GET", "/proxy.pac", "HTTP/1.1",
       "Host=x;", ""},
      {"whitespace around values, empty value, colon in value",
       "POST http://h/p HTTP/1.1\r\nA:  1 \t\r\nB:\r\nC: x:y\r\n\r\n", "POST", "http://h/p",
       "HTTP/1.1", "A=1;B=;C=x:y;", ""},
      {"bytes behind the head stay for the relay",
       "PUT http://h/ HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello\r\n\r\nmore", "PUT", "http://h/",
       "HTTP/1.1", "Content-Length=5;", "hello\r\n\r\nmore"},
      {"obs-text in a value", "GET http://h/ HTTP/1.1\r\nX: caf\xc3\xa9\r\n\r\n", "GET",
       "http://h/", "HTTP/1.1", "X=caf\xc3\xa9;", ""},
  };
  for (const auto& c : cases) {
    for (size_t piece : {size_t(0), size_t(1), size_t(7)}) {
      SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(piece));
      const Outcome o = Parse(c.input, piece);
      // Fatal, unlike the checks below it: without kDone the request is empty, and the comparisons
      // would only add noise to the reason printed here.
      ASSERT_EQ(o.state, State::kDone) << o.reason;
      EXPECT_EQ(o.request.method, c.method);
      EXPECT_EQ(o.request.target, c.target);
      EXPECT_EQ(o.request.version, c.version);
      EXPECT_EQ(HeaderList(o.request), c.headers);
      EXPECT_EQ(o.left, c.left);
    }
  }
}

TEST(HttpRequestHeadTest, BadHeadsFailWithTheirStatusAndReason) {
  using namespace std::string_literals;
  // The NUL case needs the s suffix on its literal: built from a plain char pointer, the string
  // would stop at the NUL and test a cut-off request line instead. The last three cases depend on
  // Parse ending the stream with EOF. Once some bytes have come the reason says "unexpected EOF",
  // while a stream that ends before its first byte says just "EOF".
  const struct {
    const char* name;
    std::string input;
    int status;
    std::string reason;
  } cases[] = {
      {"one word", "GARBAGE\r\n\r\n", 400, "Invalid request line"},
      {"two spaces", "GET  http://h/ HTTP/1.1\r\n\r\n", 400, "Invalid request line"},
      {"four words", "GET http://h/ HTTP/1.1 x\r\n\r\n", 400, "Invalid request line"},
      {"method not a token", "G(T http://h/ HTTP/1.1\r\n\r\n", 400, "Invalid request method"},
      {"non-ASCII target", "GET http://h/\xc3\xa9 HTTP/1.1\r\n\r\n", 400, "Invalid request target"},
      {"no version", "GET http://h/ FOO\r\n\r\n", 400, "Invalid HTTP version"},
      {"HTTP/2.0", "GET http://h/ HTTP/2.0\r\n\r\n", 505, "HTTP version not supported"},
      {"NUL in the request line", "GET http://h/\0 HTTP/1.1\r\n\r\n"s, 400,
       "Control character in the request line"},
      {"CR inside a field", "GET http://h/ HTTP/1.1\r\nA: 1\rB: 2\r\n\r\n", 400,
       "Control character in a header line"},
      {"no colon", "GET http://h/ HTTP/1.1\r\nHost example\r\n\r\n", 400, "Invalid header line"},
      {"space before the colon", "GET http://h/ HTTP/1.1\r\nHost : h\r\n\r\n", 400,
       "Invalid header line"},
      {"empty name", "GET http://h/ HTTP/1.1\r\n: h\r\n\r\n", 400, "Invalid header line"},
      {"folded line", "GET http://h/ HTTP/1.1\r\nA: 1\r\n 2\r\n\r\n", 400, "Folded header line"},
      {"ends inside the request line", "GET http://h/", 400,
       "Reading request head: unexpected EOF"},
      {"ends inside the fields", "GET http://h/ HTTP/1.1\r\nA: 1\r\n", 400,
       "Reading request head: unexpected EOF"},
      {"ends before a byte", "", 400, "Reading request head: EOF"},
  };
  for (const auto& c : cases) {
    // In single bytes, most of these heads fail with input still to come. Parse goes on feeding
    // it, so the status and reason must also survive the bytes after the bad one.
    for (size_t piece : {size_t(0), size_t(1)}) {
      SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(piece));
      const Outcome o = Parse(c.input, piece);
      EXPECT_EQ(o.state, State::kFailed);
      EXPECT_EQ(o.status, c.status);
      EXPECT_EQ(o.reason, c.reason);
    }
  }
}

// The cause given to End decides the status of an unfinished head: a timeout gives 408, another
// read error 400. Either way the error's own text follows the fixed prefix.
TEST(HttpRequestHeadTest, ATimeoutIs408AndAFailedReadKeepsItsText) {
  Outcome o = Parse("GET http://h/ HTTP/1.1\r\n", 0, errTimedOut());
  EXPECT_EQ(o.status, 408);
  EXPECT_EQ(o.reason, "Reading request head: timeout");
  o = Parse("GET", 0, Error::New("read: Connection reset by peer"));
  EXPECT_EQ(o.status, 400);
  EXPECT_EQ(o.reason, "Reading request head: read: Connection reset by peer");
}

// Each bound holds at its value and fails one past it, also when the line never ends: the parser
// must not keep taking bytes while it waits for a line end.
TEST(HttpRequestHeadTest, BoundsHoldAtTheirLimitAndFailPastIt) {
  const std::string prefix = "GET http://h/";
  const std::string suffix = " HTTP/1.1\r\n";
  // Builds a line of exactly len bytes, line end included, so the bound is shown to count the CR
  // and LF. The prefix has 13 bytes and the suffix 11, which leaves 8168 letters for a line of
  // 8192. A len below 24 would wrap the unsigned subtraction.
  auto requestLine = [&](size_t len) {
    return prefix + std::string(len - prefix.size() - suffix.size(), 'a') + suffix;
  };
  EXPECT_EQ(Parse(requestLine(kHttpMaxRequestLine) + "\r\n").state, State::kDone);
  Outcome o = Parse(requestLine(kHttpMaxRequestLine + 1) + "\r\n");
  EXPECT_EQ(o.status, 414);
  EXPECT_EQ(o.reason, "Request line longer than 8192 bytes");
  // Without a line end: fails as soon as the bound is passed, whatever the pieces.
  for (size_t piece : {size_t(0), size_t(1000)}) {
    // No line end ever comes, so the 414 must come from counting bytes. A parser that just waited
    // for the line would be ended by Parse with an EOF, and that gives 400.
    EXPECT_EQ(Parse(std::string(kHttpMaxRequestLine + 1, 'G'), piece).status, 414);
    // A parser of its own, because Parse always calls End, which turns an unfinished parse into a
    // failure. Here Feed alone has to report it.
    HttpRequestHead h;
    const std::string endless(kHttpMaxRequestLine + 1, 'G');
    EXPECT_EQ(h.Feed(Bytes(endless)).state, State::kFailed);
  }

  // The whole head: a request line and fields of 1000 bytes each, then the blank line.
  const std::string line = "GET http://h/ HTTP/1.1\r\n";
  // 3 bytes of name, colon and space, 995 of value and 2 of line end make 1000.
  const std::string field = "X: " + std::string(995, 'v') + "\r\n";
  std::string head = line;
  while (head.size() + field.size() + 2 <= kHttpMaxHead) head += field;
  // The 2 bytes kept back are the blank line, which counts towards the bound. With the limit of
  // 32768 that the reason below names, the loop stops after 32 fields at 24 + 32000 = 32024 bytes,
  // so room is 742. That is 33 fields with the last one, well under the limit on header lines,
  // which therefore cannot fail first.
  const size_t room = kHttpMaxHead - head.size() - 2;  // what the last field may take
  // The 5 bytes taken off are "Y: " and the line end, so this field fills room exactly: 737
  // letters, 742 bytes.
  const std::string last = "Y: " + std::string(room - 5, 'v') + "\r\n";
  EXPECT_EQ(Parse(head + last + "\r\n").state, State::kDone) << "exactly kHttpMaxHead bytes";
  // One letter more than above, which makes the head 32769 bytes long.
  o = Parse(head + "Y: " + std::string(room - 4, 'v') + "\r\n\r\n");
  EXPECT_EQ(o.status, 431);
  EXPECT_EQ(o.reason, "Request head longer than 32768 bytes");
  // The last line has neither a colon nor an end. The size has to stop it while it is still
  // arriving, before it could be judged as a bad header line.
  EXPECT_EQ(Parse(head + std::string(kHttpMaxHead, 'v'), 512).status, 431);

  // Short fields keep the size out of it: 24 bytes of request line and 100 fields of 6 bytes are
  // 624 bytes, so only the count can fail. The request line and the blank line are not counted, as
  // exactly kHttpMaxHeaderLines fields still pass.
  std::string many = line;
  for (size_t i = 0; i < kHttpMaxHeaderLines; ++i) many += "A: b\r\n";
  EXPECT_EQ(Parse(many + "\r\n").state, State::kDone);
  o = Parse(many + "A: b\r\n\r\n");
  EXPECT_EQ(o.status, 431);
  EXPECT_EQ(o.reason, "More than 100 header lines");
}

std::string Repeat(const std::string& s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

// Parses a whole head in one call for the tests of ProxyRequestOf. It uses EXPECT because a fatal
// assertion cannot be used in a function that returns a value, so after a bad head the test goes
// on, and the mismatches that follow may only be a result of this one.
HttpRequest Head(const std::string& text) {
  HttpRequestHead h;
  const auto step = h.Feed(Bytes(text));
  EXPECT_EQ(step.state, State::kDone) << step.reason;
  return h.Request();
}

// Each request is sent with "Host: h", which matches none of the targets: the address for CONNECT
// comes from the request line alone. A request for the PAC file has no target, and a query behind
// its path makes no difference.
TEST(ProxyRequestOfTest, ConnectAndPacFile) {
  using Kind = HttpProxyRequest::Kind;
  const struct {
    std::string line;
    Kind kind;
    std::string target;
    bool headOnly;
  } cases[] = {
      {"CONNECT example.org:443 HTTP/1.1", Kind::kConnect, "example.org:443", false},
      {"CONNECT 10.1.2.3:22 HTTP/1.0", Kind::kConnect, "10.1.2.3:22", false},
      {"CONNECT [::1]:8443 HTTP/1.1", Kind::kConnect, "[::1]:8443", false},
      {"GET /proxy.pac HTTP/1.1", Kind::kPac, "", false},
      {"GET /proxy.pac?v=2 HTTP/1.1", Kind::kPac, "", false},
      {"HEAD /proxy.pac HTTP/1.1", Kind::kPac, "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const HttpProxyRequest r = ProxyRequestOf(Head(c.line + "\r\nHost: h\r\n\r\n"));
    EXPECT_EQ(r.kind, c.kind) << r.reason;
    EXPECT_EQ(r.target, c.target);
    EXPECT_EQ(r.headOnly, c.headOnly);
  }
}

// The target to connect to always has a port, 80 when the URL names none, while the Host field
// repeats the URL's authority as written: "Example.org:80" and "Example.org". The client's own
// Host is dropped, and the new one comes first. In the case with 98 repeated fields, 100 come in
// and 100 go out: Proxy-Connection goes and Connection: close takes its place.
TEST(ProxyRequestOfTest, AbsoluteFormIsRewrittenForTheOrigin) {
  const struct {
    const char* name;
    std::string head;
    std::string target, originHead;
  } cases[] = {
      {"curl's request: Proxy-Connection goes, Host is the URL's",
       "GET http://127.0.0.1:8080/file?x=1 HTTP/1.1\r\nHost: 127.0.0.1:8080\r\n"
       "User-Agent: curl/7.88.1\r\nAccept: */*\r\nProxy-Connection: Keep-Alive\r\n\r\n",
       "127.0.0.1:8080",
       "GET /file?x=1 HTTP/1.1\r\nHost: 127.0.0.1:8080\r\nUser-Agent: curl/7.88.1\r\n"
       "Accept: */*\r\nConnection: close\r\n\r\n"},
      {"port 80 by default, empty path, a stale Host and a fragment",
       "GET HTTP://Example.org#top HTTP/1.0\r\nHost: other\r\n\r\n", "Example.org:80",
       "GET / HTTP/1.0\r\nHost: Example.org\r\nConnection: close\r\n\r\n"},
      {"query without a path", "GET http://h:81?q HTTP/1.1\r\n\r\n", "h:81",
       "GET /?q HTTP/1.1\r\nHost: h:81\r\nConnection: close\r\n\r\n"},
      {"as many fields as the origin may get",
       "GET http://h/ HTTP/1.1\r\nHost: h\r\nProxy-Connection: x\r\n" + Repeat("A: b\r\n", 98) +
           "\r\n",
       "h:80",
       "GET / HTTP/1.1\r\nHost: h\r\n" + Repeat("A: b\r\n", 98) + "Connection: close\r\n\r\n"},
      {"hop-by-hop fields and the ones Connection names go; the body's framing stays",
       "POST http://[::1]:9/up HTTP/1.1\r\nConnection: keep-alive, X-Hop, Transfer-Encoding\r\n"
       "X-Hop: 1\r\nKeep-Alive: 300\r\nProxy-Authorization: Basic eA==\r\nTE: trailers\r\n"
       "Upgrade: h2c\r\nTransfer-Encoding: gzip, chunked\r\nX-End: 2\r\n\r\n",
       "[::1]:9",
       "POST /up HTTP/1.1\r\nHost: [::1]:9\r\nTransfer-Encoding: gzip, chunked\r\n"
       "X-End: 2\r\nConnection: close\r\n\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const HttpProxyRequest r = ProxyRequestOf(Head(c.head));
    EXPECT_EQ(r.kind, HttpProxyRequest::Kind::kForward) << r.reason;
    EXPECT_EQ(r.target, c.target);
    // Compares the entire head, so the order of the fields, the client's HTTP version and the
    // closing blank line are checked as well.
    EXPECT_EQ(r.head, c.originHead);
  }
}

// HTTP/1.1 keeps the connection unless a field says close, and HTTP/1.0 closes it unless a field
// says keep-alive; with both, close wins. Equal lengths, as in "12, 12", count as one. Two
// Transfer-Encoding lines are read as one list, so chunked on the second line is the last coding.
TEST(ProxyRequestOfTest, WhetherTheConnectionMayBeKeptAndHowTheBodyIsFramed) {
  using Kind = HttpBodyFraming::Kind;
  const struct {
    const char* name;
    std::string head;
    bool keepAlive;
    Kind body;
    uint64_t length;
  } cases[] = {
      {"HTTP/1.1 without a body", "GET http://h/ HTTP/1.1\r\n\r\n", true, Kind::kNone, 0},
      {"HTTP/1.0 closes", "GET http://h/ HTTP/1.0\r\n\r\n", false, Kind::kNone, 0},
      {"HTTP/1.0 asking to be kept",
       "GET http://h/ HTTP/1.0\r\nProxy-Connection: Keep-Alive\r\n\r\n", true, Kind::kNone, 0},
      {"HTTP/1.0 asking both ways",
       "GET http://h/ HTTP/1.0\r\nConnection: keep-alive, close\r\n\r\n", false, Kind::kNone, 0},
      {"Connection: close", "GET http://h/ HTTP/1.1\r\nConnection: TE, Close\r\n\r\n", false,
       Kind::kNone, 0},
      {"Proxy-Connection: close", "GET http://h/ HTTP/1.1\r\nProxy-Connection: close\r\n\r\n",
       false, Kind::kNone, 0},
      {"a length", "POST http://h/ HTTP/1.1\r\nContent-Length: 12, 12\r\n\r\n", true, Kind::kLength,
       12},
      {"chunked as the last coding",
       "POST http://h/ HTTP/1.1\r\nTransfer-Encoding: gzip\r\n"
       "Transfer-Encoding: chunked\r\n\r\n",
       true, Kind::kChunked, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const HttpProxyRequest r = ProxyRequestOf(Head(c.head));
    EXPECT_EQ(r.kind, HttpProxyRequest::Kind::kForward) << r.reason;
    EXPECT_EQ(r.keepAlive, c.keepAlive);
    // Taken from the case's text instead of another column. This works because the string, with
    // its leading space and line end, can only match a request line here.
    EXPECT_EQ(r.http10, c.head.find(" HTTP/1.0\r\n") != std::string::npos);
    EXPECT_EQ(r.body.kind, c.body);
    EXPECT_EQ(r.body.length, c.length);
  }
}

// These heads are all well formed, and Head would report them otherwise, so each refusal comes
// from ProxyRequestOf and not from the parser. Ports 0 and 65536 lie just outside the valid range
// on either side. The last case differs from the one that passes with 98 fields in having no
// Proxy-Connection to drop, so nothing makes room for the added Connection.
TEST(ProxyRequestOfTest, UnservableRequestsAreRefusedWithAReason) {
  const struct {
    std::string head;
    int status;
    std::string reason;
  } cases[] = {
      {"GET / HTTP/1.1\r\n\r\n", 404,
       "Not found: this is a proxy, and /proxy.pac is all it serves itself"},
      {"POST /proxy.pac HTTP/1.1\r\n\r\n", 405, "Only GET or HEAD for /proxy.pac"},
      {"OPTIONS * HTTP/1.1\r\n\r\n", 400, "Unsupported request target *"},
      {"GET https://h/ HTTP/1.1\r\n\r\n", 400,
       "https URLs go through CONNECT, not as a plain request"},
      {"GET ftp://h/ HTTP/1.1\r\n\r\n", 400, "Unsupported URL scheme"},
      {"GET http://u:p@h/ HTTP/1.1\r\n\r\n", 400, "User information in a URL is not passed on"},
      {"GET http:///x HTTP/1.1\r\n\r\n", 400, "Invalid host in http:///x"},
      {"GET http://h:0/ HTTP/1.1\r\n\r\n", 400, "Invalid host in http://h:0/"},
      {"GET http://h:65536/ HTTP/1.1\r\n\r\n", 400, "Invalid host in http://h:65536/"},
      {"GET http://h%41/ HTTP/1.1\r\n\r\n", 400, "Invalid host in http://h%41/"},
      {"GET http://[::1/ HTTP/1.1\r\n\r\n", 400, "Invalid host in http://[::1/"},
      {"CONNECT example.org HTTP/1.1\r\n\r\n", 400, "CONNECT needs host:port, got example.org"},
      {"CONNECT /x HTTP/1.1\r\n\r\n", 400, "CONNECT needs host:port, got /x"},
      {"POST http://h/ HTTP/1.1\r\nContent-Length: 1\r\nTransfer-Encoding: chunked\r\n\r\n", 400,
       "Both Content-Length and Transfer-Encoding"},
      {"POST http://h/ HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n", 400,
       "Conflicting Content-Length"},
      {"POST http://h/ HTTP/1.1\r\nContent-Length: -1\r\n\r\n", 400, "Invalid Content-Length"},
      {"POST http://h/ HTTP/1.1\r\nTransfer-Encoding: chunked, gzip\r\n\r\n", 400,
       "Transfer-Encoding that does not end in chunked"},
      // 100 fields are taken, but with Connection added the origin would get 101.
      {"GET http://h/ HTTP/1.1\r\nHost: h\r\n" + Repeat("A: b\r\n", 99) + "\r\n", 431,
       "Request head too large to pass on"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.head);
    const HttpProxyRequest r = ProxyRequestOf(Head(c.head));
    EXPECT_EQ(r.kind, HttpProxyRequest::Kind::kRefuse);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.reason, c.reason);
  }
}

using Result = HttpResponseHeads::Result;

// Runs a response through `heads` in pieces of `piece` bytes (0: whole) as the relay does, which
// stops calling once everything passes unchanged (and passes it) or the response is done (and
// drops the rest): what the client gets, and the last word.
std::string Respond(HttpResponseHeads heads, const std::string& response, size_t piece,
                    Result* last) {
  // Collects the output of all the calls, so Feed must append to it and not replace what is there.
  std::vector<uint8_t> out;
  Result r = Result::kMore;
  for (size_t from = 0; from < response.size();) {
    const size_t len = piece == 0 ? response.size() : std::min(piece, response.size() - from);
    const std::string bytes = response.substr(from, len);
    if (r == Result::kMore) {
      // The call that returns kPassRest must itself write out whatever it held back and the rest
      // of its piece. The branch below only copies the pieces that come later.
      r = heads.Feed(Bytes(bytes), &out);
    } else if (r == Result::kPassRest) {
      out.insert(out.end(), bytes.begin(), bytes.end());
    }
    from += len;
  }
  *last = r;
  return std::string(out.begin(), out.end());
}

// Close mode: what the client gets, and whether the filter still wanted input at the end.
std::string Rewrite(const std::string& response, size_t piece, bool* stillFiltering = nullptr) {
  // A filter built without arguments works in close mode; KeepAlive builds the other kind.
  Result r;
  std::string out = Respond(HttpResponseHeads(), response, piece, &r);
  EXPECT_NE(r, Result::kDone) << "close mode never ends a response itself";
  // kMore at the end means that the filter still waits for the end of a head and may be holding
  // bytes back.
  if (stillFiltering) *stillFiltering = r == Result::kMore;
  return out;
}

// The added Connection: close comes right before the blank line and ends in CRLF even when the
// origin used bare line feeds. An interim 100 head does not get it, and neither does text in the
// body that looks like a head, since filtering stops at the final head.
TEST(HttpResponseHeadsTest, TheFinalHeadAsksTheClientToClose) {
  const struct {
    const char* name;
    std::string response, client;
  } cases[] = {
      {"keep-alive fields go, the body passes",
       "HTTP/1.1 200 OK\r\nConnection: keep-alive, X-Hop\r\nKeep-Alive: timeout=5\r\n"
       "X-Hop: 1\r\nContent-Length: 4\r\n\r\nbody",
       "HTTP/1.1 200 OK\r\nContent-Length: 4\r\nConnection: close\r\n\r\nbody"},
      {"HTTP/1.0, bare line feeds, a body that looks like a head",
       "HTTP/1.0 404 Not Found\nServer: x\n\nHTTP/1.1 200 OK\r\n\r\n",
       "HTTP/1.0 404 Not Found\nServer: x\nConnection: close\r\n\nHTTP/1.1 200 OK\r\n\r\n"},
      {"100 Continue passes, the head after it is rewritten",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 201 Created\r\nConnection: keep-alive\r\n"
       "Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 201 Created\r\nTransfer-Encoding: chunked\r\n"
       "Connection: close\r\n\r\n0\r\n\r\n"},
      {"not HTTP at all passes unchanged", "SSH-2.0-OpenSSH\r\n\r\n", "SSH-2.0-OpenSSH\r\n\r\n"},
  };
  for (const auto& c : cases) {
    for (size_t piece : {size_t(0), size_t(1), size_t(5)}) {
      SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(piece));
      // Starts as true, so the check below can only pass if Rewrite has set it.
      bool more = true;
      EXPECT_EQ(Rewrite(c.response, piece, &more), c.client);
      EXPECT_FALSE(more) << "still filtering past the final head";
    }
  }
}

// Nothing of a head is given out before its end is seen, as its fields may still have to change.
// That is why the first result is empty although the input holds two whole lines.
TEST(HttpResponseHeadsTest, AnIncompleteHeadIsHeldUpToItsBoundThenPassedOn) {
  bool more = false;
  EXPECT_EQ(Rewrite("HTTP/1.1 200 OK\r\nA: b\r\n", 0, &more), "");
  EXPECT_TRUE(more);
  // 20 bytes longer than the bound. In pieces of 4096 the first eight make up 32768 bytes and the
  // ninth brings the last 20. The held bytes then come out in order, with no Connection field
  // added.
  const std::string huge = "HTTP/1.1 200 OK\r\nX: " + std::string(kHttpMaxHead, 'v');
  EXPECT_EQ(Rewrite(huge, 4096, &more), huge);
  EXPECT_FALSE(more);
  // Ending past the bound changes nothing, however it arrives.
  for (size_t piece : {size_t(0), size_t(4096)}) {
    // In one piece the filter is given the end of the head together with the excess. It must still
    // pass it unchanged, or the result would depend on how the bytes were cut.
    EXPECT_EQ(Rewrite(huge + "\r\n\r\nbody", piece, &more), huge + "\r\n\r\nbody");
    EXPECT_FALSE(more);
  }
}

// Keep mode: a response whose end the client can tell keeps its connection, and ends where its
// framing says (what follows is dropped); any other closes it as in close mode.
TEST(HttpResponseHeadsTest, KeepModeKeepsWhatTheClientCanTellTheEndOf) {
  // Part of the expected output where the client has to see the end by the close. It is absent in
  // two of the kPassRest cases: text that is not HTTP has no head to add it to, and a chunked body
  // goes wrong only after its head has been sent.
  const std::string close = "Connection: close\r\n";
  const struct {
    const char* name;
    std::string response;
    bool headRequest;
    std::string client;
    // Needed besides the output: the chunked body gone wrong leaves byte for byte as it came, and
    // only kPassRest instead of kDone shows that its end was not found.
    Result last;
    // Defaulted so that only the case of an HTTP/1.0 client has to name it. A Connection:
    // keep-alive field is added when the client or the origin speaks HTTP/1.0, because there
    // keeping the connection is not the default.
    bool http10Client = false;
  } cases[] = {
      {"a length: the origin's close and keep-alive go, the bytes after the body too",
       "HTTP/1.1 200 OK\r\nConnection: close\r\nKeep-Alive: timeout=5\r\nContent-Length: 5\r\n"
       "\r\nhelloHTTP/1.1 200 OK\r\n\r\n",
       false, "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", Result::kDone},
      {"chunked, with an extension and a trailer",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5;e=1\r\nhello\r\n0\r\nX-T: 1\r\n"
       "\r\nextra",
       false,
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5;e=1\r\nhello\r\n0\r\nX-T: 1\r\n"
       "\r\n",
       Result::kDone},
      {"100 Continue, then the final head",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 201 Created\r\nContent-Length: 2\r\n\r\nok", false,
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 201 Created\r\nContent-Length: 2\r\n\r\nok",
       Result::kDone},
      {"HEAD: no body, whatever the length says", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n",
       true, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n", Result::kDone},
      {"204: no body", "HTTP/1.1 204 No Content\r\n\r\n", false, "HTTP/1.1 204 No Content\r\n\r\n",
       Result::kDone},
      {"304: no body, though chunked",
       "HTTP/1.1 304 Not Modified\r\nTransfer-Encoding: chunked\r\n\r\n", false,
       "HTTP/1.1 304 Not Modified\r\nTransfer-Encoding: chunked\r\n\r\n", Result::kDone},
      {"HTTP/1.0 with a length is told to keep the connection",
       "HTTP/1.0 200 OK\nContent-Length: 2\n\nok", false,
       "HTTP/1.0 200 OK\nContent-Length: 2\nConnection: keep-alive\r\n\nok", Result::kDone},
      {"an HTTP/1.0 client is told too", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", false,
       "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: keep-alive\r\n\r\nok", Result::kDone,
       true},
      // Ends by close.
      {"no length", "HTTP/1.1 200 OK\r\nServer: x\r\n\r\nall of it", false,
       "HTTP/1.1 200 OK\r\nServer: x\r\n" + close + "\r\nall of it", Result::kPassRest},
      {"HTTP/1.0 with a coding", "HTTP/1.0 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       false, "HTTP/1.0 200 OK\r\nTransfer-Encoding: chunked\r\n" + close + "\r\n0\r\n\r\n",
       Result::kPassRest},
      {"a length and a coding",
       "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", false,
       "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n" + close +
           "\r\n0\r\n\r\n",
       Result::kPassRest},
      {"lengths that differ", "HTTP/1.1 200 OK\r\nContent-Length: 5, 6\r\n\r\nhello!", false,
       "HTTP/1.1 200 OK\r\nContent-Length: 5, 6\r\n" + close + "\r\nhello!", Result::kPassRest},
      {"a length that is no number", "HTTP/1.1 200 OK\r\nContent-Length: 0x5\r\n\r\nhello", false,
       "HTTP/1.1 200 OK\r\nContent-Length: 0x5\r\n" + close + "\r\nhello", Result::kPassRest},
      {"a coding that does not end in chunked",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked, gzip\r\n\r\nzz", false,
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked, gzip\r\n" + close + "\r\nzz",
       Result::kPassRest},
      {"whitespace before a field's colon", "HTTP/1.1 200 OK\r\nContent-Length : 2\r\n\r\nok",
       false, "HTTP/1.1 200 OK\r\nContent-Length : 2\r\n" + close + "\r\nok", Result::kPassRest},
      {"a status that is no status", "HTTP/1.1 2000 OK\r\nContent-Length: 2\r\n\r\nok", false,
       "HTTP/1.1 2000 OK\r\nContent-Length: 2\r\n" + close + "\r\nok", Result::kPassRest},
      {"101: the connection is the origin's",
       "HTTP/1.1 101 Switching Protocols\r\nUpgrade: x\r\n\r\nframes", false,
       "HTTP/1.1 101 Switching Protocols\r\nUpgrade: x\r\n" + close + "\r\nframes",
       Result::kPassRest},
      {"a chunked body gone wrong passes as it came from its first bad byte",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabcdef\r\n0\r\n\r\n", false,
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabcdef\r\n0\r\n\r\n",
       Result::kPassRest},
      {"not HTTP at all", "SSH-2.0-OpenSSH\r\n\r\n", false, "SSH-2.0-OpenSSH\r\n\r\n",
       Result::kPassRest},
  };
  for (const auto& c : cases) {
    for (size_t piece : {size_t(0), size_t(1), size_t(5)}) {
      SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(piece));
      Result last;
      EXPECT_EQ(Respond(HttpResponseHeads::KeepAlive(c.headRequest, c.http10Client), c.response,
                        piece, &last),
                c.client);
      EXPECT_EQ(last, c.last);
    }
  }
}

// One exchange on a kept connection: the origin gets the head and the body and nothing of the
// client's next request, however the client's bytes arrive.
TEST(HttpExchangeTest, TheRequestGoesUpToTheEndOfItsBody) {
  using Kind = HttpBodyFraming::Kind;
  // Names no length and no coding: the exchange gets the head's size and the framing as arguments,
  // and must pass the head by count and then follow the framing.
  const std::string head = "POST /x HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n";
  const std::string next = "GET http://h/2 HTTP/1.1\r\n\r\n";
  const struct {
    const char* name;
    HttpBodyFraming framing;
    // The body with a length holds a blank line, so an exchange that looked for one to find the
    // end would stop too early.
    std::string body;
  } cases[] = {
      {"no body", {Kind::kNone, 0}, ""},
      {"a length", {Kind::kLength, 7}, "a\r\n\r\nbc"},
      {"chunked, with a trailer", {Kind::kChunked, 0}, "3\r\nabc\r\n0\r\nX: y\r\n\r\n"},
  };
  for (const auto& c : cases) {
    for (size_t piece : {size_t(0), size_t(1), size_t(4)}) {
      SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(piece));
      HttpExchange x(head.size(), c.framing, false);
      const std::string in = head + c.body + next;
      std::string up;
      bool last = false;
      size_t from = 0;
      // One call per piece, until the exchange says that the request is whole. The head has 48
      // bytes, so with the 7-byte body the request ends at 55: given everything at once, Up takes
      // 55 and leaves the next request. In pieces of 4, the fourteenth call takes 3 bytes and
      // leaves the G of GET.
      while (!last && from < in.size()) {
        const size_t len = piece == 0 ? in.size() : std::min(piece, in.size() - from);
        const size_t take = x.Up(Bytes(in.substr(from, len)), &last);
        // Only the last call may take less than it was given. Before that, a byte left over would
        // be lost here, because from moves on by len.
        if (!last) {
          EXPECT_EQ(take, len) << "all goes until the request is whole";
        }
        up += in.substr(from, take);
        from += len;
      }
      EXPECT_TRUE(last);
      EXPECT_EQ(up, head + c.body);
    }
  }
}

TEST(HttpExchangeTest, ARequestBodyThatCannotBeReadEndsTheConnectionByClose) {
  const std::string head = "POST /x HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::string bad = "zz\r\nwhatever follows";
  // Starts as true so that the first check for false proves that Up has set it.
  bool last = true;
  // Before the response: everything goes to the origin, and the response asks the client to close.
  HttpExchange before(head.size(), {HttpBodyFraming::Kind::kChunked, 0}, false);
  // The bad byte is the first z, where a chunk size should start. The rest goes up with it,
  // because the exchange can no longer tell where this request ends.
  EXPECT_EQ(before.Up(Bytes(head + bad), &last), head.size() + bad.size());
  EXPECT_FALSE(last);
  EXPECT_EQ(before.Up(Bytes("more"), &last), 4u);
  EXPECT_FALSE(last);
  std::vector<uint8_t> out;
  // With a length of 0 this response could have kept the connection. It is told to close because
  // of the failed request body, so the two directions of an exchange share state and the order of
  // Up and Down matters.
  EXPECT_EQ(before.Down(Bytes("HTTP/1.1 400 Bad\r\nContent-Length: 0\r\n\r\n"), &out),
            Result::kPassRest);
  EXPECT_EQ(std::string(out.begin(), out.end()),
            "HTTP/1.1 400 Bad\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  // After a whole response: the request ends at the bad byte, which the client's connection reads
  // next (and refuses).
  HttpExchange after(head.size(), {HttpBodyFraming::Kind::kChunked, 0}, false);
  EXPECT_EQ(after.Up(Bytes(head), &last), head.size());
  EXPECT_FALSE(last);
  out.clear();
  // The response is whole while the request body is still to come. No bad byte has been seen yet,
  // so it ends as kDone, without having asked the client to close.
  EXPECT_EQ(after.Down(Bytes("HTTP/1.1 413 Too Large\r\nContent-Length: 0\r\n\r\n"), &out),
            Result::kDone);
  // The good chunk is 8 bytes long, 3 for its size line and 5 for its data and line end. Up stops
  // there and sets last, where the same bad bytes before a response were taken whole and left last
  // false.
  EXPECT_EQ(after.Up(Bytes("3\r\nabc\r\n" + bad), &last), 8u);
  EXPECT_TRUE(last);
}

TEST(HttpStatusTest, ReplyCodesAndAnswers) {
  EXPECT_EQ(HttpStatusForReply(0x02), 403);
  EXPECT_EQ(HttpStatusForReply(0x06), 504);
  for (uint8_t code : {0x01, 0x03, 0x04, 0x05}) EXPECT_EQ(HttpStatusForReply(code), 502);
  // The body is the reason and a line feed, and the length counts both: 23 + 1 = 24.
  EXPECT_EQ(HttpErrorResponse(502, "h:1: connection refused", false),
            "HTTP/1.1 502 Bad Gateway\r\nContent-Type: text/plain; charset=utf-8\r\n"
            "Content-Length: 24\r\nConnection: close\r\n\r\nh:1: connection refused\n");
  // With true the body is left out, but Content-Length still gives the 3 bytes of "no" and its
  // line feed, as an answer to HEAD should.
  EXPECT_EQ(HttpErrorResponse(403, "no", true),
            "HTTP/1.1 403 Forbidden\r\nContent-Type: text/plain; charset=utf-8\r\n"
            "Content-Length: 3\r\nConnection: close\r\n\r\n");
  const std::string pac = PacResponse("127.0.0.1:18899", false);
  EXPECT_TRUE(pac.starts_with("HTTP/1.1 200 OK\r\n")) << pac;
  EXPECT_NE(pac.find("\r\nContent-Type: application/x-ns-proxy-autoconfig\r\n"), std::string::npos);
  // Ties the two functions together: what follows the blank line is exactly the file that PacFile
  // makes for the same address.
  EXPECT_TRUE(pac.ends_with("\r\n\r\n" + PacFile("127.0.0.1:18899")));
  // A client tries the entries of a PAC result from left to right, so SOCKS5 is preferred and
  // PROXY is the fallback. Both name the same address, as one port serves the two protocols.
  EXPECT_NE(PacFile("127.0.0.1:18899").find("\"SOCKS5 127.0.0.1:18899; PROXY 127.0.0.1:18899\""),
            std::string::npos);
}

}  // namespace
}  // namespace vantrel::testing
