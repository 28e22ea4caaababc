/*
 * EECfgMgmtPort.cpp - the management-port firmware: the ASF container with its own signature;
 * leans on the ASF programmer (asf), the file checks and the directory.
 */
#include <stdio.h>
#include <string.h>

#include "ChipPredicates.h"
#include "Directory.h"
#include "EECfg.h"
#include "FilterDevices.h"
#include "HostGlobals.h"
#include "Qz7Module.h"
#include "Utility.h"
#include "asf.h"

/* ==== Management-port firmware ===============================================
 *
 * The container of the ASF firmware with its own signature; type 4 holds
 * the 16-byte "UCFG" record instead of the ASF table.
 */

namespace {

// The CRC covers the first 12 bytes of the record and is stored complemented, so the magic and
// version must be final before this runs. Changing either afterwards leaves a stale seal.
void SealSmq(smq_t* record) {
    NvramPutLe32(record->crc,
                 ~Q5ComputeCrc32(reinterpret_cast<const uint8_t*>(record), 12, 0xFFFFFFFFu));
}

// Both paths that store the record end here: ProgramSmq passes 0 for updateChecksum when it
// creates the record, smq_UpdateCfgVersion passes 1 when it rewrites one.
int WriteSmqRecord(const smq_t& record, int updateChecksum) {
    return FwQz7DirWrite(CODE_IMAGE_ASF_CFG, &record, sizeof(record), 0, 0, 0, updateChecksum);
}

/* Steps 1 to 11: the controller and the file. */
int CheckSmqFile(const char* path, uint8_t** data, uint32_t* length) {
    // A negative result means failure, so it must be ruled out before the value is cast to
    // unsigned for the size test; a cast -1 would otherwise pass as an enormous amount of room.
    int freeSpace = eprom_free_space(CODE_IMAGE_ASF_CPUB, CODE_IMAGE_ASF_CPUA, CODE_IMAGE_ASF_INIT);
    if (freeSpace < 0) {
        util_print("Failed to get free space information from NVRAM!\r\n");
        return RC_READ_IMAGE_FILE;
    }
    // From here on *data may hold the file even when a later check refuses it. Nothing in this
    // function frees it; program_smq_code does so on every outcome.
    if (!UtilReadFileMemAlloc(path, 0, 0, ASF_CONTAINER_MAX, length, data)) {
        util_print("Failed to read file (%s) into memory!\r\n", path);
        return RC_READ_IMAGE_FILE;
    }
    if (!FwQz7DirValidBootCode()) {
        util_print("ASF is not supported by the boot code firmware!\r\n");
        return 23;
    }
    if (!smq_supported()) {
        util_print("Cannot support SMQ on this chip\n");
        return 64;
    }
    if (*length > (uint32_t)freeSpace || *length > util_curNic()->nvramSize) {
        util_print("File is too big!\r\n");
        return RC_FILE_TOO_BIG;
    }
    const uint8_t* f = *data;
    // The trace comes before the signature test, so a file with a wrong magic is still traced,
    // provided that it is long enough to hold a whole header.
    if (*length >= ASF_CT_HEADER_BYTES)
        asf_TraceContainer(f);
    // The length test must come first, because the magic is read from four bytes that a shorter
    // file does not have.
    if (*length < 4 || NvramGetLe32(f) != SMQ_CONTAINER_MAGIC) {
        util_print("Invalid signature!\r\n");
        return RC_BAD_FILE_FORMAT;
    }
    uint32_t init, cpua, cpub;
    int rc = asf_ContainerImages(f, *length, &init, &cpua, &cpub);
    if (rc != RC_SUCCESS)
        return rc;
    // Only two combinations are refused: media 0 on a fibre device and media 1 on a non-fibre one.
    // Any other media value passes on both.
    uint8_t media = f[ASF_CT_OFF_MEDIA];
    bool fibre = util_isCurrentMediaTypeFiber() != 0;
    if ((media == 0 && fibre) || (media == 1 && !fibre)) {
        util_print("Media Type %d: SMQ is incompatible with this device )\n", media);
        return RC_DEVICE_MISMATCH;
    }
    if (util_isGorran() && f[ASF_CT_OFF_FAMILY] != 4) {
        util_print("Device Type: SMQ is incompatible with this device. Gorran/Hesket/Elvar : %d\n",
                   f[ASF_CT_OFF_FAMILY]);
        return RC_DEVICE_MISMATCH;
    }
    // Engineering mode skips only the util_hasSMQ test below; the size, signature, media and
    // family checks above still apply.
    if ((util_flags() & FLAG_ENG) != 0)
        return RC_SUCCESS;
    int status = RC_SUCCESS;
    // The answer and the error travel separately: a failed query returns its own status, while a
    // successful one with any answer but 1 gives 82.
    int smq = util_hasSMQ(&status);
    if (status != RC_SUCCESS)
        return status;
    if (smq != 1) {
        util_print("Unsupported operation attempted. Will not proceed with SMQ upgrade!.\r\n");
        return 82;
    }
    return RC_SUCCESS;
}

/* Steps 12 and 13: 0 with *missing and the installed version, or the
 * refusal. *recordFound: type 4 is (still) there. */
int ReadInstalledSmq(int* major, int* minor, bool* missing, bool* recordFound, int* version) {
    *missing = true;
    int index = 0;
    int rc = FwQz7DirFind(CODE_IMAGE_ASF_CFG, &index);
    /* a directory that could not be read says nothing of the record */
    if (rc != RC_SUCCESS && rc != RC_DIR_NOT_FOUND)
        return rc;
    *recordFound = rc == RC_SUCCESS;
    // No record is a success with *missing still true, so ProgramSmq skips the downgrade rule and
    // creates a record.
    if (!*recordFound)
        return RC_SUCCESS;
    // The return value of smq_GetCfgVersion is a version or an error code, and only present tells
    // which. With a wrong magic, *version becomes 65 here.
    int present = 0;
    *version = smq_GetCfgVersion(&present);
    /* a record that could not be read is no reason to erase it */
    if (!present && *version == RC_NVRAM_READ)
        return RC_NVRAM_READ;
    *missing = false;
    if (!present) {
        // In command-line mode the erase goes ahead without a question. Interactively, a failed
        // prompt counts as no. After a no, the record stays and a *version of 65 from a wrong
        // magic runs into the limit below, which ends the run with 66.
        bool yes = true;
        if (!util_cmdLineMode() &&
            util_askYesNo("Non SMQ firmware detected. Do you want to erase firmware from "
                          "NVRAM?(y/n)",
                          &yes) != 0)
            yes = false;
        if (yes) {
            FwQz7DirErase(CODE_IMAGE_ASF_CFG, 0);
            *recordFound = false;
            *missing = true;
            return RC_SUCCESS;
        }
    }
    if (*version > 3) {
        util_print("Please use the latest version of %s to program this version of SMQ "
                   "firmware.\n",
                   "lxnicflash");
        return 66;
    }
    // Starts at 1 so that the images count as absent until smq_GetNvramVersion has found all
    // three.
    int gone = 1;
    if (smq_GetNvramVersion(major, minor, &gone) != 0)
        return RC_NVRAM_READ;
    *missing = gone != 0;
    return RC_SUCCESS;
}

int DecideSmqVersion(int haveMajor, int haveMinor, int major, int minor, int force) {
    bool down = haveMajor > major || (haveMajor == major && haveMinor >= minor);
    if (!down || force)
        return RC_SUCCESS;
    // The default is no, unlike the erase question in ReadInstalledSmq: command-line mode without
    // force refuses the downgrade unasked, and so does a failed prompt.
    bool yes = false;
    if (!util_cmdLineMode()) {
        char prompt[128];
        snprintf(prompt, sizeof(prompt),
                 "Downgrading SMQ firmware (v%u.%02u) to an older version (v%u.%02u). "
                 "Continue?(y/n)",
                 (unsigned)haveMajor, (unsigned)haveMinor, (unsigned)major, (unsigned)minor);
        if (util_askYesNo(prompt, &yes) != 0)
            yes = false;
    }
    if (yes)
        return RC_SUCCESS;
    util_print("No downgrade!\r\n");
    return RC_WRONG_VERSION;
}

// The order is version decision, then configuration record, then images, so a refused downgrade
// leaves the existing record and images alone.
int ProgramSmq(const uint8_t* f, uint32_t length, int force) {
    int major = 0, minor = 0;
    asf_ParseVersion(reinterpret_cast<const char*>(f + ASF_CT_OFF_VERSION), ASF_CT_VERSION_BYTES,
                     &major, &minor);
    int haveMajor = 0, haveMinor = 0;
    bool missing = true, recordFound = false;
    int stored = 0;
    int rc = ReadInstalledSmq(&haveMajor, &haveMinor, &missing, &recordFound, &stored);
    if (rc != RC_SUCCESS)
        return rc;
    if (!missing) {
        rc = DecideSmqVersion(haveMajor, haveMinor, major, minor, force);
        if (rc != RC_SUCCESS)
            return rc;
    }
    // The container gives the configuration version as one byte, so want is 0 to 255, whereas the
    // stored version is a full 32-bit value.
    uint32_t want = f[ASF_CT_OFF_CFG_VERSION];
    // Also reached when ReadInstalledSmq has just erased a foreign record, in which case a fresh
    // one takes its place.
    if (!recordFound) {
        smq_t record;
        smq_default_data_struct(&record, want);
        rc = WriteSmqRecord(record, 0);
        if (rc != RC_SUCCESS)
            return rc;
    } else if ((uint32_t)stored != want) {
        /* a refused update leaves the record as it was; one that could not
         * read it, or whose write failed, stops here, before any image is
         * erased */
        rc = smq_UpdateCfgVersion(want);
        if (rc == RC_NVRAM_READ || rc == RC_NVRAM_UPDATE)
            return rc;
    }
    // The record already carries the new version at this point; a failure here is returned but
    // does not restore the old one.
    rc = asf_WriteImages(f, length, false);
    util_print("\n");
    return rc;
}

} // namespace

