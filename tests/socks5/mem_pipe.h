// MemPipe: an in-memory, bounded, two-way byte stream whose two ends are StreamConns.
//
// Each direction holds at most `capacity` bytes; a Write blocks while its direction is full and
// a Read while it is empty, so a stuck peer can be modelled by simply not reading. Close wakes
// blocked calls on both ends: the closing end's calls fail with errPipeClosed, the other end
// reads what is buffered and then "EOF", and its writes fail with errPipeClosed. Thread-safe.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <utility>

#include "base/stream_conn.h"

namespace vantrel::testing {

class MemConn final : public StreamConn {
 public:
  struct Direction;  // one way's buffer and state, shared by the two ends

  MemConn(std::shared_ptr<Direction> in, std::shared_ptr<Direction> out);

  IoResult Read(std::span<uint8_t> buf) override;
  IoResult Write(std::span<const uint8_t> buf) override;
  ErrorPtr Close() override;
  SockAddr LocalAddr() const override { return {}; }
  SockAddr RemoteAddr() const override { return {}; }
  ErrorPtr SetDeadline(TimePoint) override { return nullptr; }

  // Ends this end's sending side: once the buffered bytes are read, the peer's Read returns
  // `err` (errEOF when null). Reading from the peer still works.
  void CloseWrite(ErrorPtr err = nullptr);
  // Bytes sent to this end and not read yet.
  size_t Unread() const;
  bool closed() const;

 private:
  std::shared_ptr<Direction> in_, out_;
};

std::pair<std::shared_ptr<MemConn>, std::shared_ptr<MemConn>> MemPipe(size_t capacity = size_t(1)
                                                                                        << 30);

}  // namespace vantrel::testing
