// AES-256 (FIPS-197) and the XTS loop (IEEE 1619) with separate data and tweak keys.
//
// Paths, chosen once at run time: AES-NI with 8 blocks in flight, VAES on 256-bit registers
// with 16 and on 512-bit registers with 32 blocks in flight, and a portable bitsliced path
// that never indexes memory by secret data (constant time). The key schedule is built with
// the same constant-time S-box circuit. Each SIMD path proves itself against the portable
// path on a fixed input before the detection picks it.
#define LOG_TAG "tag"

#include <cpuid.h>
#include <immintrin.h>
#include <string.h>

#include <atomic>
#include <mutex>
#include <bit>
#include <cstring>

#include "libcrypt/cipher.h"
#include "liblog/log2.h"
#include "libpal/basic/pal_err.h"

namespace {

// The helpers below copy memory straight into 64-bit integers, so byte 0 has to be the low byte:
// the unit number in a tweak, the two tweak halves and the packing into planes rest on that order.
static_assert(std::endian::native == std::endian::little, "x86-64 only");

// Going through memcpy instead of a pointer cast lets p have any alignment and keeps within the
// aliasing rules.
inline uint64_t ld64(const uint8_t* p) {
    uint64_t v;
    memcpy(&v, p, 8);
    return v;
}

inline void st64(uint8_t* p, uint64_t v) {
    memcpy(p, &v, 8);
}

// dst may be the same pointer as a or b. A partly shifted overlap would go wrong, since the first
// half is stored before the second half is read.
inline void xor16(uint8_t* dst, const uint8_t* a, const uint8_t* b) {
    st64(dst, ld64(a) ^ ld64(b));
    st64(dst + 8, ld64(a + 8) ^ ld64(b + 8));
}

// Tweak times alpha in GF(2^128), the tweak as two little-endian halves (IEEE 1619).
inline void mul_alpha(uint64_t& lo, uint64_t& hi) {
    // The top bit is taken before hi is shifted, and hi takes its new low bit from lo before lo is
    // shifted. The mask 0 - carry is all ones or zero, so no branch depends on the tweak: with hi
    // = 1 << 63 and lo = 0 the result is hi = 0 and lo = 0x87.
    uint64_t carry = hi >> 63;
    hi = (hi << 1) | (lo >> 63);
    lo = (lo << 1) ^ (0x87 & (0 - carry));
}

// ---- portable bitsliced AES ----
//
// Four blocks at a time in eight 64-bit planes: plane b holds bit b of every state byte.
// Within a plane, bit 16 * slot + 4 * row + column is the state byte (row, column) of the
// block in that slot, so ShiftRows rotates 4-bit nibbles and MixColumns rotates 16-bit groups.

constexpr uint64_t rep16(uint64_t m) {
    // Repeats a mask of one block for the four slots, so m must fit in 16 bits: 0x000F becomes
    // 0x000F000F000F000F, row 0 of each block.
    return m | (m << 16) | (m << 32) | (m << 48);
}

// 8x8 bit matrix transpose: bit 8 * r + c moves to 8 * c + r.
inline uint64_t transpose8(uint64_t x) {
    // Three swaps across the diagonal: single bits at distance 7, 2x2 groups at 14, 4x4 groups at
    // 28. For example x = 2 (row 0, column 1) becomes 0x100, bit 8. The transpose is its own
    // inverse, so packing and unpacking share it.
    uint64_t t;
    t = (x ^ (x >> 7)) & 0x00AA00AA00AA00AAULL;
    x ^= t ^ (t << 7);
    t = (x ^ (x >> 14)) & 0x0000CCCC0000CCCCULL;
    x ^= t ^ (t << 14);
    t = (x ^ (x >> 28)) & 0x00000000F0F0F0F0ULL;
    x ^= t ^ (t << 28);
    return x;
}

// Takes exactly 64 bytes. AES keeps its state column by column in memory while the planes want it
// row by row, hence the reordering first: byte 1 of a block is row 1, column 0 and goes to rm[4],
// so it ends up as bit 4 of each plane.
void bs_pack(const uint8_t* in, uint64_t p[8]) {
    uint8_t rm[64];
    for (int s = 0; s < 4; ++s)
        for (int r = 0; r < 4; ++r)
            for (int c = 0; c < 4; ++c)
                rm[s * 16 + r * 4 + c] = in[s * 16 + r + 4 * c];
    for (int b = 0; b < 8; ++b)
        p[b] = 0;
    // After the transpose, byte b of x holds bit b of eight neighbouring state bytes. It becomes
    // byte k of plane b, and the eight rounds of k together fill the 64 bits of each plane.
    for (int k = 0; k < 8; ++k) {
        uint64_t x = transpose8(ld64(rm + 8 * k));
        for (int b = 0; b < 8; ++b)
            p[b] |= ((x >> (8 * b)) & 0xff) << (8 * k);
    }
    // rm held data or round key bytes. explicit_bzero is used because a plain memset of a buffer
    // that is not read again may be optimised away.
    explicit_bzero(rm, sizeof(rm));
}

// Reverses bs_pack: byte k of the eight planes is gathered into one word, transposed back to eight
// state bytes and put back in column order.
void bs_unpack(const uint64_t p[8], uint8_t* out) {
    uint8_t rm[64];
    for (int k = 0; k < 8; ++k) {
        uint64_t x = 0;
        for (int b = 0; b < 8; ++b)
            x |= ((p[b] >> (8 * k)) & 0xff) << (8 * b);
        st64(rm + 8 * k, transpose8(x));
    }
    for (int s = 0; s < 4; ++s)
        for (int r = 0; r < 4; ++r)
            for (int c = 0; c < 4; ++c)
                out[s * 16 + r + 4 * c] = rm[s * 16 + r * 4 + c];
    explicit_bzero(rm, sizeof(rm));
}

// The AES S-box as a circuit of 32 AND and 83 XOR/XNOR gates on the planes (the depth-16
// circuit of Boyar and Peralta). Input U0 and output S0 are the most significant bits.
inline void bs_sbox(uint64_t* p) {
    // The circuit counts its bits from the most significant one and the planes from the least
    // significant one, so the indices run in opposite directions here and again at the outputs.
    // Each of the 64 bit positions is substituted on its own, whatever byte it stands for.
    const uint64_t U0 = p[7], U1 = p[6], U2 = p[5], U3 = p[4];
    const uint64_t U4 = p[3], U5 = p[2], U6 = p[1], U7 = p[0];

    // Top linear layer.
    const uint64_t T1 = U0 ^ U3;
    const uint64_t T2 = U0 ^ U5;
    const uint64_t T3 = U0 ^ U6;
    const uint64_t T4 = U3 ^ U5;
    const uint64_t T5 = U4 ^ U6;
    const uint64_t T6 = T1 ^ T5;
    const uint64_t T7 = U1 ^ U2;
    const uint64_t T8 = U7 ^ T6;
    const uint64_t T9 = U7 ^ T7;
    const uint64_t T10 = T6 ^ T7;
    const uint64_t T11 = U1 ^ U5;
    const uint64_t T12 = U2 ^ U5;
    const uint64_t T13 = T3 ^ T4;
    const uint64_t T14 = T6 ^ T11;
    const uint64_t T15 = T5 ^ T11;
    const uint64_t T16 = T5 ^ T12;
    const uint64_t T17 = T9 ^ T16;
    const uint64_t T18 = U3 ^ U7;
    const uint64_t T19 = T7 ^ T18;
    const uint64_t T20 = T1 ^ T19;
    const uint64_t T21 = U6 ^ U7;
    const uint64_t T22 = T7 ^ T21;
    const uint64_t T23 = T2 ^ T22;
    const uint64_t T24 = T2 ^ T10;
    const uint64_t T25 = T20 ^ T17;
    const uint64_t T26 = T3 ^ T16;
    const uint64_t T27 = T1 ^ T12;
    const uint64_t D = U7;

    // Non-linear middle: inversion in GF(2^8) through the tower field.
    const uint64_t M1 = T13 & T6;
    const uint64_t M2 = T23 & T8;
    const uint64_t M3 = T14 ^ M1;
    const uint64_t M4 = T19 & D;
    const uint64_t M5 = M4 ^ M1;
    const uint64_t M6 = T3 & T16;
    const uint64_t M7 = T22 & T9;
    const uint64_t M8 = T26 ^ M6;
    const uint64_t M9 = T20 & T17;
    const uint64_t M10 = M9 ^ M6;
    const uint64_t M11 = T1 & T15;
    const uint64_t M12 = T4 & T27;
    const uint64_t M13 = M12 ^ M11;
    const uint64_t M14 = T2 & T10;
    const uint64_t M15 = M14 ^ M11;
    const uint64_t M16 = M3 ^ M2;
    const uint64_t M17 = M5 ^ T24;
    const uint64_t M18 = M8 ^ M7;
    const uint64_t M19 = M10 ^ M15;
    const uint64_t M20 = M16 ^ M13;
    const uint64_t M21 = M17 ^ M15;
    const uint64_t M22 = M18 ^ M13;
    const uint64_t M23 = M19 ^ T25;
    const uint64_t M24 = M22 ^ M23;
    const uint64_t M25 = M22 & M20;
    const uint64_t M26 = M21 ^ M25;
    const uint64_t M27 = M20 ^ M21;
    const uint64_t M28 = M23 ^ M25;
    const uint64_t M29 = M28 & M27;
    const uint64_t M30 = M26 & M24;
    const uint64_t M31 = M20 & M23;
    const uint64_t M32 = M27 & M31;
    const uint64_t M33 = M27 ^ M25;
    const uint64_t M34 = M21 & M22;
    const uint64_t M35 = M24 & M34;
    const uint64_t M36 = M24 ^ M25;
    const uint64_t M37 = M21 ^ M29;
    const uint64_t M38 = M32 ^ M33;
    const uint64_t M39 = M23 ^ M30;
    const uint64_t M40 = M35 ^ M36;
    const uint64_t M41 = M38 ^ M40;
    const uint64_t M42 = M37 ^ M39;
    const uint64_t M43 = M37 ^ M38;
    const uint64_t M44 = M39 ^ M40;
    const uint64_t M45 = M42 ^ M41;
    // M37 to M40 are the bits of the inverted subfield element and M41 to M45 are sums of them.
    // The ANDs from here on multiply these by linear combinations of the input, which turns the
    // small inversion into the one in GF(2^8).
    const uint64_t M46 = M44 & T6;
    const uint64_t M47 = M40 & T8;
    const uint64_t M48 = M39 & D;
    const uint64_t M49 = M43 & T16;
    const uint64_t M50 = M38 & T9;
    const uint64_t M51 = M37 & T17;
    const uint64_t M52 = M42 & T15;
    const uint64_t M53 = M45 & T27;
    const uint64_t M54 = M41 & T10;
    const uint64_t M55 = M44 & T13;
    const uint64_t M56 = M40 & T23;
    const uint64_t M57 = M39 & T19;
    const uint64_t M58 = M43 & T3;
    const uint64_t M59 = M38 & T22;
    const uint64_t M60 = M37 & T20;
    const uint64_t M61 = M42 & T1;
    const uint64_t M62 = M45 & T4;
    const uint64_t M63 = M41 & T2;

    // Bottom linear layer with the affine constant folded in (the XNORs).
    const uint64_t L0 = M61 ^ M62;
    const uint64_t L1 = M50 ^ M56;
    const uint64_t L2 = M46 ^ M48;
    const uint64_t L3 = M47 ^ M55;
    const uint64_t L4 = M54 ^ M58;
    const uint64_t L5 = M49 ^ M61;
    const uint64_t L6 = M62 ^ L5;
    const uint64_t L7 = M46 ^ L3;
    const uint64_t L8 = M51 ^ M59;
    const uint64_t L9 = M52 ^ M53;
    const uint64_t L10 = M53 ^ L4;
    const uint64_t L11 = M60 ^ L2;
    const uint64_t L12 = M48 ^ M51;
    const uint64_t L13 = M50 ^ L0;
    const uint64_t L14 = M52 ^ M61;
    const uint64_t L15 = M55 ^ L1;
    const uint64_t L16 = M56 ^ L0;
    const uint64_t L17 = M57 ^ L1;
    const uint64_t L18 = M58 ^ L8;
    const uint64_t L19 = M63 ^ L4;
    const uint64_t L20 = L0 ^ L1;
    const uint64_t L21 = L1 ^ L7;
    const uint64_t L22 = L3 ^ L12;
    const uint64_t L23 = L18 ^ L2;
    const uint64_t L24 = L15 ^ L9;
    const uint64_t L25 = L6 ^ L10;
    const uint64_t L26 = L7 ^ L9;
    const uint64_t L27 = L8 ^ L10;
    const uint64_t L28 = L11 ^ L14;
    const uint64_t L29 = L11 ^ L17;

    // The complemented planes 6, 5, 1 and 0 are the set bits of the constant 0x63. An input byte
    // of 0 makes each XOR and AND above zero, so just these four planes come out set: Sbox(0) =
    // 0x63.
    p[7] = L6 ^ L24;
    p[6] = ~(L16 ^ L26);
    p[5] = ~(L19 ^ L28);
    p[4] = L6 ^ L21;
    p[3] = L20 ^ L22;
    p[2] = L25 ^ L29;
    p[1] = ~(L13 ^ L27);
    p[0] = ~(L6 ^ L23);
}

// x -> A^-1(x) ^ 0x05, the affine step of the inverse S-box, so that
// InvSbox = g o Sbox o g (Sbox(x) = A(inv(x)) ^ 0x63).
inline void bs_inv_affine(uint64_t* p) {
    // Each output plane mixes three input planes, so the results are collected in q before p is
    // overwritten. Complementing planes 0 and 2 adds the constant 0x05. As a check, the byte 0x63
    // maps to 0 here.
    uint64_t q[8];
    for (int i = 0; i < 8; ++i)
        q[i] = p[(i + 7) & 7] ^ p[(i + 5) & 7] ^ p[(i + 2) & 7];
    q[0] = ~q[0];
    q[2] = ~q[2];
    for (int i = 0; i < 8; ++i)
        p[i] = q[i];
}

// Decryption needs no second circuit: the affine step on both sides turns the forward S-box into
// its inverse. The byte 0x63 becomes 0, then 0x63 through the S-box, then 0 again, which is
// InvSbox(0x63).
inline void bs_inv_sbox(uint64_t* p) {
    bs_inv_affine(p);
    bs_sbox(p);
    bs_inv_affine(p);
}

// Column c of row r takes column (c + r) mod 4. In row 1, bits 4 to 6 take bits 5 to 7 and bit 7
// takes bit 4; row 2 swaps its bit pairs; row 3 moves up by one with a wrap from bit 15 to bit 12.
// The masks keep bits from crossing into the next block's slot.
inline uint64_t bs_shift_rows1(uint64_t x) {
    return (x & rep16(0x000F)) | ((x >> 1) & rep16(0x0070)) | ((x << 3) & rep16(0x0080)) |
           ((x >> 2) & rep16(0x0300)) | ((x << 2) & rep16(0x0C00)) |
           ((x >> 3) & rep16(0x1000)) | ((x << 1) & rep16(0xE000));
}

// The opposite rotation: column c of row r takes column (c - r) mod 4. Row 2 has the same two
// terms as in the forward direction, because a rotation by two undoes itself.
inline uint64_t bs_inv_shift_rows1(uint64_t x) {
    return (x & rep16(0x000F)) | ((x << 1) & rep16(0x00E0)) | ((x >> 3) & rep16(0x0010)) |
           ((x >> 2) & rep16(0x0300)) | ((x << 2) & rep16(0x0C00)) |
           ((x >> 1) & rep16(0x7000)) | ((x << 3) & rep16(0x8000));
}

// Row r of every column takes row r + 1 (rot1) or r + 2 (rot2).
inline uint64_t bs_rot1(uint64_t x) {
    return ((x >> 4) & rep16(0x0FFF)) | ((x << 12) & rep16(0xF000));
}

inline uint64_t bs_rot2(uint64_t x) {
    return ((x >> 8) & rep16(0x00FF)) | ((x << 8) & rep16(0xFF00));
}

// Multiplication by 2 in GF(2^8) on the planes (reduction by 0x1b).
inline void bs_xtime(const uint64_t* a, uint64_t* r) {
    const uint64_t top = a[7];
    r[7] = a[6];
    r[6] = a[5];
    r[5] = a[4];
    r[4] = a[3] ^ top;
    r[3] = a[2] ^ top;
    r[2] = a[1];
    r[1] = a[0] ^ top;
    r[0] = top;
}

// Row r of a column becomes 2 * (s[r] ^ s[r + 1]) ^ s[r + 1] ^ s[r + 2] ^ s[r + 3], which equals
// the matrix row 2, 3, 1, 1. Since a already holds s[r] ^ s[r + 1], rotating it by two rows yields
// the last two terms at once.
inline void bs_mix_columns(uint64_t* s) {
    uint64_t a[8], xa[8];
    for (int b = 0; b < 8; ++b)
        a[b] = s[b] ^ bs_rot1(s[b]);
    bs_xtime(a, xa);
    for (int b = 0; b < 8; ++b)
        s[b] = xa[b] ^ bs_rot1(s[b]) ^ bs_rot2(a[b]);
}

// InvMixColumns = MixColumns after s[r] ^= 4 * (s[r] ^ s[r + 2]).
inline void bs_inv_mix_columns(uint64_t* s) {
    uint64_t a[8], x2[8], x4[8];
    for (int b = 0; b < 8; ++b)
        a[b] = s[b] ^ bs_rot2(s[b]);
    bs_xtime(a, x2);
    bs_xtime(x2, x4);
    for (int b = 0; b < 8; ++b)
        s[b] ^= x4[b];
    bs_mix_columns(s);
}

inline void bs_add_key(uint64_t* s, const uint64_t* k) {
    for (int b = 0; b < 8; ++b)
        s[b] ^= k[b];
}

// Works on exactly four blocks; callers with fewer must pad. The input is packed into s in full
// before any output is written, so in and out may be the same buffer.
void bs_encrypt4(const cipher_aes_bs_key* ks, const uint8_t* in, uint8_t* out) {
    uint64_t s[8];
    bs_pack(in, s);
    bs_add_key(s, ks->rk[0]);
    for (int r = 1; r < 14; ++r) {
        bs_sbox(s);
        for (int b = 0; b < 8; ++b)
            s[b] = bs_shift_rows1(s[b]);
        bs_mix_columns(s);
        bs_add_key(s, ks->rk[r]);
    }
    // The fourteenth round has no MixColumns, so it stands outside the loop.
    bs_sbox(s);
    for (int b = 0; b < 8; ++b)
        s[b] = bs_shift_rows1(s[b]);
    bs_add_key(s, ks->rk[14]);
    bs_unpack(s, out);
    explicit_bzero(s, sizeof(s));
}

// The steps come in the same order as in encryption, which is right only with the bs_dec form of
// the schedule: its keys are reversed, and those of rounds 1 to 13 have been through
// InvMixColumns. The planes of bs_enc would give wrong bytes here.
void bs_decrypt4(const cipher_aes_bs_key* ks, const uint8_t* in, uint8_t* out) {
    uint64_t s[8];
    bs_pack(in, s);
    bs_add_key(s, ks->rk[0]);
    for (int r = 1; r < 14; ++r) {
        bs_inv_sbox(s);
        for (int b = 0; b < 8; ++b)
            s[b] = bs_inv_shift_rows1(s[b]);
        bs_inv_mix_columns(s);
        bs_add_key(s, ks->rk[r]);
    }
    bs_inv_sbox(s);
    for (int b = 0; b < 8; ++b)
        s[b] = bs_inv_shift_rows1(s[b]);
    bs_add_key(s, ks->rk[14]);
    bs_unpack(s, out);
    explicit_bzero(s, sizeof(s));
}

// S-box on up to 64 bytes through the circuit (the key schedule's SubWord).
void sbox_bytes_ct(uint8_t* v, int n) {
    uint64_t p[8] = {};
    for (int q = 0; q < n; ++q)
        for (int b = 0; b < 8; ++b)
            p[b] |= static_cast<uint64_t>((v[q] >> b) & 1) << q;
    bs_sbox(p);
    for (int q = 0; q < n; ++q) {
        uint8_t x = 0;
        for (int b = 0; b < 8; ++b)
            x |= static_cast<uint8_t>(((p[b] >> q) & 1) << b);
        v[q] = x;
    }
    explicit_bzero(p, sizeof(p));
}

// b >> 7 is 0 or 1, and subtracting it from 0 makes a full mask or none, so the reduction happens
// without a branch: 0x80 gives 0x1b and 0x40 gives 0x80.
inline uint8_t xtime8(uint8_t b) {
    return static_cast<uint8_t>((b << 1) ^ (0x1b & (0 - (b >> 7))));
}

// InvMixColumns of one 16-byte round key (four columns of four bytes), constant time.
void inv_mix_columns16(uint8_t* k) {
    // The multiples are built from doublings (9 = 8 + 1, 11 = 8 + 2 + 1, 13 = 8 + 4 + 1, 14 = 8 +
    // 4 + 2) and stored for the whole column before its first byte is replaced, since each result
    // byte needs all four old ones.
    for (int c = 0; c < 4; ++c) {
        uint8_t* col = k + 4 * c;
        uint8_t m9[4], m11[4], m13[4], m14[4];
        for (int i = 0; i < 4; ++i) {
            uint8_t b = col[i];
            uint8_t x2 = xtime8(b), x4 = xtime8(x2), x8 = xtime8(x4);
            m9[i] = x8 ^ b;
            m11[i] = x8 ^ x2 ^ b;
            m13[i] = x8 ^ x4 ^ b;
            m14[i] = x8 ^ x4 ^ x2;
        }
        for (int r = 0; r < 4; ++r)
            col[r] = m14[r] ^ m11[(r + 1) & 3] ^ m13[(r + 2) & 3] ^ m9[(r + 3) & 3];
        explicit_bzero(m9, 4);
        explicit_bzero(m11, 4);
        explicit_bzero(m13, 4);
        explicit_bzero(m14, 4);
    }
}

// Bit-plane form of a schedule: each round key copied into the four slots.
void bs_key_from(const cipher_aes_key* ks, cipher_aes_bs_key* out) {
    const uint8_t* rk = reinterpret_cast<const uint8_t*>(ks->rk);
    uint8_t four[64];
    for (int r = 0; r < 15; ++r) {
        for (int s = 0; s < 4; ++s)
            memcpy(four + 16 * s, rk + 16 * r, 16);
        bs_pack(four, out->rk[r]);
    }
    explicit_bzero(four, sizeof(four));
}

void portable_ecb_enc(const cipher_key_area* a, const uint8_t* in, uint8_t* out, size_t n) {
    while (n >= 4) {
        bs_encrypt4(&a->bs_enc, in, out);
        in += 64;
        out += 64;
        n -= 4;
    }
    // One to three blocks are left, but the core takes four, so they go through a zero-filled
    // buffer. With n = 6, one direct call handles four blocks, then two real and two zero blocks
    // are enciphered and just 32 bytes are copied out.
    if (n > 0) {
        uint8_t buf[64] = {};
        memcpy(buf, in, 16 * n);
        bs_encrypt4(&a->bs_enc, buf, buf);
        memcpy(out, buf, 16 * n);
        explicit_bzero(buf, sizeof(buf));
    }
}

// The same splitting as in portable_ecb_enc, with bs_dec as the key form.
void portable_ecb_dec(const cipher_key_area* a, const uint8_t* in, uint8_t* out, size_t n) {
    while (n >= 4) {
        bs_decrypt4(&a->bs_dec, in, out);
        in += 64;
        out += 64;
        n -= 4;
    }
    if (n > 0) {
        uint8_t buf[64] = {};
        memcpy(buf, in, 16 * n);
        bs_decrypt4(&a->bs_dec, buf, buf);
        memcpy(out, buf, 16 * n);
        explicit_bzero(buf, sizeof(buf));
    }
}

template <bool Enc>
void portable_unit(const cipher_key_area* a, const uint8_t* tw, const uint8_t* in,
                   uint8_t* out) {
    // tw is the unit's tweak after encipherment. Each block's tweak is used twice, before and
    // after the cipher, so a group's four tweaks stay in t until its output is written.
    uint8_t t[64], buf[64];
    uint64_t lo = ld64(tw), hi = ld64(tw + 8);
    // Eight groups of four blocks make one unit of 32. lo and hi run on across the groups, so
    // block 4 goes on from the tweak that follows block 3. A group is read in full before it is
    // written, which allows in == out.
    for (int g = 0; g < 8; ++g) {
        for (int j = 0; j < 4; ++j) {
            st64(t + 16 * j, lo);
            st64(t + 16 * j + 8, hi);
            mul_alpha(lo, hi);
            xor16(buf + 16 * j, in + 16 * j, t + 16 * j);
        }
        if (Enc)
            bs_encrypt4(&a->bs_enc, buf, buf);
        else
            bs_decrypt4(&a->bs_dec, buf, buf);
        for (int j = 0; j < 4; ++j)
            xor16(out + 16 * j, buf + 16 * j, t + 16 * j);
        in += 64;
        out += 64;
    }
    explicit_bzero(t, sizeof(t));
    explicit_bzero(buf, sizeof(buf));
    lo = hi = 0;
}

// ---- AES-NI ----

#define ZQ_TGT_AESNI __attribute__((target("aes,sse4.1")))
// A function with its own target can use these instructions while the rest of the file is compiled
// for the base processor, so it may run only after cpu_has has confirmed the feature. The wider
// targets also name aes and sse4.1 because their code calls the 128-bit helper mulk128.
#define ZQ_TGT_VAES256 __attribute__((target("aes,sse4.1,avx2,vaes")))
#define ZQ_TGT_VAES512 __attribute__((target("aes,sse4.1,avx2,avx512f,vaes")))

// Tweak times alpha^K (1 <= K <= 24), on every 128-bit lane at once: each 32-bit word
// shifts left by K, its top K bits move into the next word, and the K bits that leave the
// top of the 128-bit value come back into the lowest word multiplied by 0x87.
template <int K>
ZQ_TGT_AESNI inline __m128i mulk128(__m128i t) {
    // The bits carried out are multiplied by up to 128 inside one 32-bit word; at K = 24 the
    // result stays below 2^31, so nothing is lost.
    static_assert(K >= 1 && K <= 24, "carry must fit the lowest word");
    // The shuffle 0x93 moves each word's outgoing bits up one word and brings those of word 3
    // round to word 0.
    __m128i hi = _mm_shuffle_epi32(_mm_srli_epi32(t, 32 - K), 0x93);
    // v keeps just the bits that left the top of the 128-bit value. hi, added in the return line,
    // already contains them once, so red supplies the factors 2, 4 and 128: for K = 1 and a set
    // top bit, 1 ^ 0x86 = 0x87.
    __m128i v = _mm_and_si128(hi, _mm_set_epi32(0, 0, 0, -1));
    __m128i red = _mm_xor_si128(_mm_xor_si128(_mm_slli_epi32(v, 1), _mm_slli_epi32(v, 2)),
                                _mm_slli_epi32(v, 7));
    return _mm_xor_si128(_mm_xor_si128(_mm_slli_epi32(t, K), hi), red);
}

// The aligned loads done through this pointer fault on an address that is not a multiple of 16, so
// the alignas(16) on the schedule's words must stay.
inline const __m128i* rk128(const cipher_aes_key* ks) {
    return reinterpret_cast<const __m128i*>(ks->rk);
}

// Enc is a template constant, so no choice is made at run time. The aesdec instructions carry out
// the equivalent inverse cipher and therefore need the dec schedule, not the enc one.
template <bool Enc>
ZQ_TGT_AESNI inline __m128i aes_round(__m128i x, __m128i k) {
    return Enc ? _mm_aesenc_si128(x, k) : _mm_aesdec_si128(x, k);
}

template <bool Enc>
ZQ_TGT_AESNI inline __m128i aes_last(__m128i x, __m128i k) {
    return Enc ? _mm_aesenclast_si128(x, k) : _mm_aesdeclast_si128(x, k);
}

template <bool Enc>
ZQ_TGT_AESNI void aesni_ecb(const cipher_aes_key* ks, const uint8_t* in, uint8_t* out,
                            size_t n) {
    const __m128i* rk = rk128(ks);
    // An AES round takes several cycles but a new one can start before it ends, so eight
    // independent blocks keep the unit busy. The eight blocks are loaded before any is stored, so
    // in == out works.
    while (n >= 8) {
        __m128i x[8];
        const __m128i k0 = _mm_load_si128(rk);
#pragma GCC unroll 8
        for (int j = 0; j < 8; ++j)
            x[j] = _mm_xor_si128(
                _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 16 * j)), k0);
#pragma GCC unroll 13
        for (int r = 1; r < 14; ++r) {
            const __m128i k = _mm_load_si128(rk + r);
#pragma GCC unroll 8
            for (int j = 0; j < 8; ++j)
                x[j] = aes_round<Enc>(x[j], k);
        }
        const __m128i kl = _mm_load_si128(rk + 14);
#pragma GCC unroll 8
        for (int j = 0; j < 8; ++j)
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16 * j), aes_last<Enc>(x[j], kl));
        in += 128;
        out += 128;
        n -= 8;
    }
    // The remaining one to seven blocks go one at a time. This is also the route of a single tweak
    // or a single block.
    while (n > 0) {
        __m128i x = _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in)),
                                  _mm_load_si128(rk));
