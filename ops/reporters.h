// The stats views that run beside the loops: a CSV file appended to every interval, an HTTP
// endpoint serving the Prometheus text, and the report a person asks for with SIGUSR1.
//
// Each reporter owns one thread and reads the loops only through TakeSample (which waits for each
// loop), so none may be made or destroyed on a loop thread of its group. Destroying one stops its
// thread and waits for it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/event_loop.h"
#include "base/thread.h"

namespace httplib {
class Server;
}

namespace vantrel {

class SignalWatcher;
class StatsFile;
class MetricsServer;

// What both programs run beside their loops, as their options ask: the stats file, the metrics
// endpoint (logged as "Metrics on http://HOST:PORT/metrics"), and a signal watcher that writes the report to standard error on SIGUSR1 and, when
// onStop is given, calls it on SIGINT and SIGTERM (on the watcher's thread). Members end in
// reverse order: the watcher first.
struct Reporters {
  std::unique_ptr<StatsFile> file;
  std::unique_ptr<MetricsServer> metrics;
  std::unique_ptr<SignalWatcher> signals;
  Reporters();
  ~Reporters();
  Reporters(Reporters&&) noexcept;
  Reporters& operator=(Reporters&&) noexcept;
};
// What the reporters are asked for.
struct ReportSettings {
  uint32_t statsIntervalSeconds = 0;  // 0: no stats file
  std::string statsFile;              // where the CSV rows go
  std::string metrics;                // "host:port" of the metrics endpoint; empty: none
};
ErrorPtr StartReporters(LoopGroup& loops, const ReportSettings& settings,
                        std::function<void(int signo)> onStop, Reporters* out);

// Writes the report lines (ops/stats.h) to `fd`, each line whole in one write.
void WriteReport(LoopGroup& loops, int fd);

class StatsFile {
 public:
  // Appends one CSV row to `path` every `interval`, the header first when the file is new or
  // empty. The file is opened (created with mode 0644) before this returns, so a path that
  // cannot be written is an error here. The first row is written after one interval.
  static ErrorPtr Start(LoopGroup& loops, const std::string& path,
                        std::chrono::milliseconds interval, std::unique_ptr<StatsFile>* out);
  ~StatsFile();

 private:
  StatsFile(LoopGroup& loops, int fd, std::chrono::milliseconds interval);
  void Run();

  LoopGroup& loops_;
  const int fd_;
  const std::chrono::milliseconds interval_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  Thread thread_;
};

class MetricsServer {
 public:
  // Serves GET /metrics on `hostport`. An empty host ("" in ":9100") means 127.0.0.1: the
  // counters are shown to the loopback unless another address is named. Binds before returning.
  static ErrorPtr Start(LoopGroup& loops, std::string_view hostport,
                        std::unique_ptr<MetricsServer>* out);
  ~MetricsServer();
  uint16_t Port() const { return port_; }
  const std::string& Host() const { return host_; }

 private:
  explicit MetricsServer(LoopGroup& loops);

  LoopGroup& loops_;
  std::unique_ptr<httplib::Server> server_;
  uint16_t port_ = 0;
  std::string host_;
  Thread thread_;
};

}  // namespace vantrel
