/*
 * Starts and runs the outputs that show the loops' figures: CSV rows on a timer, an HTTP page, and
 * a report on standard error when a signal asks for it. StartReporters brings up what the settings
 * name; after that each output works on a thread other than the loops', takes a fresh sample
 * through TakeSample and passes it to a formatter of ops/stats. They hold only a reference or
 * pointer to the LoopGroup, so the group must outlive them.
 */
#include "ops/reporters.h"

#include <fcntl.h>
#include <httplib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/log.h"
#include "base/sockaddr.h"
#include "ops/signal_watcher.h"
#include "ops/stats.h"

namespace vantrel {
namespace {

// Goes on after a short write and retries one interrupted by a signal; any other error, or a write
// of zero bytes, gives up with the rest unwritten.
bool WriteAll(int fd, std::string_view s) {
  while (!s.empty()) {
    const ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    s.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

// Defined here because the header only forward-declares SignalWatcher, and destroying a unique_ptr
// to it needs the complete type.
Reporters::Reporters() = default;
Reporters::~Reporters() = default;
Reporters::Reporters(Reporters&&) noexcept = default;
Reporters& Reporters::operator=(Reporters&&) noexcept = default;

ErrorPtr StartReporters(LoopGroup& loops, const ReportSettings& settings,
                        std::function<void(int)> onStop, Reporters* out) {
  // Built in a local: when a later step fails, the return destroys and so stops whatever had
  // started, and *out stays as it was.
  Reporters r;
  if (settings.statsIntervalSeconds > 0) {
    if (ErrorPtr err = StatsFile::Start(loops, settings.statsFile,
                                        std::chrono::seconds(settings.statsIntervalSeconds), &r.file)) {
      return err;
    }
  }
  if (!settings.metrics.empty()) {
    if (ErrorPtr err = MetricsServer::Start(loops, settings.metrics, &r.metrics)) return err;
    const bool v6 = r.metrics->Host().find(':') != std::string::npos;
    Logf("Metrics on http://%s%s%s:%u/metrics\n", v6 ? "[" : "", r.metrics->Host().c_str(),
         v6 ? "]" : "", r.metrics->Port());
  }
  std::vector<int> signals = {SIGUSR1};
  // Tested before onStop is moved into the callback below. Without it SIGINT and SIGTERM keep the
  // action they had.
  if (onStop) signals.insert(signals.end(), {SIGINT, SIGTERM});
  LoopGroup* group = &loops;
  if (ErrorPtr err = SignalWatcher::Start(
          signals,
          [group, onStop = std::move(onStop)](int signo) {
            if (signo == SIGUSR1) {
              WriteReport(*group, 2);
            } else {
              onStop(signo);
            }
          },
          &r.signals)) {
    return err;
  }
  *out = std::move(r);
  return nullptr;
}

void WriteReport(LoopGroup& loops, int fd) {
  for (const std::string& line : ReportLines(TakeSample(loops))) WriteAll(fd, line + "\n");
}

ErrorPtr StatsFile::Start(LoopGroup& loops, const std::string& path,
                          std::chrono::milliseconds interval, std::unique_ptr<StatsFile>* out) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0)
    return Error::New("stats file " + path + ": " + Error::FromErrno("open", errno)->Text());
  struct stat st {};
  if (::fstat(fd, &st) == 0 && st.st_size == 0) WriteAll(fd, CsvHeader());
  std::unique_ptr<StatsFile> f(new StatsFile(loops, fd, interval));
  StatsFile* raw = f.get();
  // Started last, once the fields Run reads are set. The raw pointer stays good because moving the
  // unique_ptr does not move the object.
  f->thread_ = Thread(256 * 1024, [raw] { raw->Run(); });
  *out = std::move(f);
  return nullptr;
}

StatsFile::StatsFile(LoopGroup& loops, int fd, std::chrono::milliseconds interval)
    : loops_(loops), fd_(fd), interval_(interval) {}

StatsFile::~StatsFile() {
  {
    // Under the mutex, so the change cannot fall between Run's test of stop_ and its sleep, where
    // the notification would be lost.
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  // Joined before the close, since Run may still be writing a row to fd_.
  if (thread_.joinable()) thread_.join();
  ::close(fd_);
}

void StatsFile::Run() {
  std::unique_lock lock(mu_);
  // Rows on a fixed beat: a slow sample does not push every later row back.
  TimePoint next = Clock::now() + interval_;
  for (;;) {
    if (cv_.wait_until(lock, next, [this] { return stop_; })) return;
    lock.unlock();
    WriteAll(fd_, CsvRow(TakeSample(loops_)));
    lock.lock();
    next += interval_;
    // Beats already missed are skipped, not written in a burst: with a 10 s interval, a row due at
    // 10 that ends at 35 puts the next at 45, not 20.
    if (next < Clock::now()) next = Clock::now() + interval_;
  }
}

ErrorPtr MetricsServer::Start(LoopGroup& loops, std::string_view hostport,
                              std::unique_ptr<MetricsServer>* out) {
  std::string host, port;
  if (!SplitHostPort(hostport, &host, &port)) {
    return Error::New("metrics address " + std::string(hostport) + ": missing port in address");
  }
  if (host.empty()) host = "127.0.0.1";
  unsigned p = 0;
  try {
    size_t used = 0;
    p = static_cast<unsigned>(std::stoul(port, &used));
    // stoul stops at the first character that is no digit, so "80x" is caught by the length test;
    // the throw joins stoul's own failures in the catch.
    if (used != port.size() || p > 65535) throw std::out_of_range(port);
  } catch (const std::exception&) {
    return Error::New("metrics address " + std::string(hostport) + ": invalid port");
  }
  std::unique_ptr<MetricsServer> m(new MetricsServer(loops));
  LoopGroup* group = &loops;
  m->server_->Get("/metrics", [group](const httplib::Request&, httplib::Response& res) {
    res.set_content(PrometheusText(TakeSample(*group)), "text/plain; version=0.0.4");
  });
  // Port 0 lets the system choose; both ways of binding are brought to one result, the bound port
  // or -1.
  const int bound = p == 0 ? m->server_->bind_to_any_port(host)
                           : (m->server_->bind_to_port(host, static_cast<int>(p)) ? static_cast<int>(p) : -1);
  if (bound <= 0) {
    return Error::New("metrics address " + std::string(hostport) + ": cannot listen there");
  }
  m->port_ = static_cast<uint16_t>(bound);
  m->host_ = host;
  httplib::Server* server = m->server_.get();
  m->thread_ = Thread(256 * 1024, [server] { server->listen_after_bind(); });
  *out = std::move(m);
  return nullptr;
}

MetricsServer::MetricsServer(LoopGroup& loops)
    : loops_(loops), server_(std::make_unique<httplib::Server>()) {
  // One request at a time is plenty for a scraper, and keeps the thread count fixed.
  server_->new_task_queue = [] { return new httplib::ThreadPool(1); };
}

MetricsServer::~MetricsServer() {
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

}  // namespace vantrel
