/*
 * UtilityExtVpd.cpp - the extended VPD block (entry 0x14): its table, its text file, its entry;
 * leans on Directory, the VPD walkers (Vpd.h) and the room check of UtilityDir.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>

#include <string>

#include <zlib.h>

#include "Directory.h"
#include "ExtVpd.h"
#include "Qz7Module.h"
#include "Utility.h"
#include "UtilityDirShared.h"
#include "Vpd.h"

/* ---- extended VPD ------------------------------------------------------------
 * The block is walked field by field inside the 1024-byte buffer: a field
 * header must fit its area, its data is cut at the area's end, and the
 * builder counts every byte it writes (field headers, the RV and RW fields,
 * the end tag) before writing, so a block never runs past its areas.
 */

uint16_t ExtVPD_Max_VPD_R_LENGTH = 512;
// Shared by the whole block code together with the R size above. EXTVPD_calculate_VPD_R_length
// sets both from a block, EXTVPD_parse from a text file, and HeaderWalk and the builder read them,
// so they must describe the block at hand before either of those runs.
uint16_t ExtVPD_Max_VPD_W_LENGTH = 128;

namespace {

/* One keyword field of an area. */
struct VpdField {
    // Counted from the start of the block, not of the area, because the RV check sums the block up
    // to this offset plus 3.
    uint32_t at; /* offset of the keyword */
    uint8_t key[2];
    // As stored in the block, so it can be larger than available when the field runs over its
    // area. Copy by available, step by length.
    uint8_t length;     /* the length byte */
    uint32_t available; /* data bytes inside the area */
    const uint8_t* data;
};

/* Calls visit for each field of [from, end) until it returns false. */
template <typename Visit>
void WalkArea(const uint8_t* block, uint32_t from, uint32_t end, Visit visit) {
    if (end > EXTVPD_BLOCK_MAX)
        end = EXTVPD_BLOCK_MAX;
    // Each step moves at least 3 bytes, so the walk ends even over zeroed space, where each 3 zero
    // bytes count as an empty field with a zero keyword.
    for (uint32_t c = from; c + 3 <= end;) {
        VpdField f;
        f.at = c;
        f.key[0] = block[c];
        f.key[1] = block[c + 1];
        f.length = block[c + 2];
        // With end 512, a field at 500 and length 20, the data starts at 503 and available becomes
        // 9.
        f.available = c + 3 + f.length <= end ? f.length : end - (c + 3);
        f.data = block + c + 3;
        if (!visit(f))
            return;
        // Steps by the stored length, not the cut one: a field that was cut puts c past end, and
        // the loop stops there instead of reading its tail as a header.
        c += 3 + f.length;
    }
}

bool IsKey(const VpdField& f, char a, char b) {
    return f.key[0] == (uint8_t)a && f.key[1] == (uint8_t)b;
}

/* The layout of a block read with the current R and W. */
struct BlockLayout {
    bool ok = false; /* identifier tag present */
    uint32_t nameLength = 0;
    bool readOnly = false;  /* VPD-R header accepted */
    bool readWrite = false; /* VPD-W tag at R */
    uint32_t r = 0, w = 0;
};

// Finds the areas of a block from the current R and W sizes. With ok false the other flags stay
// false as well, so both area walkers then visit nothing.
BlockLayout HeaderWalk(uint8_t* block) {
    BlockLayout l;
    l.r = ExtVPD_Max_VPD_R_LENGTH;
    l.w = ExtVPD_Max_VPD_W_LENGTH;
    // R has to hold at least the two 3-byte headers, identifier and VPD-R, and both areas together
    // must stay within the block; other sizes leave ok false before the block is touched.
    if (l.r + l.w > EXTVPD_BLOCK_MAX || l.r < 6)
        return l;
    REGION_LEN_SWAP(reinterpret_cast<VpdRegion*>(block));
    // With R near the end of the block there is no room for a VPD-W header, and touching one would
    // leave the buffer.
    if (l.r + 3 <= EXTVPD_BLOCK_MAX)
        REGION_LEN_SWAP(reinterpret_cast<VpdRegion*>(block + l.r));
    if (block[0] != VPD_TAG_ID_STRING)
        return l;
    l.ok = true;
    l.nameLength = RegionLength(block);
    uint32_t rTag = 3 + l.nameLength;
    // The identifier length comes from the block, so the place of the VPD-R header is checked
    // against R before it is read.
    if (rTag + 3 <= l.r) {
        REGION_LEN_SWAP(reinterpret_cast<VpdRegion*>(block + rTag));
        // The 6 covers both headers. With an identifier of 20 and R 512, a VPD-R length of 486 is
        // accepted, since 486 + 6 + 20 is 512, and 487 is refused.
        l.readOnly = block[rTag] == VPD_TAG_READ_ONLY &&
                     RegionLength(block + rTag) + 6 + l.nameLength <= l.r;
    }
    l.readWrite = l.w != 0 && l.r < EXTVPD_BLOCK_MAX && block[l.r] == VPD_TAG_READ_WRITE;
    return l;
}

/* Read-only fields up to RV; rvBad reports a checksum that fails both sums. */
template <typename Visit>
void WalkReadOnly(uint8_t* block, const BlockLayout& l, bool* rvBad, Visit visit) {
    if (rvBad != nullptr)
        *rvBad = false;
    if (!l.readOnly)
        return;
    uint32_t rTag = 3 + l.nameLength;
    // The walk is bounded by R and not by the length in the VPD-R header; what ends it in a block
    // from the builder is the RV field.
    WalkArea(block, rTag + 3, l.r, [&](const VpdField& f) {
        if (IsKey(f, 'R', 'V')) {
            // A block with no RV field, or one whose RV has no data byte, leaves rvBad false: it
            // reports a wrong checksum, not a missing one.
            if (rvBad != nullptr && f.available > 0) {
                uint8_t fromTag = 0, fromStart = 0;
                // The range includes the checksum byte, the first data byte of RV at f.at + 3, so
                // a good sum comes out as 0 modulo 256. The builder sums from the start of the
                // block; a sum taken from the VPD-R tag is accepted too.
                for (uint32_t i = 0; i <= f.at + 3; i++) {
                    fromStart = (uint8_t)(fromStart + block[i]);
                    if (i >= rTag)
                        fromTag = (uint8_t)(fromTag + block[i]);
                }
                *rvBad = fromTag != 0 && fromStart != 0;
            }
            // RV closes the read-only area and the bytes behind its checksum are padding, so visit
            // sees neither RV nor anything after it.
            return false;
        }
        return visit(f);
    });
}

// Visits the read-write fields up to RW, which stands for the free rest of the area and is not
// handed to visit.
template <typename Visit> void WalkReadWrite(uint8_t* block, const BlockLayout& l, Visit visit) {
    if (!l.readWrite)
        return;
    // The last byte of the area holds the end tag and is left out. With R 512 and W 128 the fields
    // lie in 515 up to, but not including, 639.
    WalkArea(block, l.r + 3, l.r + l.w - 1, [&](const VpdField& f) {
        if (IsKey(f, 'R', 'W'))
            return false;
        return visit(f);
    });
}

// Fills one table entry with a copy of the data, so the entry stays good after the block is
// overwritten. A null key leaves the keyword zero, as the name entry needs. Values that are too
// long are cut without a message.
void SetEntry(ExtVpd_entry* e, const uint8_t* key, const uint8_t* data, uint32_t length,
              uint8_t flags) {
    memset(e, 0, sizeof(*e));
    if (key != nullptr) {
        e->keyword[0] = key[0];
        e->keyword[1] = key[1];
    }
    if (length > EXTVPD_VALUE_MAX)
        length = EXTVPD_VALUE_MAX;
    // Text gives up one more byte, so the zero left by the memset ends it and value can be printed
    // as a string.
    if ((flags & EXTVPD_FLAG_TEXT) && length > EXTVPD_VALUE_MAX - 1)
        length = EXTVPD_VALUE_MAX - 1;
    memcpy(e->value, data, length);
    e->length = (uint8_t)length;
    e->flags = (uint8_t)(flags | EXTVPD_FLAG_VALID);
}

/* Entry 0: the identifier text (at most 127 bytes). */
void NameEntry(uint8_t* block, const BlockLayout& l, ExtVpd_entry* e) {
    uint32_t n = l.nameLength;
    if (n > EXTVPD_BLOCK_MAX - 3)
        n = EXTVPD_BLOCK_MAX - 3;
    // The builder counts the closing zero in the identifier length, so the text is measured up to
    // its first zero rather than taken at the stored length.
    uint32_t text = (uint32_t)strnlen(reinterpret_cast<const char*>(block + 3), n);
    SetEntry(e, nullptr, block + 3, text, EXTVPD_FLAG_TEXT | EXTVPD_FLAG_NAME);
}

/* Table of a block; rvBad as WalkReadOnly. */
int BlockToTable(uint8_t* block, ExtVpd_database* table, bool* rvBad) {
    memset(table, 0, sizeof(*table));
    // When this fails rvBad has not been written, so callers set it to false beforehand.
    BlockLayout l = HeaderWalk(block);
    if (!l.ok)
        return 1;
    NameEntry(block, l, &table->entry[0]);
    // Entry 0 belongs to the name, and the fields of both areas follow from 1 in block order,
    // read-only first.
    int n = 1;
    WalkReadOnly(block, l, rvBad, [&](const VpdField& f) {
        if (n >= EXTVPD_ENTRIES)
            return false;
        // A read-only field whose length byte is above EXTVPD_VALUE_MAX takes no entry, and the
        // walk goes on with the next one.
        if (f.length <= EXTVPD_VALUE_MAX)
            SetEntry(&table->entry[n++], f.key, f.data, f.available, EXTVPD_FLAG_TEXT);
        return true;
    });
    WalkReadWrite(block, l, [&](const VpdField& f) {
        if (n >= EXTVPD_ENTRIES)
            return false;
        // YB holds bytes rather than text. Without the text flag its zero bytes survive and
        // EXTVPD_dump writes it in hex.
        bool raw = IsKey(f, 'Y', 'B');
        SetEntry(&table->entry[n++], f.key, f.data, f.available,
                 EXTVPD_FLAG_RW | (raw ? 0 : EXTVPD_FLAG_TEXT));
        return true;
    });
    return 0;
}

// Byte sum modulo 256, from which the builder derives the RV checksum.
uint8_t Sum8(const uint8_t* p, uint32_t n) {
    uint8_t s = 0;
    for (uint32_t i = 0; i < n; i++)
        s = (uint8_t)(s + p[i]);
    return s;
}

// Gives -1 for anything else, including a blank, a quote and the closing zero; the parsers use
// that to notice where a byte ends.
int HexDigit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

/* "YB" value text to bytes: blanks skipped, two hex digits per byte. */
uint32_t YbBytes(const char* text, uint8_t* out) {
    // A bad pair is reported and skipped, not fatal: "12 3g 4" stores 0x12, complains about "3g",
    // then about the lone "4", and returns 1.
    uint32_t n = 0;
    for (const char* p = text; *p != 0 && n < EXTVPD_VALUE_MAX;) {
        if (*p == ' ') {
            p++;
            continue;
        }
        int hi = HexDigit(p[0]);
        int lo = p[1] != 0 ? HexDigit(p[1]) : -1;
        if (hi < 0 || lo < 0) {
            if (gpNvm != nullptr && gpNvm->scrn_dispWait != nullptr)
                gpNvm->scrn_dispWait(0, "Invalid option entered");
        } else {
            out[n++] = (uint8_t)(hi << 4 | lo);
        }
        // On the last character the step is 1, since a step of 2 would jump over the closing zero
        // and read on behind the text.
        p += p[1] != 0 ? 2 : 1;
    }
    return n;
}

// Appends the inverted CRC-32 of the block in little-endian order and writes both as one entry.
// The CRC goes into block + length, so the caller's buffer must have 4 bytes beyond length.
int WriteExtVpdEntry(uint8_t* block, uint32_t length) {
    NvramPutLe32(block + length, ~Q5ComputeCrc32(block, length, 0xFFFFFFFFu));
    int rc = FwQz7DirWrite(CODE_IMAGE_EXT_VPD, block, length + 4, 0, 0, 0, 1);
    if (rc != RC_SUCCESS) {
        util_print("Write EXTVPD failed!\r\n");
        /* a directory that could not be read was not written */
        return util_stepCode(rc, RC_NVRAM_UPDATE);
    }
    return RC_SUCCESS;
}

/* First decimal number of a line, or -1. */
long FirstNumber(const char* line) {
    // For "[REGION=VPD-R, size=512]" this gives 512. A minus sign is passed over, and a number too
    // large for long comes back as the largest long, which the range check in EXTVPD_parse
    // refuses.
    for (const char* p = line; *p != 0; p++)
        if (*p >= '0' && *p <= '9')
            return strtol(p, nullptr, 10);
    return -1;
}

} // namespace

