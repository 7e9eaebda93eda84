#include "base/log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <ctime>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace vantrel {
namespace {

// Captures everything logged through a pipe, read concurrently so writers never stall.
class LogCapture {
 public:
  LogCapture() {
    if (pipe(fds_) != 0) throw std::runtime_error("pipe");
    SetLogFd(fds_[1]);
    reader_ = std::thread([this] {
      char buf[4096];
      ssize_t n;
      while ((n = read(fds_[0], buf, sizeof buf)) > 0) text_.append(buf, static_cast<size_t>(n));
    });
  }
  // Stops capturing and returns what was logged.
  std::string Finish() {
    SetLogFd(1);
    close(fds_[1]);
    reader_.join();
    close(fds_[0]);
    return text_;
  }

 private:
  int fds_[2];
  std::thread reader_;
  std::string text_;
};

// Concurrent writers never mix their lines: each line arrives whole.
TEST(LogTest, ConcurrentLinesStayWhole) {
  constexpr int kThreads = 6, kLines = 300;
  const std::string pad(100, 'x');
  LogCapture cap;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) Logf("thread %d line %d %s end\n", t, i, pad.c_str());
    });
  }
  for (auto& th : threads) th.join();
  std::string out = cap.Finish();

  std::vector<int> next(kThreads, 0);
  size_t pos = 0, lines = 0;
  while (pos < out.size()) {
    size_t nl = out.find('\n', pos);
    ASSERT_NE(nl, std::string::npos) << "unterminated tail";
    std::string line = out.substr(pos, nl - pos);
    pos = nl + 1;
    int t = -1, i = -1;
    char tail[128] = "";
    ASSERT_EQ(std::sscanf(line.c_str(), "thread %d line %d %127s", &t, &i, tail), 3) << line;
    ASSERT_TRUE(t >= 0 && t < kThreads) << line;
    EXPECT_EQ(i, next[t]++) << "lines of one thread out of order: " << line;
    EXPECT_EQ(line,
              "thread " + std::to_string(t) + " line " + std::to_string(i) + " " + pad + " end")
        << "mixed line";
    ++lines;
  }
  EXPECT_EQ(lines, size_t{kThreads} * kLines);
}

// Lines longer than the formatting fast path are still formatted completely.
TEST(LogTest, LongLineIsFormattedWhole) {
  const std::string big(3000, 'y');
  LogCapture cap;
  Logf("%s|%d|%s\n", big.c_str(), 42, "tail");
  EXPECT_EQ(cap.Finish(), big + "|42|tail\n");
}

// As JSON every call is one object on one line that any JSON reader takes: the message is the
// text line without its line end, escaped, and bytes that are not UTF-8 become U+FFFD.
struct JsonCase {
  const char* name;
  std::string text;  // logged with "%s"
  std::string msg;   // the "msg" value as it must appear on the line, quotes included
};

class JsonLogTest : public testing::TestWithParam<JsonCase> {
 protected:
  void TearDown() override { SetLogFormat(LogFormat::kText); }
};

TEST_P(JsonLogTest, OneObjectPerLine) {
  LogCapture cap;
  SetLogFormat(LogFormat::kJson);
  const time_t before = time(nullptr);
  Logf("%s", GetParam().text.c_str());
  SetLogFormat(LogFormat::kText);
  const std::string out = cap.Finish();

  static const std::regex kLine(
      R"(\{"time":"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d)\.\d{3}Z","msg":(.*)\}\n)");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(out, m, kLine)) << out;
  EXPECT_EQ(m[2].str(), GetParam().msg);
  tm stamp{};
  ASSERT_NE(strptime(m[1].str().c_str(), "%Y-%m-%dT%H:%M:%S", &stamp), nullptr);
  EXPECT_LE(std::abs(difftime(timegm(&stamp), before)), 5.0) << "not the time in UTC: " << out;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, JsonLogTest,
    testing::Values(
        JsonCase{"PlainLine", "Listening on 127.0.0.1:18899\n",
                 R"("Listening on 127.0.0.1:18899")"},
        JsonCase{"QuotesAndBackslashes", "Dial target error: \"C:\\x\"\n",
                 R"("Dial target error: \"C:\\x\"")"},
        // Only the one line end that ends the line goes; others are part of the message.
        JsonCase{"InnerLineEnds", "one\ntwo\r\tthree\n\n", R"("one\ntwo\r\tthree\n")"},
        JsonCase{"NoLineEnd", "no end", R"("no end")"},
        JsonCase{"ControlBytes",
                 "a\x01"
                 "b\x1f\b\f\x7f",
                 "\"a\\u0001b\\u001f\\b\\f\x7f\""},
        JsonCase{"Utf8StaysAsItIs", "h\xc3\xa9llo \xe2\x9c\x93 \xf0\x9d\x84\x9e",
                 "\"h\xc3\xa9llo \xe2\x9c\x93 \xf0\x9d\x84\x9e\""},
        // A host name is logged as the client sent it, which need not be UTF-8: a stray byte,
        // a cut sequence, an overlong form and a surrogate each become U+FFFD byte by byte.
        JsonCase{"NotUtf8", "\xff|\xe2\x9c|\xc0\xaf|\xed\xa0\x80",
                 R"("\ufffd|\ufffd\ufffd|\ufffd\ufffd|\ufffd\ufffd\ufffd")"}),
    [](const testing::TestParamInfo<JsonCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vantrel
