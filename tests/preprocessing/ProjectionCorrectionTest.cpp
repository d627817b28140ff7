// The per-pixel steps of the projection preprocessing against values worked out by hand from
// their formulas: the transmission against each pixel's flat, its measured range without masked
// pixels, the one-pass clamp and conversion with drift factors, the drift fit, frame masks and
// hole filling; CPU and GPU frames give the same integers.
#include "preprocessing/ProjectionCorrection.h"

#include "data/ConeBeamUtils.h"
#include "host/core/Properties.h"
#include "preprocessing/ProjectionPreProcessingAlgorithm.h"

#include "host/core/LogCapture.h"
#include "host/gl/ImageTexture.h"
#include "host/lib/ExplicitMask.h"
#include "host/lib/Mask.h"
#include "host/gl/GlMask.h"
#include "host/gl/GlMaskImage.h"
#include "imagemath/ImageMath.h"
#include "imagemath/Masks.h"
#include "host/lib/SharedImageSet.h"
#include "tests/support/GlContext.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

namespace
{
	using namespace Kestrion;
	namespace PC = CT::ProjectionCorrection;

	/// A set of frames of one row each, holding `values` (as stored).
	template <class T>
	std::unique_ptr<SharedImageSet> rowSet(const std::vector<std::vector<double>>& frames)
	{
		auto set = std::make_unique<SharedImageSet>();
		for (const auto& values : frames)
		{
			auto image = std::make_unique<TypedImage<T>>(int(values.size()), 1);
			for (size_t k = 0; k < values.size(); ++k)
				(*image)[std::int64_t(k)] = static_cast<T>(values[k]);
			set->add(std::move(image));
		}
		return set;
	}

	std::unique_ptr<SharedImage> uniformFloat(int width, float value)
	{
		auto image = std::make_unique<TypedImage<float>>(width, 1);
		for (std::int64_t k = 0; k < width; ++k)
			(*image)[k] = value;
		return std::make_unique<SharedImage>(std::move(image));
	}

	double storedValue(SharedImageSet& set, int frame, int k) { return set.get(frame)->mem()->valueAt(k); }

	std::vector<double> storedRow(SharedImageSet& set, int frame)
	{
		std::vector<double> out;
		for (std::int64_t k = 0; k < set.get(frame)->mem()->elementCount(); ++k)
			out.push_back(storedValue(set, frame, int(k)));
		return out;
	}

	struct IntensityCase
	{
		const char* name;
		std::vector<double> input;
		std::vector<double> expected; ///< stored values of the uint16 result
	};

	/// The one-pass conversion on uint16 frames, F = 65535.
	class IntensitySteps : public testing::TestWithParam<IntensityCase>
	{
	};

	void runStep(const std::string& name, SharedImageSet& set)
	{
		const int w = set.get(0)->descriptor().width;
		PC::Conversion c;
		if (name == "rawRamp")
			c = {4100.0, 100.0, false};
		else if (name == "rawLog")
			c = {65535.0, PC::logFloor(set, 65535.0, 0.0), true};
		if (name == "ratioRamp")
		{
			// Flat 3600 and dark 100 at the first pixels, a flat of 1100 at the last: each pixel's
			// ratio against its own flat.
			auto flat = uniformFloat(w, 3600.0f), dark = uniformFloat(w, 100.0f);
			TypedImage<float>::cast(flat->mem())->data()[w - 1] = 1100.0f;
			const auto t = PC::Transmission::make(flat.get(), dark.get(), nullptr, false);
			ASSERT_TRUE(t);
			ASSERT_TRUE(PC::writeTransmission(set, set, *t, {}, {1.0, 0.0, false}));
			return;
		}
		ASSERT_TRUE(PC::writeTransmission(set, set, *PC::Transmission::make(nullptr, nullptr, nullptr, false), {}, c));
	}

