// The gateway's HTTP proxy side, as pure code: no I/O, no threads, no clock.
//
// HttpRequestHead reads the head of one HTTP/1.x request (request line and header fields)
// incrementally, the way Socks5Negotiation reads a SOCKS5 request: the caller feeds what it has
// read and keeps what is not consumed. The head is bounded (kHttpMaxRequestLine, kHttpMaxHead,
// kHttpMaxHeaderLines) so that a client cannot make the gateway hold more than that.
//
// ProxyRequestOf says what the gateway does with a parsed head: CONNECT opens a tunnel, a request
// in absolute form ("GET http://host/path") is forwarded to the origin with its head rewritten
// to origin form, "GET /proxy.pac" is answered with the PAC file, anything else is refused with a
// status and a one-line reason.
//
// A forwarded request gets a connection of its own to its origin, which is asked to close after
// its response ("Connection: close"). What the client is told depends on whether the gateway can
// see where the exchange ends. In default mode it cannot: a session has no end of stream of its
// own, so HttpResponseHeads rewrites the origin's response head so that the client closes too,
// and a client that knows it must close is what ends the exchange. In tunnel mode a stream
// carries an end each way, and a client's connection is kept for its next request when it wants
// (HttpExchange): the request goes to the origin up to the end of its body and no further, the
// response comes back up to its own end (gateway/front/http_body.h), and a response whose end the
// client cannot tell still ends by close.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "gateway/front/http_body.h"

namespace vantrel {

// Bounds of a request head: its request line (line end included), the whole head (every line
// end and the blank line included) and its header lines.
inline constexpr size_t kHttpMaxRequestLine = 8 * 1024;
inline constexpr size_t kHttpMaxHead = 32 * 1024;
inline constexpr size_t kHttpMaxHeaderLines = 100;

// The gateway reads a connection as HTTP when its first byte could start a request method (every
// method in use is upper-case letters); SOCKS5 starts with 0x05 and everything else stays SOCKS5.
constexpr bool StartsHttpRequest(uint8_t first) { return first >= 'A' && first <= 'Z'; }

struct HttpHeader {
  std::string name;   // as sent
  std::string value;  // without the whitespace around it
};

struct HttpRequest {
  std::string method;   // "GET", "CONNECT", ...
  std::string target;   // "/x", "http://h/x", "h:443", as sent
  std::string version;  // "HTTP/1.0" or "HTTP/1.1"
  std::vector<HttpHeader> headers;
};

class HttpRequestHead {
 public:
  struct Step {
    enum class State { kNeedMore, kDone, kFailed };
    State state = State::kNeedMore;
    // As Socks5Negotiation::Step::consumed: all of the input while kNeedMore, and up to the
    // head's last byte once it is done (what follows is the request's body or the tunnel's
    // stream).
    size_t consumed = 0;
    // kFailed: the status to answer with (400, 408, 414, 431, 505) and why, one line without
    // control bytes, e.g. "Invalid request line" or "Reading request head: timeout".
    int status = 0;
    std::string reason;
  };

  Step Feed(std::span<const uint8_t> in);
  // The stream ended (errEOF()), a read failed or the caller gave up waiting (errTimedOut())
  // before the head was complete. After the parse has finished, changes nothing.
  Step End(const ErrorPtr& cause);
  // The parsed head, once Feed has returned kDone.
  const HttpRequest& Request() const { return request_; }

 private:
  void CompleteLine();
  void RequestLine(std::string_view line);
  void HeaderLine(std::string_view line);
  void Fail(int status, std::string reason);
  Step Current(size_t consumed) const;

