/* cfg, -w and autoupg run as an administrator runs them: the exit status,
 * the text and the NVRAM left behind. */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Harness.h"
#include "fixtures/NvramImageBuilder.h"

using nlohmann::json;

namespace {

class ConfigE2E : public ::testing::Test {
  protected:
    ScratchDir dir;

    /* Drevans with legacy images, one chip each, in NVRAM files. */
    std::string Bench(int count = 1) {
        json cs = json::array();
        for (int i = 0; i < count; i++) {
            std::string file = "nvram" + std::to_string(i) + ".bin";
            std::vector<uint8_t> image = nvfix::Build(nvfix::ImageDesc());
            WriteFile(dir.file(file), std::string(image.begin(), image.end()));
            json c = Controller("Drevan", "tsim" + std::to_string(i),
                                "02A7F10000" + std::to_string(11 + i));
            c["pci"] = {{"bus", 3 + i}};
            c["nvram"] = {{"file", file}, {"size", image.size()}};
            cs.push_back(c);
        }
        return WriteBench(dir, {{"controllers", cs}});
    }
    std::vector<uint8_t> Nvram(int i = 0) {
        std::string s = ReadFile(dir.file("nvram" + std::to_string(i) + ".bin"));
        return std::vector<uint8_t>(s.begin(), s.end());
    }
    /* The legacy VPD holds the V0 keyword with this text. */
    bool HasV0(int i, const std::string& text) {
        std::vector<uint8_t> n = Nvram(i);
        std::string vpd(n.begin() + 256, n.begin() + 512);
        return vpd.find("V0" + std::string(1, char(text.size())) + text) != std::string::npos;
    }
    std::string List(const std::string& name, const std::string& text) {
        WriteFile(dir.file(name), text);
        return dir.file(name);
    }
};

} // namespace

