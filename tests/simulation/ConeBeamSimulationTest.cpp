// The cone-beam simulation: refusals, frame layout and metadata, rendered values against closed
// forms and against the GL projector on the same geometry, presets against the geometry their
// numbers describe, motion presets, configuration, photon noise and the handed-over set.
#include "data/ConeBeamMetadata.h"
#include "data/ConeBeamUtils.h"
#include "data/DetectorPropertiesDataComponent.h"
#include "geometry/GeometryPresets.h"
#include "host/core/LogCapture.h"
#include "host/lib/Pose.h"
#include "host/lib/Progress.h"
#include "preprocessing/ConeBeamGeometryAlgorithm.h"
#include "projectors/GlCBCTProjector.h"
#include "simulation/SheppLogan.h"
#include "tests/simulation/SimulationFixtures.h"

#include <Eigen/Geometry>
#include <Eigen/LU>
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

namespace
{
	using namespace Kestrion;
	using namespace Kestrion::CT;
	using namespace Kestrion::CT::SimulationTest;

	// An odd size puts one pixel exactly on the detector's centre: 33 / 2 = 16, with 16 pixels on
	// either side, so the ray of pixel (16, 16) runs through the isocentre.
	constexpr int kDetectorSize = 33;
	constexpr int kCentrePixel = kDetectorSize / 2;
	const double sigma = 3.0;
	// The line integral of a Gaussian of peak 1 straight through its centre is sigma * sqrt(2 pi),
	// here 3 * 2.5066 = 7.52. The agreement test scales its tolerances by it.
	const double blobIntegral = sigma * std::sqrt(2 * std::numbers::pi);

	float pixelAt(SharedImageSet& set, int frame, int x, int y) { return TestSupport::typed<float>(set, frame).at(x, y); }

	class ConeBeamSimulationTest : public SimulationFixture
	{
	protected:
		// Runs one complete simulation and hands the set to the caller, who then owns it. The
		// simulation stays with the caller, because a set with continuous updates is still tied to
		// it. The status is checked with EXPECT, as ASSERT cannot be used in a function that
		// returns a value, so callers test the pointer themselves.
		std::unique_ptr<SharedImageSet> simulate(ConeBeamSimulation& s, const Properties& p)
		{
			s.configure(&p);
			s.compute();
			EXPECT_EQ(s.status(), Algorithm::Success);
			OwningDataList out = s.takeOutput();
			return out.extractFirst<SharedImageSet>();
		}
	};

	TEST_F(ConeBeamSimulationTest, UnusableSettingsAreRefusedWithStatusAndMessage)
	{
		// The simulations hold on to an image of this set, so it is declared outside the loop and
		// outlives each of them.
		auto vol = volume(16, blob(Eigen::Vector3d::Zero(), sigma));
		struct Case
		{
			const char* name;
			// Puts a fresh simulation into the state to be refused. The lambdas apply the preset
			// before the bad setting, because a preset writes the geometry and sizes and would
			// otherwise replace a distance of 0.
			std::function<void(ConeBeamSimulation&)> setup;
			const char* message;
		};
		const char* notConfigured = "Algorithm was not configured properly.";
		const Case cases[] = {
			{"fresh", [](ConeBeamSimulation&) {}, notConfigured},
			{"no distance", [](ConeBeamSimulation& s) { s.setGeometryPreset(0), s.m_geometry.sourceDetDistance = 0; }, notConfigured},
			{"subtract without input", [](ConeBeamSimulation& s) { s.setGeometryPreset(0), s.p_subtract.setValue(true); },
				"Subtracting needs an input projection set with at least as many frames as are simulated."},
			{"noise at i0 0", [](ConeBeamSimulation& s) { s.setGeometryPreset(0), s.p_addPoissonNoise.setValue(true), s.p_i0.setValue(0.0); },
				"Photon noise needs a positive unattenuated intensity i0."},
			{"noise at negative i0", [](ConeBeamSimulation& s) { s.setGeometryPreset(0), s.p_addPoissonNoise.setValue(true), s.p_i0.setValue(-2.0); },
				"Photon noise needs a positive unattenuated intensity i0."},
		};
		for (const Case& c : cases)
		{
			ConeBeamSimulation s(*vol->get(0), nullptr);
			c.setup(s);
			// Capturing starts after the setup, so that the count covers what compute logs and not
			// what the setters may have said.
			Log::Capture capture;
			s.compute();
			EXPECT_EQ(s.status(), Algorithm::Unusable) << c.name;
			EXPECT_EQ(capture.count(c.message), 1u) << c.name;
			// A refusal leaves the output list itself empty, rather than holding a set without
			// frames.
			EXPECT_EQ(s.takeOutput().size(), 0) << c.name;
		}
		// Noise needs a positive i0 only for photon counts, which are the only frames it is added to.
		ConeBeamSimulation s(*vol->get(0), nullptr);
		Properties p = fullScan(8, 2, 80);
		p.setParam("projType", 1);
		p.setParam("addPoissonNoise", true);
		p.setParam("i0", 0.0);
		// The same i0 of 0 that is refused for photon counts passes here, since projType 1 renders
		// line integrals and the noise setting then has nothing to act on.
		EXPECT_TRUE(simulate(s, p));
	}

