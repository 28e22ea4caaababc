/*
 * selfbootUpgrade.cpp - the programming and upgrade of a software self-boot image;
 * leans on the image readers (selfboot), the file checks and Utility.
 */
#include <string.h>

#include "BootCode.h"
#include "FilterDevices.h"
#include "Qz7Module.h"
#include "Utility.h"
#include "selfboot.h"

/* ==== Software self-boot programming and upgrade ============================
 *
 * The file is a buffer of host-order words; it is changed in place
 * (merged fields, checksums, byte order) and written at NVRAM offset 0.
 * Without PRG_FLAG_FILE_CONFIG and PRG_FLAG_FILE_MAC an upgrade keeps the
 * controller's configuration and MAC address.
 */

namespace {

const char kNotNewerSb[] =
    "Supplied firmware has the same or older version. '-F' option is recommended.\r\n";

revision_t RevisionOf(uint32_t ext) {
    revision_t r;
    r.minor = (uint8_t)ext;
    r.majorBuild = (uint8_t)(ext >> 8);
    return r;
}

} // namespace

void sb_printVersion(const char* lead, revision_t r, const char* tail) {
    uint32_t major = r.majorBuild & 7, build = r.majorBuild >> 3;
    if (build == 0) {
        util_print("%sVersion %01d.%02d%s", lead, (int)major, (int)r.minor, tail);
        return;
    }
    char letter = build <= 26 ? (char)('a' + build - 1) : (char)('A' + build - 27);
    util_print("%sVersion %01d.%02d%c%s", lead, (int)major, (int)r.minor, letter, tail);
}