#pragma GCC unroll 13
        for (int r = 1; r < 14; ++r)
            x = aes_round<Enc>(x, _mm_load_si128(rk + r));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out),
                         aes_last<Enc>(x, _mm_load_si128(rk + 14)));
        in += 16;
        out += 16;
        --n;
    }
}

ZQ_TGT_AESNI void aesni_ecb_enc(const cipher_key_area* a, const uint8_t* in, uint8_t* out,
                                size_t n) {
    aesni_ecb<true>(&a->enc, in, out, n);
}

ZQ_TGT_AESNI void aesni_ecb_dec(const cipher_key_area* a, const uint8_t* in, uint8_t* out,
                                size_t n) {
    aesni_ecb<false>(&a->dec, in, out, n);
}

// One whole unit of 32 blocks: four groups of 8 blocks in flight. The unit's 32 tweaks are
// made first (eight independent chains) and kept in memory, so that the sixteen registers
// hold the eight blocks and the round keys come as memory operands.
template <bool Enc>
ZQ_TGT_AESNI void aesni_unit(const cipher_key_area* a, const uint8_t* tw, const uint8_t* in,
                             uint8_t* out) {
    // When deciphering, just the data key switches to the dec schedule; the tweak in tw has been
    // enciphered in both directions.
    const __m128i* rk = rk128(Enc ? &a->enc : &a->dec);
    __m128i t[CIPHER_UNIT_BLOCKS];
    t[0] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(tw));
    t[1] = mulk128<1>(t[0]);
    t[2] = mulk128<2>(t[0]);
    t[3] = mulk128<3>(t[0]);
    t[4] = mulk128<4>(t[0]);
    t[5] = mulk128<5>(t[0]);
    t[6] = mulk128<6>(t[0]);
    t[7] = mulk128<7>(t[0]);
