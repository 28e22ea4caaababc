/*
 * Eeprom.cpp - NVRAM configuration areas.
 */

/* ===========================================================================
 * Management configuration record store
 *
 * The management processor's configuration lives as a stream of records in
 * the NVRAM entry of type 0x0C: 16-byte little-endian headers, each followed
 * by its allocated data, ended by a 0xFF byte with 0xFF up to the area's end.
 * This block holds the store engine over a caller's buffer, the record
 * cipher, the typed records with their defaults, and the services built on
 * them: the check of "crc", the save sequence and the dedicated MAC address.
 * ======================================================================== */

#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "CipherSettings.h"
#include "Clock.h"
#include "HostGlobals.h"
#include "Qz7Module.h"
#include "ResultCodes.h"
#include "Utility.h"
#include "kvcfg.h"
#include "md5.h"
#include "rc4.h"

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "the stored format is read in place as little-endian");

const char* status = "";

namespace {

const uint32_t kMaxAllocation = 0x7FFFFFF0u; /* bit 31 clear, multiple of 16 */

uint8_t* AreaEnd(const kvcfg_api_t* api) {
    return api->data + api->length;
}

uint64_t OffsetOf(const kvcfg_api_t* api, const uint8_t* position) {
    return static_cast<uint64_t>(position - api->data);
}

bool InArea(const kvcfg_api_t* api, const uint8_t* position) {
    return position >= api->data && position < AreaEnd(api);
}

enum SelectorKind { kSelFirst, kSelOrdinal, kSelNext, kSelIndex };

SelectorKind KindOf(int32_t instance) {
    if (instance == KVCFG_FIRST)
        return kSelFirst;
    if (instance >= 0x10000 && instance < 0x20000)
        return kSelOrdinal;
    if (instance >= 0x20000 && instance < 0x30000)
        return kSelNext;
    return kSelIndex;
}

/* Moves the n bytes behind off down over [off, off + n) and fills the freed
 * end of the area with 0xFF. The caller guarantees off + n <= length. */
void CutArea(kvcfg_api_t* api, uint64_t off, uint64_t n) {
    uint64_t end = api->length;
    memmove(api->data + off, api->data + off + n, end - off - n);
    memset(api->data + end - n, 0xFF, n);
}

/* Offset of property id inside a stream, -1 when absent. The scan stops at
 * a 0 id or where the length byte would lie outside the stream. */
int64_t FindProperty(const uint8_t* stream, uint32_t streamLength, uint8_t id) {
    uint64_t pos = 0;
    while (pos < streamLength) {
        uint8_t cur = stream[pos];
        if (cur == 0 || pos + 1 >= streamLength)
            break;
        if (cur == id)
            return static_cast<int64_t>(pos);
        pos += 2u + stream[pos + 1];
    }
    return -1;
}

} // namespace

/* ---- handle and whole area --------------------------------------------- */

int kvcfgInit(kvcfg_api_t* api, uint8_t* buffer, uint64_t size) {
    if (api == nullptr)
        return KVCFG_FAILURE;
    memset(api, 0, sizeof(*api));
    api->data = buffer;
    api->length = api->capacity = buffer != nullptr ? size : 0;
    return KVCFG_SUCCESS;
}

int kvcfgFormatBuf(kvcfg_api_t* api) {
    if (api->data != nullptr)
        memset(api->data, 0xFF, api->capacity);
    return KVCFG_SUCCESS;
}

int kvcfgSetCryptKeys(kvcfg_api_t* api, uint32_t key_a, uint32_t key_b) {
    if (api == nullptr)
        return KVCFG_FAILURE;
    api->key_a = key_a;
    api->key_b = key_b;
    return KVCFG_SUCCESS;
}

uint32_t kvcfgReadNVRAM(kvcfg_api_t* api, uint32_t handle) {
    api->read_length = 0;
    if (gpNvm == nullptr || gpNvm->kv_get_mgmt_config == nullptr)
        return KV_NO_SERVICES;
    uint32_t size = api->length > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(api->length);
    uint32_t rc = gpNvm->kv_get_mgmt_config(handle, api->data, size);
    if (rc == KV_OK)
        api->read_length = kvcfgGetLength(api);
    return rc;
}

uint32_t kvcfgWriteNVRAM(kvcfg_api_t* api, uint32_t handle, uint32_t* written) {
    if (written != nullptr)
        *written = 0;
    uint64_t count = kvcfgGetLength(api);
    if (api->read_length > count)
        count = api->read_length; /* overwrite what a longer old stream left */
    if (count < api->length)
        count += 4;
    if (count > api->capacity)
        count = api->capacity;
    uint32_t rc = KvapiSetMgmtConfig(handle, api->data, static_cast<uint32_t>(count));
    if (rc == KV_OK && written != nullptr)
        *written = static_cast<uint32_t>(count);
    return rc;
}

uint64_t kvcfgGetLength(const kvcfg_api_t* api) {
    return OffsetOf(api, kvcfgFindRecordStreamTerminator(api));
}

uint64_t kvcfgGetUnusedLength(const kvcfg_api_t* api) {
    uint64_t used = kvcfgGetLength(api);
    return api->capacity > used ? api->capacity - used : 0;
}

uint64_t kvcfgTruncateBuf(kvcfg_api_t* api) {
    uint64_t end = kvcfgGetLength(api);
    uint64_t cut = api->length - end;
    api->length = end;
    return cut;
}

uint32_t kvcfgEnumRecords(const kvcfg_api_t* api, uint8_t type, uint32_t* bytes) {
    uint32_t count = 0;
    uint64_t total = 0;
    uint8_t* cursor;
    kvcfg_rec_header_t h;
    for (uint8_t* p = kvcfgRewind(api, &cursor, &h); p != nullptr;
         p = kvcfgNextRecord(api, &cursor, &h)) {
        if (type != KVCFG_TYPE_ANY && h.type != type)
            continue;
        count++;
        total += KVCFG_HEADER_SIZE + h.allocated;
    }
    if (bytes != nullptr)
        *bytes = total > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(total);
    return count;
}

namespace {

int CheckWatermark(const kvcfg_api_t* api, const uint8_t* record, const kvcfg_rec_header_t& h) {
    if (h.length != 16)
        return KVCFG_INVALID_WATERMARK;
    uint8_t copy[16];
    memcpy(copy, record + KVCFG_HEADER_SIZE, sizeof(copy));
    if (h.flags & KVCFG_FLAG_ENCRYPTED)
        kvcfgCrypt(api, copy, sizeof(copy), h.type, KVCFG_FIRST, h.ordinal);
    bool same = memcmp(copy, KVCFG_WATERMARK_TEXT, sizeof(copy)) == 0;
    explicit_bzero(copy, sizeof(copy));
    return same ? KVCFG_SUCCESS : KVCFG_INVALID_WATERMARK;
}

/* Every property's data must end inside the record's length. */
int CheckPropertyStream(const uint8_t* stream, uint32_t length) {
    uint64_t pos = 0;
    while (pos < length && stream[pos] != 0) {
        if (pos + 1 >= length || pos + 2u + stream[pos + 1] > length)
            return KVCFG_INVALID_PROPERTY_LENGTH;
        pos += 2u + stream[pos + 1];
    }
    return KVCFG_SUCCESS;
}

int CheckRecord(const kvcfg_api_t* api, uint8_t* record, const kvcfg_rec_header_t& h) {
    const uint8_t* data = record + KVCFG_HEADER_SIZE;
    if (h.type != KVCFG_TYPE_FREE && !(h.flags & KVCFG_FLAG_NO_CHECKSUM) &&
        kvcfgCalcChksum(data, h.length) != h.checksum)
        return KVCFG_CHECKSUM_MISMATCH;
    if (h.ordinal != 0 && reinterpret_cast<uint8_t*>(kvcfgGetRecordHeader(
                              api, h.type, KVCFG_BY_ORDINAL(h.ordinal), nullptr)) != record)
        return KVCFG_DUPLICATE_ORDINAL;
    if (h.type == KVCFG_TYPE_WATERMARK) {
        int rc = CheckWatermark(api, record, h);
        if (rc != KVCFG_SUCCESS)
            return rc;
    }
    if ((h.flags & (KVCFG_FLAG_PROPERTIES | KVCFG_FLAG_ENCRYPTED)) == KVCFG_FLAG_PROPERTIES)
        return CheckPropertyStream(data, h.length);
    return KVCFG_SUCCESS;
}

} // namespace

int kvcfgVerifyBuf(kvcfg_api_t* api, uint8_t** cursor) {
    uint8_t* walk;
    kvcfg_rec_header_t h;
    for (uint8_t* p = kvcfgRewind(api, &walk, &h); p != nullptr;
         p = kvcfgNextRecord(api, &walk, &h)) {
        int rc = CheckRecord(api, p, h);
        if (rc != KVCFG_SUCCESS) {
            if (cursor != nullptr)
                *cursor = p;
            return rc;
        }
    }
    if (cursor != nullptr)
        *cursor = walk;
    if (!InArea(api, walk))
        return KVCFG_SUCCESS;
    kvcfg_rec_header_t stop = kvcfgParseRecordHeader(api, walk);
    if (stop.type != KVCFG_TYPE_TERMINATOR)
        return KVCFG_INVALID_HEADER;
    for (uint8_t* b = walk; b < AreaEnd(api); b++) {
        if (*b != 0xFF) {
            if (cursor != nullptr)
                *cursor = b;
            return KVCFG_MISSING_TERMINATOR;
        }
    }
    return KVCFG_SUCCESS;
}

const char* kvcfgResultDesc(int code) {
    static const char* const kText[] = {"Success",
                                        "Failure",
                                        "Not Found",
                                        "Insufficient Space",
                                        "Checksum Mismatch",
                                        "Invalid Length",
                                        "Encrypted Instance",
                                        "Insufficient Resources",
                                        "Invalid Offset",
                                        "Invalid Header",
                                        "Missing Terminator",
                                        "Invalid Account",
                                        "Invalid Instance",
                                        "Unsupported Record Type",
                                        "Invalid Ordinal",
                                        "Invalid Format",
                                        "Invalid Property Length",
                                        "Invalid Property Stream",
                                        "Invalid Watermark",
                                        "Duplicate Ordinal",
                                        "Invalid Padding",
                                        "Invalid SMBIOS Entry Point Structure"};
    if (code > 0 || code < -21)
        return "Unknown";
    return kText[-code];
}

/* ---- walking ------------------------------------------------------------- */

kvcfg_rec_header_t kvcfgParseRecordHeader(const kvcfg_api_t* api, const uint8_t* position) {
    kvcfg_rec_header_t h;
    memset(&h, 0, sizeof(h));
    if (!InArea(api, position))
        return h;
    if (*position == KVCFG_TYPE_TERMINATOR) {
        h.type = KVCFG_TYPE_TERMINATOR;
        return h;
    }
    /* A header cut by the area's end reads as zero too (and is not valid):
     * nothing is read past the area. */
    if (static_cast<uint64_t>(AreaEnd(api) - position) < KVCFG_HEADER_SIZE)
        return h;
    memcpy(&h, position, sizeof(h));
    return h;
}

bool kvcfgIsValidHeader(const kvcfg_api_t* api, const kvcfg_rec_header_t* header,
                        const uint8_t* position) {
    if (header->type == KVCFG_TYPE_TERMINATOR)
        return true;
    if (header->allocated & KVCFG_ALLOC_BAD_BITS)
        return false;
    if (header->allocated > api->length)
        return false;
    if (position < api->data || OffsetOf(api, position) > api->length)
        return false;
    /* header and data both inside the area */
    if (OffsetOf(api, position) + KVCFG_HEADER_SIZE + header->allocated > api->length)
        return false;
    return header->length <= header->allocated;
}

uint8_t* kvcfgRewind(const kvcfg_api_t* api, uint8_t** cursor, kvcfg_rec_header_t* header) {
    *cursor = api->data;
    kvcfg_rec_header_t h = kvcfgParseRecordHeader(api, api->data);
    if (header != nullptr)
        *header = h;
    if (h.type == KVCFG_TYPE_TERMINATOR || !kvcfgIsValidHeader(api, &h, api->data))
        return nullptr;
    return api->data;
}

uint8_t* kvcfgNextRecord(const kvcfg_api_t* api, uint8_t** cursor, kvcfg_rec_header_t* header) {
    uint8_t* pos = *cursor;
    if (!InArea(api, pos) || header->type == KVCFG_TYPE_TERMINATOR)
        return nullptr;
    uint64_t next =
        OffsetOf(api, pos) + KVCFG_HEADER_SIZE + (header->allocated & ~KVCFG_ALLOC_BAD_BITS);
    if (next >= api->length) {
        *cursor = AreaEnd(api);
        return nullptr;
    }
    *cursor = api->data + next;
    kvcfg_rec_header_t h = kvcfgParseRecordHeader(api, *cursor);
    if (h.type == KVCFG_TYPE_TERMINATOR) {
        *header = h;
        return nullptr;
    }
    if (!kvcfgIsValidHeader(api, &h, *cursor))
        return nullptr;
    *header = h;
    return *cursor;
}

uint8_t* kvcfgFindRecordStreamTerminator(const kvcfg_api_t* api) {
    uint8_t* cursor;
    kvcfg_rec_header_t h;
    for (uint8_t* p = kvcfgRewind(api, &cursor, &h); p != nullptr;
         p = kvcfgNextRecord(api, &cursor, &h)) {
    }
    return cursor;
}

kvcfg_rec_header_t* kvcfgGetRecordHeader(const kvcfg_api_t* api, uint8_t type, int32_t instance,
                                         kvcfg_rec_header_t* header) {
    SelectorKind kind = KindOf(instance);
    uint16_t n = static_cast<uint16_t>(instance & 0xFFFF);
    int64_t counter = 0;
    uint8_t* remembered = nullptr;
    kvcfg_rec_header_t rememberedHeader;
    uint32_t minimum = 65535;
    uint8_t* cursor;
    kvcfg_rec_header_t h;
    for (uint8_t* p = kvcfgRewind(api, &cursor, &h); p != nullptr;
         p = kvcfgNextRecord(api, &cursor, &h)) {
        if (type != KVCFG_TYPE_ANY && h.type != type)
            continue;
        bool take = false;
        switch (kind) {
        case kSelFirst:
            take = true;
            break;
        case kSelOrdinal:
            take = h.ordinal == n;
            break;
        case kSelIndex:
            take = counter++ == instance;
            break;
        case kSelNext:
            if (h.ordinal <= n)
                break;
            if (static_cast<uint32_t>(h.ordinal) == static_cast<uint32_t>(n) + 1) {
                take = true;
            } else if (h.ordinal < minimum) {
                minimum = h.ordinal;
                remembered = p;
                rememberedHeader = h;
            }
            break;
        }
        if (take) {
            if (header != nullptr)
                *header = h;
            return reinterpret_cast<kvcfg_rec_header_t*>(p);
        }
    }
    if (remembered != nullptr && header != nullptr)
        *header = rememberedHeader;
    return reinterpret_cast<kvcfg_rec_header_t*>(remembered);
}

uint32_t kvcfgGetRecordMaxLength(const kvcfg_api_t* api, const uint8_t* record,
                                 const kvcfg_rec_header_t* header) {
    uint64_t max = header->allocated;
    uint64_t next = OffsetOf(api, record) + KVCFG_HEADER_SIZE + header->allocated;
    if (next >= api->length || api->data[next] == KVCFG_TYPE_TERMINATOR) {
        if (api->capacity > next)
            max += api->capacity - next;
    } else {
        while (next < api->length) {
            kvcfg_rec_header_t h = kvcfgParseRecordHeader(api, api->data + next);
            if (h.type != KVCFG_TYPE_FREE || !kvcfgIsValidHeader(api, &h, api->data + next))
                break;
            max += KVCFG_HEADER_SIZE + h.allocated;
            next += KVCFG_HEADER_SIZE + h.allocated;
        }
    }
    return max > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(max);
}

uint32_t kvcfgGetNextAvailableOrdinal(const kvcfg_api_t* api, uint8_t type) {
    uint8_t used[65536 / 8];
    memset(used, 0, sizeof(used));
    uint8_t* cursor;
    kvcfg_rec_header_t h;
    for (uint8_t* p = kvcfgRewind(api, &cursor, &h); p != nullptr;
         p = kvcfgNextRecord(api, &cursor, &h)) {
        if (h.type == type)
            used[h.ordinal / 8] |= static_cast<uint8_t>(1u << (h.ordinal % 8));
    }
    for (uint32_t ordinal = 1; ordinal <= 65535; ordinal++) {
        if (!(used[ordinal / 8] & (1u << (ordinal % 8))))
            return ordinal;
    }
    return 65536;
}

uint8_t* kvcfgFindAvailableSpace(const kvcfg_api_t* api, uint32_t size) {
    uint8_t* cursor;
    kvcfg_rec_header_t h;
    for (uint8_t* p = kvcfgRewind(api, &cursor, &h); p != nullptr;
         p = kvcfgNextRecord(api, &cursor, &h)) {
        if (h.type == KVCFG_TYPE_FREE && kvcfgGetRecordMaxLength(api, p, &h) >= size)
            return p;
    }
    return nullptr;
}

uint32_t get_ordinal_from_instance(int32_t instance) {
    switch (KindOf(instance)) {
    case kSelFirst:
        return 1;
    case kSelOrdinal:
        return static_cast<uint32_t>(instance & 0xFFFF);
    case kSelNext:
        return static_cast<uint32_t>(instance & 0xFFFF) + 1;
    case kSelIndex:
        break;
    }
    return static_cast<uint32_t>(instance) + 1;
}

/* ---- reading ------------------------------------------------------------- */

int kvcfgGetRecord(kvcfg_api_t* api, uint8_t type, int32_t instance, kvcfg_rec_header_t* header,
                   kvcfg_rec_header_t** headerPtr, uint8_t** data) {
    kvcfg_rec_header_t h;
    kvcfg_rec_header_t* p = kvcfgGetRecordHeader(api, type, instance, &h);
    if (p == nullptr)
        return KVCFG_NOT_FOUND;
    uint8_t* d = reinterpret_cast<uint8_t*>(p) + KVCFG_HEADER_SIZE;
    if (!(h.flags & KVCFG_FLAG_NO_CHECKSUM) && kvcfgCalcChksum(d, h.length) != h.checksum)
        return KVCFG_CHECKSUM_MISMATCH;
    if (header != nullptr)
        *header = h;
    if (headerPtr != nullptr)
        *headerPtr = p;
    if (data != nullptr)
        *data = d;
    return static_cast<int>(h.length);
}

int kvcfgGetRecordData(kvcfg_api_t* api, uint8_t type, int32_t instance, uint8_t* buffer,
                       uint32_t bufferSize, uint8_t** data, kvcfg_rec_header_t* header) {
    kvcfg_rec_header_t h;
    uint8_t* stored;
    int rc = kvcfgGetRecord(api, type, instance, &h, nullptr, &stored);
    if (rc < 0)
        return rc;
    if (header != nullptr)
        *header = h;
    if (!(h.flags & KVCFG_FLAG_ENCRYPTED) && data != nullptr) {
        *data = stored;
        return rc;
    }
    uint32_t copied = copy_data(buffer, bufferSize, stored, h.length);
    if (h.flags & KVCFG_FLAG_ENCRYPTED)
        kvcfgCrypt(api, buffer, copied, h.type, instance, h.ordinal);
    if (data != nullptr)
        *data = buffer;
    return static_cast<int>(copied);
}

uint32_t copy_data(void* destination, uint32_t destinationSize, const void* source,
                   uint32_t sourceSize) {
    if (destination == nullptr || destinationSize == 0)
        return 0;
    memset(destination, 0, destinationSize);
    uint32_t n = sourceSize < destinationSize ? sourceSize : destinationSize;
    if (n > 0 && source != nullptr)
        memcpy(destination, source, n);
    return source != nullptr ? n : 0;
}

int kvcfgGetPropertyPtr(uint8_t* stream, uint32_t streamLength, uint8_t id, uint8_t** value) {
    int64_t pos = FindProperty(stream, streamLength, id);
    if (pos < 0)
        return KVCFG_NOT_FOUND;
    uint8_t len = stream[pos + 1];
    if (static_cast<uint64_t>(pos) + 2u + len > streamLength)
        return KVCFG_INVALID_PROPERTY_LENGTH;
    if (value != nullptr)
        *value = stream + pos + 2;
    return len;
}

