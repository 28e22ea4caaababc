/*
 * OtpCfgBackEnds.cpp - the "cfg" and "-w" back ends of the three OTP
 * families: set the MAC address, set Wake on LAN, show. Each call reads
 * the OTP image afresh, applies the request to the decoded record, merges
 * it into the image under the set-only rule and programs the result.
 *
 * A request that was taken but could not be carried out (no image, a merge
 * the OTP can no longer take, a failed write) is a failure with changed 0,
 * never a success.
 */
#include <stdio.h>
#include <string.h>

#include "ChipPredicates.h"
#include "OtpConfig.h"
#include "Qz7Module.h"
#include "ResultCodes.h"
#include "Utility.h"
#include "selfboot.h"

namespace {

// The index printed is the word's place in the array passed in, counted from 0, not an OTP byte
// address.
void DumpWords(const char* heading, const uint32_t* w, uint32_t count) {
    util_debug("%s", heading);
    for (uint32_t i = 0; i < count; i++)
        util_debug("otp.base.word%u = 0x%x\n", i, w[i]);
}

void ShowCommon(int wol) {
    util_print("obr/pxe: not supported for the device.\n");
    util_print("asf/smq: not supported for the device.\n");
    util_print("aspm: not supported for the device.\n");
    util_print("wol: %d\r\n", wol);
}

int Unsupported() {
    util_print("Feature not supported.\n");
    return RC_NOT_SUPPORTED;
}

int NoImage() {
    util_print("Please ensure a valid image in OTP before changing any configuration.\n");
    return SB_RC_BAD_FORMAT;
}

// The failing step appears only in the message. Callers get the one code RC_OTP_WRITE whichever
// step failed.
int WriteFailed(int step) {
    util_print("!!! Failed to program OTP Configuration (%d)\n", step);
    return RC_OTP_WRITE;
}

/* Applies a WOL request to a record's state; true when it changes. */
bool WolRequest(const NvmCfgRequest* r, uint32_t used, bool on) {
    // The field has four one-time bits and each change uses up one, so a count of 4 leaves none.
    // This test comes first, so a spent field gives the limitation message even when the requested
    // state is the present one.
    if (used > 3) {
        util_print("Unable to change WOL_Enable due to OTP limitation\n");
        return false;
    }
    // Any non-zero request value means on. The comparison turns it into a bool first, so a value
    // of 2 matches a field that is on.
    if ((r->value != 0) == on) {
        util_debug("New WOL setting is identical to the current setting.\n");
        return false;
    }
    return true;
}

/* The MAC rule below the last slot, shared by the three families. */
bool MacRequest(otp_mac_t cur, otp_mac_t mac) {
    // An equal address ends the request here, before a merge could use up OTP bits for nothing.
    if (cur.high == mac.high && cur.low == mac.low) {
        util_debug("New MAC address is identical to the current MAC address.\n");
        return false;
    }
    util_debug("before, MAC_AddrH = 0x%x, MAC_AddrL = 0x%x\n", cur.high, cur.low);
    util_debug("after, MAC_AddrH = 0x%x, MAC_AddrL = 0x%x\n", mac.high, mac.low);
    return true;
}

void ShowTovekList(const selfboot_otp_t* s, const sb2_config* c) {
    // Only the address and id lines use this limit. The toggles below show their own bit widths, 4
    // for Wake on LAN and 2 for the others, and the LED mode its 4 slots.
    int slots = util_isA0() ? 2 : 4;
    auto onOff = [](uint16_t flags, uint16_t bit) {
        return (flags & bit) ? "Enabled" : "Disabled";
    };
    util_debug("\nSelfbootII Configuration, image size = %d bytes\n", int(sb_otp_size(s)));
    util_debug("\n 1. MAC Address...........(%d/%d): %04X%08X", c->macSlot, slots, c->macHigh,
               c->macLow);
    util_debug("\n 2. Device Id.............(%d/%d): %04X", c->deviceIdSlot, slots, c->deviceId);
    util_debug("\n 3. Sub Vendor Id.........(%d/%d): %04X", c->subVendorIdSlot, slots,
               c->subVendorId);
    util_debug("\n 4. Sub Device Id.........(%d/%d): %04X", c->subDeviceIdSlot, slots,
               c->subDeviceId);
    util_debug("\n 5. Wake on LAN...........(%d/%d): %s", c->wolEnableUsed, 4,
               onOff(c->flags, SB2_WOL_ENABLE));
    util_debug("\n 6. WoL Speed Limit 10....(%d/%d): %s", c->wolLimit10Used, 2,
               onOff(c->flags, SB2_WOL_LIMIT_10));
    util_debug("\n 7. LOM/NIC design........(%d/%d): %s", c->lomDesignUsed, 2,
               (c->flags & SB2_LOM_DESIGN) ? "LOM" : "NIC");
    util_debug("\n 8. Phy. Auto PowerDown...(%d/%d): %s", c->phyAutoPdUsed, 2,
               onOff(c->flags, SB2_PHY_AUTO_PD));
    util_debug("\n 9. Reverse Nway..........(%d/%d): %s", c->reverseNwayUsed, 2,
               sb_otp_RNWayMode((c->flags & SB2_REVERSE_NWAY) != 0));
    util_debug("\n a. PowerSaving...........(%d/%d): %s", c->powerSavingUsed, 2,
               onOff(c->flags, SB2_POWER_SAVING));
    util_debug("\n b. LED mode..............(%d/%d): %s", c->ledIndex, 4,
               sb_otp_LEDMode((c->flags >> SB2_LED_SHIFT) & 7));
    util_debug("\n");
}

/* ---- families 2 and 3 ------------------------------------------------------- */

template <typename Image> struct TwinOps {
    // Used as the prefix in log lines, so that the shared code reports under the family's own
    // name.
    const char* name;
    // Handed to otp_loadStructure, which fills the image through it.
    int (*unpack)(const uint8_t*, Image*, uint32_t);
    // Called twice per change: on the image as read, and again after the merge to check the
    // outcome.
    int (*getCfg)(const Image*, otp_twin_config*);
    // Changes only the image in memory; non-zero is taken as a refusal.
    int (*saveCfg)(Image*, const otp_twin_config*);
    // The one step that programs the OTP; a non-zero result is the step reported by WriteFailed.
    int (*writeCfg)(const Image*);
};

// Runs one request for either twin family: load, decode, edit a copy of the record, merge, verify,
// program. Everything before writeCfg works on local copies, so each earlier return leaves the OTP
// as it was.
template <typename Image>
int TwinOtpCfg(const TwinOps<Image>& ops, const NvmCfgRequest* r, int* changed) {
    Image image;
    if (!otp_loadStructure(&image, ops.unpack))
        return RC_OTP_READ;
    *changed = 0;
    char heading[64];
    snprintf(heading, sizeof(heading), "%s_otpcfg: OTP content:\n", ops.name);
    DumpWords(heading, image.w, sizeof(image.w) / 4);
    otp_twin_config c;
    memset(&c, 0, sizeof(c));
    ops.getCfg(&image, &c);
    // Starting from the current record keeps every field that was not requested equal to its
    // present value, so the merge is asked for one change only.
    otp_twin_config want = c;
    // Only the low 16 bits select the operation; higher bits are ignored here.
    uint32_t option = r->option & 0xFFFF;
    bool change = false;
    if (option == NVMCFG_MAC) {
        otp_mac_t cur = {c.MAC_address_H, c.MAC_address_L};
        otp_mac_t mac = otp_macFromBytes(r->mac);
        // In slot 4 there is no next slot to move to, so the new address must be reachable by
        // turning zeros into ones in both halves. For example, a low part going from 0x10 to 0x18
        // fits, while 0x18 to 0x10 does not.
        if (c.MAC_address_idx > 4 ||
            (c.MAC_address_idx == 4 &&
             !(util_OTP_is0to1(cur.high, mac.high) && util_OTP_is0to1(cur.low, mac.low)))) {
            util_print("Unable to change MAC address due to OTP limitation\n");
        } else {
            change = c.MAC_address_idx == 4 || MacRequest(cur, mac);
            want.MAC_address_H = mac.high;
            want.MAC_address_L = mac.low;
        }
    } else if (option == NVMCFG_WOL) {
        change = WolRequest(r, c.count[TF_WOL_ENABLE], c.state[TF_WOL_ENABLE] != 0);
        // Flipping gives the requested state because WolRequest returns true only when the two
        // differ. When it returns false the flipped copy is never used.
        want.state[TF_WOL_ENABLE] = static_cast<uint8_t>(c.state[TF_WOL_ENABLE] ^ 1);
    } else if (option == NVMCFG_SHOW) {
        ShowCommon(c.state[TF_WOL_ENABLE]);
        return RC_SUCCESS;
    } else {
        return Unsupported();
    }
    if (!change)
        return RC_SUCCESS;
    // Tested only once a real change is wanted, so showing the settings or asking for the present
    // value needs no valid image.
    if (!hlv_otp_isSelfbootIIImage(image.w[0]))
        return NoImage();
    int rc = ops.saveCfg(&image, &want);
    // Decoding the merged image again proves that the request arrived. A zero from saveCfg is not
    // enough, so the requested field is also compared with what a later read would find.
    otp_twin_config merged;
    memset(&merged, 0, sizeof(merged));
    ops.getCfg(&image, &merged);
    bool took = option == NVMCFG_MAC ? merged.MAC_address_H == want.MAC_address_H &&
                                           merged.MAC_address_L == want.MAC_address_L
                                     : merged.state[TF_WOL_ENABLE] == want.state[TF_WOL_ENABLE];
    if (rc != 0 || !took) {
        util_debug("%s_otpcfg: merge refused (%d)\n", ops.name, rc);
        return RC_OTP_WRITE;
    }
    snprintf(heading, sizeof(heading), "%s_otpcfg: OTP content after %s_saveCfg() call:\n",
             ops.name, ops.name);
    DumpWords(heading, image.w, sizeof(image.w) / 4);
    // Bits burned from here on cannot be taken back, which is why the merge check comes first.
    // *changed becomes 1 only when the whole write reports 0.
    rc = ops.writeCfg(&image);
    if (rc != 0)
        return WriteFailed(rc);
    *changed = 1;
    return RC_SUCCESS;
}

// Pairs each image layout with its own functions; the template argument makes the compiler reject
// a mix of the two families.
const TwinOps<selfboot_hlv_otp_t> kHlvOps = {"hlv", hlv_otp_loadimage2structure, hlv_getCfg,
                                             hlv_saveCfg, hlv_otp_writeCfg};
const TwinOps<selfboot_tsn_otp_t> kTsnOps = {"tsn", tsn_otp_loadimage2structure, tsn_getCfg,
                                             tsn_saveCfg, tsn_otp_writeCfg};

} // namespace

