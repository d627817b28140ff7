/*
 * Reduces textures to one minimum, maximum, sum or average per channel on the GPU and compares the
 * results with an independent CPU loop. Seeded random images and masks are uploaded, reduced by
 * all four operators and checked channel by channel, with positions for the two extremes. Separate
 * tests fix the rules for ties, for input with nothing to count and for masks of the wrong size.
 * The last one checks that each reduction type has one shared instance.
 */
#include "host/core/LogCapture.h"
#include "host/gl/GlReduction.h"
#include "host/gl/GlUtils.h"
#include "host/gl/Texture.h"
#include "host/lib/MemImage.h"
#include "tests/support/GlContext.h"

#include <cmath>
#include <limits>
#include <random>

namespace Kestrion::Test
{
	namespace
	{
		/// Independent CPU reference: per channel, over normalised values where the mask is set.
		struct CpuReduction
		{
			std::vector<double> min, max, sum, average;
			// A position stays at (-1, -1, -1) when no pixel of the channel was counted.
			std::vector<Eigen::Vector3i> minPosition, maxPosition;
		};

		// Each channel is scanned with x running fastest, then y, then z, and only a strictly
		// better value replaces the current one, so the first pixel in memory order wins a tie.
		// NaN is not skipped here, so the reference suits images without NaN, such as those of
		// randomImage.
		CpuReduction reduceOnCpu(const MemImage& image, const MemImage* mask)
		{
			const ImageDescriptor& d = image.descriptor();
			CpuReduction r;
			for (int c = 0; c < d.channels; ++c)
			{
				double lo = std::numeric_limits<double>::infinity(), hi = -lo, sum = 0.0;
				Eigen::Vector3i loAt(-1, -1, -1), hiAt(-1, -1, -1);
				std::int64_t count = 0;
				for (int z = 0; z < d.slices; ++z)
					for (int y = 0; y < d.height; ++y)
						for (int x = 0; x < d.width; ++x)
						{
							// The mask has a single channel, so the same mask value applies to
							// every channel of the image.
							if (mask && mask->valueAt(mask->index(x, y, z)) == 0)
								continue;
							// Integer pixels are converted first, so that sums and averages are in
							// the same units as the values a shader reads.
							const double v = GlUtils::storageToNormalized(image.valueAt(image.index(x, y, z, c)), d.pixelType);
							++count;
							sum += v;
							// The position test accepts the first counted pixel whatever its
							// value. A comparison alone would miss a pixel of +infinity, which is
							// not below the starting value of lo.
							if (loAt.x() < 0 || v < lo)
								lo = v, loAt = {x, y, z};
							if (hiAt.x() < 0 || v > hi)
								hi = v, hiAt = {x, y, z};
						}
				const double nan = std::numeric_limits<double>::quiet_NaN();
				// With no pixel counted, the extremes and the average are NaN, but the sum stays
				// 0.
				r.min.push_back(count ? lo : nan);
				r.max.push_back(count ? hi : nan);
				r.sum.push_back(sum);
				r.average.push_back(count ? sum / static_cast<double>(count) : nan);
				r.minPosition.push_back(loAt);
				r.maxPosition.push_back(hiAt);
			}
			return r;
		}

		struct ReductionCase
		{
			PixelType type;
			int width, height, slices, channels;
			bool masked;
		};

		// The fixed seed makes every run use the same pixels. Integer values stay within
		// -128..127, or 0..127 for UByte, so they fit each integer type used here. They also
		// repeat often: 40 x 30 x 5 = 6000 pixels share 128 values, so the position checks
		// exercise the tie rule as well.
		std::unique_ptr<MemImage> randomImage(const ImageDescriptor& d, unsigned seed)
		{
			auto image = MemImage::create(d);
			std::mt19937 random(seed);
			const bool isFloat = !isIntegerPixelType(d.pixelType);
			for (std::int64_t i = 0; i < d.elementCount(); ++i)
				image->setValueAt(i, isFloat ? std::uniform_real_distribution<double>(-50.0, 50.0)(random)
											 : static_cast<double>(std::uniform_int_distribution<int>(d.pixelType == PixelType::UByte ? 0 : -128, 127)(random)));
			return image;
		}

