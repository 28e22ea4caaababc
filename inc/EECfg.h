/*
 * EECfg.h - firmware programming helpers of the NVRAM image.
 */
#ifndef QZ7_EECFG_H
#define QZ7_EECFG_H

#include <stdint.h>

/* Whether a management-processor image of this kind (file byte 5) and
 * chip code (file byte 6) runs on the current controller. */
bool ape_firmware_header_check(uint8_t kind, uint8_t chipCode);

#endif /* QZ7_EECFG_H */
