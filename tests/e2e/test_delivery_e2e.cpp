/*
 * What an administrator gets from the tree besides the program: the demo
 * run from another directory, the install rule and the manual page.
 */
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "Harness.h"

namespace {

bool Exists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

std::string TrimRight(std::string s) {
    while (!s.empty() && (s.back() == ' ' || s.back() == '\r' || s.back() == '\t'))
        s.pop_back();
    return s;
}

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line))
        lines.push_back(TrimRight(line));
    return lines;
}

/* The text a roff source line prints, for the escapes the page uses. */
std::string Unroff(std::string line) {
    static const std::pair<const char*, const char*> kEscapes[] = {
        {"\\-", "-"}, {"\\(aq", "'"}, {"\\(dq", "\""}, {"\\&", ""}, {"\\e", "\\"}};
    for (const auto& e : kEscapes) {
        std::string from = e.first;
        for (size_t at = line.find(from); at != std::string::npos; at = line.find(from, at))
            line.replace(at, from.size(), e.second);
    }
    return line;
}

/* A usage text the manual page quotes: the words that print it and the
 * lines quoted. */
struct Quote {
    std::string command, option;
    std::vector<std::string> lines;
};

/* The no-fill block after each ".\" usage: <command> [<option>]" line. */
std::vector<Quote> ManualQuotes() {
    std::ifstream in(std::string(NICFLASH_SOURCE_DIR) + "/man/nicflash.8");
    std::vector<Quote> quotes;
    std::string line;
    bool inBlock = false;
    while (std::getline(in, line)) {
        if (line.rfind(".\\\" usage: ", 0) == 0) {
            Quote q;
            std::istringstream words(line.substr(11));
            words >> q.command >> q.option;
            quotes.push_back(q);
        } else if (!quotes.empty() && line == ".nf" && quotes.back().lines.empty()) {
            inBlock = true;
        } else if (line == ".fi") {
            inBlock = false;
        } else if (inBlock) {
            quotes.back().lines.push_back(TrimRight(Unroff(line)));
        }
    }
    return quotes;
}

/* The names "help" lists, the engineering and deprecated ones included. */
std::vector<std::string> CommandNames(const std::string& bench) {
    RunResult r = RunNicflash(bench, {"-eng", "-nseg", "help"});
    std::vector<std::string> names;
    for (const std::string& line : Lines(r.out)) {
        size_t colon = line.find(": ");
        if (colon == std::string::npos || colon > 12 || line[0] == ' ')
            continue;
        names.push_back(TrimRight(line.substr(0, colon)));
    }
    return names;
}

} // namespace

/* The demo builds in the tree but runs nicflash where it was started: a
 * relative file name lands in the caller's directory, none in the tree.
 * The demo runs from a copy of the tree's scripts, with a cmake that only
 * puts the built program in place, so no second build is made. */
TEST(DeliveryE2E, DemoWritesRelativeFilesInTheCallersDirectory) {
    ScratchDir dir;
    std::string script = "mkdir -p tree/scripts bin caller\n"
                         "cp '" NICFLASH_SOURCE_DIR "/scripts/demo' tree/scripts/demo\n"
                         ": >tree/scripts/deps\n"
                         "cat >bin/cmake <<'SH'\n"
                         "#!/bin/sh\n"
                         "[ \"$1\" = --build ] && ln -sf '" NICFLASH_BINARY "' \"$2/nicflash\"\n"
                         "exit 0\n"
                         "SH\n"
                         "chmod +x bin/cmake\n"
                         "cd caller\n"
                         "PATH=\"$HOME/bin:$PATH\" sh ../tree/scripts/demo tsim0 dumpnvram d.bin\n"
                         "echo \"@@status $?\"\n"
                         "echo @@tree; cd ../tree && find . -type f -o -type l | sort\n";
    std::string out = RunScript(dir, script);
    EXPECT_NE(out.find("@@status 0"), std::string::npos) << out;
    EXPECT_EQ(ReadBytes(dir.file("caller/d.bin")).size(), 131072u) << out;
    EXPECT_FALSE(Exists(dir.file("tree/d.bin")));
    /* the tree holds the scripts and the build, nothing else */
    size_t tree = out.find("@@tree\n");
    ASSERT_NE(tree, std::string::npos) << out;
    EXPECT_EQ(out.substr(tree + 7), "./build-release/build.log\n"
                                    "./build-release/nicflash\n"
                                    "./scripts/demo\n"
                                    "./scripts/deps\n")
        << out;
}

