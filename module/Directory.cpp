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

#include "ChipPredicates.h"
#include "Flash.h"
#include "Qz7Module.h"
#include "ResultCodes.h"
#include "Utility.h"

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

// The position in this table is the type number itself, so the order is fixed: 0x00 is "PXE", 0x10
// is "EXT DIR" and 0x18 is "APE Firmware[ ]". The last slot, 0x19, is the catch-all that
// CodeImageName uses for larger primary types.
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

// Indexed by type minus CODE_IMAGE_EXT_FIRST, so the 16 slots stand for the types from that
// constant up to 0x8F, and the last slot is again the catch-all. A new extended name has to go in
// at the position of its type.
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

// Clamps the type before indexing, so that an undefined type found in a damaged directory still
// prints. For example 0x42 is cut to 0x19 and 0x95 to 0x8F, and both give "Unknown entry". The two
// tables passed in must keep their sizes of 26 and 16 for these limits to hold.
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
    // The subtraction is done after start is known not to exceed size, so it cannot go below zero,
    // and no sum is formed that could wrap. With size 0x100, start 0xF0 and length 0x10 fit
    // exactly, while length 0x11 fails.
    return start <= size && length <= size - start;
}

// Searches a whole NVRAM image held in memory. Types below CODE_IMAGE_EXT_FIRST are looked for in
// the primary directory; higher types need the extended block, which the same loop locates first.
// The entry is returned in host order. It also serves as scratch during the scan, so its content
// has meaning only with RC_SUCCESS.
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
    // A primary type that was not found ends here too, because haveExt is set only on the way to
    // an extended type. The zero test also protects the subtraction below, which would wrap for a
    // block of no words.
    if (!haveExt || extWords == 0)
        return RC_DIR_NOT_FOUND;
    /* the block without its CRC word, read only inside the image */
    uint64_t blockBytes = (uint64_t)extWords * 4 - 4;
    if (!SpanInside(extOffset, blockBytes, imageLength))
        return RC_DIR_NOT_FOUND;
    const _KV_FW_MEDIA_CODE_OFFSET_REGION* ext =
        reinterpret_cast<const _KV_FW_MEDIA_CODE_OFFSET_REGION*>(image + extOffset);
    // A tail shorter than a whole entry is dropped by the division. A block of 31 words gives 31 *
    // 4 - 4 = 120 bytes, which is ten entries of three words each.
    uint32_t count = (uint32_t)(blockBytes / NVRAM_DIR_ENTRY_SIZE);
    for (uint32_t j = 0; j < count; j++) {
        _KV_FW_MEDIA_CODE_OFFSET_REGION e = DirEntryToHost(ext[j]);
        // Each extended entry is converted into a local first, so the caller's entry changes only
        // on a match.
        if (DirEntryPresent(e.typeLength) && (int)DirEntryType(e.typeLength) == type) {
            *entry = e;
            *index = DIR_EXT_INDEX_BASE + (int)j;
            return RC_SUCCESS;
        }
    }
    return RC_DIR_NOT_FOUND;
}

/* ---- NVRAM access helpers ------------------------------------------------ */

static uint32_t Round4(uint32_t n) {
    // Rounds up to a whole word: 5 becomes 8, and 8 stays 8.
    return (n + 3u) & ~3u;
}

// The offset counts bytes but the size counts 32-bit words. The data arrives in NVRAM byte order,
// so directory fields read this way must go through NvramGetBe32 or the Entry helpers before they
// are used as numbers.
static bool NvRead(uint32_t offset, void* dest, uint32_t words) {
    return util_nvmRead(offset, static_cast<uint32_t*>(dest), words) == KV_OK;
}

static bool NvWrite(uint32_t offset, const void* src, uint32_t words) {
    /* the library takes a writable pointer but does not change the words */
    return util_nvmWrite(offset, const_cast<uint32_t*>(static_cast<const uint32_t*>(src)), words) ==
           KV_OK;
}

// nvWord must already be in NVRAM byte order, since nothing is swapped here. The callers in this
// file pass 0 to clear an entry, which reads the same in either order.
static bool NvWriteWord(uint32_t offset, uint32_t nvWord) {
    return NvWrite(offset, &nvWord, 1);
}

static void PrintReadFailed() {
    util_print("Failed to read NVRAM!\r\n");
}

/* The allocation failures go to the console and into the host's last
 * result, as the host's LogPrnt does. */
static void LogAllocFailure(const char* text) {
    if (gpNvm != nullptr && gpNvm->m_global_vars.pReturnCode != nullptr)
        *gpNvm->m_global_vars.pReturnCode = RC_NO_MEMORY;
    util_print("%s", text);
}

// These four helpers take an entry as it lies in NVRAM, with big-endian fields. Entries that went
// through DirEntryToHost are already swapped and must be given to DirEntryType, DirEntryWords and
// the like directly; mixing the two forms swaps a field twice or not at all.
static uint32_t EntryWord1(const _KV_FW_MEDIA_CODE_OFFSET_REGION& e) {
    return NvramGetBe32(&e.typeLength);
}
static uint32_t EntryOffset(const _KV_FW_MEDIA_CODE_OFFSET_REGION& e) {
    return NvramGetBe32(&e.offset);
}
static bool EntryPresent(const _KV_FW_MEDIA_CODE_OFFSET_REGION& e) {
    return DirEntryPresent(EntryWord1(e));
}
static uint32_t EntryTypeOf(const _KV_FW_MEDIA_CODE_OFFSET_REGION& e) {
    return DirEntryType(EntryWord1(e));
}

// Fills the NVRAM_DIR_ENTRIES primary slots, still in NVRAM byte order. A larger working directory
// may be passed, and its part for extended entries is then left as it was.
static bool ReadPrimaryDir(_KV_FW_MEDIA_CODE_OFFSET_REGION* dir) {
    return NvRead(NVRAM_DIR_OFFSET, dir, NVRAM_DIR_SIZE / 4);
}

// Reads the fixed number of EXTDIR_ENTRIES slots and leaves out the CRC word that follows them in
// the block.
static bool ReadExtEntries(uint32_t blockOffset, _KV_FW_MEDIA_CODE_OFFSET_REGION* ext) {
    return NvRead(blockOffset, ext, EXTDIR_ENTRY_BYTES / 4);
}

/* First present primary entry of type 0x10 in dir[0..7]; -1 when none. */
static int FirstExtDirSlot(const _KV_FW_MEDIA_CODE_OFFSET_REGION* dir) {
    for (int i = 0; i < (int)NVRAM_DIR_ENTRIES; i++)
        if (EntryPresent(dir[i]) && EntryTypeOf(dir[i]) == CODE_IMAGE_EXT_DIR)
            return i;
    return -1;
}

// The lowest offset at which images are placed. The search for space, the gap removal and the boot
// code packing all start from this value, so they have to agree on it.
uint32_t FwQz7DirImageBase() {
    return util_device_support_manufactureII_region() ? NVRAM_IMAGE_BASE_MANUF2 : NVRAM_IMAGE_BASE;
}

/* NVRAM size of the current controller, learnt once when still unknown. */
static uint32_t CurNvramSize() {
    _NIC_INFO* nic = util_curNic();
    if (nic == nullptr)
        return 0;
    // The size may still be 0 after this attempt, and callers must expect that. CheckMovableInside
    // and FwQz7MarrowDirWrite then skip their range tests, while the placement code takes 0 as its
    // limit and, without a TPM area, ends in RC_NO_SPACE.
    if (nic->nvramSize == 0)
        HasEEPROMInfo();
    return nic->nvramSize;
}

/* ---- lookup and read ----------------------------------------------------- */

int FwQz7DirValidBootCode() {
    // Works on the NVRAM head cached in the controller record and reads nothing from the device
    // itself. Returns 1 or 0, not one of the RC codes.
    _NIC_INFO* nic = util_curNic();
    if (nic == nullptr || NvramGetBe32(&nic->eepromInfo.header.magic) != NVRAM_BOOTSTRAP_MAGIC) {
        util_print("Invalid NVRAM content\r\n");
        return 0;
    }
    if (util_isFendry() || (nic->bootCodeFlags & 1u) != 0)
        return 1;
    uint32_t major = nic->eepromInfo.manufact.bootMajor;
    uint32_t minor = nic->eepromInfo.manufact.bootMinor;
    // Accepts version 2.6 and later: 2.5 gives 0, while 2.6 and 3.0 give 1. The minor number
    // counts only when the major number is 2.
    return (major >= 3 || (major == 2 && minor >= 6)) ? 1 : 0;
}

// Derives the extent of the boot code from the bootstrap header, and extends it over a second
// image when one follows directly. The three results are written together at the end, so they stay
// untouched on any failure.
int FwQz7DirNVRAMGetBootStartandLen(uint32_t* start, uint32_t* length, int* hasSecond) {
    _KV_FW_BOOTSTRAP_HDR hdr;
    if (!NvRead(NVRAM_HDR_OFFSET, &hdr, NVRAM_HDR_SIZE / 4))
        return RC_NVRAM_READ;
    uint32_t s = NvramGetBe32(&hdr.bootOffset);
    int at264 = 0;
    if (!IsATBufferedFlash(&at264))
        return RC_REG_READ;
    // On this flash type the header holds a physical address, while the rest of this code
    // calculates with logical ones. PatchRegionReference does the reverse conversion when it
    // writes the header back.
    if (at264)
        s = (uint32_t)FlashPhysicalToLogicalAddress(s);
    // The header counts words. A count of 0x400 gives 0x1000 bytes, so with a start of 0x200 the
    // probe for a second header reads at 0x1200.
    uint64_t len = (uint64_t)NvramGetBe32(&hdr.bootWords) * 4;
    uint32_t second[2];
    // The size test comes first, so a length beyond 32 bits never reaches the cast and the read.
    // The same test is repeated below to choose between the corruption code and the read failure
    // code.
    if (len > UINT32_MAX || !NvRead(s + (uint32_t)len, second, 2))
        return len > UINT32_MAX ? RC_NVRAM_CORRUPTED : RC_NVRAM_READ;
    int has = 0;
    if (NvramGetBe32(&second[0]) == NVRAM_BOOTSTRAP_MAGIC) {
        // The second header gives its length in bytes, unlike the first. The header itself is
        // added as well, because it takes up space between the two images.
        len += (uint64_t)NvramGetBe32(&second[1]) + NVRAM_BOOT2_HDR_SIZE;
        has = 1;
    }
    /* a length that does not fit the address space is no boot code */
    if (len > UINT32_MAX || s + len > UINT32_MAX)
        return RC_NVRAM_CORRUPTED;
    *start = s;
    *length = (uint32_t)len;
    *hasSecond = has;
    return RC_SUCCESS;
}

