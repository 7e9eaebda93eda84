#include "tunnel/via_path.h"

#include "base/clock.h"
#include "base/log.h"

namespace vantrel {

ViaPath::ViaPath(EventLoop* loop, ViaSettings settings)
    : loop_(loop), settings_(std::move(settings)), linger_(loop, [this] { OnLinger(); }) {}

ViaPath::~ViaPath() {
  linger_.Cancel();
  if (assoc_) assoc_->Close();
}

ErrorPtr ViaPath::Open(std::unique_ptr<Stream>* out) {
  if (!assoc_ || assoc_->Ended()) {
    CoreOptions opts;
    opts.streams = CoreOptions::Streams::kOpen;
    if (settings_.key) {
      opts.aead = std::make_unique<PacketAead>(PacketAead::Dial(*settings_.key, WallClockMs()));
    }
    std::unique_ptr<Session> session;
    if (ErrorPtr err = Session::Dial(loop_, settings_.bridge, std::move(opts), &session)) {
      return err;
    }
    ApplyRelayTuning(*session, settings_.tuning);
    session->SetLiveness(settings_.liveness);
    assoc_ = std::make_shared<Association>(std::move(session));
    Association* raw = assoc_.get();
    assoc_->SetOnEnd([this, raw](const ErrorPtr& err) {
      if (assoc_.get() == raw) Ended(err);
    });
  }
  *out = assoc_->Open();
  if (!*out) return Error::New("the association with the bridge has ended");
  linger_.ArmIn(settings_.linger);
  return nullptr;
}

void ViaPath::Ended(const ErrorPtr& err) {
  Logf("Association with the bridge at %s ended: %s\n",
       settings_.bridge.Unmapped().ToString().c_str(), err->Text().c_str());
  // Its streams have heard already; the next connection opens a new one. Not dropped inside the
  // association's own callback.
  std::shared_ptr<Association> gone = std::move(assoc_);
  loop_->QueueInLoop([gone] { gone->Close(); });
  linger_.Cancel();
}

void ViaPath::OnLinger() {
  if (!assoc_) return;
  if (assoc_->Streams() > 0) {
    linger_.ArmIn(settings_.linger);
    return;
  }
  assoc_->Close();
  assoc_.reset();
}

}  // namespace vantrel
