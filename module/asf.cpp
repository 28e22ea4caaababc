/*
 * asf.cpp - ASF and IPMI firmware of the older controllers: the capability
 * test and the reader of the installed version; the ASF configuration
 * table and the SMBus address it shares with the manufacturing block.
 */
#include "asf.h"

#include <stdio.h>
#include <string.h>

#include "ChipPredicates.h"
#include "Directory.h"
#include "Flash.h"
#include "NvramLayout.h"
#include "Qz7Module.h"
#include "selfboot.h"

int asf_supported() {
    _NIC_INFO* nic = util_curNic();
    if (nic == nullptr || !util_isBresk_or_later() || util_isGalwyn() || util_isFarrenM() ||
        util_isKirrow())
        return 0;
    return !sb_nvramIsSelfboot() && nic->useNVRAM == 1;
}

/* "name major.minor": the single digit before the first point and the two
 * digits behind it. */
static void ParseAsfVersion(const char* text, int* major, int* minor) {
    const char* dot = strchr(text, '.');
    if (dot == nullptr || dot == text)
        return;
    int a = 0;
    int b = 0;
    if (sscanf(dot - 1, "%d.%02d", &a, &b) == 2) {
        *major = a;
        *minor = b;
    }
}

int asf_GetNvramVersion(int* major, int* minor, int* ipmi, int* missing) {
    static const struct {
        uint8_t type;
        const char* text;
    } parts[] = {{CODE_IMAGE_ASF_INIT, "Find ASF_INIT failed!\r\n"},
                 {CODE_IMAGE_ASF_CPUA, "Find ASF_CPUA failed!\r\n"},
                 {CODE_IMAGE_ASF_CPUB, "Find ASF_CPUB failed!\r\n"},
                 {CODE_IMAGE_ASF_CFG, "Find ASF_CFG failed!\r\n"}};
    *missing = 1;
    int initIndex = 0;
    for (const auto& p : parts) {
        int index = 0;
        int rc = FwQz7DirFind(p.type, &index);
        if (rc == RC_DIR_NOT_FOUND)
            return 0;
        if (rc != RC_SUCCESS) {
            util_print("%s", p.text);
            return -1;
        }
        if (p.type == CODE_IMAGE_ASF_INIT)
            initIndex = index;
    }
    uint32_t dir[NVRAM_DIR_SIZE / 4];
    if (initIndex < 0 || initIndex >= static_cast<int>(NVRAM_DIR_ENTRIES) ||
        util_nvmRead(NVRAM_DIR_OFFSET, dir, NVRAM_DIR_SIZE / 4) != KV_OK) {
        util_print("Failed to read NVRAM!\r\n");
        return -1;
    }
    const uint8_t* e = reinterpret_cast<const uint8_t*>(dir) + initIndex * NVRAM_DIR_ENTRY_SIZE;
    uint32_t load = NvramGetBe32(e);
    uint32_t offset = NvramGetBe32(e + 8);
    uint32_t head[3];
    if (util_nvmRead(offset, head, 3) != KV_OK) {
        util_print("Failed to read NVRAM!\r\n");
        return -1;
    }
    const uint8_t* h = reinterpret_cast<const uint8_t*>(head);
    uint32_t w0 = NvramGetBe32(h), w1 = NvramGetBe32(h + 4), w2 = NvramGetBe32(h + 8);
    char text[17];
    memset(text, 0, sizeof(text));
    uint32_t at = 0;
    bool fromNvram = true;
    if (util_isFendry())
        at = offset + (w2 - load);
    else if ((w0 >> 26) == 3 && w1 == 0)
        at = offset + (w2 & 0xFFFF);
    else
        fromNvram = false;
    if (fromNvram) {
        uint32_t words[4];
        if (ReadFirmwareUnAligned(words, at, 4) != RC_SUCCESS) {
            util_print("Failed to read NVRAM!\r\n");
            return -1;
        }
        memcpy(text, words, 16);
    } else {
        memcpy(text, head, 12);
    }
    ParseAsfVersion(text, major, minor);
    *ipmi = strncmp(text, "ASFIPMI", 7) == 0 || strncmp(text, "IPMILITE", 8) == 0;
    *missing = 0;
    return 0;
}