int kvcfgGetProperty(const uint8_t* stream, uint32_t streamLength, uint8_t id, void* destination,
                     uint32_t destinationSize) {
    uint8_t* value;
    int len = kvcfgGetPropertyPtr(const_cast<uint8_t*>(stream), streamLength, id, &value);
    if (len < 0)
        return len;
    copy_data(destination, destinationSize, value, static_cast<uint32_t>(len));
    return len;
}

int kvcfgGetPropertyIDs(const uint8_t* stream, uint32_t streamLength, uint8_t* ids,
                        uint32_t maximum) {
    int count = 0;
    uint64_t pos = 0;
    while (pos < streamLength && stream[pos] != 0 && pos + 1 < streamLength) {
        if (ids != nullptr && static_cast<uint32_t>(count) < maximum)
            ids[count] = stream[pos];
        count++;
        pos += 2u + stream[pos + 1];
    }
    return count;
}

uint32_t kvcfgFindPropertyStreamTerminator(const uint8_t* stream, uint32_t streamLength) {
    uint64_t pos = 0;
    while (pos < streamLength && stream[pos] != 0) {
        if (pos + 1 >= streamLength)
            return streamLength + 1; /* a lone id with no length byte runs over */
        pos += 2u + stream[pos + 1];
    }
    return pos > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(pos);
}

int kvcfgCalcPropertyStreamLength(const uint8_t* stream, uint32_t streamLength) {
    uint32_t end = kvcfgFindPropertyStreamTerminator(stream, streamLength);
    if (end > streamLength)
        return KVCFG_INVALID_PROPERTY_STREAM;
    return static_cast<int>(end);
}

uint32_t kvcfgCalcChksum(const uint8_t* data, uint32_t length) {
    if (length == 0)
        return 0;
    return ~Q5ComputeCrc32(data, length, 0xFFFFFFFFu);
}

/* ---- writing ------------------------------------------------------------- */

int kvcfgGetRecordForUpdate(kvcfg_api_t* api, uint8_t type, int32_t instance, int32_t flags,
                            uint32_t length, uint32_t extra, kvcfg_rec_header_t** header,
                            uint8_t** data) {
    uint32_t size = (length + extra + 15u) & ~15u;
    if (size < length)
        return KVCFG_INVALID_PADDING;
    if (size > kMaxAllocation)
        return KVCFG_INSUFFICIENT_SPACE;

    kvcfg_rec_header_t h;
    kvcfg_rec_header_t* found = kvcfgGetRecordHeader(api, type, instance, &h);
    kvcfg_rec_header_t* old = nullptr;
    int32_t inForce = flags;
    uint16_t ordinal = 0;
    if (found != nullptr) {
        inForce = h.flags;
        ordinal = h.ordinal;
        if (kvcfgGetRecordMaxLength(api, reinterpret_cast<uint8_t*>(found), &h) < size) {
            old = found; /* moves; deleted once the new place is certain */
            found = nullptr;
        }
    }
    if (ordinal == 0) {
        ordinal = KindOf(instance) == kSelOrdinal
                      ? static_cast<uint16_t>(instance & 0xFFFF)
                      : static_cast<uint16_t>(kvcfgGetNextAvailableOrdinal(api, type));
    }

    uint8_t* place;
    if (found != nullptr) {
        place = reinterpret_cast<uint8_t*>(found);
        uint8_t* d = place + KVCFG_HEADER_SIZE;
        if (size > h.allocated) /* grown over free space: start it clean */
            memset(d + h.allocated, 0, size - h.allocated);
        else
            size = h.allocated;
        if (h.flags & KVCFG_FLAG_ENCRYPTED)
            kvcfgCrypt(api, d, h.length, type, instance, ordinal);
    } else {
        place = kvcfgFindAvailableSpace(api, size);
        if (place == nullptr) {
            place = kvcfgFindRecordStreamTerminator(api);
            if (OffsetOf(api, place) + size + KVCFG_HEADER_SIZE >= api->capacity)
                return KVCFG_INSUFFICIENT_SPACE;
        }
        if (old != nullptr)
            delete_record(old);
        memset(place, 0, KVCFG_HEADER_SIZE + size);
    }

    uint64_t end = OffsetOf(api, place) + KVCFG_HEADER_SIZE + size;
    if (end > api->length)
        api->length = end;

    kvcfg_rec_header_t* out = reinterpret_cast<kvcfg_rec_header_t*>(place);
    out->type = type;
    if (inForce != KVCFG_FLAGS_KEEP)
        out->flags = static_cast<uint8_t>(inForce);
    out->ordinal = ordinal;
    out->allocated = size;
    out->length = length;
    out->checksum = 0;
    if (header != nullptr)
        *header = out;
    if (data != nullptr)
        *data = place + KVCFG_HEADER_SIZE;
    return static_cast<int>(size);
}

int kvcfgUpdateRecord(kvcfg_api_t* api, kvcfg_rec_header_t* header, int32_t instance, int32_t flags,
                      uint8_t* data, uint32_t length) {
    int32_t inForce = flags == KVCFG_FLAGS_KEEP ? header->flags : flags;
    uint32_t allocated = header->allocated;
    if (length > allocated)
        return KVCFG_INVALID_LENGTH;
    if (inForce & KVCFG_FLAG_PROPERTIES) {
        int streamLength = kvcfgCalcPropertyStreamLength(data, length);
        if (streamLength < 0)
            return streamLength;
        length = static_cast<uint32_t>(streamLength);
    }
    if (inForce & KVCFG_FLAG_ENCRYPTED)
        kvcfgCrypt(api, data, length, header->type, instance, header->ordinal);
    memset(data + length, 0, allocated - length);
    return kvcfgUpdateRecordHeader(api, header, inForce, data, length);
}

int kvcfgUpdateRecordHeader(kvcfg_api_t*, kvcfg_rec_header_t* header, int32_t flags,
                            const uint8_t* data, uint32_t length) {
    if (flags != KVCFG_FLAGS_KEEP)
        header->flags = static_cast<uint8_t>(flags);
    if (data != nullptr && !(header->flags & KVCFG_FLAG_NO_CHECKSUM))
        header->checksum = kvcfgCalcChksum(data, length);
    header->length = length;
    return KVCFG_SUCCESS;
}

int kvcfgPutProperty(uint8_t* stream, uint32_t streamLength, uint8_t id, const void* value,
                     uint32_t valueLength) {
    if (valueLength > 255)
        return KVCFG_INVALID_PROPERTY_LENGTH;
    int64_t pos = FindProperty(stream, streamLength, id);
    if (pos >= 0) {
        uint32_t stored = stream[pos + 1];
        uint64_t end = static_cast<uint64_t>(pos) + 2u + stored;
        if (end > streamLength)
            return KVCFG_INVALID_PROPERTY_STREAM;
        if (stored < valueLength) {
            /* too short to take the value: cut it out, append anew */
            memmove(stream + pos, stream + end, streamLength - end);
            memset(stream + streamLength - (2u + stored), 0, 2u + stored);
            pos = -1;
        } else {
            memset(stream + pos + 2, 0, stored);
            if (value != nullptr && valueLength > 0)
                memcpy(stream + pos + 2, value, valueLength);
            return static_cast<int>(stored);
        }
    }
    uint64_t at = kvcfgFindPropertyStreamTerminator(stream, streamLength);
    if (at + 2u + valueLength > streamLength)
        return KVCFG_INSUFFICIENT_SPACE;
    stream[at] = id;
    stream[at + 1] = static_cast<uint8_t>(valueLength);
    memset(stream + at + 2, 0, valueLength);
    if (value != nullptr && valueLength > 0)
        memcpy(stream + at + 2, value, valueLength);
    return static_cast<int>(valueLength);
}

int kvcfgPutPropertyString(uint8_t* stream, uint32_t streamLength, uint8_t id, const char* text,
                           uint32_t width) {
    if (width > 255)
        return KVCFG_INVALID_PROPERTY_LENGTH;
    uint8_t padded[255];
    memset(padded, 0, sizeof(padded));
    if (text != nullptr)
        memcpy(padded, text, strnlen(text, width));
    return kvcfgPutProperty(stream, streamLength, id, padded, width);
}

int kvcfgPutRawRecord(kvcfg_api_t* api, uint8_t type, int32_t instance, int32_t flags,
                      const void* source, uint32_t length, uint32_t extra) {
    kvcfg_rec_header_t* header;
    uint8_t* data;
    int rc = kvcfgGetRecordForUpdate(api, type, instance, flags, length, extra, &header, &data);
    if (rc < 0)
        return rc;
    if (source != nullptr && length > 0)
        memcpy(data, source, length);
    return kvcfgUpdateRecord(api, header, instance, flags, data, length);
}

void clear_record(kvcfg_rec_header_t* record) {
    record->checksum = 0;
    record->length = 0;
    memset(reinterpret_cast<uint8_t*>(record) + KVCFG_HEADER_SIZE, 0, record->allocated);
}

void delete_record(kvcfg_rec_header_t* record) {
    clear_record(record);
    record->type = KVCFG_TYPE_FREE;
    record->flags = 0;
    record->ordinal = 0;
}

int kvcfgRemoveRecord(kvcfg_api_t* api, uint8_t type, int32_t instance) {
    kvcfg_rec_header_t h;
    kvcfg_rec_header_t* p = kvcfgGetRecordHeader(api, type, instance, &h);
    if (p == nullptr)
        return KVCFG_NOT_FOUND;
    CutArea(api, OffsetOf(api, reinterpret_cast<uint8_t*>(p)), KVCFG_HEADER_SIZE + h.allocated);
    return KVCFG_SUCCESS;
}

uint32_t kvcfgRemoveEmptyRecords(kvcfg_api_t* api) {
    uint64_t total = 0;
    uint64_t pos = 0;
    while (pos < api->length) {
        uint8_t* at = api->data + pos;
        kvcfg_rec_header_t h = kvcfgParseRecordHeader(api, at);
        if (h.type == KVCFG_TYPE_TERMINATOR || !kvcfgIsValidHeader(api, &h, at))
            break;
        uint64_t size = KVCFG_HEADER_SIZE + h.allocated;
        if (h.type == KVCFG_TYPE_FREE || h.allocated == 0) {
            CutArea(api, pos, size);
            total += size;
        } else {
            pos += size;
        }
    }
    return total > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(total);
}

/* ---- record cipher and watermark ----------------------------------------- */

void kvcfgCrypt(const kvcfg_api_t* api, uint8_t* data, uint32_t length, uint8_t type,
                int32_t instance, uint16_t ordinal) {
    static const unsigned char kText[] = KVCFG_CIPHER_TEXT;
    const unsigned textLength = sizeof(kText) - 1;
    uint8_t instanceByte;
    if (ordinal != 0)
        instanceByte = static_cast<uint8_t>(ordinal - 1);
    else if (instance == KVCFG_FIRST)
        instanceByte = 0;
    else
        instanceByte = static_cast<uint8_t>(instance & 0xFF);

    unsigned char keyA[4], keyB[4];
    for (unsigned i = 0; i < 4; i++) {
        keyA[i] = static_cast<unsigned char>(api->key_a >> (8 * i));
        keyB[i] = static_cast<unsigned char>(api->key_b >> (8 * i));
    }
    unsigned tail1 = api->key_a % 8;
    unsigned tail2 = tail1 + api->key_b % 8;

    MD5_CTX context;
    unsigned char key[16];
    MD5Init(&context);
    MD5Update(&context, &type, 1);
    MD5Update(&context, &instanceByte, 1);
    MD5Update(&context, kText, textLength);
    MD5Update(&context, keyB, 4);
    MD5Update(&context, kText + tail1, textLength - tail1);
    MD5Update(&context, keyA, 4);
    MD5Update(&context, kText + tail2, textLength - tail2);
    MD5Final(&context, key);

    uint8_t state[256];
    rc4_prepare_stream(state, key, sizeof(key), KVCFG_CIPHER_EXTRA_ROUNDS, 1);
    rc4_crypt(state, data, length, 1);

    /* the derived key and its stream are secrets of this controller */
    explicit_bzero(state, sizeof(state));
    explicit_bzero(key, sizeof(key));
    explicit_bzero(keyA, sizeof(keyA));
    explicit_bzero(keyB, sizeof(keyB));
}

int kvcfgEncryptRecord(kvcfg_api_t* api, uint8_t type, int32_t instance) {
    kvcfg_rec_header_t h;
    kvcfg_rec_header_t* p;
    uint8_t* data;
    int rc = kvcfgGetRecord(api, type, instance, &h, &p, &data);
    if (rc < 0)
        return rc;
    if (h.flags & KVCFG_FLAG_ENCRYPTED)
        return KVCFG_SUCCESS;
    int32_t flags = (h.flags | KVCFG_FLAG_ENCRYPTED) & ~KVCFG_FLAG_PLAIN_MARK;
    return kvcfgUpdateRecord(api, p, instance, flags, data, h.length);
}

int kvcfgCreateWatermarkRecord(kvcfg_api_t* api, int32_t flags) {
    return kvcfgPutRecord(api, KVCFG_TYPE_WATERMARK, KVCFG_FIRST, flags, KVCFG_WATERMARK_TEXT, 16,
                          0);
}

/* ---- typed records ------------------------------------------------------- */

