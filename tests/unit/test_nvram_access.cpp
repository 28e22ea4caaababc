/* NVRAM arbitration, the write-protection probe and the write enable,
 * against the simulated controller's line-level serial flash. */
#include "NvramAccess.h"
#include "devaccess_fixture.h"

using nlohmann::json;

// Checks the arbitration lock, the write-protection probe and the write enable by running them on
// a simulated adapter, then reading back registers and the recorded status writes. FlashBench
// joins a flash part and an arbitration setting into one device description, which Start brings up
// before Adapter, Handle or Reg are used. Where a test needs a second device, it calls TearDown
// and SetUp by hand so that nothing carries over from the first.
class NvramAccess : public DevAccess {
  protected:
    static json FlashBench(const json& flash, const json& arbitration = json::object()) {
        return One("Drevan", 0x20000, {{"flash", flash}, {"arbitration", arbitration}});
    }
};

TEST_F(NvramAccess, LockIsGrantedAtOnceOrTimesOutAndWithdrawsTheRequest) {
    Start(FlashBench(json::object()));
    EXPECT_EQ(LockNVRAM(Adapter()), 0);
    EXPECT_NE(Reg(0x7020) & 0x200, 0u);
    UnlockNVRAM(Adapter());
    // 0x2200 joins the request bit 0x2000 and the grant bit 0x200, so the unlock has to drop both.
    EXPECT_EQ(Reg(0x7020) & 0x2200, 0u);

    TearDown();
    SetUp();
    Start(FlashBench(json::object(), {{"grant", false}}));
    uint64_t before = clock_.NowSeconds();
    EXPECT_EQ(LockNVRAM(Adapter()), 104);
    uint64_t waited = clock_.NowSeconds() - before;
    EXPECT_GE(waited, 3u);
    EXPECT_LE(waited, 5u);
    /* the request does not stay standing after the timeout */
    EXPECT_EQ(Reg(0x7020) & 0x2000, 0u);
}

TEST_F(NvramAccess, LockFailuresAndTheRequestLeftBehind) {
    Start(FlashBench(json::object(), {{"grant", false}}));
    /* the request went out but the grant cannot be read: withdrawn */
    record_.kv_read_nic_mem = nullptr;
    EXPECT_EQ(LockNVRAM(Adapter()), 101);
    EXPECT_EQ(Reg(0x7020) & 0x2000, 0u);
    // The read callback goes first, so the earlier attempt could still send and withdraw its
    // request. With both callbacks gone the result is 103 instead of 101: the failed request is
    // reported before any grant is read.
    record_.kv_write_nic_mem = nullptr;
    EXPECT_EQ(LockNVRAM(Adapter()), 103);
}

TEST_F(NvramAccess, BitBangModeSwitchRestoresTheInterface) {
    Start(FlashBench(json::object()));
    uint32_t config = Reg(0x7014);
    ASSERT_EQ(LockNVRAM(Adapter()), 0);
    EXPECT_EQ(ConfigureBitBangMode(Adapter()), 0);
    EXPECT_EQ(Reg(0x7014), config | 0x8);
    EXPECT_EQ(Reg(0x7024), 0xBu);
    /* the part answers its status over the lines */
    ChipSelect(Adapter());
    // 0x05 is the serial flash command for reading the status register. Command and answer must
    // lie within one chip select, or the part would not link them.
    FlashWriteByte(Adapter(), 0x05);
    EXPECT_EQ(FlashReadByte(Adapter()), 0x00);
    ClearChipSelect(Adapter());
    EXPECT_EQ(ConfigureBufferMode(Adapter()), 0);
    UnlockNVRAM(Adapter());
    EXPECT_EQ(Reg(0x7014), config & ~0x8u);
    EXPECT_EQ(Reg(0x7024), 0x8u);
}

struct ProbeCase {
    const char* what;
    json flash;
    // Value of the flag before the call. It matters for the older part, where an open result
    // leaves the flag alone.
    bool callerFlag;
    bool locked;
    // Exact sequence of status writes: set bit 7, clear it, put the first status back. It is empty
    // where reading the status already decides the case.
    std::vector<uint8_t> statusWrites;
};

