/*
 * FilterDevicesShared.h - the bounded big-endian readers the file checks share with the
 * identity of an image: false when the field is outside the image.
 */
#ifndef QZ7_FILTER_DEVICES_SHARED_H
#define QZ7_FILTER_DEVICES_SHARED_H

#include <stdint.h>

bool Be16(const uint8_t* p, uint32_t size, uint64_t at, uint32_t* v);
bool Be32(const uint8_t* p, uint32_t size, uint64_t at, uint32_t* v);

#endif
