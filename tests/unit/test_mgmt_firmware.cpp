/*
 * Management-processor firmware through "upgrade" on the simulated library:
 * the signed image's checks in their order, and the entry it leaves (the
 * NVRAM form built independently by the fixture builder).
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "Cmds.h"
#include "asf.h"
#include "EECfg.h"
#include "devaccess_fixture.h"
#include "fixtures/FirmwareFiles.h"
#include "fixtures/NvramImageBuilder.h"
#include "test_directory_bench.h"
#include "test_signer.h"

namespace {

// Size of the entry that Board reserves for the installed image. A shorter file still yields an
// entry of this size, and a longer one makes it grow.
const uint32_t kReserve = 0x1000;

nvfix::ImageItem Pattern(uint8_t type, uint32_t length) {
    nvfix::ImageItem i;
    i.type = type;
    i.length = length;
    return i;
}

} // namespace

// A test builds a signed file with Ape, starts a simulated controller with Board, runs Upgrade or
// Program on the file and then compares All with the NVRAM it started from. Board has to come
// before Upgrade, Program and All, because it starts the controller and sets `before`.
class ApeUpgrade : public DevAccess {
  protected:
    Signer signer;
    // NVRAM as Board built it. It serves as the reference for refused upgrades, and its size tells
    // All how much to read.
    std::vector<uint8_t> before;

    void SetUp() override {
        DevAccess::SetUp();
        // The program now verifies files against this fixture's own key pair. The pointer belongs
        // to the signer member, so TearDown replaces it with null before the fixture goes away.
        SetFirmwareSignatureKey(signer.publicPem.c_str());
    }
    void TearDown() override {
        SetFirmwareSignatureKey(nullptr);
        DevAccess::TearDown();
    }

    // The version is given major number first, so {1, 2, 3, 4} is 1.2.3.4. `length` is the size of
    // the whole file, including the 260 bytes behind the signed part.
    std::vector<uint8_t> Ape(uint8_t kind, uint8_t chip, uint8_t media,
                             std::vector<uint8_t> version, uint32_t length, bool plain = false) {
        return fwfix::ApeFile(kind, chip, media, version.data(), length, Signer::Thunk, &signer,
                              plain);
    }

    /* A board whose entry `type` holds an image of version 1.0.0.0 in a
     * reserve of 4 KiB, with an anti-rollback record of the NCSI minimum. */
    void Board(const std::string& model, uint8_t type, std::vector<uint32_t> minimum = {0, 0, 0, 0},
               nlohmann::json extra = nlohmann::json::object()) {
        nvfix::ImageDesc d;
        d.images = {Pattern(0x00, 0x800)};
        // Type 0 leaves the management entry out, for the test of a board that has none. The
        // installed image is built with chip value 17 whatever the model, so on Quillan it differs
        // from the new file's 15.
        if (type != 0)
            d.images.push_back(nvfix::DataImage(
                type, nvfix::ApeEntry(Ape(7, 17, 3, {1, 0, 0, 0}, 0x900), kReserve), 7));
        // Only Drevan gets the anti-rollback record. For another model `minimum` has no effect and
        // manufII is set instead.
        if (model == "Drevan")
            d.images.push_back(nvfix::DataImage(0x8E, nvfix::AntiRollbackRecord(minimum.data())));
        else
            d.manufII = true;
        // Kept before the controller starts, so that it comes from the builder and not from the
        // program under test.
        before = nvfix::Build(d);
        WriteFile("nvram.bin", before);
        nlohmann::json bench = One(model, uint32_t(before.size()), extra);
        bench["controllers"][0]["nvram"]["file"] = Path("nvram.bin");
        Start(bench);
        Cur()->eepromInfoState = 0;
    }
    int Upgrade(const std::string& kind, const std::vector<uint8_t>& file, bool force = false) {
        WriteFile("fw.bin", file);
        std::vector<std::string> words = {"upgrade"};
        if (force)
            words.push_back("-F");
        words.push_back(kind);
        words.push_back(Path("fw.bin"));
        // The pointers lead into the strings of `words`, so nothing may be added to `words` from
        // here on. A reallocation would leave them dangling.
        std::vector<char*> argv;
        for (std::string& w : words)
            argv.push_back(&w[0]);
        return CmdUpgfrm(int(argv.size()), argv.data());
    }
    /* The programmer itself, past the command's file-type gate. */
    int Program(const std::vector<uint8_t>& file) {
        WriteFile("fw.bin", file);
        EXPECT_EQ(HasEEPROMInfo(), 1);
        // 0x0D is the entry that "-mgmt" writes too; "-mgmt_ia" goes to 0x18. The file does not
        // pass through CmdUpgfrm, so even a truncated one reaches the programmer's own checks.
        return program_ape_code(Path("fw.bin").c_str(), 0x0D, 0, 0, 0);
    }
    std::vector<uint8_t> All() { return Nvram(0, uint32_t(before.size())); }
};

