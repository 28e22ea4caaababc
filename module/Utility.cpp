/*
 * Utility.cpp - the current controller, the accessors over the host-services record, update
 * state, driver and link, CRC-32, memory, text, Wake-on-LAN; leans on inc/ and Flash.
 */
#include <ctype.h>
#include <errno.h>
#include <linux/ethtool.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <zlib.h>

#include "ChipPredicates.h"
#include "Flash.h"
#include "HostGlobals.h"
#include "Qz7Module.h"
#include "Utility.h"
#include "WolSender.h"
#include "selfboot.h"

// Gives the utility's commands one place to reach the selected controller. Nearly everything goes
// through gpNvm, the host's record of service pointers and shared counters, and resolves the
// controller anew from its selection index, so changing that index redirects the calls that
// follow. SetSelectedNIC moves the selection and opens diagnostics; HasEEPROMInfo then identifies
// the image kind and fills in version text and NVRAM size. Commands that write are judged by a
// running write count, which util_commandEnd compares with the value from before the command. The
// update marks set on a controller and its chip partners make a later HasEEPROMInfo read the NVRAM
// again.
_QZ7_NVM_INTERFACE_* gpNvm = nullptr;
uint8_t g_bNoResetFlag = 0;
const char caller_id_string[] = "{5D3A97C1-0B6E-4F28-A1D4-7C90E2B54F13}";
// The array size includes the terminating NUL, hence 39 for 38 characters.
static_assert(sizeof(caller_id_string) == 39, "caller identification is 38 characters");

// Returns 0 while the host record is not attached, so loops over the controllers simply do not
// run.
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

// The bound check relies on util_nicCount, so with a count of 0 every index gives null.
_NIC_INFO* util_nicAt(uint32_t index) {
    if (gpNvm == nullptr || gpNvm->nics == nullptr || index >= util_nicCount())
        return nullptr;
    return &gpNvm->nics[index];
}

// A non-null result also proves that gpNvm is set. The functions below rely on this and use gpNvm
// directly after testing only the controller.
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

// The count is in 32-bit words, not bytes: a 12-byte buffer is read with count 3. Without a
// controller or a read service the buffer is left untouched.
uint32_t util_nvmRead(uint32_t offset, uint32_t* words, uint32_t count) {
    _NIC_INFO* nic = util_curNic();
    if (nic == nullptr || gpNvm->kv_read_fw == nullptr)
        return KV_NO_SERVICES;
    return gpNvm->kv_read_fw(nic->adapter.handle, offset, words, count, caller_id_string);
}

// Number of successful NVRAM writes. It is not reset here; what matters is whether it changed
// between two readings.
static uint64_t g_writesDone = 0;

uint32_t util_nvmWrite(uint32_t offset, uint32_t* words, uint32_t count) {
    _NIC_INFO* nic = util_curNic();
    if (nic == nullptr || gpNvm->kv_write_fw == nullptr)
        return KV_NO_SERVICES;
    uint32_t st = gpNvm->kv_write_fw(nic->adapter.handle, offset, words, count, caller_id_string);
    // A failed write is not counted, so util_commandEnd does not see it as a change to the NVRAM.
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
    // The second test catches a text with no terminator in its first 4096 bytes. Such a text goes
    // through vsnprintf too and is cut to 4095 characters.
    if (strchr(format, '%') != nullptr || strnlen(format, sizeof(buf)) == sizeof(buf)) {
        va_list ap;
        va_start(ap, format);
        vsnprintf(buf, sizeof(buf), format, ap);
        va_end(ap);
        text = buf;
    }
    // The finished text is passed as an argument to "%s", so a percent sign that came in with the
    // data is not taken as a conversion a second time.
    if (gpNvm != nullptr && gpNvm->Output != nullptr)
        gpNvm->Output(0, "%s", text);
    else
        DebugPrint("%s", text);
}

// The answer in yes is written on every path: true needs both a successful prompt and a Y or y. A
// missing prompt service therefore reads as "no", with RC_NO_SERVICES telling the two apart.
int util_askYesNo(const char* prompt, bool* yes) {
    uint32_t answer = 0;
    int rc = gpNvm != nullptr && gpNvm->scrn_yes_no != nullptr
                 ? gpNvm->scrn_yes_no(&answer, 0, "%s", prompt)
                 : RC_NO_SERVICES;
    *yes = rc == 0 && (answer == 'Y' || answer == 'y');
    return rc;
}

