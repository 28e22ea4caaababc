/*
 * OtpConfigTovek.cpp - configuration of OTP family 1 (the Tovek chips):
 * the value slots (device id, subsystem device id, subsystem vendor id, MAC
 * address), the toggle fields and LED-mode slots of the configuration word,
 * the decoded record sb2_config with its reader and merger, the toggle
 * updater the other families share, and the writers of a merged image.
 *
 * The image lies at OTP byte 20; its configuration header is 13 words (7 on
 * the A0 stepping, which has only slots 1 and 2 of each value).
 */
#include <string.h>

#include "ChipIdentity.h"
#include "ChipPredicates.h"
#include "OtpConfig.h"
#include "Qz7Module.h"
#include "ResultCodes.h"
#include "selfboot.h"

namespace {

/* The 16-bit values, in the order of their words in each half of the
 * header. */
enum Value { V_DID, V_SDID, V_SVID, V_MAC_HIGH };

int SlotCount() {
    return util_isA0() ? 2 : 4;
}

/* Header word holding slot k of a 16-bit value; slots 1 and 3 are low
 * halves. */
int ValueWord(Value v, int k) {
    // Words 1 to 4 hold slots 1 and 2 of the four values, words 7 to 10 hold slots 3 and 4. Slot 3
    // of V_SVID is therefore word 7 + 2 = 9, in its low half. The enum order is part of the layout
    // and must not change.
    return (k <= 2 ? 1 : 7) + static_cast<int>(v);
}

uint32_t HalfShift(int k) {
    return (k % 2) ? 0 : 16;
}

int MacLowWord(int k) {
    // Slots count from 1, so entry 0 is only a filler. The low 32 bits of an address take a whole
    // word per slot, unlike the 16-bit values that share one.
    static const int kWords[] = {0, 5, 6, 11, 12};
    return kWords[k];
}

uint32_t OtpByte(int word) {
    // Converts a header word number to its OTP byte address: with the image at byte 20, word 5
    // starts at byte 40.
    return OTP_IMAGE_START_TOVEK + 4u * static_cast<uint32_t>(word);
}

uint16_t ValueAt(const selfboot_otp_t* s, Value v, int k) {
    return static_cast<uint16_t>(s->config[ValueWord(v, k)] >> HalfShift(k));
}

void OrValue(selfboot_otp_t* s, Value v, int k, uint16_t value) {
    // OR can only add ones, as the OTP itself can. The slot must be empty, or its bits must all be
    // present in the new value, or the result is a mixture of both.
    s->config[ValueWord(v, k)] |= uint32_t(value) << HalfShift(k);
}

// Supplies the value in force while no slot is used: the id of the current adapter, cut to 16
// bits, or 0 when no adapter is current. It is meant for the three ids only, since anything other
// than V_DID and V_SDID yields the subsystem vendor id.
uint16_t OwnId(Value v) {
    _NIC_INFO* nic = util_curNic();
    if (nic == nullptr)
        return 0;
    uint32_t id = v == V_DID    ? nic->adapter.deviceId
                  : v == V_SDID ? nic->adapter.subsystemId
                                : nic->adapter.subVendorId;
    return static_cast<uint16_t>(id);
}

/* Highest used slot of a value (non-zero; a given-up slot holds all ones
 * and is below the current one). */
int GetValue(const selfboot_otp_t* s, Value v, uint16_t* out) {
    // Goes from the top down because a replaced value stays behind in a lower slot. Zero marks an
    // unused slot, so a value of 0 cannot be stored. When nothing is found the adapter's own id is
    // returned with slot 0.
    for (int k = SlotCount(); k >= 1; k--) {
        if (ValueAt(s, v, k) != 0) {
            *out = ValueAt(s, v, k);
            return k;
        }
    }
    *out = OwnId(v);
    return 0;
}

/* A toggle field of the configuration word. */
struct Toggle {
    // Position of the field's lowest bit in header word 0.
    int shift;
    // Number of one-time bits, which is also how many times the state can change.
    int width;
    // With 0 an untouched field counts as on, because zero ones is an even count.
    int onParity; /* 1: on when the count of ones is odd */
    const char* name;
};

// The positions must not overlap. The gap between bit 9 and bit 22 holds the LED mode, four slots
// of three bits in bits 10 to 21.
const Toggle kWol = {0, 4, 1, "WOL_Enable"};
const Toggle kWol10 = {4, 2, 1, "WOL_LIMIT_10"};
const Toggle kLom = {6, 2, 0, "LOM_DESIGN"};
const Toggle kPhyApd = {8, 2, 0, "PHY_AUTO_POWER_DOWN"};
const Toggle kRNway = {22, 2, 1, "REVERSE_NWAY"};
const Toggle kPowerSaving = {24, 2, 0, "POWER_SAVING"};
const Toggle kCableSense = {26, 2, 1, "CABLE_SENSE"};

uint32_t Bits(uint32_t word, const Toggle& t) {
    return (word >> t.shift) & ((1u << t.width) - 1);
}

// Tells how far the field is used up: the position, counted from 1, of its highest one, which is
// also the index of the next free bit.
uint8_t Used(uint32_t word, const Toggle& t) {
    return first_1_at(Bits(word, t), t.width);
}

// The state is the parity of the ones, so each change costs one more bit. Wake on LAN reads 0001
// as on, 0011 as off, 0111 as on and 1111 as off.
bool On(uint32_t word, const Toggle& t) {
    return sb_otp_currStateEnabled(field_1count(Bits(word, t), t.width), t.onParity) != 0;
}

/* Merges one 16-bit value; returns 0 or the refusal code. */
int MergeValue(selfboot_otp_t* s, Value v, uint16_t wanted, int refusal, const char* label,
               const char* defaultText) {
    uint16_t cur = 0;
    int k = GetValue(s, v, &cur);
    if (k > SlotCount()) {
        util_print("****Error: Used(%s) exceeds the range at sb2_saveCfg.\n", label);
        return 0;
    }
    if (wanted == cur)
        return 0;
    if (k == 0) {
        // With no slot used, the adapter's own id is already in force and all ones is the mark of
        // a given-up slot, so neither is burned. Anything else goes to slot 1.
        if (wanted != OwnId(v) && wanted != 0xFFFF)
            OrValue(s, v, 1, wanted);
        else
            util_debug("%s", defaultText);
        return 0;
    }
    // Adding ones in place saves a slot: 0x1680 can become 0x1681 where it stands, but going back
    // would need a one cleared and so takes the next slot.
    if (util_OTP_is0to1(ValueAt(s, v, k), wanted)) {
        OrValue(s, v, k, wanted);
        return 0;
    }
    // No slot is left above this one; the code tells sb2_saveCfg which value was refused.
    if (k == SlotCount())
        return refusal;
    // The old slot is filled with ones to mark it as given up. The new value goes one slot higher,
    // where the downward search of GetValue meets it first.
    OrValue(s, v, k, 0xFFFF);
    OrValue(s, v, k + 1, wanted);
    return 0;
}

void OrMac(selfboot_otp_t* s, int k, otp_mac_t mac) {
    OrValue(s, V_MAC_HIGH, k, mac.high);
    s->config[MacLowWord(k)] |= mac.low;
}

// Applies the rules of MergeValue to the 48-bit address, whose two parts lie in different words
// but always share one slot number. A full set of slots gives refusal code 8.
int MergeMac(selfboot_otp_t* s, const sb2_config* c) {
    otp_mac_t cur;
    int k = sb_otp_getMacAddress(s, &cur);
    otp_mac_t mac = {c->macHigh, c->macLow};
    util_debug("MAC(%d)=%04x%08x in OTP\n", k, cur.high, cur.low);
    util_debug("sb2 MAC=%04x%08x \n", mac.high, mac.low);
    if (k > SlotCount() || otp_sameMac(mac, cur))
        return 0;
    if (k == 0) {
        otp_mac_t ones = {0xFFFF, 0xFFFFFFFFu};
        if (!otp_sameMac(mac, otp_defaultMac()) && !otp_sameMac(mac, ones))
            OrMac(s, 1, mac);
        else
            util_debug("=== Default MAC address ===\n");
        return 0;
    }
    // Both parts must be reachable by adding ones. If only one is, the whole address moves to the
    // next slot, so that a slot never mixes two addresses.
    if (util_OTP_is0to1(ValueAt(s, V_MAC_HIGH, k), mac.high) &&
        util_OTP_is0to1(s->config[MacLowWord(k)], mac.low)) {
        OrMac(s, k, mac);
        return 0;
    }
    if (k == SlotCount())
        return 8;
    otp_mac_t ones = {0xFFFF, 0xFFFFFFFFu};
    OrMac(s, k, ones);
    OrMac(s, k + 1, mac);
    return 0;
}

// LED slots are read from the lowest up, skipping those of all ones. A mode that cannot be reached
// in place therefore fills its slot with 7 and uses the next. Going from mode 2 in slot 1 to mode
// 1 leaves 7 in slot 1 and 1 in slot 2.
int MergeLed(selfboot_otp_t* s, const sb2_config* c) {
    uint16_t mode = 0;
    uint32_t bits = (s->config[0] >> 10) & 0xFFF;
    int index = sb_otp_getConfig(bits, &mode, 3, 4);
    uint32_t wanted = (c->flags >> SB2_LED_SHIFT) & 7;
    if (wanted == mode)
        return 0;
    if (index == 0) {
        s->config[0] |= wanted << 10;
    } else if (util_OTP_is0to1(mode, wanted)) {
        // Slot numbers count from 1, so slot 3 starts at bit 10 + 3 * 2 = 16.
        s->config[0] |= wanted << (10 + 3 * (index - 1));
    } else if (index == 4) {
        return 1;
    } else {
        s->config[0] |= 7u << (10 + 3 * (index - 1));
        s->config[0] |= wanted << (10 + 3 * index);
    }
    return 0;
}

// The used count comes from the decoded record, so the record must stem from this same image. A
// field with no bits left is passed over with 0, and the caller has to read the image again to
// learn that nothing changed.
int MergeToggle(selfboot_otp_t* s, const Toggle& t, uint8_t used, bool wanted) {
    if (used >= t.width)
        return 0;
    uint32_t bits = Bits(s->config[0], t);
    int rc = sb_otp_update_field(&bits, t.width, t.onParity, wanted ? 1 : 0, t.name);
    // Masking before the shift keeps the update inside this field; neighbouring fields in word 0
    // see only an OR with zeros.
    s->config[0] |= (bits & ((1u << t.width) - 1)) << t.shift;
    return rc != 0 ? 1 : 0;
}

/* Programs a 16-bit value at slot k or, failing that, the slots above. */
int UpdateValue(Value v, uint16_t value, int slot, int failCode) {
    // Slot 0 means that the value came from the adapter and not from the image, so there is
    // nothing to program.
    if (slot == 0)
        return 0;
    // If a slot does not take the value, the next higher one is tried. That still reads back
    // correctly because the highest non-zero slot wins. The field mask confines programming to one
    // half of the word.
    for (int k = slot; k <= SlotCount(); k++) {
        uint32_t shift = HalfShift(k);
        if (util_OTP_programField(OtpByte(ValueWord(v, k)), 0xFFFFu << shift,
                                  uint32_t(value) << shift, 1) == RC_SUCCESS)
            return 0;
    }
    return failCode;
}

} // namespace

