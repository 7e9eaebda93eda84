// Where HTTP messages end, from the fuzzer's bytes: the first picks what the rest is, the second
// how it is cut (fuzz::SplitPattern). Every way is fed whole, a byte at a time and in pieces, and
// the three must agree.
//   0  raw bytes as a chunked body, and as a kept connection's request (HttpExchange: a head of a
//      length the script gives, then that body): the reader ends or fails at the same byte however
//      cut, never uses more than it is offered, uses all of it while unfinished, and stays as it
//      finished; the exchange passes the same bytes to the origin;
//   1  raw bytes as a body of a length the script gives: it ends exactly there;
//   2  a well-formed chunked body the script describes (sizes in either case with leading zeros,
//      extensions, trailer fields), then more bytes: the reader ends exactly at its end;
//   3  raw bytes as an origin's response on a kept connection (HttpResponseHeads in keep mode,
//      for a HEAD request or not): the same output and word however cut; a response it calls
//      done, fed again as the client got it, is done again with the same bytes; what does not
//      start like HTTP passes byte for byte.
#include <cstdint>
#include <cstdio>
#include <span>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "gateway/front/http_body.h"
#include "gateway/front/http_request.h"

namespace vantrel {
namespace {

using State = HttpBodyReader::Step::State;
using Result = HttpResponseHeads::Result;

std::span<const uint8_t> Bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

struct Read {
  State state = State::kMore;
  size_t used = 0;
  bool operator==(const Read&) const = default;
};

Read Drive(HttpBodyFraming framing, std::span<const uint8_t> in,
           const std::vector<size_t>& pieces) {
  HttpBodyReader r(framing);
  Read out{r.State(), 0};
  size_t from = 0, piece = 0;
  while (from < in.size() && out.state == State::kMore) {
    const size_t len = std::min(pieces[piece++ % pieces.size()], in.size() - from);
    const HttpBodyReader::Step step = r.Feed(in.subspan(from, len));
    CHECK(step.used <= len);
    if (step.state == State::kMore) CHECK(step.used == len);
    out.used += step.used;
    out.state = step.state;
    from += len;
  }
  if (out.state != State::kMore) {
    const HttpBodyReader::Step again = r.Feed(in.subspan(from));
    CHECK(again.state == out.state && again.used == 0);
  }
  // A failure is at a byte that came.
  if (out.state == State::kFailed) CHECK(out.used < in.size());
  return out;
}

// What a kept connection's exchange passes to the origin, and whether it said the request ended.
std::string Exchange(size_t headLen, std::span<const uint8_t> in, const std::vector<size_t>& pieces,
                     bool* ended) {
  HttpExchange x(headLen, {HttpBodyFraming::Kind::kChunked, 0}, false);
  std::string up;
  bool last = false;
  size_t from = 0, piece = 0;
  while (from < in.size() && !last) {
    const size_t len = std::min(pieces[piece++ % pieces.size()], in.size() - from);
    const size_t take = x.Up(in.subspan(from, len), &last);
    CHECK(take <= len);
    if (!last) CHECK(take == len);
    up.append(reinterpret_cast<const char*>(in.data()) + from, take);
    from += len;
  }
  *ended = last;
  return up;
}

// The response through a keep-mode rewrite, as the relay feeds it: what the client gets.
std::string Respond(bool headRequest, std::span<const uint8_t> in,
                    const std::vector<size_t>& pieces, Result* word) {
  HttpResponseHeads h = HttpResponseHeads::KeepAlive(headRequest);
  std::vector<uint8_t> out;
  Result r = Result::kMore;
  size_t from = 0, piece = 0;
  while (from < in.size()) {
    const size_t len = std::min(pieces[piece++ % pieces.size()], in.size() - from);
    const auto bytes = in.subspan(from, len);
    from += len;
    if (r == Result::kMore) {
      r = h.Feed(bytes, &out);
    } else if (r == Result::kPassRest) {
      out.insert(out.end(), bytes.begin(), bytes.end());
    }
  }
  *word = r;
  return std::string(out.begin(), out.end());
}

// A well-formed chunked body as the script describes it; *end: its length (what follows it is
// the rest of the script).
std::string Chunked(fuzz::Script& s, size_t* end) {
  auto sizeLine = [&s](size_t n) {
    char hex[32];
    std::snprintf(hex, sizeof hex, (s.U8() & 1) ? "%zx" : "%zX", n);
    std::string line = std::string(s.U8() % 3, '0') + hex;
    switch (s.U8() % 4) {
      case 1:
        line += ";ext";
        break;
      case 2:
        line += " ; name=value;q=\"a; \\\"b\\\"\"";
        break;
      case 3:
        line += ";" + std::to_string(s.U8());
        break;
      default:
        break;
    }
    return line + "\r\n";
  };
  std::string out;
  for (int chunks = s.U8() % 6; chunks > 0; --chunks) {
    const size_t n = 1 + s.U16() % 3000;
    out += sizeLine(n);
    std::vector<uint8_t> data = s.Bytes(n);
    data.resize(n, '\n');
    out.append(data.begin(), data.end());
    out += "\r\n";
  }
  out += sizeLine(0);
  for (int fields = s.U8() % 3; fields > 0; --fields) {
    out += "X-T" + std::to_string(fields) + ": " + std::to_string(s.U16()) + "\r\n";
  }
  out += "\r\n";
  *end = out.size();
  const std::vector<uint8_t> rest = s.Bytes(SIZE_MAX);
  out.append(rest.begin(), rest.end());
  return out;
}

}  // namespace
}  // namespace vantrel

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vantrel;
  if (size < 2) return 0;
  const uint8_t way = data[0] % 4;
  const std::vector<size_t> pieces = fuzz::SplitPattern(data[1]);
  fuzz::Script script(data + 2, size - 2);
  switch (way) {
    case 0: {
      const std::span<const uint8_t> in(data + 2, size - 2);
      const HttpBodyFraming chunked{HttpBodyFraming::Kind::kChunked, 0};
      const Read whole = Drive(chunked, in, {in.size()});
      CHECK(Drive(chunked, in, {1}) == whole);
      CHECK(Drive(chunked, in, pieces) == whole);
      // The same bytes behind a head of 0 to 15 of them.
      const size_t headLen = std::min<size_t>(data[1] & 15, in.size());
      bool wholeEnded = false, ended = false;
      const std::string up = Exchange(headLen, in, {in.size()}, &wholeEnded);
      CHECK(Exchange(headLen, in, {1}, &ended) == up && ended == wholeEnded);
      CHECK(Exchange(headLen, in, pieces, &ended) == up && ended == wholeEnded);
      const Read body = Drive(chunked, in.subspan(headLen), {in.size()});
      if (body.state == State::kDone) CHECK(wholeEnded && up.size() == headLen + body.used);
      if (body.state == State::kMore || body.state == State::kFailed) {
        // Unfinished: all goes; unreadable before any response: all goes too.
        CHECK(!wholeEnded && up.size() == in.size());
      }
      break;
    }
    case 1: {
      const uint64_t length = script.U16();
      const std::vector<uint8_t> rest = script.Bytes(SIZE_MAX);
      const HttpBodyFraming framing{HttpBodyFraming::Kind::kLength, length};
      const Read whole = Drive(framing, rest, {rest.size()});
      CHECK(Drive(framing, rest, {1}) == whole);
      CHECK(Drive(framing, rest, pieces) == whole);
      if (rest.size() >= length) {
        CHECK(whole.state == State::kDone && whole.used == length);
      } else {
        CHECK(whole.state == State::kMore && whole.used == rest.size());
      }
      break;
    }
    case 2: {
      size_t end = 0;
      const std::string body = Chunked(script, &end);
      const HttpBodyFraming chunked{HttpBodyFraming::Kind::kChunked, 0};
      for (const std::vector<size_t>& p : {std::vector<size_t>{body.size()}, {1}, pieces}) {
        const Read r = Drive(chunked, Bytes(body), p);
        CHECK(r.state == State::kDone);
        CHECK(r.used == end);
      }
      break;
    }
    case 3: {
      const std::span<const uint8_t> in(data + 2, size - 2);
      const bool headRequest = data[1] & 0x80;
      Result word, again;
      const std::string client = Respond(headRequest, in, {in.size()}, &word);
      CHECK(Respond(headRequest, in, {1}, &again) == client && again == word);
      CHECK(Respond(headRequest, in, pieces, &again) == client && again == word);
      if (word == Result::kDone) {
        CHECK(Respond(headRequest, Bytes(client), {client.size()}, &again) == client);
        CHECK(again == Result::kDone);
      }
      const std::string raw(in.begin(), in.end());
      const size_t prefix = std::min<size_t>(raw.size(), 5);
      if (raw.compare(0, prefix, std::string("HTTP/").substr(0, prefix)) != 0) CHECK(client == raw);
      break;
    }
  }
  return 0;
}
