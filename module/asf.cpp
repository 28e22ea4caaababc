/*
 * asf.cpp - ASF and IPMI firmware of the older controllers: capability, installed version,
 * configuration table, SMBus address, programming; leans on Directory and Flash.
 */
#include "asf.h"

#include <stdio.h>
#include <string.h>

#include "ChipIdentity.h"
#include "ChipPredicates.h"
#include "CipherSettings.h"
#include "Directory.h"
#include "Flash.h"
#include "HostGlobals.h"
#include "Qz7Module.h"
#include "Utility.h"
#include "selfboot.h"

// Checks a management firmware container against the controller and NVRAM, fits the stored
// configuration table to it, then replaces the three firmware images. ProgramAsf drives the
// sequence: controller, file, kind and family checks come before the first NVRAM change, then the
// installed state is read, the version decided, the table written, the images erased and
// rewritten, and the SMBus address synchronised. An AsfFile carries the loaded container between
// the steps and an Installed carries what NVRAM holds. Table helpers take size and checksum
// position from the table itself, so its version and size bytes must be set before it is sealed.
int asf_supported(int* supported) {
    *supported = 0;
    _NIC_INFO* nic = util_curNic();
    if (nic == nullptr || !util_isBresk_or_later() || util_isGalwyn() || util_isFarrenM() ||
        util_isKirrow())
        return RC_SUCCESS;
    SbNvramKind kind = SB_KIND_LEGACY;
    int rc = sb_nvramKind(&kind);
    if (rc != RC_SUCCESS)
        return rc;
    *supported = kind != SB_KIND_SW && nic->useNVRAM == 1;
    return RC_SUCCESS;
}

// Finds the first dot and scans from one character before it, so "v2.05" gives 2 and 5. The major
// number is therefore read from a single character. Both results stay 0 when there is no dot, the
// dot comes first, or the characters around it are not digits.
void asf_ParseVersion(const char* text, uint32_t n, int* major, int* minor) {
    *major = 0;
    *minor = 0;
    // The source text need not be terminated. The zeroed extra byte ends the copy for strchr and
    // sscanf even when all ASF_CT_VERSION_BYTES are used.
    char bounded[ASF_CT_VERSION_BYTES + 1] = {};
    memcpy(bounded, text, n < ASF_CT_VERSION_BYTES ? n : ASF_CT_VERSION_BYTES);
    const char* dot = strchr(bounded, '.');
    // A leading dot has to be refused here, because the scan below starts at dot - 1 and would
    // read before the buffer.
    if (dot == nullptr || dot == bounded)
        return;
    int a = 0;
    int b = 0;
    if (sscanf(dot - 1, "%d.%02d", &a, &b) == 2) {
        *major = a;
        *minor = b;
    }
}

// Returns 0 with the version text, or -1 when the lookup or a read fails. The caller's buffer
// needs ASF_CT_VERSION_BYTES + 1 bytes: it is zeroed first, so the text stays terminated. An empty
// text with result 0 means the header points outside the entry.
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
    // The three words decide where the text is. On Fendry word 2 is a load address, turned into an
    // offset within the entry. With headerRule, a word 0 whose top six bits equal 3 (0x0C000000 to
    // 0x0FFFFFFF) and a zero word 1 mean the low 16 bits of word 2 are the offset. In other cases
    // the 12 bytes just read are the text itself.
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
    // The sums are 64-bit so that a bad pointer cannot wrap back into the entry. If word 2 is
    // below loadAddr, the 32-bit difference becomes very large and the position lands past the
    // end, which gives an empty text.
    uint64_t end = (uint64_t)entry.offset + DirEntryBytes(entry.typeLength);
    if (at >= end)
        return 0;
    uint32_t words[4];
    if (ReadFirmwareUnAligned(words, (uint32_t)at, 4) != RC_SUCCESS) {
        util_print("Failed to read NVRAM!\r\n");
        return -1;
    }
    // Four words are always read, but only bytes inside the entry are kept. With 6 bytes left
    // before the end, 6 are copied and the rest of the text stays zero.
    uint64_t n = end - at < ASF_CT_VERSION_BYTES ? end - at : ASF_CT_VERSION_BYTES;
    memcpy(text, words, (size_t)n);
    return 0;
}

static bool IsIpmiText(const char* text) {
    return strncmp(text, "ASFIPMI", 7) == 0 || strncmp(text, "IPMILITE", 8) == 0;
}

// Returns -1 only for a failed lookup or read. If one of the four parts is absent the result is 0
// with *missing left at 1, and major, minor and ipmi are not written, so callers must test missing
// before using them. The version and the IPMI mark both come from the INIT image's text.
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