  std::string line_;  // the current line, as read so far (its end included once complete)
  size_t headBytes_ = 0;
  bool haveRequestLine_ = false;
  HttpRequest request_;
  Step::State state_ = Step::State::kNeedMore;
  int status_ = 0;
  std::string reason_;
};

// What the gateway does with a request head.
struct HttpProxyRequest {
  enum class Kind { kConnect, kForward, kPac, kRefuse };
  Kind kind = Kind::kRefuse;
  // kConnect, kForward: "host:port" to dial ("example.org:80", "1.2.3.4:443", "[::1]:80").
  std::string target;
  // kForward: the head to send to the origin, in origin form, without hop-by-hop fields, with
  // the Host of the request's URL and "Connection: close".
  std::string head;
  // kForward: how the request's body is framed (it was checked to be one way only).
  HttpBodyFraming body;
  // kForward: the client may keep its connection for another request: HTTP/1.1 unless Connection
  // or Proxy-Connection says "close", HTTP/1.0 when one of them says "keep-alive".
  bool keepAlive = false;
  // kForward: an HTTP/1.0 client, which closes unless told the connection stays.
  bool http10 = false;
  // HEAD asks for no body, even in the gateway's own answers.
  bool headOnly = false;
  // kRefuse: the status and a one-line reason.
  int status = 0;
  std::string reason;
};

HttpProxyRequest ProxyRequestOf(const HttpRequest& r);

// Rewrites the origin's response heads on their way to the client: informational (1xx) heads
// pass as they are; the first final head loses the hop-by-hop fields (Connection and the fields
// it names, Keep-Alive, Proxy-Connection) and gains "Connection: close"; everything after it
// passes unchanged, as does a response that does not start like HTTP or whose head outgrows
// kHttpMaxHead.
//
// Keep mode (KeepAlive), for a client whose connection is to be kept: a final head whose
// response's end the client can tell (a valid Content-Length, chunked as the last coding, or no
// body at all: a HEAD request, 204, 304) loses the hop-by-hop fields but gains no
// "Connection: close" (it gains "Connection: keep-alive" when it or its client is HTTP/1.0,
// either of which means close otherwise); its body passes up to its end, and then the response
// is done. Any other final
// head (no length, a length given two ways or badly, a malformed head, 101) is rewritten as in
// close mode. A body that turns out malformed passes unchanged from its first bad byte on: the
// client's connection then ends by close, never with the next response read at the wrong place.
class HttpResponseHeads {
 public:
  enum class Result {
    kMore,      // still reading: keep feeding
    kPassRest,  // every later byte passes unchanged: the caller may stop calling
    kDone,      // keep mode: the response is whole, and nothing later is the client's
  };
  HttpResponseHeads() = default;  // close mode
  // http10Client: the request was HTTP/1.0.
  static HttpResponseHeads KeepAlive(bool headRequest, bool http10Client = false);

  // Appends to *out what the client is to get for `in` (bytes of a head still incomplete are
  // kept back). Once kPassRest or kDone, every later call says the same.
  Result Feed(std::span<const uint8_t> in, std::vector<uint8_t>* out);
  // The client's connection is not to be kept after all: a final head still to come asks it to
  // close, a body under way passes unchanged from the next call. Nothing changes once done.
  void StopKeeping();
  bool Done() const { return phase_ == Phase::kDone; }

 private:
  enum class Phase { kHeads, kBody, kPass, kDone };
  // Emits the rewritten final head held_[0, end); true when the response is kept (its body is
  // read next).
  bool FinalHead(size_t end, std::vector<uint8_t>* out);
  Result Body(std::span<const uint8_t> in, std::vector<uint8_t>* out);

  std::string held_;
  size_t lineStart_ = 0;  // where the first line of held_ not yet known to be whole starts
  size_t scanned_ = 0;    // bytes of held_ already searched for a line end
  Phase phase_ = Phase::kHeads;
  bool keep_ = false;
  bool headRequest_ = false;
  bool http10Client_ = false;
  HttpBodyReader body_{HttpBodyFraming{}};
};

// One forwarded request on a client connection that is kept for the next (tunnel mode), as the
// relay between the client and the origin's stream sees it: the forwarded head, then the body as
// its framing says, go to the origin, and nothing after them (the client's next request waits
// until this exchange is over); the response comes back through HttpResponseHeads in keep mode.
// A request body that cannot be read passes on unchanged, and the connection ends by close.
class HttpExchange {
 public:
  // headLen: bytes of the forwarded head, which comes first; http10Client as for
  // HttpResponseHeads::KeepAlive.
  HttpExchange(size_t headLen, HttpBodyFraming body, bool headRequest, bool http10Client = false);
  // How many leading bytes of `in` (from the client) go to the origin: all of them, or fewer with
  // *last set, once the request is whole and the rest is the client's next request.
  size_t Up(std::span<const uint8_t> in, bool* last);
  // What the client gets of the origin's bytes, as HttpResponseHeads::Feed.
  HttpResponseHeads::Result Down(std::span<const uint8_t> in, std::vector<uint8_t>* out) {
    return response_.Feed(in, out);
  }

 private:
  size_t headLeft_;
  HttpBodyReader request_;
  HttpResponseHeads response_;
  bool unbounded_ = false;  // the request's body could not be read: everything passes
};

// The reply to a CONNECT whose tunnel is open.
inline constexpr std::string_view kHttpConnectEstablished =
    "HTTP/1.1 200 Connection established\r\n\r\n";

// The HTTP status that a SOCKS5 reply code (tunnel/tunnel_request.h) stands for: 403 for a
// destination the rules refuse, 504 for a dial that timed out, 502 for every other failure.
int HttpStatusForReply(uint8_t code);

// A complete response that ends the connection: the status, a plain-text body of `body` and a
// line end (none when headOnly), "Connection: close".
std::string HttpErrorResponse(int status, std::string_view body, bool headOnly);

// The PAC file, sending every URL to the gateway at host:port (SOCKS5 first, then HTTP).
std::string PacFile(const std::string& hostport);
// The complete response carrying it.
std::string PacResponse(const std::string& hostport, bool headOnly);

}  // namespace vantrel
