/*
 * restorenvram in process on the simulated library: the controllers of the
 * management firmware (driver suspended around the writes, the dedicated
 * management MAC address kept) and hardware self-boot NVRAM.
 */
#include <string.h>

#include <fstream>
#include <string>
#include <vector>

#include "Cmds.h"
#include "devaccess_fixture.h"
#include "fixtures/NvramImageBuilder.h"
#include "kvcfg.h"
#include "selfboot.h"

using nlohmann::json;

namespace {

const uint32_t kStoreBytes = 0x800;
const uint8_t kBoardMac[6] = {0x02, 0x10, 0x18, 0xAA, 0xBB, 0xCC};
const uint8_t kImageMac[6] = {0x02, 0x10, 0x18, 0x11, 0x22, 0x33};

/* A management configuration store whose management record holds mac. */
std::vector<uint8_t> Store(const uint8_t* mac) {
    std::vector<uint8_t> buf(kStoreBytes, 0xFF);
    kvcfg_api_t api;
    kvcfgInit(&api, buf.data(), buf.size());
    kvcfgSetCryptKeys(&api, 0x12345678, 0x9ABCDEF5);
    kvcfg_mgmt_rec_t r;
    kvcfgGetMgmtRecordDefaults(&r, sizeof(r));
    memcpy(r.dedicatedMac, mac, 6);
    EXPECT_EQ(kvcfgPutMgmtRecord(&api, &r, sizeof(r), 0, 0), 0);
    return buf;
}

/* A Marrin board (the management firmware's controller) with a boot agent
 * and the management configuration area. */
std::vector<uint8_t> MarrinBoard(const uint8_t* mac, uint8_t seed) {
    nvfix::ImageDesc d;
    d.chip = "Marrin";
    d.deviceId = 0x1CAD;
    d.manufII = false;
    nvfix::ImageItem pxe;
    pxe.type = 0x00;
    pxe.length = 0x800;
    pxe.seed = seed;
    nvfix::ImageItem store;
    store.type = 0x0C;
    store.length = kStoreBytes;
    store.crcTrailer = false;
    store.data = Store(mac);
    d.images = {pxe, store};
    return nvfix::Build(d);
}

class RestoreInProcess : public DevAccess {
  protected:
    void StartWith(const std::string& model, const std::vector<uint8_t>& nvram,
                   const json& extra = json::object()) {
        if (started_) { /* a fresh bench in a fresh directory */
            TearDown();
            SetUp();
        }
        started_ = true;
        WriteFile("nv.bin", nvram);
        json c = Controller(model, "02A7F1000001");
        c["nvram"] = {{"file", Path("nv.bin")}, {"size", nvram.size()}};
        c["mgmt"] = {{"otp_keys", {"0x12345678", "0x9ABCDEF5"}}};
        c.update(extra);
        Start({{"controllers", {c}}, {"call_log", Path("calls.log")}});
    }
    int Restore(const std::vector<uint8_t>& image, std::vector<std::string> words = {}) {
        WriteFile("image.bin", image);
        words.insert(words.begin(), {"restorenvram", Path("image.bin")});
        std::vector<char*> argv;
        for (std::string& w : words)
            argv.push_back(&w[0]);
        testing::internal::CaptureStdout();
        int rc = CmdRestoreNvram(int(argv.size()), argv.data());
        stdout_ = testing::internal::GetCapturedStdout();
        return rc;
    }
    /* The library calls since the last mark, in order, by name (NVRAM
     * writes as "W"). */
    std::vector<std::string> Calls(bool mark = false) {
        std::vector<std::string> calls;
        std::ifstream log(Path("calls.log"));
        std::string line;
        size_t n = 0;
        while (std::getline(log, line)) {
            if (n++ < mark_)
                continue;
            std::string f = json::parse(line)["function"];
            if (f == "KvapiWriteFirmware")
                f = "W";
            if (f == "W" || f == "KvapiSuspendDriverEx" || f == "KvapiResumeDriverEx")
                calls.push_back(f);
        }
        if (mark)
            mark_ = n;
        return calls;
    }
    std::string DedicatedMac() {
        char text[13] = {};
        testing::internal::CaptureStdout();
        bool ok = mancfg_dedicated_MAC(text, 1);
        testing::internal::GetCapturedStdout();
        return ok ? text : "none";
    }
    std::string stdout_;
    bool started_ = false;
    size_t mark_ = 0;
};

} // namespace

