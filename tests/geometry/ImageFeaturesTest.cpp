/*
 * Checks normalization, gradients, subpixel edges and connected components on small synthetic
 * images whose results can be worked out by hand. The functions write into images the caller
 * allocates, so many tests prefill the outputs with a marker: a refused call must leave it in
 * place, while an accepted one must overwrite it even where the result is 0 or -1. The edge tests
 * feed magnitude and direction images directly instead of running the gradient first, and they
 * watch the magnitude too, because the edge search changes it in place.
 */
#include "geometry/ImageFeatures.h"

#include "host/core/LogCapture.h"
#include "tests/support/Images.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

using namespace Kestrion;
using namespace Kestrion::Vision;
using TestSupport::makeImage;

namespace
{
	// Differs from the 0 and -1 that the functions write, so a pixel that was skipped cannot pass
	// for one that was cleared.
	constexpr float kSentinel = 123.0f;

	template <class T>
	void fillWith(TypedImage<T>& p_image, T p_value)
	{
		std::fill_n(p_image.data(), p_image.elementCount(), p_value);
	}

	template <class T>
	bool allEqual(const TypedImage<T>& p_image, T p_value)
	{
		return std::all_of(p_image.data(), p_image.data() + p_image.elementCount(), [&](T v) { return v == p_value; });
	}
}

TEST(ImageFeatures, NormalizeMapsTheRangeToUnitInterval)
{
	// 10 + x over 11 columns: x / 10 in float and in double outputs.
	auto input = makeImage<std::uint16_t>(11, 2, 1, 1, [](int x, int, int, int) { return 10 + x; });
	for (PixelType type : {PixelType::Float, PixelType::Double})
	{
		auto output = MemImage::create(ImageDescriptor(type, 11, 2));
		normalizeImage(*input, *output);
		for (int y = 0; y < 2; ++y)
			for (int x = 0; x < 11; ++x)
				EXPECT_NEAR(output->valueAt(output->index(x, y, 0)), x / 10.0, 1e-7) << pixelTypeName(type) << " x " << x;
	}

	// A constant image has a range of 0 to divide by; the output starts at 1 so that the expected
	// zeros must really be written.
	auto constant = makeImage<float>(4, 3, 1, 1, [](int, int, int, int) { return 7.5; });
	TypedImage<double> zeros(4, 3);
	fillWith(zeros, 1.0);
	normalizeImage(*constant, zeros);
	EXPECT_TRUE(allEqual(zeros, 0.0));
}

TEST(ImageFeatures, NormalizeRefusesMismatchedOrIntegerOutputs)
{
	auto input = makeImage<float>(4, 3);
	// One mismatch per descriptor: the height, the channel count, and an integer type that could
	// not hold fractions between 0 and 1.
	for (const ImageDescriptor& d : {ImageDescriptor(PixelType::Float, 4, 4), ImageDescriptor(PixelType::Double, 4, 3, 1, 2),
			 ImageDescriptor(PixelType::UShort, 4, 3)})
	{
		auto output = MemImage::create(d);
		for (std::int64_t e = 0; e < output->elementCount(); ++e)
			output->setValueAt(e, 9.0);
		normalizeImage(*input, *output);
		for (std::int64_t e = 0; e < output->elementCount(); ++e)
			ASSERT_EQ(output->valueAt(e), 9.0) << pixelTypeName(d.pixelType) << " " << d.width << "x" << d.height << "x" << d.channels;
	}
}

TEST(ImageFeatures, GradientOfLinearRampsIsTwiceTheSlope)
{
	// v = a x + b y: the kernel's column weights sum to 1 on each side two pixels apart, so
	// gx = 2 a and gy = 2 b at every interior pixel; the border stays 0.
	struct Case
	{
		double a, b;
	};
	// For a = 3, b = -2 the gradient is (6, -4), with magnitude 7.211 and direction atan2(-2, 3) =
	// -0.588. The falling ramp a = -0.5 expects +pi, so a vertical gradient of -0 or slightly
	// below would flip the angle to -pi and fail.
	for (const Case& c : {Case{1, 0}, Case{0, 1}, Case{1, 1}, Case{3, -2}, Case{-0.5, 0}})
	{
		SCOPED_TRACE(testing::Message() << "a " << c.a << " b " << c.b);
		auto input = makeImage<float>(64, 64, 1, 1, [&](int x, int y, int, int) { return 20 + c.a * x + c.b * y; });
		TypedImage<float> magnitude(64, 64), direction(64, 64);
		fillWith(magnitude, kSentinel);
		fillWith(direction, kSentinel);
		computeGradientMagnitude(*input, magnitude, false, &direction);
		for (int y = 0; y < 64; ++y)
			for (int x = 0; x < 64; ++x)
			{
				const bool border = x == 0 || y == 0 || x == 63 || y == 63;
				ASSERT_NEAR(magnitude.at(x, y), border ? 0.0 : 2.0 * std::hypot(c.a, c.b), 1e-4) << x << "," << y;
				ASSERT_NEAR(direction.at(x, y), border ? 0.0 : std::atan2(c.b, c.a), 1e-6) << x << "," << y;
			}
	}
}