// Messages longer than 1023 characters are cut. Without a host debug service the text goes to the
// global DebugPrint.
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
    // A register that cannot be read counts as "NVRAM in use", the same answer the other families
    // get.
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
    // Register 0x7038 is read for the debug message alone and does not affect the result. Code 17
    // reads it and returns 1, code 8 returns 1 at once, and code 5 prints the message below and
    // still returns 1.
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
    // Fetched before the index changes, because util_curNic follows the index and would return the
    // new controller afterwards.
    _NIC_INFO* old = util_curNic();
    // Selecting the controller that is already open does nothing, so its session and its useNVRAM
    // value are kept.
    if (old != nullptr && index == util_curSel() && old->diagOpen == 1)
        return RC_SUCCESS;
    if (old != nullptr && old->diagOpen == 1) {
        // A failed close is logged and the switch goes on; diagOpen stays 1 on the old controller.
        if (gpNvm->kv_uninit_diag != nullptr && gpNvm->kv_uninit_diag(old->adapter.handle) == KV_OK)
            old->diagOpen = 0;
        else
            util_debug("SetSelectedNIC: closing diagnostics of %u failed\n", util_curSel());
    }
    if (gpNvm == nullptr || gpNvm->m_global_vars.pCurSel == nullptr)
        return RC_LOCK_ADAPTER;
    *gpNvm->m_global_vars.pCurSel = index;
    // Looked up again now that the index is stored. An index out of range shows up here as null,
    // and the new index stays selected even though RC_LOCK_ADAPTER is returned.
    _NIC_INFO* nic = util_curNic();
    if (nic == nullptr || gpNvm->kv_init_diag == nullptr ||
        gpNvm->kv_init_diag(nic->adapter.handle) != KV_OK) {
        util_debug("SetSelectedNIC: opening diagnostics of %u failed\n", index);
        return RC_LOCK_ADAPTER;
    }
    nic->diagOpen = 1;
    // Must follow both the selection and the opening of diagnostics, since NicUseNVRAM reads the
    // registers of the current controller.
    nic->useNVRAM = NicUseNVRAM(nic);
    return RC_SUCCESS;
}

// Accepts unsigned decimal digits; a minus sign is refused as a non-digit. Empty text counts as 0
// and passes if 0 lies in the range. Null and texts over 32 characters are refused without a
// message.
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
    // "4294967296" fits a long long, so strtoll reports no error, but it exceeds INT32_MAX and is
    // refused here. After this test v fits the int cast below.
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
    // Clearing the whole field and copying at most size minus one bytes keeps the text terminated
    // and leaves no tail of a longer earlier version.
    memset(nic->fwVersion, 0, sizeof(nic->fwVersion));
    memcpy(nic->fwVersion, text, strnlen(text, sizeof(nic->fwVersion) - 1));
}

// Has three outcomes: 1, 0, or RC_NVRAM_READ when the read fails. Callers must tell the error code
// apart from a plain yes.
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
        // After an interrupt the failure is expected, so no message is printed. The stored
        // nvramSize keeps its old value.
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
    // The top five bits of word 1 are the major number and the next five the minor. For 0x10C00000
    // that gives 2 and 3, so the text is "hwsb v2.03".
    snprintf(text, sizeof(text), "hwsb v%d.%02d", static_cast<int>(w[1] >> 27),
             static_cast<int>((w[1] >> 22) & 0x1F));
    SetVersionText(nic, text);
    nic->bootCodeFlags |= 1;
    return true;
}

static bool SwSelfbootVersion(_NIC_INFO* nic) {
    uint32_t w[21] = {};
    // Five words are enough to learn the format and revision, which decide how long the header is.
    // The second load below then fetches the whole header.
    if (sb_loadNvram(w, 5, nullptr) != RC_SUCCESS)
        return false;
    uint32_t version = 0;
    if (sb_format(w[0]) != 0) {
        uint32_t hdr = sb_headerBytes(sb_revision(w[0]));
        if (hdr != 0) {
            // The two extra words bring in the word that follows the header, which holds the
            // version. The array has 21 words, so a header may be at most 19 words long.
            if (sb_loadNvram(w, hdr / 4 + 2, nullptr) != RC_SUCCESS)
                return false;
            uint32_t field = w[hdr / 4] & 0xFFFF;
            revision_t rev = {static_cast<uint8_t>(field), static_cast<uint8_t>(field >> 8)};
            version = sb_getVersion(rev);
        }
    }
    // With no version in the image, one is made from the low byte of the chip revision: a byte of
    // 1 gives (1 + 1) << 16, shown as "sb 2.00".
    if (version == 0)
        version = ((nic->adapter.chipRevision & 0xFF) + 1) << 16;
    uint32_t major = version >> 16;
    uint32_t minor = (version >> 8) & 0xFF;
    uint32_t build = version & 0xFF;
    char text[32];
    // A nonzero build becomes a letter, 1 to 26 as a to z and 27 onwards from A. Version
    // 0x00010203 therefore prints as "sb 1.02c".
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
    // The image belongs to this function, which releases it with FreeWrapper at the end. If
    // loading fails, the stored version text is left as it was.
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
            // On this chip a minor number below 5 is shown as 5: a stored 3 gives ".05".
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
    // "Unknown" is stored if the structure held no version. The trailing newline is part of the
    // stored text on every path.
    SetVersionText(nic, text);
    FreeWrapper(image);
}