// Recovers R and W from the block's own headers and stores them in the shared sizes; length is
// that of the block without its CRC. On failure the sizes keep their former values.
int EXTVPD_calculate_VPD_R_length(uint8_t* block, uint32_t length) {
    REGION_LEN_SWAP(reinterpret_cast<VpdRegion*>(block));
    if (block[0] != VPD_TAG_ID_STRING) {
        util_print("\nError: No valid Extended VPD header found\n");
        return 1;
    }
    uint32_t n = RegionLength(block);
    if (n >= 1021) {
        util_print("VPD region header overflows buffer!\r\n");
        return 1;
    }
    REGION_LEN_SWAP(reinterpret_cast<VpdRegion*>(block + 3 + n));
    uint32_t a = n + RegionLength(block + 3 + n);
    // The 6 is for the identifier and VPD-R headers. The limit of 1014 keeps R at 1020 or less,
    // and length < a + 6 is refused because the subtraction for W below would wrap.
    if (a > 1014 || length < a + 6 || length > EXTVPD_BLOCK_MAX) {
        util_print("VPD region sizes exceed buffer!\r\n");
        return 1;
    }
    // An identifier of 20 and a VPD-R length of 486 give a = 506 and R = 512; with a length of
    // 640, W becomes 128.
    ExtVPD_Max_VPD_R_LENGTH = (uint16_t)(a + 6);
    ExtVPD_Max_VPD_W_LENGTH = (uint16_t)(length - (a + 6));
    return 0;
}

