/*
 * CmdsRestore.cpp - "restorenvram", a saved NVRAM image written back; it
 * leans on the directory, the NVRAM head, the extended VPD and the flash.
 *
 * restorenvram <file> [config [mac]] [preserve mac|bmac ...] [idmatch]
 * [-nosigcheck]: writes a saved NVRAM image back. Every check runs before
 * the first write, so a refusal leaves the NVRAM as it was; every read the
 * run needs (kept regions, the dedicated management MAC) is done before the
 * first write too. The board keeps its identity: in the default mode its
 * manufacturing blocks, iSCSI configuration and user block, in the
 * configuration modes the fields the words name. Every byte the run reads
 * from the image or fills into it lies inside the image.
 */
#include "Cmds.h"

#include <stdio.h>
#include <string.h>

#include "BootCode.h"
#include "ChipPredicates.h"
#include "CmdsShared.h"
#include "DirView.h"
#include "EECfg.h"
#include "Eeprom.h"
#include "FilterDevices.h"
#include "Flash.h"
#include "HostGlobals.h"
#include "Qz7Module.h"
#include "Utility.h"
#include "kvcfg.h"
#include "selfboot.h"

namespace {

/* Byte offsets of the NVRAM image (the same in NVRAM). */
enum RestoreField : uint32_t {
    RST_MAC = 124, /* 8-byte MAC fields */
    RST_BOOT_VERSION = 150,
    RST_DEVICE_ID = 160,
    RST_VENDOR_ID = 162,
    RST_SUBSYSTEM_ID = 164,
    RST_SUBVENDOR_ID = 166,
    RST_BACKUP_MAC1 = 172,
    RST_BACKUP_MAC2 = 180,
    RST_MACB = 204,
    RST_TPM_SIZE = 240,
    RST_NVRAM_SIZE = 242,
    RST_M2_MAC = 520,
    RST_M2_SUBSYSTEM_KIND1 = 556, /* adapters whose device-kind word is 1 */
    RST_M2_SUBSYSTEM = 564,
    RST_M2_BACKUP_MAC1 = 572,
    RST_M2_BACKUP_MAC2 = 580,
    RST_M2_MACB = 600,
};
const uint32_t kMacFieldBytes = 8;
const uint32_t kRestoreChunk = 4096;
const uint32_t kDefaultHeadBytes = 120; /* header, directory, the block's first word */
const uint32_t kDefaultStart = 256;     /* past the manufacturing block */
const uint32_t kManufWords = NVRAM_MANUF_SIZE / 4;
/* The largest NVRAM the controllers address (24-bit offsets): a dump of
 * any part can be restored. */
const uint32_t kMaxRestoreBytes = 0x1000000;

struct RestoreOptions {
    const char* file = nullptr;
    bool config = false;        /* configuration mode */
    bool imageMac = false;      /* the image's MAC addresses are written */
    bool keepBackupMac = false; /* the controller's backup MAC addresses stay */
    uint32_t sbFlags = 0;       /* flags for the self-boot programmers */
};

/* What one run holds and its finish undoes. */
class RestoreRun {
  public:
    RestoreRun() = default;
    RestoreRun(const RestoreRun&) = delete;
    RestoreRun& operator=(const RestoreRun&) = delete;
    /* The option bytes serve this run only. */
    ~RestoreRun() {
        FreeWrapper(image);
        g_bIdMatchFlag = 0;
        g_bIdMatch1Flag = 0;
        g_bnoSigCheck = 0;
    }
    uint8_t* image = nullptr;
    uint32_t length = 0;
    uint32_t expected = 0; /* the size the image must have */
    bool suspended = false;
    bool written = false; /* a write reached the NVRAM */
    bool marked = false;  /* the controller is marked updated */
    bool macSaved = false;
    char dedicatedMac[13] = {};
    OemFields oem;
};

int UnknownWord(const char* word) {
    util_print("Unexpected/Unknown parameter: %s!\r\n", word);
    return RC_USAGE;
}

/* "preserve" takes every remaining word: "mac" keeps the controller's MAC
 * addresses (else the image's are written), "bmac" its backup MACs. */
int TakePreserve(int argc, char** argv, int i, RestoreOptions* o) {
    if (i >= argc)
        return UnknownWord("");
    o->config = true;
    o->sbFlags |= PRG_FLAG_FILE_CONFIG;
    o->imageMac = true;
    for (; i < argc; i++) {
        if (Is(argv[i], "mac"))
            o->imageMac = false;
        else if (Is(argv[i], "bmac"))
            o->keepBackupMac = true;
        else
            return UnknownWord(argv[i]);
    }
    return RC_SUCCESS;
}

int ParseRestoreWords(int argc, char** argv, RestoreOptions* o) {
    g_bIdMatchFlag = 0;
    g_bIdMatch1Flag = 0;
    g_bnoSigCheck = 0;
    o->file = argv[1];
    for (int i = 2; i < argc; i++) {
        const char* w = argv[i];
        if (Is(w, "config")) {
            o->config = true;
            o->sbFlags |= PRG_FLAG_FILE_CONFIG;
            if (i + 1 < argc && Is(argv[i + 1], "mac")) {
                o->imageMac = true;
                o->sbFlags |= PRG_FLAG_FILE_MAC;
                i++;
            }
        } else if (Is(w, "preserve")) {
            return TakePreserve(argc, argv, i + 1, o);
        } else if (Is(w, "idmatch")) {
            g_bIdMatchFlag = 1;
        } else if (Is(w, "-nosigcheck")) {
            g_bnoSigCheck = 1;
            g_bIdMatchFlag = 1;
        } else {
            return UnknownWord(w);
        }
    }
    return RC_SUCCESS;
}

/* 0 when the image holds need bytes, else 19 with its size. */
int NeedImageBytes(uint32_t length, uint32_t need) {
    if (length >= need)
        return RC_SUCCESS;
    util_print("NVRAM image file is too short!\r\nfile size 0x%08lX, at least 0x%08lX needed\r\n",
               static_cast<unsigned long>(length), static_cast<unsigned long>(need));
    return RC_IMAGE_FILE_SIZE;
}

bool HasSecondBlock() {
    return util_device_support_manufactureII_region() != 0;
}

/* The part of the image a full write needs: the whole head. */
uint32_t HeadBytes() {
    return HasSecondBlock() ? NVRAM_HEAD_SIZE : kDefaultStart;
}

bool ReadBlock(uint32_t offset, uint8_t* block) {
    return util_nvmRead(offset, reinterpret_cast<uint32_t*>(block), kManufWords) == KV_OK;
}

/* "idmatch": vendor, device, subsystem vendor and subsystem identifiers of
 * the image against the controller's NVRAM (the adapter record's where a
 * block cannot be read). */
int MatchIdentity(const uint8_t* image, uint32_t length) {
    const _KV_ADAPTER_INFO_EX& a = util_curNic()->adapter;
    uint32_t subAt = a.deviceKind == 1 ? RST_M2_SUBSYSTEM_KIND1 : RST_M2_SUBSYSTEM;
    int rc = NeedImageBytes(length, subAt + 2);
    if (rc != RC_SUCCESS)
        return rc;
    uint16_t nv[4] = {uint16_t(a.vendorId), uint16_t(a.deviceId), uint16_t(a.subVendorId),
                      uint16_t(a.subsystemId)};
    alignas(4) uint8_t block[NVRAM_MANUF_SIZE];
    if (ReadBlock(NVRAM_MANUF_OFFSET, block)) {
        nv[0] = NvramGetBe16(block + RST_VENDOR_ID - NVRAM_MANUF_OFFSET);
        nv[1] = NvramGetBe16(block + RST_DEVICE_ID - NVRAM_MANUF_OFFSET);
        nv[2] = NvramGetBe16(block + RST_SUBVENDOR_ID - NVRAM_MANUF_OFFSET);
    }
    if (ReadBlock(NVRAM_MANUF2_OFFSET, block))
        nv[3] = NvramGetBe16(block + subAt - NVRAM_MANUF2_OFFSET);
    uint16_t im[4] = {NvramGetBe16(image + RST_VENDOR_ID), NvramGetBe16(image + RST_DEVICE_ID),
                      NvramGetBe16(image + RST_SUBVENDOR_ID), NvramGetBe16(image + subAt)};
    if (memcmp(nv, im, sizeof(nv)) != 0) {
        util_print("4 part ID mismatched. Invalid nvram image file.\n");
        return RC_DEVICE_MISMATCH;
    }
    return RC_SUCCESS;
}

/* Step of the checks that fits the file to the controller: the fit rules
 * of a dump file, skipped in the all-controllers mode (the shell chose the
 * controllers by them) and with "-nosigcheck". */
int CheckDumpFits(const RestoreRun& run) {
    if ((util_flags() & FLAG_ALL) != 0 || g_bnoSigCheck)
        return RC_SUCCESS;
    FilterDevices filter(run.image, run.length, kDump);
    if (!filter.isValid()) {
        util_print("Invalid firmware type.\r\n");
        return RC_BAD_FILE_FORMAT;
    }
    if (!filter.isDumpValidForDevice(util_curSel())) {
        /* a board that could not be read was not found unfit */
        if (filter.errorCode() != RC_NVRAM_READ)
            util_print("Invalid firmware type for the device.\r\n");
        return filter.errorCode();
    }
    return RC_SUCCESS;
}

/* Software self-boot NVRAM takes an image at its own length; one that is
 * not in the word order of a self-boot dump is refused. */
int CheckSwSelfBootImage(RestoreRun* run) {
    int rc = NeedImageBytes(run->length, 4);
    if (rc != RC_SUCCESS)
        return rc;
    if (run->image[0] == SB_MAGIC_NVRAM) {
        util_print("Invalid nvram image file.\n");
        return 51;
    }
    if (run->length <= run->expected)
        run->expected = run->length;
    return RC_SUCCESS;
}

/* The controller's boot-code version word: the head cached by the NVRAM
 * check, read afresh when "-nosigcheck" skipped that check (the cache may
 * then be older than the NVRAM). */
bool ControllerBootVersion(uint8_t version[2]) {
    _NIC_INFO* nic = util_curNic();
    if (!g_bnoSigCheck && nic->eepromInfoState == EEPROM_INFO_FILLED) {
        memcpy(version, nic->eepromInfo.raw + RST_BOOT_VERSION, 2);
        return true;
    }
    alignas(4) uint8_t word[4];
    if (util_nvmRead(RST_BOOT_VERSION - 2, reinterpret_cast<uint32_t*>(word), 1) != KV_OK)
        return false;
    memcpy(version, word + 2, 2);
    return true;
}

/* The image's checksums and, on a full NVRAM, its device identifier; a
 * boot-code version other than the controller's turns configuration mode
 * on. */
int VerifyImage(const RestoreRun& run, bool fullImage, RestoreOptions* o) {
    util_print("Verify NVRAM image...\r\n");
    if (fullImage) {
        int rc = NeedImageBytes(run.length, HeadBytes());
        if (rc != RC_SUCCESS)
            return rc;
    }
    if (run.length > INT32_MAX || EpromChksumInMem(run.image, int(run.length)) != 1) {
        util_print("NVRAM image file checksum failed!.\r\n");
        return RC_IMAGE_FILE_CHECKSUM;
    }
    if (fullImage) {
        uint8_t version[2];
        if (!ControllerBootVersion(version)) {
            util_print(kNvramReadFailed);
            return RC_NVRAM_READ;
        }
        if (memcmp(version, run.image + RST_BOOT_VERSION, 2) != 0)
            o->config = true;
        if (NvramGetBe16(run.image + RST_DEVICE_ID) != uint16_t(util_curNic()->adapter.deviceId)) {
            util_print("Device information from image file does not match NIC!\r\n");
            return RC_DEVICE_MISMATCH;
        }
    }
    util_print("\r\n");
    return RC_SUCCESS;
}

/* The checks before anything is written, in their order. */
int CheckRestore(int argc, char** argv, RestoreOptions* o, RestoreRun* run) {
    if (argc < 2) {
        util_print(kParamError);
        return RC_USAGE;
    }
    int rc = ParseRestoreWords(argc, argv, o);
    if (rc != RC_SUCCESS)
        return rc;
    if (!util_curNic()->useNVRAM)
        return RefuseNoNvram();
    if (!UtilReadFileMemAlloc(o->file, 0, 0, kMaxRestoreBytes, &run->length, &run->image)) {
        util_print("Failed to read file (%s) into memory!\r\n", o->file);
        return RC_READ_IMAGE_FILE;
    }
    if (g_bIdMatchFlag && (rc = MatchIdentity(run->image, run->length)) != RC_SUCCESS)
        return rc;
    if ((rc = DriverCheck()) != RC_SUCCESS)
        return rc;
    if (!g_bnoSigCheck && (rc = NeedNvramInfo()) != RC_SUCCESS)
        return rc;
    if ((rc = NeedNvramSize()) != RC_SUCCESS)
        return rc;
    run->expected = util_curNic()->nvramSize;
    SbNvramKind kind = SB_KIND_LEGACY;
    if ((rc = sb_nvramKind(&kind)) != RC_SUCCESS)
        return rc;
    bool swSelfBoot = kind == SB_KIND_SW;
    if (swSelfBoot && (rc = CheckSwSelfBootImage(run)) != RC_SUCCESS)
        return rc;
    if ((rc = CheckDumpFits(*run)) != RC_SUCCESS)
        return rc;
    if (isBadQuarrixBootCode()) {
        util_print(BAD_QUARRIX_BOOTCODE_TEXT);
        return RC_BAD_QUARRIX_BOOTCODE;
    }
    if ((rc = SaveOemFields(&run->oem)) != RC_SUCCESS)
        return rc;
    if (run->length != run->expected) {
        util_print("Wrong file size!\r\nNVRAM size 0x%08lX, file size 0x%08lX\r\n",
                   static_cast<unsigned long>(run->expected),
                   static_cast<unsigned long>(run->length));
        return RC_IMAGE_FILE_SIZE;
    }
    return VerifyImage(*run, kind == SB_KIND_LEGACY, o);
}

/* ---- the full NVRAM image ---------------------------------------------------- */

int ReadMacFields(const RestoreOptions& o) {
    alignas(4) uint8_t field[kMacFieldBytes];
    uint32_t* words = reinterpret_cast<uint32_t*>(field);
    if (!o.imageMac &&
        (util_nvmRead(RST_MAC, words, 2) != KV_OK || util_nvmRead(RST_MACB, words, 2) != KV_OK)) {
        util_print("Failed to read MAC address!\r\n");
        return RC_NVRAM_READ;
    }
    if (o.keepBackupMac && (util_nvmRead(RST_BACKUP_MAC1, words, 2) != KV_OK ||
                            util_nvmRead(RST_BACKUP_MAC2, words, 2) != KV_OK)) {
        util_print("Failed to read backup MAC address!\r\n");
        return RC_NVRAM_READ;
    }
    return RC_SUCCESS;
}

/* The boot-code offset of a dump is taken in either page form and written
 * in the controller's. */
int NormaliseBootOffset(uint8_t* image) {
    uint32_t offset = NvramGetBe32(image + NVRAM_HDR_BOOT_OFFSET);
    uint32_t logical = 0;
    for (uint32_t base : {NVRAM_IMAGE_BASE, NVRAM_IMAGE_BASE_MANUF2})
        if (offset == base || offset == uint32_t(FlashLogicalToPhysicalAddress(base)))
            logical = base;
    if (logical == 0) {
        util_print("Invalid dump file!\r\n");
        return RC_BAD_FILE_FORMAT;
    }
    NvramPutBe32(image + NVRAM_HDR_BOOT_OFFSET, logical);
    if (!CheckBufferFlashOffset(image) && logical != offset)
        SealHeader(image);
    return RC_SUCCESS;
}

void CopyField(uint8_t* image, const uint8_t* block, uint32_t blockOffset, uint32_t at,
               uint32_t bytes) {
    memcpy(image + at, block + at - blockOffset, bytes);
}

/* Default mode: the controller's iSCSI configuration, user block and
 * second manufacturing block go into the image; manuf receives the
 * controller's manufacturing block with the image's directory checksum
 * byte and a CRC over both. */
int PrepareDefault(uint8_t* image, uint32_t length, uint8_t* manuf) {
    int rc = util_preserveIscsiCfgData(image, length);
    if (rc == RC_SUCCESS)
        rc = util_preserveUserBlock(image, length);
    if (rc != RC_SUCCESS)
        return rc;
    if (!ReadBlock(NVRAM_MANUF_OFFSET, manuf)) {
        util_print("Failed to read MAC address!\r\n");
        return RC_NVRAM_READ;
    }
    const uint32_t dirSum = NVRAM_DIR_CHECKSUM - NVRAM_MANUF_OFFSET;
    manuf[dirSum] = image[NVRAM_DIR_CHECKSUM];
    /* the first word of the block is written with the head */
    for (uint32_t i = 0; i < kDefaultHeadBytes - NVRAM_MANUF_OFFSET; i++)
        image[NVRAM_MANUF_OFFSET + i] = manuf[i];
    SealManuf(manuf, 0);
    if (HasSecondBlock() && !ReadBlock(NVRAM_MANUF2_OFFSET, image + NVRAM_MANUF2_OFFSET)) {
        util_print("Failed to read Manufactb blockd!\r\n");
        return RC_NVRAM_READ;
    }
    return RC_SUCCESS;
}

/* Configuration mode: the image keeps its configuration, the controller
 * its subsystem identifier, sizes and the MAC fields the words keep. */
int PrepareConfig(uint8_t* image, const RestoreOptions& o) {
    alignas(4) uint8_t manuf[NVRAM_MANUF_SIZE];
    alignas(4) uint8_t manuf2[NVRAM_MANUF_SIZE];
    if (!ReadBlock(NVRAM_MANUF_OFFSET, manuf)) {
        util_print("Failed to read Manufacture Information!\r\n");
        return RC_NVRAM_READ;
    }
    const uint32_t m1 = NVRAM_MANUF_OFFSET, m2 = NVRAM_MANUF2_OFFSET;
    bool second = HasSecondBlock() && (!o.imageMac || o.keepBackupMac);
    if (second && !ReadBlock(m2, manuf2)) {
        util_print("Failed to read Manufactb blockd!\r\n");
        return RC_NVRAM_READ;
    }
    for (uint32_t at : {RST_SUBSYSTEM_ID, RST_TPM_SIZE, RST_NVRAM_SIZE})
        CopyField(image, manuf, m1, at, 2);
    if (!o.imageMac) {
        for (uint32_t at : {RST_MAC, RST_MACB})
            CopyField(image, manuf, m1, at, kMacFieldBytes);
        for (uint32_t at : {RST_M2_MAC, RST_M2_MACB})
            if (second)
                CopyField(image, manuf2, m2, at, kMacFieldBytes);
    }
    if (o.keepBackupMac) {
        for (uint32_t at : {RST_BACKUP_MAC1, RST_BACKUP_MAC2})
            CopyField(image, manuf, m1, at, kMacFieldBytes);
        for (uint32_t at : {RST_M2_MAC, RST_M2_MACB, RST_M2_BACKUP_MAC1, RST_M2_BACKUP_MAC2})
            if (second)
                CopyField(image, manuf2, m2, at, kMacFieldBytes);
    }
    SealManuf(image, m1);
    if (second)
        SealManuf(image, m2);
    return RC_SUCCESS;
}

/* The quit flag between writes: 12; once a write reached the NVRAM the
 * update is marked failed, so the run ends as a failed update. */
int StopForQuit(const RestoreRun& run) {
    if (run.written)
        UtilUpdateFWFail();
    return RC_CLOSE_EVENT;
}

/* One write at the bytes' own NVRAM offset; false after the failure was
 * reported and marked. */
bool WriteAt(RestoreRun* run, uint32_t offset, const uint8_t* bytes, uint32_t length) {
    uint32_t* words = reinterpret_cast<uint32_t*>(const_cast<uint8_t*>(bytes));
    if (util_nvmWrite(offset, words, length / 4) != KV_OK) {
        util_endProgress();
        UtilUpdateFWFail();
        return false;
    }
    run->written = true;
    return true;
}

/* Marks the controller (and its sibling ports) updated once per run: the
 * mark does not change after the first write, and each marking looks at
 * the NVRAM. */
void MarkUpdated(RestoreRun* run) {
    if (!run->marked)
        UtilUpdateFWPassed();
    run->marked = true;
}

/* Default mode's head: image bytes 0..119, then the controller's block
 * CRC; NVRAM 120..251 stays the controller's. */
int WriteDefaultHead(RestoreRun* run, const uint8_t* manuf) {
    if (util_quitRequested())
        return StopForQuit(*run);
    util_print("Write offset 0x%08lX", 0ul);
    if (!WriteAt(run, 0, run->image, kDefaultHeadBytes) ||
        !WriteAt(run, NVRAM_MANUF_CRC, manuf + NVRAM_MANUF_CRC_SPAN, 4))
        return RC_NVRAM_UPDATE;
    MarkUpdated(run);
    util_endProgress();
    return RC_SUCCESS;
}

int WriteChunks(RestoreRun* run, uint32_t start) {
    for (uint32_t offset = start; offset < run->length; offset += kRestoreChunk) {
        if (util_quitRequested())
            return StopForQuit(*run);
        uint32_t bytes =
            run->length - offset < kRestoreChunk ? run->length - offset : kRestoreChunk;
        util_print("Write offset 0x%08lX", static_cast<unsigned long>(offset));
        if (!WriteAt(run, offset, run->image + offset, bytes))
            return RC_NVRAM_UPDATE;
        MarkUpdated(run);
        util_endProgress();
    }
    return RC_SUCCESS;
}

void RestoreDedicatedMac(RestoreRun* run) {
    if (!run->macSaved)
        return;
    printf("Restoring original management controller dedicated MAC address: %s\n",
           run->dedicatedMac);
    fflush(stdout);
    mancfg_dedicated_MAC(run->dedicatedMac, 0);
}

int WriteFullImage(RestoreRun* run, const RestoreOptions& o) {
    _NIC_INFO* nic = util_curNic();
    int rc = ReadMacFields(o);
    if (rc == RC_SUCCESS)
        rc = NormaliseBootOffset(run->image);
    if (rc != RC_SUCCESS)
        return rc;
    if (!SuspendHelmwardDriver(nic, &run->suspended))
        return RC_NVRAM_UPDATE;
    alignas(4) uint8_t manuf[NVRAM_MANUF_SIZE];
    rc = o.config ? PrepareConfig(run->image, o) : PrepareDefault(run->image, run->length, manuf);
    if (rc != RC_SUCCESS)
        return rc;
    /* read while the NVRAM still holds the controller's store */
    if (util_isHelmward())
        run->macSaved = mancfg_dedicated_MAC(run->dedicatedMac, 1);
    uint32_t start = 0;
    if (!o.config) {
        rc = WriteDefaultHead(run, manuf);
        start = kDefaultStart;
    }
    if (rc == RC_SUCCESS)
        rc = WriteChunks(run, start);
    if (rc != RC_SUCCESS)
        return rc;
    RestoreDedicatedMac(run);
    util_print("Update NVRAM complete! size=0x%08lX\r\n", static_cast<unsigned long>(run->length));
    return RC_SUCCESS;
}

int WriteImage(RestoreRun* run, const RestoreOptions& o) {
    uint32_t flags = o.sbFlags | PRG_FLAG_FORCE;
    SbNvramKind kind = SB_KIND_LEGACY;
    int rc = sb_nvramKind(&kind);
    if (rc != RC_SUCCESS)
        return rc;
    if (kind == SB_KIND_HW)
        return ProgramBootCode(run->image, run->length, 1, flags, 0);
    if (kind == SB_KIND_SW)
        return ProgramBootCodeForSwSelfBoot(run->image, run->length, 1, flags, 0);
    return WriteFullImage(run, o);
}

} // namespace

int CmdRestoreNvram(int argc, char** argv) {
    RestoreOptions o;
    RestoreRun run;
    int rc = CheckRestore(argc, argv, &o, &run);
    if (rc != RC_SUCCESS)
        return rc;
    rc = WriteImage(&run, o);
    if (run.written)
        UtilResetFWVersion(); /* the cached head is the old NVRAM's */
    /* the saved fields go onto a whole NVRAM only, never onto one partly
     * written */
    if (rc == RC_SUCCESS) {
        /* the NVRAM is whole again: an earlier failed update no longer counts */
        util_curNic()->updateFailed = 0;
        /* a board that lost part of its identity is a failed update */
        if (!RestoreOemFields(run.oem, "Restoring SN, EC, V2, V4, V5 fields ")) {
            UtilUpdateFWFail();
            rc = RC_NVRAM_UPDATE;
        }
    }
    if (run.suspended)
        ResumeDriver(util_curNic());
    return rc;
}
