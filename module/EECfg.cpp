/*
 * EECfg.cpp - the signature checks with the built-in keys, and the management-processor
 * firmware they guard; leans on OpenSSL, Directory and the anti-rollback record.
 */
#include <dlfcn.h>
#include <stdio.h>
#include <string.h>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include "AntiRollback.h"
#include "BootCode.h"
#include "ChipPredicates.h"
#include "Directory.h"
#include "EECfg.h"
#include "EECfgShared.h"
#include "Qz7Module.h"
#include "SignatureKeys.h"
#include "Utility.h"
#include "selfboot.h"

/* ==== Signatures ===========================================================
 * RSA-2048, PKCS#1 v1.5 over the SHA-1 digest. The public keys are built in
 * from the PEM files the build names; tests may install their own.
 */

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

/* ==== Management-processor firmware =========================================
 *
 * The file: header, body, a 256-byte signature over everything before it,
 * and a CRC word. The NVRAM entry is the file without its CRC word, padded
 * with zeros to the entry's reserve, every word byte-swapped, followed by
 * the CRC of the swapped bytes.
 */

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