/* Reads the extended VPD entry whole (block of EXTVPD_BLOCK_MAX bytes)
 * with its length in dwords; 0 none, 1 read, -1 a failed read, -2 an entry
 * longer than the block (both printed). */
static int ReadExtVpdEntry(uint8_t* block, uint32_t* words) {
    int index = 0;
    int rc = FwQz7DirFind(CODE_IMAGE_EXT_VPD, &index);
    // A missing entry is an ordinary answer and falls through to 0. Other errors must stay apart
    // from it, or a failed read would pass for a device without the block.
    if (rc != RC_SUCCESS && rc != RC_DIR_NOT_FOUND)
        return -1;
    if (rc != RC_SUCCESS || index < 0 || index >= (int)NVRAM_DIR_ENTRIES)
        return 0;
    _KV_FW_MEDIA_CODE_OFFSET_REGION dir[NVRAM_DIR_ENTRIES];
    if (util_nvmRead(NVRAM_DIR_OFFSET, reinterpret_cast<uint32_t*>(dir), NVRAM_DIR_SIZE / 4) !=
        KV_OK) {
        util_print(kDirReadFailed);
        return -1;
    }
    // Bytes behind a short entry read as zero, so nothing left in the caller's buffer can be taken
    // for block data.
    memset(block, 0, EXTVPD_BLOCK_MAX);
    *words = DirEntryWords(NvramGetBe32(&dir[index].typeLength));
    // The length comes from the directory and is checked before the read, which would otherwise
    // write past the caller's buffer.
    if (*words > EXTVPD_BLOCK_MAX / 4) {
        util_print("Extended VPD length exceeds buffer!\r\n");
        return -2;
    }
    if (*words == 0)
        return 0;
    if (util_nvmRead(NvramGetBe32(&dir[index].offset), reinterpret_cast<uint32_t*>(block),
                     *words) != KV_OK) {
        util_print(kDirReadFailed);
        return -1;
    }
    return 1;
}

// Reads the block and sets the shared R and W from it, which the HeaderWalk of the callers relies
// on. RC_NVRAM_READ means the state is unknown, while 1 means there is no usable block; found is
// set just when 0 is returned.
int EXTVPD_if_extended_vpd(uint8_t* block, int* found, int) {
    *found = 0;
    uint32_t words = 0;
    int read = ReadExtVpdEntry(block, &words);
    if (read == -1)
        return RC_NVRAM_READ;
    // One dword is the CRC, so a block needs at least two; this also keeps 4 * words - 4 from
    // wrapping.
    if (read != 1 || words < 2)
        return 1;
    // The CRC dword at the end is taken off: an entry of 161 dwords holds a block of 640 bytes.
    if (EXTVPD_calculate_VPD_R_length(block, 4 * words - 4) != 0)
        return 1;
    *found = 1;
    return 0;
}

