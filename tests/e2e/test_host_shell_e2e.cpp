/*
 * The host shell end to end: start-up gates, banner and exit line, the
 * command table, the controller selector, the log file and the interactive
 * shell on a pseudo-terminal.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "Harness.h"

using nlohmann::json;

namespace {

// Starts the tool with a given command line or input and checks its exit status and printed text,
// from the start-up checks to the interactive prompt. The ShellE2E fixture holds a scratch
// directory, and its TwoControllers writes a bench there with a Drevan on tsim0 and a Gorran on
// tsim1. Tests that need other controllers or faults describe their own bench and pass it to
// WriteBench. One-shot runs give the command as arguments, while interactive runs give no command
// and feed lines through a pipe or a pseudo-terminal. A bench has to be written before the run
// that uses it.
const char kBanner[] =
    "Talvern Network Controller Firmware Upgrade Utility for Kestos v238.0.5\r\n";

// GoogleTest builds a new fixture object for each test, so tests do not share a scratch directory,
// while the runs inside one test do.
class ShellE2E : public ::testing::Test {
  protected:
    ScratchDir dir;

    // The keys of extra are merged at the top level by update, which replaces a value under an
    // existing key. An extra "controllers" list would therefore take the place of both entries
    // here, not add to them.
    std::string TwoControllers(json extra = json::object()) {
        json bench = {{"controllers",
                       {Controller("Drevan", "tsim0", "02A7F1000001"),
                        Controller("Gorran", "tsim1", "02A7F10000AB")}}};
        bench.update(extra);
        return WriteBench(dir, bench);
    }
};

} // namespace

TEST_F(ShellE2E, VersionPrintsBannerTwiceAndTheExitLine) {
    RunResult r = RunNicflash(TwoControllers(), {"version"});
    EXPECT_EQ(r.status, 0);
    // rfind with position 0 can match only at the very start, so nothing may be printed before the
    // banner.
    EXPECT_EQ(r.out.rfind(kBanner, 0), 0u) << r.out;
    // Start-up prints the banner once and the version command prints it again.
    EXPECT_EQ(Count(r.out, kBanner), 2u);
    EXPECT_NE(r.out.find("Initializing...\n\n"), std::string::npos);
    EXPECT_NE(r.out.find("\n\nUnInitializing...\n"), std::string::npos);
    const std::string exitLine = "Program Exit Code: (0)\n";
    // The sizes are unsigned: with output shorter than the exit line the subtraction below would
    // wrap and substr would throw, so the test has to stop here.
    ASSERT_GE(r.out.size(), exitLine.size());
    EXPECT_EQ(r.out.substr(r.out.size() - exitLine.size()), exitLine) << r.out;
}

TEST_F(ShellE2E, StartUpGates) {
    // Each row is stopped by a different start-up check. Library version 6.3.40 is one step below
    // the accepted 6.3.41 and gives 15; a bench with controllers but none the tool takes gives 7;
    // an initialization status of 5 gives 14, so the library's own number does not become the exit
    // code.
    struct Case {
        json bench;
        int status;
        const char* message;
    } cases[] = {
        {{{"library_version", "6.3.40"},
          {"controllers", {Controller("Drevan", "tsim0", "02A7F1000001")}}},
         15,
         "Unsupported KVAPI version 6.3.40.\r\nExpect KVAPI version 6.3.41 or later.\r\n"},
        {{{"controllers",
           {Controller("Unsupported", "tsim0", "02A7F1000001"),
            Controller("Orrin", "tsim1", "02A7F1000002")}}},
         7,
         "No Talvern network adapter found!\r\n"},
        {{{"init_status", 5}, {"controllers", {Controller("Drevan", "tsim0", "02A7F1000001")}}},
         14,
         "Initialization failed!\r\n"},
    };
    for (Case& c : cases) {
        RunResult r = RunNicflash(WriteBench(dir, c.bench), {"version"});
        EXPECT_EQ(r.status, c.status) << r.out;
        EXPECT_NE(r.out.find(c.message), std::string::npos) << r.out;
        // The version check comes before anything else is printed, so its message must be the
        // entire output. The later failures still go through the normal ending and print their
        // exit line.
        if (c.status == 15) {
            EXPECT_EQ(r.out, c.message); /* no banner, no exit line */
        } else {
            std::string exitLine = "Program Exit Code: (" + std::to_string(c.status) + ")\n";
            EXPECT_EQ(r.out.compare(r.out.size() - exitLine.size(), exitLine.size(), exitLine), 0)
                << r.out;
        }
    }
}

