/*
 * FilterDevices.cpp - firmware file validation against the controllers:
 * classification of each file kind, the downgrade rules and version
 * readers, the lists of controllers a file fits, and the gate of the
 * controllers nicflash serves at all.
 *
 * Files come from the administrator and may be anything: every byte read
 * from an image goes through the bounded readers below, and a structure
 * reached through an offset taken from the file must lie inside the file,
 * else the file is refused with its kind's code.
 */
#include "FilterDevices.h"

#include <stdio.h>
#include <string.h>
#include <strings.h>
#include <unistd.h>

#include "ChipIdentity.h"
#include "ChipPredicates.h"
#include "Directory.h"
#include "EECfg.h"
#include "FilterDevicesShared.h"
#include "Flash.h"
#include "HostGlobals.h"
#include "Qz7Module.h"
#include "Utility.h"
#include "asf.h"

/* ---- bounded byte readers -------------------------------------------- */

namespace {

/* [at, at + length) lies inside an image of size bytes */
bool Inside(uint32_t size, uint64_t at, uint64_t length) {
    // Testing `at` first keeps `size - at` from wrapping below zero, and the 64-bit arguments let
    // callers add file offsets without overflow. With size 100, at 98 and length 2 pass (2 <= 2),
    // while at 99 fails (2 > 1). A zero length at exactly `size` passes.
    return at <= size && length <= size - at;
}

// On failure `*v` keeps its old value. Callers that ignore the result must therefore have checked
// the range already or have set a default that suits them.
bool Le16(const uint8_t* p, uint32_t size, uint64_t at, uint32_t* v) {
    if (p == nullptr || !Inside(size, at, 2))
        return false;
    *v = NvramGetLe16(p + at);
    return true;
}

bool Le32(const uint8_t* p, uint32_t size, uint64_t at, uint32_t* v) {
    if (p == nullptr || !Inside(size, at, 4))
        return false;
    *v = NvramGetLe32(p + at);
    return true;
}

// Compares raw bytes and not a string: `n` must not exceed the characters in `text`, and a file
// that ends inside the range simply does not match.
bool BytesAre(const uint8_t* p, uint32_t size, uint64_t at, const char* text, uint32_t n) {
    return p != nullptr && Inside(size, at, n) && memcmp(p + at, text, n) == 0;
}

/* Copies the text at `at` (at most 15 characters, stopping at a zero or
 * the image end) into text[16]; false when `at` is outside the image. */
bool CopyText(const uint8_t* p, uint32_t size, uint64_t at, char* text) {
    // One byte inside the image is enough to succeed. With size 100 and `at` 95 at most five
    // characters are copied, and the caller's 16-byte buffer is still terminated.
    if (p == nullptr || at >= size)
        return false;
    uint32_t n = 0;
    while (n < 15 && at + n < size && p[at + n] != 0) {
        text[n] = static_cast<char>(p[at + n]);
        n++;
    }
    text[n] = '\0';
    return true;
}

/* Parses "v%u.%u.%u" from at most 16 bytes at `at`. */
bool ParseVersionText(const uint8_t* p, uint32_t size, uint64_t at, uint32_t* major,
                      uint32_t* minor, uint32_t* build) {
    // One byte more than the 16 that are copied, because sscanf needs a terminated string and the
    // file need not hold a zero. A text such as "v1.2" fills major and minor and still returns
    // false, so the outputs count only on true.
    char text[17];
    if (p == nullptr || at >= size)
        return false;
    uint32_t n = 0;
    while (n < 16 && at + n < size) {
        text[n] = static_cast<char>(p[at + n]);
        n++;
    }
    text[n] = '\0';
    return sscanf(text, "v%u.%u.%u", major, minor, build) == 3;
}

constexpr uint32_t kAsfMagic = 0x1A465341; /* "ASF", 0x1A */
constexpr uint32_t kSmqMagic = 0x1A514D53; /* "SMQ", 0x1A */
constexpr uint32_t kSubImageMagic = 0x669955AA;
constexpr uint32_t kIscsiIpv4Tag = 0x62690000; /* 00 00 'i' 'b' */
constexpr uint32_t kPcuTag = 0x75637000;       /* 00 'p' 'c' 'u' */
// The five 32-bit words of SubImageHeader, 5 * 4 bytes; a sub-image's data starts right after
// them.
constexpr uint32_t kSubImageHeader = 20;
/* The container header of ASF, IPMI and management-port files. */
constexpr uint32_t kAsfContainerHeader = 52;
/* Management-processor header through its version bytes. */
constexpr uint32_t kMgmtHeader = 28;
/* Software self-boot and self-boot II files: the revision word must be in
 * the file; an NVRAM image: the head through the manufacturing block. */
constexpr uint32_t kLegacyHeadBytes = NVRAM_VPD_OFFSET;
// 544 bytes are 136 words. HwSelfBootContentOk sizes its stack buffer from this, so the value must
// stay a multiple of four.
constexpr uint32_t kHwSelfBootCheckBytes = 544;
// Distance from the first option ROM image to the place where isValidOBRFile looks for a second
// one: 64 blocks of 512 bytes.
constexpr uint32_t kObrSecondImage = 32768;

bool ReadWord0(const uint8_t* image, uint32_t size, uint32_t* w) {
    return Le32(image, size, 0, w);
}

} // namespace

// Big-endian twin of Le32, kept outside the unnamed namespace so that it has external linkage. It
// too leaves `*v` alone on failure.
bool Be32(const uint8_t* p, uint32_t size, uint64_t at, uint32_t* v) {
    if (p == nullptr || !Inside(size, at, 4))
        return false;
    *v = NvramGetBe32(p + at);
    return true;
}

bool Be16(const uint8_t* p, uint32_t size, uint64_t at, uint32_t* v) {
    if (p == nullptr || !Inside(size, at, 2))
        return false;
    *v = NvramGetBe16(p + at);
    return true;
}

// A strict comparison, major first, then minor, then build: equal versions are not newer. The
// downgrade rules negate this result, so writing the same version again counts as a downgrade
// there.
bool FwVersionNewer(const FwVersion3& a, const FwVersion3& b) {
    if (a.major != b.major)
        return a.major > b.major;
    if (a.minor != b.minor)
        return a.minor > b.minor;
    return a.build > b.build;
}

// Unpacks a 16-bit ROM revision: bits 12-15 are the low part of major, bit 7 adds 16 to it, bits
// 8-11 are minor and bits 0-6 build. 0x1A85 gives major 1 + 16 = 17, minor 10, build 5. A word of
// 0 gives 0.0.0, which is newer than nothing.
FwVersion3 DecodeRomVersion(uint32_t word) {
    FwVersion3 v;
    v.major = ((word >> 12) & 0xF) + ((word & 0x80) ? 16 : 0);
    v.minor = (word >> 8) & 0xF;
    v.build = word & 0x7F;
    return v;
}

/* ---- selection guard --------------------------------------------------- */

ChangeCurSel::ChangeCurSel(uint32_t newSel) : mOldSel(util_curSel()), mRestore(false) {
    /* A failed selection can still have moved the selection (and closed
     * the old controller's access): put it back at the end all the same. */
    if (SetSelectedNIC(newSel) == RC_SUCCESS || util_curSel() != mOldSel)
        mRestore = true;
}

// Runs on each way out of a per-controller check, early refusals included, so those checks can
// return anywhere. A destructor cannot return a code, so a failed restore is only printed.
ChangeCurSel::~ChangeCurSel() {
    if (mRestore && SetSelectedNIC(mOldSel) != RC_SUCCESS)
        util_print("Failed to restore back to the old device selection\r\n");
    mRestore = false;
}

/* ---- construction ------------------------------------------------------ */

void FilterDevices::Init(uint32_t kind, bool fromMemory) {
    // Clearing the whole name also provides the terminator that the later strncpy, which copies
    // one byte less than the array, may not write.
    memset(mFileName, 0, sizeof(mFileName));
    mValid = true;
    mImage = nullptr;
    mSize = 0;
    mBootCodeType = kInvalidBootCode;
    mObrType = kObrInvalid;
    mFwFileType = kind;
    mRomVersion = 0;
    mErrorCode = RC_SUCCESS;
    mFromMemory = fromMemory;
}

// File-backed form: reads the whole file into a buffer that the object owns, then validates it.
// The constructor cannot return a failure, so the outcome is left in mValid and mErrorCode, and
// getDevices looks at mValid first.
FilterDevices::FilterDevices(const char* fileName, uint32_t kind) {
    Init(kind, false);
    if (kind == kUnknown) {
        mErrorCode = 78;
        mValid = false;
        return;
    }
    // Without a name the record stays valid but has no image. That serves kinds judged by the
    // controller alone, such as kVpd or kUser; the content checks refuse a null image themselves.
    if (fileName == nullptr)
        return;
    strncpy(mFileName, fileName, sizeof(mFileName) - 1);
    uint32_t length = 0;
    uint8_t* buffer = nullptr;
    // A read failure leaves mImage null, so the destructor has nothing to free.
    if (!UtilReadFileMemAlloc(mFileName, 0, 0, FILTER_MAX_FILE_SIZE, &length, &buffer, 0)) {
        mErrorCode = RC_READ_IMAGE_FILE;
        mValid = false;
        return;
    }
    mImage = buffer;
    mSize = length;
    // Must come after mImage, mSize and mFileName are set, since Validate reads all three and also
    // fills mBootCodeType, mObrType and mRomVersion.
    mValid = Validate();
}

// Memory-backed form: the image is borrowed, not copied. Setting mFromMemory keeps the destructor
// from freeing it and makes Validate skip the test that the file exists.
FilterDevices::FilterDevices(const uint8_t* image, uint32_t size, uint32_t kind) {
    Init(kind, true);
    if (kind == kUnknown) {
        mErrorCode = 78;
        mValid = false;
        return;
    }
    /* The checks only read the image: the caller's buffer serves as it is
     * (an NVRAM image can be 16 MiB) and must outlive the object. */
    static const uint8_t kNoBytes[1] = {0};
    // Null and zero length are treated alike: a valid one-byte pointer with size 0, so the readers
    // refuse on the size and direct tests of the pointer do not meet null.
    bool empty = image == nullptr || size == 0;
    mImage = empty ? kNoBytes : image;
    mSize = empty ? 0 : size;
    mValid = Validate();
}

// Frees the buffer only when this object read it from a file. The const_cast is needed because the
// image is held as const for both kinds of source.
FilterDevices::~FilterDevices() {
    mFwFileType = kUnknown;
    memset(mFileName, 0, sizeof(mFileName));
    if (!mFromMemory && mImage != nullptr)
        FreeWrapper(const_cast<uint8_t*>(mImage));
    mImage = nullptr;
    mSize = 0;
}

// Returns false so that a check can record its code and fail in one statement. A code of 0 becomes
// 78, so a refusal does not leave a code that reads as success. A later refusal overwrites an
// earlier one.
bool FilterDevices::Refuse(int code) {
    mErrorCode = code != 0 ? code : 78;
    return false;
}

