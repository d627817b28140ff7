#include "host/lib/PixelType.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <ostream>

using namespace Kestrion;

namespace
{
	struct HalfCase
	{
		const char* what;
		float value;
		std::uint16_t bits;
	};

	// Bit patterns from the IEEE 754 binary16 definition.
	const HalfCase halfCases[] = {
		{"one", 1.0f, 0x3C00},
		{"minus two", -2.0f, 0xC000},
		{"largest finite", 65504.0f, 0x7BFF},
		{"smallest normal", 6.103515625e-05f, 0x0400},
		{"largest subnormal", 6.097555160522461e-05f, 0x03FF},
		{"smallest subnormal", 5.960464477539063e-08f, 0x0001},
		{"positive zero", 0.0f, 0x0000},
		{"negative zero", -0.0f, 0x8000},
		{"infinity", std::numeric_limits<float>::infinity(), 0x7C00},
		{"minus infinity", -std::numeric_limits<float>::infinity(), 0xFC00},
		{"one third", 1.0f / 3.0f, 0x3555},
	};

	// Names the case in test listings: the default prints its bytes, and the pointer among them
	// changes from build to build, so the test runner's timing records never matched.
	void PrintTo(const HalfCase& c, std::ostream* out)
	{
		*out << c.what;
	}

	class HalfExact : public testing::TestWithParam<HalfCase>
	{
	};

	TEST_P(HalfExact, ConvertsBothWays)
	{
		const HalfCase& c = GetParam();
		EXPECT_EQ(floatToHalfBits(c.value), c.bits) << c.what;
		if (c.bits != 0x3555) // 1/3 is not representable; only the rounding direction is checked
		{
			EXPECT_EQ(std::bit_cast<std::uint32_t>(halfBitsToFloat(c.bits)), std::bit_cast<std::uint32_t>(c.value)) << c.what;
		}
	}
	INSTANTIATE_TEST_SUITE_P(Patterns, HalfExact, testing::ValuesIn(halfCases));

	TEST(Half, RoundsHalfwayCasesToEven)
	{
		const float ulpAtOne = std::ldexp(1.0f, -10);
		// 1 + ulp/2 lies halfway between 0x3C00 (even) and 0x3C01: goes down.
		EXPECT_EQ(floatToHalfBits(1.0f + ulpAtOne / 2), 0x3C00);
		// 1 + 3 ulp/2 lies halfway between 0x3C01 (odd) and 0x3C02 (even): goes up.
		EXPECT_EQ(floatToHalfBits(1.0f + 3 * ulpAtOne / 2), 0x3C02);
		// Just above halfway always goes up.
		EXPECT_EQ(floatToHalfBits(std::nextafter(1.0f + ulpAtOne / 2, 2.0f)), 0x3C01);
		// 65520 is halfway between 65504 (odd mantissa) and 65536 (overflow): to infinity; just below stays finite.
		EXPECT_EQ(floatToHalfBits(65520.0f), 0x7C00);
		EXPECT_EQ(floatToHalfBits(std::nextafter(65520.0f, 0.0f)), 0x7BFF);
		// Half the smallest subnormal rounds to zero (even); a little more to the smallest subnormal.
		EXPECT_EQ(floatToHalfBits(std::ldexp(1.0f, -25)), 0x0000);
		EXPECT_EQ(floatToHalfBits(std::nextafter(std::ldexp(1.0f, -25), 1.0f)), 0x0001);
		// 1.5 subnormal units: halfway between 1 (odd) and 2 (even).
		EXPECT_EQ(floatToHalfBits(std::ldexp(1.5f, -24)), 0x0002);
		// Rounding the largest subnormal up carries into the smallest normal.
		EXPECT_EQ(floatToHalfBits(std::ldexp(1023.75f, -24)), 0x0400);
	}

