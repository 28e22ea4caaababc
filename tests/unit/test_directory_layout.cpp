/* The NVRAM image records, the entry codec, the type names, lookup in an
 * image in memory, and the fixture builder's own checkers. */
#include <gtest/gtest.h>

#include "Directory.h"
#include "fixtures/NvramImageBuilder.h"

using nvfix::ImageDesc;
using nvfix::ImageItem;

namespace {

// Checks how NVRAM directory entries are packed, named and looked up, working on images in memory
// without a controller. The shared description here gives nvfix::Build two low types and two from
// 0x80 up, and the latter land in the extended directory, which makes a lookup follow the 0x10
// entry of the primary one. Lookup results are compared with those of the fixture's own FindEntry,
// so the builder tests also show that this yardstick notices damage. The range tests then shorten
// or patch a built image and expect 30, the result for an entry not found.
ImageDesc TwoDirectoryDesc() {
    ImageDesc d;
    for (auto [type, length] :
         {std::pair<uint8_t, uint32_t>{0x00, 0x1000}, {0x04, 0x200}, {0x88, 0x400}, {0x8E, 132}}) {
        ImageItem s;
        s.type = type;
        s.length = length;
        s.load = type == 0x00 ? 0x10000 : 0;
        d.images.push_back(s);
    }
    return d;
}

} // namespace

TEST(NvramLayout, EntryCodecKeepsTypeFlagsAndLength) {
    // The type takes the top byte and the length in words the low 22 bits. When the last argument
    // is 1, the third picks the flag: 0 gives bit 23 (0x800000), 1 gives bit 22 (0x400000). An
    // oversized length wraps: 0x3FFFFF + 2 is 0x400001, and the mask leaves 1.
    uint32_t w = DirEntryCompose(0x02, 0x91, 0, 1);
    EXPECT_EQ(w, 0x02800091u);
    EXPECT_EQ(DirEntryCompose(0x03, 0x10, 1, 1), 0x03400010u);
    EXPECT_EQ(DirEntryCompose(0x14, 0x3FFFFF + 2, 1, 0), 0x14000001u); /* length masked */
    EXPECT_EQ(DirEntryType(w), 0x02u);
    // The length is stored in words, so 0x91 * 4 = 0x244 bytes.
    EXPECT_EQ(DirEntryBytes(w), 0x244u);
    /* a type byte without length is an empty slot */
    EXPECT_FALSE(DirEntryPresent(0x0D000000u | DIR_CPUA_FLAG));
    // The NVRAM form is big-endian whatever the host, hence the check on single bytes: type at
    // byte 4, low length byte at 7, offset in the last word.
    _KV_FW_MEDIA_CODE_OFFSET_REGION nv = DirEntryToNvram(0x10000, w, 0x28C);
    const uint8_t* b = reinterpret_cast<const uint8_t*>(&nv);
    EXPECT_EQ(b[4], 0x02);
    EXPECT_EQ(b[7], 0x91);
    EXPECT_EQ(b[10], 0x02);
    EXPECT_EQ(b[11], 0x8C);
    _KV_FW_MEDIA_CODE_OFFSET_REGION h = DirEntryToHost(nv);
    EXPECT_EQ(h.loadAddr, 0x10000u);
    EXPECT_EQ(h.typeLength, w);
    EXPECT_EQ(h.offset, 0x28Cu);
}

TEST(NvramLayout, FixedAreasAreTheTpmAndCoprocessorTypes) {
    // Going through the whole byte range catches an extra fixed type as well as a missing one.
    for (uint32_t t = 0; t < 0x100; t++)
        EXPECT_EQ(CodeImageIsFixed(t), t == 0x08 || t == 0x8C || t == 0x8D) << t;
}