// Follows the same sequence as TwinOtpCfg, but with the sb2_config record, whose on/off settings
// are bits of one flags word.
int sb_otpcfg(const NvmCfgRequest* r, int* changed) {
    selfboot_otp_t image;
    if (!otp_loadStructure(&image, sb_otp_loadimage2structure))
        return RC_OTP_READ;
    *changed = 0;
    DumpWords("sb_otpcfg: OTP content:\n", image.config, 13);
    sb2_config c;
    sb2_getCfg(&image, &c);
    sb2_config want = c;
    uint32_t option = r->option & 0xFFFF;
    bool change = false;
    if (option == NVMCFG_MAC) {
        otp_mac_t cur = {c.macHigh, c.macLow};
        otp_mac_t mac = otp_macFromBytes(r->mac);
        // Here a MAC address in the last slot is final: the request is turned down without trying
        // a zero-to-one update in place. The last slot is 2 on A0 and 4 otherwise.
        if (c.macSlot >= (util_isA0() ? 2 : 4)) {
            util_print("Unable to change MAC address due to OTP limitation\n");
        } else {
            change = MacRequest(cur, mac);
            want.macHigh = mac.high;
            want.macLow = mac.low;
        }
    } else if (option == NVMCFG_WOL) {
        change = WolRequest(r, c.wolEnableUsed, (c.flags & SB2_WOL_ENABLE) != 0);
        // Exclusive-or touches the Wake on LAN bit alone and leaves the LED mode and other flags
        // as decoded.
        want.flags = static_cast<uint16_t>(c.flags ^ SB2_WOL_ENABLE);
    } else if (option == NVMCFG_SHOW) {
        ShowCommon((c.flags & SB2_WOL_ENABLE) != 0);
        ShowTovekList(&image, &c);
        return RC_SUCCESS;
    } else {
        return Unsupported();
    }
    if (!change)
        return RC_SUCCESS;
    if (!sb_otp_isSelfbootIIImage(image.config[0]))
        return NoImage();
    int mask = sb2_saveCfg(&image, &want);
    sb2_config merged;
    sb2_getCfg(&image, &merged);
    // sb2_saveCfg can return 0 and still leave a field alone. With no MAC slot used, for instance,
    // an address of all ones is skipped with mask 0, and this comparison then turns the request
    // into a failure.
    bool took = option == NVMCFG_MAC
                    ? merged.macHigh == want.macHigh && merged.macLow == want.macLow
                    : (merged.flags & SB2_WOL_ENABLE) == (want.flags & SB2_WOL_ENABLE);
    // A refusal of any field stops the write, so a partly merged image is never programmed.
    if (mask != 0 || !took) {
        util_debug("sb_otpcfg: merge refused (mask %d)\n", mask);
        return RC_OTP_WRITE;
    }
    // The sizes are the header lengths in bytes: 7 words make 28 and 13 words make 52.
    util_debug("base_size = 0x%x ( in bytes )\n", util_isA0() ? 28u : 52u);
    DumpWords("sb_otpcfg: OTP content to save:\n", image.config, 13);
    int rc = sb_otp_writeCfg(&image);
    if (rc != 0)
        return WriteFailed(rc);
    *changed = 1;
    return RC_SUCCESS;
}

int hlv_otpcfg(const NvmCfgRequest* r, int* changed) {
    return TwinOtpCfg(kHlvOps, r, changed);
}

int tsn_otpcfg(const NvmCfgRequest* r, int* changed) {
    return TwinOtpCfg(kTsnOps, r, changed);
}
