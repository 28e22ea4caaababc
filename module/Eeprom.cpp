/*
 * Eeprom.cpp - the management configuration record store: engine, record cipher, typed records,
 * check, save, dedicated MAC; leans on kvcfg, rc4, md5, the cipher settings and Utility.
 */
#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "CipherSettings.h"
#include "Clock.h"
#include "HostGlobals.h"
#include "Qz7Module.h"
#include "Utility.h"
#include "kvcfg.h"
#include "md5.h"
#include "rc4.h"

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

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "the stored format is read in place as little-endian");

// Names the library step under way. The save code sets it before a call so that abend can print it
// beside the error code, and WriteRecordsToController empties it again once the configuration is
// written. An empty text makes abend exit without a message.
const char* status = "";

namespace {

// kvcfgGetRecordForUpdate returns the allocation as an int and its errors as negative numbers, so
// a size with bit 31 set could not be told from a failure.
const uint32_t kMaxAllocation = 0x7FFFFFF0u; /* bit 31 clear, multiple of 16 */

// One past the last byte of length, not of capacity. It moves down when kvcfgTruncateBuf runs and
// up when kvcfgGetRecordForUpdate places a record beyond it, so it must not be kept across those
// calls.
uint8_t* AreaEnd(const kvcfg_api_t* api) {
    return api->data + api->length;
}

uint64_t OffsetOf(const kvcfg_api_t* api, const uint8_t* position) {
    return static_cast<uint64_t>(position - api->data);
}

// The range is half open: a cursor resting on the area's end is outside, and an area of length 0
// holds no position. Callers test this before they read through a cursor.
bool InArea(const kvcfg_api_t* api, const uint8_t* position) {
    return position >= api->data && position < AreaEnd(api);
}

enum SelectorKind { kSelFirst, kSelOrdinal, kSelNext, kSelIndex };

// Splits the one instance number into a selector by its range. 0x10003 asks for ordinal 3, 0x20003
// for the nearest ordinal above 3, and plain 3 for the fourth matching record, since indexes count
// from 0. KVCFG_FIRST is tested first; what fits no range is taken as an index.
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
    // The area's length stays as it was; only its contents close up. With length 100, off 20 and n
    // 30, the 50 bytes from 50 on move to 20 and bytes 70 to 99 become 0xFF, so the stream still
    // ends in a terminator.
    uint64_t end = api->length;
    // Source and destination overlap whenever more than n bytes follow the gap, hence memmove.
    memmove(api->data + off, api->data + off + n, end - off - n);
    memset(api->data + end - n, 0xFF, n);
}

/* Offset of property id inside a stream, -1 when absent. The scan stops at
 * a 0 id or where the length byte would lie outside the stream. */
int64_t FindProperty(const uint8_t* stream, uint32_t streamLength, uint8_t id) {
    uint64_t pos = 0;
    while (pos < streamLength) {
        uint8_t cur = stream[pos];
        // A 0 id ends the stream before it can be compared, so a search for id 0 gives -1. On a
        // hit the length byte is known to lie inside the stream, but the value is not; callers
        // must check its end themselves.
        if (cur == 0 || pos + 1 >= streamLength)
            break;
        if (cur == id)
            return static_cast<int64_t>(pos);
        // Id byte, length byte, then the value: a 4-byte value at offset 0 puts the next property
        // at offset 6.
        pos += 2u + stream[pos + 1];
    }
    return -1;
}

} // namespace

/* ---- handle and whole area --------------------------------------------- */

int kvcfgInit(kvcfg_api_t* api, uint8_t* buffer, uint64_t size) {
    // The handle borrows the buffer and does not free it. A null buffer gives an area of size 0,
    // which the walking functions treat as an empty store.
    if (api == nullptr)
        return KVCFG_FAILURE;
    // This also zeroes the cipher keys and read_length, so kvcfgSetCryptKeys has to come after
    // kvcfgInit.
    memset(api, 0, sizeof(*api));
    api->data = buffer;
    api->length = api->capacity = buffer != nullptr ? size : 0;
    return KVCFG_SUCCESS;
}

// Fills the whole capacity rather than length, so a record appended later still finds 0xFF behind
// it. The first byte then reads as the terminator and the store counts as empty. The length field
// is left alone.
int kvcfgFormatBuf(kvcfg_api_t* api) {
    if (api->data != nullptr)
        memset(api->data, 0xFF, api->capacity);
    return KVCFG_SUCCESS;
}

// Just stores the two keys; kvcfgCrypt derives a cipher key from them for each record. They must
// be in place before an enciphered record is read, written or verified.
int kvcfgSetCryptKeys(kvcfg_api_t* api, uint32_t key_a, uint32_t key_b) {
    if (api == nullptr)
        return KVCFG_FAILURE;
    api->key_a = key_a;
    api->key_b = key_b;
    return KVCFG_SUCCESS;
}

uint32_t kvcfgReadNVRAM(kvcfg_api_t* api, uint32_t handle) {
    // Cleared before the read, so after a failure a later write does not extend its byte count by
    // an outdated old length.
    api->read_length = 0;
    if (gpNvm == nullptr || gpNvm->kv_get_mgmt_config == nullptr)
        return KV_NO_SERVICES;
    // The library takes a 32-bit size, so a longer area is offered as UINT32_MAX bytes.
    uint32_t size = api->length > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(api->length);
    uint32_t rc = gpNvm->kv_get_mgmt_config(handle, api->data, size);
    // Remembers how much of the area the stored stream used. kvcfgWriteNVRAM compares it with the
    // stream at hand to cover a stored stream that was longer.
    if (rc == KV_OK)
        api->read_length = kvcfgGetLength(api);
    return rc;
}

uint32_t kvcfgWriteNVRAM(kvcfg_api_t* api, uint32_t handle, uint32_t* written) {
    if (written != nullptr)
        *written = 0;
    // Works out how many bytes to send. With a stream of 200 bytes, read_length 320 and length
    // 1024, the count rises to 320 and then to 324. If the area was cut to the stream's end and no
    // longer stream was read, the count is the stream alone.
    uint64_t count = kvcfgGetLength(api);
    if (api->read_length > count)
        count = api->read_length; /* overwrite what a longer old stream left */
    if (count < api->length)
        count += 4;
    // Keeps the library from being handed more bytes than the buffer holds.
    if (count > api->capacity)
        count = api->capacity;
    uint32_t rc = KvapiSetMgmtConfig(handle, api->data, static_cast<uint32_t>(count));
    if (rc == KV_OK && written != nullptr)
        *written = static_cast<uint32_t>(count);
    return rc;
}

// The used length is where the walk stops: at the terminator, at a header that is not valid, or at
// the area's end. Records behind a damaged header are therefore not counted.
uint64_t kvcfgGetLength(const kvcfg_api_t* api) {
    return OffsetOf(api, kvcfgFindRecordStreamTerminator(api));
}

// Measured against capacity, not length, because an append may grow the area up to capacity.
uint64_t kvcfgGetUnusedLength(const kvcfg_api_t* api) {
    uint64_t used = kvcfgGetLength(api);
    return api->capacity > used ? api->capacity - used : 0;
}

// Pulls length back to the end of the stream and returns how many bytes that dropped. Neither the
// bytes nor capacity change, so kvcfgGetRecordForUpdate can raise length again later.
uint64_t kvcfgTruncateBuf(kvcfg_api_t* api) {
    uint64_t end = kvcfgGetLength(api);
    uint64_t cut = api->length - end;
    api->length = end;
    return cut;
}

