/*
 * The "upgrade" command end to end: the built program against simulated
 * controllers whose NVRAM and image files come from the fixture builder,
 * checked with the builder's independent checkers.
 */
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "Harness.h"
#include "fixtures/FirmwareFiles.h"
#include "fixtures/NvramImageBuilder.h"

using nlohmann::json;

namespace {


// Builds one image description in a single call so that a layout can list its images in a table.
// The type is the key that tests later pass to FindEntry, for example 0x07 for the user block.
nvfix::ImageItem Item(uint8_t type, uint32_t length, uint32_t cpuFlag, uint8_t seed, bool crc) {
    nvfix::ImageItem i;
    i.type = type;
    i.length = length;
    i.cpuFlag = cpuFlag;
    i.seed = seed;
    i.crcTrailer = crc;
    return i;
}

// Goes with exit status 35. The tests search for it as a substring, so output around it is free to
// change, but the wording and the CRLF must match the program exactly.
const char kNotNewer[] =
    "Supplied firmware has the same or older version. '-F' option is recommended.\r\n";

/* A Drevan NVRAM with a boot agent, a user block and an extended entry. */
nvfix::ImageDesc Layout(uint8_t major, uint8_t minor, uint32_t bootLength = 0x800) {
    nvfix::ImageDesc d;
    d.bootMajor = major;
    d.bootMinor = minor;
    d.bootLength = bootLength;
    // Layout(7, 10) gives "bc 7.10.0" here, while the same two numbers also go in as plain fields.
    // After an upgrade the tests read major and minor from the NVRAM at 0x96 and 0x97.
    d.bootVersion = "bc " + std::to_string(major) + "." + std::to_string(minor) + ".0";
    // Tests that loop over types 0x00, 0x07 and 0x89 depend on all three being present. The boot
    // agent must stay first, because one test shrinks the list to a single item to get a board
    // without a user block.
    d.images = {
        Item(0x00, 0x800, 0x800000, 1, true),
        Item(0x07, 0x100, 0, 3, false),
        Item(0x89, 0x80, 0, 6, true),
    };
    return d;
}

/* The file: another board's layout with its own addresses and data. */
nvfix::ImageDesc FileLayout(uint8_t major, uint8_t minor, uint32_t bootLength = 0x800) {
    nvfix::ImageDesc d = Layout(major, minor, bootLength);
    // Flipping three bits of the last byte makes each MAC differ from the one Layout set. A MAC
    // copied from the file would therefore fail ExpectBoardKept.
    for (auto& mac : d.mac)
        mac[5] ^= 0x70;
    d.serialNumber = "SNFILE999";
    // The file's 0x00 image has another length and seed than the controller's (0x400 against
    // 0x800), so an upgrade that took it from the file instead of keeping the controller's own
    // would show in the comparison.
    d.images = {Item(0x00, 0x400, 0x800000, 9, true)};
    return d;
}

// Copies n bytes starting at offset at. There is no bounds check: at + n must not exceed v.size().
std::vector<uint8_t> Range(const std::vector<uint8_t>& v, uint32_t at, uint32_t n) {
    return std::vector<uint8_t>(v.begin() + at, v.begin() + at + n);
}

/* Boot code bytes of an image (logical start and length). */
std::vector<uint8_t> BootCode(const std::vector<uint8_t>& img) {
    // Start and length are read from the image itself, so the controller's and the file's boot
    // code can be compared even when they differ in size or position.
    uint32_t start = 0, length = 0;
    nvfix::BootRegion(img, false, &start, &length);
    return Range(img, start, length);
}

// Each test calls Bench to set up a simulated controller, passes the returned string to
// RunNicflash, and then reads the NVRAM file back through Nvram(). What the run changed is judged
// against the image saved in before.
class UpgradeE2E : public ::testing::Test {
  protected:
    ScratchDir dir;
    // The image given to the latest Bench call. A second Bench call in the same test replaces it,
    // so comparisons with the earlier image must be made first.
    std::vector<uint8_t> before;

    // The extra JSON carries a test's additions to the bench, such as injected faults or flash
    // protection, and model selects the kind of controller.
    std::string Bench(const std::vector<uint8_t>& image, json extra = json::object(),
                      const std::string& model = "Drevan") {
        before = image;
        return NvramBench(dir, image, extra, model);
    }
    // Writes an image into the scratch directory and returns its path for the command line.
    // Reusing a name overwrites the earlier file, so files needed at the same time need different
    // names.
    std::string File(const std::vector<uint8_t>& image, const std::string& name = "bc.bin") {
        WriteFile(dir.file(name), Bytes(image));
        return dir.file(name);
    }
    // Reads the file afresh on each call, so the result is the state after the last run. Keep a
    // copy to compare one run with the next.
    std::vector<uint8_t> Nvram() { return Vec(ReadFile(dir.file("nvram.bin"))); }

