/*
 * Utility.cpp - current controller, the accessors over the host-services
 * record, and the small helpers every module unit uses.
 */
#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <ctype.h>
#include <fcntl.h>
#include <linux/ethtool.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <zlib.h>

#include "ChipPredicates.h"
#include "Flash.h"
#include "HostGlobals.h"
#include "Qz7Module.h"
#include "Utility.h"
#include "OtpImage.h"
#include "selfboot.h"

_QZ7_NVM_INTERFACE_* gpNvm = nullptr;
uint8_t g_bNoResetFlag = 0;
const char caller_id_string[] = "{5D3A97C1-0B6E-4F28-A1D4-7C90E2B54F13}";
static_assert(sizeof(caller_id_string) == 39, "caller identification is 38 characters");

uint32_t util_nicCount() {
    if (gpNvm == nullptr || gpNvm->m_global_vars.pNicCount == nullptr)
        return 0;
    return *gpNvm->m_global_vars.pNicCount;
}

uint32_t util_curSel() {
    if (gpNvm == nullptr || gpNvm->m_global_vars.pCurSel == nullptr)
        return 0;
    return *gpNvm->m_global_vars.pCurSel;
}

_NIC_INFO* util_nicAt(uint32_t index) {
    if (gpNvm == nullptr || gpNvm->nics == nullptr || index >= util_nicCount())
        return nullptr;
    return &gpNvm->nics[index];
}

_NIC_INFO* util_curNic() {
    return util_nicAt(util_curSel());
}

uint32_t util_flags() {
    if (gpNvm == nullptr || gpNvm->m_global_vars.pFlags == nullptr)
        return 0;
    return *gpNvm->m_global_vars.pFlags;
}

bool util_quitRequested() {
    return (util_flags() & FLAG_QUIT) != 0;
}

bool util_cmdLineMode() {
    return (util_flags() & FLAG_CMDLINE) != 0;
}

bool util_debugDetail() {
    return (util_flags() & FLAG_DEBUG) != 0;
}

uint32_t util_nvmRead(uint32_t offset, uint32_t* words, uint32_t count) {
    _NIC_INFO* nic = util_curNic();
    if (nic == nullptr || gpNvm->kv_read_fw == nullptr)
        return KV_NO_SERVICES;
    return gpNvm->kv_read_fw(nic->adapter.handle, offset, words, count, caller_id_string);
}

static uint64_t g_writesDone = 0;

uint32_t util_nvmWrite(uint32_t offset, uint32_t* words, uint32_t count) {
    _NIC_INFO* nic = util_curNic();
    if (nic == nullptr || gpNvm->kv_write_fw == nullptr)
        return KV_NO_SERVICES;
    uint32_t st = gpNvm->kv_write_fw(nic->adapter.handle, offset, words, count, caller_id_string);
    if (st == KV_OK)
        util_noteWrite();
    return st;
}

void util_noteWrite() {
    g_writesDone++;
}

uint64_t util_writeCount() {
    return g_writesDone;
}

uint32_t util_regRead(uint32_t space, uint32_t offset, uint32_t* value) {
    _NIC_INFO* nic = util_curNic();
    if (nic == nullptr || gpNvm->kv_read_nic_mem == nullptr)
        return KV_NO_SERVICES;
    return gpNvm->kv_read_nic_mem(nic->adapter.handle, space, offset, value, caller_id_string);
}

uint32_t util_regWrite(uint32_t space, uint32_t offset, uint32_t value) {
    _NIC_INFO* nic = util_curNic();
    if (nic == nullptr || gpNvm->kv_write_nic_mem == nullptr)
        return KV_NO_SERVICES;
    return gpNvm->kv_write_nic_mem(nic->adapter.handle, space, offset, value, caller_id_string);
}

void util_print(const char* format, ...) {
    char buf[4096];
    const char* text = format; /* text without conversions goes out as it is */
    if (strchr(format, '%') != nullptr || strnlen(format, sizeof(buf)) == sizeof(buf)) {
        va_list ap;
        va_start(ap, format);
        vsnprintf(buf, sizeof(buf), format, ap);
        va_end(ap);
        text = buf;
    }
    if (gpNvm != nullptr && gpNvm->Output != nullptr)
        gpNvm->Output(0, "%s", text);
    else
        DebugPrint("%s", text);
}

int util_askYesNo(const char* prompt, bool* yes) {
    uint32_t answer = 0;
    int rc = gpNvm != nullptr && gpNvm->scrn_yes_no != nullptr
                 ? gpNvm->scrn_yes_no(&answer, 0, "%s", prompt)
                 : RC_NO_SERVICES;
    *yes = rc == 0 && (answer == 'Y' || answer == 'y');
    return rc;
}

void util_debug(const char* format, ...) {
    char text[1024];
    va_list ap;
    va_start(ap, format);
    vsnprintf(text, sizeof(text), format, ap);
    va_end(ap);
    if (gpNvm != nullptr && gpNvm->DebugPrint != nullptr)
        gpNvm->DebugPrint("%s", text);
    else
        DebugPrint("%s", text);
}

/* Whether the controller keeps its data in NVRAM. Only the OTP families
 * can run without it, on strap code 0. */
uint8_t NicUseNVRAM(_NIC_INFO* nic) {
    (void)nic; /* the current controller's registers decide */
    if (!util_isTovek() && !util_isHalvane() && !util_isHalvaneC0())
        return 1;
    uint32_t reg = 0;
    if (!GetFlashCFG1(&reg)) {
        printf("failed to get value in Reg. 0x7014\n");
        fflush(stdout);
        return 1;
    }
    uint32_t code = peldenNvEnc(reg);
    if (code == 0)
        return 0;
    bool flashStrap =
        (code >= 16 && code <= 18) || (code >= 24 && code <= 26) || (code >= 28 && code <= 30);
    if (code == 8 || code == 11 || code == 13 || flashStrap) {
        uint32_t v = 0;
        if (flashStrap && util_regRead(KV_SPACE_REGISTERS, 0x7038, &v) == KV_OK)
            util_debug("NicUseNVRAM: NVRAM %spopulated\n", (v & 0x20) ? "" : "not ");
        return 1;
    }
    printf("No NVRAM detected\n");
    fflush(stdout);
    return 1;
}

int SetSelectedNIC(uint32_t index) {
    _NIC_INFO* old = util_curNic();
    if (old != nullptr && index == util_curSel() && old->diagOpen == 1)
        return RC_SUCCESS;
    if (old != nullptr && old->diagOpen == 1) {
        if (gpNvm->kv_uninit_diag != nullptr && gpNvm->kv_uninit_diag(old->adapter.handle) == KV_OK)
            old->diagOpen = 0;
        else
            util_debug("SetSelectedNIC: closing diagnostics of %u failed\n", util_curSel());
    }
    if (gpNvm == nullptr || gpNvm->m_global_vars.pCurSel == nullptr)
        return RC_LOCK_ADAPTER;
    *gpNvm->m_global_vars.pCurSel = index;
    _NIC_INFO* nic = util_curNic();
    if (nic == nullptr || gpNvm->kv_init_diag == nullptr ||
        gpNvm->kv_init_diag(nic->adapter.handle) != KV_OK) {
        util_debug("SetSelectedNIC: opening diagnostics of %u failed\n", index);
        return RC_LOCK_ADAPTER;
    }
    nic->diagOpen = 1;
    nic->useNVRAM = NicUseNVRAM(nic);
    return RC_SUCCESS;
}

int IsValidRange(const char* text, int low, int high) {
    if (text == nullptr)
        return 0;
    size_t len = strlen(text);
    if (len > 32)
        return 0;
    for (size_t i = 0; i < len; i++) {
        if (text[i] < '0' || text[i] > '9') {
            util_print("%s is not a valid integer parameter!\r\n", text);
            return 0;
        }
    }
    /* up to 32 digits: refuse what does not fit rather than wrap */
    errno = 0;
    long long v = len == 0 ? 0 : strtoll(text, nullptr, 10);
    if (errno == ERANGE || v > INT32_MAX) {
        util_print("%s is not a valid integer parameter!\r\n", text);
        return 0;
    }
    if (v < low || v > high) {
        util_print("%d is out of valid range (%d - %d).\r\n", static_cast<int>(v), low, high);
        return 0;
    }
    return 1;
}

/* ---- NVRAM head cache ----------------------------------------------------- */

static void SetVersionText(_NIC_INFO* nic, const char* text) {
    memset(nic->fwVersion, 0, sizeof(nic->fwVersion));
    memcpy(nic->fwVersion, text, strnlen(text, sizeof(nic->fwVersion) - 1));
}

int util_isLegacyBootCode() {
    uint32_t w = 0;
    if (util_nvmRead(0, &w, 1) != KV_OK) {
        util_print("Failed to read NVRAM!\r\n");
        return RC_NVRAM_READ;
    }
    return NvramGetBe32(reinterpret_cast<uint8_t*>(&w)) == NVRAM_BOOTSTRAP_MAGIC;
}

/* Size step shared by the NVRAM paths: 1 with nvramSize stored, else 0. */
static int StoreNvramSize(_NIC_INFO* nic, const char* failure) {
    unsigned size = GetSeepromSize(0);
    if (size == 0) {
        if (!util_quitRequested())
            util_print("%s", failure);
        return 0;
    }
    nic->nvramSize = size;
    return 1;
}

/* The version texts of the self-boot images: false when a read failed. */
static bool HwSelfbootVersion(_NIC_INFO* nic) {
    uint32_t w[HW_SB_HEADER_WORDS] = {};
    if (hw_sb_loadNvram(w, HW_SB_HEADER_WORDS) != RC_SUCCESS)
        return false;
    char text[32];
    snprintf(text, sizeof(text), "hwsb v%d.%02d", static_cast<int>(w[1] >> 27),
             static_cast<int>((w[1] >> 22) & 0x1F));
    SetVersionText(nic, text);
    nic->bootCodeFlags |= 1;
    return true;
}

static bool SwSelfbootVersion(_NIC_INFO* nic) {
    uint32_t w[21] = {};
    if (sb_loadNvram(w, 5, nullptr) != RC_SUCCESS)
        return false;
    uint32_t version = 0;
    if (sb_format(w[0]) != 0) {
        uint32_t hdr = sb_headerBytes(sb_revision(w[0]));
        if (hdr != 0) {
            if (sb_loadNvram(w, hdr / 4 + 2, nullptr) != RC_SUCCESS)
                return false;
            uint32_t field = w[hdr / 4] & 0xFFFF;
            revision_t rev = {static_cast<uint8_t>(field), static_cast<uint8_t>(field >> 8)};
            version = sb_getVersion(rev);
        }
    }
    if (version == 0)
        version = ((nic->adapter.chipRevision & 0xFF) + 1) << 16;
    uint32_t major = version >> 16;
    uint32_t minor = (version >> 8) & 0xFF;
    uint32_t build = version & 0xFF;
    char text[32];
    if (build != 0) {
        char letter =
            build <= 26 ? static_cast<char>('a' + build - 1) : static_cast<char>('A' + build - 27);
        snprintf(text, sizeof(text), "sb %01d.%02d%c", static_cast<int>(major),
                 static_cast<int>(minor), letter);
    } else {
        snprintf(text, sizeof(text), "sb %01d.%02d", static_cast<int>(major),
                 static_cast<int>(minor));
    }
    SetVersionText(nic, text);
    nic->bootCodeFlags |= 1;
    return true;
}

static void OtpVersion(_NIC_INFO* nic) {
    uint32_t length = 0;
    uint8_t* image = sb_otp_loadImage(&length);
    if (image == nullptr) {
        util_print("\nCan not read image from OTP\n");
        return;
    }
    char text[32] = "Unknown\n";
    if (util_isTovek()) {
        selfboot_otp_t s;
        sb_otp_loadimage2structure(image, &s, OTP_IMAGE_BYTES_TOVEK);
        uint16_t minor = 0;
        uint16_t state = 0;
        if (sb_otp_findCPV(&s, &minor, &state) != nullptr) {
            if (util_isTovek_A1_Silent() && minor < 5)
                minor = 5;
            snprintf(text, sizeof(text), "sb2 %01d.%02d\n", hlv_otp_get_majorRev(), minor);
        }
    } else if (util_isHalvane() || util_isHalvaneC0()) {
        selfboot_hlv_otp_t s;
        hlv_otp_loadimage2structure(image, &s, length);
        uint16_t minor = 0;
        if (hlv_otp_get_minorRev(&s, &minor, nullptr, nullptr) == 0)
            snprintf(text, sizeof(text), "sb2 %01d.%02d\n", hlv_otp_get_majorRev(), minor);
    }
    SetVersionText(nic, text);
    FreeWrapper(image);
}

/* Version text of legacy boot code; false when a read fails. */
static bool LegacyVersion(_NIC_INFO* nic, uint32_t bootOffset) {
    uint8_t code[12];
    if (util_nvmRead(bootOffset, reinterpret_cast<uint32_t*>(code), 3) != KV_OK) {
        util_debug("HasEEPROMInfo: boot code read at 0x%X failed\n", bootOffset);
        return false;
    }
    char text[32];
    if ((NvramGetBe32(code) >> 26) == 3 && NvramGetBe32(code + 4) == 0) {
        uint32_t at = bootOffset + NvramGetBe32(code + 8) - NvramGetBe32(&nic->eepromInfo.raw[4]);
        char version[17] = {};
        if (util_nvmRead(at, reinterpret_cast<uint32_t*>(version), 4) != KV_OK) {
            util_debug("HasEEPROMInfo: version string read at 0x%X failed\n", at);
            return false;
        }
        memcpy(text, version, 16);
        text[15] = '\0';
        SetVersionText(nic, text);
        nic->bootCodeFlags |= 1;
        return true;
    }
    snprintf(text, sizeof(text), "v%u.%u", nic->eepromInfo.raw[150], nic->eepromInfo.raw[151]);
    SetVersionText(nic, text);
    return true;
}

static int LegacyHead(_NIC_INFO* nic) {
    /* the copy is being replaced: it is not valid until every read passed */
    nic->eepromInfoState = 0;
    uint8_t* head = nic->eepromInfo.raw;
    if (util_nvmRead(0, reinterpret_cast<uint32_t*>(head), sizeof(nic->eepromInfo.raw) / 4) !=
        KV_OK) {
        util_print("Failed to read NVRAM!\r\n");
        return 0;
    }
    if (NvramGetBe32(head) != NVRAM_BOOTSTRAP_MAGIC) {
        util_print("Bootstrap bad magic value!\r\n");
        return 0;
    }
    if (~Q5ComputeCrc32(head, 16, 0xFFFFFFFFu) != NvramGetLe32(head + 16)) {
        util_print("Bootstrap bad checksum!\r\n");
        return 0;
    }
    if (~Q5ComputeCrc32(head + 0x74, 136, 0xFFFFFFFFu) != NvramGetLe32(head + 0xFC)) {
        util_print("Manufactory block bad checksum!\r\n");
        return 0;
    }
    if (!StoreNvramSize(nic, "Failed to get NVRAM size!\r\n"))
        return 0;
    uint32_t bootOffset = NvramGetBe32(head + 12);
    int at = 0;
    if (!IsATBufferedFlash(&at)) {
        util_debug("HasEEPROMInfo: flash kind cannot be read\n");
        return 0;
    }
    if (at)
        bootOffset = static_cast<uint32_t>(FlashPhysicalToLogicalAddress(bootOffset));
    if (util_quitRequested())
        return 0;
    memset(nic->fwVersion, 0, sizeof(nic->fwVersion));
    if (!LegacyVersion(nic, bootOffset))
        return 0;
    nic->eepromInfoState = EEPROM_INFO_FILLED;
    return 1;
}

int HasEEPROMInfo() {
    _NIC_INFO* nic = util_curNic();
    if (nic == nullptr)
        return 0;
    if (nic->updated == 0 && nic->eepromInfoState != 0)
        return 1;
    if (nic->diagOpen == 0) {
        if (gpNvm->kv_init_diag == nullptr || gpNvm->kv_init_diag(nic->adapter.handle) != KV_OK) {
            util_debug("HasEEPROMInfo: opening diagnostics failed\n");
            return 0;
        }
        nic->diagOpen = 1;
    }
    if (util_quitRequested())
        return 0;
    /* an unreadable first word is no kind of image: nothing is known */
    nic->eepromInfoState = 0;
    SbNvramKind kind = SB_KIND_LEGACY;
    if ((hw_sb_isSelfbootCapable() || nic->useNVRAM == 1) && sb_nvramKind(&kind) != RC_SUCCESS)
        return 0;
    if (kind == SB_KIND_HW) {
        if (!HwSelfbootVersion(nic))
            return 0;
        return StoreNvramSize(nic, "Failed to get NVRAM size!\r\n");
    }
    if (kind == SB_KIND_SW) {
        if (!SwSelfbootVersion(nic))
            return 0;
        return StoreNvramSize(nic, "Failed to get NVRAM size!\r\n");
    }
    if (nic->useNVRAM == 0 && (sb2_otpIsSelfbootII() || sb2_otpIsSelfbootIIEmpty())) {
        OtpVersion(nic);
        return StoreNvramSize(nic, "Failed to get NVRAM size of SBII!\r\n");
    }
    return LegacyHead(nic);
}

