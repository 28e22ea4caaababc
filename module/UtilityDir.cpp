/*
 * UtilityDir.cpp - the "dir" listing, entry deletion, image presence, restore preservation, the
 * user block, the active management firmware; leans on Directory, EECfg, asf.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "ChipPredicates.h"
#include "DirView.h"
#include "Directory.h"
#include "EECfg.h"
#include "Flash.h"
#include "Qz7Module.h"
#include "Utility.h"
#include "UtilityDirShared.h"
#include "asf.h"
#include "selfboot.h"

/* ==== Management firmware present in NVRAM, boot-agent versions ==== */

int util_hasSMQ(int* status) {
    // A null status is allowed: st is then bound to a local that is dropped, so the code below can
    // set it without checking.
    int ignored = 0;
    int& st = status != nullptr ? *status : ignored;
    st = RC_SUCCESS;
    if (!util_isGorran())
        return 0;
    int index = 0;
    // A failed directory read is told apart from a missing entry. Both return 0, but only the
    // failed read sets the status, so a caller must look at it before taking 0 as "not present".
    int rc = FwQz7DirFind(CODE_IMAGE_ASF_CFG, &index);
    if (rc == RC_NVRAM_READ) {
        st = RC_NVRAM_READ;
        return 0;
    }
    // The index is used below to step into a local copy of the directory, so one outside the table
    // counts as not present, with the status left at success.
    if (rc != RC_SUCCESS || index < 0 || index >= static_cast<int>(NVRAM_DIR_ENTRIES))
        return 0;
    uint32_t dir[NVRAM_DIR_SIZE / 4];
    uint32_t record[4];
    if (util_nvmRead(NVRAM_DIR_OFFSET, dir, NVRAM_DIR_SIZE / 4) != KV_OK) {
        util_print("Failed to read NVRAM!\r\n");
        st = RC_NVRAM_READ;
        return 0;
    }
    // The third big-endian word of an entry, at byte 8, is the NVRAM offset of its image.
    const uint8_t* e = reinterpret_cast<const uint8_t*>(dir) + index * NVRAM_DIR_ENTRY_SIZE;
    if (util_nvmRead(NvramGetBe32(e + 8), record, 4) != KV_OK) {
        util_print("Failed to read NVRAM!\r\n");
        st = RC_NVRAM_READ;
        return 0;
    }
    // Compares the record as it was read, with no byte swap.
    return memcmp(record, "UCFG", 4) == 0;
}

/* 1 when ASF-type firmware of that kind is present, else 0; *status 4 when
 * the NVRAM could not be read (the answer is then no answer). */
static int AsfKindPresent(int wantIpmi, int* status) {
    int ignored = 0;
    int& st = status != nullptr ? *status : ignored;
    // SMQ firmware is ruled out first, so both the IPMI and the ASF question get 0 when it is
    // present. util_hasSMQ sets st on each call, which is why st can be tested right after it.
    if (util_hasSMQ(&st) || st != RC_SUCCESS)
        return 0;
    // missing starts at 1, so firmware counts as present only when the version call clears it.
    int major = 0, minor = 0, ipmi = 0, missing = 1;
    if (asf_GetNvramVersion(&major, &minor, &ipmi, &missing) != 0) {
        st = RC_NVRAM_READ;
        return 0;
    }
    if (missing)
        return 0;
    // Both sides are reduced to true or false first, so any nonzero ipmi value matches a wanted 1.
    return (ipmi != 0) == (wantIpmi != 0);
}

// Shares its test with util_hasASF but asks for the other kind, so firmware that is found counts
// as one of the two and not as both.
int util_hasIPMI(int* status) {
    return AsfKindPresent(1, status);
}

int util_hasASF(int* status) {
    return AsfKindPresent(0, status);
}

/* Walks the boot-agent chain of one directory entry. */
static int WalkPxeChain(uint32_t offset, uint32_t length, uint32_t* x86, uint32_t* efi) {
    // Position inside the entry; offset + pos is the NVRAM address of the current image header.
    uint32_t pos = 0;
    while (pos < length) {
        if (util_quitRequested())
            return RC_CLOSE_EVENT;
        uint32_t rom[7];
        uint32_t pcir[6];
        if (util_nvmRead(offset + pos, rom, 7) != KV_OK) {
            util_print("\r\n");
            util_print("Failed to read NVRAM!\r\n");
            return RC_NVRAM_READ;
        }
        const uint8_t* r = reinterpret_cast<const uint8_t*>(rom);
        // The little-endian 16-bit value at 0x18 of a ROM header gives the place of the PCI data
        // structure, counted from the start of the same image. It need not be a multiple of 4 plus
        // the image start, hence the unaligned read below.
        uint32_t pcirOff = r[0x18] | (r[0x19] << 8);
        if (ReadFirmwareUnAligned(pcir, offset + pos + pcirOff, 6) != RC_SUCCESS) {
            util_print("\r\n");
            util_print("Failed to read NVRAM!\r\n");
            return RC_NVRAM_READ;
        }
        const uint8_t* p = reinterpret_cast<const uint8_t*>(pcir);
        // The image length is held in units of 512 bytes: a value of 3 moves the walk on by 1536
        // bytes.
        uint32_t units = p[0x10] | (p[0x11] << 8);
        uint32_t revision = p[0x12] | (p[0x13] << 8);
        // Code type 0 is x86 and 3 is EFI; other types are passed over. A later image of the same
        // type replaces the earlier revision, and an output whose type is not found is left
        // untouched, so the caller has to preset both.
        if (p[0x14] == 0)
            *x86 = revision;
        else if (p[0x14] == 3)
            *efi = revision;
        /* the last image, an empty one, or one past the entry ends the walk */
        if ((p[0x15] & 0x80) != 0 || units == 0)
            break;
        pos += units * 512;
    }
    return RC_SUCCESS;
}

// Finds the first non-empty option-ROM entry in the cached directory and takes the revisions from
// its image chain. Returns 9 both when the boot code has no valid directory and when there is no
// such entry.
int GetPXEVer(uint32_t* x86Version, uint32_t* efiVersion) {
    if (!HasEEPROMInfo()) {
        // The message is held back when the call failed while the user was quitting.
        if (!util_quitRequested())
            util_print("Failed to get NVRAM information!\r\nPlease make sure no other "
                       "applications are exercising the same NIC.\r\n");
        return RC_NVRAM_READ;
    }
    if (!FwQz7DirValidBootCode())
        return 9;
    // The cached block is addressed as a copy of NVRAM from offset 0, so NVRAM offsets such as
    // NVRAM_DIR_OFFSET apply to it directly.
    const uint8_t* head = reinterpret_cast<const uint8_t*>(&util_curNic()->eepromInfo);
    for (uint32_t i = 0; i < NVRAM_DIR_ENTRIES; i++) {
        if (util_quitRequested())
            return RC_CLOSE_EVENT;
        const uint8_t* e = head + NVRAM_DIR_OFFSET + i * NVRAM_DIR_ENTRY_SIZE;
        // The second word of an entry packs the type in its top bits and the length in 32-bit
        // words below, which is why the length is multiplied by 4 before the walk.
        uint32_t word1 = NvramGetBe32(e + 4);
        if ((word1 >> DIR_TYPE_SHIFT) != CODE_IMAGE_OBR || (word1 & DIR_LENGTH_MASK) == 0)
            continue;
        // Returning from inside the loop means that further option-ROM entries are not looked at.
        return WalkPxeChain(NvramGetBe32(e + 8), (word1 & DIR_LENGTH_MASK) * 4, x86Version,
                            efiVersion);
    }
    return 9;
}

/* ==== Directory display, entry deletion, image presence, extended VPD =======
 * The "dir" listing with the version read from each image, the deletion of
 * one entry together with its enable bits in the manufacturing blocks, the
 * directory-level services around the management firmware, the iSCSI
 * configuration blocks and the user block, and the extended VPD block.
 */