TEST_F(NvramAccess, WriteProtectionProbeLeavesTheStatusRegisterAsFound) {
    const ProbeCase cases[] = {
        {"unprotected spi part",
         {{"strap", 8}, {"status", 0x00}},
         false,
         false,
         {0x80, 0x00, 0x00}},
        {"spi part with bit 7 set",
         {{"strap", 8}, {"status", 0x80}},
         false,
         false,
         {0x80, 0x00, 0x80}},
        {"block protection", {{"strap", 8}, {"status", 0x0C}}, false, true, {}},
        {"status register locked down", {{"strap", 8}, {"status_locked", true}}, false, true, {}},
        {"WP# low with bit 7 set",
         {{"strap", 8}, {"status", 0x80}, {"wp", "low"}},
         false,
         true,
         {}},
        {"older part protected",
         {{"strap", 25}, {"type", "dataflash"}, {"status", 0x02}},
         false,
         true,
         {}},
        {"older part open keeps the caller's flag",
         {{"strap", 25}, {"type", "dataflash"}, {"status", 0x00}},
         true,
         true,
         {}},
    };
    for (const ProbeCase& k : cases) {
        SCOPED_TRACE(k.what);
        Start(FlashBench(k.flash));
        int before = kvsim_flash_status(Handle());
        bool locked = k.callerFlag;
        EXPECT_EQ(CheckSystemLockDownState(Adapter(), &locked), 0);
        EXPECT_EQ(locked, k.locked);
        EXPECT_EQ(kvsim_flash_status(Handle()), before);
        EXPECT_EQ(kvsim_flash_status_writes(Handle()), k.statusWrites);
        /* buffered mode and the lock are given back */
        EXPECT_EQ(Reg(0x7014) & 0x8, 0u);
        EXPECT_EQ(Reg(0x7020) & 0x2200, 0u);
        // An ordinary read after the probe shows that normal flash access works again.
        uint32_t w = 0;
        EXPECT_EQ(util_nvmRead(0, &w, 1), KV_OK);
        TearDown();
        SetUp();
    }
}

TEST_F(NvramAccess, ProbeThatLocksThePartTriesToPutTheStatusBack) {
    /* with WP# asserted, setting bit 7 locks the status register: the probe
     * reports protection and writes the first status back once more */
    Start(FlashBench({{"strap", 8}, {"status", 0x00}, {"wp", "low"}}));
    bool locked = false;
    EXPECT_EQ(CheckSystemLockDownState(Adapter(), &locked), 0);
    EXPECT_TRUE(locked);
    std::vector<uint8_t> writes = kvsim_flash_status_writes(Handle());
    // Stops the test here, because front() on an empty vector is undefined.
    ASSERT_FALSE(writes.empty());
    EXPECT_EQ(writes.front(), 0x80);
}

TEST_F(NvramAccess, ProbeOnTimeoutEntersNoBitBangMode) {
    Start(FlashBench({{"strap", 8}}, {{"grant", false}}));
    // On a timeout the flag has to keep this value, since nothing was learned about the part.
    bool locked = false;
    EXPECT_EQ(CheckSystemLockDownState(Adapter(), &locked), 104);
    EXPECT_FALSE(locked);
    EXPECT_EQ(Reg(0x7014) & 0x8, 0u);
    EXPECT_TRUE(kvsim_flash_status_writes(Handle()).empty());
    EXPECT_EQ(CheckSystemLockDownStateForMarrow(Adapter(), &locked), 104);
}

TEST_F(NvramAccess, MarrowProbeReadsTheBlockProtectBits) {
    Start(FlashBench({{"strap", 8}, {"status", 0x1C}}));
    bool locked = false;
    EXPECT_EQ(CheckSystemLockDownStateForMarrow(Adapter(), &locked), 0);
    EXPECT_TRUE(locked);
    // 0x1C has bits 2 to 4 set, 0x80 none of them. The flag is still true from the first call, so
    // this probe has to write false itself.
    kvsim_set_flash_status(Handle(), 0x80);
    EXPECT_EQ(CheckSystemLockDownStateForMarrow(Adapter(), &locked), 0);
    EXPECT_FALSE(locked);
    EXPECT_TRUE(kvsim_flash_status_writes(Handle()).empty());
}

TEST_F(NvramAccess, WriteEnableSetsAndRestoresRegister6808) {
    Start(One("Drevan", 0x20000, {{"registers", {{"0x6808", "0x00000001"}}}}));
    uint32_t saved = 0;
    EnableNVRAMWrite(Adapter(), &saved);
    EXPECT_EQ(saved, 1u);
    // The enable adds 0x9000 to the old value 1. The whole old word is saved, so the restore does
    // not have to know which bits were added.
    EXPECT_EQ(Reg(0x6808), 0x9001u);
    RestoreNVRAMState(Adapter(), saved);
    EXPECT_EQ(Reg(0x6808), 1u);
}

TEST_F(NvramAccess, TimerCountsWholeSeconds) {
    Start(One("Drevan"));
    int deadline = 0;
    SetTimer(2, &deadline);
    EXPECT_EQ(CheckTimer(deadline), 0);
    // Sleeps one second longer than the timer, so the result does not hang on how the boundary
    // second is counted.
    clock_.SleepMs(3000);
    EXPECT_EQ(CheckTimer(deadline), 1);
}