namespace {

enum PropKind : uint8_t { kNumber, kBytes, kText };

struct PropDesc {
    uint8_t id;
    PropKind kind;
    uint16_t width; /* stored bytes; a text's declared width */
    uint16_t offset;
};

#define KV_NUM(rec, id, field)                                                                     \
    { id, kNumber, sizeof(rec::field), offsetof(rec, field) }
#define KV_BYTES(rec, id, field)                                                                   \
    { id, kBytes, sizeof(rec::field), offsetof(rec, field) }
#define KV_TEXT(rec, id, field)                                                                    \
    { id, kText, sizeof(rec::field) - 1, offsetof(rec, field) }

/* Which instance selectors a writer accepts. */
enum InstancePolicy { kSingle, kPerInstance, kUpTo32, kIpmiUsers };

struct TypeDesc {
    uint8_t type;
    uint32_t reserved; /* stream bytes asked for when placing the record */
    uint32_t structSize;
    const PropDesc* props;
    size_t propCount;
    void (*fill)(void* full, int32_t instance); /* defaults; null = all zero */
    InstancePolicy policy;
};

template <typename T> T* As(void* p) {
    return static_cast<T*>(p);
}

void SetText(char* field, size_t size, const char* text) {
    snprintf(field, size, "%s", text);
}

/* Management record, in the writer's emission order. */
const PropDesc kMgmtProps[] = {
    KV_NUM(kvcfg_mgmt_rec_t, 1, p1),
    KV_NUM(kvcfg_mgmt_rec_t, 2, p2),
    KV_NUM(kvcfg_mgmt_rec_t, 3, p3),
    KV_NUM(kvcfg_mgmt_rec_t, 11, p11),
    KV_NUM(kvcfg_mgmt_rec_t, 4, p4),
    KV_NUM(kvcfg_mgmt_rec_t, 5, p5),
    KV_NUM(kvcfg_mgmt_rec_t, 10, p10),
    KV_TEXT(kvcfg_mgmt_rec_t, 6, p6),
    KV_TEXT(kvcfg_mgmt_rec_t, 7, p7),
    KV_TEXT(kvcfg_mgmt_rec_t, 8, p8),
    KV_NUM(kvcfg_mgmt_rec_t, 9, p9),
    KV_NUM(kvcfg_mgmt_rec_t, 32, p32),
    KV_NUM(kvcfg_mgmt_rec_t, 48, p48),
    KV_NUM(kvcfg_mgmt_rec_t, 64, p64),
    KV_BYTES(kvcfg_mgmt_rec_t, 65, dedicatedMac),
    KV_NUM(kvcfg_mgmt_rec_t, 66, p66),
    KV_TEXT(kvcfg_mgmt_rec_t, 12, p12),
    KV_TEXT(kvcfg_mgmt_rec_t, 13, p13),
    KV_TEXT(kvcfg_mgmt_rec_t, 14, p14),
    KV_TEXT(kvcfg_mgmt_rec_t, 15, p15),
    KV_TEXT(kvcfg_mgmt_rec_t, 16, p16),
    KV_NUM(kvcfg_mgmt_rec_t, 84, p84),
    KV_NUM(kvcfg_mgmt_rec_t, 80, p80),
    KV_BYTES(kvcfg_mgmt_rec_t, 81, p81),
    KV_NUM(kvcfg_mgmt_rec_t, 83, p83),
    KV_NUM(kvcfg_mgmt_rec_t, 82, p82),
    KV_TEXT(kvcfg_mgmt_rec_t, 88, p88),
    KV_TEXT(kvcfg_mgmt_rec_t, 89, p89),
    KV_NUM(kvcfg_mgmt_rec_t, 90, p90),
    KV_NUM(kvcfg_mgmt_rec_t, 91, p91),
    KV_NUM(kvcfg_mgmt_rec_t, 92, p92),
    KV_NUM(kvcfg_mgmt_rec_t, 93, p93),
    KV_NUM(kvcfg_mgmt_rec_t, 96, p96),
    KV_BYTES(kvcfg_mgmt_rec_t, 97, p97),
};

void FillMgmt(void* full, int32_t) {
    kvcfg_mgmt_rec_t* r = As<kvcfg_mgmt_rec_t>(full);
    r->p1 = 0xFF0200A3u;
    r->p2 = 623;
    r->p3 = 664;
    r->p4 = 623;
    r->p5 = 664;
    r->p10 = 30;
    SetText(r->p6, sizeof(r->p6), "Talvern Management Service");
    SetText(r->p7, sizeof(r->p7), "Talvern Management Service");
    SetText(r->p8, sizeof(r->p8), "Talvern Corporation");
    r->p32 = 5;
    SetText(r->p12, sizeof(r->p12), "Computer System");
    SetText(r->p15, sizeof(r->p15), "Managed System");
    SetText(r->p16, sizeof(r->p16), "TLVN");
    r->p64 = 1500;
    r->p84 = 0xFF001100u;
    r->p82 = 60;
    r->p83 = 4;
    r->p96 = 0xFF000000u;
}

const PropDesc kIPv4Props[] = {
    KV_NUM(kvcfg_ipv4_rec_t, 1, p1),   KV_NUM(kvcfg_ipv4_rec_t, 2, p2),
    KV_NUM(kvcfg_ipv4_rec_t, 3, p3),   KV_NUM(kvcfg_ipv4_rec_t, 4, p4),
    KV_NUM(kvcfg_ipv4_rec_t, 5, p5),   KV_NUM(kvcfg_ipv4_rec_t, 6, p6),
    KV_NUM(kvcfg_ipv4_rec_t, 80, p80), KV_NUM(kvcfg_ipv4_rec_t, 81, p81),
    KV_NUM(kvcfg_ipv4_rec_t, 82, p82), KV_NUM(kvcfg_ipv4_rec_t, 83, p83),
};

void FillIPv4(void* full, int32_t) {
    kvcfg_ipv4_rec_t* r = As<kvcfg_ipv4_rec_t>(full);
    r->p1 = 0xFF000004u;
    r->p80 = 60;
    r->p81 = 64;
    r->p82 = 4;
}

const PropDesc kIPv6Props[] = {
    KV_NUM(kvcfg_ipv6_rec_t, 1, p1),   KV_BYTES(kvcfg_ipv6_rec_t, 2, p2),
    KV_NUM(kvcfg_ipv6_rec_t, 3, p3),   KV_BYTES(kvcfg_ipv6_rec_t, 4, p4),
    KV_BYTES(kvcfg_ipv6_rec_t, 5, p5), KV_BYTES(kvcfg_ipv6_rec_t, 6, p6),
    KV_BYTES(kvcfg_ipv6_rec_t, 7, p7), KV_NUM(kvcfg_ipv6_rec_t, 8, p8),
    KV_NUM(kvcfg_ipv6_rec_t, 9, p9),   KV_TEXT(kvcfg_ipv6_rec_t, 10, p10),
};

void FillIPv6(void* full, int32_t) {
    kvcfg_ipv6_rec_t* r = As<kvcfg_ipv6_rec_t>(full);
    r->p1 = 0xFF000004u;
    r->p9 = 311;
    SetText(r->p10, sizeof(r->p10), "MSFT 5.0");
}

const PropDesc kPETProps[] = {
    KV_NUM(kvcfg_pet_rec_t, 1, p1),         KV_TEXT(kvcfg_pet_rec_t, 6, p6),
    KV_NUM(kvcfg_pet_rec_t, 3, p3),         KV_NUM(kvcfg_pet_rec_t, 4, p4),
    KV_TEXT(kvcfg_pet_rec_t, 5, community),
};

void FillPET(void* full, int32_t) {
    kvcfg_pet_rec_t* r = As<kvcfg_pet_rec_t>(full);
    r->p1 = 0xFF000003u;
    r->p3 = 10;
    r->p4 = 60;
    SetText(r->community, sizeof(r->community), KVCFG_PET_DEFAULT_COMMUNITY);
}

/* emitted in id order, unlike the structure */
const PropDesc kRSPProps[] = {
    KV_NUM(kvcfg_rsp_rec_t, 1, p1),   KV_NUM(kvcfg_rsp_rec_t, 2, p2),
    KV_BYTES(kvcfg_rsp_rec_t, 3, p3), KV_NUM(kvcfg_rsp_rec_t, 4, p4),
    KV_BYTES(kvcfg_rsp_rec_t, 5, p5), KV_NUM(kvcfg_rsp_rec_t, 6, p6),
    KV_NUM(kvcfg_rsp_rec_t, 7, p7),   KV_BYTES(kvcfg_rsp_rec_t, 8, p8),
    KV_NUM(kvcfg_rsp_rec_t, 9, p9),   KV_NUM(kvcfg_rsp_rec_t, 10, p10),
};

void FillRSP(void* full, int32_t) {
    kvcfg_rsp_rec_t* r = As<kvcfg_rsp_rec_t>(full);
    r->p9 = 15;
    r->p10 = 300;
}

const PropDesc kConRedirProps[] = {
    KV_NUM(kvcfg_conredir_rec_t, 1, p1),  KV_NUM(kvcfg_conredir_rec_t, 2, p2),
    KV_NUM(kvcfg_conredir_rec_t, 3, p3),  KV_NUM(kvcfg_conredir_rec_t, 4, p4),
    KV_NUM(kvcfg_conredir_rec_t, 5, p5),  KV_TEXT(kvcfg_conredir_rec_t, 6, p6),
    KV_TEXT(kvcfg_conredir_rec_t, 7, p7), KV_NUM(kvcfg_conredir_rec_t, 8, p8),
};

void FillConRedir(void* full, int32_t) {
    kvcfg_conredir_rec_t* r = As<kvcfg_conredir_rec_t>(full);
    r->p1 = 0xFF000001u;
    r->p2 = 1;
    r->p3 = 87;
    r->p4 = 1;
    r->p5 = 57;
    SetText(r->p6, sizeof(r->p6), "login: ");
    SetText(r->p7, sizeof(r->p7), "password: ");
    r->p8 = 5000;
}

const PropDesc kUSBRedirProps[] = {
    KV_NUM(kvcfg_usbredir_rec_t, 1, p1),
    KV_TEXT(kvcfg_usbredir_rec_t, 2, p2),
};

void FillUSBRedir(void* full, int32_t) {
    As<kvcfg_usbredir_rec_t>(full)->p1 = 2;
}

const PropDesc kSMBusProps[] = {
    KV_NUM(kvcfg_smbus_rec_t, 1, p1),   KV_NUM(kvcfg_smbus_rec_t, 2, p2),
    KV_NUM(kvcfg_smbus_rec_t, 3, p3),   KV_NUM(kvcfg_smbus_rec_t, 4, p4),
    KV_NUM(kvcfg_smbus_rec_t, 5, p5),   KV_NUM(kvcfg_smbus_rec_t, 6, p6),
    KV_NUM(kvcfg_smbus_rec_t, 7, p7),   KV_NUM(kvcfg_smbus_rec_t, 8, p8),
    KV_NUM(kvcfg_smbus_rec_t, 9, p9),   KV_NUM(kvcfg_smbus_rec_t, 16, p16),
    KV_NUM(kvcfg_smbus_rec_t, 17, p17),
};

void FillSMBus(void* full, int32_t instance) {
    kvcfg_smbus_rec_t* r = As<kvcfg_smbus_rec_t>(full);
    uint32_t ordinal = get_ordinal_from_instance(instance);
    r->p1 = ordinal == 1 ? 0xFF000183u : ordinal == 2 ? 0xFF000004u : 0;
    r->p2 = static_cast<uint8_t>(instance & 0xFF);
    r->p4 = 15;
    r->p5 = 50;
    r->p6 = 25;
    r->p8 = 4;
}

const PropDesc kAccountProps[] = {
    KV_NUM(kvcfg_account_rec_t, 1, p1),  KV_TEXT(kvcfg_account_rec_t, 2, name),
    KV_TEXT(kvcfg_account_rec_t, 3, p3), KV_TEXT(kvcfg_account_rec_t, 4, p4),
    KV_NUM(kvcfg_account_rec_t, 5, p5),  KV_NUM(kvcfg_account_rec_t, 7, p7),
};

void FillAccount(void* full, int32_t instance) {
    struct Row {
        const char* name;
        uint32_t p1, p5;
        uint8_t p7;
    };
    static const Row kRows[] = {{"", 0x13, 4, 2},
                                {"Administrator", 0x1B, 1, 4},
                                {"Operator", 0x13, 2, 3},
                                {"Auditor", 3, 12, 15}};
    kvcfg_account_rec_t* r = As<kvcfg_account_rec_t>(full);
    uint32_t ordinal = get_ordinal_from_instance(instance);
    if (ordinal < 1 || ordinal > 4) {
        r->p7 = 15;
        return;
    }
    const Row& row = kRows[ordinal - 1];
    SetText(r->name, sizeof(r->name), row.name);
    r->p1 = row.p1;
    r->p5 = row.p5;
    r->p7 = row.p7;
}

const PropDesc kRoleProps[] = {
    KV_NUM(kvcfg_role_rec_t, 1, p1),          KV_TEXT(kvcfg_role_rec_t, 2, name),
    KV_TEXT(kvcfg_role_rec_t, 3, identifier), KV_BYTES(kvcfg_role_rec_t, 4, p4),
    KV_NUM(kvcfg_role_rec_t, 16, p16),        KV_NUM(kvcfg_role_rec_t, 6, p6),
    KV_BYTES(kvcfg_role_rec_t, 7, p7),        KV_NUM(kvcfg_role_rec_t, 8, p8),
    KV_BYTES(kvcfg_role_rec_t, 9, p9),
};

void FillRole(void* full, int32_t instance) {
    kvcfg_role_rec_t* r = As<kvcfg_role_rec_t>(full);
    uint32_t ordinal = get_ordinal_from_instance(instance);
    switch (ordinal) {
    case 1:
        SetText(r->identifier, sizeof(r->identifier), "TLVN:Administrator");
        SetText(r->name, sizeof(r->name), "Administrator Role");
        r->p1 = 1;
        r->p16 = 8;
        break;
    case 2:
        SetText(r->identifier, sizeof(r->identifier), "TLVN:Operator");
        SetText(r->name, sizeof(r->name), "Operator Role");
        memset(r->p4, 5, sizeof(r->p4));
        r->p16 = 4;
        break;
    case 3:
        SetText(r->identifier, sizeof(r->identifier), "TLVN:ReadOnly");
        SetText(r->name, sizeof(r->name), "Read Only Role");
        memset(r->p4, 1, sizeof(r->p4));
        r->p16 = 2;
        break;
    case 4:
        SetText(r->identifier, sizeof(r->identifier), "TLVN:Auditor");
        SetText(r->name, sizeof(r->name), "Auditor Role");
        r->p4[21] = 17;
        break;
    default:
        snprintf(r->identifier, sizeof(r->identifier), "TLVN:Role%u", ordinal);
        snprintf(r->name, sizeof(r->name), "Role %u", ordinal);
        break;
    }
}

const PropDesc kIpmiUserProps[] = {
    KV_NUM(kvcfg_ipmi_user_rec_t, 1, p1),        KV_TEXT(kvcfg_ipmi_user_rec_t, 2, name),
    KV_NUM(kvcfg_ipmi_user_rec_t, 3, p3),        KV_BYTES(kvcfg_ipmi_user_rec_t, 4, p4),
    KV_NUM(kvcfg_ipmi_user_rec_t, 5, privilege),
};

void FillIpmiUser(void* full, int32_t instance) {
    kvcfg_ipmi_user_rec_t* r = As<kvcfg_ipmi_user_rec_t>(full);
    r->p1 = 0xFF000010u;
    switch (get_ordinal_from_instance(instance)) {
    case 1:
        r->privilege = 2;
        break;
    case 2:
        SetText(r->name, sizeof(r->name), "User");
        r->privilege = 2;
        break;
    case 3:
        SetText(r->name, sizeof(r->name), "Operator");
        r->privilege = 3;
        break;
    case 4:
        SetText(r->name, sizeof(r->name), "Administrator");
        r->privilege = 4;
        r->p1 |= 0x02u;
        break;
    default:
        break;
    }
}

const PropDesc kBIOSMetaProps[] = {
    KV_NUM(kvcfg_bios_meta_rec_t, 1, p1), KV_NUM(kvcfg_bios_meta_rec_t, 2, p2),
    KV_NUM(kvcfg_bios_meta_rec_t, 3, p3), KV_NUM(kvcfg_bios_meta_rec_t, 4, p4),
    KV_NUM(kvcfg_bios_meta_rec_t, 5, p5), KV_BYTES(kvcfg_bios_meta_rec_t, 6, p6),
};

const PropDesc kSMBIOSMetaProps[] = {
    KV_NUM(kvcfg_smbios_meta_rec_t, 1, p1), KV_NUM(kvcfg_smbios_meta_rec_t, 2, p2),
    KV_NUM(kvcfg_smbios_meta_rec_t, 3, p3), KV_NUM(kvcfg_smbios_meta_rec_t, 4, p4),
    KV_NUM(kvcfg_smbios_meta_rec_t, 5, p5), KV_NUM(kvcfg_smbios_meta_rec_t, 6, p6),
};

const PropDesc kWSEventProps[] = {
    KV_NUM(kvcfg_wsevent_subscription_rec_t, 1, p1),
    KV_TEXT(kvcfg_wsevent_subscription_rec_t, 2, p2),
    KV_NUM(kvcfg_wsevent_subscription_rec_t, 5, p5),
    KV_NUM(kvcfg_wsevent_subscription_rec_t, 6, p6),
    KV_NUM(kvcfg_wsevent_subscription_rec_t, 7, p7),
    KV_NUM(kvcfg_wsevent_subscription_rec_t, 8, p8),
};

const PropDesc kOsInfoProps[] = {
    KV_NUM(kvcfg_os_info_rec_t, 1, p1),   KV_NUM(kvcfg_os_info_rec_t, 2, p2),
    KV_TEXT(kvcfg_os_info_rec_t, 3, p3),  KV_NUM(kvcfg_os_info_rec_t, 4, p4),
    KV_BYTES(kvcfg_os_info_rec_t, 6, p6),
};

const PropDesc kSoftwareInfoProps[] = {
    KV_NUM(kvcfg_software_info_rec_t, 1, p1),   KV_NUM(kvcfg_software_info_rec_t, 16, p16),
    KV_NUM(kvcfg_software_info_rec_t, 17, p17), KV_NUM(kvcfg_software_info_rec_t, 18, p18),
    KV_TEXT(kvcfg_software_info_rec_t, 4, p4),  KV_TEXT(kvcfg_software_info_rec_t, 6, p6),
};

const PropDesc kADProps[] = {
    KV_NUM(kvcfg_ad_rec_t, 1, p1),
    KV_BYTES(kvcfg_ad_rec_t, 2, p2),
};

const PropDesc kOMDataProps[] = {
    KV_NUM(kvcfg_omdata_rec_t, 1, p1),    KV_NUM(kvcfg_omdata_rec_t, 2, p2),
    KV_NUM(kvcfg_omdata_rec_t, 4, p4),    KV_NUM(kvcfg_omdata_rec_t, 5, p5),
    KV_NUM(kvcfg_omdata_rec_t, 6, p6),    KV_TEXT(kvcfg_omdata_rec_t, 7, p7),
    KV_NUM(kvcfg_omdata_rec_t, 8, p8),    KV_NUM(kvcfg_omdata_rec_t, 9, p9),
    KV_TEXT(kvcfg_omdata_rec_t, 10, p10), KV_NUM(kvcfg_omdata_rec_t, 11, p11),
    KV_NUM(kvcfg_omdata_rec_t, 12, p12),
};

const PropDesc k8021xProps[] = {
    KV_NUM(kvcfg_8021x_rec_t, 1, p1),
    KV_TEXT(kvcfg_8021x_rec_t, 2, p2),
    KV_TEXT(kvcfg_8021x_rec_t, 3, p3),
    KV_TEXT(kvcfg_8021x_rec_t, 4, p4),
};

void Fill8021x(void* full, int32_t) {
    As<kvcfg_8021x_rec_t>(full)->p1 = 0xFFFE;
}

#define KV_TYPE(type, reserved, rec, props, fill, policy)                                          \
    { type, reserved, sizeof(rec), props, sizeof(props) / sizeof(props[0]), fill, policy }

const TypeDesc kTypes[] = {
    KV_TYPE(KVCFG_TYPE_SMBIOS_META, 28, kvcfg_smbios_meta_rec_t, kSMBIOSMetaProps, nullptr,
            kSingle),
    KV_TYPE(KVCFG_TYPE_BIOS_META, 284, kvcfg_bios_meta_rec_t, kBIOSMetaProps, nullptr, kSingle),
    KV_TYPE(KVCFG_TYPE_MGMT, 1016, kvcfg_mgmt_rec_t, kMgmtProps, FillMgmt, kSingle),
    KV_TYPE(KVCFG_TYPE_IPV4, 52, kvcfg_ipv4_rec_t, kIPv4Props, FillIPv4, kSingle),
    KV_TYPE(KVCFG_TYPE_IPV6, 292, kvcfg_ipv6_rec_t, kIPv6Props, FillIPv6, kSingle),
    KV_TYPE(KVCFG_TYPE_PET, 104, kvcfg_pet_rec_t, kPETProps, FillPET, kSingle),
    KV_TYPE(KVCFG_TYPE_RSP, 108, kvcfg_rsp_rec_t, kRSPProps, FillRSP, kSingle),
    KV_TYPE(KVCFG_TYPE_CONREDIR, 168, kvcfg_conredir_rec_t, kConRedirProps, FillConRedir, kSingle),
    KV_TYPE(KVCFG_TYPE_USBREDIR, 264, kvcfg_usbredir_rec_t, kUSBRedirProps, FillUSBRedir, kSingle),
    KV_TYPE(KVCFG_TYPE_SMBUS, 38, kvcfg_smbus_rec_t, kSMBusProps, FillSMBus, kPerInstance),
    KV_TYPE(KVCFG_TYPE_ACCOUNT, 172, kvcfg_account_rec_t, kAccountProps, FillAccount, kUpTo32),
    KV_TYPE(KVCFG_TYPE_ROLE, 254, kvcfg_role_rec_t, kRoleProps, FillRole, kUpTo32),
    KV_TYPE(KVCFG_TYPE_IPMI_USER, 54, kvcfg_ipmi_user_rec_t, kIpmiUserProps, FillIpmiUser,
            kIpmiUsers),
    KV_TYPE(KVCFG_TYPE_WSEVENT_SUBSCRIPTION, 290, kvcfg_wsevent_subscription_rec_t, kWSEventProps,
            nullptr, kPerInstance),
    KV_TYPE(KVCFG_TYPE_AD, 264, kvcfg_ad_rec_t, kADProps, nullptr, kSingle),
    KV_TYPE(KVCFG_TYPE_OS_INFO, 50, kvcfg_os_info_rec_t, kOsInfoProps, nullptr, kSingle),
    KV_TYPE(KVCFG_TYPE_SOFTWARE_INFO, 64, kvcfg_software_info_rec_t, kSoftwareInfoProps, nullptr,
            kSingle),
    KV_TYPE(KVCFG_TYPE_OMDATA, 256, kvcfg_omdata_rec_t, kOMDataProps, nullptr, kPerInstance),
    KV_TYPE(KVCFG_TYPE_8021X, 206, kvcfg_8021x_rec_t, k8021xProps, Fill8021x, kSingle),
};

const TypeDesc* FindType(uint8_t type) {
    for (const TypeDesc& t : kTypes) {
        if (t.type == type)
            return &t;
    }
    return nullptr;
}

/* Big enough, and aligned, for any typed structure. */
union FullRecord {
    kvcfg_mgmt_rec_t mgmt;
    kvcfg_role_rec_t role;
    kvcfg_bios_meta_rec_t bios;
    kvcfg_ipv6_rec_t ipv6;
    kvcfg_wsevent_subscription_rec_t wsevent;
    kvcfg_usbredir_rec_t usb;
    kvcfg_ad_rec_t ad;
    unsigned char bytes[1];
};

void FillDefaults(const TypeDesc& t, FullRecord* full, int32_t instance) {
    memset(full, 0, sizeof(*full));
    if (t.fill != nullptr)
        t.fill(full, instance);
}

void Defaults(uint8_t type, void* record, uint32_t size, int32_t instance) {
    const TypeDesc* t = FindType(type);
    FullRecord full;
    FillDefaults(*t, &full, instance);
    copy_data(record, size, &full, t->structSize);
}

int CheckInstance(InstancePolicy policy, int32_t instance) {
    SelectorKind kind = KindOf(instance);
    uint32_t ordinal = static_cast<uint32_t>(instance & 0xFFFF);
    uint32_t index = static_cast<uint32_t>(instance);
    switch (policy) {
    case kUpTo32:
        if (kind == kSelFirst || kind == kSelNext || (kind == kSelIndex && index >= 32))
            return KVCFG_INVALID_INSTANCE;
        if (kind == kSelOrdinal && (ordinal == 0 || ordinal > 32))
            return KVCFG_INVALID_ORDINAL;
        break;
    case kIpmiUsers:
        if (kind == kSelFirst || kind == kSelNext || (kind == kSelIndex && index > 62))
            return KVCFG_INVALID_INSTANCE;
        if (kind == kSelOrdinal && (ordinal == 0 || ordinal >= 64))
            return KVCFG_INVALID_ORDINAL;
        break;
    default:
        break;
    }
    return KVCFG_SUCCESS;
}

int PutTyped(kvcfg_api_t* api, const TypeDesc& t, const void* record, uint32_t size,
             int32_t instance, int32_t flags, uint32_t extra) {
    if (t.policy == kSingle)
        instance = KVCFG_FIRST;
    int rc = CheckInstance(t.policy, instance);
    if (rc != KVCFG_SUCCESS)
        return rc;
    kvcfg_rec_header_t* header;
    uint8_t* data;
    int allocation = kvcfgGetRecordForUpdate(api, t.type, instance, KVCFG_FLAG_PROPERTIES,
                                             t.reserved, extra, &header, &data);
    if (allocation < 0)
        return allocation;
    uint32_t streamLength = static_cast<uint32_t>(allocation);

    FullRecord full;
    FillDefaults(t, &full, instance);
    if (record != nullptr)
        memcpy(&full, record, size < t.structSize ? size : t.structSize);

    for (size_t i = 0; i < t.propCount; i++) {
        const PropDesc& p = t.props[i];
        const unsigned char* field = full.bytes + p.offset;
        /* a property that does not fit is left out; the record is still sealed */
        if (p.kind == kText)
            kvcfgPutPropertyString(data, streamLength, p.id, reinterpret_cast<const char*>(field),
                                   p.width);
        else
            kvcfgPutProperty(data, streamLength, p.id, field, p.width);
    }
    int32_t sealFlags = flags == KVCFG_FLAGS_KEEP ? flags : (flags | KVCFG_FLAG_PROPERTIES);
    rc = kvcfgUpdateRecord(api, header, instance, sealFlags, data, streamLength);
    explicit_bzero(&full, sizeof(full));
    return rc;
}

int GetTyped(kvcfg_api_t* api, uint8_t type, uint32_t workSize, void* record, uint32_t size,
             kvcfg_rec_header_t* header) {
    const TypeDesc& t = *FindType(type);
    FullRecord full;
    FillDefaults(t, &full, KVCFG_FIRST);
    uint8_t work[1024];
    uint8_t* stream = nullptr;
    int rc = kvcfgGetRecordData(api, type, KVCFG_FIRST, work, workSize, &stream, header);
    if (rc >= 0) {
        uint32_t streamLength = static_cast<uint32_t>(rc);
        for (size_t i = 0; i < t.propCount; i++) {
            const PropDesc& p = t.props[i];
            unsigned char* field = full.bytes + p.offset;
            uint32_t room = p.kind == kText ? p.width + 1u : p.width;
            kvcfgGetProperty(stream, streamLength, p.id, field, room);
            if (p.kind == kText)
                field[p.width] = '\0';
        }
    }
    copy_data(record, size, &full, t.structSize);
    explicit_bzero(work, sizeof(work));
    explicit_bzero(&full, sizeof(full));
    return rc < 0 ? rc : KVCFG_SUCCESS;
}

} // namespace

