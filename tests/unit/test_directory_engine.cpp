/* The directory engine against an in-process controller: lookup, placement,
 * compaction, boot-code room, erase, the extended directory, the segmented
 * and co-processor writers, checksums and free space. Every image is built
 * by the fixture builder and every result is checked by its own checkers. */
#include <gtest/gtest.h>

#include "Directory.h"
#include "ResultCodes.h"
#include "fixtures/NvramImageBuilder.h"
#include "unit/test_directory_bench.h"

using nvfix::ImageDesc;
using nvfix::ImageSpec;

namespace {

const char* kManufII = "Tessan"; /* image base 0x28C */
const char* kPlain = "Lunmere";  /* image base 0x200 */

ImageSpec Img(uint8_t type, uint32_t length, uint32_t offset = 0, uint8_t seed = 0) {
    ImageSpec s;
    s.type = type;
    s.length = length;
    s.offset = offset;
    s.seed = seed;
    return s;
}

/* The image of the entry still holds the builder's content. */
::testing::AssertionResult HoldsPattern(const std::vector<uint8_t>& nv, uint8_t type,
                                        uint8_t seed = 0) {
    nvfix::Entry e;
    if (!nvfix::FindEntry(nv, type, &e))
        return ::testing::AssertionFailure() << "no entry of type " << int(type);
    std::vector<uint8_t> want = nvfix::ImagePattern(type, seed, e.bytes(), true);
    if (!std::equal(want.begin(), want.end(), nv.begin() + e.offset))
        return ::testing::AssertionFailure() << "content of type " << int(type) << " changed";
    return ::testing::AssertionSuccess();
}

std::vector<uint8_t> Bytes(uint32_t n, uint8_t seed) {
    std::vector<uint8_t> v(n);
    for (uint32_t i = 0; i < n; i++)
        v[i] = uint8_t(seed + i * 7);
    return v;
}

} // namespace

/* ---- lookup and read ---------------------------------------------------- */

TEST(DirectoryLookup, PrimaryExtendedAndAbsentTypes) {
    ImageDesc d;
    d.images = {Img(0x00, 0x800), Img(0x04, 0x100), Img(0x88, 0x200), Img(0x8E, 132)};
    std::vector<uint8_t> img = nvfix::Build(d);
    DirBench b(img, kManufII);
    int index = -1;
    EXPECT_EQ(FwQz7DirFind(0x04, &index), 0);
    EXPECT_EQ(index, 1);
    EXPECT_EQ(FwQz7DirFind(0x8E, &index), 0);
    EXPECT_EQ(index, 0x81);
    EXPECT_EQ(FwQz7DirFind(0x09, &index), 30);
    EXPECT_EQ(FwQz7DirFind(0x8C, &index), 30);

    _KV_FW_MEDIA_CODE_OFFSET_REGION e;
    ASSERT_EQ(FwQz7DirFindEx(0x88, &e, &index), 0);
    nvfix::Entry want;
    ASSERT_TRUE(nvfix::FindEntry(img, 0x88, &want));
    EXPECT_EQ(index, 0x80);
    EXPECT_EQ(e.offset, want.offset);
    EXPECT_EQ(e.typeLength, want.word1);

    std::vector<uint8_t> buf(0x800);
    uint32_t len = 0;
    ASSERT_EQ(FwQz7DirRead(0x88, buf.data(), uint32_t(buf.size()), &len), 0);
    EXPECT_EQ(len, 0x200u);
    EXPECT_TRUE(std::equal(buf.begin(), buf.begin() + len, img.begin() + want.offset));

    _KV_FW_MEDIA_CODE_OFFSET_REGION* raw = DirInfo(0x8E);
    ASSERT_NE(raw, nullptr);
    nvfix::Entry block;
    ASSERT_TRUE(nvfix::FindEntry(img, 0x10, &block));
    EXPECT_EQ(memcmp(raw, img.data() + block.offset + 12, 12), 0); /* extended slot 1 */
    EXPECT_EQ(DirInfo(0x09), nullptr);
}

