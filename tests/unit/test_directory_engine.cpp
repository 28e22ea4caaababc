/* The directory engine against an in-process controller: lookup, placement,
 * compaction, boot-code room, erase, the extended directory, the segmented
 * and co-processor writers, checksums and free space. Every image is built
 * by the fixture builder and every result is checked by its own checkers. */
#include <gtest/gtest.h>
#include <unistd.h>

#include "Directory.h"
#include "ResultCodes.h"
#include "fixtures/NvramImageBuilder.h"
#include "unit/test_directory_bench.h"

using nvfix::ImageDesc;
using nvfix::ImageItem;

namespace {

// The model string handed to DirBench selects the chip family. With this one the boot code sits
// directly behind a 0x28C-byte head, so with the default 0x800-byte boot code the first free byte
// is 0xA8C. Many placement results below start from that number.
const char* kManufII = "Tessan"; /* image base 0x28C */
const char* kPlain = "Lunmere";  /* image base 0x200 */

// An offset of 0 leaves the place to the builder, which suits types whose position does not matter
// or is fixed anyway. Give neighbouring images different seeds when a test moves them, so that
// mixed-up content shows.
ImageItem Img(uint8_t type, uint32_t length, uint32_t offset = 0, uint8_t seed = 0) {
    ImageItem s;
    s.type = type;
    s.length = length;
    s.offset = offset;
    s.seed = seed;
    return s;
}

/* The image of the entry still holds the builder's content. */
::testing::AssertionResult HoldsPattern(const std::vector<uint8_t>& nv, uint8_t type,
                                        uint8_t seed = 0) {
    // The entry is looked up afresh in the bytes passed in, so the check follows an image that
    // compaction has moved.
    nvfix::Entry e;
    if (!nvfix::FindEntry(nv, type, &e))
        return ::testing::AssertionFailure() << "no entry of type " << int(type);
    // The expected bytes come from type, seed and the length in the entry, and are compared at the
    // entry's present offset. A directory that was updated without its data, or data moved without
    // its entry, therefore fails. The entry must lie inside nv, because the comparison does not
    // check that.
    std::vector<uint8_t> want = nvfix::ImagePattern(type, seed, e.bytes(), true);
    if (!std::equal(want.begin(), want.end(), nv.begin() + e.offset))
        return ::testing::AssertionFailure() << "content of type " << int(type) << " changed";
    return ::testing::AssertionSuccess();
}

// Payload bytes step by 7 modulo 256, so seed 1 gives 1, 8, 15 and so on. The sequence repeats
// after 256 bytes, which makes data shifted by a few words visible, but not data shifted by a
// multiple of 256.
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
    // The first two types go to primary slots 0 and 1. The types from 0x80 up go to slots 0 and 1
    // of the extended block, whose own primary entry has type 0x10.
    d.images = {Img(0x00, 0x800), Img(0x04, 0x100), Img(0x88, 0x200), Img(0x8E, 132)};
    std::vector<uint8_t> img = nvfix::Build(d);
    DirBench b(img, kManufII);
    int index = -1;
    EXPECT_EQ(FwQz7DirFind(0x04, &index), 0);
    EXPECT_EQ(index, 1);
    EXPECT_EQ(FwQz7DirFind(0x8E, &index), 0);
    // Extended slots are reported as 0x80 plus the slot number, so a single index tells both the
    // directory and the slot.
    EXPECT_EQ(index, 0x81);
    EXPECT_EQ(FwQz7DirFind(0x09, &index), 30);
    // 0x8C is in the extended range and the block exists, so this miss comes from searching the
    // block, while 0x09 above misses in the primary directory.
    EXPECT_EQ(FwQz7DirFind(0x8C, &index), 30);

    _KV_FW_MEDIA_CODE_OFFSET_REGION e;
    ASSERT_EQ(FwQz7DirFindEx(0x88, &e, &index), 0);
    nvfix::Entry want;
    ASSERT_TRUE(nvfix::FindEntry(img, 0x88, &want));
    EXPECT_EQ(index, 0x80);
    EXPECT_EQ(e.offset, want.offset);
    // The whole second word is compared, type byte and flags included, in host order. DirInfo
    // further down is compared with the image bytes directly, so what it points to keeps the byte
    // order of the NVRAM.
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
    // The odd value 77 shows that a failed lookup returns before it touches the length. An image
    // that is too long behaves differently and sets the length to 0, as the next test checks.
    len = 77;
    EXPECT_EQ(FwQz7DirRead(0x09, buf.data(), uint32_t(buf.size()), &len), 30);
    EXPECT_EQ(len, 77u);
}

// The buffer is one word shorter than the 0x400-byte image. The length in the entry has to be
// compared with the buffer size before the image is read, so the fill byte 0xEE must survive and
// the last logged access must still be the directory at 0x14.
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

// Without a type 0x10 entry there is no block to search, so the primary directory alone settles
// the answer. Its eight entries of 12 bytes make 96 bytes, the 24 words expected in the log.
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

// The length in the type 0x10 entry must be 1 to 1024 words, and the last word of the block is its
// CRC. A 49-word block has 196 bytes: 192 for 16 entries and 4 for the CRC. A 1024-word block has
// 4092 bytes before the CRC, which is 341 entries, so slot 340 is the last one and slot 341 would
// begin on the CRC itself.
TEST(DirectoryLookup, ExtendedBlockSizeFromTheEntry) {
    struct Row {
        uint32_t words;
        uint32_t slot; /* where the 0x88 entry is put */
        int want;
    } rows[] = {
        {0, 0, RC_NVRAM_READ}, {1025, 0, RC_NVRAM_READ},
        {49, 15, 0},           {49, 16, 30}, /* only 16 entries in a 49-word block */
        {1024, 340, 0},        {1024, 341, 30},
    };
    for (const Row& r : rows) {
        ImageDesc d;
        // A fixed place well away from the other images leaves room for the block to be declared
        // up to 4 KiB long without running into them.
        d.extDirOffset = 0x10000;
        d.images = {Img(0x89, 0x100)};
        std::vector<uint8_t> img = nvfix::Build(d);
        nvfix::Entry ext;
        ASSERT_TRUE(nvfix::FindEntry(img, 0x10, &ext));
        // Directory entries are 12 bytes from 0x14 on: load address, then type with flags and
        // length, then offset. The second word is therefore at +4, and it is stored big-endian,
        // which is why the loop takes the highest byte first.
        uint32_t at = 0x14 + 12 * uint32_t(ext.index);
        uint32_t w1 = 0x10000000u | r.words;
        for (int k = 0; k < 4; k++)
            img[at + 4 + k] = uint8_t(w1 >> (24 - 8 * k));
        uint32_t e = ext.offset + 12 * r.slot;
        // Written out by hand: load address 0, type 0x88 with a length of 0x10 words, offset
        // 0x2000.
        uint8_t entry[12] = {0, 0, 0, 0, 0x88, 0, 0, 0x10, 0, 0, 0x20, 0};
        // The entry goes straight into the image and no CRC is renewed, so the rows that expect 0
        // also show that a lookup does not depend on a matching CRC.
        std::copy(entry, entry + 12, img.begin() + e);
        DirBench b(img, kManufII);
        _KV_FW_MEDIA_CODE_OFFSET_REGION out;
        int index = -1;
        EXPECT_EQ(FwQz7DirFindEx(0x88, &out, &index), r.want) << r.words << " " << r.slot;
        if (r.want == 0) {
            // The index is not limited to a byte: slot 340 gives 0x80 + 340 = 0x1D4.
            EXPECT_EQ(index, int(0x80 + r.slot));
            EXPECT_EQ(out.offset, 0x2000u);
        }
        if (r.want == RC_NVRAM_READ) {
            EXPECT_NE(b.out.find("Extended directory size " + std::to_string(r.words) +
                                 " is out of range"),
                      std::string::npos);
        }
    }
    /* the directory scan of FwQz7DirFind does not look at the size */
    ImageDesc d;
    d.images = {Img(0x88, 0x100)};
    std::vector<uint8_t> img = nvfix::Build(d);
    nvfix::Entry ext;
    ASSERT_TRUE(nvfix::FindEntry(img, 0x10, &ext));
    uint32_t at = 0x14 + 12 * uint32_t(ext.index);
    // The type byte at +4 stays, so the block is still found but has a length of 0 words.
    // FwQz7DirFindEx answers that length with RC_NVRAM_READ in the rows above, whereas here the
    // result is a plain 30.
    img[at + 5] = img[at + 6] = img[at + 7] = 0;
    DirBench b(img, kManufII);
    int index;
    EXPECT_EQ(FwQz7DirFind(0x88, &index), 30);
}

