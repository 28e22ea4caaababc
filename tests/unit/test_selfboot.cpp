/* Self-boot images: the hardware header's parity, the software image's
 * checksums, sizes and bounded parsing, and the OTP read side. */
#include "Flash.h"
#include "devaccess_fixture.h"
#include "selfboot.h"

using nlohmann::json;

namespace {

/* A hardware self-boot header with valid parities. */
hw_sb_base GoodHeader() {
    hw_sb_base h = {{0x0055ABCD, 0x08402001, 0x00123456, 0x89ABCDEF, 0x0000A7F1, 0x00000001,
                     0x1B3D0000, 0x00000000}};
    hw_sb_setParity(&h);
    return h;
}

/* Read-only VPD in NVRAM order: identifier, VPD-R with the RV checksum. */
std::vector<uint8_t> VpdArea() {
    std::vector<uint8_t> v(128, 0);
    const uint8_t id[] = {0x82, 4, 0, 'T', 'E', 'S', 'T'};
    memcpy(v.data(), id, sizeof(id));
    const uint8_t ro[] = {0x90, 11, 0, 'P', 'N', 3, '1', '2', '3', 'R', 'V', 1, 0};
    memcpy(v.data() + 7, ro, sizeof(ro));
    uint8_t sum = 0;
    for (int i = 0; i < 7 + 12; i++)
        sum = uint8_t(sum + v[i]);
    v[7 + 12] = uint8_t(-sum);
    return v;
}

std::vector<uint8_t> HeaderWithVpd(bool goodVpd) {
    hw_sb_base h = GoodHeader();
    h.w[1] |= 0x40;
    hw_sb_setParity(&h);
    std::vector<uint8_t> image(160, 0);
    memcpy(image.data(), &h, 32);
    std::vector<uint8_t> vpd = VpdArea();
    if (!goodVpd)
        vpd[10] ^= 1;
    /* host-order words in memory: each NVRAM word reversed */
    for (size_t i = 0; i < vpd.size(); i += 4)
        for (int b = 0; b < 4; b++)
            image[32 + i + b] = vpd[i + 3 - b];
    return image;
}

/* A format-1 revision 0 image in host order with one ICP block. */
std::vector<uint32_t> Format1Image(uint32_t blockDataWords, uint8_t flags = 0x10) {
    std::vector<uint32_t> w(4 + 1 + 1 + 1 + blockDataWords, 0);
    w[0] = 0xA5200000 | 0x1234;
    w[1] = 0x11223344;
    w[3] = 0x1CA30001;
    w[4] = uint32_t(flags) << 16 | 0x0203;
    /* block: checksum 31-24, chip rev 0, one entry, data length */
    uint32_t block = (1u << 13) | ((blockDataWords * 4) & 0x1FFC);
    w[5] = block;
    w[6] = 0x08040000; /* entry 0 */
    for (uint32_t i = 0; i < blockDataWords; i++)
        w[7 + i] = 0x01010101 * (i + 1);
    auto sum = [](const uint8_t* p, size_t n) {
        uint8_t s = 0;
        for (size_t i = 0; i < n; i++)
            s = uint8_t(s + p[i]);
        return s;
    };
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(w.data());
    w[4] |= uint32_t(uint8_t(-sum(bytes, 20))) << 24;
    uint32_t blockBytes = 4 + 4 + blockDataWords * 4;
    w[5] |= uint32_t(uint8_t(-sum(bytes + 20, blockBytes))) << 24;
    return w;
}

} // namespace

class Selfboot : public DevAccess {};

TEST_F(Selfboot, ParityRulesOfTheHardwareHeader) {
    EXPECT_EQ(parity(0, 1), 1);
    EXPECT_EQ(parity(0xFF, 1), 1);
    EXPECT_EQ(parity(0x01, 1), 0);
    EXPECT_EQ(parity(0x0103, 2), 0x1);

    Start(One("Kirrow", 0x2000));
    hw_sb_base h = GoodHeader();
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(&h);
    EXPECT_EQ(hw_sb_verifyContent_buff(bytes, 32, 1, 1), 0);
    /* bits covered by no parity group */
    h.w[0] ^= 1u << 24;
    h.w[4] ^= 3u << 30;
    EXPECT_EQ(hw_sb_verifyContent_buff(bytes, 32, 1, 1), 0);
    h.w[5] ^= 0x100;
    EXPECT_EQ(hw_sb_verifyContent_buff(bytes, 32, 1, 1), 53);
    EXPECT_EQ(hw_sb_parity(7, &h), hw_sb_parity(0, &h));

    /* VPD: checked only with bit 6; the last failing check decides */
    std::vector<uint8_t> image = HeaderWithVpd(true);
    EXPECT_EQ(hw_sb_verifyContent_buff(image.data(), 160, 1, 1), 0);
    EXPECT_EQ(hw_sb_verifyContent_buff(image.data(), 100, 1, 1), 54); /* short: no VPD */
    image = HeaderWithVpd(false);
    EXPECT_EQ(hw_sb_verifyContent_buff(image.data(), 160, 1, 1), 54);
    image[0] ^= 0x01; /* bad magic too */
    EXPECT_EQ(hw_sb_verifyContent_buff(image.data(), 160, 1, 1), 54);
    EXPECT_EQ(hw_sb_verifyContent_buff(image.data(), 16, 1, 1), 52);
}