// Copies the first field with the keyword to out as a string. out must hold 128 bytes, and it is
// left untouched unless RC_SUCCESS is returned.
int EXTVPD_find(char k0, char k1, char* out) {
    uint8_t block[EXTVPD_BLOCK_MAX + 4];
    int found = 0;
    if (EXTVPD_if_extended_vpd(block, &found, 0) == RC_NVRAM_READ)
        return RC_NVRAM_READ;
    if (!found)
        return RC_DIR_NOT_FOUND;
    BlockLayout l = HeaderWalk(block);
    if (!l.ok) {
        fprintf(stdout, "\n** Error: No valid VPD header found\n");
        return RC_DIR_NOT_FOUND;
    }
    bool hit = false;
    // Returning false on a match stops the walk, so of several fields with the same keyword the
    // first one counts.
    auto take = [&](const VpdField& f) {
        if (!IsKey(f, k0, k1))
            return true;
        // At most 127 bytes are taken, leaving the last of the 128 for the closing zero: a field
        // of 200 yields 127 characters.
        uint32_t n = f.length >= 128 ? 127 : f.length;
        if (n > f.available)
            n = f.available;
        memcpy(out, f.data, n);
        out[n] = 0;
        hit = true;
        return false;
    };
    // The read-only area takes precedence; the read-write area is searched when it has no match.
    WalkReadOnly(block, l, nullptr, take);
    if (!hit)
        WalkReadWrite(block, l, take);
    return hit ? RC_SUCCESS : RC_DIR_NOT_FOUND;
}

// A null result stands for a missing keyword as well as a failed read; callers that must tell them
// apart need EXTVPD_find.
char* EXTVPD_search(char k0, char k1, int, char* out) {
    return EXTVPD_find(k0, k1, out) == RC_SUCCESS ? out : nullptr;
}

// Changes one keyword by taking the block apart into a table, replacing or adding the value there,
// and rebuilding and writing the whole block. With add zero, a keyword that is not present is not
// created.
int EXTVPD_update(char k0, char k1, int, const char* value, int add, int toReadOnly) {
    uint8_t block[EXTVPD_BLOCK_MAX + 4];
    int found = 0;
    if (EXTVPD_if_extended_vpd(block, &found, 0) == RC_NVRAM_READ)
        return RC_NVRAM_READ;
    // Without a block there is nothing to update. That counts as success, and nothing is written.
    if (!found)
        return RC_SUCCESS;
    ExtVpd_database table;
    memset(&table, 0, sizeof(table));
    BlockLayout l = HeaderWalk(block);
    if (!l.ok) {
        fprintf(stdout, "\n** Error: No valid VPD header found\n");
        return 1;
    }
    NameEntry(block, l, &table.entry[0]);
    const uint8_t key[2] = {(uint8_t)k0, (uint8_t)k1};
    size_t valueLength = strnlen(value, EXTVPD_VALUE_MAX - 1);
    int n = 1;
    bool hit = false;
    WalkReadOnly(block, l, nullptr, [&](const VpdField& f) {
        if (n >= EXTVPD_ENTRIES)
            return false;
        // Read-only fields that repeat the keyword all get the new value, whereas in the
        // read-write area hit limits the change to the first match.
        if (IsKey(f, k0, k1)) {
            SetEntry(&table.entry[n++], key, reinterpret_cast<const uint8_t*>(value),
                     (uint32_t)valueLength, EXTVPD_FLAG_TEXT);
            hit = true;
        } else if (f.length <= EXTVPD_VALUE_MAX) {
            SetEntry(&table.entry[n++], f.key, f.data, f.available, EXTVPD_FLAG_TEXT);
        }
        return true;
    });
    // This comes before the read-write area is walked; hit then makes that walk copy a field with
    // the same keyword unchanged.
    if (!hit && add && toReadOnly && n < EXTVPD_ENTRIES) {
        SetEntry(&table.entry[n++], key, reinterpret_cast<const uint8_t*>(value),
                 (uint32_t)valueLength, EXTVPD_FLAG_TEXT);
        hit = true;
    }
    if (l.readWrite) {
        bool yb = k0 == 'Y' && k1 == 'B';
        uint8_t bytes[EXTVPD_VALUE_MAX];
        // Converted once, ahead of the walk, because YbBytes reports bad digits and both the
        // replace and the add below use the result.
        uint32_t byteCount = yb ? YbBytes(value, bytes) : 0;
        WalkReadWrite(block, l, [&](const VpdField& f) {
            if (n >= EXTVPD_ENTRIES)
                return false;
            bool rawField = IsKey(f, 'Y', 'B');
            if (IsKey(f, k0, k1) && !hit) {
                if (yb) {
                    for (uint32_t i = 0; i < byteCount; i++)
                        fprintf(stdout, "WRITE4 : %c\n", bytes[i]);
                    SetEntry(&table.entry[n++], key, bytes, byteCount, EXTVPD_FLAG_RW);
                } else {
                    SetEntry(&table.entry[n++], key, reinterpret_cast<const uint8_t*>(value),
                             (uint32_t)valueLength, EXTVPD_FLAG_RW | EXTVPD_FLAG_TEXT);
                }
                fprintf(stdout, "\nRW VPD entry is updated: %c%c=%s;\n", k0, k1, value);
                hit = true;
            } else {
                SetEntry(&table.entry[n++], f.key, f.data, f.available,
                         EXTVPD_FLAG_RW | (rawField ? 0 : EXTVPD_FLAG_TEXT));
            }
            return true;
        });
        // Reached just when the block has a read-write area; adding does not create one.
        if (!hit && add && !toReadOnly && n < EXTVPD_ENTRIES) {
            fprintf(stdout, "\nRW VPD entry is added: %c%c=%s;", k0, k1, value);
            if (yb)
                SetEntry(&table.entry[n++], key, bytes, byteCount, EXTVPD_FLAG_RW);
            else
                SetEntry(&table.entry[n++], key, reinterpret_cast<const uint8_t*>(value),
                         (uint32_t)valueLength, EXTVPD_FLAG_RW | EXTVPD_FLAG_TEXT);
        }
    }
    fflush(stdout);
    uint32_t length = (uint32_t)ExtVPD_Max_VPD_R_LENGTH + ExtVPD_Max_VPD_W_LENGTH;
    // The 4 bytes are the CRC that WriteExtVpdEntry puts behind the block.
    if (length + 4 > EXTVPD_BLOCK_MAX) {
        util_print("VPD block size exceeds buffer!\r\n");
        return 1;
    }
    // This clears and refills block, which works because the table holds copies of the old fields.
    // If an entry no longer fits, the function returns before any write and the stored block stays
    // as it was.
    if (EXTVPD_convert_SwDb_to_EepBlock(0, &table, block, 0) != 0) {
        util_print("VPD block size exceeds buffer!\r\n");
        return 1;
    }
    return WriteExtVpdEntry(block, length);
}

