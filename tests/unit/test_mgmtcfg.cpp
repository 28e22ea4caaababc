/*
 * Tests three pieces of the management configuration program: the hex conversion of hexcpy, the
 * way abend ends the process, and the early failures of ape_cfg_verify. The last two work on a
 * host-services record filled by hand and handed to an SObject. Its slots lead to functions here
 * that write to standard error, where a death test can see them, or into global strings, and these
 * must be cleared between checks.
 */
#include <gtest/gtest.h>

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "HostServices.h"
#include "Qz7Module.h"
#include "kvcfg.h"

TEST(MgmtCfgHexcpy, TurnsTextIntoBytes) {
    struct Case {
        const char* text;
        std::vector<uint8_t> bytes;
        // Characters of the text that were used, two for each byte and without the "*": "0010*"
        // gives 4 and repeats 0x10 to the end. A longer text stops at 12, when the six bytes are
        // full.
        uint32_t consumed;
    };
    const Case cases[] = {
        {"021018aabbCC", {0x02, 0x10, 0x18, 0xAA, 0xBB, 0xCC}, 12},
        {"0010*", {0x00, 0x10, 0x10, 0x10, 0x10, 0x10}, 4},
        {"001", {0x00, 0x01, 0x00, 0x00, 0x00, 0x00}, 3},
        {"1G2x", {0x01, 0x02, 0, 0, 0, 0}, 4}, /* a pair reads as its valid leading part */
        {"G1", {0, 0, 0, 0, 0, 0}, 2},
        {"*1", {0, 0, 0, 0, 0, 0}, 2}, /* "*" counts only after the first pair */
        {"0102030405060708", {1, 2, 3, 4, 5, 6}, 12},
        {"", {0, 0, 0, 0, 0, 0}, 0},
    };
    for (const Case& c : cases) {
        uint8_t bytes[6];
        // The filler shows that hexcpy zeroes the bytes the text does not reach.
        memset(bytes, 0xEE, sizeof(bytes));
        EXPECT_EQ(hexcpy(bytes, c.text, 6), c.consumed) << c.text;
        EXPECT_EQ(std::vector<uint8_t>(bytes, bytes + 6), c.bytes) << c.text;
    }
}

namespace {

/* A host-services record whose driver and diagnostic slots report on
 * standard error, so that a death test can see what abend released. */
uint32_t ReportResume(uint32_t handle) {
    fprintf(stderr, "resume %#x\n", handle);
    return 0;
}
uint32_t ReportUninit(uint32_t handle) {
    fprintf(stderr, "uninit %#x\n", handle);
    return 0;
}

// Two controllers with open diagnostic access, of which only the second is marked for a driver
// resume. The record points into this object, so the object must not be moved or copied and must
// outlive the SObject that uses it.
struct ReportingRecord {
    _QZ7_NVM_INTERFACE_ record = {};
    _NIC_INFO nics[2] = {};
    uint32_t count = 2, current = 0, flags = 0;
    ReportingRecord() {
        nics[0].adapter.handle = 0x100;
        nics[0].diagOpen = 1;
        nics[1].adapter.handle = 0x101;
        nics[1].diagOpen = 1;
        nics[1].resumeDriver = 1;
        record.nics = nics;
        record.m_global_vars.pNicCount = &count;
        record.m_global_vars.pCurSel = &current;
        record.m_global_vars.pFlags = &flags;
        record.kv_resume_drv_ex = ReportResume;
        record.kv_uninit_diag = ReportUninit;
    }
};

} // namespace

// EXPECT_EXIT runs its statement in a child process, so a `status` set in one does not reach the
// next. The patterns cover the whole of standard error: "^$" means that nothing was printed.
TEST(MgmtCfgAbendDeathTest, EndsWithTheCodeAndNamesTheStep) {
    EXPECT_EXIT(abend(0), ::testing::ExitedWithCode(0), "^$");
    EXPECT_EXIT(
        {
            status = "Writing APE_DATA";
            abend(7);
        },
        ::testing::ExitedWithCode(7), "^!KVAPI ERROR 7 Writing APE_DATA\n$");
    /* no step named: no message */
    EXPECT_EXIT(
        {
            status = "";
            abend(9);
        },
        ::testing::ExitedWithCode(9), "^$");
}