// Counts the records of a type and adds up the room they take: header plus allocated bytes, not
// the used length. With KVCFG_TYPE_ANY, free records count too. The sum is kept in 64 bits and cut
// to UINT32_MAX for the caller.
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

// Compares the watermark with its fixed text, deciphering it first when it is flagged as
// enciphered. With the wrong keys the text does not match, so this doubles as a check of the keys.
int CheckWatermark(const kvcfg_api_t* api, const uint8_t* record, const kvcfg_rec_header_t& h) {
    // Only an exact length of 16 is accepted. As a valid header has length no greater than
    // allocated, the copy below then stays inside the record.
    if (h.length != 16)
        return KVCFG_INVALID_WATERMARK;
    // The cipher works in place, so it runs on a copy and the stored record keeps its enciphered
    // bytes.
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
        // Two cases fail: an id in the last byte with no room for its length byte, and a value
        // running past the end. In a 5-byte stream an id with length 4 needs 6 bytes and is
        // refused. Bytes behind a 0 id are padding and are not examined.
        if (pos + 1 >= length || pos + 2u + stream[pos + 1] > length)
            return KVCFG_INVALID_PROPERTY_LENGTH;
        pos += 2u + stream[pos + 1];
    }
    return KVCFG_SUCCESS;
}

// Tests one record whose header the walk has already found valid. The checksum comes first, since
// the later tests read the data it covers.
int CheckRecord(const kvcfg_api_t* api, uint8_t* record, const kvcfg_rec_header_t& h) {
    const uint8_t* data = record + KVCFG_HEADER_SIZE;
    // The checksum is taken over the bytes as stored, enciphered or not, so this step needs no
    // keys. Free records are exempt.
    if (h.type != KVCFG_TYPE_FREE && !(h.flags & KVCFG_FLAG_NO_CHECKSUM) &&
        kvcfgCalcChksum(data, h.length) != h.checksum)
        return KVCFG_CHECKSUM_MISMATCH;
    // Looking the ordinal up gives the first record of that type bearing it. If that is not this
    // record, an earlier one has the same ordinal, and the later of the two is reported. Ordinal 0
    // means none was assigned and is not compared.
    if (h.ordinal != 0 && reinterpret_cast<uint8_t*>(kvcfgGetRecordHeader(
                              api, h.type, KVCFG_BY_ORDINAL(h.ordinal), nullptr)) != record)
        return KVCFG_DUPLICATE_ORDINAL;
    if (h.type == KVCFG_TYPE_WATERMARK) {
        int rc = CheckWatermark(api, record, h);
        if (rc != KVCFG_SUCCESS)
            return rc;
    }
    // An enciphered stream is skipped because its ids and lengths cannot be read without
    // deciphering it.
    if ((h.flags & (KVCFG_FLAG_PROPERTIES | KVCFG_FLAG_ENCRYPTED)) == KVCFG_FLAG_PROPERTIES)
        return CheckPropertyStream(data, h.length);
    return KVCFG_SUCCESS;
}

} // namespace

// Checks the records in order and stops at the first failure. The optional cursor then shows the
// place: the failing record, the bad header, or the first stray byte behind the terminator. On
// success it shows where the stream ended.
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
    // Records that fill the area to its last byte need no terminator.
    if (!InArea(api, walk))
        return KVCFG_SUCCESS;
    // The walk stopped inside the area. Unless a terminator stands here, it was a bad header that
    // stopped it.
    kvcfg_rec_header_t stop = kvcfgParseRecordHeader(api, walk);
    if (stop.type != KVCFG_TYPE_TERMINATOR)
        return KVCFG_INVALID_HEADER;
    // One 0xFF ends the stream, but the rest of the area has to be 0xFF as well.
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
    // Codes run from 0 down to -21 and the negated code is the table index, so -2 reads "Not
    // Found". A new code needs its text at the matching place and a new lower bound here.
    if (code > 0 || code < -21)
        return "Unknown";
    return kText[-code];
}

/* ---- walking ------------------------------------------------------------- */

kvcfg_rec_header_t kvcfgParseRecordHeader(const kvcfg_api_t* api, const uint8_t* position) {
    // Starts from an all-zero header, which is what a position outside the area yields.
    kvcfg_rec_header_t h;
    memset(&h, 0, sizeof(h));
    if (!InArea(api, position))
        return h;
    // The terminator is a single byte, so it is tested before the check for 16 bytes. Otherwise a
    // 0xFF in the last 15 bytes of the area would not end the stream.
    if (*position == KVCFG_TYPE_TERMINATOR) {
        h.type = KVCFG_TYPE_TERMINATOR;
        return h;
    }
    /* A header cut by the area's end reads as zero too (and is not valid):
     * nothing is read past the area. */
    if (static_cast<uint64_t>(AreaEnd(api) - position) < KVCFG_HEADER_SIZE)
        return h;
    // The result is a snapshot: later changes to the record in the area do not show in it.
    memcpy(&h, position, sizeof(h));
    return h;
}

// Decides whether the walk may step on or over a record. Once this holds, length bytes of data can
// be read without leaving the area, which the checksum and copy code relies on.
bool kvcfgIsValidHeader(const kvcfg_api_t* api, const kvcfg_rec_header_t* header,
                        const uint8_t* position) {
    // The other fields mean nothing in a terminator and are not looked at.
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
    // The cursor is set even when no record is found, so that it names the stream's end for an
    // empty store. The header is filled in as well, with whatever was parsed.
    kvcfg_rec_header_t h = kvcfgParseRecordHeader(api, api->data);
    if (header != nullptr)
        *header = h;
    if (h.type == KVCFG_TYPE_TERMINATOR || !kvcfgIsValidHeader(api, &h, api->data))
        return nullptr;
    return api->data;
}

// Steps from the record at the cursor to the one behind it. The header passed in must be the one
// that belongs to the cursor, because its allocated size gives the distance.
uint8_t* kvcfgNextRecord(const kvcfg_api_t* api, uint8_t** cursor, kvcfg_rec_header_t* header) {
    uint8_t* pos = *cursor;
    if (!InArea(api, pos) || header->type == KVCFG_TYPE_TERMINATOR)
        return nullptr;
    // Steps over the allocated bytes, not the used length: a record at 0 with 48 allocated bytes
    // is followed by one at 64.
    uint64_t next =
        OffsetOf(api, pos) + KVCFG_HEADER_SIZE + (header->allocated & ~KVCFG_ALLOC_BAD_BITS);
    // No room for another header byte: the cursor is parked on the area's end, which
    // kvcfgGetLength then reports as the used length.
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
    // The cursor now stands on the bad header while *header still describes the record before it.
    // The pair no longer belongs together, so the walk must not be resumed from here.
    if (!kvcfgIsValidHeader(api, &h, *cursor))
        return nullptr;
    *header = h;
    return *cursor;
}

// Runs the walk for its final cursor alone. The result can be the area's end itself, so it must be
// tested with InArea before it is read.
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
    // Finds a record by walking from the start, so among equal matches the first in the stream
    // wins. The returned pointer leads into the area, while the optional header receives a copy.
    // With no match the result is null and the header is left untouched.
    SelectorKind kind = KindOf(instance);
    uint16_t n = static_cast<uint16_t>(instance & 0xFFFF);
    // Counts only records that passed the type filter, so index 2 is the third record of that
    // type, not of the store. A negative index matches nothing.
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
        // Looks for the smallest ordinal above n, whatever order the records have. With n = 3 and
        // ordinals 9, 5, 7 it remembers 9, then 5, and returns 5 after the walk.
        case kSelNext:
            if (h.ordinal <= n)
                break;
            // Ordinal n + 1 cannot be bettered, so the walk can end here.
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

