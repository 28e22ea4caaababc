/*
 * With the host's native driver, the NVRAM commands need a way to the
 * registers: dumpnvram only direct access, dir and upgrade VFIO access too.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Cmds.h"
#include "devaccess_fixture.h"
#include "fixtures/NvramImageBuilder.h"

namespace {

// The whole text is searched for: it has to appear in the runs that end in 40 and in no other.
const char kInbox[] =
    "Inbox driver is not supported on this platform. Please install OOB driver.\r\n";

class NativeDriver : public DevAccess {
  protected:
    // The driver settings are globals and outlive the fixture, so they are put back to these
    // values before the base teardown. Otherwise a later test in the same process would start with
    // the native driver selected.
    void TearDown() override {
        g_DriverType = DRIVER_UNKNOWN;
        g_bInboxSupport = 1;
        g_bVfioSupport = 0;
        DevAccess::TearDown();
    }
};

TEST_F(NativeDriver, VfioAccessServesDirAndUpgradeButNotTheDump) {
    std::vector<uint8_t> nvram = nvfix::Build(nvfix::ImageDesc());
    WriteFile("nvram.bin", nvram);
    nlohmann::json bench = One("Drevan", uint32_t(nvram.size()));
    bench["controllers"][0]["nvram"]["file"] = Path("nvram.bin");
    Start(bench);
    // The upgrade names a file that this test does not create. A 40 means the driver check stopped
    // the command first, a 13 that it got past that check and failed further on, so the image
    // stays untouched in both cases.
    struct Case {
        uint8_t vfio;
        int (*cmd)(int, char**);
        std::vector<std::string> words;
        int status;
    } cases[] = {
        {0, CmdDir, {"dir"}, 40},
        {0, CmdDumpNvram, {"dumpnvram", Path("d.bin")}, 40},
        {0, CmdUpgfrm, {"upgrade", "-bc", Path("missing.bin")}, 40},
        {1, CmdDumpNvram, {"dumpnvram", Path("d.bin")}, 40},
        {1, CmdDir, {"dir"}, 0},
        {1, CmdUpgfrm, {"upgrade", "-bc", Path("missing.bin")}, 13},
    };
    g_DriverType = DRIVER_NATIVE;
    g_bInboxSupport = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.words[0] + " vfio " + std::to_string(c.vfio));
        g_bVfioSupport = c.vfio;
        EXPECT_EQ(Run(c.cmd, c.words), c.status) << CapturedConsole();
        EXPECT_EQ(CapturedConsole().find(kInbox) != std::string::npos, c.status == 40)
            << CapturedConsole();
    }
    EXPECT_TRUE(ReadFile("nvram.bin") == nvram) << "nothing written";
}

} // namespace