void kvcfgGetMgmtRecordDefaults(void* r, uint32_t size) {
    Defaults(KVCFG_TYPE_MGMT, r, size, -1);
}
void kvcfgGetIPv4RecordDefaults(void* r, uint32_t size) {
    Defaults(KVCFG_TYPE_IPV4, r, size, -1);
}
void kvcfgGetIPv6RecordDefaults(void* r, uint32_t size) {
    Defaults(KVCFG_TYPE_IPV6, r, size, -1);
}
void kvcfgGetPETRecordDefaults(void* r, uint32_t size) {
    Defaults(KVCFG_TYPE_PET, r, size, -1);
}
void kvcfgGetRSPRecordDefaults(void* r, uint32_t size) {
    Defaults(KVCFG_TYPE_RSP, r, size, -1);
}
void kvcfgGetConRedirRecordDefaults(void* r, uint32_t size) {
    Defaults(KVCFG_TYPE_CONREDIR, r, size, -1);
}
void kvcfgGetUSBRedirRecordDefaults(void* r, uint32_t size) {
    Defaults(KVCFG_TYPE_USBREDIR, r, size, -1);
}
void kvcfgGetSMBusRecordDefaults(void* r, uint32_t size, int32_t instance) {
    Defaults(KVCFG_TYPE_SMBUS, r, size, instance);
}
void kvcfgGetAccountRecordDefaults(void* r, uint32_t size, int32_t instance) {
    Defaults(KVCFG_TYPE_ACCOUNT, r, size, instance);
}
void kvcfgGetRoleRecordDefaults(void* r, uint32_t size, int32_t instance) {
    Defaults(KVCFG_TYPE_ROLE, r, size, instance);
}
void kvcfgGetIpmiUserRecordDefaults(void* r, uint32_t size, int32_t instance) {
    Defaults(KVCFG_TYPE_IPMI_USER, r, size, instance);
}
void kvcfgGetBIOSMetaRecordDefaults(void* r, uint32_t size) {
    Defaults(KVCFG_TYPE_BIOS_META, r, size, -1);
}
void kvcfgGetWSEventSubscriptionRecordDefaults(void* r, uint32_t size, int32_t instance) {
    Defaults(KVCFG_TYPE_WSEVENT_SUBSCRIPTION, r, size, instance);
}
void kvcfgGet8021xRecordDefaults(void* r, uint32_t size) {
    Defaults(KVCFG_TYPE_8021X, r, size, -1);
}

int kvcfgGetMgmtRecord(kvcfg_api_t* api, void* record, uint32_t size, kvcfg_rec_header_t* header) {
    return GetTyped(api, KVCFG_TYPE_MGMT, 1024, record, size, header);
}
int kvcfgGetIPv4Record(kvcfg_api_t* api, void* record, uint32_t size, kvcfg_rec_header_t* header) {
    return GetTyped(api, KVCFG_TYPE_IPV4, 52, record, size, header);
}

#define KV_PUT_SINGLE(name, type)                                                                  \
    int name(kvcfg_api_t* api, const void* record, uint32_t size, int32_t flags, uint32_t extra) { \
        return PutTyped(api, *FindType(type), record, size, KVCFG_FIRST, flags, extra);            \
    }
#define KV_PUT_INSTANCE(name, type)                                                                \
    int name(kvcfg_api_t* api, const void* record, uint32_t size, int32_t instance, int32_t flags, \
             uint32_t extra) {                                                                     \
        return PutTyped(api, *FindType(type), record, size, instance, flags, extra);               \
    }

KV_PUT_SINGLE(kvcfgPutMgmtRecord, KVCFG_TYPE_MGMT)
KV_PUT_SINGLE(kvcfgPutIPv4Record, KVCFG_TYPE_IPV4)
KV_PUT_SINGLE(kvcfgPutIPv6Record, KVCFG_TYPE_IPV6)
KV_PUT_SINGLE(kvcfgPutPETRecord, KVCFG_TYPE_PET)
KV_PUT_SINGLE(kvcfgPutRSPRecord, KVCFG_TYPE_RSP)
KV_PUT_SINGLE(kvcfgPutConRedirRecord, KVCFG_TYPE_CONREDIR)
KV_PUT_SINGLE(kvcfgPutUSBRedirRecord, KVCFG_TYPE_USBREDIR)
KV_PUT_INSTANCE(kvcfgPutSMBusRecord, KVCFG_TYPE_SMBUS)
KV_PUT_INSTANCE(kvcfgPutAccountRecord, KVCFG_TYPE_ACCOUNT)
KV_PUT_INSTANCE(kvcfgPutRoleRecord, KVCFG_TYPE_ROLE)
KV_PUT_INSTANCE(kvcfgPutIpmiUserRecord, KVCFG_TYPE_IPMI_USER)
KV_PUT_SINGLE(kvcfgPutBIOSMetaRecord, KVCFG_TYPE_BIOS_META)
KV_PUT_SINGLE(kvcfgPutSMBIOSMetaRecord, KVCFG_TYPE_SMBIOS_META)
KV_PUT_INSTANCE(kvcfgPutWSEventSubscriptionRecord, KVCFG_TYPE_WSEVENT_SUBSCRIPTION)
KV_PUT_SINGLE(kvcfgPutOsInfoRecord, KVCFG_TYPE_OS_INFO)
KV_PUT_SINGLE(kvcfgPutSoftwareInfoRecord, KVCFG_TYPE_SOFTWARE_INFO)
KV_PUT_SINGLE(kvcfgPutActiveDirectoryRecord, KVCFG_TYPE_AD)
KV_PUT_INSTANCE(kvcfgPutOMDataRecord, KVCFG_TYPE_OMDATA)
KV_PUT_SINGLE(kvcfgPut8021xRecord, KVCFG_TYPE_8021X)

int kvcfgPutRecord(kvcfg_api_t* api, uint32_t type, int32_t instance, int32_t flags,
                   const void* source, uint32_t size, uint32_t extra) {
    uint8_t t = static_cast<uint8_t>(type & 0xFF);
    const TypeDesc* typed = FindType(t);
    if (typed == nullptr)
        return kvcfgPutRawRecord(api, t, instance, flags, source, size, extra);
    return PutTyped(api, *typed, source, size, instance, flags, extra);
}

/* ---- process end of a failed save ---------------------------------------- */

namespace {

const unsigned kMaxNotedDrivers = 64;
uint32_t gSuspendedDrivers[kMaxNotedDrivers];
unsigned gSuspendedDriverCount = 0;

bool IsNotedSuspended(uint32_t handle) {
    for (unsigned i = 0; i < gSuspendedDriverCount; i++) {
        if (gSuspendedDrivers[i] == handle)
            return true;
    }
    return false;
}

uint32_t ResumeDriver(uint32_t handle) {
    if (gpNvm != nullptr && gpNvm->kv_resume_drv_ex != nullptr)
        return gpNvm->kv_resume_drv_ex(handle);
    return KvapiResumeDriverEx(handle);
}

/* Leaves the controllers as a normal quit would: drivers this run suspended
 * are running again and no diagnostic access stays open. */
void ReleaseControllers() {
    for (unsigned i = 0; i < gSuspendedDriverCount; i++)
        ResumeDriver(gSuspendedDrivers[i]);
    uint32_t count = gpNvm != nullptr ? util_nicCount() : g_nTlvnNics;
    _NIC_INFO* nics = gpNvm != nullptr ? gpNvm->nics : g_TlvnNics;
    for (uint32_t i = 0; nics != nullptr && i < count; i++) {
        _NIC_INFO* nic = &nics[i];
        uint32_t handle = nic->adapter.handle;
        if (nic->resumeDriver && !IsNotedSuspended(handle)) {
            ResumeDriver(handle);
            nic->resumeDriver = 0;
        }
        if (nic->diagOpen) {
            if (gpNvm != nullptr && gpNvm->kv_uninit_diag != nullptr)
                gpNvm->kv_uninit_diag(handle);
            else
                KvapiUnInitDiag(handle);
            nic->diagOpen = 0;
        }
    }
    gSuspendedDriverCount = 0;
}

} // namespace

void kvcfgNoteSuspendedDriver(uint32_t handle, int suspended) {
    for (unsigned i = 0; i < gSuspendedDriverCount; i++) {
        if (gSuspendedDrivers[i] == handle) {
            if (!suspended)
                gSuspendedDrivers[i] = gSuspendedDrivers[--gSuspendedDriverCount];
            return;
        }
    }
    if (suspended && gSuspendedDriverCount < kMaxNotedDrivers)
        gSuspendedDrivers[gSuspendedDriverCount++] = handle;
}

void abend(int code) {
    ReleaseControllers();
    if (status != nullptr && status[0] != '\0' && code != 0)
        fprintf(stderr, "!KVAPI ERROR %d %s\n", code, status);
    fflush(stdout);
    fflush(stderr);
    exit(code);
}

/* ---- check, save and the dedicated MAC address --------------------------- */

namespace {

const uint32_t kBusyRetryMs = 250;
const unsigned kBusyCalls = 20;
const uint32_t kMacStoreSize = 1048576;

/* The library answers 63 while the management processor is busy: ask again
 * after 250 ms, up to 20 calls in all. */
template <typename Call> uint32_t RetryBusy(Call call) {
    uint32_t rc = call();
    for (unsigned n = 1; rc == KV_ERR_BUSY && n < kBusyCalls; n++) {
        Qz7SleepMs(kBusyRetryMs);
        rc = call();
    }
    return rc;
}

/* One library step of the save: named for abend, fatal when it fails. */
template <typename Call> void SaveStep(const char* step, Call call) {
    status = step;
    uint32_t rc = RetryBusy(call);
    if (rc != KV_OK)
        abend(static_cast<int>(rc));
}

bool CurrentHandle(uint32_t* handle) {
    _NIC_INFO* nic = util_curNic();
    if (nic == nullptr)
        return false;
    *handle = nic->adapter.handle;
    return true;
}

int VerifyArea(uint8_t* area, uint32_t size) {
    uint32_t handle = 0;
    uint32_t keyA = 0, keyB = 0;
    uint32_t rc =
        CurrentHandle(&handle) ? KvapiGetMgmtOTPKeys(handle, &keyA, &keyB) : KV_NO_SERVICES;
    if (rc != KV_OK) {
        util_debug("KvapiGetMgmtOTPKeys() failed %lu\r\n", static_cast<unsigned long>(rc));
        util_print("Failed to read NVRAM!\r\n");
        return 1;
    }
    kvcfg_api_t api;
    if (kvcfgInit(&api, area, size) != KVCFG_SUCCESS ||
        kvcfgSetCryptKeys(&api, keyA, keyB) != KVCFG_SUCCESS) {
        util_print("Failed to validate APE OTP key!\r\n");
        return 1;
    }
    util_print("-------- -------- ");
    uint8_t* cursor = area;
    int result = kvcfgVerifyBuf(&api, &cursor);
    explicit_bzero(&api, sizeof(api));
    if (result == KVCFG_SUCCESS) {
        util_print("Ok\n");
        return 0;
    }
    unsigned long offset = static_cast<unsigned long>(cursor - area);
    util_debug("Error %d at offset %05lX", result, offset);
    util_print("\n");
    util_print("Error %d at offset %05lX", result, offset);
    return 1;
}

} // namespace

int ape_cfg_verify(const uint8_t* image, uint32_t offset, uint32_t size, int) {
    if (image != nullptr) {
        /* verification only reads the area; the handle type is shared with writers */
        return VerifyArea(const_cast<uint8_t*>(image) + offset, size);
    }
    uint32_t words = size / 4;
    uint8_t* area = static_cast<uint8_t*>(calloc(size > 0 ? size : 1, 1));
    if (area == nullptr) {
        util_print("cannot allocate memory for size %u\n", size);
        return 1;
    }
    int result;
    uint32_t rc = util_nvmRead(offset, reinterpret_cast<uint32_t*>(area), words);
    if (rc != KV_OK) {
        util_debug("KvapiReadFirmware() failed %lu\r\n", static_cast<unsigned long>(rc));
        util_print("Failed to read NVRAM!\r\n");
        result = 1;
    } else {
        result = VerifyArea(area, size);
    }
    free(area);
    return result;
}

namespace {

int WriteRecordsToFile(kvcfg_api_t* api, const char* path, int verbose) {
    if (verbose)
        printf("to %s\n", path);
    /* the old file is replaced only by the complete store */
    UtilFileWriter w;
    if (util_fileWriterOpen(&w, path) != RC_SUCCESS) {
        perror(path);
        return 0;
    }
    kvcfgTruncateBuf(api);
    util_fileWriterWrite(&w, api->data, api->length);
    if (util_fileWriterCommit(&w) != RC_SUCCESS) {
        perror(path);
        return 0;
    }
    if (verbose)
        printf("%s size: %u bytes\n", "File", static_cast<unsigned>(api->length));
    return 1;
}

bool HasEncipheredRecord(const kvcfg_api_t* api) {
    uint8_t* cursor;
    kvcfg_rec_header_t h;
    for (uint8_t* p = kvcfgRewind(api, &cursor, &h); p != nullptr;
         p = kvcfgNextRecord(api, &cursor, &h)) {
        if (h.type != KVCFG_TYPE_FREE && (h.flags & KVCFG_FLAG_ENCRYPTED))
            return true;
    }
    return false;
}

/* The management firmware checks its keys against the watermark, so a store
 * with enciphered records gets an enciphered one. */
void SealWatermark(kvcfg_api_t* api, int verbose) {
    if (!HasEncipheredRecord(api))
        return;
    if (verbose)
        printf("Encrypted records detected... ");
    kvcfg_rec_header_t h;
    if (kvcfgGetRecordHeader(api, KVCFG_TYPE_WATERMARK, KVCFG_FIRST, &h) == nullptr) {
        if (verbose)
            printf("Creating watermark...");
        kvcfgCreateWatermarkRecord(api, KVCFG_FLAG_ENCRYPTED);
    } else if (!(h.flags & KVCFG_FLAG_ENCRYPTED)) {
        if (verbose)
            printf("Encrypting watermark...");
        kvcfgEncryptRecord(api, KVCFG_TYPE_WATERMARK, KVCFG_FIRST);
    }
    if (verbose)
        printf("\n");
}

void ImportOpaqueData(kvcfg_api_t* api, uint32_t handle, int verbose) {
    kvcfg_rec_header_t h;
    uint8_t* data;
    if (kvcfgGetRecord(api, KVCFG_TYPE_OPAQUE_DATA, KVCFG_FIRST, &h, nullptr, &data) >= 0) {
        if (verbose)
            printf("Importing %u bytes of Opaque Management Data...\n", h.allocated);
        SaveStep("Creating/Re-sizing APE_DATA directory entry",
                 [&] { return KvapiCreateMgmtData(handle, h.allocated); });
        SaveStep("Writing APE_DATA",
                 [&] { return KvapiSetMgmtData(handle, 0, data, h.allocated); });
        kvcfgRemoveRecord(api, KVCFG_TYPE_OPAQUE_DATA, KVCFG_FIRST);
        return;
    }
    uint32_t length = 0;
    status = "Querying APE_DATA directory length";
    if (RetryBusy([&] { return KvapiGetMgmtDataLength(handle, &length); }) != KV_OK || length == 0)
        return;
    if (verbose)
        printf("Truncating APE_DATA directory entry\n");
    SaveStep("Truncating APE_DATA directory entry", [&] { return KvapiCreateMgmtData(handle, 0); });
}

void ImportWebData(kvcfg_api_t* api, uint32_t handle, int verbose) {
    kvcfg_rec_header_t h;
    uint8_t* data;
    if (kvcfgGetRecord(api, KVCFG_TYPE_WEB_DATA, KVCFG_FIRST, &h, nullptr, &data) > 0) {
        uint32_t length = h.length;
        if (verbose)
            printf("Importing %u bytes of Web Data...\n", length);
        SaveStep("Creating/Re-sizing APE_WEB_DATA directory entry",
                 [&] { return KvapiCreateMgmtWebData(handle, length + 4); });
        /* the entry carries the data and then their checksum; built apart so
         * that nothing behind the record is touched */
        uint8_t* bytes = static_cast<uint8_t*>(malloc(static_cast<size_t>(length) + 4));
        status = "Writing APE_WEB_DATA";
        if (bytes == nullptr) {
            fprintf(stderr, "cannot allocate memory for size %u\n", length + 4);
            abend(RC_NO_MEMORY);
        }
        memcpy(bytes, data, length);
        for (unsigned i = 0; i < 4; i++)
            bytes[length + i] = static_cast<uint8_t>(h.checksum >> (8 * i));
        uint32_t rc = RetryBusy([&] { return KvapiSetMgmtWebData(handle, 0, bytes, length + 4); });
        free(bytes);
        if (rc != KV_OK)
            abend(static_cast<int>(rc));
        kvcfgRemoveRecord(api, KVCFG_TYPE_WEB_DATA, KVCFG_FIRST);
        return;
    }
    uint32_t length = 0;
    status = "Querying APE_WEB_DATA directory length";
    if (RetryBusy([&] { return KvapiGetMgmtWebDataLength(handle, &length); }) != KV_OK ||
        length == 0)
        return;
    if (verbose)
        printf("Truncating APE_WEB_DATA directory entry\n");
    SaveStep("Truncating APE_WEB_DATA directory entry",
             [&] { return KvapiCreateMgmtWebData(handle, 0); });
}

int WriteRecordsToController(kvcfg_api_t* api, uint32_t importFlags, int verbose) {
    if (verbose)
        printf("to NVRAM\n");
    uint32_t handle = 0;
    if (!CurrentHandle(&handle)) {
        status = "Selecting the controller";
        abend(KV_NO_SERVICES);
    }
    SealWatermark(api, verbose);
    if (importFlags & KVCFG_IMPORT_OPAQUE)
        ImportOpaqueData(api, handle, verbose);
    if (importFlags & KVCFG_IMPORT_WEB)
        ImportWebData(api, handle, verbose);

    kvcfgTruncateBuf(api);
    uint32_t written = 0;
    status = "Writing management configuration data";
    uint32_t rc = RetryBusy([&] { return kvcfgWriteNVRAM(api, handle, &written); });
    if (rc != KV_OK) {
        if (rc == KV_ERR_TOO_BIG)
            fprintf(stderr, "!ERROR: Insufficient NVRAM allocated for \"APE Config\" data\n");
        abend(static_cast<int>(rc));
    }
    status = "";
    if (verbose)
        printf("Wrote %u bytes to NVRAM\n", written);
    uint32_t length = 0;
    RetryBusy([&] { return KvapiGetMgmtConfigLength(handle, &length); });
    if (verbose)
        printf("%s size: %u bytes\n", "Directory", length);
    return 1;
}

} // namespace

int write_records(kvcfg_api_t* api, const char* path, uint32_t importFlags, int verbose) {
    uint32_t bytes = 0;
    uint32_t count = kvcfgEnumRecords(api, KVCFG_TYPE_ANY, &bytes);
    if (verbose)
        printf("Writing %u configuration records (%d bytes) ", count, static_cast<int>(bytes));
    if (path != nullptr)
        return WriteRecordsToFile(api, path, verbose);
    return WriteRecordsToController(api, importFlags, verbose);
}

