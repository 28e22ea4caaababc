/*
 * Checks the typed layer on top of the raw records: structures are turned into property streams
 * when written and back into structures when read. Writers given no structure store the defaults,
 * and readers fill in defaults for what the store lacks. The tests pin the stored layout byte for
 * byte where it matters, then cover enciphered records, the instances the writers accept, and
 * defaults that depend on the ordinal. The last test goes through the general writer, which picks
 * the typed writer from the record type.
 */
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "kvcfg.h"

namespace {

// The keys are set for every test, though they matter just for the records written with the
// enciphered flag.
struct Store {
    std::vector<uint8_t> buf;
    kvcfg_api_t api;
    explicit Store(size_t size = 4096) : buf(size, 0xFF) {
        kvcfgInit(&api, buf.data(), size);
        kvcfgSetCryptKeys(&api, 0x01020304, 0x0A0B0C0D);
    }
};

// Returns the ids in stream order, unsorted, so the test can compare the layout; 64 slots leave
// room for the 34 ids of the management record.
std::vector<uint8_t> PropertyIds(Store& s, uint8_t type, int32_t instance) {
    uint8_t* data;
    int n = kvcfgGetRecord(&s.api, type, instance, nullptr, nullptr, &data);
    uint8_t ids[64];
    int count = kvcfgGetPropertyIDs(data, n < 0 ? 0 : static_cast<uint32_t>(n), ids, 64);
    return std::vector<uint8_t>(ids, ids + count);
}

} // namespace

TEST(KvcfgTypes, ManagementRecordInAnEmptyStore) {
    Store s;
    // A null structure of size 0 makes the writer store the defaults.
    ASSERT_EQ(kvcfgPutMgmtRecord(&s.api, nullptr, 0, KVCFG_FLAGS_KEEP, 0), 0);
    kvcfg_rec_header_t h;
    ASSERT_NE(kvcfgGetRecordHeader(&s.api, KVCFG_TYPE_MGMT, -1, &h), nullptr);
    EXPECT_EQ(h.ordinal, 1);
    EXPECT_EQ(h.flags, KVCFG_FLAG_PROPERTIES);
    // 995 bytes would round up to 1008, so the allocation of 1024 holds more than alignment asks
    // for and leaves 29 spare bytes.
    EXPECT_EQ(h.allocated, 1024u);
    EXPECT_EQ(h.length, 995u);
    // The order is part of the stored layout and is not ascending: 11 follows 3, and 84 comes
    // before 80.
    const std::vector<uint8_t> order = {1,  2,  3,  11, 4,  5,  10, 6,  7,  8,  9,  32,
                                        48, 64, 65, 66, 12, 13, 14, 15, 16, 84, 80, 81,
                                        83, 82, 88, 89, 90, 91, 92, 93, 96, 97};
    EXPECT_EQ(PropertyIds(s, KVCFG_TYPE_MGMT, -1), order);
    EXPECT_EQ(kvcfgVerifyBuf(&s.api, nullptr), 0);

    kvcfg_mgmt_rec_t r;
    ASSERT_EQ(kvcfgGetMgmtRecord(&s.api, &r, sizeof(r), nullptr), 0);
    EXPECT_EQ(r.p1, 0xFF0200A3u);
    EXPECT_EQ(r.p64, 1500);
    EXPECT_STREQ(r.p6, "Talvern Management Service");
    EXPECT_STREQ(r.p16, "TLVN");
    EXPECT_EQ(r.p96, 0xFF000000u);
}

