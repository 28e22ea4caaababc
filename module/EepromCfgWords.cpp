/*
 * EepromCfgWords.cpp - "cfg" and "-w" on the legacy layout: the words of the manufacturing blocks;
 * leans on Directory, the VPD and anti-rollback records (EECfg), extended VPD.
 */
#include <string.h>

#include "AntiRollback.h"
#include "ChipPredicates.h"
#include "DirView.h"
#include "Directory.h"
#include "EECfg.h"
#include "ExtVpd.h"
#include "NvmCfg.h"
#include "Qz7Module.h"
#include "Utility.h"
#include "Vpd.h"

/* ==== NVRAM configuration words: cfg and -w on the legacy layout ============
 * The settings live in the manufacturing blocks: per-port feature, PHY and
 * MAC fields and one word shared by all ports. A change rewrites the whole
 * 140-byte block with its CRC. The first block is kept in the controller's
 * cached head; the second block and everything shown come from a fresh read.
 */

namespace {

// Changes and shows the legacy-layout NVRAM settings. A request enters at Update_nvmcfg, and
// CfgDispatch turns its option into a bit mask and name for Update_fcfg or Update_scfg, a MAC
// change, a VPD write, a version setting or a display. The setting writers first call CfgStart,
// since they work on the cached head it makes sure of, then edit a field and hand the whole block
// to CfgWriteBlock for sealing and writing. The first block is edited in the shared cache and
// rolled back if the write fails; the second is edited in a local fresh head. VPD values go to the
// extended VPD when one is found, otherwise to the legacy area.
const char kCfgNoInfo[] = "Failed to get NVRAM information!\r\nPlease make sure no other "
                          "applications are exercising the same NIC.\r\n";
const char kCfgNotSupported[] = "Feature not supported.\n";
const char kCfgNotForDevice[] = "Feature not supported for the device.\n";

/* NVRAM byte offsets of one port's fields. */
struct CfgPortPlace {
    uint32_t mac, feature, phy;
};
// Row is the port index. The MAC and feature fields of ports 0 and 1 lie in the first block and
// those of ports 2 and 3 in the second, but the PHY words of all four ports lie in the second
// block. A PHY change on port 0 therefore rewrites the second block.
const CfgPortPlace kCfgPorts[4] = {
    {126, 196, 632}, {206, 212, 636}, {522, 592, 640}, {602, 608, 644}};
const uint32_t kCfgSharedWord = 220;
// Bit 18 of a PHY word, the same bit CfgShowEverything prints as "PHY Shutdown".
const uint32_t kCfgPhyShutdown = 0x40000;

/* The fresh head: zeroed first, so that bytes a short read leaves out
 * show as 0. */
struct CfgHead {
    // Sized as the whole head so that NVRAM byte offsets index it directly, with no rebasing to a
    // block.
    uint8_t bytes[NVRAM_HEAD_SIZE];
};

// Unchecked: CfgCheckPort has to accept the port before it is used to index kCfgPorts.
uint32_t CfgPort() {
    return util_curNic()->family.portIndex;
}

bool CfgIs(const char* name, const char* what) {
    return strcmp(name, what) == 0;
}

// On these chips the management enable bit, 0x80, is kept in port 0's feature word whichever port
// is selected. Update_fcfg and CfgShowManagement both ask here, so the bit shown is the bit that
// was set.
bool CfgMgmtOnPort0() {
    return util_isWendrel() || util_isDrevan() || util_isOmbr();
}

/* Usable NVRAM head (and, unless only shown, not the one boot code we must
 * not touch): 0, 4 or 87. */
int CfgStart(bool changing) {
    if (!HasEEPROMInfo()) {
        // A user who asked to quit gets the return code without the message.
        if (!util_quitRequested())
            util_print(kCfgNoInfo);
        return RC_NVRAM_READ;
    }
    // Only changes are refused here; display_nvmcfg passes false and can still show such a
    // controller.
    if (changing && isBadQuarrixBootCode()) {
        util_print(BAD_QUARRIX_BOOTCODE_TEXT);
        return RC_BAD_QUARRIX_BOOTCODE;
    }
    return RC_SUCCESS;
}

int CfgFreshRead(CfgHead* head) {
    memset(head->bytes, 0, sizeof(head->bytes));
    return eecfg_read(&util_curNic()->adapter, head->bytes) == 0 ? RC_SUCCESS : RC_NVRAM_READ;
}

// Guards the four rows of kCfgPorts: ports 0 to 3 pass, 4 and above are refused. Update_mac asks
// for no message and reports the refusal by its return code alone.
int CfgCheckPort(bool message) {
    uint32_t port = CfgPort();
    if (port <= 3)
        return RC_SUCCESS;
    if (message)
        util_print("Unsupported Port ID %d\r\n", static_cast<int>(port));
    return RC_NIC_NOT_SUPPORTED;
}

/* Writes one 140-byte block (data in NVRAM order) at its offset after
 * sealing its CRC. */
int CfgWriteBlock(uint32_t offset, uint8_t* block, const char* lead) {
    // The CRC goes in little-endian, while the configuration words are big-endian. It is stored
    // into the caller's buffer, so for the first block the cached CRC changes along with the field
    // and a rollback must cover it too.
    NvramPutLe32(block + NVRAM_MANUF_CRC_SPAN,
                 ~Q5ComputeCrc32(block, NVRAM_MANUF_CRC_SPAN, 0xFFFFFFFFu));
    util_print("%sUpdating NVRAM ... \r\n", lead);
    // The write takes 32-bit words, and the block is a byte position inside a larger buffer; the
    // copy provides properly aligned words without changing the byte order.
    uint32_t words[NVRAM_MANUF_SIZE / 4];
    memcpy(words, block, sizeof(words));
    uint32_t st = util_nvmWrite(offset, words, NVRAM_MANUF_SIZE / 4);
    if (st != KV_OK) {
        util_debug("cfg: writing the block at 0x%X failed (%u)\n", offset, st);
        UtilUpdateFWFail();
        return RC_NVRAM_UPDATE;
    }
    UtilUpdateFWPassed();
    return RC_SUCCESS;
}

/* The first block from the cache. A failed write puts the cached block back
 * as it was, so that no later write commits the refused change. */
int CfgWriteFirstBlock(const uint8_t* before, const char* lead) {
    uint8_t* cached = util_curNic()->eepromInfo.raw + NVRAM_MANUF_OFFSET;
    int rc = CfgWriteBlock(NVRAM_MANUF_OFFSET, cached, lead);
    if (rc != RC_SUCCESS)
        memcpy(cached, before, NVRAM_MANUF_SIZE);
    return rc;
}

// The head is the caller's own copy, so a failed write leaves nothing to put back.
int CfgWriteSecondBlock(CfgHead* head, const char* lead) {
    return CfgWriteBlock(NVRAM_MANUF2_OFFSET, head->bytes + NVRAM_MANUF2_OFFSET, lead);
}

/* Feature words of ports 0 and 1 come from the cache, 2 and 3 from the
 * fresh head. */
uint32_t CfgFeature(const CfgHead& head, uint32_t port) {
    // Ports 0 and 1 are written back from the cache, so their old values must come from there too;
    // comparing against another source could report a change that was not requested. Ports 2 and 3
    // are written back from the fresh head for the same reason.
    const uint8_t* from = port < 2 ? util_curNic()->eepromInfo.raw : head.bytes;
    return NvramGetBe32(from + kCfgPorts[port].feature);
}

/* Presence of the firmware a feature bit enables: 0, or 91, 65, 97. */
int CfgFirmwarePresent(const char* name) {
    if (CfgIs(name, "ASF") && !util_hasASF()) {
        util_print("Error: %s firmware cannot be found in NVRAM!\r\n", "ASF");
        return 91;
    }
    if (CfgIs(name, "SMQ") && !util_hasSMQ()) {
        util_print("Error: %s firmware cannot be found in NVRAM!\r\n", "SMQ");
        return 65;
    }
    if (CfgIs(name, "MGMT") && !util_hasSMQ() && !util_hasIPMI() && !util_hasASF() &&
        !util_hasAPEFW1()) {
        util_print("Error: management firmware cannot be found in NVRAM!\r\n");
        return 97;
    }
    return RC_SUCCESS;
}

/* Bits 27, 21 and 20 of a boot-protocol code (bit 2, bits 1-0). */
uint32_t CfgProtocolBits(uint32_t code) {
    // Code 7 gives 0x300000 from its low two bits and 0x8000000 from bit 2, together 0x8300000,
    // the full field mask. Higher bits of the code are dropped.
    return (code & 3u) << 20 | (code & 4u) << 25;
}

// Inverse of CfgProtocolBits: a feature word with 0x8300000 set yields 4 + 3 = 7, which
// obr_protocol_str names "None".
uint32_t CfgProtocolIndex(uint32_t feature) {
    return ((feature >> 27) & 1u) << 2 | ((feature >> 20) & 3u);
}

} // namespace