static const char kReadFailed[] = "Failed to read NVRAM!\r\n";
static const char kFindFailed[] = "Find ASFCFG failed!\r\n";
static const char kWriteFailed[] = "Write ASFCFG failed!\r\n";

// Versions 4 and 5 have fixed sizes; other versions carry the size in the table, high byte first,
// so bytes 0x02 0x28 mean 552. That value comes from the data and is unchecked here: use
// asf_table_fits before relying on it for a table read from NVRAM.
uint32_t asf_table_size(const uint8_t* table) {
    if (table[ASF_OFF_VERSION] == 4)
        return ASF_TABLE_V4_SIZE;
    if (table[ASF_OFF_VERSION] == 5)
        return ASF_TABLE_V5_SIZE;
    return (uint32_t)table[ASF_OFF_SIZE] << 8 | table[ASF_OFF_SIZE + 1];
}

// The checksum takes the last four bytes of the table. A size below 4 would wrap to a huge offset,
// so a table from NVRAM must pass asf_table_fits first.
uint32_t asf_chksum_offset(const uint8_t* table) {
    return asf_table_size(table) - 4;
}

// The lower limit of 8 keeps the checksum offset from wrapping and leaves at least four bytes for
// the checksum to cover. The upper limit keeps the checksum inside the bytes that were really
// read.
bool asf_table_fits(const uint8_t* table, uint32_t available) {
    uint32_t size = asf_table_size(table);
    return size >= 8 && size <= available;
}

// Seals the table: the inverted CRC32 of everything before the last four bytes is stored there,
// low byte first. It must be the last change to a table, since a later edit, even to one byte,
// makes asf_crc_ok fail.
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
    // Clearing the whole table first gives unset fields a defined zero, which matters because the
    // checksum covers them too.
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
    // The size bytes must be in place before asf_set_crc, which reads them to find where the
    // checksum goes. With the zeroes left by DefaultCommon the offset would be 0 - 4.
    table[ASF_OFF_SIZE] = (uint8_t)(ASF_TABLE_V6_SIZE >> 8);
    table[ASF_OFF_SIZE + 1] = (uint8_t)ASF_TABLE_V6_SIZE;
    table[ASF_OFF_SETTINGS] = 0x0C; /* receive RMCP, transmit PET */
    table[ASF_OFF_HEARTBEAT + 1] = 60;
    NvramPutBe32(table + ASF_OFF_SESSION_TIMEOUT, 300);
    asf_set_crc(table);
}

/* The type-4 entry in host order; 0, or the lookup's code. */
static int FindCfgEntry(_KV_FW_MEDIA_CODE_OFFSET_REGION* entry) {
    // The lookup yields only an index, so the directory is read again and the raw entry at that
    // index is converted. RC_NVRAM_READ marks a failed read here, while other codes come straight
    // from the lookup; callers rely on that difference to choose between creating a table and
    // stopping.
    int index = 0;
    int rc = FwQz7DirFind(CODE_IMAGE_ASF_CFG, &index);
    if (rc != RC_SUCCESS)
        return rc;
    uint32_t dir[NVRAM_DIR_SIZE / 4];
    // The index is checked before it is used to step into the local copy of the directory.
    if (index < 0 || index >= (int)NVRAM_DIR_ENTRIES ||
        util_nvmRead(NVRAM_DIR_OFFSET, dir, NVRAM_DIR_SIZE / 4) != KV_OK)
        return RC_NVRAM_READ;
    const _KV_FW_MEDIA_CODE_OFFSET_REGION* raw =
        reinterpret_cast<const _KV_FW_MEDIA_CODE_OFFSET_REGION*>(dir) + index;
    *entry = DirEntryToHost(*raw);
    return RC_SUCCESS;
}

