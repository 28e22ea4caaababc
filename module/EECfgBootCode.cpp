/*
 * EECfgBootCode.cpp - legacy boot-code programming, keeping the board's own regions, and the
 * boot code not to upgrade; leans on Directory, Eeprom, the file checks, Flash.
 */
#include <string.h>

#include "AntiRollback.h"
#include "BootCode.h"
#include "ChipPredicates.h"
#include "Directory.h"
#include "EECfg.h"
#include "EECfgShared.h"
#include "Eeprom.h"
#include "FilterDevices.h"
#include "Flash.h"
#include "OtpImage.h"
#include "Qz7Module.h"
#include "Utility.h"
#include "asf.h"

/* ==== Boot code that must not be upgraded ================================== */

int isBadQuarrixBootCode() {
    _NIC_INFO* nic = util_curNic();
    if (nic == nullptr || !util_isGorran())
        return 0;
    uint8_t major = nic->eepromInfo.manufact.bootMajor;
    uint8_t minor = nic->eepromInfo.manufact.bootMinor;
    if (!(major < 3 || (major == 3 && minor < 27)))
        return 0;
    uint32_t reg = 0;
    if (!GetFlashCFG1(&reg))
        return 0;
    return (reg & 0x3000003u) == 0x3000001u ? 1 : 0;
}

/* ==== Boot-code programming =================================================
 *
 * A legacy image is never written as it stands: the controller's
 * directory, manufacturing data, configuration and VPD are merged into it,
 * only the file's boot code and boot version are kept, room is made when
 * the boot code grew, and only the regions that change are written.
 */

namespace {

const char kReadFailed[] = "Failed to read NVRAM!\r\n";
const char kContentError[] = "Error detected in NVRAM image content\r\n";
const char kDeviceMismatch[] = "Device information from image file does not match NIC!\r\n";
const char kNotNewer[] =
    "Supplied firmware has the same or older version. '-F' option is recommended.\r\n";

const uint32_t kManufResidue = 0xDEBB20E3u;
const uint32_t kSharedCfg = 0xDC;
const uint32_t kSharedCfgBits = 0x70; /* bits 4-6 of the low byte */
const uint32_t kKeptWords[4] = {0xE0, 0xE4, 0xF4, 0xF8};
const uint32_t kMergeStart = NVRAM_DIR_OFFSET;  /* 0x14 */
const uint32_t kMergeEnd = NVRAM_MANUF2_OFFSET; /* 0x200 */
const uint32_t kHeadMulti = 792;                /* 0x000-0x317 */

bool NvRead(uint32_t offset, void* buffer, uint32_t bytes) {
    return util_nvmRead(offset, static_cast<uint32_t*>(buffer), bytes / 4) == KV_OK;
}

/* One write of the plan; marks the controller as the result says. */
bool PlanWrite(uint32_t offset, uint8_t* data, uint32_t bytes) {
    uint32_t words = (bytes + 3) / 4;
    if (util_nvmWrite(offset, reinterpret_cast<uint32_t*>(data), words) != KV_OK) {
        UtilUpdateFWFail();
        return false;
    }
    UtilUpdateFWPassed();
    return true;
}

bool ManufSound(const uint8_t* block) {
    return Q5ComputeCrc32(block, NVRAM_MANUF_SIZE, 0xFFFFFFFFu) == kManufResidue;
}

} // namespace

void SealManuf(uint8_t* image, uint32_t blockOffset) {
    uint8_t* block = image + blockOffset;
    NvramPutLe32(block + NVRAM_MANUF_CRC_SPAN,
                 ~Q5ComputeCrc32(block, NVRAM_MANUF_CRC_SPAN, 0xFFFFFFFFu));
}

void SealHeader(uint8_t* image) {
    NvramPutLe32(image + NVRAM_HDR_CRC, ~Q5ComputeCrc32(image, NVRAM_HDR_CRC, 0xFFFFFFFFu));
}

