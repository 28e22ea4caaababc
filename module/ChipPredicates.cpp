/*
 * ChipPredicates.cpp - chip identity predicates over the identity table.
 *
 * Nothing is cached: the adapter record is read on every call and every
 * bond predicate reads register 0x6804 through the management library.
 */
#include "ChipPredicates.h"

#include <string.h>

#include "ChipIdentity.h"
#include "Flash.h"
#include "Qz7Module.h"
#include "Utility.h"

// Answers questions about which chip is fitted by combining a few facts: the chip code, stepping
// and metal fields of the revision word, the PCI identifiers, the bond bits of register 0x6804,
// and the bond id in the library's family record. A null adapter means the current NIC, whose
// state all the short helpers share. Model predicates usually pair a chip code with a bond or
// device id, and composites join those predicates. A failed register read makes a predicate answer
// 0, so "no" can also mean "could not tell". Functions that hand back a value report failure
// through their return code instead.
static const _KV_ADAPTER_INFO_EX* AdapterOrCurrent(const _KV_ADAPTER_INFO_EX* adapter) {
    if (adapter != nullptr)
        return adapter;
    _NIC_INFO* nic = util_curNic();
    return nic != nullptr ? &nic->adapter : nullptr;
}

// Gives 0 when there is no current NIC. The code, stepping and metal derived from it are then 0
// too, so util_isAx and util_isA0 hold in that state while predicates that also compare a non-zero
// code do not.
static uint32_t CurRevision() {
    const _KV_ADAPTER_INFO_EX* a = AdapterOrCurrent(nullptr);
    return a != nullptr ? a->chipRevision : 0;
}

// This id comes from the family record, costs no register access, and is a different value from
// the masked bond that GetMiscMaskedBondId reads.
static uint32_t CurLibBondId() {
    _NIC_INFO* nic = util_curNic();
    return nic != nullptr ? nic->family.bondId : 0;
}

static uint32_t Code() {
    return GetCurrentAsicVersion(nullptr);
}
static uint32_t DevId() {
    return GetCurrentDeviceId(nullptr);
}
// The revision word holds the code from bit 12 up, the stepping in bits 8 to 11 and the metal
// revision in bits 0 to 7. For example 0x5201 splits into code 0x5, stepping 2 and metal 1.
static uint32_t Stepping() {
    return (CurRevision() >> 8) & 0xF;
}
static uint32_t Metal() {
    return CurRevision() & 0xFF;
}

uint32_t GetCurrentAsicVersion(const _KV_ADAPTER_INFO_EX* adapter) {
    const _KV_ADAPTER_INFO_EX* a = AdapterOrCurrent(adapter);
    return a != nullptr ? a->chipRevision >> 12 : 0;
}

uint32_t GetCurrentDeviceId(const _KV_ADAPTER_INFO_EX* adapter) {
    const _KV_ADAPTER_INFO_EX* a = AdapterOrCurrent(adapter);
    return a != nullptr ? a->deviceId : 0;
}

// Reads through the given adapter's own handle, so it also works for an adapter that is not the
// current one. A missing adapter, a missing library entry and a failed read all give
// RC_NVRAM_READ, and *value is written only on success.
int GetMiscCfg(uint32_t* value, const _KV_ADAPTER_INFO_EX* adapter) {
    const _KV_ADAPTER_INFO_EX* a = AdapterOrCurrent(adapter);
    if (a == nullptr || gpNvm == nullptr || gpNvm->kv_read_nic_mem == nullptr)
        return RC_NVRAM_READ;
    uint32_t v = 0;
    if (gpNvm->kv_read_nic_mem(a->handle, KV_SPACE_REGISTERS, 0x6804, &v, caller_id_string) !=
        KV_OK)
        return RC_NVRAM_READ;
    *value = v;
    return RC_SUCCESS;
}

