#include "gateway/carrier/tunnel_carrier.h"

#include <span>
#include <utility>

#include "base/log.h"
#include "tunnel/fast_open.h"

namespace vantrel {
namespace {

// A bridge of another release: what a person has to do about it.
std::string OtherFramingVersion(uint8_t theirs, uint8_t ours) {
  return "the bridge speaks tunnel framing version " + std::to_string(theirs) +
         " and this gateway " + std::to_string(ours) + ": run the same release at both ends";
}

Carried Failed(std::string why) {
  Carried c;
  c.code = kReplyGeneralFailure;
  c.why = std::move(why);
  return c;
}

}  // namespace

class TunnelCarrier::Wait final : public SessionHandler {
 public:
  // `version`: the framing the reply must come in (the request's); `label`: what the open is
  // for, at the head of a failure's why.
  Wait(TunnelCarrier* carrier, std::unique_ptr<Stream> s, uint8_t version, std::string label,
       Done done)
      : exit(s->RemoteAddr()),
        flow(s->Id()),
        assoc(&s->GetAssociation()),
        label(std::move(label)),
        done(std::move(done)),
        carrier_(carrier),
        version_(version),
        session_(std::move(s)),
        timer_(carrier->loop_, [this] { carrier_->Replied(kReplyGeneralFailure, Silence()); }) {
    session_->SetHandler(this);
    timer_.ArmIn(carrier->carry_.replyTimeout);
  }
  ~Wait() override {
    if (session_) session_->Close();
  }
  std::unique_ptr<Conduit> TakeSession() {
    session_->SetHandler(nullptr);
    return std::move(session_);
  }
  // The reply is in (or the wait failed): the deadline, maybe due in this very turn, is off.
  void Answered() { timer_.Cancel(); }
  std::span<const uint8_t> Behind() const {
    return std::span<const uint8_t>(got_).subspan(kTunnelReplyLen);
  }

  // Each reports to the carrier last: the report ends the wait.
  void OnReadable() override {
    uint8_t buf[4096];
    while (size_t n = session_->Read(buf)) got_.insert(got_.end(), buf, buf + n);
    if (got_.size() < kTunnelReplyLen) {
      if (session_->PeerEnded()) {
        carrier_->Replied(kReplyGeneralFailure, "the bridge closed the stream without an answer");
      }
      return;
    }
    if (got_[0] != version_) {
      carrier_->Replied(kReplyGeneralFailure, OtherFramingVersion(got_[0], version_));
      return;
    }
    carrier_->Replied(got_[1], "");
  }
  void OnWritable() override {}
  void OnSessionError(const ErrorPtr& err) override {
    carrier_->Replied(kReplyGeneralFailure, err->Text());
  }

  const SockAddr exit;  // the bridge the stream goes to
  const uint32_t flow;  // the stream's number, a UDP flow's too
  Association* const assoc;
  const std::string label;
  Done done;
  bool forFlow = false;  // a UDP flow's stream: its reply opens the flow

 private:
  // What to check when the bridge has not answered in time: a bridge never heard from has
  // another key, another time or a port that cannot be reached; one that acknowledged the
  // request is there, and slow.
  std::string Silence() const {
    if (!session_->HeardPeer()) return NoReplyFromBridge(exit);
    return "the bridge at " + exit.Unmapped().ToString() + " did not answer the request in time";
  }

  TunnelCarrier* const carrier_;
  const uint8_t version_;
  std::unique_ptr<Conduit> session_;
  Timer timer_;
  std::vector<uint8_t> got_;  // the reply and what followed it
};

TunnelCarrier::TunnelCarrier(EventLoop* loop, const CarryOptions& carry)
    : loop_(loop), carry_(carry) {}

TunnelCarrier::~TunnelCarrier() = default;

void TunnelCarrier::Open(const std::string& target, std::vector<uint8_t>* early, bool fastOpen,
                         Done done) {
  TunnelDestination d;
  std::unique_ptr<Stream> stream;
  ErrorPtr err;
  if (!TunnelDestinationOf(target, &d)) {
    err = Error::New("Invalid target: " + target);
  } else {
    err = carry_.path->Open(&stream);
  }
  if (err) {
    done(Failed("Dial bridge: " + err->Text()));
    return;
  }
  std::vector<uint8_t> request = EncodeTunnelRequest(d);
  if (!fastOpen) {
    stream->Write(request);
    wait_ = std::make_unique<Wait>(this, std::move(stream), kTunnelVersion, target,
                                   std::move(done));
    return;
  }
  // The client's first bytes go in the same datagrams as the request.
  request.insert(request.end(), early->begin(), early->end());
  early->clear();
  stream->Write(request);
  Carried c;
  c.exit = stream->RemoteAddr();
  Logf("Connected to: %s via %s (fast open)\n", target.c_str(),
       c.exit.Unmapped().ToString().c_str());
  c.conduit = std::make_unique<FastOpenStream>(
      std::move(stream), [target](uint8_t code, const char* why) {
        Logf("Connection error:  %s: %s\n", target.c_str(),
             why ? why : (std::string(ReplyText(code)) + " (the bridge's answer)").c_str());
      });
  done(std::move(c));
}

void TunnelCarrier::OpenFlow(Done done) {
  const std::string label = "UDP associate";
  std::unique_ptr<Stream> stream;
  if (ErrorPtr err = carry_.path->Open(&stream)) {
    done(Failed(label + ": Dial bridge: " + err->Text()));
    return;
  }
  const uint8_t request[kTunnelUdpRequestLen] = {kTunnelUdpVersion, kTunnelUdpFlow};
  stream->Write(request);
  wait_ = std::make_unique<Wait>(this, std::move(stream), kTunnelUdpVersion, label,
                                 std::move(done));
  wait_->forFlow = true;
}

void TunnelCarrier::Cancel() { wait_.reset(); }

void TunnelCarrier::Replied(uint8_t code, std::string why) {
  // This runs inside the wait's own callbacks: the wait is taken out here and goes when this
  // returns, with its stream unless the conduit has taken it. Nothing of this carrier is touched
  // after `done`, which may open the client's next connection.
  if (!wait_) return;
  std::unique_ptr<Wait> w = std::move(wait_);
  w->Answered();
  Carried c;
  c.exit = w->exit;
  if (code == kReplySucceeded && why.empty()) {
    if (w->forFlow) {
      c.flow = w->flow;
      c.assoc = w->assoc;
    } else {
      // Bytes the target sent at once (a server that speaks first) came right behind the reply.
      const std::span<const uint8_t> behind = w->Behind();
      c.behind.assign(behind.begin(), behind.end());
      Logf("Connected to: %s via %s\n", w->label.c_str(), c.exit.Unmapped().ToString().c_str());
    }
    c.conduit = w->TakeSession();
  } else {
    if (why.empty()) why = std::string(ReplyText(code)) + " (the bridge's answer)";
    c.code = code;
    c.why = w->label + ": " + why;
  }
  Done done = std::move(w->done);
  done(std::move(c));
}

}  // namespace vantrel
