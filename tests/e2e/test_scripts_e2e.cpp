/*
 * The tree's own scripts as a user runs them: the demo from another
 * directory.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>

#include "Harness.h"

namespace {

bool Exists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

} // namespace

/* The demo builds in the tree but runs nicflash where it was started: a
 * relative file name lands in the caller's directory, none in the tree.
 * The demo runs from a copy of the tree's scripts, with a cmake that only
 * puts the built program in place, so no second build is made. */
TEST(ScriptsE2E, DemoWritesRelativeFilesInTheCallersDirectory) {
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
