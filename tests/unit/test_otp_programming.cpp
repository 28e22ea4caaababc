/* Whole OTP self-boot images: translating self-boot II files into each
 * family's OTP image, the synthesis over the image the OTP holds, and the
 * programming on a simulated OTP that behaves as the part. */
#include <sys/stat.h>
#include <unistd.h>

#include "BootCode.h"
#include "fixtures/FirmwareFiles.h"
#include "OtpConfig.h"
#include "OtpImage.h"
#include "otp_fixture.h"

using fwfix::SbPatch;
using fwfix::SelfBootIIFile;
using nlohmann::json;

namespace {

// Word i is 0x11111111 * (seed + i) + i, so the content can be worked out by hand and changes with
// the seed: Data(2, 1) gives 0x11111111 and 0x22222223. The arithmetic is unsigned and simply
// wraps for larger seeds.
std::vector<uint32_t> Data(uint32_t words, uint32_t seed) {
    std::vector<uint32_t> d(words);
    for (uint32_t i = 0; i < words; i++)
        d[i] = 0x11111111u * (seed + i) + i;
    return d;
}

/* An entry of patch `number` with `words` data words. */
SbPatch Entry(uint32_t number, uint32_t words, uint32_t seed = 1, uint32_t low = 0) {
    // The number sits in bits 11-15, the word count from bit 2 up and `low` in bits 0-1: Entry(1,
    // 2) has the header 0x0808, and 0x8818 reads back as patch 17 with 6 words. A number above 31
    // would lose its upper bits in the uint16_t.
    return {uint16_t(number << 11 | words << 2 | low), Data(words, seed)};
}

// A failed load is recorded with EXPECT, since ASSERT cannot be used in a function that returns a
// value. The caller therefore still gets the structure, whose contents then mean nothing; look at
// the first failure in the log.
std::unique_ptr<selfboot_r6_t> Parse(const std::vector<uint8_t>& file) {
    std::unique_ptr<selfboot_r6_t> s(new selfboot_r6_t);
    uint32_t end = 0;
    EXPECT_EQ(sb_loadimage2structure(file.data(), uint32_t(file.size()), s.get(), &end), 0);
    return s;
}

} // namespace

class OtpProgram : public Otp {
  protected:
    // The file is taken by value, so each run works on its own buffer and a test can program the
    // same vector twice and still compare against it. `fresh` 1 programs from scratch, 0 asks for
    // the upgrade path, which has its own checks.
    int Program(std::vector<uint8_t> file, uint32_t flags = PRG_FLAG_FILE_MAC, int fresh = 1) {
        return ProgramBootCodeForSwSelfBootII(file.data(), uint32_t(file.size()), 0, flags, fresh);
    }
    /* Runs again on the OTP the earlier run left. */
    void Again(const std::string& model) {
        // The earlier scope must go before the next start. Tests that want an empty fixture call
        // TearDown and SetUp instead; this path is for looking at what an earlier run left behind.
        scope_.reset();
        StartOnOtpFile(model);
    }
};

/* ---- translation ------------------------------------------------------------ */

TEST_F(OtpProgram, TranslationOfConfigurationAndLed) {
    Start(One("Varrow"));
    struct Led {
        uint32_t key;
        uint32_t mode;
    };
    // Each key is four bits, split between two fields of config word 3. Keys 0, 1, 2, 4, 8 and 12
    // have one field at zero; key 5 sets both and is expected to fall back to mode 0.
    for (const Led& l :
         {Led{0, 2}, Led{1, 0}, Led{2, 1}, Led{4, 3}, Led{8, 4}, Led{12, 5}, Led{5, 0}}) {
        // The key's low two bits go to bits 8-9 and the rest to bits 10-11. Key 12 gives 3 << 10 |
        // 0 << 8 | 1 = 0xC01, key 5 gives 0x501.
        uint32_t w3 = (l.key >> 2) << 10 | (l.key & 3) << 8 | 0x1; /* WOL on */
        auto s = Parse(SelfBootIIFile(5, 0, 0, 0, {0x1234, 0x56789ABC, 0x5678F1A7, w3}, {}, {}));
        selfboot_hlv_otp_t o;
        // Starts at a value that cannot be the answer, so the later check for 0 shows that the
        // translation really stores a count.
        uint32_t count = 9;
        EXPECT_EQ(hlv_otp_translateImage(0, s.get(), &o, &count), 0);
        EXPECT_EQ((o.w[8] >> 10) & 7, l.mode) << l.key;
        EXPECT_EQ(o.w[8] & 0xF, 1u);       /* WOL from blank */
        EXPECT_EQ(o.w[8] & 0x3C0, 0x140u); /* LOM and auto power-down turned off */
        EXPECT_EQ(count, 0u);              /* format 0: no patches */
        EXPECT_EQ(o.w[0], 0xA0000000u);
        EXPECT_EQ(o.w[2], 0x1234u);
        EXPECT_EQ(o.w[4], 0x56789ABCu);
        // Config word 2 of the file, 0x5678F1A7, is split: its low half lands alone in w[11] and
        // its high half alone in w[13].
        EXPECT_EQ(o.w[11], 0xF1A7u);
        EXPECT_EQ(o.w[13], 0x5678u);
    }
    /* family 3: its cfg4 word and the card reader mode */
    uint32_t w5 = 1u << 25 | 1u << 27;
    // The initializer's position matters: w5 is config word 5, and 0x4444 is config word 9, which
    // is expected to arrive unchanged in w[21].
    auto t = Parse(SelfBootIIFile(7, 0, 0, 0, {0, 0, 0, 0, 0, w5, 0, 0, 0, 0x4444}, {}, {}));
    selfboot_tsn_otp_t o3;
    uint32_t count = 0;
    EXPECT_EQ(tsn_otp_translateImage(0, t.get(), &o3, &count), 0);
    EXPECT_EQ(o3.w[8] >> 26 & 0xF, 1u);
    EXPECT_EQ(o3.w[23], 1u | 1u << 12);
    EXPECT_EQ(o3.w[21], 0x4444u);
    EXPECT_EQ(o3.w[9] >> 20 & 7, 1u); /* mode from q(0) */
}

