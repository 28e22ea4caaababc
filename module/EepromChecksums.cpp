/*
 * EepromChecksums.cpp - the region checksum walk behind "crc", over the NVRAM or an image;
 * leans on Directory, the VPD readers (EECfg), the self-boot readers, Flash.
 */
#include <stdlib.h>
#include <string.h>

#include "ChipPredicates.h"
#include "Directory.h"
#include "EECfg.h"
#include "Eeprom.h"
#include "Flash.h"
#include "HostGlobals.h"
#include "Qz7Module.h"
#include "Utility.h"
#include "Vpd.h"
#include "kvcfg.h"
#include "selfboot.h"

/* ==== Region checksums ======================================================
 * The walk behind "crc": every checksum-protected region of the NVRAM (or
 * of an image about to be programmed), one row per region. Hardware
 * self-boot images carry parity fields and a VPD checksum, software
 * self-boot images 8-bit sums, the legacy layout a CRC-32 trailer per
 * region. Lengths come from NVRAM and cannot be trusted: every region is
 * checked against the part (or the image) before it is read, and a repair
 * writes only the words that hold the trailer.
 */

namespace {

// Transfer size for ReadRegion and ReadRegionCrc. It has to stay a multiple of 4, because reads
// are issued in words as n / 4, and it also sets how often a long read polls for a quit request.
const uint32_t kPiece = 4096;
const char kReadFailed[] = "Failed to read NVRAM!\r\n";

// ROW_PASS also covers rows listed as N/A and mismatches whose corrected trailer read back as
// written. ROW_UNREPAIRED arises only for a SEC or SEB mismatch while repair is on; every other
// mismatch left uncorrected gives ROW_FAIL.
enum RowResult { ROW_PASS, ROW_FAIL, ROW_UNREPAIRED };

// Rounds a byte count up to whole words, so 4093 gives 4096 and 4096 stays 4096. The sum is formed
// in 64 bits so that adding 3 cannot wrap before the mask is applied.
uint32_t Round4Up(uint32_t n) {
    return (uint32_t)(((uint64_t)n + 3) & ~3ull);
}

bool IsSecOrSeb(const char* name) {
    return strcmp(name, "SEC") == 0 || strcmp(name, "SEB") == 0;
}

// The range shown is inclusive, hence the minus 1: offset 0x200 with length 0x100 prints
// 00000200-000002FF. The line is left open for the caller to finish with the checksums and status.
void PrintRowStart(const char* name, uint32_t offset, uint32_t length) {
    util_print("%-16s %08X-%08X ", name, offset, offset + length - 1);
}

/* Stored and computed CRC of a region held in buf (length bytes). SEC and
 * SEB keep theirs in bytes 12 to 15, taken as zero for the computation. */
void RegionCrcs(const char* name, uint8_t* buf, uint32_t length, uint32_t* stored,
                uint32_t* computed) {
    // The two cases differ in coverage as well as in trailer position: here the CRC runs over the
    // full length, otherwise it stops 4 bytes short. Callers must guarantee at least 16 bytes for
    // this case and 4 for the other; CheckRegion does so before anything is read.
    if (IsSecOrSeb(name)) {
        *stored = NvramGetLe32(buf + 12);
        memset(buf + 12, 0, 4);
        *computed = ~Q5ComputeCrc32(buf, length, 0xFFFFFFFFu);
        // Restores the field zeroed for the computation, so buf leaves as it came in.
        NvramPutLe32(buf + 12, *stored);
        return;
    }
    *stored = NvramGetLe32(buf + length - 4);
    *computed = ~Q5ComputeCrc32(buf, length - 4, 0xFFFFFFFFu);
}

// The limit that CheckRegion, WalkBootCode and sb_patchChksum test against. With no current NIC it
// is 0, so any region of nonzero length counts as out of range. EpromChksum stores a fresh size in
// nvramSize before it starts a walk.
uint32_t CurrentNvramSize() {
    _NIC_INFO* nic = util_curNic();
    return nic != nullptr ? nic->nvramSize : 0;
}

/* Reads a region into buf (whole words, pieces of at most 4 KiB). */
bool ReadRegion(uint32_t offset, uint8_t* buf, uint32_t bytes, bool* quit) {
    // bytes must be a multiple of 4, since n / 4 would drop a partial last word; callers pass a
    // length through Round4Up. On failure buf may be partly filled.
    for (uint32_t done = 0; done < bytes;) {
        // quit is set only here, which lets CheckRegion tell a user's stop from a read error and
        // leave out the read-failure message.
        if (util_quitRequested()) {
            *quit = true;
            return false;
        }
        uint32_t n = bytes - done < kPiece ? bytes - done : kPiece;
        uint32_t st = util_nvmRead(offset + done, reinterpret_cast<uint32_t*>(buf + done), n / 4);
        if (st != KV_OK) {
            util_debug("SeChkSum: read at 0x%X failed (%u)\n", offset + done, st);
            return false;
        }
        done += n;
    }
    return true;
}

// A missing callback or a nonzero return from it counts as a refusal, so nothing is written
// without an answer. Only uppercase 'Y' is accepted.
bool AskCorrect() {
    uint32_t answer = 0;
    if (gpNvm->scrn_yes_no == nullptr ||
        gpNvm->scrn_yes_no(&answer, 0, "Do you want to correct the checksum (y/n)?") != 0)
        return false;
    return answer == 'Y';
}

/*
 * Writes the corrected trailer. A region of 8 bytes or more whose length
 * is whole words rewrites its last two words (the one before the CRC
 * unchanged); a shorter or odd-length region rewrites only the words that
 * hold its trailer, so nothing outside the region is written. Then reads
 * the words back. buf holds the region rounded up to whole words.
 */
bool WriteTrailer(uint32_t offset, uint8_t* buf, uint32_t length, uint32_t computed) {
    NvramPutLe32(buf + length - 4, computed);
    // With length 16, first is 8 and two words are written. With length 10 the trailer occupies
    // bytes 6 to 9, first is (10 - 4) & ~3 = 4, and the two words cover bytes 4 to 11; bytes 10
    // and 11 go back as they were read, which is why buf must hold the rounded-up region.
    uint32_t first = length >= 8 && length % 4 == 0 ? length - 8 : (length - 4) & ~3u;
    uint32_t words = (Round4Up(length) - first) / 4;
    uint32_t st = util_nvmWrite(offset + first, reinterpret_cast<uint32_t*>(buf + first), words);
    if (st != KV_OK) {
        util_debug("SeChkSum: write failed (%u) at 0x%X, length %u\n", st, offset, length);
        return false;
    }
    UtilUpdateFWPassed();
    // At most two words are ever rewritten, so 12 bytes are enough for the read-back.
    uint8_t back[12];
    if (util_nvmRead(offset + first, reinterpret_cast<uint32_t*>(back), words) != KV_OK)
        return false;
    // The trailer need not start on a word boundary, so it is found relative to first: for length
    // 10 it sits at 10 - 4 - 4 = 2 in back.
    return NvramGetLe32(back + (length - 4 - first)) == computed;
}

/* Regions above this size are checked as they are read, in 4 KiB pieces,
 * so that a large image never needs a buffer of its own size. */
const uint32_t kWholeRegionMax = 0x10000;

/* The region's tail, from a word-aligned base at most 19 bytes before its
 * end: what the trailer repair rewrites and reads back. */
struct RegionTail {
    // Counted from the start of the region, not of the NVRAM; CheckRegion adds the region's offset
    // before it writes.
    uint32_t base = 0;
    // At most 19 bytes remain after base, which round up to 20 with the last word, so 32 leaves
    // room to spare.
    uint8_t bytes[32] = {};
};

/* Reads a region piece by piece: CRC-32 over all but its last 4 bytes, and
 * its tail kept. */
bool ReadRegionCrc(uint32_t offset, uint32_t length, uint32_t* stored, uint32_t* computed,
                   RegionTail* tail, bool* quit) {
    uint8_t piece[kPiece];
    uint32_t bytes = Round4Up(length);
    uint32_t crc = 0xFFFFFFFFu;
    // Needs a length of at least 16, which holds because ReadAndCheck sends only regions above
    // kWholeRegionMax here. For length 0x11008 base is 0x10FF8.
    tail->base = (length - 16) & ~3u;
    for (uint32_t done = 0; done < bytes;) {
        uint32_t n = bytes - done < kPiece ? bytes - done : kPiece;
        if (!ReadRegion(offset + done, piece, n, quit))
            return false;
        // The trailer must stay out of the CRC even when it straddles two pieces. For length
        // 0x11002 the CRC ends at 0x10FFE: the piece at 0x10000 contributes 0xFFE bytes and the
        // last piece, at 0x11000, none. crc is carried between pieces uncomplemented and inverted
        // once after the loop, to match RegionCrcs.
        if (done < length - 4) {
            uint32_t take = length - 4 - done < n ? length - 4 - done : n;
            crc = Q5ComputeCrc32(piece, take, crc);
        }
        // The tail too may span two pieces. With length 0x11008 and base 0x10FF8, the piece at
        // 0x10000 supplies the first 8 tail bytes and the piece at 0x11000 the next 8, placed at
        // index 8.
        if (done + n > tail->base) {
            uint32_t from = done > tail->base ? done : tail->base;
            memcpy(tail->bytes + (from - tail->base), piece + (from - done), done + n - from);
        }
        done += n;
    }
    *stored = NvramGetLe32(tail->bytes + (length - 4 - tail->base));
    *computed = ~crc;
    return true;
}

// The two failures are kept apart because an allocation failure is already logged by ReadAndCheck,
// while a failed read still needs its row finished by CheckRegion.
enum RegionRead { REGION_READ_OK, REGION_READ_FAILED, REGION_NO_MEMORY };

/* Reads the region and computes its checksums; buf (the region rounded to
 * words) is filled for small regions and the SEC/SEB blocks, else only the
 * tail is kept. */
RegionRead ReadAndCheck(const char* name, uint32_t offset, uint32_t length, uint8_t** buf,
                        RegionTail* tail, uint32_t* stored, uint32_t* computed, bool* quit) {
    // SEC and SEB take the whole-buffer path at any size, because their CRC field at byte 12 must
    // be zeroed before the computation and the piecewise reader has no step for that. A region of
    // exactly 0x10000 bytes is still read whole.
    if (length > kWholeRegionMax && !IsSecOrSeb(name))
        return ReadRegionCrc(offset, length, stored, computed, tail, quit) ? REGION_READ_OK
                                                                           : REGION_READ_FAILED;
    uint32_t bytes = Round4Up(length);
    *buf = static_cast<uint8_t*>(calloc(1, bytes));
    if (*buf == nullptr) {
        LogPrnt(gpNvm->m_global_vars.pReturnCode, RC_NO_MEMORY, 0,
                "SechkSum: pBuf allocation failed!\n");
        return REGION_NO_MEMORY;
    }
    // The buffer already belongs to the caller at this point, so a failed read does not free it
    // here; CheckRegion frees it on each path after the call.
    if (!ReadRegion(offset, *buf, bytes, quit))
        return REGION_READ_FAILED;
    RegionCrcs(name, *buf, length, stored, computed);
    return REGION_READ_OK;
}

// Prints one complete row and, when repair is on and the user agrees, rewrites the trailer. Bounds
// are tested before the N/A case, so even an entry that is merely listed fails when it is too
// short or runs past the part.
RowResult CheckRegion(const char* name, uint32_t offset, uint32_t length, int repair, int na) {
    PrintRowStart(name, offset, length);
    // Formed in 64 bits: offset 0xFFFFFF00 with length 0x200 would wrap to 0x100 in 32 bits and
    // pass the size test.
    uint64_t end = (uint64_t)offset + length;
    bool secSeb = IsSecOrSeb(name);
    if (length < (secSeb ? 16u : 4u) || end > CurrentNvramSize()) {
        util_print("Failed\r\n");
        return ROW_FAIL;
    }
    if (na) {
        util_print("-------- -------- N/A\n");
        return ROW_PASS;
    }
    uint8_t* buf = nullptr;
    RegionTail tail;
    bool quit = false;
    uint32_t stored = 0, computed = 0;
    RegionRead read = ReadAndCheck(name, offset, length, &buf, &tail, &stored, &computed, &quit);
    if (read != REGION_READ_OK) {
        if (read == REGION_READ_FAILED)
            util_print(quit ? "Failed\r\n" : kReadFailed);
        free(buf);
        return ROW_FAIL;
    }
    // The values were read as little-endian, so swapping them shows the bytes in the order they
    // lie in NVRAM: 78 56 34 12 is held as 0x12345678 and printed as 78563412.
    util_print("%08X %08X ", SwapByteU32(stored), SwapByteU32(computed));
    RowResult result = ROW_PASS;
    if (stored == computed) {
        util_print("Ok\r\n");
    } else {
        util_print("Failed\r\n");
        if (!repair) {
            result = ROW_FAIL;
        } else if (secSeb) {
            result = ROW_UNREPAIRED; /* never corrected here; the walk goes on */
        } else if (!AskCorrect()) {
            util_print("\r\n");
            result = ROW_FAIL;
        } else {
            util_curNic()->eepromInfoState = 0;
            util_print(" -- Corrected");
            // buf stays null when the region was read piecewise, and the kept tail is then treated
            // as a small region of its own. For length 0x10001, tail.base is 0xFFF0 and the tail
            // is 17 bytes long; computed still covers the whole region.
            bool ok = buf != nullptr ? WriteTrailer(offset, buf, length, computed)
                                     : WriteTrailer(offset + tail.base, tail.bytes,
                                                    length - tail.base, computed);
            util_print(ok ? "\r\n" : ", but failed\r\n");
            result = ok ? ROW_PASS : ROW_FAIL;
        }
    }
    free(buf);
    return result;
}

/* The walk's verdict: a failed row ends it; a mismatch left unrepaired
 * lets it go on but still makes it fail. */
struct Walk {
    bool unrepaired = false;
    // The return value says whether the walk may go on, not whether the row passed. A caller that
    // reaches the end must also look at unrepaired, as LegacyWalk does.
    bool Row(RowResult r) {
        if (r == ROW_UNREPAIRED)
            unrepaired = true;
        return r != ROW_FAIL;
    }
};

bool Quit() {
    return util_quitRequested();
}

/* ---- self-boot ------------------------------------------------------------ */

struct SbHeaderRow {
    uint32_t length;
    uint32_t extOffset;
};

// In each usable row the extension word is the last word of the header, so extOffset is length -
// 4. The lengths do not grow steadily with the revision (6 has 80 bytes, 7 has 44), so a new
// revision needs its own entry and a higher bound in the test below.
bool SbHeaderRowOf(uint32_t revision, SbHeaderRow* row) {
    /* header bytes and extension word offset by revision; 1 has none */
    static const SbHeaderRow kRows[8] = {{20, 16}, {0, 0},   {24, 20}, {28, 24},
                                         {32, 28}, {36, 32}, {80, 76}, {44, 40}};
    if (revision >= 8 || kRows[revision].length == 0)
        return false;
    *row = kRows[revision];
    return true;
}

/* Rows of a software self-boot image: header, then the ICP and SCP patch
 * blocks; every row is shown and the results are combined. */
bool SelfbootWalk(const selfboot_r6_t* s, int repair, const uint8_t* image, uint32_t imageLength) {
    util_print("Region           Address Range     NVR Exp  Status\n");
    util_print("---------------- ----------------- --- ---  -------\n");
    uint8_t sum = sb_chksum_all_rev(s);
    SbHeaderRow row;
    if (!SbHeaderRowOf(sb_revision(s->header[0]), &row)) {
        util_print("Error : Invalid Revision when checking CRC.\n");
        return false;
    }
    uint32_t stored = s->ext >> 24;
    // The byte that would bring the 8-bit total to zero. With stored 0x10 and sum 0x05 it is 0x0B:
    // swapping 0x10 for 0x0B takes 5 off the total. It goes into the top byte of ext, and the low
    // 24 bits are kept.
    uint32_t expected = (stored - sum) & 0xFF;
    uint32_t corrected = (s->ext & 0x00FFFFFFu) | expected << 24;
    bool ok = sb_showchksum("Selfboot Format1", 0, row.length, stored, sum, repair, corrected,
                            row.extOffset) == 0;
    uint32_t at = sb_patchOffset(s);
    uint32_t flags = sb_flags(s);
    if (flags & SB_FLAG_ICP) {
        uint32_t blockLength = 0;
        // The plain & in &= does not short-circuit, so the patch row is produced even after the
        // header row has failed. blockLength then tells where the SCP block starts, as it directly
        // follows the ICP block.
        ok &= sb_patchChksum("ICP Patch", at, &blockLength, repair, image, imageLength) == 0;
        at += blockLength;
    }
    if (flags & SB_FLAG_SCP) {
        uint32_t blockLength = 0;
        ok &= sb_patchChksum("SCP Patch", at, &blockLength, repair, image, imageLength) == 0;
    }
    util_print("\n");
    return ok;
}

/* Parity lines and the VPD line of a hardware self-boot image (host-order
 * words, bytes of them); only the VPD decides. */
bool HwSelfbootReport(uint32_t* words, uint32_t bytes) {
    // Words up to index 4 are read without a look at bytes, so the buffer must hold at least five;
    // both callers allocate more than that and zero it first.
    const hw_sb_base* h = reinterpret_cast<const hw_sb_base*>(words);
    struct {
        uint32_t stored;
        int group;
    } lines[] = {{words[0] >> 25, 0}, {words[2] >> 25, 1}, {(words[4] >> 16) & 0x3FFF, 2}};
    for (int i = 0; i < 3; i++) {
        uint32_t expected = hw_sb_parity(lines[i].group, h);
        util_print("Parity %d:  NVR = %04X  Exp = %04X  Status = %s\n", i + 1, lines[i].stored,
                   expected, lines[i].stored == expected ? "OK" : "ERROR");
    }
    bool ok = true;
    // Without this bit in word 1 there is no VPD line and the result stays true, whatever the
    // parity lines show. With it, bytes must reach HW_SB_VPD_END before the VPD is parsed.
    if (words[1] & 0x40) {
        VpdInfo info;
        ok = bytes >= HW_SB_VPD_END && get_sb_vpd_info(&info, nullptr, words) == 0;
        util_print("VPD Chksum:  Status = %s\n", ok ? "OK" : "ERROR");
    }
    util_print("\n");
    return ok;
}

/* ---- legacy walk ----------------------------------------------------------- */

void PrintLegacyHead() {
    util_print("Region           Address Range     Content  Checksum Status\r\n");
    util_print("---------------- ----------------- -------- -------- -------\r\n");
}

// Opens diagnostic access once per NIC. diagOpen is set only after success, so a failed attempt is
// tried again on the next call, and nothing in this walk closes it.
bool OpenDiag(_NIC_INFO* nic) {
    if (nic->diagOpen != 0)
        return true;
    if (gpNvm->kv_init_diag == nullptr || gpNvm->kv_init_diag(nic->adapter.handle) != KV_OK) {
        util_print("Failed to read NVRAM!\r\nPlease make sure no other applications are "
                   "exercising the same NIC \r\n");
        return false;
    }
    nic->diagOpen = 1;
    return true;
}

/* Types listed without a check in the NVRAM walk. */
bool NvramNotApplicable(uint32_t type) {
    return type == 0x07 || type == 0x08 || type == 0x0A || type == 0x0E || type == 0x11 ||
           type == 0x80 || type == 0x81;
}

bool InMemNotApplicable(uint32_t type) {
    return type == 0x07 || type == 0x08 || type == 0x0A || type == 0x0E || type == 0x11 ||
           type == 0x0C;
}

// Called only after the directory's own row has passed, so its offset and length are already known
// to lie within the part.
bool WalkExtendedDirectory(const _KV_FW_MEDIA_CODE_OFFSET_REGION& e, int repair, Walk* walk) {
    uint32_t words = DirEntryWords(NvramGetBe32(&e.typeLength));
    // The last word is the directory's CRC and holds no entry. The count is then capped at the
    // size of the local table; when the directory is shorter, the zeroed remainder reads as empty
    // entries, which the loop skips.
    uint32_t readWords = words > 0 ? words - 1 : 0;
    if (readWords > EXTDIR_ENTRY_BYTES / 4)
        readWords = EXTDIR_ENTRY_BYTES / 4;
    _KV_FW_MEDIA_CODE_OFFSET_REGION ext[EXTDIR_ENTRIES];
    memset(ext, 0, sizeof(ext));
    if (readWords != 0 && util_nvmRead(NvramGetBe32(&e.offset), reinterpret_cast<uint32_t*>(ext),
                                       readWords) != KV_OK) {
        util_debug("EpromChksum: extended directory read failed\n");
        return false;
    }
    for (uint32_t j = 0; j < EXTDIR_ENTRIES; j++) {
        uint32_t w1 = NvramGetBe32(&ext[j].typeLength);
        if (DirEntryWords(w1) == 0)
            continue;
        uint32_t type = DirEntryType(w1);
        if (type == CODE_IMAGE_MARROW_MAILBOX || type == CODE_IMAGE_MARROW_UPDATE)
            continue;
        if (Quit())
            return false;
        if (!walk->Row(CheckRegion(UtilCodeImageStr((uint8_t)type), NvramGetBe32(&ext[j].offset),
                                   DirEntryBytes(w1), repair, type == 0x80 || type == 0x81)))
            return false;
    }
    return true;
}

bool WalkPrimaryEntries(const _KV_FW_EEPROM_INFO& head, int repair, Walk* walk) {
    for (uint32_t i = 0; i < NVRAM_DIR_ENTRIES; i++) {
        uint32_t w1 = NvramGetBe32(&head.dir[i].typeLength);
        uint32_t length = DirEntryBytes(w1);
        if (length == 0)
            continue;
        if (Quit())
            return false;
        uint32_t type = DirEntryType(w1);
        uint32_t offset = NvramGetBe32(&head.dir[i].offset);
        const char* name = UtilCodeImageStr((uint8_t)type);
        if (type == CODE_IMAGE_APE_CFG) {
            // This type does not go through CheckRegion: ape_cfg_verify completes the row begun
            // here, and a nonzero result ends the walk at once. The repair flag is not passed on.
            PrintRowStart(name, offset, length);
            if (ape_cfg_verify(nullptr, offset, length, 0) != 0)
                return false;
            continue;
        }
        if (!walk->Row(CheckRegion(name, offset, length, repair, NvramNotApplicable(type))))
            return false;
        if (type == CODE_IMAGE_EXT_DIR && !WalkExtendedDirectory(head.dir[i], repair, walk))
            return false;
    }
    return true;
}

// Checks the first boot block at the address in the header, then looks for a second one directly
// behind it. The absence of a second block is not an error.
bool WalkBootCode(const _KV_FW_EEPROM_INFO& head, int repair, Walk* walk) {
    uint32_t bootOffset = NvramGetBe32(&head.header.bootOffset);
    int at264 = 0;
    if (!IsATBufferedFlash(&at264)) {
        util_print("Failed to get NVRAM type!\r\n");
        return false;
    }
    // On this kind of flash the header holds a physical address, while the reads and the bounds
    // test use logical ones, so it is converted before first use.
    if (at264)
        bootOffset = (uint32_t)FlashPhysicalToLogicalAddress(bootOffset);
    uint32_t bootLength = (uint32_t)((uint64_t)NvramGetBe32(&head.header.bootWords) * 4);
    if (Quit() || !walk->Row(CheckRegion("Boot Code", bootOffset, bootLength, repair, 0)) || Quit())
        return false;
    // A second block starts with 8 bytes: the magic and a length, which is used as bytes, unlike
    // the word count in the main header. With boot code at 0x200 and 0x3000 bytes long, the header
    // is at 0x3200 and the region checked starts at 0x3208.
    uint64_t second = (uint64_t)bootOffset + bootLength;
    if (second + 8 > CurrentNvramSize())
        return true; /* no room for a second block header: there is none */
    uint8_t hdr[8];
    if (util_nvmRead((uint32_t)second, reinterpret_cast<uint32_t*>(hdr), 2) != KV_OK) {
        util_print(kReadFailed);
        return false;
    }
    if (NvramGetBe32(hdr) != NVRAM_BOOTSTRAP_MAGIC)
        return true;
    return walk->Row(
        CheckRegion("2nd Boot Code", (uint32_t)second + 8, NvramGetBe32(hdr + 4), repair, 0));
}

// Fixed regions come first, because the later rows take their offsets and lengths from the header
// and directory that these rows verify. Any failed row ends the walk.
bool LegacyWalk(_NIC_INFO* nic, int repair) {
    PrintLegacyHead();
    if (!OpenDiag(nic) || Quit())
        return false;
    Walk walk;
    if (!walk.Row(CheckRegion("Bootstrap", 0, NVRAM_HDR_SIZE, repair, 0)) || Quit())
        return false;
    if (FwQz7DirVerifyChecksum("Directory", NVRAM_DIR_OFFSET, NVRAM_DIR_SIZE, repair) != 0)
        return false;
    if (!walk.Row(CheckRegion("Manufacture", NVRAM_MANUF_OFFSET, NVRAM_MANUF_SIZE, repair, 0)))
        return false;
    if (util_device_support_manufactureII_region() &&
        !walk.Row(CheckRegion("Manufacture II", NVRAM_MANUF2_OFFSET, NVRAM_MANUF_SIZE, repair, 0)))
        return false;
    if (Quit())
        return false;
    /* read after the rows above, so that corrected trailers are seen */
    _KV_FW_EEPROM_INFO head;
    if (util_nvmRead(0, reinterpret_cast<uint32_t*>(&head), NVRAM_HEAD_SIZE / 4) != KV_OK) {
        util_print(kReadFailed);
        return false;
    }
    if (!WalkBootCode(head, repair, &walk) || !WalkPrimaryEntries(head, repair, &walk))
        return false;
    // A SEC or SEB mismatch met during a repair did not stop the walk, so it has to be turned into
    // a failure here.
    return !walk.unrepaired;
}

/* ---- in-memory rows -------------------------------------------------------- */

bool InMemRow(const uint8_t* image, uint32_t imageLength, const char* name, uint32_t offset,
              uint32_t length, int na) {
    return SeChkSumInMem(image, imageLength, name, offset, length, na) == 1;
}

bool InMemLegacy(const uint8_t* image, uint32_t imageLength) {
    PrintLegacyHead();
    if (Quit())
        return false;
    if (!InMemRow(image, imageLength, "Bootstrap", 0, NVRAM_HDR_SIZE, 0))
        return false;
    // The length test must come first, since the image verifier is not given the image length.
    // When it fails, the verifier never runs and the Directory row is printed by hand below.
    if (imageLength < NVRAM_HEAD_SIZE_SHORT ||
        FwQz7DirVerifyImageChecksum("Directory", NVRAM_DIR_OFFSET, NVRAM_DIR_SIZE, image, 0) != 0) {
        if (imageLength < NVRAM_HEAD_SIZE_SHORT) {
            PrintRowStart("Directory", NVRAM_DIR_OFFSET, NVRAM_DIR_SIZE);
            util_print("Failed\r\n");
        }
        return false;
    }
    if (!InMemRow(image, imageLength, "Manufacture", NVRAM_MANUF_OFFSET, NVRAM_MANUF_SIZE, 0))
        return false;
    if (util_image_support_multi_SDID(image) &&
        !InMemRow(image, imageLength, "Manufacture II", NVRAM_MANUF2_OFFSET, NVRAM_MANUF_SIZE, 0))
        return false;
    if (Quit())
        return false;
    uint32_t bootOffset = NvramGetBe32(image + NVRAM_HDR_BOOT_OFFSET);
    uint32_t bootLength = (uint32_t)((uint64_t)NvramGetBe32(image + NVRAM_HDR_BOOT_WORDS) * 4);
    if (!InMemRow(image, imageLength, "Boot Code", bootOffset, bootLength, 0) || Quit())
        return false;
    // The boot row above has passed, so bootOffset and bootLength are known to lie inside the
    // image before a pointer is formed from them.
    if (util_isTessan() && check_rsa_signature(image + bootOffset, bootLength) != 0) {
        util_print("RSA verification failed\n");
        return false;
    }
    uint64_t second = (uint64_t)bootOffset + bootLength;
    // The size test guards the two header reads that follow it in the same condition. The sum is
    // 64-bit, so it cannot wrap.
    if (second + 8 <= imageLength && NvramGetBe32(image + second) == NVRAM_BOOTSTRAP_MAGIC &&
        !InMemRow(image, imageLength, "2nd Boot Code", (uint32_t)second + 8,
                  NvramGetBe32(image + second + 4), 0))
        return false;
    for (uint32_t i = 0; i < NVRAM_DIR_ENTRIES; i++) {
        const uint8_t* e = image + NVRAM_DIR_OFFSET + i * NVRAM_DIR_ENTRY_SIZE;
        uint32_t w1 = NvramGetBe32(e + 4);
        if (DirEntryWords(w1) == 0)
            continue;
        if (Quit())
            return false;
        uint32_t type = DirEntryType(w1);
        if (!InMemRow(image, imageLength, UtilCodeImageStr((uint8_t)type), NvramGetBe32(e + 8),
                      DirEntryBytes(w1), InMemNotApplicable(type)))
            return false;
    }
    return true;
}

} // namespace

