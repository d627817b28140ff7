// The ramp filter as an image filter: every frame of a projection set filtered on the GPU against a
// CPU convolution of the same kernel after the same weights (the weight leaves' CPU formulas, at
// the frame's own view angle and principal point), its settings, and how it fails.
#include "data/ConeBeamMetadata.h"
#include "data/ConeBeamUtils.h"
#include "geometry/CosProjectionAngle.h"
#include "host/core/Properties.h"
#include "host/gl/ImageTexture.h"
#include "host/gl/Texture.h"
#include "host/lib/Progress.h"
#include "reconstruction/GlFourierFilter1D.h"
#include "reconstruction/GlRowConvolution.h"
#include "reconstruction/ParkerWeights.h"
#include "reconstruction/WangWeights.h"
#include "tests/reconstruction/ReconstructionFixture.h"
#include "tests/support/Images.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <numbers>

using namespace Kestrion;
using namespace Kestrion::CT;
using namespace Kestrion::CT::ReconstructionTest;

namespace
{
	constexpr double filterAttScale = 0.120228111743927;

	class GlFourierFilterImageTest : public GlReconstructionTest
	{
	};

	/// A legacy circular scan: 1000 mm source to detector, a 400 mm wide detector (fan 22.6 degrees).
	struct FilterScan
	{
		int frames = 5;
		int width = 40;
		int height = 6;
		double angleRange = 288.0; ///< a full circle of 5 evenly spaced frames
		double detShearX = 0.0;
		double i0 = 0.0;
	};

	/// Line integrals with steps and a slope, different in every frame; detector intensities
	/// i0 exp(-filterAttScale p) instead when the scan has an "i0".
	std::unique_ptr<SharedImageSet> legacyProjections(const FilterScan& s)
	{
		ensureSetUp();
		auto set = TestSupport::makeSet<float>(s.frames, s.width, s.height, 1, 1, [&s](int i, int x, int y, int, int) {
			const double p = (x > 10 + i && x < 25 + i ? 3.0 : 0.0) + 0.05 * x + 0.3 * ((x * 7 + y * 3) % 5) + 0.2 * i;
			return s.i0 != 0.0 ? s.i0 * std::exp(-filterAttScale * p) : p;
		});
		for (int i = 0; i < s.frames; ++i)
			set->get(i)->setDescriptor([&] {
				ImageDescriptor d = set->get(i)->descriptor();
				d.spacing = Eigen::Vector3d(10.0, 10.0, 1.0);
				return d;
			}());
		Utils::makeConeBeamData(*set);
		set->setModality(Data::Modality::Xray);
		ConeBeamMetadata& metadata = *ConeBeamMetadata::get(*set);
		ConeBeamGeometry& g = metadata.geometry();
		g.sourceDetDistance = 1000.0;
		g.sourcePatDistance = 600.0;
		g.detSizeX = 10.0 * s.width;
		g.detSizeY = 10.0 * s.height;
		g.angleRange = s.angleRange;
		g.detShearX = s.detShearX;
		metadata.p_i0.setValue(s.i0);
		return set;
	}

	struct FilterSettings
	{
		int mode = GlFourierFilter1D::SheppLogan;
		double scaling = 1.0;
		double alpha = 0.54;
		bool parker = false;
		bool wang = false;
	};

	void applySettings(GlFourierFilter1D& filter, const FilterSettings& s)
	{
		Properties p;
		p.setParam("Kernel mode", s.mode);
		p.setParam("Scaling", s.scaling);
		p.setParam("Alpha", s.alpha);
		p.setParam("Use Parker weights", s.parker);
		p.setParam("Use Wang weights", s.wang);
		filter.configure(&p);
	}