    /* What the controller had and must still have after an upgrade. */
    void ExpectBoardKept(const std::vector<uint8_t>& after) {
        // Four places hold a six-byte MAC address. They are compared with the controller's old
        // image; FileLayout's altered addresses must not turn up here.
        for (uint32_t at : {126u, 206u, 522u, 602u})
            EXPECT_EQ(Range(after, at, 6), Range(before, at, 6)) << "MAC at " << at;
        EXPECT_EQ(Range(after, 0xA0, 8), Range(before, 0xA0, 8)) << "PCI identifiers";
        EXPECT_EQ(Range(after, 0x100, 256), Range(before, 0x100, 256)) << "VPD";
    }
};

} // namespace

// The main success path: one upgrade with a backup, then a full look at the resulting NVRAM, the
// program's own crc and dir commands, and a second upgrade on top of the first.
TEST_F(UpgradeE2E, NewerBootCodeKeepsTheBoardAndEndsWithReboot) {
    std::string bench = Bench(nvfix::Build(Layout(7, 10)));
    std::vector<uint8_t> file = nvfix::Build(FileLayout(7, 12));
    std::string backup = dir.file("backup.bin");
    RunResult r = RunNicflash(bench, {"tsim0", "upgrade", "-bc", File(file), backup});
    // Status 95 is success with a reboot still needed. The same upgrade with -noreset ends with 0.
    EXPECT_EQ(r.status, 95) << r.out;
    EXPECT_NE(r.out.find("Upgrading bootcode from 7.10 to 7.12\r\n"), std::string::npos);
    EXPECT_NE(r.out.find("\r\nOK\r\n"), std::string::npos);
    EXPECT_EQ(ReadFile(backup), Bytes(before)) << "the backup is the NVRAM before the run";

    std::vector<uint8_t> after = Nvram();
    EXPECT_EQ(nvfix::Check(after, true), "");
    ExpectBoardKept(after);
    // Each side's region is located in its own image, so only the boot code bytes have to agree,
    // not the addresses.
    EXPECT_EQ(BootCode(after), BootCode(file));
    EXPECT_EQ(after[0x96], 7);
    EXPECT_EQ(after[0x97], 12);
    nvfix::Entry arb;
    ASSERT_TRUE(nvfix::FindEntry(after, 0x8E, &arb)) << "anti-rollback record created";
    // The 132 bytes are 128 bytes of record followed by a 4-byte CRC. The next check recomputes
    // that CRC over the first 128 bytes and compares it with the little-endian word stored at
    // offset + 128.
    EXPECT_EQ(arb.bytes(), 132u);
    EXPECT_EQ(nvfix::Le32(after, arb.offset + 128), nvfix::StdCrc(after, arb.offset, 128));
    /* Every image the controller had is still there with its data. */
    for (uint8_t type : {0x00, 0x07, 0x89}) {
        // An upgrade may move images, so the entry is looked up separately in the old and new
        // NVRAM and the contents are compared, not the offsets.
        nvfix::Entry was, now;
        ASSERT_TRUE(nvfix::FindEntry(before, type, &was));
        ASSERT_TRUE(nvfix::FindEntry(after, type, &now));
        EXPECT_EQ(Range(after, now.offset, now.bytes()), Range(before, was.offset, was.bytes()));
    }

    /* The program's own views agree. */
    RunResult crc = RunNicflash(bench, {"tsim0", "crc", "-skipfix"});
    EXPECT_EQ(crc.status, 0) << crc.out;
    RunResult d = RunNicflash(bench, {"tsim0", "dir"});
    EXPECT_EQ(d.status, 0) << d.out;
    EXPECT_NE(d.out.find("7.12"), std::string::npos) << d.out;

    /* A second run keeps the anti-rollback record it found. */
    std::vector<uint8_t> next = nvfix::Build(FileLayout(7, 14));
    // The bench is not rebuilt, so this run starts from the 7.12 NVRAM the first one left and
    // moves it to 7.14.
    RunResult again = RunNicflash(bench, {"tsim0", "upgrade", "-bc", File(next)});
    EXPECT_EQ(again.status, 95) << again.out;
    EXPECT_EQ(again.out.find("Programming Anti-Rollback"), std::string::npos);
    nvfix::Entry arb2;
    std::vector<uint8_t> last = Nvram();
    ASSERT_TRUE(nvfix::FindEntry(last, 0x8E, &arb2));
    // The record is found again through its entry and must be identical in all 132 bytes, CRC
    // included. Its position is not compared.
    EXPECT_EQ(Range(last, arb2.offset, 132), Range(after, arb.offset, 132));
}

// The same 7.10 to 7.12 upgrade as above, so the different status comes from -noreset alone. The
// minor version byte proves that the new code was still written.
TEST_F(UpgradeE2E, NoResetEndsWithZero) {
    std::string bench = Bench(nvfix::Build(Layout(7, 10)));
    RunResult r = RunNicflash(
        bench, {"tsim0", "upgrade", "-noreset", "-bc", File(nvfix::Build(FileLayout(7, 12)))});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(Nvram()[0x97], 12);
}

