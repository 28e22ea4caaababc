/*
 * Utility.cpp - current controller, the accessors over the host-services
 * record, and the small helpers every module unit uses.
 */
#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "HostGlobals.h"
#include "Qz7Module.h"
#include "Utility.h"

_QZ7_NVM_INTERFACE_* gpNvm = nullptr;
uint8_t g_bNoResetFlag = 0;
const char caller_id_string[] = "{5D3A97C1-0B6E-4F28-A1D4-7C90E2B54F13}";
static_assert(sizeof(caller_id_string) == 39, "caller identification is 38 characters");

uint32_t util_nicCount() {
    if (gpNvm == nullptr || gpNvm->m_global_vars.pNicCount == nullptr)
        return 0;
    return *gpNvm->m_global_vars.pNicCount;
}

uint32_t util_curSel() {
    if (gpNvm == nullptr || gpNvm->m_global_vars.pCurSel == nullptr)
        return 0;
    return *gpNvm->m_global_vars.pCurSel;
}

_NIC_INFO* util_nicAt(uint32_t index) {
    if (gpNvm == nullptr || gpNvm->nics == nullptr || index >= util_nicCount())
        return nullptr;
    return &gpNvm->nics[index];
}

_NIC_INFO* util_curNic() {
    return util_nicAt(util_curSel());
}

uint32_t util_flags() {
    if (gpNvm == nullptr || gpNvm->m_global_vars.pFlags == nullptr)
        return 0;
    return *gpNvm->m_global_vars.pFlags;
}

bool util_quitRequested() {
    return (util_flags() & FLAG_QUIT) != 0;
}

bool util_cmdLineMode() {
    return (util_flags() & FLAG_CMDLINE) != 0;
}

uint32_t util_nvmRead(uint32_t offset, uint32_t* words, uint32_t count) {
    _NIC_INFO* nic = util_curNic();
    if (nic == nullptr || gpNvm->kv_read_fw == nullptr)
        return KV_NO_SERVICES;
    return gpNvm->kv_read_fw(nic->adapter.handle, offset, words, count, caller_id_string);
}

uint32_t util_nvmWrite(uint32_t offset, uint32_t* words, uint32_t count) {
    _NIC_INFO* nic = util_curNic();
    if (nic == nullptr || gpNvm->kv_write_fw == nullptr)
        return KV_NO_SERVICES;
    return gpNvm->kv_write_fw(nic->adapter.handle, offset, words, count, caller_id_string);
}

uint32_t util_regRead(uint32_t space, uint32_t offset, uint32_t* value) {
    _NIC_INFO* nic = util_curNic();
    if (nic == nullptr || gpNvm->kv_read_nic_mem == nullptr)
        return KV_NO_SERVICES;
    return gpNvm->kv_read_nic_mem(nic->adapter.handle, space, offset, value, caller_id_string);
}

uint32_t util_regWrite(uint32_t space, uint32_t offset, uint32_t value) {
    _NIC_INFO* nic = util_curNic();
    if (nic == nullptr || gpNvm->kv_write_nic_mem == nullptr)
        return KV_NO_SERVICES;
    return gpNvm->kv_write_nic_mem(nic->adapter.handle, space, offset, value, caller_id_string);
}

void util_print(const char* format, ...) {
    char text[4096];
    va_list ap;
    va_start(ap, format);
    vsnprintf(text, sizeof(text), format, ap);
    va_end(ap);
    if (gpNvm != nullptr && gpNvm->Output != nullptr)
        gpNvm->Output(0, "%s", text);
    else
        DebugPrint("%s", text);
}

void util_debug(const char* format, ...) {
    char text[1024];
    va_list ap;
    va_start(ap, format);
    vsnprintf(text, sizeof(text), format, ap);
    va_end(ap);
    if (gpNvm != nullptr && gpNvm->DebugPrint != nullptr)
        gpNvm->DebugPrint("%s", text);
    else
        DebugPrint("%s", text);
}

/* Which controllers keep their data in NVRAM. Only the OTP families can run
 * without it; their strap decoding belongs to the flash-part layer. */
uint8_t NicUseNVRAM(_NIC_INFO* nic) {
    (void)nic;
    return 1;
}

int SetSelectedNIC(uint32_t index) {
    _NIC_INFO* old = util_curNic();
    if (old != nullptr && index == util_curSel() && old->diagOpen == 1)
        return RC_SUCCESS;
    if (old != nullptr && old->diagOpen == 1) {
        if (gpNvm->kv_uninit_diag != nullptr && gpNvm->kv_uninit_diag(old->adapter.handle) == KV_OK)
            old->diagOpen = 0;
        else
            util_debug("SetSelectedNIC: closing diagnostics of %u failed\n", util_curSel());
    }
    if (gpNvm == nullptr || gpNvm->m_global_vars.pCurSel == nullptr)
        return RC_LOCK_ADAPTER;
    *gpNvm->m_global_vars.pCurSel = index;
    _NIC_INFO* nic = util_curNic();
    if (nic == nullptr || gpNvm->kv_init_diag == nullptr ||
        gpNvm->kv_init_diag(nic->adapter.handle) != KV_OK) {
        util_debug("SetSelectedNIC: opening diagnostics of %u failed\n", index);
        return RC_LOCK_ADAPTER;
    }
    nic->diagOpen = 1;
    nic->useNVRAM = NicUseNVRAM(nic);
    return RC_SUCCESS;
}

int IsValidRange(const char* text, int low, int high) {
    if (text == nullptr)
        return 0;
    size_t len = strlen(text);
    if (len > 32)
        return 0;
    for (size_t i = 0; i < len; i++) {
        if (text[i] < '0' || text[i] > '9') {
            util_print("%s is not a valid integer parameter!\r\n", text);
            return 0;
        }
    }
    /* up to 32 digits: refuse what does not fit rather than wrap */
    errno = 0;
    long long v = len == 0 ? 0 : strtoll(text, nullptr, 10);
    if (errno == ERANGE || v > INT32_MAX) {
        util_print("%s is not a valid integer parameter!\r\n", text);
        return 0;
    }
    if (v < low || v > high) {
        util_print("%d is out of valid range (%d - %d).\r\n", static_cast<int>(v), low, high);
        return 0;
    }
    return 1;
}
