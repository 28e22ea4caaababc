/*
 * selfboot.h - the self-boot images: the hardware self-boot header of the
 * Kirrow family, the software self-boot image of the self-boot families,
 * and the read side of the OTP self-boot images.
 *
 * In NVRAM the images are big-endian 32-bit words; in memory and in image
 * files they are held in host order, so file byte 3 carries the magic of a
 * software self-boot image.
 */
#ifndef QZ7_SELFBOOT_H
#define QZ7_SELFBOOT_H

#include <stddef.h>
#include <stdint.h>

/* Result codes of the image checks. */
enum : int {
    SB_RC_NOT_SELFBOOT = 51,
    SB_RC_BAD_MAGIC = 52,
    SB_RC_BAD_PARITY = 53,
    SB_RC_BAD_VPD = 54,
    SB_RC_BAD_CHIP_REV = 55,
    SB_RC_BAD_FORMAT = 78,
};

/* ---- hardware self-boot header ------------------------------------------- */

#define HW_SB_MAGIC 0xABCDu
#define HW_SB_HEADER_WORDS 8u
#define HW_SB_VPD_START 32u /* read-only VPD at image bytes 32 to 159 */
#define HW_SB_VPD_END 160u

/* The header as eight host-order words W0 to W7. */
typedef struct hw_sb_base {
    uint32_t w[HW_SB_HEADER_WORDS];
} hw_sb_base;

/* The same header seen as bytes: byte 4k is the low byte of Wk; the 16-bit
 * value at byte 26 is the image identifier (W6 bits 31-16). */
typedef union hwselfboot_t {
    hw_sb_base words;
    uint8_t bytes[32];
} hwselfboot_t;

static_assert(sizeof(hwselfboot_t) == 32, "hardware self-boot header size");

int hw_sb_isSelfbootCapable();
int hw_sb_isSelfbootImage(const hw_sb_base* header);
int hw_sb_nvramIsSelfboot();
int hw_sb_loadNvram(uint32_t* dest, uint32_t words);
int hw_sb_save(uint32_t* offset, uint32_t* words, uint32_t count);
uint16_t parity(uint32_t value, int bytes);
uint16_t hw_sb_parity(int group, const hw_sb_base* header);
/* Recomputes the three parity groups of a header in place. */
void hw_sb_setParity(hw_sb_base* header);
/* image: host-order words; length: bytes available at image (at least 32;
 * the VPD check needs 160). */
int hw_sb_verifyContent_buff(const uint8_t* image, uint32_t length, int showInvalid, int fromFile);
int hw_sb_verifyContent_ChRev(const uint8_t* image, int showInvalid);
int hw_sb_verifyEepromContent(int showInvalid);

/* ---- software self-boot image --------------------------------------------- */

#define SB_MAGIC_NVRAM 0xA5u
#define SB_MAGIC_OTP 0xB5u
#define SB_MAX_NVRAM_IMAGE 8704u
#define SB_MAX_PATCH_BYTES 8192u

/* Two-byte revision: byte 0 minor; byte 1 bits 2-0 major, bits 7-3 build. */
typedef struct revision_t {
    uint8_t minor;
    uint8_t majorBuild;
} revision_t;

static_assert(sizeof(revision_t) == 2, "revision size");

/* First word: magic 31-24, format 23-21, revision 20-16, MAC bytes 0-1. */
typedef uint32_t sb_base;

/* The unpacked image in host-order words; each section has its fixed place
 * whether or not its flag is set. */
typedef struct selfboot_r6_t {
    uint32_t header[19];
    uint32_t ext; /* checksum 31-24, section flags 23-16, revision_t 15-0 */
    uint32_t sec0[1];
    uint32_t sec1[4];
    uint32_t sec2[13];
    uint32_t sec3[19];
    uint32_t var[64];
    uint32_t patch[2048];
} selfboot_r6_t;

static_assert(offsetof(selfboot_r6_t, ext) == 76, "extension word after the header area");
static_assert(sizeof(selfboot_r6_t) == (19 + 1 + 1 + 4 + 13 + 19 + 64 + 2048) * 4,
              "self-boot structure size");

