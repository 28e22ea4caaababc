/*
 * Utility.h - the current controller and the helpers of the device access
 * layer: NVRAM head cache, update state, driver and power checks, CRC-32,
 * file loading, the NVRAM dump file and small text helpers.
 */
#ifndef QZ7_UTILITY_H
#define QZ7_UTILITY_H

#include <stddef.h>
#include <stdint.h>

#include "NicInfo.h"

/* ---- current controller and NVRAM head cache ------------------------------ */

/* Select controller index (caller guarantees index < count): closes the old
 * controller's diagnostic access, opens the new one's. 0 or 8. */
int SetSelectedNIC(uint32_t index);
/* 1 NVRAM in use, 0 OTP only; reads the current controller's registers. */
uint8_t NicUseNVRAM(_NIC_INFO* nic);
/* 1 when the current controller's NVRAM (or OTP image) is usable, with its
 * version text in fwVersion and its size in nvramSize; 0 otherwise. */
int HasEEPROMInfo();
/* 1 legacy boot code, 0 not, 4 the read failed (callers treat it as 1). */
int util_isLegacyBootCode();

/* ---- update state --------------------------------------------------------- */

void UtilUpdateFWFail();
/* A command's final result. With the quit flag set a failure is the
 * interrupt's (12), never another step's refusal, and so is the end of a
 * command that wrote; otherwise 0 stays 0. A failed step
 * (a read, a checksum, the interrupt) once the command has written
 * (util_writeCount moved past writesBefore) marks the controller and its
 * sibling ports updated and failed and becomes 18. */
int util_commandEnd(uint64_t writesBefore, int rc);
/* A step's own code in place of a callee's failure, except a failed NVRAM
 * read or write (4, 18), which stays what it is for util_commandEnd. */
int util_stepCode(int rc, int own);
void UtilUpdateFWPassed();
void UtilResetFWVersion();
void UtilUpdateNoReset();
int GetOtherPortIndexIfDualPort(uint32_t* index);
int ResetFastbootReg(const _KV_ADAPTER_INFO_EX* adapter);
int ResetFastbootRegForNic(const _KV_ADAPTER_INFO_EX* adapter);
int util_isCurrentMediaTypeFiber();

/* ---- driver, link and power state ----------------------------------------- */

int IsValidDriverUp(const _KV_ADAPTER_INFO_EX* adapter);
int CanUpgradeFW(const _KV_ADAPTER_INFO_EX* adapter);
uint8_t IsDeviceInD0State(const _KV_ADAPTER_INFO_EX* adapter);
int util_check_if_all_ports_are_up();
int util_EthtoolSetWOL(const char* ifName, uint32_t enable);

/* ---- CRC-32, memory, files ------------------------------------------------ */

/* CRC-32 register update (reflected 0xEDB88320) without final complement:
 * start at 0xFFFFFFFF and complement the result for the standard CRC-32. */
uint32_t Q5ComputeCrc32(const uint8_t* data, uint32_t length, uint32_t start);
uint32_t SwapByteU32(uint32_t value);
void* AllocWrapper(uint32_t size);
void FreeWrapper(void* buffer);

/* Loads a whole file from fileOffset into a new zero-filled buffer of
 * max(minSize, loaded bytes) + 100 bytes; a file larger than maxSize is
 * refused. swapWords byte-swaps every 32-bit word of the loaded bytes.
 * 1 with *buffer (free with FreeWrapper) and *length the loaded bytes;
 * 0 with *buffer null. */
int UtilReadFileMemAlloc(const char* path, uint32_t fileOffset, uint32_t minSize, uint32_t maxSize,
                         uint32_t* length, uint8_t** buffer, int swapWords = 0);

/* ---- files the administrator names -------------------------------------- */