		std::unique_ptr<MemImage> randomMask(const ImageDescriptor& d, unsigned seed)
		{
			auto mask = MemImage::create(ImageDescriptor(PixelType::UByte, d.width, d.height, d.slices, 1));
			std::mt19937 random(seed);
			// About a third of the pixels are masked out; the rest hold 255, which shows that any
			// non-zero value counts, not just 1.
			for (std::int64_t i = 0; i < mask->descriptor().elementCount(); ++i)
				mask->setValueAt(i, random() % 3 == 0 ? 0.0 : 255.0);
			return mask;
		}
	}

	using GlReductionTest = GlTest;

	// A failed ASSERT leaves only this function, so the calling loop still goes on to the
	// remaining cases.
	void expectSameAsCpu(const ReductionCase& p)
	{
		const ImageDescriptor d(p.type, p.width, p.height, p.slices, p.channels);
		const auto image = randomImage(d, 11);
		const auto mask = p.masked ? randomMask(d, 12) : nullptr;
		auto texture = GL::Texture::fromImage(*image);
		auto maskTexture = mask ? GL::Texture::fromImage(*mask) : nullptr;
		ASSERT_NE(texture, nullptr);
		// The reference reads the stored image, so rounding to HFloat has already happened on both
		// sides.
		const CpuReduction expected = reduceOnCpu(*image, mask.get());

		std::vector<Eigen::Vector3i> minPositions, maxPositions;
		const auto min = GlMinReduction::get()->reduce(*texture, maskTexture.get(), &minPositions);
		const auto max = GlMaxReduction::get()->reduce(*texture, maskTexture.get(), &maxPositions);
		const auto average = GlAverageReduction::get()->reduce(*texture, maskTexture.get());
		// Sum is built here from the general class, while the other three operators come from
		// their shared instances.
		const auto sum = GlReduction(GlReduction::Sum).reduce(*texture, maskTexture.get());
		ASSERT_EQ(min.size(), size_t(p.channels));
		ASSERT_EQ(max.size(), size_t(p.channels));
		ASSERT_EQ(average.size(), size_t(p.channels));
		ASSERT_EQ(sum.size(), size_t(p.channels));
		for (int c = 0; c < p.channels; ++c)
		{
			// Extremes are texel values: exact in float, and the float-held signed values exact to
			// float precision.
			EXPECT_FLOAT_EQ(min[c], expected.min[c]) << "channel " << c;
			EXPECT_FLOAT_EQ(max[c], expected.max[c]) << "channel " << c;
			EXPECT_EQ(minPositions[c], expected.minPosition[c]) << "channel " << c;
			EXPECT_EQ(maxPositions[c], expected.maxPosition[c]) << "channel " << c;
			// The GPU may add in another order and precision, so the tolerance scales with the
			// result: a sum of 1000 may be off by about 0.01. The constant 1e-6 keeps the check
			// usable when the sum is close to zero.
			EXPECT_NEAR(sum[c], expected.sum[c], 1e-5 * std::abs(expected.sum[c]) + 1e-6) << "channel " << c;
			EXPECT_NEAR(average[c], expected.average[c], 1e-5 * std::abs(expected.average[c]) + 1e-6) << "channel " << c;
		}
		expectNoGlError();
	}

	TEST_F(GlReductionTest, MatchesCpuReference)
	{
		// The cases cover one to four channels, single slices and volumes, and masked and unmasked
		// input. Odd sizes such as 37 x 23 leave partly filled work groups at the edges.
		const ReductionCase cases[] = {{PixelType::Float, 37, 23, 1, 1, false}, {PixelType::Float, 37, 23, 1, 3, true}, {PixelType::Float, 31, 17, 9, 2, false},
									   {PixelType::Float, 64, 64, 64, 1, true}, {PixelType::UByte, 40, 30, 5, 4, true},   {PixelType::Byte, 19, 21, 1, 1, false},
									   {PixelType::Short, 16, 8, 4, 2, true},   {PixelType::HFloat, 25, 25, 1, 1, true}};
		for (const ReductionCase& p : cases)
		{
			// All cases fail on the same lines of the helper, so the trace names the one at fault,
			// for example by its size 37x23x1.
			SCOPED_TRACE(std::string(pixelTypeName(p.type)) + " " + std::to_string(p.width) + "x" + std::to_string(p.height) + "x" + std::to_string(p.slices) + " " +
						 std::to_string(p.channels) + " channel(s)" + (p.masked ? " masked" : ""));
			expectSameAsCpu(p);
		}
	}

