/*
 * CmdsPrg.cpp - "prg", an image the NVRAM does not hold yet added with the
 * version checks forced off; it leans on the programmers of each image.
 *
 * "prg" adds an image the NVRAM does not hold yet, with the version checks
 * forced off: one image option and its file ("-ib" may take "-c" and
 * "-p"), then the programmer of that image with the flags force and add.
 */
#include "Cmds.h"

#include "BootAgents.h"
#include "BootCode.h"
#include "ChipPredicates.h"
#include "CmdsShared.h"
#include "Directory.h"
#include "FilterDevices.h"
#include "Flash.h"
#include "Qz7Module.h"
#include "Utility.h"

namespace {

// Adds one image file to the NVRAM, picked by a single option word. ParsePrgWords turns the words
// into a PrgWords record, CmdNvmPrg checks the controller and loads the file, and PrgImage hands
// the buffer to the programmer that the option bit selects. CmdNvmPrg owns the buffer all the way,
// so the helpers return their result and leave the freeing to it.
const int RC_NOT_SUPPORTED_PLATFORM = 73;
const int RC_BAD_SEC_CFG = 128;
const int RC_BAD_SEB = 129;

// Each option has its own bit, and PRG_MASK is their union: 0x2 + 0x20 + 0x80 + 0x100 + 0x200 =
// 0x3A2. A new option needs its bit in the mask, a row in kPrgOptions and a case in PrgImage.
enum PrgBit : uint32_t {
    PRG_OBR = 0x2,
    PRG_ISCSI = 0x20,
    PRG_PCU = 0x80,
    PRG_SEC_CFG = 0x100,
    PRG_SEB = 0x200,
    PRG_MASK = 0x3A2,
};
const struct {
    const char* word;
    uint32_t bit;
} kPrgOptions[] = {
    {"-obr", PRG_OBR},         {"-ib", PRG_ISCSI}, {"-pcu", PRG_PCU},
    {"-sec_cfg", PRG_SEC_CFG}, {"-seb", PRG_SEB},
};
// The file reader is given this limit of 256 KB.
const uint32_t kPrgMaxImageBytes = 0x40000;
const uint32_t kPrgFlags = PRG_FLAG_FORCE | PRG_FLAG_ADD;

// A bit of 0 means that no option was seen yet; ParsePrgWords uses this to refuse a second one.
// The file pointer refers into argv and is not owned.
struct PrgWords {
    uint32_t bit = 0;
    const char* file = nullptr;
    int optC = 0, optP = 0;
};

// Returns 0 for an unknown word, which is unambiguous because no row of the table has the bit 0.
uint32_t PrgBitOf(const char* word) {
    for (const auto& o : kPrgOptions)
        if (Is(word, o.word))
            return o.bit;
    return 0;
}

int ParsePrgWords(int argc, char** argv, PrgWords* w) {
    for (int i = 1; i < argc; i++) {
        const char* word = argv[i];
        if (Is(word, "-bc") || Is(word, "-asf") || Is(word, "-smq")) {
            util_print("Feature not supported on this platform!\r\n");
            return RC_NOT_SUPPORTED_PLATFORM;
        }
        uint32_t bit = PrgBitOf(word);
        if (bit == 0) {
            util_print("Unrecognized parameter: %s.\r\n", word);
            return RC_USAGE;
        }
        if (w->bit != 0) {
            util_print(kParamError);
            return RC_USAGE;
        }
        if (i + 1 >= argc) {
            util_print("Missing File Name.\r\n");
            return RC_USAGE;
        }
        w->bit = bit;
        // The file name is consumed here whatever it looks like, so a name such as "-ib" is not
        // read as an option.
        w->file = argv[++i];
        // For the other options the loop goes on, and a further word ends in an error: a known
        // option because bit is already set, anything else as unrecognized.
        if (bit != PRG_ISCSI)
            continue;
        // The order is fixed, "-c" before "-p", and either may be left out. With "-p -c" the "-p"
        // is taken and the "-c" is reported as unexpected.
        if (i + 1 < argc && Is(argv[i + 1], "-c"))
            w->optC = 1, i++;
        if (i + 1 < argc && Is(argv[i + 1], "-p"))
            w->optP = 1, i++;
        if (i + 1 < argc) {
            util_print("Unexpected/Unknown parameter: %s!\r\n", argv[i + 1]);
            return RC_USAGE;
        }
    }
    return RC_SUCCESS;
}

/* A security co-processor image written as a plain extended entry. */
int PrgSecurityImage(uint8_t* image, uint32_t length, uint32_t kind, uint8_t type, int refusal,
                     const char* text) {
    // The image is checked against its kind before the NVRAM head is needed, so a wrong file gets
    // its own refusal code and text.
    FilterDevices record(image, length, kind);
    if (!record.isValid()) {
        util_print("%s", text);
        return refusal;
    }
    int rc = NeedNvramInfo();
    if (rc != RC_SUCCESS)
        return rc;
    return FwQz7DirWrite(type, image, length, 0, 0, 0, 1);
}

int PrgIscsi(uint8_t* image, uint32_t length, const PrgWords& w) {
    int rc = IsISCSIBootOnlyFile(image, length);
    if (rc != RC_SUCCESS)
        return rc;
    unsigned size = GetSeepromSize(1);
    if (size == 0) {
        // A size of 0 may also come from a quit request; then the message is left out, but the
        // code returned is the same.
        if (!util_quitRequested())
            util_print("Failed to get NVRAM size!\r\n");
        return RC_NVRAM_SIZE;
    }
    // The fresh size is stored before the head and the programmer are used, so that they work with
    // it.
    util_curNic()->nvramSize = size;
    /* the free-space check reads the directory through the head */
    rc = NeedNvramInfo();
    if (rc != RC_SUCCESS)
        return rc;
    return program_iscsi_code(image, length, w.optC, w.optP, kPrgFlags);
}

// Each path fetches the NVRAM head itself rather than once up front, because the iSCSI path has to
// set the size first and the security images are validated first.
int PrgImage(uint8_t* image, uint32_t length, const PrgWords& w) {
    int rc = RC_SUCCESS;
    switch (w.bit) {
    case PRG_OBR:
        rc = NeedNvramInfo();
        return rc != RC_SUCCESS ? rc : ProgramPXECode(image, length, kPrgFlags);
    case PRG_ISCSI:
        return PrgIscsi(image, length, w);
    case PRG_PCU:
        rc = NeedNvramInfo();
        return rc != RC_SUCCESS ? rc : fwqz7_program_pcu_code(image, length, kPrgFlags);
    case PRG_SEC_CFG:
        return PrgSecurityImage(image, length, kSecCfg, CODE_IMAGE_SEC_CFG, RC_BAD_SEC_CFG,
                                "Invalid SEC_CFG Image!\r\n");
    case PRG_SEB:
        return PrgSecurityImage(image, length, kSeb, CODE_IMAGE_SEB, RC_BAD_SEB,
                                "Invalid SEB Image!\r\n");
    default:
        util_print("CmdNvmPrg: Feature not supported.\r\n");
        return RC_NOT_SUPPORTED;
    }
}

} // namespace

