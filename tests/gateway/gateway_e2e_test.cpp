// The real vantrel program's start-up and accept loop: the port it takes and announces, the port
// file, and how it lives through running out of descriptors.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "base/fd.h"
#include "base/sockaddr.h"
#include "gateway/child_process.h"
#include "gateway/e2e_support.h"

namespace vantrel::testing {
namespace {

namespace fs = std::filesystem;

// Listens on 127.0.0.1:port the way the gateway does; invalid if taken. SO_REUSEADDR, like the
// gateway's own listener: the connections of an earlier test that the gateway closed wait out
// TIME_WAIT on the port, which keeps a plain bind off it for a minute but not the gateway. A
// listening socket still keeps every other listener off the port.
UniqueFd Occupy(int port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  int one = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  SockAddr a = SockAddr::Loopback4(uint16_t(port));
  if (::bind(fd.get(), a.Get(), a.Len()) != 0 || ::listen(fd.get(), 16) != 0) return UniqueFd();
  return fd;
}

bool PortFree(int port) { return Occupy(port).Valid(); }

class GatewayE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = MakeTempDir("vantrel-e2e");
    ASSERT_FALSE(dir_.empty());
    home_ = dir_ / "home";
    fs::create_directory(home_);
  }
  void TearDown() override {
    gateway_.reset();
    fs::remove_all(dir_);
  }

  // Starts the gateway with the private HOME unless opts says otherwise.
  void Start(ChildOptions opts = {}) {
    if (opts.path.empty()) opts.path = VANTREL_BIN;
    if (opts.argv.empty()) opts.argv = {opts.path};
    opts.env.insert(opts.env.begin(), {"HOME", home_.string()});
    std::string why;
    gateway_ = ChildProcess::Start(opts, &why);
    ASSERT_TRUE(gateway_) << why;
  }
  // True once the accept loop serves a client, which it starts only after the port file is
  // written. Logs one accept line and one negotiation line.
  bool PastStartUp(int port) {
    size_t before = gateway_->Lines().size();
    if (!Connect(port).Valid()) return false;
    return gateway_->WaitForLines(before + 2);
  }
  // Waits for the "Listening on" line; the port it names, or 0.
  int WaitListening() {
    static const std::regex kPattern("Listening on 127\\.0\\.0\\.1:(\\d+)");
    int i = gateway_->WaitForLine([](const std::string& l) { return l.starts_with("Listening"); });
    if (i < 0) return 0;
    std::smatch m;
    std::string line = gateway_->Lines()[size_t(i)];
    return std::regex_match(line, m, kPattern) ? std::stoi(m[1]) : -1;
  }

  fs::path dir_, home_;
  std::unique_ptr<ChildProcess> gateway_;
};

TEST_F(GatewayE2ETest, AnnouncesTheFirstPortAndRecordsIt) {
  if (!PortFree(18899)) GTEST_SKIP() << "port 18899 is in use on this machine";
  Start();
  ASSERT_EQ(WaitListening(), 18899);
  EXPECT_EQ(gateway_->Lines().front(), "Listening on 127.0.0.1:18899");

  // A client that leaves at once costs one accept line and one negotiation line.
  UniqueFd c = Connect(18899);
  ASSERT_TRUE(c.Valid());
  sockaddr_in local{};
  socklen_t len = sizeof local;
  ::getsockname(c.get(), reinterpret_cast<sockaddr*>(&local), &len);
  c.reset();
  ASSERT_TRUE(gateway_->WaitForLines(3));
  auto lines = gateway_->Lines();
  EXPECT_EQ(lines[1], "Accept connection from: 127.0.0.1:" + std::to_string(ntohs(local.sin_port)));
  EXPECT_EQ(lines[2], "Auth error: Reading header error: EOF");
  // ~/.config did not exist: it is made together with the folder inside it.
  EXPECT_EQ(ReadFile(home_ / ".config/Vantrel/proxyport"), "18899");
}

TEST_F(GatewayE2ETest, TakenPortIsLoggedOnceAndTheNextOneUsed) {
  UniqueFd taken = Occupy(18899);
  if (!taken.Valid() || !PortFree(18900)) GTEST_SKIP() << "ports 18899/18900 are in use";
  Start();
  ASSERT_EQ(WaitListening(), 18900);
  ASSERT_TRUE(PastStartUp(18900));
  auto lines = gateway_->Lines();
  lines.resize(2);
  EXPECT_EQ(lines,
            (std::vector<std::string>{
                "Failed on listening: listen tcp 127.0.0.1:18899: bind: Address already in use",
                "Listening on 127.0.0.1:18900"}));
  EXPECT_EQ(ReadFile(home_ / ".config/Vantrel/proxyport"), "18900");
}

TEST_F(GatewayE2ETest, OlderLongerPortFileIsReplacedWhole) {
  if (!PortFree(18899)) GTEST_SKIP() << "port 18899 is in use on this machine";
  fs::create_directories(home_ / ".config/Vantrel");
  std::ofstream(home_ / ".config/Vantrel/proxyport") << "1234567";
  Start();
  ASSERT_EQ(WaitListening(), 18899);
  ASSERT_TRUE(PastStartUp(18899));
  EXPECT_EQ(ReadFile(home_ / ".config/Vantrel/proxyport"), "18899");
}