// The mask follows the current NIC's chip code, because the bond bits sit in different places per
// chip. A register value of 0x0801A345 becomes 0x0801A000 on Selwyn but 0x1A000 under the default
// mask. A BOND_ constant can match only if all its bits lie inside the mask of its chip.
uint32_t util_get_bond_mask() {
    switch (Code()) {
    case ASIC_HALVANE:
    case ASIC_QUORIN:
        return 0xFFFF;
    case ASIC_SELWYN:
    case ASIC_FARREN:
    case ASIC_QUENBY:
        return 0x801E000;
    case ASIC_MARRIN:
        return 0xD801E000;
    case ASIC_LUNMERE:
        return 0xC8018000;
    default:
        return 0x1E000;
    }
}

int GetMiscMaskedBondId(uint32_t* bond) {
    uint32_t v = 0;
    // The null adapter keeps register and mask on the same NIC, since util_get_bond_mask knows
    // only the current one.
    int rc = GetMiscCfg(&v, nullptr);
    if (rc != RC_SUCCESS)
        return rc;
    *bond = v & util_get_bond_mask();
    util_debug("GetMiscMaskedBondId: 0x%08X\n", *bond);
    return RC_SUCCESS;
}

// Uses the Lunmere mask as a constant instead of calling util_get_bond_mask, which would pick the
// mask of the current NIC and not of the adapter passed in. The caller must check the chip code
// itself, as YarrelModel does.
int GetYarrelMaskedBondId(uint32_t* bond, const _KV_ADAPTER_INFO_EX* adapter) {
    uint32_t v = 0;
    int rc = GetMiscCfg(&v, adapter);
    if (rc != RC_SUCCESS)
        return rc;
    *bond = v & 0xC8018000;
    return RC_SUCCESS;
}

// Tessan spreads its bond over two registers: the top three bits of 0x3638 and bit 17 of 0x363C.
// Values 0xA0001234 and 0x00020001 combine to 0xA0020000. Both outputs are cleared first, so they
// are 0 when either read fails and -1 is returned.
int util_get_tessan_bondid_devid(uint32_t* bond, uint32_t* deviceId) {
    *bond = 0;
    *deviceId = 0;
    uint32_t r3638 = 0;
    uint32_t r363C = 0;
    if (util_regRead(KV_SPACE_REGISTERS, 0x3638, &r3638) != KV_OK ||
        util_regRead(KV_SPACE_REGISTERS, 0x363C, &r363C) != KV_OK)
        return -1;
    *bond = (r3638 & 0xE0000000) | (r363C & 0x20000);
    *deviceId = DevId();
    return 0;
}

/* 1 when the masked bond can be read and equals value. */
static int BondIs(uint32_t value) {
    uint32_t bond = 0;
    // Zero is a possible bond value, so the return code and not the value tells a failed read
    // apart.
    return GetMiscMaskedBondId(&bond) == RC_SUCCESS && bond == value;
}

/* 1 when the masked bond can be read and has every bit of bits set. */
static int BondHasAll(uint32_t bits) {
    uint32_t bond = 0;
    return GetMiscMaskedBondId(&bond) == RC_SUCCESS && (bond & bits) == bits;
}

// For predicates that compare the bond under a mask of their own or against several values after a
// single read.
static int BondReadable(uint32_t* bond) {
    return GetMiscMaskedBondId(bond) == RC_SUCCESS;
}

/* ---- codes and families --------------------------------------------------- */