// Returns the first byte of the stored table, or -1. Status and present tell the -1 cases apart: a
// failed lookup or read leaves its code in status, while a record that was read but is not a table
// gives RC_SUCCESS with present 0. ReadInstalled erases the record only in that second case. Both
// pointers may be null.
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
    // A record that starts with this magic occupies the type-4 entry without being an ASF table,
    // so its first byte must not be reported as a version. Status stays RC_SUCCESS because the
    // read itself worked.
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
    // Only versions 5 and 6 are built here. For another target, such as 4 or 0, the callers take
    // false as nothing to write and return RC_SUCCESS.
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
    // The copy is limited to the bytes that were stored, and fields beyond it stay zero. It also
    // brings in the old version byte and, from a version 6 table, the old size, so both are set
    // again afterwards and the checksum is computed last.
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
    // Three cases follow: a target older than the stored table, a newer one, and the same version
    // with another size. The caller has already handled stored versions up to 4, so v is at least
    // 5 here.
    uint32_t v = stored[0];
    if ((uint32_t)target < v) {
        if (target != 5 && target != 6)
            return 0;
        util_print("\r\nUpdating ASF Configuration Table (v%u) to version (v%u)", v, target);
        // Going down keeps only the leading part of the table. From version 6 to 5, at most 464
        // bytes are copied, the version byte becomes 5 and a new checksum is written.
        ConvertInto(table, stored, bytes, target == 5 ? 464u : 548u, target);
        return 1;
    }
    if ((uint32_t)target > v) {
        if (target != 6)
            return 0;
        util_print("\r\nUpgrading ASF Configuration Table (v%u) to latest (v%u)", v, target);
        // The last four stored bytes are the old checksum and must not be carried over as data in
        // the longer table. An entry shorter than four bytes copies nothing instead of wrapping
        // below zero.
        uint32_t copy = bytes >= 4 ? bytes - 4 : 0;
        ConvertInto(table, stored, bytes, copy < 548u ? copy : 548u, 6);
        return 1;
    }
    // With equal versions only a version 6 table can need work, because its size is not fixed by
    // its version. A stored entry that already has the current size is left alone.
    if (v != 6 || bytes == ASF_TABLE_V6_SIZE)
        return 0;
    util_print(bytes > ASF_TABLE_V6_SIZE
                   ? "\r\nUpdating ASF Configuration Table (v%u, size %u) to version (v%u, size %u)"
                   : "\r\nUpgrading ASF Configuration Table (v%u, size %u) to version (v%u, size "
                     "%u)",
               v, bytes, 6u, ASF_TABLE_V6_SIZE);
    // The smaller of the two sizes, less the four checksum bytes, is kept. A larger stored table
    // is thus cut and a smaller one is padded with zeroes.
    uint32_t copy = (bytes < ASF_TABLE_V6_SIZE ? bytes : ASF_TABLE_V6_SIZE);
    ConvertInto(table, stored, bytes, copy >= 4 ? copy - 4 : 0, 6);
    return 1;
}

static int WriteTable(const uint8_t* table) {
    util_print("Create ASF cfg...\r\n");
    // The length comes from the table's own version and size bytes, so the table must be complete
    // and sealed before it gets here.
    int rc = FwQz7DirWrite(CODE_IMAGE_ASF_CFG, table, asf_table_size(table), 0, 0, 0, 1);
    if (rc != RC_SUCCESS)
        util_print(kWriteFailed);
    return rc;
}