// Returns 1 for a pass and 0 otherwise, the reverse of the sb_ functions, which return RC_SUCCESS.
// An unrepaired SEC or SEB mismatch gives 0.
int SeChkSum(const char* name, uint32_t offset, uint32_t length, int repair, int notApplicable) {
    return CheckRegion(name, offset, length, repair, notApplicable) == ROW_PASS ? 1 : 0;
}

// sum is the 8-bit total with the stored checksum byte included, so a good region gives 0 and the
// expected byte is stored minus sum. correctedWord is in host order. A corrected row still returns
// RC_NVRAM_CHECKSUM, so SelfbootWalk reports that run as failed.
int sb_showchksum(const char* name, uint32_t start, uint32_t length, uint32_t storedByte,
                  uint32_t sum, int repair, uint32_t correctedWord, uint32_t wordOffset) {
    util_print("%-16s %08X-%08X  %02X  %02X  ", name, start, start + length - 1, storedByte & 0xFF,
               (storedByte - sum) & 0xFF);
    if ((sum & 0xFF) == 0) {
        util_print("OK\n");
        return RC_SUCCESS;
    }
    util_print("Failed");
    if (!repair) {
        util_print("\r\n");
        return RC_NVRAM_CHECKSUM;
    }
    // In command-line mode the repair goes ahead without a question; otherwise the user has to
    // agree.
    if (!util_cmdLineMode() && !AskCorrect()) {
        util_print("\r\n");
        return RC_NVRAM_CHECKSUM;
    }
    util_print(" -- Corrected");
    uint32_t at = wordOffset;
    uint32_t word = correctedWord;
    bool wrote = sb_save(&at, &word, 1) == RC_SUCCESS;
    uint32_t back = 0;
    uint32_t st = util_nvmRead(wordOffset, &back, 1);
    if (st != KV_OK) {
        util_debug("sb_showchksum: read-back failed (%u)\n", st);
        util_print(kReadFailed);
        return RC_NVRAM_READ;
    }
    // The raw read-back is in NVRAM byte order, so it is swapped before it is compared with the
    // host-order word.
    if (!wrote || SwapByteU32(back) != correctedWord)
        util_print("but failed");
    util_print("\r\n");
    return RC_NVRAM_CHECKSUM;
}

