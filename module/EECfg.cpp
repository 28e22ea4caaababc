/*
 * EECfg.cpp - the legacy VPD of the NVRAM head and of hardware self-boot
 * images, the signature check of signed boot code, and the test for the
 * one boot code this program must not upgrade.
 */
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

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

/* ==== Signatures ===========================================================
 * RSA-2048, PKCS#1 v1.5 over the SHA-1 digest. The public keys are built in
 * from the PEM files the build names; tests may install their own.
 */

#include "SignatureKeys.h"

namespace {

/* The keys in use: the built-in ones unless a caller installed another. */
const char* g_bootCodeKey = kBootCodeKeyPem;
const char* g_firmwareKey = kFirmwareKeyPem;

const uint32_t kSignatureBytes = 256;
const uint32_t kSignedTrailer = 260; /* signature and CRC word */

/* The step at which a verification stopped. */
enum VerifyStep { VERIFY_OK, VERIFY_DIGEST, VERIFY_BIO, VERIFY_KEY, VERIFY_SIGNATURE };

/* The libcrypto functions the checks use. The current release loads the
 * library when the first digest or signature check needs it, not at every
 * start: most commands never do, and loading it took most of a short
 * command's time. */
struct CryptoLib {
    decltype(&BIO_new_mem_buf) bioNewMemBuf;
    decltype(&BIO_free) bioFree;
    decltype(&PEM_read_bio_PUBKEY) readPubKey;
    decltype(&EVP_PKEY_free) keyFree;
    decltype(&EVP_PKEY_CTX_new) ctxNew;
    decltype(&EVP_PKEY_CTX_free) ctxFree;
    decltype(&EVP_PKEY_verify_init) verifyInit;
    decltype(&EVP_PKEY_CTX_set_rsa_padding) setRsaPadding;
    decltype(&EVP_PKEY_CTX_set_signature_md) setSignatureMd;
    decltype(&EVP_PKEY_verify) verify;
    decltype(&EVP_sha1) sha1;
    decltype(&EVP_Digest) digest;
};

#ifdef NICFLASH_HOST_RELEASE_EARLIER
/* That release links libcrypto in (its management library binds to it). */
const CryptoLib* Crypto() {
    static const CryptoLib lib = {BIO_new_mem_buf,
                                  BIO_free,
                                  PEM_read_bio_PUBKEY,
                                  EVP_PKEY_free,
                                  EVP_PKEY_CTX_new,
                                  EVP_PKEY_CTX_free,
                                  EVP_PKEY_verify_init,
                                  EVP_PKEY_CTX_set_rsa_padding,
                                  EVP_PKEY_CTX_set_signature_md,
                                  EVP_PKEY_verify,
                                  EVP_sha1,
                                  EVP_Digest};
    return &lib;
}
#else
constexpr char kCryptoSoname[] = "libcrypto.so." OPENSSL_MSTR(OPENSSL_VERSION_MAJOR);

template <typename Fn> bool Bind(void* lib, const char* name, Fn* fn) {
    *fn = reinterpret_cast<Fn>(dlsym(lib, name));
    return *fn != nullptr;
}

bool BindAll(void* lib, CryptoLib* c) {
    return Bind(lib, "BIO_new_mem_buf", &c->bioNewMemBuf) && Bind(lib, "BIO_free", &c->bioFree) &&
           Bind(lib, "PEM_read_bio_PUBKEY", &c->readPubKey) &&
           Bind(lib, "EVP_PKEY_free", &c->keyFree) && Bind(lib, "EVP_PKEY_CTX_new", &c->ctxNew) &&
           Bind(lib, "EVP_PKEY_CTX_free", &c->ctxFree) &&
           Bind(lib, "EVP_PKEY_verify_init", &c->verifyInit) &&
           Bind(lib, "EVP_PKEY_CTX_set_rsa_padding", &c->setRsaPadding) &&
           Bind(lib, "EVP_PKEY_CTX_set_signature_md", &c->setSignatureMd) &&
           Bind(lib, "EVP_PKEY_verify", &c->verify) && Bind(lib, "EVP_sha1", &c->sha1) &&
           Bind(lib, "EVP_Digest", &c->digest);
}

/* The loaded library, or nullptr (said once) when it cannot be had. */
const CryptoLib* Crypto() {
    static CryptoLib lib = {};
    static int state = 0; /* 0 not tried, 1 loaded, -1 not to be had */
    if (state == 0) {
        void* handle = dlopen(kCryptoSoname, RTLD_NOW | RTLD_LOCAL);
        state = handle != nullptr && BindAll(handle, &lib) ? 1 : -1;
        if (state < 0)
            util_print("Cannot load %s: %s\n", kCryptoSoname,
                       handle != nullptr ? "a function is missing" : dlerror());
    }
    return state > 0 ? &lib : nullptr;
}
#endif

VerifyStep VerifyWithKey(const char* pem, const uint8_t* data, uint32_t length,
                         const uint8_t* sig) {
    uint8_t digest[SHA1_DIGEST_BYTES];
    const CryptoLib* lib = Crypto();
    if (lib == nullptr || sha_get_image_digest(data, length, digest) != 0)
        return VERIFY_DIGEST;
    const CryptoLib& c = *lib;
    BIO* bio = c.bioNewMemBuf(pem, -1);
    if (bio == nullptr)
        return VERIFY_BIO;
    EVP_PKEY* key = c.readPubKey(bio, nullptr, nullptr, nullptr);
    VerifyStep step = key == nullptr ? VERIFY_KEY : VERIFY_SIGNATURE;
    EVP_PKEY_CTX* ctx = key != nullptr ? c.ctxNew(key, nullptr) : nullptr;
    if (ctx != nullptr && c.verifyInit(ctx) == 1 && c.setRsaPadding(ctx, RSA_PKCS1_PADDING) == 1 &&
        c.setSignatureMd(ctx, c.sha1()) == 1 &&
        c.verify(ctx, sig, kSignatureBytes, digest, sizeof(digest)) == 1)
        step = VERIFY_OK;
    c.ctxFree(ctx);
    c.keyFree(key);
    c.bioFree(bio);
    return step;
}

} // namespace

int sha_get_image_digest(const uint8_t* data, uint32_t length, uint8_t* digest) {
    unsigned int n = 0;
    if (digest == nullptr || (data == nullptr && length != 0))
        return 1;
    const CryptoLib* c = Crypto();
    if (c == nullptr)
        return 1;
    static const uint8_t kNothing = 0;
    return c->digest(length != 0 ? data : &kNothing, length, digest, &n, c->sha1(), nullptr) == 1 &&
                   n == SHA1_DIGEST_BYTES
               ? 0
               : 1;
}

void SetBootCodeSignatureKey(const char* pem) {
    g_bootCodeKey = pem != nullptr ? pem : kBootCodeKeyPem;
}

void SetFirmwareSignatureKey(const char* pem) {
    g_firmwareKey = pem != nullptr ? pem : kFirmwareKeyPem;
}

