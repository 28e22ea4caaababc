/*
 * OtpImage.h - whole OTP self-boot images: translating a software
 * self-boot file into a family's OTP image, synthesising the image to
 * program over the one the OTP holds, and programming it.
 *
 * Nothing is written before every word the programming will burn has been
 * checked against what the OTP (or, for copy-only words, the controller's
 * OTP copy) holds: a word that would need a programmed bit cleared stops
 * the programming with 110 before its first write.
 */
#ifndef QZ7_OTP_IMAGE_H
#define QZ7_OTP_IMAGE_H

#include <stdint.h>

#include "selfboot.h"

/* ---- translation ---------------------------------------------------------- */

/* 1 when the entry may be written, 0 when the x-ray filter holds it back. */
int sb_otp_Xray_pass(uint16_t entry, uint8_t flag);
/* 0, 17 (the patches do not fit) or 18 (wrong revision or format). */
int sb_otp_translateImage(const selfboot_r6_t* image, selfboot_otp_t* otp, uint32_t* count,
                          uint8_t xray);
int hlv_otp_translateImage(uint8_t verbose, const selfboot_r6_t* image, selfboot_hlv_otp_t* otp,
                           uint32_t* count);
int tsn_otp_translateImage(uint8_t verbose, const selfboot_r6_t* image, selfboot_tsn_otp_t* otp,
                           uint32_t* count);

/* ---- synthesis and programming ------------------------------------------------ */

int sb_otp_SynthesizeImage(selfboot_otp_t* current, selfboot_otp_t* next, uint32_t* patchBytes,
                           uint16_t* cpvState, int keepConfig);
int hlv_otp_SynthesizeImage(int verbose, selfboot_hlv_otp_t* current, selfboot_hlv_otp_t* next,
                            uint32_t* patchBytes);
int tsn_otp_SynthesizeImage(int verbose, selfboot_tsn_otp_t* current, selfboot_tsn_otp_t* next,
                            uint32_t* patchBytes);
int sb_otp_saveImage(selfboot_otp_t* current, selfboot_otp_t* next, uint32_t* written,
                     int keepConfig);
int hlv_otp_saveImage(int verbose, selfboot_hlv_otp_t* current, selfboot_hlv_otp_t* next,
                      uint32_t* written, int keepConfig);
int tsn_otp_saveImage(int verbose, selfboot_tsn_otp_t* current, selfboot_tsn_otp_t* next,
                      uint32_t* written, int keepConfig);
int hlv_otp_writePatch(const uint32_t* words, uint32_t count);
int tsn_otp_writePatch(const uint32_t* words, uint32_t count);
/* 0, or 110 when a word lies outside the family's window, would need a
 * programmed bit cleared, or the write fails. */
int sb_otp_writeBlock1(uint32_t address, const uint32_t* words, uint32_t count);
int hlv_otp_writeBlock(uint32_t address, const uint32_t* words, uint32_t count);
int tsn_otp_writeBlock(uint32_t address, const uint32_t* words, uint32_t count);

/* ---- conversion back to a software self-boot image, dump, comparison ------ */

/* Images of revisions 3, 5 and 7 in the order of selfboot_r6_t with their
 * own header length; the converters fill them as a packed file image. */
#define SB_REV_IMAGE(name, headerWords)                                                            \
    typedef struct name {                                                                          \
        uint32_t header[headerWords];                                                              \
        uint32_t ext;                                                                              \
        uint32_t sec0[1];                                                                          \
        uint32_t sec1[4];                                                                          \
        uint32_t sec2[13];                                                                         \
        uint32_t sec3[19];                                                                         \
        uint32_t var[64];                                                                          \
        uint32_t patch[2048];                                                                      \
    } name
SB_REV_IMAGE(selfboot_r3_t, 6);
SB_REV_IMAGE(selfboot_r5_t, 8);
SB_REV_IMAGE(selfboot_r7_t, 10);
#undef SB_REV_IMAGE

/* The active descriptors with their data ordered by patch number, in a new
 * buffer (free with FreeWrapper) of the family's patch size; null. */
uint32_t* sb2_sort_patch(const void* otpImage, int* bytes);
int sb2_copy_patch_to_otp(void* otpImage, const uint32_t* words, uint32_t count);
int sb2_get_patch_from_otp(const void* otpImage, uint32_t** words, uint32_t* count);
int sb2_tosbr3(selfboot_otp_t* otp, selfboot_r3_t* image, uint32_t* length, uint16_t minor);
int sb2_tosbr5(selfboot_hlv_otp_t* otp, selfboot_r5_t* image, uint32_t* length, uint16_t minor);
int sb2_tosbr7(selfboot_tsn_otp_t* otp, selfboot_r7_t* image, uint32_t* length, uint16_t minor);
uint8_t sb2_get_major_revision();
int sb2_f1r3tor5(selfboot_r5_t* r5, const selfboot_r3_t* r3);
/* 0, or 1 after its message: the file is written whole or not at all. */
int sb2_otpdump(const char* path);
int sb2_patch_compare_to_file(int verbose, const char* path, void* otpImage, uint8_t origMac,
                              uint8_t origCfg);
int sb2_otp_selfboot_buffer_compare(uint8_t mode, uint32_t* converted, uint32_t* file,
                                    uint32_t words, uint8_t origMac, uint8_t origCfg,
                                    uint8_t* different);

/* ---- the controller's OTP copy ------------------------------------------------ */

int util_get_minor_rev_from_OTP();
int util_update_gOTP(int level, uint32_t version);
/* The built-in self-boot image merged at level 3 (firmware data we do not
 * ship: empty unless a test sets one). */
void util_set_gOTP_builtin_image(const uint8_t* image, uint32_t length);

/* ---- programming and upgrade ------------------------------------------------------ */

int ProgramBootCodeForSwSelfBootII(uint8_t* file, uint32_t length, int checkIdentity,
                                   uint32_t flags, int fresh);
int UpgradeSwSelfBootII(uint8_t* file, uint32_t length, uint32_t flags);
/* The MAC address kind of util_RestoreMacAddr for a new OTP image: the
 * address the OTP holds goes into W0 bits 15-0 and W1. */
int sb_otp_restoreMacAddr(selfboot_r6_t* image);

#endif /* QZ7_OTP_IMAGE_H */
