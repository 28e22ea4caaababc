/*
 * EECfgObr.cpp - the PXE boot agent: its option-ROM chain checked against
 * the controller, every image patched to the controller's PCI identifiers
 * (the x86 image's checksum byte kept right), sealed with a CRC and written
 * as directory entry 0; then the expansion-ROM size code in the port
 * feature words of the manufacturing blocks.
 *
 * The chain is a file from outside: every header, PCI data structure,
 * vendor data block and checksum range is found inside the file before it
 * is read or patched, and nothing is written before the whole chain passed.
 */
#include <stdio.h>
#include <string.h>

#include "AntiRollback.h"
#include "BootAgents.h"
#include "BootCode.h"
#include "ChipIdentity.h"
#include "ChipPredicates.h"
#include "Directory.h"
#include "FilterDevices.h"
#include "HostGlobals.h"
#include "NvramLayout.h"
#include "Qz7Module.h"
#include "Utility.h"
#include "selfboot.h"

namespace {

const char kInvalidPxe[] = "Invalid PXE image!\r\n";
const uint32_t kWindows[2] = {0, 0x8000};
const uint32_t kWindowMin = 32;
const uint32_t kRomHeaderBytes = 0x1A; /* through the PCIR offset */
const uint32_t kPcirBytes = 0x1B;      /* through the CLP entry byte */
const uint32_t kVendorBytes = 0x24;    /* through the utility information offset */
const uint32_t kObrLoad = 0x10000;
const uint16_t kRomSignature = 0xAA55;
const uint16_t kVendorPcuIncluded = 0x100;
const uint16_t kVendorBusValid = 0x800;
const uint16_t kVendorPcie = 0x1000;
const uint32_t kBusPciExpress = 3;
const uint32_t kEngineeringMode = 0x8;

bool Inside(uint32_t length, uint64_t at, uint64_t bytes) {
    return at <= length && bytes <= length - at;
}

uint16_t Le16(const uint8_t* p) {
    return uint16_t(p[0] | p[1] << 8);
}

void PutLe16(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}

/* The controller takes PCI Express boot agents. */
bool PcieController() {
    _NIC_INFO* nic = util_curNic();
    return (nic != nullptr && nic->family.busType == kBusPciExpress) || util_isGorran();
}

/* A window of the chain: 1 it holds a ROM image, 0 it is too short or
 * (beyond the first) holds none, -1 the first window holds none. */
int WindowRom(const uint8_t* image, uint32_t length, uint32_t window) {
    if (window + kWindowMin >= length)
        return 0;
    if (Le16(image + window) == kRomSignature)
        return 1;
    return window == 0 ? -1 : 0;
}

int Refuse(const char* text) {
    if (text != nullptr)
        util_print("%s", text);
    return RC_BAD_FILE_FORMAT;
}

/* The device identifier an x86 image with vendor data must carry:
 * 0 patch, 1 refused (printed), 2 the chain ends here unpatched. */
int CheckAgentId(const uint8_t* image, uint32_t length, uint32_t vendor, uint16_t deviceId) {
    if (!Inside(length, vendor, kVendorBytes))
        return 1;
    if (deviceId == OBR_STOP_DEVICE_ID)
        return 2;
    if (deviceId == OBR_REFUSED_DEVICE_ID) {
        util_print("%s", kInvalidPxe);
        return 1;
    }
    if ((Le16(image + vendor) & kVendorBusValid) && PcieController()) {
        if (deviceId == OBR_PCIE_DEVICE_ID)
            return 0;
        util_print("Invalid PXE image!, DeviceID = 0x%x\r\n", deviceId);
        return 1;
    }
    if (deviceId == OBR_PCI_DEVICE_ID)
        return 0;
    util_print("%s", kInvalidPxe);
    return 1;
}

/* Writes the controller's identifiers into one image; an x86 image gets
 * its checksum byte recomputed over its initialization size. */
bool PatchIds(uint8_t* image, uint32_t length, uint32_t start, uint32_t pcir, uint8_t codeType,
              uint16_t vendorId, uint16_t deviceId) {
    uint8_t* p = image + pcir;
    if (Le16(p + 4) == vendorId && Le16(p + 6) == deviceId)
        return true;
    uint32_t sumBytes = uint32_t(image[start + 2]) * 512;
    if (codeType == 0 && !Inside(length, start, sumBytes))
        return false;
    util_print("Updating PCI ROM (type %d) header with Vendor ID = 0x%04x, Device ID = 0x%04x\n",
               codeType, vendorId, deviceId);
    PutLe16(p + 4, vendorId);
    PutLe16(p + 6, deviceId);
    if (codeType == 0) {
        image[start + 7] = 0;
        image[start + 7] = util_2s_complement(image + start, sumBytes, 1);
    }
    return true;
}

/* Step 5: whether either window holds a CLP image; 26 when window 0 is no
 * ROM or a PCI data structure leaves the file. */
int DetectClp(const uint8_t* image, uint32_t length, bool* clp) {
    *clp = false;
    for (uint32_t w : kWindows) {
        int rom = WindowRom(image, length, w);
        if (rom < 0)
            return Refuse(kInvalidPxe);
        if (rom == 0)
            continue;
        uint32_t pcirOff = Le16(image + w + 0x18);
        if (pcirOff == 0)
            continue;
        if (!Inside(length, uint64_t(w) + pcirOff, kPcirBytes))
            return Refuse(kInvalidPxe);
        if (image[w + pcirOff + 0x1A] != 0)
            *clp = true;
    }
    return RC_SUCCESS;
}

/* What the bus check found of the vendor data. */
struct VendorInfo {
    bool found = false;
    uint16_t flags = 0;
    bool pcuIncluded = false;
};

/* Step 7: the vendor flags must name the controller's bus; a chain with
 * vendor data but no bus flag may not carry a code revision above 0x81FF. */
int CheckBusType(const uint8_t* image, uint32_t length, bool clp, VendorInfo* v) {
    for (uint32_t w : kWindows) {
        int rom = WindowRom(image, length, w);
        if (rom < 0)
            return Refuse(kInvalidPxe);
        if (rom == 0)
            continue;
        if (uint64_t(image[w + 2]) * 512 + w >= length || clp)
            continue;
        uint32_t vendorOff = Le16(image + w + 8);
        if (vendorOff != 0) {
            uint64_t at = uint64_t(w) + vendorOff;
            if (!Inside(length, at, kVendorBytes))
                return Refuse(kInvalidPxe);
            v->found = true;
            v->flags = Le16(image + at);
            if (v->flags & kVendorPcuIncluded) {
                uint64_t info = at + Le16(image + at + 0x22);
                if (!Inside(length, info, 2))
                    return Refuse(kInvalidPxe);
                v->pcuIncluded = Le16(image + info) != 0;
            }
            if ((v->flags & kVendorBusValid) && (v->flags & kVendorPcie) && !PcieController())
                return Refuse("PXE image is for PCI-E Devices only!\r\n");
            if ((v->flags & kVendorBusValid) && !(v->flags & kVendorPcie) && PcieController())
                return Refuse("PXE image is for PCI Devices only!\r\n");
        }
        uint32_t pcirOff = Le16(image + w + 0x18);
        if (pcirOff != 0 && v->found && !(v->flags & kVendorBusValid)) {
            if (!Inside(length, uint64_t(w) + pcirOff, kPcirBytes))
                return Refuse(kInvalidPxe);
            if (Le16(image + w + pcirOff + 0x12) > 0x81FF)
                return Refuse(nullptr);
        }
    }
    return RC_SUCCESS;
}

/* The anti-rollback minimums of the boot agent and its EFI driver. */
int CheckObrMinimum(FilterDevices& record) {
    if (int made = createAntiRollbackDir(); made != RC_SUCCESS) {
        util_print("Failed to create Anti-Rollback directory!\r\n");
        return made;
    }
    if (!record.isValid())
        return RC_SUCCESS;
    uint32_t pxeMin[3] = {0, 0, 0}, efiMin[3] = {0, 0, 0};
    if (get_min_version_for_component(ARB_OBR, pxeMin, 3) != RC_SUCCESS) {
        util_print("Failed to get minimum version for OBR component!\r\n");
        return RC_NVRAM_READ;
    }
    if (get_min_version_for_component(ARB_UEFI, efiMin, 3) != RC_SUCCESS) {
        util_print("Failed to get minimum version for UEFI component!\r\n");
        return RC_NVRAM_READ;
    }
    FwVersion3 pxe, efi;
    if (!record.getOBRVersions(&pxe, &efi))
        return RC_SUCCESS;
    FwVersion3 pm{pxeMin[0], pxeMin[1], pxeMin[2]}, em{efiMin[0], efiMin[1], efiMin[2]};
    if (FwVersionNewer(pm, pxe)) {
        util_print("OBR (PXE) firmware version %d.%d.%d does not meet minimum requirement "
                   "%d.%d.%d\n",
                   pxe.major, pxe.minor, pxe.build, pm.major, pm.minor, pm.build);
        return RC_WRONG_VERSION;
    }
    if (FwVersionNewer(em, efi)) {
        util_print("UEFI firmware version %d.%d.%d does not meet minimum requirement %d.%d.%d\n",
                   efi.major, efi.minor, efi.build, em.major, em.minor, em.build);
        return RC_WRONG_VERSION;
    }
    return RC_SUCCESS;
}

/* Step 3: versions, minimums and the downgrade rule of an upgrade. */
int CheckObrVersions(const uint8_t* image, uint32_t length, uint32_t flags) {
    FilterDevices record(image, length, kObr);
    bool downgrade = false;
    if (!(util_flags() & kEngineeringMode) && !record.isPXEVersionDowngrade(&downgrade))
        return NoVersionInformation(record);
    if (util_isDrevan() || util_isOmbr()) {
        int rc = CheckObrMinimum(record);
        if (rc != RC_SUCCESS)
            return rc;
    }
    return downgrade ? sb_versionRule(flags) : RC_SUCCESS;
}

/* Step 2: the entry must exist for an upgrade and must not for an add. */
int CheckObrEntry(uint32_t flags) {
    int index = 0;
    int rc = FwQz7DirFind(CODE_IMAGE_OBR, &index);
    bool add = (flags & PRG_FLAG_ADD) != 0;
    if (rc == RC_SUCCESS && add) {
        util_print("OBR firmware is existing. Please use upgrade command to upgrade it\n");
        return RC_OBR_EXISTING;
    }
    if (rc == RC_DIR_NOT_FOUND && !add && !(util_flags() & kEngineeringMode)) {
        util_print("OBR firmware is not existing. Will not proceed with OBR upgrade!.\r\n");
        return RC_OBR_NOT_EXISTING;
    }
    return rc == RC_DIR_NOT_FOUND ? RC_SUCCESS : rc;
}

void PrintUpdating(const uint8_t present[8], uint32_t length) {
    util_print("Updating PXE ");
    if (present[0])
        util_print("%s ", "UNDI16");
    if (present[1])
        util_print("%s ", "FCODE");
    if (present[3])
        util_print("%s ", "EFI");
    util_print("(length = %d bytes ) ...\n", (int)length);
}

/* A configuration utility inside the chain replaces the stand-alone one;
 * 0, or the failure of its lookup or erase. */
int DropStandalonePcu() {
    printf("PCU is included in the PXE image.\n");
    fflush(stdout);
    int index = 0;
    int rc = FwQz7DirFind(CODE_IMAGE_PCU, &index);
    if (rc != RC_SUCCESS)
        return rc == RC_DIR_NOT_FOUND ? RC_SUCCESS : rc;
    rc = FwQz7DirEraseExtIndex(uint8_t(index));
    if (rc != RC_SUCCESS) {
        printf("\nWarning: PCU in NVRAM CAN NOT be erased.");
        fflush(stdout);
    }
    /* the warning is all the operator hears of it, but an erase that could
     * not read or write the directory left the run part-way */
    return rc == RC_DIR_NOT_FOUND ? RC_SUCCESS : rc;
}

uint32_t ExpRomSizeCode(uint32_t size) {
    uint32_t code = 0;
    for (uint64_t bound = 64 * 1024; code < 8 && size > bound; bound *= 2)
        code++;
    return code;
}

void PutSizeCode(uint8_t* head, uint32_t at, uint32_t code) {
    uint32_t w = NvramGetBe32(head + at);
    NvramPutBe32(head + at, (w & ~FEATURE_EXPROM_SIZE_MASK) | (code << 8));
}

/* Seals and writes one manufacturing block of the head copy. */
bool WriteManufBlock(uint8_t* head, uint32_t at) {
    NvramPutLe32(head + at + NVRAM_MANUF_CRC_SPAN,
                 ~Q5ComputeCrc32(head + at, NVRAM_MANUF_CRC_SPAN, 0xFFFFFFFFu));
    return util_nvmWrite(at, reinterpret_cast<uint32_t*>(head + at), NVRAM_MANUF_SIZE / 4) == KV_OK;
}

} // namespace