TEST(DirectoryLookup, ReadRefusesAnImageLongerThanTheBuffer) {
    ImageDesc d;
    d.images = {Img(0x07, 0x400)};
    DirBench b(nvfix::Build(d), kManufII);
    std::vector<uint8_t> buf(0x3FC, 0xEE);
    uint32_t len = 77;
    EXPECT_EQ(FwQz7DirRead(0x07, buf.data(), uint32_t(buf.size()), &len), RC_NVRAM_CORRUPTED);
    EXPECT_EQ(len, 0u);
    EXPECT_EQ(buf[0], 0xEE);
    EXPECT_EQ(b.log.back().offset, 0x14u); /* only the directory was read */
}

TEST(DirectoryLookup, ExtendedTypeWithoutBlockReadsOnlyThePrimaryDirectory) {
    ImageDesc d;
    d.images = {Img(0x00, 0x400)};
    DirBench b(nvfix::Build(d), kManufII);
    int index;
    EXPECT_EQ(FwQz7DirFind(0x88, &index), 30);
    ASSERT_EQ(b.log.size(), 1u);
    EXPECT_EQ(b.log[0].offset, 0x14u);
    EXPECT_EQ(b.log[0].words, 24u);
}

TEST(DirectoryLookup, ExtendedBlockOfLengthZero) {
    ImageDesc d;
    d.images = {Img(0x88, 0x100)};
    std::vector<uint8_t> img = nvfix::Build(d);
    nvfix::Entry ext;
    ASSERT_TRUE(nvfix::FindEntry(img, 0x10, &ext));
    uint32_t at = 0x14 + 12 * uint32_t(ext.index);
    img[at + 5] = img[at + 6] = img[at + 7] = 0;
    DirBench b(img, kManufII);
    _KV_FW_MEDIA_CODE_OFFSET_REGION e;
    int index;
    EXPECT_EQ(FwQz7DirFindEx(0x88, &e, &index), RC_NVRAM_READ);
    EXPECT_NE(b.out.find("Extended directory size 0 is out of range"), std::string::npos);
    EXPECT_EQ(FwQz7DirFind(0x88, &index), 30);
}

TEST(DirectoryLookup, BootCodeStartAndLength) {
    struct Row {
        bool at264;
        uint32_t boot2;
        uint32_t wantLength;
    } rows[] = {{false, 0, 0x800}, {false, 0x100, 0x800 + 8 + 0x100}, {true, 0, 0x800}};
    for (const Row& r : rows) {
        ImageDesc d;
        d.atFlash264 = r.at264;
        d.boot2Length = r.boot2;
        DirBench b(nvfix::Build(d), kManufII);
        if (r.at264)
            b.regs[0x7014] = 0x51000000; /* strap code 4, page size code 5: 264-byte pages */
        uint32_t start = 0, len = 0;
        int second = -1;
        ASSERT_EQ(FwQz7DirNVRAMGetBootStartandLen(&start, &len, &second), 0);
        EXPECT_EQ(start, 0x28Cu);
        EXPECT_EQ(len, r.wantLength);
        EXPECT_EQ(second, r.boot2 ? 1 : 0);
    }
}

TEST(DirectoryLookup, BootCodeVersionGate) {
    struct Row {
        uint8_t major, minor;
        int want;
    } rows[] = {{2, 5, 0}, {2, 6, 1}, {3, 0, 1}, {1, 9, 0}};
    for (const Row& r : rows) {
        ImageDesc d;
        d.manufII = false;
        d.bootMajor = r.major;
        d.bootMinor = r.minor;
        DirBench b(nvfix::Build(d), "Dunmar");
        EXPECT_EQ(FwQz7DirValidBootCode(), r.want) << int(r.major) << "." << int(r.minor);
        b.nic[0].bootCodeFlags = 1;
        EXPECT_EQ(FwQz7DirValidBootCode(), 1);
    }
    ImageDesc d;
    d.breaks = nvfix::BREAK_MAGIC;
    DirBench b(nvfix::Build(d), "Dunmar");
    EXPECT_EQ(FwQz7DirValidBootCode(), 0);
    EXPECT_EQ(b.out, "Invalid NVRAM content\r\n");
}

