#include "gateway/front/http_request.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

namespace vantrel {
namespace {

bool IsTokenChar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != '\0';
}

bool IsToken(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return IsTokenChar(c); });
}

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c | 0x20) : c; }

bool EqualsNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [](char x, char y) { return Lower(x) == Lower(y); });
}

std::string LowerCopy(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = Lower(c);
  return out;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The comma-separated elements of a list field, trimmed and in lower case; empty ones dropped.
std::vector<std::string> ListElements(std::string_view value) {
  std::vector<std::string> out;
  while (!value.empty()) {
    size_t comma = value.find(',');
    std::string_view item = Trim(value.substr(0, comma));
    if (!item.empty()) out.push_back(LowerCopy(item));
    value = comma == std::string_view::npos ? std::string_view() : value.substr(comma + 1);
  }
  return out;
}

// A host as a URL or a CONNECT names it and as the dial takes it: a name or an IPv4 address of
// letters, digits, '-', '.', '_', '~', or an IPv6 address in brackets. Percent-encoding, zone
// ids and the other characters a URL allows in a host name no resolver takes anyway.
bool ValidHost(std::string_view host) {
  if (host.empty()) return false;
  if (host.front() == '[') {
    if (host.size() < 3 || host.back() != ']') return false;
    std::string inner(host.substr(1, host.size() - 2));
    in6_addr a;
    return inet_pton(AF_INET6, inner.c_str(), &a) == 1;
  }
  if (host.size() > 255) return false;  // the longest name a tunnel request carries
  return std::all_of(host.begin(), host.end(), [](char c) {
    return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') || c == '-' ||
           c == '.' || c == '_' || c == '~';
  });
}

// Splits "host[:port]" into a valid host and a port from 1 to 65535; `defaultPort` (0: none)
// stands in for a missing or empty port.
bool SplitAuthority(std::string_view authority, uint16_t defaultPort, std::string* host,
                    uint16_t* port) {
  std::string_view h = authority, p;
  const size_t close = authority.rfind(']');
  const size_t colon = authority.rfind(':');
  if (colon != std::string_view::npos && (close == std::string_view::npos || colon > close)) {
    h = authority.substr(0, colon);
    p = authority.substr(colon + 1);
  }
  if (!ValidHost(h)) return false;
  if (p.empty()) {
    if (defaultPort == 0) return false;
    *port = defaultPort;
  } else {
    if (p.size() > 5 ||
        !std::all_of(p.begin(), p.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return false;
    const unsigned long v = std::stoul(std::string(p));
    if (v == 0 || v > 65535) return false;
    *port = static_cast<uint16_t>(v);
  }
  *host = std::string(h);
  return true;
}

HttpProxyRequest Refuse(int status, std::string reason) {
  HttpProxyRequest r;
  r.kind = HttpProxyRequest::Kind::kRefuse;
  r.status = status;
  r.reason = std::move(reason);
  return r;
}

// Whether the origin can tell where the request's body ends, and how: the body is passed on as
// it comes, but a head that frames it two ways, or in a way nobody can follow, is refused rather
// than left for the origin to read differently from the client.
const char* BodyFramingProblem(const HttpRequest& r, HttpBodyFraming* framing) {
  std::string length;
  std::vector<std::string> codings;
  for (const HttpHeader& h : r.headers) {
    if (EqualsNoCase(h.name, "Content-Length")) {
      for (const std::string& v : ListElements(h.value)) {
        if (v.empty() || v.size() > 18 ||
            !std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; }))
          return "Invalid Content-Length";
        if (!length.empty() && length != v) return "Conflicting Content-Length";
        length = v;
      }
    } else if (EqualsNoCase(h.name, "Transfer-Encoding")) {
      for (std::string& c : ListElements(h.value)) codings.push_back(std::move(c));
    }
  }
  if (codings.empty()) {
    if (!length.empty()) *framing = {HttpBodyFraming::Kind::kLength, std::stoull(length)};
    return nullptr;
  }
  if (!length.empty()) return "Both Content-Length and Transfer-Encoding";
  if (codings.back() != "chunked") return "Transfer-Encoding that does not end in chunked";
  *framing = {HttpBodyFraming::Kind::kChunked, 0};
  return nullptr;
}

// Whether the client lets its connection be kept: HTTP/1.1 unless it says close, HTTP/1.0 only
// when it asks for keep-alive (curl does, to a proxy, once a response came as HTTP/1.0).
bool KeepsConnection(const HttpRequest& r) {
  bool close = false, keepAlive = false;
  for (const HttpHeader& h : r.headers) {
    if (!EqualsNoCase(h.name, "Connection") && !EqualsNoCase(h.name, "Proxy-Connection")) continue;
    for (const std::string& v : ListElements(h.value)) {
      close = close || v == "close";
      keepAlive = keepAlive || v == "keep-alive";
    }
  }
  return !close && (r.version == "HTTP/1.1" || keepAlive);
}

// The request for the origin: origin form, the URL's authority as Host, no hop-by-hop fields and
// "Connection: close" (one request per connection; see the header).
std::string OriginHead(const HttpRequest& r, std::string_view authority, std::string_view path,
                       size_t* fields) {
  std::vector<std::string> named;  // fields the client's Connection names as hop-by-hop
  for (const HttpHeader& h : r.headers) {
    if (EqualsNoCase(h.name, "Connection") || EqualsNoCase(h.name, "Proxy-Connection")) {
      for (std::string& v : ListElements(h.value)) named.push_back(std::move(v));
    }
  }
  static constexpr std::string_view kDropped[] = {
      "host", "connection", "proxy-connection", "keep-alive", "proxy-authorization",
      "te",   "upgrade"};
  // The body's framing stays whatever a Connection field says: without it the origin could not
  // find the body's end.
  static constexpr std::string_view kKept[] = {"content-length", "transfer-encoding"};
  std::string head = r.method + " " + std::string(path) + " " + r.version + "\r\n";
  head += "Host: " + std::string(authority) + "\r\n";
  *fields = 2;  // Host and Connection
  for (const HttpHeader& h : r.headers) {
    const std::string name = LowerCopy(h.name);
    const bool kept = std::find(std::begin(kKept), std::end(kKept), name) != std::end(kKept);
    if (!kept && (std::find(std::begin(kDropped), std::end(kDropped), name) != std::end(kDropped) ||
                  std::find(named.begin(), named.end(), name) != named.end()))
      continue;
    head += h.name + ": " + h.value + "\r\n";
    ++*fields;
  }
  head += "Connection: close\r\n\r\n";
  return head;
}

const char* StatusText(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 414:
      return "URI Too Long";
    case 431:
      return "Request Header Fields Too Large";
    case 502:
      return "Bad Gateway";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    default:
      return "Error";
  }
}

}  // namespace

