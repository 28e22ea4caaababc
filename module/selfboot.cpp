/*
 * selfboot.cpp - the software self-boot image: recognition, loading and saving, sizes,
 * file parsing, checksums and byte order; leans on ChipPredicates and Utility.
 */
#include <string.h>

#include <initializer_list>

#include "ChipPredicates.h"
#include "Qz7Module.h"
#include "Utility.h"
#include "selfboot.h"

/* ---- byte order ----------------------------------------------------------- */

void swap_buffer(uint32_t* words, uint32_t count) {
    // Reversing twice restores the words, which sb_save relies on to give its caller's buffer back
    // unchanged.
    for (uint32_t i = 0; i < count; i++)
        words[i] = __builtin_bswap32(words[i]);
}

void AllEndianSwapBuffer(uint32_t* words, uint32_t count) {
    for (uint32_t i = 0; i < count; i++)
        words[i] = SwapByteU32(words[i]);
}

/* The host's own order is what the callers want here: nothing to do. */
void BigEndianSwapBuffer(uint32_t*, uint32_t) {}

// Kinds 0 and 2 both leave the words alone, 1 reverses the bytes of each word, and any other value
// goes through SwapByteU32.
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
    // A result of 0 marks an unsupported revision, 1 among them, and callers must test for it
    // before using the size. All sizes are multiples of 4, so callers can divide by 4 to get
    // words.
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

// A block is its own 4-byte word, the entries packed two to a word and rounded up, and a byte
// length in bits 2 to 12. For 0x6040 there are 3 entries, so the size is 4 + 8 + 64 = 76.
uint32_t sb_blockBytes(uint32_t blockWord) {
    uint32_t entries = (blockWord >> 13) & 0x1F;
    return 4 + 4 * (((entries + 1) >> 1) % 16) + (blockWord & 0x1FFC);
}

/* Words of the variable section from its first word (at most 64). */
static uint32_t VarWords(uint32_t first) {
    // The six-bit field holds the count less one, so the result is 1 to 64 and includes the first
    // word itself.
    return ((first >> 2) & 0x3F) + 1;
}

// The low three bits of majorBuild go to bit 16 and up, and its remaining bits to the bottom. With
// majorBuild 0x2B and minor 4 the result is 0x030405.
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

// Reads from the start of the NVRAM, or from image when one is given. Image words are copied
// without a swap, so they must already be in host order. The controller check applies to both
// sources.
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

// A failed read also gives 0 here; use sb_nvramKind where a read error must be told apart from a
// different image.
int sb_nvramIsSelfboot() {
    if (!sb_isSelfbootCapable())
        return 0;
    uint32_t w0 = 0;
    return sb_loadNvram(&w0, 1, nullptr) == RC_SUCCESS && sb_isSelfbootImage(w0);
}

