/*
 * FilterDevicesIdentity.cpp - the identity of an image and of a controller: family, parts;
 * leans on the chip identity table (ChipIdentity) and Utility.
 */
#include "FilterDevices.h"

#include <stdio.h>
#include <string.h>

#include "ChipIdentity.h"
#include "ChipPredicates.h"
#include "FilterDevicesShared.h"
#include "Qz7Module.h"
#include "Utility.h"

/* ---- image and controller identity ------------------------------------- */

int util_examimage(uint16_t id, uint16_t* family, uint8_t* m, uint8_t* f, uint8_t* e, uint8_t* s,
                   uint8_t* xd) {
    *family = FAM_NONE;
    *m = *f = *e = *s = *xd = 0;
    // The table is searched front to back and the first row that lists the id wins. A zero slot in
    // a row is skipped, so id 0 matches nothing. A row marked FAM_OWN_CODE gives the id itself as
    // the family, which pairs with the ASIC_TESSAN case of util_examdevice, where the family is
    // the device id.
    for (const ImageIdentityRow& row : kImageIdentityTable) {
        for (uint16_t rowId : row.ids) {
            if (rowId == 0 || rowId != id)
                continue;
            *family = row.family == FAM_OWN_CODE ? id : row.family;
            *m = (row.parts & PART_M) != 0;
            *f = (row.parts & PART_F) != 0;
            *e = (row.parts & PART_E) != 0;
            *s = (row.parts & PART_S) != 0;
            return 0;
        }
    }
    // An id that no row lists is not reported as an error: the return is 0 here too, and the
    // caller has to look for FAM_NONE. xd stays 0 on both paths, since the XD bit of an image
    // comes from SelfBootIdentity.
    return 0;
}

namespace {

// Collects what util_examdevice finds before it goes to the caller's pointers. The defaults are
// the answer for an unknown controller: FAM_NONE and no parts.
struct DeviceIdentity {
    uint16_t family = FAM_NONE;
    uint8_t m = 0, f = 0, e = 0, s = 0, xd = 0;
    // Replaces the family together with m and f, so leaving out the last two arguments clears
    // them. e, s and xd are left alone and have to be assigned separately.
    void set(uint16_t fam, uint8_t withM = 0, uint8_t withF = 0) {
        family = fam;
        m = withM;
        f = withF;
    }
};

// Exact device ids are compared first and the chip predicates only after them. Within a family the
// M and F tests stand before the plain one, so a plain predicate that also holds for an M part
// cannot hide its m flag. When nothing matches, the family stays FAM_NONE.
void ExamSarnet(DeviceIdentity* d) {
    uint32_t id = GetCurrentDeviceId(nullptr);
    if (id == SARNET_ID_SARNET)
        d->set(FAM_SARNET);
    else if (id == SARNET_ID_SARNET_M)
        d->set(FAM_SARNET, 1);
    else if (id == SARNET_ID_MORVEL)
        d->set(FAM_MORVEL);
    else if (id == SARNET_ID_ROVENA)
        d->set(FAM_ROVENA);
    else if (util_isJaskel())
        d->set(FAM_JASKEL);
    else if (util_isVarekM())
        d->set(FAM_VAREK, 1);
    else if (util_isVarekF())
        d->set(FAM_VAREK, 0, 1);
    else if (util_isVarek())
        d->set(FAM_VAREK);
    else if (util_isTolvenM())
        d->set(FAM_TOLVEN, 1);
    else if (util_isTolvenF())
        d->set(FAM_TOLVEN, 0, 1);
    else if (util_isTolven_Desk())
        d->set(FAM_TOLVEN);
    else if (util_isKervinM())
        d->set(FAM_KERVIN, 1);
    else if (util_isKervinF())
        d->set(FAM_KERVIN, 0, 1);
    else if (util_isMorvel())
        d->set(FAM_MORVEL);
}

// Shared by ASIC_ULMAR and by those ASIC_GORRAN_1 controllers that util_isUlmar recognises.
void ExamUlmar(DeviceIdentity* d) {
    d->set(FAM_ULMAR, util_isUlmarM() ? 1 : 0);
}

// The last branch is a default, so every controller of this ASIC gets a family: one that no
// predicate names counts as FAM_HARREL without M or F.
void ExamYsolt(DeviceIdentity* d) {
    if (util_isYsoltLite())
        d->set(FAM_GALWYN);
    else if (util_isHarrelM())
        d->set(FAM_HARREL, 1);
    else if (util_isHarrelF())
        d->set(FAM_HARREL, 0, 1);
    else if (util_isWystanM())
        d->set(FAM_WYSTAN, 1);
    else if (util_isWystan())
        d->set(FAM_WYSTAN);
    else
        d->set(FAM_HARREL);
}

// Three independent pairs of tests run one after the other, and a later match overwrites the
// family, m and f of an earlier one. Only the first member of each pair takes over the XD
// capability; the second leaves d->xd as it stands.
void ExamHalvane(DeviceIdentity* d) {
    uint8_t xd = util_isXDSupported() ? 1 : 0;
    if (util_isVarrow()) {
        d->set(FAM_VARROW, 1);
        d->xd = xd;
    } else if (util_isTorvel()) {
        d->set(FAM_TORVEL, 1);
    }
    if (util_isPavlen()) {
        d->set(FAM_PAVLEN);
        d->xd = xd;
    } else if (util_isNorrel()) {
        d->set(FAM_NORREL);
    }
    if (util_isBrannoc()) {
        d->set(FAM_BRANNOC, 1, 1);
        d->xd = xd;
    } else if (util_isArvane()) {
        d->set(FAM_ARVANE, 1, 1);
    }
}

void ExamSelwyn(DeviceIdentity* d) {
    if (util_isSelwyn())
        d->set(FAM_SELWYN, 1);
    // This chain runs even after util_isSelwyn has matched, and its result then takes precedence.
    // The FAM_MADREL branch assigns the family alone, so an m set by the Selwyn test is kept,
    // while the other two branches set m themselves.
    if (util_isYorvel())
        d->set(FAM_YORVEL, 1);
    else if (util_isZarrow())
        d->set(FAM_ELVAR, 1);
    else if (util_isMadrel())
        d->family = FAM_MADREL;
}

} // namespace

