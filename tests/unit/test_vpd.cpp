/*
 * Checks a 256-byte VPD area in both directions: set_vpd_info builds it from a VpdInfo and
 * get_vpd_info decodes it, while vpdCheckRegion, vpdCheckField and get_sb_vpd_info are also called
 * directly. The fixture points gpNvm at a record whose console slots are the capture functions, so
 * messages land in g_out and prompts are counted in g_waits. Record makes input for the encoder;
 * Area lays out bytes by hand, so the decoder tests do not rest on the encoder. Several tests then
 * change bytes at offsets that follow from Area's layout, and a change there moves them.
 */
#include <gtest/gtest.h>

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "HostServices.h"
#include "Qz7Module.h"
#include "Vpd.h"

namespace {

std::string g_out;
int g_waits = 0;
int g_waitResult = 0;

void CaptureOutput(uint32_t, const char* format, ...) {
    char buf[1024];
    va_list ap;
    va_start(ap, format);
    vsnprintf(buf, sizeof(buf), format, ap);
    va_end(ap);
    g_out += buf;
}

int CaptureWait(uint32_t, const char* format, ...) {
    // Only the format is kept, with its conversions unexpanded, so a test can search for a
    // prompt's fixed text but not its arguments.
    g_out += format;
    g_waits++;
    return g_waitResult;
}

/* Installs a record with only the console slots for one test. */
class Vpd : public ::testing::Test {
  protected:
    void SetUp() override {
        g_out.clear();
        g_waits = 0;
        g_waitResult = 0;
        record_.Output = CaptureOutput;
        record_.scrn_dispWait = CaptureWait;
        record_.m_global_vars.pFlags = &flags_;
        gpNvm = &record_;
    }
    // record_ dies with the fixture object after each test, so the global pointer must not outlive
    // it.
    void TearDown() override { gpNvm = nullptr; }

    _QZ7_NVM_INTERFACE_ record_ = {};
    uint32_t flags_ = 0;
};

// Adds the bytes from..through modulo 256, both ends included. A checksum is right when the sum
// that takes in the checksum byte itself is 0.
uint8_t Sum(const std::vector<uint8_t>& v, size_t from, size_t through) {
    uint8_t s = 0;
    for (size_t i = from; i <= through; i++)
        s = (uint8_t)(s + v[i]);
    return s;
}

VpdInfo Record(const std::string& name, const std::string& pn, const std::string& ec,
               const std::string& sn, const std::string& mn) {
    VpdInfo r = {};
    snprintf(r.productName, sizeof(r.productName), "%s", name.c_str());
    snprintf(r.partNumber, sizeof(r.partNumber), "%s", pn.c_str());
    snprintf(r.engineeringChange, sizeof(r.engineeringChange), "%s", ec.c_str());
    snprintf(r.serialNumber, sizeof(r.serialNumber), "%s", sn.c_str());
    snprintf(r.manufacturerId, sizeof(r.manufacturerId), "%s", mn.c_str());
    snprintf(r.assetTag, sizeof(r.assetTag), "%s", "ASSET-7");
    return r;
}

/* A hand-made area: identifier, VPD-R with the given fields and an RV that
 * fills it to byte 127, VPD-W with YA and RW. */
std::vector<uint8_t> Area(const std::string& name, const std::vector<std::string>& fields) {
    // Each field string is a two-letter keyword followed by its data, so it needs at least two
    // characters. The caller keeps name and fields short enough for the RV header and checksum to
    // fit before byte 128.
    std::vector<uint8_t> v(256, 0);
    size_t n = name.size() + 1;
    v[0] = 0x82;
    v[1] = (uint8_t)n;
    memcpy(&v[3], name.data(), name.size());
    size_t r = 3 + n;
    v[r] = 0x90;
    // Three header bytes plus this length end at 128. With "Card", r is 8, the length is 117 and
    // the data covers bytes 11 to 127.
    v[r + 1] = (uint8_t)(125 - r);
    size_t p = r + 3;
    for (const std::string& f : fields) {
        v[p] = (uint8_t)f[0];
        v[p + 1] = (uint8_t)f[1];
        v[p + 2] = (uint8_t)(f.size() - 2);
        memcpy(&v[p + 3], f.data() + 2, f.size() - 2);
        p += 3 + f.size() - 2;
    }
    v[p] = 'R';
    v[p + 1] = 'V';
    // RV takes all that is left: after "Card" and "SNabc" it starts at 17, so its length is 108,
    // covering the checksum at 20 and zero fill through 127.
    v[p + 2] = (uint8_t)(128 - p - 3);
    v[p + 3] = (uint8_t)(0u - Sum(v, 0, p + 2));
    v[128] = 0x91;
    v[129] = 124;
    const char ya[] = "YA\x05"
                      "TAG01";
    memcpy(&v[131], ya, 8);
    v[139] = 'R';
    v[140] = 'W';
    v[141] = (uint8_t)(255 - 142);
    v[255] = 0x78;
    return v;
}

} // namespace