TEST(DirectoryLookup, BootCodeStartAndLength) {
    struct Row {
        bool at264;
        // With a second boot part the reported length spans both: 0x800, 8 bytes between them and
        // 0x100 make 0x908, and the last output becomes 1.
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
        // The start is expected as a logical offset in all rows. With 264-byte pages 0x28C is page
        // 2, byte 124, and that form must not leak out to the caller.
        EXPECT_EQ(start, 0x28Cu);
        EXPECT_EQ(len, r.wantLength);
        EXPECT_EQ(second, r.boot2 ? 1 : 0);
    }
}

TEST(DirectoryLookup, HeadReadAndFirmwareFileKind) {
    ImageDesc d;
    std::vector<uint8_t> img = nvfix::Build(d);
    for (const char* model : {kManufII, kPlain}) {
        DirBench b(img, model);
        // The buffer has the larger head size for both models, since eecfg_read is given no length
        // and picks the amount from the chip: 652 bytes (0x28C) or 512 (0x200).
        std::vector<uint8_t> head(652, 0xEE);
        ASSERT_EQ(eecfg_read(&b.nic[0].adapter, head.data()), 0);
        uint32_t want = std::string(model) == kManufII ? 652 : 512;
        EXPECT_EQ(b.log.at(0).words * 4, want);
        EXPECT_TRUE(std::equal(head.begin(), head.begin() + want, img.begin()));
        // The call above used up the first read, so the failure hits the second eecfg_read. It
        // must return the read error and also print the message.
        b.failReadCall = 2;
        EXPECT_EQ(eecfg_read(&b.nic[0].adapter, head.data()), RC_NVRAM_READ);
        EXPECT_NE(b.out.find("Failed to read NVRAM!\r\n"), std::string::npos);
    }
    // The accepted signature depends on the chip: the same four bytes give 0 on one model and 60
    // on the other. Two bytes are too short for a signature and give 60 as well. The dots also end
    // the \x1A escape; a hex digit in their place would become part of it.
    struct Row {
        const char* model;
        const char* file;
        int want;
    } rows[] = {{kManufII, "QMX\x1A....", 0},
                {kManufII, "ASF\x1A....", 60},
                {"Dunmar", "ASF\x1A....", 0},
                {"Dunmar", "QMX\x1A....", 60},
                {"Dunmar", "AS", 60}};
    for (const Row& r : rows) {
        DirBench b(img, r.model);
        EXPECT_EQ(
            util_checkFileType(reinterpret_cast<const uint8_t*>(r.file), uint32_t(strlen(r.file))),
            r.want)
            << r.model << " " << r.file;
    }
}

// The gate opens at version 2.6. The row 3.0 shows that a higher major number passes whatever the
// minor is, and 1.9 shows that a high minor number does not make up for a low major.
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
        // The flag overrides the version, so even 1.9 passes once it is set.
        b.nic[0].bootCodeFlags = 1;
        EXPECT_EQ(FwQz7DirValidBootCode(), 1);
    }
    ImageDesc d;
    // When the head is not recognised there is no version to judge. The answer is then 0, and the
    // message is the complete output.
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
    // The first payload becomes 0x100 bytes after rounding and fits the gap from 0xA8C to 0xB8C
    // exactly. The second, of 0x300, is too long for any hole of that size and has to go behind
    // the image that ends at 0x138C.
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
    // Two successful writes leave the value at 1, so this is a flag and not a counter.
    EXPECT_EQ(b.nic[0].updated, 1u);
    EXPECT_EQ(b.nic[0].updateFailed, 0u);
}

// The space of the image being replaced counts as free during placement. The new 0x300 bytes fit
// into the old 0x400, so first fit comes back to the same offset, and the type must keep its slot
// instead of getting a second entry.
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

// Eight types fill the eight primary slots. The type written here is not among them, so no slot
// can be reused, and the refusal has to come before any data is written.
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

