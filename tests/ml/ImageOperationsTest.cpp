// The operations on images alone against closed-form values: the fixture mask, the undoing of a
// log conversion and the border smoothing of CT volumes (CPU, and GPU against CPU).
#include "host/core/LogCapture.h"
#include "host/lib/PixelType.h"
#include "ml/SmoothCTEdgesOperation.h"
#include "ml/XRayFixtureOperation.h"
#include "ml/XRayUndoLogConversionOperation.h"
#include "tests/support/GlContext.h"
#include "tests/support/Images.h"

#include <gtest/gtest.h>

#include <cmath>

namespace
{
	using namespace Kestrion;
	using namespace Kestrion::TestSupport;

	/// Texture coordinate of pixel i of n: pixel centres at (i + 0.5) / n.
	double texture(int i, int n) { return (i + 0.5) / n; }

	/// Element (x, y, z, c) of an image; channels are interleaved.
	double valueAt(const MemImage& image, int x, int y, int z = 0, int c = 0)
	{
		const ImageDescriptor& d = image.descriptor();
		return image.valueAt(((std::int64_t(z) * d.height + y) * d.width + x) * d.channels + c);
	}

	std::shared_ptr<SharedImageSet> onesSet(PixelType type, int width, int height, int channels, int frames = 1)
	{
		ImageDescriptor d;
		d.pixelType = type;
		d.width = width;
		d.height = height;
		d.slices = 1;
		d.channels = channels;
		return std::shared_ptr<SharedImageSet>(makeSet(frames, d, 0.0, [](int, int, int, int c) { return 10.0 + c; }));
	}

	std::shared_ptr<SharedImageSet> fixture(double radius, std::shared_ptr<SharedImageSet> set)
	{
		CT::XRayFixtureOperation operation;
		operation.p_fixtureRadiusTex.setValue(radius);
		return operation.processImages(std::move(set));
	}

	TEST(XRayFixture, KeepsTheInscribedCircleOrEllipse)
	{
		for (const auto& [width, height] : {std::pair{12, 12}, std::pair{16, 8}})
		{
			auto set = fixture(0.5, onesSet(PixelType::Float, width, height, 1));
			const MemImage& image = *set->mem(0);
			int kept = 0;
			for (int y = 0; y < height; ++y)
				for (int x = 0; x < width; ++x)
				{
					const double r = std::hypot(texture(x, width) - 0.5, texture(y, height) - 0.5);
					EXPECT_EQ(valueAt(image, x, y), r < 0.5 ? 10.0 : 0.0) << width << "x" << height << " at " << x << "," << y;
					kept += r < 0.5;
				}
			EXPECT_EQ(valueAt(image, 0, 0), 0.0);
			EXPECT_EQ(valueAt(image, width - 1, height - 1), 0.0);
			EXPECT_EQ(valueAt(image, width / 2, height / 2), 10.0);
			// The kept area approaches the ellipse's pi/4 of the image.
			EXPECT_NEAR(double(kept) / (width * height), M_PI / 4, 0.06);
		}
	}

	TEST(XRayFixture, ComparisonIsStrict)
	{
		auto set = fixture(0.375, onesSet(PixelType::Float, 4, 1, 1));
		const MemImage& image = *set->mem(0);
		EXPECT_EQ(valueAt(image, 0, 0), 0.0);
		EXPECT_EQ(valueAt(image, 1, 0), 10.0);
		EXPECT_EQ(valueAt(image, 2, 0), 10.0);
		EXPECT_EQ(valueAt(image, 3, 0), 0.0);
	}

	TEST(XRayFixture, LargeRadiusKeepsAndNonPositiveRadiusMasksEveryChannelAndPixelType)
	{
		for (PixelType type : {PixelType::UByte, PixelType::UShort, PixelType::Short, PixelType::Float})
			for (int channels : {1, 3})
				for (double radius : {0.75, 2.0, 0.0, -0.25})
				{
					auto set = fixture(radius, onesSet(type, 6, 5, channels, 2));
					const bool keep = radius >= 0.75;
					for (int i = 0; i < 2; ++i)
						for (int y = 0; y < 5; ++y)
							for (int x = 0; x < 6; ++x)
								for (int c = 0; c < channels; ++c)
									ASSERT_EQ(valueAt(*set->mem(i), x, y, 0, c), keep ? 10.0 + c : 0.0)
									    << pixelTypeCode(type) << " channels " << channels << " radius " << radius;
				}
	}

