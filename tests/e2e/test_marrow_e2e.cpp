/*
 * The security co-processor commands end to end: mrrwInfo, mrrwCoredump and
 * upgrade -pkg on a simulated board with its co-processor, checked by what
 * the program printed, its exit status, the NVRAM it left and the records
 * the co-processor answered.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "Harness.h"
#include "fixtures/FirmwareFiles.h"
#include "fixtures/NvramImageBuilder.h"

using nlohmann::json;

namespace {

// The mailbox sits at 1 MiB and is 4096 bytes long, so the update area starts right behind it:
// 0x100000 + 0x1000 = 0x101000. The tests compare the directory entries 0x8C and 0x8D with these
// two offsets.
const uint32_t kMailbox = 0x100000;
const uint32_t kUpdate = 0x101000;


// Googletest makes a new fixture for each test, so each test has its own scratch directory. Bench
// has to run before Nvram or At, because it writes the nvram.bin that they read.
class MarrowE2E : public ::testing::Test {
  protected:
    ScratchDir dir;
    // The image that the latest Bench call wrote. A comparison of Nvram() with it therefore speaks
    // of the runs since that call and not of earlier benches in the same test.
    std::vector<uint8_t> before;
    // Read when Bench is called, both for the image and for the size given to the controller; a
    // test that wants another part size has to set it first.
    uint32_t nvramSize = 0x400000;

    /* A co-processor board (4 MiB NVRAM, the co-processor bits at 0x21C);
     * withMailbox: the mailbox area exists already. */
    std::string Bench(json extra = json::object(), bool withMailbox = false,
                      const std::string& model = "DrevanSec") {
        nvfix::ImageDesc d;
        d.nvramSize = nvramSize;
        d.coprocBits = 0x40;
        nvfix::ImageItem fru;
        fru.type = 0x89;
        fru.length = 0x100;
        d.images = {fru};
        if (withMailbox) {
            nvfix::ImageItem box;
            box.type = 0x8C;
            box.length = 4096;
            // Without a trailer the whole 4096 bytes stay 0xFF, which is also how the program
            // leaves a mailbox it has erased. The core dump test relies on this when it expects
            // the NVRAM afterwards to equal the image built here.
            box.crcTrailer = false;
            box.data.assign(4096, 0xFF);
            d.images.push_back(box);
        }
        before = nvfix::Build(d);
        WriteFile(dir.file("nvram.bin"), Bytes(before));
        json c = Controller(model, "tsim0", "02A7F1000001");
        c["nvram"] = {{"file", "nvram.bin"}, {"size", nvramSize}};
        c["flash"] = {{"type", "spi"}};
        c["coproc"] = {{"log", "coproc.log"}};
        // Settings merge one level deep. {"coproc": {"status": 4}} is added to the coproc object
        // and keeps its log, while a key that c lacks, such as faults, is set whole. An extra
        // written as {} is a null json, whose begin equals its end, so it adds nothing.
        for (auto it = extra.begin(); it != extra.end(); ++it) {
            if (it.value().is_object() && c.contains(it.key()))
                c[it.key()].update(it.value());
            else
                c[it.key()] = it.value();
        }
        return WriteBench(dir, {{"controllers", {c}}, {"call_log", "calls.log"}});
    }
    std::vector<uint8_t> Nvram() { return Vec(ReadFile(dir.file("nvram.bin"))); }
    // There is no range check: offset + n must not pass the end of nvram.bin. The file is read
    // again at each call, so the bytes are those of the latest run.
    std::vector<uint8_t> At(uint32_t offset, uint32_t n) {
        std::vector<uint8_t> nv = Nvram();
        return std::vector<uint8_t>(nv.begin() + offset, nv.begin() + offset + n);
    }
    // One file name serves every package, so a second call replaces the first package. Bench does
    // not touch pkg.bin, so the two calls may be evaluated in either order within one RunNicflash
    // argument list.
    std::string Package(const std::vector<uint8_t>& pkg) {
        WriteFile(dir.file("pkg.bin"), Bytes(pkg));
        return dir.file("pkg.bin");
    }
};

} // namespace

/* ---- mrrwInfo ----------------------------------------------------------------- */

