// ReedSolomon: the systematic erasure code that FEC parity datagrams carry, over ISA-L kernels.
//
// The code is fixed because parity reaches the peer: GF(2^8) with polynomial 0x11D and generator
// 2; the encode matrix is the n x k Vandermonde matrix (V[r][j] = r^j) times the inverse of its
// top k x k square, so the top k rows are the identity and data shards go out unchanged. ISA-L's
// own matrix generators build a different code; we only borrow its table setup, SIMD multiply
// and matrix inversion. At most 256 shards per group: GF(2^8) has only 256 distinct points.
//
// Not thread-safe: one coder belongs to one encoder or decoder, used under its session's lock.
// Memory: the matrix is built at creation; the multiply tables for encoding and for rebuilding
// are made at the first Encode / ReconstructData and reused, so steady state allocates nothing.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace vantrel {

class ReedSolomon {
 public:
  static constexpr int kMaxShards = 256;

  // A coder for the given counts, or nullptr when either is <= 0 or their sum exceeds 256.
  static std::unique_ptr<ReedSolomon> New(int dataShards, int parityShards);

  int DataShards() const { return k_; }
  int ParityShards() const { return m_; }
  int TotalShards() const { return n_; }
  // The n x k encode matrix, row by row (its top k rows are the identity).
  std::span<const uint8_t> Matrix() const { return matrix_; }

  // shards: TotalShards() views of one common length, data first. Writes the parity views from
  // the data views, which are left unchanged. False (nothing written) when the count or the
  // lengths disagree.
  bool Encode(std::span<const std::span<uint8_t>> shards);

  // shards: TotalShards() views of one common length; present[i] tells which hold received bytes.
  // Writes every missing data view (present false, i < DataShards()) from the present ones;
  // missing parity views are neither read nor written. False, nothing written, when fewer than
  // DataShards() shards are present or the count or lengths disagree.
  bool ReconstructData(std::span<const std::span<uint8_t>> shards, std::span<const bool> present);

 private:
  ReedSolomon(int k, int m);

  int k_, m_, n_;
  std::vector<uint8_t> matrix_;  // n x k

  std::vector<uint8_t> encodeTables_;  // 32 * k * m, made at the first Encode
  std::vector<uint8_t*> srcPtrs_;      // k
  std::vector<uint8_t*> dstPtrs_;      // max(m, k)

  // Rebuild state. The inversion and its tables depend only on which rows are used and which
  // data shards are missing; a run of losses usually repeats that pattern, so the last one is
  // kept and reused.
  std::vector<uint8_t> decodeTables_;  // 32 * k * min(k, m), made at the first rebuild
  std::vector<uint8_t> sub_, inv_, rows_;
  std::vector<int> usedRows_, missing_;
  std::vector<int> lastUsedRows_, lastMissing_;
};

}  // namespace vantrel