/* ---- validation -------------------------------------------------------- */

bool FilterDevices::Validate() {
    // The file was read before this point, but the name is tested again here: an empty name or a
    // file that is no longer there gives 63 before the content is judged.
    if (!mFromMemory && (mFileName[0] == '\0' || access(mFileName, F_OK) != 0))
        return Refuse(63);
    // Each case sets both the verdict and the code of its kind; the code is used only if the
    // verdict is false. It replaces the code the validator left: a bad dump whose boot code check
    // recorded 75 ends with 77.
    bool ok = true;
    int code = 0;
    switch (mFwFileType) {
    case kBootCode:
        ok = isValidBootCodeFile(mImage, mSize, mFwFileType, &mBootCodeType), code = 75;
        break;
    case kObr:
        ok = isValidOBRFile(mImage, mSize, &mObrType, &mRomVersion), code = 69;
        break;
    case kAsf:
        ok = isValidASFFile(mImage, mSize), code = 36;
        break;
    case kMgmt:
        ok = isValidMGMTFile(mImage, mSize), code = 68;
        break;
    case kSmq:
        ok = isValidSMQFile(mImage, mSize), code = 68;
        break;
    case kIscsi:
        ok = isValidISCSIFile(mImage, mSize), code = 67;
        break;
    case kDump:
        ok = isValidDumpFile(mImage, mSize, &mBootCodeType), code = 77;
        break;
    case kPcu:
        ok = isValidPCUFile(mImage, mSize), code = 121;
        break;
    case kSecCfg:
        ok = isValidSEC_CFGFile(mImage, mSize), code = 128;
        break;
    case kSeb:
        ok = isValidSEBFile(mImage, mSize), code = 129;
        break;
    case kIpmi:
        ok = isValidIPMIFile(mImage, mSize), code = 68;
        break;
    case kNcsi:
        ok = isValidNCSIFile(mImage, mSize), code = 68;
        break;
    case kDash:
        ok = isValidDASHFile(mImage, mSize), code = 68;
        break;
    case kSmash:
        ok = isValidSMASHFile(mImage, mSize), code = 68;
        break;
    case kUnknown:
        return Refuse(78);
    default: /* no file content to judge */
        return true;
    }
    return ok ? true : Refuse(code);
}

/* The signature kinds: the first four bytes, and the header that the
 * per-controller checks and programmers read must be in the file. */
bool FilterDevices::SignatureFile(const uint8_t* image, uint32_t size, const char* magic,
                                  int code) {
    // `magic` needs four characters and is copied as a word without its terminator. The file word
    // is read as little-endian, so the two agree on a little-endian host.
    uint32_t want = 0;
    memcpy(&want, magic, 4);
    uint32_t w = 0;
    if (!ReadWord0(image, size, &w) || w != want)
        return Refuse(code);
    // Picks how much header must be present: 52 bytes for the ASF and SMQ signatures, 28 for the
    // management-processor one. The per-controller checks later index bytes such as 9, 10 and 11,
    // which lie inside either size.
    uint32_t header =
        (code == 36 || want == kAsfMagic || want == kSmqMagic) ? kAsfContainerHeader : kMgmtHeader;
    if (size < header)
        return Refuse(code);
    return true;
}

bool FilterDevices::isValidASFFile(const uint8_t* image, uint32_t size) {
    return SignatureFile(image, size, "ASF\x1A", 36);
}

bool FilterDevices::isValidSMQFile(const uint8_t* image, uint32_t size) {
    return SignatureFile(image, size, "SMQ\x1A", 68);
}

bool FilterDevices::isValidMGMTFile(const uint8_t* image, uint32_t size) {
    return SignatureFile(image, size, "QMX\x1A", 68);
}

// An IPMI file carries the same signature as an ASF file, so the signature alone cannot tell them
// apart. The text at byte 12, the place where getFwFileVerStr takes the version text, decides it.
bool FilterDevices::isValidIPMIFile(const uint8_t* image, uint32_t size) {
    if (!SignatureFile(image, size, "ASF\x1A", 68))
        return false;
    return BytesAre(image, size, 12, "ASFIPMI", 7) ? true : Refuse(68);
}

static bool MgmtKindIs(const uint8_t* image, uint32_t size, uint8_t kind) {
    // Byte 5 of a management-processor header is its kind: the callers ask for 7 (NCSI), 6 (DASH)
    // and 13 (SMASH).
    return image != nullptr && size > 5 && image[5] == kind;
}

bool FilterDevices::isValidNCSIFile(const uint8_t* image, uint32_t size) {
    // Refuse returns false, so the right side of `||` adds no way to pass; it just records the
    // code when the kind byte differs. A bad signature has already been recorded by
    // isValidMGMTFile.
    return isValidMGMTFile(image, size) && (MgmtKindIs(image, size, 7) || Refuse(68));
}

bool FilterDevices::isValidDASHFile(const uint8_t* image, uint32_t size) {
    return isValidMGMTFile(image, size) && (MgmtKindIs(image, size, 6) || Refuse(68));
}

bool FilterDevices::isValidSMASHFile(const uint8_t* image, uint32_t size) {
    return isValidMGMTFile(image, size) && (MgmtKindIs(image, size, 13) || Refuse(68));
}

bool FilterDevices::isValidSEC_CFGFile(const uint8_t* image, uint32_t size) {
    // Only the eight-byte tag at the start is checked here, and nothing behind it is parsed.
    return BytesAre(image, size, 0, "SECFGSIG", 8) ? true : Refuse(128);
}

bool FilterDevices::isValidSEBFile(const uint8_t* image, uint32_t size) {
    return BytesAre(image, size, 0, "QZ7FWSIG", 8) ? true : Refuse(129);
}

/* ---- boot code and NVRAM images ---------------------------------------- */

static uint8_t CurrentUsesNvram() {
    _NIC_INFO* nic = util_curNic();
    /* without a controller (no call in progress) judge as for NVRAM */
    return nic != nullptr ? nic->useNVRAM : 1;
}

// Gives the index of the 32-bit word that holds the revision in a software self-boot image, by its
// format number. Formats 0, 1 and those not listed use word 4. The largest result is 19, and
// isBootCodeDowngrade sizes its NVRAM buffer by that: a larger index here needs a larger buffer
// there.
uint32_t FilterDevices::SwSelfBootRevisionWord(uint32_t formatRevision) {
    switch (formatRevision) {
    case 2:
        return 5;
    case 3:
        return 6;
    case 4:
        return 7;
    case 5:
        return 8;
    case 6:
        return 19;
    case 7:
        return 10;
    default:
        return 4;
    }
}

/* A hardware self-boot image: its first 544 bytes, in host word order,
 * pass the content check. */
static bool HwSelfBootContentOk(const uint8_t* image, uint32_t size) {
    if (size < kHwSelfBootCheckBytes)
        return false;
    // Works on a copy, because the swap to host word order happens in place and the image is const
    // and used again afterwards in file order.
    uint32_t words[kHwSelfBootCheckBytes / 4];
    memcpy(words, image, sizeof(words));
    swap_buffer(words, kHwSelfBootCheckBytes / 4);
    return hw_sb_verifyContent_buff(reinterpret_cast<const uint8_t*>(words), sizeof(words), 1, 1) ==
           RC_SUCCESS;
}

// Sorts a boot image into one of four kinds, testing the hardware self-boot identifier first, then
// software self-boot, self-boot II and the bootstrap magic. The answer depends on the selected
// controller through CurrentUsesNvram, so the same bytes can be judged differently after the
// selection changes. `*type` is valid only when true is returned.
bool FilterDevices::isValidBootCodeFile(const uint8_t* image, uint32_t size, uint32_t kind,
                                        uint32_t* type) {
    (void)kind;
    *type = kInvalidBootCode;
    uint32_t id = 0;
    uint32_t magic = 0;
    // These two reads also prove that the first four bytes exist, which lets the code below index
    // image[0] to image[3] directly.
    if (!Be16(image, size, 2, &id) || !Be32(image, size, 0, &magic))
        return Refuse(75);
    if (id == HW_SB_MAGIC) {
        if (!HwSelfBootContentOk(image, size))
            return Refuse(75);
        *type = kHwSelfBoot;
        return true;
    }
    uint8_t useNvram = CurrentUsesNvram();
    // The low five bits of byte 2 are the format number and the upper three a second field, which
    // must not be zero: that is the `< 0x20` test below. A byte of 0x26 means format 6 with upper
    // field 1.
    uint32_t revWord = SwSelfBootRevisionWord(image[2] & 0x1F);
    if ((useNvram && image[0] == SB_MAGIC_NVRAM) || image[3] == SB_MAGIC_NVRAM) {
        // The magic belongs in byte 3. An image with it in byte 0 is recognised as self-boot data
        // in the other byte order and refused.
        if (image[0] == SB_MAGIC_NVRAM || image[2] < 0x20)
            return Refuse(75);
        // The file must reach through its revision word, because the downgrade check reads it.
        // Format 6 uses word 19 and so needs (19 + 1) * 4 = 80 bytes; format 2 needs 24.
        if (!Inside(size, 0, (revWord + 1) * 4ull))
            return Refuse(75);
        *type = kSwSelfBoot;
        return true;
    }
    if (!useNvram && image[3] == SB_MAGIC_OTP) {
        /* the image's revision_t sits at byte 76 */
        if (size < 80)
            return Refuse(75);
        *type = kSelfBootII;
        return true;
    }
    // The size test covers the legacy head up to the VPD, so later reads of the version bytes and
    // identifiers in the head have something to read.
    if (magic == NVRAM_BOOTSTRAP_MAGIC && size >= kLegacyHeadBytes) {
        *type = kOther;
        return true;
    }
    return Refuse(75);
}

bool FilterDevices::isValidDumpFile(const uint8_t* image, uint32_t size, uint32_t* type) {
    *type = kInvalidBootCode;
    // A dump may be any image that the boot code check accepts. Only the code differs, 77 in place
    // of 75, and `type` tells the caller which kind it was.
    if (isValidBootCodeFile(image, size, kDump, type))
        return true;
    return Refuse(77);
}

/* ---- option ROM -------------------------------------------------------- */