TEST(KvcfgTypes, ChangingTheMacRewritesOnlyItsBytesAndTheChecksum) {
    Store s;
    ASSERT_EQ(kvcfgPutMgmtRecord(&s.api, nullptr, 0, KVCFG_FLAGS_KEEP, 0), 0);
    // Taken before the read and rewrite, so that any property that does not survive the round trip
    // unchanged shows up as a changed byte.
    const std::vector<uint8_t> before = s.buf;
    kvcfg_mgmt_rec_t r;
    ASSERT_EQ(kvcfgGetMgmtRecord(&s.api, &r, sizeof(r), nullptr), 0);
    const uint8_t mac[6] = {0x02, 0x10, 0x18, 0xAA, 0xBB, 0xCC};
    memcpy(r.dedicatedMac, mac, 6);
    ASSERT_EQ(kvcfgPutMgmtRecord(&s.api, &r, sizeof(r), KVCFG_FLAGS_KEEP, 0), 0);
    std::vector<size_t> changed;
    for (size_t i = 0; i < s.buf.size(); i++) {
        if (s.buf[i] != before[i])
            changed.push_back(i);
    }
    uint8_t* data;
    kvcfgGetRecord(&s.api, KVCFG_TYPE_MGMT, -1, nullptr, nullptr, &data);
    uint8_t* value;
    ASSERT_EQ(kvcfgGetPropertyPtr(data, 995, 65, &value), 6);
    const size_t at = static_cast<size_t>(value - s.buf.data());
    for (size_t i : changed)
        EXPECT_TRUE((i >= 12 && i < 16) || (i >= at && i < at + 6)) << "byte " << i;
    EXPECT_EQ(memcmp(value, mac, 6), 0);
}

TEST(KvcfgTypes, ReadersHandOutDefaultsForWhatIsMissing) {
    Store s;
    kvcfg_mgmt_rec_t r;
    // Filled with 0x77 so that a field the reader leaves untouched cannot pass for a default.
    memset(&r, 0x77, sizeof(r));
    // The code reports the missing record, but the structure is filled with defaults all the same,
    // so a caller can go on with it.
    EXPECT_EQ(kvcfgGetMgmtRecord(&s.api, &r, sizeof(r), nullptr), KVCFG_NOT_FOUND);
    EXPECT_EQ(r.p2, 623);
    EXPECT_STREQ(r.p12, "Computer System");

    /* a management record without property 65: zero address, stored values kept */
    uint8_t stream[16] = {2, 2, 0x39, 0x30}; /* property 2 = 12345 */
    // The value bytes 0x39 0x30 are low byte first: 0x3039 = 12345. The zero after them ends the
    // stream, so p3 is absent and reads as its default of 664.
    ASSERT_EQ(kvcfgPutRawRecord(&s.api, KVCFG_TYPE_MGMT, -1, KVCFG_FLAG_PROPERTIES, stream, 16, 0),
              0);
    memset(&r, 0x77, sizeof(r));
    EXPECT_EQ(kvcfgGetMgmtRecord(&s.api, &r, sizeof(r), nullptr), 0);
    EXPECT_EQ(r.p2, 12345);
    EXPECT_EQ(r.p3, 664);
    const uint8_t zero[6] = {};
    EXPECT_EQ(memcmp(r.dedicatedMac, zero, 6), 0);

    kvcfg_ipv4_rec_t v4;
    EXPECT_EQ(kvcfgGetIPv4Record(&s.api, &v4, sizeof(v4), nullptr), KVCFG_NOT_FOUND);
    EXPECT_EQ(v4.p1, 0xFF000004u);
    EXPECT_EQ(v4.p81, 64);
}

TEST(KvcfgTypes, EncipheredTypedRecordRoundTrips) {
    Store s;
    kvcfg_ipv4_rec_t v4;
    kvcfgGetIPv4RecordDefaults(&v4, sizeof(v4));
    v4.p2 = 0xC0A80001;
    ASSERT_EQ(kvcfgPutIPv4Record(&s.api, &v4, sizeof(v4), KVCFG_FLAG_ENCRYPTED, 0), 0);
    kvcfg_rec_header_t h;
    kvcfgGetRecordHeader(&s.api, KVCFG_TYPE_IPV4, -1, &h);
    // The caller asked for enciphering alone; the writer adds the properties flag itself.
    EXPECT_EQ(h.flags, KVCFG_FLAG_ENCRYPTED | KVCFG_FLAG_PROPERTIES);
    EXPECT_EQ(h.length, 50u);
    kvcfg_ipv4_rec_t back;
    ASSERT_EQ(kvcfgGetIPv4Record(&s.api, &back, sizeof(back), nullptr), 0);
    EXPECT_EQ(back.p2, 0xC0A80001u);
    EXPECT_EQ(back.p80, 60);
    /* flags -1 keeps the record enciphered */
    back.p3 = 7;
    // The structure read back is plain, so the writer has to take the enciphering from the stored
    // record's flags.
    ASSERT_EQ(kvcfgPutIPv4Record(&s.api, &back, sizeof(back), KVCFG_FLAGS_KEEP, 0), 0);
    kvcfgGetRecordHeader(&s.api, KVCFG_TYPE_IPV4, -1, &h);
    EXPECT_EQ(h.flags & KVCFG_FLAG_ENCRYPTED, KVCFG_FLAG_ENCRYPTED);
    ASSERT_EQ(kvcfgGetIPv4Record(&s.api, &back, sizeof(back), nullptr), 0);
    EXPECT_EQ(back.p3, 7u);
    EXPECT_EQ(kvcfgVerifyBuf(&s.api, nullptr), 0);
}

