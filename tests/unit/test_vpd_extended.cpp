/*
 * Takes the extended VPD through its forms: text that EXTVPD_load_entries parses into a table, the
 * table that EXTVPD_convert_SwDb_to_EepBlock lays out as a block, and the block that is decoded,
 * dumped to text or stored in an image. The region sizes travel beside these calls in the globals
 * ExtVPD_Max_VPD_R_LENGTH and ExtVPD_Max_VPD_W_LENGTH. Loading a file changes them, so SetUp
 * resets them for each test and some tests set them to suit the block at hand. Damaged blocks get
 * a test of their own, and the tests on a DirBench run program, search and update against a whole
 * image.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "ExtVpd.h"
#include "HostServices.h"
#include "Qz7Module.h"
#include "fixtures/NvramImageBuilder.h"
#include "test_directory_bench.h"

namespace {

std::string g_out;

void Capture(uint32_t, const char* format, ...) {
    char buf[2048];
    va_list ap;
    va_start(ap, format);
    vsnprintf(buf, sizeof(buf), format, ap);
    va_end(ap);
    g_out += buf;
}

class ExtVpd : public ::testing::Test {
  protected:
    void SetUp() override {
        g_out.clear();
        record_.Output = Capture;
        record_.m_global_vars.pFlags = &flags_;
        gpNvm = &record_;
        char tmpl[] = "/tmp/extvpd-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        ExtVPD_Max_VPD_R_LENGTH = 512;
        ExtVPD_Max_VPD_W_LENGTH = 128;
    }
    void TearDown() override {
        gpNvm = nullptr;
        std::string cmd = "rm -rf '" + dir_ + "'";
        if (system(cmd.c_str()) != 0)
            ADD_FAILURE();
    }
    std::string File(const std::string& text) {
        std::string path = dir_ + "/vpd.txt";
        // The unnamed stream closes at the end of this statement, so the text is written out
        // before the path is returned. Each call overwrites the same file.
        std::ofstream(path) << text;
        return path;
    }
    int Load(const std::string& text, ExtVpd_database* table, int* count) {
        memset(table, 0, sizeof(*table));
        return EXTVPD_load_entries(0, File(text).c_str(), table, count);
    }

    _QZ7_NVM_INTERFACE_ record_ = {};
    uint32_t flags_ = 0;
    std::string dir_;
};

// Returns the first valid entry with the keyword, or null if there is none. The pointer leads into
// the caller's table and lasts only as long as that table.
const ExtVpd_entry* Find(const ExtVpd_database& t, const char* key) {
    for (const ExtVpd_entry& e : t.entry)
        if ((e.flags & EXTVPD_FLAG_VALID) && e.keyword[0] == key[0] && e.keyword[1] == key[1])
            return &e;
    return nullptr;
}

uint8_t Sum(const uint8_t* p, size_t through) {
    uint8_t s = 0;
    for (size_t i = 0; i <= through; i++)
        s = (uint8_t)(s + p[i]);
    return s;
}

} // namespace

TEST_F(ExtVpd, ReadOnlyOnlyFileBuildsABlockThatEndsBeforeItsCrc) {
    ExtVpd_database t;
    int count = 0;
    ASSERT_EQ(Load("; comment\n[REGION=VPD-R, size=512]\nProduct Name=\"Card X\"\n"
                   "SN=Text,\"S123\"\n",
                   &t, &count),
              0);
    EXPECT_EQ(count, 2);
    EXPECT_EQ(ExtVPD_Max_VPD_R_LENGTH, 512);
    EXPECT_EQ(ExtVPD_Max_VPD_W_LENGTH, 0);
    EXPECT_NE(g_out.find("\nMessage: REGION_W does not exist."), std::string::npos);
    std::vector<uint8_t> block(1024, 0xEE);
    ASSERT_EQ(EXTVPD_convert_SwDb_to_EepBlock(0, &t, block.data(), count), 0);
    EXPECT_EQ(block[0], 0x82);
    EXPECT_EQ(block[511], 0x78);
    /* RV closes VPD-R at byte 510 and its checksum zeroes the sum */
    size_t rv = 3 + 7 + 3 + 3 + 4;
    ASSERT_EQ(std::string((char*)&block[rv], 2), "RV");
    EXPECT_EQ(block[rv + 2], (511 - rv - 3) & 0xFF); /* the length byte keeps 8 bits */
    EXPECT_EQ(Sum(block.data(), rv + 3), 0);

    ExtVpd_database back;
    ASSERT_EQ(EXTVPD_convert_EepBlock_to_SwDb(block.data(), &back), 0);
    EXPECT_STREQ((char*)back.entry[0].value, "Card X");
    ASSERT_NE(Find(back, "SN"), nullptr);
    EXPECT_STREQ((char*)Find(back, "SN")->value, "S123");
}

