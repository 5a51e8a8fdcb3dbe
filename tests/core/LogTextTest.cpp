/*
 * Checks that a LogText behaves as an independent value though copies may share a buffer, and that
 * Extends follows descent by append, not matching characters.
 */
#include <gtest/gtest.h>

#include "haldrin/core/LogText.h"

namespace haldrin::core {
namespace {

TEST(LogText, AppendGrowsTheValueAndLeavesEarlierCopiesAsTheyWere) {
    LogText first("a\r\n");
    LogText second = first;
    second.append("b\r\n");
    LogText third = second;
    third.append("c\r\n");

    EXPECT_EQ(first.view(), "a\r\n");
    EXPECT_EQ(second.view(), "a\r\nb\r\n");
    EXPECT_EQ(third.view(), "a\r\nb\r\nc\r\n");
    EXPECT_TRUE(third.Extends(first));
    EXPECT_TRUE(third.Extends(second));
    EXPECT_FALSE(first.Extends(third));
}

TEST(LogText, TwoBranchesFromOneValueDoNotSeeEachOther) {
    LogText base("x");
    LogText left = base;
    LogText right = base;
    // This append must come first, so that right later finds the buffer longer than its own one
    // character.
    left.append("L");
    right.append("R");  // the buffer was already grown by `left`: `right` must copy

    EXPECT_EQ(left.view(), "xL");
    EXPECT_EQ(right.view(), "xR");
    EXPECT_EQ(base.view(), "x");
    EXPECT_TRUE(left.Extends(base));
    EXPECT_FALSE(right.Extends(left));
    EXPECT_FALSE(left.Extends(right));
}

TEST(LogText, AnUnrelatedTextWithTheSameCharactersIsNotKnownToExtend) {
    LogText a("same");
    LogText b("same more");
    EXPECT_FALSE(b.Extends(a));
    // The empty value is the exception: it needs no shared origin to be extended.
    EXPECT_TRUE(b.Extends(LogText()));
    EXPECT_TRUE(LogText().empty());
    // Equality, unlike Extends, holds between separately built values with the same characters.
    EXPECT_EQ(LogText("q"), LogText(std::string("q")));
}

}  // namespace
}  // namespace haldrin::core
