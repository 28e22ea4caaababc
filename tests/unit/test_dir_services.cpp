/*
 * Tests the services that work through the NVRAM directory: switching management firmware, keeping
 * blocks across a restore, replacing the user block, and probing firmware and option ROM images.
 * Each test builds an image from a list of items and hands it to a DirBench, which installs itself
 * as the controller the services reach through global state. The bench must therefore exist before
 * a service is called, and the one built last is the one in use. Results are judged by return
 * code, console text and the bench's NVRAM bytes.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "DirView.h"
#include "fixtures/NvramImageBuilder.h"
#include "test_directory_bench.h"

namespace {

nvfix::ImageItem Item(uint8_t type, uint32_t length, uint32_t load = 0, uint8_t seed = 0) {
    // Fields not set here keep the defaults of ImageItem; tests that need others change the
    // returned item.
    nvfix::ImageItem i;
    i.type = type;
    i.length = length;
    i.load = load;
    i.seed = seed;
    return i;
}

// Items take directory slots in list order, which the TypeAt checks rely on.
std::vector<uint8_t> Image(std::vector<nvfix::ImageItem> items) {
    nvfix::ImageDesc d;
    d.images = std::move(items);
    return nvfix::Build(d);
}

// Directory entries are 12 bytes long from 0x14, with the type in the top byte of the second word.
// For slot 1 that word is at 0x14 + 12 + 4 = 0x24.
uint8_t TypeAt(const std::vector<uint8_t>& img, int slot) {
    return uint8_t(nvfix::Be32(img, 0x14 + 12 * slot + 4) >> 24);
}

} // namespace

// Active images have type 0x0D and inactive ones 0x18. A toggle exchanges the two on all three
// entries, so both parts of the active pair change together.
TEST(ActiveMgmtFirmware, ToggleSwapsEveryTypeByte) {
    std::vector<uint8_t> img =
        Image({Item(0x0D, 0x100, 7), Item(0x0D, 0x100, 6, 1), Item(0x18, 0x100, 13)});
    DirBench b(img, "Drevan");
    EXPECT_EQ(util_set_active_mgmt_fw(SET_MGMT_FW_TOGGLE), 0) << b.out;
    EXPECT_EQ(TypeAt(b.nvram, 0), 0x18);
    EXPECT_EQ(TypeAt(b.nvram, 1), 0x18);
    EXPECT_EQ(TypeAt(b.nvram, 2), 0x0D);
    // Check returns a description of the problem, so empty text means the image is consistent.
    EXPECT_EQ(nvfix::Check(b.nvram, true), "");
    // Entry numbers in messages count from 0: entry 2 is the third item, the one that went from
    // 0x18 to 0x0D.
    EXPECT_NE(b.out.find(" Activate dir entry 2\n"), std::string::npos);
}

TEST(ActiveMgmtFirmware, ChoosingByKind) {
    {
        /* option 2 wants NC-SI; the inactive image is DASH */
        std::vector<uint8_t> img = Image({Item(0x0D, 0x100, 7), Item(0x18, 0x100, 6)});
        DirBench b(img, "Drevan");
        // Asking for a kind that the inactive image does not have is a success that changes
        // nothing, so the next call starts from the same bytes.
        EXPECT_EQ(util_set_active_mgmt_fw(SET_MGMT_FW_NCSI), 0);
        EXPECT_NE(b.out.find(" No NVRAM change is made.\n"), std::string::npos);
        EXPECT_EQ(b.nvram, img);
        EXPECT_EQ(util_set_active_mgmt_fw(SET_MGMT_FW_DASH_SMASH), 0);
        EXPECT_EQ(TypeAt(b.nvram, 0), 0x18);
        EXPECT_EQ(TypeAt(b.nvram, 1), 0x0D);
        EXPECT_EQ(nvfix::Check(b.nvram, true), "");
    }
    {
        // With a single image there is nothing to switch to: both requests return 105 and leave
        // the NVRAM as it was.
        std::vector<uint8_t> img = Image({Item(0x0D, 0x100, 7)});
        DirBench b(img, "Drevan");
        EXPECT_EQ(util_set_active_mgmt_fw(SET_MGMT_FW_TOGGLE), 105);
        EXPECT_EQ(util_set_active_mgmt_fw(SET_MGMT_FW_NCSI), 105);
        EXPECT_EQ(b.nvram, img);
    }
}

