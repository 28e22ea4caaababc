/* The management calls of the simulated library: the configuration area of
 * directory type 0x0C, APE_DATA and APE_WEB_DATA, keys, firmware
 * information, the ASF table and the busy answer. */
#include <zlib.h>

#include "test_kvsim_fixture.h"

using nlohmann::json;

namespace {

// Builds small NVRAM images by hand, opens the simulated library on them and compares what the
// management calls return with the bytes in the NVRAM file. Image() lays out the head, the
// configuration area and an optional ASF table and seals the head; Ctl() describes the controller
// and OpenImage() writes the file before it opens the bench. The tests then make the Kvapi calls
// and read nv.bin back, since that file is the state both sides share. An image whose directory is
// edited has to be sealed again. A test that opens a second bench first closes the library, with
// kvsim_reset() or by repeating KvapiUninitialize().
constexpr uint32_t kArea = 0x1000;
constexpr uint32_t kAreaBytes = 0x400;
// Directly behind the configuration area: 0x1000 + 0x400 = 0x1400. With its 468 bytes the table
// ends at 0x15D4, the lowest place a new entry may take.
constexpr uint32_t kAsf = 0x1400;

void PutBe32(std::vector<uint8_t>& b, size_t off, uint32_t v) {
    for (int i = 0; i < 4; i++)
        b[off + i] = uint8_t(v >> (24 - 8 * i));
}

// The high bytes are widened before the shift: a uint8_t would be promoted to int, and a value of
// 0x80 or more shifted by 24 does not fit in that.
uint32_t Be32(const std::vector<uint8_t>& b, size_t off) {
    return uint32_t(b[off]) << 24 | uint32_t(b[off + 1]) << 16 | uint32_t(b[off + 2]) << 8 |
           b[off + 3];
}

uint32_t Le32(const std::vector<uint8_t>& b, size_t off) {
    return uint32_t(b[off]) | uint32_t(b[off + 1]) << 8 | uint32_t(b[off + 2]) << 16 |
           uint32_t(b[off + 3]) << 24;
}

// A slot takes 12 bytes from 0x14 on; this fills its second and third word and leaves the first
// alone. The type sits in the top byte above the length in words, so type 0x0C with 0x400 bytes
// gives 0x0C000100. A length that is no multiple of 4 is rounded down, and a slot past 7 would run
// into the block at 0x74.
void SetEntry(std::vector<uint8_t>& img, int slot, uint32_t type, uint32_t bytes, uint32_t off) {
    PutBe32(img, 0x14 + 12 * slot + 4, type << 24 | bytes / 4);
    PutBe32(img, 0x14 + 12 * slot + 8, off);
}

/* Sum of directory and checksum byte is 0; the CRC at 0xFC covers 0x74-0xFB. */
void Seal(std::vector<uint8_t>& img) {
    uint8_t sum = 0;
    for (int i = 0x14; i < 0x74; i++)
        sum = uint8_t(sum + img[i]);
    // In Image() with the ASF table the directory bytes add up to 0xAA, so 0x56 is stored and the
    // sum wraps to 0.
    img[0x75] = uint8_t(-sum);
    // The checksum byte at 0x75 lies inside the range of the CRC, so it has to be in place before
    // the CRC is taken. Neither step reads the old check values, so a sealed image can be sealed
    // again.
    uint32_t crc = uint32_t(crc32(0, img.data() + 0x74, 0x88));
    for (int i = 0; i < 4; i++)
        img[0xFC + i] = uint8_t(crc >> (8 * i));
}

// Recomputes both checks on a file the library has rewritten. The sum starts from the checksum
// byte and must wrap to 0; the CRC is stored low byte first, unlike the big-endian directory
// words.
bool HeadSealed(const std::vector<uint8_t>& img) {
    uint8_t sum = img[0x75];
    for (int i = 0x14; i < 0x74; i++)
        sum = uint8_t(sum + img[i]);
    return sum == 0 && Le32(img, 0xFC) == uint32_t(crc32(0, img.data() + 0x74, 0x88));
}

/* A legacy head with the configuration area and an ASF table. */
std::vector<uint8_t> Image(bool withAsf = true) {
    // 0xFF stands for erased flash. Only the head is zeroed, so the unused directory slots read as
    // type 0 and are free for new entries.
    std::vector<uint8_t> img(0x8000, 0xFF);
    std::fill(img.begin(), img.begin() + 0x100, 0);
    PutBe32(img, 0, 0x669955AA);
    PutBe32(img, 0x0C, 0x200);
    SetEntry(img, 0, 0x0C, kAreaBytes, kArea);
    if (withAsf) {
        SetEntry(img, 1, 0x04, 468, kAsf);
        // Marker bytes that FirmwareInfoAndAsfTable looks for at the same offsets of the returned
        // table.
        img[kAsf] = 5;
        img[kAsf + 1] = 0x64;
        img[kAsf + 300] = 0xAB;
    }
    for (uint32_t i = 0; i < 32; i++)
        img[kArea + i] = uint8_t(i);
    Seal(img);
    return img;
}

} // namespace