// This combination of type and chip is turned down up front, before a write reaches the NVRAM.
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
        // The second pass asks for 0x1478 bytes. Packing moves the 0x100-byte image down to 0xA8C,
        // so the new one would start at 0xB8C and end at 0x2004, four bytes into the fixed area.
        // Free bytes above that area are not used in its place, so the result is RC_NO_SPACE.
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
            // An exact fit is found by the ordinary gap search, so compaction must not run.
            EXPECT_EQ(b.out.find("gap cleanning"), std::string::npos);
        } else {
            /* compaction runs, but used + length passes the TPM start */
            EXPECT_EQ(rc, RC_NO_SPACE);
            EXPECT_NE(b.out.find("Insufficient NVRAM space."), std::string::npos);
            // Whether packing will help has to be worked out before the first move. Otherwise a
            // request that is refused anyway would still have rearranged the NVRAM.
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
    // This length, 0x5574, is just what remains when 0x2000 bytes of images are packed behind the
    // boot code. The largest gap beforehand is 0x2800, from 0x5800 to the end, so the write cannot
    // succeed without compaction, and the new image must end exactly at 0x8000.
    uint32_t len = 0x8000 - 0xA8C - 0x2000;
    std::vector<uint8_t> data = Bytes(len, 7);
    ASSERT_EQ(FwQz7DirWrite(0x09, data.data(), len, 0, 0, 0, 1), 0);
    EXPECT_NE(b.out.find("Running NVRAM gap cleanning routine...\r\n"), std::string::npos);
    nvfix::Entry e;
    ASSERT_TRUE(nvfix::FindEntry(b.nvram, 0x00, &e));
    // Images keep their order and close up: 0xA8C + 0x1000 = 0x1A8C, + 0x800 = 0x228C, + 0x800 =
    // 0x2A8C, where the new image starts.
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
    struct Row {
        const char* model;
        bool manufII, at264;
        uint32_t base, headerWord;
    } rows[] = {
        {kPlain, false, false, 0x200, 0x200},
        {kManufII, true, true, 0x28C, 0x47C}, /* 264-byte pages: page 2, byte 124 */
    };
    for (const Row& r : rows) {
        ImageDesc d;
        d.nvramSize = 0x4000;
        d.manufII = r.manufII;
        d.atFlash264 = r.at264;
        // The boot code covers 0x400 to 0xBFF and moves down to 0x200 or 0x28C. Source and target
        // overlap, so a copy that overwrote bytes it had not yet read would damage it; the trailer
        // check below would show that.
        d.bootOffset = 0x400;
        d.images = {Img(0x00, 0x1000, 0x2000, 1)};
        DirBench b(nvfix::Build(d), r.model);
        if (r.at264)
            b.regs[0x7014] = 0x51000000;
        // The length fills the part to its last byte once boot code and image are packed. It is
        // 0x2600 in the first row and 0x2574 in the second, both larger than the biggest gap of
        // 0x1400 in front of the image.
        uint32_t len = 0x4000 - r.base - 0x800 - 0x1000;
        std::vector<uint8_t> data = Bytes(len, 4);
        ASSERT_EQ(FwQz7DirWrite(0x07, data.data(), len, 0, 0, 0, 1), 0) << b.out;
        // The word at byte 12 of the head points to the boot code and has to follow the move. On
        // 264-byte pages it is a page address: 0x28C is 652 = 2 * 264 + 124, stored as 2 << 9 plus
        // 124, which is 0x47C.
        EXPECT_EQ(nvfix::Be32(b.nvram, 12), r.headerWord);
        uint32_t bs, bl;
        nvfix::BootRegion(b.nvram, r.at264, &bs, &bl);
        EXPECT_EQ(bs, r.base);
        EXPECT_EQ(nvfix::Check(b.nvram, r.manufII, r.at264), "");
        EXPECT_TRUE(HoldsPattern(b.nvram, 0x00, 1));
        /* the boot code's own trailer moved with it */
        EXPECT_EQ(nvfix::Le32(b.nvram, bs + bl - 4), nvfix::StdCrc(b.nvram, bs, bl - 4));
        /* the directory keeps logical offsets */
        nvfix::Entry e;
        ASSERT_TRUE(nvfix::FindEntry(b.nvram, 0x07, &e));
        EXPECT_EQ(e.offset, r.base + 0x800 + 0x1000);
    }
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
    // A copy from before the write, needed to prove that the fixed areas keep their exact bytes.
    std::vector<uint8_t> before = b.nvram;
    /* larger than any gap (at most 0xEC000) and than the packed space below
     * the fixed areas (0xEE4B0); packing leaves 0xFB000 above them, and the
     * new image must not straddle them */
    uint32_t len = 0xF8000;
    std::vector<uint8_t> data = Bytes(len, 8);
    ASSERT_EQ(FwQz7DirWrite(0x09, data.data(), len, 0, 0, 0, 1), 0) << b.out;
    nvfix::Entry e;
    ASSERT_TRUE(nvfix::FindEntry(b.nvram, 0x09, &e));
    // The images above the fixed areas are packed against their end at 0x103000. Two of 0x1000
    // bytes take the space up to 0x105000, and the new image runs from there to 0x1FD000.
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

// A stopped compaction must still leave a usable NVRAM: completed moves stay recorded with valid
// checksums, images not yet moved keep their old entries, and the new type gets no entry. The
// failure flag records that the update was not completed.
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
        // The failing read is picked by address, 0x3000, so the first image moves normally and the
        // error comes when the second one is fetched. The other row uses two writes, the data and
        // the entry of the first image, and then raises the quit flag.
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
        // The first image is checked at its new place, the other two at their old ones, through
        // the entries the NVRAM holds now.
        EXPECT_TRUE(HoldsPattern(b.nvram, 0x00, 1));
        EXPECT_TRUE(HoldsPattern(b.nvram, 0x04, 2));
        EXPECT_TRUE(HoldsPattern(b.nvram, 0x06, 3));
    }
}

TEST(DirectoryWrite, AnEntryPastTheEndOfNvramIsNeverMoved) {
    ImageDesc d;
    d.nvramSize = 0x8000;
    d.images = {Img(0x00, 0x1000, 0x1000, 1), Img(0x04, 0x800, 0x3000, 2)};
    std::vector<uint8_t> img = nvfix::Build(d);
    nvfix::Entry cfg;
    ASSERT_TRUE(nvfix::FindEntry(img, 0x04, &cfg));
    // The third byte of the second word holds bits 8 to 15 of the length, so 0x200 words become
    // 0x1500, or 0x5400 bytes. The entry then ends at 0x8400, beyond the 0x8000-byte part. The sum
    // of all lengths still fits, 0xA8C + 0x1000 + 0x5400 + 0x1100 = 0x7F8C, so a check of the
    // total alone would let this pass.
    img[0x14 + 12 * uint32_t(cfg.index) + 6] = 0x15; /* 0x5400 bytes from 0x3000 */
    DirBench b(img, kManufII);
    /* no gap holds it, and the lengths leave room once packed */
    std::vector<uint8_t> data = Bytes(0x1100, 7);
    EXPECT_EQ(FwQz7DirWrite(0x09, data.data(), 0x1100, 0, 0, 0, 1), RC_NVRAM_CORRUPTED);
    EXPECT_NE(b.out.find("lies outside the NVRAM"), std::string::npos);
    EXPECT_EQ(b.WriteCount(), 0u);

    DirWorkDir dir;
    memset(dir, 0, sizeof(dir));
    int index;
    // The lookup must come first, because it loads the working directory from which the next call
    // plans its moves. A zeroed one would show no images.
    FwQz7DirFindEntry(dir, 0x00, &index, 0);
    uint32_t base;
    // Making room for the boot code goes by the same rule as compaction: a bad entry stops it
    // before anything moves.
    EXPECT_EQ(FwQz7DirFindBootCodeSpace(dir, &base, 0x1000, 0), RC_NVRAM_CORRUPTED);
    EXPECT_EQ(b.WriteCount(), 0u);
}