TEST(NvramLayout, DisplayNames) {
    struct {
        uint8_t type;
        const char* name;
        const char* apeName;
    } rows[] = {
        {0x00, "PXE", "PXE"},
        {0x0D, "APE Firmware[*]", "APE Firmware"},
        {0x13, "APE Patch Seq0", "APE Workaround"},
        {0x18, "APE Firmware[ ]", "APE Firmware[ ]"},
        {0x19, "Unknown entry", "Unknown entry"},
        {0x7F, "Unknown entry", "Unknown entry"},
        {0x80, "APE Audit Log", "APE Audit Log"},
        {0x84, "APE WORKAROUND4", "APE Patch Seq4"},
        {0x8C, "Mail Box", "Mailbox"},
        {0x8E, "Anti-Rollback", "Anti-Rollback"},
        {0x8F, "Unknown entry", "Unknown entry"},
        {0xFF, "Unknown entry", "Unknown entry"},
    };
    // The two functions differ on 0x0D, 0x13, 0x84 and 0x8C, so one cannot stand in for the other.
    for (const auto& r : rows) {
        EXPECT_STREQ(UtilCodeImageStr(r.type), r.name) << int(r.type);
        EXPECT_STREQ(util_code_image_str(r.type), r.apeName) << int(r.type);
    }
}

TEST(NvramLayout, DeleteKeysNameEachTypeOnce) {
    int n = 0;
    // The table ends at a null key. Each entry is compared with those after it, so a pair is
    // tested once; adding a key means raising the 29 below.
    for (const CodeImageKey* k = g_codeImageKeys; k->key != nullptr; k++, n++)
        for (const CodeImageKey* o = k + 1; o->key != nullptr; o++)
            EXPECT_NE(k->type, o->type);
    EXPECT_EQ(n, 29);
}

TEST(NvramImageBuilder, BuildsConsistentImagesAndFlagsEachBreak) {
    ImageDesc d = TwoDirectoryDesc();
    std::vector<uint8_t> img = nvfix::Build(d);
    ASSERT_EQ(nvfix::Check(img, true), "");
    nvfix::Entry ext;
    ASSERT_TRUE(nvfix::FindEntry(img, 0x10, &ext));
    // 0x31 words are 196 bytes, the size of the extended directory block.
    EXPECT_EQ(ext.word1, 0x10000031u);
    EXPECT_EQ(nvfix::Be32(img, 0x0C), 0x28Cu);
    for (const nvfix::Entry& e : nvfix::Entries(img)) {
        // The extended block is left out here; ExtDirCrcOk covers it in the table below.
        if (e.type != 0x10) {
            EXPECT_TRUE(nvfix::ImageCrcOk(img, e)) << e.index;
        }
    }

    struct {
        uint32_t brk;
        bool (*ok)(const std::vector<uint8_t>&);
    } rows[] = {
        {nvfix::BREAK_HEADER_CRC, nvfix::HeaderCrcOk},
        {nvfix::BREAK_MAGIC, nvfix::HeaderCrcOk},
        {nvfix::BREAK_DIR_CHECKSUM, nvfix::DirChecksumOk},
        {nvfix::BREAK_MANUF_CRC, nvfix::ManufCrcOk},
        {nvfix::BREAK_MANUF2_CRC, nvfix::Manuf2CrcOk},
        {nvfix::BREAK_EXTDIR_CRC, nvfix::ExtDirCrcOk},
    };
    for (const auto& r : rows) {
        // A fresh copy for each row keeps one break from hiding behind another.
        ImageDesc b = d;
        b.breaks = r.brk;
        std::vector<uint8_t> bad = nvfix::Build(b);
        EXPECT_FALSE(r.ok(bad)) << r.brk;
        EXPECT_NE(nvfix::Check(bad, true), "") << r.brk;
    }
    /* the directory break leaves the manufacturing CRC right */
    d.breaks = nvfix::BREAK_DIR_CHECKSUM;
    EXPECT_TRUE(nvfix::ManufCrcOk(nvfix::Build(d)));
}