/* ---- update state --------------------------------------------------------- */

static bool SameChip(const _NIC_INFO* a, const _NIC_INFO* b) {
    return a != b && a->adapter.pciBus == b->adapter.pciBus &&
           a->adapter.pciDevice == b->adapter.pciDevice;
}

int GetOtherPortIndexIfDualPort(uint32_t* index) {
    _NIC_INFO* cur = util_curNic();
    if (cur == nullptr || !util_isDualPorts())
        return 0;
    for (uint32_t i = 0; i < util_nicCount(); i++) {
        if (SameChip(cur, util_nicAt(i))) {
            *index = i;
            return 1;
        }
    }
    return 0;
}

/* Applies mark to the current controller and the controllers of its chip. */
template <typename Mark> static void MarkWithPartners(Mark mark) {
    _NIC_INFO* cur = util_curNic();
    if (cur == nullptr)
        return;
    mark(cur);
    if (util_isDrevan()) {
        for (uint32_t i = 0; i < util_nicCount(); i++)
            if (SameChip(cur, util_nicAt(i)))
                mark(util_nicAt(i));
        return;
    }
    uint32_t other = 0;
    if (GetOtherPortIndexIfDualPort(&other))
        mark(util_nicAt(other));
}

void UtilUpdateFWFail() {
    util_print("Failed to write NVRAM!\r\nPlease use 'restorenvram' command to restore the "
               "original NVRAM content!\r\n");
    _NIC_INFO* cur = util_curNic();
    if (cur != nullptr)
        cur->updateFailed = 1;
}

/* Results that say an NVRAM step failed rather than refused: after a
 * write they leave the NVRAM part-way changed. A refusal after a complete
 * write (the anti-rollback record created, then the version refused) and a
 * failure outside the NVRAM (the driver's copy of a setting) stand. */
static bool IsStepFailure(int rc) {
    static const int failures[] = {RC_NVRAM_READ,
                                   RC_CLOSE_EVENT,
                                   RC_NVRAM_UPDATE,
                                   RC_NVRAM_CHECKSUM,
                                   RC_NVRAM_CORRUPTED,
                                   RC_DIR_UPDATE,
                                   RC_NO_MEMORY,
                                   70,
                                   71};
    for (int f : failures)
        if (rc == f)
            return true;
    return false;
}

int util_stepCode(int rc, int own) {
    return rc == RC_NVRAM_READ || rc == RC_NVRAM_UPDATE ? rc : own;
}

int util_commandEnd(uint64_t writesBefore, int rc) {
    bool wrote = util_writeCount() != writesBefore;
    /* an interrupt stops the command (the step it broke did not refuse);
     * once it has written, the command did not run to its end */
    if (util_quitRequested() && (rc != RC_SUCCESS || wrote))
        rc = RC_CLOSE_EVENT;
    if (rc == RC_SUCCESS || !wrote || !IsStepFailure(rc))
        return rc;
    /* the NVRAM is no longer what it was: the administrator must learn
     * that it changed */
    MarkWithPartners([](_NIC_INFO* n) {
        n->updated = 1;
        n->updateFailed = 1;
    });
    return RC_NVRAM_UPDATE;
}

void UtilUpdateFWPassed() {
    if (IsMarrowChipPresentOnCurrCtrl())
        return;
    MarkWithPartners([](_NIC_INFO* n) { n->updated = 1; });
}

void UtilResetFWVersion() {
    MarkWithPartners([](_NIC_INFO* n) { n->eepromInfoState = 0; });
}

void UtilUpdateNoReset() {
    uint32_t value = g_bNoResetFlag ? 1 : 0;
    MarkWithPartners([value](_NIC_INFO* n) { n->noReset = value; });
}

int ResetFastbootReg(const _KV_ADAPTER_INFO_EX* adapter) {
    if (gpNvm == nullptr || gpNvm->kv_write_nic_mem == nullptr ||
        gpNvm->kv_write_nic_mem(adapter->handle, KV_SPACE_REGISTERS, 0x6894, 0, caller_id_string) !=
            KV_OK)
        util_debug("ResetFastbootReg: write of 0x6894 failed\n");
    return RC_SUCCESS;
}

int ResetFastbootRegForNic(const _KV_ADAPTER_INFO_EX* adapter) {
    _NIC_INFO* cur = util_curNic();
    if (cur == nullptr)
        return RC_SUCCESS;
    ResetFastbootReg(adapter != nullptr ? adapter : &cur->adapter);
    for (uint32_t i = 0; i < util_nicCount(); i++) {
        _NIC_INFO* n = util_nicAt(i);
        if (!SameChip(cur, n))
            continue;
        if (gpNvm->kv_init_diag == nullptr || gpNvm->kv_init_diag(n->adapter.handle) != KV_OK)
            return RC_LOCK_ADAPTER;
        ResetFastbootReg(&n->adapter);
        if (gpNvm->kv_uninit_diag == nullptr || gpNvm->kv_uninit_diag(n->adapter.handle) != KV_OK)
            return 119;
    }
    return RC_SUCCESS;
}

int util_isCurrentMediaTypeFiber() {
    _NIC_INFO* cur = util_curNic();
    return cur != nullptr && cur->family.mediaType == 4;
}

/* ---- driver, link and power state ----------------------------------------- */

int CanUpgradeFW(const _KV_ADAPTER_INFO_EX* adapter) {
    if (strncmp(adapter->driverName, "qd5", sizeof(adapter->driverName)) == 0) {
        unsigned v[3] = {0, 0, 0};
        char text[sizeof(adapter->driverVersion) + 1] = {};
        memcpy(text, adapter->driverVersion, sizeof(adapter->driverVersion));
        sscanf(text, "%u.%u.%u", &v[0], &v[1], &v[2]);
        if (v[0] != 3 ? v[0] > 3 : v[1] != 58 ? v[1] > 58 : true)
            return 1;
    }
    util_print("Driver version %u.%u.%u or greater must be loaded to use this utility!\r\n", 3u,
               58u, 0u);
    return 0;
}

uint8_t IsDeviceInD0State(const _KV_ADAPTER_INFO_EX* adapter) {
    if (adapter->adapterKind != 2 && adapter->adapterKind != 4 && adapter->adapterKind != 5)
        return 0;
    if (gpNvm == nullptr || gpNvm->kv_read_nic_mem == nullptr)
        return 0;
    uint8_t cfg[256];
    for (uint32_t off = 0; off < sizeof(cfg); off += 4) {
        uint32_t v = 0;
        if (gpNvm->kv_read_nic_mem(adapter->handle, KV_SPACE_PCI_CONFIG, off, &v,
                                   caller_id_string) != KV_OK)
            return 0;
        memcpy(&cfg[off], &v, 4);
    }
    /* a list that loops or runs past the space ends as "not in D0" */
    uint32_t ptr = cfg[0x34];
    for (int hops = 0; ptr != 0 && ptr + 8 <= sizeof(cfg) && hops < 48; hops++) {
        if (cfg[ptr] == 1) {
            uint32_t pmcsr = NvramGetLe32(&cfg[ptr + 4]);
            return (pmcsr & 3) == 0;
        }
        ptr = cfg[ptr + 1];
    }
    return 0;
}

int IsValidDriverUp(const _KV_ADAPTER_INFO_EX* adapter) {
    if (adapter->driverPresent == 0 && IsDeviceInD0State(adapter) != 1) {
        util_print("Interface is not up!\r\n");
        return RC_INTERFACE_DOWN;
    }
    if (strncmp(adapter->driverName, "nqd5", sizeof(adapter->driverName)) == 0)
        return RC_SUCCESS;
    return CanUpgradeFW(adapter) == 1 ? RC_SUCCESS : RC_DRIVER_TOO_OLD;
}

int util_check_if_all_ports_are_up() {
    _NIC_INFO* cur = util_curNic();
    if (cur == nullptr)
        return RC_SUCCESS;
    for (uint32_t i = 0; i < util_nicCount(); i++) {
        _NIC_INFO* n = util_nicAt(i);
        if (!SameChip(cur, n))
            continue;
        _KV_LINK_STATUS link;
        memset(&link, 0, sizeof(link));
        link.version = KV_LINK_STATUS_VERSION;
        uint32_t st = KvapiRetrieveLinkStatusEx(n->adapter.handle, &link);
        if (st != KV_OK && st != KV_ERR_PARTIAL_INFO) {
            util_debug("util_check_if_all_ports_are_up: link status of %u failed (%u)\n", i, st);
            return RC_DRIVER_COMM;
        }
        if (st == KV_OK && link.linkUp != 0)
            continue;
        if (IsDeviceInD0State(&n->adapter) != 1) {
            util_debug("util_check_if_all_ports_are_up: port %u is down\n", i);
            return RC_INTERFACE_DOWN;
        }
    }
    return RC_SUCCESS;
}

/* ---- CRC-32, memory, files ------------------------------------------------ */

uint32_t Q5ComputeCrc32(const uint8_t* data, uint32_t length, uint32_t start) {
    /* zlib's crc32 complements on the way in and out: undo both */
    return ~static_cast<uint32_t>(crc32_z(~start & 0xFFFFFFFFu, data, length));
}

uint32_t SwapByteU32(uint32_t value) {
    return __builtin_bswap32(value);
}

void* AllocWrapper(uint32_t size) {
    void* p = calloc(1, size != 0 ? size : 1);
    if (p != nullptr && gpNvm != nullptr && gpNvm->m_global_vars.pMemRef != nullptr)
        (*gpNvm->m_global_vars.pMemRef)++;
    return p;
}

void FreeWrapper(void* buffer) {
    if (buffer == nullptr)
        return;
    free(buffer);
    if (gpNvm != nullptr && gpNvm->m_global_vars.pMemRef != nullptr &&
        *gpNvm->m_global_vars.pMemRef != 0)
        (*gpNvm->m_global_vars.pMemRef)--;
}

static int* ReturnCodeCell() {
    return gpNvm != nullptr ? gpNvm->m_global_vars.pReturnCode : nullptr;
}

/* Reads exactly length bytes; false on an error or an early end. */
static bool ReadAll(int fd, uint8_t* dest, uint64_t length) {
    while (length > 0) {
        ssize_t n = read(fd, dest, length > (1u << 20) ? (1u << 20) : static_cast<size_t>(length));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        dest += n;
        length -= static_cast<uint64_t>(n);
    }
    return true;
}

int UtilReadFileMemAlloc(const char* path, uint32_t fileOffset, uint32_t minSize, uint32_t maxSize,
                         uint32_t* length, uint8_t** buffer, int swapWords) {
    *buffer = nullptr;
    int fd = -1;
    if (util_openInputFile(path, &fd) != RC_SUCCESS) {
        util_debug("UtilReadFileMemAlloc: cannot open %s as a regular file (%d)\n",
                   path ? path : "", errno);
        return 0;
    }
    struct stat st;
    if (fstat(fd, &st) != 0) {
        close(fd);
        return 0;
    }
    uint64_t size = static_cast<uint64_t>(st.st_size);
    if (size > maxSize) {
        util_print("File size %lu is too big, max is %lu!\r\n", static_cast<unsigned long>(size),
                   static_cast<unsigned long>(maxSize));
        close(fd);
        return 0;
    }
    if (fileOffset > size || lseek(fd, fileOffset, SEEK_SET) < 0) {
        util_debug("UtilReadFileMemAlloc: offset %u is beyond %s\n", fileOffset, path);
        close(fd);
        return 0;
    }
    uint32_t loaded = static_cast<uint32_t>(size - fileOffset);
    uint64_t bufSize = static_cast<uint64_t>(loaded > minSize ? loaded : minSize) + 100;
    uint8_t* buf = bufSize <= 0xFFFFFFFFu ? static_cast<uint8_t*>(AllocWrapper(bufSize)) : nullptr;
    if (buf == nullptr) {
        LogPrnt(ReturnCodeCell(), RC_NO_MEMORY, 0,
                "UtilReadFileMemAlloc: Cannot allocate memory for size %lu\r\n",
                static_cast<unsigned long>(bufSize));
        close(fd);
        return 0;
    }
    bool ok = ReadAll(fd, buf, loaded);
    close(fd);
    if (!ok) {
        util_debug("UtilReadFileMemAlloc: reading %s failed\n", path);
        FreeWrapper(buf);
        return 0;
    }
    /* the 100 spare bytes hold the last partial word */
    if (swapWords)
        swap_buffer(reinterpret_cast<uint32_t*>(buf), (loaded + 3) / 4);
    *length = loaded;
    *buffer = buf;
    return 1;
}

/* ---- files the administrator names -------------------------------------- */

static void FileWriterFail(UtilFileWriter* w, int err) {
    if (!w->failed)
        w->error = err;
    w->failed = true;
}

/* Splits path into its directory (with the final slash) and base name. */
static bool SplitName(const char* path, char* dir, size_t dirSize, const char** base) {
    const char* slash = strrchr(path, '/');
    *base = slash != nullptr ? slash + 1 : path;
    size_t dirLength = static_cast<size_t>(*base - path);
    if (**base == 0 || dirLength >= dirSize)
        return false;
    memcpy(dir, path, dirLength);
    dir[dirLength] = 0;
    return true;
}

/* A name the writer cannot take: the message when report is set; err back
 * for errno. */
static int FileWriterRefusal(const char* path, int err, const char* why, bool report) {
    if (report)
        LogPrnt(ReturnCodeCell(), RC_CREATE_IMAGE_FILE, 0, "Failed to create file %s (%lu)!%s\r\n",
                path ? path : "", static_cast<unsigned long>(err), why);
    return err;
}

static int FileWriterOpen(UtilFileWriter* w, const char* path, bool report) {
    *w = UtilFileWriter();
    struct stat st;
    if (path == nullptr || *path == 0 || strlen(path) >= sizeof(w->path)) {
        errno = FileWriterRefusal(path, ENAMETOOLONG, "", report);
        return RC_CREATE_IMAGE_FILE;
    }
    bool exists = lstat(path, &st) == 0;
    if (exists && S_ISDIR(st.st_mode)) {
        if (report)
            util_print("\"%s\" is an existing directory\n", path);
        errno = EISDIR;
        return RC_CREATE_IMAGE_FILE;
    }
    if (exists && !S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) {
        /* a device node, FIFO or socket is never replaced: it may be the
         * system's own (/dev/null) */
        errno = FileWriterRefusal(path, EEXIST, " It exists and is not a regular file.", report);
        return RC_CREATE_IMAGE_FILE;
    }
    char dir[sizeof(w->path)];
    const char* base = nullptr;
    if (!SplitName(path, dir, sizeof(dir), &base)) {
        errno = FileWriterRefusal(path, EISDIR, "", report);
        return RC_CREATE_IMAGE_FILE;
    }
    /* a hidden name beside the target; the base is cut to stay a valid name */
    snprintf(w->temp, sizeof(w->temp), "%s.%.200s.XXXXXX", dir, base);
    int fd = mkostemp(w->temp, O_CLOEXEC);
    if (fd < 0) {
        int err = errno;
        w->temp[0] = 0;
        errno = FileWriterRefusal(path, err, "", report);
        return RC_CREATE_IMAGE_FILE;
    }
    /* private whatever the umask: a dump holds the ASF keys in clear */
    if (fchmod(fd, 0600) != 0)
        util_debug("util_fileWriterOpen: mode of %s not set\n", w->temp);
    snprintf(w->path, sizeof(w->path), "%s", path);
    w->fd = fd;
    return RC_SUCCESS;
}

int util_fileWriterOpen(UtilFileWriter* w, const char* path) {
    return FileWriterOpen(w, path, true);
}

int util_fileWriterOpenQuiet(UtilFileWriter* w, const char* path) {
    return FileWriterOpen(w, path, false);
}