// The controller is at 7.10. Minor 10 stands for the same version and minor 8 for an older one;
// each is refused with 35 without -F and written with 95 when -F is given.
TEST_F(UpgradeE2E, SameOrOlderVersionNeedsForce) {
    struct Case {
        uint8_t minor;
        bool force;
        int status;
    } cases[] = {{10, false, 35}, {10, true, 95}, {8, false, 35}, {8, true, 95}};
    for (const Case& c : cases) {
        // A new bench for each case puts the NVRAM back to 7.10. Without it, the case after a
        // forced 7.8 would start from the wrong version.
        std::string bench = Bench(nvfix::Build(Layout(7, 10)));
        std::vector<std::string> words = {"tsim0", "upgrade"};
        if (c.force)
            words.push_back("-F");
        words.push_back("-bc");
        words.push_back(File(nvfix::Build(FileLayout(7, c.minor))));
        RunResult r = RunNicflash(bench, words);
        SCOPED_TRACE(std::to_string(c.minor) + (c.force ? " -F" : ""));
        EXPECT_EQ(r.status, c.status) << r.out;
        if (c.status == 35) {
            EXPECT_NE(r.out.find(kNotNewer), std::string::npos);
            /* Only the anti-rollback record may have been added. */
            std::vector<uint8_t> after = Nvram();
            // This covers 0x94 up to 0x113, which takes in the version bytes at 0x96 and 0x97 and
            // the PCI identifiers at 0xA0. The area below it is left out because a newly added
            // record may change it.
            EXPECT_EQ(Range(after, 0x74 + 0x20, 0x80), Range(before, 0x74 + 0x20, 0x80));
            EXPECT_EQ(BootCode(after), BootCode(before));
        } else {
            // For the forced cases the version byte must equal the file's, so 8 here means that a
            // real downgrade took place.
            EXPECT_EQ(Nvram()[0x97], c.minor);
            EXPECT_EQ(nvfix::Check(Nvram(), true), "");
        }
    }
}

// The new boot code is 0x1000 bytes longer than the old (0x1800 against 0x800), so images lying
// behind the old code have to move before it can be written.
TEST_F(UpgradeE2E, LargerBootCodePushesTheImagesUp) {
    std::string bench = Bench(nvfix::Build(Layout(7, 10, 0x800)));
    std::vector<uint8_t> file = nvfix::Build(FileLayout(7, 12, 0x1800));
    RunResult r = RunNicflash(bench, {"tsim0", "upgrade", "-bc", File(file)});
    EXPECT_EQ(r.status, 95) << r.out;
    std::vector<uint8_t> after = Nvram();
    EXPECT_EQ(nvfix::Check(after, true), "");
    EXPECT_EQ(BootCode(after), BootCode(file));
    ExpectBoardKept(after);
    for (uint8_t type : {0x00, 0x07, 0x89}) {
        nvfix::Entry was, now;
        ASSERT_TRUE(nvfix::FindEntry(before, type, &was));
        ASSERT_TRUE(nvfix::FindEntry(after, type, &now));
        // Boot code starts at 0x28C, so 0x28C + 0x1800 = 0x1A8C is the first offset after the new
        // code. An image starting lower would overlap it.
        EXPECT_GE(now.offset, 0x28Cu + 0x1800u) << "type " << int(type);
        EXPECT_EQ(Range(after, now.offset, now.bytes()), Range(before, was.offset, was.bytes()));
    }
}

TEST_F(UpgradeE2E, InterruptDuringTheWritesIsAFailureAndLeavesAConsistentNvram) {
    /* The boot code grows, so images move before it is written. Writes 1 to
     * 4 create the anti-rollback record; from the 5th on the programmer's own
     * writes run. The interrupted write completes, so the NVRAM has changed:
     * every case ends as a failed update, never as another step's refusal. */
    for (int call : {1, 4, 5, 6}) {
        std::string bench = Bench(nvfix::Build(Layout(7, 10, 0x800)),
                                  {{"faults", {{"signal_on_write_call", call}}}});
        std::vector<uint8_t> file = nvfix::Build(FileLayout(7, 12, 0x1800));
        RunResult r = RunNicflash(bench, {"tsim0", "upgrade", "-bc", File(file)});
        // An interrupted update shares status 18 with a failed write, whichever of the listed
        // write calls the signal arrives in.
        EXPECT_EQ(r.status, 18) << "write call " << call << "\n" << r.out;
        EXPECT_NE(r.out.find("Closing..."), std::string::npos);
        EXPECT_EQ(r.out.find("Error detected in NVRAM image content"), std::string::npos)
            << r.out;
        std::vector<uint8_t> after = Nvram();
        // Whether the old or the new boot code is present is left open here. The image only has to
        // pass the builder's checker with the board's own data unchanged.
        EXPECT_EQ(nvfix::Check(after, true), "") << "write call " << call;
        ExpectBoardKept(after);
    }
}

