/*
 * NvramLayout.h - records of the legacy NVRAM image.
 *
 * NVRAM words are stored big-endian; CRC-32 trailers and the 16-bit size
 * words at 0xF0 and 0xF2 are little-endian.
 */
#ifndef NVRAM_LAYOUT_H
#define NVRAM_LAYOUT_H

#include <stdint.h>

#pragma pack(push, 1)

/* NVRAM bytes 0x000 to 0x28B: bootstrap header, directory, manufacturing
 * blocks and configuration words, in NVRAM byte order. */
typedef struct _KV_FW_EEPROM_INFO {
    uint8_t raw[652];
} _KV_FW_EEPROM_INFO;

#pragma pack(pop)

static_assert(sizeof(_KV_FW_EEPROM_INFO) == 652, "NVRAM head size");

#define NVRAM_BOOTSTRAP_MAGIC 0x669955AAu

#endif /* NVRAM_LAYOUT_H */
