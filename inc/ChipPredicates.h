/*
 * ChipPredicates.h - chip identity and capability predicates of the current
 * controller. They read the identity fresh on every call.
 */
#ifndef QZ7_CHIP_PREDICATES_H
#define QZ7_CHIP_PREDICATES_H

#include <stdint.h>

#include "tlvn_kvapi.h"

uint32_t GetCurrentAsicVersion(const _KV_ADAPTER_INFO_EX* adapter);
uint32_t GetCurrentDeviceId(const _KV_ADAPTER_INFO_EX* adapter);

int util_isC0();
int util_isIvrelC0();
int util_isWendrel();
int util_isDrevan();
int util_isOmbr();
int util_isMarrin();
int util_isTessan();
int util_hasAPE();
int util_isB0();

#endif /* QZ7_CHIP_PREDICATES_H */
