/* Update marks with the partner rule, the fast-boot reset, and the driver,
 * link and power-state checks. */
#include <errno.h>

#include "WolSender.h"
#include "devaccess_fixture.h"

using nlohmann::json;

namespace {

json At(const std::string& model, const std::string& mac, int bus, int function,
        const json& extra = json::object()) {
    json c = {{"model", model}, {"ifname", "tsim" + std::to_string(function)}, {"mac", mac}};
    c["pci"] = {{"bus", bus}, {"device", 0}, {"function", function}};
    // update() replaces whole top-level keys and does not merge nested objects. An extra that
    // holds "pci" therefore drops the bus, device and function set above, and has to bring along
    // what its test needs.
    c.update(extra);
    return c;
}

} // namespace

class UpdateState : public DevAccess {};

TEST_F(UpdateState, PartnersOfDrevanAndDualPortChips) {
    /* three Drevan functions on bus 1 and one elsewhere */
    Start({{"controllers",
            {At("Drevan", "02A7F1000001", 1, 0), At("Drevan", "02A7F1000002", 1, 1),
             At("Drevan", "02A7F1000003", 1, 2), At("Drevan", "02A7F1000004", 2, 0)}}});
    UtilUpdateFWPassed();
    // Controller 0 is the selected one, yet the mark also lands on functions 1 and 2 of bus 1. The
    // sum of 3 stands for one mark on each.
    EXPECT_EQ(V(nics_[0].updated + nics_[1].updated + nics_[2].updated), 3u);
    EXPECT_EQ(V(nics_[3].updated), 0u);
    CapturedConsole().clear();
    // Unlike success, a failure is marked on the selected controller alone; its partners on the
    // same bus stay at 0.
    UtilUpdateFWFail();
    EXPECT_EQ(V(nics_[0].updateFailed), 1u);
    EXPECT_EQ(V(nics_[1].updateFailed), 0u);
    EXPECT_EQ(CapturedConsole(), "Failed to write NVRAM!\r\nPlease use 'restorenvram' command "
                                 "to restore the original NVRAM content!\r\n");
    g_bNoResetFlag = 1;
    UtilUpdateNoReset();
    // The flag is a global, so it goes back to 0 before the later steps and tests run.
    g_bNoResetFlag = 0;
    EXPECT_EQ(V(nics_[2].noReset), 1u);
    EXPECT_EQ(V(nics_[3].noReset), 0u);
    // The state is set on a partner, not on the selected controller, to show that the reset
    // reaches the other functions of the board too.
    nics_[1].eepromInfoState = EEPROM_INFO_FILLED;
    UtilResetFWVersion();
    EXPECT_EQ(V(nics_[1].eepromInfoState), 0u);

    TearDown();
    SetUp();
    /* a dual-port Gorran: only the first partner; a lone port: itself */
    Start({{"controllers",
            {At("Gorran", "02A7F1000001", 1, 0), At("Gorran", "02A7F1000002", 1, 1),
             At("Gorran", "02A7F1000003", 2, 0)}}});
    // 99 is no valid index here, so the 1 checked below must have been written by the call.
    uint32_t other = 99;
    EXPECT_EQ(GetOtherPortIndexIfDualPort(&other), 1);
    EXPECT_EQ(other, 1u);
    UtilUpdateFWPassed();
    EXPECT_EQ(V(nics_[1].updated), 1u);
    // Controller 2 sits alone on bus 2. The lookup answers 0 for it, and the success mark falls
    // back to the controller itself.
    g_uCurSel = 2;
    EXPECT_EQ(GetOtherPortIndexIfDualPort(&other), 0);
    UtilUpdateFWPassed();
    EXPECT_EQ(V(nics_[2].updated), 1u);
}

TEST_F(UpdateState, CoprocessorBoardMarksNothing) {
    Start({{"controllers",
            {At("DrevanSec", "02A7F1000001", 1, 0,
                {{"pci", {{"bus", 1}, {"subsystem_id", 0x5101}}}})}}});
    Cur()->eepromInfoState = EEPROM_INFO_FILLED;
    Cur()->eepromInfo.raw[0x21C + 3] = 0x80;
    UtilUpdateFWPassed();
    EXPECT_EQ(V(Cur()->updated), 0u);
}

TEST_F(UpdateState, FastbootRegisterOnEveryFunction) {
    // The register starts at 1 on both functions, so a 0 read back proves that it was written.
    json regs = {{"registers", {{"0x6894", "0x1"}}}};
    Start({{"controllers",
            {At("Drevan", "02A7F1000001", 1, 0, regs), At("Drevan", "02A7F1000002", 1, 1, regs)}}});
    EXPECT_EQ(ResetFastbootRegForNic(nullptr), 0);
    EXPECT_EQ(Reg(0x6894), 0u);
    // Starts at 1 so that the 0 expected below can only come from the read.
    uint32_t v = 1;
    ASSERT_EQ(KvapiInitDiag(0x101), KV_OK); /* the partner's access was closed again */
    ASSERT_EQ(KvapiReadNicMem(0x101, KV_SPACE_REGISTERS, 0x6894, &v, "t"), KV_OK);
    EXPECT_EQ(v, 0u);
    EXPECT_EQ(V(nics_[1].diagOpen), 1u);
    record_.kv_write_nic_mem = nullptr; /* a failed write is not a failure */
    EXPECT_EQ(ResetFastbootReg(Adapter()), 0);
}

