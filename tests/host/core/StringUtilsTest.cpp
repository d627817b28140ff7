// Splitting identifiers into words for display names.
#include "host/core/StringUtils.h"

#include <gtest/gtest.h>

using Kestrion::String::splitCamelCase;

TEST(StringUtils, SplitCamelCaseFindsTheWordsOfIdentifiers)
{
	struct Case
	{
		const char* text;
		std::vector<std::string> words;
	};
	// A word ends where lower case meets upper case, where letters meet digits, and at separators,
	// which are dropped: sizeX2y gives size, X, 2, y. A run of capitals is not split, so GPUBuffer
	// stays whole. Empty text gives no words, not one empty word.
	const Case cases[] = {
		{"transformationSetup-12", {"transformation", "Setup", "12"}},
		{"isoRotation", {"iso", "Rotation"}},
		{"controlPointLocation-0", {"control", "Point", "Location", "0"}},
		{"GPUBuffer", {"GPUBuffer"}},
		{"sizeX2y", {"size", "X", "2", "y"}},
		{"  a_b.c ", {"a", "b", "c"}},
		{"", {}},
	};
	for (const auto& c : cases)
		EXPECT_EQ(splitCamelCase(c.text), c.words) << c.text;
}

// Names from files reach the terminal; escape sequences in them must not.
TEST(StringUtils, PrintableEscapesControlCharacters)
{
	using Kestrion::String::printable;
	struct Case
	{
		std::string text;
		// 0 means no limit. Otherwise it counts the text kept, without the dots added after a cut:
		// abcdef at 3 becomes abc..., while abc fits and stays as it is.
		size_t maxLength;
		std::string printed;
	};
	const Case cases[] = {
		{"plain scan", 0, "plain scan"},
		{"\x1b[2J\x1b]0;owned\x07", 0, "\\x1b[2J\\x1b]0;owned\\x07"},
		{"a\nb\tc\x7f", 0, "a\\x0ab\\x09c\\x7f"},
		{"\xc2\x9b" "31m", 0, "\\x9b31m"},  // C1 CSI in UTF-8
		{"Gr\xc3\xb6\xc3\x9f" "e \xc2\xb5m", 0, "Gr\xc3\xb6\xc3\x9f" "e \xc2\xb5m"}, // other UTF-8 untouched
		{"abcdef", 3, "abc..."},
		{"abc", 3, "abc"},
	};
	for (const auto& c : cases)
		EXPECT_EQ(printable(c.text, c.maxLength), c.printed) << c.printed;
}

// Version lists ("3.9", "3.10") must sort by number, not by text.
TEST(StringUtils, NaturalOrder)
{
	using Kestrion::String::naturalCompare;
	// The smaller string comes first in each pair. Digit runs compare as numbers, so x007 is below
	// x8, and upper case sorts before lower case.
	const std::pair<std::string, std::string> ordered[] = {
		{"3.9", "3.10"}, {"3.10", "3.14"}, {"a2", "a10"}, {"a", "a0"}, {"x007", "x8"}, {"file9b", "file10a"}, {"", "a"}, {"B", "a"}};
	for (const auto& [a, b] : ordered)
	{
		EXPECT_TRUE(naturalCompare(a, b)) << a << " < " << b;
		EXPECT_FALSE(naturalCompare(b, a)) << b << " < " << a;
	}
	// Equal strings are not less than each other, as a sort's comparison requires.
	EXPECT_FALSE(naturalCompare("3.10", "3.10"));
	std::vector<std::string> versions = Kestrion::String::split("3.10,3.11,3.9,3.14,3.2", ",");
	Kestrion::Container::naturalSort(versions);
	EXPECT_EQ(versions, (std::vector<std::string>{"3.2", "3.9", "3.10", "3.11", "3.14"}));
}
