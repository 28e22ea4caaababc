/*
 * ChipPredicates.cpp - chip identity predicates over the identity table.
 */
#include "ChipPredicates.h"

#include "ChipIdentity.h"
#include "Qz7Module.h"

static const _KV_ADAPTER_INFO_EX* AdapterOrCurrent(const _KV_ADAPTER_INFO_EX* adapter) {
    if (adapter != nullptr)
        return adapter;
    _NIC_INFO* nic = util_curNic();
    return nic != nullptr ? &nic->adapter : nullptr;
}

static uint32_t CurRevision() {
    const _KV_ADAPTER_INFO_EX* a = AdapterOrCurrent(nullptr);
    return a != nullptr ? a->chipRevision : 0;
}

static uint32_t CurLibBondId() {
    _NIC_INFO* nic = util_curNic();
    return nic != nullptr ? nic->family.bondId : 0;
}

uint32_t GetCurrentAsicVersion(const _KV_ADAPTER_INFO_EX* adapter) {
    const _KV_ADAPTER_INFO_EX* a = AdapterOrCurrent(adapter);
    return a != nullptr ? a->chipRevision >> 12 : 0;
}

uint32_t GetCurrentDeviceId(const _KV_ADAPTER_INFO_EX* adapter) {
    const _KV_ADAPTER_INFO_EX* a = AdapterOrCurrent(adapter);
    return a != nullptr ? a->deviceId : 0;
}

static uint32_t Stepping() {
    return (CurRevision() >> 8) & 0xF;
}
static uint32_t Metal() {
    return CurRevision() & 0xFF;
}

int util_isB0() {
    return Stepping() == 1 && Metal() == 0;
}
int util_isC0() {
    return Stepping() == 2 && Metal() == 0;
}

int util_isIvrelC0() {
    uint32_t bond = CurLibBondId();
    return GetCurrentAsicVersion(nullptr) == ASIC_IVREL && util_isC0() && (bond & 0x8000) != 0 &&
           (bond & 0x4000) == 0;
}

int util_isWendrel() {
    return GetCurrentAsicVersion(nullptr) == ASIC_IVREL && !util_isIvrelC0();
}
int util_isDrevan() {
    return GetCurrentAsicVersion(nullptr) == ASIC_DREVAN;
}
int util_isOmbr() {
    return GetCurrentAsicVersion(nullptr) == ASIC_OMBRIX || util_isIvrelC0();
}
int util_isTessan() {
    return GetCurrentAsicVersion(nullptr) == ASIC_TESSAN;
}

int util_isMarrin() {
    uint32_t bond = 0;
    if (util_regRead(KV_SPACE_REGISTERS, 0x6804, &bond) != KV_OK)
        return 0;
    return GetCurrentAsicVersion(nullptr) == ASIC_MARRIN;
}

int util_hasAPE() {
    return util_isMarrin() || util_isWendrel() || util_isDrevan() || util_isOmbr() ||
           util_isTessan();
}
