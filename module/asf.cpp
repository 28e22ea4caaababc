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

void asf_ParseVersion(const char* text, uint32_t n, int* major, int* minor) {
    *major = 0;
    *minor = 0;
    char bounded[ASF_CT_VERSION_BYTES + 1] = {};
    memcpy(bounded, text, n < ASF_CT_VERSION_BYTES ? n : ASF_CT_VERSION_BYTES);
    const char* dot = strchr(bounded, '.');
    if (dot == nullptr || dot == bounded)
        return;
    int a = 0;
    int b = 0;
    if (sscanf(dot - 1, "%d.%02d", &a, &b) == 2) {
        *major = a;
        *minor = b;
    }
}

int asf_EntryVersionText(uint8_t type, bool headerRule, char* text) {
    memset(text, 0, ASF_CT_VERSION_BYTES + 1);
    _KV_FW_MEDIA_CODE_OFFSET_REGION entry;
    int index = 0;
    uint32_t head[3];
    if (FwQz7DirFindEx(type, &entry, &index) != RC_SUCCESS ||
        util_nvmRead(entry.offset, head, 3) != KV_OK) {
        util_print("Failed to read NVRAM!\r\n");
        return -1;
    }
    const uint8_t* h = reinterpret_cast<const uint8_t*>(head);
    uint32_t w0 = NvramGetBe32(h), w1 = NvramGetBe32(h + 4), w2 = NvramGetBe32(h + 8);
    uint64_t at = 0;
    if (util_isFendry())
        at = (uint64_t)entry.offset + (uint32_t)(w2 - entry.loadAddr);
    else if (headerRule && (w0 >> 26) == 3 && w1 == 0)
        at = (uint64_t)entry.offset + (w2 & 0xFFFF);
    else {
        memcpy(text, head, 12);
        return 0;
    }
    uint64_t end = (uint64_t)entry.offset + DirEntryBytes(entry.typeLength);
    if (at >= end)
        return 0;
    uint32_t words[4];
    if (ReadFirmwareUnAligned(words, (uint32_t)at, 4) != RC_SUCCESS) {
        util_print("Failed to read NVRAM!\r\n");
        return -1;
    }
    uint64_t n = end - at < ASF_CT_VERSION_BYTES ? end - at : ASF_CT_VERSION_BYTES;
    memcpy(text, words, (size_t)n);
    return 0;
}