TEST_F(Selfboot, HardwareHeaderChipRevisionAndNvram) {
    Start(One("Kirrow", 0x2000));
    hw_sb_base h = GoodHeader();
    uint32_t rev = Adapter()->chipRevision;
    h.w[1] = (h.w[1] & ~0x1FE000u) | (rev & 0xF) << 13 | ((rev >> 8) & 0xF) << 17;
    EXPECT_EQ(hw_sb_verifyContent_ChRev(reinterpret_cast<uint8_t*>(&h), 1), 0);
    Adapter()->chipRevision = (rev & ~0xFFu) | 0x10; /* low byte above 15 */
    EXPECT_EQ(hw_sb_verifyContent_ChRev(reinterpret_cast<uint8_t*>(&h), 1), 55);

    hw_sb_base nv = GoodHeader();
    uint32_t off = 0;
    EXPECT_EQ(hw_sb_save(&off, nv.w, 8), 0);
    EXPECT_EQ(off, 32u);
    std::vector<uint8_t> w0 = Nvram(0, 4); /* NVRAM order: magic in the last two bytes */
    EXPECT_EQ(w0[2], 0xAB);
    EXPECT_EQ(w0[3], 0xCD);
    EXPECT_EQ(hw_sb_nvramIsSelfboot(), 1);
    Cur()->nvramSize = 0x2000;
    EXPECT_EQ(hw_sb_verifyEepromContent(1), 0);
    TearDown();
    SetUp();
    Start(One("Drevan"));
    uint32_t w[8];
    EXPECT_EQ(hw_sb_loadNvram(w, 8), 16);
    EXPECT_EQ(hw_sb_nvramIsSelfboot(), 0);
}

TEST_F(Selfboot, SoftwareImageChecksumsAndBoundedParsing) {
    Start(One("Ysolt"));
    std::vector<uint32_t> img = Format1Image(4);
    const uint8_t* file = reinterpret_cast<const uint8_t*>(img.data());
    uint32_t length = uint32_t(img.size() * 4);
    std::unique_ptr<selfboot_r6_t> s(new selfboot_r6_t);
    uint32_t end = 0;
    ASSERT_EQ(sb_loadimage2structure(file, length, s.get(), &end), 0);
    EXPECT_EQ(end, length);
    EXPECT_EQ(sb_patchOffset(s.get()), 20u);
    EXPECT_EQ(sb_patchSize(s.get()), 24);
    EXPECT_EQ(sb_chksum_all_rev(s.get()), 0);
    EXPECT_EQ(sb_verifyContent_buff(s.get(), 1, 0), 0);

    /* every prefix of the file is refused, never read past */
    for (uint32_t cut = 0; cut < length; cut += 4) {
        std::vector<uint8_t> shortFile(file, file + cut);
        EXPECT_EQ(sb_loadimage2structure(shortFile.data(), cut, s.get(), &end), 1) << cut;
    }
    /* a corrupt config byte and a corrupt patch block */
    std::vector<uint32_t> bad = img;
    bad[1] ^= 1;
    ASSERT_EQ(
        sb_loadimage2structure(reinterpret_cast<uint8_t*>(bad.data()), length, s.get(), nullptr),
        0);
    EXPECT_EQ(sb_verifyContent_buff(s.get(), 1, 0), 20);
    bad = img;
    bad[8] ^= 1;
    sb_loadimage2structure(reinterpret_cast<uint8_t*>(bad.data()), length, s.get(), nullptr);
    EXPECT_EQ(sb_verifyContent_buff(s.get(), 1, 0), 20);
    EXPECT_NE(CapturedConsole().find("CRC error in patch block\n"), std::string::npos);

    /* format 0 passes on its magic; no magic is 52; missing patch refused */
    uint32_t f0[4] = {0xA5001234, 0, 0, 0};
    sb_loadimage2structure(reinterpret_cast<uint8_t*>(f0), 16, s.get(), nullptr);
    EXPECT_EQ(sb_verifyContent_buff(s.get(), 1, 0), 0);
    f0[0] = 0x00A51234; /* a file in NVRAM order */
    sb_loadimage2structure(reinterpret_cast<uint8_t*>(f0), 16, s.get(), nullptr);
    EXPECT_EQ(sb_verifyContent_buff(s.get(), 1, 0), 52);
    std::vector<uint32_t> noPatch = Format1Image(0, 0x00);
    EXPECT_EQ(sb_loadimage2structure(reinterpret_cast<uint8_t*>(noPatch.data()),
                                     uint32_t(noPatch.size() * 4), s.get(), nullptr),
              1);
    uint32_t rev1[4] = {0xA5211234, 0, 0, 0};
    EXPECT_EQ(sb_loadimage2structure(reinterpret_cast<uint8_t*>(rev1), 16, s.get(), nullptr), 1);
    EXPECT_NE(CapturedConsole().find("Error : Rev 1 is not supported.\n"), std::string::npos);
}

