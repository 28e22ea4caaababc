/*
 * CmdsFlashAccess.cpp - NVRAM arbitration, bit-banged flash access and the
 * write-protect probe; it leans on the register access of the management library.
 *
 * The host drives the serial flash itself only under the software
 * arbitration of register 0x7020 and in bit-bang mode; everything below
 * returns the library's raw status where a register access fails, and
 * traces instead of printing.
 */
#include "Clock.h"
#include "CmdsShared.h"
#include "Flash.h"
#include "NvramAccess.h"
#include "Qz7Module.h"

#define NVRAM_WRITE_REG 0x7008u
#define NVRAM_ADDRESS_REG 0x700Cu
#define NVRAM_READ_REG 0x7010u
#define NVRAM_SW_ARB_REG 0x7020u
#define NVRAM_ACCESS_REG 0x7024u
#define NVRAM_WRITE_ENABLE_REG 0x6808u

#define ARB_REQUEST 0x2u
#define ARB_RELEASE 0x20u
#define ARB_GRANTED 0x200u

#define LINE_CS 0x08u
#define LINE_CLOCK 0x04u
#define LINE_DATA_OUT 0x10u
#define LINE_DATA_IN 0x20u

#define SPI_WRITE_STATUS 0x01u
#define SPI_READ_STATUS 0x05u
#define SPI_WRITE_ENABLE 0x06u
#define SPI_READ_STATUS_OLD 0xD7u
#define SPI_STATUS_BUSY 0x01u

uint32_t RegRead(const _KV_ADAPTER_INFO_EX* a, uint32_t offset, uint32_t* value) {
    if (gpNvm == nullptr || gpNvm->kv_read_nic_mem == nullptr)
        return KV_NO_SERVICES;
    return gpNvm->kv_read_nic_mem(a->handle, KV_SPACE_REGISTERS, offset, value, caller_id_string);
}

uint32_t RegWrite(const _KV_ADAPTER_INFO_EX* a, uint32_t offset, uint32_t value) {
    if (gpNvm == nullptr || gpNvm->kv_write_nic_mem == nullptr)
        return KV_NO_SERVICES;
    return gpNvm->kv_write_nic_mem(a->handle, KV_SPACE_REGISTERS, offset, value, caller_id_string);
}

void SetTimer(long seconds, int* deadline) {
    *deadline = static_cast<int>(Qz7GetClock().NowSeconds() + seconds);
}

int CheckTimer(int deadline) {
    return static_cast<int64_t>(Qz7GetClock().NowSeconds()) > static_cast<int64_t>(deadline);
}

void UnlockNVRAM(_KV_ADAPTER_INFO_EX* adapter) {
    uint32_t st = RegWrite(adapter, NVRAM_SW_ARB_REG, ARB_RELEASE);
    if (st != KV_OK)
        util_debug("UnlockNVRAM: release failed (%u)\n", st);
}

int LockNVRAM(_KV_ADAPTER_INFO_EX* adapter) {
    if (RegWrite(adapter, NVRAM_SW_ARB_REG, ARB_REQUEST) != KV_OK)
        return 103;
    int deadline = 0;
    SetTimer(3, &deadline);
    for (;;) {
        uint32_t v = 0;
        /* a request left standing would keep the controller's own
         * processors off the NVRAM: withdraw it on every failure */
        if (RegRead(adapter, NVRAM_SW_ARB_REG, &v) != KV_OK) {
            UnlockNVRAM(adapter);
            return 101;
        }
        if (CheckTimer(deadline)) {
            UnlockNVRAM(adapter);
            return 104;
        }
        if (v & ARB_GRANTED)
            return 0;
    }
}

int ConfigureBitBangMode(_KV_ADAPTER_INFO_EX* adapter) {
    uint32_t v = 0;
    uint32_t st = RegRead(adapter, NVRAM_ACCESS_REG, &v);
    if (st == KV_OK)
        util_debug("ConfigureBitBangMode: 0x7024 = 0x%08X\n", v);
    if (st == KV_OK)
        st = RegWrite(adapter, NVRAM_ACCESS_REG, 0xB);
    if (st == KV_OK)
        st = RegRead(adapter, NVRAM_ACCESS_REG, &v);
    if (st == KV_OK)
        st = RegRead(adapter, NVRAM_CONFIG1_REG, &v);
    if (st == KV_OK)
        st = RegWrite(adapter, NVRAM_CONFIG1_REG, v | 0x8);
    if (st == KV_OK)
        st = RegRead(adapter, NVRAM_CONFIG1_REG, &v);
    if (st == KV_OK)
        util_debug("ConfigureBitBangMode: 0x7014 = 0x%08X\n", v);
    return static_cast<int>(st);
}