// The entry is written after the data. Whichever of the two fails, the directory has no entry for
// the new type and its checksums still match, so the half-written bytes are simply unclaimed
// space.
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
    // FwQz7DirFindEntry fills dir, and FwQz7DirFindBootCodeSpace works on that copy, so the order
    // of the two calls matters.
    ASSERT_EQ(FwQz7DirFindEntry(dir, 0x00, &index, 0), RC_DIR_ENTRY_FOUND);
    uint32_t base = 0;
    ASSERT_EQ(FwQz7DirFindBootCodeSpace(dir, &base, 0x5000, 1), 0) << b.out;
    EXPECT_EQ(base, 0x28Cu);
    nvfix::Entry e;
    // The new boot code takes 0x5000 bytes from 0x28C, so the first image may start at 0x528C. The
    // next ones follow without gaps at 0x628C, 0x668C and, after the 196-byte extended block,
    // 0x6750.
    uint32_t pos = 0x528C;
    /* primary slots in order, then the extended ones */
    for (uint8_t t : {0x00, 0x04, 0x10, 0x88}) {
        ASSERT_TRUE(nvfix::FindEntry(b.nvram, t, &e)) << int(t);
        EXPECT_EQ(e.offset, pos) << int(t);
        pos += e.bytes();
    }
    // The fixed area at 0xF000 lies above the packed images and stays where it was.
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
    // The log is emptied so that the write count covers the space search alone.
    b.ClearLog();
    // A boot code of 0x4000 bytes ends at 0x428C, well below the image at 0x8000, so nothing has
    // to move.
    EXPECT_EQ(FwQz7DirFindBootCodeSpace(dir, &base, 0x4000, 1), 0);
    EXPECT_EQ(b.WriteCount(), 0u);
    // Now the end is 0x928C, which runs over the image at 0x8000. That image goes up to 0x928C,
    // and dir from the first call can be used again because nothing was changed by it.
    ASSERT_EQ(FwQz7DirFindBootCodeSpace(dir, &base, 0x9000, 1), 0) << b.out;
    nvfix::Entry e;
    ASSERT_TRUE(nvfix::FindEntry(b.nvram, 0x8C, &e));
    EXPECT_EQ(e.offset, 0x100000u);
    ASSERT_TRUE(nvfix::FindEntry(b.nvram, 0x8D, &e));
    EXPECT_EQ(e.offset, 0x101000u);
    ASSERT_TRUE(nvfix::FindEntry(b.nvram, 0x00, &e));
    EXPECT_EQ(e.offset, 0x928Cu);
    EXPECT_TRUE(HoldsPattern(b.nvram, 0x00, 1));
    // Looking at the entries is not enough, since an area could be rewritten in place. The log
    // shows that no write starts inside the two fixed areas.
    for (const NvCall& w : b.Writes())
        EXPECT_FALSE(w.offset >= 0x100000 && w.offset < 0x102000) << std::hex << w.offset;
}

TEST(DirectoryBootCodeSpace, AWriteFailurePartWayLeavesConsistentChecksums) {
    ImageDesc d;
    d.nvramSize = 0x10000;
    d.images = {Img(0x00, 0x1000, 0, 1), Img(0x04, 0x400, 0, 2), Img(0x88, 0x200, 0, 3)};
    DirBench b(nvfix::Build(d), kManufII);
    DirWorkDir dir;
    memset(dir, 0, sizeof(dir));
    int index;
    ASSERT_EQ(FwQz7DirFindEntry(dir, 0x00, &index, 0), RC_DIR_ENTRY_FOUND);
    b.failWriteCall = 3; /* PXE data, PXE entry, then the CFG data fails */
    uint32_t base;
    EXPECT_EQ(FwQz7DirFindBootCodeSpace(dir, &base, 0x3000, 1), RC_NVRAM_UPDATE);
    EXPECT_EQ(b.nic[0].updateFailed, 1u);
    // By the time the third write fails, one entry has already changed. The error path therefore
    // has to renew the checksums before it returns, or the directory would be rejected although
    // its entries are right.
    EXPECT_TRUE(nvfix::DirChecksumOk(b.nvram));
    EXPECT_TRUE(nvfix::ManufCrcOk(b.nvram));
    EXPECT_TRUE(nvfix::ExtDirCrcOk(b.nvram));
    nvfix::Entry e;
    ASSERT_TRUE(nvfix::FindEntry(b.nvram, 0x00, &e));
    // The move that was completed stays in force: the image is found right behind 0x28C + 0x3000
    // with its content unharmed.
    EXPECT_EQ(e.offset, 0x328Cu);
    EXPECT_TRUE(HoldsPattern(b.nvram, 0x00, 1));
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
    // The boot code would end at 0x328C and the image behind it at 0x428C, past the 0x4000-byte
    // part. This has to be noticed before the first move, hence no writes.
    EXPECT_EQ(FwQz7DirFindBootCodeSpace(dir, &base, 0x3000, 0), RC_NO_SPACE);
    EXPECT_NE(b.out.find("Insufficient NVRAM space."), std::string::npos);
    EXPECT_EQ(b.WriteCount(), 0u);
}

/* ---- erase and the extended directory ------------------------------------------ */

TEST(DirectoryErase, PrimaryAndExtendedEntries) {
    ImageDesc d;
    d.images = {Img(0x00, 0x800), Img(0x04, 0x100), Img(0x88, 0x200), Img(0x8E, 132)};
    DirBench b(nvfix::Build(d), kManufII);
    nvfix::Entry before;
    ASSERT_TRUE(nvfix::FindEntry(b.nvram, 0x04, &before));
    ASSERT_EQ(FwQz7DirErase(0x04, 0), 0);
    EXPECT_FALSE(nvfix::FindEntry(b.nvram, 0x04, nullptr));
    /* only word 1 goes: load address and offset stay */
    uint32_t at = 0x14 + 12 * uint32_t(before.index);
    EXPECT_EQ(nvfix::Be32(b.nvram, at + 8), before.offset);
    EXPECT_EQ(nvfix::Be32(b.nvram, at + 4), 0u);
    EXPECT_EQ(nvfix::Check(b.nvram, true), "");

    ASSERT_EQ(FwQz7DirErase(0x8E, 1), 0);
    EXPECT_FALSE(nvfix::FindEntry(b.nvram, 0x8E, nullptr));
    // Clearing one extended slot must leave its neighbour usable, which includes a fresh CRC for
    // the block.
    EXPECT_TRUE(nvfix::FindEntry(b.nvram, 0x88, nullptr));
    EXPECT_EQ(nvfix::Check(b.nvram, true), "");

    // The write count starts again from here, so the zero at the end covers the unneeded CRC
    // update and both erases of missing types.
    b.ClearLog();
    EXPECT_EQ(FwQz7DirExtUpdateChecksum(), 0); /* right already: not rewritten */
    EXPECT_EQ(FwQz7DirErase(0x8E, 0), 30);
    EXPECT_EQ(FwQz7DirErase(0x09, 0), 30);
    EXPECT_EQ(b.WriteCount(), 0u);
}

TEST(DirectoryErase, ByExtendedIndex) {
    ImageDesc d;
    d.images = {Img(0x88, 0x200), Img(0x89, 0x100)};
    DirBench b(nvfix::Build(d), kManufII);
    // Three ways to be wrong: 0x7F is below the extended range, 0x90 is slot 16 of a block that
    // has 16 entries numbered from 0, and 0x85 is a valid slot that is empty.
    for (uint8_t bad : {0x7F, 0x90, 0x85}) {
        b.ClearLog();
        EXPECT_EQ(FwQz7DirEraseExtIndex(bad), 30) << int(bad);
        EXPECT_EQ(b.WriteCount(), 0u);
        EXPECT_EQ(b.log.at(0).offset, 0x14u);
    }
    ASSERT_EQ(FwQz7DirEraseExtIndex(0x81), 0);
    EXPECT_EQ(b.out, "Extended directory entry 0x81 (NVRAM FRU) has been erased.\n");
    EXPECT_FALSE(nvfix::FindEntry(b.nvram, 0x89, nullptr));
    EXPECT_EQ(nvfix::Check(b.nvram, true), "");
}