uint32_t hexcpy(uint8_t* bytes, const char* text, uint32_t count) {
    memset(bytes, 0, count);
    uint32_t pos = 0;
    for (uint32_t n = 0; n < count && text[pos] != '\0'; n++) {
        if (text[pos] == '*' && n > 0) {
            memset(bytes + n, bytes[n - 1], count - n);
            break;
        }
        unsigned value = 0;
        bool valid = true;
        for (unsigned k = 0; k < 2 && text[pos] != '\0'; k++, pos++) {
            char c = text[pos];
            if (valid && isxdigit(static_cast<unsigned char>(c)))
                value = value * 16 + static_cast<unsigned>(isdigit(static_cast<unsigned char>(c))
                                                               ? c - '0'
                                                               : (tolower(c) - 'a' + 10));
            else
                valid = false; /* the pair reads as its valid leading part */
        }
        bytes[n] = static_cast<uint8_t>(value);
    }
    return pos;
}

namespace {

void PrintLine(const char* text) {
    printf("%s\n", text);
}

/* Opens the library's view of the selected controller and reads its
 * management configuration into api. */
bool ReadControllerStore(kvcfg_api_t* api, uint32_t handle) {
    PrintLine("Initializing KVAPI");
    if (KvapiInitializeEx(0) != KV_OK) {
        PrintLine("Initializing KVAPI");
        return false;
    }
    uint32_t major = 0, minor = 0, build = 0;
    if (gpNvm != nullptr && gpNvm->kv_get_version != nullptr)
        gpNvm->kv_get_version(&major, &minor, &build);
    printf("KVAPI v%u.%u.%u initialized\n", major, minor, build);

    PrintLine("Finding Talvern Management/Network Controller");
    PrintLine("Getting Talvern Network Controller Information");
    _NIC_FAMILY_INFO family;
    memset(&family, 0, sizeof(family));
    family.version = KV_FAMILY_INFO_VERSION;
    uint32_t rc = KvapiGetTLVNNicInfoEx(handle, &family);
    if (rc != KV_OK && rc != KV_ERR_PARTIAL_INFO) {
        PrintLine("Error KvapiGetTLVNNicInfoEx");
        return false;
    }
    _NIC_INFO* nic = util_curNic();
    printf("Device #%u: %.*s\n", util_curSel(), static_cast<int>(sizeof(nic->adapter.name)),
           nic->adapter.name);

    uint32_t keyA = 0, keyB = 0;
    if (KvapiGetMgmtOTPKeys(handle, &keyA, &keyB) != KV_OK) {
        PrintLine("Error KvapiGetMgmtOTPKeys");
        return false;
    }
    kvcfgSetCryptKeys(api, keyA, keyB);
    keyA = keyB = 0;

    PrintLine("\nManagement Controller Firmware");
    _KV_FIRMWARE_INFO fwInfo;
    memset(&fwInfo, 0, sizeof(fwInfo));
    fwInfo.version = KV_FIRMWARE_INFO_VERSION;
    if (RetryBusy([&] { return KvapiGetFirmwareInfo(handle, &fwInfo); }) != KV_OK) {
        PrintLine("Error KvapiGetFirmwareInfo");
        return false;
    }
    printf("%-20s : Helmward %.*s\n", "Version (Stored)",
           static_cast<int>(sizeof(fwInfo.versionText)), fwInfo.versionText);

    PrintLine("\nManagement Controller Configuration");
    uint32_t allocated = 0;
    if (RetryBusy([&] { return KvapiGetMgmtConfigLength(handle, &allocated); }) != KV_OK)
        allocated = 0; /* reported as 0; the read below decides */
    printf("%-20s : %d bytes allocated", "Configuration Data", static_cast<int>(allocated));

    if (RetryBusy([&] { return kvcfgReadNVRAM(api, handle); }) != KV_OK) {
        printf("\n");
        return false;
    }
    printf(", %u bytes used in %d records\n", static_cast<unsigned>(kvcfgGetLength(api)),
           static_cast<int>(kvcfgEnumRecords(api, KVCFG_TYPE_ANY, nullptr)));
    return true;
}

bool DedicatedMac(kvcfg_api_t* api, char* address, int get) {
    uint32_t handle = 0;
    if (!CurrentHandle(&handle) || !ReadControllerStore(api, handle))
        return false;

    kvcfg_mgmt_rec_t record;
    int rc = kvcfgGetMgmtRecord(api, &record, sizeof(record), nullptr);
    if (rc < 0 && rc != KVCFG_NOT_FOUND) {
        fprintf(stderr, "!%s returned %d (%s)\n", "kvcfgGetMgmtRecord", rc, kvcfgResultDesc(rc));
        return false;
    }
    if (address == nullptr)
        return true;
    if (rc == KVCFG_NOT_FOUND)
        return false;
    if (get) {
        const uint8_t* m = record.dedicatedMac;
        snprintf(address, 13, "%02X%02X%02X%02X%02X%02X", m[0], m[1], m[2], m[3], m[4], m[5]);
        return true;
    }
    hexcpy(record.dedicatedMac, address, sizeof(record.dedicatedMac));
    rc = kvcfgPutMgmtRecord(api, &record, sizeof(record), KVCFG_FLAGS_KEEP, 0);
    explicit_bzero(&record, sizeof(record));
    if (rc != KVCFG_SUCCESS)
        return false;
    return write_records(api, nullptr, 0, 0) == 1;
}

} // namespace

bool mancfg_dedicated_MAC(char* address, int get) {
    uint8_t* buffer = static_cast<uint8_t*>(calloc(kMacStoreSize, 1));
    if (buffer == nullptr) {
        fprintf(stderr, "cannot allocate memory for size %u\n", kMacStoreSize);
        return false;
    }
    kvcfg_api_t api;
    kvcfgInit(&api, buffer, kMacStoreSize);
    kvcfgFormatBuf(&api);
    bool done = DedicatedMac(&api, address, get);
    explicit_bzero(buffer, kMacStoreSize);
    explicit_bzero(&api, sizeof(api));
    free(buffer);
    return done;
}

/* ===========================================================================
 * End of the management configuration record store
 * ======================================================================== */

/* ===========================================================================
 * Free space
 *
 * How many bytes a programmer may use: the gaps between the boot code and
 * the images up to the end of NVRAM, plus the images of the types that the
 * new ones replace. The regions are the placement's: the boot code with its
 * second block, the primary entries and the extended entries.
 * ======================================================================== */

#include "Directory.h"
#include "ResultCodes.h"

int getBlock(const _KV_FW_MEDIA_CODE_OFFSET_REGION* dir, uint32_t position, uint32_t* next,
             uint32_t bootStart, uint32_t bootLength, bool extPresent) {
    _NIC_INFO* nic = util_curNic();
    uint64_t nextAt = nic != nullptr ? nic->nvramSize : 0;
    int size = extPresent ? DIR_WORK_SLOTS : (int)NVRAM_DIR_ENTRIES;
    for (int r = -1; r < size; r++) {
        uint32_t s = bootStart, l = bootLength;
        uint8_t t = 0;
        if (r >= 0)
            FwQz7DirGetCodeStartandLen(r, dir, bootStart, bootLength, &s, &l, &t);
        if (l == 0)
            continue;
        if (s == position) {
            *next = (uint32_t)((uint64_t)position + l > UINT32_MAX ? UINT32_MAX : position + l);
            return r < 0 ? -2 : t;
        }
        if (s > position && s < nextAt)
            nextAt = s;
    }
    *next = (uint32_t)nextAt;
    return -1;
}

int eprom_free_space(int typeA, int typeB, int typeC) {
    DirWorkDir dir;
    memset(dir, 0, sizeof(dir));
    if (util_nvmRead(NVRAM_DIR_OFFSET, reinterpret_cast<uint32_t*>(dir), NVRAM_DIR_SIZE / 4) !=
        KV_OK) {
        util_print("Failed to read NVRAM!\r\n");
        return -1;
    }
    uint32_t bootStart = 0, bootLength = 0;
    int second = 0;
    if (FwQz7DirNVRAMGetBootStartandLen(&bootStart, &bootLength, &second) != RC_SUCCESS)
        return -1;
    bool ext = false;
    for (int i = 0; i < (int)NVRAM_DIR_ENTRIES; i++) {
        uint32_t word1 = NvramGetBe32(&dir[i].typeLength);
        if (!DirEntryPresent(word1) || DirEntryType(word1) != CODE_IMAGE_EXT_DIR)
            continue;
        ext = true;
        if (util_nvmRead(NvramGetBe32(&dir[i].offset),
                         reinterpret_cast<uint32_t*>(&dir[DIR_WORK_EXT_FIRST]),
                         EXTDIR_ENTRY_BYTES / 4) != KV_OK) {
            util_print("Failed to read NVRAM!\r\n");
            return -1;
        }
    }
    _NIC_INFO* nic = util_curNic();
    uint32_t size = nic != nullptr ? nic->nvramSize : 0;
    uint64_t freeBytes = 0;
    for (uint32_t pos = FwQz7DirImageBase(); pos < size;) {
        uint32_t next = size;
        int kind = getBlock(dir, pos, &next, bootStart, bootLength, ext);
        /* a region that runs past the end counts only up to the end */
        uint32_t end = next < size ? next : size;
        if (kind == -1 || kind == typeA || kind == typeB || kind == typeC)
            freeBytes += end - pos;
        pos = end;
    }
    return (int)(freeBytes > INT32_MAX ? INT32_MAX : freeBytes);
}

/* ==== end of free space ==================================================== */

/* ==== Region checksums ======================================================
 * The walk behind "crc": every checksum-protected region of the NVRAM (or
 * of an image about to be programmed), one row per region. Hardware
 * self-boot images carry parity fields and a VPD checksum, software
 * self-boot images 8-bit sums, the legacy layout a CRC-32 trailer per
 * region. Lengths come from NVRAM and cannot be trusted: every region is
 * checked against the part (or the image) before it is read, and a repair
 * writes only the words that hold the trailer.
 */

#include "ChipPredicates.h"
#include "EECfg.h"
#include "Eeprom.h"
#include "Flash.h"
#include "Vpd.h"
#include "selfboot.h"