	TEST_P(IntensitySteps, MapRawValuesAsTheFormulaSays)
	{
		const IntensityCase& c = GetParam();
		auto set = rowSet<std::uint16_t>({c.input});
		runStep(c.name, *set);
		EXPECT_EQ(storedRow(*set, 0), c.expected);
	}

	INSTANTIATE_TEST_SUITE_P(Uint16, IntensitySteps,
		testing::Values(
			// F (x − 100) / 4000, rounded: 1100 gives 16383.75.
			IntensityCase{"rawRamp", {100, 1100, 4100, 5000, 50}, {0, 16384, 65535, 65535, 0}},
			// F (x − 100) / 3500 clamped to [0, F]; the last pixel against its flat of 1100: 600 gives F / 2.
			IntensityCase{"ratioRamp", {100, 1800, 3990, 4000, 50, 601}, {0, 31831, 65535, 65535, 0, std::round(65535.0 * 501.0 / 1000.0)}},
			// ln(65535 / 6554) / ln(65535) of F.
			IntensityCase{"rawLog", {0, 1, 65535, 6554}, {65535, 65535, 0, 13606}}),
		[](const testing::TestParamInfo<IntensityCase>& info) { return std::string(info.param.name); });

	TEST(Transmission, FlatImageThatIsNotFloatIsRefused)
	{
		auto flat = std::make_unique<SharedImage>(std::make_unique<TypedImage<std::uint16_t>>(1, 1));
		auto dark = uniformFloat(1, 0.0f);
		Log::Capture log;
		EXPECT_FALSE(PC::Transmission::make(flat.get(), dark.get(), nullptr, false));
		EXPECT_FALSE(PC::Transmission::make(nullptr, dark.get(), nullptr, false));
		EXPECT_EQ(log.count("Invalid type for the flat-field image."), 2u);
	}

	TEST(Transmission, LevelsAndRangesLeaveTheMaskedPixelsOut)
	{
		// Flat 2100 and dark 100 on good pixels; a hot pixel at 65535 and a dead one at 0 in the
		// flat and in every frame, both in the mask.
		std::vector<float> flatValues = {2100, 2100, 65535, 0, 2100, 2100};
		auto flat = std::make_unique<SharedImage>(std::make_unique<TypedImage<float>>(6, 1));
		for (int k = 0; k < 6; ++k)
			TypedImage<float>::cast(flat->mem())->data()[k] = flatValues[size_t(k)];
		auto dark = uniformFloat(6, 100.0f);
		auto maskImage = std::make_unique<TypedImage<std::uint8_t>>(6, 1);
		for (int k = 0; k < 6; ++k)
			(*maskImage)[k] = k == 2 || k == 3;
		const ExplicitMask mask(std::move(maskImage));
		const auto t = PC::Transmission::make(flat.get(), dark.get(), &mask, false);
		ASSERT_TRUE(t);
		EXPECT_DOUBLE_EQ(t->flatLevel(), 2100.0);
		EXPECT_DOUBLE_EQ(t->darkLevel(), 100.0);
		EXPECT_DOUBLE_EQ(t->fromRaw(1100.0), 0.5);
		EXPECT_DOUBLE_EQ(t->toRaw(0.25), 600.0);
		auto set = rowSet<std::uint16_t>({{2100, 1100, 65535, 0, 600, 1600}, {1900, 100, 65535, 0, 2100, 300}});
		auto deadPixels = std::make_unique<SharedImage>(mask.maskImageTyped().clone());
		const auto ranges = PC::measureTransmission(*set, *t, deadPixels.get(), true);
		ASSERT_EQ(ranges.size(), 2u);
		EXPECT_NEAR(ranges[0].max, 1.0, 1e-6);
		EXPECT_NEAR(ranges[0].min, 0.25, 1e-6);
		EXPECT_NEAR(ranges[0].mean, (1.0 + 0.5 + 0.25 + 0.75) / 4.0, 1e-6);
		EXPECT_NEAR(ranges[1].max, 1.0, 1e-6);
		EXPECT_NEAR(ranges[1].min, 0.0, 1e-6);
		// With a selection only the selected frames are measured, in selection order.
		set->setSelection(Selection(std::vector<int>{1}));
		const auto selected = PC::measureTransmission(*set, *t, deadPixels.get(), false);
		ASSERT_EQ(selected.size(), 1u);
		EXPECT_NEAR(selected[0].min, 0.0, 1e-6);
	}