int ConfigureBufferMode(_KV_ADAPTER_INFO_EX* adapter) {
    uint32_t v = 0;
    uint32_t st = RegRead(adapter, NVRAM_CONFIG1_REG, &v);
    if (st == KV_OK)
        st = RegWrite(adapter, NVRAM_CONFIG1_REG, v & ~0x8u);
    if (st == KV_OK)
        st = RegRead(adapter, NVRAM_CONFIG1_REG, &v);
    if (st == KV_OK)
        util_debug("ConfigureBufferMode: 0x7014 = 0x%08X\n", v);
    if (st == KV_OK)
        st = RegWrite(adapter, NVRAM_ACCESS_REG, 0x8);
    return static_cast<int>(st);
}

/* Drives one output line: direction bit cleared, then the level. */
static void SetLine(_KV_ADAPTER_INFO_EX* adapter, uint32_t bit, bool level) {
    uint32_t v = 0;
    if (RegRead(adapter, NVRAM_ADDRESS_REG, &v) != KV_OK ||
        RegWrite(adapter, NVRAM_ADDRESS_REG, v & ~bit) != KV_OK ||
        RegRead(adapter, NVRAM_WRITE_REG, &v) != KV_OK ||
        RegWrite(adapter, NVRAM_WRITE_REG, level ? (v | bit) : (v & ~bit)) != KV_OK)
        util_debug("SetLine 0x%X: register access failed\n", bit);
}

void FlashSetCS(_KV_ADAPTER_INFO_EX* adapter, bool level) {
    SetLine(adapter, LINE_CS, level);
}
void FlashSetClock(_KV_ADAPTER_INFO_EX* adapter, bool level) {
    SetLine(adapter, LINE_CLOCK, level);
}
void FlashWritedata(_KV_ADAPTER_INFO_EX* adapter, bool level) {
    SetLine(adapter, LINE_DATA_OUT, level);
}

void FlashGetData(_KV_ADAPTER_INFO_EX* adapter, uint32_t* value) {
    uint32_t v = 0;
    if (RegRead(adapter, NVRAM_ADDRESS_REG, &v) != KV_OK ||
        RegWrite(adapter, NVRAM_ADDRESS_REG, v | LINE_DATA_IN) != KV_OK ||
        RegRead(adapter, NVRAM_READ_REG, &v) != KV_OK) {
        util_debug("FlashGetData: register access failed\n");
        return;
    }
    *value = v & LINE_DATA_IN;
}

void ChipSelect(_KV_ADAPTER_INFO_EX* adapter) {
    FlashSetCS(adapter, true);
    FlashSetClock(adapter, true);
    FlashSetCS(adapter, false);
}

void ClearChipSelect(_KV_ADAPTER_INFO_EX* adapter) {
    FlashSetCS(adapter, true);
    FlashSetClock(adapter, false);
}

void FlashWriteByte(_KV_ADAPTER_INFO_EX* adapter, uint8_t value) {
    for (int bit = 7; bit >= 0; bit--) {
        FlashSetClock(adapter, false);
        FlashWritedata(adapter, (value >> bit) & 1);
        FlashSetClock(adapter, true);
    }
    /* short settling pause after each byte */
    for (volatile int i = 0; i < 2000; i++) {
    }
}

int FlashReadBit(_KV_ADAPTER_INFO_EX* adapter) {
    uint32_t v = 0;
    FlashSetClock(adapter, false);
    FlashGetData(adapter, &v);
    FlashSetClock(adapter, true);
    return v != 0;
}

uint8_t FlashReadByte(_KV_ADAPTER_INFO_EX* adapter) {
    uint8_t value = 0;
    for (int i = 0; i < 8; i++)
        value = static_cast<uint8_t>((value << 1) + FlashReadBit(adapter));
    return value;
}

/* One serial command: the command byte, an optional data byte, and an
 * optional status read. */
static uint8_t SpiCommand(_KV_ADAPTER_INFO_EX* a, uint8_t cmd, int data, bool read) {
    ChipSelect(a);
    FlashWriteByte(a, cmd);
    if (data >= 0)
        FlashWriteByte(a, static_cast<uint8_t>(data));
    uint8_t status = read ? FlashReadByte(a) : 0;
    ClearChipSelect(a);
    return status;
}

static uint8_t ReadStatus(_KV_ADAPTER_INFO_EX* a) {
    return SpiCommand(a, SPI_READ_STATUS, -1, true);
}

/* Writes the status register and waits for the part to take it. The
 * operator's interrupt cuts the wait short to the part's own busy bit, so
 * that the status written next is not lost on a busy part. */
