/*
 * EECfgVpd.cpp - the legacy VPD of the NVRAM head and of hardware self-boot images;
 * leans on the VPD layout (Vpd.h) and the chip identity table.
 */
#include <stdio.h>
#include <string.h>

#include "ChipIdentity.h"
#include "Qz7Module.h"
#include "Vpd.h"

/* ==== Legacy VPD =====================================================
 * Every walker keeps its cursor inside the area it was given: a field whose
 * header or data would run past the area is cut at the area's end (data) or
 * ends the walk (header), so a malformed area never makes us read outside
 * the buffer.
 */

uint16_t RegionLength(const uint8_t* header) {
    return NvramGetLe16(header + 1);
}

namespace {

const char kDefaultPartNumber[] = "KRT81436D2";
const char kDefaultEngChange[] = "TLVEC0A01";
const char kDefaultSerial[] = "0123456789";
const char kDefaultAssetTag[] = "XYZ01234567";

uint8_t Sum8(const uint8_t* from, const uint8_t* through) {
    uint8_t sum = 0;
    for (const uint8_t* p = from; p <= through; p++)
        sum = (uint8_t)(sum + *p);
    return sum;
}

size_t TextLength(const char* text, size_t max) {
    return strnlen(text, max);
}

void CopyText(char* dest, size_t destSize, const char* text) {
    snprintf(dest, destSize, "%s", text);
}

/* Prints the truncation notice and pauses; works without a record too
 * (the library may call vpdCheckField on its own). */
void ReportTruncated(const uint8_t* keyword, uint8_t maxLength, uint8_t length) {
    util_print("** Error: The max length for field %c%c is %d,\r\nbut found %d instead. "
               "Truncated\r\n",
               keyword[0], keyword[1], maxLength, length);
    if (gpNvm != nullptr && gpNvm->scrn_dispWait != nullptr)
        gpNvm->scrn_dispWait(0, "Press any key to continue... (paused)");
}

/*
 * Takes the field at *cursor when it carries the keyword. end bounds the
 * area (null: the caller vouches for the field, as the library does); the
 * copy is cut at the area's end.
 */
int TakeField(VpdInfo* record, uint8_t** cursor, const char* keyword, uint8_t maxLength,
              uint8_t* destination, const uint8_t* end) {
    uint8_t* f = *cursor;
    if (f[0] != (uint8_t)keyword[0] || f[1] != (uint8_t)keyword[1])
        return 1;
    uint8_t len = f[2];
    uint32_t take = len;
    if (len > maxLength) {
        ReportTruncated(f, maxLength, len);
        take = maxLength;
    }
    if (end != nullptr && f + 3 + take > end)
        take = f + 3 <= end ? (uint32_t)(end - (f + 3)) : 0;
    if (keyword[0] == 'Y' && keyword[1] == 'B' && record != nullptr)
        record->systemYBLength = (uint8_t)take;
    memcpy(destination, f + 3, take);
    *cursor = f + 3 + len;
    return 0;
}

/* The five read-only fields a walker tries, in order. */
int TakeReadOnlyField(VpdInfo* r, uint8_t** cursor, const uint8_t* end) {
    if (TakeField(r, cursor, "PN", 16, (uint8_t*)r->partNumber, end) == 0)
        return 0;
    if (TakeField(r, cursor, "EC", 10, (uint8_t*)r->engineeringChange, end) == 0)
        return 0;
    if (TakeField(r, cursor, "SN", 16, (uint8_t*)r->serialNumber, end) == 0)
        return 0;
    if (TakeField(r, cursor, "MN", 4, (uint8_t*)r->manufacturerId, end) == 0)
        return 0;
    if (TakeField(r, cursor, "V0", 16, (uint8_t*)r->vendorV0, end) == 0)
        return 0;
    return 1;
}

/* RV check: the sum through the checksum byte from offset 0 (the standard
 * rule) or from the VPD-R tag must be 0. */
bool RvChecksumOk(const uint8_t* vpd, const uint8_t* rTag, const uint8_t* checksum,
                  int* rvFromReadOnly) {
    uint8_t fromTag = Sum8(rTag, checksum);
    uint8_t fromStart = Sum8(vpd, checksum);
    if (fromTag == 0 && rvFromReadOnly != nullptr)
        *rvFromReadOnly = 1;
    return fromTag == 0 || fromStart == 0;
}

/* VPD-R of the head area: 0 to go on, or the defaults' non-zero result. */
int WalkReadOnly(VpdInfo* r, uint8_t* vpd, uint8_t* rTag, int* rvFromReadOnly, int* declined) {
    uint8_t* end = vpd + VPD_RW_OFFSET;
    uint8_t* cursor = rTag + 3;
    while (cursor < end) {
        if (cursor + 3 > end)
            return 0; /* a field header that does not fit ends the area */
        if (TakeReadOnlyField(r, &cursor, end) == 0)
            continue;
        if (cursor[0] == 'R' && cursor[1] == 'V') {
            if (cursor + 3 < end && RvChecksumOk(vpd, rTag, cursor + 3, rvFromReadOnly))
                return 0;
            util_print("** Error: Invalid checksum in RV field\r\n");
            return vpd_set_defaults(r, VPD_DEF_READ_ONLY, declined);
        }
        util_print("** Error: unknow field %c%c found\r\n", cursor[0], cursor[1]);
        return vpd_set_defaults(r, VPD_DEF_READ_ONLY, declined);
    }
    return 0;
}

int WalkReadWrite(VpdInfo* r, uint8_t* vpd, int* declined) {
    uint8_t* end = vpd + VPD_AREA_SIZE;
    uint8_t* cursor = vpd + VPD_RW_OFFSET + 3;
    while (cursor <= vpd + VPD_RW_OFFSET + 126 && cursor + 3 <= end) {
        if (TakeField(r, &cursor, "YA", 16, (uint8_t*)r->assetTag, end) == 0 ||
            TakeField(r, &cursor, "V1", 16, (uint8_t*)r->vendorV1, end) == 0 ||
            TakeField(r, &cursor, "YB", 128, r->systemYB, end) == 0)
            continue;
        if ((cursor[0] == 'R' && cursor[1] == 'W') || cursor[0] == 'Y') {
            cursor += 3 + cursor[2];
            continue;
        }
        util_print("** Error: Unknow field %c%c found\r\n", cursor[0], cursor[1]);
        return vpd_set_defaults(r, VPD_DEF_READ_WRITE, declined);
    }
    return 0;
}

const char kDefaultsPrompt[] = "Using Default VPD value?(y/n)\r\n";

/* The same question for a caller that acts on the answer: anything but Y
 * or y marks the defaults declined. The prompt's result, 55 without it. */
int AskDefaults(int* declined) {
    if (gpNvm == nullptr || gpNvm->scrn_yes_no == nullptr) {
        *declined = 1;
        return RC_NO_SERVICES;
    }
    uint32_t answer = 0;
    int rc = gpNvm->scrn_yes_no(&answer, 0, "%s", kDefaultsPrompt);
    if (rc == 0 && answer != 'Y' && answer != 'y')
        *declined = 1;
    return rc;
}

/* Appends one keyword field; the caller has checked that it fits. */
uint8_t* PutField(uint8_t* at, const char* keyword, const void* data, size_t length) {
    at[0] = (uint8_t)keyword[0];
    at[1] = (uint8_t)keyword[1];
    at[2] = (uint8_t)length;
    memcpy(at + 3, data, length);
    return at + 3 + length;
}

} // namespace