namespace {

const uint32_t kPiece = 4096;
const char kReadFailed[] = "Failed to read NVRAM!\r\n";

enum RowResult { ROW_PASS, ROW_FAIL, ROW_UNREPAIRED };

uint32_t Round4Up(uint32_t n) {
    return (uint32_t)(((uint64_t)n + 3) & ~3ull);
}

bool IsSecOrSeb(const char* name) {
    return strcmp(name, "SEC") == 0 || strcmp(name, "SEB") == 0;
}

void PrintRowStart(const char* name, uint32_t offset, uint32_t length) {
    util_print("%-16s %08X-%08X ", name, offset, offset + length - 1);
}

/* Stored and computed CRC of a region held in buf (length bytes). SEC and
 * SEB keep theirs in bytes 12 to 15, taken as zero for the computation. */
void RegionCrcs(const char* name, uint8_t* buf, uint32_t length, uint32_t* stored,
                uint32_t* computed) {
    if (IsSecOrSeb(name)) {
        *stored = NvramGetLe32(buf + 12);
        memset(buf + 12, 0, 4);
        *computed = ~Q5ComputeCrc32(buf, length, 0xFFFFFFFFu);
        NvramPutLe32(buf + 12, *stored);
        return;
    }
    *stored = NvramGetLe32(buf + length - 4);
    *computed = ~Q5ComputeCrc32(buf, length - 4, 0xFFFFFFFFu);
}

uint32_t CurrentNvramSize() {
    _NIC_INFO* nic = util_curNic();
    return nic != nullptr ? nic->nvramSize : 0;
}

/* Reads a region into buf (whole words, pieces of at most 4 KiB). */
bool ReadRegion(uint32_t offset, uint8_t* buf, uint32_t bytes, bool* quit) {
    for (uint32_t done = 0; done < bytes;) {
        if (util_quitRequested()) {
            *quit = true;
            return false;
        }
        uint32_t n = bytes - done < kPiece ? bytes - done : kPiece;
        uint32_t st = util_nvmRead(offset + done, reinterpret_cast<uint32_t*>(buf + done), n / 4);
        if (st != KV_OK) {
            util_debug("SeChkSum: read at 0x%X failed (%u)\n", offset + done, st);
            return false;
        }
        done += n;
    }
    return true;
}

bool AskCorrect() {
    uint32_t answer = 0;
    if (gpNvm->scrn_yes_no == nullptr ||
        gpNvm->scrn_yes_no(&answer, 0, "Do you want to correct the checksum (y/n)?") != 0)
        return false;
    return answer == 'Y';
}

/*
 * Writes the corrected trailer. A region of 8 bytes or more whose length
 * is whole words rewrites its last two words (the one before the CRC
 * unchanged); a shorter or odd-length region rewrites only the words that
 * hold its trailer, so nothing outside the region is written. Then reads
 * the words back. buf holds the region rounded up to whole words.
 */
bool WriteTrailer(uint32_t offset, uint8_t* buf, uint32_t length, uint32_t computed) {
    NvramPutLe32(buf + length - 4, computed);
    uint32_t first = length >= 8 && length % 4 == 0 ? length - 8 : (length - 4) & ~3u;
    uint32_t words = (Round4Up(length) - first) / 4;
    uint32_t st = util_nvmWrite(offset + first, reinterpret_cast<uint32_t*>(buf + first), words);
    if (st != KV_OK) {
        util_debug("SeChkSum: write failed (%u) at 0x%X, length %u\n", st, offset, length);
        return false;
    }
    UtilUpdateFWPassed();
    uint8_t back[12];
    if (util_nvmRead(offset + first, reinterpret_cast<uint32_t*>(back), words) != KV_OK)
        return false;
    return NvramGetLe32(back + (length - 4 - first)) == computed;
}

/* Regions above this size are checked as they are read, in 4 KiB pieces,
 * so that a large image never needs a buffer of its own size. */
const uint32_t kWholeRegionMax = 0x10000;

/* The region's tail, from a word-aligned base at most 19 bytes before its
 * end: what the trailer repair rewrites and reads back. */
struct RegionTail {
    uint32_t base = 0;
    uint8_t bytes[32] = {};
};

/* Reads a region piece by piece: CRC-32 over all but its last 4 bytes, and
 * its tail kept. */
bool ReadRegionCrc(uint32_t offset, uint32_t length, uint32_t* stored, uint32_t* computed,
                   RegionTail* tail, bool* quit) {
    uint8_t piece[kPiece];
    uint32_t bytes = Round4Up(length);
    uint32_t crc = 0xFFFFFFFFu;
    tail->base = (length - 16) & ~3u;
    for (uint32_t done = 0; done < bytes;) {
        uint32_t n = bytes - done < kPiece ? bytes - done : kPiece;
        if (!ReadRegion(offset + done, piece, n, quit))
            return false;
        if (done < length - 4) {
            uint32_t take = length - 4 - done < n ? length - 4 - done : n;
            crc = Q5ComputeCrc32(piece, take, crc);
        }
        if (done + n > tail->base) {
            uint32_t from = done > tail->base ? done : tail->base;
            memcpy(tail->bytes + (from - tail->base), piece + (from - done), done + n - from);
        }
        done += n;
    }
    *stored = NvramGetLe32(tail->bytes + (length - 4 - tail->base));
    *computed = ~crc;
    return true;
}

enum RegionRead { REGION_READ_OK, REGION_READ_FAILED, REGION_NO_MEMORY };

/* Reads the region and computes its checksums; buf (the region rounded to
 * words) is filled for small regions and the SEC/SEB blocks, else only the
 * tail is kept. */
RegionRead ReadAndCheck(const char* name, uint32_t offset, uint32_t length, uint8_t** buf,
                        RegionTail* tail, uint32_t* stored, uint32_t* computed, bool* quit) {
    if (length > kWholeRegionMax && !IsSecOrSeb(name))
        return ReadRegionCrc(offset, length, stored, computed, tail, quit) ? REGION_READ_OK
                                                                           : REGION_READ_FAILED;
    uint32_t bytes = Round4Up(length);
    *buf = static_cast<uint8_t*>(calloc(1, bytes));
    if (*buf == nullptr) {
        LogPrnt(gpNvm->m_global_vars.pReturnCode, RC_NO_MEMORY, 0,
                "SechkSum: pBuf allocation failed!\n");
        return REGION_NO_MEMORY;
    }
    if (!ReadRegion(offset, *buf, bytes, quit))
        return REGION_READ_FAILED;
    RegionCrcs(name, *buf, length, stored, computed);
    return REGION_READ_OK;
}

RowResult CheckRegion(const char* name, uint32_t offset, uint32_t length, int repair, int na) {
    PrintRowStart(name, offset, length);
    uint64_t end = (uint64_t)offset + length;
    bool secSeb = IsSecOrSeb(name);
    if (length < (secSeb ? 16u : 4u) || end > CurrentNvramSize()) {
        util_print("Failed\r\n");
        return ROW_FAIL;
    }
    if (na) {
        util_print("-------- -------- N/A\n");
        return ROW_PASS;
    }
    uint8_t* buf = nullptr;
    RegionTail tail;
    bool quit = false;
    uint32_t stored = 0, computed = 0;
    RegionRead read = ReadAndCheck(name, offset, length, &buf, &tail, &stored, &computed, &quit);
    if (read != REGION_READ_OK) {
        if (read == REGION_READ_FAILED)
            util_print(quit ? "Failed\r\n" : kReadFailed);
        free(buf);
        return ROW_FAIL;
    }
    util_print("%08X %08X ", SwapByteU32(stored), SwapByteU32(computed));
    RowResult result = ROW_PASS;
    if (stored == computed) {
        util_print("Ok\r\n");
    } else {
        util_print("Failed\r\n");
        if (!repair) {
            result = ROW_FAIL;
        } else if (secSeb) {
            result = ROW_UNREPAIRED; /* never corrected here; the walk goes on */
        } else if (!AskCorrect()) {
            util_print("\r\n");
            result = ROW_FAIL;
        } else {
            util_curNic()->eepromInfoState = 0;
            util_print(" -- Corrected");
            bool ok = buf != nullptr ? WriteTrailer(offset, buf, length, computed)
                                     : WriteTrailer(offset + tail.base, tail.bytes,
                                                    length - tail.base, computed);
            util_print(ok ? "\r\n" : ", but failed\r\n");
            result = ok ? ROW_PASS : ROW_FAIL;
        }
    }
    free(buf);
    return result;
}

/* The walk's verdict: a failed row ends it; a mismatch left unrepaired
 * lets it go on but still makes it fail. */
struct Walk {
    bool unrepaired = false;
    bool Row(RowResult r) {
        if (r == ROW_UNREPAIRED)
            unrepaired = true;
        return r != ROW_FAIL;
    }
};

bool Quit() {
    return util_quitRequested();
}

/* ---- self-boot ------------------------------------------------------------ */

struct SbHeaderRow {
    uint32_t length;
    uint32_t extOffset;
};

bool SbHeaderRowOf(uint32_t revision, SbHeaderRow* row) {
    /* header bytes and extension word offset by revision; 1 has none */
    static const SbHeaderRow kRows[8] = {{20, 16}, {0, 0},   {24, 20}, {28, 24},
                                         {32, 28}, {36, 32}, {80, 76}, {44, 40}};
    if (revision >= 8 || kRows[revision].length == 0)
        return false;
    *row = kRows[revision];
    return true;
}

/* Rows of a software self-boot image: header, then the ICP and SCP patch
 * blocks; every row is shown and the results are combined. */
bool SelfbootWalk(const selfboot_r6_t* s, int repair, const uint8_t* image, uint32_t imageLength) {
    util_print("Region           Address Range     NVR Exp  Status\n");
    util_print("---------------- ----------------- --- ---  -------\n");
    uint8_t sum = sb_chksum_all_rev(s);
    SbHeaderRow row;
    if (!SbHeaderRowOf(sb_revision(s->header[0]), &row)) {
        util_print("Error : Invalid Revision when checking CRC.\n");
        return false;
    }
    uint32_t stored = s->ext >> 24;
    uint32_t expected = (stored - sum) & 0xFF;
    uint32_t corrected = (s->ext & 0x00FFFFFFu) | expected << 24;
    bool ok = sb_showchksum("Selfboot Format1", 0, row.length, stored, sum, repair, corrected,
                            row.extOffset) == 0;
    uint32_t at = sb_patchOffset(s);
    uint32_t flags = sb_flags(s);
    if (flags & SB_FLAG_ICP) {
        uint32_t blockLength = 0;
        ok &= sb_patchChksum("ICP Patch", at, &blockLength, repair, image, imageLength) == 0;
        at += blockLength;
    }
    if (flags & SB_FLAG_SCP) {
        uint32_t blockLength = 0;
        ok &= sb_patchChksum("SCP Patch", at, &blockLength, repair, image, imageLength) == 0;
    }
    util_print("\n");
    return ok;
}

/* Parity lines and the VPD line of a hardware self-boot image (host-order
 * words, bytes of them); only the VPD decides. */
bool HwSelfbootReport(uint32_t* words, uint32_t bytes) {
    const hw_sb_base* h = reinterpret_cast<const hw_sb_base*>(words);
    struct {
        uint32_t stored;
        int group;
    } lines[] = {{words[0] >> 25, 0}, {words[2] >> 25, 1}, {(words[4] >> 16) & 0x3FFF, 2}};
    for (int i = 0; i < 3; i++) {
        uint32_t expected = hw_sb_parity(lines[i].group, h);
        util_print("Parity %d:  NVR = %04X  Exp = %04X  Status = %s\n", i + 1, lines[i].stored,
                   expected, lines[i].stored == expected ? "OK" : "ERROR");
    }
    bool ok = true;
    if (words[1] & 0x40) {
        VpdInfo info;
        ok = bytes >= HW_SB_VPD_END && get_sb_vpd_info(&info, nullptr, words) == 0;
        util_print("VPD Chksum:  Status = %s\n", ok ? "OK" : "ERROR");
    }
    util_print("\n");
    return ok;
}

/* ---- legacy walk ----------------------------------------------------------- */

void PrintLegacyHead() {
    util_print("Region           Address Range     Content  Checksum Status\r\n");
    util_print("---------------- ----------------- -------- -------- -------\r\n");
}

bool OpenDiag(_NIC_INFO* nic) {
    if (nic->diagOpen != 0)
        return true;
    if (gpNvm->kv_init_diag == nullptr || gpNvm->kv_init_diag(nic->adapter.handle) != KV_OK) {
        util_print("Failed to read NVRAM!\r\nPlease make sure no other applications are "
                   "exercising the same NIC \r\n");
        return false;
    }
    nic->diagOpen = 1;
    return true;
}

/* Types listed without a check in the NVRAM walk. */
bool NvramNotApplicable(uint32_t type) {
    return type == 0x07 || type == 0x08 || type == 0x0A || type == 0x0E || type == 0x11 ||
           type == 0x80 || type == 0x81;
}

bool InMemNotApplicable(uint32_t type) {
    return type == 0x07 || type == 0x08 || type == 0x0A || type == 0x0E || type == 0x11 ||
           type == 0x0C;
}

bool WalkExtendedDirectory(const _KV_FW_MEDIA_CODE_OFFSET_REGION& e, int repair, Walk* walk) {
    uint32_t words = DirEntryWords(NvramGetBe32(&e.typeLength));
    uint32_t readWords = words > 0 ? words - 1 : 0;
    if (readWords > EXTDIR_ENTRY_BYTES / 4)
        readWords = EXTDIR_ENTRY_BYTES / 4;
    _KV_FW_MEDIA_CODE_OFFSET_REGION ext[EXTDIR_ENTRIES];
    memset(ext, 0, sizeof(ext));
    if (readWords != 0 && util_nvmRead(NvramGetBe32(&e.offset), reinterpret_cast<uint32_t*>(ext),
                                       readWords) != KV_OK) {
        util_debug("EpromChksum: extended directory read failed\n");
        return false;
    }
    for (uint32_t j = 0; j < EXTDIR_ENTRIES; j++) {
        uint32_t w1 = NvramGetBe32(&ext[j].typeLength);
        if (DirEntryWords(w1) == 0)
            continue;
        uint32_t type = DirEntryType(w1);
        if (type == CODE_IMAGE_MARROW_MAILBOX || type == CODE_IMAGE_MARROW_UPDATE)
            continue;
        if (Quit())
            return false;
        if (!walk->Row(CheckRegion(UtilCodeImageStr((uint8_t)type), NvramGetBe32(&ext[j].offset),
                                   DirEntryBytes(w1), repair, type == 0x80 || type == 0x81)))
            return false;
    }
    return true;
}

bool WalkPrimaryEntries(const _KV_FW_EEPROM_INFO& head, int repair, Walk* walk) {
    for (uint32_t i = 0; i < NVRAM_DIR_ENTRIES; i++) {
        uint32_t w1 = NvramGetBe32(&head.dir[i].typeLength);
        uint32_t length = DirEntryBytes(w1);
        if (length == 0)
            continue;
        if (Quit())
            return false;
        uint32_t type = DirEntryType(w1);
        uint32_t offset = NvramGetBe32(&head.dir[i].offset);
        const char* name = UtilCodeImageStr((uint8_t)type);
        if (type == CODE_IMAGE_APE_CFG) {
            PrintRowStart(name, offset, length);
            if (ape_cfg_verify(nullptr, offset, length, 0) != 0)
                return false;
            continue;
        }
        if (!walk->Row(CheckRegion(name, offset, length, repair, NvramNotApplicable(type))))
            return false;
        if (type == CODE_IMAGE_EXT_DIR && !WalkExtendedDirectory(head.dir[i], repair, walk))
            return false;
    }
    return true;
}

bool WalkBootCode(const _KV_FW_EEPROM_INFO& head, int repair, Walk* walk) {
    uint32_t bootOffset = NvramGetBe32(&head.header.bootOffset);
    int at264 = 0;
    if (!IsATBufferedFlash(&at264)) {
        util_print("Failed to get NVRAM type!\r\n");
        return false;
    }
    if (at264)
        bootOffset = (uint32_t)FlashPhysicalToLogicalAddress(bootOffset);
    uint32_t bootLength = (uint32_t)((uint64_t)NvramGetBe32(&head.header.bootWords) * 4);
    if (Quit() || !walk->Row(CheckRegion("Boot Code", bootOffset, bootLength, repair, 0)) || Quit())
        return false;
    uint64_t second = (uint64_t)bootOffset + bootLength;
    if (second + 8 > CurrentNvramSize())
        return true; /* no room for a second block header: there is none */
    uint8_t hdr[8];
    if (util_nvmRead((uint32_t)second, reinterpret_cast<uint32_t*>(hdr), 2) != KV_OK) {
        util_print(kReadFailed);
        return false;
    }
    if (NvramGetBe32(hdr) != NVRAM_BOOTSTRAP_MAGIC)
        return true;
    return walk->Row(
        CheckRegion("2nd Boot Code", (uint32_t)second + 8, NvramGetBe32(hdr + 4), repair, 0));
}

bool LegacyWalk(_NIC_INFO* nic, int repair) {
    PrintLegacyHead();
    if (!OpenDiag(nic) || Quit())
        return false;
    Walk walk;
    if (!walk.Row(CheckRegion("Bootstrap", 0, NVRAM_HDR_SIZE, repair, 0)) || Quit())
        return false;
    if (FwQz7DirVerifyChecksum("Directory", NVRAM_DIR_OFFSET, NVRAM_DIR_SIZE, repair) != 0)
        return false;
    if (!walk.Row(CheckRegion("Manufacture", NVRAM_MANUF_OFFSET, NVRAM_MANUF_SIZE, repair, 0)))
        return false;
    if (util_device_support_manufactureII_region() &&
        !walk.Row(CheckRegion("Manufacture II", NVRAM_MANUF2_OFFSET, NVRAM_MANUF_SIZE, repair, 0)))
        return false;
    if (Quit())
        return false;
    /* read after the rows above, so that corrected trailers are seen */
    _KV_FW_EEPROM_INFO head;
    if (util_nvmRead(0, reinterpret_cast<uint32_t*>(&head), NVRAM_HEAD_SIZE / 4) != KV_OK) {
        util_print(kReadFailed);
        return false;
    }
    if (!WalkBootCode(head, repair, &walk) || !WalkPrimaryEntries(head, repair, &walk))
        return false;
    return !walk.unrepaired;
}

/* ---- in-memory rows -------------------------------------------------------- */

bool InMemRow(const uint8_t* image, uint32_t imageLength, const char* name, uint32_t offset,
              uint32_t length, int na) {
    return SeChkSumInMem(image, imageLength, name, offset, length, na) == 1;
}

bool InMemLegacy(const uint8_t* image, uint32_t imageLength) {
    PrintLegacyHead();
    if (Quit())
        return false;
    if (!InMemRow(image, imageLength, "Bootstrap", 0, NVRAM_HDR_SIZE, 0))
        return false;
    if (imageLength < NVRAM_HEAD_SIZE_SHORT ||
        FwQz7DirVerifyImageChecksum("Directory", NVRAM_DIR_OFFSET, NVRAM_DIR_SIZE, image, 0) != 0) {
        if (imageLength < NVRAM_HEAD_SIZE_SHORT) {
            PrintRowStart("Directory", NVRAM_DIR_OFFSET, NVRAM_DIR_SIZE);
            util_print("Failed\r\n");
        }
        return false;
    }
    if (!InMemRow(image, imageLength, "Manufacture", NVRAM_MANUF_OFFSET, NVRAM_MANUF_SIZE, 0))
        return false;
    if (util_image_support_multi_SDID(image) &&
        !InMemRow(image, imageLength, "Manufacture II", NVRAM_MANUF2_OFFSET, NVRAM_MANUF_SIZE, 0))
        return false;
    if (Quit())
        return false;
    uint32_t bootOffset = NvramGetBe32(image + NVRAM_HDR_BOOT_OFFSET);
    uint32_t bootLength = (uint32_t)((uint64_t)NvramGetBe32(image + NVRAM_HDR_BOOT_WORDS) * 4);
    if (!InMemRow(image, imageLength, "Boot Code", bootOffset, bootLength, 0) || Quit())
        return false;
    if (util_isTessan() && check_rsa_signature(image + bootOffset, bootLength) != 0) {
        util_print("RSA verification failed\n");
        return false;
    }
    uint64_t second = (uint64_t)bootOffset + bootLength;
    if (second + 8 <= imageLength && NvramGetBe32(image + second) == NVRAM_BOOTSTRAP_MAGIC &&
        !InMemRow(image, imageLength, "2nd Boot Code", (uint32_t)second + 8,
                  NvramGetBe32(image + second + 4), 0))
        return false;
    for (uint32_t i = 0; i < NVRAM_DIR_ENTRIES; i++) {
        const uint8_t* e = image + NVRAM_DIR_OFFSET + i * NVRAM_DIR_ENTRY_SIZE;
        uint32_t w1 = NvramGetBe32(e + 4);
        if (DirEntryWords(w1) == 0)
            continue;
        if (Quit())
            return false;
        uint32_t type = DirEntryType(w1);
        if (!InMemRow(image, imageLength, UtilCodeImageStr((uint8_t)type), NvramGetBe32(e + 8),
                      DirEntryBytes(w1), InMemNotApplicable(type)))
            return false;
    }
    return true;
}

} // namespace

int SeChkSum(const char* name, uint32_t offset, uint32_t length, int repair, int notApplicable) {
    return CheckRegion(name, offset, length, repair, notApplicable) == ROW_PASS ? 1 : 0;
}

int sb_showchksum(const char* name, uint32_t start, uint32_t length, uint32_t storedByte,
                  uint32_t sum, int repair, uint32_t correctedWord, uint32_t wordOffset) {
    util_print("%-16s %08X-%08X  %02X  %02X  ", name, start, start + length - 1, storedByte & 0xFF,
               (storedByte - sum) & 0xFF);
    if ((sum & 0xFF) == 0) {
        util_print("OK\n");
        return RC_SUCCESS;
    }
    util_print("Failed");
    if (!repair) {
        util_print("\r\n");
        return RC_NVRAM_CHECKSUM;
    }
    if (!util_cmdLineMode() && !AskCorrect()) {
        util_print("\r\n");
        return RC_NVRAM_CHECKSUM;
    }
    util_print(" -- Corrected");
    uint32_t at = wordOffset;
    uint32_t word = correctedWord;
    bool wrote = sb_save(&at, &word, 1) == RC_SUCCESS;
    uint32_t back = 0;
    uint32_t st = util_nvmRead(wordOffset, &back, 1);
    if (st != KV_OK) {
        util_debug("sb_showchksum: read-back failed (%u)\n", st);
        util_print(kReadFailed);
        return RC_NVRAM_READ;
    }
    if (!wrote || SwapByteU32(back) != correctedWord)
        util_print("but failed");
    util_print("\r\n");
    return RC_NVRAM_CHECKSUM;
}

int sb_patchChksum(const char* name, uint32_t offset, uint32_t* blockLength, int repair,
                   const uint8_t* image, uint32_t imageLength) {
    *blockLength = 0;
    const uint32_t* source = reinterpret_cast<const uint32_t*>(image);
    uint64_t limit = image != nullptr ? imageLength : CurrentNvramSize();
    uint32_t w = 0;
    uint32_t at = offset;
    if ((uint64_t)offset + 4 > limit || sb_load(&at, &w, 1, source) != RC_SUCCESS) {
        util_print("%-16s %08X-%08X  --  --  Failed\r\n", name, offset, offset + 3);
        return RC_NVRAM_CHECKSUM;
    }
    uint32_t length = sb_blockBytes(w);
    if (length > SB_MAX_PATCH_BYTES)
        length = SB_MAX_PATCH_BYTES;
    *blockLength = length;
    if ((uint64_t)offset + length > limit) {
        util_print("%-16s %08X-%08X  --  --  Failed\r\n", name, offset, offset + length - 1);
        return RC_NVRAM_CHECKSUM;
    }
    uint32_t* block = static_cast<uint32_t*>(calloc(1, SB_MAX_PATCH_BYTES));
    if (block == nullptr)
        return RC_NO_MEMORY;
    block[0] = w;
    int rc = length / 4 > 1 ? sb_load(&at, block + 1, length / 4 - 1, source) : RC_SUCCESS;
    if (rc != RC_SUCCESS) {
        util_print(kReadFailed);
        free(block);
        return RC_NVRAM_CHECKSUM;
    }
    uint8_t sum = 0;
    for (uint32_t i = 0; i < length / 4; i++)
        for (int b = 0; b < 4; b++)
            sum = (uint8_t)(sum + (block[i] >> (8 * b)));
    free(block);
    uint32_t stored = w >> 24;
    uint32_t corrected = (w & 0xFFFFFFu) | (((stored - sum) & 0xFF) << 24);
    return sb_showchksum(name, offset, length, stored, sum, repair, corrected, offset);
}

int EpromChksum(int repair) {
    _NIC_INFO* nic = util_curNic();
    if (nic == nullptr || gpNvm == nullptr)
        return 0;
    if (!HasEEPROMInfo()) {
        if (!Quit())
            util_print("Failed to get NVRAM information!\r\nPlease make sure no other "
                       "applications are exercising the same NIC.\r\n");
        return 0;
    }
    unsigned size = GetSeepromSize(0);
    if (size == 0) {
        if (!Quit())
            util_print("Failed to get NVRAM size!\r\n");
        return 0;
    }
    nic->nvramSize = size;
    /* an unreadable first word chooses no walk: a legacy repair would
     * write over a self-boot image */
    SbNvramKind kind = SB_KIND_LEGACY;
    if (sb_nvramKind(&kind) != RC_SUCCESS)
        return 0;
    if (kind == SB_KIND_HW) {
        uint32_t* words = static_cast<uint32_t*>(calloc(1, Round4Up(size < 160 ? 160 : size)));
        if (words == nullptr)
            return 0;
        bool ok = hw_sb_loadNvram(words, size / 4) == RC_SUCCESS && HwSelfbootReport(words, size);
        free(words);
        return ok ? 1 : 0;
    }
    if (kind == SB_KIND_SW) {
        selfboot_r6_t* s = static_cast<selfboot_r6_t*>(calloc(1, sizeof(selfboot_r6_t)));
        if (s == nullptr)
            return 0;
        bool ok = false;
        if (sb_loadImage(s, 3) == RC_SUCCESS) {
            if (sb_format(s->header[0]) == 0) {
                util_print("No checksum for Selfboot format0\r\n");
                ok = true;
            } else {
                ok = SelfbootWalk(s, repair, nullptr, 0);
            }
        }
        free(s);
        return ok ? 1 : 0;
    }
    int legacy = util_isLegacyBootCode();
    if (legacy == RC_NVRAM_READ)
        return 0;
    if (legacy == 0) {
        if (nic->useNVRAM != 1 && sb2_otpIsSelfbootII())
            util_print("This command does not check CRC in OTP\n");
        else
            util_print("There is no valid image in NVRAM\n");
        return 1;
    }
    return LegacyWalk(nic, repair) ? 1 : 0;
}

int SeChkSumInMem(const uint8_t* image, uint32_t imageLength, const char* name, uint32_t offset,
                  uint32_t length, int notApplicable) {
    PrintRowStart(name, offset, length);
    if ((uint64_t)offset + length > imageLength) {
        util_print("Failed\r\n");
        return 0;
    }
    if (notApplicable) {
        util_print("-------- -------- N/A\n");
        return 1;
    }
    if (length < 4) {
        util_print("Failed\r\n");
        return 0;
    }
    uint32_t stored = NvramGetLe32(image + offset + length - 4);
    uint32_t computed = ~Q5ComputeCrc32(image + offset, length - 4, 0xFFFFFFFFu);
    util_print("%08X %08X ", SwapByteU32(stored), SwapByteU32(computed));
    util_print(stored == computed ? "Ok\r\n" : "Failed\r\n");
    return stored == computed ? 1 : 0;
}

int EpromChksumInMem(const uint8_t* image, int imageLength) {
    _NIC_INFO* nic = util_curNic();
    if (nic == nullptr || image == nullptr || imageLength < 4)
        return 0;
    uint32_t length = (uint32_t)imageLength;
    unsigned size = GetSeepromSize(0);
    if (size == 0) {
        if (!Quit())
            util_print("Failed to get NVRAM size!\r\n");
        return 0;
    }
    nic->nvramSize = size;
    hw_sb_base first;
    memset(&first, 0, sizeof(first));
    first.w[0] = NvramGetBe32(image);
    if (hw_sb_isSelfbootImage(&first)) {
        uint32_t bytes = Round4Up(size < HW_SB_VPD_END ? HW_SB_VPD_END : size);
        uint32_t* words = static_cast<uint32_t*>(calloc(1, bytes));
        if (words == nullptr)
            return 0;
        uint32_t take = size < length ? size : length;
        memcpy(words, image, take);
        for (uint32_t i = 0; i < Round4Up(take) / 4; i++)
            words[i] = NvramGetBe32(&words[i]);
        bool ok = HwSelfbootReport(words, size);
        free(words);
        return ok ? 1 : 0;
    }
    uint32_t w0 = 0;
    memcpy(&w0, image, 4);
    if (sb_isSelfbootImage(w0)) {
        selfboot_r6_t* s = static_cast<selfboot_r6_t*>(calloc(1, sizeof(selfboot_r6_t)));
        if (s == nullptr)
            return 0;
        uint32_t end = 0;
        bool ok = false;
        if (sb_loadimage2structure(image, length, s, &end) == 0) {
            if (sb_format(s->header[0]) == 0) {
                util_print("No checksum for Selfboot format0\r\n");
                ok = true;
            } else {
                ok = SelfbootWalk(s, 0, image, length);
            }
        }
        free(s);
        return ok ? 1 : 0;
    }
    return InMemLegacy(image, length) ? 1 : 0;
}

/* ==== end of region checksums ============================================== */

/* ==== Board MAC keeping ====================================================
 * An image written over a controller keeps the MAC addresses the board
 * carries today. The controller's addresses count only when the region
 * that holds them is sound; otherwise the image keeps its own.
 */

#include "BootCode.h"
#include "ChipPredicates.h"
#include "Utility.h"
#include "OtpImage.h"
#include "selfboot.h"