TEST_F(OtpProgram, TranslationOfPatchesAndLimits) {
    Start(One("Madrel"));
    /* x-ray: 0x8818 is patch 17 of 6 words; held back, still counted */
    std::vector<SbPatch> icp = {{0x8818, Data(6, 3)}, Entry(2, 2)};
    // The file's minor version is 0x25, but the descriptor has just four bits for it, so 5 is what
    // can be found there.
    auto s = Parse(SelfBootIIFile(3, 1, 0x25, 1, {0xAB12, 1, 2, 3}, icp, {}));
    selfboot_otp_t o;
    uint32_t count = 0;
    // With a last argument of 0, patch 17 stays at the front in file order. The later call with 1
    // on the same structure expects patch 2 there instead, while the count remains 2.
    ASSERT_EQ(sb_otp_translateImage(s.get(), &o, &count, 0), 0);
    EXPECT_EQ(count, 2u);
    EXPECT_EQ((o.patch[0] >> 3) & 0x1F, 17u);
    EXPECT_EQ((o.patch[0] >> 8) & 0xF, 6u);
    EXPECT_EQ((o.patch[0] >> 12) & 0xF, 5u); /* minor 0x25, low nibble */
    EXPECT_EQ(o.patch[1], Data(6, 3)[0]);
    EXPECT_EQ(sb_otp_checkCPD(&o.patch[0], 38), 1);
    // Patch 17 takes one descriptor and six data words, so word 7 is the second descriptor. The
    // version goes into the first descriptor of the image and the others keep 0 in that field.
    EXPECT_EQ((o.patch[7] >> 12) & 0xF, 0u);
    EXPECT_EQ(o.config[0] >> 28, 0xAu);
    EXPECT_EQ(o.config[4], 0xAB12u);
    ASSERT_EQ(sb_otp_translateImage(s.get(), &o, &count, 1), 0);
    EXPECT_EQ(count, 2u);
    EXPECT_EQ((o.patch[0] >> 3) & 0x1F, 2u);
    // With patch 17 held back, patch 2 becomes the first descriptor and so has to carry the
    // version.
    EXPECT_EQ((o.patch[0] >> 12) & 0xF, 5u);
    EXPECT_EQ(sb_otp_Xray_pass(0x8818, 0), 1);

    // Limits of the family 1 translation: 17 is returned when the patches do not fit, 18 when the
    // file's revision or format is not accepted. Sixteen data words are 64 bytes, and 16 does not
    // fit the four-bit length field at bits 8-11 either.
    struct Case {
        const char* name;
        uint32_t revision, format;
        std::vector<SbPatch> icp;
        int rc;
    };
    const Case cases[] = {
        {"124 bytes on a 120-byte area", 3, 1, {Entry(1, 15), Entry(2, 15)}, 17},
        {"more than 63 data bytes", 3, 1, {Entry(1, 16)}, 17},
        {"format 0", 3, 0, {}, 18},
        {"revision 5", 5, 1, {Entry(1, 1)}, 18},
    };
    for (const Case& c : cases) {
        auto f = Parse(SelfBootIIFile(c.revision, c.format, 1, 1, {}, c.icp, {}));
        EXPECT_EQ(sb_otp_translateImage(f.get(), &o, &count, 0), c.rc) << c.name;
    }

    /* family 2: an SCP descriptor repeats its length in bits 15-12 */
    TearDown();
    // Restarting the fixture by hand lets one test go on with another model. SetUp must follow
    // TearDown before the next Start.
    SetUp();
    Start(One("Varrow"));
    auto h = Parse(SelfBootIIFile(5, 1, 7, 1, {}, {Entry(1, 1)}, {Entry(3, 2, 5)}));
    selfboot_hlv_otp_t o2;
    ASSERT_EQ(hlv_otp_translateImage(0, h.get(), &o2, &count), 0);
    EXPECT_EQ(count, 2u);
    // Family 2 keeps the minor version in word 1 of the image, which is why the version bits of
    // the first descriptor are expected to be 0 just below.
    EXPECT_EQ(o2.w[1], 7u);
    EXPECT_EQ((o2.w[21] >> 12) & 0xF, 0u);
    // The ICP patch fills words 21 and 22, so the SCP descriptor is word 23. The mask picks bits
    // 8-15 and bit 2: length 2, the same length repeated, and the SCP mark, together 0x2204.
    EXPECT_EQ(o2.w[23] & 0xFF04, 0x2204u);
    uint32_t size = 0;
    EXPECT_EQ(hlv_otp_VerifyContent(&o2, &size, 0, 1), 0);
    // 84 bytes come before the patch area (21 words), then 8 for a descriptor with one data word
    // and 12 for a descriptor with two.
    EXPECT_EQ(size, 84u + 8 + 12);
    auto big = Parse(SelfBootIIFile(5, 1, 1, 1, {}, {Entry(1, 16)}, {}));
    EXPECT_EQ(hlv_otp_translateImage(0, big.get(), &o2, &count), 17);
    auto rev7 = Parse(SelfBootIIFile(7, 1, 1, 1, {}, {Entry(1, 1)}, {}));
    EXPECT_EQ(hlv_otp_translateImage(0, rev7.get(), &o2, &count), 18);
}

/* ---- synthesis ---------------------------------------------------------------- */

