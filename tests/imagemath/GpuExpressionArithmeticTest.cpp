// GPU against CPU evaluation of element-wise arithmetic, functions and channel operations on every
// element type the GPU holds. Each case is typed with the element type of its frames.
#include "tests/imagemath/GpuExpressionFixture.h"

using namespace Kestrion;
using namespace Kestrion::Test::GpuExpressions;

// Evaluates each tree of one table twice, first with the GPU backend installed and then with it
// removed, and compares the two output frames. typedCase turns a generic lambda into a
// TreeAssignment that rebuilds the leaves with the element type of the case; runCase makes the
// frames, gives the operands and the GPU output a texture and calls that assignment for both
// outputs. A silent fallback fails the case, because the evaluation counter must grow by exactly
// one. Integer results must match exactly, float and half results within the tolerance of the
// case.
TEST_F(GpuExpression, ArithmeticEqualsCpuOnEveryElementType)
{
	// Channels come before slices in each entry. The operand values reach the edge cases: in the
	// tie case a is 1 at pixel (0, 0), channel 0, and 1 * 0.5 = 0.5 becomes 1 away from zero but 0
	// to even. In the int8 division b is 0 at pixel (4, 6), channel 0 (k = 8 + 42 = 50, less 50).
	// In the 1/0 case a is about -0.2 at pixel (10, 0), so its integer is 0 and the branch not
	// selected divides by it.
	const ExpressionCase cases[] = {
	    typedCase<float>("fused a*b+c, float volume", 1, 4, [](auto& o, const auto& a, const auto& b, const auto& c) { return o.assign(a * b + c); }),
	    typedCase<std::uint16_t>("(a-b)*0.5+c, 4-channel uint16", 4, 3, [](auto& o, const auto& a, const auto& b, const auto& c) { return o.assign((a - b) * 0.5 + c); }),
	    typedCase<std::int8_t>("difference saturates, int8", 1, 1, [](auto& o, const auto& a, const auto& b, const auto&) { return o.assign((a - b) * 2.0); }),
	    typedCase<std::uint16_t>("mapped frames, uint16", 2, 1, [](auto& o, const auto& a, const auto& b, const auto&) { return o.assign(a + b); }, -50, 0.5),
	    typedCase<std::int16_t>("mapped frames, int16", 3, 2, [](auto& o, const auto& a, const auto& b, const auto&) { return o.assign(a - b * 0.25); }, 1000, 2),
	    typedCase<float>("quotient, float 3 channels", 3, 1, [](auto& o, const auto& a, const auto& b, const auto&) { return o.assign(a / b); }),
	    typedCase<std::uint8_t>("half ties away from zero, uint8", 3, 1,
	     [](auto& o, const auto& a, const auto&, const auto&) { return o.assign(a * ChannelWiseScalar<double, -1>(std::vector<double>{0.5, 1.5, 2.5})); }),
	    typedCase<std::uint8_t>("integer constant, uint8", 2, 1, [](auto& o, const auto& a, const auto&, const auto&) { return o.assign(a + 7); }),
	    typedCase<float>("unary functions, float", 2, 1,
	     [](auto& o, const auto& a, const auto& b, const auto&) { return o.assign(b.sqrt() + a.abs() * a.sign() - (-b).pow2()); }),
	    typedCase<float>("exp and log, float", 1, 2, [](auto& o, const auto& a, const auto& b, const auto&) { return o.assign((a * 0.1).exp() + b.log()); }),
	    typedCase<float>("sine, float", 1, 1, [](auto& o, const auto& a, const auto&, const auto&) { return o.assign(a.sin() * 0.5 + 2.0); }),
	    // The driver's two-argument arc tangent is a polynomial good to about 2e-6.
	    typedCase<float>("arc tangent, float", 1, 1, [](auto& o, const auto& a, const auto& b, const auto&) { return o.assign(atan(b, a)); }, 0, 1, 4e-6),
	    typedCase<Half>("min and max, half", 2, 1, [](auto& o, const auto& a, const auto& b, const auto& c) { return o.assign(max(min(a, b), c * 0.5)); }),
	    typedCase<Half>("select by comparison, half", 1, 3, [](auto& o, const auto& a, const auto& b, const auto&) { return o.assign(select(a > b, a - b, b * 2.0)); }),
	    typedCase<float>("select beside a 1/0 branch, float", 1, 1,
	     [](auto& o, const auto& a, const auto&, const auto&) { return o.assign(select(a.template cast<int>() != 0.0, 1.0 / a.template cast<int>(), -1.0)); }),
	    typedCase<std::uint8_t>("comparisons and binaryAnd, uint8", 3, 1,
	     [](auto& o, const auto& a, const auto& b, const auto&) { return o.assign(binaryAnd(a < b, a > 9.0).template cast<float>() * 100.0 + (a == b).template cast<float>() * 7.0); }),
	    typedCase<std::int8_t>("divideIfNotZero per channel, int8", 2, 1, [](auto& o, const auto& a, const auto& b, const auto&) { return o.assign(a.divideIfNotZero(b)); }),
	    typedCase<std::int16_t>("casts, int16", 1, 1,
	     [](auto& o, const auto& a, const auto& b, const auto&) { return o.assign((a * 0.25).template cast<int>() + (b > 0.0).template cast<float>() * 5.0); }),
	    typedCase<std::uint16_t>("channel views, uint16", 2, 1,
	     [](auto& o, const auto& a, const auto& b, const auto&) { return o.assign(combineChannels(a.y(), b.x() * 0.5)); }),
	    typedCase<float>("channel reductions, float 4 channels", 4, 1,
	     [](auto& o, const auto& a, const auto& b, const auto&) { return o.assign((b.channelSum() + a.channelMax().abs() + b.length()).streamChannels(4)); }),
	    typedCase<std::uint8_t>("combined channels, uint8 3 channels", 3, 1,
	     [](auto& o, const auto& a, const auto& b, const auto&) { return o.assign(combineChannels(a.template head<2>() * 0.5, b.x() + 1.0)); }),
	};
	// Stops the build when the table shrinks below 20 entries, so cases cannot drop out unnoticed.
	static_assert(std::size(cases) >= 20);
	// A failed ASSERT inside runCase returns from runCase alone, so the remaining cases still run.
	for (const ExpressionCase& e : cases)
		runCase(e);
}