// Returns the slot number alone: primary slots count from 0 and extended slots from
// DIR_EXT_INDEX_BASE, which is how EraseType and DirInfo tell them apart. The index is written
// only on success.
int FwQz7DirFind(uint8_t type, int* index) {
    _KV_FW_MEDIA_CODE_OFFSET_REGION dir[NVRAM_DIR_ENTRIES];
    if (!ReadPrimaryDir(dir)) {
        PrintReadFailed();
        return RC_NVRAM_READ;
    }
    if (type < CODE_IMAGE_EXT_FIRST) {
        for (int i = 0; i < (int)NVRAM_DIR_ENTRIES; i++) {
            if (EntryPresent(dir[i]) && EntryTypeOf(dir[i]) == type) {
                *index = i;
                return RC_SUCCESS;
            }
        }
        return RC_DIR_NOT_FOUND;
    }
    // Goes through each present extended directory entry and, in every block, a fixed
    // EXTDIR_ENTRIES slots. FwQz7DirFindEx works differently: it takes one block and sizes it by
    // the length in its entry.
    for (int i = 0; i < (int)NVRAM_DIR_ENTRIES; i++) {
        if (!EntryPresent(dir[i]) || EntryTypeOf(dir[i]) != CODE_IMAGE_EXT_DIR)
            continue;
        _KV_FW_MEDIA_CODE_OFFSET_REGION ext[EXTDIR_ENTRIES];
        if (!ReadExtEntries(EntryOffset(dir[i]), ext))
            return RC_NVRAM_READ;
        for (int j = 0; j < (int)EXTDIR_ENTRIES; j++) {
            if (EntryPresent(ext[j]) && EntryTypeOf(ext[j]) == type) {
                *index = DIR_EXT_INDEX_BASE + j;
                return RC_SUCCESS;
            }
        }
    }
    return RC_DIR_NOT_FOUND;
}

// Besides the slot number this returns the entry in host byte order, ready for DirEntryBytes and
// for its offset to be used directly. The entry is overwritten while the primary directory is
// scanned, so the caller may use it only after RC_SUCCESS; the index is set only then.
int FwQz7DirFindEx(int type, _KV_FW_MEDIA_CODE_OFFSET_REGION* entry, int* index) {
    _KV_FW_MEDIA_CODE_OFFSET_REGION dir[NVRAM_DIR_ENTRIES];
    if (!ReadPrimaryDir(dir)) {
        PrintReadFailed();
        return RC_NVRAM_READ;
    }
    uint32_t blockOffset = 0, words = 0;
    bool haveBlock = false;
    for (int i = 0; i < (int)NVRAM_DIR_ENTRIES && !haveBlock; i++) {
        *entry = DirEntryToHost(dir[i]);
        uint32_t t = DirEntryType(entry->typeLength);
        if (type < CODE_IMAGE_EXT_FIRST) {
            if (DirEntryPresent(entry->typeLength) && (int)t == type) {
                *index = i;
                return RC_SUCCESS;
            }
        } else if (t == CODE_IMAGE_EXT_DIR) {
            blockOffset = entry->offset;
            words = DirEntryWords(entry->typeLength);
            haveBlock = true;
        }
    }
    // This also ends the search for a primary type that was not found, since haveBlock is set only
    // for extended types.
    if (!haveBlock)
        return RC_DIR_NOT_FOUND;
    // The lower bound keeps words * 4 - 4 from wrapping, and the upper bound caps how much a
    // damaged length field can make this function allocate and read.
    if (words < 1 || words > EXTDIR_MAX_WORDS) {
        util_print("Extended directory size %lu is out of range\r\n", (unsigned long)words);
        return RC_NVRAM_READ;
    }
    uint32_t bytes = words * 4 - 4;
    uint32_t count = bytes / NVRAM_DIR_ENTRY_SIZE;
    // A block of one word holds nothing but its CRC. It is reported as an ordinary miss before an
    // allocation of zero bytes is tried.
    if (bytes == 0)
        return RC_DIR_NOT_FOUND;
    uint32_t* buf = static_cast<uint32_t*>(AllocWrapper(bytes));
    if (buf == nullptr) {
        util_print("Failed to allocate memory for buffer of size %lu\r\n", (unsigned long)bytes);
        return RC_NO_MEMORY;
    }
    if (!NvRead(blockOffset, buf, bytes / 4)) {
        FreeWrapper(buf);
        return RC_NVRAM_READ;
    }
    const _KV_FW_MEDIA_CODE_OFFSET_REGION* ext =
        reinterpret_cast<const _KV_FW_MEDIA_CODE_OFFSET_REGION*>(buf);
    // From here on there is a single way out, so the buffer is freed both on a match and on a
    // miss.
    int rc = RC_DIR_NOT_FOUND;
    for (uint32_t j = 0; j < count; j++) {
        if (EntryPresent(ext[j]) && (int)EntryTypeOf(ext[j]) == type) {
            *entry = DirEntryToHost(ext[j]);
            *index = DIR_EXT_INDEX_BASE + (int)j;
            rc = RC_SUCCESS;
            break;
        }
    }
    FreeWrapper(buf);
    return rc;
}

int FwQz7DirEntryLength(uint8_t type, uint32_t* bytes) {
    *bytes = 0;
    _KV_FW_MEDIA_CODE_OFFSET_REGION entry;
    int index = 0;
    int rc = FwQz7DirFindEx(type, &entry, &index);
    // The result stays 0 unless the entry was found, so the return code is what tells a missing
    // entry from one with an empty length.
    if (rc == RC_SUCCESS)
        *bytes = DirEntryBytes(entry.typeLength);
    return rc;
}

// Copies the image of one type into the caller's buffer. When the lookup itself fails, *length is
// not written; when the buffer is too small or the read fails, it is set to 0. Callers should
// therefore test the return code before they look at the length.
int FwQz7DirRead(uint8_t type, void* buffer, uint32_t bufferSize, uint32_t* length) {
    _KV_FW_MEDIA_CODE_OFFSET_REGION e;
    int index;
    int rc = FwQz7DirFindEx(type, &e, &index);
    if (rc != RC_SUCCESS)
        return rc;
    uint32_t bytes = DirEntryBytes(e.typeLength);
    if (bytes > bufferSize) {
        util_print("Directory entry %s is 0x%X bytes long, more than the buffer of 0x%X bytes\r\n",
                   UtilCodeImageStr(type), bytes, bufferSize);
        *length = 0;
        return RC_NVRAM_CORRUPTED;
    }
    if (!NvRead(e.offset, buffer, bytes / 4)) {
        *length = 0;
        PrintReadFailed();
        return RC_NVRAM_READ;
    }
    *length = bytes;
    return RC_SUCCESS;
}

// Returns a pointer to one static entry, which the next successful call overwrites, so a caller
// that needs two entries must copy the first. The fields are in NVRAM byte order. A null result
// covers both a missing type and a failed read.
_KV_FW_MEDIA_CODE_OFFSET_REGION* DirInfo(uint8_t type) {
    static _KV_FW_MEDIA_CODE_OFFSET_REGION dir;
    int index;
    if (FwQz7DirFind(type, &index) != RC_SUCCESS)
        return nullptr;
    _KV_FW_MEDIA_CODE_OFFSET_REGION found;
    if (index < DIR_EXT_INDEX_BASE) {
        if (!NvRead(NVRAM_DIR_OFFSET + NVRAM_DIR_ENTRY_SIZE * (uint32_t)index, &found, 3)) {
            PrintReadFailed();
            return nullptr;
        }
    } else {
        // FwQz7DirFind gave only an index, so the primary directory is read again to learn where
        // the extended block lies. Slot 2 of the block is then at the block offset plus two entry
        // sizes.
        _KV_FW_MEDIA_CODE_OFFSET_REGION prim[NVRAM_DIR_ENTRIES];
        int slot = ReadPrimaryDir(prim) ? FirstExtDirSlot(prim) : -1;
        uint32_t at = slot < 0 ? 0
                               : EntryOffset(prim[slot]) +
                                     NVRAM_DIR_ENTRY_SIZE * (uint32_t)(index - DIR_EXT_INDEX_BASE);
        if (slot < 0 || !NvRead(at, &found, 3)) {
            PrintReadFailed();
            return nullptr;
        }
    }
    // The read went into a local entry, so a failed call leaves the result of an earlier call
    // intact.
    dir = found;
    return &dir;
}

// Reads the head of NVRAM from offset 0 through the host's read function. The buffer must hold
// NVRAM_HEAD_SIZE bytes on devices with the second manufacturing region and NVRAM_HEAD_SIZE_SHORT
// on others, since no size is passed in.
int eecfg_read(_KV_ADAPTER_INFO_EX* adapter, uint8_t* buffer) {
    uint32_t words = util_device_support_manufactureII_region() ? NVRAM_HEAD_SIZE / 4
                                                                : NVRAM_HEAD_SIZE_SHORT / 4;
    // Starting from a failure status lets a missing adapter, buffer or read function take the same
    // path as a read that failed.
    uint32_t status = KV_NO_SERVICES;
    if (adapter != nullptr && buffer != nullptr && gpNvm != nullptr && gpNvm->kv_read_fw)
        status = gpNvm->kv_read_fw(adapter->handle, 0, reinterpret_cast<uint32_t*>(buffer), words,
                                   caller_id_string);
    if (status != KV_OK) {
        PrintReadFailed();
        return RC_NVRAM_READ;
    }
    return RC_SUCCESS;
}

int util_checkFileType(const uint8_t* data, uint32_t length) {
    bool ape = util_hasAPE() != 0;
    const char* magic = ape ? "QMX\x1A" : "ASF\x1A";
    // The null and length tests stand before the comparison, so memcmp has its four bytes to read.
    if (data == nullptr || length < 4 || memcmp(data, magic, 4) != 0) {
        util_print(ape ? "Incorrect APE firmware file\n" : "Incorrect ASF firmware file\n");
        return RC_NOT_SUPPORTED;
    }
    return RC_SUCCESS;
}