/* Version text of legacy boot code; false when a read fails. */
static bool LegacyVersion(_NIC_INFO* nic, uint32_t bootOffset) {
    uint8_t code[12];
    // Reads the first three words of the boot code, which show whether it points to a version
    // string.
    if (util_nvmRead(bootOffset, reinterpret_cast<uint32_t*>(code), 3) != KV_OK) {
        util_debug("HasEEPROMInfo: boot code read at 0x%X failed\n", bootOffset);
        return false;
    }
    char text[32];
    // A top six-bit field of 3 followed by a zero word marks boot code whose third word is the
    // address of its version string.
    if ((NvramGetBe32(code) >> 26) == 3 && NvramGetBe32(code + 4) == 0) {
        // Subtracting the header word at byte 4 turns that address into a distance from the start
        // of the boot code. With boot code at 0x200, address 0x08000100 and header word
        // 0x08000000, the string is read at 0x300. LegacyHead must have filled the header copy
        // first.
        uint32_t at = bootOffset + NvramGetBe32(code + 8) - NvramGetBe32(&nic->eepromInfo.raw[4]);
        char version[17] = {};
        if (util_nvmRead(at, reinterpret_cast<uint32_t*>(version), 4) != KV_OK) {
            util_debug("HasEEPROMInfo: version string read at 0x%X failed\n", at);
            return false;
        }
        // All 16 bytes may be text, so the last one gives way to the terminator and at most 15
        // characters are kept.
        memcpy(text, version, 16);
        text[15] = '\0';
        SetVersionText(nic, text);
        nic->bootCodeFlags |= 1;
        return true;
    }
    // Without a string pointer, the version comes from two bytes of the header copy. Bit 0 of
    // bootCodeFlags is not set on this path.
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
    // Q5ComputeCrc32 returns the CRC without the final complement, so it is inverted here before
    // the comparison. The 16 bytes covered are followed directly by their checksum, stored
    // little-endian although the other header words are big-endian.
    if (~Q5ComputeCrc32(head, 16, 0xFFFFFFFFu) != NvramGetLe32(head + 16)) {
        util_print("Bootstrap bad checksum!\r\n");
        return 0;
    }
    // The block runs from 0x74 for 136 bytes and ends at 0xFC, where its checksum is stored.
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
    // On this flash kind the header's offset is a physical address and has to be converted before
    // LegacyVersion reads there.
    if (at)
        bootOffset = static_cast<uint32_t>(FlashPhysicalToLogicalAddress(bootOffset));
    if (util_quitRequested())
        return 0;
    // Cleared before the version is read, so that a failed read does not leave the previous
    // image's version on show.
    memset(nic->fwVersion, 0, sizeof(nic->fwVersion));
    if (!LegacyVersion(nic, bootOffset))
        return 0;
    // Set last, once both checksums, the size and the version have passed; HasEEPROMInfo takes a
    // nonzero state as permission to skip reading.
    nic->eepromInfoState = EEPROM_INFO_FILLED;
    return 1;
}

// Returns 1 once version and size of the current controller are known. Of the paths here, the
// legacy one alone marks its copy as filled, so self-boot and OTP images are read again on each
// call.
int HasEEPROMInfo() {
    _NIC_INFO* nic = util_curNic();
    if (nic == nullptr)
        return 0;
    // The cached copy is used only if no update has been marked since; a set updated mark forces a
    // fresh read.
    if (nic->updated == 0 && nic->eepromInfoState != 0)
        return 1;
    // The session opened here is left open and recorded in diagOpen, so a later SetSelectedNIC
    // knows that it has to close it.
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
    // When neither condition holds the image kind is not probed and stays legacy, which lets the
    // OTP test below decide.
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
    // An empty OTP is accepted as well as a programmed one.
    if (nic->useNVRAM == 0 && (sb2_otpIsSelfbootII() || sb2_otpIsSelfbootIIEmpty())) {
        OtpVersion(nic);
        return StoreNvramSize(nic, "Failed to get NVRAM size of SBII!\r\n");
    }
    return LegacyHead(nic);
}

