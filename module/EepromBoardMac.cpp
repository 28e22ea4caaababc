/*
 * EepromBoardMac.cpp - the MAC addresses an image written over a board keeps, and the VPD
 * checksum over the whole area; leans on the self-boot, OTP and VPD readers.
 */
#include <string.h>

#include "BootCode.h"
#include "ChipPredicates.h"
#include "OtpImage.h"
#include "Qz7Module.h"
#include "Utility.h"
#include "Vpd.h"

/* ==== Board MAC keeping ====================================================
 * An image written over a controller keeps the MAC addresses the board
 * carries today. The controller's addresses count only when the region
 * that holds them is sound; otherwise the image keeps its own.
 */

namespace {

const uint32_t kMac0 = 126, kMac1 = 206, kMac2 = 522, kMac3 = 602;
const uint32_t kManufIIOffset = 512;

void PrintMac(const char* lead, const uint8_t* mac) {
    util_print("%sRestoring original MAC address %02X%02X%02X%02X%02X%02X\n", lead, mac[0], mac[1],
               mac[2], mac[3], mac[4], mac[5]);
}

void SealBlock(uint8_t* block) {
    NvramPutLe32(block + NVRAM_MANUF_CRC_SPAN,
                 ~Q5ComputeCrc32(block, NVRAM_MANUF_CRC_SPAN, 0xFFFFFFFFu));
}

bool BlockSound(const uint8_t* block) {
    return Q5ComputeCrc32(block, NVRAM_MANUF_SIZE, 0xFFFFFFFFu) == 0xDEBB20E3u;
}

/* 0 read, 4 failed (after its message). */
int ReadBlock(uint32_t offset, uint8_t* block) {
    if (util_nvmRead(offset, reinterpret_cast<uint32_t*>(block), NVRAM_MANUF_SIZE / 4) == KV_OK)
        return RC_SUCCESS;
    util_debug("util_RestoreMacAddr: reading the manufacturing block at 0x%X failed\n", offset);
    util_print("Failed to read MAC address!\n");
    return RC_NVRAM_READ;
}

int RestoreLegacy(uint8_t* image) {
    if (util_isLegacyBootCode() == 0) {
        util_debug("util_RestoreMacAddr: NVRAM holds no legacy boot code\n");
        return RC_SUCCESS;
    }
    uint8_t block[NVRAM_MANUF_SIZE];
    int rc = ReadBlock(NVRAM_MANUF_OFFSET, block);
    if (rc != RC_SUCCESS)
        return rc;
    if (!BlockSound(block)) {
        util_debug("util_RestoreMacAddr: manufacturing block CRC is wrong\n");
        return RC_SUCCESS;
    }
    const uint8_t* nv = block - NVRAM_MANUF_OFFSET; /* index by NVRAM offset */
    memcpy(image + kMac0, nv + kMac0, 6);
    PrintMac("\n", image + kMac0);
    if (util_isDualPorts()) {
        memcpy(image + kMac1, nv + kMac1, 6);
        PrintMac("", image + kMac1);
    }
    if (util_isDrevan()) {
        uint8_t block2[NVRAM_MANUF_SIZE];
        rc = ReadBlock(kManufIIOffset, block2);
        if (rc != RC_SUCCESS)
            return rc;
        if (!BlockSound(block2)) {
            util_debug("util_RestoreMacAddr: second manufacturing block CRC is wrong\n");
            SealBlock(image + NVRAM_MANUF_OFFSET);
            return RC_SUCCESS;
        }
        const uint8_t* nv2 = block2 - kManufIIOffset;
        memcpy(image + kMac1, nv + kMac1, 6);
        PrintMac("", image + kMac1);
        memcpy(image + kMac2, nv2 + kMac2, 6);
        PrintMac("", image + kMac2);
        memcpy(image + kMac3, nv2 + kMac3, 6);
        PrintMac("", image + kMac3);
        SealBlock(image + kManufIIOffset);
    }
    SealBlock(image + NVRAM_MANUF_OFFSET);
    return RC_SUCCESS;
}

int RestoreHwSelfBoot(uint32_t* image) {
    hw_sb_base nv;
    int rc = hw_sb_loadNvram(nv.w, HW_SB_HEADER_WORDS);
    if (rc != RC_SUCCESS)
        return rc;
    bool sound = (nv.w[0] & 0xFFFF) == HW_SB_MAGIC && (nv.w[0] >> 25) == hw_sb_parity(0, &nv) &&
                 (nv.w[2] >> 25) == hw_sb_parity(1, &nv) &&
                 ((nv.w[4] >> 16) & 0x3FFF) == hw_sb_parity(2, &nv);
    if (!sound) {
        util_debug("util_RestoreMacAddr: hardware self-boot header not usable\n");
        return RC_SUCCESS;
    }
    image[5] = nv.w[5];
    image[4] = (image[4] & 0xFFFF0000u) | (nv.w[4] & 0xFFFF);
    util_print("\nRestoring original MAC address %04X%08X\n", nv.w[4] & 0xFFFF, nv.w[5]);
    return RC_SUCCESS;
}

/* Header plus extension word of a software self-boot revision. */
uint32_t SwHeaderSpan(uint32_t revision) {
    static const uint32_t kSpan[8] = {20, 20, 24, 28, 32, 36, 80, 44};
    return revision < 8 ? kSpan[revision] : 20;
}

void CopySwMac(uint32_t* image, const uint32_t* nv, int hiWord, int loWord, bool high16,
               const char* lead) {
    uint32_t hi = high16 ? nv[hiWord] >> 16 : nv[hiWord] & 0xFFFF;
    if (high16)
        image[hiWord] = (image[hiWord] & 0x0000FFFFu) | (nv[hiWord] & 0xFFFF0000u);
    else
        image[hiWord] = (image[hiWord] & 0xFFFF0000u) | hi;
    image[loWord] = nv[loWord];
    if (lead != nullptr)
        util_print("%sRestoring original MAC address %04X%08X\n", lead, hi, nv[loWord]);
}

int RestoreSwSelfBoot(uint32_t* image, selfboot_r6_t* reference) {
    selfboot_r6_t* nv = reference;
    if (nv == nullptr) {
        nv = static_cast<selfboot_r6_t*>(AllocWrapper(sizeof(selfboot_r6_t)));
        if (nv == nullptr)
            return RC_NO_MEMORY;
        if (sb_loadImage(nv, 3) != RC_SUCCESS) {
            util_debug("util_RestoreMacAddr: the controller's self-boot image cannot be loaded\n");
            FreeWrapper(nv);
            return RC_SUCCESS;
        }
    }
    int rc = sb_verifyContent_buff(nv, 1, 0);
    if (rc == RC_SUCCESS) {
        const uint32_t* w = nv->header;
        /* With the caller's reference the lines are the caller's to print. */
        const char* first = reference == nullptr ? "\n" : nullptr;
        const char* next = reference == nullptr ? "" : nullptr;
        CopySwMac(image, w, 0, 1, false, first);
        if (util_isWendrel() || util_isOmbr()) {
            CopySwMac(image, w, 8, 14, true, next);
        } else if (util_isDrevan()) {
            CopySwMac(image, w, 8, 14, true, next);
            CopySwMac(image, w, 9, 15, true, next);
            CopySwMac(image, w, 10, 16, true, next);
        }
        if (sb_format(image[0]) != 0) {
            uint8_t* bytes = reinterpret_cast<uint8_t*>(image);
            uint32_t n = SwHeaderSpan(sb_revision(image[0]));
            bytes[n - 1] = (uint8_t)(bytes[n - 1] - sb_chksum(bytes, n));
        }
    }
    if (reference == nullptr)
        FreeWrapper(nv);
    return rc;
}

} // namespace