TEST_F(ExtVpd, RawAndTextValues) {
    ExtVpd_database t;
    int count = 0;
    ASSERT_EQ(Load("[REGION=VPD-R, size=256]\nProduct Name=\"N\"\nPN=Text,\"Binder 7\"\n"
                   "[REGION=VPD-W, size=128]\nYB=Bin,\"01 2a ff\"\nV1=Text,\"" +
                       std::string(200, 'v') + "\"\nYC=Bin,\"0102 3\"\n",
                   &t, &count),
              0);
    const ExtVpd_entry* yb = Find(t, "YB");
    ASSERT_NE(yb, nullptr);
    EXPECT_EQ(yb->length, 3);
    EXPECT_EQ(yb->flags & EXTVPD_FLAG_TEXT, 0);
    EXPECT_NE(yb->flags & EXTVPD_FLAG_RW, 0);
    EXPECT_EQ(std::vector<uint8_t>(yb->value, yb->value + 3),
              (std::vector<uint8_t>{1, 0x2A, 0xFF}));
    /* a text that merely contains "Bin" stays text */
    const ExtVpd_entry* pn = Find(t, "PN");
    ASSERT_NE(pn, nullptr);
    EXPECT_NE(pn->flags & EXTVPD_FLAG_TEXT, 0);
    EXPECT_STREQ((char*)pn->value, "Binder 7");
    EXPECT_EQ(Find(t, "V1")->length, 127);
    // Spaces between digit pairs are optional, and a lone digit makes a byte of its own: "0102 3"
    // gives 1, 2 and 3.
    const ExtVpd_entry* yc = Find(t, "YC");
    ASSERT_NE(yc, nullptr);
    EXPECT_EQ(std::vector<uint8_t>(yc->value, yc->value + yc->length),
              (std::vector<uint8_t>{1, 2, 3}));

    /* the dump writes raw bytes back as " %02x" items */
    std::vector<uint8_t> block(1024);
    // V1 keeps 127 of its 200 characters and needs 130 bytes with its header, which the 128 bytes
    // declared in the file cannot hold.
    ExtVPD_Max_VPD_W_LENGTH = 200; /* room for the long V1 */
    ASSERT_EQ(EXTVPD_convert_SwDb_to_EepBlock(0, &t, block.data(), 0), 0);
    std::string path = dir_ + "/out.txt";
    ASSERT_EQ(EXTVPD_dump(block.data(), path.c_str()), 0);
    std::ifstream in(path);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("YB=Bin,\" 01 2a ff\"\n"), std::string::npos) << text;
    EXPECT_NE(text.find("PN=Text,\"Binder 7\"\n"), std::string::npos) << text;
    EXPECT_NE(text.find("[REGION=VPD-W, size=200]\n"), std::string::npos) << text;

    /* a link at the name is replaced by the file, never written through */
    std::string target = dir_ + "/target.txt";
    std::ofstream(target) << "keep";
    std::string link = dir_ + "/link.txt";
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    ASSERT_EQ(EXTVPD_dump(block.data(), link.c_str()), 0);
    std::ifstream kept(target);
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(kept)), std::istreambuf_iterator<char>()),
              "keep");
    struct stat st;
    // lstat looks at the name itself; stat would follow a link and report a regular file even if
    // the link were still there.
    ASSERT_EQ(lstat(link.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
}

TEST_F(ExtVpd, FileErrorsNameTheirLine) {
    struct Case {
        const char* text;
        int line;
    };
    const Case cases[] = {
        {"[REGION=VPD-R, size=1000]\n[REGION=VPD-W, size=128]\n", 2},
        {"[REGION=VPD-R, size=512]\nSN no value\n", 2},
        {"[REGION=VPD-R, size=512]\n\nYB=Bin,\"0g\"\n", 3},
    };
    for (const Case& c : cases) {
        // Cleared per case because the first two expect the same line number, so an old message
        // could pass for a new one.
        g_out.clear();
        ExtVpd_database t;
        int count = 0;
        EXPECT_EQ(Load(c.text, &t, &count), 1) << c.text;
        EXPECT_NE(g_out.find("Error detected at line " + std::to_string(c.line)), std::string::npos)
            << g_out;
    }
    ExtVpd_database t;
    int count = 0;
    EXPECT_EQ(Load("Product Name=\"N\"\n", &t, &count), 1);
    EXPECT_NE(g_out.find("\nERROR: REGION_R does not exist.\n"), std::string::npos);
}

TEST_F(ExtVpd, BuilderCountsEveryByteAndNeverWritesPastItsAreas) {
    ExtVpd_database t;
    memset(&t, 0, sizeof(t));
    for (int i = 0; i < EXTVPD_ENTRIES; i++) {
        ExtVpd_entry& e = t.entry[i];
        e.keyword[0] = 'V';
        e.keyword[1] = (uint8_t)('A' + i);
        e.length = 100;
        memset(e.value, 'x', 100);
        e.flags = EXTVPD_FLAG_VALID | EXTVPD_FLAG_TEXT | (i % 2 ? EXTVPD_FLAG_RW : 0);
    }
    ExtVPD_Max_VPD_R_LENGTH = 300;
    ExtVPD_Max_VPD_W_LENGTH = 200;
    /* heap buffer of exactly 1024 bytes: a write past it is caught */
    uint8_t* block = new uint8_t[1024];
    // Each field takes 103 bytes. Two fit in the 300 bytes of R, as a third would need 309; one
    // fits in the 200 of W, as two need 206. The entries left out make the result 1, yet the block
    // still has its tags and can be decoded.
    EXPECT_EQ(EXTVPD_convert_SwDb_to_EepBlock(0, &t, block, 0), 1);
    EXPECT_EQ(block[499], 0x78);
    EXPECT_EQ(block[300], 0x91);
    /* the areas still parse, each closed by its own field */
    ExtVpd_database back;
    ASSERT_EQ(EXTVPD_convert_EepBlock_to_SwDb(block, &back), 0);
    int ro = 0, rw = 0;
    for (const ExtVpd_entry& e : back.entry) {
        if (!(e.flags & EXTVPD_FLAG_VALID) || (e.flags & EXTVPD_FLAG_NAME))
            continue;
        (e.flags & EXTVPD_FLAG_RW ? rw : ro)++;
    }
    EXPECT_EQ(ro, 2);
    EXPECT_EQ(rw, 1);
    delete[] block;
}

TEST_F(ExtVpd, MalformedBlocksAreReadInsideTheBuffer) {
    struct Case {
        const char* what;
        uint16_t r, w;
        void (*mutate)(uint8_t*);
    };
    const Case cases[] = {
        {"identifier longer than the block", 512, 128,
         [](uint8_t* b) {
             // The length becomes 0x03FF, so the name would run from 3 to 1025 in a block of 1024
             // bytes.
             b[1] = 0xFF;
             b[2] = 0x03;
         }},
        {"read-only field running past R", 512, 128,
         [](uint8_t* b) {
             // This field's data would cover 511 to 765, inside the buffer but beyond the 512
             // bytes of R.
             b[508] = 'Z';
             b[509] = 'Z';
             b[510] = 0xFF;
         }},
        {"read-write field at the block's end", 896, 128,
         [](uint8_t* b) {
             b[896] = 0x91;
             b[899] = 'Y';
             b[900] = 'Z';
             // 115 data bytes from 902 put the next header at 1017. It ends at 1019, and the 255
             // bytes it claims would reach 1274, past the last byte at 1023.
             b[901] = 1017 - 902;
             b[1017] = 'Y';
             b[1018] = 'B';
             b[1019] = 0xFF;
         }},
        {"sizes beyond the buffer", 1000, 1000, [](uint8_t*) {}},
    };
    for (const Case& c : cases) {
        uint8_t* b = new uint8_t[1024];
        memset(b, 0, 1024);
        b[0] = 0x82;
        b[1] = 2;
        b[3] = 'N';
        b[6] = 0x90;
        b[7] = 100;
        c.mutate(b);
        ExtVPD_Max_VPD_R_LENGTH = c.r;
        ExtVPD_Max_VPD_W_LENGTH = c.w;
        ExtVpd_database t;
        // Three readers see the same buffer and their results are ignored; the heap block of
        // exactly 1024 bytes lets a sanitizer catch a read outside it.
        EXTVPD_convert_EepBlock_to_SwDb(b, &t);
        EXTVPD_show_vpd_info(b, "YB");
        std::string path = dir_ + "/dump.txt";
        EXTVPD_dump(b, path.c_str());
        delete[] b;
        SUCCEED() << c.what;
    }
}

TEST_F(ExtVpd, RegionLengthsFromTheHeaders) {
    std::vector<uint8_t> b(1024, 0);
    b[0] = 0x82;
    b[1] = 4;
    b[7] = 0x90;
    b[8] = 100; /* a = 4 + 100 */
    EXPECT_EQ(EXTVPD_calculate_VPD_R_length(b.data(), 300), 0);
    // Two 3-byte headers join the 104 bytes of data to make R 110, and W gets what remains of 300.
    EXPECT_EQ(ExtVPD_Max_VPD_R_LENGTH, 110);
    EXPECT_EQ(ExtVPD_Max_VPD_W_LENGTH, 190);
    // 110 bytes do not fit in 100, so the call fails. An identifier tag other than 0x82, tried
    // below, fails as well.
    EXPECT_EQ(EXTVPD_calculate_VPD_R_length(b.data(), 100), 1);
    EXPECT_NE(g_out.find("VPD region sizes exceed buffer!\r\n"), std::string::npos);
    b[0] = 0x83;
    EXPECT_EQ(EXTVPD_calculate_VPD_R_length(b.data(), 300), 1);
}

TEST_F(ExtVpd, ProgramSearchAndUpdateOnAController) {
    nvfix::ImageDesc d;
    nvfix::ImageItem iscsi;
    iscsi.type = 0x09;
    iscsi.length = 0x100;
    d.images = {iscsi};
    DirBench b(nvfix::Build(d), "Drevan");
    std::string path = File("[REGION=VPD-R, size=256]\nProduct Name=\"Card\"\nPN=Text,\"P-1\"\n"
                            "SN=Text,\"S-1\"\n[REGION=VPD-W, size=128]\nV1=Text,\"w1\"\n"
                            "YB=Bin,\"01 02\"\n");
    ASSERT_EQ(EXTVPD_se_program(0, path.c_str()), 0) << b.out;
    EXPECT_EQ(nvfix::Check(b.nvram, true), "");
    nvfix::Entry e;
    ASSERT_TRUE(nvfix::FindEntry(b.nvram, 0x14, &e));
    // 256 + 128 + 4: both regions, then a CRC over the 384 bytes before it, stored low byte first.
    EXPECT_EQ(e.bytes(), 388u);
    EXPECT_EQ(nvfix::Le32(b.nvram, e.offset + 384), nvfix::StdCrc(b.nvram, e.offset, 384));

    char out[EXTVPD_VALUE_MAX + 1];
    ASSERT_NE(EXTVPD_search('S', 'N', 0, out), nullptr);
    EXPECT_STREQ(out, "S-1");
    ASSERT_NE(EXTVPD_search('V', '1', 0, out), nullptr);
    EXPECT_STREQ(out, "w1");
    EXPECT_EQ(EXTVPD_search('Z', 'Z', 0, out), nullptr);

    /* a new serial number keeps every other field, in order */
    ASSERT_EQ(EXTVPD_update('S', 'N', 0, "S-2", 1, 1), 0) << b.out;
    ASSERT_NE(EXTVPD_search('S', 'N', 0, out), nullptr);
    EXPECT_STREQ(out, "S-2");
    uint8_t block[1024];
    int found = 0;
    ASSERT_EQ(EXTVPD_if_extended_vpd(block, &found, 0), 0);
    ExtVpd_database t;
    ASSERT_EQ(EXTVPD_convert_EepBlock_to_SwDb(block, &t), 0);
    // Entry 0 is the product name, so the fields start at index 1. YB keeping its two bytes shows
    // that raw data survives the rewrite too.
    const char* order[] = {"PN", "SN", "V1", "YB"};
    for (int i = 0; i < 4; i++)
        EXPECT_EQ(std::string((char*)t.entry[i + 1].keyword, 2), order[i]);
    EXPECT_EQ(t.entry[4].length, 2);
    EXPECT_EQ(nvfix::Check(b.nvram, true), "");
}

TEST_F(ExtVpd, ALongFieldIsReturnedAs127Bytes) {
    /* a block by hand: identifier, VPD-R with one field of length 200 */
    std::vector<uint8_t> blk(512, 0);
    blk[0] = 0x82;
    blk[1] = 2;
    blk[3] = 'N';
    blk[5] = 0x90; /* VPD-R to byte 509, end tag at 511: R = 512, W = 0 */
    // 504 is 0x01F8, stored low byte first. 3 + 2 + 3 + 504 = 512 is then the whole of R, and
    // nothing is left for W.
    blk[6] = uint8_t(504);
    blk[7] = uint8_t(504 >> 8);
    blk[8] = 'S';
    blk[9] = 'N';
    // Loading from text cuts a value to 127 bytes, so a stored length of 200 needs a block made by
    // hand.
    blk[10] = 200;
    memset(&blk[11], 's', 200);
    blk[211] = 'R';
    blk[212] = 'V';
    blk[213] = uint8_t(510 - 214);
    uint8_t sum = 0;
    for (int i = 0; i <= 213; i++)
        sum = uint8_t(sum + blk[i]);
    blk[214] = uint8_t(0u - sum);
    blk[511] = 0x78;
    blk.resize(512 + 4);
    uint32_t crc = nvfix::StdCrc(blk, 0, 512);
    for (int i = 0; i < 4; i++)
        blk[512 + i] = uint8_t(crc >> (8 * i));
    nvfix::ImageDesc d;
    nvfix::ImageItem vpd;
    vpd.type = 0x14;
    vpd.length = uint32_t(blk.size());
    vpd.data = blk;
    // The four CRC bytes are already in the data, so the item's 516 bytes need no trailer.
    vpd.crcTrailer = false;
    d.images = {vpd};
    DirBench b(nvfix::Build(d), "Drevan");
    char out[EXTVPD_VALUE_MAX + 1];
    ASSERT_NE(EXTVPD_search('S', 'N', 0, out), nullptr) << b.out;
    EXPECT_EQ(strlen(out), 127u);
}
