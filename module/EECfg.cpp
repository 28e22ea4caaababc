/*
 * EECfg.cpp - the legacy VPD of the NVRAM head and of hardware self-boot
 * images, the signature check of signed boot code, and the test for the
 * one boot code this program must not upgrade.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include "ChipIdentity.h"
#include "ChipPredicates.h"
#include "EECfg.h"
#include "Flash.h"
#include "HostGlobals.h"
#include "Qz7Module.h"
#include "Utility.h"
#include "Vpd.h"

/* ==== Legacy VPD =====================================================
 * Every walker keeps its cursor inside the area it was given: a field whose
 * header or data would run past the area is cut at the area's end (data) or
 * ends the walk (header), so a malformed area never makes us read outside
 * the buffer.
 */

namespace {

const char kDefaultProductName[] = "Talvern Ferrolink Gigabit Ethernet Controller";
const char kDefaultPartNumber[] = "KRT81436D2";
const char kDefaultEngChange[] = "TLVEC0A01";
const char kDefaultSerial[] = "0123456789";
const char kDefaultAssetTag[] = "XYZ01234567";

uint16_t RegionLength(const uint8_t* header) {
    return (uint16_t)(header[1] | header[2] << 8);
}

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
int WalkReadOnly(VpdInfo* r, uint8_t* vpd, uint8_t* rTag, int* rvFromReadOnly) {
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
            return vpd_set_defaults(r, VPD_DEF_READ_ONLY);
        }
        util_print("** Error: unknow field %c%c found\r\n", cursor[0], cursor[1]);
        return vpd_set_defaults(r, VPD_DEF_READ_ONLY);
    }
    return 0;
}

int WalkReadWrite(VpdInfo* r, uint8_t* vpd) {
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
        return vpd_set_defaults(r, VPD_DEF_READ_WRITE);
    }
    return 0;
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

int vpd_set_defaults(VpdInfo* r, uint8_t mask) {
    if (mask & VPD_DEF_NAME)
        CopyText(r->productName, sizeof(r->productName), kDefaultProductName);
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
    if (gpNvm == nullptr || gpNvm->scrn_dispWait == nullptr)
        return RC_SUCCESS;
    return gpNvm->scrn_dispWait(0, "Using Default VPD value?(y/n)\r\n");
}

int get_vpd_info(VpdInfo* r, uint8_t* vpd, int* rvFromReadOnly) {
    REGION_LEN_SWAP(reinterpret_cast<VpdRegion*>(vpd));
    REGION_LEN_SWAP(reinterpret_cast<VpdRegion*>(vpd + VPD_RW_OFFSET));
    memset(r, 0, sizeof(*r));
    if (!vpdCheckRegion(VPD_TAG_ID_STRING, reinterpret_cast<VpdRegion*>(vpd), 48)) {
        util_print("** Error: No valid VPD header found\r\n");
        return vpd_set_defaults(r, 0xFF);
    }
    uint16_t idLength = RegionLength(vpd);
    memcpy(r->productName, vpd + 3, idLength);
    uint8_t* rTag = vpd + 3 + idLength;
    REGION_LEN_SWAP(reinterpret_cast<VpdRegion*>(rTag));
    uint16_t room = (uint16_t)(125 - (rTag - vpd));
    if (vpdCheckRegion(VPD_TAG_READ_ONLY, reinterpret_cast<VpdRegion*>(rTag), room)) {
        int rc = WalkReadOnly(r, vpd, rTag, rvFromReadOnly);
        if (rc != 0)
            return rc;
    }
    if (!vpdCheckRegion(VPD_TAG_READ_WRITE, reinterpret_cast<VpdRegion*>(vpd + VPD_RW_OFFSET), 124))
        return 0;
    return WalkReadWrite(r, vpd);
}