int util_RestoreMacAddr(void* image, int kind, selfboot_r6_t* reference) {
    switch (kind) {
    case MAC_KIND_HW_SELFBOOT:
        return RestoreHwSelfBoot(static_cast<uint32_t*>(image));
    case MAC_KIND_SW_SELFBOOT:
        return RestoreSwSelfBoot(static_cast<uint32_t*>(image), reference);
    case MAC_KIND_SB_OTP:
        return sb_otp_restoreMacAddr(static_cast<selfboot_r6_t*>(image));
    default:
        return RestoreLegacy(static_cast<uint8_t*>(image));
    }
}

/* ==== VPD checksum over the whole area ===================================== */

/* A legacy VPD whose RV checksum balances only from the read-only tag is
 * re-encoded with the checksum over the whole area from its first byte.
 * Only the VPD area is written: the rest of the cached head may predate
 * the last write. */
int util_vpdchksumupdate(int flag) {
    if (flag == 0)
        return RC_SUCCESS;
    if (!HasEEPROMInfo()) {
        if (!util_quitRequested())
            util_print("Failed to get NVRAM information!\r\nPlease make sure no other applications "
                       "are exercising the same NIC.\r\n");
        return RC_NVRAM_READ;
    }
    /* an unreadable word 0 says nothing of the image: no legacy VPD is
     * written over what may be a self-boot image */
    SbNvramKind kind = SB_KIND_LEGACY;
    int rc = sb_nvramKind(&kind);
    if (rc != RC_SUCCESS)
        return rc;
    if (kind == SB_KIND_SW)
        return RC_SUCCESS;
    _NIC_INFO* nic = util_curNic();
    uint8_t* vpd = nic->eepromInfo.vpd;
    VpdInfo info;
    memset(&info, 0, sizeof(info));
    int fromReadOnly = 0;
    get_vpd_info(&info, vpd, &fromReadOnly);
    if (fromReadOnly != 1)
        return RC_SUCCESS;
    set_vpd_info(&info, vpd);
    if (util_nvmWrite(NVRAM_VPD_OFFSET, reinterpret_cast<uint32_t*>(vpd), NVRAM_VPD_SIZE / 4) !=
        KV_OK) {
        util_debug("util_vpdchksumupdate: writing the VPD failed\n");
        return RC_NVRAM_UPDATE;
    }
    UtilUpdateFWPassed();
    return RC_SUCCESS;
}
