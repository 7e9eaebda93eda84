// Feeds one client's bytes to Socks5Negotiation three ways: whole, a byte at a time, and in pieces
// whose sizes come from the first input byte; the second picks how the stream ends, and the rest
// is the client's stream.
// Checks, on every call and at the end:
//   - a call consumes no more than it was offered, and all of it while the parse is unfinished;
//   - a finished parse consumes nothing more, sends nothing more and keeps its state, target and
//     error (End included);
//   - after End the parse is finished, with exactly one of a target or an error;
//   - the method reply goes out at most once, and exactly when the greeting was complete;
//   - a target is "host:port" with a decimal port below 65536 and no control byte;
//   - a failure is one log line under one of the two prefixes;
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
#include "gateway/front/negotiation.h"

namespace vantrel {
namespace {

using Step = Socks5Negotiation::Step;
using State = Step::State;

// Greeting (2 + 255), request header (4), name (1 + 255), port (2): nothing longer is ever taken.
constexpr size_t kLongestNegotiation = 2 + 255 + 4 + 1 + 255 + 2;
const std::string kMethodReply(kSocks5MethodReply.begin(), kSocks5MethodReply.end());

struct Outcome {
  State state = State::kNeedMore;
  std::string target;
  std::string line;
  std::string sent;
  size_t consumed = 0;
  bool operator==(const Outcome&) const = default;
};

bool HasControlByte(const std::string& s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7F) return true;
  }
  return false;
}

void CheckTarget(const std::string& target) {
  CHECK(!HasControlByte(target));
  const size_t colon = target.rfind(':');
  CHECK(colon != std::string::npos);
  const std::string port = target.substr(colon + 1);
  CHECK(!port.empty() && port.size() <= 5);
  CHECK(port == "0" || port[0] != '0');
  for (char c : port) CHECK(c >= '0' && c <= '9');
  CHECK(std::stoul(port) <= 65535);
}

// Offers the stream in pieces of the given sizes (cycled; 0 means an empty Feed), keeping the
// unconsumed tail the way an event loop does, then ends it.
Outcome Drive(std::span<const uint8_t> stream, const std::vector<size_t>& pieces,
              const ErrorPtr& cause) {
  Socks5Negotiation n;
  Outcome out;
  std::vector<uint8_t> pending;
  std::optional<Step> finished;
  size_t from = 0, piece = 0, calls = 0;
  while (from < stream.size() || calls == 0) {
    const size_t len = std::min(pieces[piece++ % pieces.size()], stream.size() - from);
    pending.insert(pending.end(), stream.begin() + from, stream.begin() + from + len);
    from += len;
    ++calls;
    const Step step = n.Feed(pending);
    CHECK(step.consumed <= pending.size());
    if (finished) {
      CHECK(step.consumed == 0);
      CHECK(step.send.empty());
      CHECK(step.state == finished->state);
      CHECK(step.target == finished->target);
      CHECK(step.error == finished->error);
    } else if (step.state == State::kNeedMore) {
      CHECK(step.consumed == pending.size());
    } else {
      finished = step;
    }
    if (!step.send.empty()) {
      CHECK(out.sent.empty());
      out.sent.assign(step.send.begin(), step.send.end());
    }
    out.consumed += step.consumed;
    pending.erase(pending.begin(), pending.begin() + static_cast<long>(step.consumed));
  }
  CHECK(out.consumed + pending.size() == stream.size());
  CHECK(out.consumed <= kLongestNegotiation);

  const Step last = n.End(cause);
  CHECK(last.state != State::kNeedMore);
  CHECK(last.consumed == 0 && last.send.empty());
  if (finished) {
    CHECK(last.state == finished->state);
    CHECK(last.target == finished->target);
    CHECK(last.error == finished->error);
  }
  // A second End finds the parse finished, like any later call.
  const Step again = n.End(errTimedOut());
  CHECK(again.state == last.state && again.error == last.error && again.target == last.target);

  out.state = last.state;
  if (last.state == State::kConnect) {
    CHECK(!last.error);
    CheckTarget(last.target);
    CHECK(out.sent == kMethodReply);
    out.target = last.target;
  } else {
    CHECK(last.error && last.target.empty());
    out.line = last.error->Text();
    CHECK(out.line.find('\n') == std::string::npos);
    const bool auth = out.line.rfind("Auth error: ", 0) == 0;
    const bool conn = out.line.rfind("Connection error:  ", 0) == 0;
    CHECK(auth != conn);
    // The method reply is owed exactly when the greeting was read, which a request error implies.
    CHECK(out.sent == (conn ? kMethodReply : std::string()));
  }
  return out;
}

}  // namespace
}  // namespace vantrel

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vantrel;
  if (size < 2) return 0;
  // The first byte picks the split pattern, the second whether the stream ends or a read fails.
  const uint8_t shape = data[0];
  const ErrorPtr cause = (data[1] & 1) ? Error::New("read: connection reset by peer") : errEOF();
  const std::span<const uint8_t> stream(data + 2, size - 2);

  const std::vector<size_t> pieces = fuzz::SplitPattern(shape);

  const Outcome whole = Drive(stream, {stream.size()}, cause);
  const Outcome bytewise = Drive(stream, {1}, cause);
  const Outcome split = Drive(stream, pieces, cause);
  CHECK(whole == bytewise);
  CHECK(whole == split);
  return 0;
}