TEST_F(ApeUpgrade, NewerImageIsWrittenInNvramFormWhateverItsLength) {
    struct Case {
        uint32_t length;
        bool plainCrc;
        uint32_t entryBytes;
    } cases[] = {
        {0x803, false, kReserve},    /* shorter than the entry, not whole words */
        {0x800, true, kReserve},     /* the plain register as its CRC */
        {0x1402, false, 0x1400 + 4}, /* longer: the entry grows to the file */
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.length);
        Board("Drevan", 0x0D);
        std::vector<uint8_t> file = Ape(7, 17, 3, {1, 2, 3, 4}, c.length, c.plainCrc);
        // Drops what starting the board printed, so that the texts found below come from the
        // upgrade.
        CapturedConsole().clear();
        ASSERT_EQ(Upgrade("-mgmt", file), 0) << CapturedConsole();
        EXPECT_NE(CapturedConsole().find("RSA Signature verified.\n"), std::string::npos);
        EXPECT_NE(CapturedConsole().find(" programmed successfully.\n"), std::string::npos);
        std::vector<uint8_t> after = All();
        EXPECT_EQ(nvfix::Check(after, true), "");
        nvfix::Entry e;
        ASSERT_TRUE(nvfix::FindEntry(after, 0x0D, &e));
        // Board gave the old entry the load value 7, and replacing the image must keep it.
        EXPECT_EQ(e.load, 7u);
        // 0x1402 bytes are not whole words, so the grown entry is rounded up to 0x1404. The two
        // shorter files stay at 0x1000.
        EXPECT_EQ(e.bytes(), c.entryBytes);
        EXPECT_EQ(
            std::vector<uint8_t>(after.begin() + e.offset, after.begin() + e.offset + e.bytes()),
            nvfix::ApeEntry(file, kReserve));
        char crc[] = "crc", skip[] = "-skipfix";
        char* words[] = {crc, skip};
        CapturedConsole().clear();
        // The program's own checksum command has to accept the result as well, besides the
        // builder's check above.
        EXPECT_EQ(CmdSeChkSum(2, words), 0);
        EXPECT_EQ(CapturedConsole().find("Failed"), std::string::npos) << CapturedConsole();
        EXPECT_EQ(Cur()->resumeDriver, 1u) << "Drevan resumes its driver at quit";
        EXPECT_EQ(Cur()->updated, 1u);
        // The framework runs SetUp and TearDown once per test, so the loop calls them itself to
        // give the next case a fresh board. Ending on SetUp leaves a live fixture for the
        // framework's own TearDown.
        TearDown();
        SetUp();
    }
}