/* ---- checksums ----------------------------------------------------------- */

static int QuitBeforeWrite() {
    // Callers use the result as a plain condition, which works because RC_SUCCESS counts as false.
    // The test belongs before the first write of a change; once writing has begun, stopping would
    // leave entries without matching checksums.
    return util_quitRequested() ? RC_CLOSE_EVENT : RC_SUCCESS;
}

/* Directory checksum byte and manufacturing CRC from NVRAM as it is now.
 * The writers call this after their own writes, without a new quit test,
 * so that a change once begun always ends with its checksums. */
static int UpdateDirChecksum() {
    uint8_t dir[NVRAM_DIR_SIZE];
    uint8_t manuf[NVRAM_MANUF_SIZE];
    if (!NvRead(NVRAM_DIR_OFFSET, dir, NVRAM_DIR_SIZE / 4) ||
        !NvRead(NVRAM_MANUF_OFFSET, manuf, NVRAM_MANUF_SIZE / 4)) {
        PrintReadFailed();
        return RC_NVRAM_READ;
    }
    // The checksum byte lies in the first word of the manufacturing block, which the CRC covers,
    // so it has to be in place before the CRC is computed. The reverse order would store a CRC
    // that is already out of date.
    manuf[NVRAM_DIR_CHECKSUM - NVRAM_MANUF_OFFSET] = util_2s_complement(dir, NVRAM_DIR_SIZE, 1);
    uint32_t crc = ~Q5ComputeCrc32(manuf, NVRAM_MANUF_CRC_SPAN, 0xFFFFFFFFu);
    // The CRC is stored little-endian, although the directory fields are big-endian. The byte and
    // the CRC then go out together in one write of the whole block.
    NvramPutLe32(manuf + NVRAM_MANUF_CRC_SPAN, crc);
    return NvWrite(NVRAM_MANUF_OFFSET, manuf, NVRAM_MANUF_SIZE / 4) ? RC_SUCCESS : RC_NVRAM_UPDATE;
}

/* CRC of the first extended directory block; written only when wrong. */
static int UpdateExtChecksum(bool quitTest) {
    _KV_FW_MEDIA_CODE_OFFSET_REGION dir[NVRAM_DIR_ENTRIES];
    if (!ReadPrimaryDir(dir)) {
        PrintReadFailed();
        return RC_NVRAM_READ;
    }
    // Having no extended directory counts as success, so the writers can call this without
    // checking first.
    int slot = FirstExtDirSlot(dir);
    if (slot < 0)
        return RC_SUCCESS;
    uint32_t blockOffset = EntryOffset(dir[slot]);
    uint8_t block[EXTDIR_BLOCK_SIZE];
    if (!NvRead(blockOffset, block, EXTDIR_BLOCK_WORDS))
        return RC_NVRAM_READ;
    uint32_t crc = ~Q5ComputeCrc32(block, EXTDIR_ENTRY_BYTES, 0xFFFFFFFFu);
    // When the stored CRC already matches, no write is made and no quit test is needed.
    if (crc == NvramGetLe32(block + EXTDIR_ENTRY_BYTES))
        return RC_SUCCESS;
    // The quit test applies when the call comes from FwQz7DirExtUpdateChecksum. The writers pass
    // false, because their change has already begun and must be sealed.
    if (quitTest && QuitBeforeWrite())
        return RC_CLOSE_EVENT;
    uint8_t le[4];
    NvramPutLe32(le, crc);
    return NvWrite(blockOffset + EXTDIR_ENTRY_BYTES, le, 1) ? RC_SUCCESS : RC_NVRAM_UPDATE;
}

// The entry point for callers that have made no change of their own yet, so a quit request may
// still stop it. A caller of FwQz7DirWrite with updateChecksum 0 can use it to finish the job.
int FwQz7DirUpdateChecksum() {
    if (QuitBeforeWrite())
        return RC_CLOSE_EVENT;
    return UpdateDirChecksum();
}

int FwQz7DirExtUpdateChecksum() {
    return UpdateExtChecksum(true);
}

// The stored byte must bring the sum of the directory bytes to zero modulo 256: a sum of 0x3A
// needs 0xC6, since 0x3A + 0xC6 = 0x100. A stored byte of 0 is accepted whatever the sum is.
static bool DirChecksumGood(uint8_t stored, uint8_t sum) {
    return stored == 0 || (uint8_t)(stored + sum) == 0;
}

// Compares the directory with its checksum byte and, when repair is set, offers to correct it. The
// start and length go only into the printed range; what is summed is fixed to the directory of the
// current controller.
int FwQz7DirVerifyChecksum(const char* name, uint32_t start, uint32_t length, int repair) {
    util_print("%-16s %08X-%08X ", name, start, start + length - 1);
    /* directory and checksum byte from the same, current NVRAM contents:
     * the cached head may predate the last directory change */
    uint8_t dir[NVRAM_DIR_SIZE];
    uint8_t manufWord[4];
    _NIC_INFO* nic = util_curNic();
    if (nic == nullptr || !NvRead(NVRAM_DIR_OFFSET, dir, NVRAM_DIR_SIZE / 4) ||
        !NvRead(NVRAM_MANUF_OFFSET, manufWord, 1)) {
        PrintReadFailed();
        return RC_NVRAM_READ;
    }
    uint8_t stored = manufWord[NVRAM_DIR_CHECKSUM - NVRAM_MANUF_OFFSET];
    uint8_t sum = util_2s_complement(dir, NVRAM_DIR_SIZE, 0);
    util_print("%08X %08X ", stored, sum);
    if (DirChecksumGood(stored, sum)) {
        util_print("Ok\r\n");
        return RC_SUCCESS;
    }
    util_print("Failed\r\n");
    if (!repair)
        return RC_NVRAM_CHECKSUM;
    uint32_t answer = 0;
    // The repair needs a prompt function, a return of 0 from it and a capital 'Y' as the answer.
    // Anything else leaves NVRAM unchanged and reports the checksum error.
    if (gpNvm->scrn_yes_no == nullptr ||
        gpNvm->scrn_yes_no(&answer, 0, "Do you want to correct the checksum in NVRAM(y/n)?") != 0 ||
        answer != 'Y')
        return RC_NVRAM_CHECKSUM;
    int rc = FwQz7DirUpdateChecksum();
    if (rc != RC_SUCCESS)
        return rc;
    util_print(" -- Corrected\n");
    UtilUpdateFWPassed();
    return RC_SUCCESS;
}

// The same test on an image in memory, with no repair. The image must reach at least over the
// checksum byte and the directory, because length is used only for the printed range. With skip
// set, the line is printed without sums and counts as success.
int FwQz7DirVerifyImageChecksum(const char* name, uint32_t start, uint32_t length,
                                const uint8_t* image, int skip) {
    util_print("%-16s %08X-%08X ", name, start, start + length - 1);
    if (skip) {
        util_print("\r\n");
        return RC_SUCCESS;
    }
    uint8_t stored = image[NVRAM_DIR_CHECKSUM];
    uint8_t sum = util_2s_complement(image + NVRAM_DIR_OFFSET, NVRAM_DIR_SIZE, 0);
    util_print("%08X %08X ", stored, sum);
    if (DirChecksumGood(stored, sum)) {
        util_print("Ok\r\n");
        return RC_SUCCESS;
    }
    util_print("Failed\r\n");
    return RC_NVRAM_CHECKSUM;
}

/* ---- erase and the extended directory ------------------------------------ */

static int EraseType(uint8_t type) {
    // Erasing clears just the second word of the entry, which carries type and length. The image
    // data and the other two words stay in NVRAM; the slot merely stops counting as present, so it
    // and the space can be used again.
    int index;
    int rc = FwQz7DirFind(type, &index);
    if (rc != RC_SUCCESS)
        return rc;
    _KV_FW_MEDIA_CODE_OFFSET_REGION dir[NVRAM_DIR_ENTRIES];
    if (!ReadPrimaryDir(dir))
        return RC_NVRAM_READ;
    if (index < DIR_EXT_INDEX_BASE) {
        if (QuitBeforeWrite())
            return RC_CLOSE_EVENT;
        // The type and length word is 4 bytes into the entry. For slot 2 the write goes to the
        // directory offset + 4 + 24.
        if (!NvWriteWord(NVRAM_DIR_OFFSET + 4 + NVRAM_DIR_ENTRY_SIZE * (uint32_t)index, 0))
            return RC_NVRAM_UPDATE;
        return UpdateDirChecksum();
    }
    // The index does not say which block the entry is in, so the blocks are searched again for the
    // type, and the first match is cleared.
    for (int i = 0; i < (int)NVRAM_DIR_ENTRIES; i++) {
        if (!EntryPresent(dir[i]) || EntryTypeOf(dir[i]) != CODE_IMAGE_EXT_DIR)
            continue;
        uint32_t blockOffset = EntryOffset(dir[i]);
        _KV_FW_MEDIA_CODE_OFFSET_REGION ext[EXTDIR_ENTRIES];
        if (!ReadExtEntries(blockOffset, ext))
            return RC_NVRAM_READ;
        for (uint32_t j = 0; j < EXTDIR_ENTRIES; j++) {
            if (!EntryPresent(ext[j]) || EntryTypeOf(ext[j]) != type)
                continue;
            if (QuitBeforeWrite())
                return RC_CLOSE_EVENT;
            if (!NvWriteWord(blockOffset + NVRAM_DIR_ENTRY_SIZE * j + 4, 0))
                return RC_NVRAM_UPDATE;
            // The entry is already cleared at this point, so the block CRC is renewed without
            // another quit test.
            return UpdateExtChecksum(false);
        }
    }
    return RC_SUCCESS;
}

int FwQz7DirErase(uint8_t type, int unused) {
    (void)unused;
    return EraseType(type);
}