// Parses one line of the text file, trimming it in place. Blank lines, comments and section
// headers also return 0 but leave the entry without EXTVPD_FLAG_VALID, so the caller has to test
// that flag. The three state bytes carry the current section from line to line.
int EXTVPD_parse(int verbose, ExtVpd_entry* e, char* line, uint8_t* inReadWrite,
                 uint8_t* sawReadOnly, uint8_t* sawReadWrite) {
    (void)verbose;
    memset(e, 0, sizeof(*e));
    size_t len = strlen(line);
    while (len > 0 && (line[len - 1] == ' ' || line[len - 1] == '\r' || line[len - 1] == '\n' ||
                       line[len - 1] == '\t'))
        line[--len] = 0;
    while (*line == ' ' || *line == '\t')
        line++;
    if (*line == 0 || *line == ';' || *line == '#' || strncmp(line, "//", 2) == 0)
        return 0;
    // A section header sets the shared size of its area and decides which area the following
    // keyword lines belong to.
    if (line[0] == '[' && strstr(line, "REGION") != nullptr &&
        (strstr(line, "VPD-R") != nullptr || strstr(line, "VPD-W") != nullptr)) {
        long size = FirstNumber(line);
        if (size < 0 || size > (long)EXTVPD_BLOCK_MAX) {
            util_debug("EXTVPD_parse: bad section size in \"%s\"\n", line);
            return 1;
        }
        if (strstr(line, "VPD-R") != nullptr) {
            ExtVPD_Max_VPD_R_LENGTH = (uint16_t)size;
            *inReadWrite = 0;
            *sawReadOnly = 1;
        } else {
            ExtVPD_Max_VPD_W_LENGTH = (uint16_t)size;
            *inReadWrite = 1;
            *sawReadWrite = 1;
        }
        // Tested at each header, so a pair of sizes that cannot fit is reported at the line that
        // causes it.
        if ((uint32_t)ExtVPD_Max_VPD_R_LENGTH + ExtVPD_Max_VPD_W_LENGTH > EXTVPD_BLOCK_MAX) {
            util_debug("EXTVPD_parse: R + W exceeds %u\n", EXTVPD_BLOCK_MAX);
            return 1;
        }
        return 0;
    }
    // The quote is looked for behind the equals sign: in PN=Text,"ABC" the keyword is PN, the kind
    // is Text and the value starts at A.
    char* eq = strchr(line, '=');
    char* quote = eq != nullptr ? strchr(eq, '"') : nullptr;
    if (quote == nullptr) {
        util_debug("EXTVPD_parse: no value in \"%s\"\n", line);
        return 1;
    }
    char* value = quote + 1;
    /* a value cut short (no closing quote: the file was truncated) would be
     * programmed part-way */
    if (strchr(value, '"') == nullptr) {
        util_debug("EXTVPD_parse: no closing quote in \"%s\"\n", line);
        return 1;
    }
    /* the kind is the word before the value: a text that merely contains
     * "Bin" stays text */
    std::string head(line, (size_t)(quote - line));
    bool name = strstr(line, "Product Name") != nullptr;
    // For YB=Bin," 01 ff" the part before the quote holds Bin, so the value is read as hex. A line
    // that names no kind is taken as text.
    bool raw =
        !name && head.find("Bin") != std::string::npos && head.find("Text") == std::string::npos;
    uint8_t flags = EXTVPD_FLAG_VALID;
    if (name) {
        flags |= EXTVPD_FLAG_NAME | EXTVPD_FLAG_TEXT;
    } else {
        if (strlen(line) < 2)
            return 1;
        e->keyword[0] = (uint8_t)line[0];
        e->keyword[1] = (uint8_t)line[1];
        if (*inReadWrite)
            flags |= EXTVPD_FLAG_RW;
        if (!raw)
            flags |= EXTVPD_FLAG_TEXT;
    }
    uint32_t n = 0;
    if (raw) {
        const char* p = value;
        while (*p != 0 && *p != '"') {
            if (*p == ' ') {
                p++;
                continue;
            }
            int hi = HexDigit(p[0]);
            if (hi < 0 || n >= EXTVPD_VALUE_MAX) {
                util_debug("EXTVPD_parse: bad byte in \"%s\"\n", line);
                return 1;
            }
            // p[1] can be read because *p is not zero here; at worst it is the closing zero, which
            // HexDigit turns into -1.
            int lo = HexDigit(p[1]);
            if (lo < 0) {
                if (p[1] != '"' && p[1] != 0 && p[1] != ' ') {
                    util_debug("EXTVPD_parse: bad byte in \"%s\"\n", line);
                    return 1;
                }
                e->value[n++] = (uint8_t)hi; /* a single digit is one byte */
                p++;
                continue;
            }
            e->value[n++] = (uint8_t)(hi << 4 | lo);
            p += 2;
        }
    } else {
        // Text ends at the first quote, as there is no escape for one. Longer text is cut at
        // EXTVPD_VALUE_MAX - 1, which leaves room for the zero written below.
        while (value[n] != 0 && value[n] != '"' && n < EXTVPD_VALUE_MAX - 1) {
            e->value[n] = (uint8_t)value[n];
            n++;
        }
        e->value[n] = 0;
    }
    e->length = (uint8_t)n;
    e->flags = flags;
    return 0;
}