const char* obr_protocol_str(uint32_t index) {
    static const char* const kNames[8] = {"PXE",     "RPL",     "BOOTP",   "iSCSI",
                                          "Invalid", "Invalid", "Invalid", "None"};
    return index < 8 ? kNames[index] : "Invalid";
}

// Loads the feature and PHY words of all four ports, edits one of them, and lets the comparison
// with the old values choose the block to write. Every refusal comes before the cache is touched.
// For the boot protocol, value is a code; for other names 1 sets the mask bits and anything else
// clears them.
int Update_fcfg(uint32_t value, uint32_t mask, const char* name) {
    int rc = CfgStart(true);
    if (rc != RC_SUCCESS)
        return rc;
    CfgHead head;
    if ((rc = CfgFreshRead(&head)) != RC_SUCCESS || (rc = CfgCheckPort(true)) != RC_SUCCESS)
        return rc;
    if ((rc = CfgFirmwarePresent(name)) != RC_SUCCESS)
        return rc;
    uint32_t port = CfgPort();
    bool phy = CfgIs(name, "PHY");
    // Settles where the bit lives before the region test below: a management change made from port
    // 2 or 3 then lands in port 0's word, in the first block, and needs no second block.
    bool onPort0 = CfgIs(name, "MGMT") && mask == 0x80 && CfgMgmtOnPort0();
    /* the second block exists only on chips that have it: nothing of it is
     * changed elsewhere */
    if (!util_device_support_manufactureII_region() && (phy || (port >= 2 && !onPort0))) {
        util_print(kCfgNotForDevice);
        return RC_NOT_SUPPORTED;
    }
    uint32_t feature[4], oldFeature[4], phyWord[4], oldPhy[4];
    for (uint32_t p = 0; p < 4; p++) {
        feature[p] = oldFeature[p] = CfgFeature(head, p);
        phyWord[p] = oldPhy[p] = NvramGetBe32(head.bytes + kCfgPorts[p].phy);
    }
    if (CfgIs(name, "OBR BOOT PROTOCOL")) {
        // The three protocol bits are cleared first; otherwise going from code 3 to code 0 would
        // leave bits 20 and 21 set.
        feature[port] = (feature[port] & ~0x08300000u) | CfgProtocolBits(value);
    } else {
        uint32_t b = value == 1 ? mask : 0;
        // The word is picked in this order: port 0 for shared management, the PHY word, then the
        // selected port's feature word.
        uint32_t* word = onPort0 ? &feature[0] : phy ? &phyWord[port] : &feature[port];
        *word = (*word & ~mask) | b;
    }
    util_debug("Update_fcfg: port %u mask 0x%X port0 0x%08X->0x%08X port1 0x%08X->0x%08X\n", port,
               mask, oldFeature[0], feature[0], oldFeature[1], feature[1]);
    _NIC_INFO* nic = util_curNic();
    // One request edits one word, so at most one of the two feature branches applies. Both words
    // of the pair are stored, and the untouched one gets back the value it already had.
    if (feature[0] != oldFeature[0] || feature[1] != oldFeature[1]) {
        uint8_t before[NVRAM_MANUF_SIZE];
        memcpy(before, nic->eepromInfo.raw + NVRAM_MANUF_OFFSET, sizeof(before));
        NvramPutBe32(nic->eepromInfo.raw + kCfgPorts[0].feature, feature[0]);
        NvramPutBe32(nic->eepromInfo.raw + kCfgPorts[1].feature, feature[1]);
        return CfgWriteFirstBlock(before, "");
    }
    if (feature[2] != oldFeature[2] || feature[3] != oldFeature[3]) {
        NvramPutBe32(head.bytes + kCfgPorts[2].feature, feature[2]);
        NvramPutBe32(head.bytes + kCfgPorts[3].feature, feature[3]);
        return CfgWriteSecondBlock(&head, "");
    }
    // A PHY request leaves the feature words alone and so arrives here. The second block is sealed
    // and written even when the bit already had the requested value and the loop stored nothing.
    if (phy) {
        for (uint32_t p = 0; p < 4; p++) {
            if (phyWord[p] != oldPhy[p]) {
                NvramPutBe32(head.bytes + kCfgPorts[p].phy, phyWord[p]);
                break;
            }
        }
        return CfgWriteSecondBlock(&head, "");
    }
    // The requested value was already in place: nothing is written, yet the controller is marked
    // as passed.
    UtilUpdateFWPassed();
    return RC_SUCCESS;
}