TEST(ImageFeatures, GradientReadsAnyPixelTypeAndChannelZero)
{
	// Channel 0 rises by 3 per column and gives 6; reading channel 1 by mistake would give 100
	// from its 50 per row.
	auto input = makeImage(ImageDescriptor(PixelType::UByte, 5, 5, 1, 2), [](int x, int y, int, int ch) { return ch == 0 ? 3 * x : 50 * y; });
	TypedImage<float> magnitude(5, 5, 1, 2);
	computeGradientMagnitude(*input, magnitude, false);
	EXPECT_FLOAT_EQ(magnitude[2 + 5 * 2], 6.0f);
	EXPECT_FLOAT_EQ(magnitude[1 + 5 * 3], 6.0f);
}

TEST(ImageFeatures, GradientOfTinyImagesIsZero)
{
	// None of these sizes has an interior pixel. Normalization is switched on as well, so it must
	// cope with having no magnitudes to take a range from.
	for (auto [w, h] : {std::pair{2, 5}, std::pair{5, 2}, std::pair{1, 1}})
	{
		auto input = makeImage<float>(w, h);
		TypedImage<float> magnitude(w, h), direction(w, h);
		fillWith(magnitude, kSentinel);
		fillWith(direction, kSentinel);
		computeGradientMagnitude(*input, magnitude, true, &direction);
		EXPECT_TRUE(allEqual(magnitude, 0.0f)) << w << "x" << h;
		EXPECT_TRUE(allEqual(direction, 0.0f)) << w << "x" << h;
	}
}

TEST(ImageFeatures, NormalizedGradientSpansUnitIntervalAndFlatGradientIsZero)
{
	// v = x²: gx = (x + 1)² - (x - 1)² = 4 x, so interior column x maps to (x - 1) / (w - 3).
	auto parabola = makeImage<float>(8, 4, 1, 1, [](int x, int, int, int) { return x * x; });
	// Interior magnitudes run from 4 at x = 1 to 24 at x = 6, so x = 3 gives (12 - 4) / 20 = 0.4.
	TypedImage<float> magnitude(8, 4);
	computeGradientMagnitude(*parabola, magnitude, true);
	for (int y = 1; y < 3; ++y)
		for (int x = 1; x < 7; ++x)
			EXPECT_NEAR(magnitude.at(x, y), (x - 1) / 5.0, 1e-6) << x << "," << y;

	// A ramp or a constant has the same magnitude everywhere inside: nothing to rank, and no NaN.
	for (double slope : {1.0, 0.0})
	{
		auto flat = makeImage<float>(6, 5, 1, 1, [&](int x, int, int, int) { return 4.0 + slope * x; });
		TypedImage<float> flatMagnitude(6, 5);
		computeGradientMagnitude(*flat, flatMagnitude, true);
		EXPECT_TRUE(allEqual(flatMagnitude, 0.0f)) << "slope " << slope;
	}
}