// Tells how large a record could become without moving. The last record can spread to the end of
// capacity; another one can take over free records directly behind it.
uint32_t kvcfgGetRecordMaxLength(const kvcfg_api_t* api, const uint8_t* record,
                                 const kvcfg_rec_header_t* header) {
    uint64_t max = header->allocated;
    uint64_t next = OffsetOf(api, record) + KVCFG_HEADER_SIZE + header->allocated;
    if (next >= api->length || api->data[next] == KVCFG_TYPE_TERMINATOR) {
        if (api->capacity > next)
            max += api->capacity - next;
    } else {
        // The header of each absorbed free record becomes usable space too. A record with 32
        // allocated bytes, followed by a free one with 48, can hold 32 + 16 + 48 = 96.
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

// Returns the lowest ordinal from 1 that no record of the type uses, or 65536 when none is left.
// Gaps are filled first: with 1, 2 and 4 in use the answer is 3.
uint32_t kvcfgGetNextAvailableOrdinal(const kvcfg_api_t* api, uint8_t type) {
    uint8_t used[65536 / 8];
    memset(used, 0, sizeof(used));
    uint8_t* cursor;
    kvcfg_rec_header_t h;
    for (uint8_t* p = kvcfgRewind(api, &cursor, &h); p != nullptr;
         p = kvcfgNextRecord(api, &cursor, &h)) {
        // One bit per ordinal: ordinal 10 is bit 2 of byte 1. Ordinal 0 gets marked too, but the
        // search below starts at 1.
        if (h.type == type)
            used[h.ordinal / 8] |= static_cast<uint8_t>(1u << (h.ordinal % 8));
    }
    for (uint32_t ordinal = 1; ordinal <= 65535; ordinal++) {
        if (!(used[ordinal / 8] & (1u << (ordinal % 8))))
            return ordinal;
    }
    return 65536;
}

// First fit: takes the earliest free record that is large enough, counting the space
// kvcfgGetRecordMaxLength finds behind it. Null means there is no gap to reuse, and the caller
// goes on to append.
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

// Maps a selector to the ordinal whose defaults apply: KVCFG_FIRST gives 1, 0x10003 gives 3,
// 0x20003 gives 4, and index 3 gives 4. It does not look into the store, so the record found there
// may have another ordinal.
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
    // Returns the data length, which may be 0, or a negative code. The output parameters are set
    // on success only. The data pointer leads into the area, and an enciphered record is handed
    // over still enciphered.
    kvcfg_rec_header_t h;
    kvcfg_rec_header_t* p = kvcfgGetRecordHeader(api, type, instance, &h);
    if (p == nullptr)
        return KVCFG_NOT_FOUND;
    uint8_t* d = reinterpret_cast<uint8_t*>(p) + KVCFG_HEADER_SIZE;
    // Checked before anything is handed out, over the stored bytes and thus without the keys.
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

// Gives readable data whether or not the record is enciphered. The caller must use the pointer
// from data, not assume its own buffer was filled.
int kvcfgGetRecordData(kvcfg_api_t* api, uint8_t type, int32_t instance, uint8_t* buffer,
                       uint32_t bufferSize, uint8_t** data, kvcfg_rec_header_t* header) {
    kvcfg_rec_header_t h;
    uint8_t* stored;
    int rc = kvcfgGetRecord(api, type, instance, &h, nullptr, &stored);
    if (rc < 0)
        return rc;
    if (header != nullptr)
        *header = h;
    // A plain record is returned as a pointer into the area with no copy made, so bufferSize does
    // not limit it and writing through the pointer changes the store.
    if (!(h.flags & KVCFG_FLAG_ENCRYPTED) && data != nullptr) {
        *data = stored;
        return rc;
    }
    // Deciphering happens in the caller's buffer and the area keeps the enciphered bytes. If the
    // buffer is too small the leading part still comes out right, because a stream cipher works
    // byte by byte from the start.
    uint32_t copied = copy_data(buffer, bufferSize, stored, h.length);
    if (h.flags & KVCFG_FLAG_ENCRYPTED)
        kvcfgCrypt(api, buffer, copied, h.type, instance, h.ordinal);
    if (data != nullptr)
        *data = buffer;
    return static_cast<int>(copied);
}

uint32_t copy_data(void* destination, uint32_t destinationSize, const void* source,
                   uint32_t sourceSize) {
    // The destination is cleared in full first, so a short source leaves zeros behind it: 6 bytes
    // into 10 end in 4 zeros and return 6. A null source clears the destination and returns 0.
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
    // FindProperty vouches for the length byte only, so the end of the value is tested here before
    // a pointer to it is given out.
    if (static_cast<uint64_t>(pos) + 2u + len > streamLength)
        return KVCFG_INVALID_PROPERTY_LENGTH;
    if (value != nullptr)
        *value = stream + pos + 2;
    return len;
}

int kvcfgGetProperty(const uint8_t* stream, uint32_t streamLength, uint8_t id, void* destination,
                     uint32_t destinationSize) {
    // The const is cast away for the shared search, and the value is then only read. When the id
    // is missing or its value overruns, the destination is left as it was; GetTyped uses this to
    // keep its defaults.
    uint8_t* value;
    int len = kvcfgGetPropertyPtr(const_cast<uint8_t*>(stream), streamLength, id, &value);
    if (len < 0)
        return len;
    copy_data(destination, destinationSize, value, static_cast<uint32_t>(len));
    // Returns the stored length even when it exceeds destinationSize, which lets a caller notice a
    // cut value.
    return len;
}

int kvcfgGetPropertyIDs(const uint8_t* stream, uint32_t streamLength, uint8_t* ids,
                        uint32_t maximum) {
    // Goes on counting beyond maximum, so a call with null ids tells how much room the list needs.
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

// Gives the offset where a further property would go. That is streamLength when the properties
// fill the stream exactly, and more when the last one overruns: in a 10-byte stream a lone
// property of length 9 gives 11. Callers must compare the result with streamLength.
uint32_t kvcfgFindPropertyStreamTerminator(const uint8_t* stream, uint32_t streamLength) {
    uint64_t pos = 0;
    while (pos < streamLength && stream[pos] != 0) {
        if (pos + 1 >= streamLength)
            return streamLength + 1; /* a lone id with no length byte runs over */
        pos += 2u + stream[pos + 1];
    }
    return pos > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(pos);
}

// Turns an overrun into an error and otherwise returns the bytes in use, without the 0 that ends
// the stream.
int kvcfgCalcPropertyStreamLength(const uint8_t* stream, uint32_t streamLength) {
    uint32_t end = kvcfgFindPropertyStreamTerminator(stream, streamLength);
    if (end > streamLength)
        return KVCFG_INVALID_PROPERTY_STREAM;
    return static_cast<int>(end);
}

// Starts from all ones and inverts the result. Empty data has checksum 0, which agrees with the 0
// length and 0 checksum that clear_record leaves.
uint32_t kvcfgCalcChksum(const uint8_t* data, uint32_t length) {
    if (length == 0)
        return 0;
    return ~Q5ComputeCrc32(data, length, 0xFFFFFFFFu);
}

/* ---- writing ------------------------------------------------------------- */

int kvcfgGetRecordForUpdate(kvcfg_api_t* api, uint8_t type, int32_t instance, int32_t flags,
                            uint32_t length, uint32_t extra, kvcfg_rec_header_t** header,
                            uint8_t** data) {
    // First half of a write: finds or makes room and hands out plain data to edit;
    // kvcfgUpdateRecord is the second half and seals it. Sizes round up to a multiple of 16, so 52
    // becomes 64 and 1016 becomes 1024.
    uint32_t size = (length + extra + 15u) & ~15u;
    // Catches a sum that wrapped past 32 bits.
    if (size < length)
        return KVCFG_INVALID_PADDING;
    if (size > kMaxAllocation)
        return KVCFG_INSUFFICIENT_SPACE;

    kvcfg_rec_header_t h;
    kvcfg_rec_header_t* found = kvcfgGetRecordHeader(api, type, instance, &h);
    kvcfg_rec_header_t* old = nullptr;
    // An existing record keeps its own flags and ordinal at this stage; the flags passed in matter
    // for a new record only.
    int32_t inForce = flags;
    uint16_t ordinal = 0;
    if (found != nullptr) {
        inForce = h.flags;
        ordinal = h.ordinal;
        // Too little room in place and behind it, so the record must move. Its contents do not
        // come along: the new place starts out zeroed.
        if (kvcfgGetRecordMaxLength(api, reinterpret_cast<uint8_t*>(found), &h) < size) {
            old = found; /* moves; deleted once the new place is certain */
            found = nullptr;
        }
    }
    // Applies to a new record and to an existing one without an ordinal. An ordinal selector such
    // as 0x10005 fixes the number at 5; other selectors get the lowest unused one.
    if (ordinal == 0) {
        ordinal = KindOf(instance) == kSelOrdinal
                      ? static_cast<uint16_t>(instance & 0xFFFF)
                      : static_cast<uint16_t>(kvcfgGetNextAvailableOrdinal(api, type));
    }

    uint8_t* place;
    // The record stays where it is and keeps its data, including properties the caller does not
    // rewrite. Its allocation can grow but does not shrink.
    if (found != nullptr) {
        place = reinterpret_cast<uint8_t*>(found);
        uint8_t* d = place + KVCFG_HEADER_SIZE;
        if (size > h.allocated) /* grown over free space: start it clean */
            memset(d + h.allocated, 0, size - h.allocated);
        else
            size = h.allocated;
        // The caller edits plain data; kvcfgUpdateRecord enciphers it again. Leaving out that
        // second call would leave the record in plain text with its encrypted flag still set.
        if (h.flags & KVCFG_FLAG_ENCRYPTED)
            kvcfgCrypt(api, d, h.length, type, instance, ordinal);
    } else {
        place = kvcfgFindAvailableSpace(api, size);
        if (place == nullptr) {
            place = kvcfgFindRecordStreamTerminator(api);
            // Ending exactly at capacity is refused, which leaves at least one byte for the
            // terminator. With capacity 1024, an append at 944 of 64 data bytes would end at 944 +
            // 16 + 64 = 1024 and fails.
            if (OffsetOf(api, place) + size + KVCFG_HEADER_SIZE >= api->capacity)
                return KVCFG_INSUFFICIENT_SPACE;
        }
        // Deleted only now, when no error can follow, so a failed update leaves the old record
        // intact. Its space therefore could not be offered for the new place.
        if (old != nullptr)
            delete_record(old);
        memset(place, 0, KVCFG_HEADER_SIZE + size);
    }

    // The place may lie beyond length but within capacity. Unless length were raised, the walk
    // would find the header invalid and not reach the record.
    uint64_t end = OffsetOf(api, place) + KVCFG_HEADER_SIZE + size;
    if (end > api->length)
        api->length = end;

    kvcfg_rec_header_t* out = reinterpret_cast<kvcfg_rec_header_t*>(place);
    out->type = type;
    if (inForce != KVCFG_FLAGS_KEEP)
        out->flags = static_cast<uint8_t>(inForce);
    out->ordinal = ordinal;
    // Holds the whole allocation, so the walk can step over the record even before it is sealed.
    out->allocated = size;
    out->length = length;
    // The checksum stays 0 until the data is final and kvcfgUpdateRecord computes it.
    out->checksum = 0;
    if (header != nullptr)
        *header = out;
    if (data != nullptr)
        *data = place + KVCFG_HEADER_SIZE;
    // The result is the allocation, which can exceed the length asked for; PutTyped uses all of it
    // as room for its stream.
    return static_cast<int>(size);
}

int kvcfgUpdateRecord(kvcfg_api_t* api, kvcfg_rec_header_t* header, int32_t instance, int32_t flags,
                      uint8_t* data, uint32_t length) {
    // Second half of a write: trims, enciphers, pads and seals, in that order. The data must be
    // the record's own, in plain form, with allocated bytes behind the pointer, since the tail up
    // to allocated is cleared.
    int32_t inForce = flags == KVCFG_FLAGS_KEEP ? header->flags : flags;
    uint32_t allocated = header->allocated;
    if (length > allocated)
        return KVCFG_INVALID_LENGTH;
    // A property record's length becomes the part of the stream in use. A 64-byte allocation
    // holding 40 bytes of properties is stored with length 40 and 24 zero bytes after it. This
    // must precede enciphering, which hides the ids and lengths.
    if (inForce & KVCFG_FLAG_PROPERTIES) {
        int streamLength = kvcfgCalcPropertyStreamLength(data, length);
        if (streamLength < 0)
            return streamLength;
        length = static_cast<uint32_t>(streamLength);
    }
    // Comes before the checksum, which has to cover the bytes as stored.
    if (inForce & KVCFG_FLAG_ENCRYPTED)
        kvcfgCrypt(api, data, length, header->type, instance, header->ordinal);
    memset(data + length, 0, allocated - length);
    return kvcfgUpdateRecordHeader(api, header, inForce, data, length);
}

int kvcfgUpdateRecordHeader(kvcfg_api_t*, kvcfg_rec_header_t* header, int32_t flags,
                            const uint8_t* data, uint32_t length) {
    // Set first, because the new flags decide whether a checksum is kept.
    if (flags != KVCFG_FLAGS_KEEP)
        header->flags = static_cast<uint8_t>(flags);
    // With null data, or with checksums switched off by the flag, the checksum field keeps its
    // present value.
    if (data != nullptr && !(header->flags & KVCFG_FLAG_NO_CHECKSUM))
        header->checksum = kvcfgCalcChksum(data, length);
    header->length = length;
    return KVCFG_SUCCESS;
}

int kvcfgPutProperty(uint8_t* stream, uint32_t streamLength, uint8_t id, const void* value,
                     uint32_t valueLength) {
    // A property's length is stored in one byte.
    if (valueLength > 255)
        return KVCFG_INVALID_PROPERTY_LENGTH;
    int64_t pos = FindProperty(stream, streamLength, id);
    if (pos >= 0) {
        // A stored value that is long enough is overwritten in place and keeps its length. Writing
        // 5 bytes over 8 leaves 3 zeros behind them and returns 8, so the result can exceed
        // valueLength.
        uint32_t stored = stream[pos + 1];
        uint64_t end = static_cast<uint64_t>(pos) + 2u + stored;
        if (end > streamLength)
            return KVCFG_INVALID_PROPERTY_STREAM;
        if (stored < valueLength) {
            /* too short to take the value: cut it out, append anew */
            memmove(stream + pos, stream + end, streamLength - end);
            // The bytes freed at the end become 0, so the shortened stream is still properly ended
            // and the append below finds its place.
            memset(stream + streamLength - (2u + stored), 0, 2u + stored);
            pos = -1;
        } else {
            memset(stream + pos + 2, 0, stored);
            if (value != nullptr && valueLength > 0)
                memcpy(stream + pos + 2, value, valueLength);
            return static_cast<int>(stored);
        }
    }
    // For a stream whose last property overruns, this offset is already past the end, and the room
    // check refuses it.
    uint64_t at = kvcfgFindPropertyStreamTerminator(stream, streamLength);
    // A property may end exactly at the stream's end: offset 50 with 12 value bytes fills 64. No 0
    // id follows then, and readers stop at the stream length instead.
    if (at + 2u + valueLength > streamLength)
        return KVCFG_INSUFFICIENT_SPACE;
    stream[at] = id;
    stream[at + 1] = static_cast<uint8_t>(valueLength);
    // A null value still reserves valueLength zero bytes.
    memset(stream + at + 2, 0, valueLength);
    if (value != nullptr && valueLength > 0)
        memcpy(stream + at + 2, value, valueLength);
    return static_cast<int>(valueLength);
}

int kvcfgPutPropertyString(uint8_t* stream, uint32_t streamLength, uint8_t id, const char* text,
                           uint32_t width) {
    // Stores the text at a fixed width padded with zeros, so a later text of that width still fits
    // in place. "Operator" at width 16 takes 8 letters and 8 zeros. A text as long as the width is
    // stored without a closing zero; a longer one is cut.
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
    // Runs the whole write in one go: make room, copy, seal. The flags passed here do reach an
    // existing record, because kvcfgUpdateRecord applies them, and KVCFG_FLAGS_KEEP leaves the
    // flags as they are.
    kvcfg_rec_header_t* header;
    uint8_t* data;
    int rc = kvcfgGetRecordForUpdate(api, type, instance, flags, length, extra, &header, &data);
    if (rc < 0)
        return rc;
    if (source != nullptr && length > 0)
        memcpy(data, source, length);
    return kvcfgUpdateRecord(api, header, instance, flags, data, length);
}

// Needs a header with a correct allocated value, since that many bytes are cleared. The record
// keeps its type and place in the stream.
void clear_record(kvcfg_rec_header_t* record) {
    record->checksum = 0;
    record->length = 0;
    memset(reinterpret_cast<uint8_t*>(record) + KVCFG_HEADER_SIZE, 0, record->allocated);
}

// Turns a record into free space without moving others: allocated stays, so the walk still steps
// over it and kvcfgFindAvailableSpace can offer it again. kvcfgRemoveRecord closes the gap
// instead.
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
    // Everything behind the record moves down, so pointers into later records, and to this one,
    // are stale afterwards.
    CutArea(api, OffsetOf(api, reinterpret_cast<uint8_t*>(p)), KVCFG_HEADER_SIZE + h.allocated);
    return KVCFG_SUCCESS;
}

// Squeezes out free records and those with nothing allocated, whatever their type, and returns the
// bytes gained. It walks by offset of its own, because the cuts shift the records under a normal
// cursor.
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
            // The position is not advanced: the next record has just slid into it. The 0xFF fill
            // at the end makes sure a terminator is met.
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
    // Enciphers or deciphers data in place; RC4 is its own inverse, so one function does both. The
    // key depends on the record's type, its number and the two controller keys. The stream starts
    // anew on each call, so data must begin at the record's first byte.
    static const unsigned char kText[] = KVCFG_CIPHER_TEXT;
    const unsigned textLength = sizeof(kText) - 1;
    // The ordinal takes precedence over the selector, so a record gets the same key however it was
    // looked up. Ordinal 3 gives 2, just as index 2 does without an ordinal. Only the low byte
    // counts: ordinal 257 gives 0.
    uint8_t instanceByte;
    if (ordinal != 0)
        instanceByte = static_cast<uint8_t>(ordinal - 1);
    else if (instance == KVCFG_FIRST)
        instanceByte = 0;
    else
        instanceByte = static_cast<uint8_t>(instance & 0xFF);

    unsigned char keyA[4], keyB[4];
    // Lays the keys out least significant byte first.
    for (unsigned i = 0; i < 4; i++) {
        keyA[i] = static_cast<unsigned char>(api->key_a >> (8 * i));
        keyB[i] = static_cast<unsigned char>(api->key_b >> (8 * i));
    }
    // Offsets at which the text is fed in again. Keys of 13 and 10 give 5 and 5 + 2 = 7; the
    // largest possible is 14. The text must be at least that long, or the unsigned lengths below
    // would wrap.
    unsigned tail1 = api->key_a % 8;
    unsigned tail2 = tail1 + api->key_b % 8;

    MD5_CTX context;
    unsigned char key[16];
    // The order and extent of these pieces are part of the stored format: any change makes
    // existing enciphered records unreadable.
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

// Enciphers a stored record where it lies. An already enciphered one is left alone, since a second
// pass would turn it back into plain text.
int kvcfgEncryptRecord(kvcfg_api_t* api, uint8_t type, int32_t instance) {
    kvcfg_rec_header_t h;
    kvcfg_rec_header_t* p;
    uint8_t* data;
    int rc = kvcfgGetRecord(api, type, instance, &h, &p, &data);
    if (rc < 0)
        return rc;
    if (h.flags & KVCFG_FLAG_ENCRYPTED)
        return KVCFG_SUCCESS;
    // The plain mark is dropped as the encrypted flag is set, so the two do not stand together.
    int32_t flags = (h.flags | KVCFG_FLAG_ENCRYPTED) & ~KVCFG_FLAG_PLAIN_MARK;
    return kvcfgUpdateRecord(api, p, instance, flags, data, h.length);
}

int kvcfgCreateWatermarkRecord(kvcfg_api_t* api, int32_t flags) {
    // The watermark type is not in the typed table, so this ends in a raw record of 16 bytes, the
    // length CheckWatermark insists on.
    return kvcfgPutRecord(api, KVCFG_TYPE_WATERMARK, KVCFG_FIRST, flags, KVCFG_WATERMARK_TEXT, 16,
                          0);
}

/* ---- typed records ------------------------------------------------------- */

namespace {

// Tells PutTyped and GetTyped how to treat a field. Texts are padded and given back their closing
// zero; numbers and byte arrays are copied as they lie in memory.
enum PropKind : uint8_t { kNumber, kBytes, kText };

// Ties a property id to a field of a record structure. Writing and reading both run from these
// tables, so a field without an entry is neither stored nor loaded.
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
// Leaves the closing zero out of the width. GetTyped adds that byte back when it reads the text.
#define KV_TEXT(rec, id, field)                                                                    \
    { id, kText, sizeof(rec::field) - 1, offsetof(rec, field) }

/* Which instance selectors a writer accepts. */
enum InstancePolicy { kSingle, kPerInstance, kUpTo32, kIpmiUsers };

// Describes one typed record in full: where its fields go, how much room it asks for, its defaults
// and its permitted instances. It lets one writer and one reader serve the types.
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

// Cuts a text that is too long and still closes it with a zero.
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

// The fill functions receive a structure already zeroed by FillDefaults, so they set just the
// fields whose default is not zero.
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
    // The first two ordinals have a value of their own; the others start at 0.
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

// Ordinals 1 to 4 take a row of the table, and the rest get an empty name and p7 = 15. Ordinal 1
// has a row but no name.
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
    // Tested before the table is indexed with ordinal - 1, where an ordinal of 0 would wrap.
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
    // Four ordinals have fixed texts; the others are named after their number, so ordinal 7
    // becomes "TLVN:Role7" and "Role 7".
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
        // Adds one bit to the value shared by the other ordinals, making it 0xFF000012 for ordinal
        // 4.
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

// The property count comes from sizeof, so props must be the array itself and not a pointer to it.
#define KV_TYPE(type, reserved, rec, props, fill, policy)                                          \
    { type, reserved, sizeof(rec), props, sizeof(props) / sizeof(props[0]), fill, policy }

// The list of types handled by property tables; kvcfgPutRecord stores a type not listed here as
// raw bytes. The reserved size is rounded up to 16 later, so the management record's 1016 becomes
// 1024. A structure added here must also fit into FullRecord.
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

// Null marks a type without a table. kvcfgPutRecord tests for that; Defaults, GetTyped and the put
// macros use the result directly, so their types must be listed.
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
    // Names the start of the union, from which a PropDesc offset leads to the field.
    unsigned char bytes[1];
};

void FillDefaults(const TypeDesc& t, FullRecord* full, int32_t instance) {
    // Clears the whole union, so the fields a fill function leaves out are zero.
    memset(full, 0, sizeof(*full));
    if (t.fill != nullptr)
        t.fill(full, instance);
}

// Builds the defaults at full size and copies out as much as the caller's size allows. A larger
// destination gets zeros behind the structure, a smaller one just the leading fields.
void Defaults(uint8_t type, void* record, uint32_t size, int32_t instance) {
    const TypeDesc* t = FindType(type);
    FullRecord full;
    FillDefaults(*t, &full, instance);
    copy_data(record, size, &full, t->structSize);
}

// Refuses selectors that do not name one definite slot, and slots out of range, before the store
// is touched. Single and per-instance types pass without a test.
int CheckInstance(InstancePolicy policy, int32_t instance) {
    SelectorKind kind = KindOf(instance);
    uint32_t ordinal = static_cast<uint32_t>(instance & 0xFFFF);
    // The cast turns a negative index into a very large one, so the upper bound refuses it as
    // well.
    uint32_t index = static_cast<uint32_t>(instance);
    switch (policy) {
    case kUpTo32:
        // Slots are index 0 to 31 or, for the same ones, ordinal 1 to 32. A bad ordinal gets an
        // error code of its own.
        if (kind == kSelFirst || kind == kSelNext || (kind == kSelIndex && index >= 32))
            return KVCFG_INVALID_INSTANCE;
        if (kind == kSelOrdinal && (ordinal == 0 || ordinal > 32))
            return KVCFG_INVALID_ORDINAL;
        break;
    case kIpmiUsers:
        // Allows 63 slots: index 0 to 62, or ordinal 1 to 63.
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
    // A type with one record ignores the instance it is given, so it cannot get a second record
    // through this path.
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
    // The stream may use the entire allocation, including what rounding added. In a record updated
    // in place the old properties are still there: known ids are overwritten and unknown ones
    // survive.
    uint32_t streamLength = static_cast<uint32_t>(allocation);

    // Caller data is laid over the defaults. A null record writes pure defaults, and a size
    // smaller than the structure leaves its later fields at their defaults.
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
    // KVCFG_FLAGS_KEEP leaves the flags that kvcfgGetRecordForUpdate put in the header. Other
    // flags get the property bit added, without which the record would be sealed at its full
    // allocation and not read as a stream.
    int32_t sealFlags = flags == KVCFG_FLAGS_KEEP ? flags : (flags | KVCFG_FLAG_PROPERTIES);
    rc = kvcfgUpdateRecord(api, header, instance, sealFlags, data, streamLength);
    // The copy may hold account or key data; explicit_bzero is not optimised away as a plain
    // memset could be.
    explicit_bzero(&full, sizeof(full));
    return rc;
}

int GetTyped(kvcfg_api_t* api, uint8_t type, uint32_t workSize, void* record, uint32_t size,
             kvcfg_rec_header_t* header) {
    // Reads a single-instance record over its defaults: a property missing from the store, or one
    // that overruns, leaves the default in place. workSize must not exceed the 1024 bytes of work.
    const TypeDesc& t = *FindType(type);
    FullRecord full;
    FillDefaults(t, &full, KVCFG_FIRST);
    uint8_t work[1024];
    uint8_t* stream = nullptr;
    // For a plain record the stream points into the area and work stays unused; an enciphered one
    // is deciphered into work, cut at workSize.
    int rc = kvcfgGetRecordData(api, type, KVCFG_FIRST, work, workSize, &stream, header);
    if (rc >= 0) {
        uint32_t streamLength = static_cast<uint32_t>(rc);
        for (size_t i = 0; i < t.propCount; i++) {
            const PropDesc& p = t.props[i];
            unsigned char* field = full.bytes + p.offset;
            // A text gets one byte more than its width, so the clearing done by copy_data reaches
            // the closing zero.
            uint32_t room = p.kind == kText ? p.width + 1u : p.width;
            kvcfgGetProperty(stream, streamLength, p.id, field, room);
            // Needed when the stored text is longer than the field: with width 16 and 20 stored
            // bytes, 17 are copied and the last becomes the zero.
            if (p.kind == kText)
                field[p.width] = '\0';
        }
    }
    // Also done after an error, so the caller then receives the defaults together with the error
    // code.
    copy_data(record, size, &full, t.structSize);
    explicit_bzero(work, sizeof(work));
    explicit_bzero(&full, sizeof(full));
    return rc < 0 ? rc : KVCFG_SUCCESS;
}

} // namespace

// The types called with -1 here have fill functions that ignore the instance, or none at all.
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
// Here the instance matters: it is turned into an ordinal, which picks the default values.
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
// This type has no fill function, so the result is all zero for each instance.
void kvcfgGetWSEventSubscriptionRecordDefaults(void* r, uint32_t size, int32_t instance) {
    Defaults(KVCFG_TYPE_WSEVENT_SUBSCRIPTION, r, size, instance);
}
void kvcfgGet8021xRecordDefaults(void* r, uint32_t size) {
    Defaults(KVCFG_TYPE_8021X, r, size, -1);
}

int kvcfgGetMgmtRecord(kvcfg_api_t* api, void* record, uint32_t size, kvcfg_rec_header_t* header) {
    return GetTyped(api, KVCFG_TYPE_MGMT, 1024, record, size, header);
}
// The 52 bytes limit only an enciphered record, which has to be copied to be deciphered; a plain
// one is read in place at its full length.
int kvcfgGetIPv4Record(kvcfg_api_t* api, void* record, uint32_t size, kvcfg_rec_header_t* header) {
    return GetTyped(api, KVCFG_TYPE_IPV4, 52, record, size, header);
}

// Defines a writer without an instance parameter. The type must be in kTypes, because the lookup
// result is used unchecked.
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
    // Only the low byte of type counts, so 0x10C is taken as 0x0C. For a listed type, source is a
    // structure and size its size; for others, source is the raw data.
    uint8_t t = static_cast<uint8_t>(type & 0xFF);
    const TypeDesc* typed = FindType(t);
    if (typed == nullptr)
        return kvcfgPutRawRecord(api, t, instance, flags, source, size, extra);
    return PutTyped(api, *typed, source, size, instance, flags, extra);
}

/* ---- process end of a failed save ---------------------------------------- */

namespace {

// Handles that arrive when the table is full are not entered.
const unsigned kMaxNotedDrivers = 64;
// The first gSuspendedDriverCount entries are in use, without duplicates and in no fixed order.
uint32_t gSuspendedDrivers[kMaxNotedDrivers];
unsigned gSuspendedDriverCount = 0;

bool IsNotedSuspended(uint32_t handle) {
    for (unsigned i = 0; i < gSuspendedDriverCount; i++) {
        if (gSuspendedDrivers[i] == handle)
            return true;
    }
    return false;
}

// Prefers the loaded function table and falls back to the library's direct entry point, so a
// driver can be resumed when the table is not set up.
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
    // Count and list must come from the same source, or the loop would run over the wrong number
    // of entries.
    uint32_t count = gpNvm != nullptr ? util_nicCount() : g_nTlvnNics;
    _NIC_INFO* nics = gpNvm != nullptr ? gpNvm->nics : g_TlvnNics;
    for (uint32_t i = 0; nics != nullptr && i < count; i++) {
        _NIC_INFO* nic = &nics[i];
        uint32_t handle = nic->adapter.handle;
        // Drivers in the noted table were resumed by the loop above and are passed over here, so
        // they are not resumed twice.
        if (nic->resumeDriver && !IsNotedSuspended(handle)) {
            ResumeDriver(handle);
            nic->resumeDriver = 0;
        }
        if (nic->diagOpen) {
            if (gpNvm != nullptr && gpNvm->kv_uninit_diag != nullptr)
                gpNvm->kv_uninit_diag(handle);
            else
                KvapiUnInitDiag(handle);
            // Clearing the flag keeps a second call from closing the access again.
            nic->diagOpen = 0;
        }
    }
    // Emptied last, because the loop above still asks IsNotedSuspended about these handles.
    gSuspendedDriverCount = 0;
}

} // namespace