/* ---- placement ------------------------------------------------------------ */

TEST(DirectoryWrite, FirstFitTakesTheFirstGapLargeEnough) {
    /* boot 0x28C-0xA8C; gap of 0x100 at 0xA8C, then PXE, gap of 0x400, CFG */
    ImageDesc d;
    d.images = {Img(0x00, 0x800, 0xB8C), Img(0x04, 0x100, 0x178C)};
    DirBench b(nvfix::Build(d), kManufII);
    std::vector<uint8_t> small = Bytes(0x100, 1), mid = Bytes(0x300, 2);
    ASSERT_EQ(FwQz7DirWrite(0x07, small.data(), 0xFE, 0, 0, 0, 1), 0);
    nvfix::Entry e;
    ASSERT_TRUE(nvfix::FindEntry(b.nvram, 0x07, &e));
    EXPECT_EQ(e.offset, 0xA8Cu); /* exactly fills the first gap */
    EXPECT_EQ(e.words, 0x40u);   /* 0xFE raised to whole words */
    ASSERT_EQ(FwQz7DirWrite(0x09, mid.data(), 0x300, 0x10000, 1, 1, 1), 0);
    ASSERT_TRUE(nvfix::FindEntry(b.nvram, 0x09, &e));
    EXPECT_EQ(e.offset, 0x138Cu);
    EXPECT_EQ(e.word1, 0x094000C0u); /* type, CPU B, 0xC0 words */
    EXPECT_EQ(e.load, 0x10000u);
    EXPECT_TRUE(std::equal(mid.begin(), mid.end(), b.nvram.begin() + e.offset));
    EXPECT_EQ(nvfix::Check(b.nvram, true), "");
    EXPECT_TRUE(HoldsPattern(b.nvram, 0x00));
    EXPECT_EQ(b.nic[0].updated, 1u);
    EXPECT_EQ(b.nic[0].updateFailed, 0u);
}

TEST(DirectoryWrite, ReplacingReusesTheSlotAndMayReuseTheSpace) {
    ImageDesc d;
    d.images = {Img(0x06, 0x400), Img(0x00, 0x800)};
    DirBench b(nvfix::Build(d), kManufII);
    nvfix::Entry old;
    ASSERT_TRUE(nvfix::FindEntry(b.nvram, 0x06, &old));
    std::vector<uint8_t> data = Bytes(0x300, 9);
    ASSERT_EQ(FwQz7DirWrite(0x06, data.data(), 0x300, 0, 0, 0, 1), 0);
    nvfix::Entry e;
    ASSERT_TRUE(nvfix::FindEntry(b.nvram, 0x06, &e));
    EXPECT_EQ(e.index, old.index);
    EXPECT_EQ(e.offset, old.offset);
    EXPECT_EQ(nvfix::Entries(b.nvram).size(), 2u);
    EXPECT_EQ(nvfix::Check(b.nvram, true), "");
}

TEST(DirectoryWrite, FullPrimaryDirectoryGives25) {
    ImageDesc d;
    for (uint8_t t : {0, 1, 2, 3, 4, 5, 6, 9})
        d.images.push_back(Img(t, 0x40));
    DirBench b(nvfix::Build(d), kManufII);
    std::vector<uint8_t> data = Bytes(0x40, 3);
    EXPECT_EQ(FwQz7DirWrite(0x07, data.data(), 0x40, 0, 0, 0, 1), 25);
    EXPECT_EQ(b.out, "No dirtory space (Max=8)\r\n");
    EXPECT_EQ(b.WriteCount(), 0u);
}

