// Private to ConnCore (conn_core*.cpp): one stream of an association.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "kcp/conn_core.h"
#include "kcp/kcp.h"

namespace vantrel {

struct ConnCore::Stream {
  uint32_t id = 0;
  std::unique_ptr<KCP> kcp;
  std::vector<uint8_t> recvbuf;  // a segment longer than the reader's buffer, handed out in parts
  size_t bufOff = 0, bufLen = 0;
  bool endSent = false;    // our end mark is queued
  bool peerEnded = false;  // the peer's end mark was read
  bool busy = false;       // in busy_
  bool changed = false;    // in news_.changed
  bool released = false;   // the owner is done; lingering
  FecSequence fecSeq;

  bool finished() const { return endSent && peerEnded && kcp->WaitSnd() == 0; }
};

}  // namespace vantrel