	// Settings outside their hard limits are named, by the host before compute and by compute for
	// callers that run it directly; nothing is rendered.
	TEST_F(ConeBeamSimulationTest, SettingsOutsideTheirLimitsAreRefusedByName)
	{
		auto vol = volume(16, blob(Eigen::Vector3d::Zero(), sigma));
		struct Case
		{
			// The setting, the text it is given as, and the beginning of the expected problem.
			// Text is used so that "nan", "inf" and out-of-range numbers take the same route as a
			// stored or typed setting.
			const char* key;
			const char* text;
			const char* problem;
		};
		const Case cases[] = {
			{"i0", "nan", "i0 = nan: is not a number"},
			{"i0", "-1", "i0 = -1: must be at least 0"},
			{"scaling", "nan", "scaling = nan: is not a number"},
			{"scaling", "-2", "scaling = -2: must be greater than 0"},
			{"frames", "-1", "frames = -1: must be at least 1"},
			{"width", "0", "width = 0: must be at least 1"},
			{"height", "-8", "height = -8: must be at least 1"},
			{"geometryPreset", "99", "geometryPreset = 99: must be within [-1, 7]"},
			{"motionPreset", "8", "motionPreset = 8: must be within [-1, 7]"},
			{"projType", "2", "projType = 2: must be within [0, 1]"},
			{"duration", "inf", "duration = inf: must be finite"},
		};
		for (const Case& c : cases)
		{
			ConeBeamSimulation s(*vol->get(0), nullptr);
			Properties base = fullScan(8, 2, 80);
			s.configure(&base);
			// The base settings must be acceptable on their own; otherwise the problem found below
			// could belong to something other than the one key under test.
			ASSERT_FALSE(s.settingsProblem()) << *s.settingsProblem();
			Properties given;
			given.setParamText(c.key, c.text);
			// The second configure carries a single key, and the others keep the values of the
			// first.
			s.configure(&given);
			const auto problem = s.settingsProblem();
			ASSERT_TRUE(problem) << c.key;
			// rfind with position 0 can only match at the start, so this is a prefix test: the
			// message may go on after the expected text.
			EXPECT_EQ(problem->rfind(c.problem, 0), 0u) << *problem;
			// compute names its first refusal (a photon count's i0 and the sizes have their own).
			Log::Capture capture;
			s.compute();
			EXPECT_EQ(s.status(), Algorithm::Unusable) << c.key;
			// Exactly one error: compute stops at its first refusal and does not report a
			// follow-up for the same setting.
			EXPECT_EQ(capture.entries("CT.ConeBeamSimulation", Log::Error).size(), 1u) << c.key;
			EXPECT_EQ(s.takeOutput().size(), 0) << c.key;
		}
	}

	// The full-scan preset means a full circle of distinct views: the demo's scan (the preset with
	// its frame count given beside it) with 36 frames has 36 source positions 10 degrees apart,
	// the last one step before the first, whatever count the preset was applied with. A range that
	// a geometry block gives stays as given, under the legacy spacing of stored geometries.
	TEST_F(ConeBeamSimulationTest, FullScanPresetSpreadsDistinctViewsOverTheCircle)
	{
		auto vol = volume(16, blob(Eigen::Vector3d::Zero(), sigma));
		// Recovers the source position of each of n views from its matrix. The source is the point
		// whose image is undefined, where the x, y and w rows all give 0. With those rows written
		// as [A | t] this means A s + t = 0, so s = -A^-1 t.
		const auto sources = [](const ConeBeamGeometry& g, int n) {
			std::vector<Eigen::Vector3d> list;
			for (int i = 0; i < n; ++i)
			{
				const Eigen::Matrix4d m = g.matrix(i, n);
				Eigen::Matrix3d a;
				// Row 2 is left out because it only gives the depth; rows 0, 1 and 3 form the 3 x
				// 4 projection.
				a << m.block<1, 3>(0, 0), m.block<1, 3>(1, 0), m.block<1, 3>(3, 0);
				list.push_back(-a.inverse() * Eigen::Vector3d(m(0, 3), m(1, 3), m(3, 3)));
			}
			return list;
		};
		// Both orders have to end in the same scan: the count arriving together with the preset,
		// and the count changed from the preset's own after it was applied.
		for (const bool framesFirst : {false, true})
		{
			SCOPED_TRACE(framesFirst ? "frames set after the preset" : "the demo's settings");
			ConeBeamSimulation s(*vol->get(0), nullptr);
			if (framesFirst)
			{
				s.p_geometryPreset.setValue(ConeBeamSimulation::FullScan);
				s.p_frames.setValue(36);
			}
			else
			{
				Properties p;
				p.setParam("geometryPreset", int(ConeBeamSimulation::FullScan));
				p.setParam("frames", 36);
				p.setParam("projType", 1);
				s.configure(&p);
			}
			ASSERT_EQ(s.p_frames.value(), 36);
			const auto list = sources(s.m_geometry, 36);
			// The chord between neighbours 10 degrees apart on a circle of radius 700 is 2 * 700 *
			// sin(5 degrees), about 122.0; pi / 36 is that half step.
			const double step = 2.0 * 700.0 * std::sin(std::numbers::pi / 36);
			for (int i = 0; i < 36; ++i)
			{
				EXPECT_NEAR(list[size_t(i)].norm(), 700.0, 1e-6) << i;
				// The modulo compares view 35 with view 0 as well, which is what shows that the
				// circle closes without a repeated view.
				EXPECT_NEAR((list[size_t((i + 1) % 36)] - list[size_t(i)]).norm(), step, 1e-6) << i;
			}
		}
		ConeBeamSimulation given(*vol->get(0), nullptr);
		Properties p;
		p.setParam("geometryPreset", int(ConeBeamSimulation::FullScan));
		p.setParam("frames", 36);
		// The explicit range marks the geometry as given, so neither the preset nor a later frame
		// count may refit it.
		p.addSubProperties("geometry")->setParam("angleRange", 360.0);
		given.configure(&p);
		EXPECT_EQ(given.m_geometry.angleRange, 360.0);
		given.p_frames.setValue(72);
		EXPECT_EQ(given.m_geometry.angleRange, 360.0);
		const auto list = sources(given.m_geometry, 72);
		// n views divide the range into n - 1 steps, so 72 views over a full 360 degrees put view
		// 71 exactly on view 0. The preset avoids that by using a range of 360 * (n - 1) / n.
		EXPECT_NEAR((list[71] - list[0]).norm(), 0.0, 1e-6);
	}

	// A count of 0 given with a new preset is the preset's, as its tooltip says; without a preset
	// that gives sizes it is refused.
	TEST_F(ConeBeamSimulationTest, ZeroSizesAreThePresetsOnlyWithAPreset)
	{
		auto vol = volume(16, blob(Eigen::Vector3d::Zero(), sigma));
		ConeBeamSimulation withPreset(*vol->get(0), nullptr);
		Properties p;
		p.setParam("geometryPreset", int(ConeBeamSimulation::FullScan));
		p.setParam("frames", 0);
		withPreset.configure(&p);
		EXPECT_EQ(withPreset.p_frames.value(), 400);
		EXPECT_FALSE(withPreset.settingsProblem());
		EXPECT_NE(withPreset.p_frames.attribute("tooltip").find("preset's frame count"), std::string::npos);

		ConeBeamSimulation without(*vol->get(0), nullptr);
		Properties zero;
		zero.setParam("frames", 0);
		without.configure(&zero);
		// Without a preset the width is still 0 too, and it is checked before the frame count, so
		// it is the one named.
		EXPECT_EQ(without.settingsProblem().value_or(""), "width = 0: must be at least 1");

		// Once a preset has given sizes, 0 is a change, kept and refused.
		Properties again;
		// The count is 400 by now, so this 0 differs from the current value and counts as a
		// request of its own.
		again.setParam("frames", 0);
		withPreset.configure(&again);
		EXPECT_EQ(withPreset.settingsProblem().value_or(""), "frames = 0: must be at least 1");
	}