// The rows follow the order of the checks. A file that breaks two rules must be refused for the
// earlier one, which pins the order and not just the presence of the checks. Several rows share a
// return code, 35, 42 or 118, so the text is compared as well.
TEST_F(ApeUpgrade, RefusalsInStepOrderLeaveNvramAsItWas) {
    struct Case {
        const char* what;
        std::vector<uint8_t> file;
        int rc;
        const char* text;
    };
    std::vector<uint8_t> good = Ape(7, 17, 3, {1, 2, 3, 4}, 0x800);
    std::vector<uint8_t> badCrc = good;
    // The changed byte lies in the signed part and the CRC is not renewed, so the signature no
    // longer fits either. Answer 103 instead of 118 shows that the CRC is checked first.
    badCrc[100] ^= 1;
    std::vector<uint8_t> badSig = good;
    // The last 260 bytes follow the signed part, and byte 9 of them belongs to the signature.
    // Resealing renews the CRC, so the file gets as far as the signature check.
    badSig[0x800 - 260 + 9] ^= 0x10;
    fwfix::ResealApeFile(badSig);
    // Wrong family and broken signature together. The answer must be 118 and not the 42 of the
    // plain family row.
    std::vector<uint8_t> badSigAndFamily = Ape(6, 16, 3, {1, 2, 3, 4}, 0x800);
    badSigAndFamily[0x800 - 260 + 9] ^= 0x10;
    fwfix::ResealApeFile(badSigAndFamily);
    /* 260 bytes: the size test passes and the empty signed part verifies */
    std::vector<uint8_t> empty = Ape(7, 17, 3, {}, 260);
    std::vector<Case> cases = {
        {"too small", std::vector<uint8_t>(good.begin(), good.begin() + 259), 26,
         "Firmware file is too small!\r\n"},
        {"CRC", badCrc, 103, "does not equal to file CRC"},
        {"signature", badSig, 118, "OpenSSL RSA_verify failure\n"},
        {"signature before family", badSigAndFamily, 118, "OpenSSL RSA_verify failure\n"},
        {"minimum", Ape(7, 17, 3, {0, 9, 9, 9}, 0x800), 35,
         "NCSI (APE) firmware version 0.9.9.9 does not meet minimum requirement 1.0.0.0\n"},
        {"magic", empty, 42, "Invalid APE firmware header signature!\r\n"},
        {"family", Ape(6, 16, 3, {1, 2, 3, 4}, 0x800), 42, "APE file corrupted!\r\n"},
        {"media", Ape(7, 17, 1, {1, 2, 3, 4}, 0x800), 22,
         "Media Type 1: APE is incompatible with this device \n"},
        {"same version", Ape(7, 17, 0, {1, 0, 0, 0}, 0x800), 35,
         "Upgrading from v1.0.0.0 to v1.0.0.0\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Board("Drevan", 0x0D, {1, 0, 0, 0});
        CapturedConsole().clear();
        EXPECT_EQ(Program(c.file), c.rc);
        EXPECT_NE(CapturedConsole().find(c.text), std::string::npos) << CapturedConsole();
        // A refusal must come before the first write: the whole NVRAM is compared, not just the
        // entry.
        EXPECT_EQ(All(), before);
        EXPECT_EQ(Cur()->updated, 0u);
        TearDown();
        SetUp();
    }
}

TEST_F(ApeUpgrade, SameVersionWithForceAndMediaTwoOrThreeOnFibre) {
    Board("Drevan", 0x0D, {0, 0, 0, 0}, {{"media_type", 4}});
    EXPECT_EQ(Upgrade("-mgmt", Ape(7, 17, 2, {1, 0, 0, 0}, 0x800), true), 0) << CapturedConsole();
    EXPECT_EQ(Upgrade("-mgmt", Ape(7, 17, 0, {2, 0, 0, 0}, 0x800)), 22) << "copper only on fibre";
}

TEST_F(ApeUpgrade, ChipAndEntryDecideWhatIsProgrammed) {
    // No management entry at all: "-mgmt" replaces an existing image and does not create an entry.
    Board("Drevan", 0);
    EXPECT_EQ(Upgrade("-mgmt", Ape(7, 17, 3, {1, 2, 3, 4}, 0x800)), 80);
    EXPECT_NE(CapturedConsole().find("Firmware is not existing in NVRAM!"), std::string::npos);
    EXPECT_EQ(Upgrade("-mgmt_ia", Ape(7, 17, 3, {1, 2, 3, 4}, 0x800)), 60);
    EXPECT_NE(CapturedConsole().find("Feature is not supported for this device.\n"),
              std::string::npos);
    // 0x400 equal bytes carry no image header. The command refuses them with 60, the same code as
    // for an unsupported feature.
    EXPECT_EQ(Upgrade("-mgmt", std::vector<uint8_t>(0x400, 0x11)), 60) << "not an APE file";
    // Compared once, after three refused commands, since none of them may write.
    EXPECT_EQ(All(), before);
}

TEST_F(ApeUpgrade, InactiveImageOnQuillan) {
    Board("Quillan", 0x18);
    // Quillan takes chip value 15 where the Drevan files carry 17.
    std::vector<uint8_t> file = Ape(7, 15, 3, {1, 2, 3, 4}, 0x900);
    ASSERT_EQ(Upgrade("-mgmt_ia", file), 0) << CapturedConsole();
    std::vector<uint8_t> after = All();
    EXPECT_EQ(nvfix::Check(after, true), "");
    nvfix::Entry e;
    ASSERT_TRUE(nvfix::FindEntry(after, 0x18, &e));
    EXPECT_EQ(std::vector<uint8_t>(after.begin() + e.offset, after.begin() + e.offset + e.bytes()),
              nvfix::ApeEntry(file, kReserve));
    // The inactive image must land in its own entry and must not bring an active one, 0x0D, into
    // being.
    EXPECT_FALSE(nvfix::FindEntry(after, 0x0D, &e));
    EXPECT_EQ(Cur()->resumeDriver, 0u) << "only Wendrel, Drevan and Ombrix resume at quit";
}

/* ---- version texts, bounded ------------------------------------------------ */

TEST(AsfVersionText, ParsedWithinItsSixteenBytes) {
    struct Case {
        const char* text;
        uint32_t n;
        int major, minor;
    } cases[] = {
        {"TLVN ASF v2.07", 16, 2, 7},
        {"ASF 12.34", 16, 2, 34},           /* the one digit before the point */
        {"NOVERSION", 16, 0, 0},            /* no point */
        {".05 leading", 16, 0, 0},          /* the point first */
        {"ABCDEFGHIJKLMNOP9.99", 16, 0, 0}, /* the point lies past the 16 bytes */
        {"TLVN ASF v2.07", 11, 0, 0},       /* cut before the point */
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // The longest text has 20 characters, so the field stays terminated, and the bytes behind
        // n hold real text that an unbounded parser would find. In the last row n = 11 ends the
        // field on the "2", just before the point at index 11.
        char field[24] = {}; /* a header field: 16 bytes and more behind */
        memcpy(field, c.text, strlen(c.text));
        // Starting at -1 proves that the parser writes zeros itself when it finds no version.
        int major = -1, minor = -1;
        asf_ParseVersion(field, c.n, &major, &minor);
        EXPECT_EQ(major, c.major);
        EXPECT_EQ(minor, c.minor);
    }
}

TEST(AsfVersionText, SegmentedFileTextOutsideTheFileIsEmpty) {
    nvfix::ImageDesc d;
    DirBench bench(nvfix::Build(d), "Dunmar");
    char path[] = "/tmp/asfimg-XXXXXX";
    int fd = mkstemp(path);
    // mkstemp is used for its unique name. The descriptor is closed because Validate opens the
    // file anew for each content.
    ASSERT_GE(fd, 0);
    close(fd);
    auto Validate = [&](const std::vector<uint8_t>& file, char* version) {
        FILE* f = fopen(path, "wb");
        fwrite(file.data(), 1, file.size(), f);
        fclose(f);
        return AsfValidateImage(0, path, version);
    };
    // The 14 characters of the version and their terminator fit into these 16 bytes.
    char version[16];
    std::vector<uint8_t> file = fwfix::SegmentedImage("TLVN ASF v2.10");
    EXPECT_EQ(Validate(file, version), 0);
    EXPECT_STREQ(version, "TLVN ASF v2.10");
    /* the text header points far past the file's end */
    file[76 + 10] = 0x7F;
    // A text that cannot be reached is no reason to refuse the file: the result stays 0 and the
    // version becomes empty.
    EXPECT_EQ(Validate(file, version), 0);
    EXPECT_STREQ(version, "");
    // 40 bytes end before the text header at 76, and the answer is the 26 that the upgrade gives
    // for a file that is too small.
    EXPECT_EQ(Validate(std::vector<uint8_t>(file.begin(), file.begin() + 40), version), 26);
    unlink(path);
}

namespace {
uint32_t g_answer = 'N';
int Answer(uint32_t* answer, uint32_t, const char* format, ...) {
    // Records the format itself without filling in its arguments, so a test can look only for the
    // fixed parts of a question.
    CapturedConsole() += format;
    *answer = g_answer;
    return 0;
}
} // namespace

TEST_F(ApeUpgrade, InteractiveSameVersionIsAsked) {
    for (uint32_t answer : {uint32_t('N'), uint32_t('Y')}) {
        SCOPED_TRACE(char(answer));
        Board("Drevan", 0x0D);
        g_uFlags = 0;
        g_answer = answer;
        // Set in each round, after Board, because the fixture is torn down and set up again
        // between the two answers.
        record_.scrn_yes_no = Answer;
        CapturedConsole().clear();
        int rc = Upgrade("-mgmt", Ape(7, 17, 3, {1, 0, 0, 0}, 0x800));
        EXPECT_NE(CapturedConsole().find("Upgrading from v1.0.0.0 to v1.0.0.0\n"),
                  std::string::npos);
        EXPECT_NE(CapturedConsole().find("Do you want to continue? (y/n)"), std::string::npos);
        // "N" ends with the same 35 as the refusal without a question, and nothing is written. "Y"
        // lets the same version through without "-F".
        if (answer == 'N') {
            EXPECT_EQ(rc, 35);
            EXPECT_NE(CapturedConsole().find("No downgrade!\r\n"), std::string::npos);
            EXPECT_EQ(All(), before);
        } else {
            EXPECT_EQ(rc, 0) << CapturedConsole();
        }
        TearDown();
        SetUp();
    }
}