int util_isBresk() {
    return Code() == ASIC_BRESK;
}
int util_isDunmar() {
    return Code() == ASIC_DUNMAR;
}
int util_isEskel() {
    return Code() == ASIC_ESKEL;
}
int util_isUlmar() {
    return Code() == ASIC_ULMAR;
}
int util_isLunmere() {
    return Code() == ASIC_LUNMERE;
}
int util_isKirrow() {
    return Code() == ASIC_KIRROW;
}
int util_isGorran() {
    uint32_t c = Code();
    return c == ASIC_GORRAN_1 || c == ASIC_GORRAN_2 || c == ASIC_GORRAN_3;
}
int smq_supported() {
    return util_isGorran();
}
// Covers five codes, while the bond predicates such as util_isWystan and util_isHarrelF test
// ASIC_YSOLT alone.
int util_isYsolt() {
    uint32_t c = Code();
    return c == ASIC_YSOLT || c == ASIC_DELMOR || c == ASIC_FARREN || c == ASIC_QUENBY ||
           c == ASIC_SELWYN;
}
int util_isDrevan() {
    return Code() == ASIC_DREVAN;
}
int util_isTessan() {
    return Code() == ASIC_TESSAN;
}
int util_isQuenby() {
    return Code() == ASIC_QUENBY;
}
int util_isHalvane() {
    return Code() == ASIC_HALVANE;
}
// Quorin counts at any stepping; Halvane counts only when the low 12 bits of its revision are
// 0x200.
int util_isHalvaneC0() {
    return Code() == ASIC_QUORIN || (Code() == ASIC_HALVANE && util_isC0());
}
// Needs library bond bits 14 and 15 both set. This is not exclusive: such a chip also answers yes
// to util_isWendrel.
int util_isIvrel() {
    return Code() == ASIC_IVREL && (CurLibBondId() & 0xC000) == 0xC000;
}
// Library bond bit 15 must be set and bit 14 clear, at stepping 2, metal 0. With bond 0x8000 a C0
// part matches, while a B0 part falls to util_isWendrel.
int util_isIvrelC0() {
    uint32_t bond = CurLibBondId();
    return Code() == ASIC_IVREL && util_isC0() && (bond & 0x8000) != 0 && (bond & 0x4000) == 0;
}
// Takes every Ivrel code that util_isIvrelC0 rejects, so a chip with that code is in exactly one
// of util_isWendrel and util_isOmbr. Composites that list both rely on this to cover the whole
// code.
int util_isWendrel() {
    return Code() == ASIC_IVREL && !util_isIvrelC0();
}
int util_isOmbr() {
    return Code() == ASIC_OMBRIX || util_isIvrelC0();
}
int util_isFendry_only() {
    return Code() == ASIC_FENDRY || DevId() == DEVID_FENDRY;
}

/* Codes from Sarnet on, in generation order (Fendry and Delmor apart). */
static int IsSarnetOrLaterCode(uint32_t c) {
    switch (c) {
    case ASIC_SARNET:
    case ASIC_GORRAN_1:
    case ASIC_ULMAR:
    case ASIC_GORRAN_2:
    case ASIC_GORRAN_3:
    case ASIC_LUNMERE:
    case ASIC_YSOLT:
    case ASIC_KIRROW:
    case ASIC_IVREL:
    case ASIC_DREVAN:
    case ASIC_OMBRIX:
    case ASIC_MARRIN:
    case ASIC_TESSAN:
    case ASIC_FARREN:
    case ASIC_QUENBY:
    case ASIC_QUORIN:
    case ASIC_SELWYN:
    case ASIC_HALVANE:
        return 1;
    default:
        return 0;
    }
}

// A Selwyn code is accepted through the list even when its bond cannot be read and util_isTovek
// answers 0. Delmor is left out here but accepted by util_isSarnetx.
int util_isFendry() {
    uint32_t c = Code();
    return util_isTovek() || c == ASIC_FENDRY || IsSarnetOrLaterCode(c);
}
int util_isSarnetx() {
    uint32_t c = Code();
    return c == ASIC_DELMOR || IsSarnetOrLaterCode(c);
}
// Accepts only the Sarnet code itself with low revision bits 0x200 to 0x202, although
// util_isSarnetx spans many codes.
int util_isSarnetxCx() {
    uint32_t r = CurRevision();
    return util_isSarnetx() && (r >> 12) == ASIC_SARNET && Stepping() == 2 && (r & 0xFF) <= 2;
}

/* ---- steppings ------------------------------------------------------------ */