TEST_F(RestoreInProcess, ManagementControllerKeepsItsDedicatedMacAroundASuspendedDriver) {
    StartWith("Marrin", MarrinBoard(kBoardMac, 1));
    ASSERT_EQ(DedicatedMac(), "021018AABBCC");
    std::vector<uint8_t> image = MarrinBoard(kImageMac, 9);
    Calls(true);
    EXPECT_EQ(Restore(image), 0) << CapturedConsole();
    EXPECT_NE(stdout_.find("Restoring original management controller dedicated MAC address: "
                           "021018AABBCC\n"),
              std::string::npos)
        << stdout_;
    EXPECT_EQ(DedicatedMac(), "021018AABBCC");
    EXPECT_FALSE(kvsim_driver_suspended(Handle()));
    /* suspended before the first write, resumed after the last */
    std::vector<std::string> calls = Calls();
    ASSERT_GE(calls.size(), 4u);
    EXPECT_EQ(calls.front(), "KvapiSuspendDriverEx");
    EXPECT_EQ(calls.back(), "KvapiResumeDriverEx");
    std::vector<uint8_t> nv = ReadFile("nv.bin");
    nvfix::Entry pxe;
    ASSERT_TRUE(nvfix::FindEntry(nv, 0x00, &pxe));
    EXPECT_TRUE(std::equal(nv.begin() + pxe.offset, nv.begin() + pxe.offset + pxe.bytes(),
                           image.begin() + pxe.offset))
        << "the image's boot agent";
}

/* Busy answers of the management calls are waited out; a library that
 * cannot suspend the driver stops the run before any write; one that
 * cannot resume it is reported; a failed write still resumes it. */
TEST_F(RestoreInProcess, DriverAndManagementFaults) {
    struct Case {
        const char* what;
        json faults;
        int rc;
        const char* console;
        bool resumed;
    } cases[] = {
        {"busy", {{"busy_calls", 5}}, 0, "Update NVRAM complete!", true},
        {"suspend fails", {{"suspend_fail", true}}, 18, "", false},
        {"resume fails", {{"resume_fail", true}}, 0, "Failed to restart adapter", false},
        {"write fails", {{"nvram_write_fail_at", 0x1100}}, 18, "Failed to write NVRAM!", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> board = MarrinBoard(kBoardMac, 1);
        StartWith("Marrin", board, {{"faults", c.faults}});
        CapturedConsole().clear();
        EXPECT_EQ(Restore(MarrinBoard(kImageMac, 9)), c.rc) << CapturedConsole();
        EXPECT_NE(CapturedConsole().find(c.console), std::string::npos) << CapturedConsole();
        std::vector<std::string> calls = Calls();
        bool resumeCalled =
            std::find(calls.begin(), calls.end(), "KvapiResumeDriverEx") != calls.end();
        EXPECT_EQ(resumeCalled, c.rc == 0 || c.resumed) << "resumed on every path after a suspend";
        EXPECT_EQ(kvsim_driver_suspended(Handle()), !c.resumed && c.rc == 0);
        if (c.rc == 0) {
            EXPECT_EQ(DedicatedMac(), "021018AABBCC") << "the board's dedicated MAC";
        }
        if (c.rc != 0 && !c.resumed) {
            EXPECT_EQ(ReadFile("nv.bin"), board);
            EXPECT_EQ(std::count(calls.begin(), calls.end(), "W"), 0);
        }
    }
}

/* ---- hardware self-boot NVRAM ---------------------------------------------- */

namespace {

/* A hardware self-boot header in NVRAM byte order: image version in word
 * 1 (its chip revision fields zero, as the simulated model's), the
 * configuration in words 2-3, the MAC address in words 4-5. */
std::vector<uint8_t> HwSelfBoot(uint32_t version, uint32_t config, uint32_t macLow, uint32_t size) {
    hw_sb_base h = {{0x0055ABCD, 0x08000001 | version << 22, config, 0x89ABCDEF, 0x0000A7F1, macLow,
                     0x1B3D0000, 0x00000000}};
    hw_sb_setParity(&h);
    std::vector<uint8_t> nv(size, 0xFF);
    for (uint32_t w = 0; w < 8; w++)
        NvramPutBe32(nv.data() + 4 * w, h.w[w]);
    return nv;
}

} // namespace

TEST_F(RestoreInProcess, HardwareSelfBootKeepsTheControllersWordsUnlessTheWordsSayOtherwise) {
    struct Case {
        std::vector<std::string> words;
        uint32_t config, macLow;
    } cases[] = {
        {{}, 0x00123456, 0x00000001},
        {{"config"}, 0x00654321, 0x00000001},
        {{"config", "mac"}, 0x00654321, 0x00000099},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.words.size());
        StartWith("Kirrow", HwSelfBoot(1, 0x00123456, 0x00000001, 0x2000));
        /* an older image: restoring always forces */
        EXPECT_EQ(Restore(HwSelfBoot(1, 0x00654321, 0x00000099, 0x2000), c.words), 0)
            << CapturedConsole();
        std::vector<uint8_t> nv = ReadFile("nv.bin");
        EXPECT_EQ(NvramGetBe32(nv.data() + 8) & 0x01FFFFFF, c.config);
        EXPECT_EQ(NvramGetBe32(nv.data() + 20), c.macLow);
        hw_sb_base h;
        for (uint32_t w = 0; w < 8; w++)
            h.w[w] = NvramGetBe32(nv.data() + 4 * w);
        EXPECT_EQ(hw_sb_verifyContent_buff(reinterpret_cast<uint8_t*>(h.w), 32, 1, 1), 0)
            << "parities right";
    }
}