#pragma GCC unroll 24
    // Each tweak comes from the one eight places before it, so eight can be computed side by side:
    // t[20] is t[12] times alpha^8, which is t[4] times alpha^16.
    for (int j = 8; j < 32; ++j)
        t[j] = mulk128<8>(t[j - 8]);
    for (int g = 0; g < 4; ++g) {
        const __m128i* tg = t + 8 * g;
        __m128i x[8];
        // The tweak and round key 0 are joined first, so that one XOR per block does both the XTS
        // masking and the cipher's initial key addition.
        const __m128i k0 = _mm_load_si128(rk);
#pragma GCC unroll 8
        for (int j = 0; j < 8; ++j)
            x[j] = _mm_xor_si128(
                _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 16 * j)),
                _mm_xor_si128(tg[j], k0));
#pragma GCC unroll 13
        for (int r = 1; r < 14; ++r) {
            const __m128i k = _mm_load_si128(rk + r);
#pragma GCC unroll 8
            for (int j = 0; j < 8; ++j)
                x[j] = aes_round<Enc>(x[j], k);
        }
        const __m128i kl = _mm_load_si128(rk + 14);
#pragma GCC unroll 8
        for (int j = 0; j < 8; ++j)
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16 * j),
                             _mm_xor_si128(aes_last<Enc>(x[j], kl), tg[j]));
        in += 128;
        out += 128;
    }
}

