/*
 * Utility.h - the current controller and the helpers of the device access
 * layer.
 */
#ifndef QZ7_UTILITY_H
#define QZ7_UTILITY_H

#include <stdint.h>

#include "NicInfo.h"

/* Select controller index (caller guarantees index < count): closes the old
 * controller's diagnostic access, opens the new one's. 0 or 8. */
int SetSelectedNIC(uint32_t index);
uint8_t NicUseNVRAM(_NIC_INFO* nic);

/* 1 when text is a decimal number in [low, high]; else prints why and 0. */
int IsValidRange(const char* text, int low, int high);

#endif /* QZ7_UTILITY_H */