/* A file written whole or not at all. util_fileWriterOpen refuses an existing
 * name that is not a regular file or a link (directory, device node, FIFO,
 * socket) with 10, touching nothing, and otherwise creates a new file beside
 * the name (same directory, created exclusively, never through a link, mode
 * 0600 whatever the umask: a dump holds keys). Writes go to that new file; a
 * failed write is kept and reported by the commit. util_fileWriterCommit flushes and closes the new
 * file and only then renames it over the name (an existing link is replaced,
 * never followed). On every failure, and on util_fileWriterDiscard, the new
 * file is removed and whatever had the name stays as it was. Each failure
 * prints what failed on which name. */
struct UtilFileWriter {
    int fd = -1;
    bool failed = false; /* a write failed since the open */
    int error = 0;       /* errno of the first failure */
    char path[4096] = "";
    char temp[4096 + 256] = ""; /* the directory of path and a hidden name */
};
/* 0 with w open; 10 refused or not created (message printed). */
int util_fileWriterOpen(UtilFileWriter* w, const char* path);
/* The same with nothing printed: the caller words the refusal (errno says
 * why). */
int util_fileWriterOpenQuiet(UtilFileWriter* w, const char* path);
/* Writes all bytes; false (the failure kept for the commit) on a failed or
 * short write. */
bool util_fileWriterWrite(UtilFileWriter* w, const void* data, size_t length);
bool util_fileWriterPrintf(UtilFileWriter* w, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
/* 0 the name now holds the complete file; 11 a write, flush or close failed,
 * 50 the name cannot be replaced (message printed, the new file removed). */
int util_fileWriterCommit(UtilFileWriter* w);
/* Removes the unfinished new file; a writer never opened or already
 * committed is left alone. */
void util_fileWriterDiscard(UtilFileWriter* w);

/* Opens a file the program reads: never blocks (a FIFO or a device node is
 * not waited on) and admits only a regular file, a link to one included.
 * 0 with *fd open for reading (blocking again); 13 with *fd -1 when the name
 * cannot be opened or is not a regular file (errno set, nothing printed). */
int util_openInputFile(const char* path, int* fd);

/* Writes the length (32-bit little-endian) and the data to a new file
 * through the writer above. 0 written; 1 the file cannot be created or written
 * (after a message). */
int util_writeBin(const char* path, const void* data, uint32_t length);
int DumpNvramToFile(const char* path);
/* Ends a chunk's progress text: a line end in command-line mode, else the
 * 23 backspaces that step back over "Write offset 0x%08lX". */
void util_endProgress();
int util_showNVRAMmode();

/* ---- text helpers --------------------------------------------------------- */

int util_print_tabular(uint32_t first, uint32_t last, const uint32_t* words);
char skipSpaces(char** cursor);
int IsValidMacAddr(const char* text);
int InputAllDigits(const char* text);
/* 1 when text is a decimal number in [low, high]; else prints why and 0. */
int IsValidRange(const char* text, int low, int high);
uint8_t util_2s_complement(const uint8_t* bytes, uint32_t length, uint8_t negate);
int util_hotPlugValid(uint32_t w0, uint32_t w1, uint32_t w2, uint32_t w3);
void test_showDot();
/* Traces a segmented image header (76 bytes: magic, version major and
 * minor, start address, five segment descriptors) on the debug channel. */
void pr_img_hdr(const void* header);

/* ---- management firmware present in NVRAM, boot-agent versions ------------ */

/* 1 when the current controller's NVRAM holds management-port firmware
 * (its type-4 entry is a "UCFG" record), IPMI firmware, ASF firmware.
 * *status (when given): 0 when the answer was read, 4 when the NVRAM could
 * not be read; only a read answer tells whether the firmware is absent. */
int util_hasSMQ(int* status = nullptr);
int util_hasIPMI(int* status = nullptr);
int util_hasASF(int* status = nullptr);
/* Code revisions of the x86 and EFI images of the installed boot agent
 * (directory type 0); an out value is written only when found. 0, 4 NVRAM
 * head or read failure, 9 no boot agent, 12 interrupted. */
int GetPXEVer(uint32_t* x86Version, uint32_t* efiVersion);

#endif /* QZ7_UTILITY_H */
