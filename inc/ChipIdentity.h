/*
 * ChipIdentity.h - the one identity table of the controllers nicflash knows.
 *
 * Every value here (vendor identifier, ASIC codes, device identifiers, bond
 * values) is our own assignment for the Talvern family. The chip predicates
 * of the module and the simulated library both read this table, so a model
 * named on a bench behaves exactly as the predicates expect of that model.
 *
 * Chip revision word: ASIC code << 12 | stepping << 8 | metal, stepping
 * 0 = A, 1 = B, 2 = C. The ASIC codes keep the numeric order of the family's
 * generations; there is a gap above Kirrow so that the code one above it is
 * not a supported chip.
 */
#ifndef CHIP_IDENTITY_H
#define CHIP_IDENTITY_H

#include <stdint.h>
#include <string.h>
#include <strings.h>

/* The maker's PCI vendor identifier and subsystem vendor identifier. */
constexpr uint32_t TLVN_VENDOR_ID = 0xF1A7;
constexpr uint32_t TLVN_SUBVENDOR_ID = 0xF1A7;

/* The excluded older model (Orrin): never listed, never served. */
constexpr uint32_t ORRIN_DEVICE_ID_1 = 0x0A11;
constexpr uint32_t ORRIN_DEVICE_ID_2 = 0x0A12;

/* ASIC codes in generation order. */
enum : uint32_t {
    ASIC_BRESK = 0x000,
    ASIC_DUNMAR = 0x011,
    ASIC_ESKEL = 0x013,
    ASIC_FENDRY = 0x017,
    ASIC_SARNET = 0x01D,
    ASIC_GORRAN_1 = 0x023,
    ASIC_ULMAR = 0x029,
    ASIC_GORRAN_2 = 0x02B,
    ASIC_GORRAN_3 = 0x02F,
    ASIC_LUNMERE = 0x035,
    ASIC_YSOLT = 0x03B,
    ASIC_KIRROW = 0x03D,
    ASIC_IVREL = 0x4A1,
    ASIC_DREVAN = 0x4A3,
    ASIC_OMBRIX = 0x4A7,
    ASIC_MARRIN = 0x4AD,
    ASIC_TESSAN = 0x4B3,
    ASIC_DELMOR = 0x4B5,
    ASIC_FARREN = 0x4BB,
    ASIC_QUENBY = 0x4BF,
    ASIC_QUORIN = 0x4C5,
    ASIC_SELWYN = 0x4C9,
    ASIC_HALVANE = 0x4CF,
};

constexpr uint32_t ChipRevisionWord(uint32_t asic, uint32_t stepping, uint32_t metal) {
    return (asic << 12) | ((stepping & 0xF) << 8) | (metal & 0xFF);
}

/*
 * Bond identifiers of register 0x6804 as the predicates see them, that is
 * after the per-chip bond mask (0x1E000 on most chips; Marrin 0xD801E000;
 * Lunmere 0xC8018000; Selwyn, Farren and Quenby 0x801E000; Halvane and
 * Quorin 0xFFFF). The raw register value of a model row is chosen so that
 * masking leaves exactly this value.
 */
enum : uint32_t {
    BOND_MORVEL = 0x00002000, /* Sarnet models */
    BOND_TOLVEN_F = 0x00004000,
    BOND_TOLVEN_M = 0x00006000,
    BOND_TOLVEN_DESK = 0x00008000,
    BOND_VAREK_F = 0x0000A000,
    BOND_VAREK_M = 0x0000C000,
    BOND_VAREK = 0x0000E000,
    BOND_HESKET_1 = 0x00010000, /* Gorran models */
    BOND_HESKET_2 = 0x00012000,
    BOND_QELM_1 = 0x00014000,
    BOND_QELM_2 = 0x00016000,
    BOND_QELM_3 = 0x00018000,
    BOND_QELM_4 = 0x0001C000,
    BOND_LOMAR_M = 0x00004000,  /* Kirrow */
    BOND_WYSTAN = 0x00002000,   /* Ysolt models */
    BOND_WYSTAN_M = 0x00006000, /* the second Wystan value */
    BOND_HARREL_F = 0x00008000,
    BOND_HARREL_M = 0x0000A000,
    BOND_GALWYN = 0x0000C000,
    BOND_BELVIK_E = 0x40002000, /* Marrin models; BelvikE ignores bit 28 */
    BOND_BELVIK_S = 0x80004000,
    BOND_FARREN_M = 0x00002000, /* Farren-code models */
    BOND_DELMOR_M = 0x00004000,
    BOND_OLVARD = 0x08010000, /* compared with bits 14 and 15 cleared */
    BOND_ULMAR_M = 0x00006000,
    BOND_ISVEL = 0x0001A000, /* matched on any chip */
    BOND_FENDRY_VORSK = 0x0001E000,
    BOND_YARREL_M = 0x40000000, /* Lunmere models, mask 0xC8018000 */
    BOND_NESBRY = 0x80000000,
    BOND_ZELDEN_ME = 0x08000000,
    BOND_JORVIN = 0x00018000, /* Ivrel: bits 15 and 16 */
    BOND_PRYCEL = 0x0000E000, /* Ivrel: bits 13 to 15 */
    BOND_MADREL = 0x00008000, /* Selwyn: bit 15 */
    BOND_ZARROW = 0x08000000, /* Selwyn: bit 27 */
};

