/*
 * CmdsAsfCfg.cpp - "asfcfg", the menu editor of the ASF configuration table;
 * it leans on the ASF table layout, the directory and the NVRAM reads.
 */
#include "Cmds.h"

#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "ChipPredicates.h"
#include "CmdsShared.h"
#include "Directory.h"
#include "HostGlobals.h"
#include "Qz7Module.h"
#include "Utility.h"
#include "asf.h"

namespace {

/* The working buffer; a table uses at most its first 552 bytes. */
const uint32_t kAsfWorkBytes = 16 * 1024;
// Length without the terminating zero; the array in the run adds one byte for it.
const size_t kAsfNameMax = 80;

// State of one editing session, passed through every step from loading to saving. The destructor
// releases the table, so the steps can return early on failure without freeing it.
struct AsfCfgRun {
    uint8_t* table = nullptr; /* kAsfWorkBytes, zeroed */
    // Read before the menu starts and handed to the ASF settings editor. At save time only its two
    // SMBus address bytes are used; the rest of the block is read afresh.
    uint8_t manuf[NVRAM_MANUF_SIZE];
    // Nonzero when the working table differs from what NVRAM holds; it decides whether item 9
    // writes and whether item 10 asks.
    int changed = 0;
    char fileName[kAsfNameMax + 1] = "";
    ~AsfCfgRun() { FreeWrapper(table); }
};

// The NVRAM read counts 32-bit words, hence the division by 4; the block must have room for
// NVRAM_MANUF_SIZE bytes.
int ReadManuf(uint8_t* block) {
    if (util_nvmRead(NVRAM_MANUF_OFFSET, reinterpret_cast<uint32_t*>(block),
                     NVRAM_MANUF_SIZE / 4) != KV_OK) {
        util_print(kNvramReadFailed);
        return RC_NVRAM_READ;
    }
    return RC_SUCCESS;
}

/* No table entry yet: the version to create, or a refusal. */
int AsfNewVersion(int* version) {
    int index = 0;
    // Only the presence of the ASF init image matters here, so the index found is not used. Not
    // finding it is a normal case; other errors end the command.
    int rc = FwQz7DirFind(CODE_IMAGE_ASF_INIT, &index);
    if (rc != RC_SUCCESS && rc != RC_DIR_NOT_FOUND) {
        util_print("Find ASF init image failed!\r\n");
        return rc;
    }
    if (rc == RC_DIR_NOT_FOUND) {
        // Without the firmware a command-line run goes on unasked and creates version 6; an
        // interactive user may abort, which ends the command with 44.
        if (!util_cmdLineMode()) {
            bool abort = false;
            rc = AskYesNo("WARNING: ASF firmware is not loaded in NVRAM. ABORT? Y/N", &abort);
            if (rc != RC_SUCCESS)
                return rc;
            if (abort)
                return 44;
        }
        *version = 6;
        return RC_SUCCESS;
    }
    *version = findasfcfgtablever();
    // Version 4 is refused for a new table, although a stored version 4 table can still be edited.
    if (*version <= 4) {
        util_print("Can not determine which version of ASFCFG to configure\r\n");
        return RC_NVRAM_READ;
    }
    return RC_SUCCESS;
}

// Anything other than 4 or 5 gets the version 6 layout, so the caller has to settle the version
// first.
void AsfDefault(int version, uint8_t* table) {
    if (version == 4)
        asf_default_data_struct_v4(table);
    else if (version == 5)
        asf_default_data_struct_v5(table);
    else
        asf_default_data_struct_v6(table);
}

/* The stored entry into the working buffer; refuses an entry the buffer
 * cannot hold. */
int AsfLoad(const _KV_FW_MEDIA_CODE_OFFSET_REGION& entry, uint8_t* table) {
    uint32_t bytes = DirEntryBytes(entry.typeLength);
    // Tested before the read, as the read would otherwise write past the buffer. An entry of 16384
    // bytes just fits; 16388 is refused.
    if (bytes > kAsfWorkBytes) {
        util_print("ASF configuration entry of %lu bytes is larger than %lu bytes\r\n",
                   (unsigned long)bytes, (unsigned long)kAsfWorkBytes);
        return RC_NVRAM_READ;
    }
    util_print("loading data from NVRAM\r\n");
    if (util_nvmRead(entry.offset, reinterpret_cast<uint32_t*>(table), bytes / 4) != KV_OK) {
        util_print(kNvramReadFailed);
        return RC_NVRAM_READ;
    }
    uint8_t version = table[ASF_OFF_VERSION];
    // Later steps choose layouts and offsets by this byte, so nothing outside 4 to 6 may go
    // further.
    if (version < 4 || version > 6) {
        util_print("Unsupport ASF version %u!\r\n", version);
        return RC_NVRAM_READ;
    }
    /* a size field beyond what was read leaves no place for the CRC */
    if (!asf_table_fits(table, bytes)) {
        util_print("ASF configuration table size %lu does not fit its %lu-byte entry\r\n",
                   (unsigned long)asf_table_size(table), (unsigned long)bytes);
        return RC_NVRAM_READ;
    }
    return RC_SUCCESS;
}

/* Finds or creates the table (steps of the entry lookup, then the CRC and
 * element-length checks). */
int AsfFindOrCreate(AsfCfgRun* run) {
    _KV_FW_MEDIA_CODE_OFFSET_REGION entry;
    int index = 0;
    int rc = FwQz7DirFindEx(CODE_IMAGE_ASF_CFG, &entry, &index);
    if (rc != RC_SUCCESS && rc != RC_DIR_NOT_FOUND) {
        util_print("Find ASF image failed!\r\n");
        return rc;
    }
    bool present = rc == RC_SUCCESS;
    int version = 0;
    if (!present) {
        rc = AsfNewVersion(&version);
        if (rc != RC_SUCCESS)
            return rc;
    } else {
        // The first 16 bytes are read ahead of the allocation to catch an entry that carries the
        // SMQ signature instead of an ASF table; such an entry is refused with 44.
        uint8_t head[16];
        if (util_nvmRead(entry.offset, reinterpret_cast<uint32_t*>(head), 4) != KV_OK) {
            util_print(kNvramReadFailed);
            return RC_NVRAM_READ;
        }
        if (memcmp(head, ASF_SMQ_CFG_MAGIC, 4) == 0) {
            util_print("ERROR: ASF Config Table is not loaded in NVRAM\r\n");
            return 44;
        }
    }
    run->table = static_cast<uint8_t*>(AllocWrapper(kAsfWorkBytes));
    if (run->table == nullptr) {
        LogPrnt(gpNvm->m_global_vars.pReturnCode, RC_NO_MEMORY, 0,
                "CmdAsfCfg: asf allocation failed!\n");
        return RC_NO_MEMORY;
    }
    // Bytes beyond a shorter stored table then read as zero instead of leftover memory.
    memset(run->table, 0, kAsfWorkBytes);
    // A created table exists only in memory, so it starts as changed and item 9 will write it. A
    // loaded one is reset to unchanged below.
    run->changed = 1;
    if (!present) {
        // Any version but 5 is created as 6, so a reported 7 also gives a version 6 table.
        AsfDefault(version == 5 ? 5 : 6, run->table);
        return RC_SUCCESS;
    }
    rc = AsfLoad(entry, run->table);
    run->changed = 0;
    return rc;
}

// Runs once between loading and the menu. Its repairs touch only the working table and mark it
// changed; NVRAM keeps the old bytes until the user saves.
int AsfCheck(AsfCfgRun* run) {
    uint8_t* t = run->table;
    // A command-line run rebuilds a table with a bad checksum without asking. Interactively the
    // user may decline and edit the data as it stands.
    if (!asf_crc_ok(t)) {
        bool reinit = true;
        if (!util_cmdLineMode()) {
            int rc = AskYesNo("Checksum Error, Do you want to re-initialize?(y/n)", &reinit);
            if (rc != RC_SUCCESS)
                return rc;
        }
        if (reinit) {
            // The old version byte picks the new defaults, so a version 4 table stays version 4;
            // all its earlier settings are replaced.
            AsfDefault(t[ASF_OFF_VERSION], t);
            run->changed = 1;
        }
    }
    // The element length is corrected only if byte 18 is nonzero; byte 116 guards the
    // remote-control length below in the same way.
    if (t[18] != 0 && t[ASF_OFF_ALERT_ELEM_LEN] != 12) {
        util_print("AlertArrayElementLength must be %d per spec, updating\r\n", 12);
        t[ASF_OFF_ALERT_ELEM_LEN] = 12;
        run->changed = 1;
    }
    if (t[116] != 0 && t[ASF_OFF_RCTL_ELEM_LEN] != 4) {
        util_print("RCtlArrayElementLength must be %d per spec, updating\r\n", 4);
        t[ASF_OFF_RCTL_ELEM_LEN] = 4;
        run->changed = 1;
    }
    return RC_SUCCESS;
}

// Used by both the menu text and AsfEdit, so item 7 is offered and accepted under the same
// condition: a Sarnetx controller with a version above 5.
bool AsfHasAsf20(const uint8_t* table) {
    return util_isSarnetx() && table[ASF_OFF_VERSION] > 5;
}

// The numbers printed here are those AsfMenuLoop and AsfEdit test, so an item must be moved in all
// three places.
void AsfMenu(const AsfCfgRun& run) {
    util_print("\r\n");
    util_print("0.  Save to file %s\r\n", run.fileName);
    util_print("1.  ASF Settings\r\n");
    util_print("2.  ASF Alert Info\r\n");
    util_print("3.  ASF Alert Data for Legacy Sensors\r\n");
    util_print("4.  ASF Remote Control Data\r\n");
    util_print("5.  ASF Capabilities Supported\r\n");
    util_print("6.  ASF SMBus Addresses\r\n");
    util_print(AsfHasAsf20(run.table) ? "7.  ASF 2.0 (Secure RMCP)\r\n" : "7.  Reserved\r\n");
    util_print("8.  Smbus Init Data\r\n");
    util_print("9.  Save and Exit\r\n");
    util_print("10. Exit without Saving\r\n\r\n");
    util_print("Enter your choice -> ");
}

/* Item 0. Only an input failure is returned; a failed write is reported and
 * the menu goes on. */
int AsfSaveToFile(AsfCfgRun* run) {
    // The name is asked for once; later saves in the same session overwrite that file without a
    // prompt.
    if (run->fileName[0] == '\0') {
        util_print("Enter filename -> ");
        char buffer[128];
        char* line = nullptr;
        int rc = ReadInputLine(buffer, &line);
        if (rc != RC_SUCCESS)
            return rc;
        // A name longer than 80 characters is cut to fit. An empty one returns to the menu, and
        // the next item 0 asks again.
        snprintf(run->fileName, sizeof(run->fileName), "%s", line);
        if (run->fileName[0] == '\0')
            return RC_SUCCESS;
    }
    // The checksum is set just before the write so that the file covers all edits made so far. The
    // changed flag stays as it was, because NVRAM has not been updated.
    asf_set_crc(run->table);
    /* the file holds the ASF 2.0 keys: readable by its owner only */
    util_writeBin(run->fileName, run->table, asf_table_size(run->table));
    return RC_SUCCESS;
}

/* Item 9: the table, then the manufacturing block as it now stands in
 * NVRAM with only the SMBus bytes of the run put in. */
int AsfSaveToNvram(AsfCfgRun* run) {
    uint8_t* t = run->table;
    uint32_t size = asf_table_size(t);
    util_print("Calculating checksum (%u bytes)...\r\n", size - 4);
    asf_set_crc(t);
    util_print("Saving ASF configuration table (version %d) to NVRAM...\r\n", t[ASF_OFF_VERSION]);
    // The table is written first; if this fails, the manufacturing block is left alone.
    int rc = FwQz7DirWrite(CODE_IMAGE_ASF_CFG, t, size, 0, 0, 0, 1);
    if (rc != RC_SUCCESS) {
        util_print("Write ASFCFG failed!\r\n");
        return rc;
    }
    /* the directory write may have changed the block's checksum byte */
    uint8_t block[NVRAM_MANUF_SIZE];
    rc = ReadManuf(block);
    if (rc != RC_SUCCESS)
        return rc;
    const size_t a1 = offsetof(_KV_FW_MEDIA_MANUFACT_REGION, smbusAddr1);
    const size_t a2 = offsetof(_KV_FW_MEDIA_MANUFACT_REGION, smbusAddr2);
    // Only these two bytes come from the session, so whatever else changed in the block since the
    // start is preserved.
    block[a1] = run->manuf[a1];
    block[a2] = run->manuf[a2];
    // The checksum follows the bytes it covers and must be computed after the two addresses are in
    // place; the inverted CRC is stored in little-endian order.
    NvramPutLe32(block + NVRAM_MANUF_CRC_SPAN,
                 ~Q5ComputeCrc32(block, NVRAM_MANUF_CRC_SPAN, 0xFFFFFFFFu));
    if (util_nvmWrite(NVRAM_MANUF_OFFSET, reinterpret_cast<uint32_t*>(block),
                      NVRAM_MANUF_SIZE / 4) != KV_OK) {
        UtilUpdateFWFail();
        return RC_NVRAM_UPDATE;
    }
    // Keeps the adapter's cached copy equal to NVRAM. The update is marked as passed only here,
    // once both writes have succeeded.
    memcpy(&util_curNic()->eepromInfo.manufact, block, NVRAM_MANUF_SIZE);
    UtilUpdateFWPassed();
    util_print("done\r\n");
    return RC_SUCCESS;
}

/* One sub-editor; 0 or its failure code. */
int AsfEdit(AsfCfgRun* run, int item) {
    uint8_t* t = run->table;
    uint8_t version = t[ASF_OFF_VERSION];
    int changed = 0;
    int rc = RC_SUCCESS;
    switch (item) {
    case 1:
        rc = cfg_asfmisc(&changed, t, run->manuf, util_isDualPorts());
        break;
    case 2:
        rc = cfg_asfinfo(&changed, t + 4);
        break;
    case 3:
        rc = cfg_asfalert(&changed, t + 16);
        break;
    case 4:
        rc = cfg_asfrctl(&changed, t + 116);
        break;
    case 5:
        // The same area at offset 152 is edited as capabilities in version 6 and through the RMCP
        // editor in versions 4 and 5.
        rc = version == 6 ? cfg_asfcaps(&changed, t + 152) : cfg_asfrmcp(&changed, t + 152);
        break;
    case 6:
        rc = cfg_asfaddr(&changed, t + 172);
        break;
    case 7:
        if (!AsfHasAsf20(t))
            return RC_SUCCESS;
        rc = cfg_asf20(&changed, t);
        break;
    case 8:
        // The SMBus data starts at offset 232 in version 4 and at 264 in versions 5 and 6.
        rc = cfg_smbInitData(&changed, t + (version == 4 ? 232 : 264));
        break;
    default:
        return RC_SUCCESS;
    }
    // The flag is merged with OR, so an editor that changes nothing cannot erase an earlier
    // change.
    if (rc == RC_SUCCESS)
        run->changed |= changed;
    return rc;
}

/* The menu until a save, an exit or a failure. */
int AsfMenuLoop(AsfCfgRun* run) {
    for (;;) {
        AsfMenu(*run);
        char buffer[128];
        char* line = nullptr;
        // Closed input or a quit request leaves the loop with the edits dropped, since nobody is
        // left to confirm a save.
        if (ReadInputLine(buffer, &line) != RC_SUCCESS) {
            util_print(kExitUnsaved);
            return RC_CLOSE_EVENT;
        }
        char* p = line;
        char c = skipSpaces(&p);
        // Only input starting with a digit reaches strtol, so the item is never negative; an empty
        // line or a letter shows the menu again.
        if (c < '0' || c > '9')
            continue;
        long item = strtol(p, nullptr, 10);
        // "12" is ignored, and so is a number too large for long, which strtol turns into
        // LONG_MAX.
        if (item > 10)
            continue;
        int rc = RC_SUCCESS;
        if (item == 0) {
            rc = AsfSaveToFile(run);
        } else if (item == 9) {
            // An unchanged table is not written again, and the command still ends in success.
            return run->changed ? AsfSaveToNvram(run) : RC_SUCCESS;
        } else if (item == 10) {
            // Changes are dropped without a question in command-line mode; interactively a "no"
            // returns to the menu with the edits intact.
            if (!run->changed || util_cmdLineMode())
                return RC_SUCCESS;
            bool leave = false;
            rc = AskYesNo("Data Changed!, Do you want to exit without saving data?(y/n)", &leave);
            if (rc != RC_SUCCESS)
                return rc;
            if (leave)
                return RC_SUCCESS;
            continue;
        } else {
            rc = AsfEdit(run, (int)item);
        }
        // A failed editor or file prompt ends the whole session without saving, not just the
        // chosen item.
        if (rc != RC_SUCCESS) {
            util_print(kExitUnsaved);
            return rc;
        }
    }
}

} // namespace

