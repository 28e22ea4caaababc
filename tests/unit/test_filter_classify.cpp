/*
 * Classification of every firmware file kind, the bounded version readers
 * and the downgrade rules over byte buffers.
 */
#include <gtest/gtest.h>

#include <string.h>

#include "FilterDevices.h"
#include "devaccess_fixture.h"
#include "fixtures/FirmwareFiles.h"

namespace {

using fwfix::Sample;

class Classify : public ::testing::TestWithParam<Sample> {};

TEST_P(Classify, MinimalFileValidSignatureChangeAndShortFilesRefused) {
    const Sample& s = GetParam();
    {
        FilterDevices f(s.bytes.data(), uint32_t(s.bytes.size()), s.kind);
        EXPECT_TRUE(f.isValid()) << s.name << " code " << f.errorCode();
        EXPECT_EQ(f.errorCode(), 0);
    }
    std::vector<uint8_t> broken = s.bytes;
    broken[s.signatureByte] ^= 0x01;
    {
        FilterDevices f(broken.data(), uint32_t(broken.size()), s.kind);
        EXPECT_FALSE(f.isValid()) << s.name;
        EXPECT_EQ(f.errorCode(), s.refusal) << s.name;
    }
    for (uint32_t n = 0; n <= 8; n++) {
        /* a buffer of exactly n bytes, so a read past them is caught */
        std::vector<uint8_t> head(s.bytes.begin(), s.bytes.begin() + n);
        FilterDevices f(head.data(), n, s.kind);
        /* a SEC_CFG or SEB file is its 8-byte signature and what follows */
        bool signatureOnly = n == 8 && (s.kind == kSecCfg || s.kind == kSeb);
        EXPECT_EQ(f.isValid(), signatureOnly) << s.name << " of " << n << " bytes";
        if (!signatureOnly) {
            EXPECT_EQ(f.errorCode(), s.refusal) << s.name << " of " << n << " bytes";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(EveryKind, Classify, ::testing::ValuesIn(fwfix::AllSamples()),
                         [](const ::testing::TestParamInfo<Sample>& i) {
                             return std::string(i.param.name);
                         });

TEST(ClassifyKinds, UnknownKindRefusedAndKindsWithoutContentValid) {
    uint8_t byte = 0;
    FilterDevices unknown(&byte, 1, kUnknown);
    EXPECT_FALSE(unknown.isValid());
    EXPECT_EQ(unknown.errorCode(), 78);
    for (uint32_t kind :
         {uint32_t(kAnyAdapter), uint32_t(kVpd), uint32_t(kUser), uint32_t(kPackage), 18u, 20u}) {
        FilterDevices f(&byte, 1, kind);
        EXPECT_TRUE(f.isValid()) << kind;
        FilterDevices none(static_cast<const char*>(nullptr), kind);
        EXPECT_TRUE(none.isValid()) << kind;
    }
    FilterDevices noFile(static_cast<const char*>(nullptr), kBootCode);
    EXPECT_TRUE(noFile.isValid());
    EXPECT_EQ(noFile.image(), nullptr);
}

/* A loaded image (up to 16 MiB) is checked where it lies, not copied. */
TEST(ClassifyKinds, BufferIsCheckedInPlace) {
    std::vector<uint8_t> dump(0x20000, 0xFF);
    FilterDevices f(dump.data(), uint32_t(dump.size()), kDump);
    EXPECT_EQ(f.image(), dump.data());
    EXPECT_EQ(f.size(), dump.size());
    FilterDevices none(static_cast<const uint8_t*>(nullptr), 16, kDump);
    EXPECT_EQ(none.size(), 0u);
    EXPECT_FALSE(none.isValid());
}

TEST(ClassifyBootCode, SelfBootRules) {
    /* byte 0 0xA5 is never a software self-boot image */
    std::vector<uint8_t> b = fwfix::SwSelfBoot(5, 1, 1, 0);
    b[0] = 0xA5;
    FilterDevices a5(b.data(), uint32_t(b.size()), kBootCode);
    EXPECT_FALSE(a5.isValid());
    EXPECT_EQ(a5.errorCode(), 75);
    /* format bits 0 in byte 2: not a self-boot image */
    b = fwfix::SwSelfBoot(5, 1, 1, 0);
    b[2] = 0x05;
    EXPECT_FALSE(FilterDevices(b.data(), uint32_t(b.size()), kBootCode).isValid());
    /* the revision word of revision 6 lies at byte 76: a shorter file is refused */
    b = fwfix::SwSelfBoot(6, 1, 1, 0);
    EXPECT_TRUE(FilterDevices(b.data(), 80, kBootCode).isValid());
    EXPECT_FALSE(FilterDevices(b.data(), 79, kBootCode).isValid());
    /* a hardware self-boot signature whose content check fails is refused,
     * even with the NVRAM image magic elsewhere */
    std::vector<uint8_t> hw(1024, 0);
    hw[2] = 0xAB;
    hw[3] = 0xCD;
    memcpy(hw.data() + 600, "\x66\x99\x55\xAA", 4);
    FilterDevices h(hw.data(), uint32_t(hw.size()), kBootCode);
    EXPECT_FALSE(h.isValid());
    EXPECT_EQ(h.errorCode(), 75);
    /* an NVRAM image file of another kind is refused with the dump code */
    FilterDevices dump(hw.data(), uint32_t(hw.size()), kDump);
    EXPECT_EQ(dump.errorCode(), 77);
}

TEST(ClassifyObr, FormsOfTheBootAgent) {
    std::vector<uint8_t> b = fwfix::ObrChain(0x1203, 0x1304);
    FilterDevices pcie(b.data(), uint32_t(b.size()), kObr);
    ASSERT_TRUE(pcie.isValid());
    EXPECT_EQ(pcie.obrType(), FilterDevices::kObrPcie);
    EXPECT_EQ(pcie.romVersion(), 0x00011203u);
    /* "ISBT    " at byte 35 is refused before anything else */
    std::vector<uint8_t> isbt = b;
    memcpy(isbt.data() + 35, "ISBT    ", 8);
    EXPECT_EQ(FilterDevices(isbt.data(), uint32_t(isbt.size()), kObr).errorCode(), 69);
    /* bus type valid but not PCI Express: refused with the kind's code */
    std::vector<uint8_t> pci = b;
    fwfix::PutLe16(pci, 0x40, 0x0800);
    EXPECT_EQ(FilterDevices(pci.data(), uint32_t(pci.size()), kObr).errorCode(), 69);
    /* a device id that is not ours */
    std::vector<uint8_t> other = b;
    fwfix::PutLe16(other, 0x86, 0x1234);
    EXPECT_EQ(FilterDevices(other.data(), uint32_t(other.size()), kObr).errorCode(), 69);
    /* an EFI start is accepted on the chain walk alone */
    std::vector<uint8_t> efi = b;
    fwfix::PutLe32(efi, 4, 0x00000EF1);
    FilterDevices e(efi.data(), uint32_t(efi.size()), kObr);
    EXPECT_TRUE(e.isValid());
    EXPECT_EQ(e.obrType(), FilterDevices::kObrInvalid);
    /* no vendor data, not iPXE: the second look at 32768 needs the bytes */
    std::vector<uint8_t> plain = b;
    fwfix::PutLe16(plain, 8, 0);
    EXPECT_EQ(FilterDevices(plain.data(), uint32_t(plain.size()), kObr).errorCode(), 69);
    plain.resize(32768 + 32, 0);
    FilterDevices longer(plain.data(), uint32_t(plain.size()), kObr);
    EXPECT_TRUE(longer.isValid());
    EXPECT_EQ(longer.obrType(), FilterDevices::kObrInvalid);
    /* iPXE: accepted at once, the version from the code revision */
    std::vector<uint8_t> ipxe = b;
    fwfix::PutLe16(ipxe, 8, 0);
    fwfix::PutLe16(ipxe, 0x1A, 0x100);
    fwfix::PutLe16(ipxe, 0x110, 0x120);
    memcpy(ipxe.data() + 0x120, "iPXE", 4);
    ipxe[0x95] = 0; /* not the last image: the chain is not walked */
    FilterDevices ip(ipxe.data(), uint32_t(ipxe.size()), kObr);
    ASSERT_TRUE(ip.isValid());
    EXPECT_EQ(ip.obrType(), FilterDevices::kObrIpxe);
    char text[16];
    ASSERT_TRUE(ip.getFwFileVerStr(text));
    EXPECT_STREQ(text, "iPXE v1.2.3");
}

/* Offsets taken from the file never lead outside it. */
TEST(ClassifyBounds, OffsetsFromTheFileStayInside) {
    std::vector<uint8_t> b = fwfix::ObrChain(0x1203, 0);
    std::vector<uint8_t> v = b;
    fwfix::PutLe16(v, 8, 0xFFF0); /* vendor data beyond the end */
    EXPECT_EQ(FilterDevices(v.data(), uint32_t(v.size()), kObr).errorCode(), 69);
    v = b;
    fwfix::PutLe16(v, 8, 0);
    fwfix::PutLe16(v, 0x1A, 0xFFF0); /* PnP header beyond the end */
    EXPECT_EQ(FilterDevices(v.data(), uint32_t(v.size()), kObr).errorCode(), 69);
    v = b;
    fwfix::PutLe16(v, 0x18, 0x1F8); /* PCI data structure cut by the end */
    EXPECT_EQ(FilterDevices(v.data(), uint32_t(v.size()), kObr).errorCode(), 69);
    v = b;
    v[2] = 2; /* image size beyond the file */
    EXPECT_EQ(FilterDevices(v.data(), uint32_t(v.size()), kObr).errorCode(), 69);

    std::vector<uint8_t> is = fwfix::IscsiContainer("v1.2.3");
    std::vector<uint8_t> cut(is.begin(), is.begin() + 30); /* second header cut */
    is.insert(is.end(), cut.begin(), cut.begin() + 10);
    EXPECT_EQ(FilterDevices(is.data(), uint32_t(is.size()), kIscsi).errorCode(), 67);
    is = fwfix::IscsiContainer("v1.2.3");
    fwfix::PutLe32(is, 24, 0xFFF0); /* version text pointer beyond the end */
    FilterDevices far(is.data(), uint32_t(is.size()), kIscsi);
    ASSERT_TRUE(far.isValid());
    char text[16];
    EXPECT_FALSE(far.getFwFileVerStr(text));

    /* boot code offset and version text pointer beyond the image */
    std::vector<uint8_t> l = fwfix::LegacyImage(0x1CA3, 7, 10);
    FilterDevices ok(l.data(), uint32_t(l.size()), kBootCode);
    ASSERT_TRUE(ok.getFwFileVerStr(text));
    EXPECT_STREQ(text, "bc 7.10.4");
    std::vector<uint8_t> lo = l;
    lo[12] = 0x7F;
    EXPECT_FALSE(FilterDevices(lo.data(), uint32_t(lo.size()), kBootCode).getFwFileVerStr(text));
    lo = l;
    lo[0x28C + 8] = 0x7F; /* the text pointer of the boot code */
    EXPECT_FALSE(FilterDevices(lo.data(), uint32_t(lo.size()), kBootCode).getFwFileVerStr(text));
}

TEST(VersionText, EveryKindWithAVersion) {
    struct Row {
        uint32_t kind;
        std::vector<uint8_t> bytes;
        const char* text;
    } rows[] = {
        {kBootCode, fwfix::LegacyImage(0x1CA3, 7, 10), "bc 7.10.4"},
        {kObr, fwfix::ObrChain(0x1203, 0, 0x00020A05), "v2.10.5"},
        {kAsf, fwfix::AsfContainer("ASF\x1A", 0, 0, 3, "TLVN ASF 2.10 and more"),
         "TLVN ASF 2.10 a"},
        {kSmq, fwfix::AsfContainer("SMQ\x1A", 0, 4, 3, "SMQ 1.05"), "SMQ 1.05"},
        {kIpmi, fwfix::AsfContainer("ASF\x1A", 2, 2, 3, "ASFIPMI 1.05"), "ASFIPMI 1.05"},
        {kIscsi, fwfix::IscsiContainer("v2.3.4", true), "v2.3.4"},
        {kNcsi, fwfix::MgmtImage(7, 17, "NCSI 1.2.3"), "NCSI 1.2.3"},
        {kDash, fwfix::MgmtImage(6, 16, "DASH 1.2.3"), "DASH 1.2.3"},
        {kSmash, fwfix::MgmtImage(13, 16, "SMASH 1.2.3"), "SMASH 1.2.3"},
    };
    for (const Row& r : rows) {
        FilterDevices f(r.bytes.data(), uint32_t(r.bytes.size()), r.kind);
        ASSERT_TRUE(f.isValid()) << r.kind;
        char text[16] = "x";
        ASSERT_TRUE(f.getFwFileVerStr(text)) << r.kind;
        EXPECT_STREQ(text, r.text) << r.kind;
    }
    std::vector<uint8_t> pcu = fwfix::PcuContainer(1, 2, 3);
    FilterDevices p(pcu.data(), uint32_t(pcu.size()), kPcu);
    uint32_t a = 0, b = 0, c = 0;
    ASSERT_TRUE(p.getPCUVersion(&a, &b, &c));
    EXPECT_EQ(a * 100 + b * 10 + c, 123u);
    char text[16];
    EXPECT_FALSE(p.getFwFileVerStr(text));
    std::vector<uint8_t> noV4 = fwfix::IscsiContainer("v2.3.4");
    fwfix::PutLe32(noV4, 8, 0x63626900);
    FilterDevices n(noV4.data(), uint32_t(noV4.size()), kIscsi);
    ASSERT_TRUE(n.isValid());
    EXPECT_FALSE(n.GetISCSIVersion(noV4.data(), uint32_t(noV4.size()), &a, &b, &c));
}

TEST(DowngradeRule, RomVersionWordsAndOrdering) {
    struct Row {
        uint32_t word;
        uint32_t major, minor, build;
    } rows[] = {{0x1203, 1, 2, 3}, {0x1283, 17, 2, 3}, {0x0280, 16, 2, 0}, {0xF8FF, 31, 8, 127}};
    for (const Row& r : rows) {
        FwVersion3 v = DecodeRomVersion(r.word);
        EXPECT_EQ(v.major, r.major) << std::hex << r.word;
        EXPECT_EQ(v.minor, r.minor) << std::hex << r.word;
        EXPECT_EQ(v.build, r.build) << std::hex << r.word;
    }
    /* newer, equal, older: only strictly newer is not a downgrade */
    const revision_t installed = {2, uint8_t(1 | (3 << 3))}; /* 1.2.3 */
    const revision_t newer = {2, uint8_t(1 | (4 << 3))};
    const revision_t older = {1, uint8_t(1 | (9 << 3))};
    EXPECT_FALSE(FilterDevices::isSelfBootDowngrade(installed, newer));
    EXPECT_TRUE(FilterDevices::isSelfBootDowngrade(installed, installed));
    EXPECT_TRUE(FilterDevices::isSelfBootDowngrade(installed, older));
    /* legacy words: major in the low byte, minor in the high byte */
    EXPECT_FALSE(FilterDevices::isOtherBootCodeDowngrade(0x0501, 0x0601)); /* 1.5 -> 1.6 */
    EXPECT_TRUE(FilterDevices::isOtherBootCodeDowngrade(0x0501, 0x0501));
    EXPECT_TRUE(FilterDevices::isOtherBootCodeDowngrade(0x0002, 0x0901)); /* 2.0 -> 1.9 */
}

TEST(SelfBootRevisionWord, FormatRevisionsSixAndSeven) {
    /* the revision_t lies at bytes 16, 20, 24, 28, 32, 76 and 40 */
    const uint32_t revs[] = {0, 2, 3, 4, 5, 6, 7};
    const uint32_t bytes[] = {16, 20, 24, 28, 32, 76, 40};
    for (int i = 0; i < 7; i++)
        EXPECT_EQ(FilterDevices::SwSelfBootRevisionWord(revs[i]) * 4, bytes[i]) << revs[i];
}

class FileLoad : public DevAccess {};

TEST_F(FileLoad, FourMebibytesLoadOneByteMoreIsRefused) {
    Start(One("Drevan"));
    std::vector<uint8_t> big(FILTER_MAX_FILE_SIZE, 0x11);
    WriteFile("big.bin", big);
    FilterDevices ok(Path("big.bin").c_str(), kUser);
    EXPECT_TRUE(ok.isValid());
    EXPECT_EQ(ok.size(), FILTER_MAX_FILE_SIZE);
    big.push_back(0x11);
    WriteFile("big.bin", big);
    FilterDevices tooBig(Path("big.bin").c_str(), kUser);
    EXPECT_FALSE(tooBig.isValid());
    EXPECT_EQ(tooBig.errorCode(), 13);
    EXPECT_NE(CapturedConsole().find("File size 4194305 is too big, max is 4194304!\r\n"),
              std::string::npos)
        << CapturedConsole();
    FilterDevices missing(Path("none.bin").c_str(), kBootCode);
    EXPECT_EQ(missing.errorCode(), 13);
    FilterDevices empty("", kUser);
    EXPECT_FALSE(empty.isValid());
}

} // namespace