// The first byte is the most significant: bytes 1 to 6 in order give high 0x0102 and low
// 0x03040506. The casts make the shifts unsigned, since moving a byte of 0x80 or more up by 24
// would not fit a signed int.
otp_mac_t otp_macFromBytes(const uint8_t m[6]) {
    otp_mac_t mac = {static_cast<uint16_t>(m[0] << 8 | m[1]),
                     uint32_t(m[2]) << 24 | uint32_t(m[3]) << 16 | uint32_t(m[4]) << 8 | m[5]};
    return mac;
}

otp_mac_t otp_defaultMac() {
    return otp_macFromBytes(OTP_DEFAULT_MAC);
}

int otp_sameMac(otp_mac_t a, otp_mac_t b) {
    return a.high == b.high && a.low == b.low;
}

int sb_otp_currStateEnabled(uint32_t count, int onParity) {
    // True when the parity of the count is the one that means on: three ones with onParity 1 are
    // on, and zero ones with onParity 0 are on as well.
    return ((count & 1) == 1) == (onParity == 1);
}

// Changes the state by setting the next free bit. With width 4, onParity 1 and bits 0011 the field
// is off and the position is 2; asking for on sets bit 2 and gives 0111, an odd count.
int sb_otp_update_field(uint32_t* field, int width, int onParity, int wanted, const char* name) {
    uint32_t mask = (1u << width) - 1;
    uint32_t bits = *field & mask;
    int pos = first_1_at(bits, static_cast<uint32_t>(width));
    bool on = sb_otp_currStateEnabled(field_1count(bits, static_cast<uint32_t>(width)), onParity);
    if (pos < width) {
        if (on != (wanted != 0))
            *field |= 1u << pos;
        return 0;
    }
    // All bits are spent, so only a request for the other state is refused; asking for the present
    // state still returns 0.
    if (on && !wanted) {
        util_print("To disable %s is NOT allowed\n", name);
        return 1;
    }
    if (!on && wanted) {
        util_print("To enable %s is NOT allowed\n", name);
        return 1;
    }
    return 0;
}