// Keeps the list that ReleaseControllers works from. Noting a handle twice has no effect, nor has
// removing one that is not listed.
void kvcfgNoteSuspendedDriver(uint32_t handle, int suspended) {
    for (unsigned i = 0; i < gSuspendedDriverCount; i++) {
        if (gSuspendedDrivers[i] == handle) {
            // The last entry fills the hole: removing the first of three handles leaves the third
            // and the second.
            if (!suspended)
                gSuspendedDrivers[i] = gSuspendedDrivers[--gSuspendedDriverCount];
            return;
        }
    }
    if (suspended && gSuspendedDriverCount < kMaxNotedDrivers)
        gSuspendedDrivers[gSuspendedDriverCount++] = handle;
}

// Ends the process and does not return, which the save code relies on after a failed step.
// Controllers are released first, since nothing after exit would resume their drivers.
void abend(int code) {
    ReleaseControllers();
    // A code of 0 or an empty status exits without a message.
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
    // Counting starts at 1 because one call has been made. Twenty calls have 19 pauses between
    // them, so waiting adds at most 4.75 seconds. Other errors are returned at once.
    for (unsigned n = 1; rc == KV_ERR_BUSY && n < kBusyCalls; n++) {
        Qz7SleepMs(kBusyRetryMs);
        rc = call();
    }
    return rc;
}