TEST_F(UpgradeE2E, FileForAnotherControllerIsRefused) {
    std::string bench = Bench(nvfix::Build(Layout(7, 10)));
    nvfix::ImageDesc other = FileLayout(7, 12);
    // Only the device ID differs from a file that the other tests upgrade with successfully, so
    // status 22 can be put down to that field.
    other.deviceId = 0x1C01;
    RunResult r = RunNicflash(bench, {"tsim0", "upgrade", "-bc", File(nvfix::Build(other))});
    EXPECT_EQ(r.status, 22) << r.out;
    EXPECT_NE(r.out.find("Device information from image file does not match NIC!\r\n"),
              std::string::npos);
    EXPECT_EQ(Nvram(), before);
}

TEST_F(UpgradeE2E, WordSyntaxErrors) {
    std::string bench = Bench(nvfix::Build(Layout(7, 10)));
    std::string file = File(nvfix::Build(FileLayout(7, 12)));
    // The table mixes bad words with files that cannot be used. After -bc, the words -c and -p are
    // invalid options, while after -ib_ipv6 they are accepted and the run fails on the file
    // instead, with status 1. A -noreset that follows -F is reported as an invalid firmware type.
    struct Case {
        std::vector<std::string> words;
        int status;
        const char* text;
    } cases[] = {
        {{"-bc"}, 2, "Command parameter Error!\r\n"},
        {{"-F", "-noreset", "-bc", file}, 2, "Invalid firmware type.\r\n"},
        {{"-xx", file}, 2, "Invalid firmware type.\r\n"},
        {{"-F"}, 2, "Command parameter Error!\r\n"},
        {{"-bc", "-c", file}, 2, "Invalid option"},
        {{"-bc", "-p", file}, 2, "Invalid option"},
        {{"-F", "-bc"}, 2, "Command parameter Error!\r\n"},
        {{"-bc", dir.file("missing.bin")}, 13, "Failed to read file ("},
        {{"-obr", file}, 46, "Failed to get version information!\r\n"},
        {{"-ib_ipv6", "-c", "-p", file}, 1, "iSCSI image file corrupted\n"},
    };
    // All cases share one bench because none of them may write. The single NVRAM comparison after
    // the loop covers the whole table.
    for (const Case& c : cases) {
        std::vector<std::string> words = {"tsim0", "upgrade"};
        words.insert(words.end(), c.words.begin(), c.words.end());
        RunResult r = RunNicflash(bench, words);
        SCOPED_TRACE(c.words.empty() ? "" : c.words[0] + " " + std::to_string(c.words.size()));
        EXPECT_EQ(r.status, c.status) << r.out;
        EXPECT_NE(r.out.find(c.text), std::string::npos) << r.out;
    }
    EXPECT_EQ(Nvram(), before);
}

TEST_F(UpgradeE2E, NoResetIsRefusedInteractively) {
    std::string bench = Bench(nvfix::Build(Layout(7, 10)));
    // With no command words the program reads its commands from standard input, here the upgrade
    // line and then q to leave. The test never creates x.bin, so the refusal must come without the
    // file.
    RunResult r = RunNicflash(bench, {}, "upgrade -noreset -bc x.bin\nq\n");
    EXPECT_NE(r.out.find("The -noreset option is invalid in Interactive Mode\r\n"),
              std::string::npos)
        << r.out;
}

// The file carries another device ID, which normally ends with 22. With the word dev after the
// backup name it is written anyway, and the board's own identifiers must still survive.
TEST_F(UpgradeE2E, DevAfterTheBackupSkipsTheIdentityCheck) {
    std::string bench = Bench(nvfix::Build(Layout(7, 10)));
    nvfix::ImageDesc other = FileLayout(7, 12);
    other.deviceId = 0x1C01;
    std::string backup = dir.file("b.bin");
    RunResult r =
        RunNicflash(bench, {"tsim0", "upgrade", "-bc", File(nvfix::Build(other)), backup, "dev"});
    EXPECT_EQ(r.status, 95) << r.out;
    EXPECT_EQ(ReadFile(backup), Bytes(before));
    ExpectBoardKept(Nvram());
    /* Without a backup name, "dev" is the backup name. */
    Bench(nvfix::Build(Layout(7, 10)));
    // The Bench call above restores the 7.10 NVRAM, and the bench string from the first call is
    // used again because the scratch directory is the same. With dev taken as the backup name, the
    // identity check stays on and gives 22.
    RunResult r2 =
        RunNicflash(bench, {"tsim0", "upgrade", "-bc", File(nvfix::Build(other)), "dev"});
    EXPECT_EQ(r2.status, 22) << r2.out;
}