	// A configured radius must keep some pixels: 0, a negative radius or NaN would zero the image.
	TEST(XRayFixture, ConfiguredRadiusMustBePositive)
	{
		for (const char* text : {"nan", "-1", "0", "-inf"})
		{
			CT::XRayFixtureOperation operation;
			Properties settings;
			settings.setParamText("fixture_radius_tex", text);
			Log::Capture capture;
			try
			{
				operation.configure(settings);
				ADD_FAILURE() << text << " was taken";
			}
			catch (const ML::ParamException& e)
			{
				EXPECT_EQ(std::string(e.what()).rfind("fixture_radius_tex = " + std::string(text) + ": ", 0), 0u) << e.what();
			}
			EXPECT_EQ(operation.p_fixtureRadiusTex.value(), 0.5) << text;
		}
		CT::RandomXRayFixtureOperation random;
		Properties range;
		range.setParamText("fixture_radius_tex_range", "-0.2 0.4");
		Log::Capture capture;
		EXPECT_THROW(random.configure(range), ML::ParamException);
		const auto errors = capture.entries("ML.RandomXRayFixtureOperation", Log::Error);
		ASSERT_EQ(errors.size(), 1u);
		EXPECT_EQ(errors[0].message.rfind("fixture_radius_tex_range = -0.2 0.4: must be greater than 0", 0), 0u) << errors[0].message;
	}

	TEST(XRayFixture, EmptyAndNullSetsPassUnchanged)
	{
		auto empty = std::make_shared<SharedImageSet>();
		EXPECT_EQ(fixture(0.1, empty), empty);
		EXPECT_EQ(fixture(0.1, nullptr), nullptr);
	}

	TEST(XRayFixture, DefaultProcessSkipsTargetsAndFilteredElements)
	{
		ML::DataItem item;
		item.set("shot", onesSet(PixelType::Float, 8, 8, 1));
		item.set("label", onesSet(PixelType::UByte, 8, 8, 1));
		item.get("label")->tagAsTarget();
		item.set("other", onesSet(PixelType::Float, 8, 8, 1));
		CT::XRayFixtureOperation operation;
		operation.setElementFilter(std::set<std::string>{"shot", "label"});
		operation.process(item);
		auto corner = [&](const char* name) { return static_cast<ML::ImageElement&>(*item.get(name)).sis()->mem(0)->valueAt(0); };
		EXPECT_EQ(corner("shot"), 0.0);
		EXPECT_EQ(corner("label"), 10.0);
		EXPECT_EQ(corner("other"), 10.0);
	}

	std::shared_ptr<SharedImageSet> floatFrames(const std::vector<std::vector<float>>& frames)
	{
		auto set = std::make_shared<SharedImageSet>();
		for (const auto& values : frames)
		{
			auto image = std::make_unique<TypedImage<float>>(int(values.size()), 1, 1, 1);
			std::copy(values.begin(), values.end(), image->data());
			set->add(std::move(image));
		}
		return set;
	}

	TEST(XRayUndoLogConversion, NormalisesTheWholeSetAndTakesTheNegatedExponential)
	{
		CT::XRayUndoLogConversionOperation operation;
		auto one = operation.processImages(floatFrames({{0, 1, 2}}));
		EXPECT_NEAR(valueAt(*one->mem(0), 0, 0, 0, 0), 1.0, 1e-6);
		EXPECT_NEAR(valueAt(*one->mem(0), 1, 0, 0, 0), std::exp(-0.5), 1e-6);
		EXPECT_NEAR(valueAt(*one->mem(0), 2, 0, 0, 0), std::exp(-1.0), 1e-6);

		// One normalisation for all frames: m = 0, M = 4.
		auto two = floatFrames({{0, 0.5, 1}, {0, 2, 4}});
		two->setSelection(Selection(std::vector<int>{1}));
		operation.processImages(two);
		const std::vector<std::vector<double>> inputs{{0, 0.5, 1}, {0, 2, 4}};
		for (int i = 0; i < 2; ++i)
			for (int x = 0; x < 3; ++x)
				EXPECT_NEAR(valueAt(*two->mem(i), x, 0, 0, 0), std::exp(-inputs[i][x] / 4), 1e-6) << i << "," << x;
		EXPECT_EQ(two->selection(), Selection(std::vector<int>{1}));
	}