// ---- VAES on 256-bit registers ----

template <int K>
ZQ_TGT_VAES256 inline __m256i mulk256(__m256i t) {
    static_assert(K >= 1 && K <= 24, "carry must fit the lowest word");
    // These shifts and shuffles stay within each 128-bit lane, so two tweaks are multiplied
    // independently. That is why the mask below keeps the lowest word of both lanes.
    __m256i hi = _mm256_shuffle_epi32(_mm256_srli_epi32(t, 32 - K), 0x93);
    __m256i v = _mm256_and_si256(hi, _mm256_set_epi32(0, 0, 0, -1, 0, 0, 0, -1));
    __m256i red = _mm256_xor_si256(
        _mm256_xor_si256(_mm256_slli_epi32(v, 1), _mm256_slli_epi32(v, 2)),
        _mm256_slli_epi32(v, 7));
    return _mm256_xor_si256(_mm256_xor_si256(_mm256_slli_epi32(t, K), hi), red);
}

template <bool Enc>
ZQ_TGT_VAES256 inline __m256i aes_round256(__m256i x, __m256i k) {
    return Enc ? _mm256_aesenc_epi128(x, k) : _mm256_aesdec_epi128(x, k);
}

template <bool Enc>
ZQ_TGT_VAES256 inline __m256i aes_last256(__m256i x, __m256i k) {
    return Enc ? _mm256_aesenclast_epi128(x, k) : _mm256_aesdeclast_epi128(x, k);
}