TEST(DirectoryExtended, FirstExtendedTypeCreatesTheBlock) {
    DirBench b(nvfix::Build(ImageDesc()), kManufII);
    std::vector<uint8_t> data = Bytes(0x100, 6);
    ASSERT_EQ(FwQz7DirWrite(0x88, data.data(), 0x100, 0, 0, 0, 0), 0) << b.out;
    nvfix::Entry block, e;
    ASSERT_TRUE(nvfix::FindEntry(b.nvram, 0x10, &block));
    // Type 0x10 with a length of 0x31 = 49 words, which is 196 bytes: sixteen 12-byte entries and
    // the CRC.
    EXPECT_EQ(block.word1, 0x10000031u);
    EXPECT_EQ(block.load, 0u);
    EXPECT_EQ(block.offset, 0xA8Cu); /* first fit behind the boot code */
    ASSERT_TRUE(nvfix::FindEntry(b.nvram, 0x88, &e));
    EXPECT_EQ(e.index, 0x80);
    // The block must be in place before the image gets its offset. The image then follows directly
    // behind it, at 0xB50.
    EXPECT_EQ(e.offset, 0xA8Cu + 196);
    /* 192 bytes: one entry, 15 zero entries, and the CRC behind them */
    std::vector<uint8_t> zero(180, 0);
    EXPECT_TRUE(std::equal(zero.begin(), zero.end(), b.nvram.begin() + block.offset + 12));
    EXPECT_EQ(nvfix::Check(b.nvram, true), "");
    EXPECT_NE(b.out.find("Creating Extended directory block 196 bytes at NVRAM offset 00000A8C."),
              std::string::npos);
}

TEST(DirectoryExtended, CreatedBlockIsZeroWithTheCrcOfZeros) {
    DirBench b(nvfix::Build(ImageDesc()), kManufII);
    DirWorkDir dir;
    memset(dir, 0, sizeof(dir));
    int index = -1;
    // With 1 as the last argument a missing type is prepared for and not just reported. The result
    // is 0 instead of RC_DIR_ENTRY_FOUND, and the index names the free slot, here the first of the
    // new block.
    ASSERT_EQ(FwQz7DirFindEntry(dir, 0x8E, &index, 1), 0); /* creates the block */
    EXPECT_EQ(index, 0x80);
    nvfix::Entry block;
    ASSERT_TRUE(nvfix::FindEntry(b.nvram, 0x10, &block));
    std::vector<uint8_t> zeros(192, 0);
    EXPECT_TRUE(std::equal(zeros.begin(), zeros.end(), b.nvram.begin() + block.offset));
    // CRCs are stored little-endian, unlike the directory words, which are big-endian. The CRC
    // covers the 192 entry bytes and not itself.
    EXPECT_EQ(nvfix::Le32(b.nvram, block.offset + 192), nvfix::StdCrc(zeros, 0, 192));
    EXPECT_EQ(nvfix::Check(b.nvram, true), "");
}

TEST(DirectoryExtended, ReplacingKeepsTheOldEntryWhenPlacementFails) {
    ImageDesc d;
    d.nvramSize = 0x4000;
    d.images = {Img(0x88, 0x800, 0, 1)};
    DirBench b(nvfix::Build(d), kManufII);
    nvfix::Entry old;
    ASSERT_TRUE(nvfix::FindEntry(b.nvram, 0x88, &old));
    std::vector<uint8_t> big = Bytes(0x4000, 2);
    // Even if the old image is counted as free, only 0x4000 - 0xA8C - 196 = 0x34B0 bytes are
    // available. The old entry may not be dropped before a place for the new image is certain,
    // otherwise this refusal would lose a working image.
    EXPECT_EQ(FwQz7DirWrite(0x88, big.data(), 0x3800, 0, 0, 0, 1), RC_NO_SPACE);
    nvfix::Entry e;
    ASSERT_TRUE(nvfix::FindEntry(b.nvram, 0x88, &e));
    EXPECT_EQ(e.offset, old.offset);
    EXPECT_EQ(e.word1, old.word1);
    EXPECT_TRUE(HoldsPattern(b.nvram, 0x88, 1));
    EXPECT_EQ(nvfix::Check(b.nvram, true), "");

    /* a replacement that fits goes into the same extended slot */
    std::vector<uint8_t> small = Bytes(0x400, 3);
    ASSERT_EQ(FwQz7DirWrite(0x88, small.data(), 0x400, 0, 0, 0, 1), 0);
    ASSERT_TRUE(nvfix::FindEntry(b.nvram, 0x88, &e));
    EXPECT_EQ(e.index, old.index);
    EXPECT_EQ(e.words, 0x100u);
    // The two entries are the extended block itself and the replaced type; a third would mean that
    // the type had been added a second time.
    EXPECT_EQ(nvfix::Entries(b.nvram).size(), 2u);
    EXPECT_EQ(nvfix::Check(b.nvram, true), "");
}

TEST(DirectoryExtended, FailedEntryWriteErasesTheTypeAndMarksFailure) {
    ImageDesc d;
    d.images = {Img(0x88, 0x200)};
    DirBench b(nvfix::Build(d), kManufII);
    nvfix::Entry block;
    ASSERT_TRUE(nvfix::FindEntry(b.nvram, 0x10, &block));
    // The failure is tied to the address of the slot the new type will get, so the image data is
    // still written normally and just its entry fails.
    b.failWriteAt = block.offset + 12; /* extended slot 1 */
    std::vector<uint8_t> data = Bytes(0x100, 1);
    EXPECT_EQ(FwQz7DirWrite(0x89, data.data(), 0x100, 0, 0, 0, 1), RC_NVRAM_UPDATE);
    EXPECT_EQ(b.nic[0].updateFailed, 1u);
    // A failed entry write leaves the slot in doubt, so the type is cleared from it and the block
    // must end up with a matching CRC.
    EXPECT_FALSE(nvfix::FindEntry(b.nvram, 0x89, nullptr));
    EXPECT_EQ(nvfix::Check(b.nvram, true), "");
}

/* ---- segmented firmware images ------------------------------------------------- */