	/// Frame i filtered on the CPU: intensities to line integrals, the weights of the column, the
	/// kernel of the filter's init() (tau 1, normalised), then the scaling.
	std::vector<float> cpuFiltered(const SharedImageSet& set, int i, const FilterSettings& s)
	{
		const ConeBeamMetadata& metadata = *ConeBeamMetadata::get(set);
		const ConeBeamGeometry& g = metadata.geometry();
		const ImageDescriptor& d = set.get(i)->descriptor();
		const int n = set.size();
		const double ratio = g.sourceDetDistance / g.detSizeX;
		const double source = s.wang ? CosProjectionAngleDetail::detSrcProj(set, i).x() : 0.5;
		ParkerFormula::Scan scan;
		const double range = std::abs(g.angleRange) * std::numbers::pi / 180.0;
		scan.maxFanBeamAngle = std::atan(0.5 / ratio);
		scan.overScan = std::max(0.0, range - (2.0 * scan.maxFanBeamAngle + std::numbers::pi));
		const double beta = range * i / (n - 1);
		const double direction = g.angleRange > 0.0 ? 1.0 : -1.0;

		const auto& frame = *TypedImage<float>::cast(set.mem(i));
		std::vector<float> weighted(static_cast<size_t>(d.width * d.height));
		for (int y = 0; y < d.height; ++y)
			for (int x = 0; x < d.width; ++x)
			{
				double v = frame.at(x, y);
				if (metadata.p_i0.value() != 0.0)
					v = (std::log(metadata.p_i0.value()) - std::log(std::max(v, double(FLT_MIN)))) / filterAttScale;
				const double tc = (x + 0.5) / d.width;
				if (s.parker)
					v *= ParkerFormula::value(beta, direction * std::atan2(tc - source, ratio), scan);
				if (s.wang)
					v *= WangFormula::weight(Eigen::Vector2d(tc, 0.5), {source, ratio}, {});
				weighted[static_cast<size_t>(y * d.width + x)] = static_cast<float>(v);
			}
		std::vector<float> out(weighted.size());
		convolveRows(weighted, out, d.width, d.height, GlFourierFilter1D::kernelTaps(s.mode, s.alpha, d.width, 1.0, true));
		for (float& v : out)
			v = static_cast<float>(s.scaling * v);
		return out;
	}

	/// Largest deviation relative to the largest reference value of the frame (absolute for a
	/// frame of zeros: the first and last views of a short scan weigh nothing).
	double frameRelativeError(const MemImage& filtered, const std::vector<float>& expected)
	{
		const auto& f = *TypedImage<float>::cast(&filtered);
		double worst = 0.0, largest = 0.0;
		for (size_t k = 0; k < expected.size(); ++k)
		{
			worst = std::max(worst, std::abs(double(f.data()[k]) - expected[k]));
			largest = std::max(largest, std::abs(double(expected[k])));
		}
		return largest > 0.0 ? worst / largest : worst;
	}

	class CancelAtThirdFrame : public Progress
	{
	protected:
		void taskAdvanced(const Task& task) override
		{
			if (task.currentStep() == 2)
				cancel();
		}
	};
}

TEST_F(GlFourierFilterImageTest, FiltersEveryFrameAsTheCpuDoesWithTheSameWeights)
{
	const struct
	{
		const char* what;
		FilterScan scan;
		FilterSettings settings;
	} cases[] = {
	    {"Shepp-Logan", {}, {}},
	    {"Ram-Lak, scaled", {}, {GlFourierFilter1D::RamLak, 2.5}},
	    {"Hamming", {}, {GlFourierFilter1D::Hamming, 1.0, 0.3}},
	    {"Parzen", {}, {GlFourierFilter1D::Parzen}},
	    // 220 degrees: 17.4 degrees beyond a half turn plus the fan.
	    {"Parker, short scan", {5, 40, 6, 220.0}, {GlFourierFilter1D::SheppLogan, 1.0, 0.54, true}},
	    {"Parker, turning the other way", {5, 40, 6, -220.0}, {GlFourierFilter1D::SheppLogan, 1.0, 0.54, true}},
	    {"Parker without overscan", {5, 40, 6, 180.0 + 2.0 * std::atan(0.2) * 180.0 / std::numbers::pi}, {GlFourierFilter1D::RamLak, 1.0, 0.54, true}},
	    {"Wang, offset detector", {5, 40, 6, 288.0, 160.0}, {GlFourierFilter1D::SheppLogan, 1.0, 0.54, false, true}},
	    {"detector values", {5, 40, 6, 288.0, 0.0, 4000.0}, {GlFourierFilter1D::Hamming, 1.5}},
	    {"detector values, short scan", {5, 40, 6, 220.0, 0.0, 4000.0}, {GlFourierFilter1D::SheppLogan, 1.0, 0.54, true}},
	};
	for (const auto& c : cases)
	{
		SCOPED_TRACE(c.what);
		auto set = legacyProjections(c.scan);
		// Frame 0 lives on the GPU before the run, the others only in main memory.
		ASSERT_NE(GL::currentTexture(*set->get(0)), nullptr);
		GlFourierFilter1D filter(set.get());
		applySettings(filter, c.settings);
		filter.compute();
		ASSERT_EQ(filter.status(), Algorithm::Success);
		OwningDataList output = filter.takeOutput();
		ASSERT_EQ(output.size(), 1);
		auto* filtered = dynamic_cast<SharedImageSet*>(output.get(0));
		ASSERT_NE(filtered, nullptr);
		ASSERT_EQ(filtered->size(), set->size());
		for (int i = 0; i < set->size(); ++i)
		{
			EXPECT_EQ(filtered->get(i)->descriptor().pixelType, PixelType::Float);
			// What was only in main memory goes back there, input and result alike.
			EXPECT_EQ(set->get(i)->hasGl(), i == 0) << "frame " << i;
			EXPECT_EQ(filtered->get(i)->hasGl(), i == 0) << "frame " << i;
			EXPECT_LT(frameRelativeError(*filtered->mem(i), cpuFiltered(*set, i, c.settings)), 1e-5) << "frame " << i;
		}
		// The filtered frames are line integrals; the input keeps its own "i0".
		EXPECT_EQ(ConeBeamMetadata::get(*filtered)->p_i0.value(), 0.0);
		EXPECT_EQ(ConeBeamMetadata::get(*set)->p_i0.value(), c.scan.i0);
		EXPECT_TRUE(filter.takeOutput().empty());
	}
}

