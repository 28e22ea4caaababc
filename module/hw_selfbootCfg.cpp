/*
 * hw_selfbootCfg.cpp - "cfg" and "-w" on the hardware self-boot header and its
 * parity; leans on the header readers (hw_selfboot) and Utility.
 */
#include "ChipPredicates.h"
#include "NvmCfg.h"
#include "Qz7Module.h"
#include "Utility.h"
#include "selfboot.h"

/* ==== configuration of the hardware self-boot header ========================
 * "cfg" and "-w" change one setting of the eight header words, recompute the
 * parity that covers it and write back W0 to W5 (W6 and W7 stay as they are).
 */

namespace {

const uint32_t kHwCfgWords = 6;

void HwSetGroup0(hw_sb_base* h) {
    h->w[0] = (h->w[0] & 0x01FFFFFF) | (uint32_t)hw_sb_parity(0, h) << 25;
}

/* A refused write may have left part of the header: the controller is
 * marked failed, with the advice to restore it. */
int HwSaveHeader(hw_sb_base* h) {
    uint32_t offset = 0;
    if (hw_sb_save(&offset, h->w, kHwCfgWords) == RC_SUCCESS)
        return RC_SUCCESS;
    UtilUpdateFWFail();
    return RC_NVRAM_UPDATE;
}

void HwShow(const hw_sb_base& h) {
    util_print("obr/pxe: not supported for the device.\n");
    util_print("asf/smq: not supported for the device.\n");
    if (util_isLomarM())
        util_print("aspm: %d\n", (int)((h.w[1] >> 12) & 1));
    else
        util_print("aspm: not supported for the device.\n");
    util_print("wol: %d", (int)(h.w[1] & 1));
}

} // namespace

int hw_sb_setWol(uint32_t value) {
    hw_sb_base h;
    int rc = hw_sb_loadNvram(h.w, HW_SB_HEADER_WORDS);
    if (rc != RC_SUCCESS)
        return rc;
    h.w[1] = (h.w[1] & ~1u) | (value & 1u);
    hw_sb_setParity(&h);
    return HwSaveHeader(&h);
}

int hw_sb_nvmcfg(const NvmCfgRequest* request, int* changed) {
    *changed = 0;
    uint32_t option = request->option & 0xFFFF;
    if (option != NVMCFG_MAC && option != NVMCFG_WOL && option != NVMCFG_ASPM &&
        option != NVMCFG_SHOW) {
        util_print("Feature not supported.\n");
        return RC_NOT_SUPPORTED;
    }
    if (option == NVMCFG_ASPM && !util_isLomarM()) {
        util_print("Feature not supported for the device.\n");
        return RC_NOT_SUPPORTED;
    }
    hw_sb_base h;
    int rc = hw_sb_loadNvram(h.w, HW_SB_HEADER_WORDS);
    if (rc != RC_SUCCESS)
        return rc;
    const uint8_t* m = request->mac;
    switch (option) {
    case NVMCFG_SHOW:
        HwShow(h);
        return RC_SUCCESS;
    case NVMCFG_MAC:
        h.w[4] = (h.w[4] & 0xFFFF0000u) | (uint32_t)m[0] << 8 | m[1];
        h.w[5] = (uint32_t)m[2] << 24 | (uint32_t)m[3] << 16 | (uint32_t)m[4] << 8 | m[5];
        hw_sb_setParity(&h);
        break;
    case NVMCFG_WOL:
        h.w[1] = (h.w[1] & ~1u) | (request->value & 1u);
        HwSetGroup0(&h);
        break;
    default: /* NVMCFG_ASPM */
        h.w[1] = (h.w[1] & ~0x1000u) | (request->value & 1u) << 12;
        HwSetGroup0(&h);
        break;
    }
    *changed = 1;
    return HwSaveHeader(&h);
}