/* Section flags (bits 23-16 of the extension word). */
#define SB_FLAG_SEC0 0x01u
#define SB_FLAG_SEC1 0x02u
#define SB_FLAG_SEC2 0x04u
#define SB_FLAG_SEC3 0x08u
#define SB_FLAG_ICP 0x10u
#define SB_FLAG_SCP 0x20u
#define SB_FLAG_VAR 0x80u

inline uint32_t sb_magic(uint32_t w0) {
    return w0 >> 24;
}
inline uint32_t sb_format(uint32_t w0) {
    return (w0 >> 21) & 7;
}
inline uint32_t sb_revision(uint32_t w0) {
    return (w0 >> 16) & 0x1F;
}
inline uint32_t sb_flags(const selfboot_r6_t* s) {
    return (s->ext >> 16) & 0xFF;
}

/* Header bytes of a revision; 0 for an unsupported one. */
uint32_t sb_headerBytes(uint32_t revision);
/* Byte length of a patch block from its block word. */
uint32_t sb_blockBytes(uint32_t blockWord);

int sb_isSelfbootCapable();
int sb_isSelfbootImage(sb_base first);
int sb_nvramIsSelfboot();

/* What the NVRAM holds by its first word, for the commands that choose a
 * back end by it. */
enum SbNvramKind : int {
    SB_KIND_LEGACY = 0, /* neither self-boot image: the NVRAM head layout */
    SB_KIND_HW = 1,     /* the hardware self-boot header */
    SB_KIND_SW = 2,     /* a software self-boot image */
};
/* 0 with *kind set, or the read's code (after "Failed to read NVRAM!")
 * when word 0 could not be read: an unreadable word is no kind at all. */
int sb_nvramKind(SbNvramKind* kind);
int sb_loadNvram(uint32_t* dest, uint32_t words, const uint32_t* image);
int sb_load(uint32_t* offset, uint32_t* dest, uint32_t words, const uint32_t* image);
int sb_save(uint32_t* offset, uint32_t* words, uint32_t count);
uint32_t sb_getVersion(revision_t rev);
/* "Version %01d.%02d" with the build letter, between lead and tail. */
void sb_printVersion(const char* lead, revision_t r, const char* tail);
int sb_patchSize(const selfboot_r6_t* image);
uint32_t sb_patchOffset(const selfboot_r6_t* image);
uint8_t* sb_patchOffsetPtr(selfboot_r6_t* image, uint32_t* offset);
int sb_loadImage(selfboot_r6_t* image, int mode);
int sb_saveImage(selfboot_r6_t* image);
uint32_t sb_NVRAM_data_size();
/* file: host-order image bytes; length: bytes available at file. Returns 0,
 * or 1 for an unsupported, malformed or short image. */
int sb_loadimage2structure(const uint8_t* file, uint32_t length, selfboot_r6_t* image,
                           uint32_t* endOffset);
uint8_t sb_chksum(const uint8_t* bytes, uint32_t length);
uint8_t sb_chksum_all_rev(const selfboot_r6_t* image);
int sb_verifyContent_buff(const selfboot_r6_t* image, int showInvalid, int ignored);
int sb_verifyContent_ChRev(const selfboot_r6_t* image, int ignored);
int sb_verifyEepromContent(int showInvalid);

/* Byte order over buffers of 32-bit words. */
void swap_buffer(uint32_t* words, uint32_t count);
void AllEndianSwapBuffer(uint32_t* words, uint32_t count);
void BigEndianSwapBuffer(uint32_t* words, uint32_t count);
void DoEndianSwap(uint32_t* words, uint32_t count, int kind);

/* ---- OTP self-boot images (read side) ------------------------------------- */

#define OTP_IMAGE_START_TOVEK 20u
#define OTP_IMAGE_START_HALVANE 32u
#define OTP_IMAGE_START_TESSAN 80u
#define OTP_IMAGE_BYTES_TOVEK 172u
#define OTP_IMAGE_BYTES_HALVANE 224u
#define OTP_IMAGE_BYTES_TESSAN 240u

