/*
 * Directory.cpp - the NVRAM directory of the current controller.
 *
 * Every change to NVRAM goes in one order: image data, then the directory
 * entry, then the checksums (directory checksum byte and manufacturing CRC
 * for the primary directory, the block CRC for the extended directory), so
 * that an interrupted change never leaves an entry pointing at data that
 * was not written.
 *
 * This file also holds the display names of the entry types, which every
 * message about an entry uses.
 */
#include "Directory.h"

#include <stdlib.h>
#include <string.h>

#include "Qz7Module.h"
#include "ResultCodes.h"

/* ---- type table and display names -------------------------------------- */

const CodeImageKey g_codeImageKeys[] = {
    {0x00, "OBR"},          {0x01, "ASFINIT"},   {0x02, "ASFCPUA"},     {0x03, "ASFCPUB"},
    {0x04, "ASFCFG"},       {0x05, "ISCSICFG"},  {0x06, "ISCSIPRG"},    {0x09, "ISCSIBOOT"},
    {0x0B, "ISCSICFG1"},    {0x0C, "APECFG"},    {0x0D, "APECODE"},     {0x0E, "APEUPDATE"},
    {0x10, "EXTDIR"},       {0x11, "APEDATA"},   {0x12, "APEWEBDATA"},  {0x13, "APEWORKAROUND"},
    {0x14, "EXTVPD"},       {0x18, "APECODENA"}, {0x80, "APEAUDITLOG"}, {0x81, "APEEVENTLOG"},
    {0x82, "ISCSICFG2"},    {0x83, "ISCSICFG3"}, {0x88, "PCU"},         {0x89, "NVRAMFRU"},
    {0x8A, "SEC"},          {0x8B, "SEB"},       {0x8C, "MAILBOX"},     {0x8D, "UPDATEAREA"},
    {0x8E, "ANTIROLLBACK"}, {0, nullptr},
};

static const char* const imageStr[26] = {
    "PXE",
    "Advanced Fw Init",
    "Advanced Fw CPUA",
    "Advanced Fw CPUB",
    "Advanced Fw CFG",
    "iSCSI CFG",
    "iSCSI CFG Prog",
    "UserBlock",
    "TPM",
    "iSCSI Boot",
    "ASF Mailbox",
    "iSCSI CFG 1",
    "APE Config",
    "APE Firmware[*]",
    "APE FwUpdate",
    "EXT CFG",
    "EXT DIR",
    "APE OM Data",
    "APE Web Data",
    "APE Patch Seq0",
    "Extended VPD",
    "APE Patch Seq1",
    "APE Patch Seq2",
    "APE Patch Seq3",
    "APE Firmware[ ]",
    "Unknown entry",
};

static const char* const imageExtStr[16] = {
    "APE Audit Log",
    "APE Event Log",
    "iSCSI CFG 2",
    "iSCSI CFG 3",
    "APE WORKAROUND4",
    "APE WORKAROUND5",
    "APE WORKAROUND6",
    "APE WORKAROUND7",
    "PCU",
    "NVRAM FRU",
    "SEC",
    "SEB",
    "Mail Box",
    "Update Area",
    "Anti-Rollback",
    "Unknown entry",
};

/* The names of the management-processor messages, where they differ. */
static const char* const imageStrApe[26] = {
    "PXE",
    "Advanced Fw Init",
    "Advanced Fw CPUA",
    "Advanced Fw CPUB",
    "Advanced Fw CFG",
    "iSCSI CFG",
    "iSCSI CFG Prog",
    "UserBlock",
    "TPM",
    "iSCSI Boot",
    "ASF Mailbox",
    "iSCSI CFG 1",
    "APE Config",
    "APE Firmware",
    "APE FwUpdate",
    "EXT CFG",
    "EXT DIR",
    "APE OM Data",
    "APE Web Data",
    "APE Workaround",
    "Extended VPD",
    "APE Patch Seq1",
    "APE Patch Seq2",
    "APE Patch Seq3",
    "APE Firmware[ ]",
    "Unknown entry",
};