void HttpRequestHead::Fail(int status, std::string reason) {
  state_ = Step::State::kFailed;
  status_ = status;
  reason_ = std::move(reason);
}

HttpRequestHead::Step HttpRequestHead::Current(size_t consumed) const {
  Step s;
  s.state = state_;
  s.consumed = consumed;
  if (state_ == Step::State::kFailed) {
    s.status = status_;
    s.reason = reason_;
  }
  return s;
}

HttpRequestHead::Step HttpRequestHead::Feed(std::span<const uint8_t> in) {
  size_t used = 0;
  while (state_ == Step::State::kNeedMore && used < in.size()) {
    const uint8_t* from = in.data() + used;
    const size_t left = in.size() - used;
    const void* nl = std::memchr(from, '\n', left);
    const size_t take = nl ? static_cast<size_t>(static_cast<const uint8_t*>(nl) - from) + 1 : left;
    // Checked before the bytes are kept, so that a line without an end costs no more than the
    // bound however long the client goes on.
    if (!haveRequestLine_ && line_.size() + take > kHttpMaxRequestLine) {
      Fail(414, "Request line longer than " + std::to_string(kHttpMaxRequestLine) + " bytes");
      break;
    }
    if (headBytes_ + take > kHttpMaxHead) {
      Fail(431, "Request head longer than " + std::to_string(kHttpMaxHead) + " bytes");
      break;
    }
    line_.append(reinterpret_cast<const char*>(from), take);
    headBytes_ += take;
    used += take;
    if (nl) CompleteLine();
  }
  // A finished parse consumes nothing more; the call that finished it consumed up to its end.
  return Current(used);
}

HttpRequestHead::Step HttpRequestHead::End(const ErrorPtr& cause) {
  if (state_ != Step::State::kNeedMore) return Current(0);
  ErrorPtr why = cause ? cause : errEOF();
  if (IsError(why, errTimedOut())) {
    Fail(408, "Reading request head: " + why->Text());
  } else {
    if (IsError(why, errEOF()) && headBytes_ > 0) why = errUnexpectedEOF();
    Fail(400, "Reading request head: " + why->Text());
  }
  return Current(0);
}

