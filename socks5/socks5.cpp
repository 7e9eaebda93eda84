#include "socks5/socks5.h"

#include <cstdint>
#include <cstdio>
#include <string_view>
#include <utility>
#include <vector>

#include "base/log.h"
#include "base/signal.h"
#include "base/tcp.h"
#include "base/thread.h"
#include "kcp/relay_tuning.h"
#include "socks5/hangup_watch.h"

namespace vantrel {
namespace {

constexpr uint8_t kVersion = 0x05;
constexpr uint8_t kCmdConnect = 0x01;
constexpr uint8_t kAtypIPv4 = 0x01;
constexpr uint8_t kAtypDomain = 0x03;
constexpr uint8_t kAtypIPv6 = 0x04;
constexpr size_t kCopyBuffer = 32 * 1024;

// Reads exactly n bytes into buf. The error is "EOF" when the stream ended before the first
// byte, "unexpected EOF" when it ended part-way, or the read's own error otherwise.
ErrorPtr ReadFull(StreamConn& conn, uint8_t* buf, size_t n) {
  size_t got = 0;
  while (got < n) {
    IoResult r = conn.Read({buf + got, n - got});
    got += r.n;
    if (r.err && got < n) {
      if (IsError(r.err, errEOF())) {
        return got == 0 ? Error::Wrap(errEOF()) : Error::Wrap(errUnexpectedEOF());
      }
      return r.err;
    }
  }
  return nullptr;
}

ErrorPtr Prefixed(const char* prefix, const ErrorPtr& cause) {
  return Error::New(prefix + cause->text());
}

// A name goes into the resolver and into a log line: a NUL would make the resolver look up a
// shorter name than the one logged, and a line end would let a client forge log lines.
bool HasControlByte(std::string_view name) {
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7F) return true;
  }
  return false;
}

void Copy(StreamConn& src, StreamConn& dst) {
  std::vector<uint8_t> buf(kCopyBuffer);
  for (;;) {
    IoResult r = src.Read(buf);
    if (r.n > 0 && dst.Write({buf.data(), r.n}).err) return;
    if (r.err) return;
  }
}

}  // namespace

ErrorPtr Socks5Auth(StreamConn& client) {
  uint8_t buf[256];
  if (ErrorPtr err = ReadFull(client, buf, 2)) return Prefixed("Reading header error: ", err);
  if (buf[0] != kVersion) return Error::New("Invalid socks version");
  // The offered methods are not looked at: every client is served without authentication.
  if (ErrorPtr err = ReadFull(client, buf, buf[1])) return Prefixed("Reading methods error: ", err);
  const uint8_t reply[2] = {kVersion, 0x00};
  if (ErrorPtr err = client.Write(reply).err) return Prefixed("Write rsp: ", err);
  return nullptr;
}

ErrorPtr Socks5Connect(StreamConn& client, const Dialer& dial, std::shared_ptr<Upstream>* out) {
  uint8_t buf[256];
  if (ErrorPtr err = ReadFull(client, buf, 4)) return Prefixed("Read header: ", err);
  if (buf[0] != kVersion || buf[1] != kCmdConnect) return Error::New("Invalid ver/cmd");

  std::string host;
  switch (buf[3]) {
    case kAtypIPv4: {
      if (ErrorPtr err = ReadFull(client, buf, 4)) return Prefixed("Invalid IPv4: ", err);
      char text[16];
      std::snprintf(text, sizeof text, "%d.%d.%d.%d", buf[0], buf[1], buf[2], buf[3]);
      host = text;
      break;
    }
    case kAtypDomain: {
      if (ErrorPtr err = ReadFull(client, buf, 1)) return Prefixed("Invalid hostname: ", err);
      size_t len = buf[0];
      if (ErrorPtr err = ReadFull(client, buf, len)) return Prefixed("Invalid hostname: ", err);
      host.assign(reinterpret_cast<const char*>(buf), len);
      if (HasControlByte(host)) return Error::New("Invalid hostname: control character in name");
      break;
    }
    case kAtypIPv6:
      return Error::New("IPv6: not supported yet");
    default:
      return Error::New("Invalid parameter");
  }

  if (ErrorPtr err = ReadFull(client, buf, 2)) return Prefixed("Read port: ", err);
  const int port = (buf[0] << 8) | buf[1];
  const std::string target = host + ":" + std::to_string(port);

  std::shared_ptr<Upstream> session;
  if (ErrorPtr err = dial(target, &session)) return Prefixed("Dial dst: ", err);
  Logf("Connected to: %s (UDP)\n", target.c_str());

  // Always "succeeded, bound to 0.0.0.0:0": the session's own address means nothing to a client.
  const uint8_t reply[10] = {kVersion, 0x00, 0x00, kAtypIPv4, 0, 0, 0, 0, 0, 0};
  if (ErrorPtr err = client.Write(reply).err) {
    session->Close();
    return Prefixed("Write rsp: ", err);
  }

  ApplyRelayTuning(*session);
  *out = std::move(session);
  return nullptr;
}

void Socks5Forward(std::shared_ptr<StreamConn> client, std::shared_ptr<StreamConn> session) {
  Signal exitChan;    // a copy ended; the second copy's value lands in the free slot, never taken
  Signal clientGone;  // the client socket failed or hung up
  HangupWatch* watch = nullptr;
  uint64_t watched = 0;
  int client_fd = -1;
  if (auto* tcp = dynamic_cast<TcpConn*>(client.get())) {
    watch = &HangupWatch::Get();
    client_fd = tcp->fd();
    watched = watch->Add(client_fd, &clientGone);
  }

  // A copy whose thread cannot be started counts as ended at once.
  auto start = [&exitChan](StreamConn& src, StreamConn& dst) {
    Thread t(kConnThreadStack, [&src, &dst, &exitChan] {
      Copy(src, dst);
      exitChan.Notify();
    });
    if (!t.joinable()) exitChan.Notify();
    return t;
  };
  Thread upstream = start(*client, *session);
  Thread downstream = start(*session, *client);

  WaitAny({&exitChan, &clientGone});
  if (watch) watch->Remove(client_fd, watched);

  // Closing each side wakes the copy still blocked on it; data still in flight is dropped.
  session->Close();
  Logf("UDP connection closed\n");
  client->Close();
  Logf("TCP connection closed\n");
  upstream.join();
  downstream.join();
}

void process(std::shared_ptr<StreamConn> client, const Dialer& dial) {
  if (ErrorPtr err = Socks5Auth(*client)) {
    Logf("Auth error: %s\n", err->text().c_str());
    client->Close();
    return;
  }
  std::shared_ptr<Upstream> session;
  if (ErrorPtr err = Socks5Connect(*client, dial, &session)) {
    Logf("Connection error:  %s\n", err->text().c_str());
    client->Close();
    return;
  }
  Socks5Forward(std::move(client), std::move(session));
}

}  // namespace vantrel