extern "C" int vpdCheckRegion(uint8_t tag, VpdRegion* header, uint16_t maxLength) {
    if (header == nullptr)
        return 0;
    const uint8_t* h = reinterpret_cast<const uint8_t*>(header);
    return h[0] == tag && RegionLength(h) <= maxLength ? 1 : 0;
}

extern "C" int vpdCheckField(VpdInfo* record, uint8_t** cursor, const char* keyword,
                             uint8_t maxLength, uint8_t* destination, uint8_t fieldMask, int) {
    (void)fieldMask;
    if (cursor == nullptr || *cursor == nullptr || keyword == nullptr || destination == nullptr)
        return 1;
    return TakeField(record, cursor, keyword, maxLength, destination, nullptr);
}

void REGION_LEN_SWAP(VpdRegion* header) {
    if (header == nullptr)
        return;
    uint8_t* h = reinterpret_cast<uint8_t*>(header);
    if (RegionLength(h) > 1024) {
        uint8_t t = h[1];
        h[1] = h[2];
        h[2] = t;
    }
}

int vpd_set_defaults(VpdInfo* r, uint8_t mask, int* declined) {
    if (mask & VPD_DEF_NAME)
        CopyText(r->productName, sizeof(r->productName), VPD_DEFAULT_PRODUCT_NAME);
    if (mask & VPD_DEF_PN)
        CopyText(r->partNumber, sizeof(r->partNumber), kDefaultPartNumber);
    if (mask & VPD_DEF_EC)
        CopyText(r->engineeringChange, sizeof(r->engineeringChange), kDefaultEngChange);
    if (mask & VPD_DEF_SN)
        CopyText(r->serialNumber, sizeof(r->serialNumber), kDefaultSerial);
    if (mask & VPD_DEF_MN)
        snprintf(r->manufacturerId, sizeof(r->manufacturerId), "%04x", TLVN_VENDOR_ID & 0xFFFFu);
    if (mask & VPD_DEF_YA)
        CopyText(r->assetTag, sizeof(r->assetTag), kDefaultAssetTag);
    if (mask & VPD_DEF_V0)
        r->vendorV0[0] = 0;
    if (mask & VPD_DEF_V1)
        r->vendorV1[0] = 0;
    if (declined != nullptr)
        return AskDefaults(declined);
    if (gpNvm == nullptr || gpNvm->scrn_dispWait == nullptr)
        return RC_SUCCESS;
    return gpNvm->scrn_dispWait(0, kDefaultsPrompt);
}

