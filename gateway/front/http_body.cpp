#include "gateway/front/http_body.h"

#include <algorithm>
#include <limits>

namespace vantrel {
namespace {

int HexValue(uint8_t c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A byte that may stand inside an extension or a trailer line: visible, space, tab, or above
// ASCII (quoted strings and field values allow those). CR, LF, NUL, DEL and the other control
// bytes may not: one reader could take them for a line end where another does not.
bool LineByte(uint8_t c) { return c == '\t' || (c >= 0x20 && c != 0x7F); }

}  // namespace

HttpBodyReader::HttpBodyReader(HttpBodyFraming framing) : kind_(framing.kind) {
  switch (framing.kind) {
    case HttpBodyFraming::Kind::kNone:
      state_ = Step::State::kDone;
      break;
    case HttpBodyFraming::Kind::kLength:
      part_ = Part::kData;
      left_ = framing.length;
      if (left_ == 0) state_ = Step::State::kDone;
      break;
    case HttpBodyFraming::Kind::kChunked:
    case HttpBodyFraming::Kind::kClose:
      break;
  }
}

HttpBodyReader::Step HttpBodyReader::Feed(std::span<const uint8_t> in) {
  if (state_ != Step::State::kMore) return {state_, 0};
  if (kind_ == HttpBodyFraming::Kind::kClose) return {state_, in.size()};
  size_t used = 0;
  while (used < in.size() && state_ == Step::State::kMore) {
    if (part_ == Part::kData) {
      const size_t take = static_cast<size_t>(std::min<uint64_t>(left_, in.size() - used));
      used += take;
      left_ -= take;
      if (left_ == 0) {
        if (kind_ == HttpBodyFraming::Kind::kLength) {
          state_ = Step::State::kDone;
        } else {
          part_ = Part::kDataCr;
        }
      }
      continue;
    }
    Framing(in[used]);
    if (state_ == Step::State::kFailed) break;
    ++used;
  }
  return {state_, used};
}

void HttpBodyReader::Framing(uint8_t c) {
  switch (part_) {
    case Part::kSize:
      if (++lineLen_ > kHttpMaxChunkLine) return Fail();
      if (const int v = HexValue(c); v >= 0) {
        if (size_ > (std::numeric_limits<uint64_t>::max() >> 4)) return Fail();
        size_ = size_ << 4 | static_cast<uint64_t>(v);
        ++digits_;
        return;
      }
      if (digits_ == 0) return Fail();
      if (c == '\r') {
        part_ = Part::kSizeLf;
      } else if (c == ';' || c == ' ' || c == '\t') {
        part_ = Part::kExtension;
        extension_ = c == ';';
      } else {
        Fail();
      }
      return;
    case Part::kExtension:
      if (++lineLen_ > kHttpMaxChunkLine) return Fail();
      if (c == '\r') {
        // Whitespace after the size with no extension behind it is no chunk line.
        if (!extension_) return Fail();
        part_ = Part::kSizeLf;
      } else if (!extension_) {
        if (c == ';') {
          extension_ = true;
        } else if (c != ' ' && c != '\t') {
          Fail();
        }
      } else if (!LineByte(c)) {
        Fail();
      }
      return;
    case Part::kSizeLf:
      if (c != '\n' || ++lineLen_ > kHttpMaxChunkLine) return Fail();
      if (size_ == 0) {
        part_ = Part::kTrailer;
      } else {
        part_ = Part::kData;
        left_ = size_;
      }
      size_ = 0;
      digits_ = 0;
      lineLen_ = 0;
      extension_ = false;
      return;
    case Part::kDataCr:
      if (c != '\r') return Fail();
      part_ = Part::kDataLf;
      return;
    case Part::kDataLf:
      if (c != '\n') return Fail();
      part_ = Part::kSize;
      return;
    case Part::kTrailer:
      if (++trailers_ > kHttpMaxTrailers) return Fail();
      if (c == '\r') {
        part_ = Part::kLastLf;
      } else if (c == ' ' || c == '\t' || c == ':' || !LineByte(c)) {
        // A field line starts with its name; whitespace there would fold it into the one before.
        Fail();
      } else {
        part_ = Part::kTrailerLine;
      }
      return;
    case Part::kTrailerLine:
      if (++trailers_ > kHttpMaxTrailers) return Fail();
      if (c == '\r') {
        part_ = Part::kTrailerLf;
      } else if (!LineByte(c)) {
        Fail();
      }
      return;
    case Part::kTrailerLf:
      if (c != '\n' || ++trailers_ > kHttpMaxTrailers) return Fail();
      part_ = Part::kTrailer;
      return;
    case Part::kLastLf:
      if (c != '\n' || ++trailers_ > kHttpMaxTrailers) return Fail();
      state_ = Step::State::kDone;
      return;
    case Part::kData:
      return;  // counted in bulk by Feed
  }
}

}  // namespace vantrel
