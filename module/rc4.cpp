/*
 * rc4.cpp - RC4 key schedule and keystream, with the record cipher's
 * variant knobs (extra rounds, zeroing on a self-swap).
 */
#include "rc4.h"

namespace {

/* A swap of an element with itself zeroes it in the record cipher's variant,
 * so that its state stops being a permutation. */
inline void SwapOrZero(uint8_t state[256], unsigned i, unsigned j, int zeroFlag) {
    if (i != j) {
        uint8_t t = state[i];
        state[i] = state[j];
        state[j] = t;
    } else if (zeroFlag == 1) {
        state[i] = 0;
    }
}

} // namespace

void rc4_prepare_stream(uint8_t state[256], const uint8_t* key, uint32_t keyLength,
                        uint32_t extraRounds, int zeroFlag) {
    for (unsigned i = 0; i < 256; i++)
        state[i] = static_cast<uint8_t>(i);
    if (key == nullptr || keyLength == 0)
        return;
    unsigned j = 0;
    uint64_t rounds = 256u + static_cast<uint64_t>(extraRounds);
    for (uint64_t n = 0; n < rounds; n++) {
        unsigned i = static_cast<unsigned>(n % 256u);
        j = (j + state[i] + key[i % keyLength]) % 256u;
        SwapOrZero(state, i, j, zeroFlag);
    }
}

void rc4_crypt(uint8_t state[256], uint8_t* data, uint32_t length, int zeroFlag) {
    unsigned i = 0, j = 0;
    for (uint32_t k = 0; k < length; k++) {
        i = (i + 1) % 256u;
        j = (j + state[i]) % 256u;
        SwapOrZero(state, i, j, zeroFlag);
        data[k] ^= state[(state[i] + state[j]) % 256u];
    }
}