void HttpRequestHead::CompleteLine() {
  std::string_view line(line_);
  line.remove_suffix(1);  // '\n'
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  // A CR anywhere else, a NUL or another control byte could end the line or the field early for
  // the origin while it did not here: such a head is refused, not passed on.
  for (unsigned char c : line) {
    if ((c < 0x20 && c != '\t') || c == 0x7F) {
      Fail(400, haveRequestLine_ ? "Control character in a header line"
                                 : "Control character in the request line");
      return;
    }
  }
  if (!haveRequestLine_) {
    RequestLine(line);
    haveRequestLine_ = true;
  } else if (line.empty()) {
    state_ = Step::State::kDone;
  } else {
    HeaderLine(line);
  }
  line_.clear();
}

void HttpRequestHead::RequestLine(std::string_view line) {
  const size_t sp1 = line.find(' ');
  const size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos) {
    return Fail(400, "Invalid request line");
  }
  std::string_view method = line.substr(0, sp1);
  std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  std::string_view version = line.substr(sp2 + 1);
  if (!IsToken(method)) return Fail(400, "Invalid request method");
  if (target.empty() || !std::all_of(target.begin(), target.end(), [](char c) {
        return static_cast<unsigned char>(c) > 0x20 && static_cast<unsigned char>(c) < 0x7F;
      })) {
    return Fail(400, "Invalid request target");
  }
  if (version != "HTTP/1.1" && version != "HTTP/1.0") {
    if (version.size() == 8 && version.starts_with("HTTP/") && version[5] >= '0' &&
        version[5] <= '9' && version[6] == '.' && version[7] >= '0' && version[7] <= '9') {
      return Fail(505, "HTTP version not supported");
    }
    return Fail(400, "Invalid HTTP version");
  }
  request_.method = std::string(method);
  request_.target = std::string(target);
  request_.version = std::string(version);
}

void HttpRequestHead::HeaderLine(std::string_view line) {
  if (request_.headers.size() == kHttpMaxHeaderLines) {
    return Fail(431, "More than " + std::to_string(kHttpMaxHeaderLines) + " header lines");
  }
  // A line that continues the one before (obsolete folding) would join two lines for one reader
  // and not for another.
  if (line.front() == ' ' || line.front() == '\t') return Fail(400, "Folded header line");
  const size_t colon = line.find(':');
  if (colon == std::string_view::npos || !IsToken(line.substr(0, colon))) {
    return Fail(400, "Invalid header line");
  }
  request_.headers.push_back(
      {std::string(line.substr(0, colon)), std::string(Trim(line.substr(colon + 1)))});
}

HttpProxyRequest ProxyRequestOf(const HttpRequest& r) {
  const bool headOnly = r.method == "HEAD";
  HttpProxyRequest out;
  std::string host;
  uint16_t port = 0;
  if (r.method == "CONNECT") {
    if (!SplitAuthority(r.target, 0, &host, &port)) {
      return Refuse(400, "CONNECT needs host:port, got " + r.target);
    }
    out.kind = HttpProxyRequest::Kind::kConnect;
    out.target = host + ":" + std::to_string(port);
    return out;
  }
  if (r.target.front() == '/') {
    std::string_view path(r.target);
    path = path.substr(0, path.find('?'));
    if (path != "/proxy.pac") {
      return Refuse(404, "Not found: this is a proxy, and /proxy.pac is all it serves itself");
    }
    if (r.method != "GET" && !headOnly) return Refuse(405, "Only GET or HEAD for /proxy.pac");
    out.kind = HttpProxyRequest::Kind::kPac;
    out.headOnly = headOnly;
    return out;
  }
  const size_t schemeEnd = r.target.find("://");
  if (schemeEnd == std::string::npos) {
    return Refuse(400, "Unsupported request target " + r.target);
  }
  const std::string_view scheme = std::string_view(r.target).substr(0, schemeEnd);
  if (EqualsNoCase(scheme, "https")) {
    return Refuse(400, "https URLs go through CONNECT, not as a plain request");
  }
  if (!EqualsNoCase(scheme, "http")) return Refuse(400, "Unsupported URL scheme");
  std::string_view rest = std::string_view(r.target).substr(schemeEnd + 3);
  rest = rest.substr(0, rest.find('#'));  // a fragment is the client's own business
  const size_t pathStart = rest.find_first_of("/?");
  const std::string_view authority = rest.substr(0, pathStart);
  std::string path(pathStart == std::string_view::npos ? "" : rest.substr(pathStart));
  if (path.empty() || path.front() == '?') path = "/" + path;
  if (authority.find('@') != std::string_view::npos) {
    return Refuse(400, "User information in a URL is not passed on");
  }
  if (!SplitAuthority(authority, 80, &host, &port)) {
    return Refuse(400, "Invalid host in " + r.target);
  }
  if (const char* problem = BodyFramingProblem(r, &out.body)) return Refuse(400, problem);
  out.kind = HttpProxyRequest::Kind::kForward;
  out.keepAlive = KeepsConnection(r);
  out.http10 = r.version == "HTTP/1.0";
  out.target = host + ":" + std::to_string(port);
  size_t fields = 0;
  out.head = OriginHead(r, authority, path, &fields);
  // The origin is held to the bounds the gateway holds its clients to: the fields added could
  // take a head just within them past what a server of the same limits accepts.
  if (fields > kHttpMaxHeaderLines || out.head.size() > kHttpMaxHead) {
    return Refuse(431, "Request head too large to pass on");
  }
  out.headOnly = headOnly;
  return out;
}