// Reads a text file into the table and its section sizes into the shared R and W. The caller
// clears the table first, since just the stored slots are written. On failure the table and the
// sizes may already be partly changed.
int EXTVPD_load_entries(int verbose, const char* path, ExtVpd_database* table, int* count) {
    int fd = -1;
    FILE* f = nullptr;
    // Once fdopen succeeds the stream owns the descriptor and fclose closes both; when it fails
    // the descriptor is still open and is closed here.
    if (util_openInputFile(path, &fd) != RC_SUCCESS || (f = fdopen(fd, "r")) == nullptr) {
        if (fd >= 0)
            close(fd);
        util_debug("EXTVPD_load_entries: cannot open %s\n", path);
        return 1;
    }
    struct stat st;
    if (fstat(fileno(f), &st) != 0 || st.st_size > (off_t)EXTVPD_FILE_MAX) {
        fclose(f);
        return 1;
    }
    if (verbose) {
        char when[32] = "";
        ctime_r(&st.st_mtime, when);
        util_print("\nFile Name     : %s", path);
        util_print("\nFile Size     : %d", (int)st.st_size);
        util_print("\nTime modified : %s", when);
    }
    /* the sizes are this file's: a W left from an earlier block must not
     * count against the file's VPD-R header */
    ExtVPD_Max_VPD_W_LENGTH = 0;
    uint8_t inReadWrite = 0, sawReadOnly = 0, sawReadWrite = 0;
    char line[256];
    int lineNumber = 0, stored = 0;
    // A line longer than 255 characters arrives in pieces. If the cut falls inside a value, the
    // first piece lacks its closing quote and the parser refuses it.
    while (fgets(line, sizeof(line), f) != nullptr) {
        lineNumber++;
        ExtVpd_entry e;
        if (EXTVPD_parse(verbose, &e, line, &inReadWrite, &sawReadOnly, &sawReadWrite) != 0) {
            util_print("Error detected at line %d of the Extended VPD file %s\n", lineNumber, path);
            fclose(f);
            return 1;
        }
        // Entries beyond the size of the table are dropped without an error, and count tells how
        // many were stored.
        if ((e.flags & EXTVPD_FLAG_VALID) && stored < EXTVPD_ENTRIES)
            table->entry[stored++] = e;
    }
    fclose(f);
    if (!sawReadOnly) {
        util_print("\nERROR: REGION_R does not exist.\n");
        return 1;
    }
    if (!sawReadWrite) {
        util_print("\nMessage: REGION_W does not exist.");
        ExtVPD_Max_VPD_W_LENGTH = 0;
    }
    *count = stored;
    return 0;
}

// Writes the block as a text file in the form EXTVPD_parse reads. The shared R and W must already
// be those of this block: they locate its areas and are printed as the section sizes.
int EXTVPD_dump(uint8_t* block, const char* path) {
    ExtVpd_database table;
    bool rvBad = false;
    if (BlockToTable(block, &table, &rvBad) != 0) {
        util_debug("EXTVPD_dump: no identifier tag\n");
        return 1;
    }
    // A wrong checksum is noted but does not stop the dump, so the content can still be saved.
    if (rvBad)
        util_debug("EXTVPD_dump: invalid checksum in RV field\n");
    /* an existing name is replaced only by the complete dump */
    UtilFileWriter writer;
    UtilFileWriter* f = &writer;
    if (util_fileWriterOpen(f, path) != RC_SUCCESS)
        return 1;
    time_t now = time(nullptr);
    char when[32] = "";
    /* the date text ends with its own line end: a blank line follows it */
    ctime_r(&now, when);
    util_fileWriterPrintf(f, ";\n;  This VPD file is generated at %s\n;\n", when);
    util_fileWriterPrintf(f, "[REGION=VPD-R, size=%d]\n", ExtVPD_Max_VPD_R_LENGTH);
    util_fileWriterPrintf(f, "Product Name=\"%s\"\n",
                          reinterpret_cast<const char*>(table.entry[0].value));
    auto line = [f](const ExtVpd_entry& e) {
        if (e.flags & EXTVPD_FLAG_TEXT) {
            util_fileWriterPrintf(f, "%c%c=%s,\"%.*s\"\n", e.keyword[0], e.keyword[1], "Text",
                                  (int)e.length, reinterpret_cast<const char*>(e.value));
            return;
        }
        util_fileWriterPrintf(f, "%c%c=%s,\"", e.keyword[0], e.keyword[1], "Bin");
        // The blank before each byte is skipped by the parser: bytes 01 and ff appear as " 01 ff".
        for (uint32_t i = 0; i < e.length; i++)
            util_fileWriterPrintf(f, " %02x", e.value[i]);
        util_fileWriterPrintf(f, "\"\n");
    };
    for (int i = 1; i < EXTVPD_ENTRIES; i++)
        if ((table.entry[i].flags & EXTVPD_FLAG_VALID) && !(table.entry[i].flags & EXTVPD_FLAG_RW))
            line(table.entry[i]);
    if (ExtVPD_Max_VPD_W_LENGTH != 0) {
        util_fileWriterPrintf(f, "\n[REGION=VPD-W, size=%d]\n", ExtVPD_Max_VPD_W_LENGTH);
        for (int i = 1; i < EXTVPD_ENTRIES; i++)
            if ((table.entry[i].flags & EXTVPD_FLAG_VALID) &&
                (table.entry[i].flags & EXTVPD_FLAG_RW))
                line(table.entry[i]);
    }
    /* a failed write or flush is a failed dump */
    bool failed = util_fileWriterCommit(f) != RC_SUCCESS;
    return failed ? 1 : 0;
}

