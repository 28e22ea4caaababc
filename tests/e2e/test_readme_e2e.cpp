/*
 * The README's examples, run exactly as written: every line of a block goes
 * to a shell, with only "./scripts/demo" standing for the built binary (or
 * the deliverable under test), in a scratch home (so on a fresh default
 * bench).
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

/* The first indented block of the section under the heading. */
std::vector<Step> Block(const std::string& heading) {
    std::ifstream in(std::string(NICFLASH_SOURCE_DIR) + "/README.md");
    std::vector<Step> steps;
    std::string line;
    bool section = false, block = false;
    while (std::getline(in, line)) {
        if (line.rfind("## ", 0) == 0) {
            if (section)
                break;
            section = line == heading;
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

/* What a block's runs of the program printed (and what the shell printed
 * after each, "after" being a line the test adds), and the whole output. */
struct BlockRuns {
    std::vector<std::string> outputs;
    std::string all;
};

/* Runs the block as one script in dir, each run's output framed and its
 * status after it, then "after"; checks that every run ended as the README
 * says. */
BlockRuns RunBlock(const ScratchDir& dir, const std::vector<Step>& steps, const std::string& after,
                   const std::string& end) {
    const std::string program = Deliverable() ? Deliverable() : ProgramBinary();
    std::ostringstream script;
    size_t runs = 0;
    for (const Step& s : steps) {
        if (s.expected < 0) {
            script << s.line << "\n";
            continue;
        }
        EXPECT_EQ(s.line.rfind("./scripts/demo ", 0), 0u) << s.line;
        script << "echo '@@run " << runs << "'\n"
               << Replace(s.line, "./scripts/demo", program) << "\n"
               << "echo \"@@status $?\"\n"
               << after << "\n";
        runs++;
    }
    script << end << "\n";
    BlockRuns r;
    r.all = RunScript(dir, script.str());

    r.outputs.resize(runs);
    std::vector<int> statuses;
    std::istringstream lines(r.all);
    std::string line;
    int current = -1;
    while (std::getline(lines, line)) {
        if (line.rfind("@@run ", 0) == 0)
            current = atoi(line.c_str() + 6);
        else if (line.rfind("@@status ", 0) == 0)
            statuses.push_back(atoi(line.c_str() + 9));
        else if (current >= 0)
            r.outputs[size_t(current)] += line + "\n";
    }
    EXPECT_EQ(statuses.size(), runs) << r.all;
    size_t k = 0;
    for (const Step& s : steps) {
        if (s.expected < 0 || k >= statuses.size())
            continue;
        EXPECT_EQ(statuses[k], s.expected) << s.line << "\n" << r.outputs[k];
        EXPECT_NE(r.outputs[k].find("Program Exit Code: (" + std::to_string(s.expected) + ")"),
                  std::string::npos)
            << r.outputs[k];
        k++;
    }
    return r;
}

/* The rows of a checksum table: each region's name and its status. */
std::vector<std::pair<std::string, std::string>> CrcRows(const std::string& out) {
    std::vector<std::pair<std::string, std::string>> rows;
    std::istringstream lines(out);
    std::string line;
    bool table = false;
    while (std::getline(lines, line)) {
        while (!line.empty() && (line.back() == '\r' || line.back() == ' '))
            line.pop_back();
        if (line.rfind("----------------", 0) == 0) {
            table = true;
        } else if (table && line.empty()) {
            break;
        } else if (table && line.size() > 17) {
            std::string name = line.substr(0, 17);
            name.erase(name.find_last_not_of(' ') + 1);
            rows.emplace_back(name, line.substr(line.rfind(' ') + 1));
        }
    }
    return rows;
}

} // namespace

TEST(ReadmeE2E, FirstSessionRunsAsWritten) {
    std::vector<Step> steps = Block("## A first session");
    ASSERT_GE(steps.size(), 7u) << "walk-through block not found in README.md";
    ScratchDir dir;
    const std::string state = dir.path() + "/.local/state/nicflash-kvsim";
    BlockRuns r =
        RunBlock(dir, steps, "", "test -e \"$S\" && echo '@@state kept' || echo '@@state gone'");
    const std::vector<std::string>& outputs = r.outputs;
    ASSERT_GE(outputs.size(), 4u);
    const std::string& out = r.all;
    /* what the text around the block promises */
    EXPECT_NE(outputs[0].find("Upgrading bootcode from 7.10 to 7.11"), std::string::npos)
        << outputs[0];
    EXPECT_EQ(outputs[1].find("Failed"), std::string::npos) << outputs[1];
    EXPECT_NE(outputs[2].find("v7.11"), std::string::npos) << outputs[2];
    /* every region "Ok", the user block, which has no checksum, "N/A" */
    bool user = false;
    for (const auto& row : CrcRows(outputs[1])) {
        user = user || row.first == "UserBlock";
        EXPECT_EQ(row.second, row.first == "UserBlock" ? "N/A" : "Ok") << outputs[1];
    }
    EXPECT_TRUE(user) << outputs[1];
    EXPECT_NE(outputs[3].find("'-F' option is recommended."), std::string::npos) << outputs[3];
    EXPECT_NE(out.find("@@state gone"), std::string::npos) << out;
    EXPECT_FALSE(Exists(state));
}

/* The bench file of "The simulated bench", copied as it stands: the write
 * fault fails the restore with 18 and the NVRAM it was meant for is left as
 * it was, with its checksums right. */
TEST(ReadmeE2E, BenchFileExampleRunsAsWritten) {
    std::vector<Step> steps = Block("## The simulated bench");
    ASSERT_GE(steps.size(), 3u) << "bench file example not found in README.md";
    ScratchDir dir;
    BlockRuns r = RunBlock(dir, steps, "cksum <tsim9.nvram | sed 's/^/@@nvram /'", "");
    ASSERT_EQ(r.outputs.size(), 3u) << r.all;
    EXPECT_NE(r.outputs[1].find("Failed to write NVRAM!"), std::string::npos) << r.outputs[1];
    /* the NVRAM of tsim9 after each run: made at the first, never changed */
    std::vector<std::string> sums;
    for (const std::string& out : r.outputs) {
        size_t at = out.find("@@nvram ");
        sums.push_back(at == std::string::npos ? "" : out.substr(at, out.find('\n', at) - at));
    }
    EXPECT_FALSE(sums[0].empty()) << r.all;
    EXPECT_EQ(sums[1], sums[0]);
    EXPECT_EQ(sums[2], sums[0]);
    EXPECT_TRUE(Exists(dir.file("tsim0-dump.bin")));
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