// Changes a field of the word shared by all ports, so no port check is made. The old value is
// taken from the cached head, the same copy that is written back, and no fresh read is needed.
int Update_scfg(uint32_t value, uint32_t mask, const char* name) {
    int rc = CfgStart(true);
    if (rc != RC_SUCCESS)
        return rc;
    // Row order matters: the test below takes index 0 to be ASPM and asks for L1 support on that
    // row alone. The search loop's bound of 5 must follow the number of rows.
    static const struct {
        const char* name;
        uint32_t shift;
    } kPlaces[] = {{"ASPM", 1}, {"TPH", 26}, {"GEN", 15}, {"LFA", 22}, {"AUX_1G", 23}};
    int place = -1;
    for (int i = 0; i < 5; i++)
        if (CfgIs(name, kPlaces[i].name))
            place = i;
    if (place < 0 || (place == 0 && util_supportL1Aspm() != 1)) {
        util_print("Error: %s feature is not supported by this device!\r\n", name);
        return RC_NOT_SUPPORTED;
    }
    _NIC_INFO* nic = util_curNic();
    uint8_t* shared = nic->eepromInfo.raw + kCfgSharedWord;
    uint32_t old = NvramGetBe32(shared);
    // The value is shifted to its field and cut to the mask, so neighbouring fields survive. TPH
    // with value 2 gives 2 << 26 = 0x8000000, inside its mask 0xC000000.
    uint32_t now = (old & ~mask) | ((value << kPlaces[place].shift) & mask);
    // An unchanged word ends here without a write and without marking the controller, unlike the
    // same case in Update_fcfg.
    if (now == old)
        return RC_SUCCESS;
    uint8_t before[NVRAM_MANUF_SIZE];
    memcpy(before, nic->eepromInfo.raw + NVRAM_MANUF_OFFSET, sizeof(before));
    NvramPutBe32(shared, now);
    return CfgWriteFirstBlock(before, "");
}

