// A deliberately plain Reed-Solomon coder, written from the code's definition alone (its own
// field tables, its own Gaussian elimination, byte-at-a-time products) so that it shares nothing
// with the ISA-L path it checks. Slow by design; used by the tests and beside the benchmark.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

namespace vantrel::rsref {

struct Field {
  std::array<uint8_t, 512> exp{};
  std::array<int, 256> log{};
  Field() {
    int x = 1;
    for (int i = 0; i < 255; ++i) {
      exp[i] = static_cast<uint8_t>(x);
      log[x] = i;
      x <<= 1;  // generator 2
      if (x & 0x100) x ^= 0x11D;
    }
    for (int i = 255; i < 512; ++i) exp[i] = exp[i - 255];
  }
  uint8_t Mul(uint8_t a, uint8_t b) const { return (a == 0 || b == 0) ? 0 : exp[log[a] + log[b]]; }
  uint8_t Inv(uint8_t a) const { return exp[255 - log[a]]; }
};

inline const Field& GetField() {
  static const Field kField;
  return kField;
}

using Matrix = std::vector<std::vector<uint8_t>>;

// Gauss-Jordan inversion; nullopt for a singular matrix.
inline std::optional<Matrix> Invert(Matrix a) {
  const Field& f = GetField();
  const size_t n = a.size();
  Matrix r(n, std::vector<uint8_t>(n, 0));
  for (size_t i = 0; i < n; ++i) r[i][i] = 1;
  for (size_t c = 0; c < n; ++c) {
    size_t p = c;
    while (p < n && a[p][c] == 0) ++p;
    if (p == n) return std::nullopt;
    std::swap(a[p], a[c]);
    std::swap(r[p], r[c]);
    const uint8_t iv = f.Inv(a[c][c]);
    for (size_t j = 0; j < n; ++j) {
      a[c][j] = f.Mul(a[c][j], iv);
      r[c][j] = f.Mul(r[c][j], iv);
    }
    for (size_t i = 0; i < n; ++i) {
      if (i == c || a[i][c] == 0) continue;
      const uint8_t m = a[i][c];
      for (size_t j = 0; j < n; ++j) {
        a[i][j] ^= f.Mul(m, a[c][j]);
        r[i][j] ^= f.Mul(m, r[c][j]);
      }
    }
  }
  return r;
}

// The n x k encode matrix: Vandermonde (V[r][j] = r^j, 0^0 = 1) times the inverse of its top.
inline Matrix EncodeMatrix(int k, int m) {
  const Field& f = GetField();
  const int n = k + m;
  Matrix v(n, std::vector<uint8_t>(k));
  for (int r = 0; r < n; ++r) {
    uint8_t p = 1;
    for (int j = 0; j < k; ++j) {
      v[r][j] = p;
      p = f.Mul(p, static_cast<uint8_t>(r));
    }
  }
  Matrix top(v.begin(), v.begin() + k);
  Matrix ti = *Invert(top);
  Matrix out(n, std::vector<uint8_t>(k, 0));
  for (int r = 0; r < n; ++r)
    for (int c = 0; c < k; ++c)
      for (int j = 0; j < k; ++j) out[r][c] ^= f.Mul(v[r][j], ti[j][c]);
  return out;
}

using Shards = std::vector<std::vector<uint8_t>>;

// Parity shards for k data shards of one length.
inline Shards Encode(const Matrix& em, const Shards& data) {
  const Field& f = GetField();
  const size_t k = data.size(), len = data[0].size();
  Shards parity(em.size() - k, std::vector<uint8_t>(len, 0));
  for (size_t i = 0; i < parity.size(); ++i)
    for (size_t j = 0; j < k; ++j)
      for (size_t b = 0; b < len; ++b) parity[i][b] ^= f.Mul(em[k + i][j], data[j][b]);
  return parity;
}

// The k data shards from any k present shards (present[i] marks them; shards[i] is ignored
// when absent).
inline Shards Reconstruct(const Matrix& em, const Shards& shards, const std::vector<bool>& present,
                          int k) {
  const Field& f = GetField();
  std::vector<int> rows;
  for (size_t i = 0; i < shards.size() && static_cast<int>(rows.size()) < k; ++i)
    if (present[i]) rows.push_back(static_cast<int>(i));
  Matrix sub;
  for (int r : rows) sub.push_back(em[r]);
  Matrix inv = *Invert(sub);
  size_t len = shards[rows[0]].size();
  Shards data(k, std::vector<uint8_t>(len, 0));
  for (int d = 0; d < k; ++d)
    for (int j = 0; j < k; ++j)
      for (size_t b = 0; b < len; ++b) data[d][b] ^= f.Mul(inv[d][j], shards[rows[j]][b]);
  return data;
}

}  // namespace vantrel::rsref