HttpResponseHeads HttpResponseHeads::KeepAlive(bool headRequest, bool http10Client) {
  HttpResponseHeads h;
  h.keep_ = true;
  h.headRequest_ = headRequest;
  h.http10Client_ = http10Client;
  return h;
}

void HttpResponseHeads::StopKeeping() {
  keep_ = false;
  if (phase_ == Phase::kBody) phase_ = Phase::kPass;
}

HttpResponseHeads::Result HttpResponseHeads::Feed(std::span<const uint8_t> in,
                                                  std::vector<uint8_t>* out) {
  switch (phase_) {
    case Phase::kPass:
      out->insert(out->end(), in.begin(), in.end());
      return Result::kPassRest;
    case Phase::kDone:
      return Result::kDone;
    case Phase::kBody:
      return Body(in, out);
    case Phase::kHeads:
      break;
  }
  auto emit = [out](std::string_view s) { out->insert(out->end(), s.begin(), s.end()); };
  held_.append(reinterpret_cast<const char*>(in.data()), in.size());
  for (;;) {
    // Anything that does not start like a status line is passed on for the client to judge.
    const size_t prefix = std::min<size_t>(held_.size(), 5);
    if (held_.compare(0, prefix, std::string_view("HTTP/").substr(0, prefix)) != 0) break;
    // Find the blank line that ends the head, line by line, from where the last call stopped: an
    // origin that sends its head a byte at a time must not cost a scan of it all per byte.
    size_t end = std::string::npos;
    for (size_t nl; (nl = held_.find('\n', scanned_)) != std::string::npos; lineStart_ = nl + 1) {
      scanned_ = nl + 1;
      const size_t len = nl - lineStart_;
      if (lineStart_ > 0 && (len == 0 || (len == 1 && held_[lineStart_] == '\r'))) {
        end = nl + 1;
        break;
      }
    }
    if (end == std::string::npos) scanned_ = held_.size();
    // A head that ends past the bound is passed on like one that has not ended by then, so that
    // how the bytes arrive never changes what the client gets.
    if (end == std::string::npos || end > kHttpMaxHead) {
      if (end == std::string::npos && held_.size() <= kHttpMaxHead) return Result::kMore;
      break;
    }
    // "HTTP/1.1 100 Continue": the final head is still to come.
    const size_t sp = held_.find(' ');
    const bool informational = sp != std::string::npos && sp + 3 < end && held_[sp + 1] == '1' &&
                               held_.compare(sp + 1, 3, "101") != 0;
    if (informational) {
      emit(std::string_view(held_).substr(0, end));
      held_.erase(0, end);
      lineStart_ = scanned_ = 0;
      if (held_.empty()) return Result::kMore;
      continue;
    }
    const bool kept = FinalHead(end, out);
    held_.erase(0, end);
    if (kept) {
      const std::string rest = std::move(held_);
      held_.clear();
      held_.shrink_to_fit();
      phase_ = Phase::kBody;
      return Body({reinterpret_cast<const uint8_t*>(rest.data()), rest.size()}, out);
    }
    break;
  }
  emit(held_);
  held_.clear();
  held_.shrink_to_fit();
  phase_ = Phase::kPass;
  return Result::kPassRest;
}