// Not-found and no-memory results pass through unchanged and other lookup failures become
// RC_NVRAM_READ, the code callers test to tell an unreadable record from an absent or foreign one.
int get_smq_info(smq_t* record) {
    _KV_FW_MEDIA_CODE_OFFSET_REGION entry;
    int index = 0;
    int rc = FwQz7DirFindEx(CODE_IMAGE_ASF_CFG, &entry, &index);
    if (rc != RC_SUCCESS)
        return rc == RC_DIR_NOT_FOUND || rc == RC_NO_MEMORY ? rc : RC_NVRAM_READ;
    // The read is counted in 32-bit words, hence the size divided by 4.
    if (util_nvmRead(entry.offset, reinterpret_cast<uint32_t*>(record), sizeof(*record) / 4) !=
        KV_OK) {
        util_print("Failed to read NVRAM!\r\n");
        return RC_NVRAM_READ;
    }
    if (memcmp(record->magic, ASF_SMQ_CFG_MAGIC, 4) != 0) {
        util_print("ERROR: SMQ Config firmware is not loaded in NVRAM\n");
        return 65;
    }
    return RC_SUCCESS;
}

int smq_GetCfgVersion(int* present) {
    *present = 0;
    smq_t record;
    int rc = get_smq_info(&record);
    if (rc != RC_SUCCESS)
        return rc;
    *present = 1;
    uint32_t version = NvramGetLe32(record.version);
    // Only the low byte is printed, but the whole value is returned: a stored 0x0102 shows as 2
    // and comes back as 258.
    util_print("\nSMQ Configuration Version: %d\n", (int)(version & 0xFF));
    return (int)version;
}