namespace {

// Shared by the functions below that depend on the cached NVRAM head.
const char kDirNoInfo[] = "Failed to get NVRAM information!\r\nPlease make sure no other "
                          "applications are exercising the same NIC.\r\n";

/* An image's version text may point anywhere: what the listing reads must
 * lie inside the entry it describes. */
struct EntrySpan {
    uint64_t start, end;
    // The sum is done in 64 bits so that it cannot wrap: 32 bytes at 0xFFFFFFF0 end at 0x100000010
    // and not at 0x10. The end is exclusive, so a read that stops exactly there is still inside.
    bool Holds(uint64_t at, uint64_t bytes) const { return at >= start && at + bytes <= end; }
};

/* Reads bytes at any NVRAM offset into dest (words whole words). */
bool NvReadAt(uint32_t offset, void* dest, uint32_t words) {
    // The count is in words, so dest needs room for words * 4 bytes.
    return ReadFirmwareUnAligned(static_cast<uint32_t*>(dest), offset, words) == RC_SUCCESS;
}

/* Text of at most max bytes up to its first NUL. */
void PrintBoundedText(const char* format, const uint8_t* text, size_t max) {
    char buf[33];
    // At most 32 bytes are taken even for a larger max, which leaves the last byte of buf for the
    // NUL. The source text need not be terminated itself.
    size_t n = strnlen(reinterpret_cast<const char*>(text), max < 32 ? max : 32);
    memcpy(buf, text, n);
    buf[n] = 0;
    util_print(format, buf);
}

// The CPUA flag is tested first, so an entry with both flags set is shown as CPUA.
const char* ExecuteColumn(uint32_t word1) {
    if (word1 & DIR_CPUA_FLAG)
        return "CPUA";
    if (word1 & DIR_CPUB_FLAG)
        return "CPUB";
    return "no";
}

// Decides two columns at once: a shown address comes with the CPU from the entry's flags, while a
// hidden one is printed as dashes with either "no" or "APE" as the executing processor.
enum AddrColumn { ADDR_SHOWN, ADDR_HIDDEN_NO, ADDR_HIDDEN_APE };

// Types not listed, including numbers unknown here, fall to the hidden address with "no".
AddrColumn AddrColumnOf(uint32_t type) {
    switch (type) {
    case 0:
    case 1:
    case 2:
    case 3:
    case 4:
    case 6:
    case 8:
    case 9:
    case 10:
    case 15:
        return ADDR_SHOWN;
    case 13:
    case 14:
    case 19:
    case 21:
    case 22:
    case 23:
    case 24:
        return ADDR_HIDDEN_APE;
    default:
        return ADDR_HIDDEN_NO;
    }
}

/* Numbers of the iSCSI version texts; kept across the entries of one
 * listing, so that a text that does not parse shows the last numbers. */
struct ListingState {
    // ShowIscsiVersion updates these in place. util_show_dir keeps one object for the whole loop,
    // which is what carries the numbers from entry to entry.
    int iscsi[3] = {0, 0, 0};
};

// One image of an option-ROM chain as filled in by ReadChainImage: rom and pcir keep the raw start
// of the header and of the PCI data structure, and the other fields are decoded from them.
struct ChainImage {
    uint8_t codeType = 0;
    uint32_t length = 0;
    bool last = true;
    uint16_t rev = 0;
    uint8_t pcirRevision = 0;
    uint16_t machine = 0;
    uint8_t rom[32] = {};
    uint8_t pcir[28] = {};
};

/* 1 read, 0 the image's structures lie outside the entry, -1 read failed. */
int ReadChainImage(uint32_t at, const EntrySpan& span, ChainImage* img) {
    // Each structure is checked against the entry before it is read, so a wild pointer gives 0,
    // the quiet end of the chain, and not a read error.
    if (!span.Holds(at, 32))
        return 0;
    if (!NvReadAt(at, img->rom, 8))
        return -1;
    // The pointer at 0x18 counts from the start of this image and not from the start of the entry;
    // the two differ from the second image on.
    uint32_t pcir = at + NvramGetLe16(img->rom + 0x18);
    if (!span.Holds(pcir, 28))
        return 0;
    if (!NvReadAt(pcir, img->pcir, 7))
        return -1;
    img->codeType = img->pcir[0x14];
    // Stored in 512-byte units: 0x80 gives 65536 bytes. The cast widens the value before the
    // multiplication.
    img->length = (uint32_t)NvramGetLe16(img->pcir + 0x10) * 512;
    img->last = (img->pcir[0x15] & 0x80) != 0;
    // This is the revision of the code, shown later as the version. The byte at 0x0C read next is
    // the revision of the PCI data structure itself, which ChainLabel uses to tell legacy images
    // from PCI 3.0 ones.
    img->rev = NvramGetLe16(img->pcir + 0x12);
    img->pcirRevision = img->pcir[0x0C];
    // Holds a machine type in EFI images only, so ChainLabel looks at it just for code type 3.
    img->machine = NvramGetLe16(img->rom + 0x0A);
    return 1;
}

/* "iPXE" or "OBR" by the name in the PnP expansion header. */
bool Pci30Flavour(uint32_t at, const ChainImage& img, const char** flavour) {
    uint8_t pnp[32];
    // The value at 0x1A of the ROM header leads to the PnP expansion header, and the one at 0x10
    // of that header leads to the name. Both count from the start of the image.
    if (!NvReadAt(at + NvramGetLe16(img.rom + 0x1A), pnp, 8))
        return false;
    uint32_t name = at + NvramGetLe16(pnp + 0x10);
    // The name may start at any byte. Two words read from the address rounded down cover its four
    // characters in each case: with name & 3 equal to 3 they are bytes 3 to 6 of the eight.
    uint8_t words[8];
    if (util_nvmRead(name & ~3u, reinterpret_cast<uint32_t*>(words), 2) != KV_OK)
        return false;
    *flavour = memcmp(words + (name & 3), "iPXE", 4) == 0 ? "iPXE" : "OBR";
    return true;
}

// Writes the name shown for one image. False is returned only when the PCI 3.0 flavour could not
// be read from NVRAM; unknown types and revisions get a text of their own and count as success, so
// they do not end the listing.
bool ChainLabel(uint32_t at, const ChainImage& img, char* label, size_t size) {
    if (img.codeType == 0) {
        if (img.pcirRevision == 0) {
            snprintf(label, size, "legacy OBR");
        } else if (img.pcirRevision == 3) {
            const char* flavour = "OBR";
            if (!Pci30Flavour(at, img, &flavour))
                return false;
            snprintf(label, size, "PCI30 %s", flavour);
        } else {
            snprintf(label, size, "Invalid OBR type");
        }
    } else if (img.codeType == 1) {
        snprintf(label, size, "FCODE");
    } else if (img.codeType == 3) {
        const char* efi = "invalid EFI type";
        // The values are PE/COFF machine types; one that is not listed keeps the preset "invalid
        // EFI type".
        switch (img.machine) {
        case 0x014C:
            efi = "EFI x86";
            break;
        case 0x0200:
            efi = "EFI IPF";
            break;
        case 0x0EBC:
            efi = "EFI EBC";
            break;
        case 0x8664:
            efi = "EFI x64";
            break;
        case 0xAA64:
            efi = "EFI aarch64";
            break;
        default:
            break;
        }
        snprintf(label, size, "%s", efi);
    } else {
        snprintf(label, size, "Unknown code type %u", img.codeType);
    }
    return true;
}

/*
 * Walks the option-ROM chain of an entry. Besides the last-image flag the
 * walk also ends at an image of length 0 or one that would start past the
 * entry, so a corrupted chain cannot make it loop or wander. visit gets
 * each image; false from a read ends the walk with 4.
 */
template <typename Visit> int WalkChain(uint32_t offset, uint32_t entryBytes, Visit visit) {
    // Kept in 64 bits so that adding a length near the top of the 32-bit range does not wrap back
    // to a low address.
    uint64_t at = offset;
    EntrySpan span = {offset, (uint64_t)offset + entryBytes};
    // For an entry at 0x10000 of 0x8000 bytes holding two images of 0x4000, the walk visits
    // 0x10000 and 0x14000; the next position, 0x18000, equals span.end and stops it. The guard
    // caps a chain at 64 images.
    for (int guard = 0; guard < 64 && at < span.end; guard++) {
        ChainImage img;
        int got = ReadChainImage((uint32_t)at, span, &img);
        if (got < 0)
            return RC_NVRAM_READ;
        // Structures outside the entry end the chain without an error, and the images visited so
        // far stand.
        if (got == 0)
            break;
        // A false from visit is always reported as a read failure, so a visitor must not use it to
        // stop early for another reason.
        if (!visit((uint32_t)at, img))
            return RC_NVRAM_READ;
        if (img.last || img.length == 0)
            break;
        at += img.length;
    }
    return RC_SUCCESS;
}

/* Boot-agent version after the PXE row; *noVersion when bytes 8-11 are 0. */
bool PrintBootAgentVersion(uint32_t offset, const EntrySpan& span, bool* noVersion) {
    uint8_t w[4];
    if (util_nvmRead(offset + 8, reinterpret_cast<uint32_t*>(w), 1) != KV_OK)
        return false;
    *noVersion = NvramGetBe32(w) == 0;
    if (*noVersion)
        return true;
    // The 16-bit value at byte 8 plus 0x1C is the place of the version bytes, counted from the
    // start of the entry. With the entry at 0x10000 and a value of 0x0120 this gives 0x1013C.
    uint32_t addr = offset + NvramGetLe16(w) + 0x1C;
    uint8_t two[8];
    // The check covers the two aligned words that are really read, not just the three version
    // bytes, which may begin at any byte of the first word.
    if (!span.Holds(addr & ~3u, 8)) {
        util_print("NA");
        return true;
    }
    if (util_nvmRead(addr & ~3u, reinterpret_cast<uint32_t*>(two), 2) != KV_OK)
        return false;
    // The three bytes are stored lowest part first, so v[2] is the major number. Three zeros mean
    // that no version was set and are shown as NA.
    const uint8_t* v = two + (addr & 3);
    if (v[0] != 0 || v[1] != 0 || v[2] != 0)
        util_print("%d.%d.%d", v[2], v[1], v[0]);
    else
        util_print("NA");
    return true;
}

// Finishes the entry's row with the boot-agent version, then prints an indented line for each
// image of the chain. The whole entry is used as the span, so neither step reads image structures
// beyond it.
int ShowPxeVersion(uint32_t offset, uint32_t bytes) {
    bool noVersion = false;
    if (!PrintBootAgentVersion(offset, EntrySpan{offset, (uint64_t)offset + bytes}, &noVersion))
        return RC_NVRAM_READ;
    util_print("\n");
    return WalkChain(offset, bytes, [noVersion](uint32_t at, const ChainImage& img) {
        char label[40];
        if (!ChainLabel(at, img, label, sizeof(label)))
            return false;
        // The major number is the top four bits with bit 7 added as its fifth bit, the minor is
        // the next four, and the build is the low byte, less bit 7 when that went into the major.
        // Revision 0x5223 gives v5.2.35, and 0x52A3 gives v21.2.35.
        uint32_t rev = img.rev;
        uint32_t major = (rev >> 12) + ((rev >> 3) & 0x10);
        uint32_t minor = (rev >> 8) & 0xF;
        uint32_t build = major > 15 || noVersion ? rev & 0x7F : rev & 0xFF;
        util_print("%56s%s v%d.%d.%d\n", "", label, major, minor, build);
        return true;
    });
}

// Prints the version text that the image header points to. Where the header does not have the
// expected form, or the text lies outside the entry, the column stays empty and the result is
// still success, so the listing goes on.
int ShowAsfVersion(uint32_t offset, uint32_t load, const EntrySpan& span) {
    uint8_t w[12];
    if (util_nvmRead(offset, reinterpret_cast<uint32_t*>(w), 3) != KV_OK)
        return RC_NVRAM_READ;
    uint32_t w0 = NvramGetBe32(w), w1 = NvramGetBe32(w + 4), w2 = NvramGetBe32(w + 8);
    uint32_t at;
    // Here the third word is an address in the chip's memory; taking off the load address turns it
    // into a position in the image. With load 0x10000 and w2 0x10120 the text is at offset +
    // 0x120.
    if (util_isFendry())
        at = offset + (w2 - load);
    else if ((w0 >> 26) == 3 && w1 == 0)
        at = offset + (w2 & 0xFFFF);
    else
        return RC_SUCCESS;
    uint8_t text[16];
    if (!span.Holds(at, 16))
        return RC_SUCCESS;
    if (!NvReadAt(at, text, 4))
        return RC_NVRAM_READ;
    PrintBoundedText("%s", text, 16);
    return RC_SUCCESS;
}

int ShowIscsiVersion(uint32_t offset, const EntrySpan& span, ListingState* state) {
    uint8_t w[16];
    if (util_nvmRead(offset, reinterpret_cast<uint32_t*>(w), 4) != KV_OK)
        return RC_NVRAM_READ;
    // Zeroed in full, so text that lies outside the entry is parsed as an empty string and the
    // last numbers are shown.
    uint8_t text[13] = {};
    uint32_t at = offset + NvramGetLe16(w + 4) + 1;
    if (span.Holds(at, 12) && !NvReadAt(at, text, 3))
        return RC_NVRAM_READ;
    text[12] = 0;
    // The copy starts from the last numbers, and only the parts that parsed are taken back. After
    // 3.1.5, a text of "2.7" shows v2.7.5.
    int v[3] = {state->iscsi[0], state->iscsi[1], state->iscsi[2]};
    int n = sscanf(reinterpret_cast<char*>(text), "%d.%d.%d", &v[0], &v[1], &v[2]);
    // sscanf gives a negative result for an empty text, which is treated here like no number at
    // all.
    for (int i = 0; i < (n > 0 ? n : 0) && i < 3; i++)
        state->iscsi[i] = v[i];
    util_print("v%d.%d.%d", state->iscsi[0], state->iscsi[1], state->iscsi[2]);
    return RC_SUCCESS;
}

// Prints the name held in the management configuration. The data comes through the library's own
// calls and not from the entry's NVRAM offset, so the entry itself is not needed.
int ShowMgmtConfigName() {
    _NIC_INFO* nic = util_curNic();
    uint32_t length = 0;
    if (KvapiGetMgmtConfigLength(nic->adapter.handle, &length) != KV_OK)
        return RC_NVRAM_READ;
    // The extra zeroed byte ends the data with a NUL, so the search for a comma below stops inside
    // the buffer even when there is none.
    uint8_t* buf = static_cast<uint8_t*>(calloc(1, length + 1));
    if (buf == nullptr)
        return RC_NO_MEMORY;
    // The service is an optional function pointer; without it the call counts as failed and the
    // code KV_NO_SERVICES is what gets printed.
    uint32_t st = gpNvm->kv_get_mgmt_config != nullptr
                      ? gpNvm->kv_get_mgmt_config(nic->adapter.handle, buf, length)
                      : KV_NO_SERVICES;
    if (st != KV_OK) {
        util_print("\r\n");
        util_print("Failed to read NVRAM!, uRet = 0x%x\r\n", st);
        free(buf);
        return RC_NVRAM_READ;
    }
    // A name is expected only when the first byte is 1 and there is data past the 16 bytes in
    // front of it. It is cut at the first comma and shown with at most 15 characters; other data
    // leaves the column empty without an error.
    if (length > 16 && buf[0] == 1) {
        char* name = reinterpret_cast<char*>(buf + 16);
        name[strcspn(name, ",")] = 0;
        util_print(" %.15s", name);
    }
    free(buf);
    return RC_SUCCESS;
}

// Prints the version of one entry, choosing by type where in the image it is found. The row's line
// end is left to the caller, and a type without a known version place prints nothing.
int ShowVersionColumn(const _KV_FW_MEDIA_CODE_OFFSET_REGION& e, ListingState* state) {
    uint32_t load = NvramGetBe32(&e.loadAddr);
    uint32_t w1 = NvramGetBe32(&e.typeLength);
    uint32_t offset = NvramGetBe32(&e.offset);
    uint32_t type = DirEntryType(w1);
    EntrySpan span = {offset, (uint64_t)offset + DirEntryBytes(w1)};
    uint8_t w[16];
    switch (type) {
    case 0:
        return ShowPxeVersion(offset, DirEntryBytes(w1));
    case 1:
    case 2:
    case 3:
        return ShowAsfVersion(offset, load, span);
    case 4:
        if (util_nvmRead(offset, reinterpret_cast<uint32_t*>(w), 2) != KV_OK)
            return RC_NVRAM_READ;
        // Behind the UCFG mark the number is in byte 4; without the mark it is the very first
        // byte.
        util_print("%d", memcmp(w, "UCFG", 4) == 0 ? w[4] : w[0]);
        return RC_SUCCESS;
    case 5:
    case 11:
        if (util_nvmRead(offset, reinterpret_cast<uint32_t*>(w), 4) != KV_OK)
            return RC_NVRAM_READ;
        // Byte 3 is the major and byte 2 the minor number, the latter padded to two digits: 1 and
        // 5 print as v1.05.
        util_print("v%d.%02d", w[3], w[2]);
        return RC_SUCCESS;
    case 6:
    case 9:
        return ShowIscsiVersion(offset, span, state);
    case 12:
        return ShowMgmtConfigName();
    case 13:
    case 14:
    case 24: {
        uint32_t words[4];
        if (util_nvmRead(offset + 8, words, 4) != KV_OK)
            return RC_NVRAM_READ;
        // The words are byte-swapped before they are printed as text. All 16 bytes may be
        // characters, so the printing is bounded and does not count on a NUL.
        AllEndianSwapBuffer(words, 4);
        PrintBoundedText("%s", reinterpret_cast<uint8_t*>(words), 16);
        return RC_SUCCESS;
    }
    case 18:
        // The checksum is the last word of the entry: with 10 words it is read at offset + 36. The
        // caller passes over entries of length 0, so the subtraction does not go below zero.
        if (util_nvmRead(offset + (DirEntryWords(w1) - 1) * 4, reinterpret_cast<uint32_t*>(w), 1) !=
            KV_OK)
            return RC_NVRAM_READ;
        util_print("Chksum %08lX", (unsigned long)NvramGetLe32(w));
        return RC_SUCCESS;
    default:
        return RC_SUCCESS;
    }
}

// Prints the fixed columns and leaves the line open for the version that ShowVersionColumn adds.
void PrintEntryRow(int index, const _KV_FW_MEDIA_CODE_OFFSET_REGION& e) {
    uint32_t w1 = NvramGetBe32(&e.typeLength);
    uint32_t type = DirEntryType(w1);
    // Turns the word count into bytes and drops the type: 0x03000400 shifts to 0x0C001000, and the
    // mask leaves 0x1000.
    uint32_t bytes = (w1 << 2) & 0xFFFFFC;
    AddrColumn col = AddrColumnOf(type);
    const char* exec = col == ADDR_SHOWN        ? ExecuteColumn(w1)
                       : col == ADDR_HIDDEN_APE ? "APE"
                                                : "no";
    if (col == ADDR_SHOWN)
        util_print("  %d   %-16s %08X   %08X    %08X  %-8s", index, UtilCodeImageStr((uint8_t)type),
                   NvramGetBe32(&e.loadAddr), NvramGetBe32(&e.offset), bytes, exec);
    else
        util_print("  %d   %-16s %-8s   %08X    %08X  %-8s", index, UtilCodeImageStr((uint8_t)type),
                   "--------", NvramGetBe32(&e.offset), bytes, exec);
}

// Starts with a line end because the failure usually comes in the middle of a row whose fixed
// columns are already printed.
void PrintReadFailure() {
    util_print("\r\n");
    util_print(kDirReadFailed);
}

/* Boot code without directory support: option ROMs are recognised by
 * their signature, everything else is "Unknown". */
int PlainListing(const _KV_FW_MEDIA_CODE_OFFSET_REGION* dir) {
    for (int i = 0; i < (int)NVRAM_DIR_ENTRIES; i++) {
        uint32_t w1 = NvramGetBe32(&dir[i].typeLength);
        if (DirEntryWords(w1) == 0)
            continue;
        if (util_quitRequested())
            return RC_SUCCESS;
        uint32_t offset = NvramGetBe32(&dir[i].offset);
        uint8_t w[8];
        if (util_nvmRead(offset, reinterpret_cast<uint32_t*>(w), 1) != KV_OK) {
            util_print(kDirReadFailed);
            return RC_NVRAM_READ;
        }
        // 55 AA are the first two bytes of every PCI option ROM. The type field is not consulted
        // here.
        bool rom = w[0] == 0x55 && w[1] == 0xAA;
        util_print("  %d   %-16s %08X   %08X    %08X  %-8s", i, rom ? "PXE" : "Unknown",
                   NvramGetBe32(&dir[i].loadAddr), offset, (w1 << 2) & 0xFFFFFC, ExecuteColumn(w1));
        if (!rom) {
            util_print("\r\n");
            continue;
        }
        if (util_nvmRead(offset + 8, reinterpret_cast<uint32_t*>(w), 1) != KV_OK) {
            PrintReadFailure();
            return RC_NVRAM_READ;
        }
        // Finds the version bytes in the same way as PrintBootAgentVersion: the 16-bit value at
        // byte 8 plus 0x1C, then two aligned words around that address.
        uint32_t addr = offset + NvramGetLe16(w) + 0x1C;
        if (util_nvmRead(addr & ~3u, reinterpret_cast<uint32_t*>(w), 2) != KV_OK) {
            PrintReadFailure();
            return RC_NVRAM_READ;
        }
        const uint8_t* v = w + (addr & 3);
        util_print("%d.%d.%d\r\n", v[2], v[1], v[0]);
    }
    return RC_SUCCESS;
}

} // namespace