/* ==== ASF configuration table ============================================== */

#include "ChipPredicates.h"
#include "asf.h"

#include <stdlib.h>
#include <string.h>

#include "CipherSettings.h"
#include "Directory.h"
#include "HostGlobals.h"
#include "NvramLayout.h"
#include "Qz7Module.h"
#include "Utility.h"

static const char kReadFailed[] = "Failed to read NVRAM!\r\n";
static const char kFindFailed[] = "Find ASFCFG failed!\r\n";
static const char kWriteFailed[] = "Write ASFCFG failed!\r\n";

uint32_t asf_table_size(const uint8_t* table) {
    if (table[ASF_OFF_VERSION] == 4)
        return ASF_TABLE_V4_SIZE;
    if (table[ASF_OFF_VERSION] == 5)
        return ASF_TABLE_V5_SIZE;
    return (uint32_t)table[ASF_OFF_SIZE] << 8 | table[ASF_OFF_SIZE + 1];
}

uint32_t asf_chksum_offset(const uint8_t* table) {
    return asf_table_size(table) - 4;
}

bool asf_table_fits(const uint8_t* table, uint32_t available) {
    uint32_t size = asf_table_size(table);
    return size >= 8 && size <= available;
}

void asf_set_crc(uint8_t* table) {
    uint32_t at = asf_chksum_offset(table);
    NvramPutLe32(table + at, ~Q5ComputeCrc32(table, at, 0xFFFFFFFFu));
}

bool asf_crc_ok(const uint8_t* table) {
    uint32_t at = asf_chksum_offset(table);
    return NvramGetLe32(table + at) == ~Q5ComputeCrc32(table, at, 0xFFFFFFFFu);
}

/* Fields every default table shares. */
static void DefaultCommon(uint8_t* table, uint32_t size, uint8_t version) {
    memset(table, 0, size);
    table[ASF_OFF_VERSION] = version;
    table[ASF_OFF_ALERT_ELEM_LEN] = 12;
    table[ASF_OFF_RCTL_ELEM_LEN] = 4;
    table[ASF_OFF_RETRANSMIT] = 10;
    table[ASF_OFF_POLL_INTERVAL] = 4;
    /* one built-in community for the PET record and the table */
    if (version >= 5)
        memcpy(table + ASF_OFF_COMMUNITY, KVCFG_PET_DEFAULT_COMMUNITY,
               sizeof(KVCFG_PET_DEFAULT_COMMUNITY));
}

void asf_default_data_struct_v4(uint8_t* table) {
    util_print("Creating default ASF configuration table (version 4)\r\n");
    DefaultCommon(table, ASF_TABLE_V4_SIZE, 4);
    asf_set_crc(table);
}

void asf_default_data_struct_v5(uint8_t* table) {
    util_print("Creating default ASF configuration table (version 5)\r\n");
    DefaultCommon(table, ASF_TABLE_V5_SIZE, 5);
    asf_set_crc(table);
}

void asf_default_data_struct_v6(uint8_t* table) {
    util_print("Creating default ASF configuration table (version 6)\r\n");
    DefaultCommon(table, ASF_TABLE_V6_SIZE, 6);
    table[ASF_OFF_SIZE] = (uint8_t)(ASF_TABLE_V6_SIZE >> 8);
    table[ASF_OFF_SIZE + 1] = (uint8_t)ASF_TABLE_V6_SIZE;
    table[ASF_OFF_SETTINGS] = 0x0C; /* receive RMCP, transmit PET */
    table[ASF_OFF_HEARTBEAT + 1] = 60;
    NvramPutBe32(table + ASF_OFF_SESSION_TIMEOUT, 300);
    asf_set_crc(table);
}