	TEST(Transmission, DriftFactorActsBeforeTheClampAndReadsBackAsLineIntegrals)
	{
		// Frame 1 saw a beam 20 % brighter: its air reads 1.2 against the flat, its ball pixel
		// 1.2 e^(−0.5). With the factor 1/1.2 both come back to the flat's scale before the clamp
		// at air 1, so air reads 0 and the ball 0.5.
		const double ball = 100.0 + 1000.0 * std::exp(-0.5);
		auto set = rowSet<std::uint16_t>({{1100, ball}, {100.0 + 1200.0, 100.0 + 1200.0 * std::exp(-0.5)}});
		auto flat = uniformFloat(2, 1100.0f), dark = uniformFloat(2, 100.0f);
		const auto t = PC::Transmission::make(flat.get(), dark.get(), nullptr, false);
		ASSERT_TRUE(t);
		Log::Capture log;
		const PC::Conversion c{1.0, PC::logFloor(*set, 1.0, 0.0), true};
		const auto maxLog = PC::writeTransmission(*set, *set, *t, {1.0, 1.0 / 1.2}, c);
		ASSERT_TRUE(maxLog);
		EXPECT_NEAR(*maxLog, std::log(65535.0), 1e-9);
		std::ostringstream text;
		text << "Max logaritmic value: " << *maxLog;
		EXPECT_EQ(log.count(text.str()), 1u);
		for (int f = 0; f < 2; ++f)
		{
			EXPECT_EQ(storedValue(*set, f, 0), 0.0) << f;
			EXPECT_NEAR(storedValue(*set, f, 1) * *maxLog / 65535.0, 0.5, 2e-3) << f;
		}
	}

	TEST(Transmission, FloatFramesClampAtTheSmallestNormalFloat)
	{
		auto set = rowSet<float>({{0.0, 1.0, 0.5}});
		const auto maxLog = PC::writeTransmission(*set, *set, *PC::Transmission::make(nullptr, nullptr, nullptr, false), {}, {1.0, PC::logFloor(*set, 1.0, 0.0), true});
		ASSERT_TRUE(maxLog);
		EXPECT_NEAR(*maxLog, 126.0 * std::numbers::ln2, 1e-6);
		EXPECT_NEAR(storedValue(*set, 0, 0), 1.0, 1e-6);
		EXPECT_NEAR(storedValue(*set, 0, 1), 0.0, 1e-7);
		EXPECT_NEAR(storedValue(*set, 0, 2) * *maxLog, std::numbers::ln2, 1e-6 * std::numbers::ln2);
	}

	/// CPU and GPU frames, and a separate output against in place.
	class DeviceAgreement : public Test::GlTest
	{
	};

