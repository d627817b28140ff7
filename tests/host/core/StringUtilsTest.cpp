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
