// GPU against CPU evaluation of the leaves beyond plain frames: coordinates, block views, stash
// variables, resampled operands and masks. Each case is typed with the element type of its frames.
#include "tests/imagemath/GpuExpressionFixture.h"

using namespace Kestrion;
using namespace Kestrion::Test::GpuExpressions;

// Checks operands whose value depends on more than the frame element under the result pixel:
// positions, shifted or bordered reads, values bound to a variable, and memberships computed by a
// mask. The lambdas build these leaves from the typed operands they are given, partly through the
// fixture's helpers, and runCase then demands one GPU evaluation and the same image from the CPU.
// Frame sizes matter here, since several cases read outside the 13 x 7 pixels on purpose.
TEST_F(GpuExpression, LeavesEqualCpu)
{
	// The three channels hold x, y and z: the last pixel (12, 6, 3) gives 37, 19 and 10, well
	// inside uint8.
	const ExpressionCase cases[] = {	    typedCase<std::uint8_t>("pixel coordinates, uint8 volume", 3, 4,
	     [](auto& o, const auto& a, const auto&, const auto&) { return o.assign(makeCoordinates(*a.image(), PixelCoordinates) * 3.0 + 1.0); }),
	    typedCase<std::int16_t>("image coordinates, int16", 3, 1,
	     [](auto& o, const auto& a, const auto&, const auto&) { return o.assign(makeCoordinates(*a.image(), ImageCoordinates) * 100.0); }),
	    typedCase<std::uint8_t>("block view reaching beyond the edge, uint8 2 channels", 2, 1,
	     [](auto& o, const auto& a, const auto& b, const auto&) { return o.assign(a.block({2, -1, 0}, {kWidth, kHeight, 1}) * 0.5 + b); }),
	    typedCase<float>("bordered block view, float volume", 1, 4,
	     [](auto& o, const auto& a, const auto&, const auto&) {
		     // Result pixel (0, 0, 0) reads (-3, 2, 1), left of the frame, so it gets the border
		     // colour: 9 - 1 = 8. The last slice reads slice 4 of a volume that ends at 3.
		     return o.assign(bordered(a).block({-3, 2, 1}, {kWidth, kHeight, 4}) - 1.0);
	     }),
	    typedCase<float>("linear-form coordinates, float 3 channels", 3, 1,
	     [](auto& o, const auto& a, const auto&, const auto&) {
		     ImageDescriptor d = a.image()->descriptor();
		     d.channels = 3;
		     const Eigen::Matrix4d m = a.image()->matrixToWorld();
		     const Coordinates<const SharedImage> form(internal::CoordinatesImpl({d}, {m}, {m}, Eigen::Vector4d(0.5, -2.0, 3.0, 7.0), true, PixelCoordinates));
		     return o.assign(form * 1.0);
	     }),
	    typedCase<float>("stash, float 3 channels", 3, 1,
	     [](auto& o, const auto& a, const auto&, const auto&) {
		     StashVariable<double> v(3);
		     // v stands for the value of the first tree and is used twice, as numerator and in the
		     // sum of squares. The 0.25 keeps the divisor at 0.5 or more, so a zero vector gives 0
		     // / 0.5 = 0 and not a division by zero.
		     return o.assign(stash(a * 2.0 + 1.0, v / (v.pow2().channelSum() + 0.25).sqrt().streamChannels(3)));
	     }),
	    typedCase<std::uint16_t>("resampled operand, uint16", 1, 1, [](auto& o, const auto& a, const auto& b, const auto&) { return o.assign(shiftedResample(a) + b); }),
	    typedCase<Half>("constant only, half", 4, 1, [](auto& o, const auto&, const auto&, const auto&) { return o.assign(Scalar<double>(2.75)); }),
	    typedCase<float>("pow with a constant exponent, float", 1, 1, [](auto& o, const auto&, const auto& b, const auto&) { return o.assign(b.pow(1.5)); }),
	    typedCase<std::uint8_t>("operand mask of a threshold, uint8 3 channels", 3, 1,
	     [](auto& o, const auto& a, const auto& b, const auto&) {
		     // The mask looks at channel 0 alone and yields one value per pixel, hence the spread
		     // over three channels before the product. Pixel (0, 0) has a = 1 and gives 0; pixel
		     // (12, 6) has a = 67 and gives 1.
		     return o.assign(b * masked(a, thresholdMask<std::uint8_t>(3, 40.0)).streamChannels(3));
	     }),
	    typedCase<std::int16_t>("mask value saturated to int8, mapped int16", 1, 2,
	     [](auto& o, const auto& a, const auto& b, const auto&) { return o.assign(b - masked(a, thresholdMask<std::int8_t>(1, 100.0)) * 500.0); }, 1000, 2),
	    typedCase<float>("disc of pixel coordinates, float volume", 1, 3,
	     [](auto& o, const auto& a, const auto&, const auto&) { return o.assign(a * masked(a, discMask(*a.image())) + 0.25); }),
	    typedCase<std::uint16_t>("mask inside a mask, uint16", 1, 1,
	     [](auto& o, const auto& a, const auto&, const auto&) { return o.assign(masked(a, nestedMask()) * 1000.0 + a * 0.1); }),
	    typedCase<std::uint16_t>("mask of a resampled operand, uint16 2 channels", 2, 1,
	     [](auto& o, const auto& a, const auto& b, const auto&) {
		     // Joins a leaf that reads away from its own pixel, (2, -1) for result pixel (0, 0),
		     // with a membership that depends on position.
		     return o.assign(b * masked(shiftedResample(a), discMask(*a.image())).streamChannels(2));
	     }),
	};
	static_assert(std::size(cases) >= 12);
	for (const ExpressionCase& e : cases)
		runCase(e);
}