/* Tessan bond: (0x3638 AND 0xE0000000) OR (0x363C AND 0x20000). */
enum : uint32_t {
    TSN_BOND_CORWEN = 0x20000000,
    TSN_BOND_RASKEN = 0x40000000,
    TSN_BOND_XANDEL = 0x60000000,
    TSN_BOND_QUILLAN = 0x80000000,
    TSN_BOND_ROVENA = 0x20020000,
};

/* PCI device identifiers of the models told apart by identifier. */
enum : uint32_t {
    DEVID_FENDRY = 0x1B17,
    DEVID_DREVAN = 0x1CA3,
    DEVID_LISSEN_1 = 0x1C40,
    DEVID_LISSEN_2 = 0x1C41,
    DEVID_JASKEL_1 = 0x1C42,
    DEVID_JASKEL_2 = 0x1C43,
    DEVID_KERVIN_F = 0x1C44,
    DEVID_KERVIN_M = 0x1C45,
    DEVID_ULMAR_M = 0x1C46,
    DEVID_ISVEL = 0x1C47,
    DEVID_YORVEL = 0x1C48,
    DEVID_QUORIN = 0x1CC5,
    DEVID_OSTREL = 0x1CC6,
    DEVID_WELKARX = 0x1CC7,
    DEVID_ULDREN = 0x1CC8,
    DEVID_CORWEN = 0x1D01,
    DEVID_RASKEN = 0x1D02,
    DEVID_XANDEL = 0x1D03,
    DEVID_QUILLAN = 0x1D04,
    DEVID_ROVENA = 0x1D05,
    /* Halvane models: the library bond id carries the same value. */
    DEVID_VARROW = 0x1D11,
    DEVID_TORVEL = 0x1D12,
    DEVID_PAVLEN = 0x1D13,
    DEVID_NORREL = 0x1D14,
    DEVID_BRANNOC = 0x1D15,
    DEVID_ARVANE = 0x1D16,
};

/* Host word (adapter record byte 588) of the QELM boards. */
constexpr uint32_t QELM_HOST_WORD = 0x000051E0;

/* The one model whose zero NVRAM size word at 0xF0 means a 64 KiB part. */
constexpr uint32_t NVSIZE_64K_DEVICE_ID = DEVID_ULMAR_M;

/* Subsystem vendor identifier of the one OEM with co-processor boards. */
constexpr uint32_t OEM_SUBVENDOR_ID = 0xF2B8;

/* One simulated or recognised chip model. */
struct ChipModel {
    const char* name;
    uint32_t chipRevision; /* adapter record byte 616 */
    uint32_t deviceId;     /* PCI device identifier */
    uint32_t bondReg;      /* register 0x6804 (miscellaneous configuration) */
    uint32_t libBondId;    /* family record byte 152 */
    uint32_t reg3638;      /* Tessan bond registers */
    uint32_t reg363C;
    uint32_t hostWord; /* adapter record byte 588 */
    /* Subsystem identifiers (bytes 468 and 472); 0 leaves the bench's own. */
    uint32_t subVendorId = 0;
    uint32_t subsystemId = 0;
};

/*
 * Models by name. A bench's "model" key names one of these rows.
 *
 * Choices where the predicates leave room:
 * - "code is Ysolt's" in the Wystan, WystanM, HarrelF, HarrelM and Galwyn
 *   tests means the single Ysolt ASIC code, not the five codes that
 *   util_isYsolt accepts (Ysolt, Delmor, Farren, Quenby, Selwyn).
 * - FarrenM and DelmorM are both Farren-code boards (the Delmor code has
 *   no bond models of its own).
 * - Tovek is the Selwyn code; its four models differ by bond bits 15 and
 *   27 (Selwyn, Madrel, Zarrow) or by device identifier (Yorvel).
 * - HalvaneC0 covers the Quorin code as a whole and the Halvane code at
 *   stepping C metal 0.
 * - The Ivrel row reports library bond bits 14 and 15 (an Ivrel proper,
 *   hence Wendrel); IvrelC0 reports bit 15 only at stepping C0 (an Ombr).
 */