int sb_otp_getMacAddress(const selfboot_otp_t* s, otp_mac_t* out) {
    for (int k = SlotCount(); k >= 1; k--) {
        uint16_t high = ValueAt(s, V_MAC_HIGH, k);
        uint32_t low = s->config[MacLowWord(k)];
        // A slot counts as used when either part is non-zero, so an address whose high part is 0
        // is still found.
        if (high != 0 || low != 0) {
            out->high = high;
            out->low = low;
            return k;
        }
    }
    *out = otp_defaultMac();
    return 0;
}

int sb_otp_getDeviceID(const selfboot_otp_t* s, uint16_t* out) {
    int k = GetValue(s, V_DID, out);
    util_debug("getDeviceID: ID=%04x, used=%d\n", *out, k);
    return k;
}

int sb_otp_getSubDeviceID(const selfboot_otp_t* s, uint16_t* out) {
    int k = GetValue(s, V_SDID, out);
    util_debug("getSubDeviceID: ID=%04x, used=%d\n", *out, k);
    return k;
}

int sb_otp_getSubVendorID(const selfboot_otp_t* s, uint16_t* out) {
    int k = GetValue(s, V_SVID, out);
    util_debug("getSubVendorID: ID=%04x, used=%d\n", *out, k);
    return k;
}