namespace {

// A head's lines, each with its line end.
std::vector<std::string_view> HeadLines(std::string_view head) {
  std::vector<std::string_view> lines;
  for (size_t from = 0; from < head.size();) {
    const size_t nl = head.find('\n', from);
    lines.push_back(head.substr(from, nl + 1 - from));
    from = nl + 1;
  }
  return lines;
}

std::string_view WithoutLineEnd(std::string_view l) {
  while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.remove_suffix(1);
  return l;
}

// Where the body of a response with this final head ends, for a client that is to read the next
// response after it. kClose for anything a client could read another way than the gateway: a
// status line or field line that is not well-formed, a length given badly or twice differently,
// a length and a coding together, a coding that does not end in chunked, HTTP/1.0 with a coding.
HttpBodyFraming ResponseFraming(const std::vector<std::string_view>& lines, bool headRequest) {
  const HttpBodyFraming close{HttpBodyFraming::Kind::kClose, 0};
  const std::string_view status = WithoutLineEnd(lines.front());
  if (!status.starts_with("HTTP/1.1 ") && !status.starts_with("HTTP/1.0 ")) return close;
  const bool http10 = status[7] == '0';
  if (status.size() < 12 || (status.size() > 12 && status[12] != ' ') ||
      !std::all_of(status.begin() + 9, status.begin() + 12,
                   [](char c) { return c >= '0' && c <= '9'; })) {
    return close;
  }
  const int code = std::stoi(std::string(status.substr(9, 3)));
  // 101: the connection is the origin's from here on (others of 1xx are no final head).
  if (code < 200) return close;
  std::string length;
  bool lengthBad = false;
  std::vector<std::string> codings;
  for (size_t i = 1; i + 1 < lines.size(); ++i) {
    const std::string_view l = WithoutLineEnd(lines[i]);
    const size_t colon = l.find(':');
    if (colon == std::string_view::npos || !IsToken(l.substr(0, colon))) return close;
    const std::string_view name = l.substr(0, colon);
    const std::string_view value = Trim(l.substr(colon + 1));
    if (EqualsNoCase(name, "Content-Length")) {
      const std::vector<std::string> values = ListElements(value);
      if (values.empty()) lengthBad = true;
      for (const std::string& v : values) {
        if (v.size() > 18 ||
            !std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
            (!length.empty() && length != v)) {
          lengthBad = true;
        }
        length = v;
      }
    } else if (EqualsNoCase(name, "Transfer-Encoding")) {
      for (std::string& c : ListElements(value)) codings.push_back(std::move(c));
    }
  }
  // No body, whatever the fields say.
  if (headRequest || code == 204 || code == 304) return {HttpBodyFraming::Kind::kNone, 0};
  if (!codings.empty()) {
    if (!length.empty() || lengthBad || http10 || codings.back() != "chunked") return close;
    return {HttpBodyFraming::Kind::kChunked, 0};
  }
  if (lengthBad || length.empty()) return close;
  return {HttpBodyFraming::Kind::kLength, std::stoull(length)};
}

}  // namespace

bool HttpResponseHeads::FinalHead(size_t end, std::vector<uint8_t>* out) {
  auto emit = [out](std::string_view s) { out->insert(out->end(), s.begin(), s.end()); };
  const std::vector<std::string_view> lines = HeadLines(std::string_view(held_).substr(0, end));
  HttpBodyFraming framing{HttpBodyFraming::Kind::kClose, 0};
  if (keep_) framing = ResponseFraming(lines, headRequest_);
  const bool kept = framing.kind != HttpBodyFraming::Kind::kClose;
  auto fieldName = [](std::string_view l) {
    const size_t colon = l.find(':');
    return colon == std::string_view::npos ? std::string() : LowerCopy(Trim(l.substr(0, colon)));
  };
  std::vector<std::string> named;
  for (std::string_view l : lines) {
    if (fieldName(l) == "connection") {
      for (std::string& e : ListElements(WithoutLineEnd(l.substr(l.find(':') + 1)))) {
        named.push_back(std::move(e));
      }
    }
  }
  // The status line first, the blank line last, the fields between.
  emit(lines.front());
  for (size_t i = 1; i + 1 < lines.size(); ++i) {
    const std::string name = fieldName(lines[i]);
    const bool framingField = name == "content-length" || name == "transfer-encoding";
    if (!framingField &&
        (name == "connection" || name == "keep-alive" || name == "proxy-connection" ||
         std::find(named.begin(), named.end(), name) != named.end()))
      continue;
    emit(lines[i]);
  }
  if (!kept) {
    emit("Connection: close\r\n");
  } else if (http10Client_ || lines.front().starts_with("HTTP/1.0 ")) {
    emit("Connection: keep-alive\r\n");
  }
  emit(lines.back());
  if (kept) body_ = HttpBodyReader(framing);
  return kept;
}

