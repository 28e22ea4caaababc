/* "cfg" and "-w" on simulated controllers: the legacy configuration words
 * (bytes changed, blocks written, CRCs by the image builder's checkers),
 * the exact show output, the VPD keywords, the self-boot images and the
 * host's Wake-on-LAN. */
#include <errno.h>
#include <sys/stat.h>

#include <fstream>
#include <set>
#include <sstream>

#include "ChipPredicates.h"
#include "BootCode.h"
#include "Cmds.h"
#include "ExtVpd.h"
#include "NvmCfg.h"
#include "WolSender.h"
#include "devaccess_fixture.h"
#include "fixtures/NvramImageBuilder.h"
#include "selfboot.h"

using nlohmann::json;

namespace {

/* Records every Wake-on-LAN request and answers from a script. */
class FakeWol : public Qz7WolSender {
  public:
    // Interface name and option bits of each request, in call order. Its size is also the number
    // of calls so far, which Send uses as the index into answers, so a test that reuses the sender
    // has to clear it.
    std::vector<std::pair<std::string, uint32_t>> sent;
    std::vector<int> answers; /* one per call; missing ones: accepted */
    int Send(const char* ifName, uint32_t wolopts) override {
        // The size is read before the request is recorded, so the first call takes answers[0].
        // With answers {EOPNOTSUPP} the second call finds no entry and returns 0.
        int answer = sent.size() < answers.size() ? answers[sent.size()] : 0;
        sent.push_back({ifName, wolopts});
        return answer;
    }
};

// One logged firmware write: the offset is in bytes, the length in 32-bit words. A write of 35
// words at 116 covers bytes 116 to 255.
struct Write {
    uint32_t offset, words;
};

std::vector<uint8_t> LegacyDesc(nvfix::ImageDesc d) {
    return nvfix::Build(d);
}

// The values set here lie outside the masks that the option rows check, so a wanted bit found
// after a run comes from the command and not from the starting image.
nvfix::ImageDesc DrevanDesc() {
    nvfix::ImageDesc d;
    d.port0Feature = 0x00000100;
    d.port1Feature = 0x00000200;
    d.sharedCfg = 0x00001000;
    return d;
}

/* A Drevan image with an extended VPD entry of those fields and areas. */
std::vector<uint8_t> ExtVpdImage(std::vector<nvfix::VpdField> ro, std::vector<nvfix::VpdField> rw,
                                 uint32_t r, uint32_t w) {
    nvfix::ImageDesc d = DrevanDesc();
    nvfix::ImageItem e;
    e.type = 0x14;
    e.data = nvfix::ExtVpdBlock("Card", ro, rw, r, w);
    e.length = uint32_t(e.data.size());
    d.images.push_back(e);
    return nvfix::Build(d);
}

/* Answers yes/no questions from a list of lines; the end of the list is
 * the end of input (12). */
std::vector<std::string>& Answers() {
    // The two callbacks below are plain functions without a fixture pointer, so the list they
    // share with the tests is static. It outlives a test, which is why SetUp clears it.
    static std::vector<std::string> a;
    return a;
}
int ScriptedYesNo(uint32_t* answer, uint32_t, const char* format, ...) {
    char text[512];
    va_list ap;
    va_start(ap, format);
    vsnprintf(text, sizeof(text), format, ap);
    va_end(ap);
    // The question goes to the console before the list is looked at, so a test can find the text
    // even when the input has already ended.
    CapturedConsole() += text;
    if (Answers().empty())
        return RC_CLOSE_EVENT;
    // Only the first character counts, in upper case: "y" and "Yes" both give 'Y'. A blank line
    // gives 0, which is still an answer and uses up its entry, unlike the end of the list.
    char c = Answers().front().empty() ? 0 : Answers().front()[0];
    Answers().erase(Answers().begin());
    *answer = (c >= 'a' && c <= 'z') ? uint32_t(c - 'a' + 'A') : uint32_t(c);
    return 0;
}
// The format is recorded as it stands, without its arguments filled in. Waiting takes no line from
// the list, so it never uses up the answer meant for a later question.
int ScriptedWait(uint32_t, const char* format, ...) {
    CapturedConsole() += format;
    return Answers().empty() ? RC_CLOSE_EVENT : 0;
}

} // namespace

// Runs the configuration commands against an image file and judges them by what they leave behind.
// StartOn writes the image, starts the controllers and keeps a copy. After a command, After()
// gives the file as it is now, Changed() its differences from the copy and Writes() the logged
// write calls. StartOn has to come first, because the other helpers read the file and the log it
// sets up.
class NvmCfg : public DevAccess {
  protected:
    void SetUp() override {
        DevAccess::SetUp();
        // The global sender points at a member of this fixture, so TearDown has to take it out
        // again before the object is destroyed.
        Qz7SetWolSender(&wol_);
        Answers().clear();
    }
    void TearDown() override {
        Qz7SetWolSender(nullptr);
        DevAccess::TearDown();
    }

    /* A controller of the model on the given image, port, with a call log. */
    void StartOn(const std::string& model, const std::vector<uint8_t>& image, uint32_t port = 0,
                 json extra = json::object()) {
        WriteFile("nvram.bin", image);
        std::remove(Path("calls.log").c_str());
        std::vector<json> cs;
        // Functions 0 to port are all created and share one NVRAM file, as the ports of one board
        // do. Port 2 therefore gives three controllers, the last of which is the one selected,
        // with an address ending in 12.
        for (uint32_t f = 0; f <= port; f++) {
            json c = Controller(model, "02A7F10000" + std::to_string(10 + f));
            c["pci"] = {{"bus", 3}, {"function", f}};
            c["nvram"] = {{"file", Path("nvram.bin")}, {"size", image.size()}};
            // Faults and other extras go only to the controller under test. The update replaces
            // whole top-level keys of its description.
            if (f == port)
                c.update(extra);
            cs.push_back(c);
        }
        scope_.reset(); /* the old scope would clear the new record on its way out */
        Start({{"call_log", Path("calls.log")}, {"controllers", cs}}, port);
        std::ofstream(Path("calls.log"), std::ios::trunc); /* only the command's calls */
        record_.scrn_yes_no = ScriptedYesNo;
        record_.scrn_dispWait = ScriptedWait;
        before_ = image;
    }

    // The command expects its own name as the first word. The list is taken by value, so the rows
    // of a table stay as they are and can still be read after the run.
    int Cfg(std::vector<std::string> words) {
        words.insert(words.begin(), "cfg");
        return Run(CmdNvmCfg, words);
    }