int util_isAx() {
    return Stepping() == 0;
}
int util_isBx() {
    return Stepping() == 1;
}
int util_isA0() {
    return Stepping() == 0 && Metal() == 0;
}
int util_isA1() {
    return Stepping() == 0 && Metal() == 1;
}
int util_isA2() {
    return Stepping() == 0 && Metal() == 2;
}
int util_isB0() {
    return Stepping() == 1 && Metal() == 0;
}
int util_isC0() {
    return Stepping() == 2 && Metal() == 0;
}
// Looks at the second revision word, not at chipRevision as util_isA0 does; its low 12 bits must
// all be 0.
int util_isUlmarA0() {
    const _KV_ADAPTER_INFO_EX* a = AdapterOrCurrent(nullptr);
    return util_isUlmar() && a != nullptr && (a->revision2 & 0xFFF) == 0;
}

/* ---- models by device identifier ------------------------------------------ */

int util_isLissen() {
    return DevId() == DEVID_LISSEN_1 || DevId() == DEVID_LISSEN_2;
}
int util_isJaskel() {
    return DevId() == DEVID_JASKEL_1 || DevId() == DEVID_JASKEL_2;
}
int util_isKervinF() {
    return DevId() == DEVID_KERVIN_F;
}
int util_isKervinM() {
    return DevId() == DEVID_KERVIN_M;
}
int util_isQuorin() {
    return Code() == ASIC_QUORIN && DevId() == DEVID_QUORIN;
}
int util_isOstrel() {
    return Code() == ASIC_QUORIN && DevId() == DEVID_OSTREL;
}
int util_isWelkarx() {
    return Code() == ASIC_QUORIN && DevId() == DEVID_WELKARX;
}
int util_isUldren() {
    return Code() == ASIC_QUORIN && DevId() == DEVID_ULDREN;
}

// The library's bond id and the PCI device id must both equal the same identifier. No register is
// read, so these models do not depend on 0x6804.
static int HalvaneModel(uint32_t id) {
    return Code() == ASIC_HALVANE && CurLibBondId() == id && DevId() == id;
}
int util_isVarrow() {
    return HalvaneModel(DEVID_VARROW);
}
int util_isTorvel() {
    return HalvaneModel(DEVID_TORVEL);
}
int util_isPavlen() {
    return HalvaneModel(DEVID_PAVLEN);
}
int util_isNorrel() {
    return HalvaneModel(DEVID_NORREL);
}
int util_isBrannoc() {
    return HalvaneModel(DEVID_BRANNOC);
}
int util_isArvane() {
    return HalvaneModel(DEVID_ARVANE);
}

/* ---- models by bond ------------------------------------------------------- */

static int CodeAndBond(uint32_t code, uint32_t value) {
    // Testing the code first avoids a register read on other chips and ensures the bond was masked
    // for the chip that the constant belongs to.
    return Code() == code && BondIs(value);
}

int util_isMorvel() {
    return CodeAndBond(ASIC_SARNET, BOND_MORVEL);
}
int util_isTolvenF() {
    return CodeAndBond(ASIC_SARNET, BOND_TOLVEN_F);
}
int util_isTolvenM() {
    return CodeAndBond(ASIC_SARNET, BOND_TOLVEN_M);
}
int util_isTolven_Desk() {
    return CodeAndBond(ASIC_SARNET, BOND_TOLVEN_DESK);
}
int util_isVarekF() {
    return CodeAndBond(ASIC_SARNET, BOND_VAREK_F);
}
int util_isVarekM() {
    return CodeAndBond(ASIC_SARNET, BOND_VAREK_M);
}
int util_isVarek() {
    return CodeAndBond(ASIC_SARNET, BOND_VAREK);
}
int util_isHesket() {
    return util_isGorran() && (BondIs(BOND_HESKET_1) || BondIs(BOND_HESKET_2));
}
int util_isLomarM() {
    return CodeAndBond(ASIC_KIRROW, BOND_LOMAR_M);
}
// Includes the M variant, so util_isWystanM implies this one; test the narrower predicate first
// when the two need different handling.
int util_isWystan() {
    return Code() == ASIC_YSOLT && (BondIs(BOND_WYSTAN) || BondIs(BOND_WYSTAN_M));
}
int util_isWystanM() {
    return CodeAndBond(ASIC_YSOLT, BOND_WYSTAN_M);
}
int util_isHarrelF() {
    return CodeAndBond(ASIC_YSOLT, BOND_HARREL_F);
}
int util_isHarrelM() {
    return CodeAndBond(ASIC_YSOLT, BOND_HARREL_M);
}
int util_isGalwyn() {
    return CodeAndBond(ASIC_YSOLT, BOND_GALWYN);
}
int util_isYsoltLite() {
    return util_isGalwyn();
}

