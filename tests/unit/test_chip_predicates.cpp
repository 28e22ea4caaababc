/* Chip predicates over the identity table: each simulated model answers
 * exactly the predicates its row stands for. */
#include <map>
#include <set>

#include "ChipIdentity.h"
#include "ChipPredicates.h"
#include "Flash.h"
#include "devaccess_fixture.h"

using nlohmann::json;

namespace {

// Starts a simulated controller for one model after another, asks a table of predicates about it,
// and compares the names that answer true with the set expected for that model. The later tests
// change one input at a time, such as the memory reader, the port index, a register or cached
// EEPROM bytes, and check which answers follow. The predicates work on the current controller, so
// Start must come first. A test that needs another controller calls TearDown and SetUp before it
// starts the next one.
int IsNesbryCur() {
    return util_isNesbry(nullptr);
}
// The table holds functions without parameters, while this predicate takes one, so a wrapper
// passes null for it.
int IsZeldenCur() {
    return util_isZeldenME(nullptr);
}

/* Every predicate that names a model, family or stepping. */
const std::map<std::string, int (*)()>& Predicates() {
    // Built once, on the first call, and kept until the program ends, so the returned reference
    // stays valid.
    static const std::map<std::string, int (*)()> table = {
        {"Bresk", util_isBresk},
        {"Dunmar", util_isDunmar},
        {"Eskel", util_isEskel},
        {"Ulmar", util_isUlmar},
        {"Lunmere", util_isLunmere},
        {"Kirrow", util_isKirrow},
        {"Gorran", util_isGorran},
        {"Ysolt", util_isYsolt},
        {"Drevan", util_isDrevan},
        {"Tessan", util_isTessan},
        {"Quenby", util_isQuenby},
        {"Halvane", util_isHalvane},
        {"HalvaneC0", util_isHalvaneC0},
        {"Ivrel", util_isIvrel},
        {"IvrelC0", util_isIvrelC0},
        {"Wendrel", util_isWendrel},
        {"Ombr", util_isOmbr},
        {"Fendry_only", util_isFendry_only},
        {"Fendry", util_isFendry},
        {"Sarnetx", util_isSarnetx},
        {"SarnetxCx", util_isSarnetxCx},
        {"Lissen", util_isLissen},
        {"Jaskel", util_isJaskel},
        {"KervinF", util_isKervinF},
        {"KervinM", util_isKervinM},
        {"Quorin", util_isQuorin},
        {"Ostrel", util_isOstrel},
        {"Welkarx", util_isWelkarx},
        {"Uldren", util_isUldren},
        {"Varrow", util_isVarrow},
        {"Torvel", util_isTorvel},
        {"Pavlen", util_isPavlen},
        {"Norrel", util_isNorrel},
        {"Brannoc", util_isBrannoc},
        {"Arvane", util_isArvane},
        {"Morvel", util_isMorvel},
        {"TolvenF", util_isTolvenF},
        {"TolvenM", util_isTolvenM},
        {"Tolven_Desk", util_isTolven_Desk},
        {"VarekF", util_isVarekF},
        {"VarekM", util_isVarekM},
        {"Varek", util_isVarek},
        {"Hesket", util_isHesket},
        {"LomarM", util_isLomarM},
        {"Wystan", util_isWystan},
        {"WystanM", util_isWystanM},
        {"HarrelF", util_isHarrelF},
        {"HarrelM", util_isHarrelM},
        {"Galwyn", util_isGalwyn},
        {"Marrin", util_isMarrin},
        {"BelvikE", util_isBelvikE},
        {"BelvikS", util_isBelvikS},
        {"Jorvin", util_isJorvin},
        {"Prycel", util_isPrycel},
        {"FarrenM", util_isFarrenM},
        {"DelmorM", util_isDelmorM},
        {"Olvard", util_isOlvard},
        {"UlmarM", util_isUlmarM},
        {"Isvel", util_isIsvel},
        {"FendryVorsk", util_isFendryVorsk},
        {"QELM", util_isQELM},
        {"Selwyn", util_isSelwyn},
        {"Madrel", util_isMadrel},
        {"Zarrow", util_isZarrow},
        {"Yorvel", util_isYorvel},
        {"Tovek", util_isTovek},
        {"YarrelM", util_isYarrelM},
        {"Nesbry", IsNesbryCur},
        {"ZeldenME", IsZeldenCur},
        {"Corwen", util_isCorwen},
        {"Rasken", util_isRasken},
        {"Xandel", util_isXandel},
        {"Quillan", util_isQuillan},
        {"Rovena", util_isRovena},
        {"APE", util_hasAPE},
        {"DualPorts", util_isDualPorts},
        {"OTP", util_isOTPSupported},
        {"WQ_H6_38", util_isWQ_H6_38},
    };
    return table;
}

// Any non-zero answer counts as true. The result is a set of names, so a comparison does not
// depend on order, and a failure prints the names on both sides.
std::set<std::string> TrueNames() {
    std::set<std::string> names;
    for (const auto& p : Predicates())
        if (p.second())
            names.insert(p.first);
    return names;
}

/* Predicates that hold for every chip from Sarnet on (besides Fendry). */
const std::set<std::string> kLater = {"Fendry", "Sarnetx"};

// Both sets are taken by value: the insertion works on a copy and kLater stays as it is. A name
// found in both sets appears once.
std::set<std::string> With(std::set<std::string> base, std::set<std::string> more) {
    base.insert(more.begin(), more.end());
    return base;
}

} // namespace