    std::vector<uint8_t> After() { return ReadFile("nvram.bin"); }
    // The log is read anew on each call and is emptied only by StartOn, so the result covers all
    // commands run since then. A count that stays at 1 after a second command shows that the
    // second one wrote nothing.
    std::vector<Write> Writes() {
        std::vector<Write> w;
        std::ifstream in(Path("calls.log"));
        for (std::string line; std::getline(in, line);) {
            json j = json::parse(line);
            if (j["function"] == "KvapiWriteFirmware")
                w.push_back({j["offset"].get<uint32_t>(), j["words"].get<uint32_t>()});
        }
        return w;
    }
    /* Offsets of the bytes that differ from the image the run started on. */
    std::set<uint32_t> Changed() {
        // Compares contents only: a block rewritten with the same bytes does not show up here.
        // Tests that claim nothing was written therefore look at Writes() too.
        std::vector<uint8_t> a = After();
        std::set<uint32_t> c;
        for (uint32_t i = 0; i < a.size() && i < before_.size(); i++)
            if (a[i] != before_[i])
                c.insert(i);
        return c;
    }

    FakeWol wol_;
    std::vector<uint8_t> before_;
};

/* ---- legacy configuration words ------------------------------------------- */

TEST_F(NvmCfg, LegacyOptionsChangeTheirBitsAndRewriteTheirBlock) {
    // Ports 0 and 1 keep their feature words in the block at 116, ports 2 and 3 in the one at 512.
    // The PHY words of all ports are in the second block, at 632 + 4 * port, so port 3 uses 644.
    // The boot protocol is split: its two low bits go to bits 20 and 21, the third to bit 27, so 7
    // gives 0x08300000 and 2 gives 0x00200000. A block of -1 with rc 0 is a request for a value
    // already in place.
    struct Row {
        const char* model;
        std::vector<std::string> words;
        uint32_t port;
        int rc;
        int block;   /* offset of the one block written, -1 none */
        uint32_t at; /* the word the option owns */
        uint32_t mask, want;
    } rows[] = {
        {"Drevan", {"-wol", "1"}, 0, 0, 116, 196, 0x1, 0x1},
        {"Drevan", {"-obr", "1"}, 1, 0, 116, 212, 0x2, 0x2},
        {"Drevan", {"-obr_boot_protocol", "7"}, 0, 0, 116, 196, 0x08300000, 0x08300000},
        {"Drevan", {"-obr_boot_protocol", "07"}, 0, 0, 116, 196, 0x08300000, 0x08300000},
        {"Drevan", {"-obr_boot_protocol", "2"}, 0, 0, 116, 196, 0x08300000, 0x00200000},
        {"Drevan", {"-tph", "2"}, 0, 0, 116, 220, 0x0C000000, 0x08000000},
        {"Drevan", {"-gen", "2"}, 0, 0, 116, 220, 0x8000, 0x8000},
        {"Drevan", {"-lfa", "3"}, 0, 0, 116, 220, 0x400000, 0x400000},
        {"Drevan", {"-lfa", "09"}, 0, 0, 116, 220, 0x400000, 0x400000},
        {"Drevan", {"-lfa", "2"}, 0, 0, -1, 220, 0x400000, 0},
        {"Drevan", {"-aux", "1"}, 0, 0, 116, 220, 0x800000, 0x800000},
        {"Drevan", {"-wol", "1"}, 2, 0, 512, 592, 0x1, 0x1},
        {"Drevan", {"-phy_shutdown", "1"}, 3, 0, 512, 644, 0x40000, 0x40000},
        {"Drevan", {"-phy_shutdown", "0"}, 0, 0, 512, 632, 0x40000, 0},
        {"UlmarM", {"-aspm", "1"}, 0, 0, 116, 220, 0x2, 0x2},
        /* refusals: nothing written */
        {"Drevan", {"-obr_boot_protocol", "3"}, 0, 86, -1, 196, 0, 0},
        {"Drevan", {"-obr_boot_protocol", "08"}, 0, 2, -1, 196, 0, 0},
        {"Drevan", {"-obr_boot_protocol", "4"}, 0, 2, -1, 196, 0, 0},
        {"Drevan", {"-gen", "0"}, 0, 2, -1, 220, 0, 0},
        {"Drevan", {"-tph", "3"}, 0, 2, -1, 220, 0, 0},
        {"Drevan", {"-asf", "0"}, 0, 91, -1, 196, 0, 0},
        {"Drevan", {"-mgmt", "1"}, 0, 97, -1, 196, 0, 0},
        {"Drevan", {"-aspm", "1"}, 0, 60, -1, 220, 0, 0},
        {"Drevan", {"-imac", "021018000001"}, 0, 60, -1, 196, 0, 0},
        {"Gorran", {"-lfa", "1"}, 0, 60, -1, 220, 0, 0},
        {"Gorran", {"-tph", "1"}, 0, 60, -1, 220, 0, 0},
        /* no second block: nothing of it is ever written */
        {"UlmarM", {"-phy_shutdown", "1"}, 0, 60, -1, 196, 0, 0},
        {"UlmarM", {"-wol", "1"}, 2, 60, -1, 196, 0, 0},
        {"UlmarM", {"-mac", "0A0B0C0D0E0F"}, 3, 60, -1, 196, 0, 0},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(std::string(r.model) + " port " + std::to_string(r.port) + " " + r.words[0] +
                     " " + r.words[1]);
        nvfix::ImageDesc d = DrevanDesc();
        d.chip = r.model;
        // Only the Drevan image gets the second block. The UlmarM rows that need it have to end in
        // 60 instead of writing to offset 512.
        d.manufII = std::string(r.model) == "Drevan";
        // Port 0 starts with the shutdown bit set so that "-phy_shutdown 0" has something to
        // clear; with the bit already clear there would be no write to check.
        d.phy[0] = 0x40000;
        StartOn(r.model, LegacyDesc(d), r.port);
        EXPECT_EQ(Cfg(r.words), r.rc) << CapturedConsole();
        std::vector<Write> writes = Writes();
        std::vector<uint8_t> after = After();
        if (r.block < 0) {
            EXPECT_TRUE(writes.empty());
            EXPECT_TRUE(Changed().empty());
            continue;
        }
        ASSERT_EQ(writes.size(), 1u);
        EXPECT_EQ(writes[0].offset, uint32_t(r.block));
        // A block is always written whole, with its CRC as the last word: 35 words are 140 bytes,
        // so the block at 116 ends at 256 with the CRC at 252, and the block at 512 ends at 652
        // with the CRC at 648.
        EXPECT_EQ(writes[0].words, 35u);
        EXPECT_EQ(nvfix::Be32(after, r.at) & r.mask, r.want);
        EXPECT_EQ(nvfix::Check(after, d.manufII), "");
        uint32_t crc = r.block == 116 ? 252 : 648;
        // A valid CRC alone would also accept a block in which other settings were altered. Each
        // changed byte therefore has to belong to the option's own word or to the CRC of that
        // block.
        for (uint32_t b : Changed())
            EXPECT_TRUE((b >= r.at && b < r.at + 4) || (b >= crc && b < crc + 4)) << b;
        EXPECT_EQ(V(Cur()->updated), 1u);
    }
}