	TEST_F(DeviceAgreement, GpuFramesGiveTheIntegersOfCpuFrames)
	{
		const std::vector<double> raw = {0, 50, 100, 1100, 1850, 2999, 3990, 4100, 5000, 6554, 65535};
		auto run = [&](bool gpu, bool separate) {
			auto in = rowSet<std::uint16_t>({raw, raw});
			auto out = rowSet<std::uint16_t>({std::vector<double>(raw.size(), 7), std::vector<double>(raw.size(), 7)});
			SharedImageSet& target = separate ? *out : *in;
			// A flat whose gain rises along the row.
			auto flat = uniformFloat(int(raw.size()), 3600.0f), dark = uniformFloat(int(raw.size()), 100.0f);
			for (int k = 0; k < int(raw.size()); ++k)
				TypedImage<float>::cast(flat->mem())->data()[k] = float(3000.0 + 100.0 * k);
			if (gpu)
				for (SharedImageSet* s : {in.get(), out.get()})
					for (int i = 0; i < s->size(); ++i)
					{
						EXPECT_NE(GL::currentTexture(*s->get(i)), nullptr);
						s->get(i)->setDirtyGl();
					}
			const auto t = PC::Transmission::make(flat.get(), dark.get(), nullptr, gpu);
			EXPECT_TRUE(t);
			EXPECT_TRUE(PC::writeTransmission(*in, target, *t, {1.0, 0.9}, {1.1, PC::logFloor(target, 1.1, 0.0), true}));
			return std::make_pair(storedRow(target, 0), storedRow(target, 1));
		};
		const auto cpu = run(false, false);
		EXPECT_EQ(run(true, false), cpu);
		EXPECT_EQ(run(false, true), cpu);
		EXPECT_EQ(run(true, true), cpu);
	}

	// "forceCPU" on frames that already have GPU copies: the correction must not be pulled back onto
	// the GPU by those copies; it runs on the CPU copies, drops the stale GPU ones, and gives the
	// integers of frames that never saw the GPU.
	TEST_F(DeviceAgreement, ForceCpuLeavesNoFrameOnTheGpu)
	{
		const std::vector<double> raw = {0, 50, 100, 1100, 1850, 2999, 3990, 4100, 5000, 6554, 65535};
		auto run = [&](bool uploaded) {
			auto set = rowSet<std::uint16_t>({raw, raw, raw});
			CT::Utils::makeConeBeamData(*set);
			if (uploaded)
			{
				for (int i = 0; i < set->size(); ++i)
					EXPECT_NE(GL::currentTexture(*set->get(i)), nullptr);
			}
			CT::ProjectionPreProcessingAlgorithm algorithm(*set);
			Properties p;
			p.setParam("inPlace", true);
			p.setParam("forceCPU", true);
			p.setParam("normalize", false);
			p.setParam("airVal", 4000.0);
			algorithm.configure(&p);
			algorithm.compute();
			EXPECT_EQ(algorithm.status(), Algorithm::Success);
			for (int i = 0; i < set->size(); ++i)
				EXPECT_FALSE(set->get(i)->hasGl()) << i;
			return std::make_tuple(storedRow(*set, 0), storedRow(*set, 1), storedRow(*set, 2));
		};
		EXPECT_EQ(run(true), run(false));
	}

	TEST_F(DeviceAgreement, FloatResultsAgreeWithinOneMillionth)
	{
		const std::vector<double> raw = {0.001, 0.01, 0.25, 0.5, 0.9, 1.0};
		auto run = [&](bool gpu) {
			auto set = rowSet<float>({raw});
			if (gpu)
			{
				GL::currentTexture(*set->get(0));
				set->get(0)->setDirtyGl();
			}
			PC::writeTransmission(*set, *set, *PC::Transmission::make(nullptr, nullptr, nullptr, false), {}, {1.0, PC::logFloor(*set, 1.0, 0.0), true});
			return storedRow(*set, 0);
		};
		const auto cpu = run(false), gpu = run(true);
		for (size_t k = 0; k < raw.size(); ++k)
			EXPECT_NEAR(gpu[k], cpu[k], 1e-6 * std::max(std::abs(cpu[k]), 1e-3)) << k;
	}

	// ---- gain drift

	struct GainCase
	{
		const char* name;
		std::vector<double> means;
		std::vector<double> factors;
	};

	class GainDrift : public testing::TestWithParam<GainCase>
	{
	};

	TEST_P(GainDrift, FactorsAreTheTrendAtTheMiddleOverTheTrendAtEachFrame)
	{
		const GainCase& c = GetParam();
		const auto factors = PC::driftFactors(c.means, 1.0, 100.0, {});
		ASSERT_TRUE(factors);
		ASSERT_EQ(factors->size(), c.factors.size());
		for (size_t h = 0; h < c.factors.size(); ++h)
			EXPECT_NEAR((*factors)[h], c.factors[h], 1e-6) << h;
	}

