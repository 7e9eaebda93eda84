// TCP services for bridge tests: one that answers once and closes, one that never answers.
#pragma once

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <memory>
#include <string>
#include <thread>

#include "base/fd.h"
#include "base/sockaddr.h"
#include "support/tcp_conn.h"

namespace vantrel::bridge {

// A TCP service that reads a request line, answers with `reply` and closes at once, the way a
// plain HTTP/1.0 server ends its response.
class AnswerThenClose {
 public:
  explicit AnswerThenClose(std::string reply) : reply_(std::move(reply)) {
    EXPECT_EQ(TcpListener::Listen(SockAddr::Loopback4(0), &listener_), nullptr);
    thread_ = std::thread([this] {
      std::shared_ptr<TcpConn> c;
      if (AcceptTcp(*listener_, &c)) return;
      uint8_t b[64];
      std::string request;
      while (request.find('\n') == std::string::npos) {
        IoResult r = c->Read(b);
        if (r.err) return;
        request.append(reinterpret_cast<char*>(b), r.n);
      }
      c->Write({reinterpret_cast<const uint8_t*>(reply_.data()), reply_.size()});
      c->Close();
    });
  }
  ~AnswerThenClose() {
    listener_->Close();
    thread_.join();
  }
  std::string Addr() const { return listener_->Addr().ToString(); }
  uint16_t Port() const { return listener_->Addr().Port(); }

 private:
  std::string reply_;
  std::unique_ptr<TcpListener> listener_;
  std::thread thread_;
};

// A TCP port whose accept queue is full, so that the system drops further connection attempts
// without an answer, as a firewalled host does.
class SilentTarget {
 public:
  SilentTarget() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    SockAddr a = SockAddr::Loopback4(0);
    EXPECT_EQ(::bind(fd_.get(), a.Get(), a.Len()), 0);
    EXPECT_EQ(::listen(fd_.get(), 0), 0);
    *addr_.MutableLen() = sizeof(sockaddr_storage);
    ::getsockname(fd_.get(), addr_.Get(), addr_.MutableLen());
    EXPECT_EQ(DialTcp(addr_.ToString(), &filler_), nullptr);  // takes the one place in the queue
  }
  std::string Addr() const { return addr_.ToString(); }
  uint16_t Port() const { return addr_.Port(); }

 private:
  UniqueFd fd_;
  SockAddr addr_;
  std::shared_ptr<TcpConn> filler_;
};

}  // namespace vantrel::bridge
