// The real vantrel program between real clients (curl, a standard-library Python client, raw
// sockets) and a KCP echo peer: bytes come back intact, clients do not hold each other up, and
// every client's threads are gone once it has left, also one that resets while its upload is
// stuck.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <regex>

#include "base/fd.h"
#include "base/sockaddr.h"
#include "gateway/child_process.h"
#include "gateway/e2e_support.h"
#include "gateway/fakes.h"

namespace vantrel::testing {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::seconds;

// The port in a line ending in "127.0.0.1:<port>", or 0.
int PortOf(const std::string& line) {
  static const std::regex kPattern(".*127\\.0\\.0\\.1:(\\d+)$");
  std::smatch m;
  return std::regex_match(line, m, kPattern) ? std::stoi(m[1]) : 0;
}

size_t Count(const std::vector<std::string>& lines, const std::string& line) {
  return size_t(std::count(lines.begin(), lines.end(), line));
}

class RelayE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = MakeTempDir("vantrel-relay");
    ASSERT_FALSE(dir_.empty());
    peer_ = Spawn(Command({KCP_ECHO_PEER_BIN}));
    ASSERT_TRUE(peer_->WaitForLines(1));
    peerPort_ = PortOf(peer_->Lines()[0]);
    ASSERT_GT(peerPort_, 0);

    ChildOptions gw = Command({VANTREL_BIN});
    gw.env = {{"HOME", dir_.string()}};
    gateway_ = Spawn(gw);
    // Any free port will do here (another gateway may hold 18899).
    const int at =
        gateway_->WaitForLine([](const std::string& l) { return l.starts_with("List"); });
    ASSERT_GE(at, 0);
    port_ = PortOf(gateway_->Lines()[size_t(at)]);
    ASSERT_GT(port_, 0);
    threadsAtStart_ = gateway_->ThreadCount();
  }
  void TearDown() override {
    gateway_.reset();
    peer_.reset();
    fs::remove_all(dir_);
  }

  std::unique_ptr<ChildProcess> Spawn(const ChildOptions& opts) {
    std::string why;
    auto child = ChildProcess::Start(opts, &why);
    EXPECT_TRUE(child) << why;
    return child;
  }
  // Runs a program to its end; its exit status (nullopt when it did not end within `limit`).
  std::optional<int> Run(std::vector<std::string> argv, std::vector<std::string>* out,
                         seconds limit = seconds(120)) {
    auto child = Spawn(Command(std::move(argv)));
    if (!child) return std::nullopt;
    auto status = child->WaitExit(limit);
    child->WaitForLines(size_t(-1), milliseconds(200));  // the rest of its output
    if (out) *out = child->Lines();
    return status;
  }
  std::optional<int> RunPython(std::vector<std::string> args, std::vector<std::string>* out) {
    args.insert(args.begin(),
                {"/usr/bin/python3", TESTS_DIR "/gateway/socks5_client.py", std::to_string(port_)});
    return Run(std::move(args), out);
  }
  // Waits until the gateway has logged `line` n times.
  bool WaitForCount(const std::string& line, size_t n, milliseconds limit = seconds(10)) {
    return WaitUntil([&] { return Count(gateway_->Lines(), line) >= n; }, limit);
  }
  bool WaitForThreadsAtStart(milliseconds limit) {
    return WaitUntil([&] { return gateway_->ThreadCount() == threadsAtStart_; }, limit);
  }

  fs::path dir_;
  std::unique_ptr<ChildProcess> peer_, gateway_;
  int peerPort_ = 0, port_ = 0, threadsAtStart_ = 0;
};

const std::string kUDPClosed = "UDP connection closed";
const std::string kTCPClosed = "TCP connection closed";

TEST_F(RelayE2ETest, CurlGetsItsBytesBackIntact) {
  auto httpPeer = Spawn(Command({KCP_ECHO_PEER_BIN, "--http"}));
  ASSERT_TRUE(httpPeer->WaitForLines(1));
  const std::string target = "localhost:" + std::to_string(PortOf(httpPeer->Lines()[0]));
  const std::string proxy = "127.0.0.1:" + std::to_string(port_);

  std::string body(3 << 19, '\0');  // 1.5 MiB
  std::mt19937 rng(7);
  for (char& c : body) c = char(rng());
  std::ofstream(dir_ / "up.bin", std::ios::binary) << body;

  std::vector<std::string> out;
  ASSERT_EQ(Run({"/usr/bin/curl", "-sS", "--max-time", "60", "--socks5-hostname", proxy,
                 "--data-binary", "@" + (dir_ / "up.bin").string(), "-o",
                 (dir_ / "down.bin").string(), "http://" + target + "/"},
                &out),
            0);
  EXPECT_TRUE(ReadFile(dir_ / "down.bin") == body) << "1.5 MiB did not come back intact";
  ASSERT_EQ(Run({"/usr/bin/curl", "-sS", "--max-time", "60", "--socks5-hostname", proxy,
                 "http://" + target + "/hello"},
                &out),
            0);
  EXPECT_EQ(out, std::vector<std::string>{"GET /hello HTTP/1.1"});

  // Each curl run: accepted, connected by name, then the two closing lines in this order.
  ASSERT_TRUE(WaitForCount(kTCPClosed, 2));
  std::vector<std::string> lines = gateway_->Lines();
  lines.erase(std::remove_if(lines.begin(), lines.end(),
                             [](const std::string& l) {
                               return l.starts_with("Accept connection from: 127.0.0.1:") ||
                                      l.starts_with("Failed on listening: ");
                             }),
              lines.end());
  const std::string connected = "Connected to: " + target + " (UDP)";
  EXPECT_EQ(lines,
            (std::vector<std::string>{"Listening on 127.0.0.1:" + std::to_string(port_), connected,
                                      kUDPClosed, kTCPClosed, connected, kUDPClosed, kTCPClosed}));
}