class KvsimMgmt : public KvsimBench {
  protected:
    json Ctl(const json& mgmt = json::object(), const json& faults = json::object()) {
        json c = Controller("Drevan", "02A7F1000001");
        c["nvram"] = {{"file", "nv.bin"}};
        c["mgmt"] = mgmt;
        c["faults"] = faults;
        return c;
    }
    // Overwrites nv.bin, so a second call in the same test starts from the given image and not
    // from what earlier calls wrote. The file goes first because the controller refers to it by
    // name.
    void OpenImage(const std::vector<uint8_t>& img, const json& ctl) {
        WriteFile("nv.bin", img);
        Open({{"controllers", {ctl}}});
    }
};

TEST_F(KvsimMgmt, ConfigAreaReadFillsOnlyTheAreaAndWriteRefusesOversize) {
    std::vector<uint8_t> img = Image();
    OpenImage(img, Ctl());
    uint32_t len = 0;
    ASSERT_EQ(KvapiGetMgmtConfigLength(kH0, &len), KV_OK);
    EXPECT_EQ(len, kAreaBytes);
    // Four times the area: a read that went by the buffer size would bring in the first byte of
    // the ASF table, 5, at offset 0x400.
    std::vector<uint8_t> buf(0x1000, 0xFF);
    ASSERT_EQ(KvapiGetMgmtConfig(kH0, buf.data(), uint32_t(buf.size())), KV_OK);
    EXPECT_TRUE(std::equal(buf.begin(), buf.begin() + kAreaBytes, img.begin() + kArea));
    EXPECT_TRUE(
        std::all_of(buf.begin() + kAreaBytes, buf.end(), [](uint8_t b) { return b == 0xFF; }));

    // One word more than the area, 0x404 bytes against 0x400. The refusal must come before
    // anything is written, hence the compare of the whole file.
    std::vector<uint8_t> data(kAreaBytes + 4, 0x42);
    EXPECT_EQ(KvapiSetMgmtConfig(kH0, data.data(), uint32_t(data.size())), KV_ERR_TOO_BIG);
    EXPECT_EQ(ReadFile("nv.bin"), img);
    ASSERT_EQ(KvapiSetMgmtConfig(kH0, data.data(), 0x22), KV_OK); /* not a whole word */
    std::vector<uint8_t> file = ReadFile("nv.bin");
    EXPECT_EQ(file[kArea + 0x21], 0x42);
    // 0x22 bytes are eight words and two bytes. The byte right behind them must keep its old 0xFF,
    // so the last word is merged with the NVRAM and not padded.
    EXPECT_EQ(file[kArea + 0x22], img[kArea + 0x22]);
    EXPECT_TRUE(std::equal(file.begin() + kArea + 0x24, file.end(), img.begin() + kArea + 0x24));

    /* no NVRAM access is needed for diagnostics, but protection applies */
    kvsim_reset();
    json c = Ctl(json::object(), {{"write_protect", true}});
    OpenImage(img, c);
    EXPECT_EQ(KvapiSetMgmtConfig(kH0, data.data(), 16), KV_ERR_WRITE_PROTECT);
}

TEST_F(KvsimMgmt, AreaFromBenchOrMissing) {
    std::vector<uint8_t> img = Image();
    // Clears the slot that named the area. Sealing again keeps the head valid, so the refusals
    // below come from the missing entry and not from a bad checksum.
    SetEntry(img, 0, 0, 0, 0);
    Seal(img);
    OpenImage(img, Ctl());
    uint32_t len = 0;
    uint8_t buf[16];
    EXPECT_EQ(KvapiGetMgmtConfigLength(kH0, &len), KV_ERR_UNSUPPORTED);
    EXPECT_EQ(KvapiGetMgmtConfig(kH0, buf, 16), KV_ERR_UNSUPPORTED);
    EXPECT_EQ(KvapiSetMgmtConfig(kH0, buf, 16), KV_ERR_UNSUPPORTED);
    // Repeated until it stops succeeding, so that no open initialisation carries over into the
    // next bench.
    while (KvapiUninitialize() == KV_OK) {
    }
    // The bench can place the area itself, with the offset as hex text and the size as a number;
    // the directory still has no entry for it.
    OpenImage(img, Ctl({{"config_offset", "0x2000"}, {"config_size", 64}}));
    ASSERT_EQ(KvapiGetMgmtConfigLength(kH0, &len), KV_OK);
    EXPECT_EQ(len, 64u);
    memset(buf, 0x11, sizeof(buf));
    ASSERT_EQ(KvapiSetMgmtConfig(kH0, buf, 16), KV_OK);
    EXPECT_EQ(ReadFile("nv.bin")[0x2000], 0x11);
}