// Erases by position instead of type. The index uses the numbering of FwQz7DirFind, so
// DIR_EXT_INDEX_BASE + 3 is the fourth slot of a block, at three entry sizes from its start.
int FwQz7DirEraseExtIndex(uint8_t index) {
    _KV_FW_MEDIA_CODE_OFFSET_REGION dir[NVRAM_DIR_ENTRIES];
    if (!ReadPrimaryDir(dir))
        return RC_NVRAM_READ;
    if (index < DIR_EXT_INDEX_BASE || index >= DIR_EXT_INDEX_BASE + (int)EXTDIR_ENTRIES)
        return RC_DIR_NOT_FOUND;
    uint32_t j = index - DIR_EXT_INDEX_BASE;
    for (int i = 0; i < (int)NVRAM_DIR_ENTRIES; i++) {
        if (!EntryPresent(dir[i]) || EntryTypeOf(dir[i]) != CODE_IMAGE_EXT_DIR)
            continue;
        uint32_t at = EntryOffset(dir[i]) + NVRAM_DIR_ENTRY_SIZE * j;
        _KV_FW_MEDIA_CODE_OFFSET_REGION e;
        if (!NvRead(at, &e, 3))
            return RC_NVRAM_READ;
        // An empty slot is not an error yet: the same position in a further extended block is
        // tried, and RC_DIR_NOT_FOUND comes only after the last one.
        if (!EntryPresent(e))
            continue;
        if (QuitBeforeWrite())
            return RC_CLOSE_EVENT;
        if (!NvWriteWord(at + 4, 0))
            return RC_NVRAM_UPDATE;
        util_print("Extended directory entry 0x%x (%s) has been erased.\n", index,
                   UtilCodeImageStr((uint8_t)EntryTypeOf(e)));
        return UpdateExtChecksum(false);
    }
    return RC_DIR_NOT_FOUND;
}

// Expects the working directory layout: the primary slots first, then the extended slots from
// DIR_WORK_EXT_FIRST. On success the index names the first extended slot, which is free because
// the block is new.
int FwQz7DirCreateExtDir(int* index, _KV_FW_MEDIA_CODE_OFFSET_REGION* dir) {
    int slot = -1;
    // The slot is looked up before any space is sought, since the search for space may move
    // images, and that would be wasted work without a slot for the new block.
    for (int i = 0; i < (int)NVRAM_DIR_ENTRIES && slot < 0; i++)
        if (!EntryPresent(dir[i]))
            slot = i;
    if (slot < 0) {
        util_print("No directory space (Max=%d)\n", (int)NVRAM_DIR_ENTRIES);
        return RC_EXTDIR_CREATE;
    }
    uint32_t offset = 0;
    int rc = FwQz7DirFindNvramSpace(dir, &offset, EXTDIR_BLOCK_SIZE, 1);
    if (rc != RC_SUCCESS)
        return rc;
    util_print("Creating Extended directory block %d bytes at NVRAM offset %08X.\n",
               (int)EXTDIR_BLOCK_SIZE, offset);
    if (QuitBeforeWrite())
        return RC_CLOSE_EVENT;
    // The extended part of the working copy becomes the content of the new block. The callers
    // clear it beforehand, so the block starts with empty entries; leftover bytes there would turn
    // into directory entries.
    const uint8_t* entries = reinterpret_cast<const uint8_t*>(&dir[DIR_WORK_EXT_FIRST]);
    uint8_t crc[4];
    NvramPutLe32(crc, ~Q5ComputeCrc32(entries, EXTDIR_ENTRY_BYTES, 0xFFFFFFFFu));
    if (!NvWrite(offset, entries, EXTDIR_ENTRY_BYTES / 4) ||
        !NvWrite(offset + EXTDIR_ENTRY_BYTES, crc, 1))
        return RC_NVRAM_UPDATE;
    // The working copy gets the entry as well, so a later placement with the same copy sees the
    // block as occupied space and WorkExtBlockOffset can find it.
    dir[slot] = DirEntryToNvram(0, EXTDIR_ENTRY_WORD1, offset);
    util_print("Creating Extended Directory in primary block (index=%d)...\n", slot);
    if (!NvWrite(NVRAM_DIR_OFFSET + NVRAM_DIR_ENTRY_SIZE * (uint32_t)slot, &dir[slot], 3))
        return RC_NVRAM_UPDATE;
    *index = DIR_EXT_INDEX_BASE;
    return UpdateDirChecksum();
}

/* ---- choosing the slot ----------------------------------------------------- */

int FwQz7DirFindEntry(_KV_FW_MEDIA_CODE_OFFSET_REGION* dir, uint8_t type, int* index, int replace) {
    // Loads the working copy that placement and writing depend on, then picks a slot: that of the
    // existing entry if there is one, else the first free one. An extended type without a block
    // has the block created on the way. With replace 0 an existing entry gives RC_DIR_ENTRY_FOUND
    // and remains in the copy.
    if (!ReadPrimaryDir(dir)) {
        PrintReadFailed();
        return RC_NVRAM_READ;
    }
    bool haveBlock = false;
    for (int i = 0; i < (int)NVRAM_DIR_ENTRIES; i++) {
        if (!EntryPresent(dir[i]) || EntryTypeOf(dir[i]) != CODE_IMAGE_EXT_DIR)
            continue;
        if (!ReadExtEntries(EntryOffset(dir[i]), &dir[DIR_WORK_EXT_FIRST])) {
            PrintReadFailed();
            return RC_NVRAM_READ;
        }
        haveBlock = true;
    }
    // One pair of loops serves both directories: first is the position in the working copy, and
    // base is what turns a loop count into the slot number handed to the caller.
    int first = type >= CODE_IMAGE_EXT_FIRST ? DIR_WORK_EXT_FIRST : 0;
    int count = type >= CODE_IMAGE_EXT_FIRST ? (int)EXTDIR_ENTRIES : (int)NVRAM_DIR_ENTRIES;
    int base = type >= CODE_IMAGE_EXT_FIRST ? DIR_EXT_INDEX_BASE : 0;
    if (type >= CODE_IMAGE_EXT_FIRST && !haveBlock)
        return FwQz7DirCreateExtDir(index, dir);
    for (int k = 0; k < count; k++) {
        _KV_FW_MEDIA_CODE_OFFSET_REGION& e = dir[first + k];
        if (!EntryPresent(e) || EntryTypeOf(e) != type)
            continue;
        *index = base + k;
        if (!replace)
            return RC_DIR_ENTRY_FOUND;
        /* The old entry stays in NVRAM until the new one overwrites it in
         * the same slot; only the working copy forgets it, so that its
         * space is free for the placement. */
        NvramPutBe32(&e.typeLength, 0);
        return RC_SUCCESS;
    }
    // Free slots are considered only after the whole directory was searched for the type. With
    // slot 1 free and the type in slot 4, the answer is 4; taking slot 1 would leave two entries
    // of one type.
    for (int k = 0; k < count; k++) {
        if (!EntryPresent(dir[first + k])) {
            *index = base + k;
            return RC_SUCCESS;
        }
    }
    if (type >= CODE_IMAGE_EXT_FIRST)
        util_print("No extended directory space (Max=%d)\n", (int)EXTDIR_ENTRIES);
    else
        util_print("No dirtory space (Max=%d)\r\n", (int)NVRAM_DIR_ENTRIES);
    return RC_NO_DIR_SLOT;
}

/* ---- placement ------------------------------------------------------------ */

static bool HasExtDir(const _KV_FW_MEDIA_CODE_OFFSET_REGION* dir) {
    return FirstExtDirSlot(dir) >= 0;
}

void FwQz7DirGetCodeStartandLen(int region, const _KV_FW_MEDIA_CODE_OFFSET_REGION* dir,
                                uint32_t bootStart, uint32_t bootLength, uint32_t* start,
                                uint32_t* length, uint8_t* type) {
    // Region -1 stands for the boot code, which has no directory entry; its type is left unset, so
    // callers test the region number before they look at the type. An empty slot comes back with
    // length 0, which callers skip.
    if (region < 0) {
        *start = bootStart;
        *length = bootLength;
        return;
    }
    *start = EntryOffset(dir[region]);
    *length = DirEntryBytes(EntryWord1(dir[region]));
    *type = (uint8_t)EntryTypeOf(dir[region]);
}

// Both ranges exclude their end, so ranges that merely touch do not overlap: 0x100 with length
// 0x40 next to a start of 0x140 gives false. The 64-bit arguments keep the sums from wrapping.
static bool Overlaps(uint64_t offset, uint64_t length, uint64_t start, uint64_t regionLength) {
    if (offset < start)
        return offset + length > start;
    return start + regionLength > offset;
}

// Finds the lowest offset with room for the image. The candidate starts at the image base and
// jumps to the end of any region it overlaps; then all regions are checked again, until one full
// pass finds no clash. For 0x800 bytes at 0x1000 and a region from 0x1400 to 0x2000, the next
// candidate is 0x2000. The candidate only grows, so the loop ends.
int FwQz7DirFindNvramSpace(_KV_FW_MEDIA_CODE_OFFSET_REGION* dir, uint32_t* offset, uint32_t length,
                           int countBoot) {
    bool ext = HasExtDir(dir);
    int stages = ext ? DIR_WORK_SLOTS : (int)NVRAM_DIR_ENTRIES;
    length = Round4(length);
    uint32_t bootStart = 0, bootLength = 0;
    // Without countBoot the boot length stays 0, and the pass then skips region -1 like an empty
    // slot.
    if (countBoot) {
        int second = 0;
        int rc = FwQz7DirNVRAMGetBootStartandLen(&bootStart, &bootLength, &second);
        if (rc != RC_SUCCESS)
            return rc;
    }
    uint64_t limit = CurNvramSize();
    uint64_t off = FwQz7DirImageBase();
    bool restarted = true;
    bool stopped = false;
    while (restarted && !stopped) {
        restarted = false;
        for (int r = -1; r < stages; r++) {
            if (limit < off + length) {
                stopped = true;
                break;
            }
            uint32_t s = 0, l = 0;
            uint8_t t = 0;
            FwQz7DirGetCodeStartandLen(r, dir, bootStart, bootLength, &s, &l, &t);
            if (l == 0)
                continue;
            // The TPM area is not stepped over but becomes the upper limit, so nothing is placed
            // above its start. If it is met late in a pass, the comparison after the loops still
            // applies the new limit.
            if (r >= 0 && t == CODE_IMAGE_TPM) {
                limit = s;
                continue;
            }
            if (Overlaps(off, length, s, l)) {
                off = (uint64_t)s + l;
                restarted = true;
                break;
            }
        }
    }
    // No single gap was large enough, but the free space as a whole may be, so the images are
    // pushed together. From here the call can write to NVRAM and change offsets in the working
    // copy.
    if (off + length > limit) {
        uint32_t at = (uint32_t)(off > UINT32_MAX ? UINT32_MAX : off);
        int rc = FwQz7DirRemoveAllProgramGap(dir, &bootStart, bootLength, &at, length, ext);
        *offset = at;
        return rc;
    }
    *offset = (uint32_t)off;
    return RC_SUCCESS;
}