	TEST(XRayUndoLogConversion, ConstantEmptyAndSwitchedOffSetsComeBackUnchanged)
	{
		CT::XRayUndoLogConversionOperation operation;
		auto constant = operation.processImages(floatFrames({{3, 3, 3}, {3, 3, 3}}));
		EXPECT_EQ(valueAt(*constant->mem(1), 2, 0, 0, 0), 3.0);
		auto empty = std::make_shared<SharedImageSet>();
		EXPECT_EQ(operation.processImages(empty), empty);
		EXPECT_TRUE(empty->empty());

		operation.p_undoLogConversion.setValue(false);
		auto untouched = operation.processImages(floatFrames({{0, 1, 2}}));
		EXPECT_EQ(valueAt(*untouched->mem(0), 2, 0, 0, 0), 2.0);
	}

	TEST(XRayUndoLogConversion, EveryImageMustHoldFloats)
	{
		const std::string expected = "[ML.XRayUndoLogConversionOperation] Input image must be of type float for XRayUndoLogConversionOperation";
		CT::XRayUndoLogConversionOperation operation;
		auto integers = std::shared_ptr<SharedImageSet>(makeSet<std::uint16_t>(1, 3, 1, 1, 1, [](int, int x, int, int, int) { return x; }));
		try
		{
			operation.processImages(integers);
			ADD_FAILURE() << "no exception";
		}
		catch (const ML::OperationException& e)
		{
			EXPECT_EQ(e.what(), expected);
		}
		// A float focus frame does not let an integer frame through, and nothing is changed.
		auto mixed = floatFrames({{0, 1, 2}});
		mixed->add(makeImage<std::uint16_t>(3, 1));
		EXPECT_THROW(operation.processImages(mixed), ML::OperationException);
		EXPECT_EQ(valueAt(*mixed->mem(0), 2, 0, 0, 0), 2.0);
	}

	TEST(XRayUndoLogConversion, RandomVariantConvertsEveryItemAtItsDefaultProbability)
	{
		CT::RandomXRayUndoLogConversionOperation operation;
		EXPECT_EQ(operation.probability().value(), 1.0);
		EXPECT_TRUE(operation.randomizedParameters().empty());
		for (int run = 0; run < 3; ++run)
		{
			ML::DataItem item;
			item.set("shot", floatFrames({{0, 2}}));
			operation.process(item);
			const MemImage& image = *static_cast<ML::ImageElement&>(*item.get("shot")).sis()->mem(0);
			EXPECT_NEAR(image.valueAt(0), 1.0, 1e-6);
			EXPECT_NEAR(image.valueAt(1), std::exp(-1.0), 1e-6);
		}
	}

	/// A 20-voxel cube whose values are v(x, y, z) = -1024 + x + 3y + 5z (exact in float).
	std::shared_ptr<SharedImageSet> volume(int n = 20)
	{
		return std::shared_ptr<SharedImageSet>(makeSet<float>(1, n, n, n, 1, [](int, int x, int y, int z, int) { return -1024.0 + x + 3 * y + 5 * z; }));
	}

	/// The analytic border weight of voxel (x, y, z) of an n-cube.
	double weight(int x, int y, int z, int n)
	{
		const double d = std::max({std::abs(texture(x, n) - 0.5), std::abs(texture(y, n) - 0.5), std::abs(texture(z, n) - 0.5)});
		return std::clamp((0.5 - d) / 0.05, 0.0, 1.0);
	}