bool FilterDevices::valid_obr_hdr(const uint8_t* image, uint32_t size, uint32_t* x86Rev,
                                  uint32_t* efiRev) {
    // Walks the chain of PCI expansion ROM images from byte 0 to the one marked last. Each needs
    // the 0xAA55 signature, a pointer at 0x18 to its PCI data structure, and a length that stays
    // inside the file. Positions are 64-bit, so adding offsets and lengths cannot wrap.
    uint64_t pos = 0;
    for (;;) {
        uint32_t sig = 0;
        if (!Le16(image, size, pos, &sig) || sig != 0xAA55) {
            fputs("Error: Invalid Expansion ROM (incorrect header signature).\n", stdout);
            return false;
        }
        uint32_t pcirOff = 0;
        if (!Le16(image, size, pos + 0x18, &pcirOff))
            return false;
        if (pcirOff == 0) {
            fputs("Error: ROM hdr exists, but no ROM image\n", stdout);
            return false;
        }
        uint64_t pcir = pos + pcirOff;
        uint32_t units = 0;
        uint32_t revision = 0;
        // The fields are relative to the PCI data structure: length in 512-byte units at 0x10,
        // revision at 0x12, code type at 0x14 and the indicator byte at 0x15. The range test
        // covers the last two, which are then indexed directly.
        if (!Le16(image, size, pcir + 0x10, &units) || !Le16(image, size, pcir + 0x12, &revision) ||
            !Inside(size, pcir + 0x14, 2))
            return false;
        uint8_t codeType = image[pcir + 0x14];
        bool last = (image[pcir + 0x15] & 0x80) != 0;
        // Revisions are collected only when both pointers are given. Code type 0 is the x86 image
        // and 3 the EFI one. If a type occurs twice the later image wins, and if it is absent the
        // caller's starting value stays.
        if (x86Rev != nullptr && efiRev != nullptr) {
            if (codeType == 0)
                *x86Rev = revision;
            else if (codeType == 3)
                *efiRev = revision;
        }
        // 64 units give 32768 bytes. The length is checked even for the last image, so a ROM cut
        // short in its final image is refused too.
        uint64_t length = static_cast<uint64_t>(units) * 512;
        if (!Inside(size, pos, length))
            return false;
        if (last)
            return true;
        // A zero length on an image that is not the last would leave `pos` where it is and repeat
        // the loop for ever.
        if (length == 0)
            return false;
        pos += length;
    }
}

// Classifies an option ROM and returns its version word. It looks at byte 0 and, if that image
// does not settle the matter, at byte 32768. A vendor block or an iPXE name decides directly;
// otherwise the chain walk of valid_obr_hdr has the last word. An image with the EFI signature
// goes straight to that walk.
bool FilterDevices::isValidOBRFile(const uint8_t* image, uint32_t size, uint32_t* type,
                                   uint32_t* romVersion) {
    *type = kObrInvalid;
    if (image == nullptr || size == 0)
        return Refuse(69);
    bool vendorFound = false;
    uint32_t vendorFlags = 0;
    uint32_t sig = 0;
    uint32_t efiWord = 0;
    bool efi = Le16(image, size, 0, &sig) && sig == 0xAA55 && Le32(image, size, 4, &efiWord) &&
               efiWord == 0x00000EF1;
    bool clp = BytesAre(image, size, 35, "CLP HDR ", 8);
    if (BytesAre(image, size, 35, "ISBT    ", 8)) {
        util_print("Invalid PXE image!\r\n");
        return Refuse(69);
    }
    for (uint64_t start = 0; !efi && start <= kObrSecondImage; start += kObrSecondImage) {
        // The 32 bytes cover the signature, the size byte and the pointers at 8, 0x18 and 0x1A, so
        // the reads of these below may ignore their results.
        if (!Inside(size, start, 32))
            return Refuse(69);
        Le16(image, size, start, &sig);
        // A missing signature is fatal for the first image. At 32768 it just means that there is
        // no second image there, and the chain walk after the loop judges the file.
        if (sig != 0xAA55) {
            if (start == 0)
                return Refuse(69);
            break;
        }
        // Byte 2 of the ROM header is the image length in 512-byte blocks. A value of 64 means
        // 32768 bytes that must all be in the file.
        if (!Inside(size, start, static_cast<uint64_t>(image[start + 2]) * 512))
            return Refuse(69);
        if (clp)
            *type = kObrClp;
        uint32_t vendorOff = 0;
        uint32_t pcirOff = 0;
        Le16(image, size, start + 8, &vendorOff);
        Le16(image, size, start + 0x18, &pcirOff);
        // The word at offset 8 points to a vendor block: its flags are in the first word and its
        // version 28 bytes in. Without that pointer the image is examined as a possible iPXE ROM.
        if (vendorOff != 0) {
            uint32_t version = 0;
            if (!Le32(image, size, start + vendorOff + 28, &version) ||
                !Le16(image, size, start + vendorOff, &vendorFlags))
                return Refuse(69);
            vendorFound = true;
            *romVersion = version;
            // Both flag bits together mean PCIe. With 0x800 alone the type is set to PCI and the
            // file is refused all the same, so `*type` can hold a value other than kObrInvalid
            // although the result is false.
            if ((vendorFlags & 0x800) && (vendorFlags & 0x1000)) {
                *type = kObrPcie;
            } else if (vendorFlags & 0x800) {
                *type = kObrPci;
                return Refuse(69);
            }
        } else {
            // Follows the pointer at 0x1A to the Plug and Play header, whose word at 0x10 is the
            // offset of the product name. That offset counts from the start of this image, not
            // from the header.
            uint32_t pnp = 0;
            uint32_t nameOff = 0;
            if (!Le16(image, size, start + 0x1A, &pnp) ||
                !Le16(image, size, start + pnp + 0x10, &nameOff) ||
                !Inside(size, start + nameOff, 4))
                return Refuse(69);
            if (memcmp(image + start + nameOff, "iPXE", 4) == 0) {
                // For iPXE the version is the revision word of the PCI data structure. It is
                // packed differently from the vendor block's version, so getFwFileVerStr must look
                // at mObrType before it unpacks mRomVersion.
                uint32_t revision = 0;
                if (!Le16(image, size, start + pcirOff + 0x12, &revision))
                    return Refuse(69);
                *type = kObrIpxe;
                *romVersion = revision;
                return true;
            }
        }
        // Once a vendor block and a PCI data structure are both known the file is settled here: it
        // passes if it is the PCIe type and names one of the two device ids, and is refused
        // otherwise. With no pointer at 0x18 the loop goes on to the second position.
        if (pcirOff != 0 && vendorFound) {
            uint32_t deviceId = 0;
            if (!Le16(image, size, start + pcirOff + 6, &deviceId))
                return Refuse(69);
            bool ours = deviceId == OBR_DEVICE_ID_1 || deviceId == OBR_DEVICE_ID_2;
            if ((vendorFlags & 0x800) && *type == kObrPcie && ours)
                return true;
            return Refuse(69);
        }
    }
    return valid_obr_hdr(image, size, nullptr, nullptr) ? true : Refuse(69);
}

/* ---- iSCSI and configuration-utility containers ------------------------ */

struct SubImageHeader {
    // The order of the five little-endian words in the file. ReadSubImage fills them one by one
    // from offsets 0, 4, 8, 12 and 16 instead of copying the struct, so host byte order and
    // alignment do not matter.
    uint32_t magic, version, tag, word, length;
};

static bool ReadSubImage(const uint8_t* image, uint32_t size, uint64_t at, SubImageHeader* h) {
    return Le32(image, size, at, &h->magic) && Le32(image, size, at + 4, &h->version) &&
           Le32(image, size, at + 8, &h->tag) && Le32(image, size, at + 12, &h->word) &&
           Le32(image, size, at + 16, &h->length);
}

bool FilterDevices::isValidISCSIFile(const uint8_t* image, uint32_t size) {
    if (image == nullptr || size == 0)
        return Refuse(67);
    // This shape is recognised by two letters at byte 2 and accepted at once, without the walk
    // over sub-images below.
    if (BytesAre(image, size, 2, "ib", 2))
        return true;
    uint32_t version = 0;
    uint32_t tag = 0;
    // In a version 2 file the first tag must be the iSCSI one. This keeps out other containers
    // with the same header, such as configuration-utility files, which differ in the tag.
    if (Le32(image, size, 4, &version) && version == 2 && Le32(image, size, 8, &tag) &&
        tag != kIscsiIpv4Tag)
        return Refuse(67);
    for (uint64_t at = 0; at < size;) {
        SubImageHeader h;
        // Either the magic or version 2 is enough for an iSCSI header; both must be wrong to
        // refuse it. isValidPCUFile is stricter and wants both, plus its own tag.
        if (!ReadSubImage(image, size, at, &h) || (h.magic != kSubImageMagic && h.version != 2))
            return Refuse(67);
        // The sum is 64-bit because the length comes from the file and can be close to 4 GiB. Each
        // step moves at least the 20 header bytes, so a zero length cannot stall the walk.
        uint64_t next = at + kSubImageHeader + h.length;
        if (next > size)
            break;
        at = next;
    }
    return true;
}

bool FilterDevices::isValidPCUFile(const uint8_t* image, uint32_t size) {
    if (image == nullptr || size == 0)
        return Refuse(121);
    for (uint64_t at = 0; at < size;) {
        SubImageHeader h;
        if (!ReadSubImage(image, size, at, &h) || h.magic != kSubImageMagic || h.version != 2 ||
            h.tag != kPcuTag)
            return Refuse(121);
        uint64_t next = at + kSubImageHeader + h.length;
        if (next > size)
            break;
        at = next;
    }
    return true;
}

/* ---- version readers of the file side ---------------------------------- */

bool FilterDevices::GetISCSIVersion(const uint8_t* image, uint32_t size, uint32_t* major,
                                    uint32_t* minor, uint32_t* build) {
    if (!isValidISCSIFile(image, size))
        return false;
    // Looks for the first sub-image with the iSCSI tag and takes the version from that one, even
    // if more follow.
    for (uint64_t at = 0; at < size;) {
        SubImageHeader h;
        if (!ReadSubImage(image, size, at, &h))
            return false;
        if ((h.magic == kSubImageMagic || h.version == 2) && h.tag == kIscsiIpv4Tag) {
            uint64_t data = at + kSubImageHeader;
            uint32_t word = 0;
            if (!Le32(image, size, data + 4, &word))
                return false;
            // The low 16 bits of the second data word are the offset of the version text, counted
            // from the start of the data. For a sub-image at 0 and an offset of 0x40 the text
            // starts at 20 + 64 = byte 84.
            return ParseVersionText(image, size, data + (word & 0xFFFF), major, minor, build);
        }
        at += kSubImageHeader + static_cast<uint64_t>(h.length);
    }
    return false;
}

bool FilterDevices::GetPCUVersion(const uint8_t* image, uint32_t size, uint32_t* major,
                                  uint32_t* minor, uint32_t* build) {
    if (!isValidPCUFile(image, size))
        return false;
    SubImageHeader h;
    // The version is three bytes at offset 16 of the first sub-image's data, so at 20 + 16 = 36 of
    // the file. GetCurrentPCUVersion reads the same three bytes at offset 16 of the stored image,
    // which has no such header.
    if (!ReadSubImage(image, size, 0, &h) || h.magic != kSubImageMagic || h.tag != kPcuTag ||
        !Inside(size, 36, 3))
        return false;
    *major = image[36];
    *minor = image[37];
    *build = image[38];
    return true;
}

bool FilterDevices::getPCUVersion(uint32_t* major, uint32_t* minor, uint32_t* build) {
    return GetPCUVersion(mImage, mSize, major, minor, build);
}

