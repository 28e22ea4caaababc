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

/* ---- programming and upgrade ------------------------------------------------------ */

int ProgramBootCodeForSwSelfBootII(uint8_t* file, uint32_t length, int checkIdentity,
                                   uint32_t flags, int fresh);
int UpgradeSwSelfBootII(uint8_t* file, uint32_t length, uint32_t flags);
/* The MAC address kind of util_RestoreMacAddr for a new OTP image: the
 * address the OTP holds goes into W0 bits 15-0 and W1. */
int sb_otp_restoreMacAddr(selfboot_r6_t* image);

#endif /* QZ7_OTP_IMAGE_H */