/* "cmake --install" puts the program in sbin and its manual page in man8;
 * the simulated library only when the build asks for it, and then the
 * installed program finds it without help. The installed program runs a
 * command on a bench. */
TEST(DeliveryE2E, InstallIntoAPrefixRuns) {
    ScratchDir dir;
    const std::string prefix = dir.file("prefix");
    std::string out = RunCommand(
        "'" CMAKE_COMMAND "' --install '" NICFLASH_BUILD_DIR "' --prefix '" + prefix + "'");
    const std::string installed = prefix + "/sbin/nicflash";
    ASSERT_TRUE(Exists(installed)) << out;
    EXPECT_EQ(ReadFile(prefix + "/share/man/man8/nicflash.8"),
              ReadFile(std::string(NICFLASH_SOURCE_DIR) + "/man/nicflash.8"));
    const bool kvsim = Exists(prefix + "/lib/libtlvn_kvapi.so.6");
    EXPECT_EQ(kvsim, NICFLASH_INSTALL_KVSIM != 0) << out;
    /* the search path of the installed program: the library beside it when
     * that was installed, else none (never the build's) */
    std::string dynamic = RunCommand("readelf -d '" + installed + "' | grep -i path");
    if (kvsim)
        EXPECT_NE(dynamic.find("Library runpath: [$ORIGIN/../lib]\n"), std::string::npos)
            << dynamic;
    else
        EXPECT_EQ(dynamic, "");
    const char* saved = getenv("LD_LIBRARY_PATH");
    const std::string before = saved != nullptr ? saved : "";
    if (kvsim)
        unsetenv("LD_LIBRARY_PATH");
    else
        setenv("LD_LIBRARY_PATH", NICFLASH_KVSIM_DIR, 1); /* where a host keeps the maker's */

    nlohmann::json c = Controller("Drevan", "tsim0", "02A7F1000001");
    c["nvram"] = {{"file", "nvram.bin"}, {"size", 131072}, {"init", "default"}};
    std::string bench = WriteBench(dir, {{"controllers", {c}}});
    RunResult r = RunNicflashBuild(installed.c_str(), bench, {"tsim0", "crc", "-skipfix"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("Program Exit Code: (0)"), std::string::npos) << r.out << r.err;
    if (saved != nullptr)
        setenv("LD_LIBRARY_PATH", before.c_str(), 1);
    else
        unsetenv("LD_LIBRARY_PATH");
}

/* The manual page renders without a single warning. */
TEST(DeliveryE2E, ManualPageLintsClean) {
    std::string out =
        RunCommand("groff -t -man -ww -z '" NICFLASH_SOURCE_DIR "/man/nicflash.8'; echo \"@@$?\"");
    EXPECT_EQ(out, "@@0\n");
}

/* The usage texts the manual page quotes are the program's own, in the
 * program's order, and every command the program lists has one. */
TEST(DeliveryE2E, ManualPageQuotesEveryCommandsUsage) {
    ScratchDir dir;
    std::string bench =
        WriteBench(dir, {{"controllers", {Controller("Drevan", "tsim0", "02A7F1000001")}}});
    std::vector<Quote> quotes = ManualQuotes();
    for (const Quote& q : quotes) {
        SCOPED_TRACE(q.command);
        EXPECT_FALSE(q.lines.empty());
        std::vector<std::string> words;
        if (!q.option.empty())
            words.push_back(q.option);
        words.insert(words.end(), {"tsim0", q.command, "?"});
        std::vector<std::string> printed = Lines(RunNicflash(bench, words).out);
        size_t at = 0;
        for (const std::string& line : q.lines) {
            while (at < printed.size() && printed[at] != line)
                at++;
            EXPECT_LT(at, printed.size()) << "not printed (in this order): " << line;
        }
    }
    for (const std::string& name : CommandNames(bench)) {
        if (name == "help" || name == "version")
            continue; /* no usage text: "?" runs them */
        bool quoted = false;
        for (const Quote& q : quotes)
            quoted = quoted || q.command == name;
        EXPECT_TRUE(quoted) << name << " has no usage in the manual page";
    }
}