TEST_F(NvmCfg, MacAddressOfEachPortAndTheManagementBitOfPortZero) {
    // The addresses of two ports in one block are 80 bytes apart, and the second block repeats the
    // layout 396 bytes further on: 126 + 80 = 206 and 126 + 396 = 522.
    struct Row {
        uint32_t port;
        uint32_t macAt, block;
    } rows[] = {{0, 126, 116}, {1, 206, 116}, {2, 522, 512}, {3, 602, 512}};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.port);
        StartOn("Drevan", LegacyDesc(DrevanDesc()), r.port);
        // Upper and lower case digits are mixed on purpose; both have to end up as the same six
        // bytes.
        ASSERT_EQ(Cfg({"-mac", "0A1b2C3d4E5f"}), 0) << CapturedConsole();
        std::vector<uint8_t> after = After();
        EXPECT_EQ(std::vector<uint8_t>(after.begin() + r.macAt, after.begin() + r.macAt + 6),
                  (std::vector<uint8_t>{0x0A, 0x1B, 0x2C, 0x3D, 0x4E, 0x5F}));
        ASSERT_EQ(Writes().size(), 1u);
        EXPECT_EQ(Writes()[0].offset, r.block);
        EXPECT_EQ(nvfix::Check(after, true), "");
        EXPECT_NE(CapturedConsole().find("\r\nUpdating NVRAM ... \r\n"), std::string::npos);
    }
    /* management firmware present: the bit of port 0 serves every port */
    nvfix::ImageDesc d = DrevanDesc();
    // Without this entry "-mgmt" is refused with 97, as the option table above shows. The image
    // item lets the command get as far as the write.
    nvfix::ImageItem ape;
    ape.type = 0x0D;
    ape.length = 0x100;
    ape.data = {0x1A, 0x58, 0x4D, 0x51}; /* management-processor image signature */
    d.images.push_back(ape);
    // The command runs on port 2, whose own feature word is at 592. The bit has to appear at 196
    // in the first block, and the word at 592 has to stay without it.
    StartOn("Drevan", LegacyDesc(d), 2);
    ASSERT_EQ(Cfg({"-mgmt", "1"}), 0) << CapturedConsole();
    EXPECT_EQ(nvfix::Be32(After(), 196) & 0x80, 0x80u);
    EXPECT_EQ(nvfix::Be32(After(), 592) & 0x80, 0u);
    EXPECT_EQ(Writes()[0].offset, 116u);
}

TEST_F(NvmCfg, WordCountsAndValueWordsAreCheckedBeforeTheController) {
    StartOn("Drevan", LegacyDesc(DrevanDesc()));
    // The texts tell apart refusals that share the status 2: a wrong number of words, an unknown
    // option and a value that cannot be used.
    struct Row {
        std::vector<std::string> words;
        int rc;
        const char* text;
    } rows[] = {
        {{"-wol"}, 2, "Command parameter Error!\r\n"},
        {{"-show", "vpd"}, 2, "Command parameter Error!\r\n"},
        {{"-wol", "1", "x"}, 2, "Command parameter Error!\r\n"},
        {{"-wel", "1"}, 2, "Unrecognized parameter: -wel.\r\n"},
        {{"-noreset", "-wol", "1"}, 2, "The -noreset option is invalid in Interactive Mode\r\n"},
        {{"-wol", "2"}, 2, "2 is out of valid range (0 - 1).\r\n"},
        {{"-mac", "0102"}, 2, "Incorrect MAC address length 4 entered.\r\n\n"},
        {{"-tph", "x1"}, 2, "Parameter value \"x1\" has to be all decimal digit\r\n"},
        {{"-vpdyb", "01 zz"}, 2, "Invalid VPD YB information, '01 zz'.\r\n"},
        /* refused by the back end, so the command ran to its end */
        {{"-vpdv0", "12345678901234567"},
         2,
         "VPD V0 string, \"12345678901234567\", should be 16 characters or less\n\r\n\r\n"},
        {{"-setman", "t"}, 3, ""},
        {{"-minpkg", "1.2.3"}, 2, "Invalid parameter passed for package version.\r\n"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.words[0]);
        // The option flags are global and would carry over from one row to the next, so each row
        // starts with none set.
        g_uFlags = 0;
        EXPECT_EQ(Cfg(r.words), r.rc);
        /* the refusal is the last text: the blank lines close only a
         * command whose back end ran, and the usage follows the message */
        const std::string& out = CapturedConsole();
        // Only the end of the output is compared, because a usage text or other lines may come
        // before the message. The size is tested first to keep the start position from wrapping
        // below zero.
        size_t n = strlen(r.text);
        EXPECT_TRUE(out.size() >= n && out.compare(out.size() - n, n, r.text) == 0) << out;
    }
    EXPECT_TRUE(Writes().empty());
    /* a controller without NVRAM is refused before its value is read */
    Cur()->useNVRAM = 0;
    EXPECT_EQ(Cfg({"-mac", "zz"}), 109);
    EXPECT_EQ(Run(CmdWol, {"-w", "1"}), 109);
}

TEST_F(NvmCfg, YbWordsBecomeACountAndTheLowBytes) {
    nvfix::ImageDesc d = DrevanDesc();
    StartOn("Drevan", LegacyDesc(d));
    // The input is split at spaces, and two spaces in a row add no value. The pieces are 01, 0a
    // with the tab and ff, 1FF and 0x7: four values, of which 1FF is cut to its low byte ff.
    ASSERT_EQ(Cfg({"-vpdyb", "01 0a\tff  1FF 0x7"}), 0) << CapturedConsole();
    CapturedConsole().clear();
    ASSERT_EQ(Cfg({"-show", "vpdyb"}), 0);
    /* the tab joins 0a and ff into one piece, of which the low byte counts */
    EXPECT_EQ(CapturedConsole(), "VPD (YB): 0x1 0xff 0xff 0x7\n\r\n\r\n");
}

/* ---- show ----------------------------------------------------------------- */