// Refuses in order: extra words, an adapter without NVRAM, driver or NVRAM information trouble, an
// unsupported chip, and boot code without a directory. Only then does the session start, and each
// of its steps runs only if the one before succeeded.
int CmdAsfCfg(int argc, char** argv) {
    (void)argv;
    if (argc > 1) {
        util_print(kParamError);
        return RC_USAGE;
    }
    _NIC_INFO* nic = util_curNic();
    if (nic->useNVRAM != 1)
        return RefuseNoNvram();
    int rc = DriverAndNvramInfo();
    if (rc != RC_SUCCESS)
        return rc;
    int supported = 0;
    if ((rc = asf_supported(&supported)) != RC_SUCCESS)
        return rc;
    if (!supported) {
        util_print("Cannot supported ASF on this chip\r\n");
        return 24;
    }
    if (!FwQz7DirValidBootCode()) {
        util_print("Directory is not supported by bootcode\r\n");
        return 23;
    }
    AsfCfgRun run;
    // Read before the table because the menu's ASF settings editor needs the block and item 9
    // takes the SMBus addresses from it.
    rc = ReadManuf(run.manuf);
    if (rc == RC_SUCCESS)
        rc = AsfFindOrCreate(&run);
    if (rc == RC_SUCCESS)
        rc = AsfCheck(&run);
    if (rc == RC_SUCCESS)
        rc = AsfMenuLoop(&run);
    return rc;
}