namespace {

/* Anti-rollback step of the two families that keep the record. */
int CheckBootCodeMinimum(const uint8_t* image) {
    int component;
    const char* label;
    if (util_isDrevan()) {
        component = ARB_BOOTCODE_KELMAR;
        label = "Kelmar";
    } else if (util_isOmbr()) {
        component = ARB_BOOTCODE_LISSEN;
        label = "Lissen";
    } else {
        return RC_SUCCESS;
    }
    if (int made = createAntiRollbackDir(); made != RC_SUCCESS) {
        util_print("Failed to create Anti-Rollback directory!\r\n");
        return made;
    }
    uint32_t minimum[2] = {0, 0};
    if (get_min_version_for_component(component, minimum, 2) != RC_SUCCESS) {
        util_print("Failed to get minimum version for component!\r\n");
        return RC_NVRAM_READ;
    }
    util_print("Minimum version for Bootcode %s: %d.%d\r\n", label, (int)minimum[0],
               (int)minimum[1]);
    uint32_t major = image[0x96], minor = image[0x97];
    if (major < minimum[0] || (major == minimum[0] && minor < minimum[1])) {
        util_print("Bootcode version %d.%d does not meet minimum requirement %d.%d\n", (int)major,
                   (int)minor, (int)minimum[0], (int)minimum[1]);
        return RC_WRONG_VERSION;
    }
    return RC_SUCCESS;
}

/* Whether the file's boot code is not strictly newer than the
 * controller's: 0, else NoVersionInformation's code. */
int BootCodeIsDowngrade(const uint8_t* image, uint32_t length, bool* downgrade) {
    FilterDevices record(image, length, kBootCode);
    return record.isBootCodeDowngrade(downgrade) ? RC_SUCCESS : NoVersionInformation(record);
}

/* Step 7: the controller's head bytes 0x14 up to 0x200 (0x28C with the
 * second block) in one read, its manufacturing blocks checked. */
int ReadControllerHead(uint8_t* head, int multi) {
    util_print("Validating manufacturing information ...");
    uint32_t end = multi ? NVRAM_HEAD_SIZE : kMergeEnd;
    if (!NvRead(kMergeStart, head + kMergeStart, end - kMergeStart)) {
        util_print(kReadFailed);
        return RC_NVRAM_READ;
    }
    if (!ManufSound(head + NVRAM_MANUF_OFFSET) ||
        (multi && !ManufSound(head + NVRAM_MANUF2_OFFSET))) {
        util_print("corrupted!\r\n");
        return RC_NVRAM_CORRUPTED;
    }
    return RC_SUCCESS;
}

/* Boot-code byte length with the optional second block; false when the
 * header points outside the file. */
bool BootLength(const uint8_t* image, uint32_t length, uint32_t fileOffset, uint32_t* bootLength) {
    uint64_t bytes = (uint64_t)NvramGetBe32(image + NVRAM_HDR_BOOT_WORDS) * 4;
    uint64_t end = (uint64_t)fileOffset + bytes;
    if (fileOffset < NVRAM_HDR_SIZE || end > length)
        return false;
    if (end + NVRAM_BOOT2_HDR_SIZE <= length &&
        NvramGetBe32(image + end) == NVRAM_BOOTSTRAP_MAGIC) {
        bytes += (uint64_t)NvramGetBe32(image + end + 4) + NVRAM_BOOT2_HDR_SIZE;
        if ((uint64_t)fileOffset + bytes > length)
            return false;
    }
    *bootLength = (uint32_t)bytes;
    return true;
}

/* Step 11: the working directory, with the extended block behind the
 * primary entries when the directory has one. */
int LoadWorkDir(const uint8_t* image, DirWorkDir dir, int* extPresent) {
    memset(dir, 0, sizeof(DirWorkDir));
    memcpy(dir, image + NVRAM_DIR_OFFSET, NVRAM_DIR_SIZE);
    *extPresent = 0;
    for (uint32_t i = 0; i < NVRAM_DIR_ENTRIES; i++) {
        uint32_t word1 = NvramGetBe32(&dir[i].typeLength);
        if (!DirEntryPresent(word1) || DirEntryType(word1) != CODE_IMAGE_EXT_DIR)
            continue;
        if (!NvRead(NvramGetBe32(&dir[i].offset), &dir[DIR_WORK_EXT_FIRST], EXTDIR_ENTRY_BYTES)) {
            util_print(kReadFailed);
            return RC_NVRAM_READ;
        }
        *extPresent = 1;
        break;
    }
    return RC_SUCCESS;
}

/* Step 16. The head after the boot code is written only below the image
 * base, so it never lands on the new boot code. */
int WritePlan(uint8_t* image, uint32_t base, uint32_t fileOffset, uint32_t bootLength, int multi) {
    _NIC_INFO* nic = util_curNic();
    bool flash = nic->bufferedFlash != 0 || nic->nonBufferedFlash != 0;
    if (util_quitRequested())
        return RC_CLOSE_EVENT;
    if (base == fileOffset && flash)
        return PlanWrite(0, image, fileOffset + bootLength) ? RC_SUCCESS : RC_NVRAM_UPDATE;
    if (base != fileOffset) {
        SealHeader(image);
        util_print("Programming code image (len=%lu) to offset 0x%08X...\r\n",
                   (unsigned long)bootLength, base);
    }
    if (!PlanWrite(base, image + fileOffset, bootLength))
        return RC_NVRAM_UPDATE;
    if (base != fileOffset)
        util_print("Updating Manufacturing and diretory data...\r\n");
    if (base != fileOffset && flash) {
        uint32_t head = multi ? kHeadMulti : NVRAM_HEAD_SIZE;
        if (head > base)
            head = base;
        return PlanWrite(0, image, head) ? RC_SUCCESS : RC_NVRAM_UPDATE;
    }
    if (!PlanWrite(0, image, NVRAM_HDR_SIZE) ||
        !PlanWrite(NVRAM_MANUF_OFFSET, image + NVRAM_MANUF_OFFSET, NVRAM_MANUF_SIZE))
        return RC_NVRAM_UPDATE;
    if (base != fileOffset && multi &&
        !PlanWrite(NVRAM_MANUF2_OFFSET, image + NVRAM_MANUF2_OFFSET, NVRAM_MANUF_SIZE))
        return RC_NVRAM_UPDATE;
    return RC_SUCCESS;
}

/* Steps 1 to 6: everything that can refuse before NVRAM is read for the
 * merge. */
int CheckUpgrade(const uint8_t* image, uint32_t length, uint32_t flags, int* multi) {
    _NIC_INFO* nic = util_curNic();
    SbNvramKind kind = SB_KIND_LEGACY;
    int rc = nic->useNVRAM != 1 ? RC_SUCCESS : sb_nvramKind(&kind);
    if (rc != RC_SUCCESS)
        return rc;
    if (nic->useNVRAM != 1 || kind == SB_KIND_SW) {
        util_print("Cannot upgrade firmware from selfboot to legacy format.\r\n");
        return 58;
    }
    rc = CheckBootCodeMinimum(image);
    if (rc != RC_SUCCESS)
        return rc;
    if (NvramGetBe32(image) != NVRAM_BOOTSTRAP_MAGIC) {
        util_print("Invalid boot code image\r\n");
        return RC_BAD_FILE_FORMAT;
    }
    bool downgrade = false;
    if ((rc = BootCodeIsDowngrade(image, length, &downgrade)) != RC_SUCCESS)
        return rc;
    int nvMulti = util_device_support_multi_SDID() ? 1 : 0;
    int fileMulti = util_image_support_multi_SDID(image) ? 1 : 0;
    if (nvMulti != fileMulti) {
        util_print(
            "Cannot upgrade bootcode. Existing NVRAM BC %s support multi SDID;\nnew BC image "
            "%s!\r\n",
            nvMulti ? "does" : "does not", fileMulti ? "does" : "does not");
        return 108;
    }
    *multi = nvMulti;
    return DowngradeDecision(flags, downgrade);
}

} // namespace