/* Family 1 image: 52-byte configuration header and the patch area. */
typedef struct selfboot_otp_t {
    uint32_t config[13];
    uint32_t patch[38];
} selfboot_otp_t;

/* Families 2 and 3 are held exactly as in OTP. */
typedef struct selfboot_hlv_otp_t {
    uint32_t w[OTP_IMAGE_BYTES_HALVANE / 4];
} selfboot_hlv_otp_t;

typedef struct selfboot_tsn_otp_t {
    uint32_t w[OTP_IMAGE_BYTES_TESSAN / 4];
} selfboot_tsn_otp_t;

typedef uint32_t sb_otp_base;

int util_OTP_read32(uint32_t address, uint32_t* word);
int util_OTP_readblock(uint32_t address, uint32_t* dest, uint32_t words);
int util_gOTP_read32(uint32_t address, uint32_t* word);
int util_OTP_is0to1(uint32_t oldValue, uint32_t newValue);
uint32_t util_get_OTP_max_image_size();
uint32_t util_get_OTP_max_patch_size();
int sb_otp_readBlock1(uint32_t address, uint32_t* dest, uint32_t words);
int sb_otp_load32(uint32_t* address, uint32_t* word);

/* The controller's OTP family. */
enum : int {
    OTP_FAMILY_NONE = 0,
    OTP_FAMILY_TOVEK = 1,   /* util_isTovek */
    OTP_FAMILY_HALVANE = 2, /* util_isHalvane or util_isHalvaneC0 */
    OTP_FAMILY_TESSAN = 3,  /* util_isTessan */
};
int sb_otp_family();

int sb_otp_isSelfbootIICapable();
int sb_otp_isSelfbootIIImage(sb_otp_base first);
int hlv_otp_isSelfbootIIImage(uint32_t first);
int tsn_otp_isSelfbootIIImage(uint32_t first);
int sb2_otpIsSelfbootII();
int sb2_otpIsSelfbootIIEmpty();
/* A new buffer with the OTP image (free with FreeWrapper), or null; *length
 * receives its byte count when length is not null. */
uint8_t* sb_otp_loadImage(uint32_t* length = nullptr);
int sb_otp_loadimage2structure(const uint8_t* bytes, selfboot_otp_t* image, uint32_t count);
int hlv_otp_loadimage2structure(const uint8_t* bytes, selfboot_hlv_otp_t* image, uint32_t count);

/* Code-patch descriptor checks and the family 1 code-patch version. */
uint16_t sb_otp_genECC(const uint32_t* descriptor, uint32_t available);
int sb_otp_checkCPD(const uint32_t* descriptor, uint32_t available);
int sb_otp_patchSize(const selfboot_otp_t* image, uint32_t* bytes, uint32_t* count);
const uint32_t* sb_otp_findCPV(const selfboot_otp_t* image, uint16_t* minor, uint16_t* state);

/* Revisions of OTP families 1 and 2. */
uint32_t hlv_otp_get_mode(uint32_t bits, uint16_t* value, int width, int count, uint16_t* obsolete);
int hlv_otp_get_minorRev(const selfboot_hlv_otp_t* image, uint16_t* value, uint16_t* position,
                         uint16_t* obsolete);
uint8_t hlv_otp_get_majorRev();
uint8_t tsn_otp_get_majorRev();

/* ---- OTP self-boot images (write side and checks) ------------------------- */

/* Local codes of the image verifications. */
enum : int {
    OTP_VERIFY_OK = 0,
    OTP_VERIFY_FULL = 2,
    OTP_VERIFY_BLANK = 3,
    OTP_VERIFY_BAD_SIGNATURE = 4,
    OTP_VERIFY_BAD_CPD = 5,
    OTP_VERIFY_TOO_LARGE = 17,
};

/* One word to the device, inside the controller's write window, only when
 * it sets bits; 0 or 110. */
int util_OTP_write32(uint32_t address, uint32_t value);
/* Family 1 word write keeping the OTP copy in step. */
int util_gOTP_write32(uint16_t address, uint32_t value);
int util_OTP_setbit(uint32_t bit);
/* A run of words to the device in one call, unchecked: the library's
 * status. Only the block writers use it, after their own checks. */