TEST_F(ShellE2E, FailedDiagnosticOpenOnControllerZeroGives14) {
    // The version command needs no controller, yet the run fails: start-up itself opens the first
    // controller. The status 14 is shared with a failed initialization, and only the message tells
    // the two apart.
    json c0 = Controller("Drevan", "tsim0", "02A7F1000001");
    c0["faults"] = {{"init_diag_fail", true}};
    RunResult r = RunNicflash(WriteBench(dir, {{"controllers", {c0}}}), {"version"});
    EXPECT_EQ(r.status, 14);
    EXPECT_NE(r.out.find("Failed to set selected adapter!\r\n"), std::string::npos) << r.out;
}

TEST_F(ShellE2E, HelpFollowsTheModeOptions) {
    std::string bench = TwoControllers();
    RunResult plain = RunNicflash(bench, {"help"});
    RunResult eng = RunNicflash(bench, {"-eng", "help"});
    RunResult nseg = RunNicflash(bench, {"-nseg", "help"});
    EXPECT_EQ(plain.status, 0);
    EXPECT_NE(plain.out.find("All commands are case sensitive.\r\n\r\n"), std::string::npos);
    EXPECT_NE(plain.out.find("dumpnvram   : save entire NVRAM content to a file\r\n"),
              std::string::npos);
    // The padded name with its colon matches a row of the command table, so the word "erase"
    // inside some other description would not disturb the check.
    EXPECT_EQ(plain.out.find("erase       :"), std::string::npos);
    EXPECT_NE(eng.out.find("erase       : erase file from directory in NVRAM\r\n"),
              std::string::npos);
    EXPECT_EQ(eng.out.find("secfg       :"), std::string::npos);
    EXPECT_NE(nseg.out.find("secfg       : Configure NVRAM (deprecated)\r\n"), std::string::npos);
    // The -nseg table adds secfg and still holds the erase row that -eng shows; plain help has
    // neither.
    EXPECT_NE(nseg.out.find("erase       :"), std::string::npos);
}

TEST_F(ShellE2E, UnknownCommandAndUsage) {
    std::string bench = TwoControllers();
    // Command names are case sensitive, so "Help" with a capital is not the help command and gives
    // 17.
    RunResult r = RunNicflash(bench, {"02A7F1000001", "Help"});
    EXPECT_EQ(r.status, 17);
    EXPECT_NE(r.out.find("Unknown command!\r\n"), std::string::npos);
    // A "?" after a command asks for its usage text and counts as success, not as a parameter
    // error.
    r = RunNicflash(bench, {"02A7F1000001", "upgrade", "?"});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("Usage: upgrade [noreset] [-F] {-bc|"), std::string::npos) << r.out;
}

TEST_F(ShellE2E, EveryTableRowReachesItsHandler) {
    std::string bench = TwoControllers();
    /* commands not built in this release answer 60 with its message */
    for (const char* cmd :
         {"dir", "crc", "upgrade", "autoupg", "dumpnvram", "restorenvram", "seprg", "asfprg", "-w",
          "prg", "cfg", "reset", "otpchk", "mrrwCoredump", "mrrwInfo"}) {
        // Each command is given without parameters, so many may fail on their own terms. Only 17,
        // the status for an unknown command, would show that the word was not found in the table.
        RunResult r = RunNicflash(bench, {"tsim0", cmd});
        EXPECT_NE(r.status, 17) << cmd << r.out;
        EXPECT_NE(r.out.find("Select NIC Drevan simulated adapter...\r\n"), std::string::npos)
            << cmd << r.out;
    }
    for (const char* cmd : {"erase", "show", "write"})
        EXPECT_NE(RunNicflash(bench, {"-eng", "tsim0", cmd}).status, 17) << cmd;
    for (const char* cmd : {"secfg", "asfcfg"})
        EXPECT_NE(RunNicflash(bench, {"-nseg", "tsim0", cmd}).status, 17) << cmd;
    RunResult val = RunNicflash(bench, {"tsim0", "valPkg", "x"});
    EXPECT_EQ(val.status, 0);
    EXPECT_NE(val.out.find("Command not supported for this platform!\r\n"), std::string::npos);
    RunResult dev = RunNicflash(bench, {"dev"});
    EXPECT_EQ(dev.status, 0);
    EXPECT_NE(dev.out.find("C Brd      MAC      Drv                     Name\r\n"),
              std::string::npos);
}

