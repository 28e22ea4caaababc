/*
 * The security co-processor in process: the GPIO primitives on the
 * simulated register, the package exchange against the simulated
 * co-processor and its faults (with the fake clock), the mailbox, the core
 * dump's handshake failures and the package identity check.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <string.h>
#include <sys/resource.h>

#include <string>
#include <vector>

#include "Cmds.h"
#include "Marrow.h"
#include "NvramLayout.h"
#include "devaccess_fixture.h"
#include "fixtures/FirmwareFiles.h"
#include "fixtures/NvramImageBuilder.h"

using nlohmann::json;

namespace {

// Drives the co-processor code against a simulated board and checks return codes, console text,
// NVRAM contents, the GPIO register and the time on the fake clock. StartBoard() writes a 4 MiB
// image, merges the settings of a test into the controller and starts the simulation; Restart()
// repeats this between the cases of a table. In an update the package goes to the update area and
// a command record to the mailbox, and the answer of the co-processor decides the return code. A
// successful exchange leaves the mailbox erased, a failed one leaves the record there, and the
// NVRAM lock must be given back either way.
const uint32_t kGpio = 0x6808;
// Bits 5 and 8 to 10, the input side of the pins. They follow the pin levels and not the value
// written, so register compares leave them out.
const uint32_t kInputBits = 0x720;
const uint32_t kMailbox = 0x100000;
// Directly behind the 4096-byte mailbox. The area is 2 MiB long, so its last word is at 0x300FFC.
const uint32_t kUpdate = 0x101000;
const uint32_t kArbRequest = 0x2000; /* host request standing in 0x7020 */

std::vector<uint8_t> Id(uint8_t type, uint16_t value) {
    return fwfix::PkgId(type, value);
}
std::vector<uint8_t> Package(const std::vector<std::vector<uint8_t>>& records, uint32_t tail = 64) {
    return fwfix::CoprocPackage(records, tail);
}

} // namespace

class Marrow : public DevAccess {
  protected:
    /* A co-processor board with a 4 MiB NVRAM; extra keys go on the
     * controller. */
    void StartBoard(const json& extra = json::object(), const std::string& model = "DrevanSec") {
        nvfix::ImageDesc d;
        d.nvramSize = 0x400000;
        d.coprocBits = 0x40;
        d.images = {Item(0x89, 0x100)};
        WriteFile("nvram.bin", nvfix::Build(d));
        json c = Controller(model, "02A7F1000001");
        c["nvram"] = {{"file", Path("nvram.bin")}, {"size", 0x400000}};
        c["flash"] = {{"type", "spi"}};
        c["coproc"] = {{"log", Path("coproc.log")}};
        // An object is merged into one of the same name, so a coproc entry with only a status
        // keeps the log path set above. A key that is not there yet, such as faults, is set as it
        // is.
        for (auto it = extra.begin(); it != extra.end(); ++it) {
            if (it.value().is_object() && c.contains(it.key()))
                c[it.key()].update(it.value());
            else
                c[it.key()] = it.value();
        }
        Start({{"controllers", {c}}, {"call_log", Path("calls.log")}});
    }

    /* A fresh board for the next case of a table. */
    void Restart(const json& extra) {
        // gtest sets a fixture up once per test, so a table of boards has to run both steps by
        // hand, in this order, before the next start.
        TearDown();
        SetUp();
        StartBoard(extra);
    }

    static nvfix::ImageItem Item(uint8_t type, uint32_t length) {
        nvfix::ImageItem i;
        i.type = type;
        i.length = length;
        return i;
    }

    // A failed ASSERT only leaves this helper: the failure is recorded, but the test body goes on.
    void SetGpioReg(uint32_t v) {
        ASSERT_EQ(KvapiWriteNicMem(Handle(), KV_SPACE_REGISTERS, kGpio, v, "t"), KV_OK);
    }
    uint32_t GpioOutputs() { return Reg(kGpio) & ~kInputBits; }

    bool LockReleased() { return (Reg(0x7020) & kArbRequest) == 0; }