int get_vpd_info(VpdInfo* r, uint8_t* vpd, int* rvFromReadOnly, int* declined) {
    REGION_LEN_SWAP(reinterpret_cast<VpdRegion*>(vpd));
    REGION_LEN_SWAP(reinterpret_cast<VpdRegion*>(vpd + VPD_RW_OFFSET));
    memset(r, 0, sizeof(*r));
    if (!vpdCheckRegion(VPD_TAG_ID_STRING, reinterpret_cast<VpdRegion*>(vpd), 48)) {
        util_print("** Error: No valid VPD header found\r\n");
        return vpd_set_defaults(r, 0xFF, declined);
    }
    uint16_t idLength = RegionLength(vpd);
    memcpy(r->productName, vpd + 3, idLength);
    uint8_t* rTag = vpd + 3 + idLength;
    REGION_LEN_SWAP(reinterpret_cast<VpdRegion*>(rTag));
    uint16_t room = (uint16_t)(125 - (rTag - vpd));
    if (vpdCheckRegion(VPD_TAG_READ_ONLY, reinterpret_cast<VpdRegion*>(rTag), room)) {
        int rc = WalkReadOnly(r, vpd, rTag, rvFromReadOnly, declined);
        if (rc != 0)
            return rc;
    }
    if (!vpdCheckRegion(VPD_TAG_READ_WRITE, reinterpret_cast<VpdRegion*>(vpd + VPD_RW_OFFSET), 124))
        return 0;
    return WalkReadWrite(r, vpd, declined);
}

namespace {

/* How the encoder fits the fields into the two areas: with every read-only
 * field at its maximum V0 may not fit (then it is left out, so that RV keeps
 * its checksum byte), and YB is cut to what the read-write area has left. */
struct VpdFit {
    size_t name, pn, ec, sn, mn, v0, ya, v1, yb;
    bool withV0;
};

VpdFit FitFields(const VpdInfo* r) {
    VpdFit f;
    /* the identifier's length counts the name's zero byte and the decoder
     * takes at most 48: a longer name is cut so that the area reads back */
    f.name = TextLength(r->productName, 47);
    f.pn = TextLength(r->partNumber, 16);
    f.ec = TextLength(r->engineeringChange, 10);
    f.sn = TextLength(r->serialNumber, 16);
    f.mn = TextLength(r->manufacturerId, 4);
    f.v0 = TextLength(r->vendorV0, 16);
    size_t fixed = f.name + f.pn + f.ec + f.sn + f.mn;
    f.withV0 = f.v0 != 0 && fixed + f.v0 + 3 <= 105;
    f.ya = TextLength(r->assetTag, 16);
    f.v1 = TextLength(r->vendorV1, 16);
    size_t used = f.ya + (f.v1 != 0 ? f.v1 + 3 : 0);
    f.yb = r->systemYBLength > sizeof(r->systemYB) ? sizeof(r->systemYB) : r->systemYBLength;
    if (f.yb != 0 && used + f.yb + 3 > 118)
        f.yb = used + 3 < 118 ? 118 - used - 3 : 0;
    return f;
}

} // namespace