int Update_mac(const NvmCfgRequest* request) {
    int rc = CfgStart(true);
    if (rc != RC_SUCCESS)
        return rc;
    CfgHead head;
    // The fresh read is made for every port, so a failed read also stops a change to port 0 or 1,
    // although their block is taken from the cache.
    if ((rc = CfgFreshRead(&head)) != RC_SUCCESS || (rc = CfgCheckPort(false)) != RC_SUCCESS)
        return rc;
    uint32_t port = CfgPort();
    _NIC_INFO* nic = util_curNic();
    if (port < 2) {
        // Ports 0 and 1: the copy must be taken before the address is stored in the cache, as it
        // is what a failed write restores.
        uint8_t before[NVRAM_MANUF_SIZE];
        memcpy(before, nic->eepromInfo.raw + NVRAM_MANUF_OFFSET, sizeof(before));
        memcpy(nic->eepromInfo.raw + kCfgPorts[port].mac, request->mac, 6);
        return CfgWriteFirstBlock(before, "\r\n");
    }
    // The addresses of ports 2 and 3 lie in the second block, so chips without that region are
    // refused before anything is edited.
    if (!util_device_support_manufactureII_region()) {
        util_print(kCfgNotForDevice);
        return RC_NOT_SUPPORTED;
    }
    memcpy(head.bytes + kCfgPorts[port].mac, request->mac, 6);
    return CfgWriteSecondBlock(&head, "\r\n");
}