uint32_t util_OTP_writeblock(uint32_t address, const uint32_t* words, uint32_t count);
/* Count of OTP device write calls so far, to tell a programming that
 * failed writing from one refused before its first write. */
uint32_t util_OTP_writeCount();
/* Programs the bits of mask at an OTP word to exactly value: reads the word
 * first and writes only when each bit of the field can reach its value by
 * being set; reads the word back. withCopy: through util_gOTP_write32.
 * 0, or 110 with nothing written when a bit would have to be cleared. */
int util_OTP_programField(uint32_t address, uint32_t mask, uint32_t value, int withCopy);

/* The 10-bit code: 16 data words in and out. */
int ECC(int mode, int keep, const uint32_t in[16], uint32_t out[16], uint16_t received,
        uint16_t* check, int* corrected, int* uncorrectable);
/* Descriptor functions: available is the number of words at descriptor
 * (the descriptor and what follows it in the area). */
int sb_otp_checkECC(uint32_t* descriptor, uint32_t available, int* corrected, int* uncorrectable,
                    int repair);
int sb_otp_checkECC_Ex(const uint32_t* descriptor, uint32_t available);
int sb_otp_1_bit_correct(uint32_t* descriptor, uint32_t available);
int sb_otp_isPatchActive(const uint32_t* descriptor, uint32_t available);
int sb_otp_displayCPD(uint32_t descriptor);

uint8_t field_1count(uint32_t value, uint32_t n);
int field_active(uint32_t value, uint32_t n, int want);
uint8_t first_1_at(uint32_t value, uint32_t n);
void field_set1(uint16_t* value, uint32_t bit);

int tsn_otp_loadimage2structure(const uint8_t* bytes, selfboot_tsn_otp_t* image, uint32_t count);
/* A new 172-byte image (free with FreeWrapper), or null. */
uint8_t* sb_otp_loadstructure2image(const selfboot_otp_t* image);
int sb_otp_isNVRAM();

int sb_otp_VerifyContent(const selfboot_otp_t* image, uint32_t* size, int fromFile);
int hlv_otp_VerifyContent(const selfboot_hlv_otp_t* image, uint32_t* size, int show, int fromFile);
int tsn_otp_VerifyContent(const selfboot_tsn_otp_t* image, uint32_t* size, int show, int fromFile);

/* Patch areas. */
uint32_t hlv_otp_patchLen(uint32_t descriptor);
int hlv_otp_patchSize(const selfboot_hlv_otp_t* image, uint32_t* bytes, uint32_t* count);
int tsn_otp_patchSize(const selfboot_tsn_otp_t* image, uint32_t* bytes, uint32_t* count);
/* image: the current family's structure. */
int sb2_patch_check_and_report(const void* image);
int sb2_patch_ECC_check_result(const uint32_t* descriptor, uint32_t available, const char** text,
                               int* code);
int sb2_get_patch_TOA(uint32_t descriptor, int* count);
int sb_otp_patchEqual(uint32_t a, uint32_t b);
int sb_otp_insertCPV(selfboot_otp_t* image, uint16_t newCpv, uint32_t patchBytes, uint16_t* state);
int sb2_insertCPV_at_CPD(uint32_t* descriptor, uint32_t available, uint16_t newCpv,
                         uint16_t oldCpv);
int sb2_insertCPV_at_RIRS(selfboot_otp_t* image, uint16_t newCpv);
int sb2_deactivateCPV_at_RIRS(selfboot_otp_t* image);
int sb_otp_setBit(uint32_t bit);

/* Revisions and slot fields of families 2 and 3. */
uint32_t tsn_otp_get_mode(uint32_t bits, uint16_t* value, int width, int count, uint16_t* obsolete);
int tsn_otp_get_minorRev(const selfboot_tsn_otp_t* image, uint16_t* value, uint16_t* position,
                         uint16_t* obsolete);
int hlv_otp_store_minorRev(selfboot_hlv_otp_t* image, uint16_t value);
int tsn_otp_store_minorRev(selfboot_tsn_otp_t* image, uint16_t value);

#endif /* QZ7_SELFBOOT_H */