/* Space below the limit that fixed areas (TPM excluded) take from the
 * images: the security co-processor areas stay where they are. */
static uint64_t FixedSpaceBelow(const _KV_FW_MEDIA_CODE_OFFSET_REGION* dir, int size, uint32_t base,
                                uint64_t limit) {
    uint64_t fixed = 0;
    for (int i = 0; i < size; i++) {
        uint32_t t = EntryTypeOf(dir[i]);
        if (!EntryPresent(dir[i]) || t == CODE_IMAGE_TPM || !CodeImageIsFixed(t))
            continue;
        uint64_t s = EntryOffset(dir[i]);
        uint64_t e = s + DirEntryBytes(EntryWord1(dir[i]));
        // Cuts the area to the part between base and limit, so space that images could not use
        // anyway is not subtracted. With a base of 0x1000, an area from 0x800 to 0x1800 counts as
        // 0x800 bytes.
        if (s < base)
            s = base;
        if (e > limit)
            e = limit;
        if (e > s)
            fixed += e - s;
    }
    return fixed;
}

/* The TPM start, or the NVRAM size when there is no TPM area. */
static uint64_t PlacementLimit(const _KV_FW_MEDIA_CODE_OFFSET_REGION* dir, int size) {
    uint64_t limit = CurNvramSize();
    for (int i = 0; i < size; i++)
        if (EntryPresent(dir[i]) && EntryTypeOf(dir[i]) == CODE_IMAGE_TPM)
            limit = EntryOffset(dir[i]);
    return limit;
}

// An entry that FwQz7DirFindEntry has cleared for replacement is not present here, so the old
// image's space counts as available to the new one.
static uint64_t MovableBytes(const _KV_FW_MEDIA_CODE_OFFSET_REGION* dir, int size) {
    uint64_t used = 0;
    for (int i = 0; i < size; i++)
        if (EntryPresent(dir[i]) && !CodeImageIsFixed(EntryTypeOf(dir[i])))
            used += DirEntryBytes(EntryWord1(dir[i]));
    return used;
}

/* Every movable image inside NVRAM: an entry that runs past the end would
 * be read wrapped round to the head and copied over other images. 0, or 29
 * after the message. */
static int CheckMovableInside(const _KV_FW_MEDIA_CODE_OFFSET_REGION* dir, int size) {
    uint64_t nvSize = CurNvramSize();
    // With an unknown NVRAM size there is nothing to compare against, and the loop does not run.
    for (int i = 0; i < size && nvSize != 0; i++) {
        uint32_t w1 = EntryWord1(dir[i]);
        if (!DirEntryPresent(w1) || CodeImageIsFixed(DirEntryType(w1)))
            continue;
        uint64_t s = EntryOffset(dir[i]);
        if (s + DirEntryBytes(w1) > nvSize) {
            util_print("Directory entry %s at 0x%08X (0x%X bytes) lies outside the NVRAM of "
                       "0x%X bytes.\r\n",
                       UtilCodeImageStr((uint8_t)DirEntryType(w1)), (uint32_t)s, DirEntryBytes(w1),
                       (uint32_t)nvSize);
            return RC_NVRAM_CORRUPTED;
        }
    }
    return RC_SUCCESS;
}

/* Block offset of the extended directory as the working copy has it now. */
static uint32_t WorkExtBlockOffset(const _KV_FW_MEDIA_CODE_OFFSET_REGION* dir) {
    // The offset has to come from the working copy at each use, because the extended block is
    // itself a directory region that a move can relocate. An offset kept from before the move
    // would send entries to the old block.
    int slot = FirstExtDirSlot(dir);
    return slot < 0 ? 0 : EntryOffset(dir[slot]);
}

/* Writes the new place of region r (already copied to offset) into NVRAM:
 * the bootstrap header for the boot code, else the entry. */
static int PatchRegionReference(_KV_FW_MEDIA_CODE_OFFSET_REGION* dir, int r, uint32_t offset,
                                uint32_t* bootStart) {
    if (r < 0) {
        uint8_t hdr[NVRAM_HDR_SIZE];
        if (!NvRead(NVRAM_HDR_OFFSET, hdr, NVRAM_HDR_SIZE / 4))
            return RC_NVRAM_READ;
        int at264 = 0;
        if (!IsATBufferedFlash(&at264))
            return RC_REG_READ;
        uint32_t stored = at264 ? (uint32_t)FlashLogicalToPhysicalAddress(offset) : offset;
        NvramPutBe32(hdr + NVRAM_HDR_BOOT_OFFSET, stored);
        // The header CRC is taken over the first 16 bytes after the new offset has been put in,
        // and is stored little-endian, unlike the offset.
        NvramPutLe32(hdr + NVRAM_HDR_CRC, ~Q5ComputeCrc32(hdr, 16, 0xFFFFFFFFu));
        if (!NvWrite(NVRAM_HDR_OFFSET, hdr, NVRAM_HDR_SIZE / 4))
            return RC_NVRAM_UPDATE;
        *bootStart = offset;
        return RC_SUCCESS;
    }
    NvramPutBe32(&dir[r].offset, offset);
    bool ok;
    // For a primary slot the offset word alone is written, 8 bytes into the entry. For an extended
    // slot the whole entry goes to the block at its current place.
    if (r < DIR_WORK_EXT_FIRST)
        ok = NvWrite(NVRAM_DIR_OFFSET + NVRAM_DIR_ENTRY_SIZE * (uint32_t)r + 8, &dir[r].offset, 1);
    else
        ok = NvWrite(WorkExtBlockOffset(dir) +
                         NVRAM_DIR_ENTRY_SIZE * (uint32_t)(r - DIR_WORK_EXT_FIRST),
                     &dir[r], 3);
    return ok ? RC_SUCCESS : RC_NVRAM_UPDATE;
}

/* After images were moved: both checksums made to match what NVRAM now
 * holds, whatever stopped the move. Returns the first failure. */
static int ResealAfterMoves() {
    // The second update runs even when the first one failed, so one bad write does not leave the
    // other checksum stale. If both fail, the extended result is reported.
    int ext = UpdateExtChecksum(false);
    int dir = UpdateDirChecksum();
    return ext != RC_SUCCESS ? ext : dir;
}

/* A move that stopped part-way: the checksums follow the moves already
 * made, the controller is marked failed (a failed write marked it already)
 * and the failure is returned. */
static int AbortMoves(int rc, bool wrote) {
    if (wrote) {
        ResealAfterMoves();
        if (rc != RC_NVRAM_UPDATE)
            UtilUpdateFWFail();
    }
    return rc;
}

/* Copies one region to offset; data first, then its reference. */
static int MoveRegion(_KV_FW_MEDIA_CODE_OFFSET_REGION* dir, int r, uint32_t start, uint32_t length,
                      uint32_t offset, uint32_t* bootStart, bool* wrote) {
    // The whole region is held in memory before anything is written. Source and target may
    // overlap, as when an image slides down by less than its own length, and copying piece by
    // piece through a small buffer would need more care there.
    uint8_t* buf = static_cast<uint8_t*>(AllocWrapper(length));
    if (buf == nullptr) {
        LogAllocFailure("FwQz7DirRemoveAllProgramGap: pBuf allocation failed!\n");
        return RC_NO_MEMORY;
    }
    util_print("Moving image size 0x%08X from offset 0x%08X to 0x%08X\r\n", length, start, offset);
    util_print("Reading data from 0x%08X...\r\n", start);
    int rc = RC_SUCCESS;
    // A quit request is honoured before and after the read, but not once the data write starts.
    // The old copy is still referenced until then, so stopping costs nothing.
    if (util_quitRequested())
        rc = RC_CLOSE_EVENT;
    else if (!NvRead(start, buf, length / 4)) {
        PrintReadFailed();
        rc = RC_NVRAM_READ;
    } else if (util_quitRequested())
        rc = RC_CLOSE_EVENT;
    if (rc == RC_SUCCESS) {
        util_print("Writing data to 0x%08X...\r\n", offset);
        if (!NvWrite(offset, buf, length / 4)) {
            UtilUpdateFWFail();
            rc = RC_NVRAM_UPDATE;
        }
    }
    FreeWrapper(buf);
    if (rc != RC_SUCCESS)
        return rc;
    *wrote = true;
    UtilUpdateFWPassed();
    util_print("Updating directory...\r\n");
    // The flag above was set before this step on purpose: if the reference cannot be written, the
    // caller still knows NVRAM has changed and renews the checksums.
    rc = PatchRegionReference(dir, r, offset, bootStart);
    if (rc == RC_NVRAM_UPDATE)
        UtilUpdateFWFail();
    return rc;
}