/* The version rule of a legacy boot code that is not newer: 0 go on. */
int DowngradeDecision(uint32_t flags, bool downgrade) {
    if ((flags & PRG_FLAG_FORCE) != 0 || !downgrade)
        return RC_SUCCESS;
    if (util_cmdLineMode()) {
        util_print(kNotNewer);
        return RC_WRONG_VERSION;
    }
    uint32_t answer = 0;
    if (gpNvm == nullptr || gpNvm->scrn_yes_no == nullptr ||
        gpNvm->scrn_yes_no(&answer, 0, "Do you want to continue? (y/n)") != 0 || answer != 'Y') {
        util_print("No downgrade!\r\n");
        return RC_WRONG_VERSION;
    }
    return RC_SUCCESS;
}

void util_mergeLegacyHead(uint8_t* image, const uint8_t* head, int multiSdid) {
    uint32_t nv = head[kSharedCfg + 3] & kSharedCfgBits;
    uint32_t im = image[kSharedCfg + 3] & kSharedCfgBits;
    uint32_t kept[4];
    for (int i = 0; i < 4; i++)
        kept[i] = NvramGetBe32(image + kKeptWords[i]);
    uint32_t nvWord = NvramGetBe32(head + kSharedCfg);
    memcpy(image + kMergeStart, head + kMergeStart, kMergeEnd - kMergeStart);
    if (nv == 0 && im != 0) {
        for (int i = 0; i < 4; i++)
            NvramPutBe32(image + kKeptWords[i], kept[i]);
    } else if (nv != 0 && im == 0) {
        NvramPutBe32(image + kSharedCfg, nvWord & ~kSharedCfgBits);
    }
    if (multiSdid)
        memcpy(image + NVRAM_MANUF2_OFFSET, head + NVRAM_MANUF2_OFFSET, NVRAM_MANUF_SIZE);
}