	TEST(Half, KeepsNaNQuietAndSigned)
	{
		const float nan = std::numeric_limits<float>::quiet_NaN();
		const std::uint16_t bits = floatToHalfBits(nan);
		EXPECT_EQ(bits & 0x7C00, 0x7C00);
		EXPECT_NE(bits & 0x03FF, 0);
		EXPECT_TRUE(std::isnan(halfBitsToFloat(bits)));
		EXPECT_EQ(floatToHalfBits(-nan) & 0x8000, 0x8000);
		// A signalling NaN whose payload lies only in the low float bits must not become infinity.
		const float lowPayload = std::bit_cast<float>(0x7F800001u);
		EXPECT_TRUE(std::isnan(halfBitsToFloat(floatToHalfBits(lowPayload))));
	}

#if defined(__FLT16_MAX__)
	// The compiler's own binary16 type is an independent reference for every half value and for
	// a dense sweep of floats across the whole half range.
	std::uint16_t referenceBits(float f)
	{
		const _Float16 h = static_cast<_Float16>(f);
		std::uint16_t bits;
		std::memcpy(&bits, &h, 2);
		return bits;
	}

	TEST(Half, MatchesCompilerReferenceForEveryHalfValue)
	{
		for (std::uint32_t bits = 0; bits <= 0xFFFF; ++bits)
		{
			_Float16 h;
			const auto b16 = static_cast<std::uint16_t>(bits);
			std::memcpy(&h, &b16, 2);
			const float reference = static_cast<float>(h);
			const float ours = halfBitsToFloat(b16);
			if (std::isnan(reference))
				ASSERT_TRUE(std::isnan(ours)) << bits;
			else
				ASSERT_EQ(std::bit_cast<std::uint32_t>(ours), std::bit_cast<std::uint32_t>(reference)) << bits;
		}
	}

	TEST(Half, MatchesCompilerReferenceForFloatSweep)
	{
		// Every 1021st float bit pattern (a prime stride, so every rounding residue occurs) from 0 up to beyond the overflow threshold, both signs:
		// hits normal, subnormal, tie and overflow cases without spending seconds.
		for (std::uint32_t a = 0; a < 0x47900000u; a += 1021)
			for (std::uint32_t sign : {0u, 0x80000000u})
			{
				const float f = std::bit_cast<float>(a | sign);
				ASSERT_EQ(floatToHalfBits(f), referenceBits(f)) << std::hex << (a | sign);
			}
	}
#endif

	TEST(Half, ActsAsArithmeticElement)
	{
		Half h = 2.5;
		EXPECT_EQ(h.bits, 0x4100);
		EXPECT_EQ(static_cast<double>(h) * 2, 5.0);
		h = Half(static_cast<std::int64_t>(3));
		EXPECT_EQ(static_cast<float>(h), 3.0f);
	}

	TEST(PixelType, SizesNamesAndTraits)
	{
		struct Row
		{
			PixelType type;
			int code;
			int size;
			const char* name;
			bool integer;
		};
		const Row rows[] = {{PixelType::Byte, 5120, 1, "int8", true}, {PixelType::UByte, 5121, 1, "uint8", true},
			{PixelType::Short, 5122, 2, "int16", true}, {PixelType::UShort, 5123, 2, "uint16", true}, {PixelType::Int, 5124, 4, "int32", true},
			{PixelType::UInt, 5125, 4, "uint32", true}, {PixelType::Float, 5126, 4, "float", false},
			{PixelType::Double, 5130, 8, "double", false}, {PixelType::HFloat, 5131, 2, "half", false}};
		for (const Row& r : rows)
		{
			EXPECT_EQ(pixelTypeCode(r.type), r.code);
			EXPECT_EQ(pixelTypeSize(r.type), r.size);
			EXPECT_EQ(pixelTypeName(r.type), r.name);
			EXPECT_EQ(isIntegerPixelType(r.type), r.integer);
			EXPECT_TRUE(isValidPixelType(r.type));
		}
		EXPECT_EQ(pixelTypeSize(PixelType(5127)), 0);
		EXPECT_FALSE(isValidPixelType(PixelType(5127)));
		EXPECT_EQ(pixelTypeName(PixelType(0)), "unknown");
		static_assert(pixelTypeOf<std::int8_t> == PixelType::Byte);
		static_assert(pixelTypeOf<const std::uint16_t> == PixelType::UShort);
		static_assert(pixelTypeOf<Half> == PixelType::HFloat);
		static_assert(pixelTypeOf<double> == PixelType::Double);
	}
}