namespace {

/* The legacy VPD of the fresh head: 0 decoded, else the decoder's result. */
int CfgLegacyVpd(const CfgHead& head, VpdInfo* info) {
    uint8_t vpd[NVRAM_VPD_SIZE];
    memcpy(vpd, head.bytes + NVRAM_VPD_OFFSET, sizeof(vpd));
    return get_vpd_info(info, vpd, nullptr);
}

/* Extended VPD of the controller into block (1024 bytes): true when present. */
/* The extended VPD block: 0 with *found, or 4 when it could not be read
 * (never taken for a board without one: its legacy VPD area is another
 * region). */
int CfgExtVpd(uint8_t* block, bool* found) {
    memset(block, 0, EXTVPD_BLOCK_MAX);
    int any = 0;
    int rc = EXTVPD_if_extended_vpd(block, &any, 0);
    *found = rc == 0 && any;
    // Only a read failure is passed on. Any other nonzero result leaves *found false and returns
    // success, which sends the caller to the legacy VPD.
    return rc == RC_NVRAM_READ ? rc : RC_SUCCESS;
}

int CfgShowV0(const CfgHead& head) {
    uint8_t block[EXTVPD_BLOCK_MAX + 4];
    bool found = false;
    if (CfgExtVpd(block, &found) != RC_SUCCESS)
        return RC_NVRAM_READ;
    // An extended VPD takes precedence: when it exists, the legacy area is not consulted, even if
    // the keyword is missing from the extended one.
    if (found) {
        EXTVPD_show_vpd_info(block, "V0");
        return RC_SUCCESS;
    }
    VpdInfo info;
    if (CfgLegacyVpd(head, &info) == 0 && info.vendorV0[0] != 0)
        util_print("VPD (V0): %s\n", info.vendorV0);
    return RC_SUCCESS;
}

int CfgShowYb(const CfgHead& head) {
    uint8_t block[EXTVPD_BLOCK_MAX + 4];
    bool found = false;
    if (CfgExtVpd(block, &found) != RC_SUCCESS)
        return RC_NVRAM_READ;
    if (found) {
        EXTVPD_show_vpd_info(block, "YB");
        return RC_SUCCESS;
    }
    VpdInfo info;
    if (CfgLegacyVpd(head, &info) != 0 || info.systemYBLength == 0)
        return RC_SUCCESS;
    util_print("VPD (YB):");
    // The length byte comes from the decoded VPD, so the array size bounds the loop as well.
    for (uint32_t i = 0; i < info.systemYBLength && i < sizeof(info.systemYB); i++)
        util_print(" 0x%x", info.systemYB[i]);
    util_print("\n");
    return RC_SUCCESS;
}

int CfgShowMinPackage() {
    uint32_t v[4] = {};
    int rc = get_min_version_for_component(ARB_PACKAGE, v, 4);
    if (rc != RC_SUCCESS)
        return rc;
    util_print("Minimum Package version: %d.%d.%d.%d\r\n", (int)v[0], (int)v[1], (int)v[2],
               (int)v[3]);
    return RC_SUCCESS;
}

// Here w is the selected port's feature word and w0 that of port 0. The first firmware found
// decides the label, in the order ASF, IPMI, SMQ, APE. Only the APE line may read port 0's word,
// on the chips where CfgMgmtOnPort0 holds.
void CfgShowManagement(uint32_t w, uint32_t w0) {
    if (util_hasASF())
        util_print("asf/smq: %d (asf)\r\n", (int)((w >> 7) & 1));
    else if (util_hasIPMI())
        util_print("asf/smq: %d (ipmi)\r\n", (int)((w >> 7) & 1));
    else if (util_hasSMQ())
        util_print("asf/smq: %d (smq)\r\n", (int)((w >> 7) & 1));
    else if (util_hasAPEFW1())
        util_print("mgmt fw: %d (APE fw)\r\n", (int)(((CfgMgmtOnPort0() ? w0 : w) >> 7) & 1));
    else
        util_print("Management firmware cannot be found in NVRAM\r\n");
}

// A failed directory lookup is returned as an error, while an entry that cannot be read or is too
// short prints a note and counts as success. CfgShowEverything ends with this call, so its result
// becomes the result of the whole listing.
int CfgShowAntiRollback() {
    _KV_FW_MEDIA_CODE_OFFSET_REGION entry;
    int index = 0;
    int rc = FwQz7DirFindEx(CODE_IMAGE_ANTI_ROLLBACK, &entry, &index);
    if (rc != RC_SUCCESS) {
        util_print("Failed to find Anti-Rollback configuration in NVM. Error code: %d\n", rc);
        return rc;
    }
    uint8_t bytes[ANTIROLLBACK_RECORD_BYTES] = {};
    uint32_t length = 0;
    if (FwQz7DirRead(CODE_IMAGE_ANTI_ROLLBACK, bytes, sizeof(bytes), &length) != RC_SUCCESS) {
        util_print("Anti-Rollback configuration not present in NVM.\n");
        return RC_SUCCESS;
    }
    if (length < ANTIROLLBACK_DATA_BYTES) {
        util_print("Anti-Rollback configuration read size mismatch.\n");
        return RC_SUCCESS;
    }
    int w[23];
    // These 23 words, 92 bytes, are little-endian, unlike the big-endian words of the
    // manufacturing blocks.
    for (int i = 0; i < 23; i++)
        w[i] = static_cast<int>(NvramGetLe32(bytes + 4 * i));
    util_print("\n");
    util_print("Anti-Rollback configuration:\n");
    if (util_isDrevan())
        util_print("Bootcode Kelmar minimum version: %d.%d\n", w[0], w[1]);
    if (util_isOmbr())
        util_print("Bootcode Lissen minimum version: %d.%d\n", w[2], w[3]);
    util_print("OBR minimum version: %d.%d.%d\n", w[4], w[5], w[6]);
    util_print("UEFI minimum version: %d.%d.%d\n", w[7], w[8], w[9]);
    util_print("NCSI minimum version: %d.%d.%d.%d\n", w[10], w[11], w[12], w[13]);
    util_print("PCU minimum version: %d.%d.%d.%d\n", w[14], w[15], w[16], w[17]);
    util_print("Anti-rollback gate generation counter: %d\n", w[18]);
    util_print("Package version: %d.%d.%d.%d\n", w[19], w[20], w[21], w[22]);
    return RC_SUCCESS;
}

// Shows the fresh head for every port, including ports 0 and 1, whose edits start from the cache.
// The port must already have passed CfgCheckPort.
int CfgShowEverything(const CfgHead& head, int all) {
    uint32_t port = CfgPort();
    uint32_t w = NvramGetBe32(head.bytes + kCfgPorts[port].feature);
    uint32_t p = NvramGetBe32(head.bytes + kCfgPorts[port].phy);
    uint32_t s = NvramGetBe32(head.bytes + kCfgSharedWord);
    uint32_t w0 = NvramGetBe32(head.bytes + kCfgPorts[0].feature);
    util_print("obr/pxe: %d\r\n", (int)((w >> 1) & 1));
    util_print("PHY Shutdown: %d\r\n", (int)((p >> 18) & 1));
    CfgShowManagement(w, w0);
    if (util_supportL1Aspm())
        util_print("aspm: %d\n", (int)((s >> 1) & 1));
    else
        util_print("aspm: not supported for the device\n");
    if (util_supportTPH())
        util_print("TPH: %d\n", (int)((s >> 26) & 3));
    else
        util_print("TPH: not supported for the device\n");
    util_print("wol: %d\n", (int)(w & 1));
    // The bit counts from zero: clear prints 1 and set prints 2. This line is the one thing the
    // all flag adds.
    if (all)
        util_print("gen: %d\n", (int)(((s >> 15) & 1) + 1));
    uint8_t block[EXTVPD_BLOCK_MAX + 4];
    bool found = false;
    if (CfgExtVpd(block, &found) != RC_SUCCESS)
        return RC_NVRAM_READ;
    if (found) {
        EXTVPD_show_vpd_info(block, "V0");
        util_print("\n");
        EXTVPD_show_vpd_info(block, "YB");
    } else {
        // Each of these two calls looks for the extended VPD again by itself, so a read failure
        // can still surface here.
        int rc = CfgShowV0(head);
        if (rc == RC_SUCCESS)
            rc = CfgShowYb(head);
        if (rc != RC_SUCCESS)
            return rc;
    }
    util_print("Secure SOC Enabled: %s\n", IsMarrowChipPresentOnCurrCtrl() ? "Yes" : "No");
    util_print("Link flap Avoidance: %s\n", (s >> 22) & 1 ? "Yes" : "No");
    util_print("Up to 1Gbs link in Vaux: %s\n", (s >> 23) & 1 ? "Yes" : "No");
    return CfgShowAntiRollback();
}

} // namespace