TEST_F(UpgradeE2E, LongBackupName) {
    std::string bench = Bench(nvfix::Build(Layout(7, 10)));
    // The three parts add 606 characters to the scratch path (200 + 1 + 200 + 1 + 204), while each
    // part alone stays under the usual 255-character limit for one file name.
    std::string name = dir.file(std::string(200, 'b') + "/" + std::string(200, 'c') + "/" +
                                std::string(200, 'd') + ".bin");
    // The nested directories must exist before the run, since a missing parent would make the
    // backup fail for another reason than its length.
    ASSERT_EQ(system(("mkdir -p '" + name.substr(0, name.rfind('/')) + "'").c_str()), 0);
    RunResult r = RunNicflash(
        bench, {"tsim0", "upgrade", "-bc", File(nvfix::Build(FileLayout(7, 12))), name});
    EXPECT_EQ(r.status, 95) << r.out;
    EXPECT_EQ(ReadFile(name), Bytes(before));
}

/* Faults injected through the simulated library: the exit status and text
 * are the command's, and nothing the run did not mean to change changed. */
TEST_F(UpgradeE2E, WriteFailureInTheBootCode) {
    // The fault sits at 0x68C, in the middle of boot code that runs from 0x28C to 0xA8C, so the
    // failure comes after the backup has been made.
    std::string bench =
        Bench(nvfix::Build(Layout(7, 10)), {{"faults", {{"nvram_write_fail_at", 0x28C + 0x400}}}});
    std::string backup = dir.file("backup.bin");
    RunResult r = RunNicflash(
        bench, {"tsim0", "upgrade", "-bc", File(nvfix::Build(FileLayout(7, 12))), backup});
    EXPECT_EQ(r.status, 18) << r.out;
    // The restore hint matters here because the backup checked below is what restorenvram would
    // need.
    EXPECT_NE(r.out.find("Failed to write NVRAM!\r\nPlease use 'restorenvram' command to restore "
                         "the original NVRAM content!\r\n"),
              std::string::npos);
    EXPECT_EQ(r.out.find("\r\nOK\r\n"), std::string::npos);
    EXPECT_EQ(ReadFile(backup), Bytes(before));
    std::vector<uint8_t> after = Nvram();
    /* The boot code, header and manufacturing data are as they were. */
    EXPECT_EQ(Range(after, 0, 0x28C + 0x800), Range(before, 0, 0x28C + 0x800));
}

TEST_F(UpgradeE2E, ReadFailureBeforeAnyWrite) {
    // The failing offset 0x80 lies in the area before the boot code, so the run stops with 4 while
    // it is still reading.
    std::string bench =
        Bench(nvfix::Build(Layout(7, 10)), {{"faults", {{"nvram_read_fail_at", 0x80}}}});
    RunResult r =
        RunNicflash(bench, {"tsim0", "upgrade", "-bc", File(nvfix::Build(FileLayout(7, 12)))});
    EXPECT_EQ(r.status, 4) << r.out;
    EXPECT_EQ(Nvram(), before);
    // Looking for write calls in the log is stricter than comparing the NVRAM, because a write of
    // identical bytes would leave the file unchanged.
    EXPECT_EQ(Count(ReadFile(dir.file("calls.log")), "\"function\":\"KvapiWriteFirmware\""), 0u);
}

TEST_F(UpgradeE2E, BackupThatCannotBeWrittenStopsEverything) {
    std::string bench = Bench(nvfix::Build(Layout(7, 10)));
    // The backup name is the scratch directory itself, which cannot be opened as a file for
    // writing. The run must stop with 10 before the first write, as there would be nothing to
    // restore from.
    RunResult r = RunNicflash(
        bench, {"tsim0", "upgrade", "-bc", File(nvfix::Build(FileLayout(7, 12))), dir.path()});
    EXPECT_EQ(r.status, 10) << r.out;
    EXPECT_EQ(Nvram(), before);
    EXPECT_EQ(Count(ReadFile(dir.file("calls.log")), "\"function\":\"KvapiWriteFirmware\""), 0u);
}

TEST_F(UpgradeE2E, FailingDiagnosticOpen) {
    /* an I/O error and a busy management processor alike */
    for (int status : {7, 63}) {
        std::string bench =
            Bench(nvfix::Build(Layout(7, 10)), {{"faults", {{"init_diag_fail", status}}}});
        RunResult r =
            RunNicflash(bench, {"tsim0", "upgrade", "-bc", File(nvfix::Build(FileLayout(7, 12)))});
        // Both library errors come out as the same status 14, so a caller cannot tell them apart
        // by the exit code.
        EXPECT_EQ(r.status, 14) << status << "\n" << r.out;
        EXPECT_EQ(Nvram(), before) << status;
    }
}

TEST_F(UpgradeE2E, WriteProtectedFlashGives203) {
    // The protection is part of the simulated flash, not an injected write fault. It has its own
    // status, 203, where an ordinary failed write gives 18.
    std::string bench =
        Bench(nvfix::Build(Layout(7, 10)),
              {{"flash", {{"status", 0x3C}, {"wp", "low"}, {"status_locked", true}}}});
    RunResult r =
        RunNicflash(bench, {"tsim0", "upgrade", "-bc", File(nvfix::Build(FileLayout(7, 12)))});
    EXPECT_EQ(r.status, 203) << r.out;
    EXPECT_NE(r.out.find("Upgrade failed. Write protect or System Lockdown is enabled.\n"),
              std::string::npos);
    EXPECT_EQ(Nvram(), before);
}