// These writers need one definite slot. A position runs from 0 and an ordinal from 1, so with 32
// accounts position 31 and ordinal 32 are the last valid ones, and the IPMI users end at position
// 62 and ordinal 63. A bad position and a bad ordinal give different codes.
TEST(KvcfgTypes, InstanceChecksOfTheWriters) {
    struct Case {
        int (*put)(kvcfg_api_t*, const void*, uint32_t, int32_t, int32_t, uint32_t);
        int32_t instance;
        int result;
    };
    const Case cases[] = {
        {kvcfgPutAccountRecord, 32, KVCFG_INVALID_INSTANCE},
        {kvcfgPutAccountRecord, -1, KVCFG_INVALID_INSTANCE},
        {kvcfgPutAccountRecord, KVCFG_NEXT_ORDINAL(1), KVCFG_INVALID_INSTANCE},
        {kvcfgPutAccountRecord, KVCFG_BY_ORDINAL(33), KVCFG_INVALID_ORDINAL},
        {kvcfgPutAccountRecord, KVCFG_BY_ORDINAL(0), KVCFG_INVALID_ORDINAL},
        {kvcfgPutAccountRecord, KVCFG_BY_ORDINAL(32), 0},
        {kvcfgPutRoleRecord, 31, 0},
        {kvcfgPutRoleRecord, KVCFG_BY_ORDINAL(33), KVCFG_INVALID_ORDINAL},
        {kvcfgPutIpmiUserRecord, KVCFG_BY_ORDINAL(63), 0},
        {kvcfgPutIpmiUserRecord, KVCFG_BY_ORDINAL(64), KVCFG_INVALID_ORDINAL},
        {kvcfgPutIpmiUserRecord, 63, KVCFG_INVALID_INSTANCE},
        {kvcfgPutIpmiUserRecord, 62, 0},
    };
    for (const Case& c : cases) {
        // A fresh store for each case, so a record written earlier cannot affect the result.
        Store s(8192);
        EXPECT_EQ(c.put(&s.api, nullptr, 0, c.instance, KVCFG_FLAGS_KEEP, 0), c.result)
            << std::hex << c.instance;
    }
}