// Packs images downward from the image base until a gap of the wanted length opens, then stops and
// leaves the rest alone. Take images at 0x1000-0x1800, 0x2000-0x2800 and from 0x3000, and a need
// of 0x1000. The first stays, the second moves to 0x1800, and the gap from 0x2000 to 0x3000 is
// large enough, so the offset is 0x2000.
int FwQz7DirRemoveAllProgramGap(_KV_FW_MEDIA_CODE_OFFSET_REGION* dir, uint32_t* bootStart,
                                uint32_t bootLength, uint32_t* offset, uint32_t length,
                                int extPresent) {
    int size = extPresent ? DIR_WORK_SLOTS : (int)NVRAM_DIR_ENTRIES;
    uint32_t base = FwQz7DirImageBase();
    uint64_t limit = PlacementLimit(dir, size);
    uint64_t used = (uint64_t)base + bootLength + MovableBytes(dir, size) +
                    FixedSpaceBelow(dir, size, base, limit);
    // Compares the total free space with the need before any image is touched, so a request that
    // cannot succeed leaves NVRAM as it was.
    if (limit < used + length) {
        uint64_t left = limit > used ? limit - used : 0;
        util_print("Insufficient NVRAM space.\r\nNeeded 0x%08lX (%lu) bytes, but only 0x%08lX "
                   "(%lu) left.\r\n",
                   (unsigned long)length, (unsigned long)length, (unsigned long)left,
                   (unsigned long)left);
        return RC_NO_SPACE;
    }
    int inside = CheckMovableInside(dir, size);
    if (inside != RC_SUCCESS)
        return inside;
    util_print("Running NVRAM gap cleanning routine...\r\n");
    uint64_t off = base;
    bool moved = false;
    for (;;) {
        if (limit <= off)
            return AbortMoves(RC_NO_SPACE, moved);
        /* the lowest region at or above off; of two with one start the later */
        uint64_t lowest = limit;
        const int kNone = -2; /* -1 is the boot code */
        int found = kNone;
        uint32_t fs = 0, fl = 0;
        uint8_t ft = 0;
        for (int r = -1; r < size; r++) {
            uint32_t s = 0, l = 0;
            uint8_t t = 0;
            FwQz7DirGetCodeStartandLen(r, dir, *bootStart, bootLength, &s, &l, &t);
            if (l == 0 || (r >= 0 && t == CODE_IMAGE_TPM))
                continue;
            // Everything below off has been dealt with already and is ignored. Starting lowest at
            // the limit means that, when no region is left, the space up to the limit counts as
            // the last gap.
            if (off <= s && s <= lowest) {
                lowest = s;
                found = r;
                fs = s;
                fl = l;
                ft = t;
                if (s == off)
                    break;
            }
        }
        // Here off is the end of the packed part and lowest the start of the next region. The
        // checksums need renewing only if something was moved.
        if (lowest - off >= length) {
            *offset = (uint32_t)off;
            if (!moved)
                return RC_SUCCESS;
            int rc = ResealAfterMoves();
            if (rc != RC_SUCCESS)
                UtilUpdateFWFail();
            return rc;
        }
        /* nothing above and still no room: the directory does not add up */
        if (found == kNone)
            return AbortMoves(RC_NO_SPACE, moved);
        // The boot code has no type, so the region number is tested first; it counts as movable.
        bool fixed = found >= 0 && CodeImageIsFixed(ft);
        if (fs != off && !fixed) {
            // The flag starts from the moves already made. If this move fails before its own
            // write, AbortMoves still renews the checksums for the earlier ones.
            bool wrote = moved;
            int rc = MoveRegion(dir, found, fs, fl, (uint32_t)off, bootStart, &wrote);
            if (rc != RC_SUCCESS)
                return AbortMoves(rc, wrote);
            moved = true;
            off += fl;
        } else {
            /* already in place, or a fixed area that is never moved */
            off = (uint64_t)fs + fl;
        }
    }
}

/* ---- room for a larger boot code ------------------------------------------- */

/* New place of each movable slot, packed in slot order from pos and around
 * the fixed areas; false when the packing would pass the limit. */
static bool PlanBootCodeMoves(const _KV_FW_MEDIA_CODE_OFFSET_REGION* dir, int size, uint64_t pos,
                              uint64_t limit, uint64_t* plan) {
    for (int i = 0; i < size; i++) {
        plan[i] = 0;
        if (!EntryPresent(dir[i]) || CodeImageIsFixed(EntryTypeOf(dir[i])))
            continue;
        uint64_t l = DirEntryBytes(EntryWord1(dir[i]));
        // A jump past one fixed area can land in another that was already compared, so all of them
        // are checked again until none clashes. As pos only moves up, this comes to an end.
        for (bool clash = true; clash;) {
            clash = false;
            for (int k = 0; k < size; k++) {
                if (!EntryPresent(dir[k]) || !CodeImageIsFixed(EntryTypeOf(dir[k])))
                    continue;
                uint64_t s = EntryOffset(dir[k]);
                uint64_t kl = DirEntryBytes(EntryWord1(dir[k]));
                if (Overlaps(pos, l, s, kl)) {
                    pos = s + kl;
                    clash = true;
                }
            }
        }
        if (pos + l > limit)
            return false;
        // The plan follows slot order, not address order, so a target may lie on top of an image
        // that has not been moved yet. That is why FwQz7DirFindBootCodeSpace reads all images
        // before it writes the first one.
        plan[i] = pos;
        pos += l;
    }
    return true;
}

// Clears the area from the image base for boot code of newLength bytes by repacking the movable
// images behind it. The boot code itself is not written here. The base is set before anything can
// fail.
int FwQz7DirFindBootCodeSpace(_KV_FW_MEDIA_CODE_OFFSET_REGION* dir, uint32_t* base,
                              uint32_t newLength, int extPresent) {
    *base = FwQz7DirImageBase();
    int size = extPresent ? DIR_WORK_SLOTS : (int)NVRAM_DIR_ENTRIES;
    uint64_t nvSize = CurNvramSize();
    uint64_t lowest = nvSize;
    for (int i = 0; i < size; i++)
        if (EntryPresent(dir[i]) && EntryOffset(dir[i]) < lowest)
            lowest = EntryOffset(dir[i]);
    uint64_t end = (uint64_t)*base + newLength;
    // If the lowest entry starts at or above the end of the new boot code, nothing has to move. A
    // base of 0x1000 and a length of 0x4000 need 0x1000 to 0x5000, so a first image at 0x5000 is
    // fine.
    if (lowest >= end)
        return RC_SUCCESS;

    uint64_t limit = PlacementLimit(dir, size);
    uint64_t used =
        (uint64_t)*base + MovableBytes(dir, size) + FixedSpaceBelow(dir, size, *base, limit);
    int inside = CheckMovableInside(dir, size);
    if (inside != RC_SUCCESS)
        return inside;
    uint64_t plan[DIR_WORK_SLOTS];
    // Enough free bytes in total are not sufficient, because images cannot be split around fixed
    // areas. The plan tests the real positions, and both tests come before the first write.
    if (limit < used + newLength || !PlanBootCodeMoves(dir, size, end, limit, plan)) {
        uint64_t left = limit > used ? limit - used : 0;
        util_print("Insufficient NVRAM space.\r\nNeeded 0x%08X (%lu) bytes, but only 0x%08X (%lu) "
                   "left.\n\n",
                   newLength, (unsigned long)newLength, (unsigned)left, (unsigned long)left);
        return RC_NO_SPACE;
    }
    util_print("Running NVRAM gap cleanning routine...\r\n");

    // A null buffer marks a slot that is empty or fixed, and the write loop passes over it.
    // Clearing the array also makes the common release loop valid when reading stops half-way.
    uint8_t* bufs[DIR_WORK_SLOTS] = {};
    int rc = RC_SUCCESS;
    bool wrote = false;
    // Allocation, reading and quit requests all belong to this first loop. Until it has finished
    // NVRAM is unchanged, so any failure here can simply be returned.
    for (int i = 0; i < size && rc == RC_SUCCESS; i++) {
        if (util_quitRequested()) {
            rc = RC_CLOSE_EVENT;
            break;
        }
        if (!EntryPresent(dir[i]) || CodeImageIsFixed(EntryTypeOf(dir[i])))
            continue;
        uint32_t l = DirEntryBytes(EntryWord1(dir[i]));
        bufs[i] = static_cast<uint8_t*>(AllocWrapper(l));
        if (bufs[i] == nullptr) {
            LogAllocFailure("FwQz7DirFindBootCodeSpace: pBuf allocation failed!\n");
            rc = RC_NO_MEMORY;
            break;
        }
        util_print("Reading %s data from 0x%08X...\r\n",
                   UtilCodeImageStr((uint8_t)EntryTypeOf(dir[i])), EntryOffset(dir[i]));
        if (!NvRead(EntryOffset(dir[i]), bufs[i], l / 4)) {
            PrintReadFailed();
            rc = RC_NVRAM_READ;
        }
    }
    for (int i = 0; i < size && rc == RC_SUCCESS; i++) {
        if (bufs[i] == nullptr)
            continue;
        uint32_t l = DirEntryBytes(EntryWord1(dir[i]));
        uint32_t pos = (uint32_t)plan[i];
        util_print("Writing %s data to %08X...\n", UtilCodeImageStr((uint8_t)EntryTypeOf(dir[i])),
                   pos);
        if (!NvWrite(pos, bufs[i], l / 4)) {
            rc = RC_NVRAM_UPDATE;
            break;
        }
        wrote = true;
        UtilUpdateFWPassed();
        util_print("Updating directory...\r\n");
        NvramPutBe32(&dir[i].offset, pos);
        // Primary slots come first in the loop. If the extended block is one of the moved images,
        // it is already copied and its new offset is in the working copy when the extended entries
        // follow, so they are written into the new block and not the old one.
        uint32_t at = i < DIR_WORK_EXT_FIRST
                          ? NVRAM_DIR_OFFSET + NVRAM_DIR_ENTRY_SIZE * (uint32_t)i
                          : WorkExtBlockOffset(dir) +
                                NVRAM_DIR_ENTRY_SIZE * (uint32_t)(i - DIR_WORK_EXT_FIRST);
        if (!NvWrite(at, &dir[i], 3)) {
            rc = RC_NVRAM_UPDATE;
            break;
        }
        UtilUpdateFWPassed();
    }
    for (uint8_t* b : bufs)
        FreeWrapper(b);
    if (rc == RC_NVRAM_UPDATE)
        UtilUpdateFWFail();
    if (rc != RC_SUCCESS)
        return AbortMoves(rc, wrote);

    if (UpdateExtChecksum(false) != RC_SUCCESS)
        UtilUpdateFWFail();
    rc = UpdateDirChecksum();
    if (rc != RC_SUCCESS)
        UtilUpdateFWFail();
    return rc;
}

/* ---- the general writer ------------------------------------------------------ */

/* A whole-word copy of caller data: the library takes words; the bytes
 * past length up to the next word are written as 0. */
static uint32_t* WordCopy(const void* data, uint32_t length) {
    // An empty input still gets one word, so a null result can mean nothing but a failed
    // allocation.
    uint32_t* words = static_cast<uint32_t*>(AllocWrapper(length == 0 ? 4 : Round4(length)));
    if (words != nullptr && length != 0)
        memcpy(words, data, length);
    return words;
}

/* The bytes as whole words for the library: the caller's own buffer when it
 * already is aligned whole words (a large image is not held twice), else a
 * zero-padded copy, left in *copy for the caller to free. */
static const uint32_t* AsWords(const void* data, uint32_t length, uint32_t** copy) {
    *copy = nullptr;
    // Both conditions are needed: the library reads whole words, so an odd length would run past
    // the caller's data, and the pointer must be aligned to be used as a word pointer.
    if (length != 0 && length % 4 == 0 && reinterpret_cast<uintptr_t>(data) % 4 == 0)
        return static_cast<const uint32_t*>(data);
    *copy = WordCopy(data, length);
    return *copy;
}