namespace {

/* Stores the checksum byte of the extension word so that the header and
 * the extension word sum to 0 by the verifier's rule. */
void BalanceHeader(selfboot_r6_t* s) {
    uint8_t sum = sb_chksum_all_rev(s);
    uint8_t byte = (uint8_t)((uint8_t)(s->ext >> 24) - sum);
    s->ext = (s->ext & 0x00FFFFFFu) | (uint32_t)byte << 24;
}

/* sb_saveImage answers the bytes written on success. */
bool SavedOk(int rc) {
    return rc != RC_NVRAM_UPDATE && rc != RC_CLOSE_EVENT && rc != SB_RC_BAD_FORMAT;
}

int SaveImage(selfboot_r6_t* s) {
    int rc = sb_saveImage(s);
    if (SavedOk(rc))
        return RC_SUCCESS;
    if (rc == RC_NVRAM_UPDATE)
        UtilUpdateFWFail();
    return rc;
}

/* The whole file, turned to NVRAM order, at offset 0. */
int WriteWholeFile(uint8_t* file, uint32_t length) {
    if (util_quitRequested())
        return RC_CLOSE_EVENT;
    uint32_t* words = reinterpret_cast<uint32_t*>(file);
    swap_buffer(words, length / 4);
    bool ok = util_nvmWrite(0, words, length / 4) == KV_OK;
    swap_buffer(words, length / 4);
    if (!ok) {
        UtilUpdateFWFail();
        return RC_NVRAM_UPDATE;
    }
    UtilUpdateFWPassed();
    return RC_SUCCESS;
}

/* Configuration words of a revision taken from src into dst. */
void TakeConfig(uint32_t* dst, const uint32_t* src, uint32_t revision) {
    dst[3] = (dst[3] & 0xFFFF0000u) | (src[3] & 0xFFFF);
    dst[4] = src[4];
    if (revision == 3 || revision == 4 || revision == 5 || revision == 7)
        dst[5] = src[5];
    if (revision == 6)
        for (int i = 5; i <= 13; i++)
            dst[i] = src[i];
}

/* Format 1 over a format-0 NVRAM image: the file keeps its own code and
 * takes the controller's identity words. Its checksum byte is the top
 * byte of the extension word that follows the file's header. */
int UpgradeOverFormat0(uint8_t* file, uint32_t length, uint32_t flags, selfboot_r6_t* n,
                       const selfboot_r6_t* f) {
    _NIC_INFO* nic = util_curNic();
    if (length > nic->nvramSize) {
        util_print("not enough space to program image");
        return RC_NO_SPACE;
    }
    sb_printVersion("to ", RevisionOf(f->ext), "\r\n");
    uint32_t* w = reinterpret_cast<uint32_t*>(file);
    if ((flags & PRG_FLAG_FILE_MAC) == 0) {
        int rc = util_RestoreMacAddr(w, MAC_KIND_SW_SELFBOOT, n);
        if (rc != RC_SUCCESS)
            return rc;
    }
    uint32_t hdr = sb_headerBytes(sb_revision(w[0]));
    if (hdr == 0 || hdr + 4 > length)
        return SB_RC_BAD_FORMAT;
    /* Only words of the file's own header take the controller's values:
     * on the shorter revisions W8 lies in the file's sections. */
    w[2] = n->header[2];
    if ((flags & PRG_FLAG_FILE_CONFIG) == 0) {
        w[3] = (w[3] & 0xFFFF0000u) | (n->header[3] & 0xFFFF);
        w[4] = n->header[4];
        if (hdr >= 9 * 4)
            w[8] = n->header[8];
    }
    selfboot_r6_t* check = static_cast<selfboot_r6_t*>(AllocWrapper(sizeof(selfboot_r6_t)));
    if (check == nullptr)
        return RC_NO_MEMORY;
    uint32_t end = 0;
    sb_loadimage2structure(file, length, check, &end);
    uint8_t sum = sb_chksum_all_rev(check);
    FreeWrapper(check);
    file[hdr + 3] = (uint8_t)(file[hdr + 3] - sum);
    return WriteWholeFile(file, length);
}

/* Revision-0 (format 1) NVRAM image: the patch area is replaced, keeping
 * the word the controller carries in its first patch block. */
int UpgradeRevision0(selfboot_r6_t* n, const selfboot_r6_t* f, uint32_t patchBytes) {
    const uint32_t kFlag6 = 0x40;
    uint32_t nf = sb_flags(n), ff = sb_flags(f);
    if ((nf & kFlag6) == 0) {
        if (ff & kFlag6)
            n->ext |= kFlag6 << 16;
        BalanceHeader(n);
        memcpy(n->patch, f->patch, patchBytes);
        return SaveImage(n);
    }
    uint32_t entries = (n->patch[0] >> 13) & 0x1F;
    uint32_t dataAt = 1 + ((entries + 1) >> 1);
    uint32_t kept = n->patch[dataAt + 1];
    if ((ff & (SB_FLAG_ICP | SB_FLAG_SCP)) == 0)
        return RC_SUCCESS;
    memcpy(n->patch, f->patch, patchBytes);
    entries = (n->patch[0] >> 13) & 0x1F;
    dataAt = 1 + ((entries + 1) >> 1);
    if (ff & kFlag6) {
        n->patch[dataAt + 1] = kept;
    } else {
        uint32_t block = n->patch[0];
        n->patch[0] = (block & ~0x1FFCu) | (((block & 0x1FFC) + 8) & 0x1FFC);
        uint32_t e0 = n->patch[1] >> 16;
        e0 = (e0 & ~0x7FCu) | (((e0 & 0x7FC) + 8) & 0x7FC);
        n->patch[1] = (n->patch[1] & 0xFFFF) | e0 << 16;
        n->patch[dataAt] = 0xF7F00004u;
        n->patch[dataAt + 1] = kept;
    }
    uint8_t* bytes = reinterpret_cast<uint8_t*>(n->patch);
    uint32_t blockBytes = sb_blockBytes(n->patch[0]);
    if (blockBytes > sizeof(n->patch))
        blockBytes = sizeof(n->patch);
    /* the checksum byte is the top byte of the block word */
    bytes[3] = (uint8_t)(bytes[3] - sb_chksum(bytes, blockBytes));
    BalanceHeader(n);
    return SaveImage(n);
}

int UpgradeLoaded(uint8_t* file, uint32_t length, uint32_t flags, selfboot_r6_t* n,
                  selfboot_r6_t* f) {
    uint32_t patchBytes = (uint32_t)sb_patchSize(f);
    if (sb_format(n->header[0]) == 0)
        return UpgradeOverFormat0(file, length, flags, n, f);
    sb_printVersion("", RevisionOf(n->ext), " to ");
    sb_printVersion("", RevisionOf(f->ext), "\r\n");
    uint32_t nrev = sb_revision(n->header[0]);
    if (flags & PRG_FLAG_FILE_MAC) {
        int rc = util_RestoreMacAddr(n->header, MAC_KIND_SW_SELFBOOT, f);
        if (rc != RC_SUCCESS)
            return rc;
    }
    if (flags & PRG_FLAG_FILE_CONFIG)
        TakeConfig(n->header, f->header, nrev);
    revision_t nr = RevisionOf(n->ext), fr = RevisionOf(f->ext);
    if (FilterDevices::isSelfBootDowngrade(nr, fr)) {
        int rc = sb_versionRule(flags);
        if (rc != RC_SUCCESS)
            return rc;
    }
    n->ext = (n->ext & 0xFFFF0000u) | (f->ext & 0xFFFF);
    uint32_t keep = (SB_FLAG_ICP | SB_FLAG_SCP) << 16;
    n->ext = (n->ext & ~keep) | (f->ext & keep);
    if (nrev == 0)
        return UpgradeRevision0(n, f, patchBytes);
    if (sb_revision(f->header[0]) >= 2)
        n->header[4] = f->header[4];
    BalanceHeader(n);
    memcpy(n->patch, f->patch, patchBytes);
    return SaveImage(n);
}

} // namespace