inline constexpr ChipModel kChipModels[] = {
    /* name       revision word                          dev id  0x6804      lib bond */
    {"Bresk", ChipRevisionWord(ASIC_BRESK, 0, 3) & 0xFFF, 0x1B01, 0x00000000, 0, 0, 0, 0},
    {"Dunmar", ChipRevisionWord(ASIC_DUNMAR, 1, 0), 0x1B11, 0x00000000, 0, 0, 0, 0},
    {"Eskel", ChipRevisionWord(ASIC_ESKEL, 0, 1), 0x1B13, 0x00000000, 0, 0, 0, 0},
    {"Fendry", ChipRevisionWord(ASIC_FENDRY, 0, 2), 0x1B17, 0x00000000, 0, 0, 0, 0},
    {"Sarnet", ChipRevisionWord(ASIC_SARNET, 1, 0), 0x1B1D, 0x00000000, 0, 0, 0, 0},
    {"Gorran", ChipRevisionWord(ASIC_GORRAN_1, 0, 2), 0x1B23, 0x00000000, 0, 0, 0, 0},
    {"Ulmar", ChipRevisionWord(ASIC_ULMAR, 0, 1), 0x1B29, 0x00000000, 0, 0, 0, 0},
    {"Lunmere", ChipRevisionWord(ASIC_LUNMERE, 0, 0), 0x1B35, 0x00000000, 0, 0, 0, 0},
    {"Ysolt", ChipRevisionWord(ASIC_YSOLT, 0, 0), 0x1B3B, 0x00000000, 0, 0, 0, 0},
    {"Kirrow", ChipRevisionWord(ASIC_KIRROW, 0, 0), 0x1B3D, 0x00000000, 0, 0, 0, 0},
    {"Ivrel", ChipRevisionWord(ASIC_IVREL, 1, 0), 0x1CA1, 0x00000000, 0x0000C000, 0, 0, 0},
    {"Drevan", ChipRevisionWord(ASIC_DREVAN, 0, 1), 0x1CA3, 0x00000000, 0, 0, 0, 0},
    {"Ombrix", ChipRevisionWord(ASIC_OMBRIX, 0, 0), 0x1CA7, 0x00000000, 0, 0, 0, 0},
    {"Marrin", ChipRevisionWord(ASIC_MARRIN, 0, 0), 0x1CAD, 0x00000000, 0, 0, 0, 0},
    {"Tessan", ChipRevisionWord(ASIC_TESSAN, 0, 0), 0x1CB3, 0x00000000, 0, 0, 0, 0},
    {"Delmor", ChipRevisionWord(ASIC_DELMOR, 0, 0), 0x1CB5, 0x00000000, 0, 0, 0, 0},
    {"Farren", ChipRevisionWord(ASIC_FARREN, 0, 0), 0x1CBB, 0x00000000, 0, 0, 0, 0},
    {"Quenby", ChipRevisionWord(ASIC_QUENBY, 0, 0), 0x1CBF, 0x00000000, 0, 0, 0, 0},
    {"Quorin", ChipRevisionWord(ASIC_QUORIN, 0, 0), 0x1CC5, 0x00000000, 0, 0, 0, 0},
    {"Selwyn", ChipRevisionWord(ASIC_SELWYN, 0, 0), 0x1CC9, 0x00000000, 0, 0, 0, 0},
    {"Halvane", ChipRevisionWord(ASIC_HALVANE, 0, 0), 0x1CCF, 0x00000000, 0, 0, 0, 0},
    /* Further codes, steppings and boards. */
    {"Gorran2", ChipRevisionWord(ASIC_GORRAN_2, 0, 0), 0x1B2B, 0, 0, 0, 0, 0},
    {"Gorran3", ChipRevisionWord(ASIC_GORRAN_3, 0, 0), 0x1B2F, 0, 0, 0, 0, 0},
    {"IvrelC0", ChipRevisionWord(ASIC_IVREL, 2, 0), 0x1CA2, 0, 0x00008000, 0, 0, 0},
    {"Jorvin", ChipRevisionWord(ASIC_IVREL, 1, 0), 0x1CA4, BOND_JORVIN, 0x0000C000, 0, 0, 0},
    {"Prycel", ChipRevisionWord(ASIC_IVREL, 1, 0), 0x1CA5, BOND_PRYCEL, 0x0000C000, 0, 0, 0},
    {"TessanB0", ChipRevisionWord(ASIC_TESSAN, 1, 0), 0x1CB4, 0, 0, 0, 0, 0},
    {"HalvaneC0", ChipRevisionWord(ASIC_HALVANE, 2, 0), 0x1CD0, 0, 0, 0, 0, 0},
    {"Morvel", ChipRevisionWord(ASIC_SARNET, 1, 0), 0x1B1E, BOND_MORVEL, 0, 0, 0, 0},
    {"TolvenF", ChipRevisionWord(ASIC_SARNET, 1, 0), 0x1B1F, BOND_TOLVEN_F, 0, 0, 0, 0},
    {"TolvenM", ChipRevisionWord(ASIC_SARNET, 1, 0), 0x1B20, BOND_TOLVEN_M, 0, 0, 0, 0},
    {"Tolven_Desk", ChipRevisionWord(ASIC_SARNET, 1, 0), 0x1B21, BOND_TOLVEN_DESK, 0, 0, 0, 0},
    {"VarekF", ChipRevisionWord(ASIC_SARNET, 2, 0), 0x1B22, BOND_VAREK_F, 0, 0, 0, 0},
    {"VarekM", ChipRevisionWord(ASIC_SARNET, 2, 1), 0x1B24, BOND_VAREK_M, 0, 0, 0, 0},
    {"Varek", ChipRevisionWord(ASIC_SARNET, 2, 2), 0x1B25, BOND_VAREK, 0, 0, 0, 0},
    {"Hesket", ChipRevisionWord(ASIC_GORRAN_1, 0, 0), 0x1B26, BOND_HESKET_1, 0, 0, 0, 0},
    {"QELM", ChipRevisionWord(ASIC_GORRAN_1, 0, 1), 0x1B27, BOND_QELM_1, 0, 0, 0, QELM_HOST_WORD},
    {"QELMA3", ChipRevisionWord(ASIC_GORRAN_2, 0, 3), 0x1B28, BOND_QELM_3, 0, 0, 0, QELM_HOST_WORD},
    {"LomarM", ChipRevisionWord(ASIC_KIRROW, 0, 0), 0x1B3F, BOND_LOMAR_M, 0, 0, 0, 0},
    {"Wystan", ChipRevisionWord(ASIC_YSOLT, 0, 0), 0x1B30, BOND_WYSTAN, 0, 0, 0, 0},
    {"WystanM", ChipRevisionWord(ASIC_YSOLT, 0, 0), 0x1B31, BOND_WYSTAN_M, 0, 0, 0, 0},
    {"HarrelF", ChipRevisionWord(ASIC_YSOLT, 0, 0), 0x1B32, BOND_HARREL_F, 0, 0, 0, 0},
    {"HarrelM", ChipRevisionWord(ASIC_YSOLT, 0, 0), 0x1B33, BOND_HARREL_M, 0, 0, 0, 0},
    {"Galwyn", ChipRevisionWord(ASIC_YSOLT, 0, 0), 0x1B34, BOND_GALWYN, 0, 0, 0, 0},
    {"BelvikE", ChipRevisionWord(ASIC_MARRIN, 0, 0), 0x1CAE, BOND_BELVIK_E | 0x10000000, 0, 0, 0,
     0},
    {"BelvikS", ChipRevisionWord(ASIC_MARRIN, 0, 0), 0x1CAF, BOND_BELVIK_S, 0, 0, 0, 0},
    {"KervinF", ChipRevisionWord(ASIC_MARRIN, 0, 0), DEVID_KERVIN_F, 0, 0, 0, 0, 0},
    {"KervinM", ChipRevisionWord(ASIC_MARRIN, 0, 0), DEVID_KERVIN_M, 0, 0, 0, 0, 0},
    {"FarrenM", ChipRevisionWord(ASIC_FARREN, 0, 0), 0x1CBC, BOND_FARREN_M, 0, 0, 0, 0},
    {"DelmorM", ChipRevisionWord(ASIC_FARREN, 0, 0), 0x1CBD, BOND_DELMOR_M, 0, 0, 0, 0},
    {"Olvard", ChipRevisionWord(ASIC_FARREN, 0, 0), 0x1CBE, BOND_OLVARD | 0x4000, 0, 0, 0, 0},
    {"UlmarM", ChipRevisionWord(ASIC_ULMAR, 0, 0), DEVID_ULMAR_M, BOND_ULMAR_M, 0, 0, 0, 0},
    {"Isvel", ChipRevisionWord(ASIC_ULMAR, 0, 1), DEVID_ISVEL, BOND_ISVEL, 0, 0, 0, 0},
    {"FendryVorsk", ChipRevisionWord(ASIC_FENDRY, 0, 0), 0x1B18, BOND_FENDRY_VORSK, 0, 0, 0, 0},
    {"YarrelM", ChipRevisionWord(ASIC_LUNMERE, 0, 0), 0x1B36, BOND_YARREL_M, 0, 0, 0, 0},
    {"Nesbry", ChipRevisionWord(ASIC_LUNMERE, 0, 0), 0x1B37, BOND_NESBRY, 0, 0, 0, 0},
    {"ZeldenME", ChipRevisionWord(ASIC_LUNMERE, 0, 0), 0x1B38, BOND_ZELDEN_ME, 0, 0, 0, 0},
    {"Madrel", ChipRevisionWord(ASIC_SELWYN, 0, 1), 0x1CCA, BOND_MADREL, 0, 0, 0, 0},
    {"Zarrow", ChipRevisionWord(ASIC_SELWYN, 1, 0), 0x1CCB, BOND_ZARROW, 0, 0, 0, 0},
    {"Yorvel", ChipRevisionWord(ASIC_SELWYN, 0, 2), DEVID_YORVEL, 0, 0, 0, 0, 0},
    {"Ostrel", ChipRevisionWord(ASIC_QUORIN, 0, 0), DEVID_OSTREL, 0, 0, 0, 0, 0},
    {"Welkarx", ChipRevisionWord(ASIC_QUORIN, 0, 1), DEVID_WELKARX, 0, 0, 0, 0, 0},
    {"Uldren", ChipRevisionWord(ASIC_QUORIN, 2, 0), DEVID_ULDREN, 0, 0, 0, 0, 0},
    {"Varrow", ChipRevisionWord(ASIC_HALVANE, 0, 0), DEVID_VARROW, 0, DEVID_VARROW, 0, 0, 0},
    {"Torvel", ChipRevisionWord(ASIC_HALVANE, 1, 0), DEVID_TORVEL, 0, DEVID_TORVEL, 0, 0, 0},
    {"Pavlen", ChipRevisionWord(ASIC_HALVANE, 0, 0), DEVID_PAVLEN, 0, DEVID_PAVLEN, 0, 0, 0},
    {"Norrel", ChipRevisionWord(ASIC_HALVANE, 0, 1), DEVID_NORREL, 0, DEVID_NORREL, 0, 0, 0},
    {"Brannoc", ChipRevisionWord(ASIC_HALVANE, 1, 0), DEVID_BRANNOC, 0, DEVID_BRANNOC, 0, 0, 0},
    {"Arvane", ChipRevisionWord(ASIC_HALVANE, 0, 0), DEVID_ARVANE, 0, DEVID_ARVANE, 0, 0, 0},
    {"Corwen", ChipRevisionWord(ASIC_TESSAN, 0, 0), DEVID_CORWEN, 0, 0, TSN_BOND_CORWEN, 0, 0},
    {"Rasken", ChipRevisionWord(ASIC_TESSAN, 0, 0), DEVID_RASKEN, 0, 0, TSN_BOND_RASKEN, 0, 0},
    {"Xandel", ChipRevisionWord(ASIC_TESSAN, 1, 0), DEVID_XANDEL, 0, 0, TSN_BOND_XANDEL, 0, 0},
    {"Quillan", ChipRevisionWord(ASIC_TESSAN, 0, 0), DEVID_QUILLAN, 0, 0, TSN_BOND_QUILLAN, 0, 0},
    {"Rovena", ChipRevisionWord(ASIC_TESSAN, 1, 0), DEVID_ROVENA, 0, 0, 0x20000000, 0x00020000, 0},
    {"Lissen", ChipRevisionWord(ASIC_OMBRIX, 0, 0), DEVID_LISSEN_1, 0, 0, 0, 0, 0},
    {"Lissen2", ChipRevisionWord(ASIC_OMBRIX, 0, 0), DEVID_LISSEN_2, 0, 0, 0, 0, 0},
    {"Jaskel", ChipRevisionWord(ASIC_OMBRIX, 0, 1), DEVID_JASKEL_1, 0, 0, 0, 0, 0},
    {"Jaskel2", ChipRevisionWord(ASIC_OMBRIX, 0, 1), DEVID_JASKEL_2, 0, 0, 0, 0, 0},
    /* The Dunmar-code board the ASF firmware names with Dunmar and Eskel. */
    {"Cavel", ChipRevisionWord(ASIC_DUNMAR, 0, 1), 0x1B06, 0, 0, 0, 0, 0},
    /* Drevan board that carries the security co-processor. */
    {"DrevanSec", ChipRevisionWord(ASIC_DREVAN, 0, 1), DEVID_DREVAN, 0, 0, 0, 0, 0,
     TLVN_SUBVENDOR_ID, 0x5101},
    /* Not served: the excluded older model and a chip of an unsupported code. */
    {"Orrin", ChipRevisionWord(ASIC_DUNMAR, 0, 0), ORRIN_DEVICE_ID_1, 0, 0, 0, 0, 0},
    {"Unsupported", ChipRevisionWord(ASIC_KIRROW + 1, 0, 0), 0x1B3E, 0, 0, 0, 0, 0},
};

