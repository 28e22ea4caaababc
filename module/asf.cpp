/*
 * asf.cpp - ASF and IPMI firmware of the older controllers: the capability
 * test and the reader of the installed version.
 */
#include "asf.h"

#include <stdio.h>
#include <string.h>

#include "ChipPredicates.h"
#include "Directory.h"
#include "Flash.h"
#include "NvramLayout.h"
#include "Qz7Module.h"
#include "selfboot.h"

int asf_supported() {
    _NIC_INFO* nic = util_curNic();
    if (nic == nullptr || !util_isBresk_or_later() || util_isGalwyn() || util_isFarrenM() ||
        util_isKirrow())
        return 0;
    return !sb_nvramIsSelfboot() && nic->useNVRAM == 1;
}

/* "name major.minor": the single digit before the first point and the two
 * digits behind it. */
static void ParseAsfVersion(const char* text, int* major, int* minor) {
    const char* dot = strchr(text, '.');
    if (dot == nullptr || dot == text)
        return;
    int a = 0;
    int b = 0;
    if (sscanf(dot - 1, "%d.%02d", &a, &b) == 2) {
        *major = a;
        *minor = b;
    }
}

int asf_GetNvramVersion(int* major, int* minor, int* ipmi, int* missing) {
    static const struct {
        uint8_t type;
        const char* text;
    } parts[] = {{CODE_IMAGE_ASF_INIT, "Find ASF_INIT failed!\r\n"},
                 {CODE_IMAGE_ASF_CPUA, "Find ASF_CPUA failed!\r\n"},
                 {CODE_IMAGE_ASF_CPUB, "Find ASF_CPUB failed!\r\n"},
                 {CODE_IMAGE_ASF_CFG, "Find ASF_CFG failed!\r\n"}};
    *missing = 1;
    int initIndex = 0;
    for (const auto& p : parts) {
        int index = 0;
        int rc = FwQz7DirFind(p.type, &index);
        if (rc == RC_DIR_NOT_FOUND)
            return 0;
        if (rc != RC_SUCCESS) {
            util_print("%s", p.text);
            return -1;
        }
        if (p.type == CODE_IMAGE_ASF_INIT)
            initIndex = index;
    }
    uint32_t dir[NVRAM_DIR_SIZE / 4];
    if (initIndex < 0 || initIndex >= static_cast<int>(NVRAM_DIR_ENTRIES) ||
        util_nvmRead(NVRAM_DIR_OFFSET, dir, NVRAM_DIR_SIZE / 4) != KV_OK) {
        util_print("Failed to read NVRAM!\r\n");
        return -1;
    }
    const uint8_t* e = reinterpret_cast<const uint8_t*>(dir) + initIndex * NVRAM_DIR_ENTRY_SIZE;
    uint32_t load = NvramGetBe32(e);
    uint32_t offset = NvramGetBe32(e + 8);
    uint32_t head[3];
    if (util_nvmRead(offset, head, 3) != KV_OK) {
        util_print("Failed to read NVRAM!\r\n");
        return -1;
    }
    const uint8_t* h = reinterpret_cast<const uint8_t*>(head);
    uint32_t w0 = NvramGetBe32(h), w1 = NvramGetBe32(h + 4), w2 = NvramGetBe32(h + 8);
    char text[17];
    memset(text, 0, sizeof(text));
    uint32_t at = 0;
    bool fromNvram = true;
    if (util_isFendry())
        at = offset + (w2 - load);
    else if ((w0 >> 26) == 3 && w1 == 0)
        at = offset + (w2 & 0xFFFF);
    else
        fromNvram = false;
    if (fromNvram) {
        uint32_t words[4];
        if (ReadFirmwareUnAligned(words, at, 4) != RC_SUCCESS) {
            util_print("Failed to read NVRAM!\r\n");
            return -1;
        }
        memcpy(text, words, 16);
    } else {
        memcpy(text, head, 12);
    }
    ParseAsfVersion(text, major, minor);
    *ipmi = strncmp(text, "ASFIPMI", 7) == 0 || strncmp(text, "IPMILITE", 8) == 0;
    *missing = 0;
    return 0;
}
