/*
 * OtpConfig.h - the configuration held in the OTP self-boot images of the
 * three OTP families: the decoded records, their readers and set-only
 * mergers, and the writers that program a merged image into the OTP.
 *
 * OTP bits only go from 0 to 1. A merger changes an image in memory only by
 * setting bits; a writer reads each OTP word before it programs it and
 * writes nothing where a programmed bit would have to be cleared.
 */
#ifndef QZ7_OTP_CONFIG_H
#define QZ7_OTP_CONFIG_H

#include <stdint.h>

#include "ChipIdentity.h"
#include "NvmCfgRequest.h"
#include "Utility.h"
#include "selfboot.h"

/* A MAC address as the OTP slots hold it: first two bytes, last four. */
typedef struct otp_mac_t {
    uint16_t high;
    uint32_t low;
} otp_mac_t;

/* A MAC address from its six bytes, first on the wire first. */
otp_mac_t otp_macFromBytes(const uint8_t bytes[6]);
/* The address a blank slot set stands for: the maker's OUI, three zeros. */
otp_mac_t otp_defaultMac();
int otp_sameMac(otp_mac_t a, otp_mac_t b);

/* Reads the controller's OTP image into a family's structure; false when
 * it cannot be read. */
template <typename Image>
bool otp_loadStructure(Image* image, int (*unpack)(const uint8_t*, Image*, uint32_t)) {
    uint32_t length = 0;
    uint8_t* raw = sb_otp_loadImage(&length);
    if (raw == nullptr)
        return false;
    unpack(raw, image, length);
    FreeWrapper(raw);
    return true;
}

/* ---- family 1 ----------------------------------------------------------- */

/* States of sb2_config::flags. */
#define SB2_CABLE_SENSE 0x8000u
#define SB2_POWER_SAVING 0x4000u
#define SB2_REVERSE_NWAY 0x2000u
#define SB2_LED_SHIFT 10u /* 3 bits */
#define SB2_PHY_AUTO_PD 0x0200u
#define SB2_LOM_DESIGN 0x0100u
#define SB2_WOL_LIMIT_10 0x0080u
#define SB2_WOL_ENABLE 0x0040u

typedef struct sb2_config {
    uint16_t flags;
    uint8_t cableSenseUsed;
    uint8_t powerSavingUsed;
    uint8_t reverseNwayUsed;
    uint8_t ledIndex;
    uint8_t phyAutoPdUsed;
    uint8_t lomDesignUsed;
    uint8_t wolLimit10Used;
    uint8_t wolEnableUsed;
    uint16_t deviceId;
    uint8_t deviceIdSlot;
    uint16_t subDeviceId;
    uint8_t subDeviceIdSlot;
    uint16_t subVendorId;
    uint8_t subVendorIdSlot;
    uint16_t macHigh;
    uint32_t macLow;
    uint8_t macSlot;
} sb2_config;

int sb_otp_getMacAddress(const selfboot_otp_t* image, otp_mac_t* out);
int sb_otp_getDeviceID(const selfboot_otp_t* image, uint16_t* out);
int sb_otp_getSubDeviceID(const selfboot_otp_t* image, uint16_t* out);
int sb_otp_getSubVendorID(const selfboot_otp_t* image, uint16_t* out);
int sb_otp_getConfig(uint32_t bits, uint16_t* out, int width, int count);
int sb_otp_getRNWay(const selfboot_otp_t* image, uint16_t* out);
uint32_t sb_otp_size(const selfboot_otp_t* image);
const char* sb_otp_LEDMode(uint32_t mode);
const char* sb_otp_RNWayMode(int on);
int sb_otp_currStateEnabled(uint32_t count, int onParity);
/* field: the toggle's bits in its low bits, changed in place. */
int sb_otp_update_field(uint32_t* field, int width, int onParity, int wanted, const char* name);
int sb2_getCfg(const selfboot_otp_t* image, sb2_config* config);
int sb2_saveCfg(selfboot_otp_t* image, const sb2_config* config);
int sb2_updateMAC(otp_mac_t mac, int slot);
int sb2_updateDeviceID(uint16_t value, int slot);
int sb2_updateSubDeviceID(uint16_t value, int slot);
int sb2_updateSubVendorID(uint16_t value, int slot);
int sb_otp_updateCfg(const selfboot_otp_t* image);
int sb_otp_writeCfg(const selfboot_otp_t* image);

/* ---- families 2 and 3 ------------------------------------------------------ */

/* Fields of the configuration words, in the order of the merge within each
 * word (the words themselves are merged from cfg4 down to cfg). */
enum OtpTwinField {
    /* cfg4 (family 3 only) */
    TF_CFG4_MODE,
    TF_PREVENT_PCIE_RESET_TRIG_GPHY_RESET,
    TF_RUNTIME_D3_WAKE_BY_CARD_REMOVAL,
    TF_RUNTIME_D3_WAKE_BY_CARD_INSERTION,
    TF_RUNTIME_D3_CLOCK_AND_POWER_GATE,
    TF_RUNTIME_D3_CLOCK_STOP,
    /* cfg3 */
    TF_CFG3_MODE_A,
    TF_CFG3_MODE_B,
    TF_CFG3_MODE_C,
    TF_CFG3_MODE_D,
    TF_GPIO0_SD_BUS_POW,
    TF_SD_BUS_POW_LED,
    /* cfg2 */
    TF_CFG2_MODE,
    TF_SD_BUS_POW_OUTPUT_POLARITY,
    TF_SD_WRITE_PROTECT_POLARITY,
    TF_SD_MMC_CARD_DETECT_POLARITY,
    TF_MEMORY_STICK_INS_POLARITY,
    TF_XD_PICTURE_CARD_DETECT_POLARITY,
    /* cfg */
    TF_LED_MODE,
    TF_MEDIA_SENSE,
    TF_SD_30_EN, /* family 3: Dual_Slot_SD_Card_Reader_Mode */
    TF_PHY_AUTO_POWER_DOWN,
    TF_LOM_DESIGN,
    TF_WOL_LIMIT_10,
    TF_WOL_ENABLE,
    TF_COUNT
};