/* ---- software self-boot controllers ------------------------------------- */

using fwfix::SetWord;
using fwfix::Sum;
using fwfix::SwImage;
using fwfix::ToHost;
using fwfix::ToNvram;
using fwfix::Word;

// The controller's image and the file differ in revision, MAC and configuration, so every checked
// word shows which side it came from. ToNvram and ToHost convert between the stored form and the
// form that Word reads.
TEST_F(UpgradeE2E, SoftwareSelfBootKeepsTheMacAndConfiguration) {
    std::string bench =
        Bench(ToNvram(SwImage(2, 0xA7F10001, 0x00001234), 0x20000), json::object(), "Ysolt");
    std::vector<uint8_t> file = SwImage(5, 0xBBBBBBBB, 0x00005678);
    RunResult r = RunNicflash(bench, {"tsim0", "upgrade", "-bc", File(file)});
    EXPECT_EQ(r.status, 95) << r.out;
    // The revision arguments 2 and 5 appear as 1.02 and 1.05, and the latter is stored as 0x0105
    // in the low half of word 5.
    EXPECT_NE(r.out.find("Version 1.02 to Version 1.05\r\n"), std::string::npos) << r.out;
    // The 40 bytes are a 24-byte header and a 16-byte patch, each with its own checksum. Word 8
    // starts at byte 32 and so belongs to the patch.
    std::vector<uint8_t> now = ToHost(Nvram(), 40);
    EXPECT_EQ(Word(now, 1), 0xA7F10001u) << "the controller's MAC";
    EXPECT_EQ(Word(now, 3) & 0xFFFF, 0x1234u) << "the controller's configuration";
    EXPECT_EQ(Word(now, 5) & 0xFFFF, 0x0105u) << "the file's revision";
    EXPECT_EQ(Word(now, 8), Word(file, 8)) << "the file's patch";
    // The result mixes the file's revision with the controller's MAC and configuration, so neither
    // side's old checksum fits and the header must be balanced anew.
    EXPECT_EQ(Sum(now, 0, 24), 0) << "header checksum";
    EXPECT_EQ(Sum(now, 24, 16), 0) << "patch checksum";

    /* the same version again needs -F */
    RunResult same = RunNicflash(bench, {"tsim0", "upgrade", "-bc", File(file)});
    // The first run left 1.05 in the NVRAM, so the unchanged file is now the same version.
    EXPECT_EQ(same.status, 35) << same.out;
    EXPECT_NE(same.out.find(kNotNewer), std::string::npos);
}

TEST_F(UpgradeE2E, FormatOneFileOverFormatZeroNvramIsWrittenWithARightChecksum) {
    /* a format-0 image: magic and revision 0, no extension word */
    std::vector<uint8_t> old(16, 0);
    SetWord(old, 0, 0xA5000210u);
    SetWord(old, 1, 0xA7F10001u);
    SetWord(old, 2, 0x0000CAFEu);
    SetWord(old, 3, 0x00004321u);
    // This image has four words, 16 bytes in all, while the file's header takes 24 bytes. The
    // upgrade therefore has to join the old MAC and configuration words with words that the old
    // format lacks.
    std::string bench = Bench(ToNvram(old, 0x20000), json::object(), "Ysolt");
    std::vector<uint8_t> file = SwImage(5, 0xBBBBBBBB, 0x00005678);
    RunResult r = RunNicflash(bench, {"tsim0", "upgrade", "-bc", File(file)});
    EXPECT_EQ(r.status, 95) << r.out;
    // The new image is longer than the old one, so the read length comes from the file.
    std::vector<uint8_t> now = ToHost(Nvram(), uint32_t(file.size()));
    EXPECT_EQ(Word(now, 1), 0xA7F10001u);
    EXPECT_EQ(Word(now, 2), 0x0000CAFEu);
    EXPECT_EQ(Word(now, 3) & 0xFFFF, 0x4321u);
    // The sum runs over all six words, including the two beyond the old 16 bytes. A checksum
    // worked out over the old length only would not give zero here.
    EXPECT_EQ(Sum(now, 0, 24), 0) << "header and extension word balance";
    RunResult crc = RunNicflash(bench, {"tsim0", "crc", "-skipfix"});
    EXPECT_EQ(crc.status, 0) << crc.out;
}

