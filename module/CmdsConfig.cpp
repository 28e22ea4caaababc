/*
 * CmdsConfig.cpp - "cfg" and "-w", one configuration option parsed and handed
 * to the back end of the NVRAM kind; it leans on those back ends (NvmCfg).
 *
 * "cfg" parses one option and its value into a request and hands it to the
 * back end of the controller's NVRAM kind; after a "-wol" change the host
 * interface's Wake-on-LAN follows. "-w" sets only the Wake-on-LAN bit.
 */
#include "Cmds.h"

#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "ChipPredicates.h"
#include "CmdsShared.h"
#include "Directory.h"
#include "NvmCfg.h"
#include "Qz7Module.h"
#include "Utility.h"
#include "selfboot.h"

namespace {

// One row ties an option word to its request bit. CfgParse reads bit 0 as "no word matched", so a
// row needs a nonzero bit.
struct CfgOption {
    const char* word;
    uint32_t bit;
};
// A word listed here also needs a case in CfgValue; without one it is recognised but ends as a
// usage error with no message of its own.
const CfgOption kCfgOptions[] = {
    {"-imac", NVMCFG_IMAC},     {"-mac", NVMCFG_MAC},
    {"-obr", NVMCFG_OBR},       {"-asf", NVMCFG_ASF},
    {"-smq", NVMCFG_SMQ},       {"-wol", NVMCFG_WOL},
    {"-aspm", NVMCFG_ASPM},     {"-show", NVMCFG_SHOW},
    {"-mgmt", NVMCFG_MGMT},     {"-obr_boot_protocol", NVMCFG_OBR_BOOT_PROTOCOL},
    {"-tph", NVMCFG_TPH},       {"-vpdv0", NVMCFG_VPDV0},
    {"-setman", NVMCFG_SETMAN}, {"-vpdgen", NVMCFG_VPDGEN},
    {"-vpdyb", NVMCFG_VPDYB},   {"-showAll", NVMCFG_SHOWALL},
    {"-gen", NVMCFG_GEN},       {"-phy_shutdown", NVMCFG_PHY_SHUTDOWN},
    {"-lfa", NVMCFG_LFA},       {"-aux", NVMCFG_AUX},
    {"-minpkg", NVMCFG_MINPKG},
};

const char kOnOffMissing[] = "Missing parameter - 0 to disable, 1 to enable.\r\n";
const char kNotForDevice[] = "Feature not supported for the device.\n";

/* What the parse produced beside the request: the storage its text points
 * into. */
struct CfgWords {
    // Zeroed at the start, so whatever the chosen option does not fill reaches the back end as
    // zero or null.
    NvmCfgRequest request = {};
    // The request's text pointer may aim into this string or into the bytes below. Neither may
    // change after that, and the whole struct has to outlive the back end call.
    std::string text;
    // A count byte followed by that many data bytes, as CfgYbBytes builds it.
    std::vector<uint8_t> bytes;
};

/* Decimal only: "07" is 7. A value beyond 32 bits keeps its low bits. */
uint32_t CfgDecimal(const char* word) {
    // Reading stops at the first character that is no digit, and a word without digits gives 0.
    // The sum wraps at 32 bits, so "4294967297" comes out as 1; callers that must refuse such
    // input check the length themselves.
    uint32_t v = 0;
    for (const char* p = word; *p >= '0' && *p <= '9'; p++)
        v = v * 10 + static_cast<uint32_t>(*p - '0');
    return v;
}

// The empty word is refused here because CfgDecimal would quietly turn it into 0.
bool CfgDigits(const char* word) {
    if (word[0] != 0 && InputAllDigits(word))
        return true;
    util_print("Parameter value \"%s\" has to be all decimal digit\r\n", word);
    return false;
}

// Matches the word after "-show" exactly, case included and without a dash. An unknown word leaves
// the selector as it was and ends in the usage error.
int CfgSelector(const char* word, uint32_t* selector) {
    static const struct {
        const char* word;
        uint32_t selector;
    } kSelectors[] = {{"obr_boot_protocol", NVMCFG_SHOW_OBR_BOOT_PROTOCOL},
                      {"vpdv0", NVMCFG_SHOW_VPDV0},
                      {"vpdyb", NVMCFG_SHOW_VPDYB},
                      {"minpkg", NVMCFG_SHOW_MINPKG}};
    for (const auto& s : kSelectors)
        if (strcmp(word, s.word) == 0) {
            *selector = s.selector;
            return RC_SUCCESS;
        }
    util_print(kParamError);
    return RC_USAGE;
}

int CfgBootProtocol(const char* word, uint32_t* value) {
    if (!CfgDigits(word))
        return RC_USAGE;
    *value = CfgDecimal(word);
    // Nine digits reach at most 999999999 and cannot wrap, but ten can: "4294967296" would become
    // 0 and pass as PXE. Longer words are therefore forced to a value the switch refuses, and that
    // includes a zero-padded one such as "0000000003".
    if (strlen(word) > 9)
        *value = UINT32_MAX;
    switch (*value) {
    case OBR_BOOT_PROTOCOL_PXE:
    case OBR_BOOT_PROTOCOL_RPL:
    case OBR_BOOT_PROTOCOL_BOOTP:
    case OBR_BOOT_PROTOCOL_NONE:
        return RC_SUCCESS;
    case OBR_BOOT_PROTOCOL_ISCSI: {
        int index = 0;
        int rc = FwQz7DirFind(CODE_IMAGE_ISCSI_BOOT, &index);
        // Accepting iSCSI depends on its boot image being in the NVRAM directory. An absent image
        // gets the message and a code of its own, while a directory that could not be searched
        // passes its own error on.
        if (rc == RC_DIR_NOT_FOUND) {
            util_print("iSCSI firmware is not in NVRAM, can't set the obr_boot_protocol to "
                       "\"iSCSI\"\r\n");
            return 86;
        }
        return rc;
    }
    default:
        util_print("Invalid parameter - 0: PXE, 1:RPL, 2:BOOTP, 3:iSCSI, 7: None.\r\n");
        return RC_USAGE;
    }
}

int CfgTph(const char* word, uint32_t* value) {
    if (!CfgDigits(word))
        return RC_USAGE;
    *value = CfgDecimal(word);
    // The length test catches what wrapping would hide: "4294967298" comes out of CfgDecimal as 2,
    // which the range test alone would accept.
    if (strlen(word) > 9 || *value > 2) {
        util_print("Invalid parameter - 0: Disable, 1: Advertise TPH without ST mode, 2: "
                   "Advertise TPH with ST mode\r\n");
        return RC_USAGE;
    }
    return RC_SUCCESS;
}

// Expects a character already checked to be a hexadecimal digit. Setting bit 0x20 folds upper case
// to lower, so 'B' becomes 'b' and gives 11.
uint8_t HexValue(char c) {
    return static_cast<uint8_t>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
}

/* "-vpdyb": blank-separated hexadecimal pieces, the low byte of each;
 * tabs and line ends are dropped first. */
int CfgYbBytes(const char* word, std::vector<uint8_t>* bytes) {
    std::string text = word;
    // Tabs are removed, not turned into blanks, so "12", a tab and "34" join into the one piece
    // "1234" and yield the single byte 0x34.
    ReplaceAll(text, "\t", "");
    ReplaceAll(text, "\r", "");
    ReplaceAll(text, "\n", "");
    std::vector<uint8_t> data;
    for (const std::string& piece : SplitAt(text, ' ')) {
        // Pieces past the limit are dropped before they are checked, so a malformed one there does
        // not refuse the command.
        if (data.size() >= NVMCFG_VPDYB_MAX)
            break;
        if (piece.empty())
            continue;
        // The prefix is skipped only when something follows it. A bare "0x" is kept whole and then
        // refused for its 'x'.
        size_t from =
            piece.size() > 2 && piece[0] == '0' && (piece[1] == 'x' || piece[1] == 'X') ? 2 : 0;
        if (from == piece.size() ||
            piece.find_first_not_of("0123456789abcdefABCDEF", from) != std::string::npos) {
            util_print("Invalid VPD YB information, '%s'.\r\n", word);
            return RC_USAGE;
        }
        /* the low byte of a number of any length: its last two digits */
        uint8_t low = 0;
        // Each step pushes the older digits up and out of the byte: "0x1A2" goes through 0x01 and
        // 0x1A to 0xA2.
        for (size_t i = from; i < piece.size(); i++)
            low = static_cast<uint8_t>(low << 4 | HexValue(piece[i]));
        data.push_back(low);
    }
    // The count goes first, so "12 0x1A2" is stored as 02 12 A2 and a blank value as a single 00.
    // The count is one byte, so NVMCFG_VPDYB_MAX has to stay within 255.
    bytes->assign(1, static_cast<uint8_t>(data.size()));
    bytes->insert(bytes->end(), data.begin(), data.end());
    return RC_SUCCESS;
}

/* Steps that need the value word: 0 with the request filled. */
int CfgValue(uint32_t bit, int argc, char** argv, int p, CfgWords* w) {
    // p is the index of the option word, which is 2 instead of 1 after "-noreset". The value is
    // the word behind it, or null when the command ends there, so each case that needs one tests
    // for null first.
    NvmCfgRequest& r = w->request;
    const char* word = p + 1 < argc ? argv[p + 1] : nullptr;
    auto missing = [](const char* text) {
        util_print("%s", text);
        return RC_USAGE;
    };
    switch (bit) {
    // The word is known but refused whatever follows it, before any back end is called.
    case NVMCFG_IMAC:
        util_print("Feature not supported.\n");
        return RC_NOT_SUPPORTED;
    case NVMCFG_MAC:
        if (word == nullptr)
            return missing("Missing MAC address.\r\n");
        if (!IsValidMacAddr(word))
            return RC_USAGE;
        // Characters 2*i and 2*i+1 form byte i, so "001122AABBCC" gives 00 11 22 AA BB CC. The
        // loop reads twelve characters without looking for the end of the word and relies on the
        // check above for that.
        for (int i = 0; i < 6; i++) {
            char pair[3] = {word[2 * i], word[2 * i + 1], 0};
            r.mac[i] = static_cast<uint8_t>(strtoul(pair, nullptr, 16));
        }
        return RC_SUCCESS;
    case NVMCFG_OBR:
    case NVMCFG_ASF:
    case NVMCFG_SMQ:
    case NVMCFG_WOL:
    case NVMCFG_ASPM:
    case NVMCFG_MGMT:
    case NVMCFG_PHY_SHUTDOWN:
        if (word == nullptr)
            return missing(kOnOffMissing);
        if (!IsValidRange(word, 0, 1))
            return RC_USAGE;
        r.value = CfgDecimal(word);
        return RC_SUCCESS;
    // The value already holds the selector CfgParse put there, so it must be left alone.
    case NVMCFG_SHOW:
    case NVMCFG_SHOWALL:
        return RC_SUCCESS;
    case NVMCFG_VPDGEN:
    case NVMCFG_VPDV0:
    case NVMCFG_SETMAN:
        // The device is checked before the value, so on other devices "-setman" reports not
        // applicable even when its value is missing.
        if (bit == NVMCFG_SETMAN && !(util_isLegacyBootCode() && util_isQuillan()))
            return RC_NOT_APPLICABLE;
        if (word == nullptr)
            return missing(bit == NVMCFG_VPDGEN  ? kParamError
                           : bit == NVMCFG_VPDV0 ? "Missing V0 information.\r\n"
                                                 : "Missing parameter\r\n");
        // The request points at this copy, not at the argument, so the copy must be in place
        // before its address is taken.
        w->text = word;
        r.text = reinterpret_cast<const uint8_t*>(w->text.c_str());
        return RC_SUCCESS;
    case NVMCFG_OBR_BOOT_PROTOCOL:
        if (word == nullptr)
            return missing("Missing parameter - 0: PXE, 1:RPL, 2:BOOTP, 3:iSCSI, 7: None.\r\n");
        return CfgBootProtocol(word, &r.value);
    case NVMCFG_TPH:
        if (util_isLegacyBootCode() == 0 || !util_supportTPH()) {
            util_print(kNotForDevice);
            return RC_NOT_SUPPORTED;
        }
        if (word == nullptr)
            return missing("Missing parameter - 0: Disable, 1: Advertise TPH without ST mode, 2: "
                           "Advertise TPH with ST mode, 3: Reserve\r\n");
        return CfgTph(word, &r.value);
    case NVMCFG_VPDYB: {
        if (word == nullptr)
            return missing("Missing YB information.\r\n");
        // The pointer is taken after the call because filling the vector can move its storage.
        // After a refusal the returned code keeps CfgRun from using the request.
        int rc = CfgYbBytes(word, &w->bytes);
        r.text = w->bytes.data();
        return rc;
    }
    case NVMCFG_GEN:
        if (word == nullptr)
            return missing(kOnOffMissing);
        if (!IsValidRange(word, 1, 2))
            return RC_USAGE;
        // The user counts from 1 and the request from 0: "1" is stored as 0 and "2" as 1.
        r.value = CfgDecimal(word) - 1;
        return RC_SUCCESS;
    case NVMCFG_LFA:
        if (word == nullptr)
            return missing(kOnOffMissing);
        if (!(util_isDrevan() || util_isOmbr())) {
            util_print(kNotForDevice);
            return RC_NOT_SUPPORTED;
        }
        util_print("Feature supported for the device. Proceed!\n");
        /* any number: the back end uses its lowest bit */
        if (!CfgDigits(word))
            return RC_USAGE;
        r.value = CfgDecimal(word);
        return RC_SUCCESS;
    case NVMCFG_AUX:
        if (word == nullptr)
            return missing(kOnOffMissing);
        util_debug("cfg: -aux on chip 0x%X\n", util_curNic()->adapter.chipRevision);
        if (!(util_isQuillan() || util_isRovena() || util_isDrevan() || util_isOmbr())) {
            util_print(kNotForDevice);
            return RC_NOT_SUPPORTED;
        }
        if (!IsValidRange(word, 0, 1))
            return RC_USAGE;
        r.value = CfgDecimal(word);
        return RC_SUCCESS;
    case NVMCFG_MINPKG: {
        if (word == nullptr)
            return missing(kOnOffMissing);
        if (!(util_isDrevan() || util_isOmbr())) {
            util_print(kNotForDevice);
            return RC_NOT_SUPPORTED;
        }
        util_print("Feature supported for the device. Proceed!\n");
        uint32_t v[4];
        // The four numbers serve only to validate and echo the version; the back end receives the
        // text as typed.
        if (!ParseDottedVersion(word, v)) {
            util_print("Invalid parameter passed for package version.\r\n");
            return RC_USAGE;
        }
        util_print("Package version: %u.%u.%u.%u\r\n", v[0], v[1], v[2], v[3]);
        w->text = word;
        r.text = reinterpret_cast<const uint8_t*>(w->text.c_str());
        return RC_SUCCESS;
    }
    // Every word in kCfgOptions has a case above, so this is reached only by a row added without
    // one.
    default:
        return RC_USAGE;
    }
}

/* Steps 2 to 7: the words into the request. */
int CfgParse(int argc, char** argv, CfgWords* w) {
    // The count includes the command word. "cfg -show" has two, "cfg -wol 1" three and "cfg
    // -noreset -wol 1" four; "cfg -noreset -show" also passes as three.
    bool showAlone = argc == 2 && (Is(argv[1], "-show") || Is(argv[1], "-showAll"));
    if (!(argc == 3 || showAlone || (argc == 4 && Is(argv[1], "-noreset")))) {
        util_print(kParamError);
        return RC_USAGE;
    }
    uint32_t selector = NVMCFG_SHOW_ALL;
    if (argc == 3 && Is(argv[1], "-show")) {
        int rc = CfgSelector(argv[2], &selector);
        if (rc != RC_SUCCESS)
            return rc;
    }
    int p = 1;
    if (Is(argv[1], "-noreset")) {
        if (!util_cmdLineMode()) {
            util_print("The %s option is invalid in Interactive Mode\r\n", argv[1]);
            return RC_USAGE;
        }
        // The flag is set before the value is parsed, so a later refusal leaves it raised;
        // CmdNvmCfg lowers it again on return.
        g_bNoResetFlag = 1;
        UtilUpdateNoReset();
        p++;
    }
    uint32_t bit = 0;
    for (const CfgOption& o : kCfgOptions)
        if (Is(argv[p], o.word))
            bit = o.bit;
    if (bit == 0) {
        util_print("Unrecognized parameter: %s.\r\n", argv[p]);
        return RC_USAGE;
    }
    w->request.option = bit;
    // This comes before CfgValue, which may search the NVRAM directory for the iSCSI image.
    if (util_curNic()->useNVRAM != 1) {
        util_print("Can't access OTP of the NIC\n");
        return RC_OTP_READ;
    }
    // The selector is the starting value. Options with a number overwrite it, the show options
    // keep it, and those that carry text leave it unused here at NVMCFG_SHOW_ALL.
    w->request.value = selector;
    return CfgValue(bit, argc, argv, p, w);
}

/* Step 9: the back end of the NVRAM kind; the legacy one with the Helmward
 * driver suspended around it. ran: a back end was called (a failed suspend
 * calls none). */
int CfgBackEnd(_NIC_INFO* nic, const NvmCfgRequest* r, int* changed, bool* ran) {
    *ran = true;
    SbNvramKind kind = SB_KIND_LEGACY;
    // ran is already true at this point, so a failed probe also ends with the closing blank lines
    // although no back end was called.
    int rc = sb_nvramKind(&kind);
    if (rc != RC_SUCCESS)
        return rc;
    if (kind == SB_KIND_HW)
        return hw_sb_nvmcfg(r, changed);
    if (kind == SB_KIND_SW)
        return sb_nvmcfg(r, changed);
    bool helmward = util_isHelmward() != 0;
    if (helmward) {
        // A missing suspend entry counts as a failed suspend: the legacy update is not started
        // while the Helmward driver is still running.
        if (gpNvm->kv_suspend_drv_ex == nullptr ||
            gpNvm->kv_suspend_drv_ex(nic->adapter.handle) != KV_OK) {
            util_debug("cfg: suspending the driver of %s failed\n", nic->adapter.ifName);
            *ran = false;
            return RC_NVRAM_UPDATE;
        }
    }
    rc = Update_nvmcfg(r, changed);
    // The driver is resumed whether or not the update succeeded, and the update's code is what the
    // caller gets.
    if (helmward)
        ResumeDriver(nic);
    return rc;
}

/* Step 10: the host interface's Wake-on-LAN follows the NVRAM bit. */
int CfgSyncWol(_NIC_INFO* nic, uint32_t value) {
    char name[32] = {};
    int rc = gpNvm->kv_get_svc_name != nullptr
                 ? static_cast<int>(gpNvm->kv_get_svc_name(nic->adapter.handle, name, sizeof(name)))
                 : RC_NO_SERVICES;
    // Ends the name even if the call filled all 32 bytes.
    name[sizeof(name) - 1] = 0;
    if (rc == RC_SUCCESS)
        rc = util_EthtoolSetWOL(name, value != 0 ? 1 : 0);
    if (rc == RC_SUCCESS) {
        util_print("WOL setting in NVRAM was updated successfully\n");
        return RC_SUCCESS;
    }
    // Reached when the interface name could not be found or the setting was refused; the NVRAM
    // change stands, so the user is given the command to finish by hand.
    util_print("Sync of current WOL setting failed\n");
    util_print(value != 0
                   ? "Please use \"ethtool -s <ethx> wol g\" to enable current WOL setting\n"
                   : "Please use \"ethtool -s <ethx> wol d\" to disable current WOL setting\n");
    return rc;
}

int CfgRun(int argc, char** argv) {
    _NIC_INFO* nic = util_curNic();
    // Lives on this frame until the back end has returned, because the request points into it.
    CfgWords w;
    int rc = CfgParse(argc, argv, &w);
    if (rc != RC_SUCCESS)
        return rc;
    rc = IsValidDriverUp(&nic->adapter);
    if (rc != RC_SUCCESS)
        return rc;
    int changed = 0;
    bool ran = false;
    rc = CfgBackEnd(nic, &w.request, &changed, &ran);
    // A back end that reports no change skips both the host sync and the update mark.
    if (rc == RC_SUCCESS && changed) {
        if ((w.request.option & 0xFFFF) == NVMCFG_WOL)
            rc = CfgSyncWol(nic, w.request.value);
        /* a failed host sync does not undo the NVRAM change */
        UtilUpdateFWPassed();
    }
    /* the blank lines close a command that reached its back end; a refusal
     * before it is followed by the usage */
    if (ran)
        util_print("\r\n\r\n");
    return rc;
}

} // namespace