/* Four PCI identifiers of a board. */
struct PciIdentity {
    uint32_t vendorId;
    uint32_t deviceId;
    uint32_t subVendorId = 0;
    uint32_t subsystemId = 0;
};

/* Boards that carry the security co-processor. */
inline constexpr PciIdentity kSecCoprocessorBoards[] = {
    {TLVN_VENDOR_ID, DEVID_DREVAN, TLVN_SUBVENDOR_ID, 0x5101},
    {TLVN_VENDOR_ID, DEVID_DREVAN, TLVN_SUBVENDOR_ID, 0x5102},
    {TLVN_VENDOR_ID, DEVID_DREVAN, TLVN_SUBVENDOR_ID, 0x5103},
    {TLVN_VENDOR_ID, DEVID_DREVAN, TLVN_SUBVENDOR_ID, 0x5104},
    {TLVN_VENDOR_ID, DEVID_DREVAN, TLVN_SUBVENDOR_ID, 0x5105},
    {TLVN_VENDOR_ID, DEVID_DREVAN, TLVN_SUBVENDOR_ID, 0x5106},
    {TLVN_VENDOR_ID, DEVID_DREVAN, TLVN_SUBVENDOR_ID, 0x5107},
    {TLVN_VENDOR_ID, DEVID_DREVAN, TLVN_SUBVENDOR_ID, 0x5108},
    {TLVN_VENDOR_ID, DEVID_DREVAN, TLVN_SUBVENDOR_ID, 0x5109},
    {TLVN_VENDOR_ID, DEVID_DREVAN, TLVN_SUBVENDOR_ID, 0x510A},
    {TLVN_VENDOR_ID, DEVID_DREVAN, TLVN_SUBVENDOR_ID, 0x510B},
    {TLVN_VENDOR_ID, DEVID_LISSEN_1, OEM_SUBVENDOR_ID, 0x6201},
    {TLVN_VENDOR_ID, DEVID_LISSEN_1, OEM_SUBVENDOR_ID, 0x6202},
};