int util_examdevice(uint16_t* family, uint8_t* m, uint8_t* f, uint8_t* e, uint8_t* s, uint8_t* xd) {
    // The switch works on a local and the six outputs are copied after it, so each of them is
    // written for every ASIC, including those that reach the default case. The return value is
    // always 0 and says nothing about whether the controller was recognised.
    DeviceIdentity d;
    switch (GetCurrentAsicVersion(nullptr)) {
    case ASIC_BRESK:
    case ASIC_BRESK_2:
        d.set(FAM_BRESK);
        break;
    case ASIC_ESKEL:
        d.set(FAM_ESKEL);
        break;
    case ASIC_FENDRY:
        d.set(util_isIsvel() || util_isFendryVorsk() ? FAM_ISVEL : FAM_FENDRY);
        break;
    case ASIC_SARNET:
        ExamSarnet(&d);
        break;
    case ASIC_GORRAN_1:
        // One ASIC version covers several families here, so the predicates have to separate them.
        // util_isUlmar is asked first, then Hesket, then QELM, and FAM_GORRAN is what remains.
        if (util_isUlmar())
            ExamUlmar(&d);
        else
            d.set(util_isHesket() ? FAM_HESKET : util_isQELM() ? FAM_ELVAR : FAM_GORRAN);
        break;
    case ASIC_ULMAR:
        ExamUlmar(&d);
        break;
    case ASIC_ALVEK:
        d.set(FAM_ALVEK);
        break;
    case ASIC_GORRAN_2:
        d.set(FAM_ELVAR);
        break;
    case ASIC_GORRAN_3:
        d.set(util_isHesket() ? FAM_HESKET : FAM_GORRAN);
        break;
    case ASIC_LUNMERE:
        if (util_isZeldenME(nullptr))
            d.set(FAM_ZELDEN, 1);
        else if (util_isNesbry(nullptr))
            d.set(FAM_NESBRY);
        else
            d.set(FAM_YARREL, util_isYarrelM() ? 1 : 0);
        break;
    case ASIC_YSOLT:
        ExamYsolt(&d);
        break;
    case ASIC_KIRROW:
        d.set(FAM_LOMAR, util_isLomarM() ? 1 : 0);
        break;
    case ASIC_IVREL:
        // The three tests are not exclusive: a match for Jorvin replaces an Ivrel result, and a
        // match for Prycel replaces both. Changing their order changes the family wherever two
        // predicates hold. If none holds, the family stays FAM_NONE.
        if (util_isIvrel())
            d.set(FAM_IVREL);
        else if (util_isIvrelC0())
            d.set(FAM_IVREL_C0);
        if (util_isJorvin())
            d.set(FAM_JORVIN);
        if (util_isPrycel())
            d.set(FAM_PRYCEL);
        break;
    case ASIC_DREVAN:
        d.set(FAM_KELMAR);
        break;
    case ASIC_OMBRIX:
        d.set(FAM_LISSEN);
        break;
    case ASIC_MARRIN:
        d.set(FAM_BELVIK);
        // E and S exist as separate flags only for this family; set() does not touch them, so they
        // are filled in by hand.
        d.e = util_isBelvikE() ? 1 : 0;
        d.s = util_isBelvikS() ? 1 : 0;
        break;
    case ASIC_TESSAN:
        // The family is the low 16 bits of the device id. It can equal an image's family only when
        // that image's table row is marked FAM_OWN_CODE and carries the same id.
        d.set(static_cast<uint16_t>(GetCurrentDeviceId(nullptr)));
        break;
    case ASIC_FARREN:
        if (util_isFarrenM())
            d.set(FAM_FARREN, 1);
        else if (util_isDelmorM())
            d.set(FAM_DELMOR, 1);
        else if (util_isOlvard())
            d.set(FAM_OLVARD);
        break;
    case ASIC_QUENBY:
        d.set(FAM_CORDANE, 1);
        break;
    case ASIC_QUORIN:
        // Four independent tests, of which the last one that matches decides the family.
        if (util_isQuorin())
            d.set(FAM_QUORIN);
        if (util_isOstrel())
            d.set(FAM_OSTREL);
        if (util_isWelkarx())
            d.set(FAM_WELKARX);
        if (util_isUldren())
            d.set(FAM_ULDREN);
        break;
    case ASIC_SELWYN:
        ExamSelwyn(&d);
        break;
    case ASIC_HALVANE:
        ExamHalvane(&d);
        break;
    default:
        break;
    }
    *family = d.family;
    *m = d.m;
    *f = d.f;
    *e = d.e;
    *s = d.s;
    *xd = d.xd;
    return 0;
}