TEST(ImageFeatures, GradientRefusesMismatchedImages)
{
	auto input = makeImage<float>(6, 5);
	TypedImage<float> wrongSize(6, 4), tooSmallDirection(6, 4), magnitude(6, 5);
	fillWith(wrongSize, kSentinel);
	computeGradientMagnitude(*input, wrongSize, false);
	EXPECT_TRUE(allEqual(wrongSize, kSentinel));

	// Capturing starts after the first refusal, so the count below covers only the direction
	// image: 6 x 4 = 24 elements against 6 x 5 = 30.
	Log::Capture capture;
	fillWith(magnitude, kSentinel);
	fillWith(tooSmallDirection, kSentinel);
	computeGradientMagnitude(*input, magnitude, false, &tooSmallDirection);
	EXPECT_TRUE(allEqual(magnitude, kSentinel));
	EXPECT_TRUE(allEqual(tooSmallDirection, kSentinel));
	EXPECT_EQ(capture.count("Gradient direction image holds 24 elements, 30 needed; gradient not computed"), 1u);

	// A direction image of another shape but enough elements is accepted.
	TypedImage<float> longDirection(30, 1);
	computeGradientMagnitude(*input, magnitude, false, &longDirection);
	// 2 and 20 are the doubled slopes of an input rising by 1 per column and 10 per row.
	EXPECT_FLOAT_EQ(magnitude.at(2, 2), std::hypot(2.0f, 20.0f));
}

TEST(ImageFeatures, SubpixelEdgeIsTheVertexOfTheMagnitudeParabola)
{
	// Magnitudes along the gradient through the centre of a 5 x 5 image are samples of
	// p(t) = 10 - (t - 0.3)² placed so that the interpolated values at ±1.2 are p(±1.2); the
	// edge lies 0.3 pixels past the centre along the profile's axis, whichever way the
	// direction points along it.
	auto p = [](double t) { return float(10.0 - (t - 0.3) * (t - 0.3)); };
	// A sample at 1.2 is interpolated between pixels 1 and 2 steps from the centre; giving both
	// the same value makes the result exact. The three samples are 7.75, 9.91 and 9.19, and their
	// parabola peaks at 1.2 * (7.75 - 9.19) / (2 * (7.75 - 2 * 9.91 + 9.19)) = 0.3.
	const float profile[5] = {p(-1.2), p(-1.2), p(0.0), p(1.2), p(1.2)};
	constexpr double pi = std::numbers::pi;
	struct Case
	{
		double theta;
		bool alongRows;
		float ex, ey;
	};
	for (const Case& c : {Case{0.0, true, 2.3f, 2.0f}, Case{pi, true, 2.3f, 2.0f}, Case{pi / 2, false, 2.0f, 2.3f},
			 Case{-pi / 2, false, 2.0f, 2.3f}})
	{
		SCOPED_TRACE(testing::Message() << "theta " << c.theta);
		TypedImage<float> magnitude(5, 5), direction(5, 5), output(5, 5, 1, 2);
		fillWith(direction, float(c.theta));
		for (int k = 0; k < 5; ++k)
			(c.alongRows ? magnitude.at(k, 2) : magnitude.at(2, k)) = profile[k];
		computeSubpixelEdgeLocation(magnitude, direction, output);
		EXPECT_NEAR(output.at(2, 2, 0, 0), c.ex, 1e-5);
		EXPECT_NEAR(output.at(2, 2, 0, 1), c.ey, 1e-5);
		for (int i = 0; i < 50; ++i)
		{
			// The two channels are interleaved, so elements 24 and 25 are x and y of pixel 2 + 5 *
			// 2 = 12, the centre. Everywhere else -1 marks the absence of an edge.
			if (i / 2 != 12)
			{
				ASSERT_EQ(output[i], -1.0f) << i;
			}
		}
		EXPECT_EQ(magnitude.at(2, 2), p(0.0)) << "a maximum keeps its magnitude";
	}
}

TEST(ImageFeatures, SubpixelEdgeSuppressesPlateausAndKeepsSymmetricPeaks)
{
	TypedImage<float> magnitude(5, 5), direction(5, 5), output(5, 5, 1, 2);
	fillWith(magnitude, 4.0f);
	computeSubpixelEdgeLocation(magnitude, direction, output);
	EXPECT_EQ(magnitude.at(2, 2), 0.0f);
	EXPECT_EQ(magnitude.at(1, 2), 4.0f) << "only pixels two away from the border are scanned";
	EXPECT_TRUE(allEqual(output, -1.0f));

	// The call above zeroed the centre magnitude, so the image is set up afresh. Equal neighbours
	// on both sides put the vertex on the pixel itself.
	fillWith(magnitude, 0.0f);
	magnitude.at(1, 2) = magnitude.at(3, 2) = 2.0f;
	magnitude.at(2, 2) = 5.0f;
	computeSubpixelEdgeLocation(magnitude, direction, output);
	EXPECT_FLOAT_EQ(output.at(2, 2, 0, 0), 2.0f);
	EXPECT_FLOAT_EQ(output.at(2, 2, 0, 1), 2.0f);

	// Directions that are no number suppress the pixel instead of sampling nowhere.
	fillWith(direction, std::nanf(""));
	// The centre still holds 5 here, since a maximum keeps its magnitude, so the 0 below can only
	// come from this call.
	computeSubpixelEdgeLocation(magnitude, direction, output);
	EXPECT_EQ(magnitude.at(2, 2), 0.0f);
	EXPECT_TRUE(allEqual(output, -1.0f));
}

