/*
 * Host shell: word splitter, version gate, leading options, dispatcher
 * gates, command-line selector and the merge of results over controllers.
 * The module is replaced by a recording fake behind IFwUpgQz7.
 */
#include <gtest/gtest.h>

#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "../../host/FWUpg.h"
#include "HostGlobals.h"
#include "Qz7Module.h"
#include "fixtures/VirtualClock.h"

namespace {

class FakeModule : public IFwUpgQz7 {
  public:
    std::vector<std::string> calls;
    int result = 0;     /* what every command answers */
    // With 1 the command's own result stands; tests set 18 or 95 to see the two merged.
    int quitResult = 1; /* what the quit bookkeeping answers */
    int selectResult = 0;
    std::vector<uint32_t> selected;

    // Notes the method name followed by its arguments. The loop starts at 1 because argv[0] is the
    // command word, so "erase all" is noted as "CmdErase all".
    int Rec(const char* name, int argc, char** argv) {
        std::string c = name;
        for (int i = 1; i < argc; i++)
            c += std::string(" ") + argv[i];
        calls.push_back(c);
        return result;
    }
// Each use defines one command method that notes its own name. The override makes the compiler
// reject a line whose method does not match the interface.
#define FAKE(name)                                                                                 \
    int name(_QZ7_NVM_INTERFACE_, int argc, char** argv) override {                                \
        return Rec(#name, argc, argv);                                                             \
    }
    FAKE(CmdDev)
    FAKE(CmdLog)
    FAKE(CmdDir)
    FAKE(CmdUpgfrm)
    FAKE(CmdAutoUpgfrm)
    FAKE(CmdDumpNvram)
    FAKE(CmdSeChkSum)
    FAKE(CmdRestoreNvram)
    FAKE(CmdAsfPrg)
    FAKE(CmdErase)
    FAKE(CmdSeRead)
    FAKE(CmdSeWrite)
    FAKE(CmdSeCfg)
    FAKE(CmdAsfCfg)
    FAKE(CmdSePrg)
    FAKE(CmdWol)
    FAKE(CmdNvmPrg)
    FAKE(CmdNvmCfg)
    FAKE(CmdNicReset)
    FAKE(CmdOtpChk)
    FAKE(CmdValPkg)
    FAKE(CmdMrrwCoreDump)
    FAKE(CmdMrrwInfo)
#undef FAKE
    int CmdQuit(_QZ7_NVM_INTERFACE_, int, char**) override {
        // Noted without arguments and answered from quitResult, so a test can set the command and
        // the bookkeeping after it to different results.
        calls.push_back("CmdQuit");
        return quitResult;
    }
    bool FilterDev_getDevices(_QZ7_NVM_INTERFACE_, const char*, uint32_t,
                              std::vector<uint32_t>& d) override {
        // An empty list answers false, which the shell turns into result 16 in "-all" mode.
        d = devices;
        return !devices.empty();
    }
    bool FilterDev_isDeviceSupported(_QZ7_NVM_INTERFACE_, const _KV_ADAPTER_INFO_EX&) override {
        return true;
    }
    bool FilterDev_isValidFwFile(_QZ7_NVM_INTERFACE_, const char*, uint32_t) override {
        return false;
    }
    bool FilterDev_getFwFileVerStr(_QZ7_NVM_INTERFACE_, const char*, uint32_t, char*) override {
        return false;
    }
    int util_SetSelectedNic(_QZ7_NVM_INTERFACE_, uint32_t index) override {
        // The index is noted before the answer is given, so a refused selection also appears in
        // the list.
        selected.push_back(index);
        return selectResult;
    }
    int util_EXTVPD_Search(_QZ7_NVM_INTERFACE_, char, char, int, uint8_t*) override {
        return 0;
    }
    int util_GetPXEVer(_QZ7_NVM_INTERFACE_, uint32_t*, uint32_t*) override {
        return 0;
    }
    bool util_isB0(_QZ7_NVM_INTERFACE_) override {
        return false;
    }
    bool util_isIvrelC0(_QZ7_NVM_INTERFACE_) override {
        return false;
    }

    // Indices into the controller list that an "-all" run is to serve; set by the test.
    std::vector<uint32_t> devices;
};

/* argv-style word list that owns its strings */
struct Words {
    // The pointers lead into these strings, so the strings must stay in place while argv is in
    // use. A copy of Words still points at the strings of its original, which therefore has to
    // outlive the copy.
    std::vector<std::string> text;
    std::vector<char*> ptrs;
    explicit Words(std::initializer_list<const char*> w) : text(w.begin(), w.end()) {
        // Runs only after all strings are stored, as adding more could move them and leave the
        // pointers stale.
        for (auto& s : text)
            ptrs.push_back(&s[0]);
        // Ends the list with a null pointer, as in a real argv; argc leaves it out.
        ptrs.push_back(nullptr);
    }
    int argc() const { return static_cast<int>(text.size()); }
    char** argv() { return ptrs.data(); }
};

// Gives every test its own lock directory, the fake module and two simulated controllers, and puts
// the program's globals in a known state before and after.
class HostShell : public ::testing::Test {
  protected:
    FakeModule fake;
    // Backing store of g_TlvnNics, which points straight into this vector.
    std::vector<_NIC_INFO> nics;
    VirtualClock clock; /* in force only where a test installs it */

