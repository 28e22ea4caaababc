/*
 * Checks how kvcfg enciphers records, first against an independent computation and then through
 * the store functions. The key for a record is an MD5 digest over the two store keys, the record
 * type, an instance byte and a fixed text; it drives an RC4 stream over the data. Because the
 * stream is combined with the data by XOR, the same call enciphers and deciphers. The later tests
 * follow records through storing, reading, editing and verifying, including what happens when the
 * keys are wrong.
 */
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "CipherSettings.h"
#include "kvcfg.h"
#include "md5.h"
#include "rc4.h"

namespace {

struct Store {
    std::vector<uint8_t> buf;
    kvcfg_api_t api;
    Store(size_t size, uint32_t a, uint32_t b) : buf(size, 0xFF) {
        kvcfgInit(&api, buf.data(), size);
        kvcfgSetCryptKeys(&api, a, b);
    }
};

// Appends a number low byte first, which keeps the digest input independent of the host's byte
// order.
void Le(std::vector<uint8_t>& m, uint32_t v) {
    for (int i = 0; i < 4; i++)
        m.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

/* The record key built step by step as the stored format lays it out. */
std::vector<uint8_t> ByHand(uint32_t a, uint32_t b, uint8_t type, uint8_t instanceByte,
                            std::vector<uint8_t> data) {
    const std::string text = KVCFG_CIPHER_TEXT;
    std::vector<uint8_t> m(2 + text.size());
    m[0] = type;
    m[1] = instanceByte;
    std::copy(text.begin(), text.end(), m.begin() + 2);
    Le(m, b);
    // The tail starts 0 to 7 characters into the text, and the second one below up to 14, so the
    // text must have at least 14 characters.
    m.insert(m.end(), text.begin() + a % 8, text.end());
    Le(m, a);
    m.insert(m.end(), text.begin() + a % 8 + b % 8, text.end());
    unsigned char key[16];
    MD5_calc(key, m.data(), static_cast<unsigned>(m.size()));
    uint8_t state[256];
    // The state is prepared afresh for each record, since enciphering advances it; reusing it
    // would continue the stream instead of starting over.
    rc4_prepare_stream(state, key, 16, KVCFG_CIPHER_EXTRA_ROUNDS, 1);
    rc4_crypt(state, data.data(), static_cast<uint32_t>(data.size()), 1);
    return data;
}

} // namespace

TEST(KvcfgCipher, RecordKeyFollowsTheStoredFormat) {
    // Contains a zero byte, so a cipher that stopped at the end of a string would be caught.
    const std::vector<uint8_t> plain = {'c', 'o', 'n', 'f', 'i', 'g', 0, 1, 2, 3};
    struct Case {
        uint32_t a, b;
        int32_t instance;
        uint16_t ordinal;
        // With instance -1 the byte comes from the ordinal: 3 gives 2, while 0 stays 0 instead of
        // wrapping to 0xFF. A given instance such as 0x25 is used as it is.
        uint8_t instanceByte;
    };
    /* tails start at a%8 (here 5, 0, 7) and a%8 + b%8 (11, 0, 14) */
    const Case cases[] = {
        {0x1234567D, 0xABCDEF06, -1, 3, 2}, {0, 0, -1, 0, 0}, {0xFFFFFFFF, 0x7, 0x25, 0, 0x25}};
    for (const Case& c : cases) {
        Store s(16, c.a, c.b);
        std::vector<uint8_t> data = plain;
        kvcfgCrypt(&s.api, data.data(), static_cast<uint32_t>(data.size()), 0x30, c.instance,
                   c.ordinal);
        EXPECT_EQ(data, ByHand(c.a, c.b, 0x30, c.instanceByte, plain)) << c.a;
        kvcfgCrypt(&s.api, data.data(), static_cast<uint32_t>(data.size()), 0x30, c.instance,
                   c.ordinal);
        EXPECT_EQ(data, plain) << "twice gives the data back";
    }
}

// Equal data under equal keys must still differ between ordinals, or two records would share one
// RC4 stream and their XOR would expose the XOR of the plain data.
TEST(KvcfgCipher, OrdinalsKeyRecordsApart) {
    Store s(16, 11, 22);
    std::vector<uint8_t> one(16, 0x5A), two(16, 0x5A);
    kvcfgCrypt(&s.api, one.data(), 16, 0x40, -1, 1);
    kvcfgCrypt(&s.api, two.data(), 16, 0x40, -1, 2);
    EXPECT_NE(one, two);
}

TEST(KvcfgCipher, EncipheredRecordsReadBackPlain) {
    Store s(512, 0xCAFE0001, 0x00BEEF02);
    const std::string secret = "plain configuration text";
    ASSERT_EQ(kvcfgPutRawRecord(&s.api, 0x70, -1, KVCFG_FLAG_ENCRYPTED, secret.data(),
                                static_cast<uint32_t>(secret.size()), 0),
              0);
    uint8_t* stored = nullptr;
    kvcfg_rec_header_t h;
    // This call hands out the stored bytes, still enciphered. The length is unchanged because a
    // stream cipher adds no padding.
    ASSERT_EQ(kvcfgGetRecord(&s.api, 0x70, -1, &h, nullptr, &stored),
              static_cast<int>(secret.size()));
    EXPECT_EQ(h.flags, KVCFG_FLAG_ENCRYPTED);
    EXPECT_NE(std::string(stored, stored + secret.size()), secret);

    uint8_t buffer[64];
    uint8_t* data = nullptr;
    EXPECT_EQ(kvcfgGetRecordData(&s.api, 0x70, -1, buffer, sizeof(buffer), &data, nullptr),
              static_cast<int>(secret.size()));
    // The deciphered copy goes to the caller's buffer, so the stored record stays enciphered.
    EXPECT_EQ(data, buffer);
    EXPECT_EQ(std::string(data, data + secret.size()), secret);
    /* a short buffer gets the leading part, deciphered */
    EXPECT_EQ(kvcfgGetRecordData(&s.api, 0x70, -1, buffer, 5, &data, nullptr), 5);
    EXPECT_EQ(std::string(data, data + 5), "plain");

    /* opening it for an update hands out plain data; sealing enciphers again */
    kvcfg_rec_header_t* hp;
    uint8_t* edit;
    // Returns the room available for editing: 24 bytes rounded up to 32.
    ASSERT_EQ(kvcfgGetRecordForUpdate(&s.api, 0x70, -1, 0, h.length, 0, &hp, &edit), 32);
    EXPECT_EQ(std::string(edit, edit + secret.size()), secret);
    edit[0] = 'P';
    // Editing through the pointer changes the store directly, so the record has to be sealed
    // before it is consistent again.
    ASSERT_EQ(kvcfgUpdateRecord(&s.api, hp, -1, -1, edit, h.length), 0);
    kvcfgGetRecordData(&s.api, 0x70, -1, buffer, sizeof(buffer), &data, nullptr);
    EXPECT_EQ(std::string(data, data + secret.size()), "Plain configuration text");
    EXPECT_EQ(kvcfgVerifyBuf(&s.api, nullptr), 0);

    /* a plain record is handed out in place */
    ASSERT_EQ(kvcfgPutRawRecord(&s.api, 0x71, -1, 0, "abc", 3, 0), 0);
    EXPECT_EQ(kvcfgGetRecordData(&s.api, 0x71, -1, buffer, sizeof(buffer), &data, nullptr), 3);
    // Callers have to use the returned pointer, not their buffer; here it leads into the store
    // itself.
    EXPECT_NE(data, buffer);
}

TEST(KvcfgCipher, WatermarkChecksTheKeys) {
    Store s(256, 0x11112222, 0x33334444);
    ASSERT_EQ(kvcfgCreateWatermarkRecord(&s.api, KVCFG_FLAG_ENCRYPTED), 0);
    kvcfg_rec_header_t h;
    uint8_t* data;
    ASSERT_EQ(kvcfgGetRecord(&s.api, KVCFG_TYPE_WATERMARK, -1, &h, nullptr, &data), 16);
    EXPECT_EQ(h.ordinal, 1);
    EXPECT_NE(memcmp(data, KVCFG_WATERMARK_TEXT, 16), 0);
    uint8_t* cursor = nullptr;
    EXPECT_EQ(kvcfgVerifyBuf(&s.api, &cursor), 0);

    // Key b differs by one and the stored bytes not at all, yet the watermark no longer deciphers
    // to its text, which is how wrong keys are noticed.
    kvcfgSetCryptKeys(&s.api, 0x11112222, 0x33334445);
    EXPECT_EQ(kvcfgVerifyBuf(&s.api, &cursor), KVCFG_INVALID_WATERMARK);
    EXPECT_EQ(cursor, s.buf.data());
}

TEST(KvcfgCipher, EncryptRecordEnciphersOnlyPlainRecords) {
    Store s(256, 5, 6);
    EXPECT_EQ(kvcfgEncryptRecord(&s.api, KVCFG_TYPE_WATERMARK, -1), KVCFG_NOT_FOUND);
    ASSERT_EQ(kvcfgPutRawRecord(&s.api, KVCFG_TYPE_WATERMARK, -1, KVCFG_FLAG_PLAIN_MARK,
                                KVCFG_WATERMARK_TEXT, 16, 0),
              0);
    ASSERT_EQ(kvcfgEncryptRecord(&s.api, KVCFG_TYPE_WATERMARK, -1), 0);
    kvcfg_rec_header_t h;
    uint8_t* data;
    ASSERT_EQ(kvcfgGetRecord(&s.api, KVCFG_TYPE_WATERMARK, -1, &h, nullptr, &data), 16);
    // The plain mark is dropped when the record is enciphered, leaving just the one flag.
    EXPECT_EQ(h.flags, KVCFG_FLAG_ENCRYPTED);
    EXPECT_NE(memcmp(data, KVCFG_WATERMARK_TEXT, 16), 0);
    EXPECT_EQ(kvcfgVerifyBuf(&s.api, nullptr), 0);

    const std::vector<uint8_t> before = s.buf;
    // A second call must change nothing: running the same stream again would turn the record back
    // into plain text.
    EXPECT_EQ(kvcfgEncryptRecord(&s.api, KVCFG_TYPE_WATERMARK, -1), 0);
    EXPECT_EQ(s.buf, before);
}