TEST(DirectoryWrite, ApeConfigRefusedOnManagementChips) {
    DirBench b(nvfix::Build(ImageDesc()), kManufII);
    std::vector<uint8_t> data = Bytes(0x40, 3);
    EXPECT_EQ(FwQz7DirWrite(0x0C, data.data(), 0x40, 0, 0, 0, 1), RC_NOT_SUPPORTED);
    EXPECT_EQ(b.WriteCount(), 0u);
}

TEST(DirectoryWrite, FitsExactlyBelowTheTpmAreaAndCompactsForOneWordMore) {
    /* boot 0x28C-0xA8C, CFG at 0x1F00, TPM at 0x2000: a gap of 0x1474 bytes */
    for (uint32_t extra : {0u, 4u}) {
        ImageDesc d;
        d.images = {Img(0x08, 0x1000, 0x2000), Img(0x04, 0x100, 0x1F00)};
        DirBench b(nvfix::Build(d), kManufII);
        uint32_t len = 0x1F00 - 0xA8C + extra;
        std::vector<uint8_t> data = Bytes(len, 5);
        int rc = FwQz7DirWrite(0x07, data.data(), len, 0, 0, 0, 1);
        nvfix::Entry e, tpm;
        ASSERT_TRUE(nvfix::FindEntry(b.nvram, 0x08, &tpm));
        EXPECT_EQ(tpm.offset, 0x2000u) << "the TPM area never moves";
        if (extra == 0) {
            ASSERT_EQ(rc, 0);
            ASSERT_TRUE(nvfix::FindEntry(b.nvram, 0x07, &e));
            EXPECT_EQ(e.offset, 0xA8Cu);
            EXPECT_EQ(b.out.find("gap cleanning"), std::string::npos);
        } else {
            /* compaction runs, but used + length passes the TPM start */
            EXPECT_EQ(rc, RC_NO_SPACE);
            EXPECT_NE(b.out.find("Insufficient NVRAM space."), std::string::npos);
            EXPECT_EQ(b.WriteCount(), 0u);
        }
        EXPECT_EQ(nvfix::Check(b.nvram, true), "");
    }
}

TEST(DirectoryWrite, CompactionMovesImagesDownAndKeepsTheirContent) {
    /* three images with gaps between; the new image fits only once packed */
    ImageDesc d;
    d.nvramSize = 0x8000;
    d.images = {Img(0x00, 0x1000, 0x1000, 1), Img(0x04, 0x800, 0x3000, 2),
                Img(0x06, 0x800, 0x5000, 3)};
    DirBench b(nvfix::Build(d), kManufII);
    uint32_t len = 0x8000 - 0xA8C - 0x2000;
    std::vector<uint8_t> data = Bytes(len, 7);
    ASSERT_EQ(FwQz7DirWrite(0x09, data.data(), len, 0, 0, 0, 1), 0);
    EXPECT_NE(b.out.find("Running NVRAM gap cleanning routine...\r\n"), std::string::npos);
    nvfix::Entry e;
    ASSERT_TRUE(nvfix::FindEntry(b.nvram, 0x00, &e));
    EXPECT_EQ(e.offset, 0xA8Cu);
    ASSERT_TRUE(nvfix::FindEntry(b.nvram, 0x04, &e));
    EXPECT_EQ(e.offset, 0x1A8Cu);
    ASSERT_TRUE(nvfix::FindEntry(b.nvram, 0x06, &e));
    EXPECT_EQ(e.offset, 0x228Cu);
    ASSERT_TRUE(nvfix::FindEntry(b.nvram, 0x09, &e));
    EXPECT_EQ(e.offset, 0x2A8Cu);
    EXPECT_TRUE(std::equal(data.begin(), data.end(), b.nvram.begin() + e.offset));
    EXPECT_TRUE(HoldsPattern(b.nvram, 0x00, 1));
    EXPECT_TRUE(HoldsPattern(b.nvram, 0x04, 2));
    EXPECT_TRUE(HoldsPattern(b.nvram, 0x06, 3));
    EXPECT_EQ(nvfix::Check(b.nvram, true), "");
}