TEST_F(GlFourierFilterImageTest, OneImagePassTakesTheWeightsOfTheFrameItReads)
{
	FilterScan scan;
	scan.angleRange = 220.0;
	auto set = legacyProjections(scan);
	const FilterSettings settings{GlFourierFilter1D::SheppLogan, 1.0, 0.54, true};
	GlFourierFilter1D filter(set.get());
	applySettings(filter, settings);
	ASSERT_TRUE(filter.init());
	EXPECT_TRUE(filter.good());
	const ImageDescriptor d = set->get(0)->descriptor();
	for (int i : {1, 3})
	{
		auto out = GL::Texture::create(d);
		filter.compute(*GL::currentTexture(*set->get(i)), *out);
		auto image = MemImage::create(d);
		ASSERT_TRUE(out->download(*image));
		EXPECT_LT(frameRelativeError(*image, cpuFiltered(*set, i, settings)), 1e-5) << "frame " << i;
	}
	// A texture of no frame of the set is weighed as the last frame.
	auto copy = GL::Texture::fromImage(*set->mem(1));
	auto out = GL::Texture::create(d);
	filter.compute(*copy, *out);
	auto image = MemImage::create(d);
	ASSERT_TRUE(out->download(*image));
	auto lastWeights = legacyProjections(scan);
	lastWeights->get(4)->assign(set->mem(1)->clone());
	EXPECT_LT(frameRelativeError(*image, cpuFiltered(*lastWeights, 4, settings)), 1e-5);
	EXPECT_NE(filter.status(), Algorithm::Error);
}

TEST_F(GlFourierFilterImageTest, DefineTextFollowsTheSettingsAndTheSet)
{
	auto set = legacyProjections({5, 40, 6, 288.0, 0.0, 4000.0});
	GlFourierFilter1D filter(set.get());
	applySettings(filter, {GlFourierFilter1D::SheppLogan, 1.0, 0.54, true, true});
	const std::string text = filter.defineText();
	EXPECT_EQ(text.rfind("#define DO_CONVOLUTION\n#define PARKER\n#define SHIFTED_DETECTOR\n#define DETVAL\n", 0), 0u) << text;
	EXPECT_NE(text.find("kestrionParkerWeight"), std::string::npos);
	EXPECT_NE(text.find("kestrionWangWeight"), std::string::npos);
	ASSERT_TRUE(filter.init());
	applySettings(filter, {});
	EXPECT_EQ(filter.defineText(), "#define DO_CONVOLUTION\n#define DETVAL\n");
	ConeBeamMetadata::get(*set)->p_i0.setValue(0.0);
	EXPECT_EQ(filter.defineText(), "#define DO_CONVOLUTION\n");
	EXPECT_TRUE(filter.init());
}

TEST_F(GlFourierFilterImageTest, ConfigurationRoundTrips)
{
	auto shortScan = legacyProjections({5, 40, 6, 220.0});
	GlFourierFilter1D filter(shortScan.get());
	applySettings(filter, {GlFourierFilter1D::Hamming, 2.25, 0.7, false, true});
	Properties written;
	filter.configuration(&written);
	EXPECT_EQ(written.paramType("Kernel mode"), static_cast<PropertiesDetail::ParamType>(8));
	ASSERT_TRUE(written.paramAttribute("Kernel mode", "values").has_value());
	EXPECT_EQ(*written.paramAttribute("Kernel mode", "values"), "Ram-Lak, Shepp-Logan, Hamming, Parzen");
	EXPECT_EQ(written.paramAttribute("Scaling", "max"), std::optional<std::string>("100.0"));
	EXPECT_EQ(written.paramAttribute("Alpha", "max"), std::optional<std::string>("1.0"));

	GlFourierFilter1D copy(shortScan.get());
	copy.configure(&written);
	EXPECT_EQ(copy.kernelMode(), GlFourierFilter1D::Hamming);
	EXPECT_EQ(copy.scaling(), 2.25);
	EXPECT_EQ(copy.alpha(), 0.7);
	EXPECT_FALSE(copy.useParkerWeights());
	EXPECT_TRUE(copy.useWangWeights());
	Properties again;
	copy.configuration(&again);
	for (const char* key : {"Kernel mode", "Scaling", "Alpha", "Use Parker weights", "Use Wang weights"})
		EXPECT_EQ(again.paramText(key), written.paramText(key)) << key;

	// Without "Use Parker weights" the set decides: 220 degrees is a short scan, 288 of five
	// frames a full circle.
	Properties none;
	copy.configure(&none);
	EXPECT_TRUE(copy.useParkerWeights());
	auto fullCircle = legacyProjections({});
	GlFourierFilter1D full(fullCircle.get());
	full.configure(&none);
	EXPECT_FALSE(full.useParkerWeights());
}