bool IsValidQvClpImage(uint16_t vendorId, uint16_t deviceId) {
    if (vendorId != TLVN_VENDOR_ID)
        return false;
    for (uint16_t id : kClpDeviceIds)
        if (id == deviceId)
            return true;
    return false;
}

int update_obr_hdr(uint8_t* image, uint32_t length, uint16_t vendorId, uint16_t deviceId,
                   uint8_t present[8], int clp) {
    memset(present, 0, 8);
    uint64_t pos = 0;
    uint32_t vendor = 0; /* file offset of the vendor data; 0 none yet */
    for (;;) {
        if (!Inside(length, pos, 2) || Le16(image + pos) != kRomSignature) {
            util_print("Error: Invalid Expansion ROM (incorrect header signature).\n");
            return 1;
        }
        if (!Inside(length, pos, kRomHeaderBytes))
            return 1;
        uint32_t start = uint32_t(pos);
        uint32_t pcirOff = Le16(image + start + 0x18);
        if (pcirOff == 0) {
            util_print("Error: ROM hdr exists, but no ROM image\n");
            return 1;
        }
        uint64_t pcir = pos + pcirOff;
        if (!Inside(length, pcir, kPcirBytes))
            return 1;
        const uint8_t* p = image + pcir;
        uint64_t step = uint64_t(Le16(p + 0x10)) * 512;
        bool last = (p[0x15] & 0x80) != 0;
        uint8_t codeType = p[0x14];
        if (codeType > 7) {
            util_print("Error: Invalid ROM code type (0x%x).\n", codeType);
            return 1;
        }
        present[codeType] = 1;
        if (codeType == 0) {
            uint32_t v = Le16(image + start + 8);
            if (v != 0)
                vendor = v;
            if (vendor != 0 && !clp) {
                int verdict = CheckAgentId(image, length, vendor, Le16(p + 6));
                if (verdict == 2)
                    return 0;
                if (verdict == 1)
                    return 1;
            } else if (!IsValidQvClpImage(Le16(p + 4), Le16(p + 6))) {
                util_print("%s", kInvalidPxe);
                return 1;
            }
        }
        if (!PatchIds(image, length, start, uint32_t(pcir), codeType, vendorId, deviceId))
            return 1;
        if (step == 0 || pos >= length || step > length - pos) {
            util_print("Error: Invalid ROM image length.\n");
            return 1;
        }
        if (last)
            return 0;
        pos += step;
    }
}