/* Extended entry j written at the block of the working directory, then the
 * block CRC and the directory checksum. False when any of them failed. */
static bool WriteExtEntry(_KV_FW_MEDIA_CODE_OFFSET_REGION* dir, int j) {
    uint32_t at = WorkExtBlockOffset(dir) + NVRAM_DIR_ENTRY_SIZE * (uint32_t)j;
    bool ok = NvWrite(at, &dir[DIR_WORK_EXT_FIRST + j], 3);
    // Each step runs only if the one before succeeded, which keeps the order of entry, block CRC
    // and directory checksum.
    ok = ok && UpdateExtChecksum(false) == RC_SUCCESS;
    ok = ok && UpdateDirChecksum() == RC_SUCCESS;
    return ok;
}

int FwQz7DirPlaceEntry(_KV_FW_MEDIA_CODE_OFFSET_REGION* dir, uint8_t type, uint32_t length,
                       int* index, uint32_t* offset) {
    // The extended part is filled only when a block exists, so it must start as zeros; otherwise
    // stack contents could pass for entries. The size is taken from the type, since dir is a
    // pointer here.
    memset(dir, 0, sizeof(DirWorkDir));
    *index = 0;
    *offset = 0;
    int rc = FwQz7DirFindEntry(dir, type, index, 1);
    if (rc != RC_SUCCESS && rc != RC_DIR_ENTRY_FOUND)
        return rc;
    return FwQz7DirFindNvramSpace(dir, offset, Round4(length), 1);
}

// Writes one image of any type: slot and space first, then the data, then the entry, then the
// checksums. For a primary type updateChecksum 0 leaves the sealing to the caller, which helps
// when several entries are written in a row. Extended types are sealed in any case.
int FwQz7DirWrite(uint8_t type, const void* data, uint32_t length, uint32_t load, int cpu,
                  int setCpu, int updateChecksum) {
    if (data == nullptr && length != 0)
        return RC_USAGE;
    if (type == CODE_IMAGE_APE_CFG && (util_isMarrin() || util_isWendrel() || util_isDrevan() ||
                                       util_isOmbr() || util_isTessan()))
        return RC_NOT_SUPPORTED;
    DirWorkDir dir;
    int index = 0;
    uint32_t len = Round4(length);
    uint32_t offset = 0;
    int rc = FwQz7DirPlaceEntry(dir, type, len, &index, &offset);
    if (rc != RC_SUCCESS)
        return rc;
    // The last point at which a quit request is obeyed. If the placement had to move images, those
    // moves are already complete with their own checksums.
    if (QuitBeforeWrite())
        return RC_CLOSE_EVENT;
    uint32_t* copy;
    const uint32_t* words = AsWords(data, length, &copy);
    if (words == nullptr) {
        LogAllocFailure("FwQz7DirWrite: buffer allocation failed!\n");
        return RC_NO_MEMORY;
    }
    bool ok = NvWrite(offset, words, len / 4);
    // The copy is null when the caller's buffer was used directly, so the caller's data is not
    // released here.
    FreeWrapper(copy);
    if (!ok) {
        UtilUpdateFWFail();
        return RC_NVRAM_UPDATE;
    }
    UtilUpdateFWPassed();

    // The entry records the length in words with the padding included: 10 bytes of data become 12,
    // and the entry says 3.
    uint32_t word1 = DirEntryCompose(type, len / 4, cpu, setCpu);
    if (index < DIR_EXT_INDEX_BASE) {
        dir[index] = DirEntryToNvram(load, word1, offset);
        if (setCpu)
            util_print("sram_start_address = 0x%08X\r\n", load);
        if (!NvWrite(NVRAM_DIR_OFFSET + NVRAM_DIR_ENTRY_SIZE * (uint32_t)index, &dir[index], 3)) {
            UtilUpdateFWFail();
            return RC_NVRAM_UPDATE;
        }
        if (updateChecksum) {
            rc = UpdateDirChecksum();
            if (rc != RC_SUCCESS) {
                UtilUpdateFWFail();
                return rc;
            }
        }
        UtilUpdateFWPassed();
        return RC_SUCCESS;
    }
    int j = index - DIR_EXT_INDEX_BASE;
    dir[DIR_WORK_EXT_FIRST + j] = DirEntryToNvram(load, word1, offset);
    util_print("Updating Extended Directory...\n");
    util_print("Content length     = %08x\n", (word1 * 4) & 0x3FFFFFCu);
    if (setCpu)
        util_print("sram_start_address = %08x\n", load);
    util_print("NVRAM offset       = %08x\n", offset);
    if (!WriteExtEntry(dir, j)) {
        // The data is written but its entry could not be sealed, so the entry is cleared again to
        // keep it from being used. The write failure is returned whatever the erase reports.
        EraseType(type);
        UtilUpdateFWFail();
        return RC_NVRAM_UPDATE;
    }
    UtilUpdateFWPassed();
    return RC_SUCCESS;
}

/* ---- security co-processor areas --------------------------------------------- */

int FwQz7MarrowDirWrite(uint8_t type, const void* data, uint32_t length, uint32_t load, int cpu,
                        int setCpu) {
    // Unlike FwQz7DirWrite, the data of these two types goes to a fixed offset, with no search for
    // space. The directory is still consulted for a slot, and that step can create the extended
    // block.
    if (type != CODE_IMAGE_MARROW_MAILBOX && type != CODE_IMAGE_MARROW_UPDATE)
        return RC_NOT_SUPPORTED;
    if (data == nullptr && length != 0)
        return RC_USAGE;
    uint32_t len = Round4(length);
    uint32_t area =
        type == CODE_IMAGE_MARROW_MAILBOX ? MARROW_MAILBOX_OFFSET : MARROW_UPDATE_OFFSET;
    /* A part smaller than the area wraps the address: the write would land
     * on the head of NVRAM. */
    uint32_t nvSize = CurNvramSize();
    // The sum is formed in 64 bits so that it cannot wrap. A size of 0 means unknown, and the test
    // is then skipped.
    if (nvSize != 0 && (uint64_t)area + len > nvSize) {
        util_print("Insufficient NVRAM space.\r\nNeeded 0x%08X bytes at 0x%08X, but NVRAM size is "
                   "0x%08X.\r\n",
                   len, area, nvSize);
        return RC_NO_SPACE;
    }
    DirWorkDir dir;
    memset(dir, 0, sizeof(dir));
    int index = 0;
    int rc = FwQz7DirFindEntry(dir, type, &index, 1);
    if (rc != RC_SUCCESS && rc != RC_DIR_ENTRY_FOUND)
        return rc;
    if (QuitBeforeWrite())
        return RC_CLOSE_EVENT;
    uint32_t* copy;
    const uint32_t* words = AsWords(data, length, &copy);
    if (words == nullptr) {
        LogAllocFailure("FwQz7MarrowDirWrite: buffer allocation failed!\n");
        return RC_NO_MEMORY;
    }
    uint32_t done = 0;
    bool ok = true;
    // Writes full chunks while more than one chunk remains, and the statement after the loop
    // writes the rest. With exactly two chunks of data the loop runs once and the remainder is one
    // full chunk. Since words is a word pointer, the byte count is divided by 4, so the chunk size
    // must be a multiple of 4.
    while (ok && len - done > MARROW_WRITE_CHUNK) {
        ok = NvWrite(area + done, words + done / 4, MARROW_WRITE_CHUNK / 4);
        done += MARROW_WRITE_CHUNK;
    }
    if (ok && len > done)
        ok = NvWrite(area + done, words + done / 4, (len - done) / 4);
    FreeWrapper(copy);
    if (!ok) {
        UtilUpdateFWFail();
        return RC_NVRAM_UPDATE;
    }
    UtilUpdateFWPassed();
    // Both accepted types must be extended ones, because the index is taken relative to
    // DIR_EXT_INDEX_BASE without a further test.
    int j = index - DIR_EXT_INDEX_BASE;
    dir[DIR_WORK_EXT_FIRST + j] =
        DirEntryToNvram(load, DirEntryCompose(type, len / 4, cpu, setCpu), area);
    if (!WriteExtEntry(dir, j)) {
        EraseType(type);
        UtilUpdateFWFail();
        return RC_NVRAM_UPDATE;
    }
    UtilUpdateFWPassed();
    return RC_SUCCESS;
}

/* ---- segmented firmware images ----------------------------------------------- */

static uint32_t SegmentFileLimit() {
    // The limit is 32 KiB or 4 MiB. It bounds the file that is read, the part of it that segments
    // may use and the size of the assembled image.
    return util_isFendry_only() ? 0x8000u : 0x400000u;
}

static const char* const kSegmentNames[FWIMG_SEGMENTS] = {"Text", "Read-Only Data", "Data", "SBSS",
                                                          "BSS"};

// Copies one segment to its place in the image, which is its load address less the start address,
// and advances curLength to the furthest end so far. Without dest it only measures. CheckSegments
// must have passed, since no range is tested here.
int prgSegment(const char* name, uint32_t* curLength, uint32_t startAddr, uint32_t nvramOffset,
               const uint8_t* data, const DIR_ENTRY* seg, uint8_t* dest) {
    uint32_t pos = seg->loadAddr - startAddr;
    util_debug("prgSegment: %s at 0x%08X, NVRAM 0x%08X, 0x%X bytes\n", name, pos, nvramOffset + pos,
               seg->length);
    if (dest != nullptr) {
        /* the gap gets whole pattern words; a last 1 to 3 bytes stay 0 */
        for (uint32_t at = *curLength; at + 4 <= pos; at += 4)
            NvramPutLe32(dest + at, FWIMG_FILL_WORD);
        memcpy(dest + pos, data + seg->fileOffset, seg->length);
    }
    // A segment that ends below the current length does not shorten it, so the order of the
    // segments in the header does not matter for the final size.
    if (pos + seg->length > *curLength)
        *curLength = pos + seg->length;
    return RC_SUCCESS;
}

/* The header from the first 76 bytes of the file (little-endian words). */
static FWIMG_HDR ParseSegmentHeader(const uint8_t* data) {
    FWIMG_HDR h;
    uint32_t* w = reinterpret_cast<uint32_t*>(&h);
    // Fills the structure word by word, which converts the file's little-endian values on any
    // host. It relies on the structure consisting of 32-bit fields without padding.
    for (uint32_t i = 0; i < sizeof(h) / 4; i++)
        w[i] = NvramGetLe32(data + 4 * i);
    return h;
}