namespace {

// A length of 0 stands for an absent segment, whose place in the header stays all zero.
struct Seg {
    uint32_t load, length;
    uint8_t fill;
};

/* A segmented image file: header, then the present segments' bytes. */
std::vector<uint8_t> SegmentedFile(uint32_t start, std::vector<Seg> segs) {
    // The header is 76 bytes: 16 in front and five segment records of 12 bytes. More than five
    // segments would put records on top of the data, so callers must stay within that.
    std::vector<uint8_t> f(76, 0);
    // Fields of these files are little-endian, in contrast to the directory entries.
    auto put = [&f](uint32_t at, uint32_t v) {
        for (int i = 0; i < 4; i++)
            f[at + i] = uint8_t(v >> (8 * i));
    };
    put(0, 0x45901011);
    put(4, 1);
    put(12, start);
    for (size_t i = 0; i < segs.size(); i++) {
        // Skipping keeps the position, so the segments after an absent one still use the record
        // that belongs to their index.
        if (segs[i].length == 0)
            continue;
        // The current size is where this segment's bytes will be appended, so it has to be
        // recorded before the insert below.
        put(uint32_t(16 + 12 * i), uint32_t(f.size()));
        put(uint32_t(20 + 12 * i), segs[i].load);
        put(uint32_t(24 + 12 * i), segs[i].length);
        f.insert(f.end(), segs[i].length, segs[i].fill);
    }
    return f;
}

} // namespace

TEST(DirectorySegmented, LaysSegmentsOutWithFillAndTrailer) {
    DirBench b(nvfix::Build(ImageDesc()), kManufII);
    std::vector<uint8_t> f =
        SegmentedFile(0x10000, {{0x10000, 0x100, 0x11}, {0, 0, 0}, {0x10200, 0x40, 0x22}});
    ASSERT_EQ(FwQz7DirWriteBuffer(0x02, f.data(), uint32_t(f.size()), 0, 1, 1), 0) << b.out;
    nvfix::Entry e;
    ASSERT_TRUE(nvfix::FindEntry(b.nvram, 0x02, &e));
    // The image spans 0x10000 to 0x10240, and 4 more bytes hold its CRC: 0x244 bytes, or 0x91
    // words. The gap between the segments is part of the stored image.
    EXPECT_EQ(e.words, 0x91u);
    EXPECT_EQ(e.word1, 0x02800091u); /* CPU A flag */
    EXPECT_EQ(e.load, 0x10000u);
    const uint8_t* img = b.nvram.data() + e.offset;
    for (uint32_t i = 0; i < 0x100; i++)
        ASSERT_EQ(img[i], 0x11) << i;
    static const uint8_t fill[4] = {0xAA, 0x55, 0xAA, 0x55};
    // The hole between the two segments is filled with a repeating four-byte pattern, aligned to
    // the start of the image.
    for (uint32_t i = 0x100; i < 0x200; i++)
        ASSERT_EQ(img[i], fill[i % 4]) << i;
    for (uint32_t i = 0x200; i < 0x240; i++)
        ASSERT_EQ(img[i], 0x22) << i;
    EXPECT_TRUE(nvfix::ImageCrcOk(b.nvram, e));
    EXPECT_EQ(nvfix::Check(b.nvram, true), "");
}

TEST(DirectorySegmented, WritesAFileByName) {
    DirBench b(nvfix::Build(ImageDesc()), kManufII);
    std::vector<uint8_t> f = SegmentedFile(0x10000, {{0x10000, 0x100, 0x11}});
    // The path has to be a writable array, because mkstemp replaces the X characters in it with
    // the name it chose.
    char path[] = "/tmp/nvlayout-seg-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, f.data(), f.size()), ssize_t(f.size()));
    close(fd);
    EXPECT_EQ(FwQz7DirWriteFile(0x01, path, 0, 0, 1), 0) << b.out;
    EXPECT_NE(b.out.find(std::string("Programming ") + path + "\r\n"), std::string::npos);
    EXPECT_TRUE(nvfix::FindEntry(b.nvram, 0x01, nullptr));
    // With the file gone, the same call must now fail on reading. That has to happen before the
    // NVRAM is written, which the emptied log confirms.
    unlink(path);
    b.ClearLog();
    EXPECT_EQ(FwQz7DirWriteFile(0x01, path, 0, 0, 1), RC_READ_IMAGE_FILE);
    EXPECT_NE(b.out.find("Failed to read file ("), std::string::npos);
    EXPECT_EQ(b.WriteCount(), 0u);
}

// For this CPU the entry gets a fixed load address and not the 0x8000 of the file, although the
// segment is still placed relative to 0x8000. The length is 0x80 bytes plus the 4-byte CRC, 0x21
// words, and the flag is 0x400000 where the other CPU has 0x800000.
TEST(DirectorySegmented, CpuBSelectionStoresItsOwnLoadAddress) {
    DirBench b(nvfix::Build(ImageDesc()), kManufII);
    std::vector<uint8_t> f = SegmentedFile(0x8000, {{0x8000, 0x80, 0x33}});
    ASSERT_EQ(FwQz7DirWriteBuffer(0x03, f.data(), uint32_t(f.size()), 1, 1, 1), 0);
    nvfix::Entry e;
    ASSERT_TRUE(nvfix::FindEntry(b.nvram, 0x03, &e));
    EXPECT_EQ(e.load, 0xC0034000u);
    EXPECT_EQ(e.word1, 0x03400021u);
}

TEST(DirectorySegmented, RefusesMalformedFilesWithoutWriting) {
    std::vector<uint8_t> good = SegmentedFile(0x10000, {{0x10000, 0x100, 0x11}});
    std::vector<uint8_t> swapped = good;
    std::reverse(swapped.begin(), swapped.begin() + 4); /* bytes 45 90 10 11 */
    // The second segment starts 0x100 below the start address. In unsigned arithmetic its place in
    // the image would wrap to a huge offset, so it has to be refused by comparing the addresses.
    std::vector<uint8_t> below = SegmentedFile(0x10000, {{0x10000, 0x100, 1}, {0xFF00, 0x40, 2}});
    std::vector<uint8_t> pastFile = good;
    pastFile[24] = 0x00;
    pastFile[25] = 0x02; /* text length 0x200, file holds 0x100 */
    // Four bytes at 0x0F000000 would stretch the image, fill included, over more than 200 MiB. The
    // limit therefore has to apply to the span of the segments and not to the bytes present in the
    // file.
    std::vector<uint8_t> huge = SegmentedFile(0x10000, {{0x10000, 0x40, 1}, {0x0F000000, 4, 2}});
    struct Row {
        const char* what;
        std::vector<uint8_t> file;
        const char* msg;
    } rows[] = {
        {"big-endian magic", swapped, "invalid file format!\r\n"},
        {"short file", std::vector<uint8_t>(good.begin(), good.begin() + 40),
         "invalid file format!\r\n"},
        {"segment below the start address", below, "invalid segment offset/length!\r\n"},
        {"segment past the end of the file", pastFile, "invalid segment offset/length!\r\n"},
        {"image larger than the limit", huge, "invalid segment offset/length!\r\n"},
    };
    for (const Row& r : rows) {
        DirBench b(nvfix::Build(ImageDesc()), kManufII);
        EXPECT_EQ(FwQz7DirWriteBuffer(0x01, r.file.data(), uint32_t(r.file.size()), 0, 1, 1),
                  RC_BAD_FILE_FORMAT)
            << r.what;
        EXPECT_NE(b.out.find(r.msg), std::string::npos) << r.what << ": " << b.out;
        EXPECT_EQ(b.WriteCount(), 0u) << r.what;
    }
}