// One unit: two groups of 16 blocks, two blocks per register; tweaks and the doubled round
// keys wait in memory as in the AES-NI path.
template <bool Enc>
ZQ_TGT_VAES256 void vaes256_unit(const cipher_key_area* a, const uint8_t* tw,
                                 const uint8_t* in, uint8_t* out) {
    const __m128i* rk = rk128(Enc ? &a->enc : &a->dec);
    // Each round key is repeated in both lanes, because one instruction runs the round on two
    // blocks.
    __m256i k[15];
#pragma GCC unroll 15
    for (int r = 0; r < 15; ++r)
        k[r] = _mm256_broadcastsi128_si256(_mm_load_si128(rk + r));
    const __m128i t0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(tw));
    __m256i t[16];
    // The low lane holds the tweak of block 0 and the high lane that of block 1, so register i
    // covers blocks 2i and 2i + 1 and each next register is alpha^2 further: t[7] is t[0] times
    // alpha^14, blocks 14 and 15.
    t[0] = _mm256_set_m128i(mulk128<1>(t0), t0);
    t[1] = mulk256<2>(t[0]);
    t[2] = mulk256<4>(t[0]);
    t[3] = mulk256<6>(t[0]);
    t[4] = mulk256<8>(t[0]);
    t[5] = mulk256<10>(t[0]);
    t[6] = mulk256<12>(t[0]);
    t[7] = mulk256<14>(t[0]);
#pragma GCC unroll 8
    // Eight registers back is sixteen blocks back, hence alpha^16: t[8] covers blocks 16 and 17.
    for (int j = 8; j < 16; ++j)
        t[j] = mulk256<16>(t[j - 8]);
    // Each group takes eight registers of 32 bytes, so two groups of 256 bytes make up the
    // 512-byte unit.
    for (int g = 0; g < 2; ++g) {
        const __m256i* tg = t + 8 * g;
        __m256i x[8];
#pragma GCC unroll 8
        for (int j = 0; j < 8; ++j)
            x[j] = _mm256_xor_si256(
                _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + 32 * j)),
                _mm256_xor_si256(tg[j], k[0]));
#pragma GCC unroll 13
        for (int r = 1; r < 14; ++r) {
#pragma GCC unroll 8
            for (int j = 0; j < 8; ++j)
                x[j] = aes_round256<Enc>(x[j], k[r]);
        }
#pragma GCC unroll 8
        for (int j = 0; j < 8; ++j)
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 32 * j),
                                _mm256_xor_si256(aes_last256<Enc>(x[j], k[14]), tg[j]));
        in += 256;
        out += 256;
    }
}

// ---- VAES on 512-bit registers ----

// GCC 12's AVX-512 headers build shift results from a self-initialised "undefined" register,
// which its own -Wuninitialized then reports.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