	std::vector<double> outlierFactors()
	{
		std::vector<double> f;
		for (int i = 0; i < 6; ++i)
			f.push_back(105.0 / (100.0 + 2.0 * i));
		return f;
	}

	INSTANTIATE_TEST_SUITE_P(Means, GainDrift,
		testing::Values(GainCase{"linear", {100, 102, 104, 106, 108}, {1.04, 1.0196078431, 1.0, 0.9811320755, 0.9629629630}},
			GainCase{"outlierAtPositionFive", {100, 102, 104, 106, 108, 1000}, outlierFactors()},
			GainCase{"oneFrame", {250}, {1.0}}, GainCase{"constant", {80, 80, 80}, {1.0, 1.0, 1.0}}),
		[](const testing::TestParamInfo<GainCase>& info) { return std::string(info.param.name); });

	TEST(GainDriftScale, ThresholdAppliesToTheScaledMeans)
	{
		// Means of transmissions near 1, scaled to a full scale of 1000: the outlier at 1.5 lies 450
		// above the trend, beyond the threshold of 100, and stays out of the fit.
		const auto factors = PC::driftFactors({1.00, 1.02, 1.5, 1.06, 1.08}, 1000.0, 100.0, {});
		ASSERT_TRUE(factors);
		EXPECT_NEAR((*factors)[0], 1.04, 1e-9);
		EXPECT_NEAR((*factors)[2], 1.0, 1e-9);
	}

	TEST(GainDriftScale, TrendThatIsNotPositiveKeepsFactorOneWithAWarning)
	{
		Log::Capture log;
		const auto factors = PC::driftFactors({20, 10, 0, -10, -20}, 1.0, 1.0, {3, 4, 5, 6, 7});
		ASSERT_TRUE(factors);
		EXPECT_EQ((*factors)[2], 1.0);
		EXPECT_EQ((*factors)[4], 1.0);
		EXPECT_TRUE(log.contains("not positive at frame 7"));
	}

	// ---- masks

	/// A mask that keeps pixels whose value is below a threshold.
	class ThresholdMask : public Mask
	{
	public:
		std::uint8_t maskValue(const Eigen::Vector3i&, const float value[4]) const override { return value && value[0] < 1000.0f ? 255 : 0; }
		bool requiresPixelValue() const override { return true; }
		bool isCompatible(const SharedImage*) const override { return true; }
	};

	std::shared_ptr<ExplicitMask> excludeFirstPixel(int width)
	{
		auto mask = std::make_shared<ExplicitMask>(Eigen::Vector3i(width, 1, 1), std::uint8_t(1));
		mask->setValue({0, 0, 0}, 0);
		return mask;
	}

	TEST(Masks, ExcludedPixelsBecomeFullScaleAndSeparateOutputsGetExplicitMasksOnly)
	{
		auto in = rowSet<std::uint16_t>({{10, 20}, {30, 40}, {50, 60}});
		auto out = rowSet<std::uint16_t>({{1, 2}, {3, 4}, {5, 6}});
		in->setMask(0, excludeFirstPixel(2));
		in->setMask(1, std::make_shared<ThresholdMask>());
		Log::Capture log;
		PC::applyMasks(*in, *out, false);
		EXPECT_EQ(storedRow(*out, 0), (std::vector<double>{65535, 2}));
		EXPECT_EQ(storedRow(*out, 1), (std::vector<double>{3, 4})); // 30 and 40 are both kept
		EXPECT_EQ(storedRow(*out, 2), (std::vector<double>{5, 6}));
		EXPECT_EQ(out->mask(0), in->mask(0));
		EXPECT_EQ(out->mask(1), nullptr);
		EXPECT_EQ(log.count("The image's mask requires pixel values which will be different after calibration. Thus the mask is not copied to the output."), 1u);
	}