bool FilterDevices::getOBRVersions(FwVersion3* pxe, FwVersion3* efi) {
    // Both start at 0 so that a ROM without one of the two images reports 0.0.0 for it.
    uint32_t x86 = 0;
    uint32_t efiRev = 0;
    if (!valid_obr_hdr(mImage, mSize, &x86, &efiRev))
        return false;
    *pxe = DecodeRomVersion(x86);
    *efi = DecodeRomVersion(efiRev);
    return true;
}

// Writes the file's version as text; the caller's buffer must hold 16 bytes. It is emptied first,
// so it is a valid string after a failure too. Where the version lies depends on the file kind,
// and for an option ROM also on the type and version word stored by validation.
bool FilterDevices::getFwFileVerStr(char* text) {
    text[0] = '\0';
    const uint8_t* p = mImage;
    uint32_t size = mSize;
    switch (mFwFileType) {
    case kBootCode: {
        uint32_t offset = 0;
        uint32_t w0 = 0, w1 = 0, w2 = 0, load = 0;
        // Byte 12 holds the offset of the boot code image. Checking its first three words as one
        // range allows the three reads after it to ignore their results.
        if (!Be32(p, size, 12, &offset) || !Inside(size, offset, 12))
            return false;
        Be32(p, size, offset, &w0);
        Be32(p, size, offset + 4, &w1);
        Be32(p, size, offset + 8, &w2);
        if (IsCodeImageMarker(w0, w1)) {
            if (!Be32(p, size, 4, &load))
                return false;
            // The third word is the load address of the version text; subtracting the image's load
            // address and adding its file offset turns it into a file position. With load 0x1000,
            // word 0x1040 and offset 0x200 the result is 0x240. Signed 64-bit arithmetic lets an
            // address below the load address show up as negative.
            int64_t at = static_cast<int64_t>(w2) - load + offset;
            if (at < 0 || at >= size)
                return false;
            return CopyText(p, size, static_cast<uint64_t>(at), text);
        }
        if (!Inside(size, 150, 2))
            return false;
        // Older boot code has no text but a major byte at 150 and a minor byte at 151, the same
        // pair that isBootCodeDowngrade compares.
        snprintf(text, 16, "v%u.%u", p[150], p[151]);
        return true;
    }
    case kObr:
        if (mObrType == kObrIpxe) {
            FwVersion3 v = DecodeRomVersion(mRomVersion);
            // The largest iPXE version is 31.15.127, and "iPXE v31.15.127" is 15 characters: with
            // its terminator it fills the 16 bytes exactly. A longer prefix would cut off the
            // build number.
            snprintf(text, 16, "iPXE v%u.%u.%u", v.major, v.minor, v.build);
        } else {
            // Three 8-bit fields, so 0x00010203 prints as v1.2.3.
            snprintf(text, 16, "v%u.%u.%u", (mRomVersion >> 16) & 0xFF, (mRomVersion >> 8) & 0xFF,
                     mRomVersion & 0xFF);
        }
        return true;
    case kAsf:
    case kSmq:
    case kIpmi:
        return CopyText(p, size, 12, text);
    case kIscsi: {
        uint32_t a = 0, b = 0, c = 0;
        if (!GetISCSIVersion(p, size, &a, &b, &c))
            return false;
        // These numbers were parsed from text and have no upper limit, so the size argument
        // matters: an overlong version is cut off and does not run past the buffer.
        snprintf(text, 16, "v%u.%u.%u", a, b, c);
        return true;
    }
    case kNcsi:
    case kDash:
    case kSmash:
        return CopyText(p, size, 8, text);
    default:
        return false;
    }
}

/* ---- downgrade rules --------------------------------------------------- */

static FwVersion3 RevisionOf(revision_t rev) {
    // majorBuild packs two fields: the low three bits are major and the upper five build. 0x2B
    // gives major 3 and build 5.
    FwVersion3 v;
    v.minor = rev.minor;
    v.major = rev.majorBuild & 0x7;
    v.build = rev.majorBuild >> 3;
    return v;
}

// True unless the file is strictly newer, so an equal version also counts as a downgrade. The two
// versions are printed in that case alone.
bool FilterDevices::isSelfBootDowngrade(revision_t installed, revision_t file) {
    FwVersion3 a = RevisionOf(installed);
    FwVersion3 b = RevisionOf(file);
    if (FwVersionNewer(b, a))
        return false;
    util_print("Upgrading from v%d.%d.%d to v%d.%d.%d\n", a.major, a.minor, a.build, b.major,
               b.minor, b.build);
    return true;
}

// The arguments are the two version bytes with major in the low one: 0x0203 means v3.2. Comparing
// the raw words would rank by minor first, hence the split.
bool FilterDevices::isOtherBootCodeDowngrade(uint16_t installed, uint16_t file) {
    FwVersion3 a, b;
    a.major = installed & 0xFF;
    a.minor = installed >> 8;
    b.major = file & 0xFF;
    b.minor = file >> 8;
    if (FwVersionNewer(b, a))
        return false;
    util_print("Upgrading from v%d.%d to v%d.%d\n", a.major, a.minor, b.major, b.minor);
    return true;
}

// Compares the file with what the selected controller holds; the caller must have selected it. The
// return value says whether a comparison was possible and `*downgrade` is the answer, so it must
// not be read after false. Each boot code kind keeps its version elsewhere and has its own branch.
bool FilterDevices::isBootCodeDowngrade(bool* downgrade) {
    uint32_t type = kInvalidBootCode;
    if (!isValidBootCodeFile(mImage, mSize, mFwFileType, &type))
        return Refuse(75);
    if (type == kHwSelfBoot) {
        uint32_t file[8];
        uint32_t installed[8];
        // Validation has established 544 bytes for this kind, so the first 32 can be copied
        // without another test.
        memcpy(file, mImage, sizeof(file));
        swap_buffer(file, 8);
        if (hw_sb_loadNvram(installed, 8) != RC_SUCCESS)
            return Refuse(RC_NVRAM_READ);
        // The top five bits of word 1 must agree before the versions are compared; a difference is
        // refused as a bad file, not reported as a downgrade.
        if ((file[1] >> 27) != (installed[1] >> 27))
            return Refuse(75);
        // The version is the five-bit field in bits 22 to 26. The test is strict: installed 3 and
        // file 3 is a downgrade, installed 3 and file 4 is not.
        uint32_t now = (installed[1] >> 22) & 0x1F;
        uint32_t next = (file[1] >> 22) & 0x1F;
        *downgrade = !(now < next);
        if (*downgrade)
            util_print("Upgrading from v%d to v%d\n", now, next);
        return true;
    }
    if (type == kSwSelfBoot) {
        if (mImage[0] == SB_MAGIC_NVRAM)
            return Refuse(51);
        uint32_t w0 = 0;
        Le32(mImage, mSize, 0, &w0);
        // Bits 21 to 23 of the little-endian word are the upper three bits of byte 2, the same
        // field that isValidBootCodeFile tests with `< 0x20`. The installed image is held to it as
        // well.
        if (((w0 >> 21) & 7) == 0)
            return Refuse(75);
        uint32_t k = SwSelfBootRevisionWord((w0 >> 16) & 0x1F);
        uint32_t fileWord = 0;
        if (!Le32(mImage, mSize, k * 4ull, &fileWord))
            return Refuse(75);
        // Room for words 0 to 19, since SwSelfBootRevisionWord returns at most 19 and k + 1 words
        // are loaded. Word 0 is loaded alone first, so NVRAM that holds no self-boot image is
        // refused before the longer read.
        uint32_t nv[20];
        if (sb_loadNvram(nv, 1, nullptr) != RC_SUCCESS)
            return Refuse(RC_NVRAM_READ);
        if (((nv[0] >> 21) & 7) == 0)
            return Refuse(75);
        if (sb_loadNvram(nv, k + 1, nullptr) != RC_SUCCESS)
            return Refuse(RC_NVRAM_READ);
        revision_t installed = {static_cast<uint8_t>(nv[k]), static_cast<uint8_t>(nv[k] >> 8)};
        revision_t file = {static_cast<uint8_t>(fileWord), static_cast<uint8_t>(fileWord >> 8)};
        *downgrade = isSelfBootDowngrade(installed, file);
        return true;
    }
    uint32_t magic = 0;
    if (!Be32(mImage, mSize, 0, &magic) || magic != NVRAM_BOOTSTRAP_MAGIC || !Inside(mSize, 150, 2))
        return Refuse(75);
    // The installed version is taken from the cached head of NVRAM, so the cache must be filled
    // before `head` is used.
    if (!HasEEPROMInfo())
        return Refuse(RC_NVRAM_READ);
    const uint8_t* head = reinterpret_cast<const uint8_t*>(&util_curNic()->eepromInfo);
    *downgrade = isOtherBootCodeDowngrade(static_cast<uint16_t>(head[150] | (head[151] << 8)),
                                          static_cast<uint16_t>(mImage[150] | (mImage[151] << 8)));
    return true;
}

/* ---- version readers of the controller side ---------------------------- */

/* The controller may hold a boot agent, iSCSI or PCU image at all; else
 * refused with the code, after the text when there is one. A word 0 that
 * cannot be read says nothing of the image: refused with 4. */
bool FilterDevices::TakesDirectoryImages(int code, const char* text) {
    // Shared gate for images that live in the NVRAM directory: the controller must use NVRAM, hold
    // the legacy layout and not be a Kirrow. The kind is read only if the first and last of these
    // hold; for the others the starting value is not relied on, as the final test repeats both
    // conditions.
    _NIC_INFO* nic = util_curNic();
    SbNvramKind kind = SB_KIND_LEGACY;
    bool nvram = nic != nullptr && nic->useNVRAM == 1;
    if (nvram && !util_isKirrow() && sb_nvramKind(&kind) != RC_SUCCESS)
        return Refuse(RC_NVRAM_READ);
    if (nvram && kind == SB_KIND_LEGACY && !util_isKirrow())
        return true;
    if (text != nullptr)
        util_print("%s", text);
    return Refuse(code);
}

// Compares the PXE and EFI parts separately, and it is a downgrade only if neither is newer.
// Installed PXE 1.2.3 with EFI 1.0.0 against a file with PXE 1.2.3 and EFI 1.0.1 is therefore no
// downgrade. A part missing from the file reads as 0.0.0 and cannot count as newer.
bool FilterDevices::isPXEVersionDowngrade(bool* downgrade) {
    if (!TakesDirectoryImages(28))
        return false;
    uint32_t installedPxe = 0;
    uint32_t installedEfi = 0;
    int rc = GetPXEVer(&installedPxe, &installedEfi);
    // A failed read keeps its own code, so that it is not mistaken for a ROM without version
    // information (46).
    if (rc != RC_SUCCESS)
        return Refuse(rc == RC_NVRAM_READ ? RC_NVRAM_READ : 46);
    uint32_t filePxe = 0;
    uint32_t fileEfi = 0;
    uint32_t type = kObrInvalid;
    uint32_t rom = 0;
    if (!isValidOBRFile(mImage, mSize, &type, &rom) ||
        !valid_obr_hdr(mImage, mSize, &filePxe, &fileEfi))
        return Refuse(69);
    FwVersion3 ip = DecodeRomVersion(installedPxe), fp = DecodeRomVersion(filePxe);
    FwVersion3 ie = DecodeRomVersion(installedEfi), fe = DecodeRomVersion(fileEfi);
    *downgrade = !FwVersionNewer(fp, ip) && !FwVersionNewer(fe, ie);
    if (*downgrade)
        util_print("Upgrading PXE from v%d.%d.%d to v%d.%d.%d\nUpgrading EFI from v%d.%d.%d to "
                   "v%d.%d.%d\n",
                   ip.major, ip.minor, ip.build, fp.major, fp.minor, fp.build, ie.major, ie.minor,
                   ie.build, fe.major, fe.minor, fe.build);
    return true;
}