    std::string lockDir;
    // Saved when the fixture is built, before SetUp redirects the global, so that TearDown can
    // restore it.
    const char* defaultLockDir = g_szLockDir;

    void SetUp() override {
        // mkdtemp writes the unique name over the X characters, so this has to be a writable
        // array.
        char tmpl[] = "/tmp/hostshell-lock-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        lockDir = tmpl;
        // The global borrows the text of lockDir, which must stay unchanged until TearDown.
        g_szLockDir = lockDir.c_str();
        gIFwUpgQz7 = &fake;
        g_uFlags = 0;
        g_DriverType = DRIVER_UNKNOWN;
        g_bInboxSupport = 1;
        g_bVfioSupport = 0;
        g_uCurSel = 0;
        SetNics({"02A7F1000001", "02A7F10000AB"});
    }
    void TearDown() override {
        // The clock and the lock directory belong to this fixture, so the program has to let go of
        // both before they disappear. The lock is released before its directory is removed.
        Qz7SetClock(nullptr);
        AdapterLockRelease();
        g_szLockDir = defaultLockDir;
        std::string cmd = "rm -rf '" + lockDir + "'";
        EXPECT_EQ(system(cmd.c_str()), 0);
        gIFwUpgQz7 = nullptr;
        g_TlvnNics = nullptr;
        g_nTlvnNics = 0;
        g_uFlags = 0;
        g_DriverType = DRIVER_UNKNOWN;
    }
    // Replaces the controller list. Resizing may move the vector, so the global pointer and count
    // are set again at the end, and pointers to earlier entries are no longer valid.
    void SetNics(std::initializer_list<const char*> macs) {
        nics.assign(macs.size(), _NIC_INFO());
        uint32_t i = 0;
        for (const char* mac : macs) {
            memset(&nics[i], 0, sizeof(_NIC_INFO));
            nics[i].adapter.adapterKind = 2;
            nics[i].adapter.handle = 100 + i;
            snprintf(nics[i].adapter.macText, sizeof(nics[i].adapter.macText), "%s", mac);
            snprintf(nics[i].adapter.name, sizeof(nics[i].adapter.name), "Sim adapter %u", i);
            i++;
        }
        g_TlvnNics = nics.data();
        g_nTlvnNics = static_cast<uint32_t>(nics.size());
    }
    // Runs one command through the dispatcher and returns its result. Standard output is captured
    // even if the caller does not ask for it.
    int Exec(Words w, std::string* out = nullptr) {
        testing::internal::CaptureStdout();
        int rc = ExecuteCmd(w.argc(), w.argv());
        std::string o = testing::internal::GetCapturedStdout();
        if (out)
            *out = o;
        return rc;
    }
    // Follows the path of a real command line: leading options first, then the selector and
    // command from the first remaining word on. The options are added to g_uFlags and stay there,
    // so a test that needs a clean start must clear it.
    int CmdLine(Words w, std::string* out = nullptr) {
        int start = 1;
        g_uFlags |= ChkProgMode(w.argc(), w.argv(), &start);
        testing::internal::CaptureStdout();
        int rc = DoCmdFromParams(w.argc(), w.argv(), start);
        std::string o = testing::internal::GetCapturedStdout();
        if (out)
            *out = o;
        return rc;
    }
};

std::vector<std::string> Split(const char* line, int* rc = nullptr) {
    // The splitter gets a writable copy with its terminator. The words are copied into strings
    // before this buffer goes away.
    std::vector<char> buf(line, line + strlen(line) + 1);
    char* words[8];
    int n = SplitCmdLine(buf.data(), words, 8);
    if (rc)
        *rc = n;
    std::vector<std::string> out;
    // A negative count, the splitter's refusal, skips the loop and leaves the result empty.
    for (int i = 0; i < n; i++)
        out.push_back(words[i]);
    return out;
}

} // namespace

// A quote groups only at the start of a word, where the quotes are dropped and inner blanks kept.
// Inside a word it is ordinary text, so a"b" stays as it is.
TEST(WordSplitter, SplitsAtBlanksAndGroupsQuotedWords) {
    struct Case {
        const char* line;
        std::vector<std::string> words;
    } cases[] = {
        {"dir", {"dir"}},
        {"  dir \t -delete\r\n", {"dir", "-delete"}},
        {"dir \"a b\"", {"dir", "a b"}},
        {"log \"my file.log\" x", {"log", "my file.log", "x"}},
        {"upgrade \"a   b\"", {"upgrade", "a   b"}},
        {"x \"ab\"", {"x", "ab"}},
        {"x a\"b\"", {"x", "a\"b\""}},
        {"   ", {}},
        {"", {}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Split(c.line), c.words) << c.line;
}

// An unpaired quote gives -1. Eight words just fill the array that Split provides; the ninth gives
// -2.
TEST(WordSplitter, RefusesUnpairedQuoteAndTooManyWords) {
    int rc = 0;
    Split("dir \"a b", &rc);
    EXPECT_EQ(rc, -1);
    Split("a b c d e f g h", &rc);
    EXPECT_EQ(rc, 8);
    Split("a b c d e f g h i", &rc);
    EXPECT_EQ(rc, -2);
}

// At most 4095 characters are printed: 5000 are cut to that length, and exactly 4095 pass whole.
TEST(Console, TextLongerThanTheBufferIsCut) {
    struct Case {
        std::string text;
        std::string printed;
    } cases[] = {
        {std::string(5000, 'a'), std::string(4095, 'a')},
        {std::string(4095, 'b'), std::string(4095, 'b')},
    };
    for (const Case& c : cases) {
        testing::internal::CaptureStdout();
        Output(0, "%s", c.text.c_str());
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.printed);
    }
}

// The release must stand on a line that also contains "version", in any case. A "kernel" line with
// the release does not count, while "firmware-version" does, even with more text after the
// release.
TEST(DriverProbe, NativeWhenAVersionLineNamesTheKernelRelease) {
    const std::string release = "6.1.0-13-amd64";
    struct Case {
        std::string report;
        bool native;
    } cases[] = {
        {"", false}, /* ethtool missing or failing */
        {"driver: tlvn\nversion: 6.1.0-13-amd64\nbus-info: 0000:03:00.0\n", true},
        {"driver: tlvn\nVERSION: 6.1.0-13-amd64", true},
        {"driver: tlvnx\nversion: 2.4.17\n", false},
        {"driver: tlvn\nkernel 6.1.0-13-amd64\nversion: 2.4.17\n", false},
        {"firmware-version: 6.1.0-13-amd64-fw\n", true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(IsNativeDriverReport(c.report, release), c.native) << c.report;
    // An empty release must not match, although an empty string can be found in every line.
    EXPECT_FALSE(IsNativeDriverReport(cases[1].report, ""));
}

// Major decides before minor and minor before build: 6.4.0 passes with build 0, while 6.2.99 is
// refused.
TEST(VersionGate, RefusesLibrariesOlderThan6_3_41) {
    struct Case {
        uint32_t major, minor, build;
        bool ok;
    } cases[] = {{6, 3, 40, false}, {6, 3, 41, true},  {6, 4, 0, true},  {7, 0, 0, true},
                 {6, 2, 99, false}, {5, 9, 99, false}, {0, 0, 0, false}, {6, 3, 0, false}};
    for (const Case& c : cases)
        EXPECT_EQ(IsKvapiVersionSupported(c.major, c.minor, c.build), c.ok)
            << c.major << "." << c.minor << "." << c.build;
}

// Scanning stops at the first word that is no option, so "dir -debug" sets no flag and starts at
// 1. "-nseg" brings FLAG_ENG with it, and a repeated "/all -all" moves the start to 3.
TEST(LeadingOptions, TakenOnlyBeforeTheFirstOtherWord) {
    struct Case {
        Words words;
        uint32_t flags;
        int start;
    } cases[] = {
        {Words{"nicflash", "-debug", "dir"}, FLAG_DEBUG, 2},
        {Words{"nicflash", "/eng", "erase", "all"}, FLAG_ENG, 2},
        {Words{"nicflash", "-nseg"}, FLAG_ENG | FLAG_NSEG, 2},
        {Words{"nicflash", "/all", "-all", "dir"}, FLAG_ALL, 3},
        {Words{"nicflash", "dir", "-debug"}, 0, 1},
        {Words{"nicflash"}, 0, 1},
    };
    for (Case& c : cases) {
        // Every expected start is at least 1, so a value left at 0 shows that it was never
        // written.
        int start = 0;
        EXPECT_EQ(ChkProgMode(c.words.argc(), c.words.argv(), &start), c.flags);
        EXPECT_EQ(start, c.start);
    }
}

// Command words are case-sensitive, so "Help" is unknown. erase needs FLAG_ENG; secfg is still
// refused with that flag alone.
TEST_F(HostShell, UnknownAndGatedCommandsGive17) {
    std::string out;
    EXPECT_EQ(Exec(Words{"Help"}, &out), 17);
    EXPECT_NE(out.find("Unknown command!\r\nUse 'help' for command information!"),
              std::string::npos);
    EXPECT_EQ(Exec(Words{"erase", "all"}), 17);
    EXPECT_EQ(Exec(Words{"secfg"}), 17);
    g_uFlags = FLAG_ENG;
    EXPECT_EQ(Exec(Words{"secfg"}), 17);
    EXPECT_EQ(Exec(Words{"erase", "all"}), 0);
    g_uFlags = FLAG_ENG | FLAG_NSEG;
    EXPECT_EQ(Exec(Words{"asfcfg"}), 0);
    // Only the two permitted commands reached the module; the refused ones left no entry.
    EXPECT_EQ(fake.calls, (std::vector<std::string>{"CmdErase all", "CmdAsfCfg"}));
}

TEST_F(HostShell, HelpListsOnlyCommandsTheModeAllows) {
    std::string out;
    Exec(Words{"help"}, &out);
    EXPECT_NE(out.find("upgrade     : upgrade PXE"), std::string::npos) << out;
    EXPECT_EQ(out.find("erase"), std::string::npos);
    g_uFlags = FLAG_ENG;
    Exec(Words{"help"}, &out);
    EXPECT_NE(out.find("erase       : erase file"), std::string::npos);
    EXPECT_EQ(out.find("secfg"), std::string::npos);
}

TEST_F(HostShell, QuestionMarkPrintsUsageWithoutCallingTheModule) {
    std::string out;
    g_DriverType = DRIVER_OWN; /* the interface step must not run for "?" */
    EXPECT_EQ(Exec(Words{"upgrade", "?"}, &out), 0);
    // rfind with position 0 matches only at the very start, so nothing may be printed ahead of the
    // usage text.
    EXPECT_EQ(out.rfind("Usage: upgrade [noreset] [-F]", 0), 0u) << out;
    EXPECT_TRUE(fake.calls.empty());
}

// Result 2 makes the shell print the usage of the command, whether it came from the module, as for
// crc, or from the shell itself, as for version.
TEST_F(HostShell, ImproperUsagePrintsTheCommandsUsage) {
    std::string out;
    fake.result = 2;
    EXPECT_EQ(Exec(Words{"crc", "x"}, &out), 2);
    EXPECT_NE(out.find("Usage: crc [-skipfix]"), std::string::npos);
    EXPECT_EQ(Exec(Words{"version", "x"}, &out), 2);
    EXPECT_EQ(out, "Command parameter Error!\r\nUsage: version\r\n    display version of this "
                   "program.\r\n");
}

// With a native driver and both kinds of support switched off, dir ends with 40. Turning on
// g_bVfioSupport alone lifts the refusal.
TEST_F(HostShell, NativeDriverWithoutRegisterAccessRefusesAllButFour) {
    g_DriverType = DRIVER_NATIVE;
    g_bInboxSupport = 0;
    g_bVfioSupport = 0;
    std::string out;
    EXPECT_EQ(Exec(Words{"dir"}, &out), 40);
    EXPECT_NE(out.find("Inbox driver is not supported on this platform."), std::string::npos);
    for (const char* cmd : {"help", "version", "q", "dev"})
        EXPECT_NE(Exec(Words{cmd}), 40) << cmd;
    g_bVfioSupport = 1;
    EXPECT_EQ(Exec(Words{"dir"}), 0);
}

// A quit result of 1 changes nothing, 95 replaces only a 0, and 18 replaces even a failure: 21
// with 95 stays 21, but 21 with 18 becomes 18.
TEST_F(HostShell, CommandLineQuitBookkeepingMergesIntoTheResult) {
    struct Case {
        int cmd, quit, expect;
    } cases[] = {{0, 95, 95}, {0, 1, 0}, {0, 18, 18}, {21, 18, 18}, {21, 95, 21}, {4, 1, 4}};
    for (const Case& c : cases) {
        // The flag brings in the quit step; without it, as in the gating test above, no CmdQuit is
        // recorded.
        g_uFlags = FLAG_CMDLINE;
        fake.result = c.cmd;
        fake.quitResult = c.quit;
        EXPECT_EQ(Exec(Words{"crc"}), c.expect) << c.cmd << "/" << c.quit;
    }
}

// The first failure stays, so 4 then 21 gives 4. 95 beats 0 but gives way to any failure in either
// order, and 18 wins wherever it comes.
TEST(ResultMerge, AnyFailureWinsOverRebootAndEighteenStays) {
    struct Case {
        std::vector<int> results;
        int merged;
    } cases[] = {
        {{0, 0}, 0},   {{95, 95}, 95}, {{95, 4}, 4},  {{4, 95}, 4},  {{4, 21}, 4},
        {{4, 18}, 18}, {{18, 4}, 18},  {{0, 95}, 95}, {{95, 0}, 95}, {{18, 95}, 18},
    };
    for (const Case& c : cases) {
        int merged = 0;
        for (int r : c.results)
            merged = MergeResult(merged, r);
        EXPECT_EQ(merged, c.merged);
    }
}

TEST_F(HostShell, SelectorMatchesMacInAnyCaseAndFallsBackToTheOnlyController) {
    EXPECT_EQ(CmdLine(Words{"nicflash", "02a7f10000ab", "crc"}), 0);
    EXPECT_EQ(fake.selected, std::vector<uint32_t>{1});
    // Looks only at the first call, because a command-line run may add its quit bookkeeping after
    // the command.
    EXPECT_EQ(fake.calls.front(), "CmdSeChkSum");

    std::string out;
    EXPECT_EQ(CmdLine(Words{"nicflash", "nosuch0", "crc"}, &out), 7);
    EXPECT_NE(out.find("Can not identify adapter from specified parameter <nosuch0>"),
              std::string::npos);

    // With a single controller the first word may already be the command, and index 0 is selected
    // without a selector.
    SetNics({"02A7F1000001"});
    fake.selected.clear();
    fake.calls.clear();
    EXPECT_EQ(CmdLine(Words{"nicflash", "crc", "-skipfix"}), 0);
    EXPECT_EQ(fake.selected, std::vector<uint32_t>{0});
    EXPECT_EQ(fake.calls.front(), "CmdSeChkSum -skipfix");
}

// The last row gets through the parameter checks and ends with 16 because the fake offers no
// devices.
TEST_F(HostShell, CommandLineRefusals) {
    struct Case {
        Words words;
        int rc;
        const char* message;
    } cases[] = {
        {Words{"nicflash", "02A7F1000001"}, 2, "Not enough parameters\r\n"},
        {Words{"nicflash", "02A7F1000001", "log"}, 2, "Usage: log [<filename>]"},
        {Words{"nicflash", "-all", "crc"}, 72, "'-all' option is notsupported in this context!"},
        {Words{"nicflash", "-all", "upgrade", "-F", "-zz", "f"}, 2, "Invalid firmware type."},
        {Words{"nicflash", "-all", "restorenvram", "f", "preserve"}, 2,
         "Unexpected/Unknown parameter: preserve!"},
        {Words{"nicflash", "-all", "upgrade", "-bc", "f.bin"}, 16,
         "No supported NIC found for this operation!.\r\n"},
    };
    for (Case& c : cases) {
        // CmdLine adds to the flags, so "-all" from one row would otherwise carry over into the
        // next.
        g_uFlags = 0;
        std::string out;
        EXPECT_EQ(CmdLine(c.words, &out), c.rc) << c.message;
        EXPECT_NE(out.find(c.message), std::string::npos) << out;
    }
}

// Both controllers succeed and the quit result 95 becomes the result of the whole run. When
// selecting fails with 8, the run stops at the first controller, so index 1 is never tried.
TEST_F(HostShell, AllModeRunsOnEveryFittingControllerAndMergesResults) {
    fake.devices = {0, 1};
    fake.result = 0;
    fake.quitResult = 95;
    std::string out;
    EXPECT_EQ(CmdLine(Words{"nicflash", "-all", "upgrade", "-bc", "f.bin"}, &out), 95);
    EXPECT_EQ(fake.selected, (std::vector<uint32_t>{0, 1}));
    EXPECT_NE(out.find("Select NIC Sim adapter 1...\r\n"), std::string::npos);
    EXPECT_EQ(g_bAppendMACAtEnd, 0);

    fake.devices = {0, 1};
    fake.selected.clear();
    fake.selectResult = 8;
    EXPECT_EQ(CmdLine(Words{"nicflash", "-all", "upgrade", "-bc", "f.bin"}, &out), 8);
    EXPECT_EQ(fake.selected, std::vector<uint32_t>{0});
}

/* Another process holding an adapter's lock: the command there touches
 * nothing and ends 8; the other adapter and lock-free commands still run,
 * and the lock is free again after each command. */
TEST_F(HostShell, ACommandRunsOnlyUnderItsAdaptersLock) {
    // SetNics leaves both bus numbers at 0; different ones give each adapter a lock of its own.
    nics[0].family.pciBus = 3;
    nics[1].family.pciBus = 4;
    // ready carries the child's answer to the parent; done tells the child when to let go of the
    // lock.
    int ready[2], done[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(done), 0);
    pid_t holder = fork();
    if (holder == 0) {
        close(ready[0]);
        // The child must not keep its own write end of done, or its read would never see the end
        // of the pipe if the parent died.
        close(done[1]);
        g_uCurSel = 0;
        char c = AdapterLockTake(0) == 0 ? 'y' : 'n';
        if (write(ready[1], &c, 1) != 1)
            _exit(1);
        if (read(done[0], &c, 1) < 0) /* hold until the parent is done */
            _exit(1);
        // Leaves without returning into the test framework, whose TearDown would remove the lock
        // directory the parent still uses.
        _exit(0);
    }
    // With this end closed, the read below returns instead of waiting forever if the child dies
    // without answering.
    close(ready[1]);
    close(done[0]);
    char c = 0;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    ASSERT_EQ(c, 'y');

    /* the wait for the holder goes through the program's clock: 3 s */
    Qz7SetClock(&clock);
    std::string out;
    EXPECT_EQ(Exec(Words{"dir"}, &out), 8);
    EXPECT_NE(out.find("Failed to lock adapter.\r\n"), std::string::npos);
    // The shell waited 3000 ms on the virtual clock before giving up, so the test loses no real
    // time.
    EXPECT_EQ(clock.slept(), 3000u);
    EXPECT_EQ(Exec(Words{"version"}), 0);
    g_uCurSel = 1;
    EXPECT_EQ(Exec(Words{"dir"}), 0);
    EXPECT_FALSE(AdapterLockHeld());
    // Only the dir on adapter 1 arrived: the one on adapter 0 stopped at the lock, and version
    // needs no module call.
    EXPECT_EQ(fake.calls, std::vector<std::string>{"CmdDir"});

    /* "-all" takes each adapter's lock in turn: the held one is skipped
     * untouched, the other is served */
    fake.devices = {0, 1};
    fake.quitResult = 95;
    // Adapter 0 contributes 8 for its lock and adapter 1 ends with 95; the failure wins in the
    // merge. Index 0 is missing from the selections, so the lock is taken before the adapter is
    // selected.
    EXPECT_EQ(CmdLine(Words{"nicflash", "-all", "upgrade", "-bc", "f.bin"}, &out), 8);
    EXPECT_EQ(fake.selected, std::vector<uint32_t>{1});
    EXPECT_NE(out.find("Failed to lock adapter.\r\n"), std::string::npos);
    EXPECT_FALSE(AdapterLockHeld());
    // A second wait of 3000 ms on top of the first.
    EXPECT_EQ(clock.slept(), 6000u);
    // Keeps only the first CmdDir, so that the last command brings the count to exactly 2. The
    // flags are cleared because CmdLine left its own set.
    fake.calls.erase(fake.calls.begin() + 1, fake.calls.end());
    g_uFlags = 0;

    ASSERT_EQ(write(done[1], "x", 1), 1);
    int status = 0;
    // Waiting for the child to end makes sure its lock is gone before dir tries adapter 0 again.
    waitpid(holder, &status, 0);
    g_uCurSel = 0;
    EXPECT_EQ(Exec(Words{"dir"}), 0);
    EXPECT_EQ(fake.calls.size(), 2u);
    close(ready[0]);
    close(done[1]);
}