	TEST(Masks, InPlaceAttachesAndLogsNothing)
	{
		auto set = rowSet<std::uint16_t>({{10, 20}, {30, 2000}});
		const auto explicitMask = excludeFirstPixel(2);
		const auto threshold = std::make_shared<ThresholdMask>();
		set->setMask(0, explicitMask);
		set->setMask(1, threshold);
		Log::Capture log(Log::Warning);
		PC::applyMasks(*set, *set, true);
		EXPECT_EQ(storedRow(*set, 0), (std::vector<double>{65535, 20}));
		EXPECT_EQ(storedRow(*set, 1), (std::vector<double>{30, 65535}));
		EXPECT_EQ(set->mask(0), explicitMask);
		EXPECT_EQ(set->mask(1), threshold);
		EXPECT_TRUE(log.entries(PC::kCategory).empty());
	}

	/// A frame of `type` whose stored values spread over [0, 4000) in a fixed pseudo-random order.
	std::unique_ptr<SharedImage> spreadFrame(PixelType type, int w, int h, int slices, int channels)
	{
		ImageDescriptor d(type, w, h, slices, channels);
		auto image = MemImage::create(d);
		for (std::int64_t k = 0; k < image->elementCount(); ++k)
			image->setValueAt(k, type == PixelType::Float ? double((k * 7919) % 4000) / 4000.0 : double((k * 7919) % 4000));
		return std::make_unique<SharedImage>(std::move(image));
	}

	// The GPU mask image of a frame that lives on the GPU holds what the CPU mask image of the same
	// frame holds, for masks on the value (integer, float, two channels), a mask inside a mask, and
	// volumes; a frame without a GPU copy gets none, and the correction then uses the CPU form.
	TEST_F(DeviceAgreement, GpuMaskImagesEqualTheCpuMaskImages)
	{
		using ImageMath::StashVariable;
		const StashVariable<std::uint16_t> u(1);
		const StashVariable<float> f(1);
		const StashVariable<std::uint16_t> two(2);
		const std::shared_ptr<const Mask> threshold = ImageMath::makeOperandMask<std::uint16_t>((u > 1000.0).cast<int>() * 200.0);
		const struct
		{
			const char* name;
			PixelType type;
			int slices, channels;
			std::shared_ptr<const Mask> mask;
		} cases[] = {
		    {"uint16 threshold", PixelType::UShort, 1, 1, threshold},
		    {"mask inside a mask", PixelType::UShort, 1, 1,
		     ImageMath::makeOperandMask<std::uint16_t>(ImageMath::MaskLeaf<StashVariable<std::uint16_t>>(u, threshold) * 0.01 + (u < 300.0).cast<int>())},
		    {"float band", PixelType::Float, 1, 1, ImageMath::makeOperandMask<float>((f > 0.25).cast<int>() * (f < 0.75).cast<int>() * 255.0)},
		    {"second channel", PixelType::UShort, 1, 2, ImageMath::makeOperandMask<std::uint16_t>((two.y() > 1999.0).cast<int>())},
		    {"uint16 volume", PixelType::UShort, 3, 1, threshold},
		};
		for (const auto& c : cases)
		{
			SCOPED_TRACE(c.name);
			ASSERT_NE(c.mask->glMask(), nullptr);
			auto cpuFrame = spreadFrame(c.type, 13, 7, c.slices, c.channels);
			auto gpuFrame = spreadFrame(c.type, 13, 7, c.slices, c.channels);
			EXPECT_EQ(createExplicitMaskGl(*c.mask->glMask(), *gpuFrame), nullptr) << "no GPU copy yet";
			ASSERT_NE(GL::currentTexture(*gpuFrame), nullptr);
			gpuFrame->setDirtyGl();
			const auto cpu = c.mask->createExplicitMask(*cpuFrame);
			const auto gpu = createExplicitMaskGl(*c.mask->glMask(), *gpuFrame);
			ASSERT_TRUE(cpu && gpu);
			ASSERT_TRUE(gpu->hasGl() && gpu->isGlCurrent());
			const MemImage* gpuImage = gpu->mem();
			ASSERT_EQ(gpuImage->descriptor().pixelType, PixelType::UByte);
			ASSERT_EQ(gpuImage->elementCount(), cpu->image().elementCount());
			int kept = 0;
			for (std::int64_t k = 0; k < cpu->image().elementCount(); ++k)
			{
				ASSERT_EQ(gpuImage->valueAt(k), double(cpu->image()[k])) << "element " << k;
				kept += cpu->image()[k] > 0 ? 1 : 0;
			}
			EXPECT_GT(kept, 0);
			EXPECT_LT(kept, cpu->image().elementCount());

			// Through the correction: the frame on the GPU and on the CPU give the same integers.
			if (c.type != PixelType::UShort || c.channels != 1)
				continue;
			auto run = [&](bool onGpu) {
				auto set = std::make_unique<SharedImageSet>();
				set->add(std::shared_ptr<SharedImage>(spreadFrame(c.type, 13, 7, c.slices, 1)));
				set->setMask(0, c.mask);
				if (onGpu)
				{
					EXPECT_NE(GL::currentTexture(*set->get(0)), nullptr);
					set->get(0)->setDirtyGl();
				}
				PC::applyMasks(*set, *set, true);
				return storedRow(*set, 0);
			};
			EXPECT_EQ(run(true), run(false));
		}
	}

