/*
 * selfboot.cpp - the software self-boot image of the self-boot families:
 * recognition, loading and saving, sizes, file parsing and checksums, and
 * the byte-order helpers over buffers of NVRAM words.
 */
#include <stdlib.h>
#include <string.h>

#include <initializer_list>

#include "ChipPredicates.h"
#include "HostGlobals.h"
#include "Qz7Module.h"
#include "Utility.h"
#include "selfboot.h"

/* ---- byte order ----------------------------------------------------------- */

void swap_buffer(uint32_t* words, uint32_t count) {
    for (uint32_t i = 0; i < count; i++)
        words[i] = __builtin_bswap32(words[i]);
}

void AllEndianSwapBuffer(uint32_t* words, uint32_t count) {
    for (uint32_t i = 0; i < count; i++)
        words[i] = SwapByteU32(words[i]);
}

/* The host's own order is what the callers want here: nothing to do. */
void BigEndianSwapBuffer(uint32_t*, uint32_t) {}

void DoEndianSwap(uint32_t* words, uint32_t count, int kind) {
    switch (kind) {
    case 0:
        break;
    case 1:
        swap_buffer(words, count);
        break;
    case 2:
        BigEndianSwapBuffer(words, count);
        break;
    default:
        AllEndianSwapBuffer(words, count);
        break;
    }
}

/* ---- layout --------------------------------------------------------------- */

uint32_t sb_headerBytes(uint32_t revision) {
    switch (revision) {
    case 0:
        return 16;
    case 2:
        return 20;
    case 3:
        return 24;
    case 4:
        return 28;
    case 5:
        return 32;
    case 6:
        return 76;
    case 7:
        return 40;
    default:
        return 0;
    }
}

uint32_t sb_blockBytes(uint32_t blockWord) {
    uint32_t entries = (blockWord >> 13) & 0x1F;
    return 4 + 4 * (((entries + 1) >> 1) % 16) + (blockWord & 0x1FFC);
}

/* Words of the variable section from its first word (at most 64). */
static uint32_t VarWords(uint32_t first) {
    return ((first >> 2) & 0x3F) + 1;
}

uint32_t sb_getVersion(revision_t rev) {
    return (uint32_t)(rev.majorBuild & 7) << 16 | (uint32_t)rev.minor << 8 | (rev.majorBuild >> 3);
}

/* ---- NVRAM access --------------------------------------------------------- */

int sb_isSelfbootCapable() {
    return util_isYsolt() || util_isHalvane() || util_isHalvaneC0() || util_isWendrel() ||
           util_isDrevan() || util_isOmbr() || util_isTessan();
}

int sb_isSelfbootImage(sb_base first) {
    uint32_t m = sb_magic(first);
    return m == SB_MAGIC_NVRAM || m == SB_MAGIC_OTP;
}

int sb_loadNvram(uint32_t* dest, uint32_t words, const uint32_t* image) {
    if (!sb_isSelfbootCapable())
        return RC_NIC_NOT_SUPPORTED;
    if (image != nullptr) {
        memcpy(dest, image, words * 4);
        return RC_SUCCESS;
    }
    if (util_nvmRead(0, dest, words) != KV_OK) {
        util_print("Failed to read NVRAM!\r\n");
        return RC_NVRAM_READ;
    }
    swap_buffer(dest, words);
    return RC_SUCCESS;
}

int sb_nvramIsSelfboot() {
    if (!sb_isSelfbootCapable())
        return 0;
    uint32_t w0 = 0;
    return sb_loadNvram(&w0, 1, nullptr) == RC_SUCCESS && sb_isSelfbootImage(w0);
}

int sb_nvramKind(SbNvramKind* kind) {
    *kind = SB_KIND_LEGACY;
    if (hw_sb_isSelfbootCapable()) {
        hw_sb_base header = {};
        int rc = hw_sb_loadNvram(header.w, 1);
        if (rc != RC_SUCCESS)
            return rc;
        if (hw_sb_isSelfbootImage(&header)) {
            *kind = SB_KIND_HW;
            return RC_SUCCESS;
        }
    }
    if (sb_isSelfbootCapable()) {
        uint32_t w0 = 0;
        int rc = sb_loadNvram(&w0, 1, nullptr);
        if (rc != RC_SUCCESS)
            return rc;
        if (sb_isSelfbootImage(w0))
            *kind = SB_KIND_SW;
    }
    return RC_SUCCESS;
}