TEST_F(MarrowE2E, VersionOnAFreshNvramCreatesTheMailbox) {
    std::string bench = Bench();
    // Both spellings run on the same bench without a rebuild. The first run meets an NVRAM without
    // a mailbox and the second finds the one left by the first, so creation and reuse are both
    // covered.
    for (const char* option : {"-v", "-V"}) {
        RunResult r = RunNicflash(bench, {"tsim0", "mrrwInfo", option});
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_NE(r.out.find("Get Marrow version!\r\n"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("Mailbox command status: Success\nOp type: 0x6\nFw type: 0x0\n"
                             "Fw image type: 0x0\nMarrow version is 1.2.3.4\n"),
                  std::string::npos)
            << r.out;
    }
    /* the first run created the mailbox; each record asked for the answer at
     * the mailbox + 28 = 0x10001C, and the mailbox is left erased */
    nvfix::Entry box;
    std::vector<uint8_t> after = Nvram();
    ASSERT_TRUE(nvfix::FindEntry(after, 0x8C, &box));
    EXPECT_EQ(box.offset, kMailbox);
    EXPECT_EQ(At(kMailbox, 4096), std::vector<uint8_t>(4096, 0xFF));
    std::string log = ReadFile(dir.file("coproc.log"));
    // The record starts with 06, the op type printed above, and carries the answer's address in
    // little-endian order: 1c 00 10 00 is 0x0010001C. The count of 2 is one record for each
    // option.
    EXPECT_EQ(Count(log, "\"record\":\"060000fd1c001000"), 2u) << log;
}

TEST_F(MarrowE2E, CertificateStatusLines) {
    const std::string prov0 =
        "ECDSA (Bank 0) Cert Provision State:\n  Cert Provision State         "
        ": SPDM 1.4\n  Bank 0 Algorithm             : ECDSA P-384 with "
        "SHA-384\n";
    const std::string prov1 =
        "MLDSA (Bank 1) Cert Provision State:\n  Cert Provision State         "
        ": SPDM 1.4\n  Bank 1 Algorithm             : ML-DSA-87 with "
        "SHAKE256\n";
    // 0x5 sets bits 0 and 2 and reports both banks as provisioned; 0xA sets bits 1 and 3 and
    // reports both as not valid. With no bit set the program prints the value itself instead of
    // guessing a state.
    struct Case {
        int bits;
        std::string text;
    } cases[] = {
        {0x5, prov0 + "\n" + prov1},
        {0xA, "ECDSA (Bank 0) Cert is not valid\n\nMLDSA (Bank 1) Cert is not valid\n"},
        {0x0, "Fw image type: 0x0\nUnknown certificate status (0x0)\n"},
    };
    for (const Case& c : cases) {
        RunResult r =
            RunNicflash(Bench({{"coproc", {{"cert_bits", c.bits}}}}), {"tsim0", "mrrwInfo", "-c"});
        // The status is 0 for each of the three patterns: a certificate that is not valid is an
        // answer to the query, not a failure of the command.
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_NE(r.out.find("Get Marrow certificate status!\r\n"), std::string::npos);
        EXPECT_NE(r.out.find(c.text), std::string::npos) << c.bits << "\n" << r.out;
    }
}

// The word errors are found before the NVRAM is touched, so one bench serves the three cases and
// the single comparison after the loop covers them together.
TEST_F(MarrowE2E, InfoWordErrorsGiveUsage) {
    std::string bench = Bench();
    struct Case {
        std::vector<std::string> words;
        const char* text;
    } cases[] = {
        {{"tsim0", "mrrwInfo"}, "Invalid no of parameters!\r\n"},
        {{"tsim0", "mrrwInfo", "-v", "x"}, "Command parameter Error!\r\n"},
        {{"tsim0", "mrrwInfo", "-x"}, "Invalid parameter (-x)!\r\n"},
    };
    for (const Case& c : cases) {
        RunResult r = RunNicflash(bench, c.words);
        EXPECT_EQ(r.status, 2) << r.out;
        EXPECT_NE(r.out.find(c.text), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("Usage: "), std::string::npos) << r.out;
    }
    EXPECT_EQ(Nvram(), before);
}

// Status 4 has a name in the program and 9 has none, so the second case shows that an unnamed
// status is printed in hex. Both end with 207, and neither may print a version.
TEST_F(MarrowE2E, StatusOtherThanSuccessKeepsTheRecord) {
    struct Case {
        int status;
        const char* text;
    } cases[] = {{4, "Mailbox command status: MARROW Busy\n"},
                 {9, "Mailbox command status: Unknown status (0x9)\n"}};
    for (const Case& c : cases) {
        RunResult r =
            RunNicflash(Bench({{"coproc", {{"status", c.status}}}}), {"tsim0", "mrrwInfo", "-v"});
        EXPECT_EQ(r.status, 207) << r.out;
        EXPECT_NE(r.out.find(c.text), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("Marrow version is"), std::string::npos);
        // These 32 bytes are the 28-byte record followed by the 4-byte answer, which the record
        // asked to have placed at mailbox + 28. After a success the mailbox would be erased and
        // read as 0xFF here.
        std::vector<uint8_t> record = At(kMailbox, 32);
        EXPECT_EQ(record[0], 6);
        // For status 4 the answer is 06 00 00 04: the op type comes first and the status last. The
        // extra parentheses keep the preprocessor from taking the commas inside the braces as
        // separators of macro arguments.
        EXPECT_EQ(std::vector<uint8_t>(record.begin() + 28, record.end()),
                  (std::vector<uint8_t>{6, 0, 0, uint8_t(c.status)}));
    }
}

TEST_F(MarrowE2E, SilentCoprocessorTimesOut) {
    /* the shipped program, whose deadline passes in whole seconds of real time */
    ProgramBuild shipped(kShippedProgram);
    std::string bench = Bench({{"faults", {{"coproc_silent", true}}}});
    // The steady clock cannot be set back or forward, so a change of the system time cannot spoil
    // the measurement. Just a lower bound of five seconds is checked, which lets the test pass on
    // a slow machine too.
    auto start = std::chrono::steady_clock::now();
    RunResult r = RunNicflash(bench, {"tsim0", "mrrwInfo", "-c"});
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_EQ(r.status, 206) << r.out;
    EXPECT_NE(r.out.find("Timeout happen for 5 sec for GPIO-0 to be set to 1!\r\n"),
              std::string::npos);
    EXPECT_EQ(At(kMailbox, 1)[0], 7); /* record kept */
}

/* A part too small for the mailbox at 1 MiB: no room, 27, from each command
 * that makes it; nothing written. */
TEST_F(MarrowE2E, NoRoomForTheMailboxGives27) {
    // The part ends at 0x100000, exactly where the mailbox would begin, so not one byte of it
    // fits. This has to be set before Bench builds the image.
    nvramSize = 0x100000;
    std::string bench = Bench();
    std::vector<uint8_t> pkg = fwfix::CoprocPackage(
        {fwfix::PkgId(2, 0x1CA3), fwfix::PkgId(10, 0xF1A7), fwfix::PkgId(11, 0x5101)});
    // The first element names its type because a range-for over a braced list deduces the type
    // from it; the bare inner braces give no type of their own. The three runs share a bench,
    // since none of them may write.
    for (const std::vector<std::string>& words :
         {std::vector<std::string>{"tsim0", "mrrwInfo", "-v"},
          {"tsim0", "mrrwCoredump", dir.file("core.bin")},
          {"tsim0", "upgrade", "-pkg", Package(pkg)}}) {
        RunResult r = RunNicflash(bench, words);
        EXPECT_EQ(r.status, 27) << words[1] << "\n" << r.out;
        EXPECT_NE(r.out.find("Insufficient NVRAM space."), std::string::npos) << r.out;
        EXPECT_EQ(Nvram(), before) << words[1];
    }
}

/* ---- mrrwCoredump -------------------------------------------------------------- */

TEST_F(MarrowE2E, CoreDumpIsTheCoprocessorFlash) {
    // The flash is 512 KiB, 128 blocks of 4 KiB. i * 13 repeats every 256 bytes, and i >> 12 adds
    // the block number, so no two blocks are alike: byte 0 is 0 and byte 4096 is 1. A block read
    // twice, left out or put in the wrong place therefore shows.
    std::vector<uint8_t> flash(0x80000);
    for (size_t i = 0; i < flash.size(); i++)
        flash[i] = uint8_t(i * 13 + (i >> 12));
    WriteFile(dir.file("flash.bin"), Bytes(flash));
    // The mailbox is part of the image from the start. Otherwise the run would add a directory
    // entry for it, and the NVRAM could not equal the starting image at the end.
    std::string bench = Bench({{"coproc", {{"flash", "flash.bin"}}}}, true);
    std::string out = dir.file("dump.bin");
    RunResult r = RunNicflash(bench, {"tsim0", "mrrwCoredump", out});
    EXPECT_EQ(r.status, 0) << r.out;
    // The two messages are searched as one string, so they must follow each other directly: the
    // flash has been read before the success of the file write is reported.
    EXPECT_NE(r.out.find("Marrow NVRAM read done.\r\nperformMrrwCoreDump() file write done...\r\n"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(ReadFile(out), Bytes(flash));
    /* only the mailbox was used, and it is erased again */
    std::vector<uint8_t> after = Nvram();
    EXPECT_EQ(after, before);
    std::string log = ReadFile(dir.file("coproc.log"));
    EXPECT_NE(log.find("\"record\":\"050000fd1c001000"), std::string::npos) << log;
}

TEST_F(MarrowE2E, CoreDumpLeavesAnExistingFileOnFailure) {
    std::string out = dir.file("dump.bin");
    struct Case {
        const char* what;
        json extra;
        const char* model;
        int want;
    } cases[] = {
        {"no co-processor", json::object(), "Drevan", 205},
        {"busy", {{"coproc", {{"status", 4}}}}, "DrevanSec", 207},
        {"GPIO 2 stuck", {{"faults", {{"gpio2_stuck", true}}}}, "DrevanSec", 207},
    };
    for (const Case& c : cases) {
        // The file is written again for each case, so an earlier case that damaged it could not
        // hide or cause a failure in a later one.
        WriteFile(out, "old dump");
        RunResult r = RunNicflash(Bench(c.extra, false, c.model), {"tsim0", "mrrwCoredump", out});
        EXPECT_EQ(r.status, c.want) << c.what << "\n" << r.out;
        EXPECT_EQ(ReadFile(out), "old dump") << c.what;
        EXPECT_EQ(r.out.find("file write done"), std::string::npos) << c.what;
    }
    // With the old file gone, the same refusal must not leave an empty dump behind either.
    unlink(out.c_str());
    RunResult r = RunNicflash(Bench({}, false, "Drevan"), {"tsim0", "mrrwCoredump", out});
    EXPECT_EQ(r.status, 205);
    EXPECT_NE(r.out.find("Command not supported for this controller!\r\n"), std::string::npos);
    EXPECT_NE(access(out.c_str(), F_OK), 0) << "no file is created";

    /* a name that cannot be created is refused before the co-processor is
     * asked for anything */
    ASSERT_EQ(mkdir(out.c_str(), 0700), 0);
    // Earlier runs may have left this log. Once it is removed, its absence after the next runs
    // proves that the co-processor answered no record.
    unlink(dir.file("coproc.log").c_str());
    // The first name is the directory just made, the second lies in a directory that does not
    // exist. Both must fail with 126 before the mailbox is used.
    for (const std::string& name : {out, dir.file("nowhere/dump.bin")}) {
        r = RunNicflash(Bench({}, true), {"tsim0", "mrrwCoredump", name});
        EXPECT_EQ(r.status, 126) << name << "\n" << r.out;
        EXPECT_NE(r.out.find("ERROR: Cannot open output file " + name + "\n"), std::string::npos)
            << r.out;
        /* that line alone says why */
        EXPECT_EQ(r.out.find("Failed to create file"), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("is an existing directory"), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("file write done"), std::string::npos);
        EXPECT_EQ(Nvram(), before) << name;
        EXPECT_EQ(access(dir.file("coproc.log").c_str(), F_OK), -1) << "no record answered";
    }
    rmdir(out.c_str());
}

TEST_F(MarrowE2E, CoreDumpNeverWritesThroughALink) {
    std::string target = dir.file("target.bin");
    std::string out = dir.file("dump.bin");
    WriteFile(target, "keep");
    ASSERT_EQ(symlink(target.c_str(), out.c_str()), 0);
    RunResult r = RunNicflash(Bench({}, true), {"tsim0", "mrrwCoredump", out});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(ReadFile(target), "keep");
    // lstat looks at the name itself. stat would follow a link and report a regular file even if
    // the dump had gone through it, so the check needs lstat to show that the link was replaced.
    struct stat st;
    ASSERT_EQ(lstat(out.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_size, 0x80000);
}

/* ---- upgrade -pkg ----------------------------------------------------------------- */

TEST_F(MarrowE2E, PackageUpdate) {
    std::vector<uint8_t> pkg = fwfix::CoprocPackage(
        {fwfix::PkgId(2, 0x1CA3), fwfix::PkgId(10, 0xF1A7), fwfix::PkgId(11, 0x5101)}, 300);
    RunResult r = RunNicflash(Bench(), {"tsim0", "upgrade", "-pkg", Package(pkg)});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("Mailbox command status: Success\nOp type: 0x1\nFw type: 0x1\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("Package update successful... Please cold boot the system for changes "
                         "to take effect!\n"),
              std::string::npos);
    std::vector<uint8_t> after = Nvram();
    EXPECT_EQ(nvfix::Check(after, true), "");
    nvfix::Entry area;
    ASSERT_TRUE(nvfix::FindEntry(after, 0x8D, &area));
    EXPECT_EQ(area.offset, kUpdate);
    // The entry's length is the package's, rounded up to whole 4-byte words: 301 bytes would take
    // 304. The next check compares just the package's own bytes and leaves the padding open.
    EXPECT_EQ(area.bytes(), (pkg.size() + 3) / 4 * 4);
    EXPECT_EQ(At(kUpdate, uint32_t(pkg.size())), pkg);
    EXPECT_EQ(At(kMailbox, 4096), std::vector<uint8_t>(4096, 0xFF));
    std::string log = ReadFile(dir.file("coproc.log"));
    // The record starts with 01 01, the op type and firmware type printed above, and again asks
    // for its answer at 0x10001C, written 1c 00 10 00.
    EXPECT_NE(log.find("\"record\":\"010100fd1c001000000000000000000000000000"
                       "6400ffff"),
              std::string::npos)
        << log;
}

TEST_F(MarrowE2E, PackageRefusalsLeaveTheNvram) {
    std::vector<uint8_t> ours = fwfix::CoprocPackage({fwfix::PkgId(11, 0x5101)});
    // The builder adds 28 bytes to the payload: 2097152 - 28 + 4 = 2097128, and 28 more make the
    // 2097156 named in the message. That is one 4-byte word over the limit.
    std::vector<uint8_t> big = fwfix::CoprocPackage({}, 0x200000 - 28 + 4);
    struct Case {
        const char* what;
        std::vector<uint8_t> pkg;
        json extra;
        const char* model;
        int want;
        const char* text;
    } cases[] = {
        {"another board", fwfix::CoprocPackage({fwfix::PkgId(2, 0x1CA4)}), json::object(),
         "DrevanSec", 205, "Invalid package file for the controller\n"},
        {"no co-processor", ours, json::object(), "Drevan", 205,
         "Command meant for Marrow only passed to non-marrow error.\n"},
        {"too large", big, json::object(), "DrevanSec", 42,
         "File size 2097156 is too big, max is 2097152!\r\n"},
    };
    for (const Case& c : cases) {
        RunResult r = RunNicflash(Bench(c.extra, false, c.model),
                                  {"tsim0", "upgrade", "-pkg", Package(c.pkg)});
        EXPECT_EQ(r.status, c.want) << c.what << "\n" << r.out;
        EXPECT_NE(r.out.find(c.text), std::string::npos) << c.what << "\n" << r.out;
        EXPECT_EQ(Nvram(), before) << c.what;
        // An unchanged image could also come from writing the same bytes again, so the call log
        // must show that no write was tried.
        EXPECT_EQ(Count(ReadFile(dir.file("calls.log")), "KvapiWriteFirmware"), 0u) << c.what;
    }
}

TEST_F(MarrowE2E, PackageLockWithheldGives8) {
    std::vector<uint8_t> pkg = fwfix::CoprocPackage({});
    RunResult r = RunNicflash(Bench({{"arbitration", {{"grant", false}}}}),
                              {"tsim0", "upgrade", "-pkg", Package(pkg)});
    EXPECT_EQ(r.status, 8) << r.out;
    EXPECT_NE(r.out.find("NVRAM lock was not granted"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Package update failed... Return value 0x8\n"), std::string::npos);
    // The bench had no mailbox, so the first byte 1 shows that the area was made and the update
    // record written before the run failed.
    EXPECT_EQ(At(kMailbox, 1)[0], 1); /* record kept */
}

TEST_F(MarrowE2E, PackageOnAWriteProtectedFlashGives203) {
    std::vector<uint8_t> pkg = fwfix::CoprocPackage({});
    RunResult r =
        RunNicflash(Bench({{"flash", {{"status", 0x3C}, {"wp", "low"}, {"status_locked", true}}}}),
                    {"tsim0", "upgrade", "-pkg", Package(pkg)});
    EXPECT_EQ(r.status, 203) << r.out;
    EXPECT_NE(r.out.find("Upgrade failed. Write protect or System Lockdown is enabled.\n"),
              std::string::npos);
    // The comparison covers the whole part: the refusal comes before the mailbox or update area is
    // created, as either would change the directory.
    EXPECT_EQ(Nvram(), before);
}

/* The default bench's co-processor board and its sample package: the three
 * commands run as a new user would type them. */
TEST(MarrowDefaultBench, TheSamplePackageAndTheQueriesRun) {
    ScratchDir dir;
    const std::string s = dir.path() + "/.local/state/nicflash-kvsim";
    std::string script;
    // The package goes in first and the two queries run on the NVRAM it leaves. echo has to come
    // straight after the program, because grep would replace the value of $?. A report is shown
    // just when it contains Fail, which puts the reason into the test's output.
    for (const std::string& words :
         {"tsim2 upgrade -pkg " + s + "/tsim2-package.bin", std::string("tsim2 mrrwInfo -v"),
          "tsim2 mrrwCoredump " + dir.file("core.bin")})
        script += std::string(ProgramBinary()) + " " + words + " >out.txt; echo \"@@status $?\"\n" +
                  "grep -q 'Fail' out.txt && cat out.txt\n";
    /* a fresh default bench in a scratch home */
    std::string out = RunScript(dir, script);
    EXPECT_EQ(Count(out, "@@status 0\n"), 3u) << out;
    EXPECT_EQ(ReadFile(dir.file("core.bin")).size(), 0x80000u);
    struct stat st;
    ASSERT_EQ(stat(dir.file("core.bin").c_str(), &st), 0);
    // The mask drops the file type bits and keeps the permissions, which must let the owner alone
    // read and write the dump.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}

/* A failed write once the areas are being made is a failed update, never
 * the step's own code (27 for the update area, 43 for the package). */
TEST_F(MarrowE2E, AFailedWriteOfThePackageStepsIsAFailedUpdate) {
    std::vector<uint8_t> pkg = fwfix::CoprocPackage(
        {fwfix::PkgId(2, 0x1CA3), fwfix::PkgId(10, 0xF1A7), fwfix::PkgId(11, 0x5101)}, 300);
    RunResult clean = RunNicflash(Bench(), {"tsim0", "upgrade", "-pkg", Package(pkg)});
    ASSERT_EQ(clean.status, 0) << clean.out;
    /* the writes at the update area: its creation, then the package */
    std::vector<int> atUpdate;
    int writes = 0;
    // The increment stands before the offset test so that writes elsewhere, such as those for the
    // mailbox, are counted too. The fault setting used below takes the position among all the
    // writes of a run, not among those at the update area.
    for (const LoggedCall& l : ReadCallLog(dir.file("calls.log")))
        if (l.function == "KvapiWriteFirmware" && ++writes && l.offset == kUpdate)
            atUpdate.push_back(writes);
    // The loop below would check nothing if no write were found, so the test stops here unless the
    // creation and the package write are both present.
    ASSERT_EQ(atUpdate.size(), 2u);
    for (int k : atUpdate) {
        SCOPED_TRACE("write " + std::to_string(k));
        RunResult r = RunNicflash(Bench({{"faults", {{"nvram_write_fail_call", k}}}}),
                                  {"tsim0", "upgrade", "-pkg", Package(pkg)});
        EXPECT_EQ(r.status, 18) << r.out;
        EXPECT_NE(r.out.find("NVRAM update failed!"), std::string::npos) << r.out;
    }
}