/* One library step of the save: named for abend, fatal when it fails. */
template <typename Call> void SaveStep(const char* step, Call call) {
    // Set before the call so that abend names this step. It stays set after success, until the
    // next step or WriteRecordsToController changes it.
    status = step;
    uint32_t rc = RetryBusy(call);
    if (rc != KV_OK)
        abend(static_cast<int>(rc));
}

// Without a selected controller the result is false and *handle is not written.
bool CurrentHandle(uint32_t* handle) {
    _NIC_INFO* nic = util_curNic();
    if (nic == nullptr)
        return false;
    *handle = nic->adapter.handle;
    return true;
}

// Returns 0 for a good area and 1 for a failure of any kind. The controller's keys are needed
// because an enciphered watermark is compared in plain form.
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
    // The handle holds the controller's keys. The cursor points into the area, not into the
    // handle, so it can still be used below.
    explicit_bzero(&api, sizeof(api));
    if (result == KVCFG_SUCCESS) {
        util_print("Ok\n");
        return 0;
    }
    // Reported relative to the area, not to the image, and padded to five hex digits: 0x2A0 prints
    // as 002A0.
    unsigned long offset = static_cast<unsigned long>(cursor - area);
    util_debug("Error %d at offset %05lX", result, offset);
    util_print("\n");
    util_print("Error %d at offset %05lX", result, offset);
    return 1;
}

} // namespace

