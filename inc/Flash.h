/*
 * Flash.h - the NVRAM part of the current controller: which part is fitted
 * (register 0x7014), the addressing of 264-byte-page flash, and the NVRAM
 * size with its probes and the size words of the manufacturing block.
 */
#ifndef QZ7_FLASH_H
#define QZ7_FLASH_H

#include <stdint.h>

#include "NvramLayout.h"

#define NVRAM_CONFIG1_REG 0x7014u

/* Part detection. The classification queries store 0 or 1 in *answer and
 * return 1, or return 0 when register 0x7014 cannot be read. */
int GetFlashCFG1(uint32_t* value);
uint32_t peldenNvEnc(uint32_t reg);
uint32_t quarrixNvEnc(uint32_t reg);
int FlashIsSupported();
int FlashOldMethod(int* answer);
int IsBufferedFlash(int* answer);
int IsATBufferedFlash(int* answer);
int IsNonBufferedFlash(int* answer);
int nvram_BufferedFlashPageSize();
int FlashLogicalToPhysicalAddress(uint32_t logical);
int FlashPhysicalToLogicalAddress(uint32_t physical);
int nvram_showMode();

/* Size detection. */
unsigned GetSeepromSize(int raw);
int GetRawNvmSeepromSize(uint32_t reg);
int nvram_size_pelden(uint32_t reg);
int nvram_size_lunmere(uint32_t reg);
int nvram_size_wendrel(uint32_t reg);
int nvram_size_drevan(uint32_t reg);
int nvram_size_ombrix(uint32_t reg);
int nvram_size_tessan(uint32_t reg);
int nvram_size_tessan_B0(uint32_t reg);
int nvram_size_marrin(uint32_t reg);
int nvram_size_ysolt(uint32_t reg);
int nvram_size_halvane(uint32_t reg);
int nvram_size_quarrix(uint32_t reg);
int nvram_size_for_flash_4m_or_more(uint32_t* size);
int util_nvBoundary(uint32_t strap);
/* head: a 652-byte buffer that receives NVRAM bytes 0 to 651. */
int nvTpmSz(_KV_FW_EEPROM_INFO* head, int tpmSize);
/* block: the 140-byte manufacturing block (35 words, NVRAM order) that is
 * written at 0x74; its last word receives the CRC. */
int nvSizeBurn(void* block, int nvramSize, int tpmSize, int fromHead);
/* The free space for iSCSI images: 0 with *freeSize, 1 when it cannot be
 * computed, 4 when the directory could not be read. */
int util_nvm_size_left(uint32_t* freeSize);
int ReadFirmwareUnAligned(uint32_t* dest, uint32_t byteOffset, uint32_t words);

/* Size of the manufacturing block at 0x74, in bytes. */
#define MANUFACT_BLOCK_BYTES 140u

#endif /* QZ7_FLASH_H */
