// Where an HTTP/1.1 message body ends, as pure code (no I/O, no threads, no clock): a body's
// framing, and a reader that finds the end of a framed body in its bytes as they come, however
// they are cut.
//
// The gateway keeps an HTTP client's connection for its next request only where it knows where
// each message ends: a request's body goes to the origin up to its end and no further (what
// follows is the client's next request), and a response reaches the client up to the end the
// client's own parser will find. Sizes are counted, never trusted: the reader holds no byte, so a
// length of 2^63 costs nothing but the time to send it. A chunked body that is not well-formed
// fails at the first byte that does not fit (a line end other than CRLF, a size that is not hex
// or overflows, a control byte, a line past its bound) rather than being read one way here and
// another way at the other end; its caller then stops keeping the connection.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace vantrel {

// Bounds of a chunked body's own lines: one chunk's size line (its extensions and CRLF
// included), and the trailer section (every field line and the blank line that ends it).
inline constexpr size_t kHttpMaxChunkLine = 4 * 1024;
inline constexpr size_t kHttpMaxTrailers = 32 * 1024;

struct HttpBodyFraming {
  enum class Kind {
    kNone,     // no body at all
    kLength,   // `length` bytes
    kChunked,  // chunks, a last chunk of size 0, trailer fields, a blank line
    kClose,    // up to the end of the connection: no end a reader can find
  };
  Kind kind = Kind::kNone;
  uint64_t length = 0;  // kLength
};

class HttpBodyReader {
 public:
  explicit HttpBodyReader(HttpBodyFraming framing);

  struct Step {
    enum class State { kMore, kDone, kFailed };
    State state = State::kMore;
    // How many leading bytes of the input belong to the body: all of it while kMore, up to the
    // body's last byte once kDone, those before the first byte that does not fit when kFailed.
    // Once done or failed, later calls use nothing and say the same.
    size_t used = 0;
  };
  Step Feed(std::span<const uint8_t> in);
  Step::State State() const { return state_; }

 private:
  enum class Part {
    kSize,       // a chunk's size, in hex
    kExtension,  // after the size: extensions up to CR
    kSizeLf,     // the LF that ends the size line
    kData,       // the chunk's bytes (also a body of a given length)
    kDataCr,     // the CRLF behind a chunk's bytes
    kDataLf,
    kTrailer,      // the start of a trailer line, or of the blank line that ends the body
    kTrailerLine,  // inside a trailer line, up to CR
    kTrailerLf,
    kLastLf,  // the LF of the blank line
  };
  void Fail() { state_ = Step::State::kFailed; }
  // One byte of a chunked body's framing (not of a chunk's data).
  void Framing(uint8_t c);

  HttpBodyFraming::Kind kind_;
  Step::State state_ = Step::State::kMore;
  Part part_ = Part::kSize;
  uint64_t left_ = 0;       // bytes of the length or of the current chunk still to come
  uint64_t size_ = 0;       // the chunk size read so far
  size_t digits_ = 0;       // its hex digits so far
  size_t lineLen_ = 0;      // bytes of the current size line so far
  size_t trailers_ = 0;     // bytes of the trailer section so far
  bool extension_ = false;  // the size line's extensions have begun (';' seen)
};

}  // namespace vantrel
