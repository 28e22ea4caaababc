/*
 * EECfgIscsi.cpp - the container of tagged sub-images that carries the
 * iSCSI boot code and the stand-alone configuration utility, and their
 * programming.
 *
 * A sub-image is a 20-byte header (magic, format version, tag, a word we
 * do not interpret, data length) and its data; the next one follows at
 * once. Each sub-image is stored padded to whole words (the pad bytes are
 * the file's own) with the CRC of the padded bytes behind it. A header or
 * data that runs past the end of the file is refused before anything is
 * written; padding and CRC use only the loader's spare bytes.
 */
#include <stdio.h>
#include <string.h>

#include "AntiRollback.h"
#include "BootAgents.h"
#include "BootCode.h"
#include "ChipPredicates.h"
#include "Directory.h"
#include "FilterDevices.h"
#include "NvramLayout.h"
#include "Qz7Module.h"
#include "Utility.h"

namespace {

const uint32_t kSubMagic = 0x669955AA;
const uint32_t kSubHeader = 20;
const uint32_t kPcuTagMask = 0xFFFFFF00;
const uint32_t kPcuTag = 0x75637000;
const char kNoVersion[] = "Failed to get version information!\r\n";

struct SubImage {
    uint32_t at = 0; /* header offset */
    uint32_t magic = 0, version = 0, tag = 0, length = 0;
    uint32_t data() const { return at + kSubHeader; }
};

/* The header at `at`; false when it is cut by the end of the file. */
bool ReadSub(const uint8_t* image, uint32_t length, uint32_t at, SubImage* s) {
    if (at > length || length - at < kSubHeader)
        return false;
    s->at = at;
    s->magic = NvramGetLe32(image + at);
    s->version = NvramGetLe32(image + at + 4);
    s->tag = NvramGetLe32(image + at + 8);
    s->length = NvramGetLe32(image + at + 16);
    return true;
}

bool SubSound(const SubImage& s) {
    return s.magic == kSubMagic && s.version >= 2;
}

/* Data of the sub-image inside the file. */
bool DataInside(const SubImage& s, uint32_t length) {
    return s.data() <= length && s.length <= length - s.data();
}

/* Offset of the sub-image after s (may lie past the file). */
uint64_t NextSub(const SubImage& s) {
    return uint64_t(s.data()) + s.length;
}

uint32_t Pad4(uint32_t n) {
    return (n + 3) & ~3u;
}

} // namespace

/* ==== configuration utility ================================================ */

namespace {

int CheckPcuMinimum(FilterDevices& record) {
    if (createAntiRollbackDir() != RC_SUCCESS) {
        util_print("Failed to create Anti-Rollback directory!\r\n");
        return RC_NVRAM_UPDATE;
    }
    bool downgrade = false;
    if (!record.isPCUDowngrade(&downgrade)) {
        util_print(kNoVersion);
        return RC_NO_VERSION_INFO;
    }
    uint32_t minimum[4] = {0, 0, 0, 0};
    if (get_min_version_for_component(ARB_PCU, minimum, 4) != RC_SUCCESS) {
        util_print("Failed to get minimum version for PCU component!\r\n");
        return RC_NVRAM_READ;
    }
    FwVersion3 file, min{minimum[0], minimum[1], minimum[2]};
    if (record.getPCUVersion(&file.major, &file.minor, &file.build) && FwVersionNewer(min, file)) {
        util_print("PCU firmware version %d.%d.%d does not meet minimum requirement %d.%d.%d\n",
                   file.major, file.minor, file.build, min.major, min.minor, min.build);
        return RC_WRONG_VERSION;
    }
    return RC_SUCCESS;
}

} // namespace

int program_pcu_code(uint8_t* image, uint32_t length) {
    for (uint64_t at = 0; at < length;) {
        SubImage s;
        if (!ReadSub(image, length, uint32_t(at), &s) || !SubSound(s)) {
            util_print("Invalid PCU Image!");
            return RC_PCU_BAD_IMAGE;
        }
        if ((s.tag & kPcuTagMask) != kPcuTag) {
            at = NextSub(s);
            continue;
        }
        if (!DataInside(s, length)) {
            util_print("Error: PCU image byte count out of bounds.\n");
            return RC_PCU_BAD_IMAGE;
        }
        /* padded data and CRC: the pad bytes are the file's (or the
         * loader's zero bytes), the CRC lands in the spare bytes */
        uint8_t* data = image + s.data();
        uint32_t padded = Pad4(s.length);
        NvramPutLe32(data + padded, ~Q5ComputeCrc32(data, padded, 0xFFFFFFFFu));
        util_print("Will program PCU firmware v%d.%d.%d into NVRAM\n", length > 36 ? image[36] : 0,
                   length > 37 ? image[37] : 0, length > 38 ? image[38] : 0);
        return FwQz7DirWrite(CODE_IMAGE_PCU, data, padded + 4, 0, 0, 0, 1);
    }
    return RC_SUCCESS;
}

int fwqz7_program_pcu_code(uint8_t* image, uint32_t length, uint32_t flags) {
    _KV_FW_MEDIA_CODE_OFFSET_REGION entry;
    int index = 0;
    int rc = FwQz7DirFindEx(CODE_IMAGE_PCU, &entry, &index);
    bool add = (flags & PRG_FLAG_ADD) != 0;
    if (rc == RC_DIR_NOT_FOUND) {
        if (add)
            return program_pcu_code(image, length);
        util_print("PCU firmware is not existing, please use 'prg' command\nto add the PCU "
                   "firmware.\n");
        return RC_DIR_NOT_FOUND;
    }
    if (rc != RC_SUCCESS)
        return rc;
    if (add) {
        util_print("PCU firmware is existing, please use 'upgrade' command\nto upgrade the PCU "
                   "firmware.\n");
        return RC_PCU_EXISTING;
    }
    FilterDevices record(image, length, kPcu);
    if (util_isDrevan() || util_isOmbr()) {
        rc = CheckPcuMinimum(record);
        if (rc != RC_SUCCESS)
            return rc;
    }
    if (!(flags & PRG_FLAG_FORCE)) {
        bool downgrade = false;
        if (!record.isPCUDowngrade(&downgrade)) {
            util_print(kNoVersion);
            return RC_NO_VERSION_INFO;
        }
        if (downgrade) {
            rc = sb_versionRule(flags);
            if (rc != RC_SUCCESS)
                return rc;
        }
    }
    return program_pcu_code(image, length);
}