// Reads the record, changes its version and seals it again before writing, since the CRC covers
// the version. A read failure returns before anything is written.
int smq_UpdateCfgVersion(uint32_t version) {
    smq_t record;
    int rc = get_smq_info(&record);
    if (rc != RC_SUCCESS)
        return rc;
    NvramPutLe32(record.version, version);
    SealSmq(&record);
    return WriteSmqRecord(record, 1);
}

// Clearing the record first gives the bytes not set here a defined value under the CRC; sealing
// comes last.
void smq_default_data_struct(smq_t* record, uint32_t version) {
    memset(record, 0, sizeof(*record));
    memcpy(record->magic, ASF_SMQ_CFG_MAGIC, 4);
    NvramPutLe32(record->version, version);
    SealSmq(record);
}

// Returns 0 with *missing set to 1, and major and minor untouched, as soon as one of the three
// images is absent. A return of -1 means a read failed, and the outputs are then not to be used.
int smq_GetNvramVersion(int* major, int* minor, int* missing) {
    for (uint8_t type : {CODE_IMAGE_ASF_INIT, CODE_IMAGE_ASF_CPUA, CODE_IMAGE_ASF_CPUB}) {
        int index = 0;
        int rc = FwQz7DirFind(type, &index);
        if (rc == RC_DIR_NOT_FOUND) {
            *missing = 1;
            return 0;
        }
        if (rc != RC_SUCCESS)
            return -1;
    }
    *missing = 0;
    char text[ASF_CT_VERSION_BYTES + 1];
    // The CPUB entry alone supplies the version reported for the whole set.
    if (asf_EntryVersionText(CODE_IMAGE_ASF_CPUB, false, text) != 0)
        return -1;
    asf_ParseVersion(text, ASF_CT_VERSION_BYTES, major, minor);
    util_print("Current SMQ Version: %d.%02d\r\n", *major, *minor);
    return 0;
}

int program_smq_code(const char* path, int force) {
    uint8_t* data = nullptr;
    uint32_t length = 0;
    int rc = CheckSmqFile(path, &data, &length);
    if (rc == RC_SUCCESS)
        rc = ProgramSmq(data, length, force);
    // The one release point for the buffer, reached after success and after every refusal; data is
    // still null if the checks stopped before the file was read.
    FreeWrapper(data);
    return rc;
}