int sb_load(uint32_t* offset, uint32_t* dest, uint32_t words, const uint32_t* image) {
    if (image != nullptr) {
        memcpy(dest, reinterpret_cast<const uint8_t*>(image) + *offset, words * 4);
    } else {
        if (util_nvmRead(*offset, dest, words) != KV_OK)
            return RC_NVRAM_UPDATE;
        swap_buffer(dest, words);
    }
    *offset += 4 * words;
    return RC_SUCCESS;
}

int sb_save(uint32_t* offset, uint32_t* words, uint32_t count) {
    swap_buffer(words, count);
    uint32_t st = util_nvmWrite(*offset, words, count);
    swap_buffer(words, count);
    if (st != KV_OK) {
        util_debug("sb_save: write at 0x%X failed (%u)\n", *offset, st);
        return RC_NVRAM_UPDATE;
    }
    UtilUpdateFWPassed();
    *offset += 4 * count;
    return RC_SUCCESS;
}

/* ---- sizes ---------------------------------------------------------------- */

uint32_t sb_patchOffset(const selfboot_r6_t* s) {
    uint32_t f = sb_flags(s);
    uint32_t off = sb_headerBytes(sb_revision(s->header[0])) + 4;
    if (f & SB_FLAG_SEC0)
        off += 4;
    if (f & SB_FLAG_SEC1)
        off += 16;
    if (f & SB_FLAG_SEC2)
        off += 52;
    if (f & SB_FLAG_SEC3)
        off += 76;
    if (f & SB_FLAG_VAR)
        off += 4 * VarWords(s->var[0]);
    return off;
}

uint8_t* sb_patchOffsetPtr(selfboot_r6_t* s, uint32_t* offset) {
    *offset = sb_patchOffset(s);
    return reinterpret_cast<uint8_t*>(s) + *offset;
}

/* Bytes of the patch blocks held in a patch area of areaBytes bytes. */
static uint32_t PatchBlocksBytes(uint32_t flags, const uint8_t* area, uint32_t areaBytes) {
    if (!(flags & (SB_FLAG_ICP | SB_FLAG_SCP)) || areaBytes < 4)
        return 0;
    uint32_t w = 0;
    memcpy(&w, area, 4);
    uint32_t total = sb_blockBytes(w);
    if ((flags & SB_FLAG_ICP) && (flags & SB_FLAG_SCP) && total + 4 <= areaBytes) {
        memcpy(&w, area + total, 4);
        total += sb_blockBytes(w);
    }
    return total;
}

int sb_patchSize(const selfboot_r6_t* s) {
    uint32_t n =
        PatchBlocksBytes(sb_flags(s), reinterpret_cast<const uint8_t*>(s->patch), sizeof(s->patch));
    return static_cast<int>(n > SB_MAX_PATCH_BYTES ? SB_MAX_PATCH_BYTES : n);
}

uint32_t sb_NVRAM_data_size() {
    uint32_t w = 0;
    if (sb_loadNvram(&w, 1, nullptr) != RC_SUCCESS)
        return 0;
    if (!sb_isSelfbootImage(w)) {
        util_print("Error : Invalid selfboot image in NVRAM.\n");
        return 0;
    }
    uint32_t size = sb_headerBytes(sb_revision(w));
    if (size == 0) {
        util_print("Error : Invalid revision in NVRAM.\n");
        return 0;
    }
    if (sb_format(w) == 1) {
        uint32_t ext = 0;
        if (sb_load(&size, &ext, 1, nullptr) != RC_SUCCESS)
            return 0;
        uint32_t f = (ext >> 16) & 0xFF;
        size += (f & SB_FLAG_SEC0 ? 4 : 0) + (f & SB_FLAG_SEC1 ? 16 : 0) +
                (f & SB_FLAG_SEC2 ? 52 : 0) + (f & SB_FLAG_SEC3 ? 76 : 0);
        if (f & SB_FLAG_VAR) {
            uint32_t at = size;
            uint32_t first = 0;
            if (sb_load(&at, &first, 1, nullptr) != RC_SUCCESS)
                return 0;
            size += 4 * VarWords(first);
        }
        for (uint32_t flag : {SB_FLAG_ICP, SB_FLAG_SCP}) {
            if (!(f & flag))
                continue;
            uint32_t at = size;
            uint32_t block = 0;
            if (size > SB_MAX_NVRAM_IMAGE || sb_load(&at, &block, 1, nullptr) != RC_SUCCESS)
                return 0;
            size += sb_blockBytes(block);
        }
    }
    if (size > SB_MAX_NVRAM_IMAGE) {
        util_print("Error : Image in NVRAM corrupted dueto over size(%d).\n",
                   static_cast<int>(size));
        return 0;
    }
    return size;
}