	// Photon counts are detected intensities for i0: an i0 of 0 would make them line integrals.
	TEST_F(ConeBeamSimulationTest, PhotonCountsNeedAPositiveI0)
	{
		auto vol = volume(16, blob(Eigen::Vector3d::Zero(), sigma));
		ConeBeamSimulation s(*vol->get(0), nullptr);
		Properties p = fullScan(8, 2, 80);
		// The type is what makes the difference: with projType 1 an i0 of 0 is accepted, as the
		// first test shows. No noise is switched on here, so the refusal comes from the photon
		// counts themselves.
		p.setParam("projType", int(ConeBeamSimulation::PhotonCount));
		p.setParam("i0", 0.0);
		s.configure(&p);
		Log::Capture capture;
		s.compute();
		EXPECT_EQ(s.status(), Algorithm::Unusable);
		EXPECT_EQ(capture.count("i0 = 0: photon counts (projType = 0) need a positive unattenuated intensity."), 1u);
		EXPECT_EQ(s.takeOutput().size(), 0);
	}

	// Sizes whose frames cannot be held are refused with the size before the first frame is made.
	TEST_F(ConeBeamSimulationTest, FramesBeyondMemoryOrTheGpuAreRefusedBeforeAnyIsMade)
	{
		auto vol = volume(16, blob(Eigen::Vector3d::Zero(), sigma));
		struct Case
		{
			int width, height, frames;
			const char* message;
		};
		// At 4 bytes per float pixel these need about 1 PB, 80 GB and 1 TB. Each pixel count is
		// beyond 32 bits, so the size has to be worked out in a wider type to be seen as too
		// large: 100000 * 100000 * 2 is 2e10. The cases reach this through the frame count, the
		// frame size, and the count with tiny frames.
		const Case cases[] = {
			{512, 512, 1000000000, "A projection set of 512 x 512 x 1000000000 pixels needs "},
			{100000, 100000, 2, "A projection set of 100000 x 100000 x 2 pixels needs "},
			{16, 16, 1000000000, "A projection set of 16 x 16 x 1000000000 pixels needs "},
		};
		for (const Case& c : cases)
		{
			ConeBeamSimulation s(*vol->get(0), nullptr);
			Properties p = fullScan(c.width, c.frames, 80);
			// fullScan sets up square frames from one size, so the height is set again after it.
			p.setParam("height", c.height);
			s.configure(&p);
			Log::Capture capture;
			s.compute();
			EXPECT_EQ(s.status(), Algorithm::Unusable) << c.message;
			const auto errors = capture.entries("CT.ConeBeamSimulation", Log::Error);
			ASSERT_EQ(errors.size(), 1u) << c.message;
			EXPECT_EQ(errors[0].message.rfind(c.message, 0), 0u) << errors[0].message;
			// The needed size is followed by what the machine offers, which differs between
			// machines; only the fixed wording is compared.
			EXPECT_NE(errors[0].message.find("more than the memory"), std::string::npos) << errors[0].message;
			EXPECT_EQ(s.takeOutput().size(), 0);
		}
		// Within memory but wider than any texture the GPU takes.
		ConeBeamSimulation wide(*vol->get(0), nullptr);
		Properties p = fullScan(8, 1, 80);
		// 2^20 by 8 pixels in one frame is only 32 MiB, so the memory check lets it pass and the
		// texture limit is what refuses it.
		p.setParam("width", 1 << 20);
		wide.configure(&p);
		Log::Capture capture;
		wide.compute();
		EXPECT_EQ(wide.status(), Algorithm::Unusable);
		ASSERT_EQ(capture.entries("CT.ConeBeamSimulation", Log::Error).size(), 1u);
		EXPECT_EQ(capture.entries("CT.ConeBeamSimulation", Log::Error)[0].message.rfind("width = 1048576: frames larger than ", 0), 0u);
	}

	TEST_F(ConeBeamSimulationTest, FramesTimestampsAndMetadataFollowTheParameters)
	{
		// Trilinear sampling flattens a sampled Gaussian's peak by about (1/8) / sigma^2 per
		// direction across the ray (one voxel of 1 mm): a wide blob keeps that under 0.4 %.
		const double wide = 6.0, integral = wide * std::sqrt(2 * std::numbers::pi);
		auto vol = volume(48, blob(Eigen::Vector3d::Zero(), wide));
		struct Case
		{
			int projType;
			double scaling, i0;
			/// The line integral a pixel value stands for.
			std::function<double(double)> integralOf;
		};
		// Each function undoes its case's conversion. The integral is about 15.04, so the
		// log-converted pixel is 15.04 / 2 = 7.52, and the photon count is 5 * exp(-0.12022812 *
		// 15.04), about 0.82. Undone, both must give 15.04 again.
		const Case cases[] = {
			{ConeBeamSimulation::LogConverted, 2.0, 5.0, [](double v) { return v * 2.0; }},
			{ConeBeamSimulation::PhotonCount, 1.0, 5.0, [](double v) { return -std::log(v / 5.0) / 0.12022812; }},
		};
		for (const Case& c : cases)
		{
			ConeBeamSimulation s(*vol->get(0), nullptr);
			Properties p = fullScan(kDetectorSize, 12, 80);
			p.setParam("projType", c.projType);
			p.setParam("scaling", c.scaling);
			p.setParam("i0", c.i0);
			p.setParam("duration", 3.0);
			auto out = simulate(s, p);
			ASSERT_TRUE(out);
			ASSERT_EQ(out->size(), 12);
			ASSERT_TRUE(Utils::isConeBeamData(*out));
			const ConeBeamMetadata& m = *ConeBeamMetadata::get(*out);
			EXPECT_EQ(m.p_globalScaling.value(), c.scaling);
			// An i0 of 0 in the metadata marks a set as line integrals, so the i0 of 5 given in
			// the log-converted case must not be carried over.
			EXPECT_EQ(m.p_i0.value(), c.projType == ConeBeamSimulation::PhotonCount ? c.i0 : 0.0);
			EXPECT_EQ(m.geometry().angleRange, 360.0 * 11 / 12); // a full circle of 12 distinct views
			for (int n = 0; n < 12; ++n)
			{
				const ImageDescriptor& d = out->get(n)->descriptor();
				EXPECT_EQ(d.width, kDetectorSize);
				EXPECT_EQ(d.height, kDetectorSize);
				EXPECT_EQ(d.pixelType, PixelType::Float);
				// The duration is divided by the number of frames and not by the steps between
				// them: 3 / 12 gives 0, 0.25, up to 2.75. The fallback of -1 makes a missing
				// timestamp fail.
				EXPECT_DOUBLE_EQ(out->timestamp(n).value_or(-1), n * 3.0 / 12);
				// The central ray runs through the blob's centre at every angle.
				EXPECT_NEAR(c.integralOf(pixelAt(*out, n, kCentrePixel, kCentrePixel)), integral, 0.01 * integral) << "frame " << n;
			}
		}
	}

