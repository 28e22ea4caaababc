/*
 * The module facade: the record is current only for the length of a call,
 * and the query slots answer what the module functions answer.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "IFwUpgQz7.h"
#include "devaccess_fixture.h"

namespace {

class Facade : public DevAccess {
  protected:
    void StartDefaultImage() {
        nlohmann::json c = Controller("Drevan", "02A7F1000001");
        c["nvram"] = {{"file", Path("nvram.bin")}, {"size", 0x20000}, {"init", "default"}};
        Start({{"controllers", {c}}});
    }
};

} // namespace

TEST_F(Facade, RecordIsCurrentOnlyDuringTheCall) {
    StartDefaultImage();
    scope_.reset();
    ASSERT_EQ(gpNvm, nullptr);
    IFwUpgQz7* module = get_FwUpgQz7();
    char word[] = "valPkg";
    char* argv[] = {word, nullptr};
    EXPECT_EQ(module->CmdValPkg(record_, 1, argv), 0);
    EXPECT_EQ(gpNvm, nullptr);
    EXPECT_NE(CapturedConsole().find("Command not supported for this platform!"),
              std::string::npos);
    EXPECT_FALSE(module->util_isB0(record_));
    EXPECT_EQ(gpNvm, nullptr);
    /* the scope clears the record also when the call is left by an exception */
    try {
        SObject scope(&record_);
        throw std::runtime_error("left early");
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(gpNvm, nullptr);
}

TEST_F(Facade, PxeVersionQueryForwardsToTheModule) {
    StartDefaultImage();
    uint32_t x86 = 0, efi = 0;
    int direct = GetPXEVer(&x86, &efi);
    scope_.reset();
    uint32_t fx86 = 0, fefi = 0;
    EXPECT_EQ(get_FwUpgQz7()->util_GetPXEVer(record_, &fx86, &fefi), direct);
    EXPECT_EQ(direct, 0) << CapturedConsole();
    EXPECT_EQ(fx86, x86);
    EXPECT_EQ(fefi, efi);
    EXPECT_NE(x86, 0u);
}