// Lists the entries of the extended directory, whose block is itself found through an entry of the
// main directory. Without such an entry nothing is printed and the result is success.
int util_show_ext_dir() {
    _KV_FW_MEDIA_CODE_OFFSET_REGION dir[NVRAM_DIR_ENTRIES];
    if (util_nvmRead(NVRAM_DIR_OFFSET, reinterpret_cast<uint32_t*>(dir), NVRAM_DIR_SIZE / 4) !=
        KV_OK) {
        util_debug("util_show_ext_dir: directory read failed\n");
        return RC_NVRAM_READ;
    }
    const _KV_FW_MEDIA_CODE_OFFSET_REGION* extEntry = nullptr;
    // The loop condition ends the search at the first match, and an entry of length 0 does not
    // count as one.
    for (uint32_t i = 0; i < NVRAM_DIR_ENTRIES && extEntry == nullptr; i++) {
        uint32_t w1 = NvramGetBe32(&dir[i].typeLength);
        if (DirEntryType(w1) == CODE_IMAGE_EXT_DIR && DirEntryWords(w1) != 0)
            extEntry = &dir[i];
    }
    if (extEntry == nullptr)
        return RC_SUCCESS;
    util_print("Extended Directory:\n");
    uint32_t words = DirEntryWords(NvramGetBe32(&extEntry->typeLength));
    // The length comes from NVRAM and sets how much is read into ext, so it is checked before the
    // read.
    if (words == 0 || words > EXTDIR_BLOCK_WORDS) {
        util_debug("Extended directory length %lu exceeds buffer, len %lu\r\n",
                   (unsigned long)words, (unsigned long)EXTDIR_BLOCK_WORDS);
        return RC_NVRAM_READ;
    }
    _KV_FW_MEDIA_CODE_OFFSET_REGION ext[EXTDIR_ENTRIES];
    // The last word of the block is not read, and a short block fills only part of the table.
    // Zeroing makes the rest look like entries of length 0, which the loop skips.
    memset(ext, 0, sizeof(ext));
    if (words > 1 && util_nvmRead(NvramGetBe32(&extEntry->offset), reinterpret_cast<uint32_t*>(ext),
                                  words - 1) != KV_OK)
        return RC_SUCCESS;
    for (uint32_t j = 0; j < EXTDIR_ENTRIES; j++) {
        uint32_t w1 = NvramGetBe32(&ext[j].typeLength);
        if (DirEntryWords(w1) == 0)
            continue;
        uint32_t type = DirEntryType(w1);
        uint32_t offset = NvramGetBe32(&ext[j].offset);
        // Indexes are shown in hex with the top bit set, which keeps them apart from those of the
        // main directory: the fourth entry appears as 83.
        util_print(" %x   %-16s ", j | 0x80, UtilCodeImageStr((uint8_t)type));
        util_print("--------");
        util_print("   %08X    %08X  %-8s", offset, DirEntryBytes(w1), "no");
        uint8_t w[20];
        if (type == CODE_IMAGE_ISCSI_CFG2 || type == CODE_IMAGE_ISCSI_CFG3) {
            if (util_nvmRead(offset, reinterpret_cast<uint32_t*>(w), 1) != KV_OK)
                return RC_NVRAM_READ;
            util_print("v%d.%02d\n", w[3], w[2]);
        } else if (type == CODE_IMAGE_PCU) {
            if (util_nvmRead(offset, reinterpret_cast<uint32_t*>(w), 5) != KV_OK)
                return RC_NVRAM_READ;
            // The three version numbers are single bytes at 16 to 18, so five words have to be
            // read to reach them.
            util_print("v%d.%d.%d\n", w[16], w[17], w[18]);
        } else {
            util_print("\n");
        }
    }
    return RC_SUCCESS;
}