/* ---- security co-processor areas ------------------------------------------------- */

TEST(DirectoryMarrow, WritesInPiecesAtTheFixedOffsetAndKeepsOneEntry) {
    ImageDesc d;
    d.nvramSize = 0x200000;
    DirBench b(nvfix::Build(d), kManufII);
    std::vector<uint8_t> pkg = Bytes(5000, 4);
    ASSERT_EQ(FwQz7MarrowDirWrite(0x8D, pkg.data(), 5000, 0, 0, 0), 0) << b.out;
    std::vector<NvCall> data;
    for (const NvCall& w : b.Writes())
        if (w.offset >= 0x101000)
            data.push_back(w);
    // The package goes out in pieces of at most 4096 bytes. 5000 bytes give one of 1024 words and
    // a rest of 904 bytes, or 226 words, written at 0x102000.
    ASSERT_EQ(data.size(), 2u);
    EXPECT_EQ(data[0].offset, 0x101000u);
    EXPECT_EQ(data[0].words, 1024u);
    EXPECT_EQ(data[1].offset, 0x102000u);
    EXPECT_EQ(data[1].words, 226u);
    nvfix::Entry e;
    ASSERT_TRUE(nvfix::FindEntry(b.nvram, 0x8D, &e));
    EXPECT_EQ(e.offset, 0x101000u);
    EXPECT_EQ(e.words, 1250u);
    EXPECT_TRUE(std::equal(pkg.begin(), pkg.end(), b.nvram.begin() + 0x101000));
    EXPECT_EQ(nvfix::Check(b.nvram, true), "");

    std::vector<uint8_t> mail = Bytes(4096, 5);
    // Writing the same type twice must replace its entry. The payload is exactly one piece, so one
    // data write is expected in both rounds.
    for (int round = 0; round < 2; round++) {
        b.ClearLog();
        ASSERT_EQ(FwQz7MarrowDirWrite(0x8C, mail.data(), 4096, 0, 0, 0), 0);
        size_t n = 0;
        for (const NvCall& w : b.Writes())
            n += w.offset >= 0x100000 && w.offset < 0x101000;
        EXPECT_EQ(n, 1u);
    }
    int count = 0;
    for (const nvfix::Entry& x : nvfix::Entries(b.nvram))
        count += x.type == 0x8C;
    EXPECT_EQ(count, 1);
    EXPECT_EQ(nvfix::Check(b.nvram, true), "");
}

TEST(DirectoryMarrow, RefusesAnAreaBeyondTheEndOfNvram) {
    /* a 128 KiB part would wrap the address onto the head */
    DirBench b(nvfix::Build(ImageDesc()), kManufII);
    std::vector<uint8_t> msg = Bytes(32, 1);
    // 0x100000 is eight times the 0x20000 bytes of this part, so a wrapped address would be 0.
    EXPECT_EQ(FwQz7MarrowDirWrite(0x8C, msg.data(), 32, 0, 0, 0), RC_NO_SPACE);
    EXPECT_EQ(b.WriteCount(), 0u);
}

/* ---- checksums -------------------------------------------------------------------- */

TEST(DirectoryChecksum, UpdateRewritesTheByteAndTheCrc) {
    ImageDesc d;
    d.images = {Img(0x00, 0x800)};
    d.breaks = nvfix::BREAK_DIR_CHECKSUM;
    DirBench b(nvfix::Build(d), kManufII);
    ASSERT_FALSE(nvfix::DirChecksumOk(b.nvram));
    ASSERT_EQ(FwQz7DirUpdateChecksum(), 0);
    EXPECT_TRUE(nvfix::DirChecksumOk(b.nvram));
    EXPECT_TRUE(nvfix::ManufCrcOk(b.nvram));

    /* an empty directory gets 0; bytes summing to 0x1FE get 0x02 */
    DirBench z(nvfix::Build(ImageDesc()), kManufII);
    // Constructing z has made it the target of the engine, so the calls from here on change z
    // although b still exists.
    ASSERT_EQ(FwQz7DirUpdateChecksum(), 0);
    EXPECT_EQ(z.nvram[0x75], 0);
    // The directory is cleared from 0x14 to 0x73, and the two bytes set next belong to the load
    // address of slot 1, so its type stays 0. The sum is 0x1FE, whose low byte 0xFE needs 0x02 to
    // reach zero modulo 256.
    std::fill(z.nvram.begin() + 0x14, z.nvram.begin() + 0x74, 0);
    z.nvram[0x20] = 0xFF;
    z.nvram[0x21] = 0xFF;
    ASSERT_EQ(FwQz7DirUpdateChecksum(), 0);
    EXPECT_EQ(z.nvram[0x75], 0x02);
    // The checksum byte lies inside the area protected by this CRC, so changing the one means
    // renewing the other.
    EXPECT_TRUE(nvfix::ManufCrcOk(z.nvram));
}

TEST(DirectoryChecksum, VerifyAgainstTheCachedByteWithRepair) {
    ImageDesc d;
    d.images = {Img(0x00, 0x800)};
    d.breaks = nvfix::BREAK_DIR_CHECKSUM;
    DirBench b(nvfix::Build(d), kManufII);
    EXPECT_EQ(FwQz7DirVerifyChecksum("Directory", 0x14, 96, 0), RC_NVRAM_CHECKSUM);
    // The range is printed inclusively: 0x14 + 96 - 1 = 0x73.
    EXPECT_NE(b.out.find("Directory        00000014-00000073 "), std::string::npos);
    EXPECT_NE(b.out.find("Failed\r\n"), std::string::npos);
    // Repair is requested in this call, but the question is answered with no. The mismatch must
    // then still be reported and nothing may be written.
    b.yesNoAnswer = 'N';
    EXPECT_EQ(FwQz7DirVerifyChecksum("Directory", 0x14, 96, 1), RC_NVRAM_CHECKSUM);
    EXPECT_EQ(b.WriteCount(), 0u);
    b.yesNoAnswer = 'Y';
    b.ClearLog();
    EXPECT_EQ(FwQz7DirVerifyChecksum("Directory", 0x14, 96, 1), 0);
    EXPECT_NE(b.out.find(" -- Corrected\n"), std::string::npos);
    EXPECT_TRUE(nvfix::DirChecksumOk(b.nvram));
    EXPECT_TRUE(nvfix::ManufCrcOk(b.nvram));
    EXPECT_EQ(b.nic[0].updated, 1u);

    /* a stored 0 passes whatever the directory holds */
    b.nic[0].eepromInfo.manufact.dirChecksum = 0;
    EXPECT_EQ(FwQz7DirVerifyChecksum("Directory", 0x14, 96, 0), 0);
}

