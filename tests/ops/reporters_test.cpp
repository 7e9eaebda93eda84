// The metrics endpoint's address rules and the stats file's header, on a loop group of one.
#include "ops/reporters.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/tcp_conn.h"

namespace vantrel {
namespace {

TEST(MetricsServerTest, ServesTheLoopbackUnlessAnotherAddressIsNamed) {
  LoopGroup loops(1);
  std::unique_ptr<MetricsServer> m;
  // Port 0 lets the kernel pick a free port, so the test dials whatever Port() reports; the empty
  // host must come back as 127.0.0.1.
  ASSERT_EQ(MetricsServer::Start(loops, ":0", &m), nullptr);
  EXPECT_EQ(m->Host(), "127.0.0.1");
  std::shared_ptr<TcpConn> c;
  ASSERT_EQ(DialTcp("127.0.0.1:" + std::to_string(m->Port()), &c), nullptr);
  const std::string get = "GET /metrics HTTP/1.0\r\n\r\n";
  c->Write({reinterpret_cast<const uint8_t*>(get.data()), get.size()});
  std::string reply;
  uint8_t buf[4096];
  // The reply may arrive in pieces, so it is gathered until a read gives an error or zero bytes.
  for (;;) {
    IoResult r = c->Read(buf);
    if (r.err || r.n == 0) break;
    reply.append(reinterpret_cast<char*>(buf), r.n);
  }
  EXPECT_NE(reply.find("200 OK"), std::string::npos) << reply;
  // The leading newline pins the name to the start of a line, so a "# TYPE" line naming the same
  // metric cannot match.
  EXPECT_NE(reply.find("\nvantrel_bytes_sent_total "), std::string::npos) << reply;
  EXPECT_NE(reply.find("\nvantrel_curr_estab "), std::string::npos) << reply;

  // In turn: no colon, a port above 65535, a port that is not a number, and a documentation
  // address this host should not own, so binding fails.
  for (const char* bad : {"9100", "127.0.0.1:99999", "127.0.0.1:http", "203.0.113.1:9100"}) {
    std::unique_ptr<MetricsServer> none;
    EXPECT_NE(MetricsServer::Start(loops, bad, &none), nullptr) << bad;
    EXPECT_EQ(none, nullptr);
  }
}

TEST(StatsFileTest, WritesTheHeaderOnceAndARowPerInterval) {
  // mkdtemp overwrites the X's in place, hence a writable array.
  char dir[] = "/tmp/vantrel-stats-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string path = std::string(dir) + "/stats.csv";
  LoopGroup loops(1);
  for (int run = 0; run < 2; ++run) {  // the second appends to the first's file
    std::unique_ptr<StatsFile> f;
    ASSERT_EQ(StatsFile::Start(loops, path, std::chrono::milliseconds(40), &f), nullptr);
    // 300 ms at a 40 ms interval allows about seven rows a run; the check below asks for only a
    // header and four rows over both runs, leaving slack for a slow machine.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_GE(lines.size(), 5u);
  EXPECT_EQ(lines[0].rfind("Unix,BytesSent,", 0), 0u);
  const auto columns = [](const std::string& l) { return std::count(l.begin(), l.end(), ','); };
  for (size_t i = 1; i < lines.size(); ++i) {
    EXPECT_NE(lines[i], lines[0]) << "header again at line " << i;
    EXPECT_EQ(columns(lines[i]), columns(lines[0])) << lines[i];
  }
  std::unique_ptr<StatsFile> none;
  EXPECT_NE(StatsFile::Start(loops, std::string(dir) + "/no/such/dir/x.csv",
                             std::chrono::milliseconds(40), &none),
            nullptr);
  // rmdir removes only an empty directory, so the file goes first.
  std::remove(path.c_str());
  rmdir(dir);
}

}  // namespace
}  // namespace vantrel
