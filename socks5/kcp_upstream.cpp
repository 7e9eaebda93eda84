/*
 * Adapts a KCP session to the Upstream interface, so that the relay can drive it without knowing
 * the transport. DialKcp opens the session first and wraps it only on success; after that each
 * call passes straight through, with its arguments and result unchanged.
 */
#include "socks5/kcp_upstream.h"

#include "kcp/sess.h"

namespace vantrel {
namespace {

class KcpUpstream final : public Upstream {
 public:
  explicit KcpUpstream(std::shared_ptr<UDPSession> s) : s_(std::move(s)) {}

  IoResult Read(std::span<uint8_t> buf) override { return s_->Read(buf); }
  IoResult Write(std::span<const uint8_t> buf) override { return s_->Write(buf); }
  ErrorPtr Close() override { return s_->Close(); }
  SockAddr LocalAddr() const override { return s_->LocalAddr(); }
  SockAddr RemoteAddr() const override { return s_->RemoteAddr(); }
  ErrorPtr SetDeadline(TimePoint t) override { return s_->SetDeadline(t); }

  void SetStreamMode(bool enable) override { s_->SetStreamMode(enable); }
  void SetWindowSize(int sndwnd, int rcvwnd) override { s_->SetWindowSize(sndwnd, rcvwnd); }
  ErrorPtr SetReadBuffer(int bytes) override { return s_->SetReadBuffer(bytes); }
  ErrorPtr SetWriteBuffer(int bytes) override { return s_->SetWriteBuffer(bytes); }
  void SetNoDelay(int nodelay, int interval, int resend, int nc) override {
    s_->SetNoDelay(nodelay, interval, resend, nc);
  }
  bool SetMtu(int mtu) override { return s_->SetMtu(mtu); }
  void SetACKNoDelay(bool nodelay) override { s_->SetACKNoDelay(nodelay); }

 private:
  // Shared ownership: the session lives at least as long as this adapter, whoever else holds it.
  std::shared_ptr<UDPSession> s_;
};

}  // namespace

ErrorPtr DialKcp(const std::string& target, std::shared_ptr<Upstream>* out) {
  std::shared_ptr<UDPSession> session;
  // A failed dial returns its error unchanged and leaves *out as it was, so an adapter is not
  // built around a null session.
  if (ErrorPtr err = Dial(target, &session)) return err;
  *out = std::make_shared<KcpUpstream>(std::move(session));
  return nullptr;
}

}  // namespace vantrel