	TEST_F(GlReductionTest, TiesGoToTheFirstPixelInMemoryOrder)
	{
		TypedImage<float> image(300, 40, 1, 1);
		for (std::int64_t i = 0; i < image.elementCount(); ++i)
			image[i] = 1.f;
		// Equal extremes far apart, in different work groups.
		image.at(250, 30) = 5.f;
		// This pixel is written second but comes first in memory: 2 * 300 + 10 = 610 against 30 *
		// 300 + 250 = 9250.
		image.at(10, 2) = 5.f;
		// The minimum is infinite and sits in the very last pixel, so neither the start value nor
		// the end of the scan may lose it.
		image.at(299, 39) = -std::numeric_limits<float>::infinity();
		auto texture = GL::Texture::fromImage(image);
		std::vector<Eigen::Vector3i> positions;
		EXPECT_EQ(GlMaxReduction::get()->reduce(*texture, nullptr, &positions), std::vector<double>{5.0});
		EXPECT_EQ(positions, std::vector<Eigen::Vector3i>{Eigen::Vector3i(10, 2, 0)});
		positions.clear();
		EXPECT_EQ(GlMinReduction::get()->reduce(*texture, nullptr, &positions), std::vector<double>{-std::numeric_limits<double>::infinity()});
		EXPECT_EQ(positions, std::vector<Eigen::Vector3i>{Eigen::Vector3i(299, 39, 0)});
		expectNoGlError();
	}

	TEST_F(GlReductionTest, NothingToCountGivesNanAndNoPosition)
	{
		TypedImage<float> image(8, 8, 2, 1);
		for (std::int64_t i = 0; i < image.elementCount(); ++i)
			image[i] = std::numeric_limits<float>::quiet_NaN();
		TypedImage<std::uint8_t> emptyMask(8, 8, 2, 1);
		auto texture = GL::Texture::fromImage(image);
		auto maskTexture = GL::Texture::fromImage(emptyMask);

		std::vector<Eigen::Vector3i> positions;
		// NaN pixels are left out of the reduction, so an image of nothing else behaves like an
		// empty one.
		const auto allNan = GlMaxReduction::get()->reduce(*texture, nullptr, &positions);
		ASSERT_EQ(allNan.size(), 1u);
		EXPECT_TRUE(std::isnan(allNan[0]));
		EXPECT_EQ(positions, std::vector<Eigen::Vector3i>{Eigen::Vector3i(-1, -1, -1)});
		const auto average = GlAverageReduction::get()->reduce(*texture, maskTexture.get());
		ASSERT_EQ(average.size(), 1u);
		EXPECT_TRUE(std::isnan(average[0]));
		// A sum over no pixels is a valid 0, whereas the average above has no count to divide by.
		EXPECT_EQ(GlReduction(GlReduction::Sum).reduce(*texture, maskTexture.get()), std::vector<double>{0.0});
		expectNoGlError();
	}

	TEST_F(GlReductionTest, MaskOfAnotherSizeIsRefused)
	{
		auto texture = GL::Texture::create(ImageDescriptor(PixelType::Float, 8, 8));
		auto mask = GL::Texture::create(ImageDescriptor(PixelType::UByte, 8, 7));
		Log::Capture capture;
		// Refusal gives an empty vector, which callers can tell apart from the NaN of a reduction
		// that found nothing to count.
		EXPECT_TRUE(GlMinReduction::get()->reduce(*texture, mask.get()).empty());
		EXPECT_EQ(capture.entries("GL.Reduction", Log::Error).size(), 1u);
		expectNoGlError();
	}

	TEST_F(GlReductionTest, InstancesAreSharedPerType)
	{
		EXPECT_EQ(GlMinReduction::get(), GlMinReduction::get());
		EXPECT_EQ(GlMinReduction::get()->reductionOperator(), GlReduction::Min);
		EXPECT_EQ(GlMaxReduction::get()->reductionOperator(), GlReduction::Max);
		EXPECT_EQ(GlAverageReduction::get()->reductionOperator(), GlReduction::Average);
		// Looking the type up by its type id must lead to the object that get() returns. The cast
		// below makes both sides pointers to the same base, so that addresses can be compared.
		auto* viaLookup = GL::InstanceManagerBase::lookup(typeid(GlMaxReduction), &GL::InstanceManager<GlMaxReduction>::createFunc);
		EXPECT_EQ(viaLookup, static_cast<GL::InstanceManagerBase*>(GlMaxReduction::get()));
	}
}