TEST_F(NvmCfg, ShowAllIsExactAndEndsWithTheAntiRollbackRecord) {
    nvfix::ImageDesc d = DrevanDesc();
    d.port0Feature = 0x08300083; /* wol, obr, mgmt bit, boot protocol 7 */
    // Bit 0x2 is the ASPM setting and is set here too, yet the listing has to call ASPM
    // unsupported, since the model decides that and not the stored bit. TPH 2 is 2 << 26, which is
    // 0x08000000.
    d.sharedCfg = 0x08C08002;    /* TPH 2, LFA, Vaux, gen 2 */
    d.phy[0] = 0x40000;
    d.vpdV0 = "7.10.4";
    d.vpdYb = {0x01, 0xAB};
    // Words 0 and 1 hold the boot code version, printed as 7.4, and words 19 to 22 the four parts
    // of the package version. The words left at 0 are printed as versions of zeros, not skipped.
    std::vector<uint32_t> arb(23, 0);
    arb[0] = 7;
    arb[1] = 4;
    arb[19] = 1;
    arb[20] = 2;
    arb[21] = 3;
    arb[22] = 4;
    nvfix::ImageItem record;
    record.type = 0x8E;
    record.length = 132;
    record.data = nvfix::AntiRollbackRecord(arb);
    d.images.push_back(record);
    StartOn("Drevan", LegacyDesc(d));
    ASSERT_EQ(Cfg({"-showAll"}), 0);
    // The management bit 0x80 is set in the feature word, but the image has no management firmware
    // entry, so the listing reports the firmware as not found. The comparison is exact, down to
    // the mix of line endings.
    EXPECT_EQ(CapturedConsole(), "obr/pxe: 1\r\n"
                                 "PHY Shutdown: 1\r\n"
                                 "Management firmware cannot be found in NVRAM\r\n"
                                 "aspm: not supported for the device\n"
                                 "TPH: 2\n"
                                 "wol: 1\n"
                                 "gen: 2\n"
                                 "VPD (V0): 7.10.4\n"
                                 "VPD (YB): 0x1 0xab\n"
                                 "Secure SOC Enabled: No\n"
                                 "Link flap Avoidance: Yes\n"
                                 "Up to 1Gbs link in Vaux: Yes\n"
                                 "\n"
                                 "Anti-Rollback configuration:\n"
                                 "Bootcode Kelmar minimum version: 7.4\n"
                                 "OBR minimum version: 0.0.0\n"
                                 "UEFI minimum version: 0.0.0\n"
                                 "NCSI minimum version: 0.0.0.0\n"
                                 "PCU minimum version: 0.0.0.0\n"
                                 "Anti-rollback gate generation counter: 0\n"
                                 "Package version: 1.2.3.4\n"
                                 "\r\n\r\n");
    ASSERT_EQ(Cfg({"-show", "obr_boot_protocol"}), 0);
    EXPECT_EQ(CapturedConsole(), "obr/pxe boot protocol: 7 (None)\r\n\r\n\r\n");
    ASSERT_EQ(Cfg({"-show", "minpkg"}), 0);
    EXPECT_EQ(CapturedConsole(), "Minimum Package version: 1.2.3.4\r\n\r\n\r\n");
    // Showing settings must neither write nor mark the controller as updated. The count covers all
    // three show commands above.
    EXPECT_TRUE(Writes().empty());
    EXPECT_EQ(V(Cur()->updated), 0u);

    /* without the record: the whole listing, then 30 */
    StartOn("Drevan", LegacyDesc(DrevanDesc()));
    // The record is looked up at the end of the listing, so the settings are already on the
    // console when the command fails with 30.
    EXPECT_EQ(Cfg({"-show"}), 30);
    const std::string tail =
        "Failed to find Anti-Rollback configuration in NVM. Error code: 30\n\r\n\r\n";
    ASSERT_GE(CapturedConsole().size(), tail.size());
    EXPECT_EQ(CapturedConsole().substr(CapturedConsole().size() - tail.size()), tail);
    EXPECT_EQ(CapturedConsole().find("gen:"), std::string::npos);
}

TEST_F(NvmCfg, ShowWithoutTheSecondBlockReadsZeroForItsWords) {
    nvfix::ImageDesc d = DrevanDesc();
    d.chip = "UlmarM";
    d.manufII = false;
    // Only the Wake-on-LAN bit is on, so the obr line has to read 0.
    d.port0Feature = 1;
    std::vector<uint8_t> image = LegacyDesc(d);
    /* bytes where the second block would be are not zero in NVRAM */
    for (uint32_t i = 512; i < 652; i++)
        image[i] = 0xFF;
    // If the command read the PHY word at 632 anyway, it would find all bits set and print a
    // shutdown of 1. The expected 0 shows that the words of an absent block are taken as zero.
    StartOn("UlmarM", image);
    EXPECT_EQ(Cfg({"-show"}), 30);
    EXPECT_NE(CapturedConsole().find("obr/pxe: 0\r\nPHY Shutdown: 0\r\n"), std::string::npos)
        << CapturedConsole();
}

/* ---- failures leave NVRAM and the cache as they were ------------------------ */

TEST_F(NvmCfg, AFailedBlockWriteLeavesNoStaleCache) {
    // The fault hits only the first write call, so the second command below can write. If the
    // changed block stayed in the cache after the failure, that second write would carry the
    // refused Wake-on-LAN bit into NVRAM along with the obr bit.
    StartOn("Drevan", LegacyDesc(DrevanDesc()), 0, {{"faults", {{"nvram_write_fail_call", 1}}}});
    EXPECT_EQ(Cfg({"-wol", "1"}), 18);
    EXPECT_NE(CapturedConsole().find("Failed to write NVRAM!"), std::string::npos);
    EXPECT_EQ(V(Cur()->updateFailed), 1u);
    ASSERT_EQ(Cfg({"-obr", "1"}), 0);
    std::vector<uint8_t> after = After();
    EXPECT_EQ(nvfix::Be32(after, 196) & 0x3, 0x2u); /* obr on, the refused wol not */
    EXPECT_EQ(nvfix::Check(after, true), "");
}

TEST_F(NvmCfg, HelmwardDriverIsSuspendedAroundTheWrite) {
    nvfix::ImageDesc d = DrevanDesc();
    d.chip = "Marrin";
    d.manufII = false;
    StartOn("Marrin", LegacyDesc(d), 0, {{"faults", {{"suspend_fail", true}}}});
    // The suspend path is tied to this kind of controller. Should the model stop counting as one,
    // the test stops here with a clear cause instead of failing on a status further down.
    ASSERT_TRUE(util_isHelmward());
    EXPECT_EQ(Cfg({"-obr", "1"}), 18);
    EXPECT_TRUE(Writes().empty());
    // A failed suspend ends the command before any write, but a failed resume comes when NVRAM
    // already holds the change. The command therefore still returns 0 and asks the user to restart
    // the adapter by hand.
    StartOn("Marrin", LegacyDesc(d), 0, {{"faults", {{"resume_fail", true}}}});
    EXPECT_EQ(Cfg({"-obr", "1"}), 0);
    EXPECT_NE(CapturedConsole().find("Failed to restart adapter tsim0.\r\nPlease manually restart "
                                     "the driver or the system.\r\n"),
              std::string::npos)
        << CapturedConsole();
    EXPECT_EQ(nvfix::Be32(After(), 196) & 2, 2u);
}

/* ---- -w ------------------------------------------------------------------- */

