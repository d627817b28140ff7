#pragma once
// The element-wise operations of the expression engine: each knows its CPU value (inline, on
// doubles) and its GLSL text around the operands' texts.
//
// Every CPU value is a double; comparisons and binaryAnd give the truth values 0 and 1 and
// declare the value pixel type unsigned 8-bit (kValueType). Arithmetic operations leave the
// value type open (kValueType 0): a node over operands of fixed element type computes in double,
// otherwise it reports its left operand's pixel type.
//
// Two texts differ from a plain built-in call because the built-in form cannot work on every
// value the engine produces (see glslPreamble()):
// - binaryAnd is "binaryAnd((a), (b))": GLSL `&&` only takes scalar booleans, while comparisons
//   of multi-channel values yield boolean vectors;
// - divideIfNotZero is "divideIfNotZero((a), (b))", tested per component like the CPU value; a
//   test of the length of the whole divisor would divide by a zero channel next to a non-zero one.
#include "host/lib/ImageMathImgOpsBase.h"
#include "host/lib/PixelType.h"

#include <cmath>
#include <string>

namespace Kestrion::ImageMath::ImgOps
{
	namespace detail
	{
		inline std::string wrap2(size_t margin, const char* p0, const std::string& a, const char* p1, const std::string& b, const char* p2)
		{
			std::string s;
			s.reserve(a.size() + b.size() + margin);
			s += p0;
			s += a;
			s += p1;
			s += b;
			s += p2;
			return s;
		}
		inline std::string wrap1(size_t margin, const char* p0, const std::string& a, const char* p1)
		{
			std::string s;
			s.reserve(a.size() + margin);
			s += p0;
			s += a;
			s += p1;
			return s;
		}
	}

	/// Pixel-type code of operations whose value type does not depend on the operands.
	inline constexpr int kOpenValueType = 0;
	inline constexpr int kTruthValueType = static_cast<int>(PixelType::UByte);

#define KESTRION_BINARY_OP(NAME, MARGIN, P0, P1, P2, VALUE_TYPE, ...)                                              \
	class NAME : public BinaryImgOpGl                                                                                \
	{                                                                                                                \
	public:                                                                                                          \
		static constexpr int kValueType = VALUE_TYPE;                                                                \
		static double value(double a, double b) { return __VA_ARGS__; }                                             \
		std::string evalString(const std::string& a, const std::string& b) const override                          \
		{                                                                                                            \
			return detail::wrap2(MARGIN, P0, a, P1, b, P2);                                                          \
		}                                                                                                            \
	};

	KESTRION_BINARY_OP(add, 5, "(", ")+(", ")", kOpenValueType, a + b)
	KESTRION_BINARY_OP(minus, 5, "(", ")-(", ")", kOpenValueType, a - b)
	KESTRION_BINARY_OP(mult, 5, "(", ")*(", ")", kOpenValueType, a * b)
	KESTRION_BINARY_OP(divide, 5, "(", ")/(", ")", kOpenValueType, a / b)
	KESTRION_BINARY_OP(pow, 20, "pow((", "), (", "))", kOpenValueType, std::pow(a, b))
	// Left operand kept on ties and when either is NaN.
	KESTRION_BINARY_OP(min, 11, "min((", "), (", "))", kOpenValueType, b < a ? b : a)
	KESTRION_BINARY_OP(max, 11, "max((", "), (", "))", kOpenValueType, a < b ? b : a)
	KESTRION_BINARY_OP(less, 100, "lessThan((", "), (", "))", kTruthValueType, a < b ? 1.0 : 0.0)
	KESTRION_BINARY_OP(lessEqual, 100, "lessThanEqual((", "), (", "))", kTruthValueType, a <= b ? 1.0 : 0.0)
	KESTRION_BINARY_OP(greater, 100, "greaterThan((", "), (", "))", kTruthValueType, a > b ? 1.0 : 0.0)
	KESTRION_BINARY_OP(equal, 100, "equal((", "), (", "))", kTruthValueType, a == b ? 1.0 : 0.0)
	KESTRION_BINARY_OP(notEqual, 100, "not(equal((", "), (", ")))", kTruthValueType, a != b ? 1.0 : 0.0)
	KESTRION_BINARY_OP(binaryAnd, 100, "binaryAnd((", "), (", "))", kTruthValueType, (a != 0.0 && b != 0.0) ? 1.0 : 0.0)
	// GLSL two-argument arc tangent: a is y, b is x.
	KESTRION_BINARY_OP(atan, 12, "atan((", "), (", "))", kOpenValueType, std::atan2(a, b))
	// A NaN divisor divides (NaN != 0).
	KESTRION_BINARY_OP(divideIfNotZero, 100, "divideIfNotZero((", "), (", "))", kOpenValueType, b != 0.0 ? a / b : 0.0)
#undef KESTRION_BINARY_OP

#define KESTRION_UNARY_OP(NAME, MARGIN, P0, P1, ...)                                       \
	class NAME : public UnaryImgOpGl                                                         \
	{                                                                                        \
	public:                                                                                  \
		static constexpr int kValueType = kOpenValueType;                                    \
		static double value(double a) { return __VA_ARGS__; }                                \
		std::string evalString(const std::string& a) const override                         \
		{                                                                                    \
			return detail::wrap1(MARGIN, P0, a, P1);                                         \
		}                                                                                    \
	};

	KESTRION_UNARY_OP(abs, 5, "abs(", ")", a < 0 ? -a : a)
	KESTRION_UNARY_OP(sqrt, 6, "sqrt(", ")", std::sqrt(a))
	KESTRION_UNARY_OP(log, 5, "log(", ")", std::log(a))
	KESTRION_UNARY_OP(exp, 5, "exp(", ")", std::exp(a))
	KESTRION_UNARY_OP(sin, 5, "sin(", ")", std::sin(a))
	// NaN and both zeros give 0.
	KESTRION_UNARY_OP(sign, 6, "sign(", ")", a < 0 ? -1.0 : (a > 0 ? 1.0 : 0.0))
	KESTRION_UNARY_OP(unaryMinus, 3, "-(", ")", -a)
#undef KESTRION_UNARY_OP

	class pow2 : public UnaryImgOpGl
	{
	public:
		static constexpr int kValueType = kOpenValueType;
		static double value(double a) { return a * a; }
		std::string evalString(const std::string& a) const override
		{
			std::string s;
			s.reserve(2 * a.size() + 5);
			s += "(";
			s += a;
			s += ")*(";
			s += a;
			s += ")";
			return s;
		}
	};

	/// Channel fold of the Euclidean length; its text is the GLSL length of the whole operand.
	class length : public BinaryImgOpGl
	{
	public:
		static constexpr int kValueType = static_cast<int>(PixelType::Double);
		std::string evalString(const std::string& a, const std::string&) const override
		{
			return detail::wrap1(8, "length( ", a, ")");
		}
	};
}