bool util_fileWriterWrite(UtilFileWriter* w, const void* data, size_t length) {
    if (w->fd < 0 || w->failed)
        return false;
    const uint8_t* p = static_cast<const uint8_t*>(data);
    while (length > 0) {
        ssize_t n = write(w->fd, p, length);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            /* a short write without an error is a full file system */
            FileWriterFail(w, n < 0 ? errno : ENOSPC);
            errno = w->error;
            return false;
        }
        p += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

bool util_fileWriterPrintf(UtilFileWriter* w, const char* format, ...) {
    char small[512];
    va_list args;
    va_start(args, format);
    int n = vsnprintf(small, sizeof(small), format, args);
    va_end(args);
    if (n < 0) {
        FileWriterFail(w, EINVAL);
        return false;
    }
    if (static_cast<size_t>(n) < sizeof(small))
        return util_fileWriterWrite(w, small, static_cast<size_t>(n));
    char* big = static_cast<char*>(malloc(static_cast<size_t>(n) + 1));
    if (big == nullptr) {
        FileWriterFail(w, ENOMEM);
        return false;
    }
    va_start(args, format);
    vsnprintf(big, static_cast<size_t>(n) + 1, format, args);
    va_end(args);
    bool ok = util_fileWriterWrite(w, big, static_cast<size_t>(n));
    free(big);
    return ok;
}

void util_fileWriterDiscard(UtilFileWriter* w) {
    if (w->fd >= 0)
        close(w->fd);
    w->fd = -1;
    if (w->temp[0] != 0)
        unlink(w->temp);
    w->temp[0] = 0;
}

int util_fileWriterCommit(UtilFileWriter* w) {
    if (w->fd < 0)
        return RC_WRITE_IMAGE_FILE;
    /* the file counts as written only once it is flushed and closed */
    if (!w->failed && fsync(w->fd) != 0 && errno != EINVAL && errno != EROFS)
        FileWriterFail(w, errno);
    if (close(w->fd) != 0)
        FileWriterFail(w, errno);
    w->fd = -1;
    if (w->failed) {
        LogPrnt(ReturnCodeCell(), RC_WRITE_IMAGE_FILE, 0, "Failed to write file %s (%lu)!\r\n",
                w->path, static_cast<unsigned long>(w->error));
        util_fileWriterDiscard(w);
        errno = w->error;
        return RC_WRITE_IMAGE_FILE;
    }
    if (rename(w->temp, w->path) != 0) {
        int err = errno;
        LogPrnt(ReturnCodeCell(), 50, 0, "Failed to replace file %s (%lu)!\r\n", w->path,
                static_cast<unsigned long>(err));
        util_fileWriterDiscard(w);
        errno = err;
        return 50;
    }
    w->temp[0] = 0;
    return RC_SUCCESS;
}

int util_openInputFile(const char* path, int* fd) {
    *fd = -1;
    if (path == nullptr) {
        errno = EINVAL;
        return RC_READ_IMAGE_FILE;
    }
    /* a device node is not even opened; O_NONBLOCK: a FIFO with no writer
     * (or one swapped in after the check) must not be waited on */
    struct stat st;
    if (stat(path, &st) != 0)
        return RC_READ_IMAGE_FILE;
    if (!S_ISREG(st.st_mode)) {
        errno = EINVAL;
        return RC_READ_IMAGE_FILE;
    }
    int f = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (f < 0)
        return RC_READ_IMAGE_FILE;
    if (fstat(f, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(f);
        errno = EINVAL;
        return RC_READ_IMAGE_FILE;
    }
    int flags = fcntl(f, F_GETFL);
    if (flags < 0 || fcntl(f, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        int err = errno;
        close(f);
        errno = err;
        return RC_READ_IMAGE_FILE;
    }
    *fd = f;
    return RC_SUCCESS;
}

int util_writeBin(const char* path, const void* data, uint32_t length) {
    UtilFileWriter w;
    if (util_fileWriterOpen(&w, path) != RC_SUCCESS) {
        util_print("Failed to open file %s\r\n", path);
        return 1;
    }
    uint8_t len[4] = {static_cast<uint8_t>(length), static_cast<uint8_t>(length >> 8),
                      static_cast<uint8_t>(length >> 16), static_cast<uint8_t>(length >> 24)};
    if (util_fileWriterWrite(&w, len, 4))
        util_fileWriterWrite(&w, data, length);
    if (util_fileWriterCommit(&w) != RC_SUCCESS) {
        util_print("Failed to write file %s\r\n", path);
        return 1;
    }
    util_print("Data saved to file %s\r\n", path);
    return 0;
}

/* ---- NVRAM dump file ------------------------------------------------------ */

void util_endProgress() {
    if (util_cmdLineMode())
        util_print("\r\n");
    else
        util_print("\b\b\b\b\b\b\b\b\b\b\b\b\b\b\b\b\b\b\b\b\b\b\b");
}

/* Makes a head on 264-byte-page flash independent of the page geometry. */
static int AdjustDumpHead(uint8_t* chunk, uint32_t bytes) {
    int at = 0;
    if (!IsATBufferedFlash(&at))
        return RC_REG_READ;
    if (!at || bytes < 20 || NvramGetBe32(chunk) != NVRAM_BOOTSTRAP_MAGIC)
        return RC_SUCCESS;
    uint32_t offset =
        static_cast<uint32_t>(FlashPhysicalToLogicalAddress(NvramGetBe32(chunk + 12)));
    chunk[12] = static_cast<uint8_t>(offset >> 24);
    chunk[13] = static_cast<uint8_t>(offset >> 16);
    chunk[14] = static_cast<uint8_t>(offset >> 8);
    chunk[15] = static_cast<uint8_t>(offset);
    uint32_t crc = ~Q5ComputeCrc32(chunk, 16, 0xFFFFFFFFu);
    for (int i = 0; i < 4; i++)
        chunk[16 + i] = static_cast<uint8_t>(crc >> (8 * i));
    return RC_SUCCESS;
}

/* The file is written in pieces of up to 1 MiB: the NVRAM is still read,
 * and the progress shown, 4096 bytes at a time. */
static const uint32_t kDumpPiece = 0x100000;

static int WritePiece(UtilFileWriter* w, const uint8_t* piece, uint32_t* fill) {
    if (*fill == 0)
        return RC_SUCCESS;
    if (!util_fileWriterWrite(w, piece, *fill)) {
        LogPrnt(ReturnCodeCell(), RC_WRITE_IMAGE_FILE, 0, "\r\nFailed to write file %s (%lu)!\r\n",
                w->path, static_cast<unsigned long>(w->error));
        return RC_WRITE_IMAGE_FILE;
    }
    *fill = 0;
    return RC_SUCCESS;
}

/* Reads one 4096-byte chunk into buf (made ready for the file). */
static int DumpReadChunk(uint32_t offset, uint32_t chunk, uint8_t* buf, bool selfboot) {
    memset(buf, 0, 4096);
    util_print("Read offset 0x%08lX ", static_cast<unsigned long>(offset));
    uint32_t st = util_nvmRead(offset, reinterpret_cast<uint32_t*>(buf), (chunk + 3) / 4);
    if (st != KV_OK) {
        LogPrnt(ReturnCodeCell(), RC_NVRAM_READ, 0,
                "\r\nDumpNvramToFile: Failed to read NVRAM (%lu)!\r\n",
                static_cast<unsigned long>(st));
        return RC_NVRAM_READ;
    }
    if (util_quitRequested())
        return RC_CLOSE_EVENT;
    util_endProgress();
    if (offset == 0) {
        int rc = AdjustDumpHead(buf, chunk);
        if (rc != RC_SUCCESS)
            return rc;
    }
    if (selfboot)
        swap_buffer(reinterpret_cast<uint32_t*>(buf), (chunk + 3) / 4);
    return RC_SUCCESS;
}

/* piece holds kDumpPiece bytes plus one 4096-byte chunk of slack. Any stop
 * before the end fails the whole dump: the caller discards the new file. */
static int DumpChunks(UtilFileWriter* w, uint32_t length, uint8_t* piece, bool selfboot) {
    uint32_t fill = 0;
    for (uint32_t offset = 0; offset < length;) {
        uint32_t chunk = length - offset < 4096 ? length - offset : 4096;
        if (util_quitRequested())
            return RC_CLOSE_EVENT;
        int rc = DumpReadChunk(offset, chunk, piece + fill, selfboot);
        if (rc != RC_SUCCESS)
            return rc;
        util_print("Write offset 0x%08lX", static_cast<unsigned long>(offset));
        fill += chunk;
        if (fill >= kDumpPiece && (rc = WritePiece(w, piece, &fill)) != RC_SUCCESS)
            return rc;
        util_endProgress();
        offset += chunk;
    }
    return WritePiece(w, piece, &fill);
}

int DumpNvramToFile(const char* path) {
    _NIC_INFO* nic = util_curNic();
    if (nic == nullptr || path == nullptr)
        return RC_NO_SERVICES;
    /* a controller without NVRAM dumps the self-boot image its OTP holds */
    if (nic->useNVRAM == 0 && sb2_otpIsSelfbootII())
        return sb2_otpdump(path) != 0 ? 105 : RC_SUCCESS;
    UtilFileWriter w;
    int rc = util_fileWriterOpen(&w, path);
    if (rc != RC_SUCCESS)
        return rc;
    /* probed once: the dump reads every other NVRAM byte exactly once; a
     * word 0 or an image size that cannot be read ends the dump, never a
     * dump of another kind or of no bytes */
    SbNvramKind held = SB_KIND_LEGACY;
    rc = sb_nvramKind(&held);
    bool selfboot = held == SB_KIND_SW;
    uint32_t length = selfboot ? sb_NVRAM_data_size() : nic->nvramSize;
    if (rc == RC_SUCCESS && selfboot && length == 0)
        rc = RC_NVRAM_READ;
    if (rc != RC_SUCCESS) {
        util_fileWriterDiscard(&w);
        return rc;
    }
    uint32_t pieceBytes = (length < kDumpPiece ? length : kDumpPiece) + 4096;
    uint8_t* buf = static_cast<uint8_t*>(AllocWrapper(pieceBytes));
    if (buf == nullptr) {
        LogPrnt(ReturnCodeCell(), RC_NO_MEMORY, 0, "DumpNvramToFile: pBuf allocation failed!\n");
        util_fileWriterDiscard(&w);
        return RC_NO_MEMORY;
    }
    rc = DumpChunks(&w, length, buf, selfboot);
    FreeWrapper(buf);
    /* a stopped dump leaves the older file of that name as it was */
    if (rc != RC_SUCCESS) {
        util_fileWriterDiscard(&w);
        return rc;
    }
    rc = util_fileWriterCommit(&w);
    if (rc != RC_SUCCESS)
        return rc;
    util_print("Save complete! size=0x%08lX\r\n", static_cast<unsigned long>(length));
    return RC_SUCCESS;
}

int util_showNVRAMmode() {
    if (util_isDunmar_or_later()) {
        int old = 0;
        if (!FlashOldMethod(&old))
            return RC_REG_READ;
        if (!old) {
            nvram_showMode();
            return RC_SUCCESS;
        }
    }
    _NIC_INFO* nic = util_curNic();
    util_print("Current Mode: Legacy SEEPROM - %u Kbytes\r\n", nic ? nic->nvramSize / 1024 : 0);
    return RC_SUCCESS;
}

/* ---- text helpers --------------------------------------------------------- */

int util_print_tabular(uint32_t first, uint32_t last, const uint32_t* words) {
    if (first & 0x1F) {
        uint32_t line = first & ~0x1Fu;
        if (last > line + 0x1C) {
            util_print("%06lX:", static_cast<unsigned long>(line));
            for (uint32_t i = 0; i < ((first >> 2) & 7); i++)
                util_print("         ");
        } else {
            util_print("%06lx:", static_cast<unsigned long>(first));
        }
    }
    for (uint64_t a = first; a <= last; a += 4) {
        if ((a & 0x1F) == 0)
            util_print("%06lx:", static_cast<unsigned long>(a));
        util_print(" %08lX", static_cast<unsigned long>(SwapByteU32(words[(a - first) / 4])));
        if ((a & 0x1C) == 0x1C)
            util_print("\r\n");
    }
    if ((last & 0x1C) != 0x1C)
        util_print("\r\n");
    return 0;
}

char skipSpaces(char** cursor) {
    while (**cursor == ' ' || **cursor == '\t')
        (*cursor)++;
    return **cursor;
}

int IsValidMacAddr(const char* text) {
    size_t len = strlen(text);
    if (len != 12) {
        util_print("Incorrect MAC address length %d entered.\r\n\n", static_cast<int>(len));
        return 0;
    }
    for (size_t i = 0; i < len; i++) {
        if (!isxdigit(static_cast<unsigned char>(text[i]))) {
            util_print("Invalid MAC address format '%c' entered.\r\n\n", text[i]);
            return 0;
        }
    }
    return 1;
}

int InputAllDigits(const char* text) {
    for (; *text != '\0'; text++)
        if (*text < '0' || *text > '9')
            return 0;
    return 1;
}

uint8_t util_2s_complement(const uint8_t* bytes, uint32_t length, uint8_t negate) {
    uint8_t sum = 0;
    for (uint32_t i = 0; i < length; i++)
        sum = static_cast<uint8_t>(sum + bytes[i]);
    return negate ? static_cast<uint8_t>(-sum) : sum;
}

int util_hotPlugValid(uint32_t w0, uint32_t w1, uint32_t w2, uint32_t w3) {
    uint32_t words[4] = {SwapByteU32(w0), SwapByteU32(w1), SwapByteU32(w2), SwapByteU32(w3)};
    int count = 0;
    for (int i = 0; i < 8; i++) {
        uint32_t entry = (words[i / 2] >> (16 * (i & 1))) & 0xFFFF;
        if (entry == 0)
            break;
        count++;
    }
    return count <= 3 ? 1 : count - 1;
}

void test_showDot() {}

void pr_img_hdr(const void* header) {
    const uint8_t* h = static_cast<const uint8_t*>(header);
    util_debug("magic 0x%08X, version %u.%u, start 0x%08X\n", NvramGetLe32(h), NvramGetLe32(h + 4),
               NvramGetLe32(h + 8), NvramGetLe32(h + 12));
    static const char* const kNames[] = {"Text", "Read-Only Data", "Data"};
    for (int i = 0; i < 3; i++) {
        const uint8_t* seg = h + 16 + 12 * i;
        util_debug("%s: addr 0x%08X, offset 0x%08X, len 0x%08X\n", kNames[i], NvramGetLe32(seg + 4),
                   NvramGetLe32(seg), NvramGetLe32(seg + 8));
    }
}

/* ---- Wake-on-LAN ---------------------------------------------------------- */

#include "WolSender.h"

namespace {

/* The host's network-driver settings request, over a socket of its own. */
class EthtoolWolSender : public Qz7WolSender {
  public:
    int Send(const char* ifName, uint32_t wolopts) override {
        int sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (sock < 0)
            return errno != 0 ? errno : EIO;
        struct ethtool_wolinfo wol;
        memset(&wol, 0, sizeof(wol));
        wol.cmd = ETHTOOL_SWOL;
        wol.wolopts = wolopts;
        struct ifreq ifr;
        memset(&ifr, 0, sizeof(ifr));
        memcpy(ifr.ifr_name, ifName, strnlen(ifName, IFNAMSIZ - 1));
        ifr.ifr_data = reinterpret_cast<char*>(&wol);
        int err = ioctl(sock, SIOCETHTOOL, &ifr) == 0 ? 0 : errno;
        close(sock);
        return err;
    }
};

EthtoolWolSender gEthtoolWolSender;
Qz7WolSender* gWolSender = &gEthtoolWolSender;

} // namespace

Qz7WolSender& Qz7GetWolSender() {
    return *gWolSender;
}

void Qz7SetWolSender(Qz7WolSender* sender) {
    gWolSender = sender != nullptr ? sender : &gEthtoolWolSender;
}

int util_EthtoolSetWOL(const char* ifName, uint32_t enable) {
    uint32_t wolopts = enable ? WAKE_MAGIC : 0;
    char name[IFNAMSIZ] = {};
    strncpy(name, ifName, 15);
    int err = Qz7GetWolSender().Send(name, wolopts);
    if (err == EOPNOTSUPP) {
        /* some drivers name the port's interface with a leading "p" */
        char alt[IFNAMSIZ] = {'p'};
        strncpy(alt + 1, ifName, 14);
        err = Qz7GetWolSender().Send(alt, wolopts);
    }
    if (err != 0) {
        util_debug("util_EthtoolSetWOL: %s refused (%d)\n", ifName, err);
        return RC_DRIVER_COMM;
    }
    return RC_SUCCESS;
}

/* ==== Management firmware present in NVRAM, boot-agent versions ==== */

#include "Directory.h"
#include "asf.h"

int util_hasSMQ(int* status) {
    int ignored = 0;
    int& st = status != nullptr ? *status : ignored;
    st = RC_SUCCESS;
    if (!util_isGorran())
        return 0;
    int index = 0;
    int rc = FwQz7DirFind(CODE_IMAGE_ASF_CFG, &index);
    if (rc == RC_NVRAM_READ) {
        st = RC_NVRAM_READ;
        return 0;
    }
    if (rc != RC_SUCCESS || index < 0 || index >= static_cast<int>(NVRAM_DIR_ENTRIES))
        return 0;
    uint32_t dir[NVRAM_DIR_SIZE / 4];
    uint32_t record[4];
    if (util_nvmRead(NVRAM_DIR_OFFSET, dir, NVRAM_DIR_SIZE / 4) != KV_OK) {
        util_print("Failed to read NVRAM!\r\n");
        st = RC_NVRAM_READ;
        return 0;
    }
    const uint8_t* e = reinterpret_cast<const uint8_t*>(dir) + index * NVRAM_DIR_ENTRY_SIZE;
    if (util_nvmRead(NvramGetBe32(e + 8), record, 4) != KV_OK) {
        util_print("Failed to read NVRAM!\r\n");
        st = RC_NVRAM_READ;
        return 0;
    }
    return memcmp(record, "UCFG", 4) == 0;
}

/* 1 when ASF-type firmware of that kind is present, else 0; *status 4 when
 * the NVRAM could not be read (the answer is then no answer). */
static int AsfKindPresent(int wantIpmi, int* status) {
    int ignored = 0;
    int& st = status != nullptr ? *status : ignored;
    if (util_hasSMQ(&st) || st != RC_SUCCESS)
        return 0;
    int major = 0, minor = 0, ipmi = 0, missing = 1;
    if (asf_GetNvramVersion(&major, &minor, &ipmi, &missing) != 0) {
        st = RC_NVRAM_READ;
        return 0;
    }
    if (missing)
        return 0;
    return (ipmi != 0) == (wantIpmi != 0);
}

int util_hasIPMI(int* status) {
    return AsfKindPresent(1, status);
}

int util_hasASF(int* status) {
    return AsfKindPresent(0, status);
}

/* Walks the boot-agent chain of one directory entry. */
static int WalkPxeChain(uint32_t offset, uint32_t length, uint32_t* x86, uint32_t* efi) {
    uint32_t pos = 0;
    while (pos < length) {
        if (util_quitRequested())
            return RC_CLOSE_EVENT;
        uint32_t rom[7];
        uint32_t pcir[6];
        if (util_nvmRead(offset + pos, rom, 7) != KV_OK) {
            util_print("\r\n");
            util_print("Failed to read NVRAM!\r\n");
            return RC_NVRAM_READ;
        }
        const uint8_t* r = reinterpret_cast<const uint8_t*>(rom);
        uint32_t pcirOff = r[0x18] | (r[0x19] << 8);
        if (ReadFirmwareUnAligned(pcir, offset + pos + pcirOff, 6) != RC_SUCCESS) {
            util_print("\r\n");
            util_print("Failed to read NVRAM!\r\n");
            return RC_NVRAM_READ;
        }
        const uint8_t* p = reinterpret_cast<const uint8_t*>(pcir);
        uint32_t units = p[0x10] | (p[0x11] << 8);
        uint32_t revision = p[0x12] | (p[0x13] << 8);
        if (p[0x14] == 0)
            *x86 = revision;
        else if (p[0x14] == 3)
            *efi = revision;
        /* the last image, an empty one, or one past the entry ends the walk */
        if ((p[0x15] & 0x80) != 0 || units == 0)
            break;
        pos += units * 512;
    }
    return RC_SUCCESS;
}

int GetPXEVer(uint32_t* x86Version, uint32_t* efiVersion) {
    if (!HasEEPROMInfo()) {
        if (!util_quitRequested())
            util_print("Failed to get NVRAM information!\r\nPlease make sure no other "
                       "applications are exercising the same NIC.\r\n");
        return RC_NVRAM_READ;
    }
    if (!FwQz7DirValidBootCode())
        return 9;
    const uint8_t* head = reinterpret_cast<const uint8_t*>(&util_curNic()->eepromInfo);
    for (uint32_t i = 0; i < NVRAM_DIR_ENTRIES; i++) {
        if (util_quitRequested())
            return RC_CLOSE_EVENT;
        const uint8_t* e = head + NVRAM_DIR_OFFSET + i * NVRAM_DIR_ENTRY_SIZE;
        uint32_t word1 = NvramGetBe32(e + 4);
        if ((word1 >> DIR_TYPE_SHIFT) != CODE_IMAGE_OBR || (word1 & DIR_LENGTH_MASK) == 0)
            continue;
        return WalkPxeChain(NvramGetBe32(e + 8), (word1 & DIR_LENGTH_MASK) * 4, x86Version,
                            efiVersion);
    }
    return 9;
}

/* ==== Directory display, entry deletion, image presence, extended VPD =======
 * The "dir" listing with the version read from each image, the deletion of
 * one entry together with its enable bits in the manufacturing blocks, the
 * directory-level services around the management firmware, the iSCSI
 * configuration blocks and the user block, and the extended VPD block.
 */

#include "Directory.h"
#include "DirView.h"
#include "EECfg.h"

namespace {

const char kDirReadFailed[] = "Failed to read NVRAM!\r\n";
const char kDirNoInfo[] = "Failed to get NVRAM information!\r\nPlease make sure no other "
                          "applications are exercising the same NIC.\r\n";

/* An image's version text may point anywhere: what the listing reads must
 * lie inside the entry it describes. */
struct EntrySpan {
    uint64_t start, end;
    bool Holds(uint64_t at, uint64_t bytes) const { return at >= start && at + bytes <= end; }
};

/* Reads bytes at any NVRAM offset into dest (words whole words). */
bool NvReadAt(uint32_t offset, void* dest, uint32_t words) {
    return ReadFirmwareUnAligned(static_cast<uint32_t*>(dest), offset, words) == RC_SUCCESS;
}

/* Text of at most max bytes up to its first NUL. */
void PrintBoundedText(const char* format, const uint8_t* text, size_t max) {
    char buf[33];
    size_t n = strnlen(reinterpret_cast<const char*>(text), max < 32 ? max : 32);
    memcpy(buf, text, n);
    buf[n] = 0;
    util_print(format, buf);
}

const char* ExecuteColumn(uint32_t word1) {
    if (word1 & DIR_CPUA_FLAG)
        return "CPUA";
    if (word1 & DIR_CPUB_FLAG)
        return "CPUB";
    return "no";
}

enum AddrColumn { ADDR_SHOWN, ADDR_HIDDEN_NO, ADDR_HIDDEN_APE };

AddrColumn AddrColumnOf(uint32_t type) {
    switch (type) {
    case 0:
    case 1:
    case 2:
    case 3:
    case 4:
    case 6:
    case 8:
    case 9:
    case 10:
    case 15:
        return ADDR_SHOWN;
    case 13:
    case 14:
    case 19:
    case 21:
    case 22:
    case 23:
    case 24:
        return ADDR_HIDDEN_APE;
    default:
        return ADDR_HIDDEN_NO;
    }
}

/* Numbers of the iSCSI version texts; kept across the entries of one
 * listing, so that a text that does not parse shows the last numbers. */
struct ListingState {
    int iscsi[3] = {0, 0, 0};
};

struct ChainImage {
    uint8_t codeType = 0;
    uint32_t length = 0;
    bool last = true;
    uint16_t rev = 0;
    uint8_t pcirRevision = 0;
    uint16_t machine = 0;
    uint8_t rom[32] = {};
    uint8_t pcir[28] = {};
};

/* 1 read, 0 the image's structures lie outside the entry, -1 read failed. */
int ReadChainImage(uint32_t at, const EntrySpan& span, ChainImage* img) {
    if (!span.Holds(at, 32))
        return 0;
    if (!NvReadAt(at, img->rom, 8))
        return -1;
    uint32_t pcir = at + NvramGetLe16(img->rom + 0x18);
    if (!span.Holds(pcir, 28))
        return 0;
    if (!NvReadAt(pcir, img->pcir, 7))
        return -1;
    img->codeType = img->pcir[0x14];
    img->length = (uint32_t)NvramGetLe16(img->pcir + 0x10) * 512;
    img->last = (img->pcir[0x15] & 0x80) != 0;
    img->rev = NvramGetLe16(img->pcir + 0x12);
    img->pcirRevision = img->pcir[0x0C];
    img->machine = NvramGetLe16(img->rom + 0x0A);
    return 1;
}

/* "iPXE" or "OBR" by the name in the PnP expansion header. */
bool Pci30Flavour(uint32_t at, const ChainImage& img, const char** flavour) {
    uint8_t pnp[32];
    if (!NvReadAt(at + NvramGetLe16(img.rom + 0x1A), pnp, 8))
        return false;
    uint32_t name = at + NvramGetLe16(pnp + 0x10);
    uint8_t words[8];
    if (util_nvmRead(name & ~3u, reinterpret_cast<uint32_t*>(words), 2) != KV_OK)
        return false;
    *flavour = memcmp(words + (name & 3), "iPXE", 4) == 0 ? "iPXE" : "OBR";
    return true;
}

bool ChainLabel(uint32_t at, const ChainImage& img, char* label, size_t size) {
    if (img.codeType == 0) {
        if (img.pcirRevision == 0) {
            snprintf(label, size, "legacy OBR");
        } else if (img.pcirRevision == 3) {
            const char* flavour = "OBR";
            if (!Pci30Flavour(at, img, &flavour))
                return false;
            snprintf(label, size, "PCI30 %s", flavour);
        } else {
            snprintf(label, size, "Invalid OBR type");
        }
    } else if (img.codeType == 1) {
        snprintf(label, size, "FCODE");
    } else if (img.codeType == 3) {
        const char* efi = "invalid EFI type";
        switch (img.machine) {
        case 0x014C:
            efi = "EFI x86";
            break;
        case 0x0200:
            efi = "EFI IPF";
            break;
        case 0x0EBC:
            efi = "EFI EBC";
            break;
        case 0x8664:
            efi = "EFI x64";
            break;
        case 0xAA64:
            efi = "EFI aarch64";
            break;
        default:
            break;
        }
        snprintf(label, size, "%s", efi);
    } else {
        snprintf(label, size, "Unknown code type %u", img.codeType);
    }
    return true;
}

/*
 * Walks the option-ROM chain of an entry. Besides the last-image flag the
 * walk also ends at an image of length 0 or one that would start past the
 * entry, so a corrupted chain cannot make it loop or wander. visit gets
 * each image; false from a read ends the walk with 4.
 */
template <typename Visit> int WalkChain(uint32_t offset, uint32_t entryBytes, Visit visit) {
    uint64_t at = offset;
    EntrySpan span = {offset, (uint64_t)offset + entryBytes};
    for (int guard = 0; guard < 64 && at < span.end; guard++) {
        ChainImage img;
        int got = ReadChainImage((uint32_t)at, span, &img);
        if (got < 0)
            return RC_NVRAM_READ;
        if (got == 0)
            break;
        if (!visit((uint32_t)at, img))
            return RC_NVRAM_READ;
        if (img.last || img.length == 0)
            break;
        at += img.length;
    }
    return RC_SUCCESS;
}

/* Boot-agent version after the PXE row; *noVersion when bytes 8-11 are 0. */
bool PrintBootAgentVersion(uint32_t offset, const EntrySpan& span, bool* noVersion) {
    uint8_t w[4];
    if (util_nvmRead(offset + 8, reinterpret_cast<uint32_t*>(w), 1) != KV_OK)
        return false;
    *noVersion = NvramGetBe32(w) == 0;
    if (*noVersion)
        return true;
    uint32_t addr = offset + NvramGetLe16(w) + 0x1C;
    uint8_t two[8];
    if (!span.Holds(addr & ~3u, 8)) {
        util_print("NA");
        return true;
    }
    if (util_nvmRead(addr & ~3u, reinterpret_cast<uint32_t*>(two), 2) != KV_OK)
        return false;
    const uint8_t* v = two + (addr & 3);
    if (v[0] != 0 || v[1] != 0 || v[2] != 0)
        util_print("%d.%d.%d", v[2], v[1], v[0]);
    else
        util_print("NA");
    return true;
}

int ShowPxeVersion(uint32_t offset, uint32_t bytes) {
    bool noVersion = false;
    if (!PrintBootAgentVersion(offset, EntrySpan{offset, (uint64_t)offset + bytes}, &noVersion))
        return RC_NVRAM_READ;
    util_print("\n");
    return WalkChain(offset, bytes, [noVersion](uint32_t at, const ChainImage& img) {
        char label[40];
        if (!ChainLabel(at, img, label, sizeof(label)))
            return false;
        uint32_t rev = img.rev;
        uint32_t major = (rev >> 12) + ((rev >> 3) & 0x10);
        uint32_t minor = (rev >> 8) & 0xF;
        uint32_t build = major > 15 || noVersion ? rev & 0x7F : rev & 0xFF;
        util_print("%56s%s v%d.%d.%d\n", "", label, major, minor, build);
        return true;
    });
}

int ShowAsfVersion(uint32_t offset, uint32_t load, const EntrySpan& span) {
    uint8_t w[12];
    if (util_nvmRead(offset, reinterpret_cast<uint32_t*>(w), 3) != KV_OK)
        return RC_NVRAM_READ;
    uint32_t w0 = NvramGetBe32(w), w1 = NvramGetBe32(w + 4), w2 = NvramGetBe32(w + 8);
    uint32_t at;
    if (util_isFendry())
        at = offset + (w2 - load);
    else if ((w0 >> 26) == 3 && w1 == 0)
        at = offset + (w2 & 0xFFFF);
    else
        return RC_SUCCESS;
    uint8_t text[16];
    if (!span.Holds(at, 16))
        return RC_SUCCESS;
    if (!NvReadAt(at, text, 4))
        return RC_NVRAM_READ;
    PrintBoundedText("%s", text, 16);
    return RC_SUCCESS;
}

int ShowIscsiVersion(uint32_t offset, const EntrySpan& span, ListingState* state) {
    uint8_t w[16];
    if (util_nvmRead(offset, reinterpret_cast<uint32_t*>(w), 4) != KV_OK)
        return RC_NVRAM_READ;
    uint8_t text[13] = {};
    uint32_t at = offset + NvramGetLe16(w + 4) + 1;
    if (span.Holds(at, 12) && !NvReadAt(at, text, 3))
        return RC_NVRAM_READ;
    text[12] = 0;
    int v[3] = {state->iscsi[0], state->iscsi[1], state->iscsi[2]};
    int n = sscanf(reinterpret_cast<char*>(text), "%d.%d.%d", &v[0], &v[1], &v[2]);
    for (int i = 0; i < (n > 0 ? n : 0) && i < 3; i++)
        state->iscsi[i] = v[i];
    util_print("v%d.%d.%d", state->iscsi[0], state->iscsi[1], state->iscsi[2]);
    return RC_SUCCESS;
}

int ShowMgmtConfigName() {
    _NIC_INFO* nic = util_curNic();
    uint32_t length = 0;
    if (KvapiGetMgmtConfigLength(nic->adapter.handle, &length) != KV_OK)
        return RC_NVRAM_READ;
    uint8_t* buf = static_cast<uint8_t*>(calloc(1, length + 1));
    if (buf == nullptr)
        return RC_NO_MEMORY;
    uint32_t st = gpNvm->kv_get_mgmt_config != nullptr
                      ? gpNvm->kv_get_mgmt_config(nic->adapter.handle, buf, length)
                      : KV_NO_SERVICES;
    if (st != KV_OK) {
        util_print("\r\n");
        util_print("Failed to read NVRAM!, uRet = 0x%x\r\n", st);
        free(buf);
        return RC_NVRAM_READ;
    }
    if (length > 16 && buf[0] == 1) {
        char* name = reinterpret_cast<char*>(buf + 16);
        name[strcspn(name, ",")] = 0;
        util_print(" %.15s", name);
    }
    free(buf);
    return RC_SUCCESS;
}

int ShowVersionColumn(const _KV_FW_MEDIA_CODE_OFFSET_REGION& e, ListingState* state) {
    uint32_t load = NvramGetBe32(&e.loadAddr);
    uint32_t w1 = NvramGetBe32(&e.typeLength);
    uint32_t offset = NvramGetBe32(&e.offset);
    uint32_t type = DirEntryType(w1);
    EntrySpan span = {offset, (uint64_t)offset + DirEntryBytes(w1)};
    uint8_t w[16];
    switch (type) {
    case 0:
        return ShowPxeVersion(offset, DirEntryBytes(w1));
    case 1:
    case 2:
    case 3:
        return ShowAsfVersion(offset, load, span);
    case 4:
        if (util_nvmRead(offset, reinterpret_cast<uint32_t*>(w), 2) != KV_OK)
            return RC_NVRAM_READ;
        util_print("%d", memcmp(w, "UCFG", 4) == 0 ? w[4] : w[0]);
        return RC_SUCCESS;
    case 5:
    case 11:
        if (util_nvmRead(offset, reinterpret_cast<uint32_t*>(w), 4) != KV_OK)
            return RC_NVRAM_READ;
        util_print("v%d.%02d", w[3], w[2]);
        return RC_SUCCESS;
    case 6:
    case 9:
        return ShowIscsiVersion(offset, span, state);
    case 12:
        return ShowMgmtConfigName();
    case 13:
    case 14:
    case 24: {
        uint32_t words[4];
        if (util_nvmRead(offset + 8, words, 4) != KV_OK)
            return RC_NVRAM_READ;
        AllEndianSwapBuffer(words, 4);
        PrintBoundedText("%s", reinterpret_cast<uint8_t*>(words), 16);
        return RC_SUCCESS;
    }
    case 18:
        if (util_nvmRead(offset + (DirEntryWords(w1) - 1) * 4, reinterpret_cast<uint32_t*>(w), 1) !=
            KV_OK)
            return RC_NVRAM_READ;
        util_print("Chksum %08lX", (unsigned long)NvramGetLe32(w));
        return RC_SUCCESS;
    default:
        return RC_SUCCESS;
    }
}

void PrintEntryRow(int index, const _KV_FW_MEDIA_CODE_OFFSET_REGION& e) {
    uint32_t w1 = NvramGetBe32(&e.typeLength);
    uint32_t type = DirEntryType(w1);
    uint32_t bytes = (w1 << 2) & 0xFFFFFC;
    AddrColumn col = AddrColumnOf(type);
    const char* exec = col == ADDR_SHOWN        ? ExecuteColumn(w1)
                       : col == ADDR_HIDDEN_APE ? "APE"
                                                : "no";
    if (col == ADDR_SHOWN)
        util_print("  %d   %-16s %08X   %08X    %08X  %-8s", index, UtilCodeImageStr((uint8_t)type),
                   NvramGetBe32(&e.loadAddr), NvramGetBe32(&e.offset), bytes, exec);
    else
        util_print("  %d   %-16s %-8s   %08X    %08X  %-8s", index, UtilCodeImageStr((uint8_t)type),
                   "--------", NvramGetBe32(&e.offset), bytes, exec);
}

void PrintReadFailure() {
    util_print("\r\n");
    util_print(kDirReadFailed);
}

/* Boot code without directory support: option ROMs are recognised by
 * their signature, everything else is "Unknown". */
int PlainListing(const _KV_FW_MEDIA_CODE_OFFSET_REGION* dir) {
    for (int i = 0; i < (int)NVRAM_DIR_ENTRIES; i++) {
        uint32_t w1 = NvramGetBe32(&dir[i].typeLength);
        if (DirEntryWords(w1) == 0)
            continue;
        if (util_quitRequested())
            return RC_SUCCESS;
        uint32_t offset = NvramGetBe32(&dir[i].offset);
        uint8_t w[8];
        if (util_nvmRead(offset, reinterpret_cast<uint32_t*>(w), 1) != KV_OK) {
            util_print(kDirReadFailed);
            return RC_NVRAM_READ;
        }
        bool rom = w[0] == 0x55 && w[1] == 0xAA;
        util_print("  %d   %-16s %08X   %08X    %08X  %-8s", i, rom ? "PXE" : "Unknown",
                   NvramGetBe32(&dir[i].loadAddr), offset, (w1 << 2) & 0xFFFFFC, ExecuteColumn(w1));
        if (!rom) {
            util_print("\r\n");
            continue;
        }
        if (util_nvmRead(offset + 8, reinterpret_cast<uint32_t*>(w), 1) != KV_OK) {
            PrintReadFailure();
            return RC_NVRAM_READ;
        }
        uint32_t addr = offset + NvramGetLe16(w) + 0x1C;
        if (util_nvmRead(addr & ~3u, reinterpret_cast<uint32_t*>(w), 2) != KV_OK) {
            PrintReadFailure();
            return RC_NVRAM_READ;
        }
        const uint8_t* v = w + (addr & 3);
        util_print("%d.%d.%d\r\n", v[2], v[1], v[0]);
    }
    return RC_SUCCESS;
}

} // namespace

int util_show_ext_dir() {
    _KV_FW_MEDIA_CODE_OFFSET_REGION dir[NVRAM_DIR_ENTRIES];
    if (util_nvmRead(NVRAM_DIR_OFFSET, reinterpret_cast<uint32_t*>(dir), NVRAM_DIR_SIZE / 4) !=
        KV_OK) {
        util_debug("util_show_ext_dir: directory read failed\n");
        return RC_NVRAM_READ;
    }
    const _KV_FW_MEDIA_CODE_OFFSET_REGION* extEntry = nullptr;
    for (uint32_t i = 0; i < NVRAM_DIR_ENTRIES && extEntry == nullptr; i++) {
        uint32_t w1 = NvramGetBe32(&dir[i].typeLength);
        if (DirEntryType(w1) == CODE_IMAGE_EXT_DIR && DirEntryWords(w1) != 0)
            extEntry = &dir[i];
    }
    if (extEntry == nullptr)
        return RC_SUCCESS;
    util_print("Extended Directory:\n");
    uint32_t words = DirEntryWords(NvramGetBe32(&extEntry->typeLength));
    if (words == 0 || words > EXTDIR_BLOCK_WORDS) {
        util_debug("Extended directory length %lu exceeds buffer, len %lu\r\n",
                   (unsigned long)words, (unsigned long)EXTDIR_BLOCK_WORDS);
        return RC_NVRAM_READ;
    }
    _KV_FW_MEDIA_CODE_OFFSET_REGION ext[EXTDIR_ENTRIES];
    memset(ext, 0, sizeof(ext));
    if (words > 1 && util_nvmRead(NvramGetBe32(&extEntry->offset), reinterpret_cast<uint32_t*>(ext),
                                  words - 1) != KV_OK)
        return RC_SUCCESS;
    for (uint32_t j = 0; j < EXTDIR_ENTRIES; j++) {
        uint32_t w1 = NvramGetBe32(&ext[j].typeLength);
        if (DirEntryWords(w1) == 0)
            continue;
        uint32_t type = DirEntryType(w1);
        uint32_t offset = NvramGetBe32(&ext[j].offset);
        util_print(" %x   %-16s ", j | 0x80, UtilCodeImageStr((uint8_t)type));
        util_print("--------");
        util_print("   %08X    %08X  %-8s", offset, DirEntryBytes(w1), "no");
        uint8_t w[20];
        if (type == CODE_IMAGE_ISCSI_CFG2 || type == CODE_IMAGE_ISCSI_CFG3) {
            if (util_nvmRead(offset, reinterpret_cast<uint32_t*>(w), 1) != KV_OK)
                return RC_NVRAM_READ;
            util_print("v%d.%02d\n", w[3], w[2]);
        } else if (type == CODE_IMAGE_PCU) {
            if (util_nvmRead(offset, reinterpret_cast<uint32_t*>(w), 5) != KV_OK)
                return RC_NVRAM_READ;
            util_print("v%d.%d.%d\n", w[16], w[17], w[18]);
        } else {
            util_print("\n");
        }
    }
    return RC_SUCCESS;
}

int util_show_dir(int show, uint32_t* version, int type, char* versionText) {
    (void)show;
    (void)version;
    (void)type;
    (void)versionText;
    _NIC_INFO* nic = util_curNic();
    if (nic == nullptr)
        return RC_NO_SERVICES;
    if ((nic->useNVRAM && sb_nvramIsSelfboot()) || util_isKirrow()) {
        util_print("NVRAM contains Selfboot image.\r\n");
        util_print("Firmware version = %s\r\n", nic->fwVersion);
        return RC_SUCCESS;
    }
    bool directory = FwQz7DirValidBootCode() != 0;
    util_print("Entry Type             SRAM Addr  EEP Offset   Length   Execute Version\r\n");
    util_print("----- ---------------- ---------  ----------  --------  ------- -------\r\n");
    if (util_quitRequested())
        return RC_CLOSE_EVENT;
    uint32_t bootStart = 0, bootLength = 0;
    int second = 0;
    int rc = FwQz7DirNVRAMGetBootStartandLen(&bootStart, &bootLength, &second);
    if (rc != RC_SUCCESS) {
        util_print("Failed to get boot code information!\r\n");
        return rc;
    }
    util_print("      BootCode         %08X   %08X    %08X  CPUA%s %s\r\n",
               NvramGetBe32(&nic->eepromInfo.header.loadAddr), bootStart, bootLength,
               second ? "(2)" : "   ", nic->fwVersion);
    const _KV_FW_MEDIA_CODE_OFFSET_REGION* dir = nic->eepromInfo.dir;
    if (!directory)
        return PlainListing(dir);
    ListingState state;
    for (int i = 0; i < (int)NVRAM_DIR_ENTRIES; i++) {
        if (util_quitRequested())
            return RC_CLOSE_EVENT;
        uint32_t w1 = NvramGetBe32(&dir[i].typeLength);
        if (DirEntryWords(w1) == 0 || DirEntryType(w1) > CODE_IMAGE_APE_CODE_NA)
            continue;
        PrintEntryRow(i, dir[i]);
        rc = ShowVersionColumn(dir[i], &state);
        if (rc == RC_NVRAM_READ && DirEntryType(w1) != CODE_IMAGE_APE_CFG)
            PrintReadFailure();
        if (rc != RC_SUCCESS)
            return rc;
        util_print("\r\n");
    }
    util_show_ext_dir();
    return RC_SUCCESS;
}

int GetPCIObrCodeType(uint8_t* codeType) {
    _NIC_INFO* nic = util_curNic();
    if (nic == nullptr)
        return RC_NO_SERVICES;
    if ((nic->useNVRAM && sb_nvramIsSelfboot()) || util_isKirrow()) {
        util_print("NVRAM contains Selfboot image.\r\n");
        util_print("Firmware version = %s\r\n", nic->fwVersion);
        return RC_SUCCESS;
    }
    if (!nic->useNVRAM && (sb2_otpIsSelfbootII() || sb2_otpIsSelfbootIIEmpty())) {
        if (sb2_otpIsSelfbootIIEmpty()) {
            util_print("OTP is empty\n");
        } else {
            util_print("OTP contains Selfboot-II image.\r\n");
            util_print("%s", nic->fwVersion);
        }
        return RC_SUCCESS;
    }
    int rc = IsValidDriverUp(&nic->adapter);
    if (rc != RC_SUCCESS)
        return rc;
    if (!HasEEPROMInfo()) {
        if (!util_quitRequested())
            util_print(kDirNoInfo);
        return RC_NVRAM_READ;
    }
    for (int i = 0; i < (int)NVRAM_DIR_ENTRIES; i++) {
        if (util_quitRequested())
            return RC_CLOSE_EVENT;
        const _KV_FW_MEDIA_CODE_OFFSET_REGION& e = nic->eepromInfo.dir[i];
        uint32_t w1 = NvramGetBe32(&e.typeLength);
        if (DirEntryWords(w1) == 0 || DirEntryType(w1) != CODE_IMAGE_OBR)
            continue;
        uint32_t offset = NvramGetBe32(&e.offset);
        uint8_t w[8];
        bool ok = util_nvmRead(offset + 8, reinterpret_cast<uint32_t*>(w), 1) == KV_OK;
        if (ok && NvramGetBe32(w) != 0) {
            uint32_t addr = offset + NvramGetLe16(w) + 0x1C;
            ok = util_nvmRead(addr & ~3u, reinterpret_cast<uint32_t*>(w), 2) == KV_OK;
        }
        if (ok) {
            util_print("\n");
            ok = WalkChain(offset, DirEntryBytes(w1), [codeType](uint32_t, const ChainImage& img) {
                     *codeType = img.codeType;
                     return true;
                 }) == RC_SUCCESS;
        }
        if (!ok) {
            PrintReadFailure();
            return RC_NVRAM_READ;
        }
        util_print("\r\n");
    }
    return RC_SUCCESS;
}

/* ---- entry deletion -------------------------------------------------------- */

namespace {

/* The port feature words of both manufacturing blocks, by NVRAM offset. */
struct FeatureWords {
    uint32_t value[4] = {0, 0, 0, 0};
    uint32_t original[4] = {0, 0, 0, 0};
    int count = 1;
};
const uint32_t kFeatureOffset[4] = {0x0C4, 0x0D4, 0x250, 0x260};

bool FeatureChanged(const FeatureWords& f) {
    for (int i = 0; i < 4; i++)
        if (f.value[i] != f.original[i])
            return true;
    return false;
}

/*
 * Puts changed feature words into the manufacturing block(s) as they are
 * in NVRAM now - read again after the directory change, since the erase
 * rewrote the directory checksum byte and the block's CRC - and writes the
 * block back with its CRC.
 */
int WriteFeatureWords(const FeatureWords& f, bool second) {
    struct Block {
        uint32_t base, crcAt;
        int first, last;
    };
    const Block blocks[2] = {{NVRAM_MANUF_OFFSET, NVRAM_MANUF_CRC, 0, 1},
                             {NVRAM_MANUF2_OFFSET, NVRAM_MANUF2_CRC, 2, 3}};
    for (int b = 0; b < (second ? 2 : 1); b++) {
        uint8_t block[NVRAM_MANUF_SIZE];
        if (util_nvmRead(blocks[b].base, reinterpret_cast<uint32_t*>(block),
                         NVRAM_MANUF_SIZE / 4) != KV_OK) {
            util_debug("util_delete_dir: block 0x%X read failed\n", blocks[b].base);
            return RC_NVRAM_UPDATE;
        }
        for (int i = blocks[b].first; i <= blocks[b].last; i++)
            NvramPutBe32(block + kFeatureOffset[i] - blocks[b].base, f.value[i]);
        NvramPutLe32(block + blocks[b].crcAt - blocks[b].base,
                     ~Q5ComputeCrc32(block, NVRAM_MANUF_CRC_SPAN, 0xFFFFFFFFu));
        if (util_quitRequested())
            return RC_CLOSE_EVENT;
        if (util_nvmWrite(blocks[b].base, reinterpret_cast<uint32_t*>(block),
                          NVRAM_MANUF_SIZE / 4) != KV_OK) {
            util_debug("util_delete_dir: block 0x%X write failed\n", blocks[b].base);
            UtilUpdateFWFail();
            return RC_NVRAM_UPDATE;
        }
    }
    UtilUpdateFWPassed();
    return RC_SUCCESS;
}

/* Clears bit in the words looked at, after asking in interactive mode.
 * 0 go on, 1 declined (return 0), else the prompt's result. */
int ClearEnableBit(FeatureWords* f, uint32_t bit, const char* prompt) {
    bool set = false;
    for (int i = 0; i < f->count; i++)
        set |= (f->value[i] & bit) != 0;
    if (!set)
        return 0;
    if (!util_cmdLineMode()) {
        uint32_t answer = 0;
        int rc = gpNvm->scrn_yes_no != nullptr ? gpNvm->scrn_yes_no(&answer, 0, "%s", prompt)
                                               : RC_NO_SERVICES;
        if (rc != 0)
            return rc;
        if (answer != 'Y')
            return 1;
    }
    for (int i = 0; i < f->count; i++)
        f->value[i] &= ~bit;
    return 0;
}

bool ReadFeatureWords(FeatureWords* f, bool drevan) {
    uint8_t block[NVRAM_MANUF_SIZE];
    if (util_nvmRead(NVRAM_MANUF_OFFSET, reinterpret_cast<uint32_t*>(block),
                     NVRAM_MANUF_SIZE / 4) != KV_OK) {
        util_print(kDirReadFailed);
        return false;
    }
    f->value[0] = NvramGetBe32(block + kFeatureOffset[0] - NVRAM_MANUF_OFFSET);
    f->value[1] = NvramGetBe32(block + kFeatureOffset[1] - NVRAM_MANUF_OFFSET);
    if (drevan) {
        if (util_nvmRead(NVRAM_MANUF2_OFFSET, reinterpret_cast<uint32_t*>(block),
                         NVRAM_MANUF_SIZE / 4) != KV_OK) {
            util_print("Failed to read Manufactb block!\r\n");
            return false;
        }
        f->value[2] = NvramGetBe32(block + kFeatureOffset[2] - NVRAM_MANUF2_OFFSET);
        f->value[3] = NvramGetBe32(block + kFeatureOffset[3] - NVRAM_MANUF2_OFFSET);
    }
    memcpy(f->original, f->value, sizeof(f->value));
    f->count = drevan ? 4 : util_isDualPorts() ? 2 : 1;
    return true;
}

} // namespace

int util_delete_dir(uint32_t type32) {
    uint8_t type = (uint8_t)type32;
    bool drevan = util_isDrevan() != 0;
    FeatureWords f;
    if (!ReadFeatureWords(&f, drevan))
        return RC_NVRAM_READ;
    if (!FwQz7DirValidBootCode()) {
        util_print("Directory is not supported by bootcode\r\n");
        return 28;
    }
    if (isBadQuarrixBootCode()) {
        util_print(BAD_QUARRIX_BOOTCODE_TEXT);
        return RC_BAD_QUARRIX_BOOTCODE;
    }
    if (type & 0x80) {
        int index = 0;
        int found = FwQz7DirFind(type, &index);
        if (found != RC_SUCCESS && found != RC_DIR_NOT_FOUND)
            return found; /* a failed read is no absent entry */
        if (found == RC_SUCCESS) {
            int rc = FwQz7DirEraseExtIndex((uint8_t)index);
            if (rc != RC_SUCCESS && rc != RC_DIR_NOT_FOUND) {
                util_print("Directory erase failed!\r\n");
                return rc;
            }
        }
    } else {
        _NIC_INFO* nic = util_curNic();
        int index = -1;
        for (int i = 0; i < (int)NVRAM_DIR_ENTRIES && index < 0; i++) {
            uint32_t w1 = NvramGetBe32(&nic->eepromInfo.dir[i].typeLength);
            if (DirEntryType(w1) == type && DirEntryWords(w1) != 0)
                index = i;
        }
        if (index < 0) {
            util_print("Firmware of this type is not existing in the NVRAM.\n");
            return RC_SUCCESS;
        }
        int rc = 0;
        if (type == CODE_IMAGE_OBR)
            rc = ClearEnableBit(&f, FEATURE_PXE_ENABLE,
                                "PXE firmware is enabled. Erase PXE Block? Y/N");
        else if (type >= 1 && type <= 4)
            rc = ClearEnableBit(&f, FEATURE_ADV_FW_ENABLE,
                                "Advanced Firmware is enabled. Erase Advanced Firmware Block? Y/N");
        if (rc == 1)
            return RC_SUCCESS;
        if (rc != 0)
            return rc;
        util_print("Erase entry %d...\r\n", index);
        rc = FwQz7DirErase(type, 0);
        if (rc != RC_SUCCESS && rc != RC_DIR_NOT_FOUND) {
            util_print("Directory erase failed!\r\n");
            return rc;
        }
    }
    if (!FeatureChanged(f)) {
        UtilResetFWVersion();
        return RC_SUCCESS;
    }
    int rc = WriteFeatureWords(f, drevan);
    /* the cached head still lists the erased entry */
    UtilResetFWVersion();
    return rc;
}

/* ---- image presence --------------------------------------------------------- */

#define APE_IMAGE_SIGNATURE 0x1A584D51u

int util_hasAPEFW() {
    if (!util_hasAPE())
        return 0;
    int index = 0;
    int rc = FwQz7DirFind(CODE_IMAGE_APE_CODE, &index);
    if (rc == RC_DIR_NOT_FOUND)
        return -1;
    if (rc != RC_SUCCESS || index < 0 || index >= (int)NVRAM_DIR_ENTRIES) {
        util_print(kDirReadFailed);
        return -1;
    }
    _KV_FW_MEDIA_CODE_OFFSET_REGION dir[NVRAM_DIR_ENTRIES];
    uint32_t first = 0;
    if (util_nvmRead(NVRAM_DIR_OFFSET, reinterpret_cast<uint32_t*>(dir), NVRAM_DIR_SIZE / 4) !=
            KV_OK ||
        util_nvmRead(NvramGetBe32(&dir[index].offset), &first, 1) != KV_OK) {
        util_print(kDirReadFailed);
        return -1;
    }
    return SwapByteU32(first) == APE_IMAGE_SIGNATURE ? 1 : 0;
}

int util_hasAPEFW1() {
    int rc = util_hasAPEFW();
    return rc < 0 ? 0 : rc;
}

/* ---- restore preservation ---------------------------------------------------- */

namespace {

enum PreserveKind { PRESERVE_ISCSI, PRESERVE_USER_BLOCK };

/* Copies the controller's entry of the type into the image's entry of the
 * same type and length; the image entry must lie wholly inside the image. */
int PreserveEntry(uint8_t* image, uint32_t imageSize, uint8_t type, PreserveKind kind) {
    _KV_FW_MEDIA_CODE_OFFSET_REGION nv = {}, im = {};
    int index = 0;
    int rc = FwQz7DirFindEx(type, &nv, &index);
    if (rc != RC_SUCCESS) {
        util_debug("preserve: type 0x%x not in NVRAM (%d)\n", type, rc);
        /* an unreadable directory is no missing entry: the image's own
         * would overwrite the controller's */
        return rc == RC_DIR_NOT_FOUND ? RC_SUCCESS : RC_NVRAM_READ;
    }
    rc = util_findDirEntryInfoInImage(image, imageSize, type, &im, &index);
    if (rc != RC_SUCCESS) {
        if (kind == PRESERVE_USER_BLOCK && rc != RC_DIR_NOT_FOUND)
            return RC_NVRAM_READ;
        util_print("Could NOT find directory entry for image_type = 0x%x in image file\n", type);
        return RC_BAD_FILE_FORMAT;
    }
    uint32_t words = DirEntryWords(nv.typeLength);
    bool fits = (uint64_t)im.offset + (uint64_t)DirEntryBytes(im.typeLength) <= imageSize;
    if (!fits || DirEntryType(im.typeLength) != type || DirEntryWords(im.typeLength) != words) {
        util_print(kind == PRESERVE_ISCSI ? "Could not find ISCSI_BOOT_CFG_DATA in the image file\n"
                                          : "Could not find USER_BLOCK in the image file\n");
        return RC_BAD_FILE_FORMAT;
    }
    uint32_t* buf = static_cast<uint32_t*>(calloc(words ? words : 1, 4));
    if (buf == nullptr) {
        util_print("Failed to allocate buffer!\r\n");
        return RC_NO_MEMORY;
    }
    if (words != 0 && util_nvmRead(nv.offset, buf, words) != KV_OK) {
        util_print("Failed to read directory from NVRAM!\r\n");
        free(buf);
        return RC_NVRAM_READ;
    }
    memcpy(image + im.offset, buf, (size_t)words * 4);
    free(buf);
    return RC_SUCCESS;
}

bool ReadDirectoryForPreserve() {
    _KV_FW_MEDIA_CODE_OFFSET_REGION dir[NVRAM_DIR_ENTRIES];
    if (util_nvmRead(NVRAM_DIR_OFFSET, reinterpret_cast<uint32_t*>(dir), NVRAM_DIR_SIZE / 4) !=
        KV_OK) {
        util_print("Failed to read directory from NVRAM!\r\n");
        return false;
    }
    return true;
}

} // namespace

int util_preserveIscsiCfgData(uint8_t* image, uint32_t imageSize) {
    if (!ReadDirectoryForPreserve())
        return RC_NVRAM_READ;
    const uint8_t types[4] = {CODE_IMAGE_ISCSI_CFG, CODE_IMAGE_ISCSI_CFG1, CODE_IMAGE_ISCSI_CFG2,
                              CODE_IMAGE_ISCSI_CFG3};
    int functions = util_isDualPorts() ? 2 : util_isDrevan() ? 4 : 1;
    for (int f = 0; f < functions; f++) {
        int rc = PreserveEntry(image, imageSize, types[f], PRESERVE_ISCSI);
        if (rc != RC_SUCCESS)
            return rc;
    }
    return RC_SUCCESS;
}

int util_preserveUserBlock(uint8_t* image, uint32_t imageSize) {
    if (!ReadDirectoryForPreserve())
        return RC_NVRAM_READ;
    return PreserveEntry(image, imageSize, CODE_IMAGE_USER_BLOCK, PRESERVE_USER_BLOCK);
}

/* ---- user block ------------------------------------------------------------- */

/* Whether a new entry of the type and length bytes finds its place, the
 * old entry's room counted as free, before the old entry is erased. */
static int DirRoomKnown(uint8_t type, uint32_t length) {
    DirWorkDir dir;
    int index = 0;
    uint32_t offset = 0;
    return FwQz7DirPlaceEntry(dir, type, length, &index, &offset);
}

int program_user_block(const uint8_t* data, uint32_t length) {
    if (!FwQz7DirValidBootCode()) {
        util_print("Directory is not supported by bootcode\r\n");
        return 28;
    }
    int space = eprom_free_space(CODE_IMAGE_USER_BLOCK, 25, 25);
    if (space == -1) {
        util_print("Failed to get free space information from NVRAM!\r\n");
        return RC_READ_IMAGE_FILE;
    }
    if (length == 0) {
        util_print("The user block file is empty!\r\n");
        return RC_IMAGE_FILE_SIZE;
    }
    _NIC_INFO* nic = util_curNic();
    int rc = space < 0 || length > (uint32_t)space || nic == nullptr || length > nic->nvramSize
                 ? RC_NO_SPACE
                 : DirRoomKnown(CODE_IMAGE_USER_BLOCK, length);
    if (rc == RC_NO_SPACE)
        util_print("Not enough NVRAM space for a user block of %u bytes.\r\n", length);
    if (rc != RC_SUCCESS)
        return rc;
    rc = FwQz7DirErase(CODE_IMAGE_USER_BLOCK, 0);
    if (rc != RC_SUCCESS && rc != RC_DIR_NOT_FOUND) {
        util_print("Directory erase failed!\r\n");
        return rc;
    }
    if (FwQz7DirWrite(CODE_IMAGE_USER_BLOCK, data, length, 0, 0, 0, 1) != RC_SUCCESS) {
        util_print("Write USER_BLOCK failed!\r\n");
        return RC_NVRAM_UPDATE;
    }
    return RC_SUCCESS;
}

/* ---- active management firmware ---------------------------------------------- */

namespace {

void SetEntryType(_KV_FW_MEDIA_CODE_OFFSET_REGION* e, uint32_t type) {
    uint32_t w1 = NvramGetBe32(&e->typeLength);
    NvramPutBe32(&e->typeLength, (w1 & 0x00FFFFFFu) | type << DIR_TYPE_SHIFT);
}

uint32_t PresentType(const _KV_FW_MEDIA_CODE_OFFSET_REGION& e) {
    uint32_t w1 = NvramGetBe32(&e.typeLength);
    return DirEntryWords(w1) != 0 ? DirEntryType(w1) : 0xFFu;
}

/* 0 changed, 1 nothing to change (result 0), else a result code. */
int ChooseActive(_KV_FW_MEDIA_CODE_OFFSET_REGION* dir, int option) {
    int lastActive = -1, lastInactive = -1;
    for (int i = 0; i < (int)NVRAM_DIR_ENTRIES; i++) {
        if (PresentType(dir[i]) == CODE_IMAGE_APE_CODE)
            lastActive = i;
        if (PresentType(dir[i]) == CODE_IMAGE_APE_CODE_NA)
            lastInactive = i;
    }
    if (option == SET_MGMT_FW_TOGGLE) {
        if (lastActive < 0 || lastInactive < 0) {
            util_print("Can not toggle the active management firmware because both active and "
                       "non-active management firmware are required in the NVRAM.\n");
            return 105;
        }
        for (int i = 0; i < (int)NVRAM_DIR_ENTRIES; i++) {
            uint32_t t = PresentType(dir[i]);
            if (t == CODE_IMAGE_APE_CODE) {
                SetEntryType(&dir[i], CODE_IMAGE_APE_CODE_NA);
                util_print(" Deactivate dir entry %d\n", i);
            } else if (t == CODE_IMAGE_APE_CODE_NA) {
                SetEntryType(&dir[i], CODE_IMAGE_APE_CODE);
                util_print(" Activate dir entry %d\n", i);
            }
        }
        return 0;
    }
    if (option != SET_MGMT_FW_NCSI && option != SET_MGMT_FW_DASH_SMASH)
        return 1;
    if (lastInactive < 0) {
        util_print("Can set the active management firmware from inactive management firmware "
                   "because the inactive management firmware is required in the NVRAM.");
        return 105;
    }
    uint32_t kind = NvramGetBe32(&dir[lastInactive].loadAddr);
    bool fits = option == SET_MGMT_FW_NCSI ? kind == 7 : kind == 13 || kind == 6;
    if (!fits) {
        util_print(" No NVRAM change is made.\n");
        return 1;
    }
    SetEntryType(&dir[lastInactive], CODE_IMAGE_APE_CODE);
    util_print(" Activate dir entry %d\n", lastInactive);
    if (lastActive >= 0) {
        SetEntryType(&dir[lastActive], CODE_IMAGE_APE_CODE_NA);
        util_print(" Deactivate dir entry %d\n", lastActive);
    }
    return 0;
}

} // namespace

int util_set_active_mgmt_fw(int option) {
    _NIC_INFO* nic = util_curNic();
    if (nic == nullptr || !HasEEPROMInfo()) {
        if (!util_quitRequested())
            util_print(kDirNoInfo);
        return RC_NVRAM_READ;
    }
    _KV_FW_MEDIA_CODE_OFFSET_REGION dir[NVRAM_DIR_ENTRIES];
    memcpy(dir, nic->eepromInfo.dir, sizeof(dir));
    int rc = ChooseActive(dir, option);
    if (rc == 1)
        return RC_SUCCESS;
    if (rc != 0)
        return rc;
    if (util_quitRequested())
        return RC_CLOSE_EVENT;
    /* a refused write is a failed update, never success */
    if (util_nvmWrite(NVRAM_DIR_OFFSET, reinterpret_cast<uint32_t*>(dir), NVRAM_DIR_SIZE / 4) !=
        KV_OK) {
        UtilUpdateFWFail();
        UtilResetFWVersion(); /* a failed write may have left part of it */
        return RC_NVRAM_UPDATE;
    }
    rc = FwQz7DirUpdateChecksum();
    UtilResetFWVersion();
    if (rc != RC_SUCCESS) {
        UtilUpdateFWFail();
        return rc;
    }
    UtilUpdateFWPassed();
    return RC_SUCCESS;
}

/* ---- extended VPD ------------------------------------------------------------
 * The block is walked field by field inside the 1024-byte buffer: a field
 * header must fit its area, its data is cut at the area's end, and the
 * builder counts every byte it writes (field headers, the RV and RW fields,
 * the end tag) before writing, so a block never runs past its areas.
 */

#include <time.h>

#include <string>

#include "ExtVpd.h"
#include "Vpd.h"

uint16_t ExtVPD_Max_VPD_R_LENGTH = 512;
uint16_t ExtVPD_Max_VPD_W_LENGTH = 128;

namespace {

/* One keyword field of an area. */
struct VpdField {
    uint32_t at; /* offset of the keyword */
    uint8_t key[2];
    uint8_t length;     /* the length byte */
    uint32_t available; /* data bytes inside the area */
    const uint8_t* data;
};

/* Calls visit for each field of [from, end) until it returns false. */
template <typename Visit>
void WalkArea(const uint8_t* block, uint32_t from, uint32_t end, Visit visit) {
    if (end > EXTVPD_BLOCK_MAX)
        end = EXTVPD_BLOCK_MAX;
    for (uint32_t c = from; c + 3 <= end;) {
        VpdField f;
        f.at = c;
        f.key[0] = block[c];
        f.key[1] = block[c + 1];
        f.length = block[c + 2];
        f.available = c + 3 + f.length <= end ? f.length : end - (c + 3);
        f.data = block + c + 3;
        if (!visit(f))
            return;
        c += 3 + f.length;
    }
}

bool IsKey(const VpdField& f, char a, char b) {
    return f.key[0] == (uint8_t)a && f.key[1] == (uint8_t)b;
}

/* The layout of a block read with the current R and W. */
struct BlockLayout {
    bool ok = false; /* identifier tag present */
    uint32_t nameLength = 0;
    bool readOnly = false;  /* VPD-R header accepted */
    bool readWrite = false; /* VPD-W tag at R */
    uint32_t r = 0, w = 0;
};

BlockLayout HeaderWalk(uint8_t* block) {
    BlockLayout l;
    l.r = ExtVPD_Max_VPD_R_LENGTH;
    l.w = ExtVPD_Max_VPD_W_LENGTH;
    if (l.r + l.w > EXTVPD_BLOCK_MAX || l.r < 6)
        return l;
    REGION_LEN_SWAP(reinterpret_cast<VpdRegion*>(block));
    if (l.r + 3 <= EXTVPD_BLOCK_MAX)
        REGION_LEN_SWAP(reinterpret_cast<VpdRegion*>(block + l.r));
    if (block[0] != VPD_TAG_ID_STRING)
        return l;
    l.ok = true;
    l.nameLength = RegionLength(block);
    uint32_t rTag = 3 + l.nameLength;
    if (rTag + 3 <= l.r) {
        REGION_LEN_SWAP(reinterpret_cast<VpdRegion*>(block + rTag));
        l.readOnly = block[rTag] == VPD_TAG_READ_ONLY &&
                     RegionLength(block + rTag) + 6 + l.nameLength <= l.r;
    }
    l.readWrite = l.w != 0 && l.r < EXTVPD_BLOCK_MAX && block[l.r] == VPD_TAG_READ_WRITE;
    return l;
}

/* Read-only fields up to RV; rvBad reports a checksum that fails both sums. */
template <typename Visit>
void WalkReadOnly(uint8_t* block, const BlockLayout& l, bool* rvBad, Visit visit) {
    if (rvBad != nullptr)
        *rvBad = false;
    if (!l.readOnly)
        return;
    uint32_t rTag = 3 + l.nameLength;
    WalkArea(block, rTag + 3, l.r, [&](const VpdField& f) {
        if (IsKey(f, 'R', 'V')) {
            if (rvBad != nullptr && f.available > 0) {
                uint8_t fromTag = 0, fromStart = 0;
                for (uint32_t i = 0; i <= f.at + 3; i++) {
                    fromStart = (uint8_t)(fromStart + block[i]);
                    if (i >= rTag)
                        fromTag = (uint8_t)(fromTag + block[i]);
                }
                *rvBad = fromTag != 0 && fromStart != 0;
            }
            return false;
        }
        return visit(f);
    });
}

template <typename Visit> void WalkReadWrite(uint8_t* block, const BlockLayout& l, Visit visit) {
    if (!l.readWrite)
        return;
    WalkArea(block, l.r + 3, l.r + l.w - 1, [&](const VpdField& f) {
        if (IsKey(f, 'R', 'W'))
            return false;
        return visit(f);
    });
}

void SetEntry(ExtVpd_entry* e, const uint8_t* key, const uint8_t* data, uint32_t length,
              uint8_t flags) {
    memset(e, 0, sizeof(*e));
    if (key != nullptr) {
        e->keyword[0] = key[0];
        e->keyword[1] = key[1];
    }
    if (length > EXTVPD_VALUE_MAX)
        length = EXTVPD_VALUE_MAX;
    if ((flags & EXTVPD_FLAG_TEXT) && length > EXTVPD_VALUE_MAX - 1)
        length = EXTVPD_VALUE_MAX - 1;
    memcpy(e->value, data, length);
    e->length = (uint8_t)length;
    e->flags = (uint8_t)(flags | EXTVPD_FLAG_VALID);
}

/* Entry 0: the identifier text (at most 127 bytes). */
void NameEntry(uint8_t* block, const BlockLayout& l, ExtVpd_entry* e) {
    uint32_t n = l.nameLength;
    if (n > EXTVPD_BLOCK_MAX - 3)
        n = EXTVPD_BLOCK_MAX - 3;
    uint32_t text = (uint32_t)strnlen(reinterpret_cast<const char*>(block + 3), n);
    SetEntry(e, nullptr, block + 3, text, EXTVPD_FLAG_TEXT | EXTVPD_FLAG_NAME);
}

/* Table of a block; rvBad as WalkReadOnly. */
int BlockToTable(uint8_t* block, ExtVpd_database* table, bool* rvBad) {
    memset(table, 0, sizeof(*table));
    BlockLayout l = HeaderWalk(block);
    if (!l.ok)
        return 1;
    NameEntry(block, l, &table->entry[0]);
    int n = 1;
    WalkReadOnly(block, l, rvBad, [&](const VpdField& f) {
        if (n >= EXTVPD_ENTRIES)
            return false;
        if (f.length <= EXTVPD_VALUE_MAX)
            SetEntry(&table->entry[n++], f.key, f.data, f.available, EXTVPD_FLAG_TEXT);
        return true;
    });
    WalkReadWrite(block, l, [&](const VpdField& f) {
        if (n >= EXTVPD_ENTRIES)
            return false;
        bool raw = IsKey(f, 'Y', 'B');
        SetEntry(&table->entry[n++], f.key, f.data, f.available,
                 EXTVPD_FLAG_RW | (raw ? 0 : EXTVPD_FLAG_TEXT));
        return true;
    });
    return 0;
}

uint8_t Sum8(const uint8_t* p, uint32_t n) {
    uint8_t s = 0;
    for (uint32_t i = 0; i < n; i++)
        s = (uint8_t)(s + p[i]);
    return s;
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

/* "YB" value text to bytes: blanks skipped, two hex digits per byte. */
uint32_t YbBytes(const char* text, uint8_t* out) {
    uint32_t n = 0;
    for (const char* p = text; *p != 0 && n < EXTVPD_VALUE_MAX;) {
        if (*p == ' ') {
            p++;
            continue;
        }
        int hi = HexDigit(p[0]);
        int lo = p[1] != 0 ? HexDigit(p[1]) : -1;
        if (hi < 0 || lo < 0) {
            if (gpNvm != nullptr && gpNvm->scrn_dispWait != nullptr)
                gpNvm->scrn_dispWait(0, "Invalid option entered");
        } else {
            out[n++] = (uint8_t)(hi << 4 | lo);
        }
        p += p[1] != 0 ? 2 : 1;
    }
    return n;
}

int WriteExtVpdEntry(uint8_t* block, uint32_t length) {
    NvramPutLe32(block + length, ~Q5ComputeCrc32(block, length, 0xFFFFFFFFu));
    int rc = FwQz7DirWrite(CODE_IMAGE_EXT_VPD, block, length + 4, 0, 0, 0, 1);
    if (rc != RC_SUCCESS) {
        util_print("Write EXTVPD failed!\r\n");
        /* a directory that could not be read was not written */
        return util_stepCode(rc, RC_NVRAM_UPDATE);
    }
    return RC_SUCCESS;
}

/* First decimal number of a line, or -1. */
long FirstNumber(const char* line) {
    for (const char* p = line; *p != 0; p++)
        if (*p >= '0' && *p <= '9')
            return strtol(p, nullptr, 10);
    return -1;
}

} // namespace

int EXTVPD_calculate_VPD_R_length(uint8_t* block, uint32_t length) {
    REGION_LEN_SWAP(reinterpret_cast<VpdRegion*>(block));
    if (block[0] != VPD_TAG_ID_STRING) {
        util_print("\nError: No valid Extended VPD header found\n");
        return 1;
    }
    uint32_t n = RegionLength(block);
    if (n >= 1021) {
        util_print("VPD region header overflows buffer!\r\n");
        return 1;
    }
    REGION_LEN_SWAP(reinterpret_cast<VpdRegion*>(block + 3 + n));
    uint32_t a = n + RegionLength(block + 3 + n);
    if (a > 1014 || length < a + 6 || length > EXTVPD_BLOCK_MAX) {
        util_print("VPD region sizes exceed buffer!\r\n");
        return 1;
    }
    ExtVPD_Max_VPD_R_LENGTH = (uint16_t)(a + 6);
    ExtVPD_Max_VPD_W_LENGTH = (uint16_t)(length - (a + 6));
    return 0;
}

/* Reads the extended VPD entry whole (block of EXTVPD_BLOCK_MAX bytes)
 * with its length in dwords; 0 none, 1 read, -1 a failed read, -2 an entry
 * longer than the block (both printed). */
static int ReadExtVpdEntry(uint8_t* block, uint32_t* words) {
    int index = 0;
    int rc = FwQz7DirFind(CODE_IMAGE_EXT_VPD, &index);
    if (rc != RC_SUCCESS && rc != RC_DIR_NOT_FOUND)
        return -1;
    if (rc != RC_SUCCESS || index < 0 || index >= (int)NVRAM_DIR_ENTRIES)
        return 0;
    _KV_FW_MEDIA_CODE_OFFSET_REGION dir[NVRAM_DIR_ENTRIES];
    if (util_nvmRead(NVRAM_DIR_OFFSET, reinterpret_cast<uint32_t*>(dir), NVRAM_DIR_SIZE / 4) !=
        KV_OK) {
        util_print(kDirReadFailed);
        return -1;
    }
    memset(block, 0, EXTVPD_BLOCK_MAX);
    *words = DirEntryWords(NvramGetBe32(&dir[index].typeLength));
    if (*words > EXTVPD_BLOCK_MAX / 4) {
        util_print("Extended VPD length exceeds buffer!\r\n");
        return -2;
    }
    if (*words == 0)
        return 0;
    if (util_nvmRead(NvramGetBe32(&dir[index].offset), reinterpret_cast<uint32_t*>(block),
                     *words) != KV_OK) {
        util_print(kDirReadFailed);
        return -1;
    }
    return 1;
}

int EXTVPD_if_extended_vpd(uint8_t* block, int* found, int) {
    *found = 0;
    uint32_t words = 0;
    int read = ReadExtVpdEntry(block, &words);
    if (read == -1)
        return RC_NVRAM_READ;
    if (read != 1 || words < 2)
        return 1;
    if (EXTVPD_calculate_VPD_R_length(block, 4 * words - 4) != 0)
        return 1;
    *found = 1;
    return 0;
}

int EXTVPD_find(char k0, char k1, char* out) {
    uint8_t block[EXTVPD_BLOCK_MAX + 4];
    int found = 0;
    if (EXTVPD_if_extended_vpd(block, &found, 0) == RC_NVRAM_READ)
        return RC_NVRAM_READ;
    if (!found)
        return RC_DIR_NOT_FOUND;
    BlockLayout l = HeaderWalk(block);
    if (!l.ok) {
        fprintf(stdout, "\n** Error: No valid VPD header found\n");
        return RC_DIR_NOT_FOUND;
    }
    bool hit = false;
    auto take = [&](const VpdField& f) {
        if (!IsKey(f, k0, k1))
            return true;
        uint32_t n = f.length >= 128 ? 127 : f.length;
        if (n > f.available)
            n = f.available;
        memcpy(out, f.data, n);
        out[n] = 0;
        hit = true;
        return false;
    };
    WalkReadOnly(block, l, nullptr, take);
    if (!hit)
        WalkReadWrite(block, l, take);
    return hit ? RC_SUCCESS : RC_DIR_NOT_FOUND;
}

char* EXTVPD_search(char k0, char k1, int, char* out) {
    return EXTVPD_find(k0, k1, out) == RC_SUCCESS ? out : nullptr;
}

int EXTVPD_update(char k0, char k1, int, const char* value, int add, int toReadOnly) {
    uint8_t block[EXTVPD_BLOCK_MAX + 4];
    int found = 0;
    if (EXTVPD_if_extended_vpd(block, &found, 0) == RC_NVRAM_READ)
        return RC_NVRAM_READ;
    if (!found)
        return RC_SUCCESS;
    ExtVpd_database table;
    memset(&table, 0, sizeof(table));
    BlockLayout l = HeaderWalk(block);
    if (!l.ok) {
        fprintf(stdout, "\n** Error: No valid VPD header found\n");
        return 1;
    }
    NameEntry(block, l, &table.entry[0]);
    const uint8_t key[2] = {(uint8_t)k0, (uint8_t)k1};
    size_t valueLength = strnlen(value, EXTVPD_VALUE_MAX - 1);
    int n = 1;
    bool hit = false;
    WalkReadOnly(block, l, nullptr, [&](const VpdField& f) {
        if (n >= EXTVPD_ENTRIES)
            return false;
        if (IsKey(f, k0, k1)) {
            SetEntry(&table.entry[n++], key, reinterpret_cast<const uint8_t*>(value),
                     (uint32_t)valueLength, EXTVPD_FLAG_TEXT);
            hit = true;
        } else if (f.length <= EXTVPD_VALUE_MAX) {
            SetEntry(&table.entry[n++], f.key, f.data, f.available, EXTVPD_FLAG_TEXT);
        }
        return true;
    });
    if (!hit && add && toReadOnly && n < EXTVPD_ENTRIES) {
        SetEntry(&table.entry[n++], key, reinterpret_cast<const uint8_t*>(value),
                 (uint32_t)valueLength, EXTVPD_FLAG_TEXT);
        hit = true;
    }
    if (l.readWrite) {
        bool yb = k0 == 'Y' && k1 == 'B';
        uint8_t bytes[EXTVPD_VALUE_MAX];
        uint32_t byteCount = yb ? YbBytes(value, bytes) : 0;
        WalkReadWrite(block, l, [&](const VpdField& f) {
            if (n >= EXTVPD_ENTRIES)
                return false;
            bool rawField = IsKey(f, 'Y', 'B');
            if (IsKey(f, k0, k1) && !hit) {
                if (yb) {
                    for (uint32_t i = 0; i < byteCount; i++)
                        fprintf(stdout, "WRITE4 : %c\n", bytes[i]);
                    SetEntry(&table.entry[n++], key, bytes, byteCount, EXTVPD_FLAG_RW);
                } else {
                    SetEntry(&table.entry[n++], key, reinterpret_cast<const uint8_t*>(value),
                             (uint32_t)valueLength, EXTVPD_FLAG_RW | EXTVPD_FLAG_TEXT);
                }
                fprintf(stdout, "\nRW VPD entry is updated: %c%c=%s;\n", k0, k1, value);
                hit = true;
            } else {
                SetEntry(&table.entry[n++], f.key, f.data, f.available,
                         EXTVPD_FLAG_RW | (rawField ? 0 : EXTVPD_FLAG_TEXT));
            }
            return true;
        });
        if (!hit && add && !toReadOnly && n < EXTVPD_ENTRIES) {
            fprintf(stdout, "\nRW VPD entry is added: %c%c=%s;", k0, k1, value);
            if (yb)
                SetEntry(&table.entry[n++], key, bytes, byteCount, EXTVPD_FLAG_RW);
            else
                SetEntry(&table.entry[n++], key, reinterpret_cast<const uint8_t*>(value),
                         (uint32_t)valueLength, EXTVPD_FLAG_RW | EXTVPD_FLAG_TEXT);
        }
    }
    fflush(stdout);
    uint32_t length = (uint32_t)ExtVPD_Max_VPD_R_LENGTH + ExtVPD_Max_VPD_W_LENGTH;
    if (length + 4 > EXTVPD_BLOCK_MAX) {
        util_print("VPD block size exceeds buffer!\r\n");
        return 1;
    }
    if (EXTVPD_convert_SwDb_to_EepBlock(0, &table, block, 0) != 0) {
        util_print("VPD block size exceeds buffer!\r\n");
        return 1;
    }
    return WriteExtVpdEntry(block, length);
}

int EXTVPD_parse(int verbose, ExtVpd_entry* e, char* line, uint8_t* inReadWrite,
                 uint8_t* sawReadOnly, uint8_t* sawReadWrite) {
    (void)verbose;
    memset(e, 0, sizeof(*e));
    size_t len = strlen(line);
    while (len > 0 && (line[len - 1] == ' ' || line[len - 1] == '\r' || line[len - 1] == '\n' ||
                       line[len - 1] == '\t'))
        line[--len] = 0;
    while (*line == ' ' || *line == '\t')
        line++;
    if (*line == 0 || *line == ';' || *line == '#' || strncmp(line, "//", 2) == 0)
        return 0;
    if (line[0] == '[' && strstr(line, "REGION") != nullptr &&
        (strstr(line, "VPD-R") != nullptr || strstr(line, "VPD-W") != nullptr)) {
        long size = FirstNumber(line);
        if (size < 0 || size > (long)EXTVPD_BLOCK_MAX) {
            util_debug("EXTVPD_parse: bad section size in \"%s\"\n", line);
            return 1;
        }
        if (strstr(line, "VPD-R") != nullptr) {
            ExtVPD_Max_VPD_R_LENGTH = (uint16_t)size;
            *inReadWrite = 0;
            *sawReadOnly = 1;
        } else {
            ExtVPD_Max_VPD_W_LENGTH = (uint16_t)size;
            *inReadWrite = 1;
            *sawReadWrite = 1;
        }
        if ((uint32_t)ExtVPD_Max_VPD_R_LENGTH + ExtVPD_Max_VPD_W_LENGTH > EXTVPD_BLOCK_MAX) {
            util_debug("EXTVPD_parse: R + W exceeds %u\n", EXTVPD_BLOCK_MAX);
            return 1;
        }
        return 0;
    }
    char* eq = strchr(line, '=');
    char* quote = eq != nullptr ? strchr(eq, '"') : nullptr;
    if (quote == nullptr) {
        util_debug("EXTVPD_parse: no value in \"%s\"\n", line);
        return 1;
    }
    char* value = quote + 1;
    /* a value cut short (no closing quote: the file was truncated) would be
     * programmed part-way */
    if (strchr(value, '"') == nullptr) {
        util_debug("EXTVPD_parse: no closing quote in \"%s\"\n", line);
        return 1;
    }
    /* the kind is the word before the value: a text that merely contains
     * "Bin" stays text */
    std::string head(line, (size_t)(quote - line));
    bool name = strstr(line, "Product Name") != nullptr;
    bool raw =
        !name && head.find("Bin") != std::string::npos && head.find("Text") == std::string::npos;
    uint8_t flags = EXTVPD_FLAG_VALID;
    if (name) {
        flags |= EXTVPD_FLAG_NAME | EXTVPD_FLAG_TEXT;
    } else {
        if (strlen(line) < 2)
            return 1;
        e->keyword[0] = (uint8_t)line[0];
        e->keyword[1] = (uint8_t)line[1];
        if (*inReadWrite)
            flags |= EXTVPD_FLAG_RW;
        if (!raw)
            flags |= EXTVPD_FLAG_TEXT;
    }
    uint32_t n = 0;
    if (raw) {
        const char* p = value;
        while (*p != 0 && *p != '"') {
            if (*p == ' ') {
                p++;
                continue;
            }
            int hi = HexDigit(p[0]);
            if (hi < 0 || n >= EXTVPD_VALUE_MAX) {
                util_debug("EXTVPD_parse: bad byte in \"%s\"\n", line);
                return 1;
            }
            int lo = HexDigit(p[1]);
            if (lo < 0) {
                if (p[1] != '"' && p[1] != 0 && p[1] != ' ') {
                    util_debug("EXTVPD_parse: bad byte in \"%s\"\n", line);
                    return 1;
                }
                e->value[n++] = (uint8_t)hi; /* a single digit is one byte */
                p++;
                continue;
            }
            e->value[n++] = (uint8_t)(hi << 4 | lo);
            p += 2;
        }
    } else {
        while (value[n] != 0 && value[n] != '"' && n < EXTVPD_VALUE_MAX - 1) {
            e->value[n] = (uint8_t)value[n];
            n++;
        }
        e->value[n] = 0;
    }
    e->length = (uint8_t)n;
    e->flags = flags;
    return 0;
}

int EXTVPD_load_entries(int verbose, const char* path, ExtVpd_database* table, int* count) {
    int fd = -1;
    FILE* f = nullptr;
    if (util_openInputFile(path, &fd) != RC_SUCCESS || (f = fdopen(fd, "r")) == nullptr) {
        if (fd >= 0)
            close(fd);
        util_debug("EXTVPD_load_entries: cannot open %s\n", path);
        return 1;
    }
    struct stat st;
    if (fstat(fileno(f), &st) != 0 || st.st_size > (off_t)EXTVPD_FILE_MAX) {
        fclose(f);
        return 1;
    }
    if (verbose) {
        char when[32] = "";
        ctime_r(&st.st_mtime, when);
        util_print("\nFile Name     : %s", path);
        util_print("\nFile Size     : %d", (int)st.st_size);
        util_print("\nTime modified : %s", when);
    }
    /* the sizes are this file's: a W left from an earlier block must not
     * count against the file's VPD-R header */
    ExtVPD_Max_VPD_W_LENGTH = 0;
    uint8_t inReadWrite = 0, sawReadOnly = 0, sawReadWrite = 0;
    char line[256];
    int lineNumber = 0, stored = 0;
    while (fgets(line, sizeof(line), f) != nullptr) {
        lineNumber++;
        ExtVpd_entry e;
        if (EXTVPD_parse(verbose, &e, line, &inReadWrite, &sawReadOnly, &sawReadWrite) != 0) {
            util_print("Error detected at line %d of the Extended VPD file %s\n", lineNumber, path);
            fclose(f);
            return 1;
        }
        if ((e.flags & EXTVPD_FLAG_VALID) && stored < EXTVPD_ENTRIES)
            table->entry[stored++] = e;
    }
    fclose(f);
    if (!sawReadOnly) {
        util_print("\nERROR: REGION_R does not exist.\n");
        return 1;
    }
    if (!sawReadWrite) {
        util_print("\nMessage: REGION_W does not exist.");
        ExtVPD_Max_VPD_W_LENGTH = 0;
    }
    *count = stored;
    return 0;
}

int EXTVPD_dump(uint8_t* block, const char* path) {
    ExtVpd_database table;
    bool rvBad = false;
    if (BlockToTable(block, &table, &rvBad) != 0) {
        util_debug("EXTVPD_dump: no identifier tag\n");
        return 1;
    }
    if (rvBad)
        util_debug("EXTVPD_dump: invalid checksum in RV field\n");
    /* an existing name is replaced only by the complete dump */
    UtilFileWriter writer;
    UtilFileWriter* f = &writer;
    if (util_fileWriterOpen(f, path) != RC_SUCCESS)
        return 1;
    time_t now = time(nullptr);
    char when[32] = "";
    /* the date text ends with its own line end: a blank line follows it */
    ctime_r(&now, when);
    util_fileWriterPrintf(f, ";\n;  This VPD file is generated at %s\n;\n", when);
    util_fileWriterPrintf(f, "[REGION=VPD-R, size=%d]\n", ExtVPD_Max_VPD_R_LENGTH);
    util_fileWriterPrintf(f, "Product Name=\"%s\"\n",
                          reinterpret_cast<const char*>(table.entry[0].value));
    auto line = [f](const ExtVpd_entry& e) {
        if (e.flags & EXTVPD_FLAG_TEXT) {
            util_fileWriterPrintf(f, "%c%c=%s,\"%.*s\"\n", e.keyword[0], e.keyword[1], "Text",
                                  (int)e.length, reinterpret_cast<const char*>(e.value));
            return;
        }
        util_fileWriterPrintf(f, "%c%c=%s,\"", e.keyword[0], e.keyword[1], "Bin");
        for (uint32_t i = 0; i < e.length; i++)
            util_fileWriterPrintf(f, " %02x", e.value[i]);
        util_fileWriterPrintf(f, "\"\n");
    };
    for (int i = 1; i < EXTVPD_ENTRIES; i++)
        if ((table.entry[i].flags & EXTVPD_FLAG_VALID) && !(table.entry[i].flags & EXTVPD_FLAG_RW))
            line(table.entry[i]);
    if (ExtVPD_Max_VPD_W_LENGTH != 0) {
        util_fileWriterPrintf(f, "\n[REGION=VPD-W, size=%d]\n", ExtVPD_Max_VPD_W_LENGTH);
        for (int i = 1; i < EXTVPD_ENTRIES; i++)
            if ((table.entry[i].flags & EXTVPD_FLAG_VALID) &&
                (table.entry[i].flags & EXTVPD_FLAG_RW))
                line(table.entry[i]);
    }
    /* a failed write or flush is a failed dump */
    bool failed = util_fileWriterCommit(f) != RC_SUCCESS;
    return failed ? 1 : 0;
}

int EXTVPD_convert_EepBlock_to_SwDb(uint8_t* block, ExtVpd_database* table) {
    bool rvBad = false;
    if (BlockToTable(block, table, &rvBad) != 0) {
        util_print("Error: No valid VPD header found\n");
        return 1;
    }
    if (rvBad) {
        fprintf(stdout, "\n** Error: Invalid checksum in RV field");
        fflush(stdout);
    }
    return 0;
}

int EXTVPD_convert_SwDb_to_EepBlock(int, const ExtVpd_database* table, uint8_t* block, int count) {
    memset(block, 0, EXTVPD_BLOCK_MAX);
    uint32_t r = ExtVPD_Max_VPD_R_LENGTH, w = ExtVPD_Max_VPD_W_LENGTH;
    if (r + w > EXTVPD_BLOCK_MAX || r < 16)
        return 1;
    uint32_t rEnd = w == 0 ? r - 1 : r; /* R' */
    block[0] = VPD_TAG_ID_STRING;
    const char* name = VPD_DEFAULT_PRODUCT_NAME;
    size_t nameLength = strlen(VPD_DEFAULT_PRODUCT_NAME);
    for (int i = 0; i < EXTVPD_ENTRIES; i++) {
        const ExtVpd_entry& e = table->entry[i];
        if ((e.flags & EXTVPD_FLAG_VALID) && (e.flags & EXTVPD_FLAG_NAME)) {
            name = reinterpret_cast<const char*>(e.value);
            nameLength =
                strnlen(name, e.length < EXTVPD_VALUE_MAX ? e.length : EXTVPD_VALUE_MAX - 1);
            break;
        }
    }
    uint32_t n = (uint32_t)nameLength + 1;
    /* identifier, VPD-R header, RV with its checksum byte */
    if (3 + n + 3 + 4 > rEnd)
        return 1;
    block[1] = (uint8_t)n;
    block[2] = (uint8_t)(n >> 8);
    memcpy(block + 3, name, nameLength);
    uint32_t p = 3 + n;
    block[p] = VPD_TAG_READ_ONLY;
    block[p + 1] = (uint8_t)(rEnd - n - 6);
    block[p + 2] = (uint8_t)((rEnd - n - 6) >> 8);
    p += 3;
    int fit = 0;
    int limit = count == 0 ? EXTVPD_ENTRIES : (count < EXTVPD_ENTRIES ? count : EXTVPD_ENTRIES);
    for (int i = 0; i < limit; i++) {
        const ExtVpd_entry& e = table->entry[i];
        if (!(e.flags & EXTVPD_FLAG_VALID) || (e.flags & (EXTVPD_FLAG_RW | EXTVPD_FLAG_NAME)) ||
            e.keyword[0] == 0 || e.keyword[0] == '0')
            continue;
        uint32_t len = e.length > EXTVPD_VALUE_MAX ? EXTVPD_VALUE_MAX : e.length;
        if (p + 3 + len + 4 > rEnd) { /* RV needs its header and checksum byte */
            fit = 1;
            continue;
        }
        block[p] = e.keyword[0];
        block[p + 1] = e.keyword[1];
        block[p + 2] = (uint8_t)len;
        memcpy(block + p + 3, e.value, len);
        p += 3 + len;
    }
    block[p] = 'R';
    block[p + 1] = 'V';
    block[p + 2] = (uint8_t)(rEnd - p - 3);
    block[p + 3] = (uint8_t)(0u - Sum8(block, p + 3));
    if (w != 0) {
        if (w < 7)
            return 1;
        uint32_t q = r;
        uint32_t wEnd = r + w - 1; /* the end tag */
        block[q] = VPD_TAG_READ_WRITE;
        block[q + 1] = (uint8_t)(w - 4);
        block[q + 2] = (uint8_t)((w - 4) >> 8);
        q += 3;
        for (int i = 0; i < EXTVPD_ENTRIES; i++) {
            const ExtVpd_entry& e = table->entry[i];
            if (!(e.flags & EXTVPD_FLAG_VALID) || !(e.flags & EXTVPD_FLAG_RW) ||
                (e.flags & EXTVPD_FLAG_NAME))
                continue;
            uint32_t len = e.length > EXTVPD_VALUE_MAX ? EXTVPD_VALUE_MAX : e.length;
            if (q + 3 + len + 3 > wEnd) { /* RW needs its header */
                fit = 1;
                continue;
            }
            block[q] = e.keyword[0];
            block[q + 1] = e.keyword[1];
            block[q + 2] = (uint8_t)len;
            memcpy(block + q + 3, e.value, len);
            q += 3 + len;
        }
        block[q] = 'R';
        block[q + 1] = 'W';
        block[q + 2] = (uint8_t)(wEnd - q - 3);
    }
    block[r + w - 1] = VPD_TAG_END;
    return fit;
}

void EXTVPD_show_vpd_info(uint8_t* block, const char* keyword) {
    BlockLayout l = HeaderWalk(block);
    if (!l.ok) {
        util_print("\nError: No valid VPD header found");
        return;
    }
    bool rvBad = false;
    auto text = [](const VpdField& f) {
        return std::string(reinterpret_cast<const char*>(f.data),
                           strnlen(reinterpret_cast<const char*>(f.data), f.available));
    };
    WalkReadOnly(block, l, &rvBad, [&](const VpdField& f) {
        if (IsKey(f, keyword[0], keyword[1]) && f.available > 0 && f.data[0] != 0)
            util_print("VPD (%c%c): %s", keyword[0], keyword[1], text(f).c_str());
        return true;
    });
    if (rvBad)
        util_print("\nError: Invalid checksum in RV field");
    WalkReadWrite(block, l, [&](const VpdField& f) {
        if (keyword[0] == 'Y' && keyword[1] == 'B') {
            if (IsKey(f, 'Y', 'B')) {
                util_print("VPD Vendor Specific Data (YB):");
                for (uint32_t i = 0; i < f.available; i++)
                    util_print(" 0x%x", f.data[i]);
            }
        } else if (IsKey(f, keyword[0], keyword[1]) && f.available > 0 && f.data[0] != 0) {
            util_print("VPD Vendor Specific Data (%c%c): %s", keyword[0], keyword[1],
                       text(f).c_str());
        }
        return true;
    });
}

int EXTVPD_se_program(int verbose, const char* path) {
    int space = eprom_free_space(CODE_IMAGE_EXT_VPD, 25, 25);
    if (!FwQz7DirValidBootCode()) {
        util_print("Directory is not supported by bootcode\r\n");
        return 28;
    }
    ExtVpd_database table;
    memset(&table, 0, sizeof(table));
    int count = 0;
    if (EXTVPD_load_entries(verbose, path, &table, &count) != 0) {
        util_print("Failed to parse the VPD file: %s\r\n", path);
        return 56;
    }
    uint32_t length = ((uint32_t)ExtVPD_Max_VPD_R_LENGTH + ExtVPD_Max_VPD_W_LENGTH + 3) & ~3u;
    _NIC_INFO* nic = util_curNic();
    /* no free space known is no free space lacking */
    if (space < 0)
        return RC_NVRAM_READ;
    if ((uint32_t)space < length || nic == nullptr || nic->nvramSize < length) {
        util_print("Not enough NVRAM space for the Extended VPD.\r\n");
        return RC_NO_SPACE;
    }
    uint8_t block[EXTVPD_BLOCK_MAX + 8];
    memset(block, 0, sizeof(block));
    /* the block is built before anything is erased: entries that do not fit
     * leave the old block in place */
    if (EXTVPD_convert_SwDb_to_EepBlock(verbose, &table, block, count) != 0) {
        util_print("VPD block size exceeds buffer!\r\n");
        return RC_NO_SPACE;
    }
    int rc = DirRoomKnown(CODE_IMAGE_EXT_VPD, length + 4);
    if (rc != RC_SUCCESS) {
        if (rc == RC_NO_SPACE)
            util_print("Not enough NVRAM space for the Extended VPD.\r\n");
        return rc;
    }
    /* kept to be written back should the new block still not be placed */
    uint8_t old[EXTVPD_BLOCK_MAX];
    uint32_t oldWords = 0;
    int haveOld = ReadExtVpdEntry(old, &oldWords);
    if (haveOld < 0)
        return RC_NVRAM_READ;
    rc = FwQz7DirErase(CODE_IMAGE_EXT_VPD, 0);
    if (rc != RC_SUCCESS && rc != RC_DIR_NOT_FOUND) {
        util_print("Directory erase failed!\r\n");
        return rc;
    }
    util_print("\n\n");
    rc = WriteExtVpdEntry(block, length);
    if (rc != RC_SUCCESS && haveOld == 1 && !util_quitRequested() &&
        FwQz7DirWrite(CODE_IMAGE_EXT_VPD, old, oldWords * 4, 0, 0, 0, 1) != RC_SUCCESS)
        util_print("Failed to restore the former Extended VPD!\r\n");
    return rc;
}

int EXTVPD_write_block(uint8_t* block, uint32_t length) {
    return WriteExtVpdEntry(block, length);
}

/* ==== end of directory display, entry deletion, image presence, extended VPD */
