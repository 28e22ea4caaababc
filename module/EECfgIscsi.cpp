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
#include "Flash.h"
#include "NvramLayout.h"
#include "Qz7Module.h"
#include "Utility.h"

namespace {

// Compared with words that NvramGetLe32 reads, so a sub-image starts with the bytes AA 55 99 66 in
// the file.
const uint32_t kSubMagic = 0x669955AA;
const uint32_t kSubHeader = 20;
// Leaves the lowest tag byte out of the comparison: 0x75637000 and 0x75637012 both count as PCU
// code.
const uint32_t kPcuTagMask = 0xFFFFFF00;
const uint32_t kPcuTag = 0x75637000;

struct SubImage {
    uint32_t at = 0; /* header offset */
    uint32_t magic = 0, version = 0, tag = 0, length = 0;
    uint32_t data() const { return at + kSubHeader; }
};

/* The header at `at`; false when it is cut by the end of the file. */
bool ReadSub(const uint8_t* image, uint32_t length, uint32_t at, SubImage* s) {
    // The first test must come before the subtraction, which would wrap around for an offset past
    // the end. With length 100 an offset of 80 still passes, 81 does not.
    if (at > length || length - at < kSubHeader)
        return false;
    s->at = at;
    s->magic = NvramGetLe32(image + at);
    s->version = NvramGetLe32(image + at + 4);
    s->tag = NvramGetLe32(image + at + 8);
    // The word at offset 12 is skipped. The length is taken as it stands in the file, so a caller
    // that touches the data has to ask DataInside first.
    s->length = NvramGetLe32(image + at + 16);
    return true;
}

// Tells a usable header from garbage; it says nothing about whether the data fits into the file.
bool SubSound(const SubImage& s) {
    return s.magic == kSubMagic && s.version >= 2;
}

/* Data of the sub-image inside the file. */
bool DataInside(const SubImage& s, uint32_t length) {
    // Compares against the room that is left instead of adding the length, because the sum could
    // wrap in 32 bits. It relies on a successful ReadSub, which guarantees that the header itself
    // ends inside the file.
    return s.data() <= length && s.length <= length - s.data();
}

/* Offset of the sub-image after s (may lie past the file). */
uint64_t NextSub(const SubImage& s) {
    // The sum is made in 64 bits: a length of 0xFFFFFFFF then gives an offset beyond the file and
    // ends the caller's loop, where a 32-bit sum would wrap and send it backwards. The result is
    // at least 20 bytes past the header, so a walk cannot stand still.
    return uint64_t(s.data()) + s.length;
}

// Rounds up to a multiple of four: 5 becomes 8, 8 stays 8. Lengths within three of the 32-bit
// maximum would wrap to 0, so the bounds check belongs before this call.
uint32_t Pad4(uint32_t n) {
    return (n + 3) & ~3u;
}

} // namespace

/* ==== configuration utility ================================================ */

namespace {

// Holds the file against the stored anti-rollback minimum. The directory has to exist before the
// minimum is asked for, hence the creation first.
int CheckPcuMinimum(FilterDevices& record) {
    if (int made = createAntiRollbackDir(); made != RC_SUCCESS) {
        util_print("Failed to create Anti-Rollback directory!\r\n");
        return made;
    }
    // The answer itself is not used here; the call serves to find out whether the versions can be
    // determined at all. The caller asks again for the downgrade rule.
    bool downgrade = false;
    if (!record.isPCUDowngrade(&downgrade))
        return NoVersionInformation(record);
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

// Walks the container to the first sub-image with a PCU tag, writes that one and returns, so later
// ones are not looked at. Sub-images with other tags are stepped over without checking their data.
// If no tag matches, nothing is written and the result is RC_SUCCESS.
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
        // Example: 10 bytes of data are padded to 12, the CRC goes to bytes 12 to 15 and 16 bytes
        // are written. The CRC may overwrite the header of a following sub-image, which does no
        // harm because the walk ends here.
        uint32_t padded = Pad4(s.length);
        NvramPutLe32(data + padded, ~Q5ComputeCrc32(data, padded, 0xFFFFFFFFu));
        // The length tests make a file too short to hold a version byte print 0 in its place.
        util_print("Will program PCU firmware v%d.%d.%d into NVRAM\n", length > 36 ? image[36] : 0,
                   length > 37 ? image[37] : 0, length > 38 ? image[38] : 0);
        return FwQz7DirWrite(CODE_IMAGE_PCU, data, padded + 4, 0, 0, 0, 1);
    }
    return RC_SUCCESS;
}

