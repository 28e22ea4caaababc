/*
 * hw_selfbootUpgrade.cpp - the upgrade of a hardware self-boot image, keeping the
 * board's own settings; leans on the header readers and Utility.
 */
#include <string.h>

#include "BootCode.h"
#include "Qz7Module.h"
#include "Utility.h"
#include "selfboot.h"

/* ==== Hardware self-boot upgrade ===========================================
 *
 * The file (host order) keeps its code and takes the controller's
 * configuration, MAC address and read-only VPD unless the flags say
 * otherwise; its parities are recomputed and it is written at offset 0.
 */

namespace {

const uint32_t kHwNvWords = 40; /* header and VPD, bytes 0-159 */

uint32_t BootRev(uint32_t w1) {
    return w1 >> 27;
}
uint32_t ImageVersion(uint32_t w1) {
    return (w1 >> 22) & 0x1F;
}

void KeepConfig(uint32_t* f, const uint32_t* n, uint32_t flags) {
    const uint32_t w1Kept = 0x1u | 0x2u | 0x10u | 0x20u | 0x80u | 0x100u | 0x400u | 0x800u;
    if ((flags & PRG_FLAG_FILE_CONFIG) == 0) {
        f[1] = (f[1] & ~w1Kept) | (n[1] & w1Kept);
        f[2] = (f[2] & ~0x01FFFFFFu) | (n[2] & 0x01FFFFFFu);
        for (int i = 3; i <= 7; i++)
            f[i] = n[i];
    } else if ((flags & PRG_FLAG_FILE_MAC) == 0) {
        f[4] = n[4];
        f[5] = n[5];
    }
}

/* The board takes the file only over a sound hardware self-boot image of
 * its own; an NVRAM that cannot be read is no corrupted image: it stops the
 * upgrade with the read's code. */
int CheckBoardImage() {
    SbNvramKind kind = SB_KIND_LEGACY;
    int rc = sb_nvramKind(&kind);
    if (rc != RC_SUCCESS)
        return rc;
    rc = kind == SB_KIND_HW ? hw_sb_verifyEepromContent(1) : RC_NVRAM_CORRUPTED;
    if (rc == RC_SUCCESS || rc == RC_NVRAM_READ)
        return rc;
    util_print("Error detected in NVRAM content. Please use 'restorenvram' command to restore "
               "NVRAM.\r\n");
    return RC_NVRAM_CORRUPTED;
}

} // namespace

int UpgradeHwSelfBoot(uint8_t* file, uint32_t length, uint32_t flags) {
    int check = CheckBoardImage();
    if (check != RC_SUCCESS)
        return check;
    if (length < kHwNvWords * 4)
        return SB_RC_BAD_MAGIC;
    uint32_t n[kHwNvWords];
    if (hw_sb_loadNvram(n, kHwNvWords) != RC_SUCCESS)
        return RC_NVRAM_READ;
    uint32_t* f = reinterpret_cast<uint32_t*>(file);
    if (BootRev(f[1]) != BootRev(n[1])) {
        util_print("The Bootcode revision of image file is %d\r\nThe Expected Bootcode revision "
                   "should be %d\r\n",
                   (int)BootRev(f[1]), (int)BootRev(n[1]));
        return RC_WRONG_VERSION;
    }
    if (ImageVersion(n[1]) >= ImageVersion(f[1])) {
        util_print("Upgrading from v%d to v%d\n", (int)ImageVersion(n[1]), (int)ImageVersion(f[1]));
        int rc = sb_versionRule(flags);
        if (rc != RC_SUCCESS)
            return rc;
    }
    KeepConfig(f, n, flags);
    hw_sb_setParity(reinterpret_cast<hw_sb_base*>(f));
    if (((f[1] ^ n[1]) & 0x40) != 0) {
        util_print("VPD data is not present in NVRAM or in image.\r\nPlease use 'restorenvram' "
                   "command to reprogram\r\n");
        return 56;
    }
    if (f[1] & 0x40)
        memcpy(file + HW_SB_VPD_START, reinterpret_cast<uint8_t*>(n) + HW_SB_VPD_START,
               HW_SB_VPD_END - HW_SB_VPD_START);
    if (util_quitRequested())
        return RC_CLOSE_EVENT;
    swap_buffer(f, length / 4);
    bool ok = util_nvmWrite(0, f, length / 4) == KV_OK;
    swap_buffer(f, length / 4);
    if (!ok) {
        UtilUpdateFWFail();
        return RC_NVRAM_UPDATE;
    }
    UtilUpdateFWPassed();
    return RC_SUCCESS;
}