TEST_F(OtpProgram, SynthesisRules) {
    // Runs the family 2 synthesis on hand-built images. It merges `next` into `cur` in place, so
    // each case compares `cur` afterwards with the patch list expected to be in the OTP.
    Start(One("Varrow"));
    std::vector<uint32_t> a = Cpd(1, 1, 0, 1), a2 = Cpd(1, 1, 0, 9), b = Cpd(2, 2, 0, 4);
    // Lays the patches back to back from word 21, where the family 2 patch area begins. Everything
    // behind them stays zero, which the comparison of the whole area relies on.
    auto image = [](std::vector<std::vector<uint32_t>> cpds) {
        selfboot_hlv_otp_t s{};
        s.w[0] = 0xA0000000u;
        uint32_t at = 21;
        for (auto& d : cpds) {
            Put(s.w, at, d);
            at += uint32_t(d.size());
        }
        return s;
    };
    // `cur` is the image the OTP holds, `next` the one to program and `after` the expected merge.
    // The console text is compared in full, not searched for a part.
    struct Case {
        const char* name;
        std::vector<std::vector<uint32_t>> cur, next;
        int rc;
        std::vector<std::vector<uint32_t>> after;
        std::string console;
    };
    // The state field starts at bit 16: 0 is an active patch, 1 a deactivated one and 3 one that
    // was activated again. Each step adds a bit and clears none, so it can be burned over the
    // descriptor already there.
    std::vector<uint32_t> inactive = a, reactivated = a, off = a, b0 = b;
    inactive[0] |= 0x1u << 16;
    reactivated[0] |= 0x3u << 16;
    off[0] |= 0x1u << 16;
    std::vector<uint32_t> bOff = b;
    bOff[0] |= 0x1u << 16;
    char attach[64];
    // The descriptor is printed in hex, so the expected text has to be built at run time from the
    // new patch's first word.
    snprintf(attach, sizeof(attach), "\nAttach the new CPD=%08x. ", a2[0]);
    /* data changed in a way the check code does not see */
    std::vector<uint32_t> aData = a;
    // One bit flips in each byte of the data word, and the check below confirms that the code
    // stays the same. Both descriptors are then equal, so a synthesis that compared descriptors
    // alone would wrongly keep the old data.
    aData[1] ^= 0x01010101u;
    ASSERT_EQ(sb_otp_genECC(aData.data(), uint32_t(aData.size())),
              sb_otp_genECC(a.data(), uint32_t(a.size())));
    char attachData[64];
    snprintf(attachData, sizeof(attachData), "\nAttach the new CPD=%08x. ", aData[0]);
    // An old patch is not erased: changed or missing patches are switched off in place, and new
    // content goes behind the last one. The attach line is expected in the two cases where a
    // number already present gets other data, not for a number that is new.
    const Case cases[] = {
        {"identical", {a}, {a}, 0, {a}, "."},
        {"inactive reactivated", {inactive}, {a}, 0, {reactivated}, "."},
        {"new content replaces", {a}, {a2}, 0, {off, a2}, attach},
        {"new data under the same check code", {a}, {aData}, 0, {off, aData}, attachData},
        {"missing patch deactivated", {a, b}, {a}, 0, {a, bOff}, "."},
        {"new patch appended", {a}, {a, b}, 0, {a, b}, "."},
    };
    for (const Case& c : cases) {
        selfboot_hlv_otp_t cur = image(c.cur), next = image(c.next);
        uint32_t bytes = 0;
        // Clears what the previous case printed, as the comparison below is for the exact text.
        CapturedConsole().clear();
        EXPECT_EQ(hlv_otp_SynthesizeImage(0, &cur, &next, &bytes), c.rc) << c.name;
        selfboot_hlv_otp_t want = image(c.after);
        // 140 bytes are words 21 to 55, the whole patch area. Comparing past the last patch also
        // catches words left behind it.
        EXPECT_EQ(memcmp(&cur.w[21], &want.w[21], 140), 0) << c.name;
        EXPECT_EQ(CapturedConsole(), c.console) << c.name;
    }
    /* no room for a new patch */
    std::vector<std::vector<uint32_t>> full;
    // Three patches of one descriptor and ten data words take 33 of the 35 words. Patch 9 needs
    // five, so the synthesis must return 1 and name it in the warning.
    for (uint32_t n = 0; n < 3; n++)
        full.push_back(Cpd(3 + n, 10, 0, n));
    selfboot_hlv_otp_t cur = image(full), next = image({Cpd(9, 4)});
    uint32_t bytes = 0;
    CapturedConsole().clear();
    EXPECT_EQ(hlv_otp_SynthesizeImage(0, &cur, &next, &bytes), 1);
    EXPECT_NE(CapturedConsole().find("\nWarning : Unable to program the #9 patch to OTP"),
              std::string::npos);
}

/* ---- programming ------------------------------------------------------------------ */

TEST_F(OtpProgram, FreshProgrammingOfFamilies1And2) {
    struct Case {
        const char* model;
        uint32_t revision;
    };
    // Families 1 and 2 go through the same entry point but need different files: revision 3 for
    // the first two models, revision 5 for the third.
    for (const Case& c : {Case{"Madrel", 3}, Case{"Selwyn", 3}, Case{"Varrow", 5}}) {
        StartOtp(c.model);
        std::vector<uint8_t> file = SelfBootIIFile(c.revision, 1, 4, 1, {0x0011, 0x22334455, 0},
                                                   {Entry(1, 2), Entry(4, 3, 2)}, {Entry(6, 1, 3)});
        EXPECT_EQ(Program(file), 0) << c.model << CapturedConsole();
        EXPECT_EQ(V(Cur()->updated), 1u) << c.model;
        EXPECT_EQ(sb2_otpIsSelfbootII(), 1) << c.model;
        uint32_t size = 0;
        if (c.revision == 3) {
            selfboot_otp_t s = LoadTovek();
            EXPECT_EQ(sb_otp_VerifyContent(&s, &size, 0), 0);
            // The part before the patches is 28 bytes on Selwyn and 52 on Madrel. The patches add
            // 12, 16 and 8 bytes: a descriptor each, with two, three and one data words.
            EXPECT_EQ(size, (std::string(c.model) == "Selwyn" ? 28u : 52u) + 12 + 16 + 8);
            uint16_t minor = 0, state = 0;
            sb_otp_findCPV(&s, &minor, &state);
            EXPECT_EQ(minor, 4);
            otp_mac_t mac{};
            EXPECT_EQ(sb_otp_getMacAddress(&s, &mac), 1);
            // The low part of the MAC is config word 1 of the file; the high part comes from word
            // 0.
            EXPECT_EQ(mac.low, 0x22334455u);
        } else {
            selfboot_hlv_otp_t s = Load<selfboot_hlv_otp_t>();
            EXPECT_EQ(hlv_otp_VerifyContent(&s, &size, 0, 0), 0);
            EXPECT_EQ(size, 84u + 12 + 16 + 8);
            uint16_t minor = 0;
            hlv_otp_get_minorRev(&s, &minor, nullptr, nullptr);
            EXPECT_EQ(minor, 4);
        }
        /* the same file again: nothing new to burn */
        std::vector<uint8_t> before = ReadFile("otp.bin");
        // Still a fresh run, yet it must succeed without touching the part: the patches and
        // settings already there are recognized, and the stored OTP stays the same byte for byte.
        EXPECT_EQ(Program(file), 0) << c.model << CapturedConsole();
        EXPECT_EQ(ReadFile("otp.bin"), before) << c.model;
        TearDown();
        SetUp();
    }
}

