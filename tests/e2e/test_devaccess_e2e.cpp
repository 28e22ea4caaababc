/* "dev" on simulated controllers of several models: each row shows the
 * model's identity, and selecting any of them works. */
#include <gtest/gtest.h>

#include <stdio.h>

#include "ChipIdentity.h"
#include "Harness.h"

using nlohmann::json;

// One bench carries all six models, and a model's place in the array fixes its interface name, PCI
// bus, MAC and expected row, so both loops over the array must count i alike.
TEST(DevAccessE2E, DevShowsTheIdentityOfEachModel) {
    ScratchDir dir;
    const char* models[] = {"Drevan", "Tessan", "Halvane", "Kirrow", "Selwyn", "Ombrix"};
    json controllers = json::array();
    int i = 0;
    for (const char* m : models) {
        // Twelve hex digits and the terminating null.
        char mac[13];
        snprintf(mac, sizeof(mac), "02A7F10000%02X", i + 1);
        json c = Controller(m, "tsim" + std::to_string(i), mac);
        c["pci"] = {{"bus", i + 1}};
        if (std::string(m) == "Halvane")
            c["flash"] = {{"strap", 0}}; /* OTP only */
        controllers.push_back(c);
        i++;
    }
    std::string bench = WriteBench(dir, {{"controllers", controllers}});
    RunResult r = RunNicflash(bench, {"dev"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    i = 0;
    for (const char* m : models) {
        char row[64];
        // The index counts from 0 but the MAC from 1: Tessan, at i = 1, must show index 1 and MAC
        // 02A7F1000002. The model name must be known to FindChipModel, as its result is
        // dereferenced unchecked.
        snprintf(row, sizeof(row), "%d %04X 02A7F10000%02X Yes ", i, FindChipModel(m)->deviceId,
                 i + 1);
        EXPECT_NE(r.out.find(row), std::string::npos) << m << "\n" << r.out;
        i++;
    }
    // i has ended at the number of models, so k runs over each listed index.
    for (int k = 0; k < i; k++) {
        RunResult sel = RunNicflash(bench, {"dev", std::to_string(k)});
        EXPECT_EQ(sel.status, 0) << k << sel.out;
    }
}