int sb_versionRule(uint32_t flags) {
    if (flags & PRG_FLAG_FORCE)
        return RC_SUCCESS;
    if (util_cmdLineMode()) {
        util_print(kNotNewerSb);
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

int UpgradeSwSelfBoot(uint8_t* file, uint32_t length, uint32_t flags) {
    if (length < 4 || sb_format(reinterpret_cast<uint32_t*>(file)[0]) == 0) {
        util_print("upgrade command does not support Format 0 Selfboot image upgrade.\r\n");
        return 59;
    }
    SbNvramKind held = SB_KIND_LEGACY;
    int read = sb_nvramKind(&held);
    if (read != RC_SUCCESS)
        return read;
    if (held != SB_KIND_SW) {
        util_print("Cannot upgrade firmware from non-selfboot format to selfboot format.\r\n");
        return 58;
    }
    selfboot_r6_t* n = static_cast<selfboot_r6_t*>(AllocWrapper(sizeof(selfboot_r6_t)));
    selfboot_r6_t* f = static_cast<selfboot_r6_t*>(AllocWrapper(sizeof(selfboot_r6_t)));
    int rc = RC_NO_MEMORY;
    if (n != nullptr && f != nullptr) {
        rc = sb_loadImage(n, 3);
        if (rc == RC_SUCCESS) {
            uint32_t end = 0;
            sb_loadimage2structure(file, length, f, &end);
            rc = UpgradeLoaded(file, length, flags, n, f);
        }
    }
    FreeWrapper(n);
    FreeWrapper(f);
    return rc;
}

int ProgramBootCodeForSwSelfBoot(uint8_t* file, uint32_t length, int checkIdentity, uint32_t flags,
                                 int fresh) {
    if (length < 4 || file[3] != SB_MAGIC_NVRAM)
        return 51;
    selfboot_r6_t* f = static_cast<selfboot_r6_t*>(AllocWrapper(sizeof(selfboot_r6_t)));
    if (f == nullptr)
        return RC_NO_MEMORY;
    uint32_t end = 0;
    sb_loadimage2structure(file, length, f, &end);
    int rc = RC_SUCCESS;
    if (!sb_isSelfbootCapable()) {
        util_print("Target is not Self Boot capable.\r\n");
        rc = 57;
    } else if (util_curNic()->useNVRAM == 0) {
        util_print("Can't program SB-I boot code to OTP\n");
        rc = 105;
    } else if ((rc = sb_verifyContent_buff(f, 1, 0)) != RC_SUCCESS) {
        util_print("Error detected in NVRAM image content\r\n");
    } else if (checkIdentity && util_validateFileDeviceId(nullptr, 0, f, nullptr) != 0) {
        util_print("Device information from image file does not match NIC!\r\n");
        rc = RC_DEVICE_MISMATCH;
    } else if (checkIdentity && sb_verifyContent_ChRev(f, 0) != RC_SUCCESS) {
        util_print("Chip Rev in NVRAM image error.\r\n");
        rc = SB_RC_BAD_CHIP_REV;
    }
    FreeWrapper(f);
    if (rc != RC_SUCCESS)
        return rc;
    if (!fresh)
        return UpgradeSwSelfBoot(file, length, flags);
    if (util_isLegacyBootCode() != 0) {
        util_print("Cannot program firmware from this image file to NVRAM with Legacy "
                   "bootcode.\r\n");
        return SB_RC_BAD_FORMAT;
    }
    if ((flags & PRG_FLAG_FILE_MAC) == 0) {
        rc = util_RestoreMacAddr(file, MAC_KIND_SW_SELFBOOT, nullptr);
        if (rc != RC_SUCCESS)
            return rc;
    }
    return WriteWholeFile(file, length);
}