// Returns the lowest slot that is not all ones, numbered from 1, and its content. A field that is
// entirely zero gives slot 0 and value 0, meaning never set.
int sb_otp_getConfig(uint32_t bits, uint16_t* out, int width, int count) {
    *out = 0;
    if (bits == 0)
        return 0;
    uint32_t mask = (1u << width) - 1;
    for (int i = 0; i < count; i++) {
        uint32_t slot = (bits >> (width * i)) & mask;
        if (slot != mask) {
            *out = static_cast<uint16_t>(slot);
            return i + 1;
        }
    }
    *out = static_cast<uint16_t>(mask);
    // Every slot is all ones: the last one is reported as current, with the all-ones value as its
    // content.
    return count;
}

int sb_otp_getRNWay(const selfboot_otp_t* s, uint16_t* out) {
    // Delivers the two raw bits, not the on/off state; the result says only whether any of them is
    // set.
    uint32_t bits = Bits(s->config[0], kRNway);
    *out = static_cast<uint16_t>(bits);
    return bits != 0 ? 1 : 0;
}

uint32_t sb_otp_size(const selfboot_otp_t* s) {
    uint32_t bytes = 0, count = 0;
    sb_otp_patchSize(s, &bytes, &count);
    // The fixed part is the 13-word header, 52 bytes, to which the patches are added.
    return bytes + 52;
}

