/*
 * Forks and executes a program in a process group of its own, with its standard output going into
 * a pipe. A reader thread cuts that output into lines under mu_ and signals cv_, where the line
 * waits sleep until they are satisfied, the output ends or time runs out. Exit is tracked apart
 * from output: WaitExit polls for it and sets reaped_, which tells the destructor whether a wait
 * is still due.
 */
#include "gateway/child_process.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <thread>

extern char** environ;

namespace vantrel::testing {

std::unique_ptr<ChildProcess> ChildProcess::Start(const ChildOptions& opts, std::string* why) {
  // Everything the child needs is built before fork: after it only system calls are made.
  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    size_t eq = kv.find('=');
    // Splits at the first '=', so "A=b=c" gives A the value "b=c".
    if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& [k, v] : opts.env) {
    if (v) {
      env[k] = *v;
    } else {
      env.erase(k);
    }
  }
  std::vector<std::string> envStrings;
  for (const auto& [k, v] : env) envStrings.push_back(k + "=" + v);
  // These pointers reach into envStrings and args, so neither may change from here until execve.
  std::vector<char*> envp, argv;
  for (auto& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = opts.argv;
  for (auto& s : args) argv.push_back(s.data());
  argv.push_back(nullptr);

  int out[2];
  // Close-on-exec drops both pipe ends at execve, while the copy dup2 puts on descriptor 1 stays
  // open.
  if (::pipe2(out, O_CLOEXEC) != 0) {
    *why = std::string("pipe: ") + std::strerror(errno);
    return nullptr;
  }
  pid_t pid = ::fork();
  if (pid < 0) {
    *why = std::string("fork: ") + std::strerror(errno);
    ::close(out[0]);
    ::close(out[1]);
    return nullptr;
  }
  if (pid == 0) {
    ::setpgid(0, 0);  // its own group, so that the kill reaches whatever it starts too
    ::dup2(out[1], 1);
    // Start has already succeeded in the parent by now, so a failed setup shows only as exit
    // status 126, and a failed execve as 127.
    if (!opts.cwd.empty() && ::chdir(opts.cwd.c_str()) != 0) ::_exit(126);
    if (opts.maxFiles > 0) {
      rlimit rl{rlim_t(opts.maxFiles), rlim_t(opts.maxFiles)};
      if (::setrlimit(RLIMIT_NOFILE, &rl) != 0) ::_exit(126);
    }
    ::execve(opts.path.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  ::setpgid(pid, pid);  // as in the child: whichever runs first
  ::close(out[1]);
  std::unique_ptr<ChildProcess> child(new ChildProcess());
  child->pid_ = pid;
  int fd = out[0];
  // The thread owns fd and closes it; the bare pointer stays valid because the destructor joins
  // the thread.
  child->reader_ = Thread(kConnThreadStack, [c = child.get(), fd] { c->ReadOutput(fd); });
  return child;
}

ChildProcess::~ChildProcess() {
  if (!reaped_) {
    ::kill(-pid_, SIGKILL);
    ::waitpid(pid_, &status_, 0);
  } else {
    ::kill(-pid_, SIGKILL);  // anything it left behind
  }
  reader_.join();  // the pipe ends with the child (and any child it left behind)
}

void ChildProcess::ReadOutput(int fd) {
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    std::lock_guard lock(mu_);
    // A read error counts as the end too; a last line without "\n" stays in partial_ and is never
    // reported.
    if (n <= 0) {
      eof_ = true;
      cv_.notify_all();
      break;
    }
    partial_.append(buf, size_t(n));
    size_t start = 0;
    // With "ab\ncd\nef" this stores "ab" and "cd" and leaves start at 6, so the erase keeps "ef"
    // for the next read.
    for (size_t nl; (nl = partial_.find('\n', start)) != std::string::npos; start = nl + 1) {
      lines_.push_back(partial_.substr(start, nl - start));
    }
    partial_.erase(0, start);
    cv_.notify_all();
  }
  ::close(fd);
}

std::vector<std::string> ChildProcess::Lines() {
  std::lock_guard lock(mu_);
  return lines_;
}

bool ChildProcess::WaitForLines(size_t n, std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, limit, [&] { return lines_.size() >= n || eof_; });
  return lines_.size() >= n;
}

int ChildProcess::WaitForLine(const std::function<bool(const std::string&)>& pred,
                              std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  // Kept across wake-ups, so each line is tested once. pred runs with mu_ held and must not call
  // Lines() or the line waits.
  size_t seen = 0;
  int found = -1;
  cv_.wait_for(lock, limit, [&] {
    for (; seen < lines_.size(); ++seen) {
      if (pred(lines_[seen])) {
        found = int(seen);
        return true;
      }
    }
    return eof_;
  });
  return found;
}

std::optional<int> ChildProcess::WaitExit(std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!reaped_) {
    // Polled before the time check, so a zero limit still looks once.
    pid_t r = ::waitpid(pid_, &status_, WNOHANG);
    if (r == pid_) {
      reaped_ = true;
      break;
    }
    if (std::chrono::steady_clock::now() >= end) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (WIFEXITED(status_)) return WEXITSTATUS(status_);
  return std::nullopt;
}

int ChildProcess::ThreadCount() const {
  std::string dir = "/proc/" + std::to_string(pid_) + "/task";
  DIR* d = ::opendir(dir.c_str());
  if (!d) return -1;
  int n = 0;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] != '.') ++n;
  }
  ::closedir(d);
  return n;
}

}  // namespace vantrel::testing