// Adding and upgrading are kept strictly apart: an absent entry is written only with PRG_FLAG_ADD,
// an existing one only without it. Adding goes straight to the write, while an upgrade passes the
// version checks below first.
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
    // Any other lookup failure leaves open whether the entry exists, so neither adding nor
    // upgrading may go on.
    if (rc != RC_SUCCESS)
        return rc;
    if (add) {
        util_print("PCU firmware is existing, please use 'upgrade' command\nto upgrade the PCU "
                   "firmware.\n");
        return RC_PCU_EXISTING;
    }
    FilterDevices record(image, length, kPcu);
    // Stands outside the force test below, so PRG_FLAG_FORCE does not lift the minimum version on
    // these chips.
    if (util_isDrevan() || util_isOmbr()) {
        rc = CheckPcuMinimum(record);
        if (rc != RC_SUCCESS)
            return rc;
    }
    // Force skips just the comparison with the installed version. Without it a downgrade is not
    // refused outright; sb_versionRule decides from the flags.
    if (!(flags & PRG_FLAG_FORCE)) {
        bool downgrade = false;
        if (!record.isPCUDowngrade(&downgrade))
            return NoVersionInformation(record);
        if (downgrade) {
            rc = sb_versionRule(flags);
            if (rc != RC_SUCCESS)
                return rc;
        }
    }
    return program_pcu_code(image, length);
}

/* ==== iSCSI boot code ====================================================== */