/* ---- update state --------------------------------------------------------- */

static bool SameChip(const _NIC_INFO* a, const _NIC_INFO* b) {
    // Ports of one chip share PCI bus and device number. The pointer test keeps a controller from
    // counting as its own partner.
    return a != b && a->adapter.pciBus == b->adapter.pciBus &&
           a->adapter.pciDevice == b->adapter.pciDevice;
}

// Returns the first partner found. The index is written only when 1 is returned.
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
    // All controllers of this chip are marked, however many there are; other chips have at most
    // one partner marked, and only if they are dual-port.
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
    // Marks the current controller alone, while util_commandEnd marks the chip partners too.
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
    // A code not listed, such as RC_DRIVER_TOO_OLD, is a refusal, and util_commandEnd passes it on
    // unchanged.
    for (int f : failures)
        if (rc == f)
            return true;
    return false;
}

// Lets the two NVRAM codes through and replaces everything else with the caller's own code. That
// includes RC_SUCCESS, so call it after a step has failed.
int util_stepCode(int rc, int own) {
    return rc == RC_NVRAM_READ || rc == RC_NVRAM_UPDATE ? rc : own;
}

// Turns a command's result into its final code. The caller must take writesBefore from
// util_writeCount before its first write. If an interrupt comes after one write, RC_SUCCESS
// becomes RC_CLOSE_EVENT, the controllers are marked and RC_NVRAM_UPDATE is returned; without a
// write, a failing rc becomes RC_CLOSE_EVENT and nothing is marked.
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
    // With this chip present no controller is marked as updated.
    if (IsMarrowChipPresentOnCurrCtrl())
        return;
    MarkWithPartners([](_NIC_INFO* n) { n->updated = 1; });
}

void UtilResetFWVersion() {
    // A state of 0 makes the next HasEEPROMInfo read the NVRAM again instead of using its copy.
    MarkWithPartners([](_NIC_INFO* n) { n->eepromInfoState = 0; });
}

void UtilUpdateNoReset() {
    uint32_t value = g_bNoResetFlag ? 1 : 0;
    MarkWithPartners([value](_NIC_INFO* n) { n->noReset = value; });
}

// Uses the handle of the given adapter instead of util_regWrite, which reaches only the selected
// controller. A failed write is logged and still returns RC_SUCCESS.
int ResetFastbootReg(const _KV_ADAPTER_INFO_EX* adapter) {
    if (gpNvm == nullptr || gpNvm->kv_write_nic_mem == nullptr ||
        gpNvm->kv_write_nic_mem(adapter->handle, KV_SPACE_REGISTERS, 0x6894, 0, caller_id_string) !=
            KV_OK)
        util_debug("ResetFastbootReg: write of 0x6894 failed\n");
    return RC_SUCCESS;
}