TEST_F(Selfboot, BlockLengthsAndVersions) {
    EXPECT_EQ(sb_blockBytes(31u << 13), 4u); /* 31 entries add no entry words */
    EXPECT_EQ(sb_blockBytes(2u << 13 | 0x10), 4u + 4 + 16);
    revision_t r = {7, uint8_t(3 << 3 | 2)};
    EXPECT_EQ(sb_getVersion(r), 0x020703u);
    uint32_t words[2] = {0x11223344, 0xAABBCCDD};
    DoEndianSwap(words, 2, 5);
    EXPECT_EQ(words[0], 0x44332211u);
    DoEndianSwap(words, 2, 2);
    EXPECT_EQ(words[0], 0x44332211u);
    DoEndianSwap(words, 2, 1);
    EXPECT_EQ(words[1], 0xAABBCCDDu);
}

TEST_F(Selfboot, NvramImageSizeLoadAndSave) {
    Start(One("Ysolt", 0x4000, {{"flash", {{"strap", 24}}}}));
    std::vector<uint32_t> img = Format1Image(4);
    std::unique_ptr<selfboot_r6_t> s(new selfboot_r6_t);
    ASSERT_EQ(sb_loadimage2structure(reinterpret_cast<uint8_t*>(img.data()),
                                     uint32_t(img.size() * 4), s.get(), nullptr),
              0);
    EXPECT_EQ(sb_saveImage(s.get()), int(img.size() * 4));
    EXPECT_EQ(V(Cur()->updated), 1u);
    EXPECT_EQ(sb_nvramIsSelfboot(), 1);
    EXPECT_EQ(sb_NVRAM_data_size(), img.size() * 4);
    std::unique_ptr<selfboot_r6_t> back(new selfboot_r6_t);
    ASSERT_EQ(sb_loadImage(back.get(), 3), 0);
    EXPECT_EQ(memcmp(back.get(), s.get(), sizeof(selfboot_r6_t)), 0);
    EXPECT_EQ(sb_verifyEepromContent(1), 0);

    /* a block word claiming more than the 8704-byte limit */
    std::vector<uint8_t> ext = {0x00, 0x30, 0x02, 0x03};
    PutNvram(16, ext);
    std::vector<uint8_t> block = {0x00, 0x00, 0x1F, 0xFC};
    PutNvram(20, block);
    PutNvram(20 + 4 + 4 + 0x1FFC, block);
    EXPECT_EQ(sb_NVRAM_data_size(), 0u);
    EXPECT_NE(CapturedConsole().find("corrupted dueto over size"), std::string::npos);
}

TEST_F(Selfboot, EccCodeOfCodePatchDescriptors) {
    uint32_t d[2] = {0, 0};
    EXPECT_EQ(sb_otp_genECC(d, 1), 0x00C);
    d[0] = 0x002;
    EXPECT_EQ(sb_otp_genECC(d, 1), 0x3C7);
    /* a length-1 descriptor with its code: valid; one flipped data bit is
     * still valid, two are not */
    uint32_t cpd[2] = {0x00000108, 0xCAFEF00D};
    cpd[0] |= uint32_t(sb_otp_genECC(cpd, 2)) << 22;
    EXPECT_EQ(sb_otp_checkCPD(cpd, 2), 1);
    cpd[1] ^= 0x10;
    EXPECT_EQ(sb_otp_checkCPD(cpd, 2), 1);
    cpd[1] ^= 0x100;
    EXPECT_EQ(sb_otp_checkCPD(cpd, 2), 0);
    /* its data words past the area: bad */
    EXPECT_EQ(sb_otp_checkCPD(cpd, 1), 0);
    /* given-up marks are accepted unchecked; zero is not a descriptor */
    uint32_t mark = 0x00000108;
    EXPECT_EQ(sb_otp_checkCPD(&mark, 1), 1);
    mark = 0xFFC00108;
    EXPECT_EQ(sb_otp_checkCPD(&mark, 1), 1);
    mark = 0;
    EXPECT_EQ(sb_otp_checkCPD(&mark, 1), 0);
}

