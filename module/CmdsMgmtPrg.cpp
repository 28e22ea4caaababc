/*
 * CmdsMgmtPrg.cpp - "seprg" and "asfprg", the ASF configuration table and
 * the ASF images programmed; they lean on the ASF reader and the directory.
 */
#include "Cmds.h"

#include <stdio.h>
#include <string.h>
#include <strings.h>

#include "BootCode.h"
#include "ChipIdentity.h"
#include "ChipPredicates.h"
#include "CipherSettings.h"
#include "CmdsShared.h"
#include "Directory.h"
#include "EECfg.h"
#include "HostGlobals.h"
#include "Qz7Module.h"
#include "Utility.h"
#include "asf.h"

namespace {

const char kNvramInfoFailed[] = "Failed to get NVRAM information!\r\nPlease make sure no other "
                                "applications are exercising the same NIC.\r\n";

// Stays silent when the operator has already asked to quit, but returns the same code either way,
// so callers can pass it straight back.
int NvramInfoRefusal() {
    if (!util_quitRequested())
        util_print(kNvramInfoFailed);
    return RC_NVRAM_READ;
}

/* Offsets of the library's ASF-table record. */
const uint32_t kAsfRecVersion = 1592, kAsfRecFlags = 1600;
const uint32_t kAsfRecNotAsf = 0x4;
// The library's record keeps the SMBus block at 264 even for a version 4 table, while a version 4
// table itself has it at 232, right behind the common part.
const uint32_t kAsfCommon = 232, kAsfSmbus = 264, kAsfSmbusBytes = 200;

// Any version other than 4 or 5 gets the version 6 size, so only 4, 5 or 6 may be passed.
uint32_t AsfTableBytes(int version) {
    return version == 4 ? ASF_TABLE_V4_SIZE : version == 5 ? ASF_TABLE_V5_SIZE : ASF_TABLE_V6_SIZE;
}

/* The table of the target version built from the library's record of a
 * version-`from` table: 1 built, 0 nothing to write, 38 the record's size
 * field is no table size. */
int ConvertAsfRecord(const uint8_t* rec, int from, int target, uint8_t* table) {
    // Clears the caller's whole buffer, which must hold ASF_TABLE_MAX_SIZE bytes, so that whatever
    // the partial copies below leave out is zero.
    memset(table, 0, ASF_TABLE_MAX_SIZE);
    // Equal versions 4 and 5 need no rewrite; version 6 goes on, because a version 6 table can
    // still be shorter than the current size.
    if (target == from && target != 6)
        return 0;
    if (target == 6 && from == 6) {
        // The size field is stored high byte first: bytes 0x02 and 0x10 give 528.
        uint32_t size = (uint32_t)rec[ASF_OFF_SIZE] << 8 | rec[ASF_OFF_SIZE + 1];
        // The lower bound keeps size - 4 from wrapping below zero, the upper one keeps the copy
        // inside the record.
        if (size < 8 || size > sizeof(_KV_ASF_TABLE))
            return 38;
        if (size >= ASF_TABLE_V6_SIZE)
            return 0;
        // The last four bytes of the shorter table are not carried over; the size and checksum are
        // set anew below.
        memcpy(table, rec, size - 4);
    } else if (target == 6 && from == 5) {
        memcpy(table, rec, 488);
    } else if (target == 5 && from == 6) {
        // 464 is 264 + 200, so the copy ends exactly behind the SMBus block and drops what only
        // version 6 has after it.
        memcpy(table, rec, 464);
    } else {
        // Handles 4 to 5, 4 to 6, and 5 or 6 down to 4. The SMBus block has to move: for target 4
        // it fills 232 to 431, otherwise 264 to 463.
        memcpy(table, rec, kAsfCommon);
        uint32_t smbusTo = target == 4 ? kAsfCommon : kAsfSmbus;
        memcpy(table + smbusTo, rec + kAsfSmbus, kAsfSmbusBytes);
        // Targets 5 and 6 get here only from version 4, so the community is filled with the
        // default instead of being taken from the record.
        if (target != 4)
            memcpy(table + ASF_OFF_COMMUNITY, KVCFG_PET_DEFAULT_COMMUNITY,
                   sizeof(KVCFG_PET_DEFAULT_COMMUNITY));
    }
    // Must follow the copies, which bring the old version byte along with the common part.
    table[ASF_OFF_VERSION] = (uint8_t)target;
    if (target == 6) {
        table[ASF_OFF_SIZE] = (uint8_t)(ASF_TABLE_V6_SIZE >> 8);
        table[ASF_OFF_SIZE + 1] = (uint8_t)ASF_TABLE_V6_SIZE;
    }
    // Comes last, since a field changed afterwards would no longer match the checksum.
    asf_set_crc(table);
    return 1;
}

// A missing directory entry counts as success, because the wanted state, no stored table, is
// already reached.
int EraseAsfCfg() {
    int rc = FwQz7DirErase(CODE_IMAGE_ASF_CFG, 0);
    if (rc == RC_SUCCESS || rc == RC_DIR_NOT_FOUND)
        return RC_SUCCESS;
    util_print("Directory erase failed!\r\n");
    return rc;
}

/* The stored table as the library reports it: *stored -1 absent (or
 * erased), else its version, with the record in rec. */
int QueryStoredTable(_KV_ASF_TABLE* rec, int* stored) {
    *stored = -1;
    int index = 0;
    int rc = FwQz7DirFind(CODE_IMAGE_ASF_CFG, &index);
    // Success with *stored still -1 tells PrepareAsfPrgTable to create a default table; rec is not
    // filled in this case.
    if (rc == RC_DIR_NOT_FOUND)
        return RC_SUCCESS;
    if (rc != RC_SUCCESS) {
        util_print("Find ASFCFG failed!\r\n");
        return rc;
    }
    memset(rec, 0, sizeof(*rec));
    rec->version = 8;
    uint32_t st = gpNvm->kv_get_asf_table != nullptr
                      ? gpNvm->kv_get_asf_table(util_curNic()->adapter.handle, rec)
                      : (uint32_t)RC_NO_SERVICES;
    // A table the library reports as bad is erased without a question, and *stored stays -1, so a
    // default one replaces it.
    if (st == KV_ERR_ASF_TABLE)
        return EraseAsfCfg();
    if (st != KV_OK) {
        util_print("Failed to read ASF tables from NIC!\r\n");
        return 37;
    }
    const uint8_t* r = reinterpret_cast<const uint8_t*>(rec);
    if ((NvramGetLe32(r + kAsfRecFlags) & kAsfRecNotAsf) != 0) {
        // Only interactive use asks first. In command line mode the table is erased straight away,
        // and a "no" ends the command with 45.
        if (!util_cmdLineMode()) {
            bool yes = false;
            rc = AskYesNo("Non ASF firmware detected. Enter Y to erase firmware from NVRAM.", &yes);
            if (rc != 0)
                return rc;
            if (!yes)
                return 45;
        }
        return EraseAsfCfg();
    }
    uint32_t version = NvramGetLe32(r + kAsfRecVersion);
    /* a version-6 size field that is no table size is refused before
     * anything is erased */
    uint32_t size = (uint32_t)r[ASF_OFF_SIZE] << 8 | r[ASF_OFF_SIZE + 1];
    if (version < 4 || version > 6 || (version == 6 && (size < 8 || size > sizeof(*rec)))) {
        util_print("version %u of ASF table on NIC is not supported!\r\n", version);
        return 38;
    }
    *stored = (int)version;
    return RC_SUCCESS;
}

// Index 0 is INIT, 1 is CPU A and 2 is CPU B throughout. The names are borrowed from literals or
// argv and are not freed; the version texts are filled in by ValidateAsfImages.
struct AsfImageFiles {
    const char* name[3]; /* INIT, CPU A, CPU B */
    char version[3][16];
};

/* CPU B first; the others must carry its version text. */
int ValidateAsfImages(AsfImageFiles* f) {
    for (int i = 2; i >= 0; i--) {
        int rc = AsfValidateImage(0, f->name[i], f->version[i]);
        if (rc != RC_SUCCESS)
            return rc;
    }
    for (int i = 1; i >= 0; i--) {
        if (strcmp(f->version[i], f->version[2]) != 0) {
            util_print("Inconsistent version between images %s(%s) and %s(%s)!\r\n", f->name[2],
                       f->version[2], f->name[i], f->version[i]);
            return RC_WRONG_VERSION;
        }
    }
    return RC_SUCCESS;
}

/* The table version the firmware of this version text needs on this
 * chip: 4, 5 or 6, or the refusal. */
int AsfTargetVersion(const char* text, int* target) {
    bool ipmi = strncmp(text, "ASFIPMI", 7) == 0 || strncmp(text, "IPMILITE", 8) == 0;
    unsigned major = 0, minor = 0;
    // The number starts at offset 10 for all three prefixes, and the length test keeps that offset
    // within the string. "TLVN ASF v6.12" gives major 6 and minor 12.
    if ((!ipmi && strncasecmp(text, "TLVN ASF v", 10) != 0) || strlen(text) < 10 ||
        sscanf(text + 10, "%u.%u", &major, &minor) != 2) {
        util_print("Invalid version(%s) of Talvern ASF image!\r\n", text);
        return 36;
    }
    bool dunmarEskel = util_isDunmar() || util_isEskel();
    bool fendryChip = (util_curNic()->adapter.chipRevision >> 12) == ASIC_FENDRY;
    // The order matters: an IPMI text with major 2 must be caught here before the general rules.
    // On a Dunmar or Eskel, IPMI 2.1 gives 6, while plain 2.1 gives 5 and plain 2.0 gives 4.
    if (major == 6 && util_isSarnetx())
        *target = 6;
    else if (major == 2 && ipmi && dunmarEskel)
        *target = 6;
    else if (major == 5 && !ipmi && fendryChip)
        *target = 5;
    else if ((major > 2 || (major == 2 && minor != 0)) && dunmarEskel)
        *target = 5;
    else if ((major == 1 || (major == 2 && minor == 0)) && dunmarEskel)
        *target = 4;
    else {
        util_print("The device can not support %s!\r\n", text);
        return RC_WRONG_VERSION;
    }
    return RC_SUCCESS;
}

/* Step 14: the table the firmware needs, created or converted. */
int PrepareAsfPrgTable(const _KV_ASF_TABLE& rec, int stored, int target) {
    uint8_t table[ASF_TABLE_MAX_SIZE];
    int build = 1;
    if (stored < 0) {
        if (target == 4)
            asf_default_data_struct_v4(table);
        else if (target == 5)
            asf_default_data_struct_v5(table);
        else
            asf_default_data_struct_v6(table);
    } else if (stored != target || (stored > 5 && target > 5)) {
        build = ConvertAsfRecord(reinterpret_cast<const uint8_t*>(&rec), stored, target, table);
        // Must be tested before build is used as a flag, because 38 is nonzero and would otherwise
        // pass for a finished table.
        if (build == 38) {
            util_print("version %u of ASF table on NIC is not supported!\r\n", (unsigned)stored);
            return 38;
        }
    } else {
        build = 0;
    }
    if (!build)
        return RC_SUCCESS;
    util_print("Create ASF cfg...\r\n");
    int rc = FwQz7DirWrite(CODE_IMAGE_ASF_CFG, table, AsfTableBytes(target), 0, 0, 0, 0);
    if (rc != RC_SUCCESS)
        util_print("Write ASFCFG failed!\r\n");
    return rc;
}

int EraseAsfImages() {
    static const struct {
        uint8_t type;
        const char* text;
    } kErase[] = {{CODE_IMAGE_ASF_CPUB, "Erase ASF CPU B...\r\n"},
                  {CODE_IMAGE_ASF_CPUA, "Erase ASF CPU A...\r\n"},
                  {CODE_IMAGE_ASF_INIT, "Erase ASF INIT...\r\n"}};
    // Stops at the first real failure; an image that is not in the directory is simply passed
    // over, so a controller without ASF images gets through.
    for (const auto& e : kErase) {
        util_print("%s", e.text);
        int rc = FwQz7DirErase(e.type, 0);
        if (rc != RC_SUCCESS && rc != RC_DIR_NOT_FOUND) {
            util_print("Directory erase failed!\r\n");
            return rc;
        }
    }
    return RC_SUCCESS;
}

int WriteAsfImageFiles(const AsfImageFiles& f) {
    // CPU B and INIT are written for CPU 1, except on a Fendry, where all three images go to CPU
    // 0.
    int cpuB = util_isFendry() ? 0 : 1;
    const struct {
        uint8_t type;
        const char* name;
        int cpu, setCpu, checksum;
    } kWrite[] = {{CODE_IMAGE_ASF_CPUB, f.name[2], cpuB, 0, 0},
                  {CODE_IMAGE_ASF_CPUA, f.name[1], 0, 0, 0},
                  {CODE_IMAGE_ASF_INIT, f.name[0], cpuB, 1, 1}};
    for (const auto& w : kWrite) {
        int rc = FwQz7DirWriteFile(w.type, w.name, w.cpu, w.setCpu, w.checksum);
        if (rc != RC_SUCCESS) {
            util_print("Write %s failed!\r\n", w.name);
            return rc;
        }
    }
    return RC_SUCCESS;
}

/* Steps 3 to 8: the controller can take ASF firmware. */
int CheckAsfPrgController() {
    int rc = DriverCheck();
    if (rc != RC_SUCCESS)
        return rc;
    int supported = 0;
    if ((rc = asf_supported(&supported)) != RC_SUCCESS)
        return rc;
    if (!supported) {
        util_print("ASF is not supported by the NIC!\r\n");
        return 24;
    }
    if (!HasEEPROMInfo())
        return NvramInfoRefusal();
    if (!FwQz7DirValidBootCode()) {
        util_print("ASF is not supported by the boot code firmware!\r\n");
        return 23;
    }
    // The engineering flag skips only the util_hasASF test below; the driver, ASF support, NVRAM
    // and boot code checks above still apply.
    if ((util_flags() & FLAG_ENG) != 0)
        return RC_SUCCESS;
    int status = RC_SUCCESS;
    // The status is kept apart from the answer, so a failed query returns its own error and is not
    // mistaken for a controller without ASF.
    int asf = util_hasASF(&status);
    if (status != RC_SUCCESS)
        return status;
    if (asf != 1) {
        util_print("Unsupported operation attempted!. Will not proceed with ASF upgrade!.\r\n");
        return 85;
    }
    return RC_SUCCESS;
}

} // namespace