/* Self-boot NVRAM (or a Kirrow chip) has no directory: its firmware version
 * is all there is to show. 0 with *shown, or 4 when word 0 could not be
 * read, which says nothing of the image. */
static int ShowSelfBootVersion(_NIC_INFO* nic, bool* shown) {
    *shown = false;
    // Without NVRAM the kind is not read and stays legacy, so such a device is not taken for
    // self-boot here. A Kirrow chip skips the read too, but is reported in any case by the test
    // below.
    SbNvramKind kind = SB_KIND_LEGACY;
    if (nic->useNVRAM && !util_isKirrow()) {
        int rc = sb_nvramKind(&kind);
        if (rc != RC_SUCCESS)
            return rc;
    }
    if (kind != SB_KIND_SW && !util_isKirrow())
        return RC_SUCCESS;
    util_print("NVRAM contains Selfboot image.\r\n");
    util_print("Firmware version = %s\r\n", nic->fwVersion);
    *shown = true;
    return RC_SUCCESS;
}

// Prints the boot code row first and then one row for each used entry, with versions read from the
// images as it goes. Self-boot NVRAM ends the call before that, as there is no directory to list.
// A version that cannot be read ends the listing with that error.
int util_show_dir(int show, uint32_t* version, int type, char* versionText) {
    (void)show;
    (void)version;
    (void)type;
    (void)versionText;
    _NIC_INFO* nic = util_curNic();
    if (nic == nullptr)
        return RC_NO_SERVICES;
    bool shown = false;
    int rc = ShowSelfBootVersion(nic, &shown);
    if (rc != RC_SUCCESS || shown)
        return rc;
    // Decides between the two listings further down: without directory support the type fields are
    // not used, and PlainListing looks at the images themselves.
    bool directory = FwQz7DirValidBootCode() != 0;
    util_print("Entry Type             SRAM Addr  EEP Offset   Length   Execute Version\r\n");
    util_print("----- ---------------- ---------  ----------  --------  ------- -------\r\n");
    if (util_quitRequested())
        return RC_CLOSE_EVENT;
    uint32_t bootStart = 0, bootLength = 0;
    int second = 0;
    rc = FwQz7DirNVRAMGetBootStartandLen(&bootStart, &bootLength, &second);
    if (rc != RC_SUCCESS) {
        util_print("Failed to get boot code information!\r\n");
        return rc;
    }
    // The boot code has no entry of its own: its load address comes from the NVRAM header and its
    // place and length from the call above.
    util_print("      BootCode         %08X   %08X    %08X  CPUA%s %s\r\n",
               NvramGetBe32(&nic->eepromInfo.header.loadAddr), bootStart, bootLength,
               second ? "(2)" : "   ", nic->fwVersion);
    const _KV_FW_MEDIA_CODE_OFFSET_REGION* dir = nic->eepromInfo.dir;
    if (!directory)
        return PlainListing(dir);
    // Has to live outside the loop, since the iSCSI numbers carry over from one entry to the next.
    ListingState state;
    for (int i = 0; i < (int)NVRAM_DIR_ENTRIES; i++) {
        if (util_quitRequested())
            return RC_CLOSE_EVENT;
        uint32_t w1 = NvramGetBe32(&dir[i].typeLength);
        if (DirEntryWords(w1) == 0 || DirEntryType(w1) > CODE_IMAGE_APE_CODE_NA)
            continue;
        PrintEntryRow(i, dir[i]);
        rc = ShowVersionColumn(dir[i], &state);
        // The result still ends the listing for an entry of type CODE_IMAGE_APE_CFG; only this
        // message is left out.
        if (rc == RC_NVRAM_READ && DirEntryType(w1) != CODE_IMAGE_APE_CFG)
            PrintReadFailure();
        if (rc != RC_SUCCESS)
            return rc;
        util_print("\r\n");
    }
    // The result is not passed on, so trouble in the extended directory does not turn a complete
    // main listing into a failure.
    util_show_ext_dir();
    return RC_SUCCESS;
}