int set_vpd_info(const VpdInfo* r, uint8_t* vpd) {
    memset(vpd, 0, VPD_AREA_SIZE);
    /* the identifier's length counts the name's zero byte and the decoder
     * takes at most 48: a longer name is cut so that the area reads back */
    size_t name = TextLength(r->productName, 47);
    size_t pn = TextLength(r->partNumber, 16), ec = TextLength(r->engineeringChange, 10);
    size_t sn = TextLength(r->serialNumber, 16), mn = TextLength(r->manufacturerId, 4);
    size_t v0 = TextLength(r->vendorV0, 16);
    /* with every field at its maximum V0 may not fit: then it is left out,
     * so that RV keeps at least its checksum byte */
    size_t fixed = name + pn + ec + sn + mn;
    bool withV0 = v0 != 0 && fixed + v0 + 3 <= 105;
    vpd[0] = VPD_TAG_ID_STRING;
    vpd[1] = (uint8_t)(name + 1);
    memcpy(vpd + 3, r->productName, name);
    uint8_t* p = vpd + 3 + name + 1;
    p[0] = VPD_TAG_READ_ONLY;
    p[1] = (uint8_t)(121 - name);
    p += 3;
    p = PutField(p, "PN", r->partNumber, pn);
    p = PutField(p, "EC", r->engineeringChange, ec);
    p = PutField(p, "SN", r->serialNumber, sn);
    p = PutField(p, "MN", r->manufacturerId, mn);
    if (withV0)
        p = PutField(p, "V0", r->vendorV0, v0);
    size_t rv = 106 - fixed - (withV0 ? v0 + 3 : 0);
    p[0] = 'R';
    p[1] = 'V';
    p[2] = (uint8_t)rv;
    p[3] = (uint8_t)(0u - Sum8(vpd, p + 2));

    uint8_t* w = vpd + VPD_RW_OFFSET;
    w[0] = VPD_TAG_READ_WRITE;
    w[1] = 124;
    w += 3;
    size_t ya = TextLength(r->assetTag, 16), v1 = TextLength(r->vendorV1, 16);
    size_t used = ya + (v1 != 0 ? v1 + 3 : 0);
    size_t yb = r->systemYBLength > sizeof(r->systemYB) ? sizeof(r->systemYB) : r->systemYBLength;
    /* RW needs its own header: YB is cut to what is left */
    if (yb != 0 && used + yb + 3 > 118)
        yb = used + 3 < 118 ? 118 - used - 3 : 0;
    w = PutField(w, "YA", r->assetTag, ya);
    if (v1 != 0)
        w = PutField(w, "V1", r->vendorV1, v1);
    if (yb != 0) {
        w = PutField(w, "YB", r->systemYB, yb);
        used += yb + 3;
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

/* ==== Boot code that must not be upgraded ================================== */

int isBadQuarrixBootCode() {
    _NIC_INFO* nic = util_curNic();
    if (nic == nullptr || !util_isGorran())
        return 0;
    uint8_t major = nic->eepromInfo.manufact.bootMajor;
    uint8_t minor = nic->eepromInfo.manufact.bootMinor;
    if (!(major < 3 || (major == 3 && minor < 27)))
        return 0;
    uint32_t reg = 0;
    if (!GetFlashCFG1(&reg))
        return 0;
    return (reg & 0x3000003u) == 0x3000001u ? 1 : 0;
}

/* ==== Signature of signed boot code ========================================
 * RSA-2048, PKCS#1 v1.5 over the SHA-1 digest of the image without its last
 * 260 bytes (the 256-byte signature and the CRC word).
 */

namespace {

const char kBootCodeKey[] = "-----BEGIN PUBLIC KEY-----\n"
                            "MIIBIjANBgkqhkiG9w0BAQEFAAOCAQ8AMIIBCgKCAQEAiyxW+brvnd8SvVU1XYsD\n"
                            "IhqfuCpaEI0vzk2pcbQnXNu3r/z5qF+yEKm4qJBO/blJBc2tPjKYOp4DI1v0jcmg\n"
                            "rNkEB/iAvgHRzqLgPKpmsBhEdKl0gKDARz17viQpfb+4yx3ZXO1oVh0KVsM62b78\n"
                            "2GjoefbGgNp5WxvNgDJnGqUmYfUmaK8X76s3FVPG2qLu8XH/3+Yq1abEvQB+z9aM\n"
                            "1OWTRmlTi4YLOFpRjPFAU0xMf1YimqvvVBGsj/JRPRQocAT+18ljtf+m5H2gjWr8\n"
                            "BauMtCw3yyOQwxvR2ckyAcph2Xbtjj2qI/5JEgJvBy9kuks05W1gw+CwtAorEO9T\n"
                            "0QIDAQAB\n"
                            "-----END PUBLIC KEY-----\n";

/* The key in use: the built-in one unless a caller installed another. */
const char* g_bootCodeKey = kBootCodeKey;

const uint32_t kSignatureBytes = 256;
const uint32_t kSignedTrailer = 260; /* signature and CRC word */

bool VerifyWithKey(const char* pem, const uint8_t* data, uint32_t length, const uint8_t* sig) {
    BIO* bio = BIO_new_mem_buf(pem, -1);
    if (bio == nullptr)
        return false;
    EVP_PKEY* key = PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr);
    bool ok = false;
    EVP_MD_CTX* ctx = key != nullptr ? EVP_MD_CTX_new() : nullptr;
    if (ctx != nullptr && EVP_DigestVerifyInit(ctx, nullptr, EVP_sha1(), nullptr, key) == 1)
        ok = EVP_DigestVerify(ctx, sig, kSignatureBytes, data, length) == 1;
    EVP_MD_CTX_free(ctx);
    EVP_PKEY_free(key);
    BIO_free(bio);
    return ok;
}

} // namespace

void SetBootCodeSignatureKey(const char* pem) {
    g_bootCodeKey = pem != nullptr ? pem : kBootCodeKey;
}

int check_rsa_signature(const uint8_t* buffer, uint32_t length) {
    /* too short to hold a signature and a CRC: refused like an empty one */
    bool ok = buffer != nullptr && length >= kSignedTrailer &&
              VerifyWithKey(g_bootCodeKey, buffer, length - kSignedTrailer,
                            buffer + length - kSignedTrailer);
    fprintf(stdout, ok ? "RSA Signature verified.\n" : "RSA verification failed\n");
    fflush(stdout);
    return ok ? 0 : 1;
}

/* ==== Management-processor image fit ====================================== */

bool ape_firmware_header_check(uint8_t kind, uint8_t chipCode) {
    /* NCSI images run on every chip of the first management generation */
    if (kind == 7)
        return util_isWendrel() || util_isDrevan() || util_isOmbr() || util_isQuillan() ||
               util_isRovena();
    if (kind == 11)
        return util_isWendrel() != 0;
    switch (chipCode) {
    case 7:
        return util_isMarrin() != 0;
    case 11:
        return util_isTessan() != 0;
    case 12:
        return util_isCorwen() != 0;
    case 13:
        return util_isRasken() != 0;
    case 14:
        return util_isXandel() != 0;
    case 15:
        return util_isQuillan() != 0;
    case 16:
        return util_isWendrel() != 0;
    case 17:
        return util_isDrevan() != 0;
    case 18:
        return util_isOmbr() != 0;
    default:
        return false;
    }
}