TEST_F(GatewayE2ETest, WithoutHomeThePortFileSitsBesideTheProgram) {
  if (!PortFree(18899)) GTEST_SKIP() << "port 18899 is in use on this machine";
  // Started as "bin/vantrel" from dir_: the program's folder is dir_/bin.
  fs::create_directory(dir_ / "bin");
  fs::create_symlink(VANTREL_BIN, dir_ / "bin/vantrel");
  for (std::optional<std::string> home :
       {std::optional<std::string>(), std::optional<std::string>("")}) {
    SCOPED_TRACE(home ? "HOME empty" : "HOME unset");
    fs::remove(dir_ / "bin/proxyport");
    ChildOptions opts;
    opts.path = (dir_ / "bin/vantrel").string();
    opts.argv = {"bin/vantrel"};
    opts.cwd = dir_.string();
    opts.env.push_back({"HOME", home});  // comes after, so overrides, the private HOME
    Start(opts);
    ASSERT_EQ(WaitListening(), 18899);
    ASSERT_TRUE(PastStartUp(18899));
    EXPECT_EQ(ReadFile(dir_ / "bin/proxyport"), "18899");
    std::vector<std::string> made;
    for (const auto& e : fs::recursive_directory_iterator(dir_)) {
      made.push_back(e.path().lexically_relative(dir_).string());
    }
    std::sort(made.begin(), made.end());
    EXPECT_EQ(made, (std::vector<std::string>{"bin", "bin/proxyport", "bin/vantrel", "home"}));
    gateway_.reset();
  }
}

// Every port from 18899 to 65535 is taken inside a private network namespace (so that the
// machine's own ports are not touched): the gateway logs each failure, says so and exits with 1.
TEST_F(GatewayE2ETest, NoFreePortEndsTheProgram) {
  std::string why;
  auto probe = ChildProcess::Start(Command({"/usr/bin/unshare", "-n", "true"}), &why);
  if (!probe || probe->WaitExit(std::chrono::seconds(10)) != 0) {
    GTEST_SKIP() << "cannot make a network namespace here";
  }
  // A process may hold fewer descriptors than there are ports: the ports are shared out among
  // helper processes that hold them until the gateway has run.
  const char* script = R"(
import os, resource, signal, socket, subprocess, sys
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
per = hard - 100
helpers = []
for first in range(18899, 65536, per):
    r, w = os.pipe()
    pid = os.fork()
    if pid == 0:
        held = []
        for p in range(first, min(first + per, 65536)):
            s = socket.socket()
            s.bind(("127.0.0.1", p))
            s.listen(1)
            held.append(s)
        os.write(w, b"x")
        signal.pause()
    os.close(w)
    if os.read(r, 1) != b"x":
        sys.exit(100)
    helpers.append(pid)
code = subprocess.call([sys.argv[1]])
for pid in helpers:
    os.kill(pid, signal.SIGKILL)
sys.exit(code)
)";
  ChildOptions opts;
  opts.path = "/usr/bin/unshare";
  opts.argv = {"unshare", "-n", "python3", "-c", script, VANTREL_BIN};
  Start(opts);
  EXPECT_EQ(gateway_->WaitExit(std::chrono::seconds(120)), 1);
  const auto lines = gateway_->Lines();
  ASSERT_EQ(lines.size(), 65535u - 18899u + 2u);
  EXPECT_EQ(lines.front(),
            "Failed on listening: listen tcp 127.0.0.1:18899: bind: Address already in use");
  EXPECT_EQ(lines[lines.size() - 2],
            "Failed on listening: listen tcp 127.0.0.1:65535: bind: Address already in use");
  EXPECT_EQ(lines.back(), "No free port from 18899 to 65535");
}

// Out of descriptors, accept fails until a client leaves. The gateway logs each failure but
// waits between attempts (5 ms doubling to 1 s) instead of spinning, and serves again once
// descriptors are free.
TEST_F(GatewayE2ETest, AcceptBacksOffWhileOutOfDescriptors) {
  if (!PortFree(18899)) GTEST_SKIP() << "port 18899 is in use on this machine";
  ChildOptions opts;
  opts.maxFiles = 64;
  Start(opts);
  ASSERT_EQ(WaitListening(), 18899);
  auto isFailure = [](const std::string& l) {
    return l == "Accept connection failed: accept: Too many open files";
  };
  // One client first, while descriptors are plenty: the sanitizer runtime of a test build needs
  // a descriptor of its own the first time it checks a type, which it would not get below.
  {
    UniqueFd c = Connect(18899);
    ASSERT_EQ(::send(c.get(), "\x04\x01", 2, MSG_NOSIGNAL), 2);
    ASSERT_GE(gateway_->WaitForLine([](const std::string& l) { return l.starts_with("Auth"); }), 0);
  }
  std::vector<UniqueFd> silent;
  for (int i = 0; i < 100; ++i) {
    silent.push_back(Connect(18899));
    ASSERT_TRUE(silent.back().Valid());
  }
  const int first = gateway_->WaitForLine(isFailure);
  ASSERT_GE(first, 0) << "the gateway never ran out of descriptors";
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  auto lines = gateway_->Lines();
  const auto failures = std::count_if(lines.begin() + first, lines.end(), isFailure);
  // 5+10+...+640 ms: nine attempts fit in 1.5 s; a busy loop makes thousands.
  EXPECT_GE(failures, 3);
  EXPECT_LE(failures, 12);

  // Clients leave, descriptors come back, and a new client is served within the longest wait.
  silent.clear();
  UniqueFd c = Connect(18899);
  ASSERT_EQ(::send(c.get(), "\x05\x01\x00", 3, MSG_NOSIGNAL), 3);
  timeval tv{5, 0};
  ::setsockopt(c.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  char reply[2] = {};
  EXPECT_EQ(::recv(c.get(), reply, 2, MSG_WAITALL), 2);
  EXPECT_EQ(std::string(reply, 2), std::string("\x05\x00", 2));
}

}  // namespace
}  // namespace vantrel::testing