TEST_F(NvmCfg, WolCommandSetsOnlyTheBitAndNeverSyncsTheHost) {
    StartOn("Drevan", LegacyDesc(DrevanDesc()));
    // The value has to be exactly one digit: "10" is refused although it begins with a valid one.
    // The message is the whole output, so no update line may precede it.
    for (const char* bad : {"10", "x", ""}) {
        EXPECT_EQ(Run(CmdWol, {"-w", bad}), 2);
        EXPECT_EQ(CapturedConsole(), "Invalid option!\r\n");
    }
    EXPECT_EQ(Run(CmdWol, {"-w", "1", "0"}), 2);
    EXPECT_TRUE(Writes().empty());
    ASSERT_EQ(Run(CmdWol, {"-w", "1"}), 0);
    EXPECT_EQ(CapturedConsole(), "Updating NVRAM ... \r\nWOL setting is applied\r\n");
    EXPECT_EQ(nvfix::Be32(After(), 196) & 1, 1u);
    /* already set: nothing written, still applied */
    ASSERT_EQ(Run(CmdWol, {"-w", "1"}), 0);
    // The line "Updating NVRAM ..." goes with a real write and is absent here. The single write
    // counted below is the one of the first command.
    EXPECT_EQ(CapturedConsole(), "WOL setting is applied\r\n");
    EXPECT_EQ(Writes().size(), 1u);
    // This is the difference from "cfg -wol", which passes the new setting on to the host after
    // the NVRAM change.
    EXPECT_TRUE(wol_.sent.empty());
}

/* ---- the host's Wake-on-LAN ------------------------------------------------- */

TEST_F(NvmCfg, HostWakeOnLanFollowsTheNvramBit) {
    // A sender that answers EOPNOTSUPP is asked a second time under the name with "p" in front.
    // Any other error, such as EPERM, ends the attempt after one request. If no request is
    // accepted the status is 99, and the advice names the ethtool letter that matches the value: d
    // for off, g for on.
    struct Row {
        std::vector<int> answers;
        const char* value;
        int rc;
        std::vector<std::string> names;
        const char* text;
    } rows[] = {
        {{}, "1", 0, {"tsim0"}, "WOL setting in NVRAM was updated successfully\n"},
        {{EOPNOTSUPP}, "1", 0, {"tsim0", "ptsim0"}, "updated successfully\n"},
        {{EOPNOTSUPP, EOPNOTSUPP},
         "0",
         99,
         {"tsim0", "ptsim0"},
         "Sync of current WOL setting failed\nPlease use \"ethtool -s <ethx> wol d\" to disable "
         "current WOL setting\n"},
        {{EPERM},
         "1",
         99,
         {"tsim0"},
         "Please use \"ethtool -s <ethx> wol g\" to enable current WOL setting\n"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.rc);
        nvfix::ImageDesc d = DrevanDesc();
        // The bit starts as the opposite of the requested value, so each row has a real change to
        // write before the host is asked.
        d.port0Feature = r.value[0] == '1' ? 0 : 1;
        StartOn("Drevan", LegacyDesc(d));
        wol_.sent.clear();
        wol_.answers = r.answers;
        EXPECT_EQ(Cfg({"-wol", r.value}), r.rc);
        EXPECT_NE(CapturedConsole().find(r.text), std::string::npos) << CapturedConsole();
        ASSERT_EQ(wol_.sent.size(), r.names.size());
        for (size_t i = 0; i < r.names.size(); i++) {
            EXPECT_EQ(wol_.sent[i].first, r.names[i]);
            EXPECT_EQ(wol_.sent[i].second, r.value[0] == '1' ? 0x20u : 0u);
        }
        /* NVRAM keeps the change and the controller is marked either way */
        EXPECT_EQ(nvfix::Be32(After(), 196) & 1, r.value[0] == '1' ? 1u : 0u);
        EXPECT_EQ(V(Cur()->updated), 1u);
    }
    /* a long interface name is cut to the request's 15 characters, 14 after "p" */
    wol_.sent.clear();
    // One refusal makes the function try both names, so the cut can be checked on each. The second
    // request gets the default answer 0, which becomes the result.
    wol_.answers = {EOPNOTSUPP};
    EXPECT_EQ(util_EthtoolSetWOL("tsim0123456789abcdef", 1), 0);
    ASSERT_EQ(wol_.sent.size(), 2u);
    EXPECT_EQ(wol_.sent[0].first, "tsim0123456789a");
    EXPECT_EQ(wol_.sent[1].first, "ptsim0123456789");
}

/* ---- VPD keywords ------------------------------------------------------------ */

TEST_F(NvmCfg, LegacyVpdWithDefaultsIsWrittenOnlyWhenEveryDefaultIsAccepted) {
    // Each accepted row supplies a single line, so one question has to cover all defaults: a
    // second one would meet the end of the list and turn the status into 12.
    struct Row {
        std::vector<std::string> answers;
        int rc;
    } rows[] = {{{"y"}, 0}, {{"Yes"}, 0}, {{"n"}, 105}, {{""}, 105}, {{}, 12}};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.rc);
        nvfix::ImageDesc d = DrevanDesc();
        d.vpd = false; /* no identifier: every field takes its default */
        StartOn("Drevan", LegacyDesc(d));
        Answers() = r.answers;
        EXPECT_EQ(Cfg({"-vpdv0", "8.1"}), r.rc) << CapturedConsole();
        EXPECT_NE(CapturedConsole().find("Using Default VPD value?(y/n)\r\n"), std::string::npos);
        if (r.rc != 0) {
            EXPECT_TRUE(Writes().empty());
            EXPECT_EQ(V(Cur()->updated), 0u);
            continue;
        }
        ASSERT_EQ(Writes().size(), 1u);
        // The VPD area is written whole: 64 words are 256 bytes, from 256 up to the second
        // configuration block at 512.
        EXPECT_EQ(Writes()[0].offset, 256u);
        EXPECT_EQ(Writes()[0].words, 64u);
        // With the list empty, a question asked by the show command would end in 12. The stored
        // VPD therefore has to be complete enough to be read without defaults.
        Answers() = {};
        ASSERT_EQ(Cfg({"-show", "vpdv0"}), 0);
        EXPECT_EQ(CapturedConsole(), "VPD (V0): 8.1\n\r\n\r\n");
    }
}

