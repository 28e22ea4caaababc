/*
 * NvramAccess.h - the NVRAM software arbitration, bit-banged access to the
 * serial flash, the write-protection probe and the NVRAM write enable.
 *
 * Calling order of a bit-banged exchange: LockNVRAM, ConfigureBitBangMode,
 * commands framed by ChipSelect ... ClearChipSelect, ConfigureBufferMode,
 * UnlockNVRAM.
 */
#ifndef QZ7_NVRAM_ACCESS_H
#define QZ7_NVRAM_ACCESS_H

#include <stdint.h>

#include "tlvn_kvapi.h"

/* Deadline in whole wall-clock seconds; CheckTimer is 1 once it passed. */
void SetTimer(long seconds, int* deadline);
int CheckTimer(int deadline);

/* 0 granted; 103 request write failed; 101 arbitration read failed; 104 no
 * grant within 3 seconds. The request is withdrawn on 101 and 104. */
int LockNVRAM(_KV_ADAPTER_INFO_EX* adapter);
void UnlockNVRAM(_KV_ADAPTER_INFO_EX* adapter);

/* 0, or the library status of the register access that failed. */
int ConfigureBitBangMode(_KV_ADAPTER_INFO_EX* adapter);
int ConfigureBufferMode(_KV_ADAPTER_INFO_EX* adapter);

void FlashSetCS(_KV_ADAPTER_INFO_EX* adapter, bool level);
void FlashSetClock(_KV_ADAPTER_INFO_EX* adapter, bool level);
void FlashWritedata(_KV_ADAPTER_INFO_EX* adapter, bool level);
void FlashGetData(_KV_ADAPTER_INFO_EX* adapter, uint32_t* value);
void ChipSelect(_KV_ADAPTER_INFO_EX* adapter);
void ClearChipSelect(_KV_ADAPTER_INFO_EX* adapter);
void FlashWriteByte(_KV_ADAPTER_INFO_EX* adapter, uint8_t value);
int FlashReadBit(_KV_ADAPTER_INFO_EX* adapter);
uint8_t FlashReadByte(_KV_ADAPTER_INFO_EX* adapter);

/* Write-protection probes: 0 when the probe ran (see *locked), otherwise
 * the failing step's result. The flash's status register is left as found. */
int CheckSystemLockDownState(_KV_ADAPTER_INFO_EX* adapter, bool* locked);
int CheckSystemLockDownStateForMarrow(_KV_ADAPTER_INFO_EX* adapter, bool* locked);

/* Register 0x6808: bits 0x9000 set while NVRAM is written. */
void EnableNVRAMWrite(_KV_ADAPTER_INFO_EX* adapter, uint32_t* saved);
void RestoreNVRAMState(_KV_ADAPTER_INFO_EX* adapter, uint32_t saved);

#endif /* QZ7_NVRAM_ACCESS_H */
