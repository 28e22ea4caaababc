/*
 * Checks that the result-code table ends at code 0xFFFFFFFF and keeps its 137 rows in order, and
 * that the message lookup answers null for code 150.
 */
#include <gtest/gtest.h>

#include "ResultCodes.h"

TEST(ResultCodes, TableEndsByCodeAndKeepsItsOrder) {
    size_t rows = 0;
    while (Err_ListQz7[rows].code != 0xFFFFFFFFu)
        rows++;
    EXPECT_EQ(rows, 137u);
    EXPECT_EQ(Err_ListQz7[rows].message, nullptr);
    EXPECT_EQ(Err_ListQz7[122].code, 128u);
    EXPECT_EQ(Err_ListQz7[123].code, 129u);
    // Code 122 comes after 129, so neither the index nor a sorted search gives the row of a code.
    EXPECT_EQ(Err_ListQz7[124].code, 122u);
    EXPECT_STREQ(Qz7ResultMessage(60), "Feature not supported.\r\n");
    EXPECT_STREQ(Qz7ResultMessage(89), Qz7ResultMessage(90));
    EXPECT_EQ(Qz7ResultMessage(150), nullptr);
}