namespace {

bool FibreBoard() {
    // Gorran is asked before Fendry, so a controller for which both predicates hold is judged by
    // its media type. Any other Fendry controller counts as not fibre whatever the media type
    // says.
    if (util_isGorran())
        return util_isCurrentMediaTypeFiber() != 0;
    if (util_isFendry())
        return false;
    return util_isCurrentMediaTypeFiber() != 0;
}

/* What the image names: its identifier and, for a self-boot image, its
 * XD bit. 1 after printing the reason when the image cannot go onto this
 * controller at all. */
int SelfBootIdentity(const selfboot_r6_t* sb, uint16_t* id, uint8_t* imageXd) {
    const uint8_t* b = reinterpret_cast<const uint8_t*>(sb);
    // The revision is the low five bits of byte 2; the upper three are ignored, so 0x63 and 0x03
    // both give revision 3.
    uint32_t rev = b[2] & 0x1F;
    if (b[3] == SB_MAGIC_NVRAM) {
        if (!sb_isSelfbootCapable()) {
            util_print("This device does not support selfboot\r\n");
            return 1;
        }
        // Apart from Quenby, these chips refuse revision 3 on an Ax stepping and revision 2 on a
        // Bx stepping. The opposite pairs, such as revision 2 on Ax, pass.
        if (!util_isQuenby() && util_isWQ_H6_38_Only() &&
            ((rev == 3 && util_isAx()) || (rev == 2 && util_isBx()))) {
            util_print("This device does not support this revision of selfboot image\n");
            return 1;
        }
        // Only revision 5 carries the XD bit, bit 5 of byte 22. Other revisions leave *imageXd at
        // the caller's 0, so they fit only a device without XD.
        if (rev == 5)
            *imageXd = (b[22] >> 5) & 1;
    } else {
        if (!sb_otp_isSelfbootIICapable()) {
            util_print("This device does not support the selfbootII image.\n");
            return 1;
        }
        revision_t r;
        // Copied out instead of read through a cast pointer, which keeps the access free of
        // alignment and aliasing assumptions about the byte image.
        memcpy(&r, b + 76, sizeof(r));
        uint32_t version = sb_getVersion(r);
        // Bits 8 to 15 are the minor version and everything from bit 16 up is the major one:
        // 0x00050A00 splits into major 5 and minor 10.
        uint32_t minor = (version >> 8) & 0xFF;
        uint32_t major = version >> 16;
        if (util_isTovek()) {
            if (rev != 3) {
                util_print("This device does not support this revision of selfboot image\n");
                return 1;
            }
            // Only a lower minor version than the one recorded in OTP is a downgrade; an equal one
            // may be written again.
            if (minor < util_curNic()->gOTP.minorRev) {
                util_print("F/W downgrade is not supported. Please contact Talvern for "
                           "assistance.\n");
                return 1;
            }
            if (util_isAx() && minor <= 4) {
                util_print("F/w version is not supported for this device\n");
                return 1;
            }
            if (!util_isAx() && !util_isBx()) {
                util_print("This device has an unknown chip revision.\n");
                return 1;
            }
        } else if (util_isHalvane() || util_isHalvaneC0()) {
            if (rev != 5) {
                util_print("This device does not support this revision of selfboot image\n");
                return 1;
            }
            // A differing major version only prints a warning. The image is still accepted and its
            // XD bit and identifier are still returned.
            uint32_t target = hlv_otp_get_majorRev();
            if (major != target)
                util_print("This image has the wrong major version %d vs the target device %d.\n",
                           major, target);
            *imageXd = (b[22] >> 5) & 1;
        } else {
            util_print("This is an unknown device\n");
            return 1;
        }
    }
    *id = static_cast<uint16_t>(b[14] | (b[15] << 8));
    return 0;
}

/* The marker letters of a legacy boot code's version text; 1 when they
 * refuse the controller. */
int MarkerLettersRefuse(const uint8_t* image, uint32_t size, uint32_t bootOffset,
                        uint16_t imageFamily, uint8_t imageS, uint8_t deviceXd,
                        uint16_t deviceFamily) {
    uint32_t w0 = 0, w1 = 0, w2 = 0, load = 0;
    // Any word outside the image ends the check with 0, since without the header there is no
    // version text to judge. The same goes for an image without the code marker below.
    if (!Be32(image, size, bootOffset, &w0) || !Be32(image, size, bootOffset + 4ull, &w1) ||
        !Be32(image, size, bootOffset + 8ull, &w2) || !Be32(image, size, 4, &load))
        return 0;
    if (!IsCodeImageMarker(w0, w1))
        return 0;
    // w2 is an address in the loaded code and the word at offset 4 is the load address, so their
    // difference is the distance from the start of the boot code. With bootOffset 0x200, load
    // 0x10000 and w2 0x10040 the text is at 0x240. The sum is signed, so a w2 below the load
    // address gives a negative position that the loop rejects.
    int64_t at = static_cast<int64_t>(bootOffset) + w2 - load;
    bool serdesRequired = false;
    bool imageXd = false;
    for (uint32_t i = 0; i < 16 && at >= 0 && static_cast<uint64_t>(at) + i < size; i++) {
        char c = static_cast<char>(image[at + i]);
        if (c == 's' || c == 'S') {
            // For this image the letter does not ask for a fibre board. The scan stops with both
            // flags false, so the two tests after the loop still refuse a fibre board or an XD
            // device.
            if (imageFamily == FAM_BELVIK && imageS)
                break;
            serdesRequired = true;
            if (!FibreBoard())
                return 1;
            break;
        }
        if (c == 'x' || c == 'X') {
            imageXd = true;
            if (!deviceXd)
                return 1;
            break;
        }
        if (c == 'v' || c == 'V') {
            if (deviceXd)
                return 1;
            break;
        }
        // Unlike s, x and v, this letter does not end the scan when it raises no objection; the
        // characters after it are still examined.
        if ((c == 'c' || c == 'C') && imageFamily == FAM_IVREL_C0 && !util_isIvrelC0()) {
            printf("\nMismatched device family between bootcode image and target device");
            printf("\nDevice family: %d", deviceFamily);
            printf("\nImage family : IvrelC0");
            fflush(stdout);
            return 1;
        }
    }
    // The reverse of the tests in the loop: a fibre board needs an image marked s, and an XD
    // device needs one marked x. An image without any letter therefore fits only a board that is
    // neither.
    if (!serdesRequired && FibreBoard())
        return 1;
    if (!imageXd && deviceXd)
        return 1;
    return 0;
}

} // namespace

