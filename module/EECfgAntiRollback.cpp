/*
 * EECfgAntiRollback.cpp - the anti-rollback record (extended directory entry 0x8E);
 * leans on the directory (Directory) and the NVRAM accessors of Utility.
 */
#include <string.h>

#include "AntiRollback.h"
#include "Directory.h"
#include "Qz7Module.h"
#include "Utility.h"

/* ==== Anti-rollback record ==============================================
 *
 * Extended directory entry 0x8E: 33 little-endian words, the last the
 * complemented CRC-32 of the 128 data bytes. The stored CRC is written on
 * every rewrite but not checked on reading. */

namespace {

struct ComponentSpan {
    uint32_t first, count;
};
const ComponentSpan kComponentSpans[ARB_COMPONENTS] = {
    {0, 2}, {2, 2}, {4, 3}, {7, 3}, {10, 4}, {14, 4}, {19, 4},
};

int ReadRecord(AntiRollbackRecord* record) {
    _KV_FW_MEDIA_CODE_OFFSET_REGION entry;
    int index = 0;
    int rc = FwQz7DirFindEx(CODE_IMAGE_ANTI_ROLLBACK, &entry, &index);
    if (rc != RC_SUCCESS) {
        util_print("Failed to find Anti-Rollback configuration in NVM. Error code: %d\n", rc);
        /* a directory that could not be read holds no answer */
        return util_stepCode(rc, RC_DIR_NOT_FOUND);
    }
    /* The whole entry is read, whatever its length; only the record's
     * bytes are kept, so a longer entry cannot overrun the record. */
    uint32_t entryBytes = DirEntryBytes(entry.typeLength);
    uint8_t* bytes = static_cast<uint8_t*>(AllocWrapper(entryBytes == 0 ? 4 : entryBytes));
    if (bytes == nullptr)
        return RC_NO_MEMORY;
    uint32_t length = 0;
    rc = FwQz7DirRead(CODE_IMAGE_ANTI_ROLLBACK, bytes, entryBytes, &length);
    if (rc != RC_SUCCESS) {
        util_print("Failed to read Anti-Rollback configuration from NVM. Error code: %d\n", rc);
        FreeWrapper(bytes);
        return rc;
    }
    if (length < ANTIROLLBACK_DATA_BYTES) {
        util_print("Anti-Rollback configuration read size mismatch. Expected at least: %d, Got: "
                   "%d\n",
                   (int)ANTIROLLBACK_DATA_BYTES, (int)length);
        FreeWrapper(bytes);
        return RC_ARB_SHORT_RECORD;
    }
    arb_decode(bytes, length, record);
    FreeWrapper(bytes);
    return RC_SUCCESS;
}

int WriteRecord(const AntiRollbackRecord* record) {
    uint8_t bytes[ANTIROLLBACK_RECORD_BYTES];
    arb_encode(record, bytes);
    return FwQz7DirWrite(CODE_IMAGE_ANTI_ROLLBACK, bytes, sizeof(bytes), 0, 0, 0, 1);
}

} // namespace

bool arb_componentWords(int component, uint32_t* first, uint32_t* count) {
    if (component < 0 || component >= ARB_COMPONENTS)
        return false;
    *first = kComponentSpans[component].first;
    *count = kComponentSpans[component].count;
    return true;
}

void arb_encode(const AntiRollbackRecord* record, uint8_t bytes[ANTIROLLBACK_RECORD_BYTES]) {
    for (uint32_t i = 0; i < ANTIROLLBACK_WORDS - 1; i++)
        NvramPutLe32(bytes + 4 * i, record->word[i]);
    uint32_t crc = ~Q5ComputeCrc32(bytes, ANTIROLLBACK_DATA_BYTES, 0xFFFFFFFFu);
    NvramPutLe32(bytes + ANTIROLLBACK_DATA_BYTES, crc);
}

void arb_decode(const uint8_t* bytes, uint32_t length, AntiRollbackRecord* record) {
    memset(record, 0, sizeof(*record));
    uint32_t words = length / 4 < ANTIROLLBACK_WORDS ? length / 4 : ANTIROLLBACK_WORDS;
    for (uint32_t i = 0; i < words; i++)
        record->word[i] = NvramGetLe32(bytes + 4 * i);
}

int program_antirollback_config() {
    util_print("Programming Anti-Rollback configuration to NVM...\n");
    util_print("  Bootcode Kelmar minimum: %d.%d\n", 0, 0);
    util_print("  Bootcode Lissen minimum: %d.%d\n", 0, 0);
    util_print("  OBR minimum: %d.%d.%d\n", 0, 0, 0);
    util_print("  UEFI minimum: %d.%d.%d\n", 0, 0, 0);
    util_print("  NCSI minimum: %d.%d.%d.%d\n", 0, 0, 0, 0);
    util_print("  PCU minimum: %d.%d.%d.%d\n", 0, 0, 0, 0);
    util_print("  Package version: %d.%d.%d.%d\n", 0, 0, 0, 0);
    AntiRollbackRecord record;
    memset(&record, 0, sizeof(record));
    int rc = WriteRecord(&record);
    if (rc != RC_SUCCESS)
        util_print("Failed to program Anti-Rollback configuration to NVM. Error code: %d\n", rc);
    else
        util_print("Anti-Rollback configuration successfully programmed to NVM.\n");
    return rc;
}

int get_min_version_for_component(int component, uint32_t* out, uint32_t count) {
    if (out == nullptr || count == 0)
        return RC_ARB_BAD_ARGUMENT;
    uint32_t first = 0, words = 0;
    if (!arb_componentWords(component, &first, &words))
        return RC_ARB_BAD_ARGUMENT;
    AntiRollbackRecord record;
    int rc = ReadRecord(&record);
    if (rc != RC_SUCCESS)
        return rc;
    if (count < words)
        return RC_ARB_BAD_ARGUMENT;
    memcpy(out, &record.word[first], words * sizeof(uint32_t));
    return RC_SUCCESS;
}

int set_min_version_for_component(int component, const uint32_t* in, uint32_t count) {
    if (in == nullptr || count == 0)
        return RC_ARB_BAD_ARGUMENT;
    uint32_t first = 0, words = 0;
    if (!arb_componentWords(component, &first, &words))
        return RC_ARB_BAD_ARGUMENT;
    AntiRollbackRecord record;
    int rc = ReadRecord(&record);
    if (rc != RC_SUCCESS)
        return rc;
    const AntiRollbackRecord old = record;
    /* Never read past the caller's array, whatever the component's size. */
    uint32_t take = count < words ? count : words;
    memcpy(&record.word[first], in, take * sizeof(uint32_t));
    uint64_t writes = util_writeCount();
    rc = WriteRecord(&record);
    if (rc == RC_SUCCESS)
        return RC_SUCCESS;
    util_print("Failed to write Anti-Rollback configuration to NVM. Error code: %d\n", rc);
    if (util_writeCount() == writes)
        return rc;
    /* a rewrite that failed part way may have dropped the entry: the
     * minimums must not go with it */
    if (WriteRecord(&old) == RC_SUCCESS)
        util_print("The previous Anti-Rollback configuration was written back.\n");
    else
        util_print("Failed to write the previous Anti-Rollback configuration back!\n");
    return RC_NVRAM_UPDATE;
}
