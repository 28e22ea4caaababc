/*
 * ChipPredicates.h - chip identity and capability predicates of the current
 * controller. They read the identity fresh on every call: revision word and
 * PCI identifiers from the adapter record, the bond identifier from chip
 * register 0x6804 (a failed read makes every bond-based predicate 0).
 */
#ifndef QZ7_CHIP_PREDICATES_H
#define QZ7_CHIP_PREDICATES_H

#include <stdint.h>

#include "tlvn_kvapi.h"

/* Readers */
uint32_t GetCurrentAsicVersion(const _KV_ADAPTER_INFO_EX* adapter);
uint32_t GetCurrentDeviceId(const _KV_ADAPTER_INFO_EX* adapter);
int GetMiscCfg(uint32_t* value, const _KV_ADAPTER_INFO_EX* adapter);
int GetMiscMaskedBondId(uint32_t* bond);
int GetYarrelMaskedBondId(uint32_t* bond, const _KV_ADAPTER_INFO_EX* adapter);
uint32_t util_get_bond_mask();
int util_get_tessan_bondid_devid(uint32_t* bond, uint32_t* deviceId);

/* Codes and families */
int util_isBresk();
int util_isDunmar();
int util_isEskel();
int util_isUlmar();
int util_isLunmere();
int util_isKirrow();
int util_isGorran();
int smq_supported();
int util_isYsolt();
int util_isDrevan();
int util_isTessan();
int util_isQuenby();
int util_isHalvane();
int util_isHalvaneC0();
int util_isIvrel();
int util_isIvrelC0();
int util_isWendrel();
int util_isOmbr();
int util_isFendry_only();
int util_isFendry();
int util_isSarnetx();
int util_isSarnetxCx();

/* Steppings */
int util_isAx();
int util_isBx();
int util_isA0();
int util_isA1();
int util_isA2();
int util_isB0();
int util_isC0();
int util_isUlmarA0();

/* Models */
int util_isLissen();
int util_isJaskel();
int util_isKervinF();
int util_isKervinM();
int util_isQuorin();
int util_isOstrel();
int util_isWelkarx();
int util_isUldren();
int util_isVarrow();
int util_isTorvel();
int util_isPavlen();
int util_isNorrel();
int util_isBrannoc();
int util_isArvane();
int util_isMorvel();
int util_isTolvenF();
int util_isTolvenM();
int util_isTolven_Desk();
int util_isVarekF();
int util_isVarekM();
int util_isVarek();
int util_isHesket();
int util_isLomarM();
int util_isWystan();
int util_isWystanM();
int util_isHarrelF();
int util_isHarrelM();
int util_isGalwyn();
int util_isYsoltLite();
int util_isMarrin();
int util_isBelvikE();
int util_isBelvikS();
int util_isJorvin();
int util_isPrycel();
int util_isFarrenM();
int util_isDelmorM();
int util_isOlvard();
int util_isUlmarM();
int util_isIsvel();
int util_isFendryVorsk();
int util_isQELMA012();
int util_isQELMA3On();
int util_isQELM();
int util_isSelwyn();
int util_isMadrel();
int util_isZarrow();
int util_isYorvel();
int util_isTovek();
int util_isYarrelM();
int util_isNesbry(const _KV_ADAPTER_INFO_EX* adapter);
int util_isZeldenME(const _KV_ADAPTER_INFO_EX* adapter);
int util_isCorwen();
int util_isRasken();
int util_isXandel();
int util_isQuillan();
int util_isRovena();
int util_isHelmward();

/* Composites and capabilities */
int util_isDunmar_or_later();
int util_isBresk_or_later();
int util_isUlmar_or_later();
int util_isDualPorts();
int util_hasAPE();
int util_isWQ_H6_38_Only();
int util_isWQ_H6_38();
int util_isOTPSupported();
int util_supportTPH();
int util_supportL1Aspm();
int util_device_support_manufactureII_region();
int util_bootcode_support_SDID();
int util_device_support_multi_SDID();
/* image: an NVRAM image in NVRAM byte order, at least 16 bytes */
int util_image_support_multi_SDID(const uint8_t* image);
int util_isTovek_A1_Silent();
int util_isXDSupported();
int util_support_iSCSI_firmware();
int util_canIbAddedForThisDevice();
int util_IsIdmatch1SupportedForThisDevice();
int util_isDrevanMAC();
int util_isSecondaryDevice();
int util_nvLockout(int* locked);
int IsMarrowChipPresentOnCurrCtrl();

/* Of the NVRAM layout (Directory): whether the boot code knows the directory. */
int FwQz7DirValidBootCode();

#endif /* QZ7_CHIP_PREDICATES_H */
