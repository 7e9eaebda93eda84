// Streams of one association over loopback, on the event loops: what idle streams cost, and how
// many new streams a second one association takes.
//
//   idle     STREAMS (10000) streams are opened and carry a byte each way, then sit idle for
//            IDLE_SECONDS (10): memory per stream (RSS before and after, both sides in this one
//            process), datagrams sent while idle (the association's keepalive every 10 s is all
//            there should be) and CPU over the idle spell, both loops together. Twice: with the
//            listener on one port, and on a range of PORTS (100) ports (the association dialed to
//            one in the middle), which should cost the same.
//   churn    RATE (300) new streams a second for CHURN_SECONDS (10), each a short exchange that
//            ends both ways: opened, answered, finished, and any the acceptor refused.
//
// Prints numbers only; compare rows of one run. Each idle row runs in a child process of its own.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/event_loop.h"
#include "base/port_range.h"
#include "bench/process_figures.h"
#include "kcp/snmp.h"
#include "tunnel/association.h"
#include "session/listener.h"
#include "session/tuning.h"

namespace vantrel {
namespace {

using namespace std::chrono_literals;

long EnvOr(const char* name, long fallback) {
  const char* v = std::getenv(name);
  return v ? std::atol(v) : fallback;
}

// Echoes what each stream brings and ends it when the peer ends.
class Echo final : public SessionHandler {
 public:
  explicit Echo(std::unique_ptr<Stream> s) : s_(std::move(s)) { s_->SetHandler(this); }
  void OnReadable() override {
    uint8_t buf[256];
    while (size_t n = s_->Read(buf)) s_->Write(std::span<const uint8_t>(buf, n));
    if (s_->PeerEnded()) s_->EndWrite();
  }
  void OnWritable() override {}
  void OnSessionError(const ErrorPtr&) override {}

 private:
  std::unique_ptr<Stream> s_;
};

// The opening side's stream: sends a byte, counts the answer and the end.
class Probe final : public SessionHandler {
 public:
  Probe(std::unique_ptr<Stream> s, bool end, std::atomic<long>* answered, std::atomic<long>* ended)
      : s_(std::move(s)), answered_(answered), ended_(ended) {
    s_->SetHandler(this);
    const uint8_t b = 'x';
    s_->Write(std::span<const uint8_t>(&b, 1));
    if (end) s_->EndWrite();
  }
  void OnReadable() override {
    uint8_t buf[256];
    while (s_->Read(buf) > 0) {
      if (!got_) ++*answered_;
      got_ = true;
    }
    if (s_->PeerEnded() && !done_) {
      done_ = true;
      ++*ended_;
    }
  }
  void OnWritable() override {}
  void OnSessionError(const ErrorPtr&) override { ++*ended_; }
  bool Done() const { return done_ && s_->WaitSnd() == 0; }

 private:
  std::unique_ptr<Stream> s_;
  std::atomic<long>* answered_;
  std::atomic<long>* ended_;
  bool got_ = false, done_ = false;
};

// One loop on a thread of its own.
class OneLoop {
 public:
  EventLoop* Loop() { return &group_.at(0); }
  void RunInLoopAndWait(const std::function<void()>& f) { group_.at(0).RunInLoopAndWait(f); }

 private:
  LoopGroup group_{1};
};

struct Rig {
  // ports: the listener's; more than one is a range of consecutive ports found free.
  explicit Rig(long ports = 1) {
    server.RunInLoopAndWait([&] {
      if (ports <= 1) {
        SessionListener::Listen(server.Loop(), "127.0.0.1:0", &listener);
      } else {
        for (long base = 30000; !listener && base + ports < 60000; base += 997) {
          SessionListener::Listen(
              server.Loop(),
              "127.0.0.1:" + std::to_string(base) + "-" + std::to_string(base + ports - 1),
              &listener);
        }
      }
      if (!listener) {
        std::fprintf(stderr, "no free port range of %ld\n", ports);
        std::exit(1);
      }
      listener->SetAssociations(0);
      listener->SetReadBuffer(kRelaySocketBuffer);
      listener->SetWriteBuffer(kRelaySocketBuffer);
      listener->SetAcceptor([this](std::unique_ptr<Session> s) {
        ApplyRelayTuning(*s, RelayTuning{});
        s->SetLiveness(RelayLiveness(kDefaultKeepaliveSeconds, 0));
        auto a = std::make_shared<Association>(std::move(s));
        a->SetOnStream([this](std::unique_ptr<Stream> st) {
          echoes.push_back(std::make_unique<Echo>(std::move(st)));
        });
        accepted.push_back(a);
      });
      addr = AddrOnPort(listener->Addr(),
                        static_cast<uint16_t>(listener->Addr().Port() + ports / 2));
    });
    client.RunInLoopAndWait([&] {
      CoreOptions o;
      o.streams = CoreOptions::Streams::kOpen;
      std::unique_ptr<Session> s;
      Session::Dial(client.Loop(), addr, std::move(o), &s);
      ApplyRelayTuning(*s, RelayTuning{});
      s->SetLiveness(RelayLiveness(kDefaultKeepaliveSeconds, 0));
      assoc = std::make_shared<Association>(std::move(s));
    });
  }
  ~Rig() {
    client.RunInLoopAndWait([&] {
      probes.clear();
      assoc.reset();
    });
    server.RunInLoopAndWait([&] {
      echoes.clear();
      accepted.clear();
      listener.reset();
    });
  }
  void Open(long n, bool end) {
    client.RunInLoopAndWait([&] {
      for (long i = 0; i < n; ++i) {
        probes.push_back(std::make_unique<Probe>(assoc->Open(), end, &answered, &ended));
      }
    });
  }