/* Boards to which iSCSI boot code may be added. */
inline constexpr PciIdentity kIbDeviceList[] = {
    {TLVN_VENDOR_ID, 0x1CA7, TLVN_SUBVENDOR_ID, 0x7001},
    {TLVN_VENDOR_ID, 0x1CA7, TLVN_SUBVENDOR_ID, 0x7002},
    {TLVN_VENDOR_ID, 0x1CA3, TLVN_SUBVENDOR_ID, 0x7003},
    {TLVN_VENDOR_ID, 0x1CB3, TLVN_SUBVENDOR_ID, 0x7004},
};

/* Boards that accept the second identifier match. */
inline constexpr PciIdentity kIdMatch1DeviceList[] = {
    {TLVN_VENDOR_ID, 0x1CA7, OEM_SUBVENDOR_ID, 0x7101},
    {TLVN_VENDOR_ID, 0x1CA3, OEM_SUBVENDOR_ID, 0x7102},
    {TLVN_VENDOR_ID, 0x1CAD, OEM_SUBVENDOR_ID, 0x7103},
};

/* Device identifiers whose boot code can take iSCSI firmware. */
inline constexpr uint32_t kIscsiDeviceIds[33] = {
    0x1B23, 0x1B26, 0x1B27, 0x1B28, 0x1B29, 0x1B2B, 0x1B2F, 0x1B35, 0x1B36, 0x1B37, 0x1B38,
    0x1B3B, 0x1B3D, 0x1CA1, 0x1CA2, 0x1CA3, 0x1CA4, 0x1CA5, 0x1CA7, 0x1CAD, 0x1CAE, 0x1CAF,
    0x1CB3, 0x1CB4, 0x1C40, 0x1C41, 0x1C42, 0x1C43, 0x1C44, 0x1C45, 0x1C46, 0x1D01, 0x1D04,
};