TEST(DirectoryWrite, CompactionMovesTheBootCodeDownWithItsHeader) {
    ImageDesc d;
    d.nvramSize = 0x4000;
    d.bootOffset = 0x400;
    d.images = {Img(0x00, 0x1000, 0x2000, 1)};
    DirBench b(nvfix::Build(d), kPlain);
    uint32_t len = 0x4000 - 0x200 - 0x800 - 0x1000;
    std::vector<uint8_t> data = Bytes(len, 4);
    ASSERT_EQ(FwQz7DirWrite(0x07, data.data(), len, 0, 0, 0, 1), 0);
    uint32_t bs, bl;
    nvfix::BootRegion(b.nvram, false, &bs, &bl);
    EXPECT_EQ(bs, 0x200u);
    EXPECT_TRUE(nvfix::HeaderCrcOk(b.nvram));
    EXPECT_EQ(nvfix::Check(b.nvram, false), "");
    EXPECT_TRUE(HoldsPattern(b.nvram, 0x00, 1));
    /* the boot code's own trailer moved with it */
    EXPECT_EQ(nvfix::Le32(b.nvram, bs + bl - 4), nvfix::StdCrc(b.nvram, bs, bl - 4));
}

TEST(DirectoryWrite, CompactionLeavesTheCoprocessorAreasInPlace) {
    /* 2 MiB part: images around the fixed mailbox and update areas */
    ImageDesc d;
    d.nvramSize = 0x200000;
    d.images = {Img(0x00, 0x1000, 0x8000, 1),
                Img(0x8C, 0x1000),
                Img(0x8D, 0x2000),
                Img(0x04, 0x1000, 0x103000, 2),
                Img(0x06, 0x1000, 0x1F0000, 3),
                Img(0x0B, 0x10000, 0x80000, 4)};
    DirBench b(nvfix::Build(d), kManufII);
    std::vector<uint8_t> before = b.nvram;
    /* larger than any gap (at most 0xEC000) and than the packed space below
     * the fixed areas (0xEE4B0); packing leaves 0xFB000 above them, and the
     * new image must not straddle them */
    uint32_t len = 0xF8000;
    std::vector<uint8_t> data = Bytes(len, 8);
    ASSERT_EQ(FwQz7DirWrite(0x09, data.data(), len, 0, 0, 0, 1), 0) << b.out;
    nvfix::Entry e;
    ASSERT_TRUE(nvfix::FindEntry(b.nvram, 0x09, &e));
    EXPECT_EQ(e.offset, 0x105000u);
    ASSERT_TRUE(nvfix::FindEntry(b.nvram, 0x8C, &e));
    EXPECT_EQ(e.offset, 0x100000u);
    ASSERT_TRUE(nvfix::FindEntry(b.nvram, 0x8D, &e));
    EXPECT_EQ(e.offset, 0x101000u);
    EXPECT_TRUE(std::equal(before.begin() + 0x100000, before.begin() + 0x103000,
                           b.nvram.begin() + 0x100000));
    EXPECT_TRUE(HoldsPattern(b.nvram, 0x00, 1));
    EXPECT_TRUE(HoldsPattern(b.nvram, 0x04, 2));
    EXPECT_TRUE(HoldsPattern(b.nvram, 0x06, 3));
    EXPECT_TRUE(HoldsPattern(b.nvram, 0x0B, 4));
    EXPECT_EQ(nvfix::Check(b.nvram, true), "");
}