TEST_F(Vpd, EncoderPlacesEveryAreaAndChecksumsFromOffsetZero) {
    VpdInfo r = Record(std::string(40, 'N'), "PN34567890", "EC3456789", "SN34567890", "f1a7");
    std::vector<uint8_t> v(256, 0xEE);
    ASSERT_EQ(set_vpd_info(&r, v.data()), 0);
    EXPECT_EQ(v[44], 0x90);
    EXPECT_EQ(v[45] | v[46] << 8, 81);
    // PN, EC, SN and MN each cost 3 header bytes plus their text: 10, 9, 10 and 4 characters put
    // RV at 92.
    size_t rv = 47 + 13 + 12 + 13 + 7;
    EXPECT_EQ(std::string((char*)&v[rv], 2), "RV");
    EXPECT_EQ(v[rv + 2], 33);
    EXPECT_EQ(rv + 3 + 33, 128u);
    EXPECT_EQ(Sum(v, 0, rv + 3), 0);
    EXPECT_EQ(v[128], 0x91);
    EXPECT_EQ(v[255], 0x78);

    // back starts uninitialised, so the memcmp over the whole struct holds only if the decoder
    // also sets the bytes behind each string.
    VpdInfo back;
    int fromReadOnly = 0;
    ASSERT_EQ(get_vpd_info(&back, v.data(), &fromReadOnly), 0);
    EXPECT_EQ(fromReadOnly, 0);
    EXPECT_EQ(0, memcmp(&back, &r, sizeof(r)));
    EXPECT_EQ(g_waits, 0) << g_out;
}

TEST_F(Vpd, EncoderNeverWritesPastTheAreaWithEveryFieldAtItsMaximum) {
    VpdInfo r = Record(std::string(48, 'N'), std::string(16, 'P'), std::string(10, 'E'),
                       std::string(16, 'S'), "abcd");
    snprintf(r.vendorV0, sizeof(r.vendorV0), "%s", std::string(16, '0').c_str());
    snprintf(r.assetTag, sizeof(r.assetTag), "%s", std::string(16, 'A').c_str());
    snprintf(r.vendorV1, sizeof(r.vendorV1), "%s", std::string(16, '1').c_str());
    // 128 bytes of YB alone exceed the 124 data bytes of VPD-W, so it has to be shortened; the
    // test therefore asks only for a length above 0.
    r.systemYBLength = 128;
    memset(r.systemYB, 0x5A, sizeof(r.systemYB));
    std::vector<uint8_t> v(256);
    set_vpd_info(&r, v.data());
    VpdInfo back;
    ASSERT_EQ(get_vpd_info(&back, v.data(), nullptr), 0);
    EXPECT_EQ(g_waits, 0) << g_out;
    EXPECT_EQ(std::string(back.productName), std::string(47, 'N'));
    EXPECT_STREQ(back.partNumber, r.partNumber);
    EXPECT_STREQ(back.vendorV1, r.vendorV1);
    EXPECT_GT(back.systemYBLength, 0);
    EXPECT_EQ(v[255], 0x78);
}

TEST_F(Vpd, ErasedAreaYieldsEveryDefault) {
    std::vector<uint8_t> v(256, 0xFF);
    VpdInfo r;
    ASSERT_EQ(get_vpd_info(&r, v.data(), nullptr), 0);
    EXPECT_NE(g_out.find("** Error: No valid VPD header found\r\n"), std::string::npos);
    EXPECT_NE(g_out.find("Using Default VPD value?(y/n)\r\n"), std::string::npos);
    EXPECT_STREQ(r.productName, "Talvern Ferrolink Gigabit Ethernet Controller");
    EXPECT_STREQ(r.partNumber, "KRT81436D2");
    EXPECT_EQ(strlen(r.engineeringChange), 9u);
    EXPECT_STREQ(r.serialNumber, "0123456789");
    EXPECT_STREQ(r.manufacturerId, "f1a7");
    EXPECT_STREQ(r.assetTag, "XYZ01234567");
    EXPECT_STREQ(r.vendorV0, "");
    EXPECT_STREQ(r.vendorV1, "");
}