// Finds the iSCSI entry in the cached directory, then reads the version text from NVRAM. False can
// mean an unreadable NVRAM or no such image, and isISCSIDowngrade tells them apart by the error
// code.
bool FilterDevices::GetCurrentISCSIVersion(uint32_t* major, uint32_t* minor, uint32_t* build) {
    if (!TakesDirectoryImages(RC_NOT_SUPPORTED))
        return false;
    /* the directory comes from the head copy: make sure it is current */
    if (!HasEEPROMInfo())
        return Refuse(RC_NVRAM_READ);
    const uint8_t* head = reinterpret_cast<const uint8_t*>(&util_curNic()->eepromInfo);
    for (uint32_t i = 0; i < NVRAM_DIR_ENTRIES; i++) {
        uint32_t at = NVRAM_DIR_OFFSET + i * NVRAM_DIR_ENTRY_SIZE;
        uint32_t word1 = 0;
        uint32_t offset = 0;
        Be32(head, NVRAM_HEAD_SIZE, at + 4, &word1);
        Be32(head, NVRAM_HEAD_SIZE, at + 8, &offset);
        uint32_t type = word1 >> DIR_TYPE_SHIFT;
        // A length of zero marks an unused slot, whatever its type bits say, so it must be skipped
        // before the type counts.
        if ((word1 & DIR_LENGTH_MASK) == 0 || type > CODE_IMAGE_APE_CODE_NA ||
            type != CODE_IMAGE_ISCSI_BOOT)
            continue;
        uint32_t words[4];
        if (util_nvmRead(offset, words, 4) != KV_OK)
            return Refuse(RC_NVRAM_READ);
        /* the image keeps its own (little-endian) word order in NVRAM */
        uint32_t second = 0;
        Le32(reinterpret_cast<const uint8_t*>(words), sizeof(words), 4, &second);
        uint32_t text[2];
        // The text offset comes from the image and need not be a multiple of four, hence the
        // unaligned read. It is the same low 16 bits that GetISCSIVersion uses on the file side.
        if (ReadFirmwareUnAligned(text, offset + (second & 0xFFFF), 2) != RC_SUCCESS)
            return Refuse(RC_NVRAM_READ);
        return ParseVersionText(reinterpret_cast<const uint8_t*>(text), sizeof(text), 0, major,
                                minor, build);
    }
    return false;
}

bool FilterDevices::isISCSIDowngrade(bool* downgrade) {
    FwVersion3 now, next;
    // Keeps a read failure as it is and turns the other reasons, such as no installed image, into
    // 46, no version to compare.
    if (!GetCurrentISCSIVersion(&now.major, &now.minor, &now.build))
        return mErrorCode == RC_NVRAM_READ ? false : Refuse(46);
    if (!GetISCSIVersion(mImage, mSize, &next.major, &next.minor, &next.build))
        return Refuse(46);
    *downgrade = !FwVersionNewer(next, now);
    if (*downgrade)
        util_print("Upgrading from v%d.%d.%d to v%d.%d.%d\n", now.major, now.minor, now.build,
                   next.major, next.minor, next.build);
    return true;
}

bool FilterDevices::GetCurrentPCUVersion(uint32_t* major, uint32_t* minor, uint32_t* build) {
    if (!TakesDirectoryImages(RC_NOT_SUPPORTED))
        return false;
    _KV_FW_MEDIA_CODE_OFFSET_REGION entry;
    int index = 0;
    int rc = FwQz7DirFindEx(CODE_IMAGE_PCU, &entry, &index);
    // No entry is an ordinary answer and sets no code here; other lookup failures are recorded as
    // a read error, which isPCUDowngrade passes on unchanged.
    if (rc != RC_SUCCESS)
        return rc == RC_DIR_NOT_FOUND ? false : Refuse(RC_NVRAM_READ);
    /* the lookup gives the entry in host order */
    uint32_t word1 = entry.typeLength;
    uint32_t offset = entry.offset;
    if ((word1 & DIR_LENGTH_MASK) == 0)
        return false;
    uint32_t words[5];
    // Five words are 20 bytes, enough to reach the version bytes at 16, 17 and 18. They are taken
    // from the buffer as bytes, without a word swap.
    if (util_nvmRead(offset, words, 5) != KV_OK)
        return Refuse(RC_NVRAM_READ);
    const uint8_t* b = reinterpret_cast<const uint8_t*>(words);
    *major = b[16];
    *minor = b[17];
    *build = b[18];
    return true;
}

bool FilterDevices::isPCUDowngrade(bool* downgrade) {
    FwVersion3 now, next;
    if (!GetCurrentPCUVersion(&now.major, &now.minor, &now.build))
        return mErrorCode == RC_NVRAM_READ ? false : Refuse(46);
    if (!GetPCUVersion(mImage, mSize, &next.major, &next.minor, &next.build))
        return Refuse(46);
    util_print("Upgrading PCU from v%d.%d.%d to v%d.%d.%d\n", now.major, now.minor, now.build,
               next.major, next.minor, next.build);
    *downgrade = !FwVersionNewer(next, now);
    if (*downgrade)
        util_print("Upgrading from v%d.%d.%d to v%d.%d.%d\n", now.major, now.minor, now.build,
                   next.major, next.minor, next.build);
    return true;
}

int NoVersionInformation(const FilterDevices& record) {
    util_print("Failed to get version information!\r\n");
    return util_stepCode(record.errorCode(), 46);
}

/* ---- the controllers served -------------------------------------------- */

bool FilterDevices::isDeviceSupported(const _KV_ADAPTER_INFO_EX& adapter) {
    // The ASIC code is what remains of the chip revision above its low 12 bits. Codes above the
    // early range are accepted only if listed below, so a new chip stays unsupported until it is
    // added.
    uint32_t code = adapter.chipRevision >> 12;
    /* the older generations form one range of codes, from Bresk's (0) */
    if (code <= ASIC_KIRROW)
        return true;
    switch (code) {
    case ASIC_IVREL:
    case ASIC_DREVAN:
    case ASIC_OMBRIX:
    case ASIC_MARRIN:
    case ASIC_TESSAN:
    case ASIC_DELMOR:
    case ASIC_FARREN:
    case ASIC_QUENBY:
    case ASIC_QUORIN:
    case ASIC_SELWYN:
    case ASIC_HALVANE:
        return true;
    default:
        return false;
    }
}

/* ---- per-controller checks --------------------------------------------- */

static bool DriverUpOrD0() {
    // Checks of a controller's registers or NVRAM need a device that responds: either a driver is
    // present or the device is in power state D0. It looks at the current selection, so callers
    // create their ChangeCurSel first.
    _NIC_INFO* nic = util_curNic();
    return nic != nullptr && (nic->adapter.driverPresent != 0 || IsDeviceInD0State(&nic->adapter));
}

// Decides whether a classified boot image may go on one controller. `type` must come from
// isValidBootCodeFile. The selection moves to `devIdx` for the duration of the call, and each kind
// then has its own tests of chip, size, identity and what the board holds now. The downgrade rule
// comes last, so a misfit is reported as such first.
bool FilterDevices::isBootCodeValidForDevice(const uint8_t* image, uint32_t size, uint32_t kind,
                                             uint32_t type, uint32_t devIdx, bool checkDowngrade) {
    if (image == nullptr || size == 0)
        return Refuse(75);
    if (devIdx >= util_nicCount())
        return Refuse(RC_NIC_HANDLE);
    // The index must be checked before this line, and `nic` must be fetched after it: util_curNic
    // follows the selection.
    ChangeCurSel sel(devIdx);
    if (!DriverUpOrD0())
        return Refuse(RC_NIC_HANDLE);
    _NIC_INFO* nic = util_curNic();
    switch (type) {
    case kHwSelfBoot: {
        if (!util_isKirrow() || size > nic->nvramSize || size < sizeof(hwselfboot_t))
            return Refuse(75);
        hwselfboot_t header;
        // The header is copied so that it can be swapped to host order; the image itself must stay
        // in file order for the downgrade check further down.
        memcpy(header.bytes, image, sizeof(header.bytes));
        swap_buffer(header.words.w, HW_SB_HEADER_WORDS);
        if (hw_sb_verifyContent_ChRev(header.bytes, 0) != RC_SUCCESS)
            return Refuse(75);
        if (util_validateFileDeviceId(nullptr, 0, nullptr, &header) != 0)
            return Refuse(RC_DEVICE_MISMATCH);
        break;
    }
    case kSwSelfBoot: {
        if (image[0] == SB_MAGIC_NVRAM || !sb_isSelfbootCapable() || size > nic->nvramSize)
            return Refuse(75);
        // The structure is filled, used for both checks and deleted before the results are looked
        // at, so no refusal can leak it. A step that follows a failed one is skipped and given 1,
        // and the tests below run in the same order, so the first failure sets the code.
        selfboot_r6_t* sb = new selfboot_r6_t;
        uint32_t end = 0;
        int rc = sb_loadimage2structure(image, size, sb, &end);
        int fit = rc == 0 ? util_validateFileDeviceId(nullptr, 0, sb, nullptr) : 1;
        int chRev = rc == 0 && fit == 0 ? sb_verifyContent_ChRev(sb, 0) : 1;
        delete sb;
        if (rc != 0)
            return Refuse(75);
        if (fit != 0)
            return Refuse(RC_DEVICE_MISMATCH);
        if (chRev != 0)
            return Refuse(75);
        /* the board's word 0 says whether it holds such an image; a failed
         * read of it is no answer */
        SbNvramKind held = SB_KIND_LEGACY;
        rc = sb_nvramKind(&held);
        if (rc != RC_SUCCESS)
            return Refuse(rc);
        // A self-boot image is accepted only where one is already held, and below a legacy image
        // only on a legacy board: this check does not let one layout replace the other.
        if (held != SB_KIND_SW)
            return Refuse(75);
        break;
    }
    case kSelfBootII:
        // The controller must be capable of this kind, must not use NVRAM, and must either hold
        // such an image already or still be empty.
        if (!sb_otp_isSelfbootIICapable() || size > nic->nvramSize || nic->useNVRAM != 0 ||
            !(sb2_otpIsSelfbootII() || sb2_otpIsSelfbootIIEmpty()))
            return Refuse(75);
        // Returns here and does not break, because isBootCodeDowngrade has no comparison for this
        // kind.
        return true;
    case kOther: {
        if (nic->useNVRAM != 1)
            return Refuse(75);
        SbNvramKind held = SB_KIND_LEGACY;
        int rc = sb_nvramKind(&held);
        if (rc != RC_SUCCESS)
            return Refuse(rc);
        if (held != SB_KIND_LEGACY)
            return Refuse(75);
        if (util_validateFileDeviceId(image, size, nullptr, nullptr) != 0)
            return Refuse(RC_DEVICE_MISMATCH);
        break;
    }
    default:
        return Refuse(75);
    }
    // Restoring a dump may go back to an older version, and the force flag overrides the rule, so
    // neither compares versions.
    if (!checkDowngrade || g_bForceFlag || kind == kDump)
        return true;
    bool downgrade = false;
    // isBootCodeDowngrade has recorded its own code by now, so a version that cannot be read
    // refuses the controller and keeps that reason.
    if (!isBootCodeDowngrade(&downgrade))
        return false;
    if (downgrade) {
        util_print("For %s:\nThis is a \"Bootcode Downgrade\", please use '-F' option\n\n",
                   nic->adapter.name);
        return Refuse(RC_WRONG_VERSION);
    }
    return true;
}