TEST_F(NvmCfg, LegacyVpdKeepsEveryValueWhole) {
    // The long fields leave too little of the 256 bytes for the new value. The command has to
    // refuse with 27 and name the keyword that does not fit, rather than shorten a value that is
    // already there.
    nvfix::ImageDesc d = DrevanDesc();
    d.productName = std::string(47, 'N');
    d.partNumber = std::string(16, 'P');
    d.serialNumber = std::string(16, 'S');
    d.engineeringChange = std::string(10, 'E');
    d.manufacturerId = "F1A7";
    StartOn("Drevan", LegacyDesc(d));
    EXPECT_EQ(Cfg({"-vpdv0", "1234567890123456"}), 27);
    EXPECT_NE(CapturedConsole().find("V0"), std::string::npos);
    std::string yb;
    for (int i = 0; i < 120; i++)
        yb += "aa ";
    EXPECT_EQ(Cfg({"-vpdyb", yb}), 27);
    EXPECT_NE(CapturedConsole().find("YB"), std::string::npos);
    EXPECT_TRUE(Writes().empty());
    /* a shorter YB than before writes only the new length */
    StartOn("Drevan", LegacyDesc(DrevanDesc()));
    // The first command stores three bytes, the second only one. The show output must follow the
    // new length and not bring back 02 and 03 from the earlier value.
    ASSERT_EQ(Cfg({"-vpdyb", "01 02 03"}), 0);
    ASSERT_EQ(Cfg({"-vpdyb", "09"}), 0);
    ASSERT_EQ(Cfg({"-show", "vpdyb"}), 0);
    EXPECT_EQ(CapturedConsole(), "VPD (YB): 0x9\n\r\n\r\n");
}

TEST_F(NvmCfg, ExtendedVpdKeywordsAreReplacedOrAdded) {
    using nvfix::VpdField;
    using nvfix::VpdText;
    auto image = ExtVpdImage;
    /* V0 only in the read-only area: a second V0 joins the read-write one */
    StartOn("Drevan", image({{"V0", VpdText("ro")}}, {{"V1", VpdText("x")}}, 128, 128));
    // The first command adds a V0 to the read-write area, the second has to replace that one. If
    // it added another instead, the text "first" would still be in the block.
    ASSERT_EQ(Cfg({"-vpdv0", "first"}), 0) << CapturedConsole();
    ASSERT_EQ(Cfg({"-vpdv0", "second"}), 0) << CapturedConsole();
    char value[128];
    // The search returns the read-only V0, whose value has to survive both commands. The new value
    // is therefore looked for in the raw block below.
    ASSERT_NE(EXTVPD_search('V', '0', 0, value), nullptr);
    EXPECT_STREQ(value, "ro");
    std::vector<uint8_t> after = After();
    nvfix::Entry e;
    ASSERT_TRUE(nvfix::FindEntry(after, 0x14, &e));
    EXPECT_TRUE(nvfix::ImageCrcOk(after, e));
    std::string block(after.begin() + e.offset, after.begin() + e.offset + e.bytes());
    // A field is stored as two keyword letters, one length byte and the value, here 6 for
    // "second". The hex escape ends before the s; a value starting with a digit or a letter from a
    // to f would be swallowed by it.
    EXPECT_NE(block.find("V0\x06second"), std::string::npos);
    EXPECT_EQ(block.find("first"), std::string::npos);
    EXPECT_EQ(nvfix::Check(after, true), "");

    /* every entry used and none matching: nothing dropped, nothing written */
    std::vector<VpdField> rw;
    // The 31 fields of one byte take 31 * 4 = 124 bytes of a 512-byte area, so space is not the
    // limit: the refusal with 27 comes from the number of entries. None of the names is V0, so
    // there is nothing to replace either.
    for (int i = 0; i < 31; i++)
        rw.push_back({std::string("Z") + char('A' + i % 26), {uint8_t('a' + i)}});
    StartOn("Drevan", image({}, rw, 64, 512));
    EXPECT_EQ(Cfg({"-vpdv0", "x"}), 27);
    EXPECT_NE(CapturedConsole().find("V0"), std::string::npos);
    /* a value the rebuilt block cannot hold */
    StartOn("Drevan", image({}, {{"YB", {1}}}, 64, 32));
    std::string many;
    // Forty bytes cannot go into a read-write area of 32, so here it is the size that makes the
    // command refuse, although a YB entry exists already.
    for (int i = 0; i < 40; i++)
        many += "11 ";
    EXPECT_EQ(Cfg({"-vpdyb", many}), 27);
    EXPECT_NE(CapturedConsole().find("YB"), std::string::npos);
    EXPECT_TRUE(Writes().empty());
    /* YB with a count of 0 keeps an empty entry */
    ASSERT_EQ(Cfg({"-vpdyb", ""}), 0) << CapturedConsole();
    ASSERT_EQ(Cfg({"-show", "vpdyb"}), 0);
    EXPECT_EQ(CapturedConsole(), "VPD Vendor Specific Data (YB):\r\n\r\n");
}

TEST_F(NvmCfg, VpdDumpNeedsTheExtendedVpd) {
    StartOn("Drevan", LegacyDesc(DrevanDesc()));
    // Legacy VPD is present in this image, but the dump works from the extended entry only. The
    // refusal has to come before the output file is created.
    EXPECT_EQ(Cfg({"-vpdgen", Path("vpd.txt")}), 30);
    EXPECT_NE(CapturedConsole().find("Extended VPD is not existing"), std::string::npos);
    EXPECT_NE(access(Path("vpd.txt").c_str(), F_OK), 0);
    StartOn("Drevan", ExtVpdImage({{"SN", nvfix::VpdText("S-17")}}, {{"V0", nvfix::VpdText("9.1")}},
                                  128, 64));
    ASSERT_EQ(Cfg({"-vpdgen", Path("vpd.txt")}), 0) << CapturedConsole();
    std::ifstream in(Path("vpd.txt"));
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("SN=Text,\"S-17\"\n"), std::string::npos) << text;
    EXPECT_NE(text.find("V0=Text,\"9.1\"\n"), std::string::npos) << text;
    struct stat st;
    ASSERT_EQ(stat(Path("vpd.txt").c_str(), &st), 0);
    // The mask drops the file type and keeps the permission bits: the dump holds serial numbers
    // and may be read and written by its owner only.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_TRUE(Writes().empty());
    /* a file that cannot be written is a failure of its own, never 1 (quit) */
    EXPECT_EQ(Cfg({"-vpdgen", Path("no-such-dir/vpd.txt")}), 11);
    EXPECT_NE(CapturedConsole().find("Failed to write the VPD file"), std::string::npos);
}

TEST_F(NvmCfg, MinimumPackageVersionCreatesTheRecord) {
    StartOn("Drevan", LegacyDesc(DrevanDesc()));
    // The parts of the version are 32-bit numbers. The third one is the largest that fits and is
    // stored in word 21 of the record as 0xFFFFFFFF; one more, 4294967296, is refused below.
    ASSERT_EQ(Cfg({"-minpkg", "10.0.4294967295.1"}), 0) << CapturedConsole();
    EXPECT_NE(CapturedConsole().find("Package version set successfully: 10.0.4294967295.1\r\n"),
              std::string::npos);
    std::vector<uint8_t> after = After();
    nvfix::Entry e;
    ASSERT_TRUE(nvfix::FindEntry(after, 0x8E, &e));
    EXPECT_EQ(nvfix::Le32(after, e.offset + 4 * 21), 0xFFFFFFFFu);
    EXPECT_EQ(nvfix::Check(after, true), "");
    EXPECT_EQ(Cfg({"-minpkg", "1.2.3.4294967296"}), 2);
}