/* A family 1 patch area runs to the image end (OTP byte 191), past the
 * last byte a block may start at. */
TEST_F(OtpProgram, Family1PatchAreaReachesTheImageEnd) {
    for (const char* model : {"Zarrow", "Madrel"}) {
        StartOtp(model);
        // The patches take 11 + 11 + 4 = 26 words. The area starts at OTP byte 72, so the last
        // word is at 72 + 25 * 4 = 172, which a block begun further down has to reach.
        std::vector<uint8_t> file = SelfBootIIFile(3, 1, 4, 1, {0x0011, 0x22334455, 0},
                                                   {Entry(1, 10), Entry(2, 10), Entry(3, 3)}, {});
        EXPECT_EQ(Program(file), 0) << model << CapturedConsole();
        selfboot_otp_t s = LoadTovek();
        uint32_t size = 0;
        EXPECT_EQ(sb_otp_VerifyContent(&s, &size, 0), 0) << model;
        EXPECT_EQ(size, 52u + 4 * 26) << model;
        EXPECT_NE(OtpWord(172), 0u) << model; /* the last data word */
        TearDown();
        SetUp();
    }
}

// Translates and saves directly, because the programming entry point refuses family 3. The second
// half checks the address limits of the block writers for all three families.
TEST_F(OtpProgram, FamilyThreeSaverAndItsWindow) {
    StartOtp("Tessan");
    auto f = Parse(SelfBootIIFile(7, 1, 2, 1, {0, 0, 0x1111ABCD}, {Entry(1, 2)}, {Entry(2, 1)}));
    // A zeroed `cur` stands for a blank OTP, so the saver has the whole new image to write.
    selfboot_tsn_otp_t cur{}, next;
    uint32_t count = 0, written = 0;
    ASSERT_EQ(tsn_otp_translateImage(0, f.get(), &next, &count), 0);
    EXPECT_EQ(tsn_otp_saveImage(0, &cur, &next, &written, 0), 0);
    EXPECT_EQ(written, 96u + 12 + 8);
    selfboot_tsn_otp_t s = Load<selfboot_tsn_otp_t>();
    uint32_t size = 0;
    EXPECT_EQ(tsn_otp_VerifyContent(&s, &size, 0, 0), 0);
    EXPECT_EQ(size, 96u + 20);
    uint16_t v = 0;
    EXPECT_EQ(tsn_otp_get_svid(&s, &v), 1);
    // The value is the low half of config word 2, 0x1111ABCD.
    EXPECT_EQ(v, 0xABCD);

    /* block windows: every word inside, not only the first */
    uint32_t w[2] = {1, 1};
    // Taken before the refused calls, so that the count can show that none of them reached the
    // part. The writes that should succeed must stay below that check.
    int writes = OtpWrites();
    // The first word at 316 is inside and the second at 320 is not. The single-word write to 316
    // further down succeeds, which shows that the length is what fails here.
    EXPECT_EQ(tsn_otp_writeBlock(316, w, 2), 110);
    EXPECT_EQ(hlv_otp_writeBlock(252, w, 2), 110);
    EXPECT_EQ(sb_otp_writeBlock1(188, w, 2), 110); /* past the family 1 image end */
    EXPECT_EQ(sb_otp_writeBlock1(160, w, 1), 110); /* start outside */
    EXPECT_EQ(tsn_otp_writeBlock(76, w, 1), 110);
    EXPECT_EQ(OtpWrites(), writes);
    EXPECT_EQ(tsn_otp_writeBlock(316, w, 1), 0);
    EXPECT_EQ(OtpWord(316), 1u);
    /* and never a word that would need a programmed bit cleared */
    w[0] = 2;
    EXPECT_EQ(tsn_otp_writeBlock(316, w, 1), 110);
    EXPECT_EQ(OtpWord(316), 1u);
}

TEST_F(OtpProgram, NothingWrittenWhenAPlannedWordWouldClearBits) {
    /* a stray word behind the end of the patch area: the synthesis plans
     * its new patch over it, and the saver refuses before the first write */
    std::vector<uint32_t> d = Cpd(7, 1, 0, 3);
    // Patch 7 fills bytes 72 to 79 and the zero word at 80 looks like the end of the list. The new
    // patch needs the words at 80, 84 and 88, so its first data word 0x11111111 would land on
    // 0x12345678, which has bits set that the new value lacks.
    StartOtp("Madrel", {{20, 0xA0000000u}, {72, d[0]}, {76, d[1]}, {84, 0x12345678u}});
    std::vector<uint8_t> before = ReadFile("otp.bin");
    std::vector<uint8_t> file = SelfBootIIFile(3, 1, 4, 1, {}, {Entry(1, 2)}, {});
    EXPECT_EQ(Program(file), 110);
    EXPECT_NE(CapturedConsole().find("without clearing bits; nothing written.\r\n"),
              std::string::npos);
    EXPECT_EQ(ReadFile("otp.bin"), before);
    EXPECT_EQ(OtpWrites(), 0);
    EXPECT_EQ(V(Cur()->updated), 0u);
    // The failure flag stays 0 because the refusal came before the first write and the part is
    // unchanged. Compare the run cut short in the next test, which sets it.
    EXPECT_EQ(V(Cur()->updateFailed), 0u);
}