namespace {

const uint32_t kTagIpv4 = 0x62690000;
const uint32_t kTagIpv6 = 0x36626900;
const uint32_t kTagIpv4n6 = 0x6E346269;
const uint32_t kTagCfgV1 = 0x63626900;
const uint32_t kTagCfgV2 = 0x36636269;
const uint32_t kTagCfgPrg = 0x6C706269;
// These two tags are accepted by IsISCSIBootOnlyFile but are not in Programmable, so the scan and
// the programming loop pass over such sub-images.
const uint32_t kTagCheckOnlyA = 0x70636269;
const uint32_t kTagCheckOnlyB = 0x65706269;
const uint32_t kIbLoad = 0x10000;
const uint32_t kCfgIpv6 = 0x100;
// Bits of a block's first word, whose upper half is the version: 0x0100 sets bit 24 and 0x0200
// sets bit 25. PutCfgHeader and StoredCfg use the same layout.
const uint32_t kCfgStoredV1 = 1u << 24;
const uint32_t kCfgStoredV2 = 1u << 25;
// A v2 block keeps its own CRC in its last four bytes, computed over everything before them. That
// is separate from the CRC that Seal puts behind the data.
const uint32_t kCfgV2Crc = IB_CFG_V2_BYTES - 4;

enum IbMode { IB_IPV4, IB_IPV6, IB_IPV4N6 };

IbMode ModeOf(uint32_t flags) {
    // IPv6 wins when both flags are set; with neither the mode is IPv4. The overload below keeps
    // the same precedence, so the scan and the programmer agree on the mode.
    if (flags & PRG_FLAG_IB_IPV6)
        return IB_IPV6;
    return (flags & PRG_FLAG_IB_IPV4N6) ? IB_IPV4N6 : IB_IPV4;
}

IbMode ModeOf(int ipv6, int ipv4n6) {
    return ipv6 ? IB_IPV6 : ipv4n6 ? IB_IPV4N6 : IB_IPV4;
}

uint32_t InitiatorTag(IbMode mode) {
    return mode == IB_IPV6 ? kTagIpv6 : mode == IB_IPV4N6 ? kTagIpv4n6 : kTagIpv4;
}

const char* InitiatorName(IbMode mode) {
    return mode == IB_IPV6 ? "IPv6" : mode == IB_IPV4N6 ? "IPv4 and IPv6" : "IPv4";
}

bool IsInitiator(uint32_t tag) {
    return tag == kTagIpv4 || tag == kTagIpv6 || tag == kTagIpv4n6;
}

bool IsCfg(uint32_t tag) {
    return tag == kTagCfgV1 || tag == kTagCfgV2;
}

// Covers the initiators of every mode, not just the chosen one. The scan therefore checks the
// bounds of those that do not match as well, though it neither counts them nor are they written
// later.
bool Programmable(uint32_t tag) {
    return IsInitiator(tag) || IsCfg(tag) || tag == kTagCfgPrg;
}

bool BareInitiator(const uint8_t* image, uint32_t length) {
    // A file that is the initiator itself, without a container around it. It cannot be confused
    // with a container, whose magic has 0x99 and 0x66 in these two places.
    return length >= 4 && image[2] == 'i' && image[3] == 'b';
}

// Looks at the two bytes at file offset 32, which in a container are bytes 12 and 13 of the first
// sub-image's data. ConvertStoredCfg uses the result to choose the block version to convert to. A
// file under 34 bytes counts as the old format.
bool NewFormat(const uint8_t* image, uint32_t length) {
    if (length < 34)
        return false;
    uint32_t marker = uint32_t(image[32] | image[33] << 8);
    return marker == 0x86DD || marker == 0x0800 || marker == 0xC0B0;
}

/* The configuration entry of the controller's PCI function. */
uint8_t CfgEntryOfFunction() {
    _NIC_INFO* nic = util_curNic();
    // Without a current controller, and for any port index other than 1 to 3, the entry of
    // function 0 is used.
    switch (nic != nullptr ? nic->family.portIndex : 0) {
    case 1:
        return CODE_IMAGE_ISCSI_CFG1;
    case 2:
        return CODE_IMAGE_ISCSI_CFG2;
    case 3:
        return CODE_IMAGE_ISCSI_CFG3;
    default:
        return CODE_IMAGE_ISCSI_CFG;
    }
}

/* Pads the data to whole words and stores its CRC behind; the new length. */
uint32_t Seal(uint8_t* data, uint32_t length) {
    // Writes up to seven bytes past the length, so the buffer must have that room: 13 bytes of
    // data are padded to 16, the CRC fills 16 to 19 and 20 is returned. Pad bytes are covered as
    // they are, not cleared, so sealing the same data twice gives the same result.
    uint32_t padded = Pad4(length);
    NvramPutLe32(data + padded, ~Q5ComputeCrc32(data, padded, 0xFFFFFFFFu));
    return padded + 4;
}

/* A stored configuration block, whole: a block shorter than its version's
 * size reads as zeros past its end. */
struct StoredCfg {
    uint8_t block[IB_CFG_V2_BYTES];
    uint32_t word0 = 0, flags = 0;
    // The version is the upper half of the first word. A block of zeros is neither v1 nor v2, so
    // ConvertStoredCfg leaves it alone.
    bool v1() const { return (word0 >> 16) == 0x0100; }
    bool v2() const { return (word0 >> 16) == 0x0200; }
};

/* 0 with the entry read, 30 absent, or the lookup's or read's code. */
int ReadStoredCfg(uint8_t type, StoredCfg* cfg) {
    // Cleared before the lookup so that every failure leaves zeros in the block instead of stack
    // contents.
    memset(cfg->block, 0, sizeof(cfg->block));
    _KV_FW_MEDIA_CODE_OFFSET_REGION entry;
    int index = 0;
    int rc = FwQz7DirFindEx(type, &entry, &index);
    if (rc != RC_SUCCESS)
        return rc;
    uint32_t bytes = DirEntryBytes(entry.typeLength);
    // The entry is read whole into a buffer of its own because it can be longer than a v2 block,
    // for instance by the CRC Seal adds; the excess is cut when copying. An empty entry still gets
    // four bytes, which avoids a request for zero.
    uint8_t* whole = static_cast<uint8_t*>(AllocWrapper(bytes == 0 ? 4 : bytes));
    if (whole == nullptr)
        return RC_NO_MEMORY;
    uint32_t length = 0;
    rc = FwQz7DirRead(type, whole, bytes, &length);
    if (rc == RC_SUCCESS)
        memcpy(cfg->block, whole, length < sizeof(cfg->block) ? length : sizeof(cfg->block));
    FreeWrapper(whole);
    // Also done after a failed read, when the block is still zeros and both words become 0.
    cfg->word0 = NvramGetLe32(cfg->block);
    cfg->flags = NvramGetLe32(cfg->block + 4);
    return rc;
}

/* ---- conversions between the block versions --------------------------- */

enum FieldKind { FIELD_BYTES, FIELD_TEXT, FIELD_IPV4 };

/* One field in both versions: offsets, sizes (texts: their fields with the
 * terminator), copied as bytes, as a text, or as an IPv4-only address. */
struct CfgField {
    // Offsets count from the start of the block. The same row serves both directions, so a changed
    // offset or size affects upgrades and downgrades of the block alike.
    uint16_t v1, v2;
    FieldKind kind;
    uint16_t v1Size, v2Size;
};

// Rows with equal offsets up to 168 show the common start of both layouts; after that the wider v2
// addresses and texts move the fields apart. The v2 offsets of the FIELD_IPV4 rows have to match
// kV2AddressFields.
const CfgField kCfgFields[] = {
    {8, 8, FIELD_TEXT, 33, 33},        {41, 41, FIELD_BYTES, 2, 2},
    {128, 128, FIELD_BYTES, 40, 40},   {168, 168, FIELD_IPV4, 4, 16},
    {172, 184, FIELD_IPV4, 4, 16},     {176, 200, FIELD_IPV4, 4, 16},
    {359, 216, FIELD_IPV4, 4, 16},     {363, 232, FIELD_IPV4, 4, 16},
    {180, 248, FIELD_TEXT, 129, 129},  {309, 377, FIELD_TEXT, 33, 129},
    {342, 506, FIELD_TEXT, 17, 198},   {424, 704, FIELD_BYTES, 2, 2},
    {426, 706, FIELD_BYTES, 2, 2},     {428, 708, FIELD_IPV4, 4, 16},
    {432, 724, FIELD_BYTES, 2, 2},     {434, 726, FIELD_TEXT, 33, 129},
    {467, 855, FIELD_TEXT, 17, 17},    {484, 872, FIELD_TEXT, 196, 408},
    {680, 1280, FIELD_BYTES, 2, 2},    {682, 1282, FIELD_BYTES, 2, 2},
    {684, 1284, FIELD_IPV4, 4, 16},    {688, 1300, FIELD_BYTES, 2, 2},
    {690, 1302, FIELD_TEXT, 33, 129},  {723, 1431, FIELD_TEXT, 17, 17},
    {740, 1448, FIELD_TEXT, 280, 596},
};

/* A text up to its terminator, never past the source field, cut to the
 * destination field and terminated there. */
void CopyText(uint8_t* dst, uint32_t dstSize, const uint8_t* src, uint32_t srcSize) {
    uint32_t n = 0;
    // One byte is always held back for the terminator: a text of 100 characters going from a
    // 129-byte v2 field to a 33-byte v1 field keeps 32. The source limit matters for a field that
    // is full and has no terminator.
    while (n + 1 < dstSize && n < srcSize && src[n] != 0) {
        dst[n] = src[n];
        n++;
    }
    dst[n] = 0;
}

// The srcV2 argument gives the direction; the destination is taken to be the other version. Bytes
// not covered by a row are not touched, so the callers clear the destination beforehand.
void CopyFields(const uint8_t* src, bool srcV2, uint8_t* dst, bool withIpv4) {
    for (const CfgField& f : kCfgFields) {
        const uint8_t* from = src + (srcV2 ? f.v2 : f.v1);
        uint8_t* to = dst + (srcV2 ? f.v1 : f.v2);
        uint32_t fromSize = srcV2 ? f.v2Size : f.v1Size;
        uint32_t toSize = srcV2 ? f.v1Size : f.v2Size;
        // The smaller size is copied, so an IPv4 address takes the first 4 of the 16 bytes in v2,
        // in both directions. Without withIpv4 the address fields keep the zeros the caller put
        // there.
        if (f.kind == FIELD_TEXT)
            CopyText(to, toSize, from, fromSize);
        else if (f.kind == FIELD_BYTES || withIpv4)
            memcpy(to, from, fromSize < toSize ? fromSize : toSize);
    }
}

void PutCfgHeader(uint8_t* block, uint32_t version, uint32_t flags) {
    block[0] = 'i';
    block[1] = 'b';
    // The low byte goes first: 0x0200 is stored as 00 02 and makes the first word read back as
    // 0x02006269, which v2() recognises.
    block[2] = uint8_t(version);
    block[3] = uint8_t(version >> 8);
    NvramPutLe32(block + 4, flags);
}

// The seven FIELD_IPV4 offsets of the table, in v2 layout. An address field added there has to be
// added here too, or it would survive a change of the IP mode.
const uint16_t kV2AddressFields[] = {168, 184, 200, 216, 232, 708, 1284};

} // namespace