// Clears the register on the current controller and then on each partner of its chip. A null
// adapter means the current one.
int ResetFastbootRegForNic(const _KV_ADAPTER_INFO_EX* adapter) {
    _NIC_INFO* cur = util_curNic();
    if (cur == nullptr)
        return RC_SUCCESS;
    ResetFastbootReg(adapter != nullptr ? adapter : &cur->adapter);
    for (uint32_t i = 0; i < util_nicCount(); i++) {
        _NIC_INFO* n = util_nicAt(i);
        if (!SameChip(cur, n))
            continue;
        // The current controller's write relies on a session that is already open, whereas each
        // partner gets its own session around the write. The first partner that fails to open or
        // close ends the loop, leaving later ones uncleared.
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
    // The comparison is bounded by the field size, so a name that fills the field without a
    // terminator is not read past its end.
    if (strncmp(adapter->driverName, "qd5", sizeof(adapter->driverName)) == 0) {
        unsigned v[3] = {0, 0, 0};
        char text[sizeof(adapter->driverVersion) + 1] = {};
        // The copy has one byte more than the field, which guarantees sscanf a terminator.
        memcpy(text, adapter->driverVersion, sizeof(adapter->driverVersion));
        sscanf(text, "%u.%u.%u", &v[0], &v[1], &v[2]);
        // Accepts 3.58 and later whatever the third number: 3.57.9 is refused, 3.58.0 and 4.0.0
        // pass. Text that does not parse stays 0.0.0 and is refused.
        if (v[0] != 3 ? v[0] > 3 : v[1] != 58 ? v[1] > 58 : true)
            return 1;
    }
    util_print("Driver version %u.%u.%u or greater must be loaded to use this utility!\r\n", 3u,
               58u, 0u);
    return 0;
}

// Returns 1 if the PCI power-management registers report full power. Other adapter kinds, a failed
// read and a missing capability all give 0.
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
    // Requiring eight bytes from ptr keeps the status word at ptr + 4 inside the array.
    for (int hops = 0; ptr != 0 && ptr + 8 <= sizeof(cfg) && hops < 48; hops++) {
        // Capability ID 1 is PCI power management. The low two bits of its control and status word
        // hold the power state, and 0 is D0.
        if (cfg[ptr] == 1) {
            uint32_t pmcsr = NvramGetLe32(&cfg[ptr + 4]);
            return (pmcsr & 3) == 0;
        }
        ptr = cfg[ptr + 1];
    }
    return 0;
}

int IsValidDriverUp(const _KV_ADAPTER_INFO_EX* adapter) {
    // A missing driver alone is not fatal: a device in D0 goes on to the driver name check.
    if (adapter->driverPresent == 0 && IsDeviceInD0State(adapter) != 1) {
        util_print("Interface is not up!\r\n");
        return RC_INTERFACE_DOWN;
    }
    // This driver name is accepted without a version check. Any other name must satisfy
    // CanUpgradeFW.
    if (strncmp(adapter->driverName, "nqd5", sizeof(adapter->driverName)) == 0)
        return RC_SUCCESS;
    return CanUpgradeFW(adapter) == 1 ? RC_SUCCESS : RC_DRIVER_TOO_OLD;
}

// Examines the other ports of the current controller's chip; the current port itself is not
// tested.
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
        // The version has to be set after the memset and before the call, because it is an input
        // that the clearing would wipe.
        link.version = KV_LINK_STATUS_VERSION;
        uint32_t st = KvapiRetrieveLinkStatusEx(n->adapter.handle, &link);
        if (st != KV_OK && st != KV_ERR_PARTIAL_INFO) {
            util_debug("util_check_if_all_ports_are_up: link status of %u failed (%u)\n", i, st);
            return RC_DRIVER_COMM;
        }
        // Partial information is not an error, but its linkUp is not relied on. Such a port, like
        // one without link, still passes if the device is in D0.
        if (st == KV_OK && link.linkUp != 0)
            continue;
        if (IsDeviceInD0State(&n->adapter) != 1) {
            util_debug("util_check_if_all_ports_are_up: port %u is down\n", i);
            return RC_INTERFACE_DOWN;
        }
    }
    return RC_SUCCESS;
}

/* ---- CRC-32 and memory ---------------------------------------------------- */

uint32_t Q5ComputeCrc32(const uint8_t* data, uint32_t length, uint32_t start) {
    /* zlib's crc32 complements on the way in and out: undo both */
    return ~static_cast<uint32_t>(crc32_z(~start & 0xFFFFFFFFu, data, length));
}

uint32_t SwapByteU32(uint32_t value) {
    return __builtin_bswap32(value);
}

void* AllocWrapper(uint32_t size) {
    // The memory comes zeroed. A size of 0 still asks for one byte, so a null result means that
    // memory ran out.
    void* p = calloc(1, size != 0 ? size : 1);
    if (p != nullptr && gpNvm != nullptr && gpNvm->m_global_vars.pMemRef != nullptr)
        (*gpNvm->m_global_vars.pMemRef)++;
    return p;
}

void FreeWrapper(void* buffer) {
    if (buffer == nullptr)
        return;
    free(buffer);
    // Balances the count kept by AllocWrapper. The test for 0 keeps the counter from wrapping
    // below zero.
    if (gpNvm != nullptr && gpNvm->m_global_vars.pMemRef != nullptr &&
        *gpNvm->m_global_vars.pMemRef != 0)
        (*gpNvm->m_global_vars.pMemRef)--;
}

/* ---- NVRAM mode ----------------------------------------------------------- */