const char* sb_otp_LEDMode(uint32_t mode) {
    static const char* const kNames[] = {"PHY 1 (PHY) Mode",
                                         "PHY 2 (PHY w/ Link Quality) Mode",
                                         "MAC Mode",
                                         "Shared Traffic/Link (Link/Activity) LED Mode",
                                         "Rolvik MAC (Hub) mode",
                                         "Speed 10/100 LED Mode"};
    // A mode is three bits wide, so 6 and 7 can occur and must not index the table.
    return mode < 6 ? kNames[mode] : "Unknown";
}

const char* sb_otp_RNWayMode(int on) {
    return on ? "Reverse N-Way(10->100->1000)" : "N-Way Negotiation(1000->100->10)";
}

int sb2_getCfg(const selfboot_otp_t* s, sb2_config* c) {
    // The loop below only adds flags with OR, so the record has to start from zero.
    memset(c, 0, sizeof(*c));
    otp_mac_t mac;
    c->macSlot = static_cast<uint8_t>(sb_otp_getMacAddress(s, &mac));
    c->macHigh = mac.high;
    c->macLow = mac.low;
    c->deviceIdSlot = static_cast<uint8_t>(sb_otp_getDeviceID(s, &c->deviceId));
    c->subDeviceIdSlot = static_cast<uint8_t>(sb_otp_getSubDeviceID(s, &c->subDeviceId));
    c->subVendorIdSlot = static_cast<uint8_t>(sb_otp_getSubVendorID(s, &c->subVendorId));
    uint32_t w = s->config[0];
    // Ties each field to its counter and its flag, so a new toggle needs one more row and no
    // further code.
    struct {
        const Toggle& t;
        uint8_t* used;
        uint16_t flag;
    } toggles[] = {
        {kCableSense, &c->cableSenseUsed, SB2_CABLE_SENSE},
        {kPowerSaving, &c->powerSavingUsed, SB2_POWER_SAVING},
        {kRNway, &c->reverseNwayUsed, SB2_REVERSE_NWAY},
        {kPhyApd, &c->phyAutoPdUsed, SB2_PHY_AUTO_PD},
        {kLom, &c->lomDesignUsed, SB2_LOM_DESIGN},
        {kWol10, &c->wolLimit10Used, SB2_WOL_LIMIT_10},
        {kWol, &c->wolEnableUsed, SB2_WOL_ENABLE},
    };
    for (auto& x : toggles) {
        *x.used = Used(w, x.t);
        if (On(w, x.t))
            c->flags |= x.flag;
    }
    uint16_t mode = 0;
    c->ledIndex = static_cast<uint8_t>(sb_otp_getConfig((w >> 10) & 0xFFF, &mode, 3, 4));
    c->flags |= static_cast<uint16_t>((mode & 7) << SB2_LED_SHIFT);
    return 0;
}

// Merges the record into the image in memory and programs nothing. Refusal codes are ORed
// together, and 9 | 10 is 11, the code of another field, so callers should test only for zero or
// non-zero.
int sb2_saveCfg(selfboot_otp_t* s, const sb2_config* c) {
    int mask = MergeMac(s, c);
    mask |= MergeValue(s, V_DID, c->deviceId, 9, "DID", "=== Default Device ID ===\n");
    mask |= MergeValue(s, V_SDID, c->subDeviceId, 10, "SDID", "=== Default Sub Device ID ===\n");
    mask |= MergeValue(s, V_SVID, c->subVendorId, 11, "SVID", "=== Default Sub Vendor ID ===\n");
    mask |= MergeLed(s, c);
    mask |= MergeToggle(s, kWol, c->wolEnableUsed, (c->flags & SB2_WOL_ENABLE) != 0);
    mask |= MergeToggle(s, kWol10, c->wolLimit10Used, (c->flags & SB2_WOL_LIMIT_10) != 0);
    mask |= MergeToggle(s, kLom, c->lomDesignUsed, (c->flags & SB2_LOM_DESIGN) != 0);
    mask |= MergeToggle(s, kPhyApd, c->phyAutoPdUsed, (c->flags & SB2_PHY_AUTO_PD) != 0);
    mask |= MergeToggle(s, kCableSense, c->cableSenseUsed, (c->flags & SB2_CABLE_SENSE) != 0);
    util_debug("\n");
    return mask;
}