TEST_F(RelayE2ETest, SeveralPythonClientsAtOnceBesideASilentOne) {
  // A client that connects and says nothing, and one that stops after its greeting: neither
  // holds up the others.
  UniqueFd silent = Connect(port_);
  UniqueFd greeted = Connect(port_);
  ASSERT_TRUE(silent.Valid());
  ASSERT_TRUE(greeted.Valid());
  ASSERT_EQ(::send(greeted.get(), "\x05\x01\x00", 3, MSG_NOSIGNAL), 3);

  std::vector<std::string> out;
  ASSERT_EQ(RunPython({"localhost", std::to_string(peerPort_), "--clients", "4"}, &out), 0)
      << (out.empty() ? "" : out.back());
  EXPECT_EQ(out, std::vector<std::string>{"ok 4"});
  ASSERT_EQ(RunPython({"127.0.0.1", std::to_string(peerPort_), "--ipv4", "--clients", "2",
                       "--bytes", std::to_string(3 << 20)},
                      &out),
            0);
  EXPECT_EQ(out, std::vector<std::string>{"ok 2"});

  ASSERT_TRUE(WaitForCount(kTCPClosed, 6));
  const auto lines = gateway_->Lines();
  const std::string peer = std::to_string(peerPort_);
  EXPECT_EQ(Count(lines, "Connected to: localhost:" + peer + " (UDP)"), 4u);
  EXPECT_EQ(Count(lines, "Connected to: 127.0.0.1:" + peer + " (UDP)"), 2u);
  EXPECT_EQ(Count(lines, kUDPClosed), 6u);
}

TEST_F(RelayE2ETest, TwoHundredClientsComeAndGoAndTheirThreadsWithThem) {
  std::vector<std::string> out;
  ASSERT_EQ(RunPython({"localhost", std::to_string(peerPort_), "--clients", "20", "--rounds", "10",
                       "--bytes", "4096"},
                      &out),
            0)
      << (out.empty() ? "" : out.back());
  ASSERT_TRUE(WaitForCount(kTCPClosed, 200));
  EXPECT_TRUE(WaitForThreadsAtStart(seconds(5)))
      << gateway_->ThreadCount() << " threads, " << threadsAtStart_ << " at start";
}

// Nothing answers at the target's UDP port, so the client's upload fills the session's window
// and the relay's upstream copy waits inside the session's Write. A client that then aborts
// (a reset) must still end its relay, session and threads at once.
TEST_F(RelayE2ETest, StuckUploadEndsWhenTheClientResets) {
  UniqueFd deaf(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));  // bound, never read
  SockAddr deafAddr = SockAddr::Loopback4(0);
  ASSERT_EQ(::bind(deaf.get(), deafAddr.Get(), deafAddr.Len()), 0);
  *deafAddr.MutableLen() = sizeof(sockaddr_storage);
  ::getsockname(deaf.get(), deafAddr.Get(), deafAddr.MutableLen());
  const uint16_t deafPort = deafAddr.Port();

  UniqueFd c = Connect(port_);
  ASSERT_TRUE(c.Valid());
  const uint8_t req[] = {
      5, 1, 0, 5, 1, 0, 1, 127, 0, 0, 1, uint8_t(deafPort >> 8), uint8_t(deafPort)};
  ASSERT_EQ(::send(c.get(), req, sizeof req, MSG_NOSIGNAL), ssize_t(sizeof req));
  uint8_t reply[12];
  ASSERT_EQ(::recv(c.get(), reply, sizeof reply, MSG_WAITALL), ssize_t(sizeof reply));

  // Upload until nothing more is taken for half a second.
  ::fcntl(c.get(), F_SETFL, O_NONBLOCK);
  std::vector<char> chunk(1 << 16, 'u');
  size_t sent = 0;
  for (;;) {
    ssize_t n = ::send(c.get(), chunk.data(), chunk.size(), MSG_NOSIGNAL);
    if (n > 0) {
      sent += size_t(n);
      ASSERT_LT(sent, size_t(256) << 20) << "the upload never got stuck";
      continue;
    }
    pollfd p{c.get(), POLLOUT, 0};
    if (::poll(&p, 1, 500) == 0) break;
  }
  const std::string connected = "Connected to: 127.0.0.1:" + std::to_string(deafPort) + " (UDP)";
  ASSERT_EQ(gateway_->Lines().back(), connected) << "the relay ended before the reset";

  linger lg{1, 0};
  ::setsockopt(c.get(), SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
  c.reset();
  EXPECT_TRUE(WaitForCount(kTCPClosed, 1, seconds(1))) << "not cleaned up within a second";
  const auto lines = gateway_->Lines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(std::vector<std::string>(lines.end() - 2, lines.end()),
            (std::vector<std::string>{kUDPClosed, kTCPClosed}));
  EXPECT_TRUE(WaitForThreadsAtStart(seconds(1)))
      << gateway_->ThreadCount() << " threads, " << threadsAtStart_ << " at start";
}

}  // namespace
}  // namespace vantrel::testing