// Reports the code type of the option ROM found in NVRAM. Devices that boot from a self-boot image
// or from OTP are answered with a message and success. codeType is written only when an image is
// visited, so the caller has to preset it.
int GetPCIObrCodeType(uint8_t* codeType) {
    _NIC_INFO* nic = util_curNic();
    if (nic == nullptr)
        return RC_NO_SERVICES;
    bool shown = false;
    int rc = ShowSelfBootVersion(nic, &shown);
    if (rc != RC_SUCCESS || shown)
        return rc;
    // OTP matters only when no NVRAM is in use. Empty OTP is accepted here as well, so that it
    // gets its own message and not a failure about NVRAM further down.
    if (!nic->useNVRAM && (sb2_otpIsSelfbootII() || sb2_otpIsSelfbootIIEmpty())) {
        if (sb2_otpIsSelfbootIIEmpty()) {
            util_print("OTP is empty\n");
        } else {
            util_print("OTP contains Selfboot-II image.\r\n");
            util_print("%s", nic->fwVersion);
        }
        return RC_SUCCESS;
    }
    rc = IsValidDriverUp(&nic->adapter);
    if (rc != RC_SUCCESS)
        return rc;
    if (!HasEEPROMInfo()) {
        if (!util_quitRequested())
            util_print(kDirNoInfo);
        return RC_NVRAM_READ;
    }
    for (int i = 0; i < (int)NVRAM_DIR_ENTRIES; i++) {
        if (util_quitRequested())
            return RC_CLOSE_EVENT;
        const _KV_FW_MEDIA_CODE_OFFSET_REGION& e = nic->eepromInfo.dir[i];
        uint32_t w1 = NvramGetBe32(&e.typeLength);
        if (DirEntryWords(w1) == 0 || DirEntryType(w1) != CODE_IMAGE_OBR)
            continue;
        uint32_t offset = NvramGetBe32(&e.offset);
        uint8_t w[8];
        // The version location is read before the chain, and a failure there stops the call; a
        // zero word at byte 8 means there is no version to read.
        bool ok = util_nvmRead(offset + 8, reinterpret_cast<uint32_t*>(w), 1) == KV_OK;
        if (ok && NvramGetBe32(w) != 0) {
            uint32_t addr = offset + NvramGetLe16(w) + 0x1C;
            ok = util_nvmRead(addr & ~3u, reinterpret_cast<uint32_t*>(w), 2) == KV_OK;
        }
        if (ok) {
            util_print("\n");
            // The visitor overwrites the code type for each image and the outer loop goes on, so
            // the last image of the last option-ROM entry decides the answer. It always returns
            // true, which leaves failed reads as the only way for the walk to fail.
            ok = WalkChain(offset, DirEntryBytes(w1), [codeType](uint32_t, const ChainImage& img) {
                     *codeType = img.codeType;
                     return true;
                 }) == RC_SUCCESS;
        }
        if (!ok) {
            PrintReadFailure();
            return RC_NVRAM_READ;
        }
        util_print("\r\n");
    }
    return RC_SUCCESS;
}