int sb2_updateMAC(otp_mac_t mac, int slot) {
    util_debug("updateMAC: MAC=%04x%08x, used=%d\n", mac.high, mac.low, slot);
    // The default address is what a reader gets from empty slots anyway, so it is not burned.
    if (otp_sameMac(mac, otp_defaultMac()) || slot == 0)
        return 0;
    // A slot succeeds only if the low word and then the high half both take. If either fails, the
    // whole address is tried again in the next slot.
    for (int k = slot; k <= SlotCount(); k++) {
        uint32_t shift = HalfShift(k);
        if (util_OTP_programField(OtpByte(MacLowWord(k)), 0xFFFFFFFFu, mac.low, 1) == RC_SUCCESS &&
            util_OTP_programField(OtpByte(ValueWord(V_MAC_HIGH, k)), 0xFFFFu << shift,
                                  uint32_t(mac.high) << shift, 1) == RC_SUCCESS)
            return 0;
    }
    return OTP_STEP_MAC;
}

int sb2_updateDeviceID(uint16_t value, int slot) {
    return UpdateValue(V_DID, value, slot, OTP_STEP_DID);
}

int sb2_updateSubDeviceID(uint16_t value, int slot) {
    return UpdateValue(V_SDID, value, slot, OTP_STEP_SSID);
}

int sb2_updateSubVendorID(uint16_t value, int slot) {
    return UpdateValue(V_SVID, value, slot, OTP_STEP_SVID);
}

int sb_otp_updateCfg(const selfboot_otp_t* s) {
    // Keeps the toggles and LED slots in bits 0 to 27 and forces the top four bits to a fixed
    // pattern, whatever the image held there.
    uint32_t w = (s->config[0] & 0x0FFFFFFFu) | 0xA0000000u;
    uint32_t wol = w & 0xF;
    if (wol == 0)
        return util_OTP_programField(OtpByte(0), 0xFFFFFFFFu, w, 1) == RC_SUCCESS ? 0
                                                                                  : OTP_STEP_CFG;
    /* the same parity with ever higher bits, should a bit refuse to burn */
    int p = first_1_at(wol, 4);
    // Drops the highest Wake on LAN one, which the loop then puts back at the same or a higher
    // place. For 0111 the rest is 0011, and the words tried end in 0111 and then 1011; both have
    // three ones, so the state read back is the same.
    uint32_t r = wol & ~(1u << (p - 1));
    for (int i = p - 1; i <= 3; i++) {
        uint32_t tryWord = (w & ~0xFu) | r | (1u << i);
        if (util_OTP_programField(OtpByte(0), 0xFFFFFFFFu, tryWord, 1) == RC_SUCCESS)
            return 0;
    }
    util_print("\nError : Failed to udpate WOL_ENABLE\n");
    return OTP_STEP_CFG;
}

// Decodes the merged image again and programs only the slot in force for each value. The
// configuration word goes last, and the first failing step ends the run with its code; what was
// burned before it stays in the OTP.
int sb_otp_writeCfg(const selfboot_otp_t* s) {
    sb2_config c;
    sb2_getCfg(s, &c);
    util_debug("Running sb2_updateMAC...\n");
    otp_mac_t mac = {c.macHigh, c.macLow};
    int rc = sb2_updateMAC(mac, c.macSlot);
    if (rc != 0)
        return rc;
    util_debug("Running sb2_updatDeviceID...\n");
    if ((rc = sb2_updateDeviceID(c.deviceId, c.deviceIdSlot)) != 0)
        return rc;
    util_debug("Running sb2_updatSubDeviceID...\n");
    if ((rc = sb2_updateSubDeviceID(c.subDeviceId, c.subDeviceIdSlot)) != 0)
        return rc;
    util_debug("Running sb2_updatSubVendorID...\n");
    if ((rc = sb2_updateSubVendorID(c.subVendorId, c.subVendorIdSlot)) != 0)
        return rc;
    util_debug("Running sb2_updateCfg...\n");
    return sb_otp_updateCfg(s);
}