// Reads the block's first word to learn its length, then loads the rest and sums all bytes. A null
// image means the NVRAM is the source, and the limit follows that choice.
int sb_patchChksum(const char* name, uint32_t offset, uint32_t* blockLength, int repair,
                   const uint8_t* image, uint32_t imageLength) {
    *blockLength = 0;
    const uint32_t* source = reinterpret_cast<const uint32_t*>(image);
    uint64_t limit = image != nullptr ? imageLength : CurrentNvramSize();
    uint32_t w = 0;
    uint32_t at = offset;
    if ((uint64_t)offset + 4 > limit || sb_load(&at, &w, 1, source) != RC_SUCCESS) {
        util_print("%-16s %08X-%08X  --  --  Failed\r\n", name, offset, offset + 3);
        return RC_NVRAM_CHECKSUM;
    }
    uint32_t length = sb_blockBytes(w);
    // Keeps the length within the fixed-size buffer allocated below. blockLength is set before the
    // range test, so the caller can step past a block that fails it.
    if (length > SB_MAX_PATCH_BYTES)
        length = SB_MAX_PATCH_BYTES;
    *blockLength = length;
    if ((uint64_t)offset + length > limit) {
        util_print("%-16s %08X-%08X  --  --  Failed\r\n", name, offset, offset + length - 1);
        return RC_NVRAM_CHECKSUM;
    }
    uint32_t* block = static_cast<uint32_t*>(calloc(1, SB_MAX_PATCH_BYTES));
    if (block == nullptr)
        return RC_NO_MEMORY;
    block[0] = w;
    // Relies on the first sb_load having moved at past word 0, as the remaining words are stored
    // from block + 1 on.
    int rc = length / 4 > 1 ? sb_load(&at, block + 1, length / 4 - 1, source) : RC_SUCCESS;
    if (rc != RC_SUCCESS) {
        util_print(kReadFailed);
        free(block);
        return RC_NVRAM_CHECKSUM;
    }
    uint8_t sum = 0;
    for (uint32_t i = 0; i < length / 4; i++)
        for (int b = 0; b < 4; b++)
            sum = (uint8_t)(sum + (block[i] >> (8 * b)));
    free(block);
    uint32_t stored = w >> 24;
    // The checksum is the top byte of the block's first word, so that word alone is rewritten, at
    // offset. With stored 0x40 and sum 0x05 the new byte is 0x3B.
    uint32_t corrected = (w & 0xFFFFFFu) | (((stored - sum) & 0xFF) << 24);
    return sb_showchksum(name, offset, length, stored, sum, repair, corrected, offset);
}

