/*
 * Implements ML-KEM-768: key generation, encapsulation and decapsulation over polynomials with 256
 * coefficients modulo 3329. Noise and matrix entries are expanded from short seeds with SHAKE, and
 * products are computed in the NTT domain. Encapsulation derives the shared key and the encryption
 * randomness from one message, so decapsulation can decrypt, encrypt again and compare. Functions
 * must agree on which polynomials are in the NTT domain: the encoded key vectors are, the
 * ciphertext is not.
 */
#include "engine/common/crypto/mlkem768.h"

#include <cstring>

#include "engine/common/crypto/keccak.h"

namespace bk::crypto {
namespace {

constexpr int kN = 256;
constexpr int kK = 3;
constexpr uint32_t kQ = 3329;
constexpr int kDu = 10;
constexpr int kDv = 4;
// 256 coefficients of 12 bits each.
constexpr size_t kPolyBytes = 384;
constexpr size_t kPkeSecretSize = kK * kPolyBytes;                 // 1152
constexpr size_t kC1Size = kK * kN * kDu / 8;                      // 960
constexpr size_t kC2Size = kN * kDv / 8;                           // 128

// Coefficients are kept fully reduced in [0, q).
using Poly = std::array<uint16_t, kN>;
using PolyVec = std::array<Poly, kK>;

// Reduces x < 2^32 modulo q; division by a constant compiles to a
// multiplication, so the timing does not depend on x.
inline uint16_t Reduce(uint32_t x) { return static_cast<uint16_t>(x % kQ); }
inline uint16_t Add(uint16_t a, uint16_t b) { return Reduce(uint32_t{a} + b); }
// Adding q first keeps the difference from going below zero: 2 - 5 becomes 3326.
inline uint16_t Sub(uint16_t a, uint16_t b) { return Reduce(uint32_t{a} + kQ - b); }
inline uint16_t Mul(uint16_t a, uint16_t b) { return Reduce(uint32_t{a} * b); }

constexpr uint32_t PowMod(uint32_t b, uint32_t e) {
  uint32_t r = 1;
  while (e--) r = r * b % kQ;
  return r;
}
// Reverses seven bits, so 1 becomes 64 and 3 becomes 96.
constexpr uint32_t BitRev7(uint32_t x) {
  uint32_t r = 0;
  for (int i = 0; i < 7; ++i) r |= ((x >> i) & 1) << (6 - i);
  return r;
}

struct Tables {
  uint16_t zetas[128];
  uint16_t gammas[128];
};
constexpr Tables MakeTables() {
  Tables t{};
  for (uint32_t i = 0; i < 128; ++i) {
    // The powers of 17 are stored in the order the butterflies use them; entry 1 is 17^64 mod q =
    // 1729.
    t.zetas[i] = static_cast<uint16_t>(PowMod(17, BitRev7(i)));
    t.gammas[i] = static_cast<uint16_t>(PowMod(17, 2 * BitRev7(i) + 1));
  }
  return t;
}
constexpr Tables kTables = MakeTables();

void Ntt(Poly& f) {
  // Entry 0 is skipped. The seven layers have 1 + 2 + ... + 64 = 127 blocks, which use entries 1
  // to 127.
  int i = 1;
  // Stopping at len 2 leaves 128 pairs of coefficients instead of 256 single values, which is why
  // MulAcc multiplies pairs.
  for (int len = 128; len >= 2; len /= 2) {
    for (int start = 0; start < kN; start += 2 * len) {
      uint16_t zeta = kTables.zetas[i++];
      for (int j = start; j < start + len; ++j) {
        uint16_t t = Mul(zeta, f[j + len]);
        // The upper half is written first because it still needs the old f[j].
        f[j + len] = Sub(f[j], t);
        f[j] = Add(f[j], t);
      }
    }
  }
}

void InvNtt(Poly& f) {
  // Walks the same table backwards to undo the layers of Ntt in reverse order.
  int i = 127;
  for (int len = 2; len <= 128; len *= 2) {
    for (int start = 0; start < kN; start += 2 * len) {
      uint16_t zeta = kTables.zetas[i--];
      for (int j = start; j < start + len; ++j) {
        uint16_t t = f[j];
        f[j] = Add(t, f[j + len]);
        // The difference is taken the other way round than in Ntt, which supplies the minus sign
        // that turns these table entries into the needed inverses.
        f[j + len] = Mul(zeta, Sub(f[j + len], t));
      }
    }
  }
  // Each of the seven layers doubles the values, so 128 is divided out: 128 * 3303 = 127 * 3329 +
  // 1.
  for (auto& c : f) c = Mul(c, 3303);  // 128^-1 mod q
}

// h += f * g in the NTT domain.
void MulAcc(Poly& h, const Poly& f, const Poly& g) {
  for (int i = 0; i < 128; ++i) {
    uint32_t a0 = f[2 * i], a1 = f[2 * i + 1], b0 = g[2 * i], b1 = g[2 * i + 1];
    // Each pair is a product modulo X^2 - gamma, so a1 * b1 folds back into the constant term. The
    // inner reductions keep the sum within 32 bits.
    uint32_t c0 = a0 * b0 % kQ + (a1 * b1 % kQ) * kTables.gammas[i];
    uint32_t c1 = a0 * b1 + a1 * b0;
    h[2 * i] = Add(h[2 * i], Reduce(c0));
    h[2 * i + 1] = Add(h[2 * i + 1], Reduce(c1));
  }
}

// Rejection sampling of a matrix entry from public data (rho, j, i).
Poly SampleNtt(ByteView rho, uint8_t j, uint8_t i) {
  Shake128 xof;
  xof.Absorb(rho);
  uint8_t idx[2] = {j, i};
  xof.Absorb(idx);
  Poly a{};
  int n = 0;
  uint8_t buf[Shake128::kRate];
  while (n < kN) {
    xof.Squeeze(buf);
    // Three bytes give two 12-bit candidates. The 168-byte block is a multiple of three, so no
    // stream bytes are lost between squeezes.
    for (size_t p = 0; p + 3 <= sizeof buf && n < kN; p += 3) {
      uint16_t d1 = static_cast<uint16_t>(buf[p] | ((buf[p + 1] & 0x0f) << 8));
      uint16_t d2 = static_cast<uint16_t>((buf[p + 1] >> 4) | (buf[p + 2] << 4));
      if (d1 < kQ) a[n++] = d1;
      // The count is checked again because d1 may just have filled the last slot.
      if (d2 < kQ && n < kN) a[n++] = d2;
    }
  }
  return a;
}

// Centred binomial sampling with eta = 2 from PRF(sigma, n).
Poly SampleCbd2(ByteView sigma, uint8_t n) {
  Shake256 prf;
  prf.Absorb(sigma);
  // The counter byte gives each polynomial its own stream, so a caller must not reuse n with the
  // same sigma.
  prf.Absorb({&n, 1});
  SecretArray<128> b;
  prf.Squeeze(b.span());
  Poly f{};
  for (int i = 0; i < kN; ++i) {
    // Four bits per coefficient: x = b0 + b1, y = b2 + b3.
    uint32_t bits = (b.v[i / 2] >> (4 * (i % 2))) & 0x0f;
    uint32_t x = (bits & 1) + ((bits >> 1) & 1);
    uint32_t y = ((bits >> 2) & 1) + ((bits >> 3) & 1);
    // x - y lies between -2 and 2, and adding q keeps it unsigned: x = 0, y = 2 gives 3327.
    f[i] = Reduce(x + kQ - y);
  }
  return f;
}

// Packs two coefficients into three bytes, low bits first: 0x234 and 0x561 become 34 12 56.
void Encode12(const Poly& f, uint8_t* out) {
  for (int i = 0; i < kN / 2; ++i) {
    uint16_t a = f[2 * i], b = f[2 * i + 1];
    out[3 * i] = static_cast<uint8_t>(a);
    out[3 * i + 1] = static_cast<uint8_t>((a >> 8) | (b << 4));
    out[3 * i + 2] = static_cast<uint8_t>(b >> 4);
  }
}

// Decodes 12-bit values; returns false when any is not below q.
bool Decode12(const uint8_t* in, Poly& f) {
  uint32_t bad = 0;
  for (int i = 0; i < kN / 2; ++i) {
    uint16_t a = static_cast<uint16_t>(in[3 * i] | ((in[3 * i + 1] & 0x0f) << 8));
    uint16_t b = static_cast<uint16_t>((in[3 * i + 1] >> 4) | (in[3 * i + 2] << 4));
    // Failures are collected without an early exit, and the values are reduced anyway, so f stays
    // in range even when false is returned.
    bad |= static_cast<uint32_t>(a >= kQ) | static_cast<uint32_t>(b >= kQ);
    f[2 * i] = Reduce(a);
    f[2 * i + 1] = Reduce(b);
  }
  return bad == 0;
}

// Compress_d(x) = round(2^d x / q) mod 2^d, without a data-dependent branch.
inline uint32_t Compress(uint16_t x, int d) {
  uint32_t v = ((uint32_t{x} << d) + kQ / 2) / kQ;
  // The mask wraps values that round up to 2^d: 3328 with d = 4 gives 16, which becomes 0.
  return v & ((1u << d) - 1);
}
inline uint16_t Decompress(uint32_t y, int d) {
  return static_cast<uint16_t>((y * kQ + (1u << (d - 1))) >> d);
}

void EncodeBits(const Poly& f, int d, uint8_t* out, size_t out_len, bool compress) {
  // The bits are ORed in below, so the output has to start out as zero.
  std::memset(out, 0, out_len);
  size_t bit = 0;
  for (int i = 0; i < kN; ++i) {
    uint32_t v = compress ? Compress(f[i], d) : f[i];
    for (int j = 0; j < d; ++j, ++bit) out[bit / 8] |= static_cast<uint8_t>(((v >> j) & 1) << (bit % 8));
  }
}

void DecodeBits(const uint8_t* in, int d, Poly& f) {
  size_t bit = 0;
  for (int i = 0; i < kN; ++i) {
    uint32_t v = 0;
    for (int j = 0; j < d; ++j, ++bit) v |= static_cast<uint32_t>((in[bit / 8] >> (bit % 8)) & 1) << j;
    // Decompression returns only an approximation of the coefficient that was compressed;
    // decryption tolerates the error.
    f[i] = Decompress(v, d);
  }
}

void GenerateMatrix(ByteView rho, PolyVec (&a)[kK], bool transpose) {
  for (int i = 0; i < kK; ++i) {
    for (int j = 0; j < kK; ++j) {
      Poly p = SampleNtt(rho, static_cast<uint8_t>(j), static_cast<uint8_t>(i));
      // The sampled entries are the same either way and only their place changes. Key generation
      // uses the matrix and encryption its transpose, which lets the large terms cancel on
      // decryption.
      if (transpose) a[j][i] = p; else a[i][j] = p;
    }
  }
}

// The PKE encryption of message m with randomness r under ek (already
// known to be valid).
void PkeEncrypt(ByteView ek, ByteView m, ByteView r, uint8_t* c) {
  PolyVec t;
  for (int i = 0; i < kK; ++i) Decode12(ek.data() + i * kPolyBytes, t[i]);
  ByteView rho = ek.subspan(kPkeSecretSize, 32);
  PolyVec at[kK];
  GenerateMatrix(rho, at, true);
  // Counter values 0 to 2 go to y, 3 to 5 to e1 and 6 to e2.
  uint8_t n = 0;
  PolyVec y, e1;
  for (int i = 0; i < kK; ++i) y[i] = SampleCbd2(r, n++);
  for (int i = 0; i < kK; ++i) e1[i] = SampleCbd2(r, n++);
  Poly e2 = SampleCbd2(r, n++);
  // Only y is transformed. e1 and e2 are added after InvNtt and so stay in the ordinary domain.
  for (auto& p : y) Ntt(p);
  PolyVec u{};
  for (int i = 0; i < kK; ++i) {
    for (int j = 0; j < kK; ++j) MulAcc(u[i], at[i][j], y[j]);
    InvNtt(u[i]);
    for (int k = 0; k < kN; ++k) u[i][k] = Add(u[i][k], e1[i][k]);
  }
  Poly v{};
  for (int j = 0; j < kK; ++j) MulAcc(v, t[j], y[j]);
  InvNtt(v);
  for (int k = 0; k < kN; ++k) {
    // Decompress_1 of the message bit, as a mask rather than a branch.
    uint16_t bit = (m[k / 8] >> (k % 8)) & 1;
    // A set bit gives an all-ones mask and adds 1665, about q / 2; a clear bit adds 0.
    uint16_t mu = static_cast<uint16_t>((0 - bit) & ((kQ + 1) / 2));
    v[k] = Add(Add(v[k], e2[k]), mu);
  }
  for (int i = 0; i < kK; ++i) EncodeBits(u[i], kDu, c + i * (kN * kDu / 8), kN * kDu / 8, true);
  EncodeBits(v, kDv, c + kC1Size, kC2Size, true);
  Wipe(y.data(), sizeof y);
  Wipe(e1.data(), sizeof e1);
  Wipe(e2.data(), sizeof e2);
}

void PkeDecrypt(const uint8_t* dk_pke, const uint8_t* c, uint8_t m[32]) {
  PolyVec s, u;
  for (int i = 0; i < kK; ++i) Decode12(dk_pke + i * kPolyBytes, s[i]);
  for (int i = 0; i < kK; ++i) DecodeBits(c + i * (kN * kDu / 8), kDu, u[i]);
  Poly v;
  DecodeBits(c + kC1Size, kDv, v);
  Poly w{};
  for (int i = 0; i < kK; ++i) {
    // u arrives in the ordinary domain, while s was stored already transformed.
    Ntt(u[i]);
    MulAcc(w, s[i], u[i]);
  }
  InvNtt(w);
  std::memset(m, 0, 32);
  for (int k = 0; k < kN; ++k) {
    uint16_t x = Sub(v[k], w[k]);
    // What is left is 0 or 1665 plus small noise, so rounding recovers the bit: 833 to 2496 give
    // 1, the rest 0.
    m[k / 8] |= static_cast<uint8_t>(Compress(x, 1) << (k % 8));
  }
  Wipe(s.data(), sizeof s);
  Wipe(w.data(), sizeof w);
}

}  // namespace

MlKem768::KeyPair MlKem768::KeyGen(ByteView d, ByteView z) {
  Sha3_512 g;
  g.Update(d.first(32));
  uint8_t k = kK;
  // The module rank 3 is hashed in after the seed. The first half of the digest becomes rho, the
  // second sigma.
  g.Update({&k, 1});
  auto rs = g.Final();
  KeyPair kp = KeyGenFromRhoSigma(ByteView(rs.data(), 32), ByteView(rs.data() + 32, 32), z);
  Wipe(rs.data(), rs.size());
  return kp;
}

MlKem768::KeyPair MlKem768::KeyGenFromRhoSigma(ByteView rho, ByteView sigma, ByteView z) {

  PolyVec a[kK];
  GenerateMatrix(rho, a, false);
  uint8_t n = 0;
  PolyVec s, e;
  for (int i = 0; i < kK; ++i) s[i] = SampleCbd2(sigma, n++);
  for (int i = 0; i < kK; ++i) e[i] = SampleCbd2(sigma, n++);
  for (auto& p : s) Ntt(p);
  // Unlike in PkeEncrypt, the noise is transformed too, because t is kept in the NTT domain and
  // stored that way.
  for (auto& p : e) Ntt(p);
  PolyVec t{};
  for (int i = 0; i < kK; ++i) {
    for (int j = 0; j < kK; ++j) MulAcc(t[i], a[i][j], s[j]);
    for (int x = 0; x < kN; ++x) t[i][x] = Add(t[i][x], e[i][x]);
  }

  KeyPair kp;
  for (int i = 0; i < kK; ++i) Encode12(t[i], kp.ek.data() + i * kPolyBytes);
  std::memcpy(kp.ek.data() + kPkeSecretSize, rho.data(), 32);
  // The private key holds s (1152 bytes), the public key (1184), its hash (32) and z (32).
  // Decapsulate reads the parts back at these offsets.
  uint8_t* dk = kp.dk.data();
  for (int i = 0; i < kK; ++i) Encode12(s[i], dk + i * kPolyBytes);
  std::memcpy(dk + kPkeSecretSize, kp.ek.data(), kEncapsulationKeySize);
  auto h = Sha3_256::Hash(kp.ek);
  std::memcpy(dk + kPkeSecretSize + kEncapsulationKeySize, h.data(), 32);
  std::memcpy(dk + kPkeSecretSize + kEncapsulationKeySize + 32, z.data(), 32);
  Wipe(s.data(), sizeof s);
  Wipe(e.data(), sizeof e);
  return kp;
}

std::optional<std::pair<MlKem768::Ciphertext, MlKem768::SharedKey>> MlKem768::Encapsulate(ByteView ek,
                                                                                          ByteView m) {
  if (ek.size() != kEncapsulationKeySize || m.size() != 32) return std::nullopt;
  // The modulus check: every coefficient must already be reduced.
  for (int i = 0; i < kK; ++i) {
    Poly p;
    if (!Decode12(ek.data() + i * kPolyBytes, p)) return std::nullopt;
  }
  auto h = Sha3_256::Hash(ek);
  Sha3_512 g;
  g.Update(m);
  g.Update(h);
  // The first 32 bytes are the shared key and the last 32 the encryption randomness. Hashing in h
  // ties both to this public key.
  auto kr = g.Final();
  std::pair<Ciphertext, SharedKey> out;
  PkeEncrypt(ek, m, ByteView(kr.data() + 32, 32), out.first.data());
  std::memcpy(out.second.data(), kr.data(), 32);
  Wipe(kr.data(), kr.size());
  return out;
}

std::optional<std::pair<MlKem768::Ciphertext, MlKem768::SharedKey>> MlKem768::Encapsulate(ByteView ek) {
  SecretArray<32> m;
  if (!RandomBytes(m.span())) return std::nullopt;
  return Encapsulate(ek, m);
}

std::optional<MlKem768::SharedKey> MlKem768::Decapsulate(ByteView dk, ByteView c) {
  if (dk.size() != kDecapsulationKeySize || c.size() != kCiphertextSize) return std::nullopt;
  const uint8_t* dk_pke = dk.data();
  ByteView ek = dk.subspan(kPkeSecretSize, kEncapsulationKeySize);
  ByteView h = dk.subspan(kPkeSecretSize + kEncapsulationKeySize, 32);
  ByteView z = dk.subspan(kPkeSecretSize + kEncapsulationKeySize + 32, 32);
  auto hek = Sha3_256::Hash(ek);
  // Catches a private key whose embedded public key and stored hash do not match.
  if (!ConstantTimeEqual(hek, h)) return std::nullopt;

  SecretArray<32> m;
  PkeDecrypt(dk_pke, c.data(), m.data());
  Sha3_512 g;
  g.Update(m);
  g.Update(h);
  auto kr = g.Final();
  Ciphertext c2;
  // Encrypting again with the recovered message reproduces c exactly if c was honestly made for
  // this key.
  PkeEncrypt(ek, m, ByteView(kr.data() + 32, 32), c2.data());

  SecretArray<32> kbar;
  Shake256 j;
  j.Absorb(z);
  j.Absorb(c);
  // The rejection key is computed in either case. A mismatching ciphertext thus yields a key
  // derived from z and c, not an error the caller could see.
  j.Squeeze(kbar.span());

  // Select K' or the rejection key without branching on the comparison.
  uint8_t diff = 0;
  for (size_t i = 0; i < kCiphertextSize; ++i) diff |= c[i] ^ c2[i];
  // Adding 255 carries into bit 8 for a nonzero diff: 0 gives 0, while 1 and 255 both give 1. The
  // next line widens that to 0x00 or 0xff.
  uint8_t mask = static_cast<uint8_t>((static_cast<uint32_t>(diff) + 0xff) >> 8);  // 0xff... if diff != 0
  mask = static_cast<uint8_t>(0 - (mask & 1));
  SharedKey out;
  for (int i = 0; i < 32; ++i) out.v[i] = static_cast<uint8_t>((kr[i] & ~mask) | (kbar.v[i] & mask));
  Wipe(kr.data(), kr.size());
  return out;
}

}  // namespace bk::crypto