/* The decoded configuration of a family 2 or 3 image. state[] holds a
 * toggle's on/off or a slot field's value; count[] a toggle's used count
 * (its set bits) or a slot field's slot index. Family 2 leaves the cfg4
 * fields and function 4 at zero. */
typedef struct otp_twin_config {
    uint8_t state[TF_COUNT];
    uint8_t count[TF_COUNT];
    uint16_t device_fun0_id;
    uint16_t device_fun1_id;
    uint16_t sub_device_fun_id[5];
    uint8_t sub_device_fun_id_idx[5];
    uint16_t sub_vendor_id;
    uint8_t sub_vendor_id_idx;
    uint16_t MAC_address_H;
    uint32_t MAC_address_L;
    uint8_t MAC_address_idx;
} otp_twin_config;

typedef otp_twin_config hlv_config;
typedef otp_twin_config tsn_config;

/* Step codes of the mergers and writers. */
enum : int {
    OTP_STEP_MAC = 12,
    OTP_STEP_DID = 13,
    OTP_STEP_SSID = 14,
    OTP_STEP_SVID = 15,
    OTP_STEP_CFG = 16,
    OTP_MERGE_MAC = 8,
    OTP_MERGE_SSID = 10,
    OTP_MERGE_SVID = 11,
    OTP_MERGE_CFG = 16,
};

int hlv_otp_get_MacAddress(const selfboot_hlv_otp_t* image, otp_mac_t* out);
int tsn_otp_get_MacAddress(const selfboot_tsn_otp_t* image, otp_mac_t* out);
int hlv_otp_save_MacAddress(selfboot_hlv_otp_t* image, uint16_t high, uint32_t low);
int tsn_otp_save_MacAddress(selfboot_tsn_otp_t* image, uint16_t high, uint32_t low);
int hlv_otp_get_ssidn(const selfboot_hlv_otp_t* image, uint16_t* value, int* slot, int n);
int tsn_otp_get_ssidn(const selfboot_tsn_otp_t* image, uint16_t* value, int* slot, int n);
int hlv_otp_save_ssidn(selfboot_hlv_otp_t* image, uint16_t value, int n);
int tsn_otp_save_ssidn(selfboot_tsn_otp_t* image, uint16_t value, int n);
int hlv_otp_get_svid(const selfboot_hlv_otp_t* image, uint16_t* value);
int tsn_otp_get_svid(const selfboot_tsn_otp_t* image, uint16_t* value);
int hlv_otp_save_svid(selfboot_hlv_otp_t* image, uint16_t value);
int tsn_otp_save_svid(selfboot_tsn_otp_t* image, uint16_t value);
int hlv_otp_get_didn(uint16_t* out, int n);
/* Family 2's row of function 0 identities for the current chip. */
const OtpHlvFun0Row& hlv_otp_fun0Row();
int tsn_otp_get_didn(uint16_t* out, int n);

int hlv_otp_get_confign(const selfboot_hlv_otp_t* image, hlv_config* config, int index);
int tsn_otp_get_confign(const selfboot_tsn_otp_t* image, tsn_config* config, int index);
int hlv_otp_save_confign(selfboot_hlv_otp_t* image, const hlv_config* config, int index);
int tsn_otp_save_confign(selfboot_tsn_otp_t* image, const tsn_config* config, int index);
int hlv_getCfg(const selfboot_hlv_otp_t* image, hlv_config* config);
int tsn_getCfg(const selfboot_tsn_otp_t* image, tsn_config* config);
int hlv_saveCfg(selfboot_hlv_otp_t* image, const hlv_config* config);
int tsn_saveCfg(selfboot_tsn_otp_t* image, const tsn_config* config);
const char* hlv_otp_LEDMode(uint16_t mode);
const char* hlv_SD_LED_Output(uint16_t value);
const char* hlv_Override_mode(uint16_t value);

int hlv_otp_updateSig_Ver(selfboot_hlv_otp_t* image);
int tsn_otp_updateSig_Ver(selfboot_tsn_otp_t* image);
int hlv_otp_writeCfg(const selfboot_hlv_otp_t* image);
int tsn_otp_writeCfg(const selfboot_tsn_otp_t* image);
int hlv_updateMAC(uint16_t high, uint32_t low, int slot);
int tsn_updateMAC(uint16_t high, uint32_t low, int slot);
/* The merged image gives the given-up marks programmed with the value. */
int hlv_updateSSIDn(const selfboot_hlv_otp_t* image, uint16_t value, int slot, int n);
int tsn_updateSSIDn(const selfboot_tsn_otp_t* image, uint16_t value, int slot, int n);
int hlv_updateSVID(const selfboot_hlv_otp_t* image, uint16_t value, int slot);
int tsn_updateSVID(const selfboot_tsn_otp_t* image, uint16_t value, int slot);
int hlv_updateCfg(const selfboot_hlv_otp_t* image);
int tsn_updateCfg(const selfboot_tsn_otp_t* image);

/* ---- the configuration back ends of "cfg" and "-w" ------------------------ */

int sb_otpcfg(const NvmCfgRequest* request, int* changed);
int hlv_otpcfg(const NvmCfgRequest* request, int* changed);
int tsn_otpcfg(const NvmCfgRequest* request, int* changed);

#endif /* QZ7_OTP_CONFIG_H */
