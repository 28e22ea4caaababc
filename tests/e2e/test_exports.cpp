#include <gtest/gtest.h>

#include <stdio.h>
#include <string>

#include "fixtures/ExportCheck.h"
#include "Harness.h"

/* The management library binds to functions of the program by name, so the
 * program's dynamic symbol table holds them, defined: exactly the names of
 * the host release it is built for, none of the other release's. */
TEST(Exports, DynamicSymbolTableHoldsExactlyTheReleasesNames) {
    const std::string program = Deliverable() ? Deliverable() : kShippedProgram;
    std::string cmd = "nm -D --defined-only '" + program + "' 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    char line[512];
    std::string table;
    while (fgets(line, sizeof(line), p))
        table += line;
    ASSERT_EQ(pclose(p), 0) << table;
    EXPECT_EQ(expfix::ExportMismatch(table, ReleaseUnderTest()), "")
        << program << " (" << ReleaseUnderTest() << " release):\n"
        << table;
}