TEST(DirectoryWrite, CompactionStoppedPartWayLeavesConsistentChecksumsAndMarksFailure) {
    struct Row {
        const char* what;
        int failReadCall;
        int quitAfterWrites;
        int wantRc;
    } rows[] = {
        /* reads: dir, boot hdr, boot tail, then per move one image read */
        {"read of the second image fails", 0, -1, RC_NVRAM_READ},
        {"quit flag after the first move", 0, 2, RC_CLOSE_EVENT},
    };
    for (const Row& r : rows) {
        ImageDesc d;
        d.nvramSize = 0x8000;
        d.images = {Img(0x00, 0x1000, 0x1000, 1), Img(0x04, 0x800, 0x3000, 2),
                    Img(0x06, 0x800, 0x5000, 3)};
        DirBench b(nvfix::Build(d), kManufII);
        nvfix::Entry second;
        ASSERT_TRUE(nvfix::FindEntry(b.nvram, 0x04, &second));
        if (r.failReadCall == 0 && r.quitAfterWrites < 0)
            b.failReadAt = second.offset;
        b.quitAfterWrites = r.quitAfterWrites;
        uint32_t len = 0x8000 - 0xA8C - 0x2000;
        std::vector<uint8_t> data = Bytes(len, 7);
        EXPECT_EQ(FwQz7DirWrite(0x09, data.data(), len, 0, 0, 0, 1), r.wantRc) << r.what;
        EXPECT_EQ(b.nic[0].updateFailed, 1u) << r.what;
        EXPECT_EQ(nvfix::Check(b.nvram, true), "") << r.what;
        EXPECT_FALSE(nvfix::FindEntry(b.nvram, 0x09, nullptr)) << r.what;
        nvfix::Entry first;
        ASSERT_TRUE(nvfix::FindEntry(b.nvram, 0x00, &first));
        EXPECT_EQ(first.offset, 0xA8Cu) << r.what; /* the move that was made */
        EXPECT_TRUE(HoldsPattern(b.nvram, 0x00, 1));
        EXPECT_TRUE(HoldsPattern(b.nvram, 0x04, 2));
        EXPECT_TRUE(HoldsPattern(b.nvram, 0x06, 3));
    }
}

TEST(DirectoryWrite, AWriteFailurePartWayIsReportedAndMarked) {
    /* fail the data write, then the entry write */
    for (int failCall : {1, 2}) {
        ImageDesc d;
        d.images = {Img(0x00, 0x800)};
        DirBench b(nvfix::Build(d), kManufII);
        b.failWriteCall = failCall;
        std::vector<uint8_t> data = Bytes(0x100, 1);
        EXPECT_EQ(FwQz7DirWrite(0x07, data.data(), 0x100, 0, 0, 0, 1), RC_NVRAM_UPDATE);
        EXPECT_EQ(b.nic[0].updateFailed, 1u);
        EXPECT_NE(b.out.find("Failed to write NVRAM!"), std::string::npos);
        EXPECT_EQ(nvfix::Check(b.nvram, true), "");
        EXPECT_FALSE(nvfix::FindEntry(b.nvram, 0x07, nullptr));
    }
}

/* ---- room for a larger boot code -------------------------------------------- */