/* ---- entry deletion -------------------------------------------------------- */

namespace {

/* The port feature words of both manufacturing blocks, by NVRAM offset. */
struct FeatureWords {
    // value is edited in memory and original keeps what was read, so that the manufacturing blocks
    // are written only when something changed. Words 0 and 1 belong to the first block, 2 and 3 to
    // the second; count tells how many of them are to be cleared.
    uint32_t value[4] = {0, 0, 0, 0};
    uint32_t original[4] = {0, 0, 0, 0};
    int count = 1;
};
// These are offsets from the start of NVRAM, so the base of the block has to be subtracted to
// index a buffer holding just that block.
const uint32_t kFeatureOffset[4] = {0x0C4, 0x0D4, 0x250, 0x260};

// All four words can be compared whatever count is, as words that were not read are 0 on both
// sides.
bool FeatureChanged(const FeatureWords& f) {
    for (int i = 0; i < 4; i++)
        if (f.value[i] != f.original[i])
            return true;
    return false;
}

/*
 * Puts changed feature words into the manufacturing block(s) as they are
 * in NVRAM now - read again after the directory change, since the erase
 * rewrote the directory checksum byte and the block's CRC - and writes the
 * block back with its CRC.
 */
int WriteFeatureWords(const FeatureWords& f, bool second) {
    // Ties each manufacturing block to the place of its CRC and to the range of feature words that
    // it holds.
    struct Block {
        uint32_t base, crcAt;
        int first, last;
    };
    const Block blocks[2] = {{NVRAM_MANUF_OFFSET, NVRAM_MANUF_CRC, 0, 1},
                             {NVRAM_MANUF2_OFFSET, NVRAM_MANUF2_CRC, 2, 3}};
    for (int b = 0; b < (second ? 2 : 1); b++) {
        uint8_t block[NVRAM_MANUF_SIZE];
        if (util_nvmRead(blocks[b].base, reinterpret_cast<uint32_t*>(block),
                         NVRAM_MANUF_SIZE / 4) != KV_OK) {
            util_debug("util_delete_dir: block 0x%X read failed\n", blocks[b].base);
            // Reported as a failed update and not as a failed read, because the directory has been
            // changed by this time.
            return RC_NVRAM_UPDATE;
        }
        for (int i = blocks[b].first; i <= blocks[b].last; i++)
            NvramPutBe32(block + kFeatureOffset[i] - blocks[b].base, f.value[i]);
        // The CRC has to come after the feature words are put in, since it is taken over the
        // edited buffer. It is stored inverted and little-endian, unlike the big-endian feature
        // words.
        NvramPutLe32(block + blocks[b].crcAt - blocks[b].base,
                     ~Q5ComputeCrc32(block, NVRAM_MANUF_CRC_SPAN, 0xFFFFFFFFu));
        // Quitting is honoured only before a write begins, so that a block is not left half
        // written by it.
        if (util_quitRequested())
            return RC_CLOSE_EVENT;
        if (util_nvmWrite(blocks[b].base, reinterpret_cast<uint32_t*>(block),
                          NVRAM_MANUF_SIZE / 4) != KV_OK) {
            util_debug("util_delete_dir: block 0x%X write failed\n", blocks[b].base);
            UtilUpdateFWFail();
            return RC_NVRAM_UPDATE;
        }
    }
    UtilUpdateFWPassed();
    return RC_SUCCESS;
}

/* Clears bit in the words looked at, after asking in interactive mode.
 * 0 go on, 1 declined (return 0), else the prompt's result. */
int ClearEnableBit(FeatureWords* f, uint32_t bit, const char* prompt) {
    // The prompt is shown only if at least one of the looked-at words has the bit set; firmware
    // that is already disabled is erased without a question.
    bool set = false;
    for (int i = 0; i < f->count; i++)
        set |= (f->value[i] & bit) != 0;
    if (!set)
        return 0;
    // In command line mode the bit is cleared without asking. Otherwise only a 'Y' goes on, and a
    // missing prompt service is an error and not a yes.
    if (!util_cmdLineMode()) {
        uint32_t answer = 0;
        int rc = gpNvm->scrn_yes_no != nullptr ? gpNvm->scrn_yes_no(&answer, 0, "%s", prompt)
                                               : RC_NO_SERVICES;
        if (rc != 0)
            return rc;
        if (answer != 'Y')
            return 1;
    }
    // Changes only the copy in memory, for all counted words at once. NVRAM follows in
    // WriteFeatureWords, after the entry has been erased.
    for (int i = 0; i < f->count; i++)
        f->value[i] &= ~bit;
    return 0;
}

// Fills value and original from the manufacturing block, and on Drevan from the second block too.
// The single buffer is reused, so the words of the first block are taken out before the second is
// read.
bool ReadFeatureWords(FeatureWords* f, bool drevan) {
    uint8_t block[NVRAM_MANUF_SIZE];
    if (util_nvmRead(NVRAM_MANUF_OFFSET, reinterpret_cast<uint32_t*>(block),
                     NVRAM_MANUF_SIZE / 4) != KV_OK) {
        util_print(kDirReadFailed);
        return false;
    }
    f->value[0] = NvramGetBe32(block + kFeatureOffset[0] - NVRAM_MANUF_OFFSET);
    f->value[1] = NvramGetBe32(block + kFeatureOffset[1] - NVRAM_MANUF_OFFSET);
    if (drevan) {
        if (util_nvmRead(NVRAM_MANUF2_OFFSET, reinterpret_cast<uint32_t*>(block),
                         NVRAM_MANUF_SIZE / 4) != KV_OK) {
            util_print("Failed to read Manufactb block!\r\n");
            return false;
        }
        f->value[2] = NvramGetBe32(block + kFeatureOffset[2] - NVRAM_MANUF2_OFFSET);
        f->value[3] = NvramGetBe32(block + kFeatureOffset[3] - NVRAM_MANUF2_OFFSET);
    }
    // Taken after both reads, so that FeatureChanged later sees only what ClearEnableBit did.
    memcpy(f->original, f->value, sizeof(f->value));
    // Four words are looked at on Drevan, two on other dual-port devices and one on the rest,
    // where the second word is read but never cleared.
    f->count = drevan ? 4 : util_isDualPorts() ? 2 : 1;
    return true;
}

} // namespace

// Removes one entry by type. The order matters: the feature words are read first, so an unreadable
// block stops the call with nothing changed; then the user is asked, the entry is erased, and last
// the cleared enable bits are written.
int util_delete_dir(uint32_t type32) {
    uint8_t type = (uint8_t)type32;
    bool drevan = util_isDrevan() != 0;
    FeatureWords f;
    if (!ReadFeatureWords(&f, drevan))
        return RC_NVRAM_READ;
    if (!FwQz7DirValidBootCode()) {
        util_print("Directory is not supported by bootcode\r\n");
        return 28;
    }
    if (isBadQuarrixBootCode()) {
        util_print(BAD_QUARRIX_BOOTCODE_TEXT);
        return RC_BAD_QUARRIX_BOOTCODE;
    }
    // Types with the top bit set belong to the extended directory. They have no enable bit to
    // clear, and one that is not found counts as already deleted.
    if (type & 0x80) {
        int index = 0;
        int found = FwQz7DirFind(type, &index);
        if (found != RC_SUCCESS && found != RC_DIR_NOT_FOUND)
            return found; /* a failed read is no absent entry */
        if (found == RC_SUCCESS) {
            int rc = FwQz7DirEraseExtIndex((uint8_t)index);
            if (rc != RC_SUCCESS && rc != RC_DIR_NOT_FOUND) {
                util_print("Directory erase failed!\r\n");
                return rc;
            }
        }
    } else {
        _NIC_INFO* nic = util_curNic();
        // The search gives the index for the message and proves that the entry exists; the erase
        // itself goes by type.
        int index = -1;
        for (int i = 0; i < (int)NVRAM_DIR_ENTRIES && index < 0; i++) {
            uint32_t w1 = NvramGetBe32(&nic->eepromInfo.dir[i].typeLength);
            if (DirEntryType(w1) == type && DirEntryWords(w1) != 0)
                index = i;
        }
        if (index < 0) {
            util_print("Firmware of this type is not existing in the NVRAM.\n");
            return RC_SUCCESS;
        }
        // The enable bit is dealt with before the erase so that declining the prompt leaves both
        // the entry and the bit as they were.
        int rc = 0;
        if (type == CODE_IMAGE_OBR)
            rc = ClearEnableBit(&f, FEATURE_PXE_ENABLE,
                                "PXE firmware is enabled. Erase PXE Block? Y/N");
        else if (type >= 1 && type <= 4)
            rc = ClearEnableBit(&f, FEATURE_ADV_FW_ENABLE,
                                "Advanced Firmware is enabled. Erase Advanced Firmware Block? Y/N");
        // Declining is the user's choice and not a failure, so it returns success.
        if (rc == 1)
            return RC_SUCCESS;
        if (rc != 0)
            return rc;
        util_print("Erase entry %d...\r\n", index);
        rc = FwQz7DirErase(type, 0);
        if (rc != RC_SUCCESS && rc != RC_DIR_NOT_FOUND) {
            util_print("Directory erase failed!\r\n");
            return rc;
        }
    }
    // With no feature word changed the manufacturing blocks are not rewritten, and only the cached
    // version data has to be dropped.
    if (!FeatureChanged(f)) {
        UtilResetFWVersion();
        return RC_SUCCESS;
    }
    int rc = WriteFeatureWords(f, drevan);
    /* the cached head still lists the erased entry */
    UtilResetFWVersion();
    return rc;
}