    /* Runs the package update with the standard output captured. */
    int Update(std::vector<uint8_t> pkg, std::string* out) {
        // Joins two sinks, the text printed to standard output and the text held by the console
        // capture, so a test need not know which one a message took. gtest allows one capture at a
        // time, so it has to be ended before the next begins.
        testing::internal::CaptureStdout();
        int rc =
            marrowQz7FwPkgUpdate(reinterpret_cast<char*>(pkg.data()), uint32_t(pkg.size()), 14);
        *out = testing::internal::GetCapturedStdout() + CapturedConsole();
        return rc;
    }

    std::vector<uint8_t> Mailbox() { return Nvram(kMailbox, 4096); }
    std::string Text(const std::string& name) {
        std::vector<uint8_t> v = ReadFile(name);
        return std::string(v.begin(), v.end());
    }
};

/* ---- GPIO primitives ------------------------------------------------------ */

TEST_F(Marrow, SetGpioDrivesOnlyTheChosenPins) {
    StartBoard();
    // For GPIO 0 to 2, bits 11 to 13 enable the output and bits 14 to 16 hold its level; GPIO 3 is
    // enabled by bit 6.
    const uint32_t before = 0x00009000 | 0x40; /* GPIO 1 driven high, GPIO 3 driven low */
    SetGpioReg(before);
    // Mask 0x10 lies beyond GPIO 0 to 3 and is refused with 1.
    EXPECT_EQ(FWupgSetGpio(Adapter(), 0x10, 0x10), 1);
    EXPECT_EQ(GpioOutputs(), before); /* nothing written */

    // Bit 14 starts out set, so driving GPIO 0 low has to clear it. Mask 0x5 picks GPIO 0 and 2,
    // and value 0x4 raises only GPIO 2: the outputs go from 0xD040 to 0x1B840.
    SetGpioReg(before | (1u << 14));
    EXPECT_EQ(FWupgSetGpio(Adapter(), 0x5, 0x4), 0);
    /* GPIO 0 output low, GPIO 2 output high, GPIO 1 and 3 as they were */
    EXPECT_EQ(GpioOutputs(), before | (1u << 11) | (1u << 13) | (1u << 16));
    EXPECT_EQ(readGpioValue(Adapter()), 0x2u | 0x4u);
}

TEST_F(Marrow, SetGpio2WritesTheRequestNotTheRegister) {
    StartBoard();
    // GPIO 0 to 3 start enabled and high, so a bit carried over from the register would show. With
    // a request of 0 only 0x2000 remains, which enables GPIO 2 and drives it low.
    SetGpioReg(0x0001F8C0);
    // Goes in as register bits and comes back as pin levels, one bit per pin, so it has to be set
    // again before each call.
    uint32_t request = 0;
    setGpio_2(Adapter(), &request);
    EXPECT_EQ(GpioOutputs(), 0x00002000u); /* also releases GPIO 0 and 1 */
    EXPECT_EQ(request, 0u);

    request = 0xFFFF;
    setGpio_2(Adapter(), &request);
    EXPECT_EQ(GpioOutputs(), 0x0001FFFFu & ~kInputBits);
    EXPECT_EQ(request, 0xFu); /* every pin driven high reads high */

    uint32_t word = 0;
    SetGpioReg(0x00002000);
    // Unlike setGpio_2(), this one keeps what the register holds: 0x2000 plus the two bits of GPIO
    // 1, 0x9000, gives 0xB000. The word receives the value from before the change.
    setGpio_1(Adapter(), &word);
    EXPECT_EQ(word, 0x00002000u);
    EXPECT_EQ(GpioOutputs(), 0x0000B000u);
}

/* ---- the package exchange --------------------------------------------------- */