namespace {

const uint32_t kMac0 = 126, kMac1 = 206, kMac2 = 522, kMac3 = 602;
const uint32_t kManufIIOffset = 512;

void PrintMac(const char* lead, const uint8_t* mac) {
    util_print("%sRestoring original MAC address %02X%02X%02X%02X%02X%02X\n", lead, mac[0], mac[1],
               mac[2], mac[3], mac[4], mac[5]);
}

void SealBlock(uint8_t* block) {
    NvramPutLe32(block + NVRAM_MANUF_CRC_SPAN,
                 ~Q5ComputeCrc32(block, NVRAM_MANUF_CRC_SPAN, 0xFFFFFFFFu));
}

bool BlockSound(const uint8_t* block) {
    return Q5ComputeCrc32(block, NVRAM_MANUF_SIZE, 0xFFFFFFFFu) == 0xDEBB20E3u;
}

/* 0 read, 4 failed (after its message). */
int ReadBlock(uint32_t offset, uint8_t* block) {
    if (util_nvmRead(offset, reinterpret_cast<uint32_t*>(block), NVRAM_MANUF_SIZE / 4) == KV_OK)
        return RC_SUCCESS;
    util_debug("util_RestoreMacAddr: reading the manufacturing block at 0x%X failed\n", offset);
    util_print("Failed to read MAC address!\n");
    return RC_NVRAM_READ;
}

int RestoreLegacy(uint8_t* image) {
    if (util_isLegacyBootCode() == 0) {
        util_debug("util_RestoreMacAddr: NVRAM holds no legacy boot code\n");
        return RC_SUCCESS;
    }
    uint8_t block[NVRAM_MANUF_SIZE];
    int rc = ReadBlock(NVRAM_MANUF_OFFSET, block);
    if (rc != RC_SUCCESS)
        return rc;
    if (!BlockSound(block)) {
        util_debug("util_RestoreMacAddr: manufacturing block CRC is wrong\n");
        return RC_SUCCESS;
    }
    const uint8_t* nv = block - NVRAM_MANUF_OFFSET; /* index by NVRAM offset */
    memcpy(image + kMac0, nv + kMac0, 6);
    PrintMac("\n", image + kMac0);
    if (util_isDualPorts()) {
        memcpy(image + kMac1, nv + kMac1, 6);
        PrintMac("", image + kMac1);
    }
    if (util_isDrevan()) {
        uint8_t block2[NVRAM_MANUF_SIZE];
        rc = ReadBlock(kManufIIOffset, block2);
        if (rc != RC_SUCCESS)
            return rc;
        if (!BlockSound(block2)) {
            util_debug("util_RestoreMacAddr: second manufacturing block CRC is wrong\n");
            SealBlock(image + NVRAM_MANUF_OFFSET);
            return RC_SUCCESS;
        }
        const uint8_t* nv2 = block2 - kManufIIOffset;
        memcpy(image + kMac1, nv + kMac1, 6);
        PrintMac("", image + kMac1);
        memcpy(image + kMac2, nv2 + kMac2, 6);
        PrintMac("", image + kMac2);
        memcpy(image + kMac3, nv2 + kMac3, 6);
        PrintMac("", image + kMac3);
        SealBlock(image + kManufIIOffset);
    }
    SealBlock(image + NVRAM_MANUF_OFFSET);
    return RC_SUCCESS;
}

int RestoreHwSelfBoot(uint32_t* image) {
    hw_sb_base nv;
    int rc = hw_sb_loadNvram(nv.w, HW_SB_HEADER_WORDS);
    if (rc != RC_SUCCESS)
        return rc;
    bool sound = (nv.w[0] & 0xFFFF) == HW_SB_MAGIC && (nv.w[0] >> 25) == hw_sb_parity(0, &nv) &&
                 (nv.w[2] >> 25) == hw_sb_parity(1, &nv) &&
                 ((nv.w[4] >> 16) & 0x3FFF) == hw_sb_parity(2, &nv);
    if (!sound) {
        util_debug("util_RestoreMacAddr: hardware self-boot header not usable\n");
        return RC_SUCCESS;
    }
    image[5] = nv.w[5];
    image[4] = (image[4] & 0xFFFF0000u) | (nv.w[4] & 0xFFFF);
    util_print("\nRestoring original MAC address %04X%08X\n", nv.w[4] & 0xFFFF, nv.w[5]);
    return RC_SUCCESS;
}

/* Header plus extension word of a software self-boot revision. */
uint32_t SwHeaderSpan(uint32_t revision) {
    static const uint32_t kSpan[8] = {20, 20, 24, 28, 32, 36, 80, 44};
    return revision < 8 ? kSpan[revision] : 20;
}

void CopySwMac(uint32_t* image, const uint32_t* nv, int hiWord, int loWord, bool high16,
               const char* lead) {
    uint32_t hi = high16 ? nv[hiWord] >> 16 : nv[hiWord] & 0xFFFF;
    if (high16)
        image[hiWord] = (image[hiWord] & 0x0000FFFFu) | (nv[hiWord] & 0xFFFF0000u);
    else
        image[hiWord] = (image[hiWord] & 0xFFFF0000u) | hi;
    image[loWord] = nv[loWord];
    if (lead != nullptr)
        util_print("%sRestoring original MAC address %04X%08X\n", lead, hi, nv[loWord]);
}

int RestoreSwSelfBoot(uint32_t* image, selfboot_r6_t* reference) {
    selfboot_r6_t* nv = reference;
    if (nv == nullptr) {
        nv = static_cast<selfboot_r6_t*>(AllocWrapper(sizeof(selfboot_r6_t)));
        if (nv == nullptr)
            return RC_NO_MEMORY;
        if (sb_loadImage(nv, 3) != RC_SUCCESS) {
            util_debug("util_RestoreMacAddr: the controller's self-boot image cannot be loaded\n");
            FreeWrapper(nv);
            return RC_SUCCESS;
        }
    }
    int rc = sb_verifyContent_buff(nv, 1, 0);
    if (rc == RC_SUCCESS) {
        const uint32_t* w = nv->header;
        /* With the caller's reference the lines are the caller's to print. */
        const char* first = reference == nullptr ? "\n" : nullptr;
        const char* next = reference == nullptr ? "" : nullptr;
        CopySwMac(image, w, 0, 1, false, first);
        if (util_isWendrel() || util_isOmbr()) {
            CopySwMac(image, w, 8, 14, true, next);
        } else if (util_isDrevan()) {
            CopySwMac(image, w, 8, 14, true, next);
            CopySwMac(image, w, 9, 15, true, next);
            CopySwMac(image, w, 10, 16, true, next);
        }
        if (sb_format(image[0]) != 0) {
            uint8_t* bytes = reinterpret_cast<uint8_t*>(image);
            uint32_t n = SwHeaderSpan(sb_revision(image[0]));
            bytes[n - 1] = (uint8_t)(bytes[n - 1] - sb_chksum(bytes, n));
        }
    }
    if (reference == nullptr)
        FreeWrapper(nv);
    return rc;
}

} // namespace

int util_RestoreMacAddr(void* image, int kind, selfboot_r6_t* reference) {
    switch (kind) {
    case MAC_KIND_HW_SELFBOOT:
        return RestoreHwSelfBoot(static_cast<uint32_t*>(image));
    case MAC_KIND_SW_SELFBOOT:
        return RestoreSwSelfBoot(static_cast<uint32_t*>(image), reference);
    case MAC_KIND_SB_OTP:
        return sb_otp_restoreMacAddr(static_cast<selfboot_r6_t*>(image));
    default:
        return RestoreLegacy(static_cast<uint8_t*>(image));
    }
}

/* ==== VPD checksum over the whole area ===================================== */

#include "Vpd.h"

/* A legacy VPD whose RV checksum balances only from the read-only tag is
 * re-encoded with the checksum over the whole area from its first byte.
 * Only the VPD area is written: the rest of the cached head may predate
 * the last write. */
int util_vpdchksumupdate(int flag) {
    if (flag == 0)
        return RC_SUCCESS;
    if (!HasEEPROMInfo()) {
        if (!util_quitRequested())
            util_print("Failed to get NVRAM information!\r\nPlease make sure no other applications "
                       "are exercising the same NIC.\r\n");
        return RC_NVRAM_READ;
    }
    if (sb_nvramIsSelfboot())
        return RC_SUCCESS;
    _NIC_INFO* nic = util_curNic();
    uint8_t* vpd = nic->eepromInfo.vpd;
    VpdInfo info;
    memset(&info, 0, sizeof(info));
    int fromReadOnly = 0;
    get_vpd_info(&info, vpd, &fromReadOnly);
    if (fromReadOnly != 1)
        return RC_SUCCESS;
    set_vpd_info(&info, vpd);
    if (util_nvmWrite(NVRAM_VPD_OFFSET, reinterpret_cast<uint32_t*>(vpd), NVRAM_VPD_SIZE / 4) !=
        KV_OK) {
        util_debug("util_vpdchksumupdate: writing the VPD failed\n");
        return RC_NVRAM_UPDATE;
    }
    UtilUpdateFWPassed();
    return RC_SUCCESS;
}

/* ==== end of board MAC keeping ============================================= */

/* ==== NVRAM configuration words: cfg and -w on the legacy layout ============
 * The settings live in the manufacturing blocks: per-port feature, PHY and
 * MAC fields and one word shared by all ports. A change rewrites the whole
 * 140-byte block with its CRC. The first block is kept in the controller's
 * cached head; the second block and everything shown come from a fresh read.
 */

#include "AntiRollback.h"
#include "DirView.h"
#include "ExtVpd.h"
#include "NvmCfg.h"

namespace {

const char kCfgNoInfo[] = "Failed to get NVRAM information!\r\nPlease make sure no other "
                          "applications are exercising the same NIC.\r\n";
const char kCfgNotSupported[] = "Feature not supported.\n";
const char kCfgNotForDevice[] = "Feature not supported for the device.\n";

/* NVRAM byte offsets of one port's fields. */
struct CfgPortPlace {
    uint32_t mac, feature, phy;
};
const CfgPortPlace kCfgPorts[4] = {
    {126, 196, 632}, {206, 212, 636}, {522, 592, 640}, {602, 608, 644}};
const uint32_t kCfgSharedWord = 220;
const uint32_t kCfgPhyShutdown = 0x40000;

/* The fresh head: zeroed first, so that bytes a short read leaves out
 * show as 0. */
struct CfgHead {
    uint8_t bytes[NVRAM_HEAD_SIZE];
};

uint32_t CfgPort() {
    return util_curNic()->family.portIndex;
}

bool CfgIs(const char* name, const char* what) {
    return strcmp(name, what) == 0;
}

bool CfgMgmtOnPort0() {
    return util_isWendrel() || util_isDrevan() || util_isOmbr();
}

/* Usable NVRAM head (and, unless only shown, not the one boot code we must
 * not touch): 0, 4 or 87. */
int CfgStart(bool changing) {
    if (!HasEEPROMInfo()) {
        if (!util_quitRequested())
            util_print(kCfgNoInfo);
        return RC_NVRAM_READ;
    }
    if (changing && isBadQuarrixBootCode()) {
        util_print(BAD_QUARRIX_BOOTCODE_TEXT);
        return RC_BAD_QUARRIX_BOOTCODE;
    }
    return RC_SUCCESS;
}

int CfgFreshRead(CfgHead* head) {
    memset(head->bytes, 0, sizeof(head->bytes));
    return eecfg_read(&util_curNic()->adapter, head->bytes) == 0 ? RC_SUCCESS : RC_NVRAM_READ;
}

int CfgCheckPort(bool message) {
    uint32_t port = CfgPort();
    if (port <= 3)
        return RC_SUCCESS;
    if (message)
        util_print("Unsupported Port ID %d\r\n", static_cast<int>(port));
    return RC_NIC_NOT_SUPPORTED;
}

/* Writes one 140-byte block (data in NVRAM order) at its offset after
 * sealing its CRC. */
int CfgWriteBlock(uint32_t offset, uint8_t* block, const char* lead) {
    NvramPutLe32(block + NVRAM_MANUF_CRC_SPAN,
                 ~Q5ComputeCrc32(block, NVRAM_MANUF_CRC_SPAN, 0xFFFFFFFFu));
    util_print("%sUpdating NVRAM ... \r\n", lead);
    uint32_t words[NVRAM_MANUF_SIZE / 4];
    memcpy(words, block, sizeof(words));
    uint32_t st = util_nvmWrite(offset, words, NVRAM_MANUF_SIZE / 4);
    if (st != KV_OK) {
        util_debug("cfg: writing the block at 0x%X failed (%u)\n", offset, st);
        UtilUpdateFWFail();
        return RC_NVRAM_UPDATE;
    }
    UtilUpdateFWPassed();
    return RC_SUCCESS;
}

/* The first block from the cache. A failed write puts the cached block back
 * as it was, so that no later write commits the refused change. */
int CfgWriteFirstBlock(const uint8_t* before, const char* lead) {
    uint8_t* cached = util_curNic()->eepromInfo.raw + NVRAM_MANUF_OFFSET;
    int rc = CfgWriteBlock(NVRAM_MANUF_OFFSET, cached, lead);
    if (rc != RC_SUCCESS)
        memcpy(cached, before, NVRAM_MANUF_SIZE);
    return rc;
}

int CfgWriteSecondBlock(CfgHead* head, const char* lead) {
    return CfgWriteBlock(NVRAM_MANUF2_OFFSET, head->bytes + NVRAM_MANUF2_OFFSET, lead);
}

/* Feature words of ports 0 and 1 come from the cache, 2 and 3 from the
 * fresh head. */
uint32_t CfgFeature(const CfgHead& head, uint32_t port) {
    const uint8_t* from = port < 2 ? util_curNic()->eepromInfo.raw : head.bytes;
    return NvramGetBe32(from + kCfgPorts[port].feature);
}

/* Presence of the firmware a feature bit enables: 0, or 91, 65, 97. */
int CfgFirmwarePresent(const char* name) {
    if (CfgIs(name, "ASF") && !util_hasASF()) {
        util_print("Error: %s firmware cannot be found in NVRAM!\r\n", "ASF");
        return 91;
    }
    if (CfgIs(name, "SMQ") && !util_hasSMQ()) {
        util_print("Error: %s firmware cannot be found in NVRAM!\r\n", "SMQ");
        return 65;
    }
    if (CfgIs(name, "MGMT") && !util_hasSMQ() && !util_hasIPMI() && !util_hasASF() &&
        !util_hasAPEFW1()) {
        util_print("Error: management firmware cannot be found in NVRAM!\r\n");
        return 97;
    }
    return RC_SUCCESS;
}

/* Bits 27, 21 and 20 of a boot-protocol code (bit 2, bits 1-0). */
uint32_t CfgProtocolBits(uint32_t code) {
    return (code & 3u) << 20 | (code & 4u) << 25;
}

uint32_t CfgProtocolIndex(uint32_t feature) {
    return ((feature >> 27) & 1u) << 2 | ((feature >> 20) & 3u);
}

} // namespace

const char* obr_protocol_str(uint32_t index) {
    static const char* const kNames[8] = {"PXE",     "RPL",     "BOOTP",   "iSCSI",
                                          "Invalid", "Invalid", "Invalid", "None"};
    return index < 8 ? kNames[index] : "Invalid";
}

int Update_fcfg(uint32_t value, uint32_t mask, const char* name) {
    int rc = CfgStart(true);
    if (rc != RC_SUCCESS)
        return rc;
    CfgHead head;
    if ((rc = CfgFreshRead(&head)) != RC_SUCCESS || (rc = CfgCheckPort(true)) != RC_SUCCESS)
        return rc;
    if ((rc = CfgFirmwarePresent(name)) != RC_SUCCESS)
        return rc;
    uint32_t port = CfgPort();
    bool phy = CfgIs(name, "PHY");
    bool onPort0 = CfgIs(name, "MGMT") && mask == 0x80 && CfgMgmtOnPort0();
    /* the second block exists only on chips that have it: nothing of it is
     * changed elsewhere */
    if (!util_device_support_manufactureII_region() && (phy || (port >= 2 && !onPort0))) {
        util_print(kCfgNotForDevice);
        return RC_NOT_SUPPORTED;
    }
    uint32_t feature[4], oldFeature[4], phyWord[4], oldPhy[4];
    for (uint32_t p = 0; p < 4; p++) {
        feature[p] = oldFeature[p] = CfgFeature(head, p);
        phyWord[p] = oldPhy[p] = NvramGetBe32(head.bytes + kCfgPorts[p].phy);
    }
    if (CfgIs(name, "OBR BOOT PROTOCOL")) {
        feature[port] = (feature[port] & ~0x08300000u) | CfgProtocolBits(value);
    } else {
        uint32_t b = value == 1 ? mask : 0;
        uint32_t* word = onPort0 ? &feature[0] : phy ? &phyWord[port] : &feature[port];
        *word = (*word & ~mask) | b;
    }
    util_debug("Update_fcfg: port %u mask 0x%X port0 0x%08X->0x%08X port1 0x%08X->0x%08X\n", port,
               mask, oldFeature[0], feature[0], oldFeature[1], feature[1]);
    _NIC_INFO* nic = util_curNic();
    if (feature[0] != oldFeature[0] || feature[1] != oldFeature[1]) {
        uint8_t before[NVRAM_MANUF_SIZE];
        memcpy(before, nic->eepromInfo.raw + NVRAM_MANUF_OFFSET, sizeof(before));
        NvramPutBe32(nic->eepromInfo.raw + kCfgPorts[0].feature, feature[0]);
        NvramPutBe32(nic->eepromInfo.raw + kCfgPorts[1].feature, feature[1]);
        return CfgWriteFirstBlock(before, "");
    }
    if (feature[2] != oldFeature[2] || feature[3] != oldFeature[3]) {
        NvramPutBe32(head.bytes + kCfgPorts[2].feature, feature[2]);
        NvramPutBe32(head.bytes + kCfgPorts[3].feature, feature[3]);
        return CfgWriteSecondBlock(&head, "");
    }
    if (phy) {
        for (uint32_t p = 0; p < 4; p++) {
            if (phyWord[p] != oldPhy[p]) {
                NvramPutBe32(head.bytes + kCfgPorts[p].phy, phyWord[p]);
                break;
            }
        }
        return CfgWriteSecondBlock(&head, "");
    }
    UtilUpdateFWPassed();
    return RC_SUCCESS;
}

int Update_scfg(uint32_t value, uint32_t mask, const char* name) {
    int rc = CfgStart(true);
    if (rc != RC_SUCCESS)
        return rc;
    static const struct {
        const char* name;
        uint32_t shift;
    } kPlaces[] = {{"ASPM", 1}, {"TPH", 26}, {"GEN", 15}, {"LFA", 22}, {"AUX_1G", 23}};
    int place = -1;
    for (int i = 0; i < 5; i++)
        if (CfgIs(name, kPlaces[i].name))
            place = i;
    if (place < 0 || (place == 0 && util_supportL1Aspm() != 1)) {
        util_print("Error: %s feature is not supported by this device!\r\n", name);
        return RC_NOT_SUPPORTED;
    }
    _NIC_INFO* nic = util_curNic();
    uint8_t* shared = nic->eepromInfo.raw + kCfgSharedWord;
    uint32_t old = NvramGetBe32(shared);
    uint32_t now = (old & ~mask) | ((value << kPlaces[place].shift) & mask);
    if (now == old)
        return RC_SUCCESS;
    uint8_t before[NVRAM_MANUF_SIZE];
    memcpy(before, nic->eepromInfo.raw + NVRAM_MANUF_OFFSET, sizeof(before));
    NvramPutBe32(shared, now);
    return CfgWriteFirstBlock(before, "");
}

int Update_mac(const NvmCfgRequest* request) {
    int rc = CfgStart(true);
    if (rc != RC_SUCCESS)
        return rc;
    CfgHead head;
    if ((rc = CfgFreshRead(&head)) != RC_SUCCESS || (rc = CfgCheckPort(false)) != RC_SUCCESS)
        return rc;
    uint32_t port = CfgPort();
    _NIC_INFO* nic = util_curNic();
    if (port < 2) {
        uint8_t before[NVRAM_MANUF_SIZE];
        memcpy(before, nic->eepromInfo.raw + NVRAM_MANUF_OFFSET, sizeof(before));
        memcpy(nic->eepromInfo.raw + kCfgPorts[port].mac, request->mac, 6);
        return CfgWriteFirstBlock(before, "\r\n");
    }
    if (!util_device_support_manufactureII_region()) {
        util_print(kCfgNotForDevice);
        return RC_NOT_SUPPORTED;
    }
    memcpy(head.bytes + kCfgPorts[port].mac, request->mac, 6);
    return CfgWriteSecondBlock(&head, "\r\n");
}

