/*
 * EepromFreeSpace.cpp - the free space a programmer may use: the gaps between the images and
 * the images it replaces; leans on Directory and the NVRAM reads of Utility.
 */
#include <string.h>

#include "Directory.h"
#include "Qz7Module.h"

/* ===========================================================================
 * Free space
 *
 * How many bytes a programmer may use: the gaps between the boot code and
 * the images up to the end of NVRAM, plus the images of the types that the
 * new ones replace. The regions are the placement's: the boot code with its
 * second block, the primary entries and the extended entries.
 * ======================================================================== */

int getBlock(const _KV_FW_MEDIA_CODE_OFFSET_REGION* dir, uint32_t position, uint32_t* next,
             uint32_t bootStart, uint32_t bootLength, bool extPresent) {
    _NIC_INFO* nic = util_curNic();
    uint64_t nextAt = nic != nullptr ? nic->nvramSize : 0;
    int size = extPresent ? DIR_WORK_SLOTS : (int)NVRAM_DIR_ENTRIES;
    for (int r = -1; r < size; r++) {
        uint32_t s = bootStart, l = bootLength;
        uint8_t t = 0;
        if (r >= 0)
            FwQz7DirGetCodeStartandLen(r, dir, bootStart, bootLength, &s, &l, &t);
        if (l == 0)
            continue;
        if (s == position) {
            *next = (uint32_t)((uint64_t)position + l > UINT32_MAX ? UINT32_MAX : position + l);
            return r < 0 ? -2 : t;
        }
        if (s > position && s < nextAt)
            nextAt = s;
    }
    *next = (uint32_t)nextAt;
    return -1;
}

int eprom_free_space(int typeA, int typeB, int typeC) {
    DirWorkDir dir;
    memset(dir, 0, sizeof(dir));
    if (util_nvmRead(NVRAM_DIR_OFFSET, reinterpret_cast<uint32_t*>(dir), NVRAM_DIR_SIZE / 4) !=
        KV_OK) {
        util_print("Failed to read NVRAM!\r\n");
        return -1;
    }
    uint32_t bootStart = 0, bootLength = 0;
    int second = 0;
    if (FwQz7DirNVRAMGetBootStartandLen(&bootStart, &bootLength, &second) != RC_SUCCESS)
        return -1;
    bool ext = false;
    for (int i = 0; i < (int)NVRAM_DIR_ENTRIES; i++) {
        uint32_t word1 = NvramGetBe32(&dir[i].typeLength);
        if (!DirEntryPresent(word1) || DirEntryType(word1) != CODE_IMAGE_EXT_DIR)
            continue;
        ext = true;
        if (util_nvmRead(NvramGetBe32(&dir[i].offset),
                         reinterpret_cast<uint32_t*>(&dir[DIR_WORK_EXT_FIRST]),
                         EXTDIR_ENTRY_BYTES / 4) != KV_OK) {
            util_print("Failed to read NVRAM!\r\n");
            return -1;
        }
    }
    _NIC_INFO* nic = util_curNic();
    uint32_t size = nic != nullptr ? nic->nvramSize : 0;
    uint64_t freeBytes = 0;
    for (uint32_t pos = FwQz7DirImageBase(); pos < size;) {
        uint32_t next = size;
        int kind = getBlock(dir, pos, &next, bootStart, bootLength, ext);
        /* a region that runs past the end counts only up to the end */
        uint32_t end = next < size ? next : size;
        if (kind == -1 || kind == typeA || kind == typeB || kind == typeC)
            freeBytes += end - pos;
        pos = end;
    }
    return (int)(freeBytes > INT32_MAX ? INT32_MAX : freeBytes);
}
