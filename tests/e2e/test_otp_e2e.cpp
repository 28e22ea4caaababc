/*
 * Self-boot II files and OTP-only controllers end to end: no command
 * writes an OTP, and a self-boot II file never goes into NVRAM.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "Harness.h"
#include "fixtures/FirmwareFiles.h"
#include "fixtures/NvramImageBuilder.h"

namespace {

std::vector<uint8_t> Sb2File() {
    fwfix::SbPatch patch = {uint16_t(1 << 11 | 2 << 2), {0x11111111u, 0x22222222u}};
    return fwfix::SelfBootIIFile(5, 1, 3, 1, {0x0011, 0x22334455}, {patch}, {});
}

// Counts the write calls by name in the bench's call log, so a result of 0 shows that no such call
// was logged, which comparing the storage contents alone would not show.
int OtpWrites(const std::string& log) {
    int n = 0;
    for (const LoggedCall& c : ReadCallLog(log))
        if (c.function == "KvapiWriteFirmware2")
            n++;
    return n;
}

} // namespace

TEST(OtpE2E, SelfBootIIFileIsNeverWrittenToNvram) {
    ScratchDir dir;
    std::vector<uint8_t> nvram = nvfix::Build(nvfix::ImageDesc{});
    std::string bench = NvramBench(dir, nvram, nlohmann::json::object(), "Drevan");
    std::string file = dir.file("sb2.bin");
    WriteBytes(file, Sb2File());
    RunResult r = RunNicflash(bench, {"tsim0", "upgrade", "-bc", file});
    EXPECT_EQ(r.status, 105) << r.out;
    EXPECT_NE(r.out.find("Can't program SB-II boot code to NVRAM\n"), std::string::npos) << r.out;
    // The comparison is with the array built before the run, so a single byte written ahead of the
    // refusal fails here.
    EXPECT_EQ(ReadBytes(dir.file("nvram.bin")), nvram);
    EXPECT_EQ(OtpWrites(dir.file("calls.log")), 0);
}

TEST(OtpE2E, OtpOnlyControllerRefusesEveryOtpCommand) {
    ScratchDir dir;
    /* an OTP holding a family 2 image */
    std::vector<uint8_t> otp(512, 0);
    otp[35] = 0xA0;
    otp[36] = 0x03;
    WriteBytes(dir.file("otp.bin"), otp);
    // An NVRAM of size 0 and an empty image leave the OTP as the one storage with content.
    nlohmann::json extra = {{"nvram", {{"size", 0}}},
                            {"flash", {{"strap", 0}}},
                            {"otp", {{"file", dir.file("otp.bin")}, {"size", 512}}}};
    std::string bench = NvramBench(dir, {}, extra, "Varrow");
    std::string file = dir.file("sb2.bin");
    WriteBytes(file, Sb2File());
    // The list mixes words that would change the device with ones that just read it, such as
    // "dumpnvram" and "cfg -show"; the same status and text are expected for both kinds.
    const std::vector<std::vector<std::string>> cmds = {
        {"tsim0", "upgrade", "-bc", file},
        {"tsim0", "dumpnvram", dir.file("dump.bin")},
        {"tsim0", "otpchk", file},
        {"tsim0", "otpchk", "-mac", file},
        {"tsim0", "cfg", "-mac", "02A7F1123456"},
        {"tsim0", "cfg", "-wol", "1"},
        {"tsim0", "cfg", "-show"},
        {"tsim0", "-w", "1"},
    };
    for (const auto& w : cmds) {
        RunResult r = RunNicflash(bench, w);
        EXPECT_EQ(r.status, 109) << w[1] << r.out;
        EXPECT_NE(r.out.find("Can't access OTP of the NIC\n"), std::string::npos) << w[1];
    }
    // The refused "dumpnvram" must not leave an output file behind, not even an empty one.
    EXPECT_NE(access(dir.file("dump.bin").c_str(), F_OK), 0);
    // "crc" is the exception: it ends with 0 and says that the check does not apply.
    RunResult r = RunNicflash(bench, {"tsim0", "crc"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("N/A to the device using OTP.\n"), std::string::npos);
    EXPECT_EQ(ReadBytes(dir.file("otp.bin")), otp);
    EXPECT_EQ(OtpWrites(dir.file("calls.log")), 0);
}