// Checks an area inside an image in memory or, when image is null, one read from the selected
// controller at the same offset. For an image the caller must make sure that offset + size lies
// within it.
int ape_cfg_verify(const uint8_t* image, uint32_t offset, uint32_t size, int) {
    if (image != nullptr) {
        /* verification only reads the area; the handle type is shared with writers */
        return VerifyArea(const_cast<uint8_t*>(image) + offset, size);
    }
    // NVRAM is read in 4-byte words, so size should be a multiple of 4; bytes left over keep the 0
    // from calloc.
    uint32_t words = size / 4;
    // At least one byte is requested, so a null result means a failed allocation and not a size of
    // 0.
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

// Returns 1 for success and 0 for failure, the opposite of the verify functions.
int WriteRecordsToFile(kvcfg_api_t* api, const char* path, int verbose) {
    if (verbose)
        printf("to %s\n", path);
    /* the old file is replaced only by the complete store */
    UtilFileWriter w;
    if (util_fileWriterOpen(&w, path) != RC_SUCCESS) {
        perror(path);
        return 0;
    }
    // Cuts the area to its records, so the file ends with the last one and carries no 0xFF fill.
    // The caller's handle keeps the shorter length.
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

// Free records are passed over. A watermark that is itself enciphered counts as such a record.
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
    // Three cases: a missing watermark is created enciphered, a plain one is enciphered where it
    // lies, and an enciphered one is left as it is.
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
    // The opaque data travels as a record but is stored in a directory entry of its own. If the
    // record is found, its data goes to that entry and the record is taken out before the
    // configuration is written.
    if (kvcfgGetRecord(api, KVCFG_TYPE_OPAQUE_DATA, KVCFG_FIRST, &h, nullptr, &data) >= 0) {
        if (verbose)
            printf("Importing %u bytes of Opaque Management Data...\n", h.allocated);
        // The entry is sized before it is written, and from the allocation rather than the used
        // length.
        SaveStep("Creating/Re-sizing APE_DATA directory entry",
                 [&] { return KvapiCreateMgmtData(handle, h.allocated); });
        SaveStep("Writing APE_DATA",
                 [&] { return KvapiSetMgmtData(handle, 0, data, h.allocated); });
        // Done after the write, because data points into the area and removal moves other bytes
        // there. A failed step has ended the process by then.
        kvcfgRemoveRecord(api, KVCFG_TYPE_OPAQUE_DATA, KVCFG_FIRST);
        return;
    }
    // With no record to import, an entry left from earlier is cut to length 0. A failed query is
    // not fatal: it is treated like an empty entry, with nothing to cut.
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
        // Taken from the header copy, which stays valid when the record is removed. The entry gets
        // 4 bytes more than this, for the checksum.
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
        // The checksum follows the data least significant byte first: 0x11223344 is stored as 44
        // 33 22 11.
        for (unsigned i = 0; i < 4; i++)
            bytes[length + i] = static_cast<uint8_t>(h.checksum >> (8 * i));
        // Not run through SaveStep, so that the buffer is freed before a failure ends the process.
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
    // Without a selected controller there is nothing to write to; abend ends the process, so
    // handle is valid below.
    if (!CurrentHandle(&handle)) {
        status = "Selecting the controller";
        abend(KV_NO_SERVICES);
    }
    // The steps that change the records come first, as the area is cut and written only once. The
    // watermark may be added here, and the imports may remove records.
    SealWatermark(api, verbose);
    if (importFlags & KVCFG_IMPORT_OPAQUE)
        ImportOpaqueData(api, handle, verbose);
    if (importFlags & KVCFG_IMPORT_WEB)
        ImportWebData(api, handle, verbose);

    // Sets length to the final end of the records. It has to follow the imports, whose removals
    // shorten the stream.
    kvcfgTruncateBuf(api);
    uint32_t written = 0;
    status = "Writing management configuration data";
    uint32_t rc = RetryBusy([&] { return kvcfgWriteNVRAM(api, handle, &written); });
    if (rc != KV_OK) {
        if (rc == KV_ERR_TOO_BIG)
            fprintf(stderr, "!ERROR: Insufficient NVRAM allocated for \"APE Config\" data\n");
        abend(static_cast<int>(rc));
    }
    // Clears the step name, so a later abend does not blame this write.
    status = "";
    if (verbose)
        printf("Wrote %u bytes to NVRAM\n", written);
    uint32_t length = 0;
    // For display only: if the query fails, the length prints as 0 and the save still counts as
    // done.
    RetryBusy([&] { return KvapiGetMgmtConfigLength(handle, &length); });
    if (verbose)
        printf("%s size: %u bytes\n", "Directory", length);
    return 1;
}

} // namespace

