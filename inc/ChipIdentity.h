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
};

/* Models by name. A bench's "model" key names one of these rows. */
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
    /* Not served: the excluded older model and a chip of an unsupported code. */
    {"Orrin", ChipRevisionWord(ASIC_DUNMAR, 0, 0), ORRIN_DEVICE_ID_1, 0, 0, 0, 0, 0},
    {"Unsupported", ChipRevisionWord(ASIC_KIRROW + 1, 0, 0), 0x1B3E, 0, 0, 0, 0, 0},
};

inline const ChipModel* FindChipModel(const char* name) {
    if (name == nullptr)
        return nullptr;
    for (const ChipModel& m : kChipModels)
        if (strcasecmp(m.name, name) == 0)
            return &m;
    return nullptr;
}

#endif /* CHIP_IDENTITY_H */