TEST_F(ConfigE2E, CfgAndWolFromTheCommandLine) {
    std::string bench = Bench();
    RunResult r = RunNicflash(bench, {"tsim0", "cfg", "-obr", "1"});
    EXPECT_EQ(r.status, 95) << r.out;
    EXPECT_NE(r.out.find("Updating NVRAM ... \r\n\r\n\r\n"), std::string::npos) << r.out;
    /* -noreset: the change needs no restart */
    r = RunNicflash(bench, {"tsim0", "cfg", "-noreset", "-obr", "0"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(nvfix::Be32(Nvram(), 196) & 2, 0u);
    /* the simulated interface has no host counterpart: NVRAM changes, the
     * host sync fails with its hint */
    r = RunNicflash(bench, {"tsim0", "cfg", "-wol", "1"});
    EXPECT_EQ(r.status, 99) << r.out;
    EXPECT_NE(r.out.find("Sync of current WOL setting failed\nPlease use \"ethtool -s <ethx> wol "
                         "g\" to enable current WOL setting\n"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(nvfix::Be32(Nvram(), 196) & 1, 1u);
    r = RunNicflash(bench, {"tsim0", "-w", "0"});
    EXPECT_EQ(r.status, 95) << r.out;
    EXPECT_NE(r.out.find("WOL setting is applied\r\n"), std::string::npos);
    EXPECT_EQ(nvfix::Be32(Nvram(), 196) & 1, 0u);
    EXPECT_EQ(nvfix::Check(Nvram(), true), "");
    /* a refused word or value: its message, then at once the usage (the
     * blank lines close only a command that ran) */
    struct Refused {
        std::vector<std::string> words;
        const char* text;
    } refused[] = {
        {{"-wol"}, "Command parameter Error!\r\n"},
        {{"-foo", "1"}, "Unrecognized parameter: -foo.\r\n"},
        {{"-wol", "x"}, "x is not a valid integer parameter!\r\n"},
        {{"-obr_boot_protocol", "4"},
         "Invalid parameter - 0: PXE, 1:RPL, 2:BOOTP, 3:iSCSI, 7: None.\r\n"},
    };
    for (const Refused& c : refused) {
        std::vector<std::string> words = {"tsim0", "cfg"};
        words.insert(words.end(), c.words.begin(), c.words.end());
        r = RunNicflash(bench, words);
        EXPECT_EQ(r.status, 2) << c.words[0];
        EXPECT_NE(r.out.find(std::string(c.text) + "Usage: cfg"), std::string::npos) << r.out;
    }
}

TEST_F(ConfigE2E, AutoupgOnEveryController) {
    std::string bench = Bench(2);
    std::string list = List("list.txt", " 1c a3 & 0 & 0 : upgver = 8.01, vpdyb = 01 0a\r\n"
                                        "9999: upgver=1.0\n");
    RunResult r = RunNicflash(bench, {"-all", "autoupg", "-cfg", list});
    EXPECT_EQ(r.status, 95) << r.out;
    EXPECT_EQ(Count(r.out, "8.01\n"), 2u) << r.out;
    EXPECT_EQ(r.out.find("1.0\n"), std::string::npos);
    for (int i = 0; i < 2; i++) {
        EXPECT_TRUE(HasV0(i, "8.01")) << i;
        std::vector<uint8_t> n = Nvram(i);
        std::string vpd(n.begin() + 256, n.begin() + 512);
        EXPECT_NE(vpd.find(std::string("YB\x02\x01\x0a", 5)), std::string::npos) << i;
    }
}

TEST_F(ConfigE2E, AutoupgStopsGoesOnAndRefuses) {
    std::string bench = Bench();
    struct Row {
        std::string list;
        std::vector<std::string> extra;
        int status;
        std::vector<std::string> seen, unseen;
    } rows[] = {
        /* a list of any size is read line by line */
        {"# " + std::string(0x100000, 'x') + "\n1CA3: upgver=2.9\n",
         {},
         95,
         {"2.9\n"},
         {"too big", "Empty configuration file."}},
        /* a failed boot code goes on; the command ends with the last result an
         * item set (the build version sets none, the YB field does) */
        {"1CA3: bc=missing.bin, upgver=2.5\n",
         {},
         13,
         {"Error upgrading Boot Code!\r\n", "2.5\n"},
         {}},
        {"1CA3: bc=missing.bin, vpdyb=01\n", {}, 95, {"Error upgrading Boot Code!\r\n"}, {}},
        /* a failed option ROM stops everything after it */
        {"1CA3: obr=missing.rom, upgver=2.6\n", {}, 201, {"Error upgrading OBR!\r\n"}, {"2.6\n"}},
        {"1CA3: upgver=12345678901234567, upgver=2.7\n",
         {},
         2,
         {"VPD V0 string, \"12345678901234567\", should be 16 charactres or less\n"},
         {"2.7\n"}},
        {"1CA3: BC=x\n", {}, 202, {"Invalid firmware type 'BC'  at line number 1"}, {}},
        /* "-cfg" without its file: nothing runs */
        {"1CA3: upgver=2.8\n", {"-dir", "-cfg"}, 2, {"Command parameter Error!\r\n"}, {"EXT DIR"}},
    };
    int n = 0;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.list.substr(0, 80));
        std::string list = List("list" + std::to_string(n++) + ".txt", r.list);
        std::vector<std::string> words = {"tsim0", "autoupg"};
        if (r.extra.empty()) {
            words.push_back("-cfg");
            words.push_back(list);
        } else {
            words.insert(words.end(), r.extra.begin(), r.extra.end());
        }
        RunResult run = RunNicflash(bench, words);
        EXPECT_EQ(run.status, r.status) << run.out;
        for (const std::string& s : r.seen)
            EXPECT_NE(run.out.find(s), std::string::npos) << s << run.out;
        for (const std::string& s : r.unseen)
            EXPECT_EQ(run.out.find(s), std::string::npos) << s << run.out;
    }
    EXPECT_TRUE(HasV0(0, "2.5"));
}

TEST_F(ConfigE2E, AutoupgReadsItsListOncePerRun) {
    std::string bench = Bench();
    std::string first = List("first.txt", "1CA3: upgver=3.1\n");
    std::string second = List("second.txt", "1CA3: upgver=3.2\n");
    RunResult r =
        RunNicflash(bench, {}, "autoupg -cfg " + first + "\nautoupg -cfg " + second + "\nq\n");
    EXPECT_EQ(Count(r.out, "3.1\n"), 2u) << r.out;
    EXPECT_EQ(r.out.find("3.2\n"), std::string::npos);
    EXPECT_TRUE(HasV0(0, "3.1"));
    /* "-noreset" is for the command line only */
    r = RunNicflash(bench, {}, "autoupg -noreset -cfg " + first + "\nq\n");
    EXPECT_NE(r.out.find("The -noreset option is invalid in Interactive Mode\r\n"),
              std::string::npos)
        << r.out;
}