	TEST(SmoothCTEdges, AirBecomesZeroAndTheBorderFadesLinearly)
	{
		const int n = 20;
		CT::SmoothCTEdgesOperation operation;
		auto air = std::shared_ptr<SharedImageSet>(makeSet<float>(1, n, n, n, 1, [](int, int, int, int, int) { return -1024.0; }));
		operation.processImages(air);
		const auto& airImage = *TypedImage<float>::cast(air->mem(0));
		EXPECT_TRUE(std::all_of(airImage.data(), airImage.data() + airImage.elementCount(), [](float v) { return v == 0.0f; }));

		auto set = operation.processImages(volume(n));
		const MemImage& image = *set->mem(0);
		for (int z = 0; z < n; ++z)
			for (int y = 0; y < n; ++y)
				for (int x = 0; x < n; ++x)
				{
					const double shifted = x + 3 * y + 5 * z;
					const double inside = x >= 1 && x <= n - 2 && y >= 1 && y <= n - 2 && z >= 1 && z <= n - 2;
					if (inside)
						ASSERT_EQ(valueAt(image, x, y, z, 0), shifted) << x << "," << y << "," << z;
					else
						ASSERT_NEAR(valueAt(image, x, y, z, 0), shifted * weight(x, y, z, n), 1e-4) << x << "," << y << "," << z;
				}
		// The far corner (texture distance 0.475) keeps half of its value.
		EXPECT_NEAR(valueAt(image, n - 1, n - 1, n - 1, 0), 0.5 * (19 + 57 + 95), 1e-4);
		EXPECT_DOUBLE_EQ(weight(n - 1, n - 1, n - 1, n), 0.5);
	}

	TEST(SmoothCTEdges, ConfiguredAirValueAndIntegerVolumes)
	{
		CT::SmoothCTEdgesOperation operation;
		Properties settings;
		settings.setParam("airValue", 0);
		ASSERT_TRUE(operation.configure(settings));
		auto set = std::shared_ptr<SharedImageSet>(makeSet<std::int16_t>(2, 20, 20, 20, 1, [](int i, int, int, int, int) { return 100 * (i + 1); }));
		operation.processImages(set);
		EXPECT_EQ(valueAt(*set->mem(0), 10, 10, 10, 0), 100.0);
		EXPECT_EQ(valueAt(*set->mem(1), 10, 10, 10, 0), 200.0);
		EXPECT_EQ(valueAt(*set->mem(1), 19, 19, 19, 0), 100.0);
		EXPECT_EQ(valueAt(*set->mem(1), 0, 10, 10, 0), 100.0);
	}

	class SmoothCTEdgesGl : public Test::GlTest
	{
	};

	TEST_F(SmoothCTEdgesGl, GpuAgreesWithCpu)
	{
		auto cpu = volume(), gpu = volume();
		CT::SmoothCTEdgesOperation onCpu, onGpu;
		onGpu.setComputingDevice(ML::ComputingDevice::GPU);
		onCpu.processImages(cpu);
		onGpu.processImages(gpu);
		EXPECT_TRUE(gpu->get(0)->hasGl());
		// The weights agree to 1e-6: single-precision texture coordinates near the faces lose a
		// few bits in 0.5 - d.
		const MemImage& a = *cpu->mem(0);
		const MemImage& b = *gpu->mem(0);
		for (int z = 0; z < 20; ++z)
			for (int y = 0; y < 20; ++y)
				for (int x = 0; x < 20; ++x)
					ASSERT_NEAR(valueAt(b, x, y, z), valueAt(a, x, y, z), 1e-6 * (x + 3 * y + 5 * z)) << x << "," << y << "," << z;

		// The fixture mask on the GPU masks the same pixels.
		auto shotsCpu = onesSet(PixelType::Float, 16, 8, 1), shotsGpu = onesSet(PixelType::Float, 16, 8, 1);
		CT::XRayFixtureOperation fixtureCpu, fixtureGpu;
		fixtureGpu.setComputingDevice(ML::ComputingDevice::GPU);
		fixtureCpu.processImages(shotsCpu);
		fixtureGpu.processImages(shotsGpu);
		for (int y = 0; y < 8; ++y)
			for (int x = 0; x < 16; ++x)
				EXPECT_EQ(valueAt(*shotsGpu->mem(0), x, y, 0, 0), valueAt(*shotsCpu->mem(0), x, y, 0, 0)) << x << "," << y;
	}
}
