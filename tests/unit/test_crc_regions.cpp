#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "EECfg.h"
#include "Eeprom.h"
#include "fixtures/NvramImageBuilder.h"
#include "test_directory_bench.h"
#include "test_signer.h"

TEST(BootCodeSignature, VerifiesWithTheKeyInUseAndRefusesTheRest) {
    Signer s;
    SetBootCodeSignatureKey(s.publicPem.c_str());
    std::vector<uint8_t> image = s.Sign(std::vector<uint8_t>(1000, 0x3C));
    EXPECT_EQ(check_rsa_signature(image.data(), (uint32_t)image.size()), 0);
    std::vector<uint8_t> flipped = image;
    flipped[1000 + 17] ^= 0x01;
    EXPECT_EQ(check_rsa_signature(flipped.data(), (uint32_t)flipped.size()), 1);
    std::vector<uint8_t> empty = s.Sign({}); /* 260 bytes: an empty signed part */
    EXPECT_EQ(check_rsa_signature(empty.data(), (uint32_t)empty.size()), 0);
    EXPECT_EQ(check_rsa_signature(empty.data(), 259), 1);
    EXPECT_EQ(check_rsa_signature(empty.data(), 0), 1);
    SetBootCodeSignatureKey(nullptr);
    EXPECT_EQ(check_rsa_signature(image.data(), (uint32_t)image.size()), 1) << "built-in key";
}

TEST(RegionChecksInMemory, ImageRowsStayInsideTheImage) {
    nvfix::ImageDesc d;
    nvfix::ImageItem iscsi;
    iscsi.type = 0x09;
    iscsi.length = 0x200;
    nvfix::ImageItem user;
    user.type = 0x07;
    user.length = 0x100;
    user.crcTrailer = false;
    d.images = {iscsi, user};
    std::vector<uint8_t> img = nvfix::Build(d);
    DirBench b(img, "Drevan");
    EXPECT_EQ(EpromChksumInMem(img.data(), (int)img.size()), 1) << b.out;
    EXPECT_NE(b.out.find("iSCSI Boot "), std::string::npos);
    EXPECT_NE(b.out.find("-------- -------- N/A\n"), std::string::npos) << b.out;

    /* cut the image inside the user block: its row fails although it is
     * not verified, and nothing past the cut is read (heap copy) */
    nvfix::Entry e;
    ASSERT_TRUE(nvfix::FindEntry(img, 0x07, &e));
    uint32_t cut = e.offset + 8;
    uint8_t* shortImage = new uint8_t[cut];
    memcpy(shortImage, img.data(), cut);
    b.out.clear();
    EXPECT_EQ(EpromChksumInMem(shortImage, (int)cut), 0);
    size_t row = b.out.find("UserBlock ");
    ASSERT_NE(row, std::string::npos) << b.out;
    EXPECT_EQ(b.out.substr(b.out.find('\n', row) - 7, 7), "Failed\r") << b.out;

    /* an image too short for its head fails at once */
    b.out.clear();
    EXPECT_EQ(EpromChksumInMem(shortImage, 64), 0);
    delete[] shortImage;

    /* a broken trailer fails the row and the walk */
    std::vector<uint8_t> bad = img;
    ASSERT_TRUE(nvfix::FindEntry(bad, 0x09, &e));
    bad[e.offset + 5] ^= 0xFF;
    b.out.clear();
    EXPECT_EQ(EpromChksumInMem(bad.data(), (int)bad.size()), 0);
    EXPECT_NE(b.out.find("Failed\r\n"), std::string::npos);
}

namespace {

void PutBe(std::vector<uint8_t>& v, size_t at, uint32_t x) {
    for (int i = 0; i < 4; i++)
        v[at + i] = uint8_t(x >> (24 - 8 * i));
}

/* A software self-boot image of format 1, revision 2, no patch blocks: a
 * 20-byte header and the extension word, whose top byte zeroes the sum. */
std::vector<uint8_t> SelfbootImage(uint8_t checksumDelta) {
    std::vector<uint8_t> v(0x20000, 0);
    PutBe(v, 0, 0xA5220000u | 0x0010);
    PutBe(v, 4, 0x00102030);
    PutBe(v, 8, 0x11223344);
    PutBe(v, 12, 0x1CA30000);
    PutBe(v, 16, 0);
    uint32_t ext = 0x00000102; /* no sections, revision 2.1 */
    uint8_t sum = 0;
    for (int i = 0; i < 20; i++)
        sum = uint8_t(sum + v[i]);
    for (int i = 0; i < 3; i++)
        sum = uint8_t(sum + uint8_t(ext >> (8 * i)));
    ext |= uint32_t(uint8_t(0u - sum + checksumDelta)) << 24;
    PutBe(v, 20, ext);
    return v;
}

} // namespace

TEST(RegionChecksSelfboot, HeaderSumIsCheckedAndCorrectedWithoutAQuestionOnTheCommandLine) {
    DirBench good(SelfbootImage(0), "Drevan");
    EXPECT_EQ(EpromChksum(0), 1) << good.out;
    EXPECT_NE(good.out.find("Selfboot Format1 00000000-00000017 "), std::string::npos) << good.out;
    EXPECT_NE(good.out.find("OK\n"), std::string::npos);
}

TEST(RegionChecksSelfboot, ABadHeaderSumFailsEvenWhenCorrected) {
    std::vector<uint8_t> img = SelfbootImage(5);
    DirBench b(img, "Drevan");
    EXPECT_EQ(EpromChksum(0), 0) << b.out;
    EXPECT_EQ(b.WriteCount(), 0u);
    b.out.clear();
    b.yesNoAnswer = 'N'; /* command-line mode corrects without asking */
    EXPECT_EQ(EpromChksum(1), 0) << b.out;
    EXPECT_NE(b.out.find("Failed -- Corrected\r\n"), std::string::npos) << b.out;
    b.out.clear();
    EXPECT_EQ(EpromChksum(0), 1) << b.out;
}

TEST(RegionChecksSelfboot, HardwareImageDependsOnlyOnItsVpd) {
    std::vector<uint8_t> img(0x4000, 0);
    PutBe(img, 0, 0x0000ABCD); /* parity fields left wrong */
    DirBench plain(img, "Kirrow");
    EXPECT_EQ(EpromChksum(1), 1) << plain.out;
    EXPECT_NE(plain.out.find("Status = ERROR\n"), std::string::npos) << plain.out;
    EXPECT_EQ(plain.out.find("VPD Chksum"), std::string::npos);

    PutBe(img, 4, 0x00000040); /* carries VPD, but none is there */
    DirBench vpd(img, "Kirrow");
    EXPECT_EQ(EpromChksum(1), 0) << vpd.out;
    EXPECT_NE(vpd.out.find("VPD Chksum:  Status = ERROR\n"), std::string::npos) << vpd.out;
    EXPECT_EQ(vpd.WriteCount(), 0u);
}
