/*
 * FilterDevices.cpp - firmware file validation against the controllers.
 */
#include "FilterDevices.h"

#include "ChipIdentity.h"

bool FilterDevices::isDeviceSupported(const _KV_ADAPTER_INFO_EX& adapter) {
    uint32_t code = adapter.chipRevision >> 12;
    /* the older generations form one range of codes */
    if (code <= ASIC_KIRROW)
        return true;
    switch (code) {
    case ASIC_IVREL:
    case ASIC_DREVAN:
    case ASIC_OMBRIX:
    case ASIC_MARRIN:
    case ASIC_TESSAN:
    case ASIC_DELMOR:
    case ASIC_FARREN:
    case ASIC_QUENBY:
    case ASIC_QUORIN:
    case ASIC_SELWYN:
    case ASIC_HALVANE:
        return true;
    default:
        return false;
    }
}