// Unlike the plain code predicates, this one answers 0 when the bond register cannot be read, and
// so do the composites that depend on it for Marrin.
int util_isMarrin() {
    uint32_t bond = 0;
    return BondReadable(&bond) && Code() == ASIC_MARRIN;
}
int util_isBelvikE() {
    uint32_t bond = 0;
    // Bit 28 is inside the Marrin mask but is dropped here, so either setting of it matches.
    return Code() == ASIC_MARRIN && BondReadable(&bond) && (bond & ~0x10000000u) == BOND_BELVIK_E;
}
int util_isBelvikS() {
    return CodeAndBond(ASIC_MARRIN, BOND_BELVIK_S);
}
int util_isJorvin() {
    if (Code() != ASIC_IVREL)
        return 0;
    uint32_t bond = 0;
    if (!BondReadable(&bond))
        return 0;
    util_debug("util_isJorvin: bond 0x%08X, library bond 0x%08X\n", bond, CurLibBondId());
    // Only bits 15 and 16 matter: 0x18000 and 0x1E000 match, 0x10000 does not.
    return (bond & 0x18000) == 0x18000;
}
// Bits 13 to 15 must all be set and bit 16 is free, so both 0xE000 and 0x1E000 match.
int util_isPrycel() {
    return Code() == ASIC_IVREL && BondHasAll(0xE000);
}
int util_isFarrenM() {
    return CodeAndBond(ASIC_FARREN, BOND_FARREN_M);
}
int util_isDelmorM() {
    return CodeAndBond(ASIC_FARREN, BOND_DELMOR_M);
}
int util_isOlvard() {
    uint32_t bond = 0;
    // Bits 14 and 15 are ignored, which leaves bits 13, 16 and 27 of the Farren mask to decide.
    return Code() == ASIC_FARREN && BondReadable(&bond) && (bond & ~0xC000u) == BOND_OLVARD;
}
// The bond must be readable even when the device id alone would settle the answer.
int util_isUlmarM() {
    uint32_t bond = 0;
    if (!BondReadable(&bond))
        return 0;
    return DevId() == DEVID_ULMAR_M || (Code() == ASIC_ULMAR && bond == BOND_ULMAR_M);
}
int util_isIsvel() {
    uint32_t bond = 0;
    if (!BondReadable(&bond))
        return 0;
    // No chip code is tested, so a matching bond is enough on any chip, under whatever mask that
    // chip uses.
    return DevId() == DEVID_ISVEL || bond == BOND_ISVEL;
}
int util_isFendryVorsk() {
    uint32_t bond = 0;
    return BondReadable(&bond) && util_isFendry() && bond == BOND_FENDRY_VORSK;
}