TEST(KvcfgTypes, PerOrdinalDefaults) {
    kvcfg_role_rec_t role;
    // Ordinal 7 has no name of its own, so its texts are made from the number.
    kvcfgGetRoleRecordDefaults(&role, sizeof(role), KVCFG_BY_ORDINAL(7));
    EXPECT_STREQ(role.identifier, "TLVN:Role7");
    EXPECT_STREQ(role.name, "Role 7");
    kvcfgGetRoleRecordDefaults(&role, sizeof(role), 1); /* index 1 = ordinal 2 */
    EXPECT_STREQ(role.identifier, "TLVN:Operator");
    EXPECT_EQ(role.p4[31], 5);
    kvcfgGetRoleRecordDefaults(&role, sizeof(role), KVCFG_BY_ORDINAL(4));
    EXPECT_EQ(role.p4[21], 17);
    EXPECT_EQ(role.p4[20], 0);

    kvcfg_account_rec_t account;
    kvcfgGetAccountRecordDefaults(&account, sizeof(account), KVCFG_BY_ORDINAL(2));
    EXPECT_STREQ(account.name, "Administrator");
    EXPECT_EQ(account.p1, 0x1Bu);
    EXPECT_EQ(account.p7, 4);
    // Ordinal 9 shows the default of an account that is not predefined: an empty name and a
    // different p7.
    kvcfgGetAccountRecordDefaults(&account, sizeof(account), KVCFG_BY_ORDINAL(9));
    EXPECT_STREQ(account.name, "");
    EXPECT_EQ(account.p7, 15);

    kvcfg_ipmi_user_rec_t user;
    kvcfgGetIpmiUserRecordDefaults(&user, sizeof(user), KVCFG_BY_ORDINAL(4));
    EXPECT_STREQ(user.name, "Administrator");
    EXPECT_EQ(user.p1, 0xFF000012u);
    EXPECT_EQ(user.privilege, 4);
    // Next to ordinal 4, which is predefined, the user at 5 lacks the bit 0x2 in p1 and has
    // privilege 0.
    kvcfgGetIpmiUserRecordDefaults(&user, sizeof(user), KVCFG_BY_ORDINAL(5));
    EXPECT_EQ(user.p1, 0xFF000010u);
    EXPECT_EQ(user.privilege, 0);

    kvcfg_smbus_rec_t smbus;
    kvcfgGetSMBusRecordDefaults(&smbus, sizeof(smbus), KVCFG_BY_ORDINAL(2));
    EXPECT_EQ(smbus.p1, 0xFF000004u);
    EXPECT_EQ(smbus.p2, 2);
    EXPECT_EQ(smbus.p5, 50);

    kvcfg_conredir_rec_t con;
    kvcfgGetConRedirRecordDefaults(&con, sizeof(con));
    EXPECT_STREQ(con.p7, "password: ");
    EXPECT_EQ(con.p8, 5000u);

    /* a larger caller area is zero filled past the structure */
    uint8_t area[sizeof(kvcfg_8021x_rec_t) + 8];
    // Filled with 0x55 so that the zero found in the last byte must come from the call, which
    // clears the whole size it is given.
    memset(area, 0x55, sizeof(area));
    kvcfgGet8021xRecordDefaults(area, sizeof(area));
    EXPECT_EQ(reinterpret_cast<kvcfg_8021x_rec_t*>(area)->p1, 0xFFFEu);
    EXPECT_EQ(area[sizeof(area) - 1], 0);
}

TEST(KvcfgTypes, PutRecordDispatchesByType) {
    Store s;
    // Just the low byte of the type selects the writer, so the 0x100 on top has no effect.
    ASSERT_EQ(kvcfgPutRecord(&s.api, 0x100 | KVCFG_TYPE_IPV6, 5, KVCFG_FLAGS_KEEP, nullptr, 0, 0),
              0);
    kvcfg_rec_header_t h;
    ASSERT_NE(kvcfgGetRecordHeader(&s.api, KVCFG_TYPE_IPV6, -1, &h), nullptr);
    EXPECT_EQ(h.flags, KVCFG_FLAG_PROPERTIES);
    EXPECT_EQ(h.ordinal, 1); /* single-record types ignore the instance */
    EXPECT_EQ(h.allocated, 304u);

    // Unlike the single-record types, roles keep the ordinal they are given.
    ASSERT_EQ(kvcfgPutRecord(&s.api, KVCFG_TYPE_ROLE, KVCFG_BY_ORDINAL(3), KVCFG_FLAGS_KEEP,
                             nullptr, 0, 0),
              0);
    kvcfg_rec_header_t* role = kvcfgGetRecordHeader(&s.api, KVCFG_TYPE_ROLE, -1, &h);
    ASSERT_NE(role, nullptr);
    EXPECT_EQ(h.ordinal, 3);
    uint8_t* stream = reinterpret_cast<uint8_t*>(role) + 16;
    char id[65];
    // The property is stored at its full width of 64, zero padded, so the 65-byte buffer has room
    // to spare.
    EXPECT_EQ(kvcfgGetProperty(stream, h.length, 3, id, sizeof(id)), 64);
    EXPECT_STREQ(id, "TLVN:ReadOnly");

    // The watermark type and a type without a writer of its own are stored raw, with the given
    // bytes and flags. The text is not checked on writing, so this store ends up with a watermark
    // the verifier would refuse.
    for (uint32_t type : {static_cast<uint32_t>(KVCFG_TYPE_WATERMARK), 0x99u}) {
        ASSERT_EQ(kvcfgPutRecord(&s.api, type, -1, 0, "0123456789ABCDEF", 16, 0), 0);
        uint8_t* data;
        ASSERT_EQ(kvcfgGetRecord(&s.api, static_cast<uint8_t>(type), -1, &h, nullptr, &data), 16);
        EXPECT_EQ(h.flags, 0);
        EXPECT_EQ(memcmp(data, "0123456789ABCDEF", 16), 0);
    }
}
