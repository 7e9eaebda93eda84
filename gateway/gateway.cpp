#include "gateway/gateway.h"

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "base/log.h"

namespace vantrel {

std::string GetCurrentPath(std::string_view argv0) {
  std::string dir;
  size_t slash = argv0.rfind('/');
  if (slash == std::string_view::npos) {
    dir = ".";
  } else if (slash == 0) {
    dir = "/";
  } else {
    dir = std::string(argv0.substr(0, slash));
  }
  if (dir.front() != '/') {
    char cwd[PATH_MAX];
    if (::getcwd(cwd, sizeof cwd) == nullptr) return "./";
    dir = std::string(cwd) + "/" + dir;
  }
  std::string abs = std::filesystem::path(dir).lexically_normal().string();
  while (abs.size() > 1 && abs.back() == '/') abs.pop_back();
  std::replace(abs.begin(), abs.end(), '\\', '/');
  return abs;
}

bool PathExists(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) return true;
  return errno == EEXIST;
}

void MkDir(const std::string& path) {
  if (PathExists(path)) return;
  std::error_code ignored;  // the port file's open then fails, just as silently
  std::filesystem::create_directories(path, ignored);
}

std::string GetUserDataPath(std::string_view argv0) {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return GetCurrentPath(argv0);
  std::string path = std::string(home) + "/.config/Vantrel/";
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) MkDir(path);
  return path;
}

bool ListenOnFirstFreePort(int first, int last, std::unique_ptr<TcpListener>* out, int* port) {
  for (int p = first; p <= last; ++p) {
    ErrorPtr err = TcpListener::Listen(SockAddr::Loopback4(static_cast<uint16_t>(p)), out);
    if (!err) {
      *port = p;
      return true;
    }
    Logf("Failed on listening: %s\n", err->Text().c_str());
  }
  return false;
}

void WritePortFile(const std::string& path, int port) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!fd.Valid()) return;
  std::string digits = std::to_string(port);
  ssize_t ignored = ::write(fd.get(), digits.data(), digits.size());
  (void)ignored;
}

Gateway::Gateway(LoopGroup& loops, std::unique_ptr<TcpListener> listener, CarryOptions carry)
    : loops_(loops),
      listener_(std::move(listener)),
      acceptLoop_(loops.at(0)),
      via_(carry.exits.empty() ? nullptr
                               : std::make_unique<ViaPath>(
                                     &acceptLoop_,
                                     [&carry] {
                                       ViaSettings v;
                                       v.exits = carry.exits;
                                       v.tuning = carry.tuning;
                                       v.liveness = carry.liveness;
                                       v.policy = carry.viaPolicy;
                                       v.hop = carry.hop;
                                       return v;
                                     }())),
      carry_([&] {
        carry.path = via_.get();
        return std::move(carry);
      }()),
      resolver_(2),
      resume_(&acceptLoop_, [this] { acceptLoop_.Watch(listener_->Fd(), EPOLLIN, this); }),
      clients_(loops.size()) {
  // Accepting in a loop must never block it: a client that went away between the readiness and
  // the accept would otherwise stall every relay on this loop.
  ::fcntl(listener_->Fd(), F_SETFL, ::fcntl(listener_->Fd(), F_GETFL) | O_NONBLOCK);
}

Gateway::~Gateway() {
  acceptLoop_.RunInLoopAndWait([this] {
    acceptLoop_.Unwatch(listener_->Fd());
    resume_.Cancel();
  });
  for (size_t i = 0; i < loops_.size(); ++i) {
    loops_.at(i).RunInLoopAndWait([this, i] { clients_[i].StopAll(); });
    // A client removes itself from its set a turn or two later (a relay ends first). Until the
    // last has, a queued removal would reach a destroyed set, and the set must not destroy a
    // client off its loop.
    for (;;) {
      size_t left = 0;
      loops_.at(i).RunInLoopAndWait([&, i] { left = clients_[i].size(); });
      if (left == 0) break;
    }
  }
  acceptLoop_.RunInLoopAndWait([this] { via_.reset(); });
}

void Gateway::Start() {
  acceptLoop_.RunInLoopAndWait([this] {
    if (via_) via_->Start();
    acceptLoop_.Watch(listener_->Fd(), EPOLLIN, this);
  });
}

size_t Gateway::Clients() {
  size_t n = 0;
  for (size_t i = 0; i < loops_.size(); ++i) {
    loops_.at(i).RunInLoopAndWait([&, i] { n += clients_[i].size(); });
  }
  return n;
}

void Gateway::OnEvents(uint32_t) { AcceptSome(); }

void Gateway::AcceptSome() {
  // A bounded number per wake-up, so a flood of connections cannot starve the clients of this
  // loop; the listener stays readable and the rest come next turn.
  for (int i = 0; i < 64; ++i) {
    sockaddr_storage ss;
    socklen_t len = sizeof ss;
    int c = ::accept4(listener_->Fd(), reinterpret_cast<sockaddr*>(&ss), &len,
                      SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (c < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return;
      ErrorPtr err = Error::FromErrno("accept", errno);
      Logf("Accept connection failed: %s\n", err->Text().c_str());
      auto pause = backoff_.OnError(err);
      if (pause.count() > 0) {
        // Out of descriptors or memory: retrying at once would spin; wait, then listen again.
        acceptLoop_.Unwatch(listener_->Fd());
        resume_.ArmIn(pause);
        return;
      }
      continue;
    }
    backoff_.OnSuccess();
    UniqueFd fd(c);
    Logf("Accept connection from: %s\n",
         SockAddr(reinterpret_cast<sockaddr*>(&ss), len).ToString().c_str());
    const size_t idx = via_ ? 0 : nextLoop_++ % loops_.size();
    EventLoop* loop = &loops_.at(idx);
    loop->RunInLoop([this, loop, idx, fd = std::make_shared<UniqueFd>(std::move(fd))] {
      auto client = std::make_shared<Client>(
          loop, std::move(*fd), &resolver_, [this, idx](Client* c) { clients_[idx].Remove(c); },
          kNegotiationTimeout, carry_);
      clients_[idx].Add(client);
      client->Start();
    });
  }
}

}  // namespace vantrel