TEST_F(UpdateState, DriverAndPowerState) {
    struct Case {
        const char* what;
        json extra;
        int rc;
    } cases[] = {
        {"native driver, link down but D0",
         {{"link_up", false}, {"driver", {{"name", "nqd5"}, {"version", "1.0.0"}}}},
         0},
        {"link down in D3", {{"link_up", false}, {"power", "D3"}}, 41},
        {"maker's driver 3.58", {{"driver", {{"name", "qd5"}, {"version", "3.58"}}}}, 0},
        {"maker's driver 3.57.9", {{"driver", {{"name", "qd5"}, {"version", "3.57.9"}}}}, 40},
        {"another driver", {{"driver", {{"name", "other"}, {"version", "9.0.0"}}}}, 40},
    };
    // Link down alone is accepted with the native driver, while link down in D3 gives 41. Version
    // 3.57.9 is below the minimum 3.58.0 and gives 40, and so does 9.0.0 under another name, so a
    // high version does not make up for a foreign driver.
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        Start({{"controllers", {At("Drevan", "02A7F1000001", 1, 0, k.extra)}}});
        EXPECT_EQ(IsValidDriverUp(Adapter()), k.rc);
        if (k.rc == 40) {
            EXPECT_NE(CapturedConsole().find("Driver version 3.58.0 or greater must be loaded"),
                      std::string::npos);
        }
        // Each case needs its own simulated bench. The SetUp after it also leaves a live fixture
        // for the TearDown that gtest runs at the end.
        TearDown();
        SetUp();
    }
}

TEST_F(UpdateState, WakeOnLanOnAMissingInterfaceFails) {
    /* the host answers as for an interface it does not have; no socket is
     * opened and no host interface is touched */
    struct NoSuchInterface : Qz7WolSender {
        std::vector<std::string> names;
        int Send(const char* ifName, uint32_t) override {
            names.push_back(ifName);
            return ENODEV;
        }
    } host;
    Start(One("Drevan"));
    Qz7SetWolSender(&host);
    EXPECT_EQ(util_EthtoolSetWOL("tsim0", 1), 99);
    // The sender is held by pointer and host is a local object, so it must be unhooked before the
    // test returns. ENODEV from the sender came back as the general code 99.
    Qz7SetWolSender(nullptr);
    EXPECT_EQ(host.names, std::vector<std::string>{"tsim0"}); /* no retry under another name */
}

TEST_F(UpdateState, OtherPortsMustBeUp) {
    Start({{"controllers",
            {At("Drevan", "02A7F1000001", 1, 0),
             At("Drevan", "02A7F1000002", 1, 1,
                {{"link_up", false}, {"link_status", 20}, {"power", "D3"}})}}});
    EXPECT_EQ(util_check_if_all_ports_are_up(), 41);
    g_uCurSel = 1; /* the current controller itself is not examined */
    EXPECT_EQ(util_check_if_all_ports_are_up(), 0);
    TearDown();
    SetUp();
    // Here the partner is not described as down or in D3; only its link status is set to 7. The
    // answer is 99 instead of 41, which keeps the two kinds of failure apart.
    Start({{"controllers",
            {At("Drevan", "02A7F1000001", 1, 0),
             At("Drevan", "02A7F1000002", 1, 1, {{"link_status", 7}})}}});
    EXPECT_EQ(util_check_if_all_ports_are_up(), 99);
}

TEST_F(UpdateState, NvramUseOfTheOtpFamilies) {
    struct Case {
        const char* model;
        uint32_t strap;
        int use;
    } cases[] = {{"Halvane", 0, 0}, {"Halvane", 24, 1}, {"Selwyn", 0, 0}, {"Drevan", 0, 1}};
    // Strap 0 turns NVRAM off for Halvane and Selwyn but not for Drevan, so the strap counts only
    // for certain families. Strap 24 turns it on again for Halvane.
    for (const Case& k : cases) {
        SCOPED_TRACE(std::string(k.model) + " " + std::to_string(k.strap));
        Start(One(k.model, 0x20000, {{"flash", {{"strap", k.strap}}}}));
        EXPECT_EQ(NicUseNVRAM(Cur()), k.use);
        TearDown();
        SetUp();
    }
    /* SetSelectedNIC works it out for the new controller */
    Start({{"controllers",
            {At("Drevan", "02A7F1000001", 1, 0),
             At("Halvane", "02A7F1000002", 2, 0, {{"flash", {{"strap", 0}}}})}}});
    nics_[1].diagOpen = 0;
    // Besides working out NVRAM use, the switch closes the diagnostic access of the controller it
    // leaves, which the last check looks at.
    EXPECT_EQ(SetSelectedNIC(1), 0);
    EXPECT_EQ(V(nics_[1].useNVRAM), 0);
    EXPECT_EQ(V(nics_[0].diagOpen), 0u);
}
