/*
 * Keeps one link per exit and hands each new connection a stream on the association of the exit in
 * use. With one exit, Open dials on demand and a linger timer closes the association once it is
 * idle. With several, a repeating timer dials missing associations, probes them and records health
 * in the links; Judge then passes that health to the chooser, whose pick InUse reads back for the
 * next Open. An association that ends reports through its callback, which updates the same links
 * and, for the exit in use, judges again without waiting for the timer. All of this shares links_
 * without locks, so it must run on the loop.
 */
#include "tunnel/via_path.h"

#include <algorithm>

#include "base/clock.h"
#include "base/log.h"

namespace vantrel {
namespace {

// How long an exit not in use may leave a probe unanswered before its association, when it
// carries no stream, is replaced by a new one.
constexpr uint32_t kRedialAfterMs = 5000;

// The started paths of this thread's loop.
thread_local std::vector<const ViaPath*> gStartedPaths;

}  // namespace

std::vector<ViaStatus> ViaStatusOfThisLoop() {
  std::vector<ViaStatus> all;
  for (const ViaPath* p : gStartedPaths) all.push_back(p->Status());
  return all;
}

ViaPath::ViaPath(EventLoop* loop, ViaSettings settings)
    : loop_(loop),
      settings_(std::move(settings)),
      chooser_(settings_.policy, settings_.rule),
      linger_(loop, [this] { OnLinger(); }),
      probe_(loop, [this] { OnProbeTimer(); }) {
  links_.resize(settings_.exits.size());
  for (size_t i = 0; i < links_.size(); ++i) {
    Link& l = links_[i];
    l.exit = settings_.exits[i];
    const PortRange& ports = l.exit.ports;
    // A first port of 0 means no port range and so no hopper. A real range gets one even when hop
    // is 0; a single port gets one only when hop is above 0.
    if (ports.first != 0 && (!ports.Single() || settings_.hop.count() > 0)) {
      l.hopper = std::make_unique<PortHopper>(loop, HopPlan{l.exit.bridge, ports, settings_.hop});
    }
  }
}

ViaPath::~ViaPath() {
  if (started_) std::erase(gStartedPaths, this);
  linger_.Cancel();
  probe_.Cancel();
  for (Link& l : links_) {
    if (l.assoc) l.assoc->Close();
  }
}

void ViaPath::Start() {
  if (!started_) gStartedPaths.push_back(this);
  started_ = true;
  // The first pass is run directly: it dials each exit, sends the first probes and arms the timer
  // that repeats it.
  if (links_.size() > 1) OnProbeTimer();
}

// Until the chooser has picked an exit its current index is negative, and exit 0, the first in the
// given order, stands in. Open can therefore be called before any probe was answered.
size_t ViaPath::InUse() const {
  return chooser_.Current() >= 0 ? static_cast<size_t>(chooser_.Current()) : 0;
}

std::string ViaPath::Name(size_t i) const { return links_[i].exit.bridge.Unmapped().ToString(); }

uint32_t ViaPath::SrttMs(size_t i) const {
  const Link& l = links_[i];
  if (!l.assoc || l.assoc->Ended()) return 0;
  // Clamped before the cast: a negative value such as -1 would otherwise become 4294967295 ms and
  // inflate the probe grace.
  return static_cast<uint32_t>(std::max(0, l.assoc->GetSession().Core().PathSrtt()));
}

// Stores the association only after the session was dialled, so on an error the link is left as it
// was.
ErrorPtr ViaPath::Dial(size_t i) {
  Link& l = links_[i];
  CoreOptions opts;
  opts.streams = CoreOptions::Streams::kOpen;
  if (l.exit.key) {
    opts.aead = std::make_unique<PacketAead>(PacketAead::Dial(*l.exit.key, WallClockMs()));
  }
  std::unique_ptr<Session> session;
  const SockAddr to = l.hopper ? l.hopper->PickAddress() : l.exit.bridge;
  if (ErrorPtr err = Session::Dial(loop_, to, std::move(opts), &session)) return err;
  ApplyRelayTuning(*session, settings_.tuning);
  session->SetLiveness(settings_.liveness);
  l.assoc = std::make_shared<Association>(std::move(session));
  // A probe still out belonged to the previous association and must not count against this one.
  // healthy is not set here: only an answered probe does that.
  l.probing = false;
  l.probeNow = true;
  Association* raw = l.assoc.get();
  // The raw pointer is only compared, so that the late end of a replaced association does not
  // clear its successor. Capturing the shared_ptr instead would make the association own itself
  // through its callback.
  l.assoc->SetOnEnd([this, i, raw](const ErrorPtr& err) {
    if (links_[i].assoc.get() == raw) Ended(i, err);
  });
  if (l.hopper) l.hopper->Follow(l.assoc);
  return nullptr;
}

ErrorPtr ViaPath::Open(std::unique_ptr<Stream>* out) {
  const size_t i = InUse();
  Link& l = links_[i];
  if (!l.assoc || l.assoc->Ended()) {
    if (ErrorPtr err = Dial(i)) return err;
  }
  *out = l.assoc->Open();
  if (!*out) return Error::New("the association with the bridge has ended");
  if (links_.size() == 1) linger_.ArmIn(settings_.linger);
  return nullptr;
}

const Association* ViaPath::GetAssociation() const { return links_[InUse()].assoc.get(); }

void ViaPath::Ended(size_t i, const ErrorPtr& err) {
  Link& l = links_[i];
  if (links_.size() == 1 || i == InUse()) {
    Logf("Association with the bridge at %s ended: %s\n", Name(i).c_str(), err->Text().c_str());
  }
  // Its streams have heard already; the next connection (or probe) opens a new one. Not dropped
  // inside the association's own callback.
  std::shared_ptr<Association> gone = std::move(l.assoc);
  // The queued task holds the last reference taken from the link, which keeps the association
  // alive until its callback has returned.
  loop_->QueueInLoop([gone] { gone->Close(); });
  if (l.hopper) l.hopper->Follow(nullptr);
  l.probing = false;
  l.healthy = false;
  l.why = err->Text();
  if (links_.size() == 1) {
    linger_.Cancel();
    return;
  }
  // The exit in use gone: the next connection goes elsewhere at once, not at the next probe.
  if (i == InUse()) Judge();
}

// Checks for streams when the timer fires, as nothing here reports the last one ending. With a
// linger of 120 s, a stream opened at 0 s and finished at 130 s makes the check at 120 s rearm,
// and the association closes at 240 s.
void ViaPath::OnLinger() {
  Link& l = links_[0];
  if (!l.assoc) return;
  if (l.assoc->Streams() > 0) {
    linger_.ArmIn(settings_.linger);
    return;
  }
  l.assoc->Close();
  l.assoc.reset();
}

void ViaPath::OnProbeTimer() {
  const uint32_t now = loop_->NowMs();
  const uint32_t interval = static_cast<uint32_t>(settings_.probeInterval.count());
  for (size_t i = 0; i < links_.size(); ++i) {
    Link& l = links_[i];
    // The exit in use and associations with streams are spared, because closing one resets its
    // streams.
    if (l.assoc && !l.healthy && l.probing && i != InUse() && l.assoc->Streams() == 0 &&
        now - l.probeSentAt >= kRedialAfterMs) {
      // A bridge that restarted knows nothing of the old association and drops what it sends:
      // a new one finds it again.
      l.assoc->Close();
      l.assoc.reset();
    }
    if (!l.assoc || l.assoc->Ended()) {
      if (ErrorPtr err = Dial(i)) {
        l.healthy = false;
        l.why = err->Text();
        continue;
      }
    }
    ConnCore& core = l.assoc->GetSession().Core();
    // Looked at before the grace below, so an answer that came late but before this pass still
    // makes the exit healthy.
    if (l.probing && core.ProbeAnswered()) {
      l.probing = false;
      l.healthy = true;
      l.why.clear();
    }
    // With a grace of 1000 ms, a round trip of 100 ms leaves it at 1000, while one of 400 ms
    // raises it to 1600.
    const uint32_t grace =
        std::max(static_cast<uint32_t>(settings_.probeGrace.count()), 4 * SrttMs(i));
    // probing stays true, so no second probe goes out on this association and a late answer can
    // still restore the exit. The unsigned difference holds when the clock wraps: sent at
    // 4294967290 and seen at 4 gives 10 ms.
    if (l.probing && now - l.probeSentAt >= grace) {
      l.healthy = false;
      l.why = "no answer to a probe for " + std::to_string(now - l.probeSentAt) + " ms";
    }
    if (!l.probing && (l.probeNow || now - l.probeSentAt >= interval)) {
      // If the probe could not be sent, the flags stay as they are and the next pass tries again.
      if (l.assoc->GetSession().Call([](ConnCore& c, uint32_t at) { return c.SendProbe(at); })) {
        l.probing = true;
        l.probeNow = false;
        l.probeSentAt = now;
      }
    }
  }
  Judge();
  // Half the interval: an answer or a silence is seen within a quarter of a probe's life.
  probe_.ArmIn(std::max<std::chrono::milliseconds>(settings_.probeInterval / 2,
                                                   std::chrono::milliseconds(1)));
}

void ViaPath::Judge() {
  std::vector<ExitHealth> health(links_.size());
  for (size_t i = 0; i < links_.size(); ++i) health[i] = {links_[i].healthy, SrttMs(i)};
  // Read before Update, which may move the current index; the log lines below need the exit that
  // was left.
  const int before = chooser_.Current();
  const ExitChooser::Change change = chooser_.Update(health, loop_->NowMs());
  const size_t now = InUse();
  switch (change) {
    case ExitChooser::Change::kNone:
      break;
    case ExitChooser::Change::kFirst:
      Logf("New connections go to exit %s (round trip %u ms)\n", Name(now).c_str(), SrttMs(now));
      links_[now].reported = true;
      break;
    case ExitChooser::Change::kFailover: {
      ++failovers_;
      const size_t was = static_cast<size_t>(before);
      Logf("Failover from exit %s (%s) to exit %s: new connections go there\n", Name(was).c_str(),
           links_[was].why.c_str(), Name(now).c_str());
      // The failover line has told of both exits, so setting the flags here keeps the loop at the
      // end from logging them again.
      links_[was].reported = false;
      links_[now].reported = true;
      break;
    }
    case ExitChooser::Change::kFaster: {
      const size_t was = static_cast<size_t>(before);
      Logf(
          "Exit %s has answered faster than exit %s for %u s (%u ms against %u ms): new "
          "connections go there\n",
          Name(now).c_str(), Name(was).c_str(), settings_.rule.holdMs / 1000, SrttMs(now),
          SrttMs(was));
      break;
    }
    case ExitChooser::Change::kStranded:
      Logf("Exit %s is down (%s) and no other exit answers: new connections still try it\n",
           Name(now).c_str(), links_[now].why.c_str());
      links_[now].reported = false;
      break;
    case ExitChooser::Change::kRecovered:
      Logf("Exit %s answers again: new connections go there\n", Name(now).c_str());
      links_[now].reported = true;
      break;
  }
  // The other exits: one line when one stops answering, and one when it answers again.
  for (size_t i = 0; i < links_.size(); ++i) {
    Link& l = links_[i];
    if (i == now) continue;
    if (l.healthy && !l.reported) {
      Logf("Exit %s answers again (round trip %u ms)\n", Name(i).c_str(), SrttMs(i));
      l.reported = true;
    } else if (!l.healthy && l.reported && !l.why.empty()) {
      // An empty why means the exit has neither answered nor failed yet, as just after Start, and
      // that is not logged as down.
      Logf("Exit %s is down: %s\n", Name(i).c_str(), l.why.c_str());
      l.reported = false;
    }
  }
}

ViaStatus ViaPath::Status() const {
  ViaStatus s;
  s.failovers = failovers_;
  for (size_t i = 0; i < links_.size(); ++i) {
    const Link& l = links_[i];
    ExitStatus e;
    e.bridge = l.exit.bridge;
    e.inUse = i == InUse();
    e.open = l.assoc && !l.assoc->Ended();
    // A single exit is not probed, so its healthy flag is not kept up and the answer comes from
    // the session itself.
    e.healthy = links_.size() == 1 ? e.open && l.assoc->GetSession().HeardPeer() : l.healthy;
    e.srttMs = SrttMs(i);
    e.streams = e.open ? l.assoc->Streams() : 0;
    e.hops = l.hopper ? l.hopper->Hops() : 0;
    s.hops += e.hops;
    s.exits.push_back(e);
  }
  return s;
}

}  // namespace vantrel