TEST(DirectoryChecksum, VerifyAnImageInMemory) {
    ImageDesc d;
    d.images = {Img(0x00, 0x800)};
    std::vector<uint8_t> good = nvfix::Build(d);
    d.breaks = nvfix::BREAK_DIR_CHECKSUM;
    std::vector<uint8_t> bad = nvfix::Build(d);
    DirBench b(good, kManufII);
    EXPECT_EQ(FwQz7DirVerifyImageChecksum("Directory", 0x14, 96, good.data(), 0), 0);
    // In memory a mismatch gives 21, unlike the RC_NVRAM_CHECKSUM of the check on the device. With
    // 1 as the last argument the same image gives 0.
    EXPECT_EQ(FwQz7DirVerifyImageChecksum("Directory", 0x14, 96, bad.data(), 0), 21);
    EXPECT_EQ(FwQz7DirVerifyImageChecksum("Directory", 0x14, 96, bad.data(), 1), 0);
    // The sum is 0 only if the log is empty too, so this check may not even read the NVRAM.
    EXPECT_EQ(b.WriteCount() + b.log.size(), 0u);
}

/* ---- the quit flag ------------------------------------------------------------------ */

TEST(DirectoryQuit, EveryWriterStopsBeforeItsFirstWrite) {
    ImageDesc d;
    d.nvramSize = 0x200000;
    d.images = {Img(0x00, 0x800), Img(0x88, 0x200)};
    // Each operation needs something to write, or it would pass without testing anything. Broken
    // checksums give both update calls work, since a correct extended CRC is not rewritten, the
    // two images are there to be erased, and 2 MiB make room for the co-processor area.
    d.breaks = nvfix::BREAK_EXTDIR_CRC | nvfix::BREAK_DIR_CHECKSUM;
    std::vector<uint8_t> img = nvfix::Build(d);
    std::vector<uint8_t> data = Bytes(0x100, 1);
    std::vector<uint8_t> seg = SegmentedFile(0x10000, {{0x10000, 0x100, 0x11}});
    struct Row {
        const char* what;
        // The rows hold plain function pointers, so the lambdas cannot capture anything and get
        // both payloads as parameters.
        int (*op)(const std::vector<uint8_t>&, const std::vector<uint8_t>&);
    } rows[] = {
        {"write", [](auto& p, auto&) { return FwQz7DirWrite(0x07, p.data(), 0x100, 0, 0, 0, 1); }},
        {"write extended",
         [](auto& p, auto&) { return FwQz7DirWrite(0x89, p.data(), 0x100, 0, 0, 0, 1); }},
        {"erase", [](auto&, auto&) { return FwQz7DirErase(0x00, 0); }},
        {"erase extended", [](auto&, auto&) { return FwQz7DirErase(0x88, 0); }},
        {"erase index", [](auto&, auto&) { return FwQz7DirEraseExtIndex(0x80); }},
        {"checksum", [](auto&, auto&) { return FwQz7DirUpdateChecksum(); }},
        {"extended CRC", [](auto&, auto&) { return FwQz7DirExtUpdateChecksum(); }},
        {"co-processor",
         [](auto& p, auto&) { return FwQz7MarrowDirWrite(0x8C, p.data(), 32, 0, 0, 0); }},
        {"segmented",
         [](auto&, auto& s) {
             return FwQz7DirWriteBuffer(0x01, s.data(), uint32_t(s.size()), 0, 0, 1);
         }},
    };
    for (const Row& r : rows) {
        DirBench b(img, kManufII);
        b.SetQuit(true);
        EXPECT_EQ(r.op(data, seg), RC_CLOSE_EVENT) << r.what;
        EXPECT_EQ(b.WriteCount(), 0u) << r.what;
    }
    /* without an extended directory the writer would create one first */
    ImageDesc plain;
    DirBench b(nvfix::Build(plain), kManufII);
    b.SetQuit(true);
    EXPECT_EQ(FwQz7DirWrite(0x89, data.data(), 0x100, 0, 0, 0, 1), RC_CLOSE_EVENT);
    EXPECT_EQ(b.WriteCount(), 0u);
}

/* ---- free space ------------------------------------------------------------------------ */

TEST(DirectoryFreeSpace, CountsGapsAndTheImagesBeingReplaced) {
    DirBench e(nvfix::Build(ImageDesc()), kManufII);
    // 0x19 is a type none of these images has, so passing it three times means that nothing is
    // being replaced. What remains is everything behind the boot code.
    EXPECT_EQ(eprom_free_space(0x19, 0x19, 0x19), int(0x20000 - 0x28C - 0x800));

    ImageDesc d;
    d.images = {Img(0x0D, 0x4000, 0x2000), Img(0x08, 0x1000, 0x1F000), Img(0x88, 0x200)};
    std::vector<uint8_t> img = nvfix::Build(d);
    DirBench b(img, kManufII);
    // The result is the sum of all gaps, not the largest one. The extended block counts as used
    // with its 196 bytes.
    int gaps = 0x20000 - 0xA8C - 0x4000 - 0x1000 - 196 - 0x200;
    EXPECT_EQ(eprom_free_space(0x19, 0x19, 0x19), gaps);
    EXPECT_EQ(eprom_free_space(0x0D, 0x19, 0x19), gaps + 0x4000);
    // The types named are about to be replaced, so their space is added: 0x4000 and 0x200. The
    // types may come from either directory.
    EXPECT_EQ(eprom_free_space(0x88, 0x0D, 0x19), gaps + 0x4200);
    // With an unknown size the answer has to be 0 and not a negative number from subtracting the
    // used space.
    b.nic[0].nvramSize = 0;
    EXPECT_EQ(eprom_free_space(0x19, 0x19, 0x19), 0);
}

TEST(DirectoryFreeSpace, ARegionReachingPastThePositionIsNotSeenThere) {
    /* the position after the boot code lies inside an image that started
     * before it: from there to the next start counts as a gap */
    DirWorkDir dir;
    memset(dir, 0, sizeof(dir));
    // A length of 0x100 words puts this image at 0x800 to 0xBFF, around the end of the boot code
    // at 0xA8C.
    dir[0] = DirEntryToNvram(0, DirEntryCompose(0x00, 0x100, 0, 0), 0x800);
    DirBench b(nvfix::Build(ImageDesc()), kManufII);
    uint32_t next = 0;
    // getBlock recognises a region by its start. 0x900 is inside the image but not its start, so
    // the answer is -1 for a gap, and next becomes the end of the NVRAM as no region begins later.
    EXPECT_EQ(getBlock(dir, 0x900, &next, 0x28C, 0x800, false), -1);
    EXPECT_EQ(next, 0x20000u);
    // Exactly at the start the type is returned, and next is the end of the image, 0x800 + 0x400.
    // Walking from next to next in this way covers the NVRAM region by region.
    EXPECT_EQ(getBlock(dir, 0x800, &next, 0x28C, 0x800, false), 0x00);
    EXPECT_EQ(next, 0xC00u);
    // The boot code has no directory entry, so it is reported by the separate value -2.
    EXPECT_EQ(getBlock(dir, 0x28C, &next, 0x28C, 0x800, false), -2);
    // The boot code follows the same rule: 0x300 lies within 0x28C to 0x38B, yet it is taken as a
    // gap that reaches to the next start at 0x800.
    EXPECT_EQ(getBlock(dir, 0x300, &next, 0x28C, 0x100, false), -1);
    EXPECT_EQ(next, 0x800u);
}