/* ---- load and save -------------------------------------------------------- */

static void PrintUnsupportedRev(uint32_t rev) {
    util_print("Error : Rev %d is not supported.\n", static_cast<int>(rev));
}

/* Reads the present sections in flag order 0, 1, 2, 3 and the variable
 * section, from *offset on. */
static int LoadSections(selfboot_r6_t* s, uint32_t* offset) {
    uint32_t f = sb_flags(s);
    struct {
        uint32_t flag;
        uint32_t* dest;
        uint32_t words;
    } secs[] = {{SB_FLAG_SEC0, s->sec0, 1},
                {SB_FLAG_SEC1, s->sec1, 4},
                {SB_FLAG_SEC2, s->sec2, 13},
                {SB_FLAG_SEC3, s->sec3, 19}};
    for (auto& sec : secs)
        if ((f & sec.flag) && sb_load(offset, sec.dest, sec.words, nullptr) != RC_SUCCESS)
            return RC_NVRAM_UPDATE;
    if (f & SB_FLAG_VAR) {
        uint32_t at = *offset;
        if (sb_load(&at, s->var, 1, nullptr) != RC_SUCCESS ||
            sb_load(offset, s->var, VarWords(s->var[0]), nullptr) != RC_SUCCESS)
            return RC_NVRAM_UPDATE;
    }
    return RC_SUCCESS;
}

int sb_loadImage(selfboot_r6_t* s, int mode) {
    memset(s, 0, sizeof(*s));
    int rc = sb_loadNvram(s->header, 1, nullptr);
    if (rc != RC_SUCCESS)
        return rc;
    if (!sb_isSelfbootImage(s->header[0]))
        return SB_RC_BAD_MAGIC;
    uint32_t rev = sb_revision(s->header[0]);
    uint32_t hdr = sb_headerBytes(rev);
    if (hdr == 0) {
        PrintUnsupportedRev(rev);
        return SB_RC_BAD_FORMAT;
    }
    uint32_t offset = 0;
    if (sb_load(&offset, s->header, hdr / 4, nullptr) != RC_SUCCESS)
        return RC_NVRAM_UPDATE;
    if (sb_format(s->header[0]) != 1 || mode < 2) {
        s->ext = 0;
        return RC_SUCCESS;
    }
    if (sb_load(&offset, &s->ext, 1, nullptr) != RC_SUCCESS ||
        LoadSections(s, &offset) != RC_SUCCESS)
        return RC_NVRAM_UPDATE;
    if (mode == 3) {
        uint32_t size = sb_NVRAM_data_size();
        if (offset < size) {
            uint32_t words = (size - offset) / 4;
            if (words > 2048)
                words = 2048;
            if (sb_load(&offset, s->patch, words, nullptr) != RC_SUCCESS)
                return RC_NVRAM_UPDATE;
        }
    }
    return RC_SUCCESS;
}