// Reads the register once and compares four values, where a chain of BondIs calls would read it up
// to four times.
static int IsQelmBond() {
    uint32_t bond = 0;
    if (!BondReadable(&bond))
        return 0;
    return bond == BOND_QELM_1 || bond == BOND_QELM_2 || bond == BOND_QELM_3 || bond == BOND_QELM_4;
}
// Bond and code are not enough here: the adapter's host word must match as well.
static int QelmOn(uint32_t code) {
    const _KV_ADAPTER_INFO_EX* a = AdapterOrCurrent(nullptr);
    return Code() == code && a != nullptr && a->hostWord == QELM_HOST_WORD && IsQelmBond();
}
int util_isQELMA012() {
    return QelmOn(ASIC_GORRAN_1);
}
int util_isQELMA3On() {
    return QelmOn(ASIC_GORRAN_2);
}
int util_isQELM() {
    return util_isQELMA012() || util_isQELMA3On();
}

// Bits 15 and 27 select the model: neither set is Selwyn, 0x8000 is Madrel and 0x08000000 is
// Zarrow. With both set none of the three matches.
static int SelwynBits(uint32_t want) {
    uint32_t bond = 0;
    return Code() == ASIC_SELWYN && BondReadable(&bond) && (bond & 0x08008000) == want;
}
int util_isSelwyn() {
    return SelwynBits(0);
}
int util_isMadrel() {
    return SelwynBits(0x8000);
}
int util_isZarrow() {
    return SelwynBits(0x08000000);
}
int util_isYorvel() {
    uint32_t bond = 0;
    return BondReadable(&bond) && Code() == ASIC_SELWYN && DevId() == DEVID_YORVEL;
}
// Yorvel is recognised by device id, so it can overlap the other three and also admits a chip with
// both selector bits set. A negative answer on a Selwyn code costs four register reads.
int util_isTovek() {
    return util_isSelwyn() || util_isZarrow() || util_isMadrel() || util_isYorvel();
}

// Passes the same adapter to the bond and the code lookup, so the two facts never come from
// different NICs.
static int YarrelModel(const _KV_ADAPTER_INFO_EX* adapter, uint32_t value) {
    uint32_t bond = 0;
    return GetYarrelMaskedBondId(&bond, adapter) == RC_SUCCESS &&
           GetCurrentAsicVersion(adapter) == ASIC_LUNMERE && bond == value;
}
int util_isYarrelM() {
    return YarrelModel(nullptr, BOND_YARREL_M);
}
int util_isNesbry(const _KV_ADAPTER_INFO_EX* adapter) {
    return YarrelModel(adapter, BOND_NESBRY);
}
int util_isZeldenME(const _KV_ADAPTER_INFO_EX* adapter) {
    return YarrelModel(adapter, BOND_ZELDEN_ME);
}

// Reads the two Tessan registers before testing the code, so the accesses happen on other chips
// too. Bond and device id must both match.
static int TessanModel(uint32_t bondValue, uint32_t id) {
    uint32_t bond = 0;
    uint32_t dev = 0;
    return util_get_tessan_bondid_devid(&bond, &dev) == 0 && Code() == ASIC_TESSAN &&
           bond == bondValue && dev == id;
}
int util_isCorwen() {
    return TessanModel(TSN_BOND_CORWEN, DEVID_CORWEN);
}
int util_isRasken() {
    return TessanModel(TSN_BOND_RASKEN, DEVID_RASKEN);
}
int util_isXandel() {
    return TessanModel(TSN_BOND_XANDEL, DEVID_XANDEL);
}
int util_isQuillan() {
    return TessanModel(TSN_BOND_QUILLAN, DEVID_QUILLAN);
}
int util_isRovena() {
    return TessanModel(TSN_BOND_ROVENA, DEVID_ROVENA);
}

// Marrin is tested by code here, so unlike util_isMarrin the answer does not hang on the bond
// register. For Tessan only two models qualify, and both need their register reads to succeed.
int util_isHelmward() {
    const _KV_ADAPTER_INFO_EX* a = AdapterOrCurrent(nullptr);
    if (a == nullptr || a->adapterKind != 2)
        return 0;
    return Code() == ASIC_MARRIN ||
           (Code() == ASIC_TESSAN && (util_isQuillan() || util_isCorwen()));
}