static const char* const imageExtStrApe[16] = {
    "APE Audit Log",
    "APE Event Log",
    "iSCSI CFG 2",
    "iSCSI CFG 3",
    "APE Patch Seq4",
    "APE Patch Seq5",
    "APE Patch Seq6",
    "APE Patch Seq7",
    "PCU",
    "NVRAM FRU",
    "SEC",
    "SEB",
    "Mailbox",
    "Update Area",
    "Anti-Rollback",
    "Unknown entry",
};

static const char* CodeImageName(uint8_t type, const char* const* low, const char* const* ext) {
    if (type < CODE_IMAGE_EXT_FIRST)
        return low[type > 0x19 ? 0x19 : type];
    return ext[(type > 0x8F ? 0x8F : type) - CODE_IMAGE_EXT_FIRST];
}

const char* UtilCodeImageStr(uint8_t type) {
    return CodeImageName(type, imageStr, imageExtStr);
}

const char* util_code_image_str(uint8_t type) {
    return CodeImageName(type, imageStrApe, imageExtStrApe);
}

/* ---- lookup in an image in memory --------------------------------------- */

static bool SpanInside(uint64_t start, uint64_t length, uint64_t size) {
    return start <= size && length <= size - start;
}

int util_findDirEntryInfoInImage(const uint8_t* image, uint32_t imageLength, int type,
                                 _KV_FW_MEDIA_CODE_OFFSET_REGION* entry, int* index) {
    if (image == nullptr || entry == nullptr || index == nullptr ||
        !SpanInside(NVRAM_DIR_OFFSET, NVRAM_DIR_SIZE, imageLength))
        return RC_DIR_NOT_FOUND;
    const _KV_FW_MEDIA_CODE_OFFSET_REGION* dir =
        reinterpret_cast<const _KV_FW_MEDIA_CODE_OFFSET_REGION*>(image + NVRAM_DIR_OFFSET);
    uint32_t extOffset = 0, extWords = 0;
    bool haveExt = false;
    for (int i = 0; i < (int)NVRAM_DIR_ENTRIES; i++) {
        *entry = DirEntryToHost(dir[i]);
        uint32_t t = DirEntryType(entry->typeLength);
        if (type < CODE_IMAGE_EXT_FIRST) {
            if (DirEntryPresent(entry->typeLength) && (int)t == type) {
                *index = i;
                return RC_SUCCESS;
            }
        } else if (t == CODE_IMAGE_EXT_DIR) {
            extOffset = entry->offset;
            extWords = DirEntryWords(entry->typeLength);
            haveExt = true;
            break;
        }
    }
    if (!haveExt || extWords == 0)
        return RC_DIR_NOT_FOUND;
    /* the block without its CRC word, read only inside the image */
    uint64_t blockBytes = (uint64_t)extWords * 4 - 4;
    if (!SpanInside(extOffset, blockBytes, imageLength))
        return RC_DIR_NOT_FOUND;
    const _KV_FW_MEDIA_CODE_OFFSET_REGION* ext =
        reinterpret_cast<const _KV_FW_MEDIA_CODE_OFFSET_REGION*>(image + extOffset);
    uint32_t count = (uint32_t)(blockBytes / NVRAM_DIR_ENTRY_SIZE);
    for (uint32_t j = 0; j < count; j++) {
        _KV_FW_MEDIA_CODE_OFFSET_REGION e = DirEntryToHost(ext[j]);
        if (DirEntryPresent(e.typeLength) && (int)DirEntryType(e.typeLength) == type) {
            *entry = e;
            *index = DIR_EXT_INDEX_BASE + (int)j;
            return RC_SUCCESS;
        }
    }
    return RC_DIR_NOT_FOUND;
}