// Writes to a file when a path is given, otherwise to the selected controller. The result is 1 on
// success. A file error returns 0, while a controller error ends the process through abend. The
// import flags have no effect on a file.
int write_records(kvcfg_api_t* api, const char* path, uint32_t importFlags, int verbose) {
    uint32_t bytes = 0;
    uint32_t count = kvcfgEnumRecords(api, KVCFG_TYPE_ANY, &bytes);
    if (verbose)
        printf("Writing %u configuration records (%d bytes) ", count, static_cast<int>(bytes));
    if (path != nullptr)
        return WriteRecordsToFile(api, path, verbose);
    return WriteRecordsToController(api, importFlags, verbose);
}

// Reads hex digits in pairs into count bytes and returns the number of characters consumed. A
// short text leaves the remaining bytes 0: "001122" with count 6 gives 00 11 22 00 00 00.
// Separators are not skipped; they take up a place in a pair.
uint32_t hexcpy(uint8_t* bytes, const char* text, uint32_t count) {
    memset(bytes, 0, count);
    uint32_t pos = 0;
    for (uint32_t n = 0; n < count && text[pos] != '\0'; n++) {
        // A '*' where a pair would start repeats the previous byte to the end, so "00FF*" with
        // count 6 gives 00 FF FF FF FF FF. The '*' is not counted as consumed. As the very first
        // character it has no byte to repeat and reads as 0.
        if (text[pos] == '*' && n > 0) {
            memset(bytes + n, bytes[n - 1], count - n);
            break;
        }
        unsigned value = 0;
        bool valid = true;
        // Both characters are consumed even when one is no hex digit: "4G" gives 4 and "G4" gives
        // 0.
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
    // Stays 0.0.0 when the table has no version function; that is not an error.
    uint32_t major = 0, minor = 0, build = 0;
    if (gpNvm != nullptr && gpNvm->kv_get_version != nullptr)
        gpNvm->kv_get_version(&major, &minor, &build);
    printf("KVAPI v%u.%u.%u initialized\n", major, minor, build);

    PrintLine("Finding Talvern Management/Network Controller");
    PrintLine("Getting Talvern Network Controller Information");
    _NIC_FAMILY_INFO family;
    memset(&family, 0, sizeof(family));
    // The structure's version has to be filled in before the call.
    family.version = KV_FAMILY_INFO_VERSION;
    uint32_t rc = KvapiGetTLVNNicInfoEx(handle, &family);
    // Partial information is enough here, because the result is not used further.
    if (rc != KV_OK && rc != KV_ERR_PARTIAL_INFO) {
        PrintLine("Error KvapiGetTLVNNicInfoEx");
        return false;
    }
    _NIC_INFO* nic = util_curNic();
    // The name is printed with the field's size as its limit, so it need not end in a zero.
    printf("Device #%u: %.*s\n", util_curSel(), static_cast<int>(sizeof(nic->adapter.name)),
           nic->adapter.name);

    uint32_t keyA = 0, keyB = 0;
    if (KvapiGetMgmtOTPKeys(handle, &keyA, &keyB) != KV_OK) {
        PrintLine("Error KvapiGetMgmtOTPKeys");
        return false;
    }
    // The keys have to be set before the management record is read, as it may be enciphered.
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
    // The line is left open on purpose: the byte and record counts complete it after the read, and
    // a failed read closes it with a newline.
    printf("%-20s : %d bytes allocated", "Configuration Data", static_cast<int>(allocated));

    if (RetryBusy([&] { return kvcfgReadNVRAM(api, handle); }) != KV_OK) {
        printf("\n");
        return false;
    }
    printf(", %u bytes used in %d records\n", static_cast<unsigned>(kvcfgGetLength(api)),
           static_cast<int>(kvcfgEnumRecords(api, KVCFG_TYPE_ANY, nullptr)));
    return true;
}

// Has three uses: a null address only tests that the store can be read, get copies the stored
// address out, and otherwise the address is stored and the configuration saved.
bool DedicatedMac(kvcfg_api_t* api, char* address, int get) {
    uint32_t handle = 0;
    if (!CurrentHandle(&handle) || !ReadControllerStore(api, handle))
        return false;

    kvcfg_mgmt_rec_t record;
    int rc = kvcfgGetMgmtRecord(api, &record, sizeof(record), nullptr);
    // A missing record passes this test. With a null address that still counts as success; with an
    // address, reading and setting both fail below.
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
        // The caller's buffer must hold 13 bytes: 12 hex digits without separators and the closing
        // zero.
        snprintf(address, 13, "%02X%02X%02X%02X%02X%02X", m[0], m[1], m[2], m[3], m[4], m[5]);
        return true;
    }
    // Replaces the address in the record just read, so the other fields are written back
    // unchanged. A short text leaves the remaining bytes 0.
    hexcpy(record.dedicatedMac, address, sizeof(record.dedicatedMac));
    // Keeping the flags means an enciphered record is enciphered again.
    rc = kvcfgPutMgmtRecord(api, &record, sizeof(record), KVCFG_FLAGS_KEEP, 0);
    explicit_bzero(&record, sizeof(record));
    if (rc != KVCFG_SUCCESS)
        return false;
    // Without import flags the opaque and web data entries are left alone.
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
    // Must come before the read: the 0xFF fill stands in for the terminator behind whatever is
    // read, where zeros from calloc would not.
    kvcfgFormatBuf(&api);
    bool done = DedicatedMac(&api, address, get);
    // Both hold controller data, the store in one and the keys in the other, and are wiped before
    // the memory is given back.
    explicit_bzero(buffer, kMacStoreSize);
    explicit_bzero(&api, sizeof(api));
    free(buffer);
    return done;
}