TEST(ActiveMgmtFirmware, AFailedWriteIsAFailure) {
    std::vector<uint8_t> img = Image({Item(0x0D, 0x100, 7), Item(0x18, 0x100, 13)});
    for (int failing : {1, 2}) { /* the directory, then its checksum */
        // A new bench for each round resets the write counter, so the fault number counts from the
        // first write of this call.
        DirBench b(img, "Drevan");
        b.failWriteCall = failing;
        EXPECT_EQ(util_set_active_mgmt_fw(SET_MGMT_FW_TOGGLE), 18) << failing;
        EXPECT_EQ(b.nic[0].updateFailed, 1u) << failing;
        // State 0 marks the cached head as not filled, so stale directory data is not taken for
        // valid after a write that may have been partial.
        EXPECT_EQ(b.nic[0].eepromInfoState, 0u) << "the cached head is dropped";
    }
}

// The blocks are copied from NVRAM into the image buffer in memory, so the restored image carries
// the device's own data. No NVRAM write takes place.
TEST(RestorePreservation, IscsiConfigurationAndUserBlock) {
    std::vector<uint8_t> nv = Image({Item(0x05, 0x100, 0, 1), Item(0x07, 0x80, 0, 2)});
    std::vector<uint8_t> file = Image({Item(0x05, 0x100, 0, 9), Item(0x07, 0x80, 0, 8)});
    DirBench b(nv, "Drevan");
    std::vector<uint8_t> image = file;
    ASSERT_EQ(util_preserveIscsiCfgData(image.data(), (uint32_t)image.size()), 0) << b.out;
    ASSERT_EQ(util_preserveUserBlock(image.data(), (uint32_t)image.size()), 0) << b.out;
    nvfix::Entry a, c;
    for (uint8_t type : {0x05, 0x07}) {
        // The entry is looked up in both images because its offset need not be the same in them;
        // only the contents have to match.
        ASSERT_TRUE(nvfix::FindEntry(nv, type, &a));
        ASSERT_TRUE(nvfix::FindEntry(image, type, &c));
        EXPECT_TRUE(std::equal(nv.begin() + a.offset, nv.begin() + a.offset + a.bytes(),
                               image.begin() + c.offset))
            << int(type);
    }
    EXPECT_EQ(b.WriteCount(), 0u);
}

TEST(RestorePreservation, MismatchesAreRefusedBeforeAnyCopy) {
    std::vector<uint8_t> nv = Image({Item(0x05, 0x100), Item(0x07, 0x80)});
    DirBench b(nv, "Drevan");
    /* the image's configuration block is twice as long */
    std::vector<uint8_t> longer = Image({Item(0x05, 0x200), Item(0x07, 0x80)});
    std::vector<uint8_t> copy = longer;
    EXPECT_EQ(util_preserveIscsiCfgData(copy.data(), (uint32_t)copy.size()), 26);
    EXPECT_NE(b.out.find("Could not find ISCSI_BOOT_CFG_DATA in the image file\n"),
              std::string::npos);
    // The refusal comes before any byte of the image buffer is changed.
    EXPECT_EQ(copy, longer);
    /* an image whose entry runs past the end of the file */
    std::vector<uint8_t> same = Image({Item(0x05, 0x100), Item(0x07, 0x80)});
    nvfix::Entry e;
    ASSERT_TRUE(nvfix::FindEntry(same, 0x07, &e));
    // The cut leaves 0x40 of the block's 0x80 bytes, so the entry is listed but its data is
    // incomplete.
    std::vector<uint8_t> cut(same.begin(), same.begin() + e.offset + 0x40);
    b.out.clear();
    EXPECT_EQ(util_preserveUserBlock(cut.data(), (uint32_t)cut.size()), 26);
    EXPECT_NE(b.out.find("Could not find USER_BLOCK in the image file\n"), std::string::npos);
    /* none in NVRAM: nothing to keep */
    DirBench none(Image({Item(0x09, 0x100)}), "Drevan");
    // From here the calls see the second bench, whose NVRAM has no user block. That is a success
    // with the image left alone, not an error.
    std::vector<uint8_t> img2 = same;
    EXPECT_EQ(util_preserveUserBlock(img2.data(), (uint32_t)img2.size()), 0);
    EXPECT_EQ(img2, same);
}