	TEST_F(ConeBeamSimulationTest, NoTimestampsForADurationThatIsNotPositive)
	{
		auto vol = volume(8, blob(Eigen::Vector3d::Zero(), sigma));
		for (double duration : {0.0, -1.0})
		{
			ConeBeamSimulation s(*vol->get(0), nullptr);
			Properties p = fullScan(8, 3, 80);
			p.setParam("duration", duration);
			auto out = simulate(s, p);
			ASSERT_TRUE(out);
			EXPECT_FALSE(out->hasTimestamps()) << duration;
		}
	}

	TEST_F(ConeBeamSimulationTest, StreamedFramesKeepTheirValuesOnlyInMainMemory)
	{
		auto vol = volume(16, blob(Eigen::Vector3d::Zero(), sigma));
		// Indexed by the stream flag: 0 holds the frames kept on the GPU, 1 the streamed ones.
		std::vector<float> centres[2];
		for (bool stream : {false, true})
		{
			ConeBeamSimulation s(*vol->get(0), nullptr);
			Properties p = fullScan(9, 3, 80);
			p.setParam("projType", 1);
			p.setParam("streamProj", stream);
			auto out = simulate(s, p);
			ASSERT_TRUE(out);
			for (int n = 0; n < 3; ++n)
			{
				// Streaming must have released the GL copy by the time the set is handed over, and
				// the pixel must still be readable afterwards.
				EXPECT_EQ(out->get(n)->hasGl(), !stream);
				centres[stream].push_back(pixelAt(*out, n, 4, 4));
			}
		}
		// Exact equality is meant: streaming changes where a frame is kept, not how it is
		// rendered. The next check keeps two sets of zeros from passing.
		EXPECT_EQ(centres[0], centres[1]);
		EXPECT_GT(centres[0][0], 1.0f);
	}

	TEST_F(ConeBeamSimulationTest, RenderedFramesAgreeWithTheProjectorOnTheOutputGeometry)
	{
		// Off-centre in every direction, so that a mirrored or turned frame would show.
		auto vol = volume(32, blob(Eigen::Vector3d(4, -3, 5), sigma));
		ConeBeamSimulation s(*vol->get(0), nullptr);
		Properties p = fullScan(kDetectorSize, 8, 80);
		p.setParam("projType", 1);
		auto out = simulate(s, p);
		ASSERT_TRUE(out);
		// The copy provides frames of the same size for the projector to write into, so the
		// simulated pixels in the original stay untouched for the comparison.
		auto reference = detail::cloneContainer(*out);
		// The projector takes its geometry from the simulated set, so the metadata written with
		// the frames is tested along with the pixels.
		GlCBCTProjector projector(*vol, *out);
		ASSERT_EQ(projector.apply(*vol, *reference), Status::Success);
		for (int n = 0; n < out->size(); ++n)
		{
			double peak = 0;
			for (int y = 0; y < kDetectorSize; ++y)
				for (int x = 0; x < kDetectorSize; ++x)
				{
					const double expected = pixelAt(*reference, n, x, y);
					peak = std::max(peak, expected);
					// The bound is absolute, 0.02 * 7.52 = 0.15, because a relative one would be
					// meaningless in the pixels beside the blob.
					ASSERT_NEAR(pixelAt(*out, n, x, y), expected, 0.02 * blobIntegral) << "frame " << n << " pixel " << x << "," << y;
				}
			// Frames that missed the blob would agree as well; the peak has to reach at least 6.77
			// to show that it was in view.
			EXPECT_GT(peak, 0.9 * blobIntegral);
		}
	}

	TEST_F(ConeBeamSimulationTest, PresetsGiveTheFrameMatricesOfTheirNumbers)
	{
		auto vol = volume(16, blob(Eigen::Vector3d::Zero(), sigma));
		struct Case
		{
			int preset;
			double sdd, spd, range, tilt, detector, shearX, startTurn;
			int frames;
		};
		const Case cases[] = {
			{ConeBeamSimulation::ShortScan, 527.8, 334.3, 200, 4.89, 130.05, -2.5, 0, 400},
			{ConeBeamSimulation::BiplanarShot, 1200, 700, 90, 0, 300, 0, 180, 2},
		};
		for (const Case& c : cases)
		{
			ConeBeamSimulation s(*vol->get(0), nullptr);
			// Setting the parameter is enough: the preset is applied on the change, without
			// configure or compute.
			s.p_geometryPreset.setValue(ConeBeamSimulation::GeometryPreset(c.preset));
			EXPECT_EQ(s.p_width.value(), 512);
			EXPECT_EQ(s.p_height.value(), 512);
			EXPECT_EQ(s.p_frames.value(), c.frames);
			ConeBeamGeometry expected;
			// With the flag off the matrices are computed from the numbers set below, which makes
			// this geometry an independent reference for the preset.
			expected.useMatrices = false;
			expected.reconSize = 16;
			setGeometryGlobalParam(expected, c.sdd, c.spd, c.startTurn, c.range, c.tilt);
			setGeometryDetectorParam(expected, c.detector, c.detector, 0, 0, c.shearX, 0);
			// First, middle and last view: 0, 200 and 399 for the short scan. With two frames the
			// middle and the last are both view 1.
			for (int n : {0, c.frames / 2, c.frames - 1})
				EXPECT_TRUE(s.m_geometry.matrix(n, c.frames).isApprox(expected.matrix(n, c.frames), 1e-12)) << c.preset << " frame " << n;
		}
	}