// 0x100 is resumed because its suspension was noted, 0x101 because of its resumeDriver mark. 0x102
// was noted and withdrawn, so it must not appear. For each controller the resume comes before the
// uninit, and the error message comes last.
TEST(MgmtCfgAbendDeathTest, ReleasesDriversAndDiagnosticAccessFirst) {
    EXPECT_EXIT(
        {
            ReportingRecord host;
            SObject scope(&host.record);
            kvcfgNoteSuspendedDriver(0x100, 1);
            kvcfgNoteSuspendedDriver(0x102, 1);
            kvcfgNoteSuspendedDriver(0x102, 0); /* resumed again by its command */
            status = "Writing management configuration data";
            abend(63);
        },
        ::testing::ExitedWithCode(63),
        "^resume 0x100\nuninit 0x100\nresume 0x101\nuninit 0x101\n"
        "!KVAPI ERROR 63 Writing management configuration data\n$");
}

namespace {

/* Console and NVRAM of one controller for the check of "crc". */
std::string gOutput, gDebug;
std::vector<uint8_t> gNvram;
uint32_t gReadStatus = 0;

void CaptureOutput(uint32_t, const char* format, ...) {
    char text[1024];
    va_list ap;
    va_start(ap, format);
    vsnprintf(text, sizeof(text), format, ap);
    va_end(ap);
    gOutput += text;
}

void CaptureDebug(const char* format, ...) {
    char text[1024];
    va_list ap;
    va_start(ap, format);
    vsnprintf(text, sizeof(text), format, ap);
    va_end(ap);
    gDebug += text;
}

uint32_t ReadNvram(uint32_t, uint32_t offset, uint32_t* words, uint32_t count, const char*) {
    if (gReadStatus != 0)
        return gReadStatus;
    // The offset counts bytes and `count` 32-bit words. The 4ull makes the sum 64 bits wide, so a
    // large request cannot wrap around and pass the test.
    if (offset + 4ull * count > gNvram.size())
        return 2;
    memcpy(words, gNvram.data() + offset, 4ull * count);
    return 0;
}

struct CheckHost {
    _QZ7_NVM_INTERFACE_ record = {};
    _NIC_INFO nic = {};
    uint32_t count = 1, current = 0, flags = 0;
    // Also resets the globals, so that output or a read error of an earlier test does not leak
    // into this one.
    explicit CheckHost(uint32_t handle) {
        nic.adapter.handle = handle;
        record.nics = &nic;
        record.m_global_vars.pNicCount = &count;
        record.m_global_vars.pCurSel = &current;
        record.m_global_vars.pFlags = &flags;
        record.Output = CaptureOutput;
        record.DebugPrint = CaptureDebug;
        record.kv_read_fw = ReadNvram;
        gOutput.clear();
        gDebug.clear();
        gReadStatus = 0;
        gNvram.assign(0x400, 0xFF);
    }
};

} // namespace

TEST(MgmtCfgCheck, FailuresBeforeTheWalkFreeTheirBuffer) {
    CheckHost host(0x999); /* no such controller: the OTP keys cannot be read */
    SObject scope(&host.record);
    // The range ends at 0x200, inside the 0x400 bytes of NVRAM, so the read succeeds and the
    // missing keys are what fails.
    EXPECT_EQ(ape_cfg_verify(nullptr, 0x100, 0x100), 1);
    EXPECT_EQ(gOutput, "Failed to read NVRAM!\r\n");
    EXPECT_NE(gDebug.find("KvapiGetMgmtOTPKeys() failed"), std::string::npos);

    gOutput.clear();
    gDebug.clear();
    gReadStatus = 7;
    // The debug text holds the read error alone, so the NVRAM is read before the keys are asked
    // for. The console line is the same for both failures.
    EXPECT_EQ(ape_cfg_verify(nullptr, 0x100, 0x100), 1);
    EXPECT_EQ(gOutput, "Failed to read NVRAM!\r\n");
    EXPECT_EQ(gDebug, "KvapiReadFirmware() failed 7\r\n");
}