template <int K>
ZQ_TGT_VAES512 inline __m512i mulk512(__m512i t) {
    static_assert(K >= 1 && K <= 24, "carry must fit the lowest word");
    // The same lane-wise steps as in mulk128, on four tweaks at once. The cast is there because
    // this intrinsic takes its selector as an enum.
    __m512i hi = _mm512_shuffle_epi32(_mm512_srli_epi32(t, 32 - K), static_cast<_MM_PERM_ENUM>(0x93));
    __m512i v = _mm512_and_si512(hi, _mm512_set4_epi32(0, 0, 0, -1));
    __m512i red = _mm512_xor_si512(
        _mm512_xor_si512(_mm512_slli_epi32(v, 1), _mm512_slli_epi32(v, 2)),
        _mm512_slli_epi32(v, 7));
    return _mm512_xor_si512(_mm512_xor_si512(_mm512_slli_epi32(t, K), hi), red);
}

template <bool Enc>
ZQ_TGT_VAES512 inline __m512i aes_round512(__m512i x, __m512i k) {
    return Enc ? _mm512_aesenc_epi128(x, k) : _mm512_aesdec_epi128(x, k);
}

template <bool Enc>
ZQ_TGT_VAES512 inline __m512i aes_last512(__m512i x, __m512i k) {
    return Enc ? _mm512_aesenclast_epi128(x, k) : _mm512_aesdeclast_epi128(x, k);
}

// One unit in one go: 32 blocks, four per register.
template <bool Enc>
ZQ_TGT_VAES512 void vaes512_unit(const cipher_key_area* a, const uint8_t* tw,
                                 const uint8_t* in, uint8_t* out) {
    const __m128i* rk = rk128(Enc ? &a->enc : &a->dec);
    __m512i k[15];
#pragma GCC unroll 15
    for (int r = 0; r < 15; ++r)
        k[r] = _mm512_broadcast_i32x4(_mm_load_si128(rk + r));
    const __m128i t0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(tw));
    // The cast leaves the upper three lanes undefined, so the inserts must fill lanes 1 to 3
    // before base is used. Afterwards base holds the tweaks of blocks 0 to 3.
    __m512i base = _mm512_castsi128_si512(t0);
    base = _mm512_inserti32x4(base, mulk128<1>(t0), 1);
    base = _mm512_inserti32x4(base, mulk128<2>(t0), 2);
    base = _mm512_inserti32x4(base, mulk128<3>(t0), 3);
    __m512i t[8];
    t[0] = base;
    // Each register covers four blocks, so these are steps of alpha^4. The second half is derived
    // from the first by alpha^16, since reaching blocks 28 to 31 from base would take alpha^28,
    // beyond the limit of 24.
    t[1] = mulk512<4>(base);
    t[2] = mulk512<8>(base);
    t[3] = mulk512<12>(base);
    t[4] = mulk512<16>(t[0]);
    t[5] = mulk512<16>(t[1]);
    t[6] = mulk512<16>(t[2]);
    t[7] = mulk512<16>(t[3]);
    __m512i x[8];
#pragma GCC unroll 8
    for (int j = 0; j < 8; ++j)
        x[j] = _mm512_xor_si512(_mm512_loadu_si512(in + 64 * j), _mm512_xor_si512(t[j], k[0]));
#pragma GCC unroll 13
    for (int r = 1; r < 14; ++r) {
#pragma GCC unroll 8
        for (int j = 0; j < 8; ++j)
            x[j] = aes_round512<Enc>(x[j], k[r]);
    }
#pragma GCC unroll 8
    // The last AES instruction ends by XORing its key, so a key already combined with the tweak
    // does the final key addition and the XTS unmasking in one step.
    for (int j = 0; j < 8; ++j)
        _mm512_storeu_si512(out + 64 * j, aes_last512<Enc>(x[j], _mm512_xor_si512(k[14], t[j])));
}

#pragma GCC diagnostic pop

// ---- dispatch ----

typedef void (*ecb_fn)(const cipher_key_area*, const uint8_t*, uint8_t*, size_t);
// A unit function handles exactly 512 bytes. Its arguments are the data key, the tweak already
// enciphered, the input and the output.
typedef void (*unit_fn)(const cipher_key_area*, const uint8_t*, const uint8_t*, uint8_t*);

// One complete path. The ecb functions serve single blocks, tweaks and partial units, the unit
// functions whole units; both read the same key area, so a keyed area works with whichever table
// is selected.
struct impl_ops {
    int32_t impl;
    ecb_fn ecb_enc;
    ecb_fn ecb_dec;
    unit_fn unit_enc;
    unit_fn unit_dec;
};

const impl_ops kPortable{CIPHER_IMPL_PORTABLE, portable_ecb_enc, portable_ecb_dec,
                         portable_unit<true>, portable_unit<false>};
const impl_ops kAesni{CIPHER_IMPL_AESNI, aesni_ecb_enc, aesni_ecb_dec, aesni_unit<true>,
                      aesni_unit<false>};
// The VAES tables borrow the AES-NI ecb functions: these get at most eight tweaks or the blocks of
// one unit at a time, while the bulk of a long buffer goes through the unit functions.
const impl_ops kVaes256{CIPHER_IMPL_VAES256, aesni_ecb_enc, aesni_ecb_dec,
                        vaes256_unit<true>, vaes256_unit<false>};
const impl_ops kVaes512{CIPHER_IMPL_VAES512, aesni_ecb_enc, aesni_ecb_dec,
                        vaes512_unit<true>, vaes512_unit<false>};

// Null until a path is first needed, then a pointer to one of the constant tables above. xts_run
// receives the table as an argument, so a call under way keeps its path when the selection
// changes.
std::atomic<const impl_ops*> g_ops{nullptr};

// AUTO has no table of its own and yields null like an unknown number; cipher_force_impl deals
// with AUTO before it asks here.
const impl_ops* ops_of(int32_t impl) {
    switch (impl) {
        case CIPHER_IMPL_PORTABLE:
            return &kPortable;
        case CIPHER_IMPL_AESNI:
            return &kAesni;
        case CIPHER_IMPL_VAES256:
            return &kVaes256;
        case CIPHER_IMPL_VAES512:
            return &kVaes512;
        default:
            return nullptr;
    }
}

// Eight tweaks fill one pass of the eight-block AES-NI loop, or two calls of the portable
// four-block core.
constexpr uint32_t kTweakBatch = 8;  // units whose tweaks are enciphered together

// Units not covered by whole-unit calls (a start inside a unit, or fewer than 32 blocks):
// count blocks from block `block` of unit `unit`.
void xts_partial(const impl_ops* ops, bool enc, const uint8_t* in, uint8_t* out, uint32_t count,
                 uint64_t unit, uint32_t block, const cipher_key_area* dk,
                 const cipher_key_area* tk) {
    // The caller must keep block + count within 32: the buffers hold one unit, and the tweak chain
    // belongs to this unit alone.
    uint8_t tw[16];
    uint8_t t[CIPHER_UNIT_SIZE];
    uint8_t buf[CIPHER_UNIT_SIZE];
    st64(tw, unit);
    st64(tw + 8, 0);
    // The tweak is enciphered even when the data is deciphered, so ecb_enc is used here whatever
    // enc says.
    ops->ecb_enc(tk, tw, tw, 1);
    uint64_t lo = ld64(tw), hi = ld64(tw + 8);
    // Steps over the blocks before the start. For block = 3 the chain begins at the enciphered
    // tweak times alpha^3, the same value a call from the start of the unit would have reached
    // there.
    for (uint32_t i = 0; i < block; ++i)
        mul_alpha(lo, hi);
    for (uint32_t i = 0; i < count; ++i) {
        st64(t + 16 * i, lo);
        st64(t + 16 * i + 8, hi);
        mul_alpha(lo, hi);
        xor16(buf + 16 * i, in + 16 * i, t + 16 * i);
    }
    (enc ? ops->ecb_enc : ops->ecb_dec)(dk, buf, buf, count);
    for (uint32_t i = 0; i < count; ++i)
        xor16(out + 16 * i, buf + 16 * i, t + 16 * i);
    explicit_bzero(tw, sizeof(tw));
    explicit_bzero(t, sizeof(t));
    explicit_bzero(buf, sizeof(buf));
    lo = hi = 0;
}