	TEST_F(ConeBeamSimulationTest, MotionPresetsPlaceTheirRampsByTheFrameCount)
	{
		auto vol = volume(16, blob(Eigen::Vector3d::Zero(), sigma));
		struct Case
		{
			int preset, frames, par;
			Eigen::Vector3i pos;
		};
		// Positions are whole frames: the nod after 25 % of 400 frames is centred on 100 and
		// reaches 25 frames to either side, and half of 401 is cut down to 200. With only 12
		// frames the ramp shrinks to a single position, 12 / 4 = 3.
		const Case cases[] = {
			{ConeBeamSimulation::NodAfter25, 400, 4, {75, 100, 125}},
			{ConeBeamSimulation::FollowingDetector, 400, 6, {100, 125, 137}},
			{ConeBeamSimulation::NodAfter50, 401, 4, {175, 200, 225}},
			{ConeBeamSimulation::NodAfter75, 400, 4, {275, 300, 325}},
			{ConeBeamSimulation::Ramp, 12, 4, {3, 3, 3}},
		};
		for (const Case& c : cases)
		{
			ConeBeamSimulation s(*vol->get(0), nullptr);
			// The count comes first, because the preset works out its positions and its number of
			// matrices from it.
			s.p_frames.setValue(c.frames);
			s.p_motionPreset.setValue(ConeBeamSimulation::MotionPreset(c.preset));
			ASSERT_TRUE(s.m_motionProperties);
			// Starting from zero makes a value that the preset failed to store show up as a
			// mismatch.
			int par = 0;
			Eigen::Vector3i pos = Eigen::Vector3i::Zero();
			s.m_motionProperties->param("par", par);
			s.m_motionProperties->param("pos", pos);
			EXPECT_EQ(par, c.par) << c.preset;
			EXPECT_EQ(pos, c.pos) << c.preset;
			// The motion is stored as one matrix per frame, so the list has to match the frame
			// count.
			EXPECT_EQ(int(s.m_geometry.frameIsoMatrices.size()), c.frames) << c.preset;
		}
	}

	TEST_F(ConeBeamSimulationTest, NoMotionLeavesNoMatricesAndAnAmplitudeWithoutParameterIsRefused)
	{
		auto vol = volume(16, blob(Eigen::Vector3d::Zero(), sigma));
		ConeBeamSimulation s(*vol->get(0), nullptr);
		s.p_frames.setValue(20);
		s.p_motionPreset.setValue(ConeBeamSimulation::NodAfter50);
		ASSERT_EQ(s.m_geometry.frameIsoMatrices.size(), 20u);
		{
			// The block ends this capture before the next one begins, so that the message expected
			// below is not mixed with the silence required here.
			Log::Capture capture;
			s.p_motionPreset.setValue(ConeBeamSimulation::NoMotion);
			EXPECT_TRUE(capture.entries().empty());
			EXPECT_TRUE(s.m_geometry.frameIsoMatrices.empty());
		}
		Log::Capture capture;
		// An amplitude of 3 with parameter number 0 names nothing to move. It is reported, unlike
		// the preset without motion above, which clears the matrices silently.
		s.setMotion(0, Eigen::Vector3i(0, 5, 10), Eigen::Vector3d(0, 3, 3), Eigen::Vector3d::Zero(), false);
		EXPECT_EQ(capture.count("Motion parameters were not configured properly!"), 1u);
		EXPECT_TRUE(s.m_geometry.frameIsoMatrices.empty());
		// A custom motion preset records the values and leaves the matrices alone.
		s.p_motionPreset.setValue(ConeBeamSimulation::MotionPreset(ConeBeamSimulation::customPreset));
		// The same values with a valid parameter number are accepted, yet under the custom preset
		// they are only recorded.
		s.setMotion(4, Eigen::Vector3i(0, 5, 10), Eigen::Vector3d(0, 3, 3), Eigen::Vector3d::Zero(), false);
		int par = 0;
		s.m_motionProperties->param("par", par);
		EXPECT_EQ(par, 4);
		EXPECT_TRUE(s.m_geometry.frameIsoMatrices.empty());
	}

	TEST_F(ConeBeamSimulationTest, SavedConfigurationReloadsAsItWasSaved)
	{
		auto vol = volume(16, blob(Eigen::Vector3d::Zero(), sigma));
		ConeBeamSimulation first(*vol->get(0), nullptr);
		first.p_geometryPreset.setValue(ConeBeamSimulation::FullScan);
		first.p_frames.setValue(360);
		// Changed behind the preset's back: the full scan has 300 here, so the reload has to
		// restore the stored geometry on top of the preset.
		first.m_geometry.detSizeX = 200;
		Properties saved;
		first.configuration(&saved);

		ConeBeamSimulation second(*vol->get(0), nullptr);
		second.configure(&saved);
		EXPECT_EQ(second.p_geometryPreset.value(), ConeBeamSimulation::FullScan);
		EXPECT_EQ(second.p_frames.value(), 360);
		EXPECT_EQ(second.p_width.value(), 512);
		EXPECT_EQ(second.m_geometry.detSizeX, 200);
		// The range belongs to 360 frames, 359 degrees, and not to the 400 the preset starts with.
		EXPECT_EQ(second.m_geometry.angleRange, 360.0 * 359 / 360);

		// The host hands its whole configuration over with one value changed: the preset's
		// numbers must not be undone by the unchanged rest.
		ConeBeamSimulation third(*vol->get(0), nullptr);
		Properties all;
		third.configuration(&all);
		all.setParam("geometryPreset", int(ConeBeamSimulation::ShortScan));
		third.configure(&all);
		EXPECT_EQ(third.m_geometry.sourceDetDistance, 527.8);
		EXPECT_EQ(third.p_frames.value(), 400);
	}

	// A geometry block given with a preset replaces the preset's values, also a value that equals
	// what the geometry held before the preset (the half scan's 180 degrees under the full scan).
	TEST_F(ConeBeamSimulationTest, GeometryBlockReplacesThePresetsValues)
	{
		struct Case
		{
			int preset;
			const char* key;
			double value;
			double angleRange, detSizeX;
		};
		// The second case changes only the detector size, so the range stays the preset's for its
		// 400 frames: 360 * 399 / 400 = 359.1 degrees. In the last case the block repeats the
		// preset's own value, which must make no difference.
		const Case cases[] = {
			{ConeBeamSimulation::FullScan, "angleRange", 180, 180, 300}, // the value the half scan had
			{ConeBeamSimulation::FullScan, "detSizeX", 200, 360.0 * 399 / 400, 200},
			{ConeBeamSimulation::HalfScan, "angleRange", 90, 90, 300},
			{ConeBeamSimulation::HalfScan, "angleRange", 180, 180, 300},
		};
		auto vol = volume(16, blob(Eigen::Vector3d::Zero(), sigma));
		for (const auto& c : cases)
		{
			ConeBeamSimulation s(*vol->get(0), nullptr);
			Properties p;
			p.setParam("geometryPreset", c.preset);
			p.addSubProperties("geometry")->setParam(c.key, c.value);
			s.configure(&p);
			EXPECT_EQ(s.m_geometry.angleRange, c.angleRange) << c.preset << " " << c.key << " " << c.value;
			EXPECT_EQ(s.m_geometry.detSizeX, c.detSizeX) << c.preset << " " << c.key << " " << c.value;
		}
	}