// Breaks off the programming at each write call in turn, then programs the same file on what is
// left. The second run may finish the image or refuse, but must not write more to an image it
// cannot complete.
TEST_F(OtpProgram, ARunCutShortFailsAndTheNextCompletesOrWritesNothing) {
    std::vector<uint8_t> file =
        SelfBootIIFile(5, 1, 3, 1, {0x0011, 0x22334455}, {Entry(1, 2), Entry(2, 1)}, {});
    StartOtp("Varrow");
    ASSERT_EQ(Program(file), 0);
    // A clean run first counts the write calls, so the loop can cover each position without a
    // fixed number that would go stale when the saver changes.
    int calls = OtpWrites();
    TearDown();
    SetUp();
    for (int cut = 1; cut <= calls; cut++) {
        StartOtp("Varrow", {}, {{"otp_write_fail_call", cut}});
        int rc = Program(file);
        if (rc == 0) { /* a value that fell back to its next slot */
            TearDown();
            SetUp();
            continue;
        }
        EXPECT_EQ(rc, 110) << cut;
        EXPECT_EQ(V(Cur()->updateFailed), 1u) << cut;
        EXPECT_EQ(V(Cur()->updated), 0u) << cut;
        // Keeps the half-written OTP and names no failing call, so the run that follows meets the
        // leftovers alone.
        Again("Varrow");
        int before = OtpWrites();
        rc = Program(file);
        // A refusal must leave the write counter where it was; a success must leave an image that
        // passes the content check. Either outcome is accepted for a given cut.
        if (rc != 0) {
            EXPECT_EQ(OtpWrites(), before) << cut;
        } else {
            selfboot_hlv_otp_t s = Load<selfboot_hlv_otp_t>();
            uint32_t size = 0;
            EXPECT_EQ(hlv_otp_VerifyContent(&s, &size, 0, 0), 0) << cut;
        }
        TearDown();
        SetUp();
    }
}

// Each case fails at a different check and has its own code and message. The shared rule, tested
// for all of them, is that the write counter stays at 0.
TEST_F(OtpProgram, RefusalsWriteNothing) {
    std::vector<uint8_t> rev5 = SelfBootIIFile(5, 1, 3, 1, {}, {Entry(1, 2)}, {});
    std::vector<uint8_t> rev3 = SelfBootIIFile(3, 1, 3, 1, {}, {Entry(1, 2)}, {});
    struct Case {
        const char* name;
        const char* model;
        bool nvram;
        std::map<uint32_t, uint32_t> otp;
        const std::vector<uint8_t>* file;
        int fresh;
        int rc;
        const char* message;
    };
    const Case cases[] = {
        {"NVRAM", "Varrow", true, {}, &rev5, 1, 105, "Can't program SB-II boot code to NVRAM\n"},
        {"family 3 fresh",
         "Tessan",
         false,
         {{80, 0xA0000000u}},
         &rev5,
         1,
         105,
         "OTP patch is for Tovek and Halvane only.\n"},
        {"wrong revision",
         "Varrow",
         false,
         {},
         &rev3,
         1,
         112,
         "Failed to translate SBI to SBII. Please check your input file.\n"},
        {"upgrade of blank OTP",
         "Varrow",
         false,
         {},
         &rev5,
         0,
         75,
         "Can't upgrade target NIC to SelfbootII format\n"},
        {"bad signature",
         "Varrow",
         false,
         {{32, 0x50000000u}},
         &rev5,
         1,
         78,
         "Cannot upgrade firmware from this image file.\r\n"},
    };
    for (const Case& c : cases) {
        StartOtp(c.model, c.otp);
        // Set after StartOtp, which would otherwise leave its own value. For Tessan it must be
        // forced to 0, or the NVRAM refusal would hide the family check the case is for.
        Cur()->useNVRAM = c.nvram ? 1 : 0; /* a Tessan always reports NVRAM */
        EXPECT_EQ(Program(*c.file, PRG_FLAG_FILE_MAC, c.fresh), c.rc) << c.name;
        EXPECT_NE(CapturedConsole().find(c.message), std::string::npos)
            << c.name << ": " << CapturedConsole();
        EXPECT_EQ(OtpWrites(), 0) << c.name;
        TearDown();
        SetUp();
    }
}