int CheckBufferFlashOffset(uint8_t* image) {
    int atFlash = 0;
    if (!IsATBufferedFlash(&atFlash) || !atFlash)
        return 0;
    if (image[3] == SB_MAGIC_NVRAM || image[3] == SB_MAGIC_OTP)
        return 0;
    uint32_t logical = NvramGetBe32(image + NVRAM_HDR_BOOT_OFFSET);
    NvramPutBe32(image + NVRAM_HDR_BOOT_OFFSET, (uint32_t)FlashLogicalToPhysicalAddress(logical));
    SealHeader(image);
    return 1;
}

int UpgradeBootCode(uint8_t* image, uint32_t length, uint32_t flags) {
    if (length < NVRAM_HEAD_SIZE) {
        util_print("Invalid boot code image\r\n");
        return RC_BAD_FILE_FORMAT;
    }
    int multi = 0;
    int rc = CheckUpgrade(image, length, flags, &multi);
    if (rc != RC_SUCCESS)
        return rc;
    uint32_t fileOffset = NvramGetBe32(image + NVRAM_HDR_BOOT_OFFSET);
    uint32_t bootLength = 0;
    if (!BootLength(image, length, fileOffset, &bootLength)) {
        util_print("Invalid boot code image\r\n");
        return RC_BAD_FILE_FORMAT;
    }

    uint8_t fileMajor = image[0x96], fileMinor = image[0x97];
    uint8_t head[NVRAM_HEAD_SIZE];
    rc = ReadControllerHead(head, multi);
    if (rc != RC_SUCCESS)
        return rc;
    util_mergeLegacyHead(image, head, multi);
    util_print("OK\r\n");

    uint8_t oldMajor = image[0x96], oldMinor = image[0x97];
    image[0x96] = fileMajor;
    image[0x97] = fileMinor;
    SealManuf(image, NVRAM_MANUF_OFFSET);
    if (multi)
        SealManuf(image, NVRAM_MANUF2_OFFSET);

    DirWorkDir dir;
    int extPresent = 0;
    rc = LoadWorkDir(image, dir, &extPresent);
    if (rc != RC_SUCCESS)
        return rc;
    uint32_t base = 0;
    rc = FwQz7DirFindBootCodeSpace(dir, &base, bootLength, extPresent);
    if (rc != RC_SUCCESS)
        return rc;
    /* The entries may have moved; their checksum byte follows them (the
     * cached head predates the moves). A controller without the byte
     * keeps none. */
    memcpy(image + NVRAM_DIR_OFFSET, dir, NVRAM_DIR_SIZE);
    if (head[NVRAM_DIR_CHECKSUM] != 0)
        image[NVRAM_DIR_CHECKSUM] = util_2s_complement(image + NVRAM_DIR_OFFSET, NVRAM_DIR_SIZE, 1);
    SealManuf(image, NVRAM_MANUF_OFFSET);

    util_print("Upgrading bootcode from %d.%2.2d to %d.%2.2d\r\n", oldMajor, oldMinor, fileMajor,
               fileMinor);
    NvramPutBe32(image + NVRAM_HDR_BOOT_OFFSET, base);
    CheckBufferFlashOffset(image);
    rc = WritePlan(image, base, fileOffset, bootLength, multi);

    /* The SMBus address follows every plan; a failed write there is a
     * failed upgrade like any other. */
    int sync = util_syncSMBaddr();
    if (rc == RC_SUCCESS && sync == RC_NVRAM_UPDATE)
        rc = RC_NVRAM_UPDATE;
    return rc;
}

/* Legacy image: its region checksums and identity. */
static int CheckLegacyImage(uint8_t* image, uint32_t length, int checkIdentity) {
    if (length > INT32_MAX || EpromChksumInMem(image, (int)length) != 1) {
        util_print(kContentError);
        return RC_IMAGE_FILE_CHECKSUM;
    }
    if (checkIdentity && util_validateFileDeviceId(image, length, nullptr, nullptr) != 0) {
        util_print(kDeviceMismatch);
        return RC_DEVICE_MISMATCH;
    }
    return RC_SUCCESS;
}

/* Hardware self-boot header of the Kirrow family: the file turned to host
 * order, checked, then written whole or upgraded. */