HttpResponseHeads::Result HttpResponseHeads::Body(std::span<const uint8_t> in,
                                                  std::vector<uint8_t>* out) {
  const HttpBodyReader::Step step = body_.Feed(in);
  out->insert(out->end(), in.begin(), in.begin() + static_cast<std::ptrdiff_t>(step.used));
  switch (step.state) {
    case HttpBodyReader::Step::State::kMore:
      return Result::kMore;
    case HttpBodyReader::Step::State::kDone:
      phase_ = Phase::kDone;
      return Result::kDone;
    case HttpBodyReader::Step::State::kFailed:
      break;
  }
  // Not the framing the head promised: the client gets the rest as it comes, and the end of the
  // connection tells it where the response ends.
  out->insert(out->end(), in.begin() + static_cast<std::ptrdiff_t>(step.used), in.end());
  phase_ = Phase::kPass;
  return Result::kPassRest;
}

HttpExchange::HttpExchange(size_t headLen, HttpBodyFraming body, bool headRequest,
                           bool http10Client)
    : headLeft_(headLen),
      request_(body),
      response_(HttpResponseHeads::KeepAlive(headRequest, http10Client)) {}

size_t HttpExchange::Up(std::span<const uint8_t> in, bool* last) {
  *last = false;
  if (unbounded_) return in.size();
  const size_t head = std::min(headLeft_, in.size());
  headLeft_ -= head;
  if (headLeft_ > 0) return in.size();
  const HttpBodyReader::Step step = request_.Feed(in.subspan(head));
  switch (step.state) {
    case HttpBodyReader::Step::State::kMore:
      return in.size();
    case HttpBodyReader::Step::State::kDone:
      *last = true;
      return head + step.used;
    case HttpBodyReader::Step::State::kFailed:
      break;
  }
  // The client's next request cannot be found behind a body that is not what its head said. With
  // the response already whole, what follows goes to the client's connection as its next request
  // (and fails there); else the rest passes to the origin as it comes, as it would on a
  // connection of its own, and the client's connection ends by close.
  if (response_.Done()) {
    *last = true;
    return head + step.used;
  }
  unbounded_ = true;
  response_.StopKeeping();
  return in.size();
}

int HttpStatusForReply(uint8_t code) {
  switch (code) {
    case 0x02:  // not allowed by the exit's rules
      return 403;
    case 0x06:  // the dial timed out
      return 504;
    default:
      return 502;
  }
}

std::string HttpErrorResponse(int status, std::string_view body, bool headOnly) {
  const std::string text = std::string(body) + "\n";
  std::string r = "HTTP/1.1 " + std::to_string(status) + " " + StatusText(status) + "\r\n";
  r += "Content-Type: text/plain; charset=utf-8\r\n";
  r += "Content-Length: " + std::to_string(text.size()) + "\r\n";
  r += "Connection: close\r\n\r\n";
  if (!headOnly) r += text;
  return r;
}

std::string PacFile(const std::string& hostport) {
  // The gateway speaks SOCKS5 and HTTP on the one port, SOCKS5 first: it carries any TCP protocol
  // and resolves names at the far end. No "SOCKS" entry: to browsers that is SOCKS4, which the
  // gateway does not speak. Loopback goes through the gateway too, as it does for SOCKS5 clients.
  return "function FindProxyForURL(url, host) {\n  return \"SOCKS5 " + hostport + "; PROXY " +
         hostport + "\";\n}\n";
}

std::string PacResponse(const std::string& hostport, bool headOnly) {
  const std::string body = PacFile(hostport);
  std::string r = "HTTP/1.1 200 OK\r\n";
  r += "Content-Type: application/x-ns-proxy-autoconfig\r\n";
  r += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  r += "Cache-Control: no-store\r\n";
  r += "Connection: close\r\n\r\n";
  if (!headOnly) r += body;
  return r;
}

}  // namespace vantrel