int ib_migrate_cfgblk_v1_to_v2(const uint8_t* v1, uint8_t* v2, int ipv6) {
    // Addresses are carried over only when both the old block and the wanted mode are IPv4;
    // otherwise they stay zero. The block's closing CRC is not set here, since the caller may
    // still change it; ConvertStoredCfg adds it.
    memset(v2, 0, IB_CFG_V2_BYTES);
    uint32_t flags = NvramGetLe32(v1 + 4);
    PutCfgHeader(v2, 0x0200, ipv6 ? flags | kCfgIpv6 : flags);
    CopyFields(v1, false, v2, !ipv6 && !(flags & kCfgIpv6));
    if (ipv6)
        v2[184] = 0x40;
    return 0;
}

int ib_migrate_cfgblk_v2_to_v1(const uint8_t* v2, uint8_t* v1) {
    // The v1 block is always marked as IPv4, so the addresses of an IPv6 block are dropped rather
    // than cut to four bytes. Texts longer than their v1 field are shortened. The CRC is again
    // left to the caller.
    memset(v1, 0, IB_CFG_V1_BYTES);
    uint32_t flags = NvramGetLe32(v2 + 4);
    PutCfgHeader(v1, 0x0100, flags & ~kCfgIpv6);
    CopyFields(v2, true, v1, !(flags & kCfgIpv6));
    return 0;
}

// Switches a v2 block in place. Addresses of one IP version mean nothing in the other, so the
// seven address fields are cleared while names and other settings stay. The caller has to renew
// the CRC.
int ib_migrate_v2_cfgblk(uint8_t* v2, int toIpv4) {
    uint32_t flags = NvramGetLe32(v2 + 4);
    NvramPutLe32(v2 + 4, toIpv4 ? flags & ~kCfgIpv6 : flags | kCfgIpv6);
    for (uint16_t at : kV2AddressFields)
        memset(v2 + at, 0, 16);
    if (!toIpv4)
        v2[184] = 0x40;
    return 0;
}