/* ---- self-boot images --------------------------------------------------------- */

namespace {

// The parity is computed over the words, so it is set last. A test that changes a word afterwards
// has a header whose stored parity no longer matches.
hw_sb_base HwHeader() {
    hw_sb_base h = {{0x0055ABCD, 0x08402000, 0x00123456, 0x89ABCDEF, 0xC000A7F1, 0x00000001,
                     0x1B3D0000, 0x0000BEEF}};
    hw_sb_setParity(&h);
    return h;
}

std::vector<uint32_t> Words(const hw_sb_base& h) {
    return std::vector<uint32_t>(h.w, h.w + 8);
}

// Adds up all four bytes of each of the first count words, modulo 256. The byte order within a
// word makes no difference to the result.
uint8_t ByteSum(const std::vector<uint32_t>& w, size_t count) {
    uint8_t s = 0;
    for (size_t i = 0; i < count; i++)
        for (int b = 0; b < 4; b++)
            s = uint8_t(s + (w[i] >> (8 * b)));
    return s;
}

/* A software self-boot header of the revision (format 1 with a balanced
 * checksum) in host order. */
std::vector<uint32_t> SwHeader(uint32_t revision, uint32_t format) {
    // The header length depends on the revision: 19 words for 6, 8 for 5 and 4 for the others. Two
    // words follow, of which the first carries the checksum, so revision 6 gives 21 words in all.
    uint32_t headerWords = revision == 6 ? 19 : revision == 5 ? 8 : 4;
    std::vector<uint32_t> w(headerWords + 2, 0);
    w[0] = 0xA5000000 | format << 21 | revision << 16 | 0x0210;
    w[1] = 0x18000001;
    w[2] = 0x1CA30000;
    w[headerWords] = 0x00000203;
    // The top byte of that word is still 0 when the sum is taken, so storing the negated sum there
    // brings the total to 0 modulo 256. A sum of 0x30, for example, gives 0xD0. Format 0 has no
    // checksum and keeps the byte at 0.
    if (format != 0)
        w[headerWords] |= uint32_t(uint8_t(-ByteSum(w, headerWords + 1))) << 24;
    return w;
}

} // namespace

TEST_F(NvmCfg, HardwareSelfBootOptionsRewriteTheFirstSixWords) {
    StartOn("Kirrow", nvfix::NvramFromWords(Words(HwHeader()), 0x1000));
    ASSERT_EQ(Cfg({"-wol", "1"}), 0) << CapturedConsole();
    std::vector<uint8_t> after = After();
    ASSERT_EQ(Writes().size(), 1u);
    EXPECT_EQ(Writes()[0].offset, 0u);
    EXPECT_EQ(Writes()[0].words, 6u);
    hw_sb_base want = HwHeader();
    want.w[1] |= 1;
    // The parity of the first group sits in the top seven bits of word 0 and also covers the word
    // changed just before, so the new bit has to be set before it is computed.
    want.w[0] = (want.w[0] & 0x01FFFFFF) | uint32_t(hw_sb_parity(0, &want)) << 25;
    for (int i = 0; i < 8; i++)
        EXPECT_EQ(nvfix::Be32(after, 4 * i), want.w[i]) << i;

    StartOn("Kirrow", nvfix::NvramFromWords(Words(HwHeader()), 0x1000));
    ASSERT_EQ(Cfg({"-mac", "0A0B0C0D0E0F"}), 0);
    after = After();
    // Word 4 holds three things: two top bits that must survive the change, the 14-bit parity of
    // the third group and the first two bytes of the address. The other four bytes fill word 5.
    EXPECT_EQ(nvfix::Be32(after, 16) >> 30, 3u);
    EXPECT_EQ(nvfix::Be32(after, 16) & 0xFFFF, 0x0A0Bu);
    EXPECT_EQ(nvfix::Be32(after, 20), 0x0C0D0E0Fu);
    hw_sb_base h;
    for (int i = 0; i < 8; i++)
        h.w[i] = nvfix::Be32(after, 4 * i);
    EXPECT_EQ((h.w[4] >> 16) & 0x3FFF, hw_sb_parity(2, &h));

    struct Row {
        const char* model;
        std::vector<std::string> words;
        int rc;
        const char* text;
    } rows[] = {
        {"Kirrow", {"-aspm", "1"}, 60, "Feature not supported for the device.\n\r\n\r\n"},
        {"Kirrow", {"-obr", "1"}, 60, "Feature not supported.\n\r\n\r\n"},
        {"Kirrow",
         {"-show"},
         0,
         "obr/pxe: not supported for the device.\nasf/smq: not supported for the device.\naspm: "
         "not supported for the device.\nwol: 0\r\n\r\n"},
        {"LomarM", {"-aspm", "1"}, 0, "\r\n\r\n"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.model + (" " + r.words[0]));
        StartOn(r.model, nvfix::NvramFromWords(Words(HwHeader()), 0x1000));
        EXPECT_EQ(Cfg(r.words), r.rc);
        EXPECT_EQ(CapturedConsole(), r.text);
        // One write is expected only for a setting that was accepted. Refused options and the show
        // command must leave the log empty.
        EXPECT_EQ(Writes().size(), r.rc == 0 && r.words[0] != "-show" ? 1u : 0u);
    }
    // Looks at the image of the last row, LomarM. The header starts with 0x08402000 in word 1,
    // where bit 0x1000 is clear, so the bit found here was set by "-aspm 1".
    EXPECT_EQ(nvfix::Be32(After(), 4) & 0x1000, 0x1000u);

    /* -w recomputes all three groups */
    hw_sb_base broken = HwHeader();
    // Flips the top bit of word 2, which belongs to the stored parity of the second group. That
    // group has no part in the Wake-on-LAN setting, so a correct value afterwards shows that the
    // command computes it anew.
    broken.w[2] ^= 0x80000000;
    StartOn("Kirrow", nvfix::NvramFromWords(Words(broken), 0x1000));
    ASSERT_EQ(Run(CmdWol, {"-w", "1"}), 0);
    for (int i = 0; i < 8; i++)
        h.w[i] = nvfix::Be32(After(), 4 * i);
    EXPECT_EQ(h.w[2] >> 25, hw_sb_parity(1, &h));
    EXPECT_EQ(h.w[1] & 1, 1u);
}