TEST(DirectoryBootCodeSpace, PacksImagesBehindTheNewBootCode) {
    ImageDesc d;
    d.nvramSize = 0x10000;
    d.images = {Img(0x00, 0x1000, 0x4000, 1), Img(0x04, 0x400, 0, 2), Img(0x08, 0x1000, 0xF000),
                Img(0x88, 0x200, 0, 3)};
    DirBench b(nvfix::Build(d), kManufII);
    DirWorkDir dir;
    memset(dir, 0, sizeof(dir));
    int index;
    ASSERT_EQ(FwQz7DirFindEntry(dir, 0x00, &index, 0), RC_DIR_ENTRY_FOUND);
    uint32_t base = 0;
    ASSERT_EQ(FwQz7DirFindBootCodeSpace(dir, &base, 0x5000, 1), 0) << b.out;
    EXPECT_EQ(base, 0x28Cu);
    nvfix::Entry e;
    uint32_t pos = 0x528C;
    /* primary slots in order, then the extended ones */
    for (uint8_t t : {0x00, 0x04, 0x10, 0x88}) {
        ASSERT_TRUE(nvfix::FindEntry(b.nvram, t, &e)) << int(t);
        EXPECT_EQ(e.offset, pos) << int(t);
        pos += e.bytes();
    }
    ASSERT_TRUE(nvfix::FindEntry(b.nvram, 0x08, &e));
    EXPECT_EQ(e.offset, 0xF000u);
    for (uint8_t t : {0x00, 0x04})
        EXPECT_TRUE(HoldsPattern(b.nvram, t, t == 0 ? 1 : 2));
    EXPECT_TRUE(HoldsPattern(b.nvram, 0x88, 3));
    /* the boot code itself is the caller's: only the directory is checked */
    EXPECT_TRUE(nvfix::DirChecksumOk(b.nvram));
    EXPECT_TRUE(nvfix::ManufCrcOk(b.nvram));
    EXPECT_TRUE(nvfix::ExtDirCrcOk(b.nvram));
}

TEST(DirectoryBootCodeSpace, NothingMovesWhenTheBootCodeFitsAndFixedAreasNeverMove) {
    ImageDesc d;
    d.nvramSize = 0x200000;
    d.extDirOffset = 0x20000;
    d.images = {Img(0x00, 0x1000, 0x8000, 1), Img(0x8C, 0x1000), Img(0x8D, 0x1000)};
    DirBench b(nvfix::Build(d), kManufII);
    DirWorkDir dir;
    memset(dir, 0, sizeof(dir));
    int index;
    ASSERT_EQ(FwQz7DirFindEntry(dir, 0x00, &index, 0), RC_DIR_ENTRY_FOUND);
    uint32_t base;
    b.ClearLog();
    EXPECT_EQ(FwQz7DirFindBootCodeSpace(dir, &base, 0x4000, 1), 0);
    EXPECT_EQ(b.WriteCount(), 0u);
    ASSERT_EQ(FwQz7DirFindBootCodeSpace(dir, &base, 0x9000, 1), 0) << b.out;
    nvfix::Entry e;
    ASSERT_TRUE(nvfix::FindEntry(b.nvram, 0x8C, &e));
    EXPECT_EQ(e.offset, 0x100000u);
    ASSERT_TRUE(nvfix::FindEntry(b.nvram, 0x8D, &e));
    EXPECT_EQ(e.offset, 0x101000u);
    ASSERT_TRUE(nvfix::FindEntry(b.nvram, 0x00, &e));
    EXPECT_EQ(e.offset, 0x928Cu);
    EXPECT_TRUE(HoldsPattern(b.nvram, 0x00, 1));
    for (const NvCall& w : b.Writes())
        EXPECT_FALSE(w.offset >= 0x100000 && w.offset < 0x102000) << std::hex << w.offset;
}

TEST(DirectoryBootCodeSpace, RefusesWhenTheImagesCannotFit) {
    ImageDesc d;
    d.nvramSize = 0x4000;
    d.images = {Img(0x00, 0x1000, 0x2000)};
    DirBench b(nvfix::Build(d), kManufII);
    DirWorkDir dir;
    memset(dir, 0, sizeof(dir));
    int index;
    FwQz7DirFindEntry(dir, 0x00, &index, 0);
    uint32_t base;
    EXPECT_EQ(FwQz7DirFindBootCodeSpace(dir, &base, 0x3000, 0), RC_NO_SPACE);
    EXPECT_NE(b.out.find("Insufficient NVRAM space."), std::string::npos);
    EXPECT_EQ(b.WriteCount(), 0u);
}