// A bad RV checksum is reported but still returns 0, with the table filled; 1 is returned when the
// block has no usable layout.
int EXTVPD_convert_EepBlock_to_SwDb(uint8_t* block, ExtVpd_database* table) {
    bool rvBad = false;
    if (BlockToTable(block, table, &rvBad) != 0) {
        util_print("Error: No valid VPD header found\n");
        return 1;
    }
    if (rvBad) {
        fprintf(stdout, "\n** Error: Invalid checksum in RV field");
        fflush(stdout);
    }
    return 0;
}

// Builds a block of R + W bytes from the table. A result of 1 means bad sizes, no room for the
// headers or at least one entry left out, so callers must not write the block then. block must
// hold EXTVPD_BLOCK_MAX bytes, which are cleared first even if the build fails.
int EXTVPD_convert_SwDb_to_EepBlock(int, const ExtVpd_database* table, uint8_t* block, int count) {
    memset(block, 0, EXTVPD_BLOCK_MAX);
    uint32_t r = ExtVPD_Max_VPD_R_LENGTH, w = ExtVPD_Max_VPD_W_LENGTH;
    if (r + w > EXTVPD_BLOCK_MAX || r < 16)
        return 1;
    // The end tag is the last byte of the block. Without a read-write area that byte falls inside
    // R, so the read-only part has to stop one byte earlier.
    uint32_t rEnd = w == 0 ? r - 1 : r; /* R' */
    block[0] = VPD_TAG_ID_STRING;
    const char* name = VPD_DEFAULT_PRODUCT_NAME;
    size_t nameLength = strlen(VPD_DEFAULT_PRODUCT_NAME);
    // The first valid name entry wins wherever it stands in the table, and the default product
    // name is used if there is none.
    for (int i = 0; i < EXTVPD_ENTRIES; i++) {
        const ExtVpd_entry& e = table->entry[i];
        if ((e.flags & EXTVPD_FLAG_VALID) && (e.flags & EXTVPD_FLAG_NAME)) {
            name = reinterpret_cast<const char*>(e.value);
            nameLength =
                strnlen(name, e.length < EXTVPD_VALUE_MAX ? e.length : EXTVPD_VALUE_MAX - 1);
            break;
        }
    }
    // Counts the closing zero, which the memset has already put in place: a name of 19 characters
    // gives an identifier length of 20.
    uint32_t n = (uint32_t)nameLength + 1;
    /* identifier, VPD-R header, RV with its checksum byte */
    if (3 + n + 3 + 4 > rEnd)
        return 1;
    block[1] = (uint8_t)n;
    block[2] = (uint8_t)(n >> 8);
    memcpy(block + 3, name, nameLength);
    uint32_t p = 3 + n;
    block[p] = VPD_TAG_READ_ONLY;
    // What is left of the area after both 3-byte headers and the identifier: with rEnd 512 and n
    // 20 this is 486, low byte first.
    block[p + 1] = (uint8_t)(rEnd - n - 6);
    block[p + 2] = (uint8_t)((rEnd - n - 6) >> 8);
    p += 3;
    int fit = 0;
    // A count of 0 means the whole table. The limit applies to read-only entries; the read-write
    // loop below goes through the full table.
    int limit = count == 0 ? EXTVPD_ENTRIES : (count < EXTVPD_ENTRIES ? count : EXTVPD_ENTRIES);
    for (int i = 0; i < limit; i++) {
        const ExtVpd_entry& e = table->entry[i];
        if (!(e.flags & EXTVPD_FLAG_VALID) || (e.flags & (EXTVPD_FLAG_RW | EXTVPD_FLAG_NAME)) ||
            e.keyword[0] == 0 || e.keyword[0] == '0')
            continue;
        uint32_t len = e.length > EXTVPD_VALUE_MAX ? EXTVPD_VALUE_MAX : e.length;
        // With rEnd 512 and p 490, a value of 15 bytes still fits, as 490 + 3 + 15 + 4 is 512, and
        // one of 16 does not. A skipped entry does not end the loop, so shorter ones after it are
        // still placed.
        if (p + 3 + len + 4 > rEnd) { /* RV needs its header and checksum byte */
            fit = 1;
            continue;
        }
        block[p] = e.keyword[0];
        block[p + 1] = e.keyword[1];
        block[p + 2] = (uint8_t)len;
        memcpy(block + p + 3, e.value, len);
        p += 3 + len;
    }
    block[p] = 'R';
    block[p + 1] = 'V';
    block[p + 2] = (uint8_t)(rEnd - p - 3);
    // Has to come after the RV header is written, since the sum covers it. If the bytes so far add
    // up to 0x3A the checksum is 0xC6, and the total wraps to 0.
    block[p + 3] = (uint8_t)(0u - Sum8(block, p + 3));
    if (w != 0) {
        // The smallest read-write area holds its own header, the RW header and the end tag: 3 + 3
        // + 1 bytes.
        if (w < 7)
            return 1;
        uint32_t q = r;
        uint32_t wEnd = r + w - 1; /* the end tag */
        block[q] = VPD_TAG_READ_WRITE;
        // Leaves out the 3-byte header and the end tag: a W of 128 gives 124.
        block[q + 1] = (uint8_t)(w - 4);
        block[q + 2] = (uint8_t)((w - 4) >> 8);
        q += 3;
        for (int i = 0; i < EXTVPD_ENTRIES; i++) {
            const ExtVpd_entry& e = table->entry[i];
            if (!(e.flags & EXTVPD_FLAG_VALID) || !(e.flags & EXTVPD_FLAG_RW) ||
                (e.flags & EXTVPD_FLAG_NAME))
                continue;
            uint32_t len = e.length > EXTVPD_VALUE_MAX ? EXTVPD_VALUE_MAX : e.length;
            // With R 512 and W 128, wEnd is 639 and the first field starts at 515, so its value
            // may take up to 118 bytes.
            if (q + 3 + len + 3 > wEnd) { /* RW needs its header */
                fit = 1;
                continue;
            }
            block[q] = e.keyword[0];
            block[q + 1] = e.keyword[1];
            block[q + 2] = (uint8_t)len;
            memcpy(block + q + 3, e.value, len);
            q += 3 + len;
        }
        block[q] = 'R';
        block[q + 1] = 'W';
        block[q + 2] = (uint8_t)(wEnd - q - 3);
    }
    block[r + w - 1] = VPD_TAG_END;
    return fit;
}