/* ---- image presence --------------------------------------------------------- */

#define APE_IMAGE_SIGNATURE 0x1A584D51u

// Returns 1 when the management firmware image starts with the expected signature, 0 when it does
// not or the chip has no APE, and -1 when there is no entry or a read failed. The -1 counts as
// true in a plain test; util_hasAPEFW1 is for callers that want yes or no.
int util_hasAPEFW() {
    if (!util_hasAPE())
        return 0;
    int index = 0;
    int rc = FwQz7DirFind(CODE_IMAGE_APE_CODE, &index);
    if (rc == RC_DIR_NOT_FOUND)
        return -1;
    if (rc != RC_SUCCESS || index < 0 || index >= (int)NVRAM_DIR_ENTRIES) {
        util_print(kDirReadFailed);
        return -1;
    }
    // FwQz7DirFind gives only an index, so the directory is read here to get the offset of the
    // image.
    _KV_FW_MEDIA_CODE_OFFSET_REGION dir[NVRAM_DIR_ENTRIES];
    uint32_t first = 0;
    if (util_nvmRead(NVRAM_DIR_OFFSET, reinterpret_cast<uint32_t*>(dir), NVRAM_DIR_SIZE / 4) !=
            KV_OK ||
        util_nvmRead(NvramGetBe32(&dir[index].offset), &first, 1) != KV_OK) {
        util_print(kDirReadFailed);
        return -1;
    }
    return SwapByteU32(first) == APE_IMAGE_SIGNATURE ? 1 : 0;
}

// Folds the -1 of util_hasAPEFW into 0.
int util_hasAPEFW1() {
    int rc = util_hasAPEFW();
    return rc < 0 ? 0 : rc;
}

/* ---- restore preservation ---------------------------------------------------- */

namespace {

// Selects the message for a mismatch and how a failed search of the image is reported.
enum PreserveKind { PRESERVE_ISCSI, PRESERVE_USER_BLOCK };

/* Copies the controller's entry of the type into the image's entry of the
 * same type and length; the image entry must lie wholly inside the image. */
int PreserveEntry(uint8_t* image, uint32_t imageSize, uint8_t type, PreserveKind kind) {
    _KV_FW_MEDIA_CODE_OFFSET_REGION nv = {}, im = {};
    int index = 0;
    int rc = FwQz7DirFindEx(type, &nv, &index);
    if (rc != RC_SUCCESS) {
        util_debug("preserve: type 0x%x not in NVRAM (%d)\n", type, rc);
        /* an unreadable directory is no missing entry: the image's own
         * would overwrite the controller's */
        return rc == RC_DIR_NOT_FOUND ? RC_SUCCESS : RC_NVRAM_READ;
    }
    // Both lookups hand back entries whose fields are used below as plain numbers, without the
    // big-endian conversion that raw directory entries need.
    rc = util_findDirEntryInfoInImage(image, imageSize, type, &im, &index);
    if (rc != RC_SUCCESS) {
        // For the user block, a search that failed for another reason than a missing entry is
        // reported as a read failure. For iSCSI data each failure of the search counts as a bad
        // file.
        if (kind == PRESERVE_USER_BLOCK && rc != RC_DIR_NOT_FOUND)
            return RC_NVRAM_READ;
        util_print("Could NOT find directory entry for image_type = 0x%x in image file\n", type);
        return RC_BAD_FILE_FORMAT;
    }
    uint32_t words = DirEntryWords(nv.typeLength);
    // Added in 64 bits, so an offset near the top of the 32-bit range cannot wrap and seem to fit.
    bool fits = (uint64_t)im.offset + (uint64_t)DirEntryBytes(im.typeLength) <= imageSize;
    // The lengths have to be equal because exactly that many words are copied: a longer source
    // would run over what follows the entry, and a shorter one would leave part of the image's own
    // data behind.
    if (!fits || DirEntryType(im.typeLength) != type || DirEntryWords(im.typeLength) != words) {
        util_print(kind == PRESERVE_ISCSI ? "Could not find ISCSI_BOOT_CFG_DATA in the image file\n"
                                          : "Could not find USER_BLOCK in the image file\n");
        return RC_BAD_FILE_FORMAT;
    }
    // At least one word is requested, so a null result always means that memory ran out and not
    // that the entry was empty.
    uint32_t* buf = static_cast<uint32_t*>(calloc(words ? words : 1, 4));
    if (buf == nullptr) {
        util_print("Failed to allocate buffer!\r\n");
        return RC_NO_MEMORY;
    }
    // The data goes through a buffer first, so a failed read leaves the image unchanged.
    if (words != 0 && util_nvmRead(nv.offset, buf, words) != KV_OK) {
        util_print("Failed to read directory from NVRAM!\r\n");
        free(buf);
        return RC_NVRAM_READ;
    }
    memcpy(image + im.offset, buf, (size_t)words * 4);
    free(buf);
    return RC_SUCCESS;
}

// Only the success of the read counts, and the table is dropped. It stops the preserving before
// the image is touched when the directory cannot be read.
bool ReadDirectoryForPreserve() {
    _KV_FW_MEDIA_CODE_OFFSET_REGION dir[NVRAM_DIR_ENTRIES];
    if (util_nvmRead(NVRAM_DIR_OFFSET, reinterpret_cast<uint32_t*>(dir), NVRAM_DIR_SIZE / 4) !=
        KV_OK) {
        util_print("Failed to read directory from NVRAM!\r\n");
        return false;
    }
    return true;
}

} // namespace

int util_preserveIscsiCfgData(uint8_t* image, uint32_t imageSize) {
    if (!ReadDirectoryForPreserve())
        return RC_NVRAM_READ;
    // Ordered by port function, since the loop below takes the first one, two or four of them.
    const uint8_t types[4] = {CODE_IMAGE_ISCSI_CFG, CODE_IMAGE_ISCSI_CFG1, CODE_IMAGE_ISCSI_CFG2,
                              CODE_IMAGE_ISCSI_CFG3};
    // The dual-port test comes first and wins if both tests hold.
    int functions = util_isDualPorts() ? 2 : util_isDrevan() ? 4 : 1;
    // The first failure ends the loop, and entries copied before it stay in the image buffer.
    for (int f = 0; f < functions; f++) {
        int rc = PreserveEntry(image, imageSize, types[f], PRESERVE_ISCSI);
        if (rc != RC_SUCCESS)
            return rc;
    }
    return RC_SUCCESS;
}

