#include <gtest/gtest.h>

#include <string>

#include "fixtures/ExportCheck.h"

namespace {

/* nm -D --defined-only of the two releases' programs, as this machine's
 * builds give it, and an undefined reference as plain nm -D prints it. */
const char kCurrent[] = "0000000000061b90 T MD5Final\n"
                        "0000000000061a00 T MD5Init\n"
                        "0000000000061a20 T MD5Update\n"
                        "000000000009b5e0 B stdout@GLIBC_2.2.5\n"
                        "000000000000b3a0 T vpdCheckField\n"
                        "000000000000b380 T vpdCheckRegion\n";
const char kEarlier[] = "00000000000d09f0 T BN_add\n"
                        "00000000000d0ad0 T BN_sub\n"
                        "0000000000073f70 T lh_strhash\n"
                        "000000000043fc20 B stdout@GLIBC_2.2.5\n"
                        "000000000006eb50 T vpdCheckField\n"
                        "000000000006eb30 T vpdCheckRegion\n";
/* what a debug build with the sanitizers adds */
const char kToolchain[] = "00000000002213e6 W "
                          "_ZNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEE12_M_"
                          "constructIPKcEEvT_S8_St20forward_iterator_tag\n"
                          "000000000069e9b0 B __asan_option_detect_stack_use_after_return\n";

std::string Without(std::string table, const std::string& name) {
    size_t at = table.find(" " + name + "\n");
    size_t start = table.rfind('\n', at);
    start = start == std::string::npos ? 0 : start + 1;
    return table.erase(start, at + name.size() + 2 - start);
}

} // namespace

TEST(ExportCheck, EachReleaseExportsExactlyItsOwnNames) {
    struct Case {
        std::string table;
        const char* release;
        const char* wrong;
    };
    const Case cases[] = {
        {kCurrent, "current", ""},
        {kEarlier, "earlier", ""},
        {kEarlier, "current",
         "missing MD5Final\nmissing MD5Init\nmissing MD5Update\n"
         "not an export of the current release: BN_add\n"
         "not an export of the current release: BN_sub\n"
         "not an export of the current release: lh_strhash\n"},
        /* one of the other release's names too many */
        {std::string(kCurrent) + "0000000000073f70 T lh_strhash\n", "current",
         "not an export of the current release: lh_strhash\n"},
        /* libmd's MD5 exported through the program's own three */
        {std::string(kEarlier) + "0000000000061a00 T MD5Init\n", "earlier",
         "not an export of the earlier release: MD5Init\n"},
        {Without(kCurrent, "MD5Final"), "current", "missing MD5Final\n"},
        /* a name only referenced (libcrypto not linked in) is not exported */
        {Without(kEarlier, "BN_sub") + "                 U BN_sub\n", "earlier",
         "missing BN_sub\n"},
        {std::string(kCurrent) + kToolchain, "current", ""},
        /* libcrypto linked in and exported whole */
        {std::string(kEarlier) + "00000000000d1f00 T EVP_DigestInit_ex\n", "earlier",
         "not an export of the earlier release: EVP_DigestInit_ex\n"},
        {kCurrent, "future", "no host release future\n"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(expfix::ExportMismatch(c.table, c.release), c.wrong) << c.release << "\n"
                                                                       << c.table;
}