/* Every present segment inside the file, at or above the start address and
 * inside an image of at most limit bytes, and the image length they give;
 * 26 after the message otherwise. */
static int CheckSegments(const FWIMG_HDR& h, uint32_t bound, uint32_t limit,
                         uint32_t* imageLength) {
    uint64_t end = 0;
    bool any = false;
    for (int i = 0; i < FWIMG_SEGMENTS; i++) {
        const DIR_ENTRY& s = h.seg[i];
        if (s.length == 0)
            continue;
        // The sums are formed in 64 bits, so a very large offset or length cannot wrap round and
        // appear to fit. The comparison with the start address comes before the subtraction that
        // depends on it.
        if ((uint64_t)s.fileOffset + s.length > bound || s.loadAddr < h.startAddr ||
            (uint64_t)s.loadAddr - h.startAddr + s.length > limit) {
            util_print("invalid segment offset/length!\r\n");
            return RC_BAD_FILE_FORMAT;
        }
        // FwImgVersionText reads the first three words of the text segment, so 12 bytes must be
        // there even if the segment claims to be shorter.
        if (i == FWIMG_SEG_TEXT && (uint64_t)s.fileOffset + 12 > bound) {
            util_print("invalid text segment offset!\r\n");
            return RC_BAD_FILE_FORMAT;
        }
        // The image length is the furthest segment end relative to the start address. Start
        // 0x10000, load address 0x10100 and length 0x40 give an end of 0x140.
        uint64_t segEnd = (uint64_t)s.loadAddr - h.startAddr + s.length;
        if (segEnd > end)
            end = segEnd;
        any = true;
    }
    if (!any) {
        util_print("invalid file format!\r\n");
        return RC_BAD_FILE_FORMAT;
    }
    *imageLength = (uint32_t)end;
    return RC_SUCCESS;
}

/* The header and segments of a segmented image file of dataLength bytes,
 * with the part of the file the segments may take and the image length
 * they give; 26 after the message. */
static int CheckImageFile(const uint8_t* data, uint32_t dataLength, FWIMG_HDR* h, uint32_t* bound,
                          uint32_t* imageLength) {
    // The size test comes first, so the magic and the header are read only from a file long enough
    // to hold them.
    if (dataLength < sizeof(FWIMG_HDR) || NvramGetLe32(data) != FWIMG_MAGIC) {
        util_print("invalid file format!\r\n");
        return RC_BAD_FILE_FORMAT;
    }
    *h = ParseSegmentHeader(data);
    uint32_t limit = SegmentFileLimit();
    *bound = dataLength < limit ? dataLength : limit;
    return CheckSegments(*h, *bound, limit, imageLength);
}

// Runs the same checks as FwQz7DirWriteBuffer without touching NVRAM, so a caller can reject a bad
// file before it changes anything.
int FwImgCheckFile(const uint8_t* data, uint32_t length) {
    FWIMG_HDR h;
    uint32_t bound = 0, imageLength = 0;
    return CheckImageFile(data, length, &h, &bound, &imageLength);
}

// Finds the version text inside the file and returns a pointer into the caller's data, with the
// length in *n. The text need not end in a zero byte, so print it with that length. On a null
// result *n is not written.
const char* FwImgVersionText(const uint8_t* data, uint32_t length, uint32_t* n) {
    if (data == nullptr || length < sizeof(FWIMG_HDR))
        return nullptr;
    FWIMG_HDR h = ParseSegmentHeader(data);
    const DIR_ENTRY& text = h.seg[FWIMG_SEG_TEXT];
    if (text.length == 0 || (uint64_t)text.fileOffset + 12 > length)
        return nullptr;
    const uint8_t* t = data + text.fileOffset;
    uint64_t at = 0;
    // Here the third text word is a load address, turned into a file position. With the segment
    // loaded at 0x10000 and stored at 0x100, the word 0x10023 gives 0x23, rounded down to 0x20,
    // and so position 0x120. The other form takes an offset from the low 16 bits, and if neither
    // applies the text is taken from the start of the segment.
    if (util_isFendry())
        at = (uint32_t)(NvramGetBe32(t + 8) - text.loadAddr) & ~3u;
    else if ((NvramGetBe32(t) >> 26) == 3 && NvramGetBe32(t + 4) == 0)
        at = NvramGetBe32(t + 8) & 0xFFFCu;
    at += text.fileOffset;
    // The position comes from file contents, so it is checked against the file length before it is
    // used; the length scan after it also stops at the end of the file.
    if (at >= length)
        return nullptr;
    *n = (uint32_t)strnlen(reinterpret_cast<const char*>(data + at), (size_t)(length - at));
    return reinterpret_cast<const char*>(data + at);
}

/* The firmware's version text, bounded by the file. */
static void PrintSegmentVersion(const FWIMG_HDR& h, const uint8_t* data, uint32_t bound) {
    if (h.seg[FWIMG_SEG_TEXT].length == 0)
        return;
    uint32_t n = 0;
    const char* text = FwImgVersionText(data, bound, &n);
    util_print("version %.*s\r\n", text != nullptr ? (int)n : 0, text != nullptr ? text : "");
}

// Builds one contiguous image from a segmented file, adds a CRC word, and writes image, entry and
// optionally the checksums. Only primary types are accepted, so slot can index the primary
// directory directly.
int FwQz7DirWriteBuffer(uint8_t type, const uint8_t* data, uint32_t dataLength, int cpu, int setCpu,
                        int updateChecksum) {
    if (type >= CODE_IMAGE_EXT_FIRST || data == nullptr)
        return RC_USAGE;
    DirWorkDir dir;
    memset(dir, 0, sizeof(dir));
    int slot = 0;
    int rc = FwQz7DirFindEntry(dir, type, &slot, 1);
    if (rc != RC_SUCCESS && rc != RC_DIR_ENTRY_FOUND)
        return rc;
    util_print("Programming...");
    FWIMG_HDR h;
    uint32_t bound = 0, imageLength = 0;
    // The file is checked before space is sought, because the search may move images, and a bad
    // file should not cause that.
    rc = CheckImageFile(data, dataLength, &h, &bound, &imageLength);
    if (rc != RC_SUCCESS)
        return rc;
    PrintSegmentVersion(h, data, bound);
    /* a segment end off the word grid is padded so the trailer is a word */
    uint32_t padded = Round4(imageLength);
    uint32_t offset = 0;
    // The extra 4 bytes are for the CRC trailer. An image of 0x1002 bytes is padded to 0x1004 and
    // takes 0x1008 in NVRAM, or 0x402 words in the entry.
    rc = FwQz7DirFindNvramSpace(dir, &offset, padded + 4, 1);
    if (rc != RC_SUCCESS) {
        util_print("Failed to find space in NVRAM!\r\n");
        return rc;
    }
    uint8_t* image = static_cast<uint8_t*>(AllocWrapper(padded + 4));
    if (image == nullptr) {
        LogAllocFailure("FwQz7DirWriteBuffer: pNvramImage allocation failed!\n");
        return RC_NO_MEMORY;
    }
    // The zeros remain wherever prgSegment writes neither data nor a whole fill word, and in the
    // padding, so the CRC covers defined bytes throughout.
    memset(image, 0, padded + 4);
    uint32_t cur = 0;
    for (int i = 0; i < FWIMG_SEGMENTS; i++)
        if (h.seg[i].length != 0)
            prgSegment(kSegmentNames[i], &cur, h.startAddr, offset, data, &h.seg[i], image);
    // After the last segment cur equals the length that CheckSegments computed, so rounding gives
    // padded again and the trailer falls exactly on the last 4 bytes of the buffer.
    cur = Round4(cur);
    NvramPutLe32(image + cur, ~Q5ComputeCrc32(image, cur, 0xFFFFFFFFu));
    uint32_t total = cur + 4;
    if (QuitBeforeWrite()) {
        FreeWrapper(image);
        return RC_CLOSE_EVENT;
    }
    bool ok = NvWrite(offset, image, total / 4);
    FreeWrapper(image);
    if (!ok) {
        UtilUpdateFWFail();
        return RC_NVRAM_UPDATE;
    }
    UtilUpdateFWPassed();

    // For cpu 1 a constant load address goes into the entry in place of the one from the file. The
    // segments are still laid out relative to the file's own start address.
    uint32_t load = cpu == 1 ? FWIMG_CPUB_LOAD_ADDR : h.startAddr;
    uint32_t word1 = DirEntryCompose(type, total / 4, cpu, setCpu);
    util_print("Updating Directory...\r\n");
    util_print("code_len image     = %08x\r\n", word1);
    util_print("code len           = %08x\r\n", (word1 * 4) & 0xFFFFFCu);
    util_print("sram_start_address = %08x\r\n", load);
    util_print("code_start_address = %08x\r\n", offset);
    dir[slot] = DirEntryToNvram(load, word1, offset);
    if (!NvWrite(NVRAM_DIR_OFFSET + NVRAM_DIR_ENTRY_SIZE * (uint32_t)slot, &dir[slot], 3)) {
        UtilUpdateFWFail();
        return RC_NVRAM_UPDATE;
    }
    if (updateChecksum) {
        rc = UpdateDirChecksum();
        if (rc != RC_SUCCESS) {
            UtilUpdateFWFail();
            return rc;
        }
    }
    UtilUpdateFWPassed();
    return RC_SUCCESS;
}

// Reads the file into memory under the same size limit that the segment checks use, and hands it
// to FwQz7DirWriteBuffer. The buffer belongs to this function and is freed whatever the write
// returns.
int FwQz7DirWriteFile(uint8_t type, const char* fileName, int cpu, int setCpu, int updateChecksum) {
    uint8_t* data = nullptr;
    uint32_t length = 0;
    if (fileName == nullptr ||
        !UtilReadFileMemAlloc(fileName, 0, 0, SegmentFileLimit(), &length, &data)) {
        util_print("Failed to read file (%s) into memory!\r\n", fileName ? fileName : "");
        return RC_READ_IMAGE_FILE;
    }
    util_print("Programming %s\r\n", fileName);
    int rc = FwQz7DirWriteBuffer(type, data, length, cpu, setCpu, updateChecksum);
    FreeWrapper(data);
    return rc;
}