int display_nvmcfg(uint32_t selector, int all) {
    int rc = CfgStart(false);
    if (rc != RC_SUCCESS)
        return rc;
    CfgHead head;
    if ((rc = CfgFreshRead(&head)) != RC_SUCCESS || (rc = CfgCheckPort(true)) != RC_SUCCESS)
        return rc;
    // Safe to index only because CfgCheckPort ran above.
    uint32_t w = NvramGetBe32(head.bytes + kCfgPorts[CfgPort()].feature);
    switch (selector) {
    case NVMCFG_SHOW_ALL:
        return CfgShowEverything(head, all);
    case NVMCFG_SHOW_OBR_BOOT_PROTOCOL: {
        uint32_t index = CfgProtocolIndex(w);
        util_print("obr/pxe boot protocol: %d (%s)\r\n", (int)index, obr_protocol_str(index));
        return RC_SUCCESS;
    }
    case NVMCFG_SHOW_VPDV0:
        return CfgShowV0(head);
    case NVMCFG_SHOW_VPDYB:
        return CfgShowYb(head);
    case NVMCFG_SHOW_MINPKG:
        return CfgShowMinPackage();
    default:
        return RC_USAGE;
    }
}

/* ---- VPD keywords V0 and YB ---------------------------------------------- */

namespace {

/* One keyword's new value: V0 a text, YB raw bytes. */
struct VpdValue {
    char key[3];
    // Borrowed from the caller and not freed here; it must stay valid until VpdWrite returns.
    const uint8_t* data;
    uint32_t length;
    bool text;
};

// Clears the whole field first so that a shorter value leaves no tail of the old one. The length
// is not checked here; config_vpdv0 and config_vpdyb cap it beforehand.
void VpdSetEntry(ExtVpd_entry* e, const VpdValue& v) {
    memset(e->value, 0, sizeof(e->value));
    memcpy(e->value, v.data, v.length);
    e->length = static_cast<uint8_t>(v.length);
}

/* Extended VPD: the read-write entry of the keyword, else a free one. */
int VpdWriteExtended(uint8_t* block, const VpdValue& v) {
    // The block is unpacked into a table, one entry is edited, and the whole block is rebuilt from
    // the table. An existing entry keeps its flags; a new one gets them from the kind of value.
    ExtVpd_database table;
    EXTVPD_convert_EepBlock_to_SwDb(block, &table);
    ExtVpd_entry* hit = nullptr;
    // A read-only entry with the same keyword does not match, so it is left alone and a separate
    // read-write entry is used.
    for (ExtVpd_entry& e : table.entry)
        if ((e.flags & EXTVPD_FLAG_VALID) && (e.flags & EXTVPD_FLAG_RW) &&
            e.keyword[0] == v.key[0] && e.keyword[1] == v.key[1]) {
            hit = &e;
            break;
        }
    if (hit == nullptr) {
        for (ExtVpd_entry& e : table.entry)
            if (!(e.flags & EXTVPD_FLAG_VALID)) {
                hit = &e;
                break;
            }
        if (hit == nullptr) {
            util_print("No free entry for VPD keyword %s in the extended VPD!\r\n", v.key);
            return RC_NO_SPACE;
        }
        hit->keyword[0] = static_cast<uint8_t>(v.key[0]);
        hit->keyword[1] = static_cast<uint8_t>(v.key[1]);
        hit->flags = EXTVPD_FLAG_VALID | EXTVPD_FLAG_RW | (v.text ? EXTVPD_FLAG_TEXT : 0);
    }
    VpdSetEntry(hit, v);
    uint32_t length = (uint32_t)ExtVPD_Max_VPD_R_LENGTH + ExtVPD_Max_VPD_W_LENGTH;
    // Cleared only after the table has been filled from it; the rebuild then starts from zeros
    // instead of leftovers of the old layout.
    memset(block, 0, EXTVPD_BLOCK_MAX);
    /* a rebuilt block that leaves a field out would drop a value */
    if (length + 4 > EXTVPD_BLOCK_MAX ||
        EXTVPD_convert_SwDb_to_EepBlock(0, &table, block, 0) != 0) {
        util_print("VPD keyword %s does not fit in the extended VPD!\r\n", v.key);
        return RC_NO_SPACE;
    }
    return EXTVPD_write_block(block, length);
}

/* Legacy VPD of the fresh head: written only when it decoded, every default
 * it took was accepted, and the new value fits whole. */
int VpdWriteLegacy(const VpdValue& v) {
    CfgHead head;
    int rc = CfgFreshRead(&head);
    if (rc != RC_SUCCESS)
        return rc;
    uint8_t* area = head.bytes + NVRAM_VPD_OFFSET;
    VpdInfo info;
    int declined = 0;
    rc = get_vpd_info(&info, area, nullptr, &declined);
    if (rc != RC_SUCCESS)
        return rc;
    if (declined) {
        util_print("Default VPD values were not accepted; VPD not changed.\r\n");
        return RC_VPD_DEFAULTS_DECLINED;
    }
    if (v.text) {
        // Without the clearing, writing "XY" over "ABCD" would leave "XYCD".
        if (info.vendorV0[0] != 0)
            memset(info.vendorV0, 0, sizeof(info.vendorV0));
        memcpy(info.vendorV0, v.data, v.length < 16 ? v.length : 16);
    } else {
        info.systemYBLength = static_cast<uint8_t>(v.length);
        memcpy(info.systemYB, v.data, v.length);
    }
    const char* lost = nullptr;
    // Must come before the encoding. The keyword reported in lost is the one that found no room,
    // which need not be the one being set.
    if (!vpd_fits(&info, &lost)) {
        util_print("VPD keyword %s does not fit in the VPD!\r\n", lost);
        return RC_NO_SPACE;
    }
    set_vpd_info(&info, area);
    uint32_t words[NVRAM_VPD_SIZE / 4];
    memcpy(words, area, sizeof(words));
    uint32_t st = util_nvmWrite(NVRAM_VPD_OFFSET, words, NVRAM_VPD_SIZE / 4);
    if (st != KV_OK) {
        /* the writers leave the controller unmarked, so this line is all
         * the operator sees of the failure */
        util_debug("cfg: writing the VPD failed (%u)\n", st);
        util_print("Write VPD failed!\r\n");
        return RC_NVRAM_UPDATE;
    }
    /* the cached head keeps what NVRAM now holds */
    memcpy(util_curNic()->eepromInfo.raw + NVRAM_VPD_OFFSET, area, NVRAM_VPD_SIZE);
    return RC_SUCCESS;
}

int VpdWrite(const VpdValue& v) {
    if (!HasEEPROMInfo()) {
        util_print("Failed to read NVRAM\n");
        return RC_NVRAM_READ;
    }
    uint8_t block[EXTVPD_BLOCK_MAX + 4];
    bool found = false;
    // A failed read stops the write here, because falling back to the legacy area could overwrite
    // it on a board that does have an extended VPD.
    int rc = CfgExtVpd(block, &found);
    if (rc != RC_SUCCESS)
        return rc;
    if (found)
        return VpdWriteExtended(block, v);
    return VpdWriteLegacy(v);
}

} // namespace

