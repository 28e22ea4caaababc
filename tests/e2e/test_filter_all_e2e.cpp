/*
 * The "-all" form picks exactly the controllers a file fits.
 */
#include <gtest/gtest.h>

#include "e2e/Harness.h"
#include "fixtures/FirmwareFiles.h"

namespace {

// Runs the tool with "-all" on benches of simulated controllers and reads from its printed text
// and exit status which controllers an update file was matched to. Named builds one bench entry
// with its own name and NVRAM file. Each test collects such entries with WriteBench, puts the
// candidate file in the same scratch directory and calls RunNicflash. The "Select NIC" lines are
// the evidence of a match, so the names within one bench must differ. Runs in a test share the
// bench and its directory, and a test that needs known NVRAM content must write it before the
// first run.
nlohmann::json Named(const std::string& model, const std::string& name, const std::string& ifname,
                     const std::string& mac) {
    nlohmann::json c = Controller(model, ifname, mac);
    c["name"] = name;
    // Tests that prepare NVRAM content write it to dir.file(name + ".nvram"), so the name built
    // here must stay in step with theirs. The size 0x20000, 131072 bytes, is also the one they
    // pass to LegacyImage.
    c["nvram"] = {{"file", name + ".nvram"}, {"size", 0x20000}, {"init", "default"}};
    return c;
}


TEST(FilterAllE2E, SelectsExactlyTheControllersTheFileFits) {
    ScratchDir dir;
    std::string bench =
        WriteBench(dir, {{"controllers",
                          {Named("Drevan", "first-drevan", "tsim0", "02A7F1000011"),
                           Named("Gorran", "the-gorran", "tsim1", "02A7F1000012"),
                           Named("Tessan", "the-tessan", "tsim2", "02A7F1000013")}}});
    /* extended VPD goes onto Drevan and Tessan chips only */
    WriteFile(dir.file("ext.vpd"), "VPD text");
    RunResult r = RunNicflash(bench, {"-all", "upgrade", "-vpd", dir.file("ext.vpd")});
    EXPECT_NE(r.out.find("Select NIC first-drevan...\r\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Select NIC the-tessan...\r\n"), std::string::npos) << r.out;
    // The search stops before the dots, so any selection line for the Gorran would fail the check,
    // however it ends.
    EXPECT_EQ(r.out.find("Select NIC the-gorran"), std::string::npos) << r.out;

    /* an ASF file of the Gorran family fits the Gorran only */
    WriteFile(dir.file("asf.bin"), Bytes(fwfix::AsfContainer("ASF\x1A", 0, 4, 3, "TLVN ASF 2.10")));
    r = RunNicflash(bench, {"-all", "upgrade", "-asf", dir.file("asf.bin")});
    EXPECT_NE(r.out.find("Select NIC the-gorran...\r\n"), std::string::npos) << r.out;
    // The check above shows that the Gorran was selected; a total of one then rules out both other
    // controllers without naming them.
    EXPECT_EQ(Count(r.out, "Select NIC "), 1u) << r.out;
}

TEST(FilterAllE2E, NoFittingControllerGives16) {
    ScratchDir dir;
    std::string bench = WriteBench(
        dir, {{"controllers", {Named("Gorran", "the-gorran", "tsim1", "02A7F1000012")}}});
    WriteFile(dir.file("ext.vpd"), "VPD text");
    RunResult r = RunNicflash(bench, {"-all", "upgrade", "-vpd", dir.file("ext.vpd")});
    // With nothing selected the run must end in an error, not in a quiet success over zero
    // controllers.
    EXPECT_EQ(r.status, 16) << r.out;
    EXPECT_NE(r.out.find("No supported NIC found for this operation!.\r\n"), std::string::npos)
        << r.out;
    EXPECT_EQ(r.out.find("Select NIC"), std::string::npos) << r.out;
    /* a file that is not of its declared kind fits nothing either */
    WriteFile(dir.file("bad.asf"), "not an ASF file at all, just text");
    r = RunNicflash(bench, {"-all", "upgrade", "-asf", dir.file("bad.asf")});
    EXPECT_EQ(r.status, 16) << r.out;
}

TEST(FilterAllE2E, BootCodeFitsItsFamilyAndRefusesDowngradesWithoutForce) {
    ScratchDir dir;
    /* both Drevans hold boot code 7.10 */
    for (const char* name : {"drevan-a", "drevan-b"})
        WriteFile(dir.file(std::string(name) + ".nvram"),
                  Bytes(fwfix::LegacyImage(0x1CA3, 7, 10, 0x20000)));
    // The Gorran stands between the two Drevans, so the run has to pass over a controller that
    // does not fit and still reach the last one.
    std::string bench = WriteBench(dir, {{"controllers",
                                          {Named("Drevan", "drevan-a", "tsim0", "02A7F1000011"),
                                           Named("Gorran", "the-gorran", "tsim1", "02A7F1000012"),
                                           Named("Drevan", "drevan-b", "tsim2", "02A7F1000013")}}});
    // Same family value 0x1CA3 as the prepared images but version 7.11 against 7.10, so both
    // Drevans accept it without -F.
    WriteFile(dir.file("new.bin"), Bytes(fwfix::LegacyImage(0x1CA3, 7, 11, 0x20000)));
    RunResult r = RunNicflash(bench, {"-all", "upgrade", "-bc", dir.file("new.bin")});
    EXPECT_NE(r.out.find("Select NIC drevan-a...\r\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Select NIC drevan-b...\r\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("Select NIC the-gorran"), std::string::npos) << r.out;

    /* the same version is a downgrade: refused on both without -F */
    WriteFile(dir.file("same.bin"), Bytes(fwfix::LegacyImage(0x1CA3, 7, 10, 0x20000)));
    r = RunNicflash(bench, {"-all", "upgrade", "-bc", dir.file("same.bin")});
    EXPECT_EQ(r.status, 16) << r.out;
    // Two refusals mean that the first one does not end the run: the second Drevan is still
    // examined and gets its own message.
    EXPECT_EQ(Count(r.out, "This is a \"Bootcode Downgrade\", please use '-F' option"), 2u)
        << r.out;
    EXPECT_NE(r.out.find("For drevan-a:\n"), std::string::npos) << r.out;
    r = RunNicflash(bench, {"-all", "upgrade", "-F", "-bc", dir.file("same.bin")});
    // The shared prefix "drevan-" counts both controllers at once, so 2 means that -F lets each of
    // them through.
    EXPECT_EQ(Count(r.out, "Select NIC drevan-"), 2u) << r.out;
    EXPECT_EQ(r.out.find("Bootcode Downgrade"), std::string::npos) << r.out;
}

} // namespace

namespace {

/* "-all" with a backup name saves one backup per controller, the name
 * followed by "." and the controller's MAC text, whatever the name's length. */
TEST(FilterAllE2E, BackupOfEachControllerTakesItsMacAfterALongName) {
    ScratchDir dir;
    const char* macs[] = {"02A7F1000011", "02A7F1000013"};
    // Both controllers start from the same bytes, so one image serves as the expected content of
    // both backups.
    std::vector<uint8_t> image = fwfix::LegacyImage(0x1CA3, 7, 10, 0x20000);
    for (const char* name : {"drevan-a", "drevan-b"})
        WriteFile(dir.file(std::string(name) + ".nvram"), Bytes(image));
    std::string bench = WriteBench(dir, {{"controllers",
                                          {Named("Drevan", "drevan-a", "tsim0", macs[0]),
                                           Named("Drevan", "drevan-b", "tsim2", macs[1])}}});
    WriteFile(dir.file("new.bin"), Bytes(fwfix::LegacyImage(0x1CA3, 7, 11, 0x20000)));
    // The base name is 230 + 4 = 234 characters; "." and the 12 MAC digits bring it to 247, still
    // under the 255 bytes that common Linux file systems allow for one name.
    std::string backup = dir.file(std::string(230, 'b') + ".bin");
    RunResult r = RunNicflash(bench, {"-all", "upgrade", "-bc", dir.file("new.bin"), backup});
    EXPECT_EQ(Count(r.out, "Select NIC drevan-"), 2u) << r.out;
    // The backup must equal the 7.10 image prepared before the run, not the 7.11 file given to the
    // upgrade, so it has to be taken before the new boot code is written.
    for (const char* mac : macs)
        EXPECT_TRUE(ReadFile(backup + "." + mac) == Bytes(image)) << mac << "\n" << r.out;
}

} // namespace