TEST(NvramImageBuilder, PhysicalBootOffsetOn264BytePageFlash) {
    ImageDesc d;
    d.atFlash264 = true;
    std::vector<uint8_t> img = nvfix::Build(d);
    // The linear offset 0x28C is 652 = 2 * 264 + 124, that is byte 124 of page 2; physical pages
    // are 512 bytes apart, which gives 1024 + 124 = 0x47C.
    EXPECT_EQ(nvfix::Be32(img, 0x0C), 0x47Cu); /* page 2 x 512 + 124 */
    EXPECT_EQ(nvfix::Check(img, true, true), "");
}

TEST(DirectoryInImage, FindsPrimaryAndExtendedEntries) {
    std::vector<uint8_t> img = nvfix::Build(TwoDirectoryDesc());
    _KV_FW_MEDIA_CODE_OFFSET_REGION e;
    int index = -1;
    ASSERT_EQ(util_findDirEntryInfoInImage(img.data(), uint32_t(img.size()), 0x04, &e, &index), 0);
    nvfix::Entry want;
    ASSERT_TRUE(nvfix::FindEntry(img, 0x04, &want));
    EXPECT_EQ(index, want.index);
    EXPECT_EQ(e.offset, want.offset);
    EXPECT_EQ(e.typeLength, want.word1);

    ASSERT_EQ(util_findDirEntryInfoInImage(img.data(), uint32_t(img.size()), 0x8E, &e, &index), 0);
    ASSERT_TRUE(nvfix::FindEntry(img, 0x8E, &want));
    // Extended slots are numbered from 0x80, so 0x81 is the second one, behind 0x88.
    EXPECT_EQ(index, 0x81);
    EXPECT_EQ(e.offset, want.offset);
    EXPECT_EQ(util_findDirEntryInfoInImage(img.data(), uint32_t(img.size()), 0x8C, &e, &index), 30);
    EXPECT_EQ(util_findDirEntryInfoInImage(img.data(), uint32_t(img.size()), 0x09, &e, &index), 30);
}

TEST(DirectoryInImage, ReadsOnlyInsideTheImage) {
    std::vector<uint8_t> img = nvfix::Build(TwoDirectoryDesc());
    nvfix::Entry ext;
    ASSERT_TRUE(nvfix::FindEntry(img, 0x10, &ext));
    _KV_FW_MEDIA_CODE_OFFSET_REGION e;
    int index;
    /* the image cut just before the end of the extended block */
    uint32_t cut = ext.offset + 191;
    EXPECT_EQ(util_findDirEntryInfoInImage(img.data(), cut, 0x8E, &e, &index), 30);
    // The primary slots run from 0x14 up to 0x74, or 116, so 100 bytes cut the directory short and
    // even an entry lying before the cut is not reported.
    EXPECT_EQ(util_findDirEntryInfoInImage(img.data(), 100, 0x00, &e, &index), 30);

    /* an extended block that points past the image, and one of length 0 */
    std::vector<uint8_t> copy(img.begin(), img.begin() + 0x4000);
    uint32_t at = 0x14 + 12 * uint32_t(ext.index);
    // This is the top byte of the entry's big-endian offset, which moves the block to 0x7F000000
    // or above.
    copy[at + 8] = 0x7F;
    EXPECT_EQ(util_findDirEntryInfoInImage(copy.data(), uint32_t(copy.size()), 0x88, &e, &index),
              30);
    copy = img;
    // Clears flags and length but keeps the type byte at at + 4; the full image is restored first
    // so that the length is the sole defect.
    copy[at + 5] = copy[at + 6] = copy[at + 7] = 0;
    EXPECT_EQ(util_findDirEntryInfoInImage(copy.data(), uint32_t(copy.size()), 0x88, &e, &index),
              30);
}

TEST(DirectoryInImage, EmptySlotWithTypeByteIsNotFound) {
    ImageDesc d;
    ImageItem s;
    s.type = 0x07;
    s.length = 0x40;
    s.emptyEntry = true;
    d.images = {s};
    std::vector<uint8_t> img = nvfix::Build(d);
    _KV_FW_MEDIA_CODE_OFFSET_REGION e;
    int index;
    EXPECT_EQ(util_findDirEntryInfoInImage(img.data(), uint32_t(img.size()), 0x07, &e, &index), 30);
}