namespace {

/* The legacy VPD of the fresh head: 0 decoded, else the decoder's result. */
int CfgLegacyVpd(const CfgHead& head, VpdInfo* info) {
    uint8_t vpd[NVRAM_VPD_SIZE];
    memcpy(vpd, head.bytes + NVRAM_VPD_OFFSET, sizeof(vpd));
    return get_vpd_info(info, vpd, nullptr);
}

/* Extended VPD of the controller into block (1024 bytes): true when present. */
/* The extended VPD block: 0 with *found, or 4 when it could not be read
 * (never taken for a board without one: its legacy VPD area is another
 * region). */
int CfgExtVpd(uint8_t* block, bool* found) {
    memset(block, 0, EXTVPD_BLOCK_MAX);
    int any = 0;
    int rc = EXTVPD_if_extended_vpd(block, &any, 0);
    *found = rc == 0 && any;
    return rc == RC_NVRAM_READ ? rc : RC_SUCCESS;
}

int CfgShowV0(const CfgHead& head) {
    uint8_t block[EXTVPD_BLOCK_MAX + 4];
    bool found = false;
    if (CfgExtVpd(block, &found) != RC_SUCCESS)
        return RC_NVRAM_READ;
    if (found) {
        EXTVPD_show_vpd_info(block, "V0");
        return RC_SUCCESS;
    }
    VpdInfo info;
    if (CfgLegacyVpd(head, &info) == 0 && info.vendorV0[0] != 0)
        util_print("VPD (V0): %s\n", info.vendorV0);
    return RC_SUCCESS;
}

int CfgShowYb(const CfgHead& head) {
    uint8_t block[EXTVPD_BLOCK_MAX + 4];
    bool found = false;
    if (CfgExtVpd(block, &found) != RC_SUCCESS)
        return RC_NVRAM_READ;
    if (found) {
        EXTVPD_show_vpd_info(block, "YB");
        return RC_SUCCESS;
    }
    VpdInfo info;
    if (CfgLegacyVpd(head, &info) != 0 || info.systemYBLength == 0)
        return RC_SUCCESS;
    util_print("VPD (YB):");
    for (uint32_t i = 0; i < info.systemYBLength && i < sizeof(info.systemYB); i++)
        util_print(" 0x%x", info.systemYB[i]);
    util_print("\n");
    return RC_SUCCESS;
}

int CfgShowMinPackage() {
    uint32_t v[4] = {};
    int rc = get_min_version_for_component(ARB_PACKAGE, v, 4);
    if (rc != RC_SUCCESS)
        return rc;
    util_print("Minimum Package version: %d.%d.%d.%d\r\n", (int)v[0], (int)v[1], (int)v[2],
               (int)v[3]);
    return RC_SUCCESS;
}

void CfgShowManagement(uint32_t w, uint32_t w0) {
    if (util_hasASF())
        util_print("asf/smq: %d (asf)\r\n", (int)((w >> 7) & 1));
    else if (util_hasIPMI())
        util_print("asf/smq: %d (ipmi)\r\n", (int)((w >> 7) & 1));
    else if (util_hasSMQ())
        util_print("asf/smq: %d (smq)\r\n", (int)((w >> 7) & 1));
    else if (util_hasAPEFW1())
        util_print("mgmt fw: %d (APE fw)\r\n", (int)(((CfgMgmtOnPort0() ? w0 : w) >> 7) & 1));
    else
        util_print("Management firmware cannot be found in NVRAM\r\n");
}

int CfgShowAntiRollback() {
    _KV_FW_MEDIA_CODE_OFFSET_REGION entry;
    int index = 0;
    int rc = FwQz7DirFindEx(CODE_IMAGE_ANTI_ROLLBACK, &entry, &index);
    if (rc != RC_SUCCESS) {
        util_print("Failed to find Anti-Rollback configuration in NVM. Error code: %d\n", rc);
        return rc;
    }
    uint8_t bytes[ANTIROLLBACK_RECORD_BYTES] = {};
    uint32_t length = 0;
    if (FwQz7DirRead(CODE_IMAGE_ANTI_ROLLBACK, bytes, sizeof(bytes), &length) != RC_SUCCESS) {
        util_print("Anti-Rollback configuration not present in NVM.\n");
        return RC_SUCCESS;
    }
    if (length < ANTIROLLBACK_DATA_BYTES) {
        util_print("Anti-Rollback configuration read size mismatch.\n");
        return RC_SUCCESS;
    }
    int w[23];
    for (int i = 0; i < 23; i++)
        w[i] = static_cast<int>(NvramGetLe32(bytes + 4 * i));
    util_print("\n");
    util_print("Anti-Rollback configuration:\n");
    if (util_isDrevan())
        util_print("Bootcode Kelmar minimum version: %d.%d\n", w[0], w[1]);
    if (util_isOmbr())
        util_print("Bootcode Lissen minimum version: %d.%d\n", w[2], w[3]);
    util_print("OBR minimum version: %d.%d.%d\n", w[4], w[5], w[6]);
    util_print("UEFI minimum version: %d.%d.%d\n", w[7], w[8], w[9]);
    util_print("NCSI minimum version: %d.%d.%d.%d\n", w[10], w[11], w[12], w[13]);
    util_print("PCU minimum version: %d.%d.%d.%d\n", w[14], w[15], w[16], w[17]);
    util_print("Anti-rollback gate generation counter: %d\n", w[18]);
    util_print("Package version: %d.%d.%d.%d\n", w[19], w[20], w[21], w[22]);
    return RC_SUCCESS;
}

int CfgShowEverything(const CfgHead& head, int all) {
    uint32_t port = CfgPort();
    uint32_t w = NvramGetBe32(head.bytes + kCfgPorts[port].feature);
    uint32_t p = NvramGetBe32(head.bytes + kCfgPorts[port].phy);
    uint32_t s = NvramGetBe32(head.bytes + kCfgSharedWord);
    uint32_t w0 = NvramGetBe32(head.bytes + kCfgPorts[0].feature);
    util_print("obr/pxe: %d\r\n", (int)((w >> 1) & 1));
    util_print("PHY Shutdown: %d\r\n", (int)((p >> 18) & 1));
    CfgShowManagement(w, w0);
    if (util_supportL1Aspm())
        util_print("aspm: %d\n", (int)((s >> 1) & 1));
    else
        util_print("aspm: not supported for the device\n");
    if (util_supportTPH())
        util_print("TPH: %d\n", (int)((s >> 26) & 3));
    else
        util_print("TPH: not supported for the device\n");
    util_print("wol: %d\n", (int)(w & 1));
    if (all)
        util_print("gen: %d\n", (int)(((s >> 15) & 1) + 1));
    uint8_t block[EXTVPD_BLOCK_MAX + 4];
    bool found = false;
    if (CfgExtVpd(block, &found) != RC_SUCCESS)
        return RC_NVRAM_READ;
    if (found) {
        EXTVPD_show_vpd_info(block, "V0");
        util_print("\n");
        EXTVPD_show_vpd_info(block, "YB");
    } else {
        int rc = CfgShowV0(head);
        if (rc == RC_SUCCESS)
            rc = CfgShowYb(head);
        if (rc != RC_SUCCESS)
            return rc;
    }
    util_print("Secure SOC Enabled: %s\n", IsMarrowChipPresentOnCurrCtrl() ? "Yes" : "No");
    util_print("Link flap Avoidance: %s\n", (s >> 22) & 1 ? "Yes" : "No");
    util_print("Up to 1Gbs link in Vaux: %s\n", (s >> 23) & 1 ? "Yes" : "No");
    return CfgShowAntiRollback();
}

} // namespace

int display_nvmcfg(uint32_t selector, int all) {
    int rc = CfgStart(false);
    if (rc != RC_SUCCESS)
        return rc;
    CfgHead head;
    if ((rc = CfgFreshRead(&head)) != RC_SUCCESS || (rc = CfgCheckPort(true)) != RC_SUCCESS)
        return rc;
    uint32_t w = NvramGetBe32(head.bytes + kCfgPorts[CfgPort()].feature);
    switch (selector) {
    case NVMCFG_SHOW_ALL:
        return CfgShowEverything(head, all);
    case NVMCFG_SHOW_OBR_BOOT_PROTOCOL: {
        uint32_t index = CfgProtocolIndex(w);
        util_print("obr/pxe boot protocol: %d (%s)\r\n", (int)index, obr_protocol_str(index));
        return RC_SUCCESS;
    }
    case NVMCFG_SHOW_VPDV0:
        return CfgShowV0(head);
    case NVMCFG_SHOW_VPDYB:
        return CfgShowYb(head);
    case NVMCFG_SHOW_MINPKG:
        return CfgShowMinPackage();
    default:
        return RC_USAGE;
    }
}

/* ---- VPD keywords V0 and YB ---------------------------------------------- */

namespace {

/* One keyword's new value: V0 a text, YB raw bytes. */
struct VpdValue {
    char key[3];
    const uint8_t* data;
    uint32_t length;
    bool text;
};

void VpdSetEntry(ExtVpd_entry* e, const VpdValue& v) {
    memset(e->value, 0, sizeof(e->value));
    memcpy(e->value, v.data, v.length);
    e->length = static_cast<uint8_t>(v.length);
}

/* Extended VPD: the read-write entry of the keyword, else a free one. */
int VpdWriteExtended(uint8_t* block, const VpdValue& v) {
    ExtVpd_database table;
    EXTVPD_convert_EepBlock_to_SwDb(block, &table);
    ExtVpd_entry* hit = nullptr;
    for (ExtVpd_entry& e : table.entry)
        if ((e.flags & EXTVPD_FLAG_VALID) && (e.flags & EXTVPD_FLAG_RW) &&
            e.keyword[0] == v.key[0] && e.keyword[1] == v.key[1]) {
            hit = &e;
            break;
        }
    if (hit == nullptr) {
        for (ExtVpd_entry& e : table.entry)
            if (!(e.flags & EXTVPD_FLAG_VALID)) {
                hit = &e;
                break;
            }
        if (hit == nullptr) {
            util_print("No free entry for VPD keyword %s in the extended VPD!\r\n", v.key);
            return RC_NO_SPACE;
        }
        hit->keyword[0] = static_cast<uint8_t>(v.key[0]);
        hit->keyword[1] = static_cast<uint8_t>(v.key[1]);
        hit->flags = EXTVPD_FLAG_VALID | EXTVPD_FLAG_RW | (v.text ? EXTVPD_FLAG_TEXT : 0);
    }
    VpdSetEntry(hit, v);
    uint32_t length = (uint32_t)ExtVPD_Max_VPD_R_LENGTH + ExtVPD_Max_VPD_W_LENGTH;
    memset(block, 0, EXTVPD_BLOCK_MAX);
    /* a rebuilt block that leaves a field out would drop a value */
    if (length + 4 > EXTVPD_BLOCK_MAX ||
        EXTVPD_convert_SwDb_to_EepBlock(0, &table, block, 0) != 0) {
        util_print("VPD keyword %s does not fit in the extended VPD!\r\n", v.key);
        return RC_NO_SPACE;
    }
    return EXTVPD_write_block(block, length);
}

/* Legacy VPD of the fresh head: written only when it decoded, every default
 * it took was accepted, and the new value fits whole. */
int VpdWriteLegacy(const VpdValue& v) {
    CfgHead head;
    int rc = CfgFreshRead(&head);
    if (rc != RC_SUCCESS)
        return rc;
    uint8_t* area = head.bytes + NVRAM_VPD_OFFSET;
    VpdInfo info;
    int declined = 0;
    rc = get_vpd_info(&info, area, nullptr, &declined);
    if (rc != RC_SUCCESS)
        return rc;
    if (declined) {
        util_print("Default VPD values were not accepted; VPD not changed.\r\n");
        return RC_VPD_DEFAULTS_DECLINED;
    }
    if (v.text) {
        if (info.vendorV0[0] != 0)
            memset(info.vendorV0, 0, sizeof(info.vendorV0));
        memcpy(info.vendorV0, v.data, v.length < 16 ? v.length : 16);
    } else {
        info.systemYBLength = static_cast<uint8_t>(v.length);
        memcpy(info.systemYB, v.data, v.length);
    }
    const char* lost = nullptr;
    if (!vpd_fits(&info, &lost)) {
        util_print("VPD keyword %s does not fit in the VPD!\r\n", lost);
        return RC_NO_SPACE;
    }
    set_vpd_info(&info, area);
    uint32_t words[NVRAM_VPD_SIZE / 4];
    memcpy(words, area, sizeof(words));
    uint32_t st = util_nvmWrite(NVRAM_VPD_OFFSET, words, NVRAM_VPD_SIZE / 4);
    if (st != KV_OK) {
        /* the writers leave the controller unmarked, so this line is all
         * the operator sees of the failure */
        util_debug("cfg: writing the VPD failed (%u)\n", st);
        util_print("Write VPD failed!\r\n");
        return RC_NVRAM_UPDATE;
    }
    /* the cached head keeps what NVRAM now holds */
    memcpy(util_curNic()->eepromInfo.raw + NVRAM_VPD_OFFSET, area, NVRAM_VPD_SIZE);
    return RC_SUCCESS;
}

int VpdWrite(const VpdValue& v) {
    if (!HasEEPROMInfo()) {
        util_print("Failed to read NVRAM\n");
        return RC_NVRAM_READ;
    }
    uint8_t block[EXTVPD_BLOCK_MAX + 4];
    bool found = false;
    int rc = CfgExtVpd(block, &found);
    if (rc != RC_SUCCESS)
        return rc;
    if (found)
        return VpdWriteExtended(block, v);
    return VpdWriteLegacy(v);
}

} // namespace

int config_vpdv0(const uint8_t* text) {
    VpdValue v = {"V0", text, (uint32_t)strnlen(reinterpret_cast<const char*>(text), 16), true};
    return VpdWrite(v);
}

int config_vpdyb(const uint8_t* bytes) {
    uint32_t count = bytes[0] > NVMCFG_VPDYB_MAX ? NVMCFG_VPDYB_MAX : bytes[0];
    VpdValue v = {"YB", bytes + 1, count, false};
    return VpdWrite(v);
}

int generate_vpddump(const char* path) {
    if (!HasEEPROMInfo()) {
        util_print("Failed to read NVRAM\n");
        return RC_NVRAM_READ;
    }
    uint8_t block[EXTVPD_BLOCK_MAX + 4];
    bool found = false;
    int rc = CfgExtVpd(block, &found);
    if (rc != RC_SUCCESS)
        return rc;
    if (!found) {
        util_print("Extended VPD is not existing for this device.\n");
        return RC_DIR_NOT_FOUND;
    }
    /* the block read has its header, so a failed dump is a failed file; its
     * 1 would read as "quit" and end the interactive shell */
    if (EXTVPD_dump(block, path) != 0) {
        util_print("Failed to write the VPD file %s\r\n", path);
        return RC_WRITE_IMAGE_FILE;
    }
    return RC_SUCCESS;
}

/* ---- the request ----------------------------------------------------------- */

bool ParseDottedVersion(const char* text, uint32_t out[4]) {
    const char* p = text;
    for (int i = 0; i < 4; i++) {
        if (i > 0 && *p++ != '.')
            return false;
        if (*p < '0' || *p > '9')
            return false;
        uint64_t n = 0;
        for (; *p >= '0' && *p <= '9'; p++) {
            n = n * 10 + static_cast<uint64_t>(*p - '0');
            if (n > 0xFFFFFFFFu)
                return false;
        }
        out[i] = static_cast<uint32_t>(n);
    }
    return *p == 0;
}

namespace {

int CfgSetActiveMgmt(const uint8_t* text) {
    const char* t = reinterpret_cast<const char*>(text);
    int option = 0;
    if (t != nullptr && t[0] != 0 && t[1] == 0)
        option = t[0] == 't' ? 1 : t[0] == 'p' ? 2 : t[0] == 'm' ? 3 : 0;
    if (option == 0) {
        util_print("type for -setman should be <t|p|m>.\n");
        return RC_USAGE;
    }
    return util_set_active_mgmt_fw(option);
}

int CfgMinPackage(const uint8_t* text) {
    if (text == nullptr) {
        util_print("Invalid package version string.\r\n");
        return RC_ARB_BAD_ARGUMENT;
    }
    uint32_t v[4];
    if (!ParseDottedVersion(reinterpret_cast<const char*>(text), v)) {
        util_print("Invalid package version format. Expected X.X.X.X\r\n");
        return RC_USAGE;
    }
    if (int made = createAntiRollbackDir(); made != RC_SUCCESS) {
        util_print("Failed to create Anti-Rollback directory!\r\n");
        return made;
    }
    util_print("Writing package version %u.%u.%u.%u to NVM...\r\n", v[0], v[1], v[2], v[3]);
    int rc = set_min_version_for_component(ARB_PACKAGE, v, 4);
    if (rc != RC_SUCCESS) {
        util_print("Failed to set package version. Error code: %d\r\n", rc);
        return rc;
    }
    util_print("Package version set successfully: %u.%u.%u.%u\r\n", v[0], v[1], v[2], v[3]);
    return RC_SUCCESS;
}

int CfgDispatch(const NvmCfgRequest* r) {
    uint32_t value = r->value;
    switch (r->option & 0x3FFFFFu) {
    case NVMCFG_MAC:
        return Update_mac(r);
    case NVMCFG_OBR:
        return Update_fcfg(value, 0x2, "OBR");
    case NVMCFG_ASF:
        return Update_fcfg(value, 0x80, "ASF");
    case NVMCFG_SMQ:
        return Update_fcfg(value, 0x80, "SMQ");
    case NVMCFG_WOL:
        return Update_fcfg(value, 0x1, "WOL");
    case NVMCFG_ASPM:
        return Update_scfg(value, 0x2, "ASPM");
    case NVMCFG_SHOW:
        return display_nvmcfg(value, 0);
    case NVMCFG_MGMT:
        return Update_fcfg(value, 0x80, "MGMT");
    case NVMCFG_OBR_BOOT_PROTOCOL:
        return Update_fcfg(value, 0x8300000, "OBR BOOT PROTOCOL");
    case NVMCFG_TPH:
        return Update_scfg(value, 0xC000000, "TPH");
    case NVMCFG_VPDV0: {
        const char* t = reinterpret_cast<const char*>(r->text);
        if (t == nullptr || strlen(t) > 16) {
            util_print("VPD V0 string, \"%s\", should be 16 characters or less\n", t ? t : "");
            return RC_USAGE;
        }
        return config_vpdv0(r->text);
    }
    case NVMCFG_SETMAN:
        return CfgSetActiveMgmt(r->text);
    case NVMCFG_VPDGEN:
        return generate_vpddump(reinterpret_cast<const char*>(r->text));
    case NVMCFG_VPDYB:
        if (r->text == nullptr || r->text[0] > NVMCFG_VPDYB_MAX) {
            util_print("VPD YB data length should be %d or less\n", (int)NVMCFG_VPDYB_MAX);
            return RC_USAGE;
        }
        return config_vpdyb(r->text);
    case NVMCFG_SHOWALL:
        return display_nvmcfg(value, 1);
    case NVMCFG_GEN:
        return Update_scfg(value, 0x8000, "GEN");
    case NVMCFG_PHY_SHUTDOWN:
        return Update_fcfg(value, kCfgPhyShutdown, "PHY");
    case NVMCFG_LFA:
        return Update_scfg(value, 0x400000, "LFA");
    case NVMCFG_AUX:
        return Update_scfg(value, 0x800000, "AUX_1G");
    case NVMCFG_MINPKG:
        return CfgMinPackage(r->text);
    default:
        util_print(kCfgNotSupported);
        return RC_NOT_SUPPORTED;
    }
}

} // namespace

int Update_nvmcfg(const NvmCfgRequest* request, int* changed) {
    *changed = 0;
    int rc = CfgDispatch(request);
    uint32_t option = request->option & 0x3FFFFFu;
    if (rc == RC_SUCCESS && option != NVMCFG_SHOW && option != NVMCFG_SHOWALL)
        *changed = 1;
    return rc;
}

/* ==== end of NVRAM configuration words ===================================== */