int util_preserveUserBlock(uint8_t* image, uint32_t imageSize) {
    if (!ReadDirectoryForPreserve())
        return RC_NVRAM_READ;
    return PreserveEntry(image, imageSize, CODE_IMAGE_USER_BLOCK, PRESERVE_USER_BLOCK);
}

/* ---- user block ------------------------------------------------------------- */

/* Whether a new entry of the type and length bytes finds its place, the
 * old entry's room counted as free, before the old entry is erased. */
int DirRoomKnown(uint8_t type, uint32_t length) {
    DirWorkDir dir;
    int index = 0;
    uint32_t offset = 0;
    // Only the result is used; the index and offset found are dropped, and the later write finds
    // its place itself.
    return FwQz7DirPlaceEntry(dir, type, length, &index, &offset);
}

// Replaces the user block. Everything that can refuse the new data is checked before the erase, so
// an empty or too large file leaves the old block in place.
int program_user_block(const uint8_t* data, uint32_t length) {
    if (!FwQz7DirValidBootCode()) {
        util_print("Directory is not supported by bootcode\r\n");
        return 28;
    }
    int space = eprom_free_space(CODE_IMAGE_USER_BLOCK, 25, 25);
    if (space == -1) {
        util_print("Failed to get free space information from NVRAM!\r\n");
        return RC_READ_IMAGE_FILE;
    }
    if (length == 0) {
        util_print("The user block file is empty!\r\n");
        return RC_IMAGE_FILE_SIZE;
    }
    _NIC_INFO* nic = util_curNic();
    // The order of the tests matters: a negative space is caught before the cast, which would turn
    // -2 into 4294967294, and the placement is tried only once the simple limits are met.
    int rc = space < 0 || length > (uint32_t)space || nic == nullptr || length > nic->nvramSize
                 ? RC_NO_SPACE
                 : DirRoomKnown(CODE_IMAGE_USER_BLOCK, length);
    if (rc == RC_NO_SPACE)
        util_print("Not enough NVRAM space for a user block of %u bytes.\r\n", length);
    if (rc != RC_SUCCESS)
        return rc;
    rc = FwQz7DirErase(CODE_IMAGE_USER_BLOCK, 0);
    // No old block is the normal case on first use, so a missing entry is no error here.
    if (rc != RC_SUCCESS && rc != RC_DIR_NOT_FOUND) {
        util_print("Directory erase failed!\r\n");
        return rc;
    }
    if (FwQz7DirWrite(CODE_IMAGE_USER_BLOCK, data, length, 0, 0, 0, 1) != RC_SUCCESS) {
        util_print("Write USER_BLOCK failed!\r\n");
        return RC_NVRAM_UPDATE;
    }
    return RC_SUCCESS;
}

/* ---- active management firmware ---------------------------------------------- */

namespace {

// Replaces only the type; the low 24 bits, with the length and the CPU flags, are kept.
void SetEntryType(_KV_FW_MEDIA_CODE_OFFSET_REGION* e, uint32_t type) {
    uint32_t w1 = NvramGetBe32(&e->typeLength);
    NvramPutBe32(&e->typeLength, (w1 & 0x00FFFFFFu) | type << DIR_TYPE_SHIFT);
}

// An entry of length 0 is unused whatever its type field says, so it gets 0xFF, which matches
// neither of the types looked for below.
uint32_t PresentType(const _KV_FW_MEDIA_CODE_OFFSET_REGION& e) {
    uint32_t w1 = NvramGetBe32(&e.typeLength);
    return DirEntryWords(w1) != 0 ? DirEntryType(w1) : 0xFFu;
}

/* 0 changed, 1 nothing to change (result 0), else a result code. */
int ChooseActive(_KV_FW_MEDIA_CODE_OFFSET_REGION* dir, int option) {
    // When several entries share a type, the one with the highest index is remembered.
    int lastActive = -1, lastInactive = -1;
    for (int i = 0; i < (int)NVRAM_DIR_ENTRIES; i++) {
        if (PresentType(dir[i]) == CODE_IMAGE_APE_CODE)
            lastActive = i;
        if (PresentType(dir[i]) == CODE_IMAGE_APE_CODE_NA)
            lastInactive = i;
    }
    if (option == SET_MGMT_FW_TOGGLE) {
        if (lastActive < 0 || lastInactive < 0) {
            util_print("Can not toggle the active management firmware because both active and "
                       "non-active management firmware are required in the NVRAM.\n");
            return 105;
        }
        // Swaps every entry of both types, not just the two remembered above. Each entry is looked
        // at once, so one that has just been switched is not switched back.
        for (int i = 0; i < (int)NVRAM_DIR_ENTRIES; i++) {
            uint32_t t = PresentType(dir[i]);
            if (t == CODE_IMAGE_APE_CODE) {
                SetEntryType(&dir[i], CODE_IMAGE_APE_CODE_NA);
                util_print(" Deactivate dir entry %d\n", i);
            } else if (t == CODE_IMAGE_APE_CODE_NA) {
                SetEntryType(&dir[i], CODE_IMAGE_APE_CODE);
                util_print(" Activate dir entry %d\n", i);
            }
        }
        return 0;
    }
    if (option != SET_MGMT_FW_NCSI && option != SET_MGMT_FW_DASH_SMASH)
        return 1;
    if (lastInactive < 0) {
        util_print("Can set the active management firmware from inactive management firmware "
                   "because the inactive management firmware is required in the NVRAM.");
        return 105;
    }
    // In these entries the load address field holds a number for the kind of firmware: 7 is
    // accepted for NCSI, and 13 or 6 for DASH/SMASH.
    uint32_t kind = NvramGetBe32(&dir[lastInactive].loadAddr);
    bool fits = option == SET_MGMT_FW_NCSI ? kind == 7 : kind == 13 || kind == 6;
    if (!fits) {
        util_print(" No NVRAM change is made.\n");
        return 1;
    }
    SetEntryType(&dir[lastInactive], CODE_IMAGE_APE_CODE);
    util_print(" Activate dir entry %d\n", lastInactive);
    // The old entry is deactivated only if there is one, so this also works when no management
    // firmware is active yet.
    if (lastActive >= 0) {
        SetEntryType(&dir[lastActive], CODE_IMAGE_APE_CODE_NA);
        util_print(" Deactivate dir entry %d\n", lastActive);
    }
    return 0;
}

} // namespace

// Changes which management firmware is active by rewriting entry types in the directory; the
// images themselves stay where they are.
int util_set_active_mgmt_fw(int option) {
    _NIC_INFO* nic = util_curNic();
    if (nic == nullptr || !HasEEPROMInfo()) {
        if (!util_quitRequested())
            util_print(kDirNoInfo);
        return RC_NVRAM_READ;
    }
    _KV_FW_MEDIA_CODE_OFFSET_REGION dir[NVRAM_DIR_ENTRIES];
    // The changes are made on a copy, so a refused option, a quit or a failed write does not leave
    // the cached directory with types that NVRAM does not have.
    memcpy(dir, nic->eepromInfo.dir, sizeof(dir));
    int rc = ChooseActive(dir, option);
    if (rc == 1)
        return RC_SUCCESS;
    if (rc != 0)
        return rc;
    // The last point at which quitting is honoured; after it the directory and its checksum are
    // updated together.
    if (util_quitRequested())
        return RC_CLOSE_EVENT;
    /* a refused write is a failed update, never success */
    if (util_nvmWrite(NVRAM_DIR_OFFSET, reinterpret_cast<uint32_t*>(dir), NVRAM_DIR_SIZE / 4) !=
        KV_OK) {
        UtilUpdateFWFail();
        UtilResetFWVersion(); /* a failed write may have left part of it */
        return RC_NVRAM_UPDATE;
    }
    // The checksum covers the directory, so it can be renewed only after the new table is in
    // NVRAM.
    rc = FwQz7DirUpdateChecksum();
    // Comes before the result is tested, because the cached directory is out of date whether or
    // not the checksum update worked.
    UtilResetFWVersion();
    if (rc != RC_SUCCESS) {
        UtilUpdateFWFail();
        return rc;
    }
    UtilUpdateFWPassed();
    return RC_SUCCESS;
}