/* ---- composites ----------------------------------------------------------- */

int util_isDunmar_or_later() {
    return util_isDunmar() || util_isEskel() || util_isFendry() || util_isSarnetx() ||
           util_isGorran();
}
int util_isBresk_or_later() {
    return util_isBresk() || util_isDunmar_or_later();
}
// Ivrel has no entry of its own; util_isWendrel and util_isOmbr cover it between them. Quorin
// comes in through util_isHalvaneC0.
int util_isUlmar_or_later() {
    return util_isUlmar() || util_isGorran() || util_isLunmere() || util_isYsolt() ||
           util_isKirrow() || util_isMarrin() || util_isWendrel() || util_isDrevan() ||
           util_isOmbr() || util_isHalvane() || util_isHalvaneC0() || util_isTessan();
}
int util_isDualPorts() {
    return util_isGorran() || util_isEskel() || util_isWendrel() || util_isOmbr();
}
int util_hasAPE() {
    return util_isMarrin() || util_isWendrel() || util_isDrevan() || util_isOmbr() ||
           util_isTessan();
}
int util_isWQ_H6_38_Only() {
    return util_isFarrenM() || util_isDelmorM() || util_isOlvard();
}
int util_isWQ_H6_38() {
    return util_isWQ_H6_38_Only() || util_isQuenby() || util_isTovek();
}
int util_isOTPSupported() {
    return util_isHalvane() || util_isHalvaneC0() || util_isTovek() || util_isWendrel() ||
           util_isOmbr();
}
int util_supportTPH() {
    return util_isDrevan() || util_isOmbr();
}
int util_supportL1Aspm() {
    return util_isUlmarM() || util_isZeldenME(nullptr) || util_isYarrelM() || util_isHarrelM() ||
           util_isWystanM() || util_isLomarM();
}
int util_device_support_manufactureII_region() {
    return util_isDrevan() || util_isWendrel() || util_isOmbr() || util_isTessan();
}

// The big-endian word at byte 12 of the NVRAM head decides: 0x200 means no support and any other
// value means support. The boot code check comes first so that the word is not consulted when that
// check fails.
int util_bootcode_support_SDID() {
    _NIC_INFO* nic = util_curNic();
    if (nic == nullptr || !FwQz7DirValidBootCode())
        return 0;
    return NvramGetBe32(&nic->eepromInfo.raw[12]) != 0x200;
}
// Drevan qualifies by chip alone; the other three also depend on the boot code in NVRAM.
int util_device_support_multi_SDID() {
    if (util_isDrevan())
        return 1;
    return (util_isWendrel() || util_isOmbr() || util_isTessan()) && util_bootcode_support_SDID();
}
// Applies the same word test to an image in memory. There is no length argument, so the caller
// must supply at least 16 bytes; a null image gives 0.
int util_image_support_multi_SDID(const uint8_t* image) {
    return image != nullptr && NvramGetBe32(image + 12) != 0x200;
}

// Any metal revision of stepping 0 qualifies. Bit 1 of register 0x2018 must be clear, and a failed
// read gives 0 just as a set bit does.
int util_isTovek_A1_Silent() {
    if (!util_isTovek() || !util_isAx())
        return 0;
    uint32_t v = 0;
    if (util_regRead(KV_SPACE_REGISTERS, 0x2018, &v) != KV_OK)
        return 0;
    return (v & 0x2) == 0;
}
int util_isXDSupported() {
    if (!(util_isPavlen() || util_isVarrow() || util_isBrannoc() || util_isWelkarx()))
        return 0;
    uint32_t v = 0;
    if (util_regRead(KV_SPACE_REGISTERS, 0x6888, &v) != KV_OK)
        return 0;
    // Bit 16 works in reverse: set means the feature is unavailable.
    return (v & 0x10000) == 0;
}

int util_support_iSCSI_firmware() {
    uint32_t id = DevId();
    for (uint32_t v : kIscsiDeviceIds)
        if (v == id)
            return 1;
    return 0;
}