void ReplaceAll(std::string& text, const std::string& pattern, const std::string& replacement) {
    // An empty pattern is found at every position, so the loop below would not end.
    if (pattern.empty())
        return;
    // The search resumes behind the inserted text, so a replacement containing the pattern is not
    // expanded again: "a" to "aa" turns "aba" into "aabaa". With an empty replacement it resumes
    // on the spot and catches neighbouring matches.
    for (size_t at = text.find(pattern); at != std::string::npos;
         at = text.find(pattern, at + replacement.size())) {
        text.replace(at, pattern.size(), replacement);
    }
}

int CmdNvmCfg(int argc, char** argv) {
    if (util_curNic() == nullptr)
        return RC_NO_SERVICES;
    // Cleared before and after the run, so "-noreset" holds for one command and does not leak into
    // the next, which matters when "autoupg" runs several in a row.
    g_bNoResetFlag = 0;
    int rc = CfgRun(argc, argv);
    g_bNoResetFlag = 0;
    return rc;
}

int CmdWol(int argc, char** argv) {
    _NIC_INFO* nic = util_curNic();
    if (nic == nullptr)
        return RC_NO_SERVICES;
    if (argc != 2) {
        util_print(kParamError);
        return RC_USAGE;
    }
    if (nic->useNVRAM != 1) {
        util_print("Can't access OTP of the NIC\n");
        return RC_OTP_READ;
    }
    int rc = IsValidDriverUp(&nic->adapter);
    if (rc != RC_SUCCESS)
        return rc;
    // The command word is checked too, and the value has to be exactly "0" or "1"; "01" is
    // refused, unlike in "cfg -wol" where the range check decides.
    if (!Is(argv[0], "-w") || !(Is(argv[1], "0") || Is(argv[1], "1"))) {
        util_print("Invalid option!\r\n");
        return RC_USAGE;
    }
    uint32_t v = argv[1][0] == '1' ? 1 : 0;
    SbNvramKind kind = SB_KIND_LEGACY;
    rc = sb_nvramKind(&kind);
    if (rc != RC_SUCCESS)
        return rc;
    // The same choice by NVRAM kind as in CfgBackEnd, but this path neither suspends the driver
    // nor syncs the host interface.
    if (kind == SB_KIND_HW)
        rc = hw_sb_setWol(v);
    else if (kind == SB_KIND_SW)
        rc = sb_setWol(v);
    else
        rc = Update_fcfg(v, 0x1, "WOL");
    if (rc != RC_SUCCESS)
        return rc;
    util_print("WOL setting is applied\r\n");
    // Marked after every success, since these calls report no separate change flag as the "cfg"
    // back ends do.
    UtilUpdateFWPassed();
    return RC_SUCCESS;
}