int CmdSePrg(int argc, char** argv) {
    if (argc < 3) {
        util_print(kParamError);
        return RC_USAGE;
    }
    if (strcmp(argv[1], "-a") != 0) {
        util_print("Invalid option!\r\n");
        return RC_USAGE;
    }
    if (util_curNic()->useNVRAM == 0) {
        util_print("Can't access OTP of the NIC\n");
        return RC_OTP_READ;
    }
    if (!HasEEPROMInfo())
        return NvramInfoRefusal();
    if (isBadQuarrixBootCode()) {
        util_print(BAD_QUARRIX_BOOTCODE_TEXT);
        return RC_BAD_QUARRIX_BOOTCODE;
    }
    // The optional fourth argument names a file for a dump of the NVRAM. It is taken before
    // programming, and a failed dump stops the command with the NVRAM unprogrammed.
    if (argc > 3) {
        int rc = DumpNvramToFile(argv[3]);
        if (rc != RC_SUCCESS)
            return rc;
    }
    return program_asf_code(argv[2], 0, 1);
}

int CmdAsfPrg(int argc, char** argv) {
    if (util_curNic()->useNVRAM == 0) {
        util_print("Can't access OTP of the NIC\n");
        return RC_OTP_READ;
    }
    AsfImageFiles f = {};
    if (util_isSarnetx())
        f = {{"ASFE5xI.bin", "ASFE5xA.bin", "ASFE5xB.bin"}, {}};
    else if (util_isFendry())
        f = {{"asfe5ini.bin", "asfe5cpa.bin", "asfe5cpb.bin"}, {}};
    else
        f = {{"asfeinit.bin", "asfecpua.bin", "asfecpub.bin"}, {}};
    // Arguments replace the default names in the order INIT, CPU A, CPU B, so a single argument
    // changes only INIT. With more than three, none is used and the defaults stand, which also
    // keeps the index inside name.
    for (int i = 1; i < argc && argc <= 4; i++)
        f.name[i - 1] = argv[i];
    int rc = CheckAsfPrgController();
    if (rc != RC_SUCCESS)
        return rc;
    // Stays unset when no table is stored; PrepareAsfPrgTable reads it only when stored is not
    // negative.
    _KV_ASF_TABLE rec;
    int stored = -1;
    rc = QueryStoredTable(&rec, &stored);
    // From here each step runs only if the previous ones succeeded, and the first error is what
    // the command returns.
    if (rc == RC_SUCCESS)
        rc = ValidateAsfImages(&f);
    int target = 0;
    if (rc == RC_SUCCESS)
        rc = AsfTargetVersion(f.version[2], &target);
    // The files are validated and the target version is settled before this point, so a bad file
    // or an unsuitable chip leaves the old images in place.
    if (rc == RC_SUCCESS)
        rc = EraseAsfImages();
    // Works from the record read earlier, not from the NVRAM, and needs the target derived from
    // the CPU B version text.
    if (rc == RC_SUCCESS)
        rc = PrepareAsfPrgTable(rec, stored, target);
    if (rc == RC_SUCCESS)
        rc = WriteAsfImageFiles(f);
    if (rc != RC_SUCCESS)
        return rc;
    // Reached only once the table and all three images have been dealt with successfully.
    util_syncSMBaddr();
    util_vpdchksumupdate(0);
    return RC_SUCCESS;
}