int sb_saveImage(selfboot_r6_t* s) {
    uint32_t f = sb_flags(s);
    s->header[0] = (s->header[0] & ~0x00E00000u) | (f != 0 ? 0x00200000u : 0);
    uint32_t rev = sb_revision(s->header[0]);
    uint32_t hdr = sb_headerBytes(rev);
    if (hdr == 0) {
        PrintUnsupportedRev(rev);
        return SB_RC_BAD_FORMAT;
    }
    if (util_quitRequested())
        return RC_CLOSE_EVENT;
    uint32_t offset = 0;
    if (sb_save(&offset, s->header, hdr / 4) != RC_SUCCESS)
        return RC_NVRAM_UPDATE;
    if (f == 0)
        return static_cast<int>(offset);
    struct {
        uint32_t flag;
        uint32_t* src;
        uint32_t words;
    } parts[] = {
        {0xFFFFFFFFu, &s->ext, 1},
        {SB_FLAG_SEC0, s->sec0, 1},
        {SB_FLAG_SEC1, s->sec1, 4},
        {SB_FLAG_SEC2, s->sec2, 13},
        {SB_FLAG_SEC3, s->sec3, 19},
        {SB_FLAG_VAR, s->var, VarWords(s->var[0])},
        {SB_FLAG_ICP | SB_FLAG_SCP, s->patch, (static_cast<uint32_t>(sb_patchSize(s)) + 3) / 4}};
    for (auto& p : parts)
        if ((f & p.flag) && p.words != 0 && sb_save(&offset, p.src, p.words) != RC_SUCCESS)
            return RC_NVRAM_UPDATE;
    return static_cast<int>(offset);
}

/* ---- image files ---------------------------------------------------------- */

/* Copies words from file at *pos into dest when the file holds them. */
static bool Take(const uint8_t* file, uint32_t length, uint32_t* pos, void* dest, uint32_t bytes) {
    if (*pos > length || bytes > length - *pos)
        return false;
    memcpy(dest, file + *pos, bytes);
    *pos += bytes;
    return true;
}

static int ShortImage() {
    util_print("Error : Selfboot image is shorter than its header says.\n");
    return 1;
}

int sb_loadimage2structure(const uint8_t* file, uint32_t length, selfboot_r6_t* s,
                           uint32_t* endOffset) {
    memset(s, 0, sizeof(*s));
    uint32_t w0 = 0;
    uint32_t pos = 0;
    if (file == nullptr || !Take(file, length, &pos, &w0, 4))
        return ShortImage();
    uint32_t rev = sb_revision(w0);
    uint32_t hdr = sb_headerBytes(rev);
    if (hdr == 0) {
        PrintUnsupportedRev(rev);
        return 1;
    }
    pos = 0;
    if (!Take(file, length, &pos, s->header, hdr))
        return ShortImage();
    if (sb_format(w0) != 1)
        return 0;
    if (!Take(file, length, &pos, &s->ext, 4))
        return ShortImage();
    uint32_t f = sb_flags(s);
    struct {
        uint32_t flag;
        uint32_t* dest;
        uint32_t bytes;
    } secs[] = {{SB_FLAG_SEC0, s->sec0, 4},
                {SB_FLAG_SEC1, s->sec1, 16},
                {SB_FLAG_SEC2, s->sec2, 52},
                {SB_FLAG_SEC3, s->sec3, 76}};
    for (auto& sec : secs)
        if ((f & sec.flag) && !Take(file, length, &pos, sec.dest, sec.bytes))
            return ShortImage();
    if (f & SB_FLAG_VAR) {
        uint32_t at = pos;
        if (!Take(file, length, &at, s->var, 4) ||
            !Take(file, length, &pos, s->var, 4 * VarWords(s->var[0])))
            return ShortImage();
    }
    if (!(f & (SB_FLAG_ICP | SB_FLAG_SCP))) {
        util_print("Error : Missing patch in Format1 image\n");
        return 1;
    }
    uint32_t patchOff = sb_patchOffset(s);
    uint32_t total = PatchBlocksBytes(f, file + patchOff, length - patchOff);
    if (total > SB_MAX_PATCH_BYTES)
        total = SB_MAX_PATCH_BYTES;
    pos = patchOff;
    if (total < 4 || !Take(file, length, &pos, s->patch, total))
        return ShortImage();
    if (endOffset != nullptr)
        *endOffset = patchOff + total;
    return 0;
}

/* ---- checksums and checks ------------------------------------------------- */

uint8_t sb_chksum(const uint8_t* bytes, uint32_t length) {
    uint8_t sum = 0;
    for (uint32_t i = 0; i < length; i++)
        sum = static_cast<uint8_t>(sum + bytes[i]);
    return sum;
}

uint8_t sb_chksum_all_rev(const selfboot_r6_t* s) {
    uint32_t rev = sb_revision(s->header[0]);
    uint32_t hdr = sb_headerBytes(rev);
    if (hdr == 0)
        hdr = 16;
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(s->header);
    uint8_t sum = sb_chksum(bytes, hdr);
    /* word 4 is left out on revision 2 of these boards */
    if (rev == 2 && util_isAx() && util_isWQ_H6_38_Only())
        sum = static_cast<uint8_t>(sum - sb_chksum(bytes + 16, 4));
    return static_cast<uint8_t>(sum + sb_chksum(reinterpret_cast<const uint8_t*>(&s->ext), 4));
}