TEST_F(UpgradeE2E, UserBlockAndExtendedVpd) {
    std::string bench = Bench(nvfix::Build(Layout(7, 10)));
    // The size equals the 0x100 bytes that Layout gives the user block. Since 7 is odd, the 256
    // values are all different (index 37 gives 259, stored as 3), so a shifted or swapped byte
    // shows up.
    std::vector<uint8_t> block(0x100);
    for (size_t i = 0; i < block.size(); i++)
        block[i] = uint8_t(i * 7);
    RunResult r = RunNicflash(bench, {"tsim0", "upgrade", "-usr", File(block, "usr.bin")});
    EXPECT_EQ(r.status, 95) << r.out;
    nvfix::Entry e;
    std::vector<uint8_t> after = Nvram();
    ASSERT_TRUE(nvfix::FindEntry(after, 0x07, &e));
    EXPECT_EQ(Range(after, e.offset, e.bytes()), block);
    EXPECT_EQ(nvfix::Check(after, true), "");

    /* no extended VPD entry on this board */
    RunResult v = RunNicflash(bench, {"tsim0", "upgrade", "-vpd", File(block, "vpd.txt")});
    // Status 60 means that the board has no entry of the requested kind. The NVRAM must still
    // equal the state after the user block upgrade, not the original image.
    EXPECT_EQ(v.status, 60) << v.out;
    EXPECT_NE(v.out.find("Extended VPD is not existing for this device.\n"), std::string::npos);
    EXPECT_EQ(Nvram(), after);

    /* a board without a user block */
    nvfix::ImageDesc bare = Layout(7, 10);
    // Only the first image, the boot agent, remains, so type 0x07 can no longer be found.
    bare.images.resize(1);
    bench = Bench(nvfix::Build(bare));
    RunResult u = RunNicflash(bench, {"tsim0", "upgrade", "-usr", File(block, "usr.bin")});
    EXPECT_EQ(u.status, 60) << u.out;
    EXPECT_NE(u.out.find("User block is not existing for this device.\n"), std::string::npos);
    EXPECT_EQ(Nvram(), before);
}

TEST_F(UpgradeE2E, ExtendedVpdKeepsTheOemFields) {
    nvfix::ImageDesc d = Layout(7, 10);
    // The length is the two region sizes named in the text below, 256 and 128, plus 4, which makes
    // 388 bytes.
    d.images.push_back(Item(0x14, 256 + 128 + 4, 0, 8, true));
    std::string bench = Bench(nvfix::Build(d));
    // Builds a VPD source text in which only the SN and EC fields vary, so differences between the
    // two runs come from those two values.
    auto text = [](const std::string& sn, const std::string& ec) {
        std::vector<uint8_t> t;
        std::string s = "[REGION=VPD-R, size=256]\nProduct Name=\"Card\"\nMN=Text,\"1e0c\"\n"
                        "SN=Text,\"" +
                        sn + "\"\nV0=Text,\"0.00\"\nEC=Text,\"" + ec +
                        "\"\n[REGION=VPD-W, size=128]\nV1=Text,\"x\"\n";
        return std::vector<uint8_t>(s.begin(), s.end());
    };
    // This run fills the entry with OEM1 and ECOLD1234. The second run needs these stored values,
    // as they are the fields it has to save and restore.
    RunResult first =
        RunNicflash(bench, {"tsim0", "upgrade", "-vpd", File(text("OEM1", "ECOLD1234"), "a.txt")});
    EXPECT_EQ(first.status, 95) << first.out;
    RunResult second =
        RunNicflash(bench, {"tsim0", "upgrade", "-vpd", File(text("SNNEW", "ECNEW5678"), "b.txt")});
    EXPECT_EQ(second.status, 95) << second.out;
    EXPECT_NE(second.out.find("saving SN field OEM1 \n"), std::string::npos) << second.out;
    EXPECT_NE(second.out.find("Restoring SN, EC, V2, V4, V5 field \n"), std::string::npos);
    std::string nv = Bytes(Nvram());
    EXPECT_NE(nv.find("OEM1"), std::string::npos);
    EXPECT_EQ(nv.find("SNNEW"), std::string::npos);
    // SN is kept whole, but EC is merged: ECNEW5678 from the file over the stored ECOLD1234 gives
    // ECNEW1234, the new first five characters with the old last four.
    EXPECT_NE(nv.find("ECNEW1234"), std::string::npos);
    EXPECT_EQ(nvfix::Check(Nvram(), true), "");

    /* the VPD file written back: its date line, a blank line, the sections */
    RunResult gen = RunNicflash(bench, {"tsim0", "cfg", "-vpdgen", dir.file("gen.txt")});
    std::string head = ";\n;  This VPD file is generated at ";
    std::string written = ReadFile(dir.file("gen.txt"));
    // An assertion that ends the test is needed, because substr throws when its start lies beyond
    // the end of a short or missing file.
    ASSERT_GT(written.size(), head.size() + 24) << gen.out;
    EXPECT_EQ(written.substr(0, head.size()), head) << written;
    // The 24 characters skipped are the date, which changes with each run. The 29 compared after
    // it are four characters of line breaks and comment sign, the 24-character section header and
    // its line break.
    EXPECT_EQ(written.substr(head.size() + 24, 29), "\n\n;\n[REGION=VPD-R, size=256]\n") << written;
    EXPECT_NE(written.find("SN=Text,\"OEM1\"\n"), std::string::npos) << written;

    /* a boot-code upgrade keeps V0 on the new boot-code version */
    RunResult bc =
        RunNicflash(bench, {"tsim0", "upgrade", "-bc", File(nvfix::Build(FileLayout(7, 12)))});
    EXPECT_EQ(bc.status, 95) << bc.out;
    nv = Bytes(Nvram());
    // The field is stored as its name, a length byte of 4 and the four characters 7.12. The
    // literal is split because a hex escape takes in following hex digits, so the 7 would
    // otherwise become part of it.
    EXPECT_NE(nv.find(std::string("V0\x04") + "7.12"), std::string::npos);
}

