/*
 * EECfg.cpp - firmware programming helpers of the NVRAM image.
 */
#include "EECfg.h"

#include "ChipPredicates.h"

bool ape_firmware_header_check(uint8_t kind, uint8_t chipCode) {
    /* NCSI images run on every chip of the first management generation */
    if (kind == 7)
        return util_isWendrel() || util_isDrevan() || util_isOmbr() || util_isQuillan() ||
               util_isRovena();
    if (kind == 11)
        return util_isWendrel() != 0;
    switch (chipCode) {
    case 7:
        return util_isMarrin() != 0;
    case 11:
        return util_isTessan() != 0;
    case 12:
        return util_isCorwen() != 0;
    case 13:
        return util_isRasken() != 0;
    case 14:
        return util_isXandel() != 0;
    case 15:
        return util_isQuillan() != 0;
    case 16:
        return util_isWendrel() != 0;
    case 17:
        return util_isDrevan() != 0;
    case 18:
        return util_isOmbr() != 0;
    default:
        return false;
    }
}