	// ---- hole filling

	/// A 5 x 5 uint16 frame with value 10 x + y + 1 (x column, y row) and a second frame with
	/// twice those values; the holes hold 999 in both.
	std::unique_ptr<SharedImageSet> ramps(const std::vector<Eigen::Vector2i>& holes = {})
	{
		auto set = std::make_unique<SharedImageSet>();
		for (int f = 1; f <= 2; ++f)
		{
			auto image = std::make_unique<TypedImage<std::uint16_t>>(5, 5);
			for (int y = 0; y < 5; ++y)
				for (int x = 0; x < 5; ++x)
					image->at(x, y) = static_cast<std::uint16_t>(f * (10 * x + y + 1));
			for (const auto& h : holes)
				image->at(h.x(), h.y()) = 999;
			set->add(std::move(image));
		}
		return set;
	}

	ExplicitMask holeMask(const std::vector<Eigen::Vector2i>& holes, int size = 5)
	{
		ExplicitMask mask(Eigen::Vector3i(size, size, 1), 0);
		for (const auto& h : holes)
			mask.setValue({h.x(), h.y(), 0}, 1);
		return mask;
	}

	TEST(HoleFilling, SingleHoleTakesTheTruncatedMeanOfItsEightNeighbours)
	{
		// Neighbours summing to 28.
		auto image = std::make_unique<TypedImage<std::uint16_t>>(3, 3);
		const std::uint16_t values[9] = {3, 4, 3, 3, 99, 3, 4, 3, 5};
		for (int k = 0; k < 9; ++k)
			(*image)[k] = values[k];
		SharedImageSet one(std::move(image));
		ExplicitMask mask(Eigen::Vector3i(3, 3, 1), 0);
		mask.setValue({1, 1, 0}, 1);
		Log::Capture log;
		EXPECT_EQ(PC::fillHolesForPixelType(one, mask), 1);
		EXPECT_EQ(storedValue(one, 0, 4), 3.0); // 28 / 8 = 3.5
		EXPECT_EQ(log.count("Fixed 1/1 holes."), 1u);
	}

