/*
 * devaccess_fixture.h - a simulated bench with the module's call context:
 * the controller array, the host globals, a host-services record whose
 * console slot is captured, its SObject scope, and a fake clock.
 */
#ifndef DEVACCESS_FIXTURE_H
#define DEVACCESS_FIXTURE_H

#include <stdarg.h>
#include <stdio.h>

#include <memory>
#include <string>
#include <vector>

#include "Clock.h"
#include "HostGlobals.h"
#include "HostServices.h"
#include "Qz7Module.h"
#include "Utility.h"
#include "fixtures/VirtualClock.h"
#include "test_kvsim_fixture.h"

using FakeClock = VirtualClock;

/* Console text printed through the record's Output slot. */
inline std::string& CapturedConsole() {
    static std::string text;
    return text;
}

inline void CaptureOutput(uint32_t, const char* format, ...) {
    char buf[8192];
    va_list ap;
    va_start(ap, format);
    vsnprintf(buf, sizeof(buf), format, ap);
    va_end(ap);
    CapturedConsole() += buf;
}

inline void QuietDebug(const char*, ...) {}

/* A field of a packed record by value (gtest binds references otherwise). */
template <typename T> T V(T value) {
    return value;
}

class DevAccess : public KvsimBench {
  protected:
    void SetUp() override {
        KvsimBench::SetUp();
        Qz7SetClock(&clock_);
        CapturedConsole().clear();
    }

    void TearDown() override {
        scope_.reset();
        Qz7SetClock(nullptr);
        g_TlvnNics = nullptr;
        g_nTlvnNics = 0;
        g_uCurSel = 0;
        g_uFlags = 0;
        KvsimBench::TearDown();
    }

    /* Opens the bench, lists every controller and enters a module call
     * with controller `current` selected. */
    void Start(const nlohmann::json& bench, uint32_t current = 0) {
        Open(bench);
        uint32_t n = 0;
        ASSERT_EQ(KvapiGetNumPhyNicEx(&n), KV_OK);
        nics_.assign(n, _NIC_INFO{});
        for (uint32_t i = 0; i < n; i++) {
            _NIC_INFO& nic = nics_[i];
            nic.adapter.version = KV_ADAPTER_INFO_VERSION;
            ASSERT_EQ(KvapiGetPhyNic(0x100 + i, &nic.adapter), KV_OK);
            nic.family.version = KV_FAMILY_INFO_VERSION;
            uint32_t st = KvapiGetTLVNNicInfoEx(0x100 + i, &nic.family);
            ASSERT_TRUE(st == KV_OK || st == KV_ERR_PARTIAL_INFO);
            nic.diagOpen = 1;
        }
        g_TlvnNics = nics_.data();
        g_nTlvnNics = n;
        g_uCurSel = current;
        g_uFlags = FLAG_CMDLINE;
        qz7_nvm_interface(&record_);
        record_.Output = CaptureOutput;
        record_.DebugPrint = QuietDebug;
        scope_.reset(new SObject(&record_));
        Cur()->useNVRAM = NicUseNVRAM(Cur());
    }

    /* A one-controller bench of a model with an NVRAM of the given size. */
    static nlohmann::json One(const std::string& model, uint32_t nvramSize = 0x20000,
                              const nlohmann::json& extra = nlohmann::json::object()) {
        nlohmann::json c = Controller(model, "02A7F1000001");
        c["nvram"] = {{"size", nvramSize}};
        c.update(extra);
        return {{"controllers", {c}}};
    }

    /* Runs a command handler on the words (word 0 the command) with a fresh
     * console capture. */
    int Run(int (*cmd)(int, char**), std::vector<std::string> words) {
        std::vector<char*> argv;
        for (std::string& w : words)
            argv.push_back(&w[0]);
        CapturedConsole().clear();
        return cmd(int(argv.size()), argv.data());
    }

    _NIC_INFO* Cur() { return &nics_[g_uCurSel]; }
    _KV_ADAPTER_INFO_EX* Adapter() { return &Cur()->adapter; }
    uint32_t Handle() { return Cur()->adapter.handle; }

    std::vector<uint8_t> Nvram(uint32_t offset, uint32_t bytes) {
        std::vector<uint8_t> v(bytes);
        EXPECT_EQ(KvapiReadFirmware(Handle(), offset, reinterpret_cast<uint32_t*>(v.data()),
                                    bytes / 4, "t"),
                  KV_OK);
        return v;
    }
    void PutNvram(uint32_t offset, const std::vector<uint8_t>& bytes) {
        std::vector<uint8_t> v(bytes);
        ASSERT_EQ(KvapiWriteFirmware(Handle(), offset, reinterpret_cast<uint32_t*>(v.data()),
                                     uint32_t(v.size() / 4), "t"),
                  KV_OK);
    }
    uint32_t Reg(uint32_t offset) {
        uint32_t v = 0;
        EXPECT_EQ(KvapiReadNicMem(Handle(), KV_SPACE_REGISTERS, offset, &v, "t"), KV_OK);
        return v;
    }

    FakeClock clock_;
    std::vector<_NIC_INFO> nics_;
    _QZ7_NVM_INTERFACE_ record_{};
    std::unique_ptr<SObject> scope_;
};

#endif /* DEVACCESS_FIXTURE_H */