/* Device identifiers that take ASF firmware. */
inline constexpr uint32_t kAsfDeviceIds[40] = {
    0x1B01, 0x1B02, 0x1B03, 0x1B04, 0x1B05, 0x1B06, 0x1B11, 0x1B12, 0x1B13, 0x1B14,
    0x1B15, 0x1B16, 0x1B17, 0x1B18, 0x1B1C, 0x1B1D, 0x1B1E, 0x1B1F, 0x1B20, 0x1B21,
    0x1B22, 0x1B23, 0x1B24, 0x1B25, 0x1B26, 0x1B27, 0x1B2B, 0x1B2F, 0x1B30, 0x1B31,
    0x1B35, 0x1B36, 0x1B37, 0x1B38, 0x1B3B, 0x1CC5, 0x1CC9, 0x1CCA, 0x1CCB, 0x1CCF,
};
/* Device identifiers that take IPMI pass-through firmware, and the ASIC
 * code whose steppings after A take it whatever their identifier. */
inline constexpr uint32_t kIpmiDeviceIds[12] = {
    0x1B11, 0x1B12, 0x1B13, 0x1B14, 0x1B17, 0x1B1D, 0x1B1E, 0x1B22, 0x1B25, 0x1C40, 0x1C41, 0x1B26,
};
constexpr uint32_t IPMI_ASIC_CODE = ASIC_SARNET;

/* ==== OTP self-boot defaults (our own values, like the rest of this table) ====
 *
 * What an OTP image stands for where its value slots are still blank.
 */

/* The default MAC address: the maker's OUI followed by three zero bytes. */
inline constexpr uint8_t OTP_DEFAULT_MAC[6] = {0x02, 0xA7, 0xF1, 0x00, 0x00, 0x00};

/* Family 3 (Tessan): PCI device ids and default subsystem ids of functions
 * 0 to 4. */
inline constexpr uint16_t OTP_TSN_DEVICE_IDS[5] = {0x1CB3, 0x1CB5, 0x1CB6, 0x1CB7, 0x1CB8};
inline constexpr uint16_t OTP_TSN_DEFAULT_SSIDS[5] = {0x4B01, 0x4B02, 0x4B03, 0x4B04, 0x4B05};

/* Family 2 (Halvane): function 1 has one fixed device id; functions 1 to 3
 * fixed default subsystem ids; function 0 takes the chip's own row below. */
constexpr uint16_t OTP_HLV_FUN1_DEVICE_ID = 0x1D1F;
inline constexpr uint16_t OTP_HLV_DEFAULT_SSIDS_FUN1_3[3] = {0x4C02, 0x4C03, 0x4C04};

/* Family 2 function 0, chosen with the chip predicates in this order (the
 * last row, Arvane, is the fallback). */
enum OtpHlvChip : uint8_t {
    OTP_HLV_VARROW,
    OTP_HLV_PAVLEN,
    OTP_HLV_BRANNOC,
    OTP_HLV_TORVEL,
    OTP_HLV_NORREL,
    OTP_HLV_QUORIN,
    OTP_HLV_OSTREL,
    OTP_HLV_ULDREN,
    OTP_HLV_WELKARX,
    OTP_HLV_FALLBACK,
};
struct OtpHlvFun0Row {
    uint16_t deviceId;
    uint16_t defaultSsid;
};
inline constexpr OtpHlvFun0Row OTP_HLV_FUN0[] = {
    {DEVID_VARROW, 0x4C11}, {DEVID_PAVLEN, 0x4C13}, {DEVID_BRANNOC, 0x4C15},
    {DEVID_TORVEL, 0x4C12}, {DEVID_NORREL, 0x4C14}, {DEVID_QUORIN, 0x4C21},
    {DEVID_OSTREL, 0x4C22}, {DEVID_ULDREN, 0x4C24}, {DEVID_WELKARX, 0x4C23},
    {DEVID_ARVANE, 0x4C16},
};

/* Family 1 (Tovek): the default device id and subsystem device id a
 * converted image carries for an unused slot, by model (Selwyn, Madrel,
 * Zarrow, any other Tovek chip). */
