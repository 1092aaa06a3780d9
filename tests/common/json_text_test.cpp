#include "common/json_text.h"

#include <gtest/gtest.h>

namespace {

std::string nested(size_t depth, const std::string& inner = "") {
    return std::string(depth, '[') + inner + std::string(depth, ']');
}

struct TameCase {
    std::string name;
    std::string text;
    std::optional<std::string> expected;
};

class TameJsonTextTest : public ::testing::TestWithParam<TameCase> {};

TEST_P(TameJsonTextTest, ClampsHugeNumbersAndRefusesDeepNesting) {
    const TameCase& c = GetParam();
    EXPECT_EQ(quorlin::tame_json_text(c.text), c.expected);
}

const std::string kMax = "1.7976931348623157e308";

INSTANTIATE_TEST_SUITE_P(
    Table, TameJsonTextTest,
    ::testing::Values(
        TameCase{"HugeExponent", R"({"timeout": 1e999})", R"({"timeout": )" + kMax + "}"},
        TameCase{"HugeNegative", "[-1E+999,2]", "[-" + kMax + ",2]"},
        TameCase{"JustAboveTheLargest", "[1.7976931348623159e308]", "[" + kMax + "]"},
        TameCase{"TheLargestItself", "[1.7976931348623157e308]", "[1.7976931348623157e308]"},
        TameCase{"JustBelowTheNextDecade", "[9.9e307]", "[9.9e307]"},
        TameCase{"LongIntegerBeyondRange", "[1" + std::string(309, '0') + "]", "[" + kMax + "]"},
        TameCase{"LongIntegerWithinRange", "[1" + std::string(307, '0') + "]", "[1" + std::string(307, '0') + "]"},
        TameCase{"FractionShiftedUp", "[0.00001e314]", "[" + kMax + "]"},
        TameCase{"TinyStaysForTheParser", "[1e-999, 0e999]", "[1e-999, 0e999]"},
        TameCase{"InsideAStringUntouched", R"(["1e999", "a\"[[[1e999"])", R"(["1e999", "a\"[[[1e999"])"},
        TameCase{"DepthAtTheLimit", nested(512), nested(512)},
        TameCase{"DepthBeyondTheLimit", nested(513), std::nullopt},
        TameCase{"ObjectsCountToo", std::string(300, '[') + std::string(213, '{'), std::nullopt},
        TameCase{"BracketsInStringsDoNotCount", "[\"" + std::string(600, '[') + "\"]",
                 "[\"" + std::string(600, '[') + "\"]"},
        TameCase{"BrokenTextIsLeftToTheParser", "{\"a\": 1e999", "{\"a\": " + kMax}),
    [](const auto& info) { return info.param.name; });

TEST(TameJsonText, AHundredThousandLevelsAreRefusedWithoutRecursion) {
    EXPECT_EQ(quorlin::tame_json_text(nested(100000, "1")), std::nullopt);
}

}  // namespace