void xts_run(const impl_ops* ops, bool enc, const uint8_t* in, uint8_t* out, uint64_t length,
             uint64_t unit, uint32_t block, const cipher_key_area* dk,
             const cipher_key_area* tk) {
    // As an example, 1653 bytes from block 3 are 103 blocks and a tail of 5 bytes: a partial run
    // of 29 blocks finishes the first unit, two whole units take 64 blocks, and the last 10 go to
    // a partial run again.
    uint64_t nblocks = length / 16;
    const uint64_t tail = length % 16;
    if (tail != 0 && in != out)
        memmove(out + nblocks * 16, in + nblocks * 16, tail);
    // A block number of 32 or more is carried into the unit: block 35 of unit N is block 3 of unit
    // N + 1.
    unit += block / CIPHER_UNIT_BLOCKS;
    block %= CIPHER_UNIT_BLOCKS;
    if (nblocks > 0 && (block != 0 || nblocks < CIPHER_UNIT_BLOCKS)) {
        uint64_t room = CIPHER_UNIT_BLOCKS - block;
        uint32_t count = static_cast<uint32_t>(nblocks < room ? nblocks : room);
        xts_partial(ops, enc, in, out, count, unit, block, dk, tk);
        in += 16 * count;
        out += 16 * count;
        nblocks -= count;
        // Either the unit has been finished or no blocks are left. In the second case the number
        // is no longer used, so the increment does no harm.
        ++unit;
    }
    unit_fn body = enc ? ops->unit_enc : ops->unit_dec;
    uint8_t tw[16 * kTweakBatch];
    bool used = false;
    while (nblocks >= CIPHER_UNIT_BLOCKS) {
        uint64_t whole = nblocks / CIPHER_UNIT_BLOCKS;
        uint32_t n = static_cast<uint32_t>(whole < kTweakBatch ? whole : kTweakBatch);
        // The tweak input is the unit number in the low eight bytes and zeros above. Consecutive
        // units are prepared together so that their encipherment can run in parallel.
        for (uint32_t i = 0; i < n; ++i) {
            st64(tw + 16 * i, unit + i);
            st64(tw + 16 * i + 8, 0);
        }
        // The tweak key's enc schedule serves both directions; dk alone follows enc, through body.
        ops->ecb_enc(tk, tw, tw, n);
        used = true;
        for (uint32_t i = 0; i < n; ++i) {
            body(dk, tw + 16 * i, in, out);
            in += CIPHER_UNIT_SIZE;
            out += CIPHER_UNIT_SIZE;
        }
        unit += n;
        nblocks -= static_cast<uint64_t>(n) * CIPHER_UNIT_BLOCKS;
    }
    if (used)
        explicit_bzero(tw, sizeof(tw));
    // Fewer than 32 blocks are left and they start at a unit boundary, so the block number is 0;
    // unit already names the next unit.
    if (nblocks > 0)
        xts_partial(ops, enc, in, out, static_cast<uint32_t>(nblocks), unit, 0, dk, tk);
}

// VAES from CPUID leaf 7 (ECX bit 9): not every compiler knows it as a feature name.
bool cpu_has_vaes() {
    // The call returns 0 when the processor does not have leaf 7, which then counts as no VAES.
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (!__get_cpuid_count(7, 0, &a, &b, &c, &d))
        return false;
    return (c & (1u << 9)) != 0;
}

bool cpu_has(int32_t impl) {
    switch (impl) {
        case CIPHER_IMPL_AUTO:
        case CIPHER_IMPL_PORTABLE:
            return true;
        case CIPHER_IMPL_AESNI:
            return __builtin_cpu_supports("aes") && __builtin_cpu_supports("sse4.1");
        case CIPHER_IMPL_VAES256:
            // The avx2 and avx512f answers also cover whether the operating system saves the wide
            // registers, which the bare VAES bit does not tell. These checks must therefore stay
            // beside it.
            return __builtin_cpu_supports("aes") && __builtin_cpu_supports("avx2") && cpu_has_vaes();
        case CIPHER_IMPL_VAES512:
            return __builtin_cpu_supports("aes") && __builtin_cpu_supports("avx2") &&
                   __builtin_cpu_supports("avx512f") && cpu_has_vaes();
        default:
            return false;
    }
}

// A SIMD path must give the portable path's bytes on a fixed input (whole units, a unit
// entered in the middle and a short tail) before it is used.
bool self_test(const impl_ops* ops) {
    // The area and the buffers below are static and shared, so two self tests must not overlap;
    // detect holds its spin lock around them.
    static cipher_key_area area;  // only ever filled with the fixed test key
    static std::atomic<int> ready{0};
    uint8_t key[32];
    for (int i = 0; i < 32; ++i)
        key[i] = static_cast<uint8_t>(0x5a ^ (i * 29));
    if (ready.load(std::memory_order_acquire) == 0) {
        // Key setup runs on the portable circuit and never asks ops() for a path. If it did, the
        // first detection would wait for the mutex its own thread already holds.
        cipher_core_setkey(CIPHER_ID_AES, key, &area);
        ready.store(1, std::memory_order_release);
    }
    // The length is 1653 bytes. From block 0 it gives three whole units, a partial run of 7 blocks
    // and 5 tail bytes; from block 3 it gives runs of 29 and 10 blocks around two whole units.
    constexpr size_t kLen = 3 * CIPHER_UNIT_SIZE + 7 * 16 + 5;
    static uint8_t data[kLen], ref[kLen], got[kLen];
    for (size_t i = 0; i < kLen; ++i)
        data[i] = static_cast<uint8_t>(i * 131 + 7);
    // e = 1 enciphers and e = 0 deciphers. Deciphering needs no valid ciphertext, because the two
    // paths are just compared on the same bytes.
    for (int e = 0; e < 2; ++e) {
        for (uint32_t blk : {0u, 3u}) {
            xts_run(&kPortable, e != 0, data, ref, kLen, 0x1234567, blk, &area, &area);
            xts_run(ops, e != 0, data, got, kLen, 0x1234567, blk, &area, &area);
            if (memcmp(ref, got, kLen) != 0)
                return false;
        }
    }
    return true;
}

// Needed beside g_detect_mu: cipher_force_impl calls detect without that mutex, so it could
// otherwise run the tests at the same time as a first call of ops().
std::atomic<int> g_selftest_lock{0};

const impl_ops* detect() {
    // Self tests use shared buffers: one at a time.
    while (g_selftest_lock.exchange(1, std::memory_order_acquire) != 0) {
    }
    const impl_ops* chosen = &kPortable;
    // Widest path first, and the first one that passes wins. A path that the processor lacks is
    // skipped quietly, one that fails its test is logged and the next is tried, and with none left
    // the portable table remains.
    for (int32_t impl : {CIPHER_IMPL_VAES512, CIPHER_IMPL_VAES256, CIPHER_IMPL_AESNI}) {
        if (!cpu_has(impl))
            continue;
        const impl_ops* cand = ops_of(impl);
        if (self_test(cand)) {
            chosen = cand;
            break;
        }
        log_warn("AES path %s failed its self test; not used\n", cipher_impl_name(impl));
    }
    g_selftest_lock.store(0, std::memory_order_release);
    return chosen;
}