// The hardware header is tried first and wins. The kind stays SB_KIND_LEGACY when neither format
// matches and also when a read fails, so the return code must be checked before the kind is used.
int sb_nvramKind(SbNvramKind* kind) {
    *kind = SB_KIND_LEGACY;
    if (hw_sb_isSelfbootCapable()) {
        hw_sb_base header = {};
        // Only the first word is read; the other header words stay zero.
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

// The offset is in bytes but the length in words. The offset moves on only after success, which
// lets callers chain calls to walk through an image. As in sb_loadNvram, only words from the NVRAM
// are swapped.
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
    // The words are swapped in place for the write and swapped back before the status is looked
    // at, so the caller has host order again even after a failure. The buffer must therefore be
    // writable.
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
    // The extra 4 is the extension word after the header. Revision 0 with sections 0 and 1 gives
    // 16 + 4 + 4 + 16 = 40. The section sizes here must agree with the word counts in LoadSections
    // and sb_saveImage.
    uint32_t off = sb_headerBytes(sb_revision(s->header[0])) + 4;
    if (f & SB_FLAG_SEC0)
        off += 4;
    if (f & SB_FLAG_SEC1)
        off += 16;
    if (f & SB_FLAG_SEC2)
        off += 52;
    if (f & SB_FLAG_SEC3)
        off += 76;
    // The length comes from the section's own first word, so s->var must be loaded before this is
    // called.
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
    // Without a patch flag, or without room for a block word, there is nothing to measure. The
    // result comes from the block words and can exceed areaBytes, so callers limit or check it.
    if (!(flags & (SB_FLAG_ICP | SB_FLAG_SCP)) || areaBytes < 4)
        return 0;
    uint32_t w = 0;
    memcpy(&w, area, 4);
    uint32_t total = sb_blockBytes(w);
    // The second block starts right after the first, and its length can be read only if its
    // leading word lies inside the area.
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

// Walks the image in NVRAM, reading only the words that carry flags or lengths and adding up the
// rest. Every failure gives 0.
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
        // Passing size as the offset makes sb_load add the extension word's 4 bytes to it.
        if (sb_load(&size, &ext, 1, nullptr) != RC_SUCCESS)
            return 0;
        uint32_t f = (ext >> 16) & 0xFF;
        size += (f & SB_FLAG_SEC0 ? 4 : 0) + (f & SB_FLAG_SEC1 ? 16 : 0) +
                (f & SB_FLAG_SEC2 ? 52 : 0) + (f & SB_FLAG_SEC3 ? 76 : 0);
        if (f & SB_FLAG_VAR) {
            // A copy is used as the offset, because VarWords already counts the word read here and
            // moving size as well would count it twice.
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
            // The limit is tested before each read, so a bad length in one block cannot lead to a
            // read far beyond the image area. The test after the loop covers the last block.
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
    // The offset advances only for sections that are present, as absent ones take no space in the
    // NVRAM.
    for (auto& sec : secs)
        if ((f & sec.flag) && sb_load(offset, sec.dest, sec.words, nullptr) != RC_SUCCESS)
            return RC_NVRAM_UPDATE;
    if (f & SB_FLAG_VAR) {
        // The first word is read through a copy of the offset to learn the length; the whole
        // section, first word included, is then read from the same place.
        uint32_t at = *offset;
        if (sb_load(&at, s->var, 1, nullptr) != RC_SUCCESS ||
            sb_load(offset, s->var, VarWords(s->var[0]), nullptr) != RC_SUCCESS)
            return RC_NVRAM_UPDATE;
    }
    return RC_SUCCESS;
}

// Modes below 2 load the header only, 2 adds the extension word and the sections, and 3 adds the
// patch area as well. Parts that are absent or not asked for stay zero from the memset.
int sb_loadImage(selfboot_r6_t* s, int mode) {
    memset(s, 0, sizeof(*s));
    // The first word gives the revision, which gives the header size; the full header is then read
    // again from offset 0.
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
            // What remains between the end of the sections and the image size is the patch area,
            // read as at most 2048 words.
            uint32_t words = (size - offset) / 4;
            if (words > 2048)
                words = 2048;
            if (sb_load(&offset, s->patch, words, nullptr) != RC_SUCCESS)
                return RC_NVRAM_UPDATE;
        }
    }
    return RC_SUCCESS;
}