struct OtpTovekDefaults {
    uint16_t deviceId;
    uint16_t subDeviceId;
};
inline constexpr OtpTovekDefaults OTP_TOVEK_DEFAULTS[4] = {
    {0x1CC9, 0x4A01}, {0x1CCA, 0x4A02}, {0x1CCB, 0x4A03}, {DEVID_YORVEL, 0x4A04}};

inline const ChipModel* FindChipModel(const char* name) {
    if (name == nullptr)
        return nullptr;
    for (const ChipModel& m : kChipModels)
        if (strcasecmp(m.name, name) == 0)
            return &m;
    return nullptr;
}

/* ==== Firmware file identity (additions for the firmware file checks) ====
 *
 * Everything below is our own assignment, like the rest of this table.
 */

/* ASIC codes the image identity check names besides the chip codes above:
 * a second Bresk code and the Alvek code, both inside the older range. */
enum : uint32_t {
    ASIC_BRESK_2 = 0x001,
    ASIC_ALVEK = 0x02A,
};

/* The two device identifiers a PCI Express boot-agent image may carry in
 * its PCI data structure. */
constexpr uint32_t OBR_DEVICE_ID_1 = 0x1BA0;
constexpr uint32_t OBR_DEVICE_ID_2 = 0x1BA1;

/* Boot-agent identifiers the option-ROM programmer checks in the x86
 * image of a chain with vendor data: a chain whose x86 image carries the
 * stop identifier is written with nothing patched, the refused one is
 * never written, and the PCI Express and PCI agents must match the
 * controller's bus. */
constexpr uint32_t OBR_STOP_DEVICE_ID = 0x1BA8;
constexpr uint32_t OBR_REFUSED_DEVICE_ID = 0x1BA9;
constexpr uint32_t OBR_PCIE_DEVICE_ID = OBR_DEVICE_ID_1;
constexpr uint32_t OBR_PCI_DEVICE_ID = 0x1BA4;

/* Device identifiers (with TLVN_VENDOR_ID) of the images of a CLP chain
 * or of a chain without vendor data. */
inline constexpr uint16_t kClpDeviceIds[39] = {
    0x1E00, 0x1E01, 0x1E02, 0x1E03, 0x1E04, 0x1E05, 0x1E06, 0x1E07, 0x1E08, 0x1E09,
    0x1E0A, 0x1E0B, 0x1E0C, 0x1E0D, 0x1E0E, 0x1E0F, 0x1E10, 0x1E11, 0x1E12, 0x1E13,
    0x1E14, 0x1E15, 0x1E16, 0x1E17, 0x1E18, 0x1E19, 0x1E1A, 0x1E1B, 0x1E1C, 0x1E1D,
    0x1E1E, 0x1E1F, 0x1E20, 0x1E21, 0x1E22, 0x1E23, 0x1E24, 0x1E25, 0x1E26,
};

/* Device identifiers of the Sarnet-code boards that the identity check
 * tells apart by identifier alone. */
constexpr uint32_t SARNET_ID_SARNET = 0x1B1D;
constexpr uint32_t SARNET_ID_SARNET_M = 0x1B1C;
constexpr uint32_t SARNET_ID_MORVEL = 0x1B1E;
constexpr uint32_t SARNET_ID_ROVENA = 0x1B1B;

/* Family codes of the image and controller identity check. Equal codes
 * mean the same family; the Tessan-code boards use their own device
 * identifier as family code, so these stay below 0x1000. */
enum : uint16_t {
    FAM_NONE = 0xFFFF,
    FAM_ALVEK = 0x0101,
    FAM_BRESK,
    FAM_CAVEL,
    FAM_DUNMAR,
    FAM_ESKEL,
    FAM_FENDRY,
    FAM_GORRAN,
    FAM_HESKET,
    FAM_IVREL,
    FAM_IVREL_C0,
    FAM_JORVIN,
    FAM_KELMAR,
    FAM_LISSEN,
    FAM_MORVEL,
    FAM_NESBRY,
    FAM_OLVARD,
    FAM_PRYCEL,
    FAM_SARNET,
    FAM_TOLVEN,
    FAM_ULMAR,
    FAM_VAREK,
    FAM_WYSTAN,
    FAM_YARREL,
    FAM_ZELDEN,
    FAM_AMBREL,
    FAM_ELVAR,
    FAM_BELVIK,
    FAM_OSTREL,
    FAM_DELMOR,
    FAM_QUORIN,
    FAM_MADREL,
    FAM_YORVEL,
    FAM_SELWYN,
    FAM_FARREN,
    FAM_CORDANE,
    FAM_CORDANE_2,
    FAM_GALWYN,
    FAM_HARREL,
    FAM_ISVEL,
    FAM_JASKEL,
    FAM_VELDRA,
    FAM_NORREL,
    FAM_TORVEL,
    FAM_ARVANE,
    FAM_WELKARX,
    FAM_PAVLEN,
    FAM_VARROW,
    FAM_BRANNOC,
    FAM_ULDREN,
    FAM_KERVIN,
    FAM_LOMAR,
    FAM_ROVENA,
    FAM_OWN_CODE = 0xFFFE, /* marks the row whose identifiers are their own code */
};

/* Part flags of a family's board variants. */
enum : uint8_t {
    PART_M = 0x1,
    PART_F = 0x2,
    PART_E = 0x4,
    PART_S = 0x8,
};