static int ProgramHwSelfBoot(uint8_t* image, uint32_t length, int checkIdentity, uint32_t flags,
                             int fresh) {
    swap_buffer(reinterpret_cast<uint32_t*>(image), length / 4);
    if (!hw_sb_isSelfbootCapable()) {
        util_print("Target is not HW Self Boot capable.\r\n");
        return 57;
    }
    int rc = hw_sb_verifyContent_buff(image, length, 1, 1);
    if (rc != RC_SUCCESS) {
        util_print(kContentError);
        return rc;
    }
    rc = hw_sb_verifyContent_ChRev(image, 0);
    if (rc != RC_SUCCESS) {
        util_print("Chip Rev in NVRAM image error.\r\n");
        return rc;
    }
    if (checkIdentity && util_validateFileDeviceId(nullptr, 0, nullptr,
                                                   reinterpret_cast<hwselfboot_t*>(image)) != 0) {
        util_print(kDeviceMismatch);
        return RC_DEVICE_MISMATCH;
    }
    if (!fresh)
        return UpgradeHwSelfBoot(image, length, flags);
    if (util_quitRequested())
        return RC_CLOSE_EVENT;
    swap_buffer(reinterpret_cast<uint32_t*>(image), length / 4);
    bool ok = util_nvmWrite(0, reinterpret_cast<uint32_t*>(image), length / 4) == KV_OK;
    swap_buffer(reinterpret_cast<uint32_t*>(image), length / 4);
    if (!ok) {
        UtilUpdateFWFail();
        return RC_NVRAM_UPDATE;
    }
    UtilUpdateFWPassed();
    return RC_SUCCESS;
}

int ProgramBootCode(uint8_t* image, uint32_t length, int checkIdentity, uint32_t flags, int fresh) {
    _NIC_INFO* nic = util_curNic();
    if (nic == nullptr)
        return RC_NO_SERVICES;
    if (length > nic->nvramSize) {
        util_print("not enough space to program image\r\n");
        return RC_NO_SPACE;
    }
    if (length < 4) {
        util_print("Invalid boot code image\r\n");
        return RC_BAD_FILE_FORMAT;
    }
    int rc;
    if (util_isKirrow()) {
        rc = ProgramHwSelfBoot(image, length, checkIdentity, flags, fresh);
        if (rc != RC_SUCCESS)
            return rc;
    } else if (image[0] == SB_MAGIC_NVRAM) {
        util_print("Invalid nvram image file.\n");
        return 51;
    } else if (image[3] == SB_MAGIC_NVRAM) {
        rc = ProgramBootCodeForSwSelfBoot(image, length, checkIdentity, flags, fresh);
        if (rc != RC_SUCCESS)
            return rc;
    } else if (image[3] == SB_MAGIC_OTP) {
        /* Self-boot II images live in OTP. */
        if (nic->useNVRAM != 0) {
            util_print("Can't program SB-II boot code to NVRAM\n");
            return 105;
        }
        rc = ProgramBootCodeForSwSelfBootII(image, length, checkIdentity, flags, fresh);
        if (rc != RC_SUCCESS)
            return rc;
    } else {
        rc = CheckLegacyImage(image, length, checkIdentity);
        if (rc == RC_SUCCESS)
            rc = UpgradeBootCode(image, length, flags);
        if (rc != RC_SUCCESS)
            return rc;
        if (util_isUlmar_or_later())
            rc = ResetFastbootRegForNic(&nic->adapter);
    }
    if (rc == RC_SUCCESS)
        util_print("\r\nOK\r\n");
    else
        util_print("\r\nFailed\r\nPlease use the saved image to recover the original NVRAM "
                   "content!\r\n");
    return rc;
}

/* The classification decides the kind; an NVRAM image counts as boot code
 * alone only while no directory entry has a length. */
int IsBootCodeOnlyFile(const uint8_t* image, uint32_t length) {
    FilterDevices file(image, length, kBootCode);
    if (!file.isValid())
        return RC_INVALID_BOOTCODE_FILE;
    uint32_t type = file.bootCodeType();
    if (type == FilterDevices::kHwSelfBoot || type == FilterDevices::kSwSelfBoot)
        return RC_SUCCESS;
    if (type != FilterDevices::kOther)
        return RC_INVALID_BOOTCODE_FILE;
    /* an image of that kind holds its whole head up to the VPD */
    for (uint32_t i = 0; i < NVRAM_DIR_ENTRIES; i++) {
        const uint8_t* entry = image + NVRAM_DIR_OFFSET + i * NVRAM_DIR_ENTRY_SIZE;
        if (DirEntryPresent(NvramGetBe32(entry + 4))) {
            util_print("Incorrect NVRAM file format.\r\n");
            return RC_BAD_FILE_FORMAT;
        }
    }
    return RC_SUCCESS;
}