TEST(ImageFeatures, SubpixelEdgeOnSmallOrMismatchedImages)
{
	// A 4 x 4 image has no pixel two away from every border: the output is still cleared to -1,
	// but the peak of 9 is never examined and stays. The mismatched calls further down, by
	// contrast, must not touch the output at all.
	TypedImage<float> magnitude(4, 4), direction(4, 4), output(4, 4, 1, 2);
	fillWith(output, kSentinel);
	magnitude.at(2, 2) = 9.0f;
	computeSubpixelEdgeLocation(magnitude, direction, output);
	EXPECT_TRUE(allEqual(output, -1.0f));
	EXPECT_EQ(magnitude.at(2, 2), 9.0f);

	TypedImage<float> oneChannel(4, 4), otherDirection(4, 5);
	fillWith(oneChannel, kSentinel);
	fillWith(output, kSentinel);
	computeSubpixelEdgeLocation(magnitude, direction, oneChannel);
	computeSubpixelEdgeLocation(magnitude, otherDirection, output);
	EXPECT_TRUE(allEqual(oneChannel, kSentinel));
	EXPECT_TRUE(allEqual(output, kSentinel));
}

TEST(ImageFeatures, ConnectedComponentsOfOnesInEveryPixelType)
{
	// Three blobs of 15, 12 and 4 ones on a background of 2 (not 1, so not foreground).
	auto blobs = [](int x, int y, int, int) {
		if (x < 5 && y < 3)
			return 1.0;
		if (x >= 7 && y >= 4 && y < 7)
			return 1.0;
		if (x < 2 && y >= 6)
			return 1.0;
		return 2.0;
	};
	struct Case
	{
		// A limit of -1 switches that filter off. labelOfSecond is the label expected inside the
		// 12-pixel blob, 0 once it is filtered out.
		int maxComponents, minSize, expected, labelOfSecond;
	};
	for (PixelType type : {PixelType::UByte, PixelType::UShort, PixelType::Float})
		for (const Case& c : {Case{-1, -1, 3, 2}, Case{1, 10, 1, 0}, Case{-1, 10, 2, 2}, Case{2, -1, 2, 2}, Case{-1, 16, 0, 0}})
		{
			SCOPED_TRACE(testing::Message() << pixelTypeName(type) << " max " << c.maxComponents << " min " << c.minSize);
			auto image = makeImage(ImageDescriptor(type, 11, 8), blobs);
			TypedImage<unsigned short> labels(11, 8);
			// With at most 1 component and a minimum of 10, only the blob of 15 survives; a
			// minimum of 10 alone drops the blob of 4 and returns 2. A minimum of 16 removes all
			// three and returns 0, which is a valid result and not an error.
			EXPECT_EQ(findConnectedComponents(*image, labels, c.maxComponents, c.minSize), c.expected);
			EXPECT_EQ(labels.at(0, 0), c.expected > 0 ? 1 : 0);
			EXPECT_EQ(labels.at(8, 5), c.labelOfSecond);
			EXPECT_EQ(labels.at(5, 5), 0);
		}

	auto unsupported = makeImage(ImageDescriptor(PixelType::Int, 4, 4), [](int, int, int, int) { return 1; });
	TypedImage<unsigned short> labels(4, 4);
	fillWith(labels, (unsigned short)9);
	// An unsupported pixel type returns -1, distinct from the 0 for no components, and leaves the
	// labels as they were.
	EXPECT_EQ(findConnectedComponents(*unsupported, labels, -1, -1), -1);
	EXPECT_TRUE(allEqual(labels, (unsigned short)9));
}