	// The embedded geometry editor works on the simulation's geometry and follows its frame size
	// and count, whether they are set directly or by a preset.
	TEST_F(ConeBeamSimulationTest, GeometryEditorFollowsTheSizesAndEditsTheGeometry)
	{
		auto vol = volume(16, blob(Eigen::Vector3d::Zero(), sigma));
		ConeBeamSimulation s(*vol->get(0), nullptr);
		ConeBeamGeometryAlgorithm& editor = s.geometryAlgorithm();
		// Compared by address: the editor works on the simulation's own geometry and not on a copy
		// that would need syncing.
		EXPECT_EQ(&editor.geometry(), &s.m_geometry);
		EXPECT_EQ(editor.set(), nullptr);
		EXPECT_EQ(editor.p_width.value(), 0);
		s.p_geometryPreset.setValue(ConeBeamSimulation::FullScan);
		EXPECT_EQ(editor.p_width.value(), s.p_width.value());
		EXPECT_EQ(editor.p_height.value(), s.p_height.value());
		EXPECT_EQ(editor.p_frames.value(), s.p_frames.value());
		EXPECT_GT(editor.p_frames.value(), 0);
		// Direct changes have to reach the editor too, not only those made by a preset.
		s.p_width.setValue(48);
		s.p_frames.setValue(7);
		EXPECT_EQ(editor.p_width.value(), 48);
		EXPECT_EQ(editor.p_frames.value(), 7);
		Properties p;
		p.setParam("angleRange", 90.0);
		// The opposite direction: a value configured in the editor is at once the simulation's.
		editor.configure(&p);
		EXPECT_EQ(s.m_geometry.angleRange, 90.0);
	}

	TEST_F(ConeBeamSimulationTest, MotionBlockIsKeptWithoutMovingTheGeometry)
	{
		auto vol = volume(16, blob(Eigen::Vector3d::Zero(), sigma));
		ConeBeamSimulation s(*vol->get(0), nullptr);
		Properties p;
		// The block belongs to p; the pointer is only used to fill it in.
		Properties* motion = p.addSubProperties("motion");
		motion->setParam("par", 4);
		motion->setParam("amp", Eigen::Vector3d(0, 10, 3));
		s.configure(&p);
		ASSERT_TRUE(s.m_motionProperties);
		// Unlike a motion preset, a stored block does not compute matrices; it is kept so that the
		// configuration can write it out again.
		EXPECT_TRUE(s.m_geometry.frameIsoMatrices.empty());
		Properties out;
		s.configuration(&out);
		ASSERT_TRUE(out.subProperties("motion"));
		Eigen::Vector3d amp = Eigen::Vector3d::Zero();
		out.subProperties("motion")->param("amp", amp);
		EXPECT_EQ(amp, Eigen::Vector3d(0, 10, 3));
	}

	TEST_F(ConeBeamSimulationTest, PhotonNoiseIsReproducibleAndItsVarianceFollowsThePhotonCount)
	{
		// An empty volume gives a flat field of i0 photons' worth in every pixel.
		auto vol = volume(8, [](const Eigen::Vector3d&) { return 0.0; });
		// At 65535 * 0.05 = 3277 photons per pixel the noise is about 1.7 % of the value, large
		// enough to measure.
		const double i0 = 0.05;
		// Each run uses a new simulation, so equal results can only come from the seed and not
		// from state left by an earlier run.
		auto run = [&](std::uint64_t seed) {
			ConeBeamSimulation s(*vol->get(0), nullptr);
			Properties p = fullScan(64, 8, 80);
			p.setParam("i0", i0);
			p.setParam("addPoissonNoise", true);
			p.setParam("randomSeed", std::optional<std::uint64_t>(seed));
			return simulate(s, p);
		};
		auto a = run(7), b = run(7), c = run(8);
		ASSERT_TRUE(a && b && c);
		bool differs = false;
		double sum = 0, sum2 = 0;
		int count = 0;
		for (int n = 0; n < a->size(); ++n)
			for (int y = 0; y < 64; ++y)
				for (int x = 0; x < 64; ++x)
				{
					const float v = pixelAt(*a, n, x, y);
					// Comparing the bits is stricter than comparing floats, which would take 0 and
					// -0 for equal.
					ASSERT_EQ(std::bit_cast<std::uint32_t>(v), std::bit_cast<std::uint32_t>(pixelAt(*b, n, x, y)));
					differs |= v != pixelAt(*c, n, x, y);
					sum += v, sum2 += double(v) * v, ++count;
				}
		EXPECT_TRUE(differs);
		// A value v stands for v / s photons at the strength s = 1 / (65535 i0): mean v, variance v s.
		const double s = 1.0 / (65535.0 * i0);
		// The sample variance over 8 * 64 * 64 = 32768 pixels. Its own relative spread is sqrt(2 /
		// 32767), about 0.8 %, so the 5 % allowed below is over six times that; the mean is known
		// far better than its 1 %.
		const double mean = sum / count, variance = (sum2 - count * mean * mean) / (count - 1);
		EXPECT_NEAR(mean, i0, 0.01 * i0);
		EXPECT_NEAR(variance, i0 * s, 0.05 * i0 * s);
	}

