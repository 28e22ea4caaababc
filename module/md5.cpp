/*
 * md5.cpp - MD5 message digest (RFC 1321).
 *
 * Our own code rather than libcrypto's: the management library hands us
 * contexts in the RFC 1321 layout, which the EVP interface cannot work on.
 */
#include "md5.h"

#include <string.h>

namespace {

// Only the first byte is set; the language zeroes the other 63. MD5Final uses 1 to 64 bytes of it,
// so 64 is exactly enough.
const unsigned char kPadding[64] = {0x80};

inline uint32_t F(uint32_t x, uint32_t y, uint32_t z) {
    return (x & y) | (~x & z);
}
inline uint32_t G(uint32_t x, uint32_t y, uint32_t z) {
    return (x & z) | (y & ~z);
}
inline uint32_t H(uint32_t x, uint32_t y, uint32_t z) {
    return x ^ y ^ z;
}
inline uint32_t I(uint32_t x, uint32_t y, uint32_t z) {
    return y ^ (x | ~z);
}
// n must stay between 1 and 31, since a shift by 32 is undefined; the kShift values run from 4 to
// 23.
inline uint32_t Rotl(uint32_t x, unsigned n) {
    return (x << n) | (x >> (32 - n));
}

/* Words to bytes, little-endian; len is a multiple of 4. */
void Encode(unsigned char* output, const uint32_t* input, unsigned int len) {
    for (unsigned int i = 0, j = 0; j < len; i++, j += 4) {
        output[j] = static_cast<unsigned char>(input[i] & 0xFF);
        output[j + 1] = static_cast<unsigned char>((input[i] >> 8) & 0xFF);
        output[j + 2] = static_cast<unsigned char>((input[i] >> 16) & 0xFF);
        output[j + 3] = static_cast<unsigned char>((input[i] >> 24) & 0xFF);
    }
}

/* Bytes to words, little-endian; len is a multiple of 4. */
void Decode(uint32_t* output, const unsigned char* input, unsigned int len) {
    for (unsigned int i = 0, j = 0; j < len; i++, j += 4) {
        output[i] = static_cast<uint32_t>(input[j]) | (static_cast<uint32_t>(input[j + 1]) << 8) |
                    (static_cast<uint32_t>(input[j + 2]) << 16) |
                    (static_cast<uint32_t>(input[j + 3]) << 24);
    }
}

/* Per-step shift amounts and sine constants of the four rounds. */
const unsigned kShift[64] = {7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
                             5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20,
                             4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
                             6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21};

const uint32_t kSine[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};

// Folds one 64-byte block into the state. The block is decoded into a local array first, so it
// needs no alignment and can point straight into the caller's input.
void MD5Transform(uint32_t state[4], const unsigned char block[64]) {
    uint32_t x[16];
    Decode(x, block, 64);
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    for (unsigned step = 0; step < 64; step++) {
        uint32_t f;
        unsigned g;
        if (step < 16) {
            f = F(b, c, d);
            g = step;
        } else if (step < 32) {
            f = G(b, c, d);
            // The second round takes the words in steps of five: step 16 gives 81 % 16 = 1, then
            // 6, 11, 0. The third round starts at 5 and steps by three, the fourth starts at 0 and
            // steps by seven.
            g = (5 * step + 1) % 16;
        } else if (step < 48) {
            f = H(b, c, d);
            g = (3 * step + 5) % 16;
        } else {
            f = I(b, c, d);
            g = (7 * step) % 16;
        }
        // Computed before the four variables shift along, because it needs the old a and b.
        uint32_t next = b + Rotl(a + f + kSine[step] + x[g], kShift[step]);
        a = d;
        d = c;
        c = b;
        b = next;
    }
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    memset(x, 0, sizeof(x));
}

} // namespace

extern "C" {

// The buffer is left as it is: a zero count says that it holds no bytes yet.
void MD5Init(MD5_CTX* context) {
    context->count[0] = context->count[1] = 0;
    context->state[0] = 0x67452301;
    context->state[1] = 0xefcdab89;
    context->state[2] = 0x98badcfe;
    context->state[3] = 0x10325476;
}

void MD5Update(MD5_CTX* context, const unsigned char* input, unsigned int length) {
    if (length == 0)
        return; /* input may then be null */
    // The count is in bits, so 560 bits are 70 bytes and the next free buffer position is 6.
    unsigned int index = (context->count[0] >> 3) & 0x3F;
    uint32_t bits = static_cast<uint32_t>(length) << 3;
    context->count[0] += bits;
    // The two count words form one 64-bit number. A sum smaller than what was added has wrapped
    // and carries one. The three bits that the shift by 3 drops go into the high word below: a
    // length of 0x20000000 adds 0 here and 1 there.
    if (context->count[0] < bits)
        context->count[1]++;
    context->count[1] += static_cast<uint32_t>(length) >> 29;

    unsigned int partLen = 64 - index;
    unsigned int i = 0;
    if (length >= partLen) {
        memcpy(&context->buffer[index], input, partLen);
        MD5Transform(context->state, context->buffer);
        // Whole blocks skip the buffer. With index 6 and length 200, 58 bytes fill the buffer,
        // blocks start at 58 and 122, and the 14 bytes from 186 are kept for the next call.
        for (i = partLen; i + 63 < length; i += 64)
            MD5Transform(context->state, &input[i]);
        index = 0;
    }
    if (length > i)
        memcpy(&context->buffer[index], &input[i], length - i);
}

void MD5Final(MD5_CTX* context, unsigned char digest[16]) {
    unsigned char bits[8];
    // The length must be taken before the padding, because MD5Update counts the padding bytes too.
    Encode(bits, context->count, 8);
    unsigned int index = (context->count[0] >> 3) & 0x3F;
    // Pads to 8 bytes short of a block end: index 14 needs 42 bytes, while index 56 has no room
    // left for the length and needs 64, running into another block.
    unsigned int padLen = (index < 56) ? (56 - index) : (120 - index);
    MD5Update(context, kPadding, padLen);
    // These 8 bytes complete the block, so the last transform runs inside this call and the state
    // is final.
    MD5Update(context, bits, 8);
    Encode(digest, context->state, 16);
    // The context must go through MD5Init again before it is reused.
    memset(context, 0, sizeof(*context));
}

unsigned char* MD5_calc(unsigned char digest[16], const unsigned char* data, unsigned int length) {
    MD5_CTX context;
    MD5Init(&context);
    MD5Update(&context, data, length);
    MD5Final(&context, digest);
    return digest;
}

// Writes the high half of each byte first, so 0x3a becomes "3a"; text needs room for 32 digits and
// the terminator.
char* MD5_hex(char text[33], const unsigned char digest[16]) {
    static const char kDigits[] = "0123456789abcdef";
    for (unsigned i = 0; i < 16; i++) {
        text[2 * i] = kDigits[digest[i] >> 4];
        text[2 * i + 1] = kDigits[digest[i] & 0x0F];
    }
    text[32] = '\0';
    return text;
}

} // extern "C"