// Matches the ROM type with the controller's bus; the image bytes are not looked at again. The
// types other than PCIe and PCI, such as iPXE and CLP, pass on either bus.
bool FilterDevices::isPXEValidForDevice(const uint8_t* image, uint32_t size, uint32_t obrType,
                                        uint32_t devIdx) {
    (void)image;
    (void)size;
    if (obrType == kObrInvalid)
        return Refuse(69);
    if (devIdx >= util_nicCount())
        return Refuse(RC_NIC_HANDLE);
    ChangeCurSel sel(devIdx);
    if (!DriverUpOrD0())
        return Refuse(RC_INTERFACE_DOWN);
    if (!TakesDirectoryImages(28))
        return false;
    // Gorran counts as PCIe whatever bus type its family data gives.
    bool pcie = util_curNic()->family.busType == 3 || util_isGorran();
    if (obrType == kObrPcie && !pcie)
        return Refuse(RC_NOT_SUPPORTED);
    if (obrType == kObrPci && pcie)
        return Refuse(RC_NOT_SUPPORTED);
    return true;
}

bool FilterDevices::isPCUValidForDevice(const uint8_t* image, uint32_t size, uint32_t devIdx) {
    (void)image;
    (void)size;
    if (devIdx >= util_nicCount())
        return Refuse(RC_NIC_HANDLE);
    ChangeCurSel sel(devIdx);
    if (!DriverUpOrD0())
        return Refuse(RC_INTERFACE_DOWN);
    // Tested ahead of TakesDirectoryImages, which refuses a Kirrow as well but would print the
    // text about Selfboot devices.
    if (util_isKirrow()) {
        util_print("PCU is not supported for QMXLomar NIC.\n");
        return Refuse(122);
    }
    return TakesDirectoryImages(122, "PCU is not supported for Selfboot devices.\n");
}

// Judges the controller alone: index, driver or power state, and whether it can hold directory
// images. The file's content was judged by isValidISCSIFile at construction.
bool FilterDevices::isISCSIValidForDevice(const uint8_t* image, uint32_t size, uint32_t devIdx) {
    (void)image;
    (void)size;
    if (devIdx >= util_nicCount())
        return Refuse(RC_NIC_HANDLE);
    ChangeCurSel sel(devIdx);
    if (!DriverUpOrD0())
        return Refuse(RC_INTERFACE_DOWN);
    if (!TakesDirectoryImages(86))
        return false;
    return true;
}

bool FilterDevices::isMGMTValidForDevice(const uint8_t* image, uint32_t size, uint32_t devIdx) {
    if (devIdx >= util_nicCount())
        return Refuse(RC_NIC_HANDLE);
    ChangeCurSel sel(devIdx);
    if (!DriverUpOrD0())
        return Refuse(RC_INTERFACE_DOWN);
    // Seven bytes are needed because bytes 5 and 6 are handed to the header check next.
    if (!util_hasAPE() || !BytesAre(image, size, 0, "QMX\x1A", 4) || size < 7)
        return Refuse(68);
    return ape_firmware_header_check(image[5], image[6]) ? true : Refuse(68);
}

/* The media byte of an ASF or management-port file against the board:
 * 0 copper only, 1 fibre only, 3 both. */
static bool MediaFits(uint8_t media) {
    // Media type 4 is treated as fibre and the rest as copper. A file byte other than 0 or 1 fits
    // both.
    bool fibre = util_curNic()->family.mediaType == 4;
    return !((media == 0 && fibre) || (media == 1 && !fibre));
}

bool FilterDevices::isSMQValidForDevice(const uint8_t* image, uint32_t size, uint32_t devIdx) {
    if (devIdx >= util_nicCount())
        return Refuse(RC_NIC_HANDLE);
    ChangeCurSel sel(devIdx);
    // Asked before the driver test, so a controller without SMQ support gives 64 even while its
    // interface is down.
    if (!smq_supported())
        return Refuse(64);
    if (!DriverUpOrD0())
        return Refuse(RC_INTERFACE_DOWN);
    if (image == nullptr || size < 12)
        return Refuse(68);
    return MediaFits(image[11]) ? true : Refuse(48);
}

// Three header bytes decide: 9 tells IPMI firmware, 10 is the chip family and 11 the media. The
// size test for 12 bytes must come before them. IPMI files come through here too.
bool FilterDevices::isASFValidForDevice(const uint8_t* image, uint32_t size, uint32_t devIdx) {
    if (devIdx >= util_nicCount())
        return Refuse(RC_NIC_HANDLE);
    ChangeCurSel sel(devIdx);
    if (!DriverUpOrD0())
        return Refuse(RC_INTERFACE_DOWN);
    int supported = 0;
    if (int rc = asf_supported(&supported); rc != RC_SUCCESS)
        return Refuse(rc);
    if (!supported)
        return Refuse(24);
    if (image == nullptr || size < 12)
        return Refuse(36);
    bool ipmi = image[9] == 2 || image[9] == 3;
    if (image[11] != 3 && !MediaFits(image[11]))
        return Refuse(48);
    int family = image[10];
    AsfFamilyRule rule = asf_family_rule();
    // A family equal to the rule's alternative is refused with 36, a different mismatch with the
    // device-mismatch code. An alternative of 0 means that there is none, so a file with family 0
    // must not match it.
    if (rule.alternative != 0 && family == rule.alternative)
        return Refuse(36);
    if (family != rule.family)
        return Refuse(RC_DEVICE_MISMATCH);
    // Where the rule limits IPMI to Lissen, IPMI firmware is refused on other chips with 83; plain
    // ASF is not affected.
    return !(rule.ipmiOnlyLissen && ipmi && !util_isLissen()) ? true : Refuse(83);
}

bool FilterDevices::isValidForTlvnDevice(uint32_t kind, uint32_t devIdx) {
    (void)kind;
    if (devIdx >= util_nicCount())
        return Refuse(RC_ADAPTER_NOT_FOUND);
    ChangeCurSel sel(devIdx);
    return util_curNic()->adapter.adapterKind == 2 ? true : Refuse(77);
}

bool FilterDevices::isValidForVPDDevice(uint32_t kind, uint32_t devIdx) {
    (void)kind;
    if (devIdx >= util_nicCount())
        return Refuse(RC_ADAPTER_NOT_FOUND);
    ChangeCurSel sel(devIdx);
    if (util_isWendrel() || util_isDrevan() || util_isOmbr() || util_isTessan())
        return true;
    return Refuse(77);
}

bool FilterDevices::isValidForUSERDevice(uint32_t kind, uint32_t devIdx) {
    (void)kind;
    if (devIdx >= util_nicCount())
        return Refuse(RC_ADAPTER_NOT_FOUND);
    ChangeCurSel sel(devIdx);
    return true;
}

bool FilterDevices::isFwValidForCurrentDevice(uint32_t kind) {
    (void)kind;
    // Dispatches on the kind stored in the object, not on the argument. Using the current index
    // makes the checks select the controller that is already selected.
    uint32_t cur = util_curSel();
    switch (mFwFileType) {
    case kBootCode:
        // No downgrade check here, unlike getBCSupportedDevList, which passes true: this answers
        // whether the file fits, not whether it is newer.
        return isBootCodeValidForDevice(mImage, mSize, mFwFileType, mBootCodeType, cur, false);
    case kObr:
        return isPXEValidForDevice(mImage, mSize, mObrType, cur);
    case kAsf:
    case kIpmi:
        return isASFValidForDevice(mImage, mSize, cur);
    case kSmq:
        return isSMQValidForDevice(mImage, mSize, cur);
    case kIscsi:
        return isISCSIValidForDevice(mImage, mSize, cur);
    case kDump:
        return isDumpValidForDevice(cur);
    case kPcu:
    case kSecCfg:
    case kSeb:
        return isPCUValidForDevice(mImage, mSize, cur);
    case kNcsi:
    case kDash:
    case kSmash:
        return isMGMTValidForDevice(mImage, mSize, cur);
    default:
        return false;
    }
}

/* ---- lists ------------------------------------------------------------- */

namespace {

/* Appends every controller that passes the check, from index 0 upward. */
template <typename Check> bool CollectDevices(std::vector<uint32_t>& list, Check check) {
    // The list is rebuilt from scratch. The result is true even if no controller passes, so
    // callers must look at the list as well; the error code then still holds the last refusal,
    // from the last controller that failed.
    list.clear();
    uint32_t count = util_nicCount();
    for (uint32_t i = 0; i < count; i++)
        if (check(i))
            list.push_back(i);
    return true;
}

} // namespace

// The image was classified at construction, so the stored type is reused for each controller. With
// the downgrade check on, a controller that holds an equal or newer version is left out unless the
// force flag is set.
bool FilterDevices::getBCSupportedDevList(std::vector<uint32_t>& list) {
    if (mFwFileType != kBootCode)
        return Refuse(RC_BAD_FILE_FORMAT);
    if (mBootCodeType == kInvalidBootCode)
        return Refuse(75);
    return CollectDevices(list, [this](uint32_t i) {
        return isBootCodeValidForDevice(mImage, mSize, mFwFileType, mBootCodeType, i, true);
    });
}

bool FilterDevices::getOBRSupportedDevList(std::vector<uint32_t>& list) {
    if (mFwFileType != kObr || mObrType == kObrInvalid)
        return Refuse(RC_BAD_FILE_FORMAT);
    return CollectDevices(
        list, [this](uint32_t i) { return isPXEValidForDevice(mImage, mSize, mObrType, i); });
}

bool FilterDevices::getASFSupportedDevList(std::vector<uint32_t>& list) {
    if (mFwFileType != kAsf)
        return Refuse(36);
    return CollectDevices(list,
                          [this](uint32_t i) { return isASFValidForDevice(mImage, mSize, i); });
}