// The text needs no terminator if it is 16 bytes long. It must not be null; CfgDispatch checks
// that.
int config_vpdv0(const uint8_t* text) {
    VpdValue v = {"V0", text, (uint32_t)strnlen(reinterpret_cast<const char*>(text), 16), true};
    return VpdWrite(v);
}

// The first byte is the count and the data follows: {3, 0x10, 0x20, 0x30} stores three bytes. A
// count above the maximum is cut down to it.
int config_vpdyb(const uint8_t* bytes) {
    uint32_t count = bytes[0] > NVMCFG_VPDYB_MAX ? NVMCFG_VPDYB_MAX : bytes[0];
    VpdValue v = {"YB", bytes + 1, count, false};
    return VpdWrite(v);
}

int generate_vpddump(const char* path) {
    if (!HasEEPROMInfo()) {
        util_print("Failed to read NVRAM\n");
        return RC_NVRAM_READ;
    }
    uint8_t block[EXTVPD_BLOCK_MAX + 4];
    bool found = false;
    int rc = CfgExtVpd(block, &found);
    if (rc != RC_SUCCESS)
        return rc;
    if (!found) {
        util_print("Extended VPD is not existing for this device.\n");
        return RC_DIR_NOT_FOUND;
    }
    /* the block read has its header, so a failed dump is a failed file; its
     * 1 would read as "quit" and end the interactive shell */
    if (EXTVPD_dump(block, path) != 0) {
        util_print("Failed to write the VPD file %s\r\n", path);
        return RC_WRITE_IMAGE_FILE;
    }
    return RC_SUCCESS;
}

/* ---- the request ----------------------------------------------------------- */

bool ParseDottedVersion(const char* text, uint32_t out[4]) {
    const char* p = text;
    for (int i = 0; i < 4; i++) {
        // For "1.2.3" this meets the terminating zero where a dot is due and returns at once, so
        // nothing past the end is read.
        if (i > 0 && *p++ != '.')
            return false;
        // Requires at least one digit, which refuses "1..2.3" as well as signs and blanks.
        if (*p < '0' || *p > '9')
            return false;
        uint64_t n = 0;
        for (; *p >= '0' && *p <= '9'; p++) {
            n = n * 10 + static_cast<uint64_t>(*p - '0');
            // Tested after each digit, so n stays small enough that the next multiplication cannot
            // overflow 64 bits. 4294967295 passes and 4294967296 is refused.
            if (n > 0xFFFFFFFFu)
                return false;
        }
        out[i] = static_cast<uint32_t>(n);
    }
    // Trailing characters, such as a fifth number, make the text invalid.
    return *p == 0;
}

