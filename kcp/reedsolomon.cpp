/*
 * Computes parity shards from data shards and rebuilds lost data shards by matrix multiplication
 * over GF(2^8). New hands out a coder only once the constructor has built the encode matrix.
 * Encode multiplies the data by that matrix's parity rows, while ReconstructData inverts the rows
 * of k shards that arrived and applies the rows of the inverse that yield the missing data. Both
 * use srcPtrs_ and dstPtrs_ as scratch and keep their multiply tables in the object, so calls on
 * one coder must not overlap.
 */
#include "kcp/reedsolomon.h"

#include <isa-l.h>

#include <algorithm>

namespace vantrel {

std::unique_ptr<ReedSolomon> ReedSolomon::New(int dataShards, int parityShards) {
  if (dataShards <= 0 || parityShards <= 0 || dataShards + parityShards > kMaxShards) {
    return nullptr;
  }
  std::unique_ptr<ReedSolomon> rs(new ReedSolomon(dataShards, parityShards));
  // The constructor cannot return a failure, so it leaves matrix_ empty when the inversion fails;
  // this check turns that into nullptr.
  if (rs->matrix_.empty()) return nullptr;
  return rs;
}

ReedSolomon::ReedSolomon(int k, int m) : k_(k), m_(m), n_(k + m) {
  // Vandermonde rows r^0 .. r^(k-1) for every point r of the group (0^0 = 1).
  std::vector<uint8_t> vander(static_cast<size_t>(n_) * k_);
  // With k = 3, row 2 becomes 1, 2, 4 and row 0 becomes 1, 0, 0, since p is stored before it is
  // multiplied.
  for (int r = 0; r < n_; ++r) {
    uint8_t p = 1;
    for (int j = 0; j < k_; ++j) {
      vander[r * k_ + j] = p;
      p = gf_mul(p, static_cast<uint8_t>(r));
    }
  }
  // Distinct points make the top square invertible; gf_invert_matrix consumes its input.
  std::vector<uint8_t> top(vander.begin(), vander.begin() + k_ * k_);
  std::vector<uint8_t> topInv(static_cast<size_t>(k_) * k_);
  if (gf_invert_matrix(top.data(), topInv.data(), k_) != 0) return;

  matrix_.assign(static_cast<size_t>(n_) * k_, 0);
  for (int i = 0; i < k_; ++i) matrix_[i * k_ + i] = 1;
  // Parity row r is Vandermonde row r times topInv, with XOR as the field's addition; the same
  // product for the top rows would give the identity written above.
  for (int r = k_; r < n_; ++r) {
    for (int c = 0; c < k_; ++c) {
      uint8_t acc = 0;
      for (int j = 0; j < k_; ++j) acc ^= gf_mul(vander[r * k_ + j], topInv[j * k_ + c]);
      matrix_[r * k_ + c] = acc;
    }
  }

  srcPtrs_.resize(k_);
  dstPtrs_.resize(std::max(k_, m_));
  usedRows_.reserve(k_);
  missing_.reserve(k_);
  lastUsedRows_.reserve(k_);
  lastMissing_.reserve(k_);
}

namespace {

// The common length of the views, or -1 when they differ or the count is wrong.
long CommonLength(std::span<const std::span<uint8_t>> shards, size_t n) {
  if (shards.size() != n) return -1;
  long len = -1;
  for (size_t i = 0; i < n; ++i) {
    long l = static_cast<long>(shards[i].size());
    if (len < 0) len = l;
    if (l != len) return -1;
  }
  return len;
}

}  // namespace

bool ReedSolomon::Encode(std::span<const std::span<uint8_t>> shards) {
  long len = CommonLength(shards, n_);
  if (len < 0) return false;
  if (encodeTables_.empty()) {
    encodeTables_.resize(32 * static_cast<size_t>(k_) * m_);
    ec_init_tables(k_, m_, &matrix_[k_ * k_], encodeTables_.data());
  }
  if (len == 0) return true;
  for (int i = 0; i < k_; ++i) srcPtrs_[i] = shards[i].data();
  for (int i = 0; i < m_; ++i) dstPtrs_[i] = shards[k_ + i].data();
  ec_encode_data(static_cast<int>(len), k_, m_, encodeTables_.data(), srcPtrs_.data(),
                 dstPtrs_.data());
  return true;
}

bool ReedSolomon::ReconstructData(std::span<const std::span<uint8_t>> shards,
                                  std::span<const bool> present) {
  if (present.size() != static_cast<size_t>(n_) || shards.size() != static_cast<size_t>(n_)) {
    return false;
  }
  usedRows_.clear();
  missing_.clear();
  // Data rows come first, so parity only stands in for lost data: with k = 3, m = 2 and shard 1
  // lost, usedRows_ is 0, 2, 3 and missing_ is 1.
  for (int i = 0; i < n_ && static_cast<int>(usedRows_.size()) < k_; ++i) {
    if (present[i]) usedRows_.push_back(i);
  }
  if (static_cast<int>(usedRows_.size()) < k_) return false;
  for (int i = 0; i < k_; ++i) {
    if (!present[i]) missing_.push_back(i);
  }
  // Every present shard and every missing data shard takes part: all must share one length.
  long len = -1;
  for (int i = 0; i < n_; ++i) {
    if (!present[i] && i >= k_) continue;
    long l = static_cast<long>(shards[i].size());
    if (len < 0) len = l;
    if (l != len) return false;
  }
  if (missing_.empty() || len == 0) return true;

  if (usedRows_ != lastUsedRows_ || missing_ != lastMissing_) {
    // Data = inverse(rows used) x shards used; each missing data shard is one row of that inverse.
    sub_.resize(static_cast<size_t>(k_) * k_);
    inv_.resize(static_cast<size_t>(k_) * k_);
    for (int i = 0; i < k_; ++i) {
      std::copy_n(&matrix_[usedRows_[i] * k_], k_, &sub_[i * k_]);
    }
    if (gf_invert_matrix(sub_.data(), inv_.data(), k_) != 0) {
      // usedRows_ holds k_ entries here, so an emptied lastUsedRows_ cannot match it and the next
      // rebuild inverts again.
      lastUsedRows_.clear();  // cannot happen for this code's matrix; stay safe if it does
      return false;
    }
    rows_.resize(static_cast<size_t>(k_) * k_);
    for (size_t d = 0; d < missing_.size(); ++d) {
      std::copy_n(&inv_[missing_[d] * k_], k_, &rows_[d * k_]);
    }
    // At least k_ of the n_ shards are present, so at most m_ are absent and min(k_, m_) rows
    // cover any loss pattern.
    decodeTables_.resize(32 * static_cast<size_t>(k_) * std::min(k_, m_));
    ec_init_tables(k_, static_cast<int>(missing_.size()), rows_.data(), decodeTables_.data());
    lastUsedRows_ = usedRows_;
    lastMissing_ = missing_;
  }
  // Sources must follow the order of usedRows_, because column i of the inverse belongs to shard
  // usedRows_[i].
  for (int i = 0; i < k_; ++i) srcPtrs_[i] = shards[usedRows_[i]].data();
  for (size_t d = 0; d < missing_.size(); ++d) dstPtrs_[d] = shards[missing_[d]].data();
  ec_encode_data(static_cast<int>(len), k_, static_cast<int>(missing_.size()), decodeTables_.data(),
                 srcPtrs_.data(), dstPtrs_.data());
  return true;
}

}  // namespace vantrel
