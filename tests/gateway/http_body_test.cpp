// Where a body ends: lengths and chunked bodies (extensions, trailers, what looks like an end
// inside the data), and where a malformed one fails, the same however the bytes are cut.
#include "gateway/front/http_body.h"

#include <gtest/gtest.h>

#include <string>

namespace vantrel::testing {
namespace {

using State = HttpBodyReader::Step::State;
using Kind = HttpBodyFraming::Kind;

constexpr HttpBodyFraming kChunked{Kind::kChunked, 0};

struct Outcome {
  State state = State::kMore;
  size_t used = 0;  // of the whole input, over every call
};

// Feeds `input` in pieces of `piece` bytes (0: whole), as a relay does, until the reader is done
// or fails; checks what every call may use.
Outcome Read(HttpBodyFraming framing, const std::string& input, size_t piece) {
  HttpBodyReader r(framing);
  Outcome out;
  out.state = r.State();
  for (size_t from = 0; from < input.size() && out.state == State::kMore;) {
    const size_t len = piece == 0 ? input.size() : std::min(piece, input.size() - from);
    const auto step = r.Feed({reinterpret_cast<const uint8_t*>(input.data()) + from, len});
    EXPECT_LE(step.used, len);
    if (step.state == State::kMore) {
      EXPECT_EQ(step.used, len) << "unfinished: uses all it gets";
    }
    out.used += step.used;
    out.state = step.state;
    from += len;
  }
  // Finished stays finished, and uses nothing more.
  const auto again = r.Feed({reinterpret_cast<const uint8_t*>("0\r\n\r\n"), 5});
  if (out.state != State::kMore) {
    EXPECT_EQ(again.state, out.state);
    EXPECT_EQ(again.used, 0u);
  }
  return out;
}

TEST(HttpBodyReaderTest, FindsTheEndOrTheFirstBadByteHoweverTheBytesAreCut) {
  const std::string longLine = "5;" + std::string(kHttpMaxChunkLine, 'x');
  const std::string longTrailer = "0\r\nA: " + std::string(kHttpMaxTrailers, 'v');
  const struct {
    const char* name;
    HttpBodyFraming framing;
    std::string input;
    State state;
    size_t used;  // the body's length when done; the first bad byte when failed
  } cases[] = {
      {"no body", {Kind::kNone, 0}, "GET / HTTP/1.1", State::kDone, 0},
      {"an empty length", {Kind::kLength, 0}, "next", State::kDone, 0},
      {"a length, then the next message", {Kind::kLength, 5}, "hellonext", State::kDone, 5},
      {"a length still coming", {Kind::kLength, 10}, "hell", State::kMore, 4},
      {"a length too big to hold is only counted",
       {Kind::kLength, uint64_t(1) << 62},
       std::string(3000, 'x'),
       State::kMore,
       3000},
      {"until the close: never done", {Kind::kClose, 0}, "0\r\n\r\n", State::kMore, 5},
      {"chunks, then the next message", kChunked, "5\r\nhello\r\n3\r\nabc\r\n0\r\n\r\nnext",
       State::kDone, 23},
      {"hex sizes in either case, leading zeros", kChunked,
       "A\r\n0123456789\r\n0a\r\n0123456789\r\n0000\r\n\r\n", State::kDone, 39},
      {"a last chunk inside the data is data", kChunked, "5\r\n0\r\n\r\n\r\n0\r\n\r\n",
       State::kDone, 15},
      {"extensions, quoted and with whitespace before them", kChunked,
       "5 ;a=1;b=\"x; y\"\r\nhello\r\n0;last\r\n\r\n", State::kDone, 34},
      {"trailer fields", kChunked, "1\r\nx\r\n0\r\nExpires: never\r\nX-Sum:\t1 \r\n\r\nnext",
       State::kDone, 38},
      {"a chunk size of 16 hex digits is taken", kChunked, "FFFFFFFFFFFFFFFF\r\nxyz", State::kMore,
       21},
      {"a chunk line still coming", kChunked, "5\r\nhello\r", State::kMore, 9},
      {"the last chunk without its blank line", kChunked, "0\r\nA: b\r\n", State::kMore, 9},
      // Malformed: where the reader stops is where the bad byte is.
      {"no size", kChunked, "\r\nhello", State::kFailed, 0},
      {"not hex", kChunked, "g\r\n", State::kFailed, 0},
      {"a sign", kChunked, "+5\r\nhello\r\n", State::kFailed, 0},
      {"a size past 64 bits", kChunked, "10000000000000000\r\n", State::kFailed, 16},
      {"a bare LF ends the size line", kChunked, "5\nhello\r\n0\r\n\r\n", State::kFailed, 1},
      {"CR not followed by LF", kChunked, "5\rhello", State::kFailed, 2},
      {"whitespace and no extension", kChunked, "5 \r\nhello", State::kFailed, 2},
      {"a control byte in an extension", kChunked, "5;a\x01\r\nhello", State::kFailed, 3},
      {"more data than the size said", kChunked, "3\r\nhello\r\n0\r\n\r\n", State::kFailed, 6},
      {"data followed by a bare LF", kChunked, "3\r\nabc\n0\r\n\r\n", State::kFailed, 6},
      {"a folded trailer line", kChunked, "0\r\nA: b\r\n c\r\n\r\n", State::kFailed, 9},
      {"a trailer line with a bare LF", kChunked, "0\r\nA: b\nB: c\r\n\r\n", State::kFailed, 7},
      {"the blank line with a bare LF", kChunked, "0\r\n\n", State::kFailed, 3},
      {"a size line past its bound", kChunked, longLine, State::kFailed, kHttpMaxChunkLine},
      {"trailers past their bound", kChunked, longTrailer, State::kFailed, 3 + kHttpMaxTrailers},
  };
  for (const auto& c : cases) {
    for (size_t piece : {size_t(0), size_t(1), size_t(3)}) {
      SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(piece));
      const Outcome got = Read(c.framing, c.input, piece);
      EXPECT_EQ(got.state, c.state);
      EXPECT_EQ(got.used, c.used);
    }
  }
}

}  // namespace
}  // namespace vantrel::testing