/* ---- the quit flag between writes ---------------------------------------- */

namespace {

int gQuitAtWrite = 0; /* the n-th write sets the quit flag, 0 never */
int gWrites = 0;

uint32_t QuitAtSuspend(uint32_t handle) {
    g_uFlags |= FLAG_QUIT;
    return KvapiSuspendDriverEx(handle);
}

uint32_t QuitAtWrite(uint32_t handle, uint32_t offset, uint32_t* words, uint32_t count,
                     const char* caller) {
    if (++gWrites == gQuitAtWrite)
        g_uFlags |= FLAG_QUIT;
    return KvapiWriteFirmware(handle, offset, words, count, caller);
}

} // namespace

/* Stopped before the first write: 12 and nothing written or marked. Stopped
 * after one: 12 with the update marked failed, so the quit step says so. */
TEST_F(RestoreInProcess, QuitFlagStopsAtTheNextWrite) {
    std::vector<uint8_t> board = MarrinBoard(kBoardMac, 1);
    StartWith("Marrin", board);
    record_.kv_suspend_drv_ex = QuitAtSuspend;
    EXPECT_EQ(Restore(MarrinBoard(kImageMac, 9), {"-nosigcheck"}), 12) << CapturedConsole();
    EXPECT_EQ(ReadFile("nv.bin"), board);
    EXPECT_EQ(Cur()->updated, 0u);
    EXPECT_EQ(Cur()->updateFailed, 0u);
    EXPECT_FALSE(kvsim_driver_suspended(Handle())) << "resumed";
    EXPECT_EQ(g_bnoSigCheck + g_bIdMatchFlag + g_bIdMatch1Flag, 0) << "the words serve one run";

    StartWith("Marrin", board);
    gWrites = 0;
    gQuitAtWrite = 3;
    record_.kv_write_fw = QuitAtWrite;
    EXPECT_EQ(Restore(MarrinBoard(kImageMac, 9)), 12) << CapturedConsole();
    EXPECT_EQ(gWrites, 3) << "no write after the flag";
    EXPECT_EQ(Cur()->updated, 1u);
    EXPECT_EQ(Cur()->updateFailed, 1u);
    EXPECT_EQ(CmdQuit(1, nullptr), 18);
    EXPECT_NE(CapturedConsole().find("NVRAM update failed!\r\n"), std::string::npos);
}