int sb_verifyContent_buff(const selfboot_r6_t* s, int showInvalid, int) {
    int rc = RC_SUCCESS;
    uint32_t w0 = s->header[0];
    if (!sb_isSelfbootImage(w0)) {
        rc = SB_RC_BAD_MAGIC;
    } else if (sb_format(w0) != 0) {
        uint8_t sum = sb_chksum_all_rev(s);
        if (sum != 0) {
            util_print("CRC error in config block (chksum=%x)\n", sum);
            rc = RC_IMAGE_FILE_CHECKSUM;
        } else if (sb_flags(s) & (SB_FLAG_ICP | SB_FLAG_SCP)) {
            uint32_t block = sb_blockBytes(s->patch[0]);
            if (block > sizeof(s->patch))
                block = sizeof(s->patch);
            if (sb_chksum(reinterpret_cast<const uint8_t*>(s->patch), block) != 0) {
                util_print("CRC error in patch block\n");
                rc = RC_IMAGE_FILE_CHECKSUM;
            }
        }
    }
    if (util_debugDetail()) {
        if (rc == RC_SUCCESS)
            util_print("passed\r\n");
        else if (showInvalid)
            util_print("Invalid\r\n");
    }
    return rc;
}

int sb_verifyContent_ChRev(const selfboot_r6_t* s, int) {
    if (sb_format(s->header[0]) == 0)
        return RC_SUCCESS;
    if (!(sb_flags(s) & (SB_FLAG_ICP | SB_FLAG_SCP)))
        return SB_RC_BAD_CHIP_REV;
    _NIC_INFO* nic = util_curNic();
    uint32_t rev = nic != nullptr ? nic->adapter.chipRevision : 0;
    if ((rev & 0xFF) <= 2 && ((rev >> 8) & 0xF) == 0) {
        uint32_t patchRev = (s->patch[0] >> 18) & 0x3F;
        if (patchRev > 2)
            return SB_RC_BAD_CHIP_REV;
    }
    return RC_SUCCESS;
}

int sb_verifyEepromContent(int showInvalid) {
    selfboot_r6_t* s = static_cast<selfboot_r6_t*>(AllocWrapper(sizeof(selfboot_r6_t)));
    if (s == nullptr)
        return RC_NO_MEMORY;
    int rc = sb_loadImage(s, 3);
    if (rc == RC_SUCCESS)
        rc = sb_verifyContent_buff(s, showInvalid, 0);
    FreeWrapper(s);
    return rc;
}

/* ==== Software self-boot programming and upgrade ============================
 *
 * The file is a buffer of host-order words; it is changed in place
 * (merged fields, checksums, byte order) and written at NVRAM offset 0.
 * Without PRG_FLAG_FILE_CONFIG and PRG_FLAG_FILE_MAC an upgrade keeps the
 * controller's configuration and MAC address.
 */

#include "BootCode.h"
#include "FilterDevices.h"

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

/* ==== end of software self-boot programming ================================ */

/* ==== configuration of the software self-boot image =========================
 * "cfg" and "-w" read the header, its extension word and one word more,
 * change the MAC address or the Wake-on-LAN bit, rebalance the header
 * checksum (format 1) and write the same words back. On revision 6 the
 * controller's PCI function 1-3 has words of its own.
 */

#include "NvmCfg.h"

