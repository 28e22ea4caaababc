/*
 * asf.cpp - the ASF (and IPMI pass-through) firmware in NVRAM: directory
 * types 1 (INIT), 2 (CPU A) and 3 (CPU B) beside the configuration table,
 * type 4.
 */
#include <stdio.h>
#include <string.h>

#include "ChipPredicates.h"
#include "DirView.h"
#include "Directory.h"
#include "Flash.h"
#include "Qz7Module.h"

namespace {

/* "%d.%02d" from one character before the first "."; a text without a
 * usable "." gives 0.00. */
void ParseAsfVersion(const char* text, uint32_t* major, uint32_t* minor) {
    const char* dot = strchr(text, '.');
    int ma = 0, mi = 0;
    if (dot != nullptr && dot != text && sscanf(dot - 1, "%d.%02d", &ma, &mi) == 2) {
        *major = (uint32_t)ma;
        *minor = (uint32_t)mi;
        return;
    }
    *major = 0;
    *minor = 0;
}

} // namespace

int asf_GetNvramVersion(uint32_t* major, uint32_t* minor, uint32_t* ipmi, uint32_t* missing) {
    *missing = 1;
    static const struct {
        uint8_t type;
        const char* failure;
    } parts[] = {{CODE_IMAGE_ASF_INIT, "Find ASF_INIT failed!\r\n"},
                 {CODE_IMAGE_ASF_CPUA, "Find ASF_CPUA failed!\r\n"},
                 {CODE_IMAGE_ASF_CPUB, "Find ASF_CPUB failed!\r\n"},
                 {CODE_IMAGE_ASF_CFG, "Find ASF_CFG failed!\r\n"}};
    int initIndex = 0;
    for (const auto& p : parts) {
        int index = 0;
        int rc = FwQz7DirFind(p.type, &index);
        if (rc == RC_DIR_NOT_FOUND)
            return 0;
        if (rc != RC_SUCCESS) {
            util_print("%s", p.failure);
            return -1;
        }
        if (p.type == CODE_IMAGE_ASF_INIT)
            initIndex = index;
    }
    _KV_FW_MEDIA_CODE_OFFSET_REGION dir[NVRAM_DIR_ENTRIES];
    uint8_t w[12];
    if (initIndex < 0 || initIndex >= (int)NVRAM_DIR_ENTRIES ||
        util_nvmRead(NVRAM_DIR_OFFSET, reinterpret_cast<uint32_t*>(dir), NVRAM_DIR_SIZE / 4) !=
            KV_OK) {
        util_print("Failed to read NVRAM!\r\n");
        return -1;
    }
    _KV_FW_MEDIA_CODE_OFFSET_REGION init = DirEntryToHost(dir[initIndex]);
    if (util_nvmRead(init.offset, reinterpret_cast<uint32_t*>(w), 3) != KV_OK) {
        util_print("Failed to read NVRAM!\r\n");
        return -1;
    }
    uint32_t w0 = NvramGetBe32(w), w1 = NvramGetBe32(w + 4), w2 = NvramGetBe32(w + 8);
    uint32_t textWords[5] = {};
    char* text = reinterpret_cast<char*>(textWords);
    uint32_t at = 0;
    bool located = true;
    if (util_isFendry())
        at = init.offset + (w2 - init.loadAddr);
    else if ((w0 >> 26) == 3 && w1 == 0)
        at = init.offset + (w2 & 0xFFFF);
    else
        located = false;
    if (located) {
        /* a text outside the entry is no version text */
        uint64_t end = (uint64_t)init.offset + DirEntryBytes(init.typeLength);
        if (at < init.offset || (uint64_t)at + 16 > end ||
            ReadFirmwareUnAligned(textWords, at, 4) != RC_SUCCESS) {
            if (at >= init.offset && (uint64_t)at + 16 <= end) {
                util_print("Failed to read NVRAM!\r\n");
                return -1;
            }
            text[0] = 0;
        }
    } else {
        memcpy(text, w, 12);
    }
    text[16] = 0;
    ParseAsfVersion(text, major, minor);
    *ipmi = strncmp(text, "ASFIPMI", 7) == 0 || strncmp(text, "IPMILITE", 8) == 0 ? 1 : 0;
    *missing = 0;
    return 0;
}