TEST_F(KvsimMgmt, BusyAnswersTheFirstRetriedCalls) {
    // The two length queries and the write below use up the three busy answers, so the fourth such
    // call gets through.
    OpenImage(Image(), Ctl(json::object(), {{"busy_calls", 3}}));
    uint32_t a, b, len;
    EXPECT_EQ(KvapiGetMgmtOTPKeys(kH0, &a, &b), KV_OK); /* not a retried call */
    EXPECT_EQ(KvapiGetMgmtConfigLength(kH0, &len), KV_ERR_BUSY);
    uint8_t buf[16];
    EXPECT_EQ(KvapiSetMgmtConfig(kH0, buf, 16), KV_ERR_BUSY);
    EXPECT_EQ(KvapiGetMgmtDataLength(kH0, &len), KV_ERR_BUSY);
    // A write that was answered busy must not have reached the NVRAM.
    EXPECT_EQ(ReadFile("nv.bin"), Image());
    EXPECT_EQ(KvapiGetMgmtConfigLength(kH0, &len), KV_OK);
    EXPECT_EQ(KvapiSetMgmtConfig(kH0, buf, 16), KV_OK);
}

TEST_F(KvsimMgmt, OtpKeysFromBenchElseOwnPerController) {
    // A key may be given as hex text or as a number. The other two controllers name none, and
    // their keys must still differ from one controller to the next.
    json a = Ctl({{"otp_keys", {"0x12345678", 0x9ABCDEF0u}}});
    json b = Controller("Drevan", "02A7F1000002");
    json c = Controller("Drevan", "02A7F1000003");
    WriteFile("nv.bin", Image());
    Open({{"controllers", {a, b, c}}});
    uint32_t ka = 0, kb = 0;
    ASSERT_EQ(KvapiGetMgmtOTPKeys(kH0, &ka, &kb), KV_OK);
    EXPECT_EQ(ka, 0x12345678u);
    EXPECT_EQ(kb, 0x9ABCDEF0u);
    uint32_t ka1, kb1, ka2, kb2;
    ASSERT_EQ(KvapiGetMgmtOTPKeys(kH1, &ka1, &kb1), KV_OK);
    ASSERT_EQ(KvapiGetMgmtOTPKeys(0x102, &ka2, &kb2), KV_OK);
    EXPECT_NE(ka1, ka2);
    EXPECT_NE(ka1, kb1);
    EXPECT_EQ(KvapiGetMgmtOTPKeys(0x999, &ka, &kb), KV_ERR_NO_DEVICE);
}