int IsISCSIBootOnlyFile(const uint8_t* image, uint32_t length) {
    // Answers with RC_SUCCESS when every tag is one of the five accepted here, not with a truth
    // value. The IPv6 and combined initiators and the v2 block are not among them, so a file with
    // one of these is turned down.
    for (uint64_t at = 0; at < length;) {
        SubImage s;
        if (!ReadSub(image, length, uint32_t(at), &s) || s.magic != kSubMagic) {
            util_print("IB image file corrupted.\r\n");
            return RC_BAD_FILE_FORMAT;
        }
        if (s.version < 2) {
            util_print("IB image file format not supported.\r\n");
            return RC_BAD_FILE_FORMAT;
        }
        if (s.tag != kTagIpv4 && s.tag != kTagCfgV1 && s.tag != kTagCheckOnlyA &&
            s.tag != kTagCfgPrg && s.tag != kTagCheckOnlyB) {
            util_print("IB image file contains unknown iSCSI image\r\n");
            return RC_BAD_FILE_FORMAT;
        }
        at = NextSub(s);
    }
    return RC_SUCCESS;
}

int parse_iscsi_code(uint8_t* image, uint32_t length, uint32_t* required, uint32_t* available,
                     int* newFormat, int* cfgPresent, int* v1Only, int writeCfg, int writeCfgPrg,
                     int ipv6, int ipv4n6) {
    (void)writeCfg;
    (void)writeCfgPrg;
    uint32_t free = 0;
    int rc = util_nvm_size_left(&free);
    // Passed on unchanged so that program_iscsi_code can tell a failed NVRAM read from a bad file;
    // other failures become 1.
    if (rc == RC_NVRAM_READ)
        return rc;
    if (rc != 0) {
        util_print("Error : NVM Directory corrupted\n");
        return 1;
    }
    *available = free;
    return iscsi_scan_container(image, length, required, available, newFormat, cfgPresent, v1Only,
                                ipv6, ipv4n6);
}

/* Grows *available by the bytes of the entry the file replaces; an absent
 * entry frees nothing, an unreadable directory stops the check (4). */
static int AddReplacedBytes(uint8_t type, uint32_t* available) {
    uint32_t bytes = 0;
    int rc = FwQz7DirEntryLength(type, &bytes);
    if (rc == RC_NVRAM_READ)
        return rc;
    *available += bytes;
    return RC_SUCCESS;
}

// Expects the free space in *available and only adds to it, which is why parse_iscsi_code fills it
// first. Returns 0, RC_NVRAM_READ, or 1 for a malformed container. Programming relies on this pass
// having checked the bounds of every programmable sub-image.
int iscsi_scan_container(uint8_t* image, uint32_t length, uint32_t* required, uint32_t* available,
                         int* newFormat, int* cfgPresent, int* v1Only, int ipv6, int ipv4n6) {
    *required = 0;
    *v1Only = 1;
    *newFormat = 0;
    *cfgPresent = 0;
    if (BareInitiator(image, length)) {
        *required = Seal(image, length);
        return 0;
    }
    *newFormat = NewFormat(image, length);
    IbMode mode = ModeOf(ipv6, ipv4n6);
    uint32_t v1Size = 0, v2Size = 0;
    for (uint64_t at = 0; at < length;) {
        SubImage s;
        if (!ReadSub(image, length, uint32_t(at), &s) || !SubSound(s))
            return 1;
        at = NextSub(s);
        if (!Programmable(s.tag))
            continue;
        if (!DataInside(s, length))
            return 1;
        // Space as it will be stored: 1001 bytes of data take 1004 after padding and 1008 with the
        // CRC.
        uint32_t stored = Pad4(s.length) + 4;
        if (s.tag == InitiatorTag(mode)) {
            *required += stored;
            util_print("iSCSI Initiator for %s .... %d bytes\n", InitiatorName(mode), (int)stored);
            if (AddReplacedBytes(CODE_IMAGE_ISCSI_BOOT, available) != RC_SUCCESS)
                return RC_NVRAM_READ;
        } else if (IsCfg(s.tag)) {
            // One v2 block anywhere in the file ends v1Only. The block sizes are kept apart until
            // the walk is over, because only then is it known which of them counts.
            if (s.tag == kTagCfgV2)
                *v1Only = 0;
            *cfgPresent = !(s.tag == kTagCfgV1 && mode != IB_IPV4);
            (s.tag == kTagCfgV1 && mode == IB_IPV4 ? v1Size : v2Size) = stored;
        } else if (s.tag == kTagCfgPrg) {
            *required += stored;
            util_print("iSCSI CFG Program for LGCY .... %d bytes\n", (int)stored);
            if (AddReplacedBytes(CODE_IMAGE_ISCSI_CFG_PRG, available) != RC_SUCCESS)
                return RC_NVRAM_READ;
        }
    }
    *required += *v1Only ? v1Size : v2Size;
    // Done once after the loop: a file may carry a v1 and a v2 block, but both are meant for the
    // same entry, whose bytes must not be credited twice.
    if ((v1Size != 0 || v2Size != 0) &&
        AddReplacedBytes(CfgEntryOfFunction(), available) != RC_SUCCESS)
        return RC_NVRAM_READ;
    return 0;
}

