/*
 * Conversions of the iSCSI configuration block between its two versions
 * and between IPv4 and IPv6: which fields travel, how texts are cut to
 * their fields, and what the address fields become.
 */
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "BootAgents.h"

namespace {

// Builds a block with the given fill in its body, then the signature 'i', 'b', 0, version in bytes
// 0 to 3 and the flags in bytes 4 to 7, low byte first: 0x105 is stored as 05 01 00 00.
std::vector<uint8_t> Block(int version, uint32_t flags, uint8_t fill) {
    std::vector<uint8_t> b(version == 1 ? IB_CFG_V1_BYTES : IB_CFG_V2_BYTES, fill);
    b[0] = 'i';
    b[1] = 'b';
    b[2] = 0;
    b[3] = uint8_t(version);
    for (int i = 0; i < 4; i++)
        b[4 + i] = uint8_t(flags >> (8 * i));
    return b;
}

// The top byte is widened to uint32_t before the shift, since a promoted int shifted by 24 could
// reach the sign bit.
uint32_t Flags(const std::vector<uint8_t>& b) {
    return b[4] | b[5] << 8 | b[6] << 16 | uint32_t(b[7]) << 24;
}

// Reads up to the first zero byte, so a matching length proves both what was copied and that the
// conversion ended the text itself.
std::string Text(const std::vector<uint8_t>& b, uint32_t at) {
    return std::string(reinterpret_cast<const char*>(b.data()) + at);
}

std::vector<uint8_t> Bytes(const std::vector<uint8_t>& b, uint32_t at, uint32_t n) {
    return std::vector<uint8_t>(b.begin() + at, b.begin() + at + n);
}

} // namespace

TEST(IscsiCfgConversion, V1ToV2CarriesFieldsAndCutsUnterminatedTexts) {
    struct Case {
        bool ipv6;
        uint8_t at184;
    } cases[] = {{false, 0x41}, {true, 0x40}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ipv6);
        /* every byte 'A': no text of the block is terminated */
        std::vector<uint8_t> v1 = Block(1, 0x5, 'A');
        // Filled with 0xEE so that a byte the conversion leaves unwritten cannot pass for a copied
        // 'A' or a cleared zero.
        std::vector<uint8_t> v2(IB_CFG_V2_BYTES, 0xEE);
        ib_migrate_cfgblk_v1_to_v2(v1.data(), v2.data(), c.ipv6);
        EXPECT_EQ(Bytes(v2, 0, 4), (std::vector<uint8_t>{'i', 'b', 0, 2}));
        // 0x100 is the IPv6 bit, so 0x5 becomes 0x105 when the target is IPv6.
        EXPECT_EQ(Flags(v2), c.ipv6 ? 0x105u : 0x5u);
        EXPECT_EQ(Text(v2, 8), std::string(32, 'A'));     /* 33-byte field */
        EXPECT_EQ(Text(v2, 248), std::string(128, 'A'));  /* 129-byte fields both */
        EXPECT_EQ(Text(v2, 506), std::string(17, 'A'));   /* the whole 17-byte V1 field */
        EXPECT_EQ(Text(v2, 1448), std::string(280, 'A')); /* the last V1 field */
        EXPECT_EQ(v2[41], 'A');
        EXPECT_EQ(Bytes(v2, 128, 40), std::vector<uint8_t>(40, 'A'));
        EXPECT_EQ(v2[184], c.at184) << "IPv4 address or the IPv6 marker";
        EXPECT_EQ(Bytes(v2, 188, 12), std::vector<uint8_t>(12, 0)) << "16-byte field, 4 copied";
        EXPECT_EQ(v2[708], c.ipv6 ? 0 : 'A');
        EXPECT_EQ(Bytes(v2, 2000, 48), std::vector<uint8_t>(48, 0)) << "cleared, CRC not set";
    }
}

TEST(IscsiCfgConversion, V2ToV1BoundsTextsAndDropsIpv6Addresses) {
    struct Case {
        uint32_t flags;
        uint8_t at168;
    } cases[] = {{0x0, 'B'}, {0x100, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.flags);
        std::vector<uint8_t> v2 = Block(2, c.flags | 0x20, 'B');
        std::vector<uint8_t> v1(IB_CFG_V1_BYTES, 0xEE);
        ib_migrate_cfgblk_v2_to_v1(v2.data(), v1.data());
        EXPECT_EQ(Bytes(v1, 0, 4), (std::vector<uint8_t>{'i', 'b', 0, 1}));
        EXPECT_EQ(Flags(v1), 0x20u) << "the IPv6 bit is cleared";
        EXPECT_EQ(Text(v1, 309), std::string(32, 'B')) << "bounded to 32 characters";
        EXPECT_EQ(Text(v1, 434), std::string(32, 'B'));
        EXPECT_EQ(Text(v1, 342), std::string(16, 'B'));
        // The V1 field at 740 has 280 bytes and ends at 1020, so 279 characters and the closing
        // zero fill it exactly. The field at 309 works the same way: 32 characters and a zero end
        // right before 342.
        EXPECT_EQ(Text(v1, 740), std::string(279, 'B'));
        // With the IPv6 bit set in the source the address bytes come out zero; without it they are
        // copied.
        EXPECT_EQ(v1[168], c.at168);
        EXPECT_EQ(v1[684], c.at168);
        EXPECT_EQ(v1[424], 'B');
        EXPECT_EQ(Bytes(v1, 1020, 4), std::vector<uint8_t>(4, 0));
    }
}

TEST(IscsiCfgConversion, V2BetweenIpv4AndIpv6) {
    for (int toIpv4 : {1, 0}) {
        SCOPED_TRACE(toIpv4);
        std::vector<uint8_t> v2 = Block(2, toIpv4 ? 0x101 : 0x1, 'C');
        ib_migrate_v2_cfgblk(v2.data(), toIpv4);
        EXPECT_EQ(Flags(v2), toIpv4 ? 0x1u : 0x101u);
        // These 16-byte fields are wiped in both directions, because an address of one family
        // cannot be carried into the other.
        for (uint32_t at : {168u, 200u, 216u, 232u, 708u, 1284u})
            EXPECT_EQ(Bytes(v2, at, 16), std::vector<uint8_t>(16, 0)) << at;
        EXPECT_EQ(v2[184], toIpv4 ? 0 : 0x40);
        EXPECT_EQ(Bytes(v2, 185, 15), std::vector<uint8_t>(15, 0));
        EXPECT_EQ(v2[248], 'C') << "other fields stay";
        EXPECT_EQ(v2[1300], 'C');
    }
}