// The file is 7.8 against 7.10 and -F is not given. On the command line that ends with 35, but in
// interactive mode the program asks first.
TEST_F(UpgradeE2E, InteractiveDowngradeIsAsked) {
    std::vector<uint8_t> file = nvfix::Build(FileLayout(7, 8));
    for (const char* answer : {"n", "y"}) {
        SCOPED_TRACE(answer);
        std::string bench = Bench(nvfix::Build(Layout(7, 10)));
        // Standard input holds the command, the answer to the question and q, in the order in
        // which the program reads them.
        RunResult r = RunNicflash(bench, {}, "upgrade -bc " + File(file) + "\n" + answer + "\nq\n");
        EXPECT_NE(r.out.find("Do you want to continue? (y/n)"), std::string::npos) << r.out;
        if (answer[0] == 'n') {
            EXPECT_NE(r.out.find("No downgrade!\r\n"), std::string::npos);
            EXPECT_EQ(BootCode(Nvram()), BootCode(before));
        } else {
            EXPECT_EQ(Nvram()[0x97], 8);
            EXPECT_EQ(nvfix::Check(Nvram(), true), "");
        }
    }
}

/* Whichever way the upgrade ends, the diagnostic access it opened is closed
 * again. */
TEST_F(UpgradeE2E, EveryExitClosesDiagnosticAccess) {
    // One row for each way out of the upgrade: success, refusal, failed backup, failed read and
    // failed write. The status shows that the run really left by the path named in what.
    struct Case {
        const char* what;
        uint8_t minor;
        json faults;
        bool backupIsADirectory;
        int status;
    } cases[] = {
        {"upgraded", 12, json::object(), false, 95},
        {"not newer", 10, json::object(), false, 35},
        {"backup fails", 12, json::object(), true, 10},
        {"read fails", 12, {{"nvram_read_fail_at", 0x80}}, false, 4},
        {"write fails", 12, {{"nvram_write_fail_at", 0x28C + 0x400}}, false, 18},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        json extra = json::object();
        if (!c.faults.empty())
            extra["faults"] = c.faults;
        std::string bench = Bench(nvfix::Build(Layout(7, 10)), extra);
        // The cases share one scratch directory, so a log left by the previous case could satisfy
        // the counts below even if this run opened nothing.
        remove(dir.file("calls.log").c_str());
        std::vector<std::string> words = {"tsim0", "upgrade", "-bc",
                                          File(nvfix::Build(FileLayout(7, c.minor)))};
        if (c.backupIsADirectory)
            words.push_back(dir.path());
        RunResult r = RunNicflash(bench, words);
        EXPECT_EQ(r.status, c.status) << r.out;
        std::string log = ReadFile(dir.file("calls.log"));
        // Without this check the comparison that follows would also hold for a run that never
        // opened diagnostic access, as 0 equals 0.
        EXPECT_GT(Count(log, "\"function\":\"KvapiInitDiag\""), 0u);
        EXPECT_EQ(Count(log, "\"function\":\"KvapiInitDiag\""),
                  Count(log, "\"function\":\"KvapiUnInitDiag\""));
    }
}

/* A write that fails at any point of an upgrade that moves images ends as
 * 18 with the restore hint, never as a success. */
TEST_F(UpgradeE2E, AnyFailedWriteOfAGrowingUpgradeEndsAs18) {
    /* writes 1 to 4 create the anti-rollback record; the programmer's own
     * writes follow */
    for (int call : {1, 5, 6, 7, 8}) {
        SCOPED_TRACE(call);
        std::string bench = Bench(nvfix::Build(Layout(7, 10, 0x800)),
                                  {{"faults", {{"nvram_write_fail_call", call}}}});
        // Growing the boot code from 0x800 to 0x1800 makes images move, so the later call numbers
        // can fall on those moves as well as on the boot code.
        RunResult r = RunNicflash(
            bench, {"tsim0", "upgrade", "-bc", File(nvfix::Build(FileLayout(7, 12, 0x1800)))});
        EXPECT_EQ(r.status, 18) << r.out;
        // The success text must be absent too, since a run could print OK and only then end with
        // an error status.
        EXPECT_EQ(r.out.find("\r\nOK\r\n"), std::string::npos) << r.out;
    }
}