  OneLoop server, client;
  std::unique_ptr<SessionListener> listener;
  std::vector<std::shared_ptr<Association>> accepted;
  std::vector<std::unique_ptr<Echo>> echoes;
  SockAddr addr;
  std::shared_ptr<Association> assoc;
  std::vector<std::unique_ptr<Probe>> probes;
  std::atomic<long> answered{0}, ended{0};
};

bool WaitFor(const std::function<bool()>& f, std::chrono::seconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!f()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

void Idle(long ports) {
  const long n = EnvOr("STREAMS", 10000);
  const long idleSeconds = EnvOr("IDLE_SECONDS", 10);
  Rig rig(ports);
  const long rss0 = RssKiB();
  // In bursts a socket buffer holds: each stream's first datagram is one of its own.
  for (long opened = 0; opened < n; opened += 500) {
    rig.Open(std::min(500L, n - opened), false);
    std::this_thread::sleep_for(20ms);
  }
  WaitFor([&] { return rig.answered == n; }, 60s);
  std::this_thread::sleep_for(500ms);  // the last acknowledgements settle
  const long rss1 = RssKiB();
  const uint64_t out0 = DefaultSessionEnv().snmp->OutPkts.load();
  const double cpu0 = CpuSeconds();
  std::this_thread::sleep_for(std::chrono::seconds(idleSeconds));
  const double cpu = CpuSeconds() - cpu0;
  const uint64_t sent = DefaultSessionEnv().snmp->OutPkts.load() - out0;
  std::printf(
      "idle, %ld port(s): %ld streams (%ld answered), %.0f bytes per stream (both ends, RSS), "
      "%llu datagrams in %ld s idle, CPU %.3f%% of a core\n",
      ports, n, rig.answered.load(), double(rss1 - rss0) * 1024.0 / double(n),
      static_cast<unsigned long long>(sent), idleSeconds, 100.0 * cpu / double(idleSeconds));
}

void Churn() {
  const long rate = EnvOr("RATE", 300);
  const long seconds = EnvOr("CHURN_SECONDS", 10);
  Rig rig;
  const auto t0 = std::chrono::steady_clock::now();
  for (long s = 0; s < seconds; ++s) {
    for (int tick = 0; tick < 10; ++tick) {
      rig.Open(rate / 10, true);
      std::this_thread::sleep_until(t0 + std::chrono::milliseconds(s * 1000 + (tick + 1) * 100));
    }
    // Finished streams are let go as they finish.
    rig.client.RunInLoopAndWait([&] {
      std::erase_if(rig.probes, [](const std::unique_ptr<Probe>& p) { return p->Done(); });
    });
  }
  const long opened = rate / 10 * 10 * seconds;
  WaitFor([&] { return rig.ended == opened; }, 30s);
  uint64_t refused = 0;
  rig.server.RunInLoopAndWait([&] {
    for (auto& a : rig.accepted) refused += a->GetSession().Core().StreamsRefused();
  });
  std::printf(
      "churn: %ld streams at %ld/s over %ld s: %ld answered, %ld ended, %llu refused, "
      "%zu association(s)\n",
      opened, rate, seconds, rig.answered.load(), rig.ended.load(),
      static_cast<unsigned long long>(refused), rig.accepted.size());
}

}  // namespace
}  // namespace vantrel

int main() {
  // Each idle row in a process of its own: memory freed by one would be reused by the next,
  // which would then look cheaper than it is.
  for (long ports : {1L, vantrel::EnvOr("PORTS", 100)}) {
    std::fflush(stdout);
    const pid_t child = fork();
    if (child == 0) {
      vantrel::Idle(ports);
      std::fflush(stdout);
      _exit(0);
    }
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child || status != 0) return 1;
  }
  vantrel::Churn();
  return 0;
}