TEST_F(ShellE2E, SelectorTakesMacInAnyCaseOrInterfaceName) {
    std::string bench = TwoControllers();
    for (const char* sel : {"02a7f10000ab", "02A7F10000AB", "tsim1"}) {
        RunResult r = RunNicflash(bench, {sel, "dev", "1"});
        /* dev is run without selecting; the selector word is still consumed */
        EXPECT_EQ(r.status, 0) << sel << r.out;
    }
    // Unlike dev, crc does select a controller, so its "Select NIC" line shows which one the
    // lower-case MAC was resolved to.
    RunResult r = RunNicflash(bench, {"02a7f10000ab", "crc"});
    EXPECT_NE(r.out.find("Select NIC Gorran simulated adapter...\r\n"), std::string::npos) << r.out;
    r = RunNicflash(bench, {"tsim1", "crc"});
    EXPECT_NE(r.out.find("Select NIC Gorran simulated adapter...\r\n"), std::string::npos) << r.out;
    r = RunNicflash(bench, {"nosuch", "crc"});
    // An unmatched selector shares status 7 with a bench that has no usable controller; the
    // message with the word in angle brackets tells them apart.
    EXPECT_EQ(r.status, 7);
    EXPECT_NE(r.out.find("Can not identify adapter from specified parameter <nosuch>\r\n"),
              std::string::npos);
}

TEST_F(ShellE2E, LogFileGetsTheOutputAfterItOpensAndIsPrivate) {
    std::string bench = TwoControllers();
    std::string log = dir.file("run.log");
    // The log option and its file name stand between the selector and the command, and the command
    // still runs after them.
    RunResult r = RunNicflash(bench, {"tsim0", "log", log, "crc"});
    std::string text = ReadFile(log);
    EXPECT_EQ(text.find("Initializing"), std::string::npos) << "printed before the log opened";
    EXPECT_NE(text.find("Select NIC Drevan simulated adapter...\r\n"), std::string::npos) << text;
    /* the erased part of the bench has no usable head: crc says so, into the log too */
    EXPECT_NE(text.find("Failed to get NVRAM information!\r\n"), std::string::npos) << text;
    struct stat st;
    // The mode is read from st just below, which is filled only if stat succeeds, so a failure has
    // to end the test here.
    ASSERT_EQ(stat(log.c_str(), &st), 0);
    // The mask 0777 drops the file type bits and keeps the permissions; 0600 leaves reading and
    // writing to the owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    /* a second run appends */
    RunNicflash(bench, {"tsim0", "log", log, "crc"});
    // One selection line from each run: a log truncated on opening would hold 1.
    EXPECT_EQ(Count(ReadFile(log), "Select NIC Drevan"), 2u);
    /* a name without .log is refused as a log option and runs "log" as the command */
    r = RunNicflash(bench, {"tsim0", "log", dir.file("other.txt")});
    EXPECT_NE(r.out.find("Not a correct log file name."), std::string::npos);
}

TEST_F(ShellE2E, InteractiveShellOnATerminal) {
    std::string bench = TwoControllers();
    RunResult r = RunNicflashPty(bench, {"dev 1", "dir \"a b", "q"}, false);
    // Leaving with q ends the program with status 1, not 0, and the exit line repeats that number.
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find("0:> "), std::string::npos) << r.out;
    // The prompt carries the index of the current controller: it starts at 0 and "dev 1" moves it
    // to 1.
    EXPECT_NE(r.out.find("1:> "), std::string::npos) << r.out;
    // The unclosed quote makes the shell refuse that line only; the q after it is still read and
    // ends the session.
    EXPECT_NE(r.out.find("Double quote is not in pair"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Program Exit Code: (1)"), std::string::npos);

    r = RunNicflashPty(bench, {"version"}, true);
    EXPECT_EQ(r.status, 2) << r.out;
    /* the terminal turns each line feed into a carriage return and line feed */
    EXPECT_NE(r.out.find("Unknown input problem!"), std::string::npos) << r.out;
}

TEST_F(ShellE2E, SignalAtThePromptEndsTheShell) {
    // A signal at the prompt closes the shell with status 0, which sets this ending apart from q
    // with its status 1.
    RunResult r = RunNicflashPty(TwoControllers(), {kSignalLine}, false);
    EXPECT_NE(r.out.find("Closing..."), std::string::npos) << r.out;
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("Program Exit Code: (0)"), std::string::npos);
}

