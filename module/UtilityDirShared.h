/*
 * UtilityDirShared.h - what the directory services share with the extended VPD block:
 * the read failure message and the room check of a new entry.
 */
#ifndef QZ7_UTILITY_DIR_SHARED_H
#define QZ7_UTILITY_DIR_SHARED_H

#include <stdint.h>

const char kDirReadFailed[] = "Failed to read NVRAM!\r\n";
/* Whether a new entry of the type and length bytes finds its place. */
int DirRoomKnown(uint8_t type, uint32_t length);

#endif