namespace {

int CfgSetActiveMgmt(const uint8_t* text) {
    const char* t = reinterpret_cast<const char*>(text);
    int option = 0;
    // Only a text of exactly one character counts: "t" gives 1, "p" gives 2, "m" gives 3, while
    // "tp" stays 0 and is refused.
    if (t != nullptr && t[0] != 0 && t[1] == 0)
        option = t[0] == 't' ? 1 : t[0] == 'p' ? 2 : t[0] == 'm' ? 3 : 0;
    if (option == 0) {
        util_print("type for -setman should be <t|p|m>.\n");
        return RC_USAGE;
    }
    return util_set_active_mgmt_fw(option);
}

int CfgMinPackage(const uint8_t* text) {
    if (text == nullptr) {
        util_print("Invalid package version string.\r\n");
        return RC_ARB_BAD_ARGUMENT;
    }
    uint32_t v[4];
    // Parsed before the directory is created, so a malformed version leaves NVRAM untouched.
    if (!ParseDottedVersion(reinterpret_cast<const char*>(text), v)) {
        util_print("Invalid package version format. Expected X.X.X.X\r\n");
        return RC_USAGE;
    }
    if (int made = createAntiRollbackDir(); made != RC_SUCCESS) {
        util_print("Failed to create Anti-Rollback directory!\r\n");
        return made;
    }
    util_print("Writing package version %u.%u.%u.%u to NVM...\r\n", v[0], v[1], v[2], v[3]);
    int rc = set_min_version_for_component(ARB_PACKAGE, v, 4);
    if (rc != RC_SUCCESS) {
        util_print("Failed to set package version. Error code: %d\r\n", rc);
        return rc;
    }
    util_print("Package version set successfully: %u.%u.%u.%u\r\n", v[0], v[1], v[2], v[3]);
    return RC_SUCCESS;
}

int CfgDispatch(const NvmCfgRequest* r) {
    uint32_t value = r->value;
    // The option is compared on its low 22 bits. Update_nvmcfg applies the same mask, and the two
    // must stay alike for the show options to be recognised there.
    switch (r->option & 0x3FFFFFu) {
    case NVMCFG_MAC:
        return Update_mac(r);
    case NVMCFG_OBR:
        return Update_fcfg(value, 0x2, "OBR");
    case NVMCFG_ASF:
        // ASF, SMQ and MGMT share mask 0x80; the name tells Update_fcfg which firmware to require
        // and, for MGMT, whether port 0's word is used.
        return Update_fcfg(value, 0x80, "ASF");
    case NVMCFG_SMQ:
        return Update_fcfg(value, 0x80, "SMQ");
    case NVMCFG_WOL:
        return Update_fcfg(value, 0x1, "WOL");
    case NVMCFG_ASPM:
        return Update_scfg(value, 0x2, "ASPM");
    case NVMCFG_SHOW:
        return display_nvmcfg(value, 0);
    case NVMCFG_MGMT:
        return Update_fcfg(value, 0x80, "MGMT");
    case NVMCFG_OBR_BOOT_PROTOCOL:
        return Update_fcfg(value, 0x8300000, "OBR BOOT PROTOCOL");
    case NVMCFG_TPH:
        return Update_scfg(value, 0xC000000, "TPH");
    case NVMCFG_VPDV0: {
        const char* t = reinterpret_cast<const char*>(r->text);
        // Longer texts are refused here, so the 16-character cap in config_vpdv0 does not silently
        // shorten a request.
        if (t == nullptr || strlen(t) > 16) {
            util_print("VPD V0 string, \"%s\", should be 16 characters or less\n", t ? t : "");
            return RC_USAGE;
        }
        return config_vpdv0(r->text);
    }
    case NVMCFG_SETMAN:
        return CfgSetActiveMgmt(r->text);
    case NVMCFG_VPDGEN:
        return generate_vpddump(reinterpret_cast<const char*>(r->text));
    case NVMCFG_VPDYB:
        // The leading count is checked here so that an oversized request is refused instead of
        // being cut by config_vpdyb.
        if (r->text == nullptr || r->text[0] > NVMCFG_VPDYB_MAX) {
            util_print("VPD YB data length should be %d or less\n", (int)NVMCFG_VPDYB_MAX);
            return RC_USAGE;
        }
        return config_vpdyb(r->text);
    case NVMCFG_SHOWALL:
        return display_nvmcfg(value, 1);
    case NVMCFG_GEN:
        return Update_scfg(value, 0x8000, "GEN");
    case NVMCFG_PHY_SHUTDOWN:
        return Update_fcfg(value, kCfgPhyShutdown, "PHY");
    case NVMCFG_LFA:
        return Update_scfg(value, 0x400000, "LFA");
    case NVMCFG_AUX:
        return Update_scfg(value, 0x800000, "AUX_1G");
    case NVMCFG_MINPKG:
        return CfgMinPackage(r->text);
    default:
        util_print(kCfgNotSupported);
        return RC_NOT_SUPPORTED;
    }
}

} // namespace

int Update_nvmcfg(const NvmCfgRequest* request, int* changed) {
    *changed = 0;
    int rc = CfgDispatch(request);
    // Here changed means that a request other than the two show options succeeded. It is also 1
    // when the setting already had the requested value, and after a VPD dump.
    uint32_t option = request->option & 0x3FFFFFu;
    if (rc == RC_SUCCESS && option != NVMCFG_SHOW && option != NVMCFG_SHOWALL)
        *changed = 1;
    return rc;
}
