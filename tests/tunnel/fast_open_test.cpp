// A fast-open stream takes the exit's reply off the front of what the stream brings: a success
// lets the rest through byte for byte however the reply is cut; a refusal, a reply of another
// framing version, or an end before any reply is reported once, resets the stream and becomes the
// stream's failure, which its handler hears.
#include "tunnel/fast_open.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tunnel/tunnel_request.h"

namespace vantrel {
namespace {

// A stream in memory: what the test delivers is read, then the peer's end.
class MemoryStream final : public Conduit {
 public:
  void SetHandler(SessionHandler* h) override { handler = h; }
  size_t Read(std::span<uint8_t> buf) override {
    const size_t n = std::min(buf.size(), in.size());
    std::copy_n(in.begin(), n, buf.begin());
    in.erase(0, n);
    return n;
  }
  size_t Write(std::span<const std::span<const uint8_t>>) override { return 0; }
  bool Readable() const override { return !in.empty(); }
  bool Writable() const override { return true; }
  int WaitSnd() const override { return 0; }
  void Close() override {}
  bool HeardPeer() const override { return true; }
  ErrorPtr Failure() const override { return nullptr; }
  bool CarriesEnd() const override { return true; }
  bool PeerEnded() const override { return ended && in.empty(); }
  void Reset() override { ++resets; }

  std::string in;
  bool ended = false;
  int resets = 0;
  SessionHandler* handler = nullptr;
};

struct Handler final : SessionHandler {
  std::vector<std::string> errors;
  void OnReadable() override {}
  void OnWritable() override {}
  void OnSessionError(const ErrorPtr& err) override { errors.push_back(err->Text()); }
};

TEST(FastOpenStreamTest, TheReplyComesOffAndARefusalIsTheStreamsFailure) {
  const std::string ok = {static_cast<char>(kTunnelVersion), static_cast<char>(kReplySucceeded)};
  const std::string refused = {static_cast<char>(kTunnelVersion),
                               static_cast<char>(kReplyConnectionRefused)};
  struct Case {
    const char* name;
    std::vector<std::string> deliveries;  // each read by itself
    bool end;
    std::string passed;  // what the reader gets
    int code;            // what `refused` heard; -1: nothing
    std::string why;     // and the failure's text
  } cases[] = {
      {"success, data behind it", {ok + "hello"}, false, "hello", -1, ""},
      {"success cut in two", {ok.substr(0, 1), ok.substr(1) + "hi", " there"}, true, "hi there",
       -1, ""},
      {"refused", {refused + "ignored"}, false, "", kReplyConnectionRefused,
       std::string(ReplyText(kReplyConnectionRefused)) + " (the bridge's answer)"},
      {"another version", {std::string("\x7f\x00", 2)}, false, "", kReplyGeneralFailure,
       "the bridge answered in another framing version"},
      {"an end before the reply", {ok.substr(0, 1)}, true, "", kReplyGeneralFailure,
       "the bridge closed the stream without an answer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto mem = std::make_unique<MemoryStream>();
    MemoryStream* raw = mem.get();
    std::vector<std::pair<int, std::string>> heard;
    FastOpenStream s(std::move(mem), [&](uint8_t code, const char* why) {
      heard.emplace_back(code, why ? why : "");
    });
    Handler h;
    s.SetHandler(&h);
    std::string passed;
    for (size_t i = 0; i < c.deliveries.size(); ++i) {
      raw->in += c.deliveries[i];
      raw->ended = c.end && i + 1 == c.deliveries.size();
      uint8_t buf[64];
      while (size_t n = s.Read(buf)) passed.append(reinterpret_cast<char*>(buf), n);
    }
    EXPECT_EQ(passed, c.passed);
    if (c.code < 0) {
      EXPECT_TRUE(heard.empty());
      EXPECT_EQ(s.Failure(), nullptr);
      EXPECT_EQ(raw->resets, 0);
      EXPECT_EQ(s.PeerEnded(), c.end);
      continue;
    }
    ASSERT_EQ(heard.size(), 1u);
    EXPECT_EQ(heard[0].first, c.code);
    ASSERT_NE(s.Failure(), nullptr);
    EXPECT_EQ(s.Failure()->Text(), c.why);
    EXPECT_EQ(h.errors, std::vector<std::string>{c.why});
    EXPECT_EQ(raw->resets, 1);
    EXPECT_FALSE(s.Writable());
  }
}

}  // namespace
}  // namespace vantrel