// Returns the number of bytes written on success, not RC_SUCCESS, so callers must tell a size from
// an error code.
int sb_saveImage(selfboot_r6_t* s) {
    uint32_t f = sb_flags(s);
    // Bits 21 to 23 become 1 when any flag is set and 0 otherwise. This changes the caller's
    // structure, even if the save then stops.
    s->header[0] = (s->header[0] & ~0x00E00000u) | (f != 0 ? 0x00200000u : 0);
    uint32_t rev = sb_revision(s->header[0]);
    uint32_t hdr = sb_headerBytes(rev);
    if (hdr == 0) {
        PrintUnsupportedRev(rev);
        return SB_RC_BAD_FORMAT;
    }
    // A quit request is honoured only before the first write; stopping between parts would leave a
    // mixed image.
    if (util_quitRequested())
        return RC_CLOSE_EVENT;
    uint32_t offset = 0;
    if (sb_save(&offset, s->header, hdr / 4) != RC_SUCCESS)
        return RC_NVRAM_UPDATE;
    if (f == 0)
        return static_cast<int>(offset);
    // The order must match the one LoadSections reads. The all-ones flag makes the extension word
    // go out in every case, since f is not zero here. Patch bytes are rounded up to whole words.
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
    // The first test keeps the subtraction in the second from wrapping. On failure neither dest
    // nor *pos changes.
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

// Parses a file into the same structure that sb_loadImage fills, but returns 0 or 1 instead of the
// RC codes. No bytes are swapped, so the file must already be in host order.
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
    // A header-only image ends here and leaves *endOffset untouched, so a caller that reads it
    // must set it beforehand.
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
    // This equals the position reached by the reads above, which have shown that the file extends
    // this far, so length - patchOff cannot wrap.
    uint32_t patchOff = sb_patchOffset(s);
    uint32_t total = PatchBlocksBytes(f, file + patchOff, length - patchOff);
    if (total > SB_MAX_PATCH_BYTES)
        total = SB_MAX_PATCH_BYTES;
    pos = patchOff;
    // A total below 4 means that not even a block word was left in the file; Take refuses blocks
    // that run past its end.
    if (total < 4 || !Take(file, length, &pos, s->patch, total))
        return ShortImage();
    if (endOffset != nullptr)
        *endOffset = patchOff + total;
    return 0;
}

/* ---- checksums and checks ------------------------------------------------- */

uint8_t sb_chksum(const uint8_t* bytes, uint32_t length) {
    // The sum is kept modulo 256. A region whose check byte brings it to 0 passes, which is what
    // sb_verifyContent_buff tests for.
    uint8_t sum = 0;
    for (uint32_t i = 0; i < length; i++)
        sum = static_cast<uint8_t>(sum + bytes[i]);
    return sum;
}

uint8_t sb_chksum_all_rev(const selfboot_r6_t* s) {
    uint32_t rev = sb_revision(s->header[0]);
    uint32_t hdr = sb_headerBytes(rev);
    // An unknown revision has no size of its own, so the sum falls back to the first 16 bytes.
    if (hdr == 0)
        hdr = 16;
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(s->header);
    uint8_t sum = sb_chksum(bytes, hdr);
    /* word 4 is left out on revision 2 of these boards */
    if (rev == 2 && util_isAx() && util_isWQ_H6_38_Only())
        sum = static_cast<uint8_t>(sum - sb_chksum(bytes + 16, 4));
    return static_cast<uint8_t>(sum + sb_chksum(reinterpret_cast<const uint8_t*>(&s->ext), 4));
}

// Checks the magic first, then the header and extension sum, then the patch, and reports the first
// failure. An image of format 0 passes on its magic alone. The last parameter is ignored.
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
            // The length comes from the image itself, so it is limited to the array before the
            // bytes are summed.
            if (block > sizeof(s->patch))
                block = sizeof(s->patch);
            if (sb_chksum(reinterpret_cast<const uint8_t*>(s->patch), block) != 0) {
                util_print("CRC error in patch block\n");
                rc = RC_IMAGE_FILE_CHECKSUM;
            }
        }
    }
    // These messages only appear with detailed debugging and do not affect the result.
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
    // With no current controller the revision counts as 0, which the test below treats as an early
    // chip.
    uint32_t rev = nic != nullptr ? nic->adapter.chipRevision : 0;
    // Matches a low byte of 0 to 2 with bits 8 to 11 clear, so 0x0002 is held to the patch limit
    // and 0x0100 is not. For such chips a first patch word of 0x000C0000 gives revision 3 and is
    // refused.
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
    // Mode 3 is needed because the check also sums the patch area. The structure is freed below
    // whether or not the load worked.
    int rc = sb_loadImage(s, 3);
    if (rc == RC_SUCCESS)
        rc = sb_verifyContent_buff(s, showInvalid, 0);
    FreeWrapper(s);
    return rc;
}