static bool IsIpmiText(const char* text) {
    return strncmp(text, "ASFIPMI", 7) == 0 || strncmp(text, "IPMILITE", 8) == 0;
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
    for (const auto& p : parts) {
        int index = 0;
        int rc = FwQz7DirFind(p.type, &index);
        if (rc == RC_DIR_NOT_FOUND)
            return 0;
        if (rc != RC_SUCCESS) {
            util_print("%s", p.text);
            return -1;
        }
    }
    char text[ASF_CT_VERSION_BYTES + 1];
    if (asf_EntryVersionText(CODE_IMAGE_ASF_INIT, true, text) != 0)
        return -1;
    asf_ParseVersion(text, ASF_CT_VERSION_BYTES, major, minor);
    *ipmi = IsIpmiText(text);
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

int asf_GetCfgVersion(int* present, int* status) {
    if (present != nullptr)
        *present = 0;
    int ignored = 0;
    int& st = status != nullptr ? *status : ignored;
    _KV_FW_MEDIA_CODE_OFFSET_REGION entry;
    st = FindCfgEntry(&entry);
    if (st == RC_NVRAM_READ) {
        util_print(kReadFailed);
        return -1;
    }
    if (st != RC_SUCCESS) {
        util_print(kFindFailed);
        return -1;
    }
    uint8_t head[8];
    if (util_nvmRead(entry.offset, reinterpret_cast<uint32_t*>(head), 2) != KV_OK) {
        st = RC_NVRAM_READ;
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

/* ==== ASF and IPMI firmware programming =====================================
 *
 * The container's three segmented images go in as types 3, 2 and 1 (CPU B
 * first, INIT last with the directory checksum), after the configuration
 * table of type 4 is made to fit the firmware.
 */

#include "ChipIdentity.h"
#include "Utility.h"

template <size_t N> static bool DeviceIn(const _NIC_INFO* nic, const uint32_t (&ids)[N]) {
    for (uint32_t id : ids)
        if (nic->adapter.deviceId == id)
            return true;
    return false;
}

int asf_supported_device() {
    _NIC_INFO* nic = util_curNic();
    return nic != nullptr && DeviceIn(nic, kAsfDeviceIds);
}

int ipmi_supported_device() {
    _NIC_INFO* nic = util_curNic();
    if (nic == nullptr)
        return 0;
    if (DeviceIn(nic, kIpmiDeviceIds))
        return 1;
    uint32_t rev = nic->adapter.chipRevision;
    return (rev >> 12) == IPMI_ASIC_CODE && ((rev >> 8) & 0xF) != 0;
}

AsfFamilyRule asf_family_rule() {
    static const char kOther[] = "Device Type: Management Firmware is incompatible with this "
                                 "device.\n";
    if (util_isGorran())
        return {
            4, "Device Type: ASF is incompatible with this device. Gorran/Hesket/Elvar : %d : %d\n",
            0, nullptr, false};
    if (util_isZeldenME(nullptr) || util_isNesbry(nullptr))
        return {6, "Device Type: ASF is incompatible with this device. ZeldenME : %d : %d\n", 0,
                nullptr, false};
    if (util_isTovek())
        return {8, kOther, 0, nullptr, false};
    if (util_isHalvane())
        return {9, kOther, 0, nullptr, false};
    if (util_isHalvaneC0())
        return {10, kOther, 0, nullptr, false};
    if (util_isLunmere() || util_isYsolt())
        return {
            5,
            "Device Type: ASF is incompatible with this device. Yarrel/Wystan/Harrel : %d : %d\n",
            2,
            "Device Type: ASF is incompatible with this device. Yarrel/Wystan/Harrel/DelmorM : %d "
            ": %d\n",
            false};
    if (util_isSarnetx())
        return {2, "Device Type: ASF is incompatible with this device. Sarnetx : %d : %d\n", 0,
                nullptr, true};
    if (util_isFendry())
        return {1, "Device Type: ASF is incompatible with this device. Fendry : %d : %d\n", 0,
                nullptr, false};
    return {0, "Device Type: ASF is incompatible with this device. Cavel/Dunmar/Eskel : %d : %d\n",
            0, nullptr, false};
}

int asf_ContainerImages(const uint8_t* file, uint32_t length, uint32_t* init, uint32_t* cpua,
                        uint32_t* cpub) {
    uint32_t* out[3] = {init, cpua, cpub};
    const uint32_t fields[3] = {ASF_CT_OFF_INIT, ASF_CT_OFF_CPUA, ASF_CT_OFF_CPUB};
    bool ok = length >= ASF_CT_HEADER_BYTES;
    for (int i = 0; ok && i < 3; i++) {
        *out[i] = NvramGetLe32(file + fields[i]);
        ok = (uint64_t)*out[i] + sizeof(FWIMG_HDR) <= length;
    }
    if (!ok) {
        util_print("Invalid firmware image offsets in the file!\r\n");
        return RC_BAD_FILE_FORMAT;
    }
    /* the old images are erased before the new ones are written: each
     * image's segments are checked against the file first */
    for (int i = 0; i < 3; i++) {
        int rc = FwImgCheckFile(file + *out[i], length - *out[i]);
        if (rc != RC_SUCCESS)
            return rc;
    }
    return RC_SUCCESS;
}

namespace {

/* An erase that found nothing to erase is no failure. */
bool EraseOk(int rc) {
    return rc == RC_SUCCESS || rc == RC_DIR_NOT_FOUND;
}

} // namespace

int asf_WriteImages(const uint8_t* file, uint32_t length, bool verbose) {
    static const struct {
        uint8_t type;
        uint32_t field;
        const char* erase;
        const char* failed;
    } images[] = {
        {CODE_IMAGE_ASF_CPUB, ASF_CT_OFF_CPUB, "Erase ASF CPU B...\r\n", "Write CPUB failed!\r\n"},
        {CODE_IMAGE_ASF_CPUA, ASF_CT_OFF_CPUA, "Erase ASF CPU A...\r\n", "Write CPUA failed!\r\n"},
        {CODE_IMAGE_ASF_INIT, ASF_CT_OFF_INIT, "Erase ASF INIT...\r\n", "Write INIT failed!\r\n"},
    };
    for (const auto& img : images) {
        if (verbose)
            util_print("%s", img.erase);
        int rc = FwQz7DirErase(img.type, 0);
        if (!EraseOk(rc)) {
            if (verbose)
                util_print("Directory erase failed!\r\n");
            return rc;
        }
    }
    /* CPU B and INIT run on CPU B of the older chips, on the only CPU of
     * the Fendry family */
    int cpuB = util_isFendry() ? 0 : 1;
    for (const auto& img : images) {
        uint32_t at = NvramGetLe32(file + img.field);
        bool init = img.type == CODE_IMAGE_ASF_INIT;
        int cpu = img.type == CODE_IMAGE_ASF_CPUA ? 0 : cpuB;
        int rc =
            FwQz7DirWriteBuffer(img.type, file + at, length - at, cpu, init ? 1 : 0, init ? 1 : 0);
        if (rc != RC_SUCCESS) {
            if (verbose)
                util_print("%s", img.failed);
            return rc;
        }
    }
    return RC_SUCCESS;
}

namespace {

/* The loaded container and what the checks learnt of it. */
struct AsfFile {
    uint8_t* data = nullptr;
    uint32_t length = 0;
    bool ipmi = false;
    int major = 0, minor = 0;
    uint8_t cfgVersion() const { return data[ASF_CT_OFF_CFG_VERSION]; }
};

} // namespace

void asf_TraceContainer(const uint8_t* f) {
    if (!util_debugDetail())
        return;
    util_print("sig = %x\r\n", (unsigned)NvramGetLe32(f));
    util_print("rev = %x\r\n", (unsigned)NvramGetLe32(f + ASF_CT_OFF_REVISION));
    util_print("cfgVersion = %d\r\n", f[ASF_CT_OFF_CFG_VERSION]);
    util_print("codeType = %d\r\n", f[ASF_CT_OFF_CODE_TYPE]);
    util_print("media = %x\r\n", f[ASF_CT_OFF_MEDIA]);
    util_print("version = %.16s\r\n", reinterpret_cast<const char*>(f + ASF_CT_OFF_VERSION));
    util_print("device = %d\r\n", f[ASF_CT_OFF_FAMILY]);
}

namespace {

/* Steps 1 to 7: the controller can take the file at all. */
int CheckAsfController(const char* path, AsfFile* f) {
    if (!asf_supported()) {
        util_print("ASF is not supported by the NIC!\r\n");
        return 24;
    }
    int freeSpace = eprom_free_space(CODE_IMAGE_ASF_CPUB, CODE_IMAGE_ASF_CPUA, CODE_IMAGE_ASF_INIT);
    if (freeSpace < 0) {
        util_print("Failed to get free space information from NVRAM!\r\n");
        return RC_READ_IMAGE_FILE;
    }
    if (!FwQz7DirValidBootCode()) {
        util_print("ASF is not supported by the boot code firmware!\r\n");
        return 23;
    }
    if (!UtilReadFileMemAlloc(path, 0, 0, ASF_CONTAINER_MAX, &f->length, &f->data)) {
        util_print("Failed to read file (%s) into memory!\r\n", path);
        return RC_READ_IMAGE_FILE;
    }
    _NIC_INFO* nic = util_curNic();
    int rc = IsValidDriverUp(&nic->adapter);
    if (rc != RC_SUCCESS)
        return rc;
    if (!HasEEPROMInfo()) {
        if (!util_quitRequested())
            util_print("Failed to get NVRAM information!\r\nPlease make sure no other "
                       "applications are exercising the same NIC.\r\n");
        return RC_NVRAM_READ;
    }
    if (f->length > (uint32_t)freeSpace || f->length > nic->nvramSize) {
        util_print("File is too big!\r\n");
        return RC_FILE_TOO_BIG;
    }
    return RC_SUCCESS;
}

/* Steps 8 to 10: the file's own fields. */
int CheckAsfFile(AsfFile* f) {
    const uint8_t* d = f->data;
    if (f->length >= ASF_CT_HEADER_BYTES)
        asf_TraceContainer(d);
    if (f->length < 4 || NvramGetLe32(d) != ASF_CONTAINER_MAGIC) {
        util_print("Invalid ASF signature!\r\n");
        return RC_BAD_FILE_FORMAT;
    }
    uint32_t init, cpua, cpub;
    int rc = asf_ContainerImages(d, f->length, &init, &cpua, &cpub);
    if (rc != RC_SUCCESS)
        return rc;
    uint8_t media = d[ASF_CT_OFF_MEDIA];
    bool fibre = util_isCurrentMediaTypeFiber() != 0;
    if ((media == 0 && fibre) || (media == 1 && !fibre)) {
        util_print("Media type mismatch!\r\n");
        return RC_DEVICE_MISMATCH;
    }
    uint8_t code = d[ASF_CT_OFF_CODE_TYPE];
    if (code == 2 || code == 3) {
        f->ipmi = true;
        if (!ipmi_supported_device()) {
            util_print("IPMI Passthrough is not supported on this device.\n");
            return RC_DEVICE_MISMATCH;
        }
    } else if (code == 0 || code == 1) {
        if (!asf_supported_device()) {
            util_print("ASF is not supported on this device.\n");
            return RC_DEVICE_MISMATCH;
        }
    } else {
        util_print("This is not a supported Management Firmware image.\n");
        return RC_DEVICE_MISMATCH;
    }
    return RC_SUCCESS;
}

/* Step 11: ASF over IPMI and back is refused outside engineering mode. */
int CheckAsfKindSwitch(const AsfFile& f) {
    if ((util_flags() & FLAG_ENG) != 0)
        return RC_SUCCESS;
    int ipmiStatus = RC_SUCCESS, asfStatus = RC_SUCCESS;
    bool ipmiIn = util_hasIPMI(&ipmiStatus) == 1, asfIn = util_hasASF(&asfStatus) == 1;
    if (ipmiStatus != RC_SUCCESS)
        return ipmiStatus;
    if (asfStatus != RC_SUCCESS)
        return asfStatus;
    if ((!ipmiIn && !asfIn) || (ipmiIn && !f.ipmi)) {
        util_print("Unsupported operation attempted!. Will not proceed with ASF upgrade!.\r\n");
        return 85;
    }
    if (asfIn && f.ipmi) {
        util_print("Unsupported operation attempted!. Will not proceed with IPMI upgrade!.\r\n");
        return 83;
    }
    return RC_SUCCESS;
}

/* Step 12: the family code the controller requires. */
int CheckAsfFamily(const AsfFile& f) {
    AsfFamilyRule r = asf_family_rule();
    int family = f.data[ASF_CT_OFF_FAMILY];
    if (family == r.family && !(r.ipmiOnlyLissen && f.ipmi && !util_isLissen()))
        return RC_SUCCESS;
    if (family == r.family) {
        util_print("Device Type: ASF is incompatible with this device. Lissen/Morvel : %d : %d\n",
                   family, f.ipmi ? 1 : 0);
        return RC_DEVICE_MISMATCH;
    }
    if (r.alternative != 0 && family == r.alternative) {
        bool yes = false;
        if (!util_cmdLineMode() &&
            util_askYesNo("Is the firmware for Yarrel/Wystan/Harrel devices? Y to continue "
                          "program?",
                          &yes) != 0)
            yes = false;
        if (yes)
            return RC_SUCCESS;
        util_print(r.alternativeText, family, f.ipmi ? 1 : 0);
        return RC_DEVICE_MISMATCH;
    }
    util_print(r.text, family, f.ipmi ? 1 : 0);
    return RC_DEVICE_MISMATCH;
}

/* What NVRAM holds now: *table -1 none (or erased), else its version. */
struct Installed {
    int table = -1;
    bool missing = true;
    int major = 0, minor = 0, ipmi = 0;
};

/* Steps 14 and 15. */
int ReadInstalled(Installed* in) {
    int index = 0;
    int rc = FwQz7DirFind(CODE_IMAGE_ASF_CFG, &index);
    if (rc == RC_DIR_NOT_FOUND)
        return RC_SUCCESS;
    if (rc != RC_SUCCESS) {
        util_print(kFindFailed);
        return rc;
    }
    int present = 0;
    int version = asf_GetCfgVersion(&present, &rc);
    /* only a record that was read and is not a table is erased; a failed
     * read never costs the stored table */
    if (rc != RC_SUCCESS)
        return rc == RC_DIR_NOT_FOUND ? RC_NVRAM_READ : rc;
    if (!present) {
        if (!util_cmdLineMode()) {
            bool yes = false;
            rc = util_askYesNo("Non ASF firmware detected. Enter Y to erase firmware from NVRAM.",
                               &yes);
            if (rc != 0)
                return rc;
            if (!yes)
                return 45;
        }
        rc = FwQz7DirErase(CODE_IMAGE_ASF_CFG, 0);
        if (!EraseOk(rc)) {
            util_print("Directory erase failed!\r\n");
            return rc;
        }
        return RC_SUCCESS;
    }
    if (version < 4 || version > 6)
        return 38;
    in->table = version;
    int missing = 1;
    if (asf_GetNvramVersion(&in->major, &in->minor, &in->ipmi, &missing) != 0)
        return RC_NVRAM_READ;
    in->missing = missing != 0;
    return RC_SUCCESS;
}

bool IsDowngrade(int haveMajor, int haveMinor, int major, int minor) {
    return haveMajor > major || (haveMajor == major && haveMinor >= minor);
}

/* Step 16: 0 to go on, -1 to end with 0 and nothing written, else the
 * refusal. */
int DecideAsfVersion(const AsfFile& f, const Installed& in, int force) {
    if (force || in.missing)
        return RC_SUCCESS;
    bool down = IsDowngrade(in.major, in.minor, f.major, f.minor);
    if (util_cmdLineMode()) {
        if (!down)
            return RC_SUCCESS;
        util_print("Supplied firmware has the same or older version. '-F' option is "
                   "recommended.\r\n");
        return RC_WRONG_VERSION;
    }
    bool yes = false;
    if ((in.ipmi != 0) != f.ipmi) {
        char prompt[96];
        snprintf(prompt, sizeof(prompt), "You %s programming an ASF firmware. Continue?(y/n)",
                 f.ipmi ? "are not" : "are");
        int rc = util_askYesNo(prompt, &yes);
        if (rc != 0)
            return rc;
        return yes ? RC_SUCCESS : -1;
    }
    if (!down)
        return RC_SUCCESS;
    char prompt[96];
    snprintf(prompt, sizeof(prompt),
             "Downgrading ASF firmware (v%d.%02d) to (v%d.%02d). Continue?(y/n)", in.major,
             in.minor, f.major, f.minor);
    if (util_askYesNo(prompt, &yes) != 0 || !yes) {
        util_print("No downgrade!\r\n");
        return RC_WRONG_VERSION;
    }
    return RC_SUCCESS;
}

/* Step 17: the table the firmware needs. */
int PrepareAsfTable(const AsfFile& f, const Installed& in) {
    int want = f.cfgVersion();
    if (in.table < 0) {
        uint8_t table[ASF_TABLE_MAX_SIZE];
        return DefaultFor(want, table) ? WriteTable(table) : RC_SUCCESS;
    }
    return in.table != want ? asf_UpdateCfgVersion(want) : RC_SUCCESS;
}

int ProgramAsf(const char* path, int force, AsfFile* f) {
    int rc = CheckAsfController(path, f);
    if (rc == RC_SUCCESS)
        rc = CheckAsfFile(f);
    if (rc == RC_SUCCESS)
        rc = CheckAsfKindSwitch(*f);
    if (rc == RC_SUCCESS)
        rc = CheckAsfFamily(*f);
    if (rc != RC_SUCCESS)
        return rc;
    asf_ParseVersion(reinterpret_cast<const char*>(f->data + ASF_CT_OFF_VERSION),
                     ASF_CT_VERSION_BYTES, &f->major, &f->minor);
    Installed in;
    rc = ReadInstalled(&in);
    if (rc == RC_SUCCESS)
        rc = DecideAsfVersion(*f, in, force);
    if (rc == -1)
        return RC_SUCCESS;
    if (rc == RC_SUCCESS)
        rc = PrepareAsfTable(*f, in);
    if (rc == RC_SUCCESS)
        rc = asf_WriteImages(f->data, f->length, true);
    if (rc != RC_SUCCESS)
        return rc;
    util_print("\r\n");
    util_syncSMBaddr();
    return RC_SUCCESS;
}

} // namespace

int program_asf_code(const char* path, int unused, int force) {
    (void)unused;
    AsfFile f;
    int rc = ProgramAsf(path, force, &f);
    FreeWrapper(f.data);
    return rc;
}

int AsfValidateImage(int unused, const char* path, char* version) {
    (void)unused;
    version[0] = '\0';
    uint8_t* data = nullptr;
    uint32_t length = 0;
    uint32_t limit = util_isFendry_only() ? 0x8000u : 0x400000u;
    if (!UtilReadFileMemAlloc(path, 0, 0, limit, &length, &data)) {
        util_print("Failed to read file (%s) into memory!\r\n", path);
        return RC_READ_IMAGE_FILE;
    }
    uint8_t* header = static_cast<uint8_t*>(AllocWrapper(sizeof(FWIMG_HDR)));
    if (header == nullptr) {
        util_print("Failed to allocate memory for pLocalBuf of size %lu\r\n",
                   (unsigned long)sizeof(FWIMG_HDR));
        FreeWrapper(data);
        return RC_NO_MEMORY;
    }
    /* the buffer holds 100 zero bytes past the file */
    memcpy(header, data, sizeof(FWIMG_HDR));
    bool ok = length >= sizeof(FWIMG_HDR) && NvramGetLe32(header) == FWIMG_MAGIC;
    FreeWrapper(header);
    if (!ok) {
        util_print("invalid file format (%s)!\r\n", path);
        FreeWrapper(data);
        return RC_BAD_FILE_FORMAT;
    }
    /* asfprg erases the old images before it writes the files */
    if (FwImgCheckFile(data, length) != RC_SUCCESS) {
        FreeWrapper(data);
        return RC_BAD_FILE_FORMAT;
    }
    uint32_t n = 0;
    const char* text = FwImgVersionText(data, length, &n);
    if (text != nullptr)
        snprintf(version, 16, "%.*s", (int)(n < 15 ? n : 15), text);
    FreeWrapper(data);
    return RC_SUCCESS;
}

/* ==== Table editors ========================================================
 *
 * Console sub-menus of asfcfg. Each pass shows the fields, reads one line
 * and splits it at the first "=" into a decimal item number and a value
 * text; item 0 (an empty line too) returns with the visit's changed flag.
 * A failed input ends the visit with its code and the flag untouched, and
 * the caller then abandons its command. */

#include <stddef.h>
#include <stdio.h>

#include "kvcfg.h"

namespace {

const char kEnabled[] = "Enabled";
const char kDisabled[] = "Disabled";

struct EditLine {
    char buf[128];
    char* text;        /* the whole line (cut at "=" when there is one) */
    int item;          /* decimal number before "=", 0 when not a number */
    const char* value; /* text after "=", null without "=" */
};

/* Prints the prompt and reads one line; 0, 12 (end of input or quit) or 60
 * (the host offers no input). */
int ReadLine(const char* prompt, char* buf, char** line) {
    util_print("%s", prompt);
    if (gpNvm == nullptr || gpNvm->GetUserInput == nullptr)
        return RC_NOT_SUPPORTED;
    *line = nullptr;
    int rc = gpNvm->GetUserInput(buf, line);
    if (rc != 0)
        return rc;
    if (*line == nullptr || util_quitRequested())
        return RC_CLOSE_EVENT;
    size_t n = strlen(*line);
    while (n > 0 && ((*line)[n - 1] == '\r' || (*line)[n - 1] == '\n'))
        (*line)[--n] = '\0';
    return RC_SUCCESS;
}

int ReadEditLine(const char* prompt, EditLine* l) {
    int rc = ReadLine(prompt, l->buf, &l->text);
    if (rc != RC_SUCCESS)
        return rc;
    char* eq = strchr(l->text, '=');
    l->value = nullptr;
    if (eq != nullptr) {
        *eq = '\0';
        l->value = eq + 1;
    }
    long n = strtol(l->text, nullptr, 10);
    l->item = n < 0 || n > 99 ? -1 : (int)n; /* a wider number is no item */
    return RC_SUCCESS;
}

/* A single value with base detection; 0 without a value text. */
unsigned long ValueOf(const EditLine& l) {
    return l.value == nullptr ? 0 : strtoul(l.value, nullptr, 0);
}

unsigned long HexValueOf(const EditLine& l) {
    return l.value == nullptr ? 0 : strtoul(l.value, nullptr, 16);
}

/* Up to max hexadecimal numbers separated by blanks, stored in order from
 * dst; bytes without a number keep their value. The count read. */
int HexList(const char* text, uint8_t* dst, int max) {
    int n = 0;
    if (text == nullptr)
        return 0;
    const char* p = text;
    while (n < max) {
        while (*p == ' ' || *p == '\t')
            p++;
        char* end = nullptr;
        unsigned long v = strtoul(p, &end, 16);
        if (end == p)
            break;
        dst[n++] = (uint8_t)v;
        p = end;
    }
    return n;
}

int Wait(const char* text) {
    if (gpNvm == nullptr || gpNvm->scrn_dispWait == nullptr)
        return RC_NOT_SUPPORTED;
    return gpNvm->scrn_dispWait(0, "%s", text);
}

void ByteLine(const char* label, uint8_t value) {
    util_print("%s0x%02x (%d)\r\n", label, value, value);
}

uint8_t Clamp(uint8_t count, uint8_t max) {
    return count > max ? max : count;
}

/* Validates an element number n against the stored count; true when it may
 * be edited, else prints why. */
bool ElementOk(unsigned long n, uint8_t count) {
    if (n >= count || n > 7) {
        util_print("Current max is %d. The valid value is 0..%d\r\n", count, count - 1);
        return false;
    }
    return true;
}

} // namespace

const char* rctl_func_desc(int function) {
    static const char* const names[] = {"Reset", "PowerDown", "PowerUp", "PowerReset"};
    return function >= 0 && function < 4 ? names[function] : "??????????";
}

const char* asf_sys_caps(uint8_t* caps) {
    static char text[96];
    static const struct {
        uint8_t secure, plain;
        const char* name;
    } secure[] = {{0x08, 0x80, "SecureReset "},
                  {0x04, 0x40, "SecurePowerUp "},
                  {0x02, 0x20, "SecurePowerDown "},
                  {0x01, 0x10, "SecurePowerReset "}};
    static const struct {
        uint8_t bit;
        const char* name;
    } plain[] = {{0x80, "Reset "}, {0x40, "PowerUp "}, {0x20, "PowerDown "}, {0x10, "PowerReset"}};
    text[0] = '\0';
    /* a secure action replaces its plain twin in the table */
    for (const auto& s : secure) {
        if (*caps & s.secure) {
            strcat(text, s.name);
            *caps &= (uint8_t)~s.plain;
        }
    }
    for (const auto& p : plain)
        if (*caps & p.bit)
            strcat(text, p.name);
    return text[0] != '\0' ? text : "none";
}

int cfg_asfinfo(int* changed, uint8_t* r) {
    int visit = 0;
    for (;;) {
        util_print("\r\n0. Return to previous menu\r\n");
        util_print("1. MinWatchdogResetValue: %d\r\n", r[0]);
        util_print("2. MinPollingInterval...: %d\r\n", r[1]);
        unsigned id = (unsigned)r[2] << 8 | r[3];
        util_print("3. SystemID.............: 0x%04x (%d)\r\n", id, id);
        util_print("4. IANAManufacturerID...: 0x%02x%02x%02x%02x\r\n", r[4], r[5], r[6], r[7]);
        EditLine l;
        int rc = ReadEditLine("\r\nEnter your choice (option=hexnum) -> ", &l);
        if (rc != RC_SUCCESS)
            return rc;
        unsigned long v = ValueOf(l);
        switch (l.item) {
        case 0:
            *changed = visit;
            return RC_SUCCESS;
        case 1:
        case 2:
            r[l.item - 1] = (uint8_t)v;
            break;
        case 3:
            r[2] = (uint8_t)(v >> 8);
            r[3] = (uint8_t)v;
            break;
        case 4:
            NvramPutBe32(r + 4, (uint32_t)v);
            break;
        default:
            continue;
        }
        visit = 1;
    }
}

static const char* const kAlertFields[12] = {
    " 1. DeviceAddress..: ", " 2. Command........: ", " 3. DataMask.......: ",
    " 4. CompareValue...: ", " 5. EventSensorType: ", " 6. EventType......: ",
    " 7. EventOffset....: ", " 8. EventSourceType: ", " 9. EventSeverity..: ",
    "10. SensorNumber...: ", "11. Entity.........: ", "12. EntityInstance.: "};

/* One element of count bytes, item k storing byte k - 1; every pass opens
 * with the element's title. */
static int EditElement(int* changed, uint8_t* element, int count, const char* title, int number,
                       const char* const* labels, void (*showFirst)(const uint8_t*)) {
    int visit = 0;
    for (;;) {
        util_print(title, number);
        util_print("\r\n 0. Return to previous menu\r\n");
        for (int k = 0; k < count; k++) {
            if (k == 0 && showFirst != nullptr)
                showFirst(element);
            else
                ByteLine(labels[k], element[k]);
        }
        EditLine l;
        int rc = ReadEditLine("\r\nEnter your choice -> ", &l);
        if (rc != RC_SUCCESS)
            return rc;
        if (l.item == 0) {
            *changed = visit;
            return RC_SUCCESS;
        }
        if (l.item < 1 || l.item > count)
            continue;
        element[l.item - 1] = (uint8_t)ValueOf(l);
        visit = 1;
    }
}

int cfg_editAlertData(int* changed, uint8_t* element, int number) {
    return EditElement(changed, element, 12, "\r\nASF Alert Data Element Entry %d\r\n", number,
                       kAlertFields, nullptr);
}

static void ShowFunction(const uint8_t* element) {
    util_print(" 1. Function.....: 0x%02x (%s)\r\n", element[0], rctl_func_desc(element[0]));
}

int cfg_editControlData(int* changed, uint8_t* element, int number) {
    static const char* const labels[4] = {
        nullptr, " 2. DeviceAddress: ", " 3. Command......: ", " 4. DataValue....: "};
    return EditElement(changed, element, 4, "\r\nASF Remote Control Data Element Entry %d\r\n",
                       number, labels, ShowFunction);
}

static void ShowAlerts(const uint8_t* r) {
    uint8_t count = Clamp(r[2], 8);
    if (count == 0)
        return;
    util_print("    # Addr Cmmd Mask CmpV EvSnsTp EvTp EvOfst EvSrcTp EvSev Sns# Ety EInst\r\n");
    util_print("   -- ---- ---- ---- ---- ------- ---- ------ ------- ----- ---- --- -----\r\n");
    for (int i = 0; i < count; i++) {
        const uint8_t* e = r + 4 + 12 * i;
        util_print(
            "  %2d.  %02X   %02X   %02X    %02X    %02X    %02X     %02X    %02X      %02X   "
            "%02X   %02X   %02X\r\n",
            i, e[0], e[1], e[2], e[3], e[4], e[5], e[6], e[7], e[8], e[9], e[10], e[11]);
    }
}

static void ShowControls(const uint8_t* r) {
    uint8_t count = Clamp(r[0], 8);
    if (count == 0)
        return;
    util_print("\r\n");
    util_print("   Entry  Function         DevAddr Command DataValue\r\n");
    util_print("   -----  ---------------  ------- ------- ---------\r\n");
    for (int i = 0; i < count; i++) {
        const uint8_t* e = r + 4 + 4 * i;
        util_print("    %2d.   %02X (%-10s)    %02X      %02X       %02X\r\n", i, e[0],
                   rctl_func_desc(e[0]), e[1], e[2], e[3]);
    }
}

/* The list editors of alerts and remote controls: a count at countAt and
 * eight elements of size bytes from elementsAt. */
struct ElementList {
    int countAt, elementsAt, size;
    const char* countLine;
    const char* editLine;
    const char* noneYet;
    void (*show)(const uint8_t*);
    int (*edit)(int*, uint8_t*, int);
};

static int EditList(int* changed, uint8_t* r, const ElementList& list) {
    int visit = 0;
    for (;;) {
        util_print("\r\n0. Return to previous menu\r\n");
        util_print(list.countLine, r[list.countAt]);
        util_print("%s", list.editLine);
        list.show(r);
        EditLine l;
        int rc = ReadEditLine("\r\nEnter your choice -> ", &l);
        if (rc != RC_SUCCESS)
            return rc;
        unsigned long v = ValueOf(l);
        if (l.item == 0) {
            *changed = visit;
            return RC_SUCCESS;
        }
        uint8_t count = Clamp(r[list.countAt], 8);
        if (l.item == 1) {
            if (v > 8) {
                util_print("The max number is %d\r\n", 8);
                continue;
            }
            r[list.countAt] = (uint8_t)v;
            visit = 1;
        } else if (l.item == 2) {
            if (count == 0) {
                util_print("%s", list.noneYet);
                continue;
            }
            if (!ElementOk(v, count))
                continue;
            int elementChanged = 0;
            rc = list.edit(&elementChanged, r + list.elementsAt + list.size * (int)v, (int)v);
            if (rc != RC_SUCCESS)
                return rc;
            visit |= elementChanged;
        }
    }
}

int cfg_asfalert(int* changed, uint8_t* r) {
    static const ElementList alerts = {2,
                                       4,
                                       12,
                                       "1. Number of Alert: %d\r\n",
                                       "2. Edit each Alert\r\n",
                                       "Please enter the number of alert first\r\n",
                                       ShowAlerts,
                                       cfg_editAlertData};
    return EditList(changed, r, alerts);
}

int cfg_asfrctl(int* changed, uint8_t* r) {
    static const ElementList controls = {
        0,
        4,
        4,
        "1. Number of Control: %d\r\n",
        "2. Edit Each Control (e.g. '2=n', where 'n' is the entry number)\r\n",
        "Please configure the total number of controls first\r\n",
        ShowControls,
        cfg_editControlData};
    return EditList(changed, r, controls);
}

static const char kListPrompt[] = "\r\nEnter your choice (option=hexnum [hexnum...]) -> ";

int cfg_asfrmcp(int* changed, uint8_t* r) {
    int visit = 0;
    for (;;) {
        util_print("\r\n0. Return to previous menu\r\n");
        util_print("1. RemoteControlCapabilities..: %02x %02x %02x %02x %02x %02x %02x\r\n", r[0],
                   r[1], r[2], r[3], r[4], r[5], r[6]);
        util_print("2. RMCPCompletionCode.........: 0x%02x (%d)\r\n", r[7], r[7]);
        util_print("3. RMCPIANA...................: %02x %02x %02x %02x\r\n", r[8], r[9], r[10],
                   r[11]);
        util_print("4. RMCPSpecialCommand.........: 0x%02x (%d)\r\n", r[12], r[12]);
        util_print("5. RMCPSpecialCommandParameter: %02x %02x\r\n", r[13], r[14]);
        util_print("6. RMCPBootOptions............: %02x %02x\r\n", r[15], r[16]);
        util_print("7. RMCPOEMParameters..........: %02x %02x\r\n", r[17], r[18]);
        EditLine l;
        int rc = ReadEditLine(kListPrompt, &l);
        if (rc != RC_SUCCESS)
            return rc;
        switch (l.item) {
        case 0:
            *changed = visit;
            return RC_SUCCESS;
        case 1:
            HexList(l.value, r, 7);
            break;
        case 2:
            r[7] = (uint8_t)HexValueOf(l);
            break;
        case 3:
            HexList(l.value, r + 8, 4);
            break;
        case 4:
            r[12] = (uint8_t)HexValueOf(l);
            break;
        case 5:
        case 6:
        case 7:
            HexList(l.value, r + 13 + 2 * (l.item - 5), 2);
            break;
        default:
            continue;
        }
        visit = 1;
    }
}

int cfg_asfcaps(int* changed, uint8_t* r) {
    int visit = 0;
    for (;;) {
        util_print("\r\n0. Return to previous menu\r\n");
        util_print("1. System Capabilities..: %02x\r\n", r[6]);
        if (r[6] != 0)
            util_print("   %s\r\n", asf_sys_caps(&r[6]));
        util_print("2. Special Commands.....: %02x %02x\r\n", r[4], r[5]);
        util_print("3. Firmware Capabilities: %02x %02x %02x %02x\r\n", r[0], r[1], r[2], r[3]);
        EditLine l;
        int rc = ReadEditLine(kListPrompt, &l);
        if (rc != RC_SUCCESS)
            return rc;
        switch (l.item) {
        case 0:
            *changed = visit;
            return RC_SUCCESS;
        case 1:
            r[6] = (uint8_t)HexValueOf(l);
            break;
        case 2:
            HexList(l.value, r + 4, 2);
            break;
        case 3:
            HexList(l.value, r, 4);
            break;
        default:
            continue;
        }
        visit = 1;
    }
}

int cfg_asfaddr(int* changed, uint8_t* r) {
    int visit = 0;
    for (;;) {
        util_print("\r\n0. Return to previous menu\r\n");
        util_print("1. SEEPROMAddress.....: 0x%02x (%d)\r\n", r[0], r[0]);
        util_print("2. NumberOfDevices....: %d\r\n", r[1]);
        util_print("3. FixedSMBusAddresses:");
        for (int i = 0; i < Clamp(r[1], 14); i++)
            util_print("%02x ", r[2 + i]);
        util_print("\r\n");
        EditLine l;
        int rc = ReadEditLine(kListPrompt, &l);
        if (rc != RC_SUCCESS)
            return rc;
        switch (l.item) {
        case 0:
            *changed = visit;
            return RC_SUCCESS;
        case 1:
            r[0] = (uint8_t)HexValueOf(l);
            break;
        case 2: {
            unsigned long n = l.value == nullptr ? 0 : strtoul(l.value, nullptr, 10);
            if (n > 14) {
                util_print("The max number for fixed SMBus address devices is %d\r\n", 14);
                continue;
            }
            r[1] = (uint8_t)n;
            break;
        }
        case 3:
            HexList(l.value, r + 2, 14);
            break;
        default:
            continue;
        }
        visit = 1;
    }
}

/* ---- SMBus initialisation list: 50 entries (address, index, AND, OR), a
 * zero address ending the packed run from entry 0. */

#define SMB_ENTRIES 50
#define SMB_LAST (SMB_ENTRIES - 1)

static bool SmbInUse(const uint8_t* entries, int n) {
    return entries[4 * n] != 0;
}

int showSmbInitData(const uint8_t* entries) {
    util_print("Seq Adr Idx And Or\r\n");
    util_print("--- --- --- --- ---\r\n");
    int n = 0;
    for (; n < SMB_ENTRIES && SmbInUse(entries, n); n++) {
        if (n == 15 || n == 30 || n == 45) {
            int rc = Wait("Press any key to continue...");
            if (rc != RC_SUCCESS)
                return rc;
        }
        const uint8_t* e = entries + 4 * n;
        util_print("%2d.  %02X  %02X  %02X  %02X\r\n", n, e[0], e[1], e[2], e[3]);
    }
    if (n == 0)
        util_print("** No entry defined **\r\n");
    return RC_SUCCESS;
}

/* The entry number and the four bytes after it; false when any is missing. */
static bool SmbNumbers(const char* text, bool withIndex, unsigned long* index, uint8_t bytes[4]) {
    const char* p = text;
    char* end = nullptr;
    if (withIndex) {
        *index = strtoul(p, &end, 10);
        if (end == p)
            return false;
        p = end;
    }
    if (bytes == nullptr)
        return true;
    uint8_t read[4];
    if (HexList(p, read, 4) != 4)
        return false;
    memcpy(bytes, read, 4);
    return true;
}

static int SmbFirstFree(const uint8_t* entries) {
    int n = 0;
    while (n < SMB_ENTRIES && SmbInUse(entries, n))
        n++;
    return n;
}

/* One "a", "i" or "d" action; true when the list changed. A line whose
 * numbers can be read only in part changes nothing. */
static bool SmbAction(uint8_t* entries, char action, const char* value) {
    unsigned long n = 0;
    uint8_t e[4];
    switch (action) {
    case 'a':
        if (!SmbNumbers(value, false, nullptr, e))
            return false;
        if (e[0] == 0) {
            util_print("Invalid smbus address\r\n");
            return false;
        }
        if (SmbInUse(entries, SMB_LAST)) {
            util_print("No more room to insert data\r\n");
            return false;
        }
        memcpy(entries + 4 * SmbFirstFree(entries), e, 4);
        return true;
    case 'i':
        if (!SmbNumbers(value, true, &n, e))
            return false;
        if (e[0] == 0) {
            util_print("Invalid smbus address\r\n");
            return false;
        }
        if (n > SMB_LAST || !SmbInUse(entries, (int)n)) {
            util_print("Invalid sequence\r\n");
            return false;
        }
        if (SmbInUse(entries, SMB_LAST)) {
            util_print("No more room to insert data\r\n");
            return false;
        }
        memmove(entries + 4 * (n + 1), entries + 4 * n, 4 * (SMB_LAST - n));
        memcpy(entries + 4 * n, e, 4);
        return true;
    case 'd': {
        if (!SmbNumbers(value, true, &n, nullptr))
            return false;
        if (n > SMB_LAST || !SmbInUse(entries, (int)n)) {
            util_print("Invalid sequence\r\n");
            return false;
        }
        int j = (int)n;
        for (; j < SMB_LAST; j++) {
            memcpy(entries + 4 * j, entries + 4 * (j + 1), 4);
            if (!SmbInUse(entries, j))
                break;
        }
        if (j == SMB_LAST)
            entries[4 * SMB_LAST] = 0; /* the list was full */
        return true;
    }
    default:
        return false;
    }
}

int cfg_smbInitData(int* changed, uint8_t* entries) {
    int visit = 0;
    for (;;) {
        int rc = showSmbInitData(entries);
        if (rc != RC_SUCCESS)
            return rc;
        char buf[128];
        char* line = nullptr;
        rc = ReadLine("\r\nr)eturn, a)dd (a=xx xx xx xx), i)nsert (i=dd xx xx xx xx), d)elete "
                      "(d=dd)\r\n -> ",
                      buf, &line);
        if (rc != RC_SUCCESS)
            return rc;
        const char* eq = strchr(line, '=');
        if (line[0] == 'r') {
            *changed = visit;
            return RC_SUCCESS;
        }
        if (eq == nullptr || eq[1] == '\0')
            continue;
        if (SmbAction(entries, line[0], eq + 1))
            visit = 1;
    }
}

/* ---- settings editor --------------------------------------------------- */

#define ASF_OFF_UUID 192u
#define ASF_OFF_FIRST_POLL 212u
#define ASF_OFF_LINK_SPEED 213u
#define ASF_OFF_NIC_IP 216u
#define ASF_COMMUNITY_BYTES 20u

void prAsfSpeed(int speed) {
    static const char* const names[] = {"Speed 10/100", "Speed 10", "Speed 100", "Speed 1000",
                                        "All Speed"};
    int kind = speed & 7;
    util_print("%s %s %s, %sPause Capable\n", kind < 5 ? names[kind] : "",
               (speed & 0x20) ? "half" : "full", (speed & 0x80) ? "Forced" : "Auto",
               (speed & 0x40) ? "not " : "");
}

int getAsfSpeed(uint8_t* speed, int current) {
    static const uint8_t kinds[] = {0, 4, 1, 2, 3}; /* answers 1 to 5 */
    uint8_t copy = (uint8_t)current;
    for (;;) {
        util_print("\r\nCurrent setting: ");
        prAsfSpeed(copy);
        util_print("\r\n0. Return to previous menu\r\n1. Speed 10/100 (default)\r\n2. Speed "
                   "ALL\r\n3. Speed 10\r\n4. Speed 100\r\n5. Speed 1000\r\n6. Duplex\r\n7. Auto "
                   "Mode\r\n8. Pause Capability\r\n");
        uint32_t answer = 0;
        if (gpNvm == nullptr || gpNvm->scrn_yes_no == nullptr)
            return RC_NOT_SUPPORTED;
        int rc = gpNvm->scrn_yes_no(&answer, 0, "\r\nEnter your choice: ");
        if (rc != RC_SUCCESS)
            return rc;
        if (answer == '0') {
            *speed = copy;
            return RC_SUCCESS;
        }
        if (answer >= '1' && answer <= '5')
            copy = (uint8_t)((copy & ~7u) | kinds[answer - '1']);
        else if (answer == '6')
            copy ^= 0x20;
        else if (answer == '8')
            copy ^= 0x40;
        else if (answer == '7') {
            copy ^= 0x80;
            /* forcing needs one speed: 100 full duplex */
            if ((copy & 0x80) && ((copy & 7) == 0 || (copy & 7) == 4))
                copy = 0x82;
        }
    }
}

static void SetCommunity(uint8_t* table, const char* name, size_t length) {
    memset(table + ASF_OFF_COMMUNITY, 0, ASF_COMMUNITY_BYTES);
    memcpy(table + ASF_OFF_COMMUNITY, name, length);
}

static void DefaultCommunity(uint8_t* table) {
    SetCommunity(table, KVCFG_PET_DEFAULT_COMMUNITY, sizeof(KVCFG_PET_DEFAULT_COMMUNITY) - 1);
}

static void ShowMisc(uint8_t* table, int* visit) {
    uint8_t flags = table[ASF_OFF_SETTINGS];
    const uint8_t* a = table + ASF_OFF_NIC_IP;
    util_print("\r\n0.  Return to previous menu\r\n");
    util_print("1.  Receive RMCP Packets......: %s\r\n", (flags & 4) ? kEnabled : kDisabled);
    util_print("2.  Transmit PET Packets......: %s\r\n", (flags & 8) ? kEnabled : kDisabled);
    util_print("3.  Transmit PET Heartbeats...: %s\r\n", (flags & 2) ? kEnabled : kDisabled);
    util_print("4.  PET Heartbeat Interval....: %u seconds\r\n",
               (unsigned)table[ASF_OFF_HEARTBEAT] << 8 | table[ASF_OFF_HEARTBEAT + 1]);
    util_print("5.  PET Retransmit Interval...: %u seconds\r\n", table[ASF_OFF_RETRANSMIT]);
    util_print("6.  NIC (client) IP Address...: %d.%d.%d.%d\r\n", a[0], a[1], a[2], a[3]);
    util_print("7.  Management Console Address: %d.%d.%d.%d\r\n", a[4], a[5], a[6], a[7]);
    util_print("8.  Gateway IP Address........: %d.%d.%d.%d\r\n", a[8], a[9], a[10], a[11]);
    util_print("9.  Subnet Mask...............: %d.%d.%d.%d\r\n", a[12], a[13], a[14], a[15]);
    util_print("10. Link Speed................: ");
    prAsfSpeed(table[ASF_OFF_LINK_SPEED]);
    util_print("11. UuidGuid..................: ");
    for (int i = 0; i < 16; i++)
        util_print("%02x ", table[ASF_OFF_UUID + i]);
    util_print("\r\n");
    util_print("12. SMBus Legacy Poll Interval: %u seconds\r\n", table[ASF_OFF_POLL_INTERVAL]);
    util_print("13. Delay First Legacy poll...: %u seconds\r\n", table[ASF_OFF_FIRST_POLL]);
    util_print("14. NIC SMBus Addr (Pri Port).: 0x%02X\r\n", table[ASF_OFF_SMBUS_ADDR]);
    util_print("15. WoL on ASF traffic........: %s\r\n", (flags & 0x10) ? kEnabled : kDisabled);
    if (table[ASF_OFF_VERSION] < 5) {
        /* version 4 keeps its SMBus list where the name would be */
        util_print("16. SNMP Community Name.......: N/A\r\n");
        return;
    }
    if (table[ASF_OFF_COMMUNITY] == 0) {
        DefaultCommunity(table);
        *visit = 1;
    }
    char name[ASF_COMMUNITY_BYTES];
    memcpy(name, table + ASF_OFF_COMMUNITY, sizeof(name) - 1);
    name[sizeof(name) - 1] = '\0';
    util_print("16. SNMP Community Name.......: %s\r\n", name);
}

/* Up to four dotted decimal numbers into four bytes; the count stored. */
static int DottedInto(const char* text, uint8_t* dst) {
    int n[4];
    int count = sscanf(text, "%d.%d.%d.%d", &n[0], &n[1], &n[2], &n[3]);
    for (int i = 0; i < count; i++)
        dst[i] = (uint8_t)n[i];
    return count < 0 ? 0 : count;
}

/* Item 16; true when the name changed. */
static bool EditCommunity(uint8_t* table, const char* value) {
    if (table[ASF_OFF_VERSION] < 5)
        return false;
    if (value == nullptr || value[0] == '\0') {
        DefaultCommunity(table);
        return true;
    }
    if (strlen(value) >= ASF_COMMUNITY_BYTES) {
        util_print("Community Name too long, max=20\r\n");
        return false;
    }
    SetCommunity(table, value, strcspn(value, " "));
    return true;
}

/* Item 14; 0 with *stored, or the wait's code. */
static int EditSmbusAddr(uint8_t* table, uint8_t* manuf, int dualPort, const char* value,
                         bool* stored) {
    unsigned address = 0;
    *stored = false;
    if (value != nullptr && sscanf(value, "%2x", &address) != 1)
        address = 0;
    if (address & 1)
        return Wait("Invalid SMBUS address. Hit any key to continue.");
    table[ASF_OFF_SMBUS_ADDR] = (uint8_t)address;
    manuf[offsetof(_KV_FW_MEDIA_MANUFACT_REGION, smbusAddr1)] = (uint8_t)address;
    if (!dualPort)
        manuf[offsetof(_KV_FW_MEDIA_MANUFACT_REGION, smbusAddr2)] = 0;
    *stored = true;
    return RC_SUCCESS;
}

int cfg_asfmisc(int* changed, uint8_t* table, uint8_t* manuf, int dualPort) {
    static const uint8_t flagBits[] = {0, 4, 8, 2};
    int visit = 0;
    for (;;) {
        ShowMisc(table, &visit);
        EditLine l;
        int rc = ReadEditLine("\r\nEnter your choice (option=hexnum) -> ", &l);
        if (rc != RC_SUCCESS)
            return rc;
        unsigned long v = ValueOf(l);
        uint8_t* flags = &table[ASF_OFF_SETTINGS];
        switch (l.item) {
        case 0:
            *changed = visit;
            return RC_SUCCESS;
        case 1:
        case 2:
        case 3:
        case 15: {
            uint8_t bit = l.item == 15 ? 0x10 : flagBits[l.item];
            if (l.value == nullptr)
                *flags ^= bit;
            else
                *flags = (uint8_t)((v & 1) ? (*flags | bit) : (*flags & ~bit));
            break;
        }
        case 4:
            v &= 0xFFFF;
            if (v > 600) {
                util_print("\r\nIllegal range!\r\n");
                continue;
            }
            table[ASF_OFF_HEARTBEAT] = (uint8_t)(v >> 8);
            table[ASF_OFF_HEARTBEAT + 1] = (uint8_t)v;
            break;
        case 5:
            v &= 0xFF;
            if (v == 0 || v > 29) {
                util_print("\r\nIllegal range!\r\n");
                continue;
            }
            table[ASF_OFF_RETRANSMIT] = (uint8_t)v;
            break;
        case 6:
        case 7:
        case 8:
        case 9:
            /* an empty value stores nothing and is no change */
            if (l.value != nullptr &&
                DottedInto(l.value, table + ASF_OFF_NIC_IP + 4 * (l.item - 6)) == 0)
                continue;
            break;
        case 10:
            if (l.value != nullptr) {
                table[ASF_OFF_LINK_SPEED] = (uint8_t)v;
                break;
            }
            rc = getAsfSpeed(&table[ASF_OFF_LINK_SPEED], table[ASF_OFF_LINK_SPEED]);
            if (rc != RC_SUCCESS)
                return rc;
            break;
        case 11:
            if (l.value != nullptr && HexList(l.value, table + ASF_OFF_UUID, 16) == 0)
                continue;
            break;
        case 12:
            table[ASF_OFF_POLL_INTERVAL] = (uint8_t)v;
            break;
        case 13:
            table[ASF_OFF_FIRST_POLL] = (uint8_t)v;
            break;
        case 14: {
            bool stored = false;
            rc = EditSmbusAddr(table, manuf, dualPort, l.value, &stored);
            if (rc != RC_SUCCESS)
                return rc;
            if (!stored)
                continue;
            break;
        }
        case 16:
            if (!EditCommunity(table, l.value))
                continue;
            break;
        default:
            continue;
        }
        visit = 1;
    }
}

/* ---- ASF 2.0 editor ------------------------------------------------------ */

#define ASF_OFF_KEYS 464u /* three (length, 20 bytes) pairs */
#define ASF_KEY_PAIR 24u
#define ASF_KEY_MAX 20u
#define ASF_OFF_OPER_RIGHTS 536u
#define ASF_OFF_ADMIN_RIGHTS 540u

const char* asf20rights(uint32_t rights) {
    static char text[48];
    static const struct {
        uint32_t bit;
        const char* name;
    } order[] = {{2, "Reset"}, {1, "PowerUp"}, {8, "PowerDown"}, {4, "PowerReset"}};
    if ((rights & 0xF) == 0)
        return "none";
    text[0] = '\0';
    for (size_t i = 0; i < sizeof(order) / sizeof(order[0]); i++) {
        if (rights & order[i].bit) {
            strcat(text, order[i].name);
            if (i + 1 < sizeof(order) / sizeof(order[0]))
                strcat(text, " ");
        }
    }
    return text;
}

/* A key is never shown, as text or as hexadecimal: only whether it is set
 * and its length. */
const char* keydump(const uint8_t* key, uint32_t length, int hex) {
    static char text[32];
    (void)key;
    (void)hex;
    if (length == 0)
        return "(not set)";
    snprintf(text, sizeof(text), "(set, %u bytes)", length);
    return text;
}

struct Asf20State {
    uint32_t flags;
    uint32_t keyLength[3];
    uint32_t timeout;
};

/* The key lines go to the console only, never to the log file. */
static void ShowKeys(const uint8_t* table, const Asf20State& s) {
    static const char* const names[3][2] = {
        {"3.  Generation Key..................: ", "4.                               hex: "},
        {"5.  Operator Auth Key...............: ", "6.                               hex: "},
        {"7.  Administrator Auth Key..........: ", "8.                               hex: "}};
    for (int k = 0; k < 3; k++) {
        const uint8_t* key = table + ASF_OFF_KEYS + ASF_KEY_PAIR * k + 4;
        fprintf(stdout, "%s%s\r\n", names[k][0], keydump(key, s.keyLength[k], 0));
        fprintf(stdout, "%s%s\r\n", names[k][1], keydump(key, s.keyLength[k], 1));
    }
    fflush(stdout);
}

static void ShowAsf20(const uint8_t* table, const Asf20State& s) {
    util_print("\r\n0.  Return to previous menu\r\n");
    util_print("1.  Secure RMCP.....................: %s\r\n",
               (s.flags & 0x40) ? kEnabled : kDisabled);
    util_print("2.  ASF 1.0 Compatibility...........: %s\r\n",
               (s.flags & 0x80) ? kDisabled : kEnabled);
    ShowKeys(table, s);
    uint32_t oper = NvramGetBe32(table + ASF_OFF_OPER_RIGHTS);
    uint32_t admin = NvramGetBe32(table + ASF_OFF_ADMIN_RIGHTS);
    util_print("9.  Operator Rights.................: 0x%x (%s)\r\n", oper, asf20rights(oper));
    util_print("10. Administrator Rights............: 0x%x (%s)\r\n", admin, asf20rights(admin));
    util_print("11. Session Inactivity Timeout......: %u (seconds)\r\n", s.timeout);
}

/* Items 3 to 8: key k from text (at most 20 characters) or from hexadecimal
 * (at most 40 digits, one byte per pair). */
static void EditKey(uint8_t* table, Asf20State* s, int k, bool hex, const char* value) {
    uint8_t* key = table + ASF_OFF_KEYS + ASF_KEY_PAIR * k + 4;
    memset(key, 0, ASF_KEY_MAX);
    size_t n = strlen(value);
    if (!hex) {
        n = n > ASF_KEY_MAX ? ASF_KEY_MAX : n;
        memcpy(key, value, n);
        s->keyLength[k] = (uint32_t)n;
        return;
    }
    char digits[2 * ASF_KEY_MAX + 1];
    n = n > 2 * ASF_KEY_MAX ? 2 * ASF_KEY_MAX : n;
    memcpy(digits, value, n);
    digits[n] = '\0';
    hexcpy(key, digits, ASF_KEY_MAX);
    s->keyLength[k] = (uint32_t)(n / 2);
}

static void StoreAsf20(uint8_t* table, const Asf20State& s) {
    NvramPutBe32(table + ASF_OFF_SETTINGS, s.flags);
    for (int k = 0; k < 3; k++)
        NvramPutBe32(table + ASF_OFF_KEYS + ASF_KEY_PAIR * k, s.keyLength[k]);
    NvramPutBe32(table + ASF_OFF_SESSION_TIMEOUT, s.timeout);
}

int cfg_asf20(int* changed, uint8_t* table) {
    Asf20State s;
    s.flags = NvramGetBe32(table + ASF_OFF_SETTINGS);
    s.timeout = NvramGetBe32(table + ASF_OFF_SESSION_TIMEOUT);
    int visit = 0;
    for (int k = 0; k < 3; k++) {
        s.keyLength[k] = NvramGetBe32(table + ASF_OFF_KEYS + ASF_KEY_PAIR * k);
        if (s.keyLength[k] > ASF_KEY_MAX) {
            s.keyLength[k] = ASF_KEY_MAX;
            visit = 1;
        }
    }
    if (visit)
        util_print("\r\n!!! Key size(s) repaired (corrupted configuration table?) !!!\r\n");
    for (;;) {
        ShowAsf20(table, s);
        EditLine l;
        int rc = ReadEditLine("\r\nEnter your choice (option=hexnum) -> ", &l);
        if (rc != RC_SUCCESS)
            return rc;
        unsigned long v = ValueOf(l);
        switch (l.item) {
        case 0:
            StoreAsf20(table, s);
            *changed = visit;
            return RC_SUCCESS;
        case 1:
            s.flags = (l.value != nullptr && v != 0) ? (s.flags | 0x40) : (s.flags & ~0x40u);
            break;
        case 2:
            s.flags = (l.value != nullptr && v == 0) ? (s.flags | 0x80) : (s.flags & ~0x80u);
            break;
        case 3:
        case 4:
        case 5:
        case 6:
        case 7:
        case 8:
            if (l.value == nullptr)
                continue;
            EditKey(table, &s, (l.item - 3) / 2, (l.item % 2) == 0, l.value);
            break;
        case 9:
        case 10:
            NvramPutBe32(table + (l.item == 9 ? ASF_OFF_OPER_RIGHTS : ASF_OFF_ADMIN_RIGHTS),
                         (uint32_t)(v & 0xF));
            break;
        case 11:
            s.timeout = (uint32_t)v;
            break;
        default:
            continue;
        }
        visit = 1;
    }
}
