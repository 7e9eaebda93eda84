// A packet writer that keeps what a core sends, for the fuzz targets that drive two cores into
// each other.
#pragma once

#include <utility>
#include <vector>

#include "base/buffer_pool.h"
#include "kcp/conn_core.h"

namespace vantrel::fuzz {

class DatagramQueue final : public PacketWriter {
 public:
  explicit DatagramQueue(BufferPool& pool) : pool_(pool) {}
  PoolBuffer GetBuffer() override { return pool_.Get(); }
  void Write(PoolBuffer d) override { q.push_back(std::move(d)); }
  std::vector<PoolBuffer> q;

 private:
  BufferPool& pool_;
};

}  // namespace vantrel::fuzz