// Picks one of three walks by the kind of image found and returns 1 for success, 0 for failure.
// The hardware self-boot path only reports; repair reaches the software self-boot and legacy
// walks.
int EpromChksum(int repair) {
    _NIC_INFO* nic = util_curNic();
    if (nic == nullptr || gpNvm == nullptr)
        return 0;
    if (!HasEEPROMInfo()) {
        if (!Quit())
            util_print("Failed to get NVRAM information!\r\nPlease make sure no other "
                       "applications are exercising the same NIC.\r\n");
        return 0;
    }
    unsigned size = GetSeepromSize(0);
    if (size == 0) {
        if (!Quit())
            util_print("Failed to get NVRAM size!\r\n");
        return 0;
    }
    nic->nvramSize = size;
    /* an unreadable first word chooses no walk: a legacy repair would
     * write over a self-boot image */
    SbNvramKind kind = SB_KIND_LEGACY;
    if (sb_nvramKind(&kind) != RC_SUCCESS)
        return 0;
    if (kind == SB_KIND_HW) {
        // At least 160 zeroed bytes are allocated even for a smaller part, so the fixed word
        // positions read by HwSelfbootReport exist.
        uint32_t* words = static_cast<uint32_t*>(calloc(1, Round4Up(size < 160 ? 160 : size)));
        if (words == nullptr)
            return 0;
        bool ok = hw_sb_loadNvram(words, size / 4) == RC_SUCCESS && HwSelfbootReport(words, size);
        free(words);
        return ok ? 1 : 0;
    }
    if (kind == SB_KIND_SW) {
        selfboot_r6_t* s = static_cast<selfboot_r6_t*>(calloc(1, sizeof(selfboot_r6_t)));
        if (s == nullptr)
            return 0;
        bool ok = false;
        if (sb_loadImage(s, 3) == RC_SUCCESS) {
            if (sb_format(s->header[0]) == 0) {
                util_print("No checksum for Selfboot format0\r\n");
                ok = true;
            } else {
                ok = SelfbootWalk(s, repair, nullptr, 0);
            }
        }
        free(s);
        return ok ? 1 : 0;
    }
    // Three outcomes: a read error fails, 0 means no legacy image, and anything else starts the
    // legacy walk. Finding no image only prints a message and returns 1.
    int legacy = util_isLegacyBootCode();
    if (legacy == RC_NVRAM_READ)
        return 0;
    if (legacy == 0) {
        if (nic->useNVRAM != 1 && sb2_otpIsSelfbootII())
            util_print("This command does not check CRC in OTP\n");
        else
            util_print("There is no valid image in NVRAM\n");
        return 1;
    }
    return LegacyWalk(nic, repair) ? 1 : 0;
}