TEST_F(Vpd, QuitDuringTheAcknowledgementIsReturned) {
    std::vector<uint8_t> v(256, 0xFF);
    g_waitResult = 12;
    VpdInfo r;
    EXPECT_EQ(get_vpd_info(&r, v.data(), nullptr), 12);
}

TEST_F(Vpd, LongFieldIsCutAndTheNextFieldStillFound) {
    // PN starts at 11 and its 20 data bytes end at 33, so EC is at 34. The decoder must step by
    // the stored length; a step of the 16 bytes kept would land among the p characters.
    std::vector<uint8_t> v = Area("Card", {"PN" + std::string(20, 'p'), "ECrev-A"});
    VpdInfo r;
    ASSERT_EQ(get_vpd_info(&r, v.data(), nullptr), 0);
    EXPECT_EQ(std::string(r.partNumber), std::string(16, 'p'));
    EXPECT_STREQ(r.engineeringChange, "rev-A");
    EXPECT_NE(g_out.find("The max length for field PN is 16,\r\nbut found 20 instead. Truncated"),
              std::string::npos);
    EXPECT_STREQ(r.assetTag, "TAG01");
}

TEST_F(Vpd, ChecksumRulesAndByteSwappedLength) {
    /* sums to zero from offset 0 */
    std::vector<uint8_t> v = Area("Card", {"SNabc"});
    VpdInfo r;
    int flag = 0;
    ASSERT_EQ(get_vpd_info(&r, v.data(), &flag), 0);
    EXPECT_EQ(flag, 0);
    EXPECT_STREQ(r.serialNumber, "abc");

    /* sums to zero from the VPD-R tag only */
    v = Area("Card", {"SNabc"});
    size_t rvSum = 20; /* RV checksum byte */
    // The eight bytes before the VPD-R tag sum to 513, or 1 modulo 256, so a checksum taken from
    // offset 8 fails from offset 0 and only the second rule can accept it.
    v[rvSum] = (uint8_t)(0u - Sum(v, 8, rvSum - 1));
    flag = 0;
    ASSERT_EQ(get_vpd_info(&r, v.data(), &flag), 0);
    EXPECT_EQ(flag, 1);
    EXPECT_STREQ(r.serialNumber, "abc");
    EXPECT_EQ(g_waits, 0);

    /* neither: the read-only fields take their defaults */
    v[rvSum] = (uint8_t)(v[rvSum] + 0x10);
    ASSERT_EQ(get_vpd_info(&r, v.data(), nullptr), 0);
    EXPECT_NE(g_out.find("** Error: Invalid checksum in RV field\r\n"), std::string::npos);
    EXPECT_STREQ(r.serialNumber, "0123456789");

    /* identifier length stored big-endian */
    std::vector<uint8_t> w(256, 0);
    w[0] = 0x82;
    w[1] = 0x30;
    w[2] = 0x00; /* 0x0030 read little-endian is 48; store as 0x3000 */
    w[1] = 0x00;
    // Read little-endian, these bytes give 0x3000, or 12288, far beyond the area; swapped, they
    // give the 48 characters written below.
    w[2] = 0x30;
    memset(&w[3], 'x', 48);
    get_vpd_info(&r, w.data(), nullptr);
    EXPECT_EQ(strlen(r.productName), 48u);
    EXPECT_EQ(w[1], 0x30);
}

TEST_F(Vpd, MalformedAreasStayInsideTheirBuffer) {
    /* each case in a heap buffer of exactly 256 bytes, so that a read past
     * it is caught by the address sanitizer */
    struct Case {
        const char* what;
        void (*mutate)(uint8_t*);
    };
    const Case cases[] = {
        {"VPD-W field of length 255 at its end",
         [](uint8_t* v) {
             // Byte 252 is where YZ, with 110 data bytes from 142, leaves off. YB's data would
             // start at 255 and its length would carry it to byte 509.
             v[252] = 'Y';
             v[253] = 'B';
             v[254] = 0xFF;
             v[139] = 'Y';
             v[140] = 'Z';
             v[141] = 252 - 142;
         }},
        {"VPD-W walk reaching the last bytes",
         [](uint8_t* v) {
             v[139] = 'Y';
             v[140] = 'Z';
             // Places the next field at 254, where only two of its three header bytes lie inside
             // the buffer.
             v[141] = 254 - 142;
         }},
        {"VPD-R field longer than VPD-R",
         [](uint8_t* v) {
             v[11] = 'V';
             v[12] = '0';
             v[13] = 0xFF;
         }},
        {"RV header across byte 127",
         [](uint8_t* v) {
             v[11] = 'Z';
             v[12] = 'Z';
             v[13] = 0;
         }},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> base = Area("Card", {"SNabc"});
        uint8_t* v = new uint8_t[256];
        memcpy(v, base.data(), 256);
        c.mutate(v);
        VpdInfo r;
        get_vpd_info(&r, v, nullptr);
        delete[] v;
        SUCCEED() << c.what;
    }
}

