#include "host/lib/PixelType.h"

#include <bit>
#include <cmath>

namespace Kestrion
{
	namespace
	{
		constexpr std::uint32_t FloatAbsMask = 0x7FFFFFFFu;
		constexpr std::uint32_t FloatInfinity = 0x7F800000u;
		constexpr std::uint32_t HalfOverflow = 0x477FF000u;  // 65520: half way between 65504 and 2^16
		constexpr std::uint32_t HalfMinNormal = 0x38800000u; // 2^-14
		constexpr std::uint32_t HalfUnderflow = 0x33000000u; // 2^-25: half of the smallest subnormal
		constexpr std::uint16_t HalfInfinity = 0x7C00u;

		/// Drops the low `shift` bits of `value`, rounding to nearest with ties to even.
		std::uint32_t shiftRoundEven(std::uint32_t value, int shift)
		{
			const std::uint32_t kept = value >> shift;
			const std::uint32_t rest = value & ((1u << shift) - 1u);
			const std::uint32_t halfway = 1u << (shift - 1);
			return kept + ((rest > halfway || (rest == halfway && (kept & 1u))) ? 1u : 0u);
		}
	}

	std::uint16_t floatToHalfBits(float value)
	{
		const std::uint32_t f = std::bit_cast<std::uint32_t>(value);
		const auto sign = static_cast<std::uint16_t>((f >> 16) & 0x8000u);
		const std::uint32_t a = f & FloatAbsMask;
		if (a > FloatInfinity) // NaN: keep the top payload bits and force a quiet NaN
			return static_cast<std::uint16_t>(sign | HalfInfinity | 0x200u | ((a >> 13) & 0x3FFu));
		if (a >= HalfOverflow)
			return static_cast<std::uint16_t>(sign | HalfInfinity);
		if (a >= HalfMinNormal)
		{
			// Re-bias the exponent and round the mantissa; a carry out of the mantissa correctly
			// increments the exponent.
			const std::uint32_t rebiased = a - ((127u - 15u) << 23);
			return static_cast<std::uint16_t>(sign | shiftRoundEven(rebiased, 13));
		}
		if (a < HalfUnderflow)
			return sign;
		// Subnormal half: value = m * 2^-24; a float with biased exponent e has m = mantissa >> (126 - e).
		const std::uint32_t mantissa = (a & 0x7FFFFFu) | 0x800000u;
		const int exponent = static_cast<int>(a >> 23);
		return static_cast<std::uint16_t>(sign | shiftRoundEven(mantissa, 126 - exponent));
	}

	float halfBitsToFloat(std::uint16_t bits)
	{
		const std::uint32_t sign = static_cast<std::uint32_t>(bits & 0x8000u) << 16;
		const std::uint32_t exponent = (bits >> 10) & 0x1Fu;
		const std::uint32_t mantissa = bits & 0x3FFu;
		if (exponent == 0x1F)
			return std::bit_cast<float>(sign | FloatInfinity | (mantissa << 13));
		if (exponent == 0)
		{
			const float magnitude = std::ldexp(static_cast<float>(mantissa), -24);
			return sign ? -magnitude : magnitude;
		}
		return std::bit_cast<float>(sign | ((exponent - 15u + 127u) << 23) | (mantissa << 13));
	}

	int pixelTypeSize(PixelType type)
	{
		return visitPixelType(type, [](auto v) { return static_cast<int>(sizeof(v)); }, [] { return 0; });
	}

	std::string_view pixelTypeName(PixelType type)
	{
		switch (type)
		{
			case PixelType::Byte: return "int8";
			case PixelType::UByte: return "uint8";
			case PixelType::Short: return "int16";
			case PixelType::UShort: return "uint16";
			case PixelType::Int: return "int32";
			case PixelType::UInt: return "uint32";
			case PixelType::Float: return "float";
			case PixelType::Double: return "double";
			case PixelType::HFloat: return "half";
		}
		return "unknown";
	}

	bool isValidPixelType(PixelType type) { return pixelTypeSize(type) > 0; }

	bool isIntegerPixelType(PixelType type)
	{
		return visitPixelType(type, [](auto v) { return std::is_integral_v<decltype(v)>; }, [] { return false; });
	}

	bool isSignedPixelType(PixelType type)
	{
		return visitPixelType(
			type, [](auto v) { return std::is_same_v<decltype(v), Half> || std::is_signed_v<decltype(v)>; }, [] { return false; });
	}
}