TEST_F(ShellE2E, InteractiveInputFromAPipe) {
    std::string bench = TwoControllers();
    // The third argument is the text fed to standard input; with no command words the tool reads
    // its commands from there, one per line.
    RunResult r = RunNicflash(bench, {}, "dev 1\nversion\nq\n");
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find("C Brd      MAC"), std::string::npos);
    /* an answer to a question and the commands after it share the pipe */
    json c0 = Controller("Drevan", "tsim0", "02A7F1000001");
    c0["nvram"] = {{"file", dir.file("tsim0.nvram")}, {"init", "default"}};
    bench = WriteBench(dir, {{"controllers", {c0}}});
    // The "n" answers the question from erase, and "version" and "q" must remain for the shell. If
    // reading the answer also swallowed input buffered beyond its line, those two commands would
    // be lost.
    r = RunNicflash(bench, {"-eng"}, "erase all\nn\nversion\nq\n");
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find("Erase all NVRAM directory entries? (y/n)"), std::string::npos) << r.out;
    // One banner comes from start-up and the other from version, which proves that the command
    // after the answer still ran.
    EXPECT_EQ(Count(r.out, kBanner), 2u) << r.out;
    EXPECT_EQ(r.out.find("Unknown input problem!"), std::string::npos) << r.out;
}

TEST_F(ShellE2E, LineOfMoreThan512WordsIsRefusedAndRunsNothing) {
    std::string bench = TwoControllers();
    // This already holds two words; the loop from 2 to 511 adds 510 more, which makes exactly 512.
    std::string dev1 = "dev 1";
    for (int i = 2; i < 512; i++)
        dev1 += " x";
    /* 512 words reach the command, 513 are refused before it runs */
    RunResult r = RunNicflash(bench, {}, dev1 + "\n" + dev1 + " x\nq\n");
    // The q on the third line still ends the session in the usual way, so a refused line does not
    // close the shell.
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_EQ(Count(r.out, "Too many words in one command line (at most 512)!"), 1u) << r.out;
    // The 512-word line reaches dev, which answers so many parameters with its usage text. A
    // second usage text would mean that the 513-word line had run as well.
    EXPECT_EQ(Count(r.out, "Usage: dev"), 1u) << r.out;
}

TEST_F(ShellE2E, ResetAndOtpCheck) {
    json ombrix = Controller("Ombrix", "tsim2", "02A7F10000C1");
    std::string bench =
        WriteBench(dir, {{"controllers", {Controller("Drevan", "tsim0", "02A7F1000001"), ombrix}}});
    // In these rows 2 stands for wrong parameters and 3 for a device that the check does not apply
    // to. For otpchk the parameters are judged first: on tsim0 a missing file name gives 2, and
    // only a well-formed call gets as far as the answer about the device. The test writes no
    // f.bin, so the status 3 rows do not depend on the file's content.
    struct Case {
        std::vector<std::string> words;
        int status;
        const char* message;
    } cases[] = {
        /* nothing written, yet the driver restart makes the run end as 95 */
        {{"tsim0", "reset"}, 95, ""},
        {{"tsim0", "reset", "now"}, 2, "Command parameter Error!\r\nUsage: reset\r\n"},
        {{"tsim0", "otpchk"}, 2, "Command parameter Error!\r\n"},
        {{"tsim0", "otpchk", "-mac"}, 2, "Command parameter Error!\r\n"},
        {{"tsim0", "otpchk", "f.bin", "x"}, 2, "Too many command parameters!\r\n"},
        {{"tsim0", "otpchk", "f.bin"}, 3, "Not applicable to this device\n"},
        {{"tsim2", "otpchk", "-mac", "f.bin"}, 3, "Device is not using OTP.\n"},
    };
    for (Case& c : cases) {
        RunResult r = RunNicflash(bench, c.words);
        EXPECT_EQ(r.status, c.status) << c.words.back() << r.out;
        EXPECT_NE(r.out.find(c.message), std::string::npos) << r.out;
    }
    // The same word that restarts the driver in a one-shot run is turned down at the prompt, so
    // the test looks for the refusal text and not for status 95.
    RunResult r = RunNicflash(bench, {}, "reset\nq\n");
    EXPECT_NE(r.out.find("The reset command is not valid in Interactive Mode\n"), std::string::npos)
        << r.out;
}