namespace {

/* What one run of the iSCSI programmer decided and did. */
struct IbRun {
    IbMode mode = IB_IPV4;
    int newFormat = 0, cfgPresent = 0, v1Only = 1;
    bool writeCfg = false, writeCfgPrg = false;
    uint8_t cfgType = CODE_IMAGE_ISCSI_CFG;
    // Entry types in the order they were written, for TakeBack to erase from the last to the
    // first.
    uint8_t written[8] = {};
    int writtenCount = 0;
};

/* A failed write of the boot code or of the file's block takes back what
 * this run wrote; what it replaced is not restored. */
int TakeBack(IbRun* run, int rc) {
    for (int i = run->writtenCount - 1; i >= 0; i--)
        FwQz7DirErase(run->written[i], 0);
    run->writtenCount = 0;
    return rc;
}

int WriteEntry(IbRun* run, uint8_t type, const uint8_t* data, uint32_t bytes, uint32_t load) {
    // The last argument is 0 here; program_iscsi_code closes the whole run with a single
    // FwQz7DirUpdateChecksum.
    int rc = FwQz7DirWrite(type, data, bytes, load, 0, 0, 0);
    // Only successful writes are noted, so TakeBack does not erase an entry this run failed to
    // write. The size test keeps the list from overflowing.
    if (rc == RC_SUCCESS && run->writtenCount < int(sizeof(run->written)))
        run->written[run->writtenCount++] = type;
    return rc;
}

/* Step 6: whether the configuration (and the program) must be written. */
int DecideCfgWrite(IbRun* run) {
    // This function can only switch writing on. If the caller already asked for it, the stored
    // block is not read.
    if (run->writeCfg)
        return RC_SUCCESS;
    StoredCfg stored;
    int rc = ReadStoredCfg(run->cfgType, &stored);
    if (rc == RC_DIR_NOT_FOUND) {
        run->writeCfg = true;
        return RC_SUCCESS;
    }
    if (rc != RC_SUCCESS)
        return rc;
    // The stored version and the file's differ, for example a first word of 0x01006269 and a file
    // with a v2 block. The configuration program is then replaced along with the block, but only
    // if the device already has one.
    if (((stored.word0 & kCfgStoredV1) && !run->v1Only) ||
        ((stored.word0 & kCfgStoredV2) && run->v1Only)) {
        run->writeCfg = true;
        if (!run->writeCfgPrg) {
            int index = 0;
            rc = FwQz7DirFind(CODE_IMAGE_ISCSI_CFG_PRG, &index);
            if (rc == RC_NVRAM_READ)
                return rc;
            run->writeCfgPrg = rc == RC_SUCCESS;
        }
    }
    bool storedIpv6 = (stored.flags & kCfgIpv6) != 0;
    // The combined mode accepts a stored block of either kind, so it does not force a write.
    if ((storedIpv6 && run->mode == IB_IPV4) || (!storedIpv6 && run->mode == IB_IPV6))
        run->writeCfg = true;
    return RC_SUCCESS;
}

/* The user's stored block kept and brought to the file's format and the
 * mode; written only when it changed. */
int ConvertStoredCfg(IbRun* run) {
    StoredCfg stored;
    int rc = ReadStoredCfg(run->cfgType, &stored);
    if (rc != RC_SUCCESS) {
        util_print("Error : Failed to read iSCSI CFG for the device.\n");
        return rc;
    }
    printf("Val = 0x%08x\n", stored.word0);
    fflush(stdout);
    uint8_t out[IB_CFG_V2_BYTES];
    uint32_t bytes = 0;
    bool storedIpv6 = (stored.flags & kCfgIpv6) != 0;
    // Three cases need a change: v1 under a new-format file, v2 with the wrong IP mode, and v2
    // under an old-format file. In any other case bytes stays 0 and the stored block is left as it
    // is.
    if (run->newFormat && stored.v1()) {
        ib_migrate_cfgblk_v1_to_v2(stored.block, out, run->mode == IB_IPV6);
        bytes = IB_CFG_V2_BYTES;
    } else if (run->newFormat && stored.v2() &&
               ((run->mode == IB_IPV4 && storedIpv6) || (run->mode == IB_IPV6 && !storedIpv6))) {
        memcpy(out, stored.block, IB_CFG_V2_BYTES);
        ib_migrate_v2_cfgblk(out, run->mode == IB_IPV4);
        bytes = IB_CFG_V2_BYTES;
    } else if (!run->newFormat && stored.v2()) {
        util_print("Migrating v2 to v1 ...\n");
        ib_migrate_cfgblk_v2_to_v1(stored.block, out);
        bytes = IB_CFG_V1_BYTES;
    }
    if (bytes == 0)
        return RC_SUCCESS;
    // The CRC replaces the last word of the block, so the size stays that of its version and
    // nothing is appended as Seal would do.
    NvramPutLe32(out + bytes - 4, ~Q5ComputeCrc32(out, bytes - 4, 0xFFFFFFFFu));
    // Written directly and not through WriteEntry, so the user's block is not on the list that
    // TakeBack erases if a later step fails.
    return FwQz7DirWrite(run->cfgType, out, bytes, 0, 0, 0, 0);
}

/* The file's block to the entries of every function of the chip. */
int WriteFileCfgEverywhere(IbRun* run, const uint8_t* data, uint32_t bytes) {
    static const uint8_t kDrevan[] = {CODE_IMAGE_ISCSI_CFG, CODE_IMAGE_ISCSI_CFG1,
                                      CODE_IMAGE_ISCSI_CFG2, CODE_IMAGE_ISCSI_CFG3};
    const uint8_t* types = &run->cfgType;
    int count = 1;
    // Four entries or the first two of the same list, depending on the chip; on others just the
    // entry of the current function.
    if (util_isDrevan())
        types = kDrevan, count = 4;
    else if (util_isWendrel() || util_isOmbr())
        types = kDrevan, count = 2;
    for (int i = 0; i < count; i++) {
        int rc = WriteEntry(run, types[i], data, bytes, 0);
        if (rc != RC_SUCCESS)
            return TakeBack(run, rc);
    }
    return RC_SUCCESS;
}

int ApplyCfg(IbRun* run, const SubImage& s, const uint8_t* data, uint32_t bytes) {
    // A v2 block suits every mode; a v1 block is used only for IPv4 and only if the file has no v2
    // block, so one of two blocks in a file does not overwrite the other.
    bool suits = s.tag == kTagCfgV2 || (run->mode == IB_IPV4 && run->v1Only);
    if (!run->writeCfg || !suits)
        return RC_SUCCESS;
    if (!run->cfgPresent) {
        int rc = WriteEntry(run, run->cfgType, data, bytes, 0);
        return rc == RC_SUCCESS ? rc : TakeBack(run, rc);
    }
    uint32_t stored = 0;
    int rc = FwQz7DirEntryLength(run->cfgType, &stored);
    if (rc != RC_SUCCESS && rc != RC_DIR_NOT_FOUND)
        return rc; /* an unreadable directory is no missing configuration */
    // Settings already on the device win over the file's block, which is used only where the entry
    // is absent or empty.
    if (stored != 0)
        return ConvertStoredCfg(run);
    return WriteFileCfgEverywhere(run, data, bytes);
}

/* One programmable sub-image, sealed in place (the four bytes its CRC
 * covers are put back afterwards). */
int ProgramSubImage(IbRun* run, uint8_t* image, const SubImage& s) {
    uint8_t* data = image + s.data();
    uint32_t padded = Pad4(s.length);
    uint8_t kept[4];
    // The CRC is about to land on the next sub-image's header, which the caller's loop has yet to
    // read. With 60 bytes of data it covers that header's magic, with 58 its bytes 2 to 5; unless
    // restored, the next header would be misread or refused.
    memcpy(kept, data + padded, 4);
    // A block for a mode other than IPv6 must not carry the IPv6 flag. The change comes before
    // Seal, and the block's own CRC is renewed first, because the outer CRC covers both.
    if (s.tag == kTagCfgV2 && run->mode != IB_IPV6 && s.length >= 8) {
        NvramPutLe32(data + 4, NvramGetLe32(data + 4) & ~kCfgIpv6);
        if (s.length >= IB_CFG_V2_BYTES)
            NvramPutLe32(data + kCfgV2Crc, ~Q5ComputeCrc32(data, kCfgV2Crc, 0xFFFFFFFFu));
    }
    uint32_t bytes = Seal(data, s.length);
    int rc = RC_SUCCESS;
    if (s.tag == InitiatorTag(run->mode)) {
        rc = WriteEntry(run, CODE_IMAGE_ISCSI_BOOT, data, bytes, kIbLoad);
        if (rc != RC_SUCCESS)
            rc = TakeBack(run, rc);
        else
            util_print("iSCSI Initiator for %s .... Done\n", InitiatorName(run->mode));
    } else if (IsCfg(s.tag)) {
        rc = ApplyCfg(run, s, data, bytes);
    } else if (s.tag == kTagCfgPrg && run->writeCfgPrg) {
        rc = WriteEntry(run, CODE_IMAGE_ISCSI_CFG_PRG, data, bytes, 0);
    }
    // Reached after failures too, since no branch returns early.
    memcpy(data + padded, kept, 4);
    return rc;
}

int CheckIscsiVersion(const uint8_t* image, uint32_t length, uint32_t flags) {
    if (flags & PRG_FLAG_FORCE)
        return RC_SUCCESS;
    FilterDevices record(image, length, kIscsi);
    bool downgrade = false;
    if (!record.isISCSIDowngrade(&downgrade))
        return NoVersionInformation(record);
    // A version that is no downgrade passes; for a downgrade the flags decide through
    // sb_versionRule.
    return downgrade ? sb_versionRule(flags) : RC_SUCCESS;
}

} // namespace