int SeChkSumInMem(const uint8_t* image, uint32_t imageLength, const char* name, uint32_t offset,
                  uint32_t length, int notApplicable) {
    PrintRowStart(name, offset, length);
    if ((uint64_t)offset + length > imageLength) {
        util_print("Failed\r\n");
        return 0;
    }
    // Tested before the minimum length, so an N/A entry shorter than 4 bytes passes here, whereas
    // CheckRegion would fail it.
    if (notApplicable) {
        util_print("-------- -------- N/A\n");
        return 1;
    }
    if (length < 4) {
        util_print("Failed\r\n");
        return 0;
    }
    uint32_t stored = NvramGetLe32(image + offset + length - 4);
    uint32_t computed = ~Q5ComputeCrc32(image + offset, length - 4, 0xFFFFFFFFu);
    util_print("%08X %08X ", SwapByteU32(stored), SwapByteU32(computed));
    util_print(stored == computed ? "Ok\r\n" : "Failed\r\n");
    return stored == computed ? 1 : 0;
}

// The image counterpart of EpromChksum, without any repair. The device is still needed: its NVRAM
// size is fetched first, and a size of 0 ends the check.
int EpromChksumInMem(const uint8_t* image, int imageLength) {
    _NIC_INFO* nic = util_curNic();
    if (nic == nullptr || image == nullptr || imageLength < 4)
        return 0;
    uint32_t length = (uint32_t)imageLength;
    unsigned size = GetSeepromSize(0);
    if (size == 0) {
        if (!Quit())
            util_print("Failed to get NVRAM size!\r\n");
        return 0;
    }
    nic->nvramSize = size;
    hw_sb_base first;
    memset(&first, 0, sizeof(first));
    first.w[0] = NvramGetBe32(image);
    if (hw_sb_isSelfbootImage(&first)) {
        uint32_t bytes = Round4Up(size < HW_SB_VPD_END ? HW_SB_VPD_END : size);
        uint32_t* words = static_cast<uint32_t*>(calloc(1, bytes));
        if (words == nullptr)
            return 0;
        // The copy is limited by both the part and the image, and the rest of the buffer stays
        // zero. With size 256 and an image of 100 bytes, 100 are copied and 25 words are converted
        // in place to host order.
        uint32_t take = size < length ? size : length;
        memcpy(words, image, take);
        for (uint32_t i = 0; i < Round4Up(take) / 4; i++)
            words[i] = NvramGetBe32(&words[i]);
        bool ok = HwSelfbootReport(words, size);
        free(words);
        return ok ? 1 : 0;
    }
    uint32_t w0 = 0;
    // Copied raw, in image byte order, unlike the word given to the hardware self-boot test above,
    // which is converted first.
    memcpy(&w0, image, 4);
    if (sb_isSelfbootImage(w0)) {
        selfboot_r6_t* s = static_cast<selfboot_r6_t*>(calloc(1, sizeof(selfboot_r6_t)));
        if (s == nullptr)
            return 0;
        uint32_t end = 0;
        bool ok = false;
        if (sb_loadimage2structure(image, length, s, &end) == 0) {
            if (sb_format(s->header[0]) == 0) {
                util_print("No checksum for Selfboot format0\r\n");
                ok = true;
            } else {
                // repair is fixed at 0 because a correction in this walk goes through sb_save to
                // the NVRAM, not into the image.
                ok = SelfbootWalk(s, 0, image, length);
            }
        }
        free(s);
        return ok ? 1 : 0;
    }
    return InMemLegacy(image, length) ? 1 : 0;
}