TEST_F(Selfboot, MinorRevisionSlots) {
    selfboot_hlv_otp_t s{};
    uint16_t v = 9, pos = 9, g = 9;
    hlv_otp_get_minorRev(&s, &v, &pos, &g);
    EXPECT_EQ(v, 0);
    EXPECT_EQ(pos, 0);
    s.w[1] = 0x00000037; /* position 2 holds 3 */
    hlv_otp_get_minorRev(&s, &v, &pos, &g);
    EXPECT_EQ(v, 3);
    EXPECT_EQ(pos, 2);
    s.w[1] = 0x5FFFFFFF; /* position 8 current */
    s.w[0] = 0x0A000004; /* position 9 holds 4 */
    hlv_otp_get_minorRev(&s, &v, &pos, &g);
    EXPECT_EQ(v, 4);
    EXPECT_EQ(pos, 9);
    uint16_t value = 0;
    EXPECT_EQ(hlv_otp_get_mode(0x00000F70, &value, 4, 8, &g), 2u);
    EXPECT_EQ(value, 7);
    EXPECT_EQ(g, 3);
}

TEST_F(Selfboot, OtpProbesAndImageOfAnOtpOnlyHalvane) {
    /* OTP bytes: image at 32 with signature 0xA in bits 27-24 and minor
     * revision 3 at position 1 */
    std::vector<uint8_t> otp(512, 0);
    otp[32 + 3] = 0x0A;
    otp[36] = 0x03;
    WriteFile("otp.bin", otp);
    Start(One("Varrow", 0x20000,
              {{"flash", {{"strap", 0}}}, {"otp", {{"file", Path("otp.bin")}, {"size", 512}}}}));
    EXPECT_EQ(V(Cur()->useNVRAM), 0);
    EXPECT_EQ(sb_otp_isSelfbootIICapable(), 1);
    EXPECT_EQ(sb2_otpIsSelfbootII(), 1);
    EXPECT_EQ(sb2_otpIsSelfbootIIEmpty(), 0);
    uint32_t length = 0;
    uint8_t* image = sb_otp_loadImage(&length);
    ASSERT_NE(image, nullptr);
    EXPECT_EQ(length, 224u);
    EXPECT_EQ(image[3], 0x0A);
    FreeWrapper(image);
    ASSERT_EQ(HasEEPROMInfo(), 1);
    EXPECT_STREQ(Cur()->fwVersion, "sb2 1.03\n");
    EXPECT_EQ(V(Cur()->nvramSize), 256u);

    /* family 1 does not take the family 2 signature; blank OTP on Tessan is
     * no image and no blank probe */
    EXPECT_EQ(sb_otp_isSelfbootIIImage(0x0A000000), 0);
    EXPECT_EQ(hlv_otp_isSelfbootIIImage(0x0A000000), 1);
    TearDown();
    SetUp();
    Start(One("Tessan"));
    EXPECT_EQ(sb2_otpIsSelfbootII(), 0);
    EXPECT_EQ(sb2_otpIsSelfbootIIEmpty(), 0);
    record_.kv_read_fw2 = nullptr;
    EXPECT_EQ(sb_otp_loadImage(), nullptr);
}

TEST_F(Selfboot, Family1CodePatchVersion) {
    Start(One("Madrel")); /* stepping A1: a 120-byte patch area */
    selfboot_otp_t s{};
    /* one descriptor, version 5, length 1, followed by its data word */
    uint32_t cpd[2] = {0x5108, 0x12345678};
    cpd[0] |= uint32_t(sb_otp_genECC(cpd, 2)) << 22;
    s.patch[0] = cpd[0];
    s.patch[1] = cpd[1];
    uint16_t minor = 0, state = 0;
    EXPECT_NE(sb_otp_findCPV(&s, &minor, &state), nullptr);
    EXPECT_EQ(minor, 5);
    EXPECT_EQ(state, 0);
    /* the revision record at the end of the area: slot 7 given up, 6 holds 3 */
    selfboot_otp_t r{};
    r.patch[29] = 0xF3000000;
    EXPECT_NE(sb_otp_findCPV(&r, &minor, &state), nullptr);
    EXPECT_EQ(minor, 3);
    EXPECT_EQ(state, 2);
    /* conflicting versions in a descriptor and the record */
    s.patch[29] = 0xF3000000;
    EXPECT_EQ(sb_otp_findCPV(&s, &minor, &state), nullptr);
}