TEST(UserBlock, ReplacesTheOldBlock) {
    std::vector<uint8_t> nv = Image({Item(0x07, 0x80), Item(0x09, 0x100)});
    DirBench b(nv, "Drevan");
    std::vector<uint8_t> data(0x40, 0xA7);
    ASSERT_EQ(program_user_block(data.data(), (uint32_t)data.size()), 0) << b.out;
    nvfix::Entry e;
    ASSERT_TRUE(nvfix::FindEntry(b.nvram, 0x07, &e));
    // The entry takes the new length, 0x40 in place of 0x80, rather than keeping the old space.
    EXPECT_EQ(e.bytes(), 0x40u);
    EXPECT_TRUE(std::equal(data.begin(), data.end(), b.nvram.begin() + e.offset));
    EXPECT_EQ(nvfix::Check(b.nvram, true), "");
}

// util_hasAPEFW has three results: 1 with the signature, 0 for an entry without it, -1 for no
// entry. util_hasAPEFW1 reduces this to yes or no, turning -1 into 0.
TEST(ImagePresence, ManagementFirmwareBySignature) {
    std::vector<uint8_t> img = Image({Item(0x0D, 0x100, 7)});
    nvfix::Entry e;
    ASSERT_TRUE(nvfix::FindEntry(img, 0x0D, &e));
    {
        DirBench b(img, "Drevan");
        EXPECT_EQ(util_hasAPEFW(), 0);
    }
    /* the file's little-endian signature 0x1A584D51, word-swapped into NVRAM */
    img[e.offset] = 0x1A;
    img[e.offset + 1] = 0x58;
    img[e.offset + 2] = 0x4D;
    img[e.offset + 3] = 0x51;
    {
        DirBench b(img, "Drevan");
        EXPECT_EQ(util_hasAPEFW(), 1);
        EXPECT_EQ(util_hasAPEFW1(), 1);
    }
    DirBench none(Image({Item(0x09, 0x100)}), "Drevan");
    EXPECT_EQ(util_hasAPEFW(), -1);
    EXPECT_EQ(util_hasAPEFW1(), 0);
}

TEST(OptionRomChain, CodeTypeOfTheLastImage) {
    /* two chained images: x86 (type 0), then EFI (type 3) marked last */
    std::vector<uint8_t> rom(0x400, 0);
    // Each image is 0x200 bytes: its header points to the PCIR structure at 0x40, where 0x10 holds
    // the length in 512-byte units, 0x14 the code type and 0x15 the last-image flag in its top
    // bit.
    for (int i = 0; i < 2; i++) {
        size_t at = 0x200 * i;
        rom[at] = 0x55;
        rom[at + 1] = 0xAA;
        rom[at + 0x18] = 0x40;
        memcpy(&rom[at + 0x40], "PCIR", 4);
        rom[at + 0x40 + 0x10] = 1;
        rom[at + 0x40 + 0x14] = i == 0 ? 0 : 3;
        rom[at + 0x40 + 0x15] = i == 0 ? 0 : 0x80;
    }
    nvfix::ImageItem pxe = Item(0x00, 0x800);
    pxe.data = rom;
    std::vector<uint8_t> img = Image({pxe});
    DirBench b(img, "Drevan");
    b.nic[0].adapter.driverPresent = 1;
    snprintf(b.nic[0].adapter.driverName, sizeof(b.nic[0].adapter.driverName), "nqd5");
    // Preset to a value neither image uses, so that 3 can only come from the call.
    uint8_t type = 0xFF;
    EXPECT_EQ(GetPCIObrCodeType(&type), 0) << b.out;
    EXPECT_EQ(type, 3);

    /* a chain whose next image would start past the entry ends there */
    rom[0x200 + 0x40 + 0x15] = 0;
    pxe.data = rom;
    // With the last-image flag cleared, the next image would start at 0x200 + 0x200 = 0x400,
    // exactly the end of this entry. The walk has to stop there and keep type 3.
    pxe.length = 0x400;
    pxe.crcTrailer = false;
    DirBench c(Image({pxe}), "Drevan");
    c.nic[0].adapter.driverPresent = 1;
    snprintf(c.nic[0].adapter.driverName, sizeof(c.nic[0].adapter.driverName), "nqd5");
    type = 0xFF;
    EXPECT_EQ(GetPCIObrCodeType(&type), 0) << c.out;
    EXPECT_EQ(type, 3);
}