/* The type-4 entry in host order; 0, or the lookup's code. */
static int FindCfgEntry(_KV_FW_MEDIA_CODE_OFFSET_REGION* entry) {
    int index = 0;
    int rc = FwQz7DirFind(CODE_IMAGE_ASF_CFG, &index);
    if (rc != RC_SUCCESS)
        return rc;
    uint32_t dir[NVRAM_DIR_SIZE / 4];
    if (index < 0 || index >= (int)NVRAM_DIR_ENTRIES ||
        util_nvmRead(NVRAM_DIR_OFFSET, dir, NVRAM_DIR_SIZE / 4) != KV_OK)
        return RC_NVRAM_READ;
    const _KV_FW_MEDIA_CODE_OFFSET_REGION* raw =
        reinterpret_cast<const _KV_FW_MEDIA_CODE_OFFSET_REGION*>(dir) + index;
    *entry = DirEntryToHost(*raw);
    return RC_SUCCESS;
}

int asf_GetCfgVersion(int* present) {
    if (present != nullptr)
        *present = 0;
    _KV_FW_MEDIA_CODE_OFFSET_REGION entry;
    int rc = FindCfgEntry(&entry);
    if (rc == RC_NVRAM_READ) {
        util_print(kReadFailed);
        return -1;
    }
    if (rc != RC_SUCCESS) {
        util_print(kFindFailed);
        return -1;
    }
    uint8_t head[8];
    if (util_nvmRead(entry.offset, reinterpret_cast<uint32_t*>(head), 2) != KV_OK) {
        util_print(kReadFailed);
        return -1;
    }
    if (memcmp(head, ASF_SMQ_CFG_MAGIC, 4) == 0) {
        util_print("\r\nASF Config firmware is not loaded in NVRAM\r\n");
        return -1;
    }
    if (present != nullptr)
        *present = 1;
    util_print("\r\nASF Configuration Version: %d\n", head[0]);
    return head[0];
}

/* Builds the default table of the target into table; false for a target
 * that has none here. */
static bool DefaultFor(int target, uint8_t* table) {
    if (target == 5)
        asf_default_data_struct_v5(table);
    else if (target == 6)
        asf_default_data_struct_v6(table);
    else
        return false;
    return true;
}

/* Copies up to copy bytes of the stored entry into a zeroed table of the
 * target version and seals it. */
static void ConvertInto(uint8_t* table, const uint8_t* stored, uint32_t storedBytes, uint32_t copy,
                        int target) {
    uint32_t size = target == 5 ? ASF_TABLE_V5_SIZE : ASF_TABLE_V6_SIZE;
    memset(table, 0, size);
    memcpy(table, stored, copy < storedBytes ? copy : storedBytes);
    table[ASF_OFF_VERSION] = (uint8_t)target;
    if (target == 6) {
        table[ASF_OFF_SIZE] = (uint8_t)(ASF_TABLE_V6_SIZE >> 8);
        table[ASF_OFF_SIZE + 1] = (uint8_t)ASF_TABLE_V6_SIZE;
    }
    asf_set_crc(table);
}