TEST_F(Marrow, PackageUpdateAuthenticatesAndLeavesTheMailboxErased) {
    StartBoard();
    std::string out;
    std::vector<uint8_t> pkg = Package({Id(2, 0x1CA3), Id(11, 0x5101)});
    ASSERT_EQ(Update(pkg, &out), 0) << out;
    EXPECT_NE(out.find("Mailbox command status: Success\n"), std::string::npos) << out;
    EXPECT_NE(out.find("Package update successful..."), std::string::npos);
    EXPECT_EQ(Mailbox(), std::vector<uint8_t>(4096, 0xFF));
    // The read length is rounded up to whole words; the compare then covers only the bytes of the
    // package itself.
    std::vector<uint8_t> area = Nvram(kUpdate, uint32_t(pkg.size() + 3) / 4 * 4);
    EXPECT_TRUE(std::equal(pkg.begin(), pkg.end(), area.begin()));
    EXPECT_EQ(Nvram(kUpdate + 0x1FFFFC, 4), std::vector<uint8_t>(4, 0xFE)); /* area filled */
    EXPECT_TRUE(LockReleased());
    /* the record the co-processor answered */
    std::string log = Text("coproc.log");
    // Bytes 4 to 7 of the record are 1c 00 10 00, low byte first 0x0010001C: the address 28 bytes
    // into the mailbox.
    EXPECT_NE(log.find("\"record\":\"0101"
                       "00fd1c001000"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("\"status\":1"), std::string::npos);
}

TEST_F(Marrow, ExchangeFailuresReleaseTheLockAndKeepTheRecord) {
    // In these cases 206 means that no answer came in time, 207 that a status other than success
    // came back, and 8 that the lock was withheld.
    struct Case {
        const char* what;
        json extra;
        int want;
        const char* text;
    } cases[] = {
        {"silent", {{"faults", {{"coproc_silent", true}}}}, 206, ""},
        {"hang", {{"faults", {{"coproc_hang", true}}}}, 206, ""},
        {"busy", {{"coproc", {{"status", 4}}}}, 207, "Mailbox command status: MARROW Busy\n"},
        {"unknown", {{"coproc", {{"status", 9}}}}, 207, "Unknown status (0x9)\n"},
        {"failure", {{"coproc", {{"status", 2}}}}, 207, "Mailbox command status: Failure\n"},
        {"lock", {{"arbitration", {{"grant", false}}}}, 8, "NVRAM lock was not granted"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Restart(c.extra);
        std::string out;
        EXPECT_EQ(Update(Package({}), &out), c.want) << out;
        EXPECT_NE(out.find(c.text), std::string::npos) << out;
        char code[64];
        // The code is printed in hex, so 206 is looked for as 0xce and 207 as 0xcf.
        snprintf(code, sizeof(code), "Package update failed... Return value 0x%x\n", c.want);
        EXPECT_NE(out.find(code), std::string::npos) << out;
        EXPECT_TRUE(LockReleased());
        std::vector<uint8_t> box = Mailbox();
        // This holds for the withheld lock as well, so the record is already in the mailbox when
        // the update gives up.
        EXPECT_EQ(box[0], 1); /* the command record is kept */
        EXPECT_EQ(box[3], 0xFD);
    }
}

/* Each wait lasts its own time on the clock: 5 s for the co-processor to
 * take a command, 100 s to authenticate a package, 5 s to answer a query,
 * 3 s for the lock (whole seconds, so up to one more). */
TEST_F(Marrow, WaitsLastTheirTimeOnTheClock) {
    // query chooses performMrrwInfo() instead of a package update, and seconds is the shortest
    // time the wait may take.
    struct Case {
        const char* what;
        json extra;
        bool query;
        int want;
        uint64_t seconds;
    } cases[] = {
        {"package, silent", {{"faults", {{"coproc_silent", true}}}}, false, 206, 5},
        {"package, hang", {{"faults", {{"coproc_hang", true}}}}, false, 206, 100},
        {"lock withheld", {{"arbitration", {{"grant", false}}}}, false, 8, 3},
        {"query, silent", {{"faults", {{"coproc_silent", true}}}}, true, 206, 5},
        {"query, hang", {{"faults", {{"coproc_hang", true}}}}, true, 206, 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Restart(c.extra);
        std::string out;
        // Read after Restart(), so that time spent on setting up the board does not count.
        uint64_t start = clock_.elapsedMs();
        if (c.query) {
            testing::internal::CaptureStdout();
            EXPECT_EQ(performMrrwInfo(MBOX_OP_VERSION), c.want);
            testing::internal::GetCapturedStdout();
        } else {
            EXPECT_EQ(Update(Package({}), &out), c.want) << out;
        }
        uint64_t took = clock_.elapsedMs() - start;
        // A wait of 5 s has to end between 5000 and 6999 ms: not early, and less than two seconds
        // late.
        EXPECT_GE(took, c.seconds * 1000);
        EXPECT_LT(took, (c.seconds + 2) * 1000);
        EXPECT_TRUE(LockReleased());
    }
}

TEST_F(Marrow, LockNotGrantedStopsBeforeAnyPoll) {
    StartBoard({{"arbitration", {{"grant", false}}}});
    std::string out;
    ASSERT_EQ(Update(Package({}), &out), 8);
    /* once the lock was asked for, GPIO 0 is never polled */
    std::string log = Text("calls.log");
    // The log holds offsets in decimal. The search for GPIO accesses begins at the first use of
    // 0x7020, since those before the lock request are allowed.
    size_t lock = log.find("\"offset\":28704"); /* 0x7020 */
    ASSERT_NE(lock, std::string::npos);
    EXPECT_EQ(log.find("\"offset\":26632", lock), std::string::npos); /* 0x6808 */
}

TEST_F(Marrow, ExchangeWithoutAMailboxOrOnAReadError) {
    StartBoard();
    // The exchange does not create a mailbox itself: it returns 207 and leaves the place erased.
    EXPECT_EQ(QZ7MarrowMailboxCommunication(), 207); /* nothing created it */
    EXPECT_EQ(Nvram(kMailbox, 4), std::vector<uint8_t>(4, 0xFF));
    TearDown();
    SetUp();
    // A read error at 0x14, where the directory starts, comes back as 4 from both calls and so
    // stays distinct from the 207 of a mailbox that is merely absent.
    StartBoard({{"faults", {{"nvram_read_fail_at", 0x14}}}});
    EXPECT_EQ(QZ7MarrowMailboxCommunication(), 4);
    EXPECT_EQ(createMailboxDir(), 4);
}

TEST_F(Marrow, CreatingTheMailboxTwiceChangesNothing) {
    StartBoard();
    ASSERT_EQ(createMailboxDir(), 0);
    // The whole NVRAM is compared, so a second directory entry or a changed checksum would show as
    // well.
    std::vector<uint8_t> once = ReadFile("nvram.bin");
    EXPECT_EQ(createMailboxDir(), 0);
    EXPECT_EQ(ReadFile("nvram.bin"), once);
}

TEST_F(Marrow, PackageSizeIsBoundedByTheUpdateArea) {
    StartBoard();
    std::string out;
    // A package without records takes 28 bytes besides its tail, which brings this one to exactly
    // 2 MiB, the largest size accepted.
    std::vector<uint8_t> big = Package({}, 0x200000 - 28);
    ASSERT_EQ(big.size(), 0x200000u);
    EXPECT_EQ(Update(big, &out), 0) << out;
    std::vector<uint8_t> before = ReadFile("nvram.bin");
    big.resize(0x200004, 0);
    // Console text piles up over a test. It is emptied here so that the message found below
    // belongs to the refused update.
    CapturedConsole().clear();
    EXPECT_EQ(Update(big, &out), 42);
    EXPECT_NE(out.find("File size 2097156 is too big, max is 2097152!\r\n"), std::string::npos);
    // Four bytes over the limit have to be refused before the first write, so the package from the
    // accepted update is still in place.
    EXPECT_EQ(ReadFile("nvram.bin"), before);
}

/* ---- information query and core dump -------------------------------------- */

TEST_F(Marrow, InformationQueryTimeoutsAndAFreshMailbox) {
    StartBoard({{"faults", {{"coproc_silent", true}}}});
    testing::internal::CaptureStdout();
    EXPECT_EQ(performMrrwInfo(MBOX_OP_VERSION), 206);
    testing::internal::GetCapturedStdout();
    EXPECT_NE(CapturedConsole().find("GPIO-0 to be set to 1!"), std::string::npos);
    /* created on first use; the record asks for the answer at its + 28 */
    std::vector<uint8_t> box = Mailbox();
    EXPECT_EQ(NvramGetLe32(box.data() + 4), 0x10001Cu);
    // The answer would start at byte 28, so byte 32 lies inside it and is still erased: the silent
    // co-processor wrote nothing.
    EXPECT_EQ(box[32], 0xFF);
    EXPECT_EQ(GpioOutputs() & 0x9000, 0x9000u); /* GPIO 1 raised again */
}

TEST_F(Marrow, CoreDumpHandshakeFailuresReleaseTheFlashPath) {
    for (const char* fault : {"gpio2_stuck", "gpio1_stuck"}) {
        SCOPED_TRACE(fault);
        TearDown();
        SetUp();
        StartBoard({{"faults", {{fault, true}}}});
        // A start value other than null, so that the check for nullptr proves the failing call
        // cleared the pointer itself.
        uint8_t* dump = reinterpret_cast<uint8_t*>(1);
        testing::internal::CaptureStdout();
        EXPECT_EQ(performMrrwCoreDump(&dump), 207);
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(dump, nullptr);
        // A stuck GPIO 1 is reported with the GPIO 2 message too, so both faults share one text.
        EXPECT_NE(CapturedConsole().find("performMrrwCoreDump() GPIO-2 set failed\r\n"),
                  std::string::npos);
        EXPECT_EQ(kvsim_ape_gpio(Handle()) & 0x10, 0u);
        EXPECT_EQ(Mailbox()[0], 5); /* record kept */
    }
}

/* A dump that does not fit on the disk is a failure and the old file stays
 * (the NVRAM in memory: only the dump file meets the size limit). */
TEST_F(Marrow, ShortCoreDumpWriteKeepsTheOldFile) {
    json c = Controller("DrevanSec", "02A7F1000001");
    c["nvram"] = {{"size", 0x400000}, {"init", "default"}};
    c["flash"] = {{"type", "spi"}};
    c["coproc"] = true;
    Start({{"controllers", {c}}});
    WriteFile("dump.bin", {'o', 'l', 'd'});
    std::string path = Path("dump.bin");
    char word[] = "mrrwCoredump";
    char* argv[] = {word, &path[0]};
    struct rlimit old;
    getrlimit(RLIMIT_FSIZE, &old);
    // Only the soft limit drops, to 256 KiB. The hard limit is kept, so the old value can be set
    // again without privileges.
    struct rlimit small = {0x40000, old.rlim_max};
    // By default SIGXFSZ ends the process. When it is ignored, the write that passes the limit
    // fails with EFBIG and the command can return its error.
    auto oldHandler = signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    testing::internal::CaptureStdout();
    int rc = CmdMrrwCoreDump(2, argv);
    testing::internal::GetCapturedStdout();
    // The limit goes back before the handler, so no write can meet the small limit while the
    // signal is deadly again. Both are restored before the checks, whose own output may go to a
    // file.
    setrlimit(RLIMIT_FSIZE, &old);
    signal(SIGXFSZ, oldHandler);
    EXPECT_EQ(rc, 11);
    EXPECT_EQ(CapturedConsole().find("file write done"), std::string::npos) << CapturedConsole();
    EXPECT_EQ(ReadFile("dump.bin"), (std::vector<uint8_t>{'o', 'l', 'd'}));
    EXPECT_EQ(kvsim_ape_gpio(Handle()) & 0x10, 0u);
}

TEST_F(Marrow, ModuleVersionReply) {
    StartBoard();
    char word[] = "version";
    char extra[] = "x";
    char* argv[] = {word, extra};
    EXPECT_EQ(CmdVersion(1, argv), 0);
    EXPECT_EQ(CapturedConsole(),
              "Talvern Network Controller Firmware Upgrade Utility for Linux v238.0.5\r\n");
    // The word itself counts as the first argument, so anything behind it is refused with 2.
    EXPECT_EQ(CmdVersion(2, argv), 2);
}

/* ---- package identity --------------------------------------------------------- */

TEST_F(Marrow, PackageIdentityCheck) {
    StartBoard(); /* device 0x1CA3, subsystem vendor 0xF1A7, subsystem 0x5101 */
    auto manifestAt = [](std::vector<uint8_t> p, uint32_t at) {
        NvramPutLe32(p.data() + 8, at);
        return p;
    };
    /* a record of another type, with a 4-byte value, is stepped over */
    std::vector<uint8_t> other = Package({{5, 4, 0, 0xA4, 0x1C, 0, 0}, Id(2, 0x1CA3)});
    // The manifest offset is stored at byte 8. Offset 11 still points into the first 12 bytes, 25
    // leaves only 3 bytes of a 28-byte package, and 28 in a 36-byte package is in range but finds
    // no magic there.
    struct Case {
        const char* what;
        std::vector<uint8_t> pkg;
        int want;
    } cases[] = {
        {"no identity records", Package({}), 1},
        {"every id equal", Package({Id(2, 0x1CA3), Id(10, 0xF1A7), Id(11, 0x5101)}), 1},
        {"other device", Package({Id(2, 0x1CA4)}), 0},
        {"subsystem vendor 0 is any", Package({Id(10, 0), Id(11, 0x5101)}), 1},
        {"other subsystem", Package({Id(11, 0x5102)}), 0},
        {"a later record replaces", Package({Id(2, 0x1111), Id(2, 0x1CA3)}), 1},
        {"other type stepped over", other, 1},
        {"manifest offset 11", manifestAt(Package({}), 11), 0},
        {"manifest in the last 3 bytes", manifestAt(Package({}, 0), 25), 0},
        {"no manifest magic", manifestAt(Package({}, 8), 28), 0},
        {"no package magic",
         [] {
             auto p = Package({});
             p[0] = 'X';
             return p;
         }(),
         0},
        {"shorter than 12", std::vector<uint8_t>(11, 0), 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(IsPkgPnPIdMatchingOnCurrCtrl(c.pkg.data(), uint32_t(c.pkg.size())), c.want)
            << c.what;
    EXPECT_EQ(IsPkgPnPIdMatchingOnCurrCtrl(nullptr, 100), 0);
    TearDown();
    SetUp();
    // This model is refused even with a package that has no identity records, which the first
    // board accepts.
    StartBoard({}, "Gorran");
    std::vector<uint8_t> any = Package({});
    EXPECT_EQ(IsPkgPnPIdMatchingOnCurrCtrl(any.data(), uint32_t(any.size())), 0);
}

/* ---- upgrade -pkg ------------------------------------------------------------- */

TEST_F(Marrow, UpgradePackageWaitsOutWriteProtectionAndLeavesTheGpioRegister) {
    StartBoard({{"flash", {{"status", 0x3C}, {"wp", "low"}, {"status_locked", true}}}});
    WriteFile("pkg.bin", Package({}));
    std::string path = Path("pkg.bin");
    char w0[] = "upgrade", w1[] = "-pkg";
    char* argv[] = {w0, w1, &path[0]};
    // GPIO 3 driven low, a value that the upgrade refused by write protection has to leave as it
    // is.
    SetGpioReg(0x40);
    EXPECT_EQ(CmdUpgfrm(3, argv), 203);
    // Time slept on the fake clock in milliseconds, 30000 in total.
    EXPECT_EQ(clock_.slept(), 6u * 5000u); /* six probes five seconds apart */
    EXPECT_EQ(GpioOutputs(), 0x40u);

    TearDown();
    SetUp();
    StartBoard();
    WriteFile("pkg.bin", Package({}));
    path = Path("pkg.bin");
    // The assignment may have moved the buffer of the string, so the argument has to be pointed at
    // it again.
    argv[2] = &path[0];
    testing::internal::CaptureStdout();
    EXPECT_EQ(CmdUpgfrm(3, argv), 0) << CapturedConsole();
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(GpioOutputs() & 0x9000, 0x9000u); /* GPIO 1 stays raised */
}