TEST_F(GlFourierFilterImageTest, FailuresSetStatusOneAndHandNothingOut)
{
	auto set = legacyProjections({});
	const ImageDescriptor d = set->get(0)->descriptor();
	auto in = GL::Texture::fromImage(*set->mem(0));
	auto out = GL::Texture::create(d);

	// No input set.
	GlFourierFilter1D none(nullptr);
	EXPECT_FALSE(none.init());
	EXPECT_FALSE(none.good());
	none.compute();
	EXPECT_EQ(none.status(), Algorithm::Error);
	EXPECT_TRUE(none.takeOutput().empty());
	GlFourierFilter1D noneOneImage(nullptr);
	noneOneImage.compute(*in, *out);
	EXPECT_EQ(noneOneImage.status(), Algorithm::Error);

	// A kernel mode out of range.
	GlFourierFilter1D badMode(set.get());
	ASSERT_TRUE(badMode.init());
	applySettings(badMode, {4});
	EXPECT_FALSE(badMode.init());
	EXPECT_FALSE(badMode.good());
	badMode.compute();
	EXPECT_EQ(badMode.status(), Algorithm::Error);
	EXPECT_TRUE(badMode.takeOutput().empty());
	GlFourierFilter1D badModeOneImage(set.get());
	applySettings(badModeOneImage, {-1});
	badModeOneImage.compute(*in, *out);
	EXPECT_EQ(badModeOneImage.status(), Algorithm::Error);

	// Weights need a usable geometry.
	auto broken = legacyProjections({});
	ConeBeamMetadata::get(*broken)->geometry().sourceDetDistance = std::nan("");
	GlFourierFilter1D nanGeometry(broken.get());
	applySettings(nanGeometry, {GlFourierFilter1D::SheppLogan, 1.0, 0.54, true});
	EXPECT_FALSE(nanGeometry.init());
	nanGeometry.compute();
	EXPECT_EQ(nanGeometry.status(), Algorithm::Error);

	// Detector values without a positive unattenuated intensity.
	auto negative = legacyProjections({});
	ConeBeamMetadata::get(*negative)->p_i0.setValue(-100.0);
	GlFourierFilter1D negativeI0(negative.get());
	EXPECT_FALSE(negativeI0.init());

	// A set without frames.
	SharedImageSet empty;
	GlFourierFilter1D noFrames(&empty);
	noFrames.compute();
	EXPECT_EQ(noFrames.status(), Algorithm::Error);

	// Images of different sizes.
	GlFourierFilter1D sizes(set.get());
	auto narrow = GL::Texture::create(ImageDescriptor(PixelType::Float, d.width - 1, d.height));
	sizes.compute(*in, *narrow);
	EXPECT_EQ(sizes.status(), Algorithm::Error);

	// A cancelled run hands nothing out and leaves the input as it was.
	GlFourierFilter1D cancelled(set.get());
	CancelAtThirdFrame progress;
	cancelled.setProgress(&progress);
	cancelled.compute();
	EXPECT_EQ(cancelled.status(), Algorithm::Error);
	EXPECT_TRUE(cancelled.takeOutput().empty());
	for (int i = 0; i < set->size(); ++i)
		EXPECT_FALSE(set->get(i)->hasGl()) << i;
}

TEST_F(GlFourierFilterImageTest, CompatibleWithOneImageSet)
{
	auto set = legacyProjections({});
	Algorithm* made = nullptr;
	EXPECT_TRUE(GlFourierFilter1D::createCompatible(DataList{set.get()}, &made));
	ASSERT_NE(made, nullptr);
	std::unique_ptr<Algorithm> owned(made);
	EXPECT_EQ(static_cast<GlFourierFilter1D*>(made)->input(), set.get());
	EXPECT_FALSE(GlFourierFilter1D::createCompatible(DataList{set.get(), set.get()}, nullptr));
	EXPECT_FALSE(GlFourierFilter1D::createCompatible(DataList{}, nullptr));
	// Another modality: a filter without input, which cannot run.
	set->setModality(Data::Modality::CT);
	made = nullptr;
	EXPECT_TRUE(GlFourierFilter1D::createCompatible(DataList{set.get()}, &made));
	owned.reset(made);
	EXPECT_EQ(static_cast<GlFourierFilter1D*>(made)->input(), nullptr);
}