int util_validateFileDeviceId(const uint8_t* nvram, uint32_t nvramLength, const selfboot_r6_t* sb,
                              const hwselfboot_t* hw) {
    uint16_t id = 0;
    uint8_t imageXd = 0;
    bool isNvram = false;
    bool isSelfBoot = false;
    uint32_t bootOffset = 0;
    // The order of the branches decides how the arguments are read. A hardware self-boot image
    // comes first, two null pointers mean a plain NVRAM image, and otherwise sb must hold a valid
    // self-boot header. A non-null hw without the right signature falls through to the sb test.
    if (hw != nullptr && hw_sb_isSelfbootImage(&hw->words)) {
        if (!hw_sb_isSelfbootCapable()) {
            util_print("This device does not support HW selfboot\r\n");
            return 1;
        }
        id = static_cast<uint16_t>(hw->bytes[26] | (hw->bytes[27] << 8));
    } else if (hw == nullptr && sb == nullptr) {
        uint32_t id32 = 0;
        // The big-endian identifier at offset 160 and the boot code offset at 12 must both lie
        // inside the image. A shorter buffer is reported as empty.
        if (nvram == nullptr || !Be16(nvram, nvramLength, 160, &id32) ||
            !Be32(nvram, nvramLength, 12, &bootOffset)) {
            util_print("Error : Empty NVRAM image.\n");
            return 1;
        }
        id = static_cast<uint16_t>(id32);
        bootOffset &= 0x7FFFFFFF;
        isNvram = true;
    } else if (sb != nullptr && sb_isSelfbootImage(sb->header[0])) {
        if (SelfBootIdentity(sb, &id, &imageXd) != 0)
            return 1;
        isSelfBoot = true;
    } else {
        util_print("Error : Invalid signture. \n");
        return 1;
    }
    // An image without an identifier is accepted without comparing families. The capability and
    // revision checks above have already run by then.
    if (id == 0)
        return 0;
    uint16_t imgFam = 0, devFam = 0;
    uint8_t im, iff, ie, is, ixd, dm, df, de, ds, dxd;
    util_examimage(id, &imgFam, &im, &iff, &ie, &is, &ixd);
    util_examdevice(&devFam, &dm, &df, &de, &ds, &dxd);
    // util_examdevice has no case for ASIC_DUNMAR and leaves FAM_NONE, so the family is filled in
    // here before any comparison uses it.
    if (devFam == FAM_NONE && GetCurrentAsicVersion(nullptr) == ASIC_DUNMAR)
        devFam = FAM_DUNMAR;
    if (isNvram && MarkerLettersRefuse(nvram, nvramLength, bootOffset, imgFam, is, dxd, devFam))
        return 1;
    if (isSelfBoot && imageXd != dxd)
        return 1;
    // Within one family all four part flags must agree: an image for the M part is refused by a
    // controller without M.
    if (imgFam == devFam)
        return im == dm && iff == df && ie == de && is == ds ? 0 : 1;
    uint32_t head[5];
    // Differing families are normally refused, but the exceptions below depend on what the
    // controller's NVRAM holds now, so its first words are read. A failed read refuses the image.
    if (util_nvmRead(0, head, 5) != KV_OK) {
        util_print("Failed to read NVRAM!\r\n");
        return 1;
    }
    uint32_t magic = 0;
    Be32(reinterpret_cast<const uint8_t*>(head), sizeof(head), 0, &magic);
    // These cross-family pairs are allowed only while NVRAM does not begin with the bootstrap
    // magic.
    if (magic != NVRAM_BOOTSTRAP_MAGIC) {
        if ((imgFam == FAM_DELMOR || imgFam == FAM_FARREN) && devFam == FAM_OLVARD)
            return 0;
        if (imgFam == FAM_CORDANE_2 && devFam == FAM_CORDANE)
            return 0;
    }
    // A Jorvin image passes whatever the device family is; every other mismatch ends in a refusal.
    return imgFam == FAM_JORVIN ? 0 : 1;
}
