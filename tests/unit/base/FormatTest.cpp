/*
 * Checks the number formatting and parsing helpers: output and input use a decimal point whatever
 * the process locale, and a text is parsed only if all of it is a number.
 */
#include <gtest/gtest.h>

#include <clocale>

#include "core/Format.h"

using namespace corvandel;

TEST(FormatTest, NumbersIgnoreTheProcessLocale)
{
    // A comma-decimal locale must not leak into texts that peers and files read.
    const char* previous = std::setlocale(LC_NUMERIC, nullptr);
    // Copied because a later setlocale call may overwrite the text that the returned pointer leads
    // to.
    const std::string saved = previous ? previous : "C";
    const bool switched = std::setlocale(LC_NUMERIC, "de_DE.UTF-8") != nullptr;
    EXPECT_EQ(formatC("%.6f", 1.5), "1.500000");
    double value = 0;
    EXPECT_TRUE(parseDouble("2.5", value));
    EXPECT_EQ(value, 2.5);
    // The locale belongs to the whole process, so it is restored before the skip can leave the
    // test.
    std::setlocale(LC_NUMERIC, saved.c_str());
    if (!switched)
        GTEST_SKIP() << "no de_DE locale on this machine; checked under C only";
}

TEST(FormatTest, ParseDoubleTakesWholeTextsOnly)
{
    const std::pair<const char*, bool> cases[] = {
        {"10", true},
        {"2.5", true},
        {"-3", true},
        {"1e3", true},
        {"", false},
        {" 10", false},
        {"10 ", false},
        {"10s", false},
        {"abc", false},
        {"1,5", false},
    };
    for (const auto& [text, ok] : cases) {
        double value = 0;
        EXPECT_EQ(parseDouble(text, value), ok) << text;
    }
}

TEST(FormatTest, ParseInt64)
{
    // The two long rows sit on either side of the limit: the largest 64-bit value parses, and one
    // more is refused rather than wrapped.
    const std::tuple<const char*, bool, long long> cases[] = {
        {"60", true, 60},
        {"+7", true, 7},
        {"-5", true, -5},
        {"9223372036854775807", true, INT64_MAX},
        {"9223372036854775808", false, 0},
        {"", false, 0},
        {"+", false, 0},
        {"6.0", false, 0},
        {" 6", false, 0},
        {"6x", false, 0},
    };
    for (const auto& [text, ok, expected] : cases) {
        long long value = 0;
        EXPECT_EQ(parseInt64(text, value), ok) << text;
        // The output value is compared only after a successful parse; nothing is expected of it
        // otherwise.
        if (ok) {
            EXPECT_EQ(value, expected) << text;
        }
    }
}