bool FilterDevices::getMGMTSupportedDevList(std::vector<uint32_t>& list) {
    if (mFwFileType != kMgmt)
        return Refuse(68);
    return CollectDevices(list,
                          [this](uint32_t i) { return isMGMTValidForDevice(mImage, mSize, i); });
}

bool FilterDevices::getSMQSupportedDevList(std::vector<uint32_t>& list) {
    if (mFwFileType != kSmq)
        return Refuse(68);
    return CollectDevices(list,
                          [this](uint32_t i) { return isSMQValidForDevice(mImage, mSize, i); });
}

bool FilterDevices::getISCSISupportedDevList(std::vector<uint32_t>& list) {
    if (mFwFileType != kIscsi)
        return Refuse(67);
    return CollectDevices(list,
                          [this](uint32_t i) { return isISCSIValidForDevice(mImage, mSize, i); });
}

bool FilterDevices::getDumpSupportedDevList(std::vector<uint32_t>& list) {
    if (mFwFileType != kDump)
        return Refuse(77);
    return CollectDevices(list,
                          [this](uint32_t i) { return isDumpValidForDevice(mFwFileType, i); });
}

bool FilterDevices::getTlvnSupportedDevList(std::vector<uint32_t>& list) {
    if (mFwFileType != kAnyAdapter)
        return Refuse(77);
    return CollectDevices(list,
                          [this](uint32_t i) { return isValidForTlvnDevice(mFwFileType, i); });
}

bool FilterDevices::getVPDSupportedDevList(std::vector<uint32_t>& list) {
    if (mFwFileType != kVpd)
        return Refuse(77);
    return CollectDevices(list, [this](uint32_t i) { return isValidForVPDDevice(mFwFileType, i); });
}

bool FilterDevices::getUSERSupportedDevList(std::vector<uint32_t>& list) {
    if (mFwFileType != kUser)
        return Refuse(77);
    return CollectDevices(list,
                          [this](uint32_t i) { return isValidForUSERDevice(mFwFileType, i); });
}

bool FilterDevices::getPCUSupportedDevList(std::vector<uint32_t>& list) {
    if (mFwFileType != kPcu)
        return Refuse(121);
    return CollectDevices(list,
                          [this](uint32_t i) { return isPCUValidForDevice(mImage, mSize, i); });
}

// Entry point for the lists: it needs a valid record, then makes sure the head of NVRAM is loaded
// for each controller, then hands over to the list of the file's kind. One controller whose head
// cannot be loaded refuses the whole request, and with g_bnoSigCheck set that step is skipped.
bool FilterDevices::getDevices(std::vector<uint32_t>& list) {
    if (!mValid)
        return false;
    uint32_t count = util_nicCount();
    for (uint32_t i = 0; i < count; i++) {
        ChangeCurSel sel(i);
        if (!g_bnoSigCheck && !HasEEPROMInfo())
            return Refuse(RC_NVRAM_SIZE);
    }
    list.clear();
    switch (mFwFileType) {
    case kBootCode:
        return getBCSupportedDevList(list);
    case kObr:
        return getOBRSupportedDevList(list);
    case kAsf:
        return getASFSupportedDevList(list);
    case kMgmt:
        return getMGMTSupportedDevList(list);
    case kSmq:
        return getSMQSupportedDevList(list);
    case kIscsi:
        return getISCSISupportedDevList(list);
    case kDump:
        return getDumpSupportedDevList(list);
    case kAnyAdapter:
        return getTlvnSupportedDevList(list);
    case kVpd:
        return getVPDSupportedDevList(list);
    case kUser:
        return getUSERSupportedDevList(list);
    case kPcu:
    case kSecCfg:
    case kSeb:
        return getPCUSupportedDevList(list);
    default:
        return false;
    }
}

/* ---- NVRAM image file fit ---------------------------------------------- */

namespace {

/* The four identifiers an NVRAM image file names; 0, 52 (bad layout) or
 * 22 (the multi-identifier rule of the two sides differs). */
int DumpIdentities(const uint8_t* p, uint32_t size, uint32_t ids[4], bool* multi) {
    // The order in `ids` is vendor, device, subsystem vendor, subsystem, as isDumpValidForDevice
    // compares them. Each of the three image layouts keeps them at other offsets.
    uint32_t id = 0;
    uint32_t magic = 0;
    *multi = false;
    if (Be16(p, size, 2, &id) && id == HW_SB_MAGIC) {
        // Each pair shares a big-endian 32-bit word with the second identifier in the upper half.
        // Bytes 12 34 56 78 at offset 24 give device 0x1234 and vendor 0x5678.
        if (!Be16(p, size, 26, &ids[0]) || !Be16(p, size, 24, &ids[1]) ||
            !Be16(p, size, 30, &ids[2]) || !Be16(p, size, 28, &ids[3]))
            return 52;
        return 0;
    }
    if (size >= 4 && (p[0] == SB_MAGIC_NVRAM || p[3] == SB_MAGIC_NVRAM)) {
        if (p[3] != SB_MAGIC_NVRAM || !Le16(p, size, 14, &ids[1]) || !Le16(p, size, 8, &ids[2]) ||
            !Le16(p, size, 10, &ids[3])) {
            util_print("Invalid nvram image file.\n");
            return 52;
        }
        // This layout stores no vendor identifier, so the fixed one takes its place in the
        // comparison.
        ids[0] = TLVN_VENDOR_ID;
        return 0;
    }
    if (Be32(p, size, 0, &magic) && magic == NVRAM_BOOTSTRAP_MAGIC && Be16(p, size, 162, &ids[0]) &&
        Be16(p, size, 160, &ids[1]) && Be16(p, size, 166, &ids[2]) && Be16(p, size, 164, &ids[3])) {
        // Both sides must agree on using several subsystem identifiers. `*multi` becomes true only
        // if both do, and only then does the caller compare the lists.
        bool device = util_device_support_multi_SDID() != 0;
        bool image = util_image_support_multi_SDID(p) != 0;
        if (device != image)
            return RC_DEVICE_MISMATCH;
        *multi = image;
        return 0;
    }
    util_print("Invalid nvram image file.\n");
    return 52;
}

/* The subsystem-identifier lists of a multi-identifier image against the
 * controller's NVRAM; 0, 4 or 22. May replace the image's subsystem id by
 * the controller's entry for its port. */
int MatchSubsystemLists(const uint8_t* p, uint32_t size, uint32_t* subsystemId) {
    // 35 words are the 140 bytes from 512 to 651, which cover both lists at 556 and 564. Offsets
    // in this buffer are therefore the NVRAM offset minus 512.
    uint32_t words[35];
    if (util_nvmRead(512, words, 35) != KV_OK) {
        util_print("Failed to read NVRAM!\r\n");
        return RC_NVRAM_READ;
    }
    const uint8_t* nv = reinterpret_cast<const uint8_t*>(words);
    // The number of list entries to compare depends on the chip. Four is the most that fits: 556 +
    // 4 * 2 = 564, where the second list begins.
    uint32_t n = util_isDrevan() ? 4 : util_isTessan() ? 1 : 2;
    for (uint32_t k = 0; k < n; k++) {
        for (uint32_t base : {556u, 564u}) {
            uint32_t a = 0, b = 0;
            if (!Be16(p, size, base + 2 * k, &a))
                return RC_DEVICE_MISMATCH;
            Be16(nv, sizeof(words), base - 512 + 2 * k, &b);
            if (a != b)
                return RC_DEVICE_MISMATCH;
        }
    }
    _NIC_INFO* nic = util_curNic();
    // On a board with several ports the image may name another port's identifier. As the lists are
    // known to be equal, the entry for this port takes its place: media type 1 uses the list at
    // 556, others the one at 564. For port 1 of the second list that is byte 564 - 512 + 2 = 54 of
    // the buffer.
    if (*subsystemId != nic->family.subsystemId) {
        uint32_t base = nic->family.mediaType == 1 ? 556 : 564;
        uint32_t v = 0;
        if (!Be16(nv, sizeof(words), base - 512 + 2ull * nic->family.portIndex, &v))
            return RC_DEVICE_MISMATCH;
        *subsystemId = v;
    }
    return 0;
}

/* One of the image's eight directory entries holds an image of the type. */
bool FileHasEntry(const uint8_t* p, uint32_t size, uint32_t entryType, uint32_t* index) {
    // Reads the directory from the image, not from the controller. The first matching entry with a
    // length other than zero wins, and `*index` is written only then. A file that ends inside the
    // directory counts as having no such entry.
    for (uint32_t i = 0; i < NVRAM_DIR_ENTRIES; i++) {
        uint32_t word1 = 0;
        if (!Be32(p, size, NVRAM_DIR_OFFSET + 4 + i * NVRAM_DIR_ENTRY_SIZE, &word1))
            return false;
        uint32_t type = word1 >> DIR_TYPE_SHIFT;
        if ((word1 & DIR_LENGTH_MASK) != 0 && type <= CODE_IMAGE_APE_CODE_NA && type == entryType) {
            if (index != nullptr)
                *index = i;
            return true;
        }
    }
    return false;
}

} // namespace

bool FilterDevices::isDumpValidForDevice(uint32_t devIdx) {
    if (mFwFileType != kDump)
        return Refuse(77);
    return isDumpValidForDevice(mFwFileType, devIdx);
}

// Decides whether an NVRAM dump may be written to one controller: same identifiers if that is
// asked for, a matching device id, the exact NVRAM size and the same set of images on both sides.
// Self-boot dumps have no image directory and go to the boot code check.
bool FilterDevices::isDumpValidForDevice(uint32_t kind, uint32_t devIdx) {
    if (mImage == nullptr || mSize == 0)
        return Refuse(77);
    if (devIdx >= util_nicCount())
        return Refuse(RC_ADAPTER_NOT_FOUND);
    ChangeCurSel sel(devIdx);
    uint32_t type = kInvalidBootCode;
    // Classified again and not taken from mBootCodeType, because the result depends on whether the
    // selected controller uses NVRAM, and another one may have been selected at construction.
    if (!isValidBootCodeFile(mImage, mSize, kind, &type))
        return Refuse(75);
    if (g_bIdMatchFlag) {
        uint32_t ids[4] = {0, 0, 0, 0};
        bool multi = false;
        int rc = DumpIdentities(mImage, mSize, ids, &multi);
        if (rc == 0 && multi)
            rc = MatchSubsystemLists(mImage, mSize, &ids[3]);
        if (rc != 0)
            return Refuse(rc);
        const _NIC_FAMILY_INFO& f = util_curNic()->family;
        if (ids[0] != f.vendorId || ids[1] != f.deviceId || ids[2] != f.subVendorId ||
            ids[3] != f.subsystemId)
            return Refuse(RC_DEVICE_MISMATCH);
    }
    // The kind is passed on, and with kDump the boot code check skips its downgrade rule although
    // the last argument is true.
    if (type == kHwSelfBoot || type == kSwSelfBoot || type == kSelfBootII)
        return isBootCodeValidForDevice(mImage, mSize, kind, type, devIdx, true);
    if (util_validateFileDeviceId(mImage, mSize, nullptr, nullptr) != 0)
        return Refuse(RC_DEVICE_MISMATCH);
    if (!DriverUpOrD0())
        return Refuse(RC_INTERFACE_DOWN);
    // A dump covers the whole NVRAM, so its size must be equal; a smaller file is refused too.
    if (mSize != GetSeepromSize(0))
        return Refuse(RC_IMAGE_FILE_SIZE);
    return doImagesMatch(mImage, mSize, type, 0);
}