// Prints the fields that match the first two characters of keyword, from both areas. R and W must
// be set for this block beforehand.
void EXTVPD_show_vpd_info(uint8_t* block, const char* keyword) {
    BlockLayout l = HeaderWalk(block);
    if (!l.ok) {
        util_print("\nError: No valid VPD header found");
        return;
    }
    bool rvBad = false;
    // Field data has no closing zero of its own, so the length is bounded by the bytes inside the
    // area.
    auto text = [](const VpdField& f) {
        return std::string(reinterpret_cast<const char*>(f.data),
                           strnlen(reinterpret_cast<const char*>(f.data), f.available));
    };
    WalkReadOnly(block, l, &rvBad, [&](const VpdField& f) {
        if (IsKey(f, keyword[0], keyword[1]) && f.available > 0 && f.data[0] != 0)
            util_print("VPD (%c%c): %s", keyword[0], keyword[1], text(f).c_str());
        return true;
    });
    if (rvBad)
        util_print("\nError: Invalid checksum in RV field");
    WalkReadWrite(block, l, [&](const VpdField& f) {
        // YB is shown byte by byte in hex because it may contain zeros, at which a string would
        // end.
        if (keyword[0] == 'Y' && keyword[1] == 'B') {
            if (IsKey(f, 'Y', 'B')) {
                util_print("VPD Vendor Specific Data (YB):");
                for (uint32_t i = 0; i < f.available; i++)
                    util_print(" 0x%x", f.data[i]);
            }
        } else if (IsKey(f, keyword[0], keyword[1]) && f.available > 0 && f.data[0] != 0) {
            util_print("VPD Vendor Specific Data (%c%c): %s", keyword[0], keyword[1],
                       text(f).c_str());
        }
        return true;
    });
}

// Programs the block from a text file. All checks and the build come before the erase, so a bad
// file, lack of room or a failed read leaves the old block in place.
int EXTVPD_se_program(int verbose, const char* path) {
    int space = eprom_free_space(CODE_IMAGE_EXT_VPD, 25, 25);
    if (!FwQz7DirValidBootCode()) {
        util_print("Directory is not supported by bootcode\r\n");
        return 28;
    }
    ExtVpd_database table;
    memset(&table, 0, sizeof(table));
    int count = 0;
    if (EXTVPD_load_entries(verbose, path, &table, &count) != 0) {
        util_print("Failed to parse the VPD file: %s\r\n", path);
        return 56;
    }
    // Rounded up to whole dwords: R 512 and W 125 make 637, which becomes 640. The added bytes are
    // zero because the buffer is cleared before the build.
    uint32_t length = ((uint32_t)ExtVPD_Max_VPD_R_LENGTH + ExtVPD_Max_VPD_W_LENGTH + 3) & ~3u;
    _NIC_INFO* nic = util_curNic();
    /* no free space known is no free space lacking */
    if (space < 0)
        return RC_NVRAM_READ;
    if ((uint32_t)space < length || nic == nullptr || nic->nvramSize < length) {
        util_print("Not enough NVRAM space for the Extended VPD.\r\n");
        return RC_NO_SPACE;
    }
    // length can reach the full EXTVPD_BLOCK_MAX, and the CRC is then written behind it, so the
    // buffer must be larger than the block.
    uint8_t block[EXTVPD_BLOCK_MAX + 8];
    memset(block, 0, sizeof(block));
    /* the block is built before anything is erased: entries that do not fit
     * leave the old block in place */
    if (EXTVPD_convert_SwDb_to_EepBlock(verbose, &table, block, count) != 0) {
        util_print("VPD block size exceeds buffer!\r\n");
        return RC_NO_SPACE;
    }
    // The 4 bytes for the CRC count too, because they are part of the entry.
    int rc = DirRoomKnown(CODE_IMAGE_EXT_VPD, length + 4);
    if (rc != RC_SUCCESS) {
        if (rc == RC_NO_SPACE)
            util_print("Not enough NVRAM space for the Extended VPD.\r\n");
        return rc;
    }
    /* kept to be written back should the new block still not be placed */
    uint8_t old[EXTVPD_BLOCK_MAX];
    uint32_t oldWords = 0;
    // A failed read, or an old entry too long for the buffer, ends the job here: once erased, that
    // entry could not be put back.
    int haveOld = ReadExtVpdEntry(old, &oldWords);
    if (haveOld < 0)
        return RC_NVRAM_READ;
    // RC_DIR_NOT_FOUND is fine here, as it is the normal case when the block is programmed for the
    // first time.
    rc = FwQz7DirErase(CODE_IMAGE_EXT_VPD, 0);
    if (rc != RC_SUCCESS && rc != RC_DIR_NOT_FOUND) {
        util_print("Directory erase failed!\r\n");
        return rc;
    }
    util_print("\n\n");
    rc = WriteExtVpdEntry(block, length);
    // The old entry was read with its CRC, so it goes back as it was, without WriteExtVpdEntry
    // adding another. rc keeps the first failure, so even a successful restore is reported as a
    // failed programming.
    if (rc != RC_SUCCESS && haveOld == 1 && !util_quitRequested() &&
        FwQz7DirWrite(CODE_IMAGE_EXT_VPD, old, oldWords * 4, 0, 0, 0, 1) != RC_SUCCESS)
        util_print("Failed to restore the former Extended VPD!\r\n");
    return rc;
}

// Writes a finished block as it is, without checking its layout. The caller provides 4 writable
// bytes behind length for the CRC.
int EXTVPD_write_block(uint8_t* block, uint32_t length) {
    return WriteExtVpdEntry(block, length);
}
