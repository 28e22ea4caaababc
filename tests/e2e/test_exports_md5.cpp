#include <gtest/gtest.h>

#include <stdio.h>
#include <string>

#include "Harness.h"

/* The management library binds to the program's MD5 by name, so the three
 * functions must sit, defined, in the executable's dynamic symbol table. */
TEST(Exports, Md5FunctionsAreInTheDynamicSymbolTable) {
    std::string cmd = std::string("nm -D --defined-only ") + kShippedProgram + " 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    char line[512];
    std::string table;
    while (fgets(line, sizeof(line), p))
        table += line;
    ASSERT_EQ(pclose(p), 0) << table;
    for (const char* name : {"MD5Init", "MD5Update", "MD5Final"})
        EXPECT_NE(table.find(std::string(" T ") + name + "\n"), std::string::npos) << name;
}