	TEST(HoleFilling, HolesFillFromTheOutsideInForEveryFrameOnItsOwn)
	{
		struct Case
		{
			const char* name;
			std::vector<Eigen::Vector2i> holes;
			Eigen::Vector2i probe;
			double expectedFrame0;
		};
		// Frame value v(x, y) = 10 x + y + 1.
		auto v = [](int x, int y) { return 10.0 * x + y + 1.0; };
		const double corner = std::trunc((v(1, 0) + v(0, 1) + v(1, 1)) / 3.0);
		// The 3 x 3 block around (2, 2): its ring is filled from outside, then the centre from the ring.
		double ring[3][3] = {};
		std::vector<Eigen::Vector2i> block;
		for (int y = 1; y <= 3; ++y)
			for (int x = 1; x <= 3; ++x)
				block.emplace_back(x, y);
		// Each ring pixel averages its valid (outside) neighbours; the centre averages the ring.
		for (int y = 1; y <= 3; ++y)
			for (int x = 1; x <= 3; ++x)
			{
				if (x == 2 && y == 2)
					continue;
				double sum = 0;
				int k = 0;
				for (int yy = y - 1; yy <= y + 1; ++yy)
					for (int xx = x - 1; xx <= x + 1; ++xx)
						if (xx < 1 || xx > 3 || yy < 1 || yy > 3)
							sum += v(xx, yy), ++k;
				ring[y - 1][x - 1] = std::trunc(sum / k);
			}
		double centre = 0;
		for (int y = 0; y < 3; ++y)
			for (int x = 0; x < 3; ++x)
				if (!(x == 1 && y == 1))
					centre += ring[y][x];
		centre = std::trunc(centre / 8.0);
		const Case cases[] = {
			{"corner", {{0, 0}}, {0, 0}, corner},
			{"blockRing", block, {1, 1}, ring[0][0]},
			{"blockCentre", block, {2, 2}, centre},
		};
		for (const Case& c : cases)
		{
			SCOPED_TRACE(c.name);
			auto set = ramps(c.holes);
			Log::Capture log;
			PC::fillHolesForPixelType(*set, holeMask(c.holes));
			EXPECT_EQ(set->get(0)->mem()->valueAt(c.probe.x() + 5 * c.probe.y()), c.expectedFrame0);
			// The second frame's values are doubled, so are its means (up to truncation).
			EXPECT_NEAR(set->get(1)->mem()->valueAt(c.probe.x() + 5 * c.probe.y()), 2.0 * c.expectedFrame0, 2.0);
			EXPECT_EQ(log.count("Fixed " + std::to_string(c.holes.size()) + "/" + std::to_string(c.holes.size()) + " holes."), 1u);
		}
	}

	TEST(HoleFilling, OnlySelectedFramesChange)
	{
		auto set = ramps({{2, 2}});
		set->setSelection(Selection(std::vector<int>{1}));
		PC::fillHolesForPixelType(*set, holeMask({{2, 2}}));
		EXPECT_EQ(set->get(0)->mem()->valueAt(12), 999.0);
		// The mean of a linear ramp around a pixel is the ramp's value there.
		EXPECT_EQ(set->get(1)->mem()->valueAt(12), 46.0);
	}

	TEST(HoleFilling, MaskWithEveryValueSetEndsAfterOnePassWithZeros)
	{
		auto set = ramps();
		ExplicitMask all(Eigen::Vector3i(5, 5, 1), 1);
		Log::Capture log;
		EXPECT_EQ(PC::fillHolesForPixelType(*set, all), 0);
		for (int f = 0; f < 2; ++f)
			for (int k = 0; k < 25; ++k)
				EXPECT_EQ(set->get(f)->mem()->valueAt(k), 0.0);
		EXPECT_EQ(log.count("Fixed 0/25 holes."), 1u);
		EXPECT_TRUE(log.contains("25 holes have no valid pixel within reach"));
	}

	TEST(HoleFilling, EmptyMaskChangesNothing)
	{
		auto set = ramps();
		Log::Capture log;
		PC::fillHolesForPixelType(*set, holeMask({}));
		EXPECT_EQ(set->get(0)->mem()->valueAt(12), 23.0);
		EXPECT_EQ(log.count("Fixed 0/0 holes."), 1u);
	}
}