	TEST_F(ConeBeamSimulationTest, HandedOverSetIsReRenderedUntilItIsDeleted)
	{
		auto vol = volume(16, blob(Eigen::Vector3d::Zero(), sigma));
		ConeBeamSimulation s(*vol->get(0), nullptr);
		Properties p = fullScan(9, 2, 80);
		p.setParam("projType", 1);
		p.setParam("continuousUpdates", true);
		auto out = simulate(s, p);
		ASSERT_TRUE(out);
		// The set was taken inside simulate, so a second call finds nothing, although the
		// simulation goes on rendering into that set.
		EXPECT_EQ(s.takeOutput().size(), 0);
		EXPECT_GT(pixelAt(*out, 0, 4, 4), 1.0f);
		// Kept to show that an update writes into the existing frame instead of replacing it,
		// which would leave the holder of a frame with a stale pointer.
		SharedImage* frame = out->get(0);

		TestSupport::typed<float>(*vol, 0).data()[0] = 0; // any change re-renders
		for (int i = 0; i < 16 * 16 * 16; ++i)
			TestSupport::typed<float>(*vol, 0).data()[i] = 0;
		// Writing to the memory does not announce itself; this call reports the change, and the
		// frames are rendered again in response to it.
		vol->get(0)->setDirtyMem();
		EXPECT_EQ(out->get(0), frame);
		EXPECT_EQ(pixelAt(*out, 0, 4, 4), 0.0f);

		out.reset();
		// The simulation has to notice that its target is gone. The change reported next has no
		// expectation of its own: it must simply not render into the deleted set.
		EXPECT_EQ(s.renderTarget(), nullptr);
		vol->get(0)->setDirtyMem();
	}

	TEST_F(ConeBeamSimulationTest, InputProjectionsGiveGeometrySizesAndTheDifference)
	{
		auto vol = volume(16, blob(Eigen::Vector3d::Zero(), sigma));
		ConeBeamSimulation first(*vol->get(0), nullptr);
		Properties p = fullScan(9, 3, 80);
		p.setParam("projType", 1);
		auto measured = simulate(first, p);
		ASSERT_TRUE(measured);

		auto& detector = DetectorPropertiesDataComponent::getOrCreate(*measured);
		// A value other than one the simulation would set itself, to see below that the component
		// is copied from the input to the output.
		detector.p_curvature.setValue(DetectorPropertiesDataComponent::CYLINDRICAL);
		ConeBeamSimulation second(*vol->get(0), measured.get());
		EXPECT_EQ(second.p_frames.value(), 3);
		EXPECT_EQ(second.p_width.value(), 9);
		EXPECT_EQ(second.p_height.value(), 9);
		second.p_geometryPreset.setValue(ConeBeamSimulation::ShortScan); // no effect with input projections
		// Still the range of the three measured views, 360 * 2 / 3 = 240 degrees: while input
		// projections are present, their geometry counts.
		EXPECT_EQ(second.m_geometry.angleRange, 360.0 * 2 / 3);
		// The input holds line integrals, so the simulated frames have to be of the same type for
		// the difference to be near 0.
		second.p_projType.setValue(ConeBeamSimulation::LogConverted);
		second.p_subtract.setValue(true);
		second.compute();
		ASSERT_EQ(second.status(), Algorithm::Success);
		auto difference = second.takeOutput().extractFirst<SharedImageSet>();
		ASSERT_TRUE(difference);
		for (int n = 0; n < 3; ++n)
			EXPECT_NEAR(pixelAt(*difference, n, 4, 4), 0.0, 1e-4);
		const auto* copied = DetectorPropertiesDataComponent::get(*difference);
		ASSERT_TRUE(copied);
		EXPECT_EQ(copied->p_curvature.value(), DetectorPropertiesDataComponent::CYLINDRICAL);

		// Once the input set is dropped, presets apply again, about the volume's own centre.
		vol->get(0)->setMatrixToWorld(Pose::translationMatrix(Eigen::Vector3d(5, -1, 2)));
		second.m_projections = nullptr;
		second.setGeometryPreset(ConeBeamSimulation::ShortScan);
		EXPECT_EQ(second.m_geometry.sourceDetDistance, 527.8);
		// The volume's centre now lies at (5, -1, 2) in the world, and the geometry's matrix has
		// to bring it back to the origin, hence the opposite translation.
		EXPECT_TRUE(second.m_geometry.isoMatrix().isApprox(Pose::translationMatrix(Eigen::Vector3d(-5, 1, -2))));

		ConeBeamSimulation empty(*vol->get(0), Utils::makeConeBeamData().get());
		EXPECT_EQ(empty.p_frames.value(), 0);
		EXPECT_EQ(empty.p_width.value(), 0);
	}

	/// Records the steps a task is set to.
	class RecordingProgress : public Progress
	{
	public:
		std::vector<int> steps;
		// The step at which to cancel. Steps count from 0, so -1 matches none and the run goes to
		// its end.
		int cancelAt = -1;

	protected:
		void taskAdvanced(const Task& task) override
		{
			// Recorded before the check, so the step that cancels is part of the list as well.
			steps.push_back(task.currentStep());
			if (task.currentStep() == cancelAt)
				cancel();
		}
	};

	TEST_F(ConeBeamSimulationTest, ProgressEveryTenFramesAndCancelKeepsWhatWasRendered)
	{
		auto vol = volume(8, blob(Eigen::Vector3d::Zero(), sigma));
		struct Case
		{
			int cancelAt;
			std::vector<int> steps;
			int frames;
			int status;
		};
		// With 25 frames the progress is set at 0, 10 and 20. A cancel at step 10 takes effect
		// before frame 10 is rendered, which leaves frames 0 to 9, ten in all.
		const Case cases[] = {
			{-1, {0, 10, 20}, 25, Algorithm::Success},
			{10, {0, 10}, 10, Algorithm::Cancelled},
		};
		for (const Case& c : cases)
		{
			ConeBeamSimulation s(*vol->get(0), nullptr);
			Properties p = fullScan(4, 25, 80);
			s.configure(&p);
			RecordingProgress progress;
			progress.cancelAt = c.cancelAt;
			s.setProgress(&progress);
			s.compute();
			EXPECT_EQ(s.status(), c.status);
			EXPECT_EQ(progress.steps, c.steps);
			auto out = s.takeOutput().extractFirst<SharedImageSet>();
			ASSERT_TRUE(out);
			EXPECT_EQ(out->size(), c.frames);
			// The metadata has to be complete for a cancelled set too, since its frames are handed
			// out like any others.
			EXPECT_EQ(ConeBeamMetadata::get(*out)->p_i0.value(), 1.0);
		}
	}