// Adds nothing to DevAccess; it gives these tests a suite name of their own.
class ChipPredicates : public DevAccess {};

TEST_F(ChipPredicates, EveryModelAnswersItsOwnPredicates) {
    // The sets are exact, so an additional true answer fails a row just as a missing one does. A
    // predicate added to the table must therefore be added to each row it holds for. A model
    // usually answers for its family as well: UlmarM gives both Ulmar and UlmarM. Steppings differ
    // in this: HalvaneC0 still answers Halvane, but IvrelC0 answers Ombr and neither Ivrel nor
    // Wendrel. Fendry and Delmor do not use kLater because each has just one of its two names.
    const std::map<std::string, std::set<std::string>> expected = {
        {"Bresk", {"Bresk"}},
        {"Eskel", {"Eskel", "DualPorts"}},
        {"Fendry", {"Fendry", "Fendry_only"}},
        {"Delmor", {"Sarnetx", "Ysolt"}},
        {"Sarnet", kLater},
        {"Varek", With(kLater, {"Varek", "SarnetxCx"})},
        {"Morvel", With(kLater, {"Morvel"})},
        {"Gorran", With(kLater, {"Gorran", "DualPorts"})},
        {"Hesket", With(kLater, {"Gorran", "DualPorts", "Hesket"})},
        {"QELMA3", With(kLater, {"Gorran", "DualPorts", "QELM"})},
        {"UlmarM", With(kLater, {"Ulmar", "UlmarM"})},
        {"Isvel", With(kLater, {"Ulmar", "Isvel"})},
        {"YarrelM", With(kLater, {"Lunmere", "YarrelM"})},
        {"Nesbry", With(kLater, {"Lunmere", "Nesbry"})},
        {"WystanM", With(kLater, {"Ysolt", "Wystan", "WystanM"})},
        {"Galwyn", With(kLater, {"Ysolt", "Galwyn"})},
        {"LomarM", With(kLater, {"Kirrow", "LomarM"})},
        {"Ivrel", With(kLater, {"Ivrel", "Wendrel", "APE", "DualPorts", "OTP"})},
        {"IvrelC0", With(kLater, {"IvrelC0", "Ombr", "APE", "DualPorts", "OTP"})},
        {"Jorvin", With(kLater, {"Ivrel", "Wendrel", "Jorvin", "APE", "DualPorts", "OTP"})},
        {"Drevan", With(kLater, {"Drevan", "APE"})},
        {"Lissen", With(kLater, {"Ombr", "Lissen", "APE", "DualPorts", "OTP"})},
        {"Marrin", With(kLater, {"Marrin", "APE"})},
        {"BelvikE", With(kLater, {"Marrin", "BelvikE", "APE"})},
        {"KervinM", With(kLater, {"Marrin", "KervinM", "APE"})},
        {"Tessan", With(kLater, {"Tessan", "APE"})},
        {"Quillan", With(kLater, {"Tessan", "Quillan", "APE"})},
        {"Rovena", With(kLater, {"Tessan", "Rovena", "APE"})},
        {"Olvard", With(kLater, {"Ysolt", "Olvard", "WQ_H6_38"})},
        {"DelmorM", With(kLater, {"Ysolt", "DelmorM", "WQ_H6_38"})},
        {"Quenby", With(kLater, {"Ysolt", "Quenby", "WQ_H6_38"})},
        {"Selwyn", With(kLater, {"Ysolt", "Selwyn", "Tovek", "OTP", "WQ_H6_38"})},
        {"Madrel", With(kLater, {"Ysolt", "Madrel", "Tovek", "OTP", "WQ_H6_38"})},
        {"Zarrow", With(kLater, {"Ysolt", "Zarrow", "Tovek", "OTP", "WQ_H6_38"})},
        {"Yorvel", With(kLater, {"Ysolt", "Selwyn", "Yorvel", "Tovek", "OTP", "WQ_H6_38"})},
        {"Quorin", With(kLater, {"HalvaneC0", "Quorin", "OTP"})},
        {"Welkarx", With(kLater, {"HalvaneC0", "Welkarx", "OTP"})},
        {"Halvane", With(kLater, {"Halvane", "OTP"})},
        {"HalvaneC0", With(kLater, {"Halvane", "HalvaneC0", "OTP"})},
        {"Pavlen", With(kLater, {"Halvane", "Pavlen", "OTP"})},
    };
    for (const auto& row : expected) {
        SCOPED_TRACE(row.first);
        // Stops at a name the identity table does not have, before a controller is started for it.
        ASSERT_NE(FindChipModel(row.first.c_str()), nullptr);
        Start(One(row.first));
        EXPECT_EQ(TrueNames(), row.second);
        // The framework calls SetUp before the test body and TearDown after it. Calling them here
        // in the reverse order gives the next row a fresh fixture and leaves one set up for the
        // framework's own TearDown.
        TearDown();
        SetUp();
    }
}