// Programs version 3, is refused for the same version, then upgrades to version 4. The settings
// must come from the OTP and the patches and version from the newer file.
TEST_F(OtpProgram, UpgradeKeepsTheOtpConfigurationAndTheVersionRule) {
    StartOtp("Varrow");
    std::vector<uint8_t> v3 =
        SelfBootIIFile(5, 1, 3, 1, {0x0011, 0x22334455, 0, 0x1}, {Entry(1, 2)}, {});
    ASSERT_EQ(Program(v3, 0), 0) << CapturedConsole();
    /* same version: the rule refuses in command-line mode */
    EXPECT_EQ(Program(v3, 0, 0), 35);
    /* a newer file with another MAC and WOL off: the OTP's are kept */
    std::vector<uint8_t> v4 =
        SelfBootIIFile(5, 1, 4, 1, {0x0099, 0x88776655}, {Entry(1, 2), Entry(5, 1, 7)}, {});
    CapturedConsole().clear();
    EXPECT_EQ(Program(v4, 0, 0), 0) << CapturedConsole();
    EXPECT_NE(CapturedConsole().find("Version 1.03 to Version 1.04\r\n"), std::string::npos);
    selfboot_hlv_otp_t s = Load<selfboot_hlv_otp_t>();
    otp_mac_t mac{};
    hlv_otp_get_MacAddress(&s, &mac);
    EXPECT_EQ(mac.low, 0x22334455u);
    hlv_config c{};
    hlv_getCfg(&s, &c);
    // WOL was switched on by bit 0 of config word 3 in the first file; the second file has no such
    // word. A 1 here means the setting came from the OTP.
    EXPECT_EQ(c.state[TF_WOL_ENABLE], 1);
    uint16_t minor = 0;
    hlv_otp_get_minorRev(&s, &minor, nullptr, nullptr);
    EXPECT_EQ(minor, 4);
    uint32_t bytes = 0, count = 0;
    hlv_otp_patchSize(&s, &bytes, &count);
    // Patch 1 is in both files with the same data and is kept, and patch 5 is added. A count of 3
    // would mean that patch 1 was burned twice.
    EXPECT_EQ(count, 2u);
}

/* ---- back to a self-boot image: sort, dump, comparison, the copy ----------------- */

namespace {

/* The chip revision field a converted block word carries. */
uint32_t BlockRev(uint32_t chipRevision) {
    // Moves the bits from 8 up down to bit 4 and keeps six bits of the result. For 0x102: 1 << 4 =
    // 0x10, or 0x102 gives 0x112, masked to 0x12.
    return (((chipRevision >> 8) << 4) | chipRevision) & 0x3F;
}

} // namespace

TEST_F(OtpProgram, SortOrdersActivePatchesByNumber) {
    Start(One("Varrow"));
    selfboot_hlv_otp_t s{};
    s.w[0] = 0xA0000000u;
    // Number 5 appears twice, with different data, and patch 1 is marked deactivated. The order in
    // the image is 5, 2, 1, 5, 9.
    std::vector<uint32_t> p5a = Cpd(5, 1, 0, 1), p2 = Cpd(2, 1, 0, 2), p5b = Cpd(5, 1, 0, 3),
                          p9 = Cpd(9, 1, 0, 4), off = Cpd(1, 1, 0, 5);
    off[0] |= 1u << 16;
    uint32_t at = 21;
    for (auto* d : {&p5a, &p2, &off, &p5b, &p9}) {
        Put(s.w, at, *d);
        at += 2;
    }
    int bytes = 0;
    uint32_t* sorted = sb2_sort_patch(&s, &bytes);
    ASSERT_NE(sorted, nullptr);
    // Four active patches of two words are 32 bytes. The deactivated one is left out, and of the
    // two patches numbered 5 the later one is expected first.
    EXPECT_EQ(bytes, 32);
    std::vector<uint32_t> want;
    for (auto* d : {&p2, &p5b, &p5a, &p9})
        want.insert(want.end(), d->begin(), d->end());
    EXPECT_EQ(std::vector<uint32_t>(sorted, sorted + 8), want);
    sb2_copy_patch_to_otp(&s, sorted, 8);
    FreeWrapper(sorted);
    EXPECT_EQ(s.w[21], p2[0]);
    // The unsorted list reached to word 30 and the sorted one ends at word 28. A zero here shows
    // that the copy clears the old tail, which would otherwise read as a further patch.
    EXPECT_EQ(s.w[29], 0u);

    /* no descriptors: a format-0 image of the header alone; SCP only: one
     * block right after the extension word */
    selfboot_hlv_otp_t blank{};
    blank.w[0] = 0xA0000000u;
    std::unique_ptr<selfboot_r5_t> r5(new selfboot_r5_t);
    uint32_t length = 0;
    sb2_tosbr5(&blank, r5.get(), &length, 0);
    EXPECT_EQ(length, 32u);
    EXPECT_EQ(r5->header[0] >> 16, 0xB505u);
    std::vector<uint32_t> scp = Cpd(3, 1, 1, 6);
    // The mask removes the old check code in bits 22-31. The new one covers the descriptor too, so
    // the other bits must be final before it is computed and put in.
    scp[0] = (scp[0] & 0x003FFFFFu) | 4; /* SCP, length repeated: recode */
    scp[0] |= 1u << 12;
    scp[0] |= uint32_t(sb_otp_genECC(scp.data(), 2)) << 22;
    Put(blank.w, 21, scp);
    sb2_tosbr5(&blank, r5.get(), &length, 2);
    // A header of 32 bytes, the extension word, then 12 bytes for a block word, an entry word and
    // one data word.
    EXPECT_EQ(length, 32u + 4 + 12);
    EXPECT_EQ((r5->ext >> 16) & 0x30, 0x20u);
    EXPECT_EQ(r5->ext & 0xFF, 2u);
    const uint32_t* w = reinterpret_cast<const uint32_t*>(r5.get());
    uint8_t sum = 0;
    // The byte sum over the eight header words and the extension word must be 0 modulo 256, so a
    // change to any of these bytes needs a matching correction in another.
    for (uint32_t i = 0; i < 9; i++)
        for (int b = 0; b < 4; b++)
            sum = uint8_t(sum + (w[i] >> (8 * b)));
    EXPECT_EQ(sum, 0);
    EXPECT_EQ(w[9] >> 13 & 0x1F, 1u); /* block: one entry */
    EXPECT_EQ(w[10] >> 16, 3u << 11 | 1u << 2);
}