/* 1 converted into table, 0 nothing to do. */
static int ConvertStored(const uint8_t* stored, uint32_t bytes, int target, uint8_t* table) {
    uint32_t v = stored[0];
    if ((uint32_t)target < v) {
        if (target != 5 && target != 6)
            return 0;
        util_print("\r\nUpdating ASF Configuration Table (v%u) to version (v%u)", v, target);
        ConvertInto(table, stored, bytes, target == 5 ? 464u : 548u, target);
        return 1;
    }
    if ((uint32_t)target > v) {
        if (target != 6)
            return 0;
        util_print("\r\nUpgrading ASF Configuration Table (v%u) to latest (v%u)", v, target);
        uint32_t copy = bytes >= 4 ? bytes - 4 : 0;
        ConvertInto(table, stored, bytes, copy < 548u ? copy : 548u, 6);
        return 1;
    }
    if (v != 6 || bytes == ASF_TABLE_V6_SIZE)
        return 0;
    util_print(bytes > ASF_TABLE_V6_SIZE
                   ? "\r\nUpdating ASF Configuration Table (v%u, size %u) to version (v%u, size %u)"
                   : "\r\nUpgrading ASF Configuration Table (v%u, size %u) to version (v%u, size "
                     "%u)",
               v, bytes, 6u, ASF_TABLE_V6_SIZE);
    uint32_t copy = (bytes < ASF_TABLE_V6_SIZE ? bytes : ASF_TABLE_V6_SIZE);
    ConvertInto(table, stored, bytes, copy >= 4 ? copy - 4 : 0, 6);
    return 1;
}

static int WriteTable(const uint8_t* table) {
    util_print("Create ASF cfg...\r\n");
    int rc = FwQz7DirWrite(CODE_IMAGE_ASF_CFG, table, asf_table_size(table), 0, 0, 0, 1);
    if (rc != RC_SUCCESS)
        util_print(kWriteFailed);
    return rc;
}

int asf_UpdateCfgVersion(int target) {
    uint8_t table[ASF_TABLE_MAX_SIZE];
    _KV_FW_MEDIA_CODE_OFFSET_REGION entry;
    int rc = FindCfgEntry(&entry);
    if (rc == RC_DIR_NOT_FOUND)
        return DefaultFor(target, table) ? WriteTable(table) : RC_SUCCESS;
    if (rc != RC_SUCCESS) {
        util_print(kFindFailed);
        return rc;
    }
    uint32_t bytes = DirEntryBytes(entry.typeLength);
    uint8_t* stored = static_cast<uint8_t*>(AllocWrapper(bytes));
    if (stored == nullptr) {
        util_print("asf_UpdateCfgVersion: pBuf allocation failed!\n");
        return RC_NO_MEMORY;
    }
    if (util_nvmRead(entry.offset, reinterpret_cast<uint32_t*>(stored), bytes / 4) != KV_OK) {
        FreeWrapper(stored);
        util_print(kReadFailed);
        return RC_NVRAM_READ;
    }
    uint8_t version = stored[0];
    if (version <= 4) {
        FreeWrapper(stored);
        if (!util_cmdLineMode()) {
            uint32_t answer = 0;
            if (gpNvm == nullptr || gpNvm->scrn_yes_no == nullptr ||
                gpNvm->scrn_yes_no(&answer, 0,
                                   "Cannot upgrade configuration table v%u. Re-initialize?(y/n)",
                                   (unsigned)version) != 0 ||
                answer != 'Y')
                return 38;
        }
        return DefaultFor(target, table) ? WriteTable(table) : RC_SUCCESS;
    }
    int converted = ConvertStored(stored, bytes, target, table);
    FreeWrapper(stored);
    return converted ? WriteTable(table) : RC_SUCCESS;
}

/* The table version for IPMI firmware of the given major version. */
static int IpmiTableVersion(int major) {
    if (major >= 2 && major <= 5)
        return (util_isFendry() || util_isSarnetx()) ? 0 : 6;
    if (major <= 1)
        return 6;
    return util_isMorvel() ? 6 : 0;
}

static int AsfTableVersion(int major, int minor) {
    if (major <= 1 || (major == 2 && minor == 0))
        return 4;
    if (major <= 4)
        return (util_isFendry() && (util_flags() & FLAG_NSEG) == 0) ? 0 : 5;
    if (major == 5)
        return (util_isFendry() && !util_isSarnetx()) ? 5 : 0;
    return util_isSarnetx() ? 6 : 0;
}

int findasfcfgtablever() {
    int major = 0, minor = 0, ipmi = 0, missing = 1;
    if (asf_GetNvramVersion(&major, &minor, &ipmi, &missing) != 0)
        return -1;
    if (missing)
        return 6;
    return ipmi ? IpmiTableVersion(major) : AsfTableVersion(major, minor);
}