TEST_F(KvsimMgmt, DataEntriesAreCreatedWrittenAndTruncated) {
    // The two entry types have separate functions with equal signatures, so one run of checks
    // serves both through these pointers.
    struct Kind {
        const char* name;
        uint32_t type;
        uint32_t (*create)(uint32_t, uint32_t);
        uint32_t (*set)(uint32_t, uint32_t, uint8_t*, uint32_t);
        uint32_t (*length)(uint32_t, uint32_t*);
    };
    const Kind kinds[] = {
        {"APE_DATA", 0x11, KvapiCreateMgmtData, KvapiSetMgmtData, KvapiGetMgmtDataLength},
        {"APE_WEB_DATA", 0x12, KvapiCreateMgmtWebData, KvapiSetMgmtWebData,
         KvapiGetMgmtWebDataLength},
    };
    for (const Kind& k : kinds) {
        SCOPED_TRACE(k.name);
        OpenImage(Image(), Ctl());
        // A start value that has to be overwritten: the length of a missing entry is reported as 0
        // with KV_OK, while a write to it is refused.
        uint32_t len = 99;
        ASSERT_EQ(k.length(kH0, &len), KV_OK);
        EXPECT_EQ(len, 0u);
        std::vector<uint8_t> data(101, 0x5C);
        EXPECT_EQ(k.set(kH0, 0, data.data(), 100), KV_ERR_UNSUPPORTED); /* no entry yet */
        ASSERT_EQ(k.create(kH0, 100), KV_OK);
        ASSERT_EQ(k.length(kH0, &len), KV_OK);
        EXPECT_EQ(len, 100u);
        std::vector<uint8_t> file = ReadFile("nv.bin");
        EXPECT_TRUE(HeadSealed(file));
        // Slots 0 and 1 are taken, so the entry goes into slot 2. 100 bytes are 25 words, which
        // for APE_DATA gives 0x11000019.
        EXPECT_EQ(Be32(file, 0x14 + 12 * 2 + 4), k.type << 24 | 25);
        uint32_t at = Be32(file, 0x14 + 12 * 2 + 8);
        EXPECT_GE(at, kAsf + 468); /* behind everything placed */
        EXPECT_EQ(k.set(kH0, 0, data.data(), 101), KV_ERR_TOO_BIG);
        ASSERT_EQ(k.set(kH0, 0, data.data(), 100), KV_OK);
        file = ReadFile("nv.bin");
        EXPECT_EQ(file[at], 0x5C);
        EXPECT_EQ(file[at + 99], 0x5C);
        /* growing the last entry keeps its place; 0 truncates it */
        ASSERT_EQ(k.create(kH0, 200), KV_OK);
        EXPECT_EQ(Be32(ReadFile("nv.bin"), 0x14 + 12 * 2 + 8), at);
        ASSERT_EQ(k.create(kH0, 0), KV_OK);
        ASSERT_EQ(k.length(kH0, &len), KV_OK);
        EXPECT_EQ(len, 0u);
        EXPECT_TRUE(HeadSealed(ReadFile("nv.bin")));
        EXPECT_EQ(k.create(kH0, 0x10000), KV_ERR_TOO_BIG); /* more than the part */
        while (KvapiUninitialize() == KV_OK) {
        }
    }
}

TEST_F(KvsimMgmt, FirmwareInfoAndAsfTable) {
    OpenImage(Image(), Ctl({{"firmware_version", "2.10.7"}}));
    std::vector<uint8_t> fw(976, 0xEE);
    // The caller states the structure version in the first word, here 11 with the low byte first;
    // 3 is refused further down. The 0xEE fill makes the closing 0 at byte 975 visible as written
    // by the call.
    fw[0] = 11;
    fw[1] = fw[2] = fw[3] = 0;
    ASSERT_EQ(KvapiGetFirmwareInfo(kH0, reinterpret_cast<_KV_FIRMWARE_INFO*>(fw.data())), KV_OK);
    EXPECT_STREQ(reinterpret_cast<const char*>(fw.data() + 732), "2.10.7");
    EXPECT_EQ(fw[975], 0);
    fw[0] = 3;
    EXPECT_EQ(KvapiGetFirmwareInfo(kH0, reinterpret_cast<_KV_FIRMWARE_INFO*>(fw.data())),
              KV_ERR_BAD_PARAM);

    _KV_ASF_TABLE t;
    memset(&t, 0, sizeof(t));
    // The version has to be filled in before the call; 0 is refused.
    EXPECT_EQ(KvapiGetASFTable(kH0, &t), KV_ERR_BAD_PARAM);
    t.version = 8;
    ASSERT_EQ(KvapiGetASFTable(kH0, &t), KV_OK);
    const uint8_t* rec = reinterpret_cast<const uint8_t*>(&t);
    EXPECT_EQ(rec[0], 5);
    EXPECT_EQ(rec[1], 0x64);
    EXPECT_EQ(rec[300], 0xAB);
    uint32_t version, flags;
    memcpy(&version, rec + 1592, 4);
    memcpy(&flags, rec + 1600, 4);
    // Equals the first byte of the table in NVRAM, not the 8 passed in as version.
    EXPECT_EQ(version, 5u);
    EXPECT_EQ(flags & 4, 4u); /* no ASF CPU B image in NVRAM */

    while (KvapiUninitialize() == KV_OK) {
    }
    // With a valid version but no directory entry the call gets past the parameter check and fails
    // with the table's own error.
    OpenImage(Image(false), Ctl());
    memset(&t, 0, sizeof(t));
    t.version = 8;
    EXPECT_EQ(KvapiGetASFTable(kH0, &t), KV_ERR_ASF_TABLE);
}
