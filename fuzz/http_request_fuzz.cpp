// Feeds one client's bytes to HttpRequestHead three ways: whole, a byte at a time, and in pieces
// whose sizes come from the first input byte; the second picks how the stream ends, and the rest
// is the client's stream. The same bytes go through HttpResponseHeads as an origin's response.
// Checks, on every call and at the end:
//   - a call consumes no more than it was offered, and all of it while the parse is unfinished;
//   - a finished parse consumes nothing more and keeps its state (End included);
//   - a head never takes more than kHttpMaxHead bytes or kHttpMaxHeaderLines fields;
//   - a parsed head has a token method, a supported version, token field names and values
//     without control bytes or surrounding whitespace;
//   - a failure has a status the gateway answers with and a reason of one line;
//   - what the gateway makes of a head: a target "host:port" with a port from 1 to 65535 and no
//     control byte; a forwarded head that parses again whole, in origin form, ending in
//     "Connection: close"; a refusal of one line;
//   - the response rewrite passes anything that does not start like HTTP unchanged;
//   - the three ways agree on everything, so the feeding pattern never changes an outcome.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "fuzz/fuzz_support.h"
#include "gateway/front/http_request.h"

namespace vantrel {
namespace {

using Step = HttpRequestHead::Step;
using State = Step::State;

struct Outcome {
  State state = State::kNeedMore;
  int status = 0;
  std::string reason;
  size_t consumed = 0;
  std::string request;  // the parsed head, flattened
  bool operator==(const Outcome&) const = default;
};

bool IsTokenChar(unsigned char c) {
  return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') ||
         (c != 0 &&
          std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos);
}

bool IsToken(const std::string& s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (!IsTokenChar(c)) return false;
  }
  return true;
}

bool HasControlByte(const std::string& s, bool tabAllowed) {
  for (unsigned char c : s) {
    if ((c < 0x20 && !(tabAllowed && c == '\t')) || c == 0x7F) return true;
  }
  return false;
}

void CheckTarget(const std::string& target) {
  CHECK(!HasControlByte(target, false));
  const size_t colon = target.rfind(':');
  CHECK(colon != std::string::npos && colon > 0);
  const std::string port = target.substr(colon + 1);
  CHECK(!port.empty() && port.size() <= 5 && port[0] != '0');
  for (char c : port) CHECK(c >= '0' && c <= '9');
  CHECK(std::stoul(port) <= 65535);
}

void CheckProxyRequest(const HttpRequest& r) {
  const HttpProxyRequest p = ProxyRequestOf(r);
  switch (p.kind) {
    case HttpProxyRequest::Kind::kConnect:
      CHECK(r.method == "CONNECT");
      CheckTarget(p.target);
      break;
    case HttpProxyRequest::Kind::kForward: {
      CheckTarget(p.target);
      // The origin gets one well-formed head in origin form, whole, and nothing behind it.
      HttpRequestHead again;
      const Step s = again.Feed({reinterpret_cast<const uint8_t*>(p.head.data()), p.head.size()});
      CHECK(s.state == State::kDone);
      CHECK(s.consumed == p.head.size());
      CHECK(again.Request().method == r.method);
      CHECK(again.Request().version == r.version);
      CHECK(again.Request().target.front() == '/');
      CHECK(p.head.ends_with("\r\nConnection: close\r\n\r\n"));
      break;
    }
    case HttpProxyRequest::Kind::kPac:
      CHECK(r.method == "GET" || r.method == "HEAD");
      break;
    case HttpProxyRequest::Kind::kRefuse:
      CHECK(p.status == 400 || p.status == 404 || p.status == 405 || p.status == 431);
      CHECK(!p.reason.empty() && !HasControlByte(p.reason, false));
      break;
  }
}

std::string Flatten(const HttpRequest& r) {
  CHECK(IsToken(r.method));
  CHECK(r.version == "HTTP/1.1" || r.version == "HTTP/1.0");
  CHECK(!r.target.empty() && !HasControlByte(r.target, false));
  CHECK(r.headers.size() <= kHttpMaxHeaderLines);
  std::string s = r.method + " " + r.target + " " + r.version + "\n";
  for (const HttpHeader& h : r.headers) {
    CHECK(IsToken(h.name));
    CHECK(!HasControlByte(h.value, true));
    CHECK(h.value.empty() || (h.value.front() != ' ' && h.value.front() != '\t' &&
                              h.value.back() != ' ' && h.value.back() != '\t'));
    s += h.name + ":" + h.value + "\n";
  }
  return s;
}

// Offers the stream in pieces of the given sizes (cycled; 0 means an empty Feed), keeping the
// unconsumed tail the way an event loop does, then ends it.
Outcome Drive(std::span<const uint8_t> stream, const std::vector<size_t>& pieces,
              const ErrorPtr& cause) {
  HttpRequestHead h;
  Outcome out;
  std::vector<uint8_t> pending;
  std::optional<Step> finished;
  size_t from = 0, piece = 0, calls = 0;
  while (from < stream.size() || calls == 0) {
    const size_t len = std::min(pieces[piece++ % pieces.size()], stream.size() - from);
    pending.insert(pending.end(), stream.begin() + from, stream.begin() + from + len);
    from += len;
    ++calls;
    const Step step = h.Feed(pending);
    CHECK(step.consumed <= pending.size());
    if (finished) {
      CHECK(step.consumed == 0);
      CHECK(step.state == finished->state);
      CHECK(step.status == finished->status && step.reason == finished->reason);
    } else if (step.state == State::kNeedMore) {
      CHECK(step.consumed == pending.size());
    } else {
      finished = step;
    }
    out.consumed += step.consumed;
    pending.erase(pending.begin(), pending.begin() + static_cast<long>(step.consumed));
  }
  CHECK(out.consumed + pending.size() == stream.size());
  CHECK(out.consumed <= kHttpMaxHead);

  const Step last = h.End(cause);
  CHECK(last.state != State::kNeedMore);
  CHECK(last.consumed == 0);
  if (finished) {
    CHECK(last.state == finished->state);
    CHECK(last.status == finished->status && last.reason == finished->reason);
  }
  const Step again = h.End(errTimedOut());
  CHECK(again.state == last.state && again.status == last.status && again.reason == last.reason);

  out.state = last.state;
  out.status = last.status;
  out.reason = last.reason;
  if (last.state == State::kDone) {
    CHECK(last.status == 0 && last.reason.empty());
    out.request = Flatten(h.Request());
    CheckProxyRequest(h.Request());
  } else {
    const int s = last.status;
    CHECK(s == 400 || s == 408 || s == 414 || s == 431 || s == 505);
    CHECK(!last.reason.empty() && !HasControlByte(last.reason, false));
  }
  return out;
}

// The stream as an origin's response, in the given pieces, as the relay feeds the rewrite: what
// the client gets.
std::string Respond(std::span<const uint8_t> stream, const std::vector<size_t>& pieces) {
  HttpResponseHeads heads;
  std::vector<uint8_t> out;
  bool filtering = true;
  size_t from = 0, piece = 0;
  while (from < stream.size()) {
    const size_t len = std::min(pieces[piece++ % pieces.size()], stream.size() - from);
    const auto bytes = stream.subspan(from, len);
    from += len;
    if (filtering) {
      filtering = heads.Feed(bytes, &out) == HttpResponseHeads::Result::kMore;
    } else {
      out.insert(out.end(), bytes.begin(), bytes.end());
    }
  }
  return std::string(out.begin(), out.end());
}

}  // namespace
}  // namespace vantrel

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vantrel;
  if (size < 2) return 0;
  const uint8_t shape = data[0];
  const ErrorPtr cause = (data[1] & 1) ? Error::New("read: connection reset by peer") : errEOF();
  const std::span<const uint8_t> stream(data + 2, size - 2);

  const std::vector<size_t> pieces = fuzz::SplitPattern(shape);

  const Outcome whole = Drive(stream, {stream.size()}, cause);
  const Outcome bytewise = Drive(stream, {1}, cause);
  const Outcome split = Drive(stream, pieces, cause);
  CHECK(whole == bytewise);
  CHECK(whole == split);

  std::vector<size_t> nonEmpty;
  for (size_t p : pieces) nonEmpty.push_back(p == 0 ? 1 : p);
  const std::string response = Respond(stream, {stream.size()});
  CHECK(Respond(stream, {1}) == response);
  CHECK(Respond(stream, nonEmpty) == response);
  const std::string in(stream.begin(), stream.end());
  const size_t prefix = std::min<size_t>(in.size(), 5);
  if (in.compare(0, prefix, std::string("HTTP/").substr(0, prefix)) != 0) CHECK(response == in);
  return 0;
}