int util_showNVRAMmode() {
    if (util_isDunmar_or_later()) {
        int old = 0;
        // Later chips can still be using the old method; they then fall through to the legacy text
        // below.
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
    // Lines cover 32 bytes, eight words each. A range from 0x08 to 0x24 starts mid-line, so the
    // line address 000000 is printed with (0x08 >> 2) & 7 = 2 blanks of nine columns, the width of
    // one printed word. A range ending within its first line gets its own start address and no
    // blanks.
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
    // The 64-bit counter matters when last is near 0xFFFFFFFF: a 32-bit one would wrap to 0 and
    // the loop would not end.
    for (uint64_t a = first; a <= last; a += 4) {
        if ((a & 0x1F) == 0)
            util_print("%06lx:", static_cast<unsigned long>(a));
        util_print(" %08lX", static_cast<unsigned long>(SwapByteU32(words[(a - first) / 4])));
        if ((a & 0x1C) == 0x1C)
            util_print("\r\n");
    }
    // Ends a line that the loop left incomplete; a range that stops on a line's eighth word
    // already has its line break.
    if ((last & 0x1C) != 0x1C)
        util_print("\r\n");
    return 0;
}

// Moves the caller's pointer past blanks and tabs and returns the character it stops on without
// consuming it. At the end of the text that is the NUL.
char skipSpaces(char** cursor) {
    while (**cursor == ' ' || **cursor == '\t')
        (*cursor)++;
    return **cursor;
}

// Checks the form alone: twelve hex digits without separators. The value is not judged, so an
// address of all zeros passes.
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

// Empty text returns 1, so a caller that needs a number must check for that itself.
int InputAllDigits(const char* text) {
    for (; *text != '\0'; text++)
        if (*text < '0' || *text > '9')
            return 0;
    return 1;
}

// Sums the bytes modulo 256; with negate set it returns the byte that brings the total to zero.
// For 0xF0 and 0x20 the sum is 0x10 and the negated result 0xF0.
uint8_t util_2s_complement(const uint8_t* bytes, uint32_t length, uint8_t negate) {
    uint8_t sum = 0;
    for (uint32_t i = 0; i < length; i++)
        sum = static_cast<uint8_t>(sum + bytes[i]);
    return negate ? static_cast<uint8_t>(-sum) : sum;
}

// Counts 16-bit entries up to the first zero, taking the low half of each swapped word first. Up
// to three entries give 1, and beyond that the result is one less than the count: five entries
// give 4.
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

// Reads 52 bytes from the header: four words, then three 12-byte segment records whose first word
// is the offset and second the address.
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

namespace {

/* The host's network-driver settings request, over a socket of its own. */
class EthtoolWolSender : public Qz7WolSender {
  public:
    // Returns 0 or an errno value, which util_EthtoolSetWOL uses to decide whether to try another
    // name.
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
        // Copying at most IFNAMSIZ - 1 bytes into the cleared structure leaves the name
        // terminated.
        memcpy(ifr.ifr_name, ifName, strnlen(ifName, IFNAMSIZ - 1));
        ifr.ifr_data = reinterpret_cast<char*>(&wol);
        // errno is saved before close, which could overwrite it.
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

// The sender is borrowed, not owned, and must stay alive while it is set. Null brings back the
// built-in one, so Qz7GetWolSender has an object to return in either case.
void Qz7SetWolSender(Qz7WolSender* sender) {
    gWolSender = sender != nullptr ? sender : &gEthtoolWolSender;
}

int util_EthtoolSetWOL(const char* ifName, uint32_t enable) {
    // The value replaces the whole wake setting, so 0 turns off the other wake sources as well as
    // the magic packet.
    uint32_t wolopts = enable ? WAKE_MAGIC : 0;
    char name[IFNAMSIZ] = {};
    strncpy(name, ifName, 15);
    int err = Qz7GetWolSender().Send(name, wolopts);
    // Only "not supported" leads to a second try; any other error is reported straight away.
    if (err == EOPNOTSUPP) {
        /* some drivers name the port's interface with a leading "p" */
        char alt[IFNAMSIZ] = {'p'};
        // The prefix takes one place, which leaves 14 characters for the name: "eth0" is tried as
        // "peth0".
        strncpy(alt + 1, ifName, 14);
        err = Qz7GetWolSender().Send(alt, wolopts);
    }
    if (err != 0) {
        util_debug("util_EthtoolSetWOL: %s refused (%d)\n", ifName, err);
        return RC_DRIVER_COMM;
    }
    return RC_SUCCESS;
}