int SetPxeExpRomSize(uint32_t size) {
    _NIC_INFO* nic = util_curNic();
    uint8_t head[NVRAM_HEAD_SIZE];
    memset(head, 0, sizeof(head));
    int rc = eecfg_read(&nic->adapter, head);
    if (rc != RC_SUCCESS)
        return rc;
    uint32_t code = ExpRomSizeCode(size);
    bool drevan = util_isDrevan() != 0;
    PutSizeCode(head, 0x0C4, code);
    if (util_isDualPorts())
        PutSizeCode(head, 0x0D4, code);
    if (drevan) {
        PutSizeCode(head, 0x250, code);
        PutSizeCode(head, 0x260, code);
    }
    if (!WriteManufBlock(head, NVRAM_MANUF_OFFSET) ||
        (drevan && !WriteManufBlock(head, NVRAM_MANUF2_OFFSET))) {
        UtilUpdateFWFail();
        return RC_NVRAM_UPDATE;
    }
    UtilUpdateFWPassed();
    return RC_SUCCESS;
}

int ProgramPXECode(uint8_t* image, uint32_t length, uint32_t flags) {
    _NIC_INFO* nic = util_curNic();
    SbNvramKind held = SB_KIND_LEGACY;
    if (!util_isKirrow() && nic->useNVRAM == 1) {
        int rc = sb_nvramKind(&held);
        if (rc != RC_SUCCESS)
            return rc;
    }
    if (util_isKirrow() || nic->useNVRAM != 1 || held == SB_KIND_SW) {
        util_print("N/A to this device.\n");
        return RC_NOT_SUPPORTED;
    }
    int rc = CheckObrEntry(flags);
    if (rc != RC_SUCCESS)
        return rc;
    if (!(flags & PRG_FLAG_ADD)) {
        rc = CheckObrVersions(image, length, flags);
        if (rc != RC_SUCCESS)
            return rc;
    }
    if (length >= 43 && memcmp(image + 35, "ISBT    ", 8) == 0)
        return Refuse(kInvalidPxe);
    bool clp = false;
    rc = DetectClp(image, length, &clp);
    if (rc != RC_SUCCESS)
        return rc;
    uint8_t present[8];
    if (update_obr_hdr(image, length, uint16_t(nic->adapter.vendorId),
                       uint16_t(nic->adapter.deviceId), present, clp) != 0)
        return Refuse(kInvalidPxe);
    VendorInfo vendor;
    rc = CheckBusType(image, length, clp, &vendor);
    if (rc != RC_SUCCESS)
        return rc;
    NvramPutLe32(image + length, ~Q5ComputeCrc32(image, length, 0xFFFFFFFFu));
    length += 4;
    if (util_quitRequested())
        return RC_CLOSE_EVENT;
    PrintUpdating(present, length);
    rc = FwQz7DirWrite(CODE_IMAGE_OBR, image, length, kObrLoad, 0, 0, 1);
    if (rc != RC_SUCCESS)
        return rc;
    /* The entry is written; a size code that did not follow leaves the
     * controller inconsistent, which the caller must hear about. */
    rc = SetPxeExpRomSize(length);
    if (rc != RC_SUCCESS)
        return RC_NVRAM_UPDATE;
    if (vendor.found && (vendor.flags & kVendorPcuIncluded) && vendor.pcuIncluded)
        return DropStandalonePcu();
    return RC_SUCCESS;
}
