#include "base/log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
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

}  // namespace
}  // namespace vantrel
