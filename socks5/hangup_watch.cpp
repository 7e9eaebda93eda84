#include "socks5/hangup_watch.h"

#include <sys/epoll.h>

#include <cerrno>

namespace vantrel {

HangupWatch& HangupWatch::Get() {
  // Never destroyed: its thread waits for ever, and sessions outlive static destruction anyway.
  static HangupWatch* const watch = new HangupWatch();
  return *watch;
}

HangupWatch::HangupWatch() : ep_(::epoll_create1(EPOLL_CLOEXEC)) {
  if (ep_.valid()) thread_ = Thread(kConnThreadStack, [this] { Run(); });
}

uint64_t HangupWatch::Add(int fd, Signal* gone) {
  if (!thread_.joinable()) return 0;
  std::lock_guard lock(mu_);
  uint64_t handle = next_++;
  // No EPOLLIN/EPOLLRDHUP: data and a half-close are the copy's business. One shot, so a socket
  // that stays in error does not spin this thread until its relay removes it.
  epoll_event ev{};
  ev.events = EPOLLERR | EPOLLHUP | EPOLLONESHOT;
  ev.data.u64 = handle;
  if (::epoll_ctl(ep_.get(), EPOLL_CTL_ADD, fd, &ev) != 0) return 0;
  watched_.emplace(handle, gone);
  return handle;
}

void HangupWatch::Remove(int fd, uint64_t handle) {
  if (handle == 0) return;
  std::lock_guard lock(mu_);
  ::epoll_ctl(ep_.get(), EPOLL_CTL_DEL, fd, nullptr);
  watched_.erase(handle);
}

void HangupWatch::Run() {
  epoll_event events[64];
  for (;;) {
    int n = ::epoll_wait(ep_.get(), events, 64, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    std::lock_guard lock(mu_);
    for (int i = 0; i < n; ++i) {
      // Handles are never reused, so an event for a socket removed (and its number reused) since
      // epoll_wait returned finds nothing here.
      auto it = watched_.find(events[i].data.u64);
      if (it != watched_.end()) it->second->Notify();
    }
  }
}

}  // namespace vantrel
