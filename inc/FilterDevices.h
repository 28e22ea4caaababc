/*
 * FilterDevices.h - a firmware file loaded and classified for validation
 * against the controllers, and the gate of the controllers served at all.
 */
#ifndef QZ7_FILTER_DEVICES_H
#define QZ7_FILTER_DEVICES_H

#include <stdint.h>

#include <vector>

#include "tlvn_kvapi.h"

class FilterDevices {
  public:
    /* Whether nicflash serves the controller of this adapter record. */
    static bool isDeviceSupported(const _KV_ADAPTER_INFO_EX& adapter);
};

#endif /* QZ7_FILTER_DEVICES_H */
