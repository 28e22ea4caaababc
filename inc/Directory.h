/*
 * Directory.h - the NVRAM directory of the current controller: lookup and
 * read, write with first-fit placement and compaction, erase and the
 * extended directory, the segmented image writer, the directory checksum
 * byte and manufacturing CRC, the fixed security co-processor areas, free
 * space, and the display names of the entry types.
 *
 * Entry indexes: 0-7 primary slots, 0x80 + j extended slot j. Every change
 * goes in one order: image data, then the directory entry, then the
 * checksums. Every writer tests the quit flag before its first write.
 */
#ifndef QZ7_DIRECTORY_H
#define QZ7_DIRECTORY_H

#include <stdint.h>

#include "NvramLayout.h"
#include "tlvn_kvapi.h"

/* Result codes of the directory beside the shared ones. */
enum : int {
    RC_NO_DIR_SLOT = 25,     /* no free directory slot */
    RC_DIR_ENTRY_FOUND = 32, /* the type has an entry and replace was not asked */
    RC_EXTDIR_CREATE = 111,  /* no primary slot for the extended directory */
};

/* Working directory: slots 0-7 primary, 8 + j extended entry j, NVRAM byte
 * order. */
#define DIR_WORK_SLOTS 24
#define DIR_WORK_EXT_FIRST 8
typedef _KV_FW_MEDIA_CODE_OFFSET_REGION DirWorkDir[DIR_WORK_SLOTS];

/* ---- lookup and read ---------------------------------------------------- */

/* 1 when the current controller's boot code supports the directory. */
int FwQz7DirValidBootCode();
/* Boot code start (logical) and byte length, second boot block included. */
int FwQz7DirNVRAMGetBootStartandLen(uint32_t* start, uint32_t* length, int* hasSecond);
/* 0 found, 30 absent, 4 read failure. */
int FwQz7DirFind(uint8_t type, int* index);
/* As FwQz7DirFind, with the entry in host order; also 34. */
int FwQz7DirFindEx(int type, _KV_FW_MEDIA_CODE_OFFSET_REGION* entry, int* index);
/* Bytes of the present entry of the type in *bytes (0 unless found), with
 * the lookup's result: 0, 30 absent, 4 read failure. */
int FwQz7DirEntryLength(uint8_t type, uint32_t* bytes);
/* Reads the whole image of the type into buffer; an image longer than
 * bufferSize gives 29 and reads nothing. */
int FwQz7DirRead(uint8_t type, void* buffer, uint32_t bufferSize, uint32_t* length);
/* The raw entry (NVRAM byte order) of the type, in a static record
 * overwritten by every call; null when absent or unreadable. */
_KV_FW_MEDIA_CODE_OFFSET_REGION* DirInfo(uint8_t type);
/* Lookup in an NVRAM image in memory of imageLength bytes; entry in host
 * order. 0 or 30; nothing outside the image is read. */
int util_findDirEntryInfoInImage(const uint8_t* image, uint32_t imageLength, int type,
                                 _KV_FW_MEDIA_CODE_OFFSET_REGION* entry, int* index);
/* NVRAM head: 652 bytes on chips with the second manufacturing block, else
 * 512. 0 or 4. */
int eecfg_read(_KV_ADAPTER_INFO_EX* adapter, uint8_t* buffer);
/* First word of a management-processor or ASF firmware file: 0 or 60. */
int util_checkFileType(const uint8_t* data, uint32_t length);

/* ---- write and placement ------------------------------------------------ */

int FwQz7DirWrite(uint8_t type, const void* data, uint32_t length, uint32_t load, int cpu,
                  int setCpu, int updateChecksum);
int FwQz7DirFindEntry(_KV_FW_MEDIA_CODE_OFFSET_REGION* dir, uint8_t type, int* index, int replace);
/* The working directory (DIR_WORK_SLOTS entries) with the type's old entry
 * forgotten, and the offset where a new entry of length bytes goes: the
 * placement of FwQz7DirWrite, known before anything is written or erased.
 * 0, 27 no room, or a read failure. */
