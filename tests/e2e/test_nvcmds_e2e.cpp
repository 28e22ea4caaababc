#include <gtest/gtest.h>

#include <stdio.h>

#include <fstream>
#include <string>
#include <vector>

#include "Harness.h"
#include "fixtures/NvramImageBuilder.h"

using nlohmann::json;

namespace {

std::string Bytes(const std::vector<uint8_t>& v) {
    return std::string(v.begin(), v.end());
}
std::vector<uint8_t> Vec(const std::string& s) {
    return std::vector<uint8_t>(s.begin(), s.end());
}

/* A rich image: option ROM chain, ASF images, iSCSI, management firmware,
 * user block, TPM and an extended directory. */
nvfix::ImageDesc RichImage() {
    nvfix::ImageDesc d;
    d.port0Feature = 0x82;
    d.port1Feature = 0x02;
    d.images = {
        {0x00, 0x800, 0, 0, 0x800000, -1, 1, true, false},
        {0x01, 0x400, 0xC0034000, 0, 0x800000, -1, 2, true, false},
        {0x07, 0x100, 0, 0, 0, -1, 3, false, false},
        {0x09, 0x200, 0x10000, 0, 0, -1, 4, true, false},
        {0x8A, 0x100, 0, 0, 0, -1, 5, true, false},
        {0x89, 0x80, 0, 0, 0, -1, 6, true, false},
    };
    return d;
}

class NvcmdsE2E : public ::testing::Test {
  protected:
    ScratchDir dir;

    /* A bench with one Drevan whose NVRAM file is the image. */
    std::string Bench(const std::vector<uint8_t>& image, json extra = json::object()) {
        WriteFile(dir.file("nvram.bin"), Bytes(image));
        json c = Controller("Drevan", "tsim0", "02A7F1000001");
        c["nvram"] = {{"file", "nvram.bin"}, {"size", image.size()}};
        c.update(extra);
        return WriteBench(dir, {{"controllers", {c}}, {"call_log", "calls.log"}});
    }
    std::vector<uint8_t> Nvram() { return Vec(ReadFile(dir.file("nvram.bin"))); }
};

} // namespace

TEST_F(NvcmdsE2E, Trial) {
    std::vector<uint8_t> img = nvfix::Build(RichImage());
    std::string bench = Bench(img);
    std::string out = dir.file("dump.bin");
    RunResult r = RunNicflash(bench, {"tsim0", "dumpnvram", out});
    printf("%s\n---- %d\n", r.out.c_str(), r.status);
    printf("%s\n", ReadFile(dir.file("calls.log")).c_str());
    EXPECT_EQ(ReadFile(out), Bytes(img));
}