int CmdNvmPrg(int argc, char** argv) {
    if (argc < 3) {
        util_print(kParamError);
        return RC_USAGE;
    }
    PrgWords w;
    int rc = ParsePrgWords(argc, argv, &w);
    if (rc != RC_SUCCESS)
        return rc;
    _NIC_INFO* nic = util_curNic();
    if (nic->useNVRAM == 0)
        return RefuseNoNvram();
    if ((w.bit & PRG_MASK) == 0) {
        util_print("CmdNvmPrg: Feature not supported.\r\n");
        return RC_NOT_SUPPORTED;
    }
    rc = DriverCheck();
    if (rc != RC_SUCCESS)
        return rc;
    // Asked before the file is read, so an unsuitable device is refused even when the file is
    // missing.
    if (w.bit == PRG_ISCSI && !util_canIbAddedForThisDevice()) {
        util_print("Feature not supported.\n");
        return RC_NOT_SUPPORTED;
    }
    uint8_t* image = nullptr;
    uint32_t length = 0;
    if (!UtilReadFileMemAlloc(w.file, 0, 0, kPrgMaxImageBytes, &length, &image)) {
        util_print("Failed to read file (%s) into memory!\r\n", w.file);
        return RC_READ_IMAGE_FILE;
    }
    // Resets the state of the cached NVRAM head, so the NeedNvramInfo calls under PrgImage do not
    // build on one read earlier.
    nic->eepromInfoState = 0;
    rc = PrgImage(image, length, w);
    // Runs on success and failure alike, as rc is only returned afterwards.
    FreeWrapper(image);
    util_print("\n");
    return rc;
}
