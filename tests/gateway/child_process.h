// ChildProcess: runs a program for an end-to-end test and collects its standard output by line.
// The child is killed (SIGKILL) and reaped when the object goes away. Thread-safe.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/thread.h"

namespace vantrel::testing {

struct ChildOptions {
  std::string path;               // the file to execute
  std::vector<std::string> argv;  // argv[0] is what the program sees as its own name
  std::string cwd;                // empty: the test's own
  // Variables to set (a value) or remove (nullopt), on top of the test's environment.
  std::vector<std::pair<std::string, std::optional<std::string>>> env;
  int maxFiles = 0;  // RLIMIT_NOFILE for the child when > 0
};

// Runs argv[0] (a path) with argv as given, in the test's own environment and folder.
inline ChildOptions Command(std::vector<std::string> argv) {
  ChildOptions o;
  o.path = argv.at(0);
  o.argv = std::move(argv);
  return o;
}

class ChildProcess {
 public:
  // Starts the program; nullptr (with a message in *why) when it cannot be started.
  static std::unique_ptr<ChildProcess> Start(const ChildOptions& opts, std::string* why);
  ~ChildProcess();

  pid_t Pid() const { return pid_; }
  // Complete lines written to standard output so far, without their "\n".
  std::vector<std::string> Lines();
  // Waits until at least n lines have come; false when `limit` passes or the output ends first.
  bool WaitForLines(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10));
  // Waits until a line satisfying pred has come; returns its index, or -1.
  int WaitForLine(const std::function<bool(const std::string&)>& pred,
                  std::chrono::milliseconds limit = std::chrono::seconds(10));
  // Waits for the child to exit; its exit status, or nullopt when it is still running (or was
  // killed by a signal).
  std::optional<int> WaitExit(std::chrono::milliseconds limit);
  // Live threads of the child.
  int ThreadCount() const;

 private:
  ChildProcess() = default;
  void ReadOutput(int fd);

  pid_t pid_ = -1;
  bool reaped_ = false;
  int status_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string partial_;
  std::vector<std::string> lines_;
  bool eof_ = false;
  Thread reader_;
};

}  // namespace vantrel::testing