std::mutex g_detect_mu;

const impl_ops* ops() {
    const impl_ops* o = g_ops.load(std::memory_order_acquire);
    if (o != nullptr)
        return o;
    // One thread detects; the others (a pool's first pieces all arrive at once) wait for its
    // choice instead of each running the self tests again, one after the other.
    std::lock_guard<std::mutex> hold(g_detect_mu);
    // Checked again under the mutex, since another thread may have finished the detection while
    // this one waited.
    o = g_ops.load(std::memory_order_acquire);
    if (o != nullptr)
        return o;
    o = detect();
    // The result is stored only while the selection is still empty. On failure the exchange puts
    // the current pointer into expected, so a path forced during the detection is kept and
    // returned.
    const impl_ops* expected = nullptr;
    if (!g_ops.compare_exchange_strong(expected, o, std::memory_order_acq_rel))
        o = expected;  // a path was forced meanwhile
    return o;
}

}  // namespace

int32_t cipher_impl_supported(int32_t impl) {
    return cpu_has(impl) ? 1 : 0;
}

int32_t cipher_force_impl(int32_t impl) {
    if (impl == CIPHER_IMPL_AUTO) {
        // The detection runs again with its self tests instead of the pointer being reset to null,
        // so the selection is settled on return.
        g_ops.store(detect(), std::memory_order_release);
        return 0;
    }
    const impl_ops* o = ops_of(impl);
    // Both checks come before the store, so a refused path leaves the current selection as it is.
    if (o == nullptr || !cpu_has(impl))
        return -1;
    g_ops.store(o, std::memory_order_release);
    return 0;
}

int32_t cipher_get_impl() {
    // As the first use in the process this runs the detection, so the answer names a concrete
    // path.
    return ops()->impl;
}

const char* cipher_impl_name(int32_t impl) {
    switch (impl) {
        case CIPHER_IMPL_AUTO:
            return "auto";
        case CIPHER_IMPL_PORTABLE:
            return "portable";
        case CIPHER_IMPL_AESNI:
            return "aesni";
        case CIPHER_IMPL_VAES256:
            return "vaes256";
        case CIPHER_IMPL_VAES512:
            return "vaes512";
        default:
            return "unknown";
    }
}

void cipher_aes256_set_enc_key(const uint8_t* key, cipher_aes_key* sched) {
    // i / 8 runs from 1 to 7 as i goes up to 59, so seven round constants are enough for the 60
    // words.
    static const uint8_t kRcon[7] = {0x01, 0x02, 0x04, 0x08, 0x10, 0x20, 0x40};
    uint8_t w[240];
    memcpy(w, key, 32);
    for (int i = 8; i < 60; ++i) {
        uint8_t t[4];
        memcpy(t, w + 4 * (i - 1), 4);
        // At the start of each group of eight words the previous word is rotated by one byte,
        // substituted and given the round constant: w[8] = w[0] ^ SubWord(RotWord(w[7])) ^ 0x01,
        // the constant going to the first byte.
        if (i % 8 == 0) {
            const uint8_t t0 = t[0];
            t[0] = t[1];
            t[1] = t[2];
            t[2] = t[3];
            t[3] = t0;
            sbox_bytes_ct(t, 4);
            t[0] ^= kRcon[i / 8 - 1];
        } else if (i % 8 == 4) {
            // The 256-bit key schedule has one more substitution in the middle of each group, at
            // words 12, 20 and so on, without rotation or constant.
            sbox_bytes_ct(t, 4);
        }
        for (int j = 0; j < 4; ++j)
            w[4 * i + j] = w[4 * (i - 8) + j] ^ t[j];
        explicit_bzero(t, sizeof(t));
    }
    memcpy(sched->rk, w, sizeof(w));
    sched->rounds = 14;
    explicit_bzero(w, sizeof(w));
}

void cipher_aes256_set_dec_key(const cipher_aes_key* enc, cipher_aes_key* sched) {
    const uint8_t* ek = reinterpret_cast<const uint8_t*>(enc->rk);
    uint8_t d[240];
    for (int r = 0; r < 15; ++r) {
        // The order is reversed: key 0 of the result is encryption key 14, and key 1 is encryption
        // key 13 after InvMixColumns. The first and last stay plain because no InvMixColumns step
        // lies next to them in the inverse cipher.
        memcpy(d + 16 * r, ek + 16 * (14 - r), 16);
        if (r != 0 && r != 14)
            inv_mix_columns16(d + 16 * r);
    }
    memcpy(sched->rk, d, sizeof(d));
    sched->rounds = 14;
    explicit_bzero(d, sizeof(d));
}

int32_t cipher_core_setkey(int32_t id, const uint8_t* key, cipher_key_area* area) {
    if (id != CIPHER_ID_AES || key == nullptr || area == nullptr)
        return -1;
    // The order matters: the dec schedule is derived from the finished enc schedule, and the plane
    // forms from both. Each form is built whatever path is selected, so a later change of path
    // needs no new key setup.
    cipher_aes256_set_enc_key(key, &area->enc);
    cipher_aes256_set_dec_key(&area->enc, &area->dec);
    bs_key_from(&area->enc, &area->bs_enc);
    bs_key_from(&area->dec, &area->bs_dec);
    return 0;
}

void cipher_aes_encrypt(const cipher_key_area* area, const uint8_t in[16], uint8_t out[16]) {
    ops()->ecb_enc(area, in, out, 1);
}

void cipher_aes_decrypt(const cipher_key_area* area, const uint8_t in[16], uint8_t out[16]) {
    ops()->ecb_dec(area, in, out, 1);
}

void cipher_encrypt_block(int32_t id, const cipher_key_area* area, const uint8_t in[16],
                          uint8_t out[16]) {
    // With another id nothing is written, and out keeps what it held.
    if (id == CIPHER_ID_AES)
        cipher_aes_encrypt(area, in, out);
}

void cipher_decrypt_block(int32_t id, const cipher_key_area* area, const uint8_t in[16],
                          uint8_t out[16]) {
    if (id == CIPHER_ID_AES)
        cipher_aes_decrypt(area, in, out);
}

void cipher_xts_encrypt(const uint8_t* in, uint8_t* out, uint64_t length, uint64_t unit,
                        uint32_t block, const cipher_key_area* data_key,
                        const cipher_key_area* tweak_key, int32_t id) {
    // An unknown id returns before the tail copy as well, so out is left untouched.
    if (id != CIPHER_ID_AES)
        return;
    // The path is looked up once and then used for the whole buffer, head and rest alike.
    xts_run(ops(), true, in, out, length, unit, block, data_key, tweak_key);
}

void cipher_xts_decrypt(const uint8_t* in, uint8_t* out, uint64_t length, uint64_t unit,
                        uint32_t block, const cipher_key_area* data_key,
                        const cipher_key_area* tweak_key, int32_t id) {
    if (id != CIPHER_ID_AES)
        return;
    // tweak_key still works through its enc schedule here; data_key alone is used in the
    // deciphering direction.
    xts_run(ops(), false, in, out, length, unit, block, data_key, tweak_key);
}
