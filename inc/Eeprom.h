/*
 * Eeprom.h - region checksums of a controller's NVRAM and of NVRAM or
 * boot-code images in memory: the walk behind "crc" and the check an image
 * passes before it is programmed.
 */
#ifndef QZ7_EEPROM_H
#define QZ7_EEPROM_H

#include <stdint.h>

/* Walks the current controller's NVRAM: 1 passed (or nothing to check),
 * 0 failed or stopped. With repair, a wrong CRC may be corrected after a
 * question (asked in both modes). */
int EpromChksum(int repair);
/* One legacy region in NVRAM; prints its row. 1 pass, 0 fail. */
int SeChkSum(const char* name, uint32_t offset, uint32_t length, int repair, int notApplicable);
/* The same walk over an image in memory (NVRAM byte order; software
 * self-boot files in host-order words); never repairs. 1 or 0. */
int EpromChksumInMem(const uint8_t* image, int imageLength);
int SeChkSumInMem(const uint8_t* image, uint32_t imageLength, const char* name, uint32_t offset,
                  uint32_t length, int notApplicable);
/* One self-boot row: 0 sum right, 21 wrong (corrected or not), 4 when the
 * read-back after a correction fails. */
int sb_showchksum(const char* name, uint32_t start, uint32_t length, uint32_t storedByte,
                  uint32_t sum, int repair, uint32_t correctedWord, uint32_t wordOffset);
/* One patch block at offset, from NVRAM (image null) or from the image of
 * imageLength bytes; a block that does not lie inside the image is a failed
 * row. */
int sb_patchChksum(const char* name, uint32_t offset, uint32_t* blockLength, int repair,
                   const uint8_t* image, uint32_t imageLength = 0);

#endif /* QZ7_EEPROM_H */