// Taking the array by reference lets the compiler deduce its length, so a list can grow without a
// count to update. All four PCI identifiers must match; there are no wildcard rows.
template <size_t N> static int InBoardList(const PciIdentity (&list)[N]) {
    const _KV_ADAPTER_INFO_EX* a = AdapterOrCurrent(nullptr);
    if (a == nullptr)
        return 0;
    for (const PciIdentity& row : list)
        if (row.vendorId == a->vendorId && row.deviceId == a->deviceId &&
            row.subVendorId == a->subVendorId && row.subsystemId == a->subsystemId)
            return 1;
    return 0;
}
int util_canIbAddedForThisDevice() {
    return InBoardList(kIbDeviceList);
}
int util_IsIdmatch1SupportedForThisDevice() {
    return InBoardList(kIdMatch1DeviceList);
}

// Not a yes/no predicate: -1 means not a Drevan or no current NIC, and 0 is a real port. Compare
// the result with a port number, since -1 would count as true in a plain test.
int util_isDrevanMAC() {
    _NIC_INFO* nic = util_curNic();
    if (!util_isDrevan() || nic == nullptr)
        return -1;
    return static_cast<int>(nic->family.portIndex);
}
// Only port 1 counts as secondary on Drevan. On dual-port chips the port index itself is returned,
// so treat any non-zero result as secondary.
int util_isSecondaryDevice() {
    if (util_isDrevanMAC() == 1)
        return 1;
    _NIC_INFO* nic = util_curNic();
    if (util_isDualPorts() && nic != nullptr)
        return static_cast<int>(nic->family.portIndex);
    return 0;
}

// The return value tells whether the question could be answered, and *locked carries the answer.
// With register value 0x08000000 a Lunmere reports locked, while a Kirrow is not in the chip list
// and returns success with 0.
int util_nvLockout(int* locked) {
    *locked = 0;
    uint32_t reg = 0;
    if (!GetFlashCFG1(&reg))
        return RC_REG_READ;
    uint32_t code = peldenNvEnc(reg);
    if (!(util_isUlmar() || util_isLunmere() || util_isMarrin() || util_isWendrel() ||
          util_isDrevan() || util_isOmbr() || util_isHalvane() || util_isHalvaneC0() ||
          util_isTessan()))
        return RC_SUCCESS;
    // This revision is settled before the lock bit is looked at: codes 24 to 26 succeed with
    // *locked still 0, and any other code is reported as not supported.
    if (util_isUlmarA0())
        return (code >= 24 && code <= 26) ? RC_SUCCESS : RC_NIC_NOT_SUPPORTED;
    if (reg & 0x8000000)
        *locked = 1;
    return RC_SUCCESS;
}

// Runs the cheap chip test first, then requires the NVRAM head, then a listed board, and only then
// looks at the configuration word. Each failed step gives 0.
int IsMarrowChipPresentOnCurrCtrl() {
    if (!util_isDrevan() && !util_isOmbr())
        return 0;
    if (!HasEEPROMInfo()) {
        /* while the program closes the head is not read: no failure */
        if (!util_quitRequested())
            util_print("Failed to read NVRAM\n");
        return 0;
    }
    const _KV_ADAPTER_INFO_EX* a = AdapterOrCurrent(nullptr);
    util_debug("IsMarrowChipPresentOnCurrCtrl: %04X %04X %04X %04X\n", a->vendorId, a->deviceId,
               a->subVendorId, a->subsystemId);
    if (!InBoardList(kSecCoprocessorBoards))
        return 0;
    uint32_t cfg = NvramGetBe32(&util_curNic()->eepromInfo.raw[0x21C]);
    // Either of bits 6 and 7 is enough. The word is big-endian, so they are the top two bits of
    // its last byte, at 0x21F: a byte of 0x40 gives 1 and 0x3F gives 0.
    return (cfg & 0xC0) != 0;
}