// Brings the stored table to the target version. With no entry a default is written; a stored
// version of 4 or lower is replaced by a default, not converted; a later one goes through
// ConvertStored, which keeps its settings. RC_SUCCESS can also mean that nothing had to be
// written.
int asf_UpdateCfgVersion(int target) {
    uint8_t table[ASF_TABLE_MAX_SIZE];
    _KV_FW_MEDIA_CODE_OFFSET_REGION entry;
    int rc = FindCfgEntry(&entry);
    // Only a definite "not found" leads to a default table. Doing the same after a failed read
    // could overwrite settings that are still there.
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
    // The version is saved because the buffer is released before the prompt needs the number.
    uint8_t version = stored[0];
    if (version <= 4) {
        FreeWrapper(stored);
        if (!util_cmdLineMode()) {
            uint32_t answer = 0;
            // Outside command line mode, re-initialising loses the stored settings and so needs an
            // explicit 'Y'. A missing prompt handler, a failed prompt or another answer ends with
            // 38 and leaves the table untouched. In command line mode the default is written
            // without asking.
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
    // A result of 0 means no table version is given for that firmware and chip. Major 3, for
    // example, yields 0 on Fendry or Sarnetx and 6 elsewhere, while major 6 yields 6 only on
    // Morvel.
    if (major >= 2 && major <= 5)
        return (util_isFendry() || util_isSarnetx()) ? 0 : 6;
    if (major <= 1)
        return 6;
    return util_isMorvel() ? 6 : 0;
}

static int AsfTableVersion(int major, int minor) {
    // Version 2.0 still belongs with table 4, but 2.1 moves to table 5. Later majors depend on the
    // chip: 5 gives table 5 only on Fendry chips that are not Sarnetx, and 6 or higher gives table
    // 6 only on Sarnetx. A result of 0 means there is no match.
    if (major <= 1 || (major == 2 && minor == 0))
        return 4;
    if (major <= 4)
        return (util_isFendry() && (util_flags() & FLAG_NSEG) == 0) ? 0 : 5;
    if (major == 5)
        return (util_isFendry() && !util_isSarnetx()) ? 5 : 0;
    return util_isSarnetx() ? 6 : 0;
}

// Returns -1 if the installed version cannot be read and 6 if one of the four parts is absent.
// Otherwise the result is the table version for the installed firmware, which can be 0.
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
    // The checksum is recomputed after the address changes and before the write, because the
    // cached block goes to NVRAM exactly as it stands.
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

// Makes the two copies of the address equal. With 0x30 in the table and 0x64 in the manufacturing
// block, the block becomes 0x30; with 0x00 in the table, the table becomes 0x64. Equal values,
// including two zeroes, cause no write. Without management firmware it succeeds and changes
// nothing.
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
    // The maximum size is read whatever the entry's length, since the real size is known only from
    // the table's own bytes. The checks that follow confirm that this size fits and that the
    // checksum holds before the address is used or the table written back.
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

template <size_t N> static bool DeviceIn(const _NIC_INFO* nic, const uint32_t (&ids)[N]) {
    // The array length N is deduced from the argument, so the ID lists can grow without a count to
    // keep in step.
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
    // Chips outside the ID list qualify by revision: the bits above bit 11 must equal
    // IPMI_ASIC_CODE and bits 8 to 11 must not be zero. A low part of 0x100 passes, while 0x0FF
    // does not.
    uint32_t rev = nic->adapter.chipRevision;
    return (rev >> 12) == IPMI_ASIC_CODE && ((rev >> 8) & 0xF) != 0;
}

// Gives the family code a container must carry for this controller, an optional second code with
// its own text, and the message for a mismatch. The first matching test wins, so the order counts:
// Sarnetx stands before Fendry, and AsfTableVersion shows that the code allows for a chip
// answering to both.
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

// Reads the three image offsets and proves that each image lies in the file. asf_WriteImages reads
// the same offsets again without checking them, so this must have succeeded on the same buffer
// first.
int asf_ContainerImages(const uint8_t* file, uint32_t length, uint32_t* init, uint32_t* cpua,
                        uint32_t* cpub) {
    uint32_t* out[3] = {init, cpua, cpub};
    const uint32_t fields[3] = {ASF_CT_OFF_INIT, ASF_CT_OFF_CPUA, ASF_CT_OFF_CPUB};
    bool ok = length >= ASF_CT_HEADER_BYTES;
    for (int i = 0; ok && i < 3; i++) {
        *out[i] = NvramGetLe32(file + fields[i]);
        // The sum is 64-bit, so an offset near 0xFFFFFFFF cannot wrap round and appear to fit. The
        // loop stops at the first bad offset, and the length test above comes first because the
        // offsets are themselves read from the header.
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

// Works in two passes over one list: all three old images are erased, then the new ones are
// written in the same order. An error stops it at once, so NVRAM may then hold only some of the
// images; the checks that can refuse a file belong before this call.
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
        // Each image is handed over with all the bytes from its offset to the end of the file,
        // because the container header gives offsets and no lengths here.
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
    // Filled by CheckAsfController and released by program_asf_code on success and failure alike,
    // so the steps between return early without freeing it.
    uint8_t* data = nullptr;
    uint32_t length = 0;
    bool ipmi = false;
    int major = 0, minor = 0;
    // Reads inside the container header, so it may be called only after CheckAsfFile has confirmed
    // the length.
    uint8_t cfgVersion() const { return data[ASF_CT_OFF_CFG_VERSION]; }
};

} // namespace

// Prints header fields without a length check of its own; the caller must have at least
// ASF_CT_HEADER_BYTES. The version is printed with a 16-character limit because it need not be
// terminated.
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
    int supported = 0;
    int rc = asf_supported(&supported);
    if (rc != RC_SUCCESS)
        return rc;
    if (!supported) {
        util_print("ASF is not supported by the NIC!\r\n");
        return 24;
    }
    int freeSpace = eprom_free_space(CODE_IMAGE_ASF_CPUB, CODE_IMAGE_ASF_CPUA, CODE_IMAGE_ASF_INIT);
    // A negative result must be caught before the size comparison below, where the cast to
    // unsigned would turn it into a huge amount of free space.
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
    rc = IsValidDriverUp(&nic->adapter);
    if (rc != RC_SUCCESS)
        return rc;
    if (!HasEEPROMInfo()) {
        if (!util_quitRequested())
            util_print("Failed to get NVRAM information!\r\nPlease make sure no other "
                       "applications are exercising the same NIC.\r\n");
        return RC_NVRAM_READ;
    }
    // The file must fit both the free space, asked for with the three image types about to be
    // replaced, and the NVRAM as a whole.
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
    // Media 0 is refused on a fibre port and media 1 on a port that is not fibre. Other values
    // pass on both.
    if ((media == 0 && fibre) || (media == 1 && !fibre)) {
        util_print("Media type mismatch!\r\n");
        return RC_DEVICE_MISMATCH;
    }
    uint8_t code = d[ASF_CT_OFF_CODE_TYPE];
    // Codes 2 and 3 mark IPMI firmware, 0 and 1 ASF, and each kind has its own device test. The
    // ipmi flag set here steers the kind, family and version checks that follow.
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
    // The status values are kept apart from the answers so that a failed query is returned as an
    // error and not taken for "not installed".
    int ipmiStatus = RC_SUCCESS, asfStatus = RC_SUCCESS;
    bool ipmiIn = util_hasIPMI(&ipmiStatus) == 1, asfIn = util_hasASF(&asfStatus) == 1;
    if (ipmiStatus != RC_SUCCESS)
        return ipmiStatus;
    if (asfStatus != RC_SUCCESS)
        return asfStatus;
    // An ASF file over installed IPMI firmware is refused with 85, as is either kind of file when
    // neither firmware is installed. An IPMI file over installed ASF firmware is refused with 83.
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
    // A matching code is enough except where the rule sets ipmiOnlyLissen: there an IPMI file also
    // needs a Lissen chip, and the next branch reports that refusal.
    if (family == r.family && !(r.ipmiOnlyLissen && f.ipmi && !util_isLissen()))
        return RC_SUCCESS;
    if (family == r.family) {
        util_print("Device Type: ASF is incompatible with this device. Lissen/Morvel : %d : %d\n",
                   family, f.ipmi ? 1 : 0);
        return RC_DEVICE_MISMATCH;
    }
    // The second code is accepted only after a yes from the user. On Lunmere, for instance, the
    // rule wants 5, and a file with 2 leads to the question. Command line mode cannot ask and
    // refuses it, and a failed prompt counts as no.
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
    // The defaults describe a controller with nothing installed, and ReadInstalled leaves them so
    // when there is no table or the record was erased.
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
        // The user is asked before a foreign record is erased, and a no ends with 45. Command line
        // mode erases it without a question.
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
    // Absent images are not an error here: missing stays true and DecideAsfVersion then has no
    // installed version to compare.
    if (asf_GetNvramVersion(&in->major, &in->minor, &in->ipmi, &missing) != 0)
        return RC_NVRAM_READ;
    in->missing = missing != 0;
    return RC_SUCCESS;
}

bool IsDowngrade(int haveMajor, int haveMinor, int major, int minor) {
    // An equal version counts as a downgrade too: 2.05 over 2.05 is true, while 3.00 over 2.99 is
    // false.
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
    // A change between ASF and IPMI has its own question, asked in place of the downgrade question
    // because version numbers of two kinds do not compare. Answering no gives -1, which ProgramAsf
    // turns into a normal end with nothing written.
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
    // Without a stored table a default of the wanted version is written, if that version is 5 or
    // 6. A stored table of another version is converted, and one that already matches is left as
    // it is.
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
    // The version is parsed only after CheckAsfFile has proved that the header is present, and
    // before DecideAsfVersion compares it.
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
    // This comes after the images because the sync does nothing unless management firmware is
    // found. Its result is not passed on: the firmware is already in place, and the return value
    // speaks for the programming alone.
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

// Checks a single firmware image file and returns its version text without touching NVRAM. The
// version buffer must hold 16 bytes; it is emptied first, so it stays empty on each failure and
// when the image has no version text.
int AsfValidateImage(int unused, const char* path, char* version) {
    (void)unused;
    version[0] = '\0';
    uint8_t* data = nullptr;
    uint32_t length = 0;
    // The largest file accepted is 32 KiB on the chips util_isFendry_only names and 4 MiB on the
    // others.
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
    // The text lies inside the file buffer and comes with a length, so it must be copied out
    // before the buffer is released. At most 15 characters are taken, which leaves room for the
    // terminator.
    const char* text = FwImgVersionText(data, length, &n);
    if (text != nullptr)
        snprintf(version, 16, "%.*s", (int)(n < 15 ? n : 15), text);
    FreeWrapper(data);
    return RC_SUCCESS;
}