	TEST_F(ConeBeamSimulationTest, CreateCompatibleWantsAVolumeAndAtMostOneProjectionSet)
	{
		auto vol = volume(8, blob(Eigen::Vector3d::Zero(), sigma));
		auto projections = Utils::makeConeBeamData();
		auto other = Utils::makeConeBeamData();
		auto flat = std::make_unique<SharedImageSet>(TestSupport::makeImage<float>(4, 4));
		// The order in the list does not matter, and the projections may be left out. An empty
		// list, a 2D image alone or beside the volume, and a second projection set are each
		// refused.
		EXPECT_TRUE(ConeBeamSimulation::createCompatible(DataList{vol.get()}));
		EXPECT_TRUE(ConeBeamSimulation::createCompatible(DataList{projections.get(), vol.get()}));
		EXPECT_FALSE(ConeBeamSimulation::createCompatible(DataList{}));
		EXPECT_FALSE(ConeBeamSimulation::createCompatible(DataList{flat.get()}));
		EXPECT_FALSE(ConeBeamSimulation::createCompatible(DataList{vol.get(), flat.get()}));
		EXPECT_FALSE(ConeBeamSimulation::createCompatible(DataList{vol.get(), projections.get(), other.get()}));
		Algorithm* made = nullptr;
		ASSERT_TRUE(ConeBeamSimulation::createCompatible(DataList{vol.get()}, &made));
		// The created algorithm belongs to the caller.
		delete made;
	}
}

namespace
{
	/// The phantom's rotation convention: the coordinate axes turned by phi about z, theta about x
	/// and psi about z.
	Eigen::Matrix3d axesTurn(double phi, double theta, double psi)
	{
		const double r = std::numbers::pi / 180;
		// Turning the axes by an angle moves a point's coordinates by the opposite angle, hence
		// the minus signs. The rightmost factor acts first: phi, then theta, then psi. With phi =
		// 90 alone, (1, 0, 0) becomes (0, -1, 0).
		return (Eigen::AngleAxisd(-psi * r, Eigen::Vector3d::UnitZ()) * Eigen::AngleAxisd(-theta * r, Eigen::Vector3d::UnitX()) *
			Eigen::AngleAxisd(-phi * r, Eigen::Vector3d::UnitZ()))
			.toRotationMatrix();
	}

	/// The line integral (value times mm) of the hard-edged ellipsoid table along the line from a to
	/// b (mm about the volume centre), for a phantom whose half width is `half` mm: every
	/// ellipsoid's chord from its quadratic.
	double tableIntegral(const Eigen::Vector3d& aMm, const Eigen::Vector3d& bMm, double half)
	{
		// The table is in units of the half width, so the line is scaled to them and written as a
		// + t d, with t from 0 to 1 between the two points.
		const Eigen::Vector3d a = aMm / half, d = (bMm - aMm) / half;
		double sum = 0;
		for (int e = 0; e < 10; ++e)
		{
			// A row of ten numbers: the value, three half axes, the centre, and the three angles
			// in degrees.
			const double* r = SheppLogan::m_ellipses + 10 * e;
			const Eigen::Matrix3d turn = axesTurn(r[7], r[8], r[9]);
			const Eigen::Vector3d axes(r[1], r[2], r[3]), c(r[4], r[5], r[6]);
			// Turning, shifting and dividing by the half axes makes the ellipsoid a unit sphere.
			// The centre is subtracted after the turn, so the table gives it along the turned
			// axes.
			const Eigen::Vector3d q0 = ((turn * a - c).array() / axes.array()).matrix(), q1 = ((turn * d).array() / axes.array()).matrix();
			// The coefficients of |q0 + t q1|^2 = 1. For a unit sphere and a line from x = -2 to 2
			// they are 16, -16 and 3, so disc is 64 and the chord is 8 / 16 = 0.5 in t, times the
			// length 4, which is 2, the diameter.
			const double A = q1.squaredNorm(), B = 2 * q0.dot(q1), C = q0.squaredNorm() - 1;
			const double disc = B * B - 4 * A * C;
			// A line that misses or just touches the ellipsoid adds nothing. The roots are not
			// limited to 0 to 1, so the points a and b must lie outside the phantom on opposite
			// sides for the sum to be that of the segment.
			if (disc > 0)
				sum += r[0] * std::sqrt(disc) / A * (bMm - aMm).norm();
		}
		// Where ellipsoids overlap their values add up, so the chords can be summed one by one
		// without regard to nesting.
		return sum;
	}

	TEST_F(ConeBeamSimulationTest, CentralPixelsOfThePhantomAreItsLineIntegralsFromTheTable)
	{
		SheppLogan phantom;
		phantom.setParameters(0, 5126, 64, 51.2, 0.0, 0);
		phantom.compute();
		auto volumeSet = phantom.takeOutput().extractFirst<SharedImageSet>();
		ASSERT_TRUE(volumeSet);
		ConeBeamSimulation s(*volumeSet->get(0), nullptr);
		// 65 pixels, again odd, so that pixel 32 lies on the central ray.
		Properties p = fullScan(65, 6, 130);
		p.setParam("projType", 1);
		auto out = simulate(s, p);
		ASSERT_TRUE(out);
		// The same frames through the GL projector, on the simulated set's own geometry.
		auto projected = detail::cloneContainer(*out);
		ASSERT_EQ(GlCBCTProjector(*volumeSet, *out).apply(*volumeSet, *projected), Status::Success);
		const ConeBeamGeometry& g = ConeBeamMetadata::get(*out)->geometry();
		for (int n = 0; n < out->size(); ++n)
		{
			const Eigen::Matrix4d inverse = g.matrixWorldToNormalizedImage(n, out->size()).inverse();
			// Turns a point on the axis of the normalised image back into world coordinates, with
			// the division by w that a perspective matrix needs. Depths -1 and 1 give the two ends
			// of the central ray.
			auto unproject = [&](double z) {
				const Eigen::Vector4d h = inverse * Eigen::Vector4d(0, 0, z, 1);
				return Eigen::Vector3d(h.head<3>() / h.w());
			};
			// Half of the phantom's 51.2 mm width; 64 voxels across it are 0.8 mm each.
			const double expected = tableIntegral(unproject(-1), unproject(1), 25.6);
			// A hard edge sampled at voxel centres may move by half a voxel (0.4 mm); the ray
			// crosses the skull's two surfaces twice, with jumps of at most 1.
			const double bound = 4 * 0.4 * 1.0;
			EXPECT_NEAR(pixelAt(*out, n, 32, 32), expected, bound) << "frame " << n;
			EXPECT_NEAR(pixelAt(*projected, n, 32, 32), expected, bound) << "frame " << n;
			// Both renderers sample the same voxels, so the displaced edges allowed for above are
			// common to them, and they are held to a bound relative to the integral.
			EXPECT_NEAR(pixelAt(*out, n, 32, 32), pixelAt(*projected, n, 32, 32), 0.03 * expected) << "frame " << n;
		}
	}
}
