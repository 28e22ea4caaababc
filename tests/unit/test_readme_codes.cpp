/*
 * The README's table of result codes is the program's own: every code of
 * the shared table with its message, and nothing else.
 */
#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "ResultCodes.h"

namespace {

using CodeList = std::vector<std::pair<int, std::string>>;

/* The message as one line: line ends become blanks, blanks are folded. */
std::string OneLine(const char* message) {
    std::string out;
    for (const char* p = message; *p != '\0'; p++) {
        char c = (*p == '\r' || *p == '\n' || *p == '\t') ? ' ' : *p;
        if (c == ' ' && (out.empty() || out.back() == ' '))
            continue;
        out += c;
    }
    while (!out.empty() && out.back() == ' ')
        out.pop_back();
    return out;
}

CodeList ReadmeTable() {
    std::ifstream in(std::string(NICFLASH_SOURCE_DIR) + "/README.md");
    CodeList rows;
    std::string line;
    bool section = false;
    while (std::getline(in, line)) {
        if (line.rfind("## ", 0) == 0)
            section = line == "## Result codes";
        if (!section || line.rfind("| ", 0) != 0 || line.rfind("| code", 0) == 0)
            continue;
        size_t bar = line.find(" | ", 2);
        if (bar == std::string::npos || line.size() < bar + 5)
            continue;
        rows.push_back({atoi(line.c_str() + 2), line.substr(bar + 3, line.size() - bar - 5)});
    }
    return rows;
}

} // namespace

TEST(ReadmeCodes, TableMatchesTheSharedTable) {
    CodeList readme = ReadmeTable();
    ASSERT_FALSE(readme.empty()) << "no result-code table in README.md";
    CodeList program;
    for (const ErrListEntry* e = Err_ListQz7; e->code != 0xFFFFFFFFu; e++)
        program.push_back({int(e->code), OneLine(e->message)});
    std::sort(readme.begin(), readme.end());
    std::sort(program.begin(), program.end());
    EXPECT_EQ(readme, program);
}
