/*
 * Finds the gateway a loopback port and a folder to record it in, then serves clients for as long
 * as the process lives. AcceptLoop hands each accepted connection to a thread owned by
 * ClientThreads. That thread's entry moves from running_ to finished_ when its function ends, and
 * is joined after a later accept. The accept loop and the client threads share both lists, so mu_
 * is held for each access to them.
 */
#include "socks5/gateway.h"

#include <fcntl.h>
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
  // dir has at least one character on each path above, so front() is valid. A relative folder is
  // joined to the working folder: "./gw" started in /home/u gives "/home/u/.", which normalizes to
  // "/home/u/" and loses its slash in the loop below.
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
  // p is an int because last may be 65535: a uint16_t counter would wrap to 0 and the loop would
  // not end.
  for (int p = first; p <= last; ++p) {
    ErrorPtr err = TcpListener::Listen(SockAddr::Loopback4(static_cast<uint16_t>(p)), out);
    if (!err) {
      *port = p;
      return true;
    }
    Logf("Failed on listening: %s\n", err->text().c_str());
  }
  return false;
}

void WritePortFile(const std::string& path, int port) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!fd.valid()) return;
  std::string digits = std::to_string(port);
  ssize_t ignored = ::write(fd.get(), digits.data(), digits.size());
  (void)ignored;
}

std::chrono::milliseconds AcceptBackoff::OnError(const ErrorPtr& err) {
  using std::chrono::milliseconds;
  switch (err ? err->errnum() : 0) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
      // Failures in a row wait 5, 10, 20 and so on up to 640 ms, then 1000, because min caps the
      // doubled 1280.
      delay_ = delay_.count() == 0 ? milliseconds(5) : std::min(delay_ * 2, milliseconds(1000));
      return delay_;
    default:
      delay_ = milliseconds(0);
      return delay_;
  }
}

bool ClientThreads::Start(std::function<void()> fn) {
  // Held until the new Thread is stored in *it. A client that ends at once blocks on its own lock
  // below, so it cannot move the entry while it is still being assigned.
  std::lock_guard lock(mu_);
  auto it = running_.emplace(running_.end());
  *it = Thread(kConnThreadStack, [this, it, fn = std::move(fn)]() mutable {
    fn();
    fn = nullptr;  // drop what fn holds (the client connection) before the thread is reaped
    std::lock_guard lock(mu_);
    finished_.splice(finished_.end(), running_, it);
  });
  if (!it->joinable()) {
    running_.erase(it);
    return false;
  }
  return true;
}

void ClientThreads::Reap() {
  // Each of these has left its function already or is about to, so the joins in done's
  // destructor wait for no client.
  std::list<Thread> done;
  // Declared after done, so it is released before done's joins run and they do not hold up other
  // users of mu_.
  std::lock_guard lock(mu_);
  done.swap(finished_);
}

size_t ClientThreads::Running() {
  std::lock_guard lock(mu_);
  return running_.size();
}

// Client threads keep a reference to dial, so it must outlive them all.
void AcceptLoop(TcpListener& listener, const Dialer& dial) {
  ClientThreads clients;
  AcceptBackoff backoff;
  for (;;) {
    std::shared_ptr<TcpConn> conn;
    if (ErrorPtr err = listener.Accept(&conn)) {
      Logf("Accept connection failed: %s\n", err->text().c_str());
      std::this_thread::sleep_for(backoff.OnError(err));
      continue;
    }
    backoff.OnSuccess();
    Logf("Accept connection from: %s\n", conn->RemoteAddr().ToString().c_str());
    clients.Reap();
    // When no thread can be started the connection is dropped with fn, which closes it.
    clients.Start([conn = std::move(conn), &dial]() mutable { process(std::move(conn), dial); });
  }
}

}  // namespace vantrel