/* One row of the image identity table: up to nine identifiers of one
 * family variant (unused slots 0). */
struct ImageIdentityRow {
    uint16_t family;
    uint8_t parts;
    uint16_t ids[9];
};

inline constexpr ImageIdentityRow kImageIdentityTable[] = {
    {FAM_ALVEK, 0, {0x1B2A}},
    {FAM_BRESK, 0, {0x1B01, 0x1B02, 0x1B03, 0x1B04, 0x1B05}},
    {FAM_CAVEL, 0, {0x1B06}},
    {FAM_DUNMAR, 0, {0x1B11, 0x1B12}},
    {FAM_ESKEL, 0, {0x1B13, 0x1B14}},
    {FAM_FENDRY, 0, {0x1B17, 0x1B15, 0x1B16}},
    {FAM_GORRAN, 0, {0x1B23, 0x1B2B, 0x1B2F, 0x1B40, 0x1B41, 0x1B42, 0x1B43, 0x1B44}},
    {FAM_HESKET, 0, {0x1B26}},
    {FAM_IVREL, 0, {0x1CA1}},
    {FAM_IVREL_C0, 0, {0x1CA2}},
    {FAM_JORVIN, 0, {0x1CA4}},
    {FAM_KELMAR, 0, {0x1CA3}},
    {FAM_LISSEN, 0, {0x1C40}},
    {FAM_MORVEL, 0, {0x1B1E}},
    {FAM_NESBRY, 0, {0x1B37}},
    {FAM_OLVARD, 0, {0x1CBE}},
    {FAM_PRYCEL, 0, {0x1CA5}},
    {FAM_SARNET, 0, {0x1B1D, 0x1B45, 0x1B46, 0x1B47, 0x1B48}},
    {FAM_SARNET, PART_M, {0x1B1C}},
    {FAM_TOLVEN, 0, {0x1B21, 0x1B49}},
    {FAM_TOLVEN, PART_M, {0x1B20}},
    {FAM_TOLVEN, PART_F, {0x1B1F}},
    {FAM_ULMAR, 0, {0x1B29, 0x1B4A}},
    {FAM_ULMAR, PART_M, {0x1C46}},
    {FAM_VAREK, 0, {0x1B25, 0x1B4B}},
    {FAM_VAREK, PART_M, {0x1B24}},
    {FAM_VAREK, PART_F, {0x1B22}},
    {FAM_WYSTAN, 0, {0x1B30}},
    {FAM_WYSTAN, PART_M, {0x1B31}},
    {FAM_YARREL, 0, {0x1B35, 0x1B4C}},
    {FAM_YARREL, PART_M, {0x1B36}},
    {FAM_ZELDEN, PART_M, {0x1B38}},
    {FAM_AMBREL, 0, {0x1B50}},
    {FAM_AMBREL, PART_M, {0x1B51}},
    {FAM_ELVAR, 0, {0x1B27}},
    {FAM_ELVAR, PART_M, {0x1CCB}},
    {FAM_BELVIK, 0, {0x1CAD}},
    {FAM_BELVIK, PART_E, {0x1CAE}},
    {FAM_BELVIK, PART_S, {0x1CAF}},
    {FAM_OSTREL, 0, {0x1CC6}},
    {FAM_DELMOR, PART_M, {0x1CBD}},
    {FAM_QUORIN, 0, {0x1CC5}},
    {FAM_MADREL, 0, {0x1CCA}},
    {FAM_YORVEL, PART_M, {0x1C48}},
    {FAM_SELWYN, PART_M, {0x1CC9}},
    {FAM_FARREN, PART_M, {0x1CBC}},
    {FAM_CORDANE, PART_M, {0x1CBF}},
    {FAM_CORDANE_2, PART_M, {0x1B52}},
    {FAM_GALWYN, 0, {0x1B34}},
    {FAM_HARREL, 0, {0x1B3B, 0x1B4D}},
    {FAM_HARREL, PART_M, {0x1B33}},
    {FAM_HARREL, PART_F, {0x1B32}},
    {FAM_ISVEL, 0, {0x1C47}},
    {FAM_JASKEL, 0, {0x1C42}},
    {FAM_VELDRA, 0, {0x1B53}},
    {FAM_NORREL, 0, {0x1D14}},
    {FAM_TORVEL, PART_M, {0x1D12}},
    {FAM_ARVANE, PART_M | PART_F, {0x1D16}},
    {FAM_WELKARX, 0, {0x1CC7}},
    {FAM_PAVLEN, 0, {0x1D13}},
    {FAM_VARROW, PART_M, {0x1D11}},
    {FAM_BRANNOC, PART_M | PART_F, {0x1D15}},
    {FAM_ULDREN, 0, {0x1CC8}},
    {FAM_KERVIN, PART_M, {0x1C45}},
    {FAM_KERVIN, PART_F, {0x1C44}},
    {FAM_LOMAR, 0, {0x1B3D}},
    {FAM_LOMAR, PART_M, {0x1B3F}},
    {FAM_OWN_CODE, 0, {0x1CB3, 0x1CB4, 0x1D01, 0x1D02, 0x1D03, 0x1D04, 0x1D05, 0x1D06, 0x1D07}},
};

#endif /* CHIP_IDENTITY_H */