bool FilterDevices::isImageThere(const uint8_t* image, uint32_t size, uint32_t type, int* outcome,
                                 uint32_t entryType) {
    (void)type;
    *outcome = 0;
    int index = 0;
    // Looks in the directory of the selected controller, so this and the match methods built on it
    // work only while a ChangeCurSel for the target is alive. Lookup failures other than a read
    // error count as absent.
    int rc = FwQz7DirFind(static_cast<uint8_t>(entryType), &index);
    /* an unreadable directory tells nothing of the controller's side */
    if (rc == RC_NVRAM_READ)
        return Refuse(RC_NVRAM_READ);
    bool device = rc == RC_SUCCESS;
    // The outcome is 3 for both sides, 1 for the controller only, 2 for the file only and 4 for
    // neither. doIscsiImageMatch needs this detail; the other comparisons just ask whether the
    // sides agree.
    bool file = FileHasEntry(image, size, entryType, nullptr);
    *outcome = device && file ? 3 : device ? 1 : file ? 2 : 4;
    return true;
}

namespace {

enum Sides { kSidesSame, kSidesDiffer, kSidesUnread };

/* Present on both sides or on neither; unread: refused with 4 already. */
Sides CompareSides(FilterDevices* f, const uint8_t* image, uint32_t size, uint32_t type,
                   uint32_t entryType) {
    int outcome = 0;
    if (!f->isImageThere(image, size, type, &outcome, entryType))
        return kSidesUnread;
    return outcome == 3 || outcome == 4 ? kSidesSame : kSidesDiffer;
}

} // namespace

bool FilterDevices::doIscsiImageMatch(const uint8_t* image, uint32_t size, uint32_t type,
                                      bool* match) {
    *match = false;
    // The boot image has one exception: it may be in the file alone if the controller can take an
    // added one. The three configuration entries below must agree strictly.
    int outcome = 0;
    if (!isImageThere(image, size, type, &outcome, CODE_IMAGE_ISCSI_BOOT))
        return false;
    if (!(outcome == 3 || outcome == 4 || (outcome == 2 && util_canIbAddedForThisDevice()))) {
        util_print("mismatched ISCSI_BOOT\n");
        return Refuse(84);
    }
    static const struct {
        uint32_t type;
        const char* text;
    } entries[] = {{CODE_IMAGE_ISCSI_CFG, "mismatched ISCSI_CFG\n"},
                   {CODE_IMAGE_ISCSI_CFG1, "mismatched ISCSI_CFG1\n"},
                   {CODE_IMAGE_ISCSI_CFG_PRG, "mismatched ISCSI_CFG_PRG\n"}};
    for (const auto& e : entries) {
        Sides sides = CompareSides(this, image, size, type, e.type);
        if (sides == kSidesUnread)
            return false;
        if (sides == kSidesDiffer) {
            util_print("%s", e.text);
            return Refuse(84);
        }
    }
    *match = true;
    return true;
}

bool FilterDevices::doApeImageMatch(const uint8_t* image, uint32_t size, uint32_t type,
                                    bool* match) {
    *match = false;
    static const struct {
        uint32_t type;
        const char* text;
    } entries[] = {{CODE_IMAGE_APE_CODE, "Mismatched APE_CODE\n"},
                   {CODE_IMAGE_APE_UPDATE, "Mismatched APE_UPDATE\n"},
                   {CODE_IMAGE_APE_CFG, "Mismatched APE_CFG\n"},
                   {CODE_IMAGE_APE_DATA, "Mismatched APE_DATA\n"},
                   {CODE_IMAGE_APE_WEB_DATA, "Mismatched APE_WEB_DATA\n"}};
    // Stops at the first entry that differs, so one message is printed and `*match` stays false.
    // An unreadable directory returns earlier and keeps the read error's code.
    for (const auto& e : entries) {
        Sides sides = CompareSides(this, image, size, type, e.type);
        if (sides == kSidesUnread)
            return false;
        if (sides == kSidesDiffer) {
            util_print("%s", e.text);
            return Refuse(80);
        }
    }
    *match = true;
    return true;
}

// Gets the text that names the ASF firmware inside an NVRAM dump: it finds the ASF_INIT entry,
// then the text in that image. `text` must hold 16 bytes and is empty after a failed lookup.
bool FilterDevices::GetAsfTypeVersion(const uint8_t* image, uint32_t size, char* text) {
    text[0] = '\0';
    uint32_t magic = 0;
    if (!Be32(image, size, 0, &magic) || magic != NVRAM_BOOTSTRAP_MAGIC)
        return Refuse(RC_BAD_FILE_FORMAT);
    uint32_t i = 0;
    if (!FileHasEntry(image, size, CODE_IMAGE_ASF_INIT, &i))
        return Refuse(46);
    uint32_t load = 0, offset = 0;
    Be32(image, size, NVRAM_DIR_OFFSET + i * NVRAM_DIR_ENTRY_SIZE, &load);
    Be32(image, size, NVRAM_DIR_OFFSET + 8 + i * NVRAM_DIR_ENTRY_SIZE, &offset);
    uint32_t w0 = 0, w1 = 0, w2 = 0;
    if (!Be32(image, size, offset, &w0) || !Be32(image, size, offset + 4ull, &w1) ||
        !Be32(image, size, offset + 8ull, &w2))
        return Refuse(46);
    // The text's place depends on the chip and the image. On Fendry the third word is a load
    // address, converted as in getFwFileVerStr; with the image marker its low 16 bits are an
    // offset into the image; otherwise the text is at the start. With offset 0x1000 and a marked
    // third word ending in 0x0040 it lies at 0x1040.
    int64_t at = offset;
    if (util_isFendry())
        at = static_cast<int64_t>(w2) - load + offset;
    else if (IsCodeImageMarker(w0, w1))
        at = static_cast<int64_t>(offset) + (w2 & 0xFFFF);
    // The sign must be tested before the cast, which would turn a negative position into a huge
    // one.
    if (at < 0 || !CopyText(image, size, static_cast<uint64_t>(at), text))
        return Refuse(46);
    return true;
}

// Compares the ASF entries first and then which firmware, IPMI, ASF or SMQ, each side holds. The
// return value and `*match` are separate: entries that agree with a different firmware give true
// with `*match` false, so the caller must test both.
bool FilterDevices::doAsfTypesImageMatch(const uint8_t* image, uint32_t size, uint32_t type,
                                         bool* match) {
    *match = false;
    int ipmiStatus = RC_SUCCESS, asfStatus = RC_SUCCESS, smqStatus = RC_SUCCESS;
    bool devIpmi = util_hasIPMI(&ipmiStatus) != 0;
    bool devAsf = util_hasASF(&asfStatus) != 0;
    bool devSmq = util_hasSMQ(&smqStatus) != 0;
    // A failed query also looks like "not present", so the statuses are checked before the answers
    // are used.
    if (ipmiStatus != RC_SUCCESS || asfStatus != RC_SUCCESS || smqStatus != RC_SUCCESS)
        return Refuse(RC_NVRAM_READ);
    Sides cfg = CompareSides(this, image, size, type, CODE_IMAGE_ASF_CFG);
    // ASF_INIT is compared only if ASF_CFG agrees; otherwise it is set to the same state so that
    // one entry mismatch is reported, not two.
    Sides init =
        cfg == kSidesSame ? CompareSides(this, image, size, type, CODE_IMAGE_ASF_INIT) : kSidesSame;
    if (cfg == kSidesUnread || init == kSidesUnread)
        return false;
    // These stay false if an entry differs or no text can be read. The comparisons below then
    // report a mismatch for each firmware the controller holds, and their codes replace the 85 of
    // the entry mismatch.
    bool fileIpmi = false, fileAsf = false, fileSmq = false;
    bool agreed = false;
    if (cfg == kSidesDiffer) {
        util_print("Mismatched ASF_CFG\n");
        Refuse(85);
    } else if (init == kSidesDiffer) {
        util_print("Mismatched ASF_INIT\n");
        Refuse(85);
    } else {
        char text[16];
        if (GetAsfTypeVersion(image, size, text)) {
            fileIpmi = strncmp(text, "ASFIPMI", 7) == 0 || strncmp(text, "IPMILITE", 8) == 0;
            fileAsf = strncasecmp(text, "TLVN ASF", 8) == 0;
            fileSmq = strncasecmp(text, "SMQ", 3) == 0;
        }
        agreed = true;
        *match = true;
    }
    /* the firmware kinds are compared in every case; the last mismatch's
     * code stays */
    if (fileIpmi != devIpmi) {
        util_print("Mismatched IPMI\n");
        Refuse(83);
        *match = false;
    }
    if (fileAsf != devAsf) {
        util_print("Mismatched ASF\n");
        Refuse(85);
        *match = false;
    }
    if (fileSmq != devSmq) {
        util_print("Mismatched SMQ\n");
        Refuse(82);
        *match = false;
    }
    return agreed;
}

// Final test for a legacy dump: the file and the selected controller must hold the same kinds of
// images, in the order boot ROM, iSCSI, ASF, the two ASF processors and APE. Only presence is
// compared, not content or version. The first difference ends it, so its code is the one reported.
bool FilterDevices::doImagesMatch(const uint8_t* image, uint32_t size, uint32_t type,
                                  uint32_t options) {
    (void)options;
    uint32_t magic = 0;
    if (!Be32(image, size, 0, &magic) || magic != NVRAM_BOOTSTRAP_MAGIC)
        return Refuse(77);
    Sides obr = CompareSides(this, image, size, type, CODE_IMAGE_OBR);
    if (obr != kSidesSame)
        return obr == kSidesUnread ? false : Refuse(81);
    bool match = false;
    // Two ways to fail: the comparison could not be completed, or it was and the sides differ.
    // `match` is reused by the next steps, each of which resets it at its start.
    if (!doIscsiImageMatch(image, size, type, &match) || !match)
        return false;
    if (!doAsfTypesImageMatch(image, size, type, &match) || !match)
        return false;
    static const struct {
        uint32_t type;
        const char* text;
    } cpus[] = {{CODE_IMAGE_ASF_CPUA, "mismatched ASF_CPUA\n"},
                {CODE_IMAGE_ASF_CPUB, "mismatched ASF_CPUB\n"}};
    for (const auto& c : cpus) {
        Sides sides = CompareSides(this, image, size, type, c.type);
        if (sides == kSidesUnread)
            return false;
        if (sides == kSidesDiffer) {
            util_print("%s", c.text);
            return Refuse(85);
        }
    }
    return doApeImageMatch(image, size, type, &match) && match;
}
