/*
 * Runs the built program's version command through a shell pipe and expects its exit-code line in
 * the combined output.
 */
#include <gtest/gtest.h>

#include <stdio.h>
#include <string>

TEST(Smoke, VersionRuns) {
    std::string cmd = std::string(NICFLASH_BINARY) + " version 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    char buf[4096];
    std::string out;
    while (fgets(buf, sizeof(buf), p))
        out += buf;
    pclose(p);
    EXPECT_NE(out.find("Program Exit Code: ("), std::string::npos) << out;
}