TEST_F(ChipPredicates, UnreadableBondRegisterMakesBondPredicatesFalse) {
    Start(One("Marrin"));
    // Checked first with the reader in place, so that the 0 below can be put down to the missing
    // reader and not to the model.
    EXPECT_EQ(util_isMarrin(), 1);
    record_.kv_read_nic_mem = nullptr;
    EXPECT_EQ(util_isMarrin(), 0);
    // The APE answer depends on the same read: it is true for Marrin in the table test and turns
    // false here.
    EXPECT_EQ(util_hasAPE(), 0);
    TearDown();
    SetUp();
    Start(One("Selwyn"));
    record_.kv_read_nic_mem = nullptr;
    EXPECT_EQ(util_isTovek(), 0);
    EXPECT_EQ(util_isYsolt(), 1); /* code-only predicates still answer */
}

TEST_F(ChipPredicates, PortsLockoutAndRegisterBits) {
    json drevan = Controller("Drevan", "02A7F1000001");
    drevan["pci"] = {{"bus", 3}, {"device", 0}, {"function", 1}};
    Start({{"controllers", {drevan}}});
    // The port index is set by hand. The bench places the controller at PCI function 1 throughout,
    // so the different answers below come from this field.
    Cur()->family.portIndex = 3;
    // Returns the port index itself, not just 0 or 1.
    EXPECT_EQ(util_isDrevanMAC(), 3);
    // Index 3 does not count as secondary although it is not 0; index 1 does.
    EXPECT_EQ(util_isSecondaryDevice(), 0);
    Cur()->family.portIndex = 1;
    EXPECT_EQ(util_isSecondaryDevice(), 1);

    TearDown();
    SetUp();
    Start(One("Drevan", 0x20000, {{"flash", {{"lockout", true}}}}));
    int locked = 0;
    // The return value is the status of the query, and the lockout state comes back through the
    // pointer. Starting from 0 shows that the 1 was stored by the call.
    EXPECT_EQ(util_nvLockout(&locked), 0);
    EXPECT_EQ(locked, 1);

    TearDown();
    SetUp();
    // Selwyn with this register reading 0 gives the answer 1.
    Start(One("Selwyn", 0x20000, {{"registers", {{"0x2018", "0x0"}}}}));
    EXPECT_EQ(util_isTovek_A1_Silent(), 1);
    TearDown();
    SetUp();
    Start(One("Zarrow")); /* stepping B: the register is not consulted */
    record_.kv_read_nic_mem = nullptr;
    EXPECT_EQ(util_isTovek_A1_Silent(), 0);
}

TEST_F(ChipPredicates, SecurityCoprocessorBoardNeedsTheListAndTheConfigBits) {
    /* the model row gives the board's subsystem identifiers */
    Start(One("DrevanSec"));
    /* a valid cached head with security_soc set */
    Cur()->eepromInfoState = EEPROM_INFO_FILLED;
    // The last byte of the four at 0x21C, which is offset 0x21F. 0x40 is the bit the answer
    // depends on.
    Cur()->eepromInfo.raw[0x21C + 3] = 0x40;
    EXPECT_EQ(IsMarrowChipPresentOnCurrCtrl(), 1);
    Cur()->eepromInfo.raw[0x21C + 3] = 0x00;
    // The board is the same and one bit has changed, so being a listed board is not enough.
    EXPECT_EQ(IsMarrowChipPresentOnCurrCtrl(), 0);
    TearDown();
    SetUp();
    // The reverse case: the configuration bit is set as before, but the model has other subsystem
    // identifiers.
    Start(One("Drevan"));
    Cur()->eepromInfoState = EEPROM_INFO_FILLED;
    Cur()->eepromInfo.raw[0x21C + 3] = 0x40;
    EXPECT_EQ(IsMarrowChipPresentOnCurrCtrl(), 0); /* not a listed board */
}
