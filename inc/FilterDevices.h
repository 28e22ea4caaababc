/*
 * FilterDevices.h - a firmware file loaded and classified for validation
 * against the controllers, the downgrade rules of each kind, the lists of
 * controllers a file fits, and the gate of the controllers served at all.
 *
 * Every read of the image is bounded by its length: a structure reached
 * through an offset taken from the file must lie wholly inside the file.
 */
#ifndef QZ7_FILTER_DEVICES_H
#define QZ7_FILTER_DEVICES_H

#include <stdint.h>

#include <vector>

#include "selfboot.h"
#include "tlvn_kvapi.h"

/* The kind of file the caller declares. */
enum eFwFileType : uint32_t {
    kBootCode = 0,
    kObr = 1,
    kAsf = 2,
    kMgmt = 3,
    kSmq = 4,
    kIscsi = 5,
    kDump = 6,
    kAnyAdapter = 7,
    kVpd = 8,
    kUser = 9,
    kPcu = 10,
    kSecCfg = 11,
    kSeb = 12,
    kIpmi = 13,
    kNcsi = 14,
    kDash = 15,
    kSmash = 16,
    kPackage = 17,
    kUnknown = 19,
};

/* Largest file the loader takes. */
#define FILTER_MAX_FILE_SIZE 0x400000u

/* Code-image marker of a boot code that points to its version text. */
inline bool IsCodeImageMarker(uint32_t word0, uint32_t word1) {
    return (word0 >> 26) == 3 && word1 == 0;
}

/* A version of three parts; compared major, then minor, then build. */
struct FwVersion3 {
    uint32_t major = 0, minor = 0, build = 0;
};
bool FwVersionNewer(const FwVersion3& a, const FwVersion3& b); /* a strictly newer than b */
/* Option-ROM version word: major = bits 12-15 (+16 when bit 7), minor bits
 * 8-11, build bits 0-6. */
FwVersion3 DecodeRomVersion(uint32_t word);

class FilterDevices {
  public:
    enum eBootCodeType : uint32_t {
        kHwSelfBoot = 0,
        kSwSelfBoot = 1,
        kSelfBootII = 2,
        kOther = 3,
        kInvalidBootCode = 4,
    };
    enum eOBRType : uint32_t {
        kObrPcie = 0,
        kObrPci = 1,
        kObrClp = 3,
        kObrIpxe = 5,
        kObrInvalid = 6,
    };

    FilterDevices(const char* fileName, uint32_t kind);
    /* Checks image in place: it must outlive the object. */
    FilterDevices(const uint8_t* image, uint32_t size, uint32_t kind);
    ~FilterDevices();
    FilterDevices(const FilterDevices&) = delete;
    FilterDevices& operator=(const FilterDevices&) = delete;

    bool isValid() const { return mValid; }
    int errorCode() const { return mErrorCode; }
    uint32_t fileType() const { return mFwFileType; }
    uint32_t bootCodeType() const { return mBootCodeType; }
    uint32_t obrType() const { return mObrType; }
    uint32_t romVersion() const { return mRomVersion; }
    const uint8_t* image() const { return mImage; }
    uint32_t size() const { return mSize; }

    bool Validate();

    /* ---- recognisers (image, size); false sets the kind's code ---------- */
    bool isValidASFFile(const uint8_t* image, uint32_t size);
    bool isValidMGMTFile(const uint8_t* image, uint32_t size);
    bool isValidSMQFile(const uint8_t* image, uint32_t size);
    bool isValidIPMIFile(const uint8_t* image, uint32_t size);
    bool isValidNCSIFile(const uint8_t* image, uint32_t size);
    bool isValidDASHFile(const uint8_t* image, uint32_t size);
    bool isValidSMASHFile(const uint8_t* image, uint32_t size);
    bool isValidSEC_CFGFile(const uint8_t* image, uint32_t size);
    bool isValidSEBFile(const uint8_t* image, uint32_t size);
    bool isValidISCSIFile(const uint8_t* image, uint32_t size);
    bool isValidPCUFile(const uint8_t* image, uint32_t size);
    bool isValidBootCodeFile(const uint8_t* image, uint32_t size, uint32_t kind, uint32_t* type);
    bool isValidDumpFile(const uint8_t* image, uint32_t size, uint32_t* type);
    bool isValidOBRFile(const uint8_t* image, uint32_t size, uint32_t* type, uint32_t* romVersion);
    /* Walks the option-ROM chain; the revisions are filled only when both
     * out-parameters are given. */
    static bool valid_obr_hdr(const uint8_t* image, uint32_t size, uint32_t* x86Rev,
                              uint32_t* efiRev);

    /* ---- the controllers a file fits ----------------------------------- */
    bool getDevices(std::vector<uint32_t>& list);
    bool getBCSupportedDevList(std::vector<uint32_t>& list);
    bool getOBRSupportedDevList(std::vector<uint32_t>& list);
    bool getASFSupportedDevList(std::vector<uint32_t>& list);
    bool getMGMTSupportedDevList(std::vector<uint32_t>& list);
    bool getSMQSupportedDevList(std::vector<uint32_t>& list);
    bool getISCSISupportedDevList(std::vector<uint32_t>& list);
    bool getDumpSupportedDevList(std::vector<uint32_t>& list);
    bool getTlvnSupportedDevList(std::vector<uint32_t>& list);
    bool getVPDSupportedDevList(std::vector<uint32_t>& list);
    bool getUSERSupportedDevList(std::vector<uint32_t>& list);
    bool getPCUSupportedDevList(std::vector<uint32_t>& list);