TEST_F(NvmCfg, SoftwareSelfBootWakeOnLanWordFollowsRevisionAndFunction) {
    // On revision 6 the word depends on the function: 3 for function 0, 9 for function 2 and 10
    // for function 3. The rows of the older revisions use word 3 whatever the port.
    struct Row {
        uint32_t revision, format, port;
        uint32_t word; /* index of the word whose bit 0 is the setting */
    } rows[] = {{6, 1, 2, 9}, {6, 1, 0, 3}, {5, 1, 2, 3}, {0, 0, 1, 3}, {6, 0, 3, 10}};
    for (const Row& r : rows) {
        SCOPED_TRACE(std::to_string(r.revision) + "/" + std::to_string(r.port));
        std::vector<uint32_t> w = SwHeader(r.revision, r.format);
        StartOn("Drevan", nvfix::NvramFromWords(w, 0x4000), r.port);
        ASSERT_EQ(Cfg({"-wol", "1"}), 0) << CapturedConsole();
        std::vector<uint8_t> after = After();
        /* the words once (the size probe of the update mark restores its word) */
        ASSERT_GE(Writes().size(), 1u);
        EXPECT_EQ(Writes()[0].offset, 0u);
        EXPECT_EQ(Writes()[0].words, uint32_t(w.size()));
        for (size_t i = 1; i < Writes().size(); i++)
            EXPECT_EQ(Writes()[i].words, 1u);
        std::vector<uint32_t> now(w.size());
        for (size_t i = 0; i < w.size(); i++)
            now[i] = nvfix::Be32(after, uint32_t(4 * i));
        EXPECT_EQ(now[r.word] & 1, 1u);
        // The setting's own word and the checksum word, second from the end, may differ and are
        // checked separately. The last word lies outside the sum and is not compared.
        for (size_t i = 0; i + 1 < w.size(); i++) {
            if (i != r.word && i != w.size() - 2) {
                EXPECT_EQ(now[i], w[i]) << i;
            }
        }
        if (r.format != 0) {
            // The sum takes in the checksum word itself, so 0 means that the byte was balanced
            // again after the bit changed. In format 0 that word must come through untouched
            // instead.
            EXPECT_EQ(ByteSum(now, w.size() - 1), 0);
        } else {
            EXPECT_EQ(now[w.size() - 2], w[w.size() - 2]);
        }
        /* show reads the bit the change wrote */
        ASSERT_EQ(Cfg({"-show"}), 0);
        EXPECT_NE(CapturedConsole().find("wol: 1\r\n"), std::string::npos) << CapturedConsole();
        EXPECT_EQ(Run(CmdWol, {"-w", "0"}), 0);
        EXPECT_EQ(nvfix::Be32(After(), 4 * r.word) & 1, 0u);
    }
    /* MAC of function 2 on revision 6; ASPM refused */
    StartOn("Drevan", nvfix::NvramFromWords(SwHeader(6, 1), 0x4000), 2);
    ASSERT_EQ(Cfg({"-mac", "A1A2A3A4A5A6"}), 0);
    std::vector<uint8_t> after = After();
    // The first two address bytes share word 9 with the Wake-on-LAN bit of function 2 and use its
    // upper half. The remaining four are in word 15.
    EXPECT_EQ(nvfix::Be32(after, 4 * 9) >> 16, 0xA1A2u);
    EXPECT_EQ(nvfix::Be32(after, 4 * 15), 0xA3A4A5A6u);
    EXPECT_EQ(nvfix::Be32(after, 0) & 0xFFFF, 0x0210u);
    EXPECT_EQ(Cfg({"-aspm", "1"}), 60);
    EXPECT_EQ(CapturedConsole(), "Feature not supported.\n\r\n\r\n");
}

TEST_F(NvmCfg, AFailedWriteOfASettingIsShown) {
    const std::vector<std::string> wol = {"cfg", "-wol", "1"}, w = {"-w", "1"};
    // This fault fails the first write call wherever it goes. The VPD row names an offset instead:
    // 300 lies inside the VPD area from 256 to 511, so the write of that area is the one that
    // fails.
    const json first = {{"nvram_write_fail_call", 1}};
    struct Row {
        const char* model;
        std::vector<uint8_t> image;
        std::vector<std::string> words;
        json fault;
        const char* text;
        bool markedFailed;
    } rows[] = {
        /* the VPD writers leave the controller unmarked: the line is all
         * that shows the failure */
        {"Drevan",
         LegacyDesc(DrevanDesc()),
         {"cfg", "-vpdv0", "8.2"},
         {{"nvram_write_fail_at", 300}},
         "Write VPD failed!\r\n",
         false},
        /* a self-boot header may be left half written */
        {"Kirrow", nvfix::NvramFromWords(Words(HwHeader()), 0x1000), wol, first,
         "Failed to write NVRAM!", true},
        {"Kirrow", nvfix::NvramFromWords(Words(HwHeader()), 0x1000), w, first,
         "Failed to write NVRAM!", true},
        {"Drevan", nvfix::NvramFromWords(SwHeader(6, 1), 0x4000), wol, first,
         "Failed to write NVRAM!", true},
        {"Drevan", nvfix::NvramFromWords(SwHeader(6, 1), 0x4000), w, first,
         "Failed to write NVRAM!", true},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.model + (" " + r.words[0] + " " + r.words[1]));
        StartOn(r.model, r.image, 0, {{"faults", r.fault}});
        // The rows carry the command word themselves, so Run is called directly instead of through
        // Cfg, and the first word picks the handler.
        EXPECT_EQ(Run(r.words[0] == "-w" ? CmdWol : CmdNvmCfg, r.words), 18);
        EXPECT_NE(CapturedConsole().find(r.text), std::string::npos) << CapturedConsole();
        EXPECT_EQ(V(Cur()->updateFailed), r.markedFailed ? 1u : 0u);
        EXPECT_EQ(V(Cur()->updated), 0u);
        EXPECT_TRUE(Changed().empty());
        // The host is asked only after NVRAM has taken the change. After a failed write it has to
        // keep its setting, or the two would disagree.
        EXPECT_TRUE(wol_.sent.empty());
    }
}

/* The boot-code upgrade of a hardware self-boot board reads the board's
 * first word before anything else: a read that fails there is no corrupted
 * image, and nothing is written. */
TEST_F(NvmCfg, HardwareSelfBootUpgradeStopsAtAnUnreadableFirstWord) {
    StartOn("Kirrow", nvfix::NvramFromWords(Words(HwHeader()), 0x1000), 0,
            {{"faults", {{"nvram_read_fail_call", 1}}}});
    // The file is a valid header padded with zeros to the NVRAM size of 4096 bytes, which is 1024
    // words. Nothing in it gives a reason to refuse, so the status can only come from the failed
    // read.
    std::vector<uint32_t> file = Words(HwHeader());
    file.resize(0x1000 / 4, 0);
    EXPECT_EQ(
        UpgradeHwSelfBoot(reinterpret_cast<uint8_t*>(file.data()), uint32_t(file.size() * 4), 0),
        RC_NVRAM_READ);
    EXPECT_NE(CapturedConsole().find("Failed to read NVRAM!"), std::string::npos);
    EXPECT_EQ(CapturedConsole().find("Error detected in NVRAM content"), std::string::npos);
    EXPECT_TRUE(Writes().empty());
    EXPECT_TRUE(Changed().empty());
}
