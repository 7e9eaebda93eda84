#include "ops/signal_watcher.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace vantrel {
namespace {

std::atomic<int> gWriteFd{-1};

void OnSignal(int signo) {
  int saved = errno;  // the interrupted code may be about to read errno
  int fd = gWriteFd.load();
  if (fd >= 0) {
    char b = static_cast<char>(signo);
    // Non-blocking: when the pipe is full a stop is already pending, so dropping is fine.
    (void)!::write(fd, &b, 1);
  }
  errno = saved;
}

// Written by the destructor to end the watcher; no signal has number 0.
constexpr char kQuit = 0;

}  // namespace

ErrorPtr SignalWatcher::Start(std::vector<int> signals, std::function<void(int)> onSignal,
                              std::unique_ptr<SignalWatcher>* out) {
  if (gWriteFd.load() >= 0) return Error::New("signals already watched");
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Error::FromErrno("pipe2", errno);
  std::unique_ptr<SignalWatcher> s(new SignalWatcher);
  s->readEnd_.reset(fds[0]);
  s->writeEnd_.reset(fds[1]);
  ::fcntl(fds[1], F_SETFL, O_NONBLOCK);
  s->onSignal_ = std::move(onSignal);
  gWriteFd.store(fds[1]);
  s->signals_ = std::move(signals);
  s->old_.resize(s->signals_.size());
  for (size_t i = 0; i < s->signals_.size(); ++i) {
    struct sigaction sa {};
    sa.sa_handler = OnSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    ::sigaction(s->signals_[i], &sa, &s->old_[i]);
  }
  SignalWatcher* raw = s.get();
  s->watcher_ = Thread(64 * 1024, [raw] { raw->Watch(); });
  if (!s->watcher_.joinable()) return Error::New("cannot start the signal watcher thread");
  *out = std::move(s);
  return nullptr;
}

void SignalWatcher::Watch() {
  for (;;) {
    char b;
    ssize_t n = ::read(readEnd_.get(), &b, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || b == kQuit) return;
    onSignal_(static_cast<unsigned char>(b));
  }
}

SignalWatcher::~SignalWatcher() {
  for (size_t i = 0; i < signals_.size(); ++i) ::sigaction(signals_[i], &old_[i], nullptr);
  gWriteFd.store(-1);
  if (watcher_.joinable()) {
    // Blocking write of the quit byte: the watcher is reading, so the pipe drains.
    ::fcntl(writeEnd_.get(), F_SETFL, 0);
    char b = kQuit;
    while (::write(writeEnd_.get(), &b, 1) < 0 && errno == EINTR) {
    }
    watcher_.join();
  }
}

}  // namespace vantrel