    /* ---- per-controller checks ----------------------------------------- */
    bool isBootCodeValidForDevice(const uint8_t* image, uint32_t size, uint32_t kind, uint32_t type,
                                  uint32_t devIdx, bool checkDowngrade);
    bool isPXEValidForDevice(const uint8_t* image, uint32_t size, uint32_t obrType,
                             uint32_t devIdx);
    bool isPCUValidForDevice(const uint8_t* image, uint32_t size, uint32_t devIdx);
    bool isISCSIValidForDevice(const uint8_t* image, uint32_t size, uint32_t devIdx);
    bool isMGMTValidForDevice(const uint8_t* image, uint32_t size, uint32_t devIdx);
    bool isSMQValidForDevice(const uint8_t* image, uint32_t size, uint32_t devIdx);
    bool isASFValidForDevice(const uint8_t* image, uint32_t size, uint32_t devIdx);
    bool isDumpValidForDevice(uint32_t devIdx);
    bool isDumpValidForDevice(uint32_t kind, uint32_t devIdx);
    bool isValidForTlvnDevice(uint32_t kind, uint32_t devIdx);
    bool isValidForVPDDevice(uint32_t kind, uint32_t devIdx);
    bool isValidForUSERDevice(uint32_t kind, uint32_t devIdx);
    bool isFwValidForCurrentDevice(uint32_t kind);

    /* Whether nicflash serves the controller of this adapter record. */
    static bool isDeviceSupported(const _KV_ADAPTER_INFO_EX& adapter);

    /* ---- NVRAM image file fit ------------------------------------------ */
    bool isImageThere(const uint8_t* image, uint32_t size, uint32_t type, int* outcome,
                      uint32_t entryType);
    bool doImagesMatch(const uint8_t* image, uint32_t size, uint32_t type, uint32_t options);
    bool doIscsiImageMatch(const uint8_t* image, uint32_t size, uint32_t type, bool* match);
    bool doAsfTypesImageMatch(const uint8_t* image, uint32_t size, uint32_t type, bool* match);
    bool doApeImageMatch(const uint8_t* image, uint32_t size, uint32_t type, bool* match);
    bool GetAsfTypeVersion(const uint8_t* image, uint32_t size, char* text);

    /* ---- downgrade rules and version readers ---------------------------
     * A controller version that could not be read sets 4, one that is
     * not there 46 (or the reader's own code). */
    static bool isSelfBootDowngrade(revision_t installed, revision_t file);
    static bool isOtherBootCodeDowngrade(uint16_t installed, uint16_t file);
    bool isBootCodeDowngrade(bool* downgrade);
    bool isPXEVersionDowngrade(bool* downgrade);
    bool isISCSIDowngrade(bool* downgrade);
    bool isPCUDowngrade(bool* downgrade);
    bool GetISCSIVersion(const uint8_t* image, uint32_t size, uint32_t* major, uint32_t* minor,
                         uint32_t* build);
    bool GetCurrentISCSIVersion(uint32_t* major, uint32_t* minor, uint32_t* build);
    bool GetPCUVersion(const uint8_t* image, uint32_t size, uint32_t* major, uint32_t* minor,
                       uint32_t* build);
    bool GetCurrentPCUVersion(uint32_t* major, uint32_t* minor, uint32_t* build);
    bool getPCUVersion(uint32_t* major, uint32_t* minor, uint32_t* build);
    bool getOBRVersions(FwVersion3* pxe, FwVersion3* efi);
    /* text holds at least 16 characters */
    bool getFwFileVerStr(char* text);

    /* The word of a software self-boot image that holds its revision_t,
     * by format revision. */
    static uint32_t SwSelfBootRevisionWord(uint32_t formatRevision);

  private:
    void Init(uint32_t kind, bool fromMemory);
    bool Refuse(int code);
    bool TakesDirectoryImages(int code, const char* text = nullptr);
    bool SignatureFile(const uint8_t* image, uint32_t size, const char* magic, int code);

    char mFileName[512];
    bool mValid;
    const uint8_t* mImage; /* owned when loaded from the file, else the caller's */
    uint32_t mSize;
    uint32_t mBootCodeType;
    uint32_t mObrType;
    uint32_t mFwFileType;
    uint32_t mRomVersion;
    int mErrorCode;
    bool mFromMemory;
};

/* Selects another controller for the guard's lifetime and restores the
 * previous selection on every way out of the scope. */
class ChangeCurSel {
  public:
    explicit ChangeCurSel(uint32_t newSel);
    ~ChangeCurSel();
    ChangeCurSel(const ChangeCurSel&) = delete;
    ChangeCurSel& operator=(const ChangeCurSel&) = delete;

  private:
    uint32_t mOldSel;
    bool mRestore;
};

/* After a failed downgrade check: "Failed to get version information!"
 * and 4 when the controller could not be read (a failed read, never a
 * missing version), else 46. */
int NoVersionInformation(const FilterDevices& record);

/* ---- image and controller identity ----------------------------------- */

/* Family code and part flags of an image identifier; always 0. */
int util_examimage(uint16_t id, uint16_t* family, uint8_t* m, uint8_t* f, uint8_t* e, uint8_t* s,
                   uint8_t* xd);
/* Family code and part flags of the current controller; always 0. */
int util_examdevice(uint16_t* family, uint8_t* m, uint8_t* f, uint8_t* e, uint8_t* s, uint8_t* xd);
/* 0 when the image fits the current controller, 1 when not. Give exactly
 * one image form: an NVRAM image with its length (every byte read from it,
 * the boot code's version text included, lies inside that length), an
 * unpacked self-boot structure, or a byte-swapped hardware self-boot
 * header. */
int util_validateFileDeviceId(const uint8_t* nvram, uint32_t nvramLength, const selfboot_r6_t* sb,
                              const hwselfboot_t* hw);

#endif /* QZ7_FILTER_DEVICES_H */