TEST_F(Vpd, CheckRegionAndExportedField) {
    VpdRegion h = {0x90, 100};
    // The length limit is inclusive: 100 fits a limit of 100 but not 99. Here 1 means valid,
    // whereas vpdCheckField below returns 0 for a match.
    EXPECT_EQ(vpdCheckRegion(0x90, &h, 100), 1);
    EXPECT_EQ(vpdCheckRegion(0x90, &h, 99), 0);
    EXPECT_EQ(vpdCheckRegion(0x91, &h, 200), 0);
    EXPECT_EQ(vpdCheckRegion(0x90, nullptr, 200), 0);

    uint8_t field[] = {'Y', 'B', 3, 0x00, 0x2A, 0x00, 'Z'};
    uint8_t* cursor = field;
    VpdInfo r = {};
    // A different keyword returns 1 and leaves the cursor alone, so a caller can try another
    // keyword on the same field.
    EXPECT_EQ(vpdCheckField(&r, &cursor, "PN", 16, (uint8_t*)r.partNumber, 0, 0), 1);
    EXPECT_EQ(cursor, field);
    EXPECT_EQ(vpdCheckField(&r, &cursor, "YB", 128, r.systemYB, 0, 0), 0);
    EXPECT_EQ(cursor, field + 6);
    EXPECT_EQ(r.systemYBLength, 3);
    EXPECT_EQ(r.systemYB[1], 0x2A);

    /* the library may call it with no record installed */
    gpNvm = nullptr;
    uint8_t longField[] = {'S', 'N', 4, 'a', 'b', 'c', 'd'};
    cursor = longField;
    EXPECT_EQ(vpdCheckField(&r, &cursor, "SN", 2, (uint8_t*)r.serialNumber, 0, 0), 0);
    // Two bytes are kept, but the cursor passes all four: 3 + 4 = 7.
    EXPECT_EQ(std::string(r.serialNumber, 2), "ab");
    EXPECT_EQ(cursor, longField + 7);
}

TEST_F(Vpd, SelfbootImageVpd) {
    /* the VPD at byte 32 of a 160-byte image; heap, exact size */
    std::vector<uint8_t> area = Area("Card", {"SNabc"});
    auto run = [](const std::vector<uint8_t>& vpd128) {
        uint32_t* img = new uint32_t[40];
        memset(img, 0, 160);
        memcpy(reinterpret_cast<uint8_t*>(img) + 32, vpd128.data(), 128);
        VpdInfo r;
        int rc = get_sb_vpd_info(&r, nullptr, img);
        delete[] img;
        return rc;
    };
    std::vector<uint8_t> ro(area.begin(), area.begin() + 128);
    EXPECT_EQ(run(ro), 0);

    std::vector<uint8_t> bad = ro;
    bad[20] = (uint8_t)(bad[20] + 0x10); /* RV checksum byte */
    EXPECT_EQ(run(bad), 1);
    EXPECT_NE(g_out.find("** Error: Invalid checksum in RV field\r\n"), std::string::npos);

    std::vector<uint8_t> noRv = ro;
    memset(&noRv[11], 0, 128 - 11);
    noRv[11] = 'P';
    noRv[12] = 'N';
    // 14 + 114 = 128, so PN ends exactly with the region; with no RV there is no checksum to fail,
    // and 0 is expected.
    noRv[13] = 128 - 14; /* PN fills VPD-R: no RV at all */
    EXPECT_EQ(run(noRv), 0);

    std::vector<uint8_t> overrun = ro;
    overrun[11] = 'V';
    overrun[12] = '0';
    overrun[13] = 0xFF;
    EXPECT_EQ(run(overrun), 0);

    std::vector<uint8_t> unknown = ro;
    // Turns SN into QN and also upsets the checksum, so the message is what shows that the unknown
    // keyword was noticed.
    unknown[11] = 'Q';
    EXPECT_EQ(run(unknown), 1);
    EXPECT_NE(g_out.find("** Error: unknown field QN found\r\n"), std::string::npos);
}