int vpd_fits(const VpdInfo* r, const char** keyword) {
    VpdFit f = FitFields(r);
    size_t yb = r->systemYBLength > sizeof(r->systemYB) ? sizeof(r->systemYB) : r->systemYBLength;
    if (f.v0 != 0 && !f.withV0) {
        *keyword = "V0";
        return 0;
    }
    if (f.yb != yb || r->systemYBLength > sizeof(r->systemYB)) {
        *keyword = "YB";
        return 0;
    }
    return 1;
}

int set_vpd_info(const VpdInfo* r, uint8_t* vpd) {
    memset(vpd, 0, VPD_AREA_SIZE);
    VpdFit f = FitFields(r);
    size_t fixed = f.name + f.pn + f.ec + f.sn + f.mn;
    vpd[0] = VPD_TAG_ID_STRING;
    vpd[1] = (uint8_t)(f.name + 1);
    memcpy(vpd + 3, r->productName, f.name);
    uint8_t* p = vpd + 3 + f.name + 1;
    p[0] = VPD_TAG_READ_ONLY;
    p[1] = (uint8_t)(121 - f.name);
    p += 3;
    p = PutField(p, "PN", r->partNumber, f.pn);
    p = PutField(p, "EC", r->engineeringChange, f.ec);
    p = PutField(p, "SN", r->serialNumber, f.sn);
    p = PutField(p, "MN", r->manufacturerId, f.mn);
    if (f.withV0)
        p = PutField(p, "V0", r->vendorV0, f.v0);
    size_t rv = 106 - fixed - (f.withV0 ? f.v0 + 3 : 0);
    p[0] = 'R';
    p[1] = 'V';
    p[2] = (uint8_t)rv;
    p[3] = (uint8_t)(0u - Sum8(vpd, p + 2));

    uint8_t* w = vpd + VPD_RW_OFFSET;
    w[0] = VPD_TAG_READ_WRITE;
    w[1] = 124;
    w += 3;
    size_t used = f.ya + (f.v1 != 0 ? f.v1 + 3 : 0);
    w = PutField(w, "YA", r->assetTag, f.ya);
    if (f.v1 != 0)
        w = PutField(w, "V1", r->vendorV1, f.v1);
    if (f.yb != 0) {
        w = PutField(w, "YB", r->systemYB, f.yb);
        used += f.yb + 3;
    }
    w[0] = 'R';
    w[1] = 'W';
    w[2] = (uint8_t)(118 - used);
    vpd[VPD_AREA_SIZE - 1] = VPD_TAG_END;
    return 0;
}

int get_sb_vpd_info(VpdInfo* r, uint8_t* nvramImage, uint32_t* hostImage) {
    uint8_t* start =
        nvramImage != nullptr ? nvramImage + 40 : reinterpret_cast<uint8_t*>(hostImage) + 32;
    uint8_t* end = start + 128;
    REGION_LEN_SWAP(reinterpret_cast<VpdRegion*>(start));
    memset(r, 0, sizeof(*r));
    if (!vpdCheckRegion(VPD_TAG_ID_STRING, reinterpret_cast<VpdRegion*>(start), 49)) {
        util_print("** Error: No valid VPD header found\r\n");
        return 1;
    }
    uint16_t idLength = RegionLength(start);
    memcpy(r->productName, start + 3, idLength);
    uint8_t* rTag = start + 3 + idLength;
    REGION_LEN_SWAP(reinterpret_cast<VpdRegion*>(rTag));
    if (!vpdCheckRegion(VPD_TAG_READ_ONLY, reinterpret_cast<VpdRegion*>(rTag),
                        (uint16_t)(125 - (rTag - start)))) {
        util_print("** Error: No valid VPD header found\r\n");
        return 1;
    }
    uint8_t* cursor = rTag + 3;
    while (cursor + 3 <= end) {
        if (TakeReadOnlyField(r, &cursor, end) == 0)
            continue;
        if (cursor[0] == 'R' && cursor[1] == 'V') {
            if (cursor + 3 < end && RvChecksumOk(start, rTag, cursor + 3, nullptr))
                return 0;
            util_print("** Error: Invalid checksum in RV field\r\n");
            return 1;
        }
        util_print("** Error: unknown field %c%c found\r\n", cursor[0], cursor[1]);
        return 1;
    }
    return 0;
}