namespace {

const uint32_t kSbShowWords = 21;

/* Words read and written for a revision: header, extension word, one more;
 * a revision outside 2-7 counts as revision 0. */
uint32_t SbCfgWords(uint32_t revision) {
    uint32_t header = revision >= 2 && revision <= 7 ? sb_headerBytes(revision) : 16;
    return header / 4 + 2;
}

/* The controller's PCI function on the chips whose image has per-function
 * words, else 0. */
uint32_t SbFunction() {
    _NIC_INFO* nic = util_curNic();
    if (nic == nullptr || !(util_isWendrel() || util_isDrevan() || util_isOmbr()))
        return 0;
    return nic->family.portIndex;
}

bool SbOwnWords(uint32_t revision, uint32_t function) {
    return revision == 6 && function >= 1 && function <= 3;
}

uint32_t SbWolWord(uint32_t revision, uint32_t function) {
    return SbOwnWords(revision, function) ? 7 + function : 3;
}

/* Loads the configuration words of the image: 0 with *count and *revision. */
int SbLoadCfg(uint32_t* words, uint32_t* count, uint32_t* revision) {
    int rc = sb_loadNvram(words, 5, nullptr);
    if (rc != RC_SUCCESS)
        return rc;
    *revision = sb_revision(words[0]);
    *count = SbCfgWords(*revision);
    return sb_loadNvram(words, *count, nullptr);
}

/* Format 1 keeps the bytes of the header and extension word summing to 0. */
void SbRebalance(uint32_t* words, uint32_t revision) {
    if (sb_format(words[0]) == 0)
        return;
    uint32_t ext = SbCfgWords(revision) - 2;
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(words);
    uint8_t sum = sb_chksum(bytes, 4 * (ext + 1));
    if (revision == 2 && util_isAx() && util_isWQ_H6_38_Only())
        sum = static_cast<uint8_t>(sum - sb_chksum(bytes + 16, 4));
    uint32_t checksum = static_cast<uint8_t>((words[ext] >> 24) - sum);
    words[ext] = (words[ext] & 0x00FFFFFFu) | checksum << 24;
}

/* A refused write may have left part of the header: the controller is
 * marked failed, with the advice to restore it. */
int SbSaveCfg(uint32_t* words, uint32_t count, uint32_t revision) {
    SbRebalance(words, revision);
    uint32_t offset = 0;
    if (sb_save(&offset, words, count) == RC_SUCCESS)
        return RC_SUCCESS;
    UtilUpdateFWFail();
    return RC_NVRAM_UPDATE;
}

} // namespace

int sb_setWol(uint32_t value) {
    uint32_t w[kSbShowWords] = {};
    uint32_t count = 0, revision = 0;
    int rc = SbLoadCfg(w, &count, &revision);
    if (rc != RC_SUCCESS)
        return rc;
    uint32_t at = SbWolWord(revision, SbFunction());
    w[at] = (w[at] & ~1u) | (value & 1u);
    return SbSaveCfg(w, count, revision);
}

int sb_nvmcfg(const NvmCfgRequest* request, int* changed) {
    *changed = 0;
    uint32_t option = request->option & 0xFFFF;
    uint32_t w[kSbShowWords] = {};
    int rc = RC_SUCCESS;
    if (option == NVMCFG_WOL) {
        rc = sb_setWol(request->value);
        *changed = rc == RC_SUCCESS;
        return rc;
    }
    if (option == NVMCFG_SHOW) {
        if ((rc = sb_loadNvram(w, kSbShowWords, nullptr)) != RC_SUCCESS)
            return rc;
        util_print("obr/pxe: not supported for the device.\n");
        util_print("asf/smq: not supported for the device.\n");
        util_print("aspm: not supported for the device.\n");
        util_print("wol: %d\r\n", (int)(w[SbWolWord(sb_revision(w[0]), SbFunction())] & 1));
        return RC_SUCCESS;
    }
    if (option != NVMCFG_MAC) {
        util_print("Feature not supported.\n");
        return RC_NOT_SUPPORTED;
    }
    uint32_t count = 0, revision = 0;
    if ((rc = SbLoadCfg(w, &count, &revision)) != RC_SUCCESS)
        return rc;
    const uint8_t* m = request->mac;
    uint32_t high = (uint32_t)m[0] << 8 | m[1];
    uint32_t low = (uint32_t)m[2] << 24 | (uint32_t)m[3] << 16 | (uint32_t)m[4] << 8 | m[5];
    uint32_t f = SbFunction();
    if (SbOwnWords(revision, f)) {
        w[7 + f] = (w[7 + f] & 0xFFFFu) | high << 16;
        w[13 + f] = low;
    } else {
        w[0] = (w[0] & 0xFFFF0000u) | high;
        w[1] = low;
    }
    rc = SbSaveCfg(w, count, revision);
    *changed = rc == RC_SUCCESS;
    return rc;
}

/* ==== end of software self-boot configuration ============================== */
