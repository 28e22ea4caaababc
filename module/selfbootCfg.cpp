/*
 * selfbootCfg.cpp - "cfg" and "-w" on a software self-boot image: MAC address, WoL bit;
 * leans on the image readers (selfboot) and Utility.
 */
#include "ChipPredicates.h"
#include "NvmCfg.h"
#include "Qz7Module.h"
#include "Utility.h"
#include "selfboot.h"

/* ==== configuration of the software self-boot image =========================
 * "cfg" and "-w" read the header, its extension word and one word more,
 * change the MAC address or the Wake-on-LAN bit, rebalance the header
 * checksum (format 1) and write the same words back. On revision 6 the
 * controller's PCI function 1-3 has words of its own.
 */

namespace {

const uint32_t kSbShowWords = 21;

/* Words read and written for a revision: header, extension word, one more;
 * a revision outside 2-7 counts as revision 0. */
uint32_t SbCfgWords(uint32_t revision) {
    uint32_t header = revision >= 2 && revision <= 7 ? sb_headerBytes(revision) : 16;
    return header / 4 + 2;
}

/* The controller's PCI function on the chips whose image has per-function
 * words, else 0. */
uint32_t SbFunction() {
    _NIC_INFO* nic = util_curNic();
    if (nic == nullptr || !(util_isWendrel() || util_isDrevan() || util_isOmbr()))
        return 0;
    return nic->family.portIndex;
}

bool SbOwnWords(uint32_t revision, uint32_t function) {
    return revision == 6 && function >= 1 && function <= 3;
}

uint32_t SbWolWord(uint32_t revision, uint32_t function) {
    return SbOwnWords(revision, function) ? 7 + function : 3;
}

/* Loads the configuration words of the image: 0 with *count and *revision. */
int SbLoadCfg(uint32_t* words, uint32_t* count, uint32_t* revision) {
    int rc = sb_loadNvram(words, 5, nullptr);
    if (rc != RC_SUCCESS)
        return rc;
    *revision = sb_revision(words[0]);
    *count = SbCfgWords(*revision);
    return sb_loadNvram(words, *count, nullptr);
}

/* Format 1 keeps the bytes of the header and extension word summing to 0. */
void SbRebalance(uint32_t* words, uint32_t revision) {
    if (sb_format(words[0]) == 0)
        return;
    uint32_t ext = SbCfgWords(revision) - 2;
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(words);
    uint8_t sum = sb_chksum(bytes, 4 * (ext + 1));
    if (revision == 2 && util_isAx() && util_isWQ_H6_38_Only())
        sum = static_cast<uint8_t>(sum - sb_chksum(bytes + 16, 4));
    uint32_t checksum = static_cast<uint8_t>((words[ext] >> 24) - sum);
    words[ext] = (words[ext] & 0x00FFFFFFu) | checksum << 24;
}

/* A refused write may have left part of the header: the controller is
 * marked failed, with the advice to restore it. */
int SbSaveCfg(uint32_t* words, uint32_t count, uint32_t revision) {
    SbRebalance(words, revision);
    uint32_t offset = 0;
    if (sb_save(&offset, words, count) == RC_SUCCESS)
        return RC_SUCCESS;
    UtilUpdateFWFail();
    return RC_NVRAM_UPDATE;
}

} // namespace

int sb_setWol(uint32_t value) {
    uint32_t w[kSbShowWords] = {};
    uint32_t count = 0, revision = 0;
    int rc = SbLoadCfg(w, &count, &revision);
    if (rc != RC_SUCCESS)
        return rc;
    uint32_t at = SbWolWord(revision, SbFunction());
    w[at] = (w[at] & ~1u) | (value & 1u);
    return SbSaveCfg(w, count, revision);
}

int sb_nvmcfg(const NvmCfgRequest* request, int* changed) {
    *changed = 0;
    uint32_t option = request->option & 0xFFFF;
    uint32_t w[kSbShowWords] = {};
    int rc = RC_SUCCESS;
    if (option == NVMCFG_WOL) {
        rc = sb_setWol(request->value);
        *changed = rc == RC_SUCCESS;
        return rc;
    }
    if (option == NVMCFG_SHOW) {
        if ((rc = sb_loadNvram(w, kSbShowWords, nullptr)) != RC_SUCCESS)
            return rc;
        util_print("obr/pxe: not supported for the device.\n");
        util_print("asf/smq: not supported for the device.\n");
        util_print("aspm: not supported for the device.\n");
        util_print("wol: %d\r\n", (int)(w[SbWolWord(sb_revision(w[0]), SbFunction())] & 1));
        return RC_SUCCESS;
    }
    if (option != NVMCFG_MAC) {
        util_print("Feature not supported.\n");
        return RC_NOT_SUPPORTED;
    }
    uint32_t count = 0, revision = 0;
    if ((rc = SbLoadCfg(w, &count, &revision)) != RC_SUCCESS)
        return rc;
    const uint8_t* m = request->mac;
    uint32_t high = (uint32_t)m[0] << 8 | m[1];
    uint32_t low = (uint32_t)m[2] << 24 | (uint32_t)m[3] << 16 | (uint32_t)m[4] << 8 | m[5];
    uint32_t f = SbFunction();
    if (SbOwnWords(revision, f)) {
        w[7 + f] = (w[7 + f] & 0xFFFFu) | high << 16;
        w[13 + f] = low;
    } else {
        w[0] = (w[0] & 0xFFFF0000u) | high;
        w[1] = low;
    }
    rc = SbSaveCfg(w, count, revision);
    *changed = rc == RC_SUCCESS;
    return rc;
}
