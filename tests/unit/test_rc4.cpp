#include <gtest/gtest.h>

#include <string.h>
#include <set>
#include <string>
#include <vector>

#include "rc4.h"

namespace {

std::vector<uint8_t> Standard(const std::string& key, const std::string& text) {
    uint8_t state[256];
    rc4_prepare_stream(state, reinterpret_cast<const uint8_t*>(key.data()),
                       static_cast<uint32_t>(key.size()), 0, 0);
    std::vector<uint8_t> data(text.begin(), text.end());
    rc4_crypt(state, data.data(), static_cast<uint32_t>(data.size()), 0);
    return data;
}

} // namespace

TEST(Rc4, NoExtraRoundsAndNoZeroingIsStandardRc4) {
    struct Case {
        const char* key;
        const char* text;
        std::vector<uint8_t> cipher;
    };
    const Case cases[] = {
        {"Key", "Plaintext", {0xbb, 0xf3, 0x16, 0xe8, 0xd9, 0x40, 0xaf, 0x0a, 0xd3}},
        {"Wiki", "pedia", {0x10, 0x21, 0xbf, 0x04, 0x20}},
        {"Secret",
         "Attack at dawn",
         {0x45, 0xa0, 0x1f, 0x64, 0x5f, 0xc3, 0x5b, 0x38, 0x35, 0x52, 0x54, 0x4b, 0x9b, 0xf5}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Standard(c.key, c.text), c.cipher) << c.key;
}

/* Worked by hand from an identity state: i=1, j=0+1=1 is a self-swap. The
 * standard stream keeps state[1]=1 and outputs state[2]=2; the variant zeroes
 * state[1] and outputs state[0]=0. Then i=2, j=1+2=3, swap: output
 * state[3+2]=5 in both. */
TEST(Rc4, SelfSwapZeroesTheElementOnlyWithTheZeroFlag) {
    for (int zero : {0, 1}) {
        uint8_t state[256];
        for (int i = 0; i < 256; i++)
            state[i] = static_cast<uint8_t>(i);
        uint8_t data[2] = {0, 0};
        rc4_crypt(state, data, 2, zero);
        EXPECT_EQ(data[0], zero ? 0x00 : 0x02) << "zero flag " << zero;
        EXPECT_EQ(data[1], 0x05) << "zero flag " << zero;
        EXPECT_EQ(state[1], zero ? 0 : 1);
    }
}

/* Key 00: round 1 is i=1, j=0+1+0=1, a self-swap, so the variant's schedule
 * loses a value and its state is no longer a permutation. */
TEST(Rc4, VariantKeyScheduleLeavesNoPermutationAndRunsExtraRounds) {
    const uint8_t key[1] = {0};
    uint8_t plain[256], zeroed[256], extra[256];
    rc4_prepare_stream(plain, key, 1, 0, 0);
    rc4_prepare_stream(zeroed, key, 1, 0, 1);
    rc4_prepare_stream(extra, key, 1, 7, 1);
    EXPECT_EQ(std::set<uint8_t>(plain, plain + 256).size(), 256u);
    EXPECT_LT(std::set<uint8_t>(zeroed, zeroed + 256).size(), 256u);
    EXPECT_NE(memcmp(zeroed, extra, 256), 0);
}

TEST(Rc4, VariantRoundTrips) {
    const uint8_t key[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    std::vector<uint8_t> data(300);
    for (size_t i = 0; i < data.size(); i++)
        data[i] = static_cast<uint8_t>(i * 7);
    std::vector<uint8_t> work = data;
    uint8_t state[256];
    rc4_prepare_stream(state, key, 16, 100, 1);
    rc4_crypt(state, work.data(), static_cast<uint32_t>(work.size()), 1);
    EXPECT_NE(work, data);
    rc4_prepare_stream(state, key, 16, 100, 1);
    rc4_crypt(state, work.data(), static_cast<uint32_t>(work.size()), 1);
    EXPECT_EQ(work, data);
}