int program_iscsi_code(uint8_t* image, uint32_t length, int writeCfg, int writeCfgPrg,
                       uint32_t flags) {
    if (!util_support_iSCSI_firmware()) {
        util_print("Feature is not available to this device\n");
        return RC_NOT_SUPPORTED;
    }
    IbRun run;
    run.mode = ModeOf(flags);
    run.cfgType = CfgEntryOfFunction();
    uint32_t required = 0, available = 0;
    // Has to come before the decisions below: it supplies newFormat, cfgPresent and v1Only, on
    // which DecideCfgWrite and ApplyCfg depend, and it refuses a malformed file while nothing has
    // been written.
    int rc = parse_iscsi_code(image, length, &required, &available, &run.newFormat, &run.cfgPresent,
                              &run.v1Only, writeCfg, writeCfgPrg, run.mode == IB_IPV6,
                              run.mode == IB_IPV4N6);
    if (rc == RC_NVRAM_READ)
        return rc;
    if (rc != 0) {
        util_print("iSCSI image file corrupted\n");
        return 1;
    }
    if (required > available) {
        util_print("The size of iSCSI images is too big %d bytes, only %d bytes available\n",
                   (int)required, (int)available);
        return 1;
    }
    int index = 0;
    rc = FwQz7DirFind(CODE_IMAGE_ISCSI_BOOT, &index);
    if (rc == RC_DIR_NOT_FOUND) {
        // A first installation needs both the add flag and a device that allows it; an existing
        // entry is upgraded without either.
        if (!(flags & PRG_FLAG_ADD) || !util_canIbAddedForThisDevice()) {
            util_print("Unsupported operation attempted!. Will not proceed with ISCSI "
                       "upgrade!.\r\n");
            return RC_ISCSI_UNSUPPORTED_OP;
        }
        util_print("New iSCSI Boot code will be added to the device.\n");
    } else if (rc != RC_SUCCESS) {
        return rc;
    }
    rc = CheckIscsiVersion(image, length, flags);
    if (rc != RC_SUCCESS)
        return rc;
    if (BareInitiator(image, length)) {
        // The scan sealed this image already; sealing again gives the same bytes and supplies the
        // length to write. There is no configuration in such a file, so the steps below do not
        // apply.
        uint32_t bytes = Seal(image, length);
        util_print("Updating iSCSI boot code (length = %d bytes ) ...\n", (int)bytes);
        return FwQz7DirWrite(CODE_IMAGE_ISCSI_BOOT, image, bytes, kIbLoad, 0, 0, 1);
    }
    run.writeCfg = writeCfg != 0;
    run.writeCfgPrg = writeCfgPrg != 0;
    rc = DecideCfgWrite(&run);
    if (rc != RC_SUCCESS)
        return rc;
    // The last point at which a container run can stop with the device unchanged; the loop below
    // does not ask again.
    if (util_quitRequested())
        return RC_CLOSE_EVENT;
    for (uint64_t at = 0; at < length;) {
        SubImage s;
        if (!ReadSub(image, length, uint32_t(at), &s) || !SubSound(s)) {
            util_print("Invalid ISCSI Image!\r\n");
            return RC_ISCSI_BAD_IMAGE;
        }
        // Taken before programming, from the header copy in s, so the edits made to the buffer
        // cannot shift the walk.
        at = NextSub(s);
        if (!Programmable(s.tag))
            continue;
        rc = ProgramSubImage(&run, image, s);
        if (rc != RC_SUCCESS)
            return rc;
    }
    // The entries above were written one by one, and this completes the directory after the last
    // of them. It is not reached when a sub-image fails.
    rc = FwQz7DirUpdateChecksum();
    if (rc != RC_SUCCESS) {
        UtilUpdateFWFail();
        return rc;
    }
    return RC_SUCCESS;
}