// Programs a file, converts the OTP back to a self-boot image and compares the two, then does the
// same through the dump. Revisions 3, 5 and 7 are covered, with their different header lengths.
TEST_F(OtpProgram, ProgrammedFilesCompareBackAndDump) {
    struct Case {
        const char* model;
        uint32_t revision;
        uint8_t major;
    };
    for (const Case& c : {Case{"Madrel", 3, 2}, Case{"Varrow", 5, 1}, Case{"Tessan", 7, 1}}) {
        StartOtp(c.model);
        Cur()->useNVRAM = 0;
        // The file is built with this part's own revision in its block words, since the conversion
        // back fills in that value and the comparison would differ otherwise.
        uint32_t rev = BlockRev(Adapter()->chipRevision);
        std::vector<uint8_t> file =
            SelfBootIIFile(c.revision, 1, 6, c.major, {0x0011, 0x22334455, 0, 0x1},
                           {Entry(1, 2), Entry(4, 3, 2)}, {Entry(6, 1, 3)}, rev);
        if (c.revision == 7) {
            auto f = Parse(file);
            selfboot_tsn_otp_t cur{}, next;
            uint32_t count = 0, written = 0;
            ASSERT_EQ(tsn_otp_translateImage(0, f.get(), &next, &count), 0);
            ASSERT_EQ(tsn_otp_saveImage(0, &cur, &next, &written, 0), 0);
        } else {
            ASSERT_EQ(Program(file, 0), 0) << c.model << CapturedConsole();
        }
        WriteFile("sb2.bin", file);
        int writes = OtpWrites();
        // Reads the OTP anew on each call and compares it with whatever sb2.bin holds then, so the
        // steps below just replace the file. The loaded buffer is copied and must be released with
        // FreeWrapper.
        auto compare = [&](uint8_t mac, uint8_t cfg) {
            uint32_t length = 0;
            uint8_t* raw = sb_otp_loadImage(&length);
            std::vector<uint8_t> image(raw, raw + length);
            FreeWrapper(raw);
            std::vector<uint8_t> structure(
                sizeof(selfboot_otp_t) > 240 ? sizeof(selfboot_otp_t) : 240, 0);
            // For family 1 the loaded bytes have to be unpacked into the structure; for the other
            // two they are used as they are.
            if (c.revision == 3)
                sb_otp_loadimage2structure(
                    image.data(), reinterpret_cast<selfboot_otp_t*>(structure.data()), length);
            else
                memcpy(structure.data(), image.data(), length);
            CapturedConsole().clear();
            return sb2_patch_compare_to_file(1, Path("sb2.bin").c_str(), structure.data(), mac,
                                             cfg);
        };
        EXPECT_EQ(compare(1, 1), 0) << c.model << CapturedConsole();
        EXPECT_NE(CapturedConsole().find("Passed\n"), std::string::npos) << c.model;
        EXPECT_EQ(OtpWrites(), writes);

        /* another MAC in the file: different unless left out */
        std::vector<uint8_t> other = file;
        // Word index of the extension word, the last one in the header's byte sum: 6, 8 or 10 by
        // revision, turned into a byte offset.
        uint32_t ext = 4 * (c.revision == 3 ? 6 : c.revision == 5 ? 8 : 10);
        // Byte 4 is the first byte of word 1, which is why the message names position 1. Taking
        // one off a byte of the extension word keeps the sum at 0, so the file still loads and the
        // comparison itself is tested.
        other[4] = uint8_t(other[4] + 1);
        other[ext + 3] = uint8_t(other[ext + 3] - 1); /* the header still sums to 0 */
        WriteFile("sb2.bin", other);
        EXPECT_EQ(compare(0, 1), 7) << c.model;
        EXPECT_NE(CapturedConsole().find("Diffed at 1,"), std::string::npos) << c.model;
        EXPECT_EQ(compare(1, 1), 0) << c.model;
        /* a file cut short differs at the first word beyond its end */
        std::vector<uint8_t> cut(file.begin(), file.end() - 8);
        WriteFile("sb2.bin", cut);
        EXPECT_EQ(compare(1, 1), 7) << c.model;

        /* the dump writes the converted image, as the NVRAM dump does */
        EXPECT_EQ(DumpNvramToFile(Path("dump.bin").c_str()), 0) << c.model << CapturedConsole();
        std::vector<uint8_t> dump = ReadFile("dump.bin");
        ASSERT_EQ(dump.size(), file.size()) << c.model;
        struct stat st;
        ASSERT_EQ(stat(Path("dump.bin").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        EXPECT_EQ(dump[3], 0xB5);
        EXPECT_EQ(dump[2] & 0x1F, c.revision);
        // Starts behind the extension word, at word 7, 9 or 11, and so covers the blocks with the
        // patches but not the header, which the checks above sample.
        EXPECT_EQ(memcmp(dump.data() + 4 * (c.revision == 3   ? 7
                                            : c.revision == 5 ? 9
                                                              : 11),
                         file.data() + 4 * (c.revision == 3   ? 7
                                            : c.revision == 5 ? 9
                                                              : 11),
                         file.size() - 4 * (c.revision == 3   ? 7
                                            : c.revision == 5 ? 9
                                                              : 11)),
                  0)
            << c.model;
        TearDown();
        SetUp();
    }
}

// A dump that cannot be made must return 1. Where the OTP read or the conversion fails, no output
// file may be left.
TEST_F(OtpProgram, DumpRefusalsLeaveNoFile) {
    StartOtp("Varrow", {{32, 0xA0000000u}});
    // A directory under the target name makes opening the output fail, whatever rights the test
    // runs with.
    ASSERT_EQ(mkdir(Path("adir").c_str(), 0755), 0);
    EXPECT_EQ(sb2_otpdump(Path("adir").c_str()), 1);
    EXPECT_NE(CapturedConsole().find("Cannot open "), std::string::npos);
    TearDown();
    SetUp();
    // The image starts at byte 32 on this model, so the read fails inside it, after the signature
    // word.
    StartOtp("Varrow", {{32, 0xA0000000u}}, {{"otp_read_fail_at", 40}});
    EXPECT_EQ(sb2_otpdump(Path("x.bin").c_str()), 1);
    EXPECT_NE(CapturedConsole().find("\nFailed to read image from OTP.\n"), std::string::npos);
    EXPECT_NE(access(Path("x.bin").c_str(), F_OK), 0);
    /* family 1 without a minor revision: nothing written */
    TearDown();
    SetUp();
    std::vector<uint32_t> spent = Cpd(1, 1, 15);
    StartOtp("Madrel", {{20, 0xA0000000u}, {72, spent[0]}, {76, spent[1]}, {140, 0xFFFFFFFFu}});
    EXPECT_EQ(sb2_otpdump(Path("y.bin").c_str()), 1);
    EXPECT_NE(access(Path("y.bin").c_str(), F_OK), 0);
}

TEST_F(OtpProgram, CopyRefreshAndMinorRevision) {
    StartOtp("Varrow", {{32, 0xA0000000u}, {36, 0x00000005u}});
    EXPECT_EQ(util_get_minor_rev_from_OTP(), 0);
    // The function returns a status; the revision itself goes to the cached copy. It comes from
    // byte 36, word 1 of the family 2 image.
    EXPECT_EQ(V(Cur()->gOTP.minorRev), 5);
    TearDown();
    SetUp();
    StartOtp("Madrel", {{20, 0xA0000123u}}, json::object());
    EXPECT_EQ(util_update_gOTP(1, 0), 0);
    EXPECT_EQ(V(Cur()->gOTP.loaded), 1);
    // The copy is indexed by OTP byte address, low byte first: the word at 20 is 0xA0000123, so
    // byte 20 is 0x23.
    EXPECT_EQ(Cur()->gOTP.image[20], 0x23);
    /* level 3 without a built-in image: 1, the copy's patch area as it was */
    uint8_t before[224];
    // Snapshot of the copy after a good load. The failing call must change neither these bytes nor
    // the loaded flag.
    memcpy(before, Cur()->gOTP.image, 224);
    EXPECT_EQ(util_update_gOTP(3, 0), 1);
    EXPECT_EQ(memcmp(before, Cur()->gOTP.image, 224), 0);
    EXPECT_EQ(V(Cur()->gOTP.loaded), 1);
}

TEST_F(OtpProgram, Family1SynthesisMovesTheVersionAndKeepsTheRevisionWord) {
    Start(One("Madrel"));
    /* the same patch with a newer version: re-used, the version moves on */
    selfboot_otp_t cur{}, next{};
    cur.config[0] = 0xA0000000u;
    Put(cur.patch, 0, Cpd(1, 1, 5));
    Put(next.patch, 0, Cpd(1, 1, 7));
    uint32_t bytes = 0;
    uint16_t state = 0;
    EXPECT_EQ(sb_otp_SynthesizeImage(&cur, &next, &bytes, &state, 1), 0);
    EXPECT_EQ(bytes, 8u);
    // Going from 5 (0101) to 7 (0111) adds one bit, so the descriptor already burned can take the
    // new version. The synthesis also clears the version in `next`, and no second patch follows.
    EXPECT_EQ((cur.patch[0] >> 12) & 0xF, 7u);
    EXPECT_EQ((next.patch[0] >> 12) & 0xF, 0u);
    EXPECT_EQ(cur.patch[2], 0u);

    /* the version in the revision word reserves the area's last word: a
     * patch that would end in it is refused */
    selfboot_otp_t full{}, more{};
    full.config[0] = 0xA0000000u;
    Put(full.patch, 0, Cpd(1, 12, 0, 1));
    Put(full.patch, 13, Cpd(2, 12, 0, 2));
    full.patch[29] = 0xF3000000u;
    Put(more.patch, 0, Cpd(5, 3));
    EXPECT_EQ(sb_otp_SynthesizeImage(&full, &more, &bytes, &state, 1), 1);
    selfboot_otp_t fits{};
    fits.config[0] = 0xA0000000u;
    Put(fits.patch, 0, Cpd(1, 12, 0, 1));
    Put(fits.patch, 13, Cpd(2, 12, 0, 2));
    fits.patch[29] = 0xF3000000u;
    selfboot_otp_t small{};
    Put(small.patch, 0, Cpd(6, 2));
    EXPECT_EQ(sb_otp_SynthesizeImage(&fits, &small, &bytes, &state, 1), 0);
    EXPECT_EQ((fits.patch[26] >> 3) & 0x1F, 6u);
}

/* A version that its descriptor cannot take moves to the revision word at
 * the end of the area (OTP byte 188): the saver writes the whole area. */
TEST_F(OtpProgram, Family1UpgradeMovesTheVersionToTheRevisionWord) {
    struct Case {
        const char* model;
        uint8_t major;
    };
    for (const Case& c : {Case{"Zarrow", 1}, Case{"Madrel", 2}}) {
        StartOtp(c.model);
        // Both files are the same apart from the minor version, so the version is the one thing
        // the upgrade has to record.
        auto file = [&c](uint8_t minor) {
            return SelfBootIIFile(3, 1, minor, c.major, {0x0011, 0x22334455, 0}, {Entry(1, 2)}, {});
        };
        ASSERT_EQ(Program(file(5)), 0) << c.model << CapturedConsole();
        /* 5 to 6 would clear bit 0 of the descriptor's version field */
        EXPECT_EQ(Program(file(6), 0, 0), 0) << c.model << CapturedConsole();
        // Byte 188 is word 29 of the patch area, 72 + 29 * 4. The patch itself ends far below, so
        // a nonzero value means the version was written there.
        EXPECT_NE(OtpWord(188), 0u) << c.model;
        selfboot_otp_t s = LoadTovek();
        uint16_t minor = 0, state = 0;
        sb_otp_findCPV(&s, &minor, &state);
        EXPECT_EQ(minor, 6) << c.model;
        uint32_t size = 0;
        EXPECT_EQ(sb_otp_VerifyContent(&s, &size, 0), 0) << c.model;
        TearDown();
        SetUp();
    }
}