/* ==== SMBus address sync ================================================
 *
 * Byte 1 of the ASF table and manufacturing byte 55 (NVRAM 0xAB) hold the
 * same SMBus address. A non-zero table value wins; a zero one takes the
 * manufacturing value. */

static bool ManagementFirmwarePresent() {
    return util_hasIPMI() == 1 || util_hasASF() == 1;
}

/* Table address wins: rewrite the manufacturing block from the cache. */
static int SyncIntoManufacturing(_NIC_INFO* nic, uint8_t address) {
    _KV_FW_MEDIA_MANUFACT_REGION* m = &nic->eepromInfo.manufact;
    m->smbusAddr1 = address;
    uint8_t* block = reinterpret_cast<uint8_t*>(m);
    NvramPutLe32(&m->crc, ~Q5ComputeCrc32(block, NVRAM_MANUF_CRC_SPAN, 0xFFFFFFFFu));
    if (util_nvmWrite(NVRAM_MANUF_OFFSET, reinterpret_cast<uint32_t*>(block),
                      NVRAM_MANUF_SIZE / 4) != KV_OK) {
        util_debug("util_syncSMBaddr: writing the manufacturing block failed\n");
        UtilUpdateFWFail();
        return RC_NVRAM_UPDATE;
    }
    UtilUpdateFWPassed();
    return RC_SUCCESS;
}

/* Manufacturing address wins: rewrite the table entry. */
static int SyncIntoTable(uint8_t* table, uint8_t address) {
    table[ASF_OFF_SMBUS_ADDR] = address;
    asf_set_crc(table);
    util_print("Sync up SMB address\r\n");
    int rc = FwQz7DirWrite(CODE_IMAGE_ASF_CFG, table, asf_table_size(table), 0, 0, 0, 1);
    if (rc != RC_SUCCESS) {
        util_print(kWriteFailed);
        return RC_NVRAM_UPDATE;
    }
    return RC_SUCCESS;
}

int util_syncSMBaddr() {
    if (!HasEEPROMInfo()) {
        if (!util_quitRequested())
            util_print("Failed to get NVRAM information!\r\nPlease make sure no other applications "
                       "are exercising the same NIC.\r\n");
        return RC_NVRAM_READ;
    }
    if (!ManagementFirmwarePresent())
        return RC_SUCCESS;
    _KV_FW_MEDIA_CODE_OFFSET_REGION entry;
    int rc = FindCfgEntry(&entry);
    if (rc != RC_SUCCESS) {
        util_print(rc == RC_NVRAM_READ ? kReadFailed : kFindFailed);
        return rc;
    }
    uint8_t table[ASF_TABLE_MAX_SIZE];
    if (util_nvmRead(entry.offset, reinterpret_cast<uint32_t*>(table), ASF_TABLE_MAX_SIZE / 4) !=
        KV_OK) {
        util_debug("util_syncSMBaddr: reading the ASF table failed\n");
        util_print(kReadFailed);
        return RC_NVRAM_READ;
    }
    /* A size field that does not fit what was read has no CRC position. */
    if (!asf_table_fits(table, ASF_TABLE_MAX_SIZE) || !asf_crc_ok(table))
        return RC_NVRAM_CHECKSUM;
    _NIC_INFO* nic = util_curNic();
    uint8_t manufAddr = nic->eepromInfo.manufact.smbusAddr1;
    uint8_t tableAddr = table[ASF_OFF_SMBUS_ADDR];
    util_debug("util_syncSMBaddr: table 0x%02X, manufacturing 0x%02X\n", tableAddr, manufAddr);
    if (tableAddr == manufAddr)
        return RC_SUCCESS;
    if (tableAddr != 0)
        return SyncIntoManufacturing(nic, tableAddr);
    return SyncIntoTable(table, manufAddr);
}