int FwQz7DirPlaceEntry(_KV_FW_MEDIA_CODE_OFFSET_REGION* dir, uint8_t type, uint32_t length,
                       int* index, uint32_t* offset);
int FwQz7DirFindNvramSpace(_KV_FW_MEDIA_CODE_OFFSET_REGION* dir, uint32_t* offset, uint32_t length,
                           int countBoot);
void FwQz7DirGetCodeStartandLen(int region, const _KV_FW_MEDIA_CODE_OFFSET_REGION* dir,
                                uint32_t bootStart, uint32_t bootLength, uint32_t* start,
                                uint32_t* length, uint8_t* type);
int FwQz7DirRemoveAllProgramGap(_KV_FW_MEDIA_CODE_OFFSET_REGION* dir, uint32_t* bootStart,
                                uint32_t bootLength, uint32_t* offset, uint32_t length,
                                int extPresent);
int FwQz7DirFindBootCodeSpace(_KV_FW_MEDIA_CODE_OFFSET_REGION* dir, uint32_t* base,
                              uint32_t newLength, int extPresent);
/* Image base of the current chip: 0x28C with the second manufacturing
 * block, else 0x200. */
uint32_t FwQz7DirImageBase();

/* ---- erase and extended directory -------------------------------------- */

int FwQz7DirErase(uint8_t type, int unused);
int FwQz7DirEraseExtIndex(uint8_t index);
int FwQz7DirCreateExtDir(int* index, _KV_FW_MEDIA_CODE_OFFSET_REGION* dir);
int FwQz7DirExtUpdateChecksum();

/* ---- segmented firmware images ----------------------------------------- */

int FwQz7DirWriteFile(uint8_t type, const char* fileName, int cpu, int setCpu, int updateChecksum);
int FwQz7DirWriteBuffer(uint8_t type, const uint8_t* data, uint32_t dataLength, int cpu, int setCpu,
                        int updateChecksum);
/* The version text of a segmented image file of length bytes, found from
 * its text segment: *n bytes (up to a NUL or the file's end) at the result,
 * or null when the header is short or the text lies outside the file. */
const char* FwImgVersionText(const uint8_t* data, uint32_t length, uint32_t* n);
/* The checks FwQz7DirWriteBuffer makes of a segmented image file of length
 * bytes before it writes (the header, every segment inside the file): 0,
 * or 26 after the message. For the callers that erase before they write. */
int FwImgCheckFile(const uint8_t* data, uint32_t length);
int prgSegment(const char* name, uint32_t* curLength, uint32_t startAddr, uint32_t nvramOffset,
               const uint8_t* data, const DIR_ENTRY* seg, uint8_t* dest);

/* ---- checksums ---------------------------------------------------------- */

int FwQz7DirUpdateChecksum();
int FwQz7DirVerifyChecksum(const char* name, uint32_t start, uint32_t length, int repair);
int FwQz7DirVerifyImageChecksum(const char* name, uint32_t start, uint32_t length,
                                const uint8_t* image, int skip);

/* ---- security co-processor areas ---------------------------------------- */

int FwQz7MarrowDirWrite(uint8_t type, const void* data, uint32_t length, uint32_t load, int cpu,
                        int setCpu);

/* ---- free space (module/EepromFreeSpace.cpp) ---------------------------- */

int eprom_free_space(int typeA, int typeB, int typeC);
int getBlock(const _KV_FW_MEDIA_CODE_OFFSET_REGION* dir, uint32_t position, uint32_t* next,
             uint32_t bootStart, uint32_t bootLength, bool extPresent);

/* ---- display names ------------------------------------------------------ */

const char* UtilCodeImageStr(uint8_t type);
const char* util_code_image_str(uint8_t type);

#endif /* QZ7_DIRECTORY_H */