int check_rsa_signature(const uint8_t* buffer, uint32_t length) {
    /* too short to hold a signature and a CRC: refused like an empty one */
    bool ok = buffer != nullptr && length >= kSignedTrailer &&
              VerifyWithKey(g_bootCodeKey, buffer, length - kSignedTrailer,
                            buffer + length - kSignedTrailer) == VERIFY_OK;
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

#include <stdlib.h>
#include <string.h>

#include "AntiRollback.h"
#include "Directory.h"
#include "NvramLayout.h"
#include "Qz7Module.h"
#include "Utility.h"

/* ==== Anti-rollback record ==============================================
 *
 * Extended directory entry 0x8E: 33 little-endian words, the last the
 * complemented CRC-32 of the 128 data bytes. The stored CRC is written on
 * every rewrite but not checked on reading. */

namespace {

struct ComponentSpan {
    uint32_t first, count;
};
const ComponentSpan kComponentSpans[ARB_COMPONENTS] = {
    {0, 2}, {2, 2}, {4, 3}, {7, 3}, {10, 4}, {14, 4}, {19, 4},
};

int ReadRecord(AntiRollbackRecord* record) {
    _KV_FW_MEDIA_CODE_OFFSET_REGION entry;
    int index = 0;
    int rc = FwQz7DirFindEx(CODE_IMAGE_ANTI_ROLLBACK, &entry, &index);
    if (rc != RC_SUCCESS) {
        util_print("Failed to find Anti-Rollback configuration in NVM. Error code: %d\n", rc);
        /* a directory that could not be read holds no answer */
        return util_stepCode(rc, RC_DIR_NOT_FOUND);
    }
    /* The whole entry is read, whatever its length; only the record's
     * bytes are kept, so a longer entry cannot overrun the record. */
    uint32_t entryBytes = DirEntryBytes(entry.typeLength);
    uint8_t* bytes = static_cast<uint8_t*>(AllocWrapper(entryBytes == 0 ? 4 : entryBytes));
    if (bytes == nullptr)
        return RC_NO_MEMORY;
    uint32_t length = 0;
    rc = FwQz7DirRead(CODE_IMAGE_ANTI_ROLLBACK, bytes, entryBytes, &length);
    if (rc != RC_SUCCESS) {
        util_print("Failed to read Anti-Rollback configuration from NVM. Error code: %d\n", rc);
        FreeWrapper(bytes);
        return rc;
    }
    if (length < ANTIROLLBACK_DATA_BYTES) {
        util_print("Anti-Rollback configuration read size mismatch. Expected at least: %d, Got: "
                   "%d\n",
                   (int)ANTIROLLBACK_DATA_BYTES, (int)length);
        FreeWrapper(bytes);
        return RC_ARB_SHORT_RECORD;
    }
    arb_decode(bytes, length, record);
    FreeWrapper(bytes);
    return RC_SUCCESS;
}

int WriteRecord(const AntiRollbackRecord* record) {
    uint8_t bytes[ANTIROLLBACK_RECORD_BYTES];
    arb_encode(record, bytes);
    return FwQz7DirWrite(CODE_IMAGE_ANTI_ROLLBACK, bytes, sizeof(bytes), 0, 0, 0, 1);
}

} // namespace

bool arb_componentWords(int component, uint32_t* first, uint32_t* count) {
    if (component < 0 || component >= ARB_COMPONENTS)
        return false;
    *first = kComponentSpans[component].first;
    *count = kComponentSpans[component].count;
    return true;
}

void arb_encode(const AntiRollbackRecord* record, uint8_t bytes[ANTIROLLBACK_RECORD_BYTES]) {
    for (uint32_t i = 0; i < ANTIROLLBACK_WORDS - 1; i++)
        NvramPutLe32(bytes + 4 * i, record->word[i]);
    uint32_t crc = ~Q5ComputeCrc32(bytes, ANTIROLLBACK_DATA_BYTES, 0xFFFFFFFFu);
    NvramPutLe32(bytes + ANTIROLLBACK_DATA_BYTES, crc);
}

void arb_decode(const uint8_t* bytes, uint32_t length, AntiRollbackRecord* record) {
    memset(record, 0, sizeof(*record));
    uint32_t words = length / 4 < ANTIROLLBACK_WORDS ? length / 4 : ANTIROLLBACK_WORDS;
    for (uint32_t i = 0; i < words; i++)
        record->word[i] = NvramGetLe32(bytes + 4 * i);
}

int program_antirollback_config() {
    util_print("Programming Anti-Rollback configuration to NVM...\n");
    util_print("  Bootcode Kelmar minimum: %d.%d\n", 0, 0);
    util_print("  Bootcode Lissen minimum: %d.%d\n", 0, 0);
    util_print("  OBR minimum: %d.%d.%d\n", 0, 0, 0);
    util_print("  UEFI minimum: %d.%d.%d\n", 0, 0, 0);
    util_print("  NCSI minimum: %d.%d.%d.%d\n", 0, 0, 0, 0);
    util_print("  PCU minimum: %d.%d.%d.%d\n", 0, 0, 0, 0);
    util_print("  Package version: %d.%d.%d.%d\n", 0, 0, 0, 0);
    AntiRollbackRecord record;
    memset(&record, 0, sizeof(record));
    int rc = WriteRecord(&record);
    if (rc != RC_SUCCESS)
        util_print("Failed to program Anti-Rollback configuration to NVM. Error code: %d\n", rc);
    else
        util_print("Anti-Rollback configuration successfully programmed to NVM.\n");
    return rc;
}

int get_min_version_for_component(int component, uint32_t* out, uint32_t count) {
    if (out == nullptr || count == 0)
        return RC_ARB_BAD_ARGUMENT;
    uint32_t first = 0, words = 0;
    if (!arb_componentWords(component, &first, &words))
        return RC_ARB_BAD_ARGUMENT;
    AntiRollbackRecord record;
    int rc = ReadRecord(&record);
    if (rc != RC_SUCCESS)
        return rc;
    if (count < words)
        return RC_ARB_BAD_ARGUMENT;
    memcpy(out, &record.word[first], words * sizeof(uint32_t));
    return RC_SUCCESS;
}

int set_min_version_for_component(int component, const uint32_t* in, uint32_t count) {
    if (in == nullptr || count == 0)
        return RC_ARB_BAD_ARGUMENT;
    uint32_t first = 0, words = 0;
    if (!arb_componentWords(component, &first, &words))
        return RC_ARB_BAD_ARGUMENT;
    AntiRollbackRecord record;
    int rc = ReadRecord(&record);
    if (rc != RC_SUCCESS)
        return rc;
    const AntiRollbackRecord old = record;
    /* Never read past the caller's array, whatever the component's size. */
    uint32_t take = count < words ? count : words;
    memcpy(&record.word[first], in, take * sizeof(uint32_t));
    uint64_t writes = util_writeCount();
    rc = WriteRecord(&record);
    if (rc == RC_SUCCESS)
        return RC_SUCCESS;
    util_print("Failed to write Anti-Rollback configuration to NVM. Error code: %d\n", rc);
    if (util_writeCount() == writes)
        return rc;
    /* a rewrite that failed part way may have dropped the entry: the
     * minimums must not go with it */
    if (WriteRecord(&old) == RC_SUCCESS)
        util_print("The previous Anti-Rollback configuration was written back.\n");
    else
        util_print("Failed to write the previous Anti-Rollback configuration back!\n");
    return RC_NVRAM_UPDATE;
}

/* ==== Boot-code programming =================================================
 *
 * A legacy image is never written as it stands: the controller's
 * directory, manufacturing data, configuration and VPD are merged into it,
 * only the file's boot code and boot version are kept, room is made when
 * the boot code grew, and only the regions that change are written.
 */

#include "asf.h"
#include "BootCode.h"
#include "ChipPredicates.h"
#include "Eeprom.h"
#include "FilterDevices.h"
#include "OtpImage.h"
#include "Flash.h"
#include "HostGlobals.h"
#include "selfboot.h"

namespace {

const char kReadFailed[] = "Failed to read NVRAM!\r\n";
const char kContentError[] = "Error detected in NVRAM image content\r\n";
const char kDeviceMismatch[] = "Device information from image file does not match NIC!\r\n";
const char kNotNewer[] =
    "Supplied firmware has the same or older version. '-F' option is recommended.\r\n";

const uint32_t kManufResidue = 0xDEBB20E3u;
const uint32_t kSharedCfg = 0xDC;
const uint32_t kSharedCfgBits = 0x70; /* bits 4-6 of the low byte */
const uint32_t kKeptWords[4] = {0xE0, 0xE4, 0xF4, 0xF8};
const uint32_t kMergeStart = NVRAM_DIR_OFFSET;  /* 0x14 */
const uint32_t kMergeEnd = NVRAM_MANUF2_OFFSET; /* 0x200 */
const uint32_t kHeadMulti = 792;                /* 0x000-0x317 */

bool NvRead(uint32_t offset, void* buffer, uint32_t bytes) {
    return util_nvmRead(offset, static_cast<uint32_t*>(buffer), bytes / 4) == KV_OK;
}

/* One write of the plan; marks the controller as the result says. */
bool PlanWrite(uint32_t offset, uint8_t* data, uint32_t bytes) {
    uint32_t words = (bytes + 3) / 4;
    if (util_nvmWrite(offset, reinterpret_cast<uint32_t*>(data), words) != KV_OK) {
        UtilUpdateFWFail();
        return false;
    }
    UtilUpdateFWPassed();
    return true;
}

bool ManufSound(const uint8_t* block) {
    return Q5ComputeCrc32(block, NVRAM_MANUF_SIZE, 0xFFFFFFFFu) == kManufResidue;
}

} // namespace

void SealManuf(uint8_t* image, uint32_t blockOffset) {
    uint8_t* block = image + blockOffset;
    NvramPutLe32(block + NVRAM_MANUF_CRC_SPAN,
                 ~Q5ComputeCrc32(block, NVRAM_MANUF_CRC_SPAN, 0xFFFFFFFFu));
}

void SealHeader(uint8_t* image) {
    NvramPutLe32(image + NVRAM_HDR_CRC, ~Q5ComputeCrc32(image, NVRAM_HDR_CRC, 0xFFFFFFFFu));
}

namespace {

/* The version rule of a legacy boot code that is not newer: 0 go on. */
int DowngradeDecision(uint32_t flags, bool downgrade) {
    if ((flags & PRG_FLAG_FORCE) != 0 || !downgrade)
        return RC_SUCCESS;
    if (util_cmdLineMode()) {
        util_print(kNotNewer);
        return RC_WRONG_VERSION;
    }
    uint32_t answer = 0;
    if (gpNvm == nullptr || gpNvm->scrn_yes_no == nullptr ||
        gpNvm->scrn_yes_no(&answer, 0, "Do you want to continue? (y/n)") != 0 || answer != 'Y') {
        util_print("No downgrade!\r\n");
        return RC_WRONG_VERSION;
    }
    return RC_SUCCESS;
}

/* Anti-rollback step of the two families that keep the record. */
int CheckBootCodeMinimum(const uint8_t* image) {
    int component;
    const char* label;
    if (util_isDrevan()) {
        component = ARB_BOOTCODE_KELMAR;
        label = "Kelmar";
    } else if (util_isOmbr()) {
        component = ARB_BOOTCODE_LISSEN;
        label = "Lissen";
    } else {
        return RC_SUCCESS;
    }
    if (int made = createAntiRollbackDir(); made != RC_SUCCESS) {
        util_print("Failed to create Anti-Rollback directory!\r\n");
        return made;
    }
    uint32_t minimum[2] = {0, 0};
    if (get_min_version_for_component(component, minimum, 2) != RC_SUCCESS) {
        util_print("Failed to get minimum version for component!\r\n");
        return RC_NVRAM_READ;
    }
    util_print("Minimum version for Bootcode %s: %d.%d\r\n", label, (int)minimum[0],
               (int)minimum[1]);
    uint32_t major = image[0x96], minor = image[0x97];
    if (major < minimum[0] || (major == minimum[0] && minor < minimum[1])) {
        util_print("Bootcode version %d.%d does not meet minimum requirement %d.%d\n", (int)major,
                   (int)minor, (int)minimum[0], (int)minimum[1]);
        return RC_WRONG_VERSION;
    }
    return RC_SUCCESS;
}

/* Whether the file's boot code is not strictly newer than the
 * controller's: 0, else NoVersionInformation's code. */
int BootCodeIsDowngrade(const uint8_t* image, uint32_t length, bool* downgrade) {
    FilterDevices record(image, length, kBootCode);
    return record.isBootCodeDowngrade(downgrade) ? RC_SUCCESS : NoVersionInformation(record);
}

/* Step 7: the controller's head bytes 0x14 up to 0x200 (0x28C with the
 * second block) in one read, its manufacturing blocks checked. */
int ReadControllerHead(uint8_t* head, int multi) {
    util_print("Validating manufacturing information ...");
    uint32_t end = multi ? NVRAM_HEAD_SIZE : kMergeEnd;
    if (!NvRead(kMergeStart, head + kMergeStart, end - kMergeStart)) {
        util_print(kReadFailed);
        return RC_NVRAM_READ;
    }
    if (!ManufSound(head + NVRAM_MANUF_OFFSET) ||
        (multi && !ManufSound(head + NVRAM_MANUF2_OFFSET))) {
        util_print("corrupted!\r\n");
        return RC_NVRAM_CORRUPTED;
    }
    return RC_SUCCESS;
}

/* Boot-code byte length with the optional second block; false when the
 * header points outside the file. */
bool BootLength(const uint8_t* image, uint32_t length, uint32_t fileOffset, uint32_t* bootLength) {
    uint64_t bytes = (uint64_t)NvramGetBe32(image + NVRAM_HDR_BOOT_WORDS) * 4;
    uint64_t end = (uint64_t)fileOffset + bytes;
    if (fileOffset < NVRAM_HDR_SIZE || end > length)
        return false;
    if (end + NVRAM_BOOT2_HDR_SIZE <= length &&
        NvramGetBe32(image + end) == NVRAM_BOOTSTRAP_MAGIC) {
        bytes += (uint64_t)NvramGetBe32(image + end + 4) + NVRAM_BOOT2_HDR_SIZE;
        if ((uint64_t)fileOffset + bytes > length)
            return false;
    }
    *bootLength = (uint32_t)bytes;
    return true;
}

/* Step 11: the working directory, with the extended block behind the
 * primary entries when the directory has one. */
int LoadWorkDir(const uint8_t* image, DirWorkDir dir, int* extPresent) {
    memset(dir, 0, sizeof(DirWorkDir));
    memcpy(dir, image + NVRAM_DIR_OFFSET, NVRAM_DIR_SIZE);
    *extPresent = 0;
    for (uint32_t i = 0; i < NVRAM_DIR_ENTRIES; i++) {
        uint32_t word1 = NvramGetBe32(&dir[i].typeLength);
        if (!DirEntryPresent(word1) || DirEntryType(word1) != CODE_IMAGE_EXT_DIR)
            continue;
        if (!NvRead(NvramGetBe32(&dir[i].offset), &dir[DIR_WORK_EXT_FIRST], EXTDIR_ENTRY_BYTES)) {
            util_print(kReadFailed);
            return RC_NVRAM_READ;
        }
        *extPresent = 1;
        break;
    }
    return RC_SUCCESS;
}

/* Step 16. The head after the boot code is written only below the image
 * base, so it never lands on the new boot code. */
int WritePlan(uint8_t* image, uint32_t base, uint32_t fileOffset, uint32_t bootLength, int multi) {
    _NIC_INFO* nic = util_curNic();
    bool flash = nic->bufferedFlash != 0 || nic->nonBufferedFlash != 0;
    if (util_quitRequested())
        return RC_CLOSE_EVENT;
    if (base == fileOffset && flash)
        return PlanWrite(0, image, fileOffset + bootLength) ? RC_SUCCESS : RC_NVRAM_UPDATE;
    if (base != fileOffset) {
        SealHeader(image);
        util_print("Programming code image (len=%lu) to offset 0x%08X...\r\n",
                   (unsigned long)bootLength, base);
    }
    if (!PlanWrite(base, image + fileOffset, bootLength))
        return RC_NVRAM_UPDATE;
    if (base != fileOffset)
        util_print("Updating Manufacturing and diretory data...\r\n");
    if (base != fileOffset && flash) {
        uint32_t head = multi ? kHeadMulti : NVRAM_HEAD_SIZE;
        if (head > base)
            head = base;
        return PlanWrite(0, image, head) ? RC_SUCCESS : RC_NVRAM_UPDATE;
    }
    if (!PlanWrite(0, image, NVRAM_HDR_SIZE) ||
        !PlanWrite(NVRAM_MANUF_OFFSET, image + NVRAM_MANUF_OFFSET, NVRAM_MANUF_SIZE))
        return RC_NVRAM_UPDATE;
    if (base != fileOffset && multi &&
        !PlanWrite(NVRAM_MANUF2_OFFSET, image + NVRAM_MANUF2_OFFSET, NVRAM_MANUF_SIZE))
        return RC_NVRAM_UPDATE;
    return RC_SUCCESS;
}

/* Steps 1 to 6: everything that can refuse before NVRAM is read for the
 * merge. */
int CheckUpgrade(const uint8_t* image, uint32_t length, uint32_t flags, int* multi) {
    _NIC_INFO* nic = util_curNic();
    SbNvramKind kind = SB_KIND_LEGACY;
    int rc = nic->useNVRAM != 1 ? RC_SUCCESS : sb_nvramKind(&kind);
    if (rc != RC_SUCCESS)
        return rc;
    if (nic->useNVRAM != 1 || kind == SB_KIND_SW) {
        util_print("Cannot upgrade firmware from selfboot to legacy format.\r\n");
        return 58;
    }
    rc = CheckBootCodeMinimum(image);
    if (rc != RC_SUCCESS)
        return rc;
    if (NvramGetBe32(image) != NVRAM_BOOTSTRAP_MAGIC) {
        util_print("Invalid boot code image\r\n");
        return RC_BAD_FILE_FORMAT;
    }
    bool downgrade = false;
    if ((rc = BootCodeIsDowngrade(image, length, &downgrade)) != RC_SUCCESS)
        return rc;
    int nvMulti = util_device_support_multi_SDID() ? 1 : 0;
    int fileMulti = util_image_support_multi_SDID(image) ? 1 : 0;
    if (nvMulti != fileMulti) {
        util_print(
            "Cannot upgrade bootcode. Existing NVRAM BC %s support multi SDID;\nnew BC image "
            "%s!\r\n",
            nvMulti ? "does" : "does not", fileMulti ? "does" : "does not");
        return 108;
    }
    *multi = nvMulti;
    return DowngradeDecision(flags, downgrade);
}

} // namespace

void util_mergeLegacyHead(uint8_t* image, const uint8_t* head, int multiSdid) {
    uint32_t nv = head[kSharedCfg + 3] & kSharedCfgBits;
    uint32_t im = image[kSharedCfg + 3] & kSharedCfgBits;
    uint32_t kept[4];
    for (int i = 0; i < 4; i++)
        kept[i] = NvramGetBe32(image + kKeptWords[i]);
    uint32_t nvWord = NvramGetBe32(head + kSharedCfg);
    memcpy(image + kMergeStart, head + kMergeStart, kMergeEnd - kMergeStart);
    if (nv == 0 && im != 0) {
        for (int i = 0; i < 4; i++)
            NvramPutBe32(image + kKeptWords[i], kept[i]);
    } else if (nv != 0 && im == 0) {
        NvramPutBe32(image + kSharedCfg, nvWord & ~kSharedCfgBits);
    }
    if (multiSdid)
        memcpy(image + NVRAM_MANUF2_OFFSET, head + NVRAM_MANUF2_OFFSET, NVRAM_MANUF_SIZE);
}

int CheckBufferFlashOffset(uint8_t* image) {
    int atFlash = 0;
    if (!IsATBufferedFlash(&atFlash) || !atFlash)
        return 0;
    if (image[3] == SB_MAGIC_NVRAM || image[3] == SB_MAGIC_OTP)
        return 0;
    uint32_t logical = NvramGetBe32(image + NVRAM_HDR_BOOT_OFFSET);
    NvramPutBe32(image + NVRAM_HDR_BOOT_OFFSET, (uint32_t)FlashLogicalToPhysicalAddress(logical));
    SealHeader(image);
    return 1;
}

int UpgradeBootCode(uint8_t* image, uint32_t length, uint32_t flags) {
    if (length < NVRAM_HEAD_SIZE) {
        util_print("Invalid boot code image\r\n");
        return RC_BAD_FILE_FORMAT;
    }
    int multi = 0;
    int rc = CheckUpgrade(image, length, flags, &multi);
    if (rc != RC_SUCCESS)
        return rc;
    uint32_t fileOffset = NvramGetBe32(image + NVRAM_HDR_BOOT_OFFSET);
    uint32_t bootLength = 0;
    if (!BootLength(image, length, fileOffset, &bootLength)) {
        util_print("Invalid boot code image\r\n");
        return RC_BAD_FILE_FORMAT;
    }

    uint8_t fileMajor = image[0x96], fileMinor = image[0x97];
    uint8_t head[NVRAM_HEAD_SIZE];
    rc = ReadControllerHead(head, multi);
    if (rc != RC_SUCCESS)
        return rc;
    util_mergeLegacyHead(image, head, multi);
    util_print("OK\r\n");

    uint8_t oldMajor = image[0x96], oldMinor = image[0x97];
    image[0x96] = fileMajor;
    image[0x97] = fileMinor;
    SealManuf(image, NVRAM_MANUF_OFFSET);
    if (multi)
        SealManuf(image, NVRAM_MANUF2_OFFSET);

    DirWorkDir dir;
    int extPresent = 0;
    rc = LoadWorkDir(image, dir, &extPresent);
    if (rc != RC_SUCCESS)
        return rc;
    uint32_t base = 0;
    rc = FwQz7DirFindBootCodeSpace(dir, &base, bootLength, extPresent);
    if (rc != RC_SUCCESS)
        return rc;
    /* The entries may have moved; their checksum byte follows them (the
     * cached head predates the moves). A controller without the byte
     * keeps none. */
    memcpy(image + NVRAM_DIR_OFFSET, dir, NVRAM_DIR_SIZE);
    if (head[NVRAM_DIR_CHECKSUM] != 0)
        image[NVRAM_DIR_CHECKSUM] = util_2s_complement(image + NVRAM_DIR_OFFSET, NVRAM_DIR_SIZE, 1);
    SealManuf(image, NVRAM_MANUF_OFFSET);

    util_print("Upgrading bootcode from %d.%2.2d to %d.%2.2d\r\n", oldMajor, oldMinor, fileMajor,
               fileMinor);
    NvramPutBe32(image + NVRAM_HDR_BOOT_OFFSET, base);
    CheckBufferFlashOffset(image);
    rc = WritePlan(image, base, fileOffset, bootLength, multi);

    /* The SMBus address follows every plan; a failed write there is a
     * failed upgrade like any other. */
    int sync = util_syncSMBaddr();
    if (rc == RC_SUCCESS && sync == RC_NVRAM_UPDATE)
        rc = RC_NVRAM_UPDATE;
    return rc;
}

/* Legacy image: its region checksums and identity. */
static int CheckLegacyImage(uint8_t* image, uint32_t length, int checkIdentity) {
    if (length > INT32_MAX || EpromChksumInMem(image, (int)length) != 1) {
        util_print(kContentError);
        return RC_IMAGE_FILE_CHECKSUM;
    }
    if (checkIdentity && util_validateFileDeviceId(image, length, nullptr, nullptr) != 0) {
        util_print(kDeviceMismatch);
        return RC_DEVICE_MISMATCH;
    }
    return RC_SUCCESS;
}

/* Hardware self-boot header of the Kirrow family: the file turned to host
 * order, checked, then written whole or upgraded. */
static int ProgramHwSelfBoot(uint8_t* image, uint32_t length, int checkIdentity, uint32_t flags,
                             int fresh) {
    swap_buffer(reinterpret_cast<uint32_t*>(image), length / 4);
    if (!hw_sb_isSelfbootCapable()) {
        util_print("Target is not HW Self Boot capable.\r\n");
        return 57;
    }
    int rc = hw_sb_verifyContent_buff(image, length, 1, 1);
    if (rc != RC_SUCCESS) {
        util_print(kContentError);
        return rc;
    }
    rc = hw_sb_verifyContent_ChRev(image, 0);
    if (rc != RC_SUCCESS) {
        util_print("Chip Rev in NVRAM image error.\r\n");
        return rc;
    }
    if (checkIdentity && util_validateFileDeviceId(nullptr, 0, nullptr,
                                                   reinterpret_cast<hwselfboot_t*>(image)) != 0) {
        util_print(kDeviceMismatch);
        return RC_DEVICE_MISMATCH;
    }
    if (!fresh)
        return UpgradeHwSelfBoot(image, length, flags);
    if (util_quitRequested())
        return RC_CLOSE_EVENT;
    swap_buffer(reinterpret_cast<uint32_t*>(image), length / 4);
    bool ok = util_nvmWrite(0, reinterpret_cast<uint32_t*>(image), length / 4) == KV_OK;
    swap_buffer(reinterpret_cast<uint32_t*>(image), length / 4);
    if (!ok) {
        UtilUpdateFWFail();
        return RC_NVRAM_UPDATE;
    }
    UtilUpdateFWPassed();
    return RC_SUCCESS;
}

int ProgramBootCode(uint8_t* image, uint32_t length, int checkIdentity, uint32_t flags, int fresh) {
    _NIC_INFO* nic = util_curNic();
    if (nic == nullptr)
        return RC_NO_SERVICES;
    if (length > nic->nvramSize) {
        util_print("not enough space to program image\r\n");
        return RC_NO_SPACE;
    }
    if (length < 4) {
        util_print("Invalid boot code image\r\n");
        return RC_BAD_FILE_FORMAT;
    }
    int rc;
    if (util_isKirrow()) {
        rc = ProgramHwSelfBoot(image, length, checkIdentity, flags, fresh);
        if (rc != RC_SUCCESS)
            return rc;
    } else if (image[0] == SB_MAGIC_NVRAM) {
        util_print("Invalid nvram image file.\n");
        return 51;
    } else if (image[3] == SB_MAGIC_NVRAM) {
        rc = ProgramBootCodeForSwSelfBoot(image, length, checkIdentity, flags, fresh);
        if (rc != RC_SUCCESS)
            return rc;
    } else if (image[3] == SB_MAGIC_OTP) {
        /* Self-boot II images live in OTP. */
        if (nic->useNVRAM != 0) {
            util_print("Can't program SB-II boot code to NVRAM\n");
            return 105;
        }
        rc = ProgramBootCodeForSwSelfBootII(image, length, checkIdentity, flags, fresh);
        if (rc != RC_SUCCESS)
            return rc;
    } else {
        rc = CheckLegacyImage(image, length, checkIdentity);
        if (rc == RC_SUCCESS)
            rc = UpgradeBootCode(image, length, flags);
        if (rc != RC_SUCCESS)
            return rc;
        if (util_isUlmar_or_later())
            rc = ResetFastbootRegForNic(&nic->adapter);
    }
    if (rc == RC_SUCCESS)
        util_print("\r\nOK\r\n");
    else
        util_print("\r\nFailed\r\nPlease use the saved image to recover the original NVRAM "
                   "content!\r\n");
    return rc;
}

/* The classification decides the kind; an NVRAM image counts as boot code
 * alone only while no directory entry has a length. */
int IsBootCodeOnlyFile(const uint8_t* image, uint32_t length) {
    FilterDevices file(image, length, kBootCode);
    if (!file.isValid())
        return RC_INVALID_BOOTCODE_FILE;
    uint32_t type = file.bootCodeType();
    if (type == FilterDevices::kHwSelfBoot || type == FilterDevices::kSwSelfBoot)
        return RC_SUCCESS;
    if (type != FilterDevices::kOther)
        return RC_INVALID_BOOTCODE_FILE;
    /* an image of that kind holds its whole head up to the VPD */
    for (uint32_t i = 0; i < NVRAM_DIR_ENTRIES; i++) {
        const uint8_t* entry = image + NVRAM_DIR_OFFSET + i * NVRAM_DIR_ENTRY_SIZE;
        if (DirEntryPresent(NvramGetBe32(entry + 4))) {
            util_print("Incorrect NVRAM file format.\r\n");
            return RC_BAD_FILE_FORMAT;
        }
    }
    return RC_SUCCESS;
}

/* ==== Management-processor firmware =========================================
 *
 * The file: header, body, a 256-byte signature over everything before it,
 * and a CRC word. The NVRAM entry is the file without its CRC word, padded
 * with zeros to the entry's reserve, every word byte-swapped, followed by
 * the CRC of the swapped bytes.
 */

#include "AntiRollback.h"

namespace {

const uint32_t kApeMaxFile = 0x400000;

/* The stored CRC word matches the standard CRC or the plain register
 * started at 0. */
int CheckApeCrc(const uint8_t* file, uint32_t size) {
    uint32_t stored = NvramGetLe32(file + size);
    uint32_t plain = Q5ComputeCrc32(file, size, 0);
    if (stored == ~Q5ComputeCrc32(file, size, 0xFFFFFFFFu) || stored == plain)
        return RC_SUCCESS;
    util_print("Calculated CRC (0x%08lX) does not equal to file CRC (0x%08lX)\n",
               (unsigned long)plain, (unsigned long)stored);
    return 103;
}

int CheckApeSignature(const uint8_t* file, uint32_t size) {
    uint32_t signedBytes = size - kSignatureBytes;
    switch (VerifyWithKey(g_firmwareKey, file, signedBytes, file + signedBytes)) {
    case VERIFY_OK:
        util_print("RSA Signature verified.\n");
        return RC_SUCCESS;
    case VERIFY_DIGEST:
        util_print("Get image signature failure\n");
        break;
    case VERIFY_BIO:
        util_print("OpenSSL BIO_new_mem_buf failure\n");
        break;
    case VERIFY_KEY:
        util_print("OpenSSL PEM_read_bio_PUBKEY failure\n");
        break;
    case VERIFY_SIGNATURE:
        util_print("OpenSSL RSA_verify failure\n");
        break;
    }
    return 118;
}

/* Version bytes 27, 26, 25, 24 as four parts, most significant first. */
void ApeVersionParts(const uint8_t* header, uint32_t parts[4]) {
    for (int i = 0; i < 4; i++)
        parts[i] = header[APE_OFF_VERSION + 3 - i];
}

int CheckApeMinimum(const uint8_t* file) {
    if (!util_isDrevan() && !util_isOmbr())
        return RC_SUCCESS;
    if (int made = createAntiRollbackDir(); made != RC_SUCCESS) {
        util_print("Failed to create Anti-Rollback directory!\r\n");
        return made;
    }
    uint32_t minimum[4] = {0, 0, 0, 0};
    if (get_min_version_for_component(ARB_NCSI, minimum, 4) != RC_SUCCESS) {
        util_print("Failed to get minimum version for NCSI component!\r\n");
        return RC_NVRAM_READ;
    }
    uint32_t v[4];
    ApeVersionParts(file, v);
    for (int i = 0; i < 4; i++) {
        if (v[i] > minimum[i])
            return RC_SUCCESS;
        if (v[i] < minimum[i]) {
            util_print("NCSI (APE) firmware version %d.%d.%d.%d does not meet minimum "
                       "requirement %d.%d.%d.%d\n",
                       (int)v[0], (int)v[1], (int)v[2], (int)v[3], (int)minimum[0], (int)minimum[1],
                       (int)minimum[2], (int)minimum[3]);
            return RC_WRONG_VERSION;
        }
    }
    return RC_SUCCESS;
}

int CheckApeHeader(const uint8_t* file, int skipHeaderCheck) {
    if (NvramGetLe32(file) != APE_MAGIC) {
        util_print("Invalid APE firmware header signature!\r\n");
        return RC_FILE_TOO_BIG;
    }
    if (!skipHeaderCheck && !ape_firmware_header_check(file[APE_OFF_KIND], file[APE_OFF_CHIP])) {
        util_print("APE file corrupted!\r\n");
        return RC_FILE_TOO_BIG;
    }
    uint8_t media = file[APE_OFF_MEDIA];
    bool fibre = util_isCurrentMediaTypeFiber() != 0;
    if ((media == 0 && fibre) || (media == 1 && !fibre)) {
        util_print("Media Type %d: APE is incompatible with this device \n", media);
        return RC_DEVICE_MISMATCH;
    }
    return RC_SUCCESS;
}

/* Unless forced, the file must be newer than the stored image. */
int CheckApeVersion(const uint8_t* file, uint8_t type, uint32_t flags) {
    if ((flags & PRG_FLAG_FORCE) != 0)
        return RC_SUCCESS;
    uint8_t stored[APE_HEADER_BYTES];
    int rc = get_ape_info(stored, type);
    if (rc != RC_SUCCESS)
        return rc;
    AllEndianSwapBuffer(reinterpret_cast<uint32_t*>(stored), APE_HEADER_BYTES / 4);
    if (NvramGetLe32(file + APE_OFF_VERSION) > NvramGetLe32(stored + APE_OFF_VERSION))
        return RC_SUCCESS;
    uint32_t was[4], now[4];
    ApeVersionParts(stored, was);
    ApeVersionParts(file, now);
    util_print("Upgrading from v%d.%d.%d.%d to v%d.%d.%d.%d\n", (int)was[0], (int)was[1],
               (int)was[2], (int)was[3], (int)now[0], (int)now[1], (int)now[2], (int)now[3]);
    return DowngradeDecision(flags, true);
}

/* Steps before the file is loaded: 0, or the refusal. */
int CheckApeTarget(uint8_t type, uint32_t flags, int* freeSpace) {
    if (!ape_supported())
        return 102;
    int index = 0;
    int rc = (flags & PRG_FLAG_ADD) == 0 ? FwQz7DirFind(type, &index) : RC_SUCCESS;
    if (rc == RC_NVRAM_READ)
        return rc;
    if (rc != RC_SUCCESS) {
        util_print("Firmware is not existing in NVRAM!\r\n Will not proceed with APE firmware "
                   "upgrade!\r\n");
        return 80;
    }
    *freeSpace = eprom_free_space(type, type, type);
    if (*freeSpace < 0) {
        util_print("Failed to get free space information from NVRAM!\r\n");
        return RC_READ_IMAGE_FILE;
    }
    if (!FwQz7DirValidBootCode()) {
        util_print("APE is not supported by the boot code firmware!\r\n");
        return 102;
    }
    return RC_SUCCESS;
}

/* Pads, swaps, seals and writes size bytes of the checked image. */
int WriteApeEntry(uint8_t* image, uint32_t size, uint8_t type, uint8_t kind) {
    FwQz7DirErase(type, 0);
    AllEndianSwapBuffer(reinterpret_cast<uint32_t*>(image), size / 4);
    NvramPutLe32(image + size, ~Q5ComputeCrc32(image, size, 0xFFFFFFFFu));
    return FwQz7DirWrite(type, image, size + 4, kind, 0, 0, 1);
}

} // namespace

int ape_supported() {
    if (util_hasAPE())
        return 1;
    util_print("Cannot support APE on this chip\n");
    return 0;
}

int get_ape_info(uint8_t* header, uint8_t type) {
    _KV_FW_MEDIA_CODE_OFFSET_REGION entry;
    int index = 0;
    int rc = FwQz7DirFindEx(type, &entry, &index);
    if (rc == RC_DIR_NOT_FOUND)
        return RC_DIR_NOT_FOUND;
    if (rc != RC_SUCCESS || util_nvmRead(entry.offset, reinterpret_cast<uint32_t*>(header),
                                         APE_HEADER_BYTES / 4) != KV_OK)
        return RC_NVRAM_READ;
    return RC_SUCCESS;
}

int program_ape_code(const char* path, uint8_t type, uint32_t reserveKiB, int skipHeaderCheck,
                     uint32_t flags) {
    int freeSpace = 0;
    int rc = CheckApeTarget(type, flags, &freeSpace);
    if (rc != RC_SUCCESS)
        return rc;
    uint32_t reserve = reserveKiB * 1024;
    if (reserveKiB == 0) {
        /* the new image keeps the room of the old one: a directory that
         * could not be read gives no room to go by */
        rc = FwQz7DirEntryLength(type, &reserve);
        if (rc != RC_SUCCESS && rc != RC_DIR_NOT_FOUND)
            return rc;
    }
    uint8_t* file = nullptr;
    uint32_t fileBytes = 0;
    if (!UtilReadFileMemAlloc(path, 0, reserve, kApeMaxFile, &fileBytes, &file)) {
        util_print("Failed to read file (%s) into memory!\r\n", path);
        return RC_READ_IMAGE_FILE;
    }
    if (fileBytes > reserve)
        reserve = fileBytes;
    _NIC_INFO* nic = util_curNic();
    if (reserve > (uint32_t)freeSpace || reserve > nic->nvramSize) {
        util_print("File is too big!\r\n");
        rc = RC_FILE_TOO_BIG;
    } else if (fileBytes < APE_MIN_FILE) {
        util_print("Firmware file is too small!\r\n");
        rc = RC_BAD_FILE_FORMAT;
    }
    /* The signature and the CRC sit at fixed distances from the file's end,
     * whatever its length modulo 4; only the written image is padded. */
    uint32_t size = fileBytes - 4;
    if (rc == RC_SUCCESS)
        rc = CheckApeCrc(file, size);
    if (rc == RC_SUCCESS)
        rc = CheckApeSignature(file, size);
    if (rc == RC_SUCCESS)
        rc = CheckApeMinimum(file);
    if (rc == RC_SUCCESS)
        rc = CheckApeHeader(file, skipHeaderCheck);
    if (rc == RC_SUCCESS) {
        /* the buffer holds at least reserve + 100 bytes, zero past the file */
        memset(file + size, 0, 4);
        size = (size + 3) & ~3u;
        if (size + 4 < reserve) {
            memset(file + size, 0, reserve - size);
            size = reserve - 4;
        }
        rc = CheckApeVersion(file, type, flags);
    }
    if (rc == RC_SUCCESS) {
        rc = WriteApeEntry(file, size, type, file[APE_OFF_KIND]);
        if (rc == RC_SUCCESS)
            util_print("\n%s programmed successfully.\n", util_code_image_str(type));
        else
            util_print("\nFailed to program %s (error %d).\n", util_code_image_str(type), rc);
    }
    FreeWrapper(file);
    return rc;
}

/* ==== Management-port firmware ===============================================
 *
 * The container of the ASF firmware with its own signature; type 4 holds
 * the 16-byte "UCFG" record instead of the ASF table.
 */

namespace {

void SealSmq(smq_t* record) {
    NvramPutLe32(record->crc,
                 ~Q5ComputeCrc32(reinterpret_cast<const uint8_t*>(record), 12, 0xFFFFFFFFu));
}

int WriteSmqRecord(const smq_t& record, int updateChecksum) {
    return FwQz7DirWrite(CODE_IMAGE_ASF_CFG, &record, sizeof(record), 0, 0, 0, updateChecksum);
}

/* Steps 1 to 11: the controller and the file. */
int CheckSmqFile(const char* path, uint8_t** data, uint32_t* length) {
    int freeSpace = eprom_free_space(CODE_IMAGE_ASF_CPUB, CODE_IMAGE_ASF_CPUA, CODE_IMAGE_ASF_INIT);
    if (freeSpace < 0) {
        util_print("Failed to get free space information from NVRAM!\r\n");
        return RC_READ_IMAGE_FILE;
    }
    if (!UtilReadFileMemAlloc(path, 0, 0, ASF_CONTAINER_MAX, length, data)) {
        util_print("Failed to read file (%s) into memory!\r\n", path);
        return RC_READ_IMAGE_FILE;
    }
    if (!FwQz7DirValidBootCode()) {
        util_print("ASF is not supported by the boot code firmware!\r\n");
        return 23;
    }
    if (!smq_supported()) {
        util_print("Cannot support SMQ on this chip\n");
        return 64;
    }
    if (*length > (uint32_t)freeSpace || *length > util_curNic()->nvramSize) {
        util_print("File is too big!\r\n");
        return RC_FILE_TOO_BIG;
    }
    const uint8_t* f = *data;
    if (*length >= ASF_CT_HEADER_BYTES)
        asf_TraceContainer(f);
    if (*length < 4 || NvramGetLe32(f) != SMQ_CONTAINER_MAGIC) {
        util_print("Invalid signature!\r\n");
        return RC_BAD_FILE_FORMAT;
    }
    uint32_t init, cpua, cpub;
    int rc = asf_ContainerImages(f, *length, &init, &cpua, &cpub);
    if (rc != RC_SUCCESS)
        return rc;
    uint8_t media = f[ASF_CT_OFF_MEDIA];
    bool fibre = util_isCurrentMediaTypeFiber() != 0;
    if ((media == 0 && fibre) || (media == 1 && !fibre)) {
        util_print("Media Type %d: SMQ is incompatible with this device )\n", media);
        return RC_DEVICE_MISMATCH;
    }
    if (util_isGorran() && f[ASF_CT_OFF_FAMILY] != 4) {
        util_print("Device Type: SMQ is incompatible with this device. Gorran/Hesket/Elvar : %d\n",
                   f[ASF_CT_OFF_FAMILY]);
        return RC_DEVICE_MISMATCH;
    }
    if ((util_flags() & FLAG_ENG) != 0)
        return RC_SUCCESS;
    int status = RC_SUCCESS;
    int smq = util_hasSMQ(&status);
    if (status != RC_SUCCESS)
        return status;
    if (smq != 1) {
        util_print("Unsupported operation attempted. Will not proceed with SMQ upgrade!.\r\n");
        return 82;
    }
    return RC_SUCCESS;
}

/* Steps 12 and 13: 0 with *missing and the installed version, or the
 * refusal. *recordFound: type 4 is (still) there. */
int ReadInstalledSmq(int* major, int* minor, bool* missing, bool* recordFound, int* version) {
    *missing = true;
    int index = 0;
    int rc = FwQz7DirFind(CODE_IMAGE_ASF_CFG, &index);
    /* a directory that could not be read says nothing of the record */
    if (rc != RC_SUCCESS && rc != RC_DIR_NOT_FOUND)
        return rc;
    *recordFound = rc == RC_SUCCESS;
    if (!*recordFound)
        return RC_SUCCESS;
    int present = 0;
    *version = smq_GetCfgVersion(&present);
    /* a record that could not be read is no reason to erase it */
    if (!present && *version == RC_NVRAM_READ)
        return RC_NVRAM_READ;
    *missing = false;
    if (!present) {
        bool yes = true;
        if (!util_cmdLineMode() &&
            util_askYesNo("Non SMQ firmware detected. Do you want to erase firmware from "
                          "NVRAM?(y/n)",
                          &yes) != 0)
            yes = false;
        if (yes) {
            FwQz7DirErase(CODE_IMAGE_ASF_CFG, 0);
            *recordFound = false;
            *missing = true;
            return RC_SUCCESS;
        }
    }
    if (*version > 3) {
        util_print("Please use the latest version of %s to program this version of SMQ "
                   "firmware.\n",
                   "lxnicflash");
        return 66;
    }
    int gone = 1;
    if (smq_GetNvramVersion(major, minor, &gone) != 0)
        return RC_NVRAM_READ;
    *missing = gone != 0;
    return RC_SUCCESS;
}

int DecideSmqVersion(int haveMajor, int haveMinor, int major, int minor, int force) {
    bool down = haveMajor > major || (haveMajor == major && haveMinor >= minor);
    if (!down || force)
        return RC_SUCCESS;
    bool yes = false;
    if (!util_cmdLineMode()) {
        char prompt[128];
        snprintf(prompt, sizeof(prompt),
                 "Downgrading SMQ firmware (v%u.%02u) to an older version (v%u.%02u). "
                 "Continue?(y/n)",
                 (unsigned)haveMajor, (unsigned)haveMinor, (unsigned)major, (unsigned)minor);
        if (util_askYesNo(prompt, &yes) != 0)
            yes = false;
    }
    if (yes)
        return RC_SUCCESS;
    util_print("No downgrade!\r\n");
    return RC_WRONG_VERSION;
}

int ProgramSmq(const uint8_t* f, uint32_t length, int force) {
    int major = 0, minor = 0;
    asf_ParseVersion(reinterpret_cast<const char*>(f + ASF_CT_OFF_VERSION), ASF_CT_VERSION_BYTES,
                     &major, &minor);
    int haveMajor = 0, haveMinor = 0;
    bool missing = true, recordFound = false;
    int stored = 0;
    int rc = ReadInstalledSmq(&haveMajor, &haveMinor, &missing, &recordFound, &stored);
    if (rc != RC_SUCCESS)
        return rc;
    if (!missing) {
        rc = DecideSmqVersion(haveMajor, haveMinor, major, minor, force);
        if (rc != RC_SUCCESS)
            return rc;
    }
    uint32_t want = f[ASF_CT_OFF_CFG_VERSION];
    if (!recordFound) {
        smq_t record;
        smq_default_data_struct(&record, want);
        rc = WriteSmqRecord(record, 0);
        if (rc != RC_SUCCESS)
            return rc;
    } else if ((uint32_t)stored != want) {
        /* a refused update leaves the record as it was; one that could not
         * read it, or whose write failed, stops here, before any image is
         * erased */
        rc = smq_UpdateCfgVersion(want);
        if (rc == RC_NVRAM_READ || rc == RC_NVRAM_UPDATE)
            return rc;
    }
    rc = asf_WriteImages(f, length, false);
    util_print("\n");
    return rc;
}

} // namespace

int get_smq_info(smq_t* record) {
    _KV_FW_MEDIA_CODE_OFFSET_REGION entry;
    int index = 0;
    int rc = FwQz7DirFindEx(CODE_IMAGE_ASF_CFG, &entry, &index);
    if (rc != RC_SUCCESS)
        return rc == RC_DIR_NOT_FOUND || rc == RC_NO_MEMORY ? rc : RC_NVRAM_READ;
    if (util_nvmRead(entry.offset, reinterpret_cast<uint32_t*>(record), sizeof(*record) / 4) !=
        KV_OK) {
        util_print("Failed to read NVRAM!\r\n");
        return RC_NVRAM_READ;
    }
    if (memcmp(record->magic, ASF_SMQ_CFG_MAGIC, 4) != 0) {
        util_print("ERROR: SMQ Config firmware is not loaded in NVRAM\n");
        return 65;
    }
    return RC_SUCCESS;
}

int smq_GetCfgVersion(int* present) {
    *present = 0;
    smq_t record;
    int rc = get_smq_info(&record);
    if (rc != RC_SUCCESS)
        return rc;
    *present = 1;
    uint32_t version = NvramGetLe32(record.version);
    util_print("\nSMQ Configuration Version: %d\n", (int)(version & 0xFF));
    return (int)version;
}

int smq_UpdateCfgVersion(uint32_t version) {
    smq_t record;
    int rc = get_smq_info(&record);
    if (rc != RC_SUCCESS)
        return rc;
    NvramPutLe32(record.version, version);
    SealSmq(&record);
    return WriteSmqRecord(record, 1);
}

void smq_default_data_struct(smq_t* record, uint32_t version) {
    memset(record, 0, sizeof(*record));
    memcpy(record->magic, ASF_SMQ_CFG_MAGIC, 4);
    NvramPutLe32(record->version, version);
    SealSmq(record);
}

int smq_GetNvramVersion(int* major, int* minor, int* missing) {
    for (uint8_t type : {CODE_IMAGE_ASF_INIT, CODE_IMAGE_ASF_CPUA, CODE_IMAGE_ASF_CPUB}) {
        int index = 0;
        int rc = FwQz7DirFind(type, &index);
        if (rc == RC_DIR_NOT_FOUND) {
            *missing = 1;
            return 0;
        }
        if (rc != RC_SUCCESS)
            return -1;
    }
    *missing = 0;
    char text[ASF_CT_VERSION_BYTES + 1];
    if (asf_EntryVersionText(CODE_IMAGE_ASF_CPUB, false, text) != 0)
        return -1;
    asf_ParseVersion(text, ASF_CT_VERSION_BYTES, major, minor);
    util_print("Current SMQ Version: %d.%02d\r\n", *major, *minor);
    return 0;
}

int program_smq_code(const char* path, int force) {
    uint8_t* data = nullptr;
    uint32_t length = 0;
    int rc = CheckSmqFile(path, &data, &length);
    if (rc == RC_SUCCESS)
        rc = ProgramSmq(data, length, force);
    FreeWrapper(data);
    return rc;
}