static void WriteStatus(_KV_ADAPTER_INFO_EX* a, uint8_t status) {
    SpiCommand(a, SPI_WRITE_ENABLE, -1, false);
    SpiCommand(a, SPI_WRITE_STATUS, status, false);
    uint32_t waited = 0;
    for (; waited < 1000 && !util_quitRequested(); waited += 100)
        Qz7SleepMs(100);
    for (; waited < 1000 && (ReadStatus(a) & SPI_STATUS_BUSY) != 0; waited += 10)
        Qz7SleepMs(10);
}

/*
 * Write test of the newer flash type: the status register's write-protect
 * bit must be settable and clearable. The status register is left as it
 * was found on every path; when the part refuses to take the first status
 * back, that is traced.
 */
static void StatusWriteTest(_KV_ADAPTER_INFO_EX* a, uint8_t first, bool* locked) {
    WriteStatus(a, first | 0x80);
    uint8_t back = ReadStatus(a);
    if (util_quitRequested()) {
        /* interrupted: only the status as it was found is written again */
        if (back != first)
            WriteStatus(a, first);
        return;
    }
    if (!(back & 0x80)) {
        *locked = true;
    } else {
        WriteStatus(a, back & ~0x80);
        back = ReadStatus(a);
        if (back & 0x80) {
            *locked = true;
        } else {
            WriteStatus(a, first);
            *locked = false;
            return;
        }
    }
    if (back == first)
        return;
    WriteStatus(a, first);
    if (ReadStatus(a) != first)
        util_debug("CheckSystemLockDownState: status 0x%02X could not be put back\n", first);
}

/* Leaves bit-bang mode and releases the lock; the status of a failed mode
 * switch, else result. */
static int EndBitBang(_KV_ADAPTER_INFO_EX* a, int result) {
    int st = ConfigureBufferMode(a);
    UnlockNVRAM(a);
    return st != 0 ? st : result;
}

int CheckSystemLockDownState(_KV_ADAPTER_INFO_EX* adapter, bool* locked) {
    int rc = LockNVRAM(adapter);
    if (rc != 0)
        return rc;
    rc = ConfigureBitBangMode(adapter);
    if (rc != 0) {
        UnlockNVRAM(adapter);
        return rc;
    }
    ChipSelect(adapter);
    uint32_t reg = 0;
    if (!GetFlashCFG1(&reg)) {
        ClearChipSelect(adapter);
        ConfigureBufferMode(adapter);
        UnlockNVRAM(adapter);
        return RC_REG_READ;
    }
    bool newer = peldenNvEnc(reg) == 8;
    FlashWriteByte(adapter, newer ? SPI_READ_STATUS : SPI_READ_STATUS_OLD);
    uint8_t status = FlashReadByte(adapter);
    ClearChipSelect(adapter);
    util_debug("CheckSystemLockDownState: status 0x%02X\n", status);
    if (status & (newer ? 0x3C : 0x02))
        *locked = true;
    else if (newer)
        StatusWriteTest(adapter, status, locked);
    return EndBitBang(adapter, util_quitRequested() ? RC_CLOSE_EVENT : 0);
}

int CheckSystemLockDownStateForMarrow(_KV_ADAPTER_INFO_EX* adapter, bool* locked) {
    int rc = LockNVRAM(adapter);
    if (rc != 0)
        return rc;
    rc = ConfigureBitBangMode(adapter);
    if (rc != 0) {
        UnlockNVRAM(adapter);
        return rc;
    }
    uint8_t status = ReadStatus(adapter);
    *locked = (status & 0x3C) != 0;
    return EndBitBang(adapter, 0);
}

void EnableNVRAMWrite(_KV_ADAPTER_INFO_EX* adapter, uint32_t* saved) {
    uint32_t v = 0;
    if (RegRead(adapter, NVRAM_WRITE_ENABLE_REG, &v) == KV_OK)
        *saved = v;
    util_debug("EnableNVRAMWrite: 0x6808 = 0x%08X\n", *saved);
    uint32_t st = RegWrite(adapter, NVRAM_WRITE_ENABLE_REG, *saved | 0x9000);
    util_debug("EnableNVRAMWrite: write 0x%08X (%u)\n", *saved | 0x9000, st);
    if (RegRead(adapter, NVRAM_WRITE_ENABLE_REG, &v) == KV_OK)
        util_debug("EnableNVRAMWrite: 0x6808 now 0x%08X\n", v);
}

void RestoreNVRAMState(_KV_ADAPTER_INFO_EX* adapter, uint32_t saved) {
    uint32_t st = RegWrite(adapter, NVRAM_WRITE_ENABLE_REG, saved);
    uint32_t v = 0;
    if (RegRead(adapter, NVRAM_WRITE_ENABLE_REG, &v) == KV_OK)
        util_debug("RestoreNVRAMState: wrote 0x%08X (%u), 0x6808 now 0x%08X\n", saved, st, v);
}
