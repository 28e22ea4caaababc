/*
 * The README's first session, run exactly as written: every line of its
 * walk-through block goes to a shell, with only "./scripts/demo" standing
 * for the built binary (or the deliverable under test), on a fresh default
 * bench in a scratch home.
 */
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "Harness.h"

namespace {

struct Step {
    std::string line;
    int expected = -1; /* from the line's "# N"; -1: not a run of the program */
};

/* The indented block that follows the "## A first session" heading. */
std::vector<Step> WalkThrough() {
    std::ifstream in(std::string(NICFLASH_SOURCE_DIR) + "/README.md");
    std::vector<Step> steps;
    std::string line;
    bool section = false, block = false;
    while (std::getline(in, line)) {
        if (line.rfind("## ", 0) == 0) {
            if (section)
                break;
            section = line == "## A first session";
            continue;
        }
        if (!section)
            continue;
        if (line.rfind("    ", 0) == 0) {
            block = true;
            Step s;
            s.line = line.substr(4);
            size_t hash = s.line.rfind("  # ");
            if (hash != std::string::npos) {
                s.expected = atoi(s.line.c_str() + hash + 4);
                s.line.erase(hash);
            }
            steps.push_back(s);
        } else if (block) {
            break;
        }
    }
    return steps;
}

std::string Replace(std::string text, const std::string& from, const std::string& to) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

bool Exists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

} // namespace

TEST(ReadmeE2E, FirstSessionRunsAsWritten) {
    std::vector<Step> steps = WalkThrough();
    ASSERT_GE(steps.size(), 7u) << "walk-through block not found in README.md";
    ScratchDir dir;
    const std::string state = dir.path() + "/.local/state/nicflash-kvsim";
    const std::string program = Deliverable() ? Deliverable() : ProgramBinary();

    /* one script: each run's output framed, its status after it */
    std::ostringstream script;
    size_t runs = 0;
    for (const Step& s : steps) {
        if (s.expected < 0) {
            script << s.line << "\n";
            continue;
        }
        ASSERT_EQ(s.line.rfind("./scripts/demo ", 0), 0u) << s.line;
        script << "echo '@@run " << runs << "'\n"
               << Replace(s.line, "./scripts/demo", program) << "\n"
               << "echo \"@@status $?\"\n";
        runs++;
    }
    script << "test -e \"$S\" && echo '@@state kept' || echo '@@state gone'\n";
    std::string out = RunScript(dir, script.str());

    /* each run ended as the README says */
    std::vector<std::string> outputs(runs);
    std::vector<int> statuses;
    std::istringstream lines(out);
    std::string line;
    int current = -1;
    while (std::getline(lines, line)) {
        if (line.rfind("@@run ", 0) == 0)
            current = atoi(line.c_str() + 6);
        else if (line.rfind("@@status ", 0) == 0)
            statuses.push_back(atoi(line.c_str() + 9));
        else if (current >= 0)
            outputs[size_t(current)] += line + "\n";
    }
    ASSERT_EQ(statuses.size(), runs) << out;
    size_t k = 0;
    for (const Step& s : steps) {
        if (s.expected < 0)
            continue;
        EXPECT_EQ(statuses[k], s.expected) << s.line << "\n" << outputs[k];
        EXPECT_NE(outputs[k].find("Program Exit Code: (" + std::to_string(s.expected) + ")"),
                  std::string::npos)
            << outputs[k];
        k++;
    }
    /* what the text around the block promises */
    EXPECT_NE(outputs[0].find("Upgrading bootcode from 7.10 to 7.11"), std::string::npos)
        << outputs[0];
    EXPECT_EQ(outputs[1].find("Failed"), std::string::npos) << outputs[1];
    EXPECT_NE(outputs[2].find("v7.11"), std::string::npos) << outputs[2];
    EXPECT_NE(outputs[3].find("'-F' option is recommended."), std::string::npos) << outputs[3];
    EXPECT_NE(out.find("@@state gone"), std::string::npos) << out;
    EXPECT_FALSE(Exists(state));
}

/* Every sample file of the default bench upgrades the controller it was
 * made for, with the kind its name gives, and leaves every checksum right. */
TEST(ReadmeE2E, EverySampleFileUpgradesItsController) {
    ScratchDir dir;
    const std::string s = dir.path() + "/.local/state/nicflash-kvsim";
    std::ostringstream script;
    script << ProgramBinary() << " version >/dev/null\n";
    const struct {
        const char* suffix;
        const char* kind;
    } kinds[] = {{"-bootcode.bin", "-bc"}, {"-pxe.bin", "-obr"}};
    std::vector<std::string> runs;
    for (const char* ifname : {"tsim0", "tsim1"}) {
        for (const auto& k : kinds) {
            std::string file = s + "/" + ifname + k.suffix;
            script << "test -f '" << file << "' || echo '@@missing " << file << "'\n";
            for (const std::string& words :
                 {std::string(ifname) + " upgrade " + k.kind + " " + file,
                  std::string(ifname) + " crc -skipfix"}) {
                script << ProgramBinary() << " " << words << " >out.txt; echo \"@@status $?\"\n"
                       << "grep -q 'Failed' out.txt && cat out.txt\n";
                runs.push_back(words);
            }
        }
    }
    std::string out = RunScript(dir, script.str());
    EXPECT_EQ(out.find("@@missing"), std::string::npos) << out;
    std::istringstream lines(out);
    std::string line;
    size_t k = 0;
    while (std::getline(lines, line)) {
        if (line.rfind("@@status ", 0) != 0)
            continue;
        ASSERT_LT(k, runs.size());
        bool upgrade = runs[k].find(" upgrade ") != std::string::npos;
        EXPECT_EQ(atoi(line.c_str() + 9), upgrade ? 95 : 0) << runs[k] << "\n" << out;
        k++;
    }
    EXPECT_EQ(k, runs.size()) << out;
}
