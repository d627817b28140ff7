// Filtered backprojection of analytic projections (line integrals of ellipsoids in closed form):
// accuracy on a ball and on the head phantom, equality of the subset and whole-set modes, short
// scans with Parker weights, offset detectors with Wang weights, per-frame geometry, the filter
// cache's invalidation, and the failure paths.
//
// Sizes are reduced for CI: a 64^3 volume of 0.75 mm from 90 frames of 96^2 pixels of 1 mm over a
// full circle (SID 500, SDD 1000), where a full-size check would take 128^3 from 180 x 256^2.
#include "data/DetectorPropertiesDataComponent.h"
#include "geometry/SnapshotGenerator.h"
#include "host/core/LogCapture.h"
#include "host/gl/Context.h"
#include "host/gl/CurrentContext.h"
#include "host/gl/ImageTexture.h"
#include "host/gl/Texture.h"
#include "host/lib/Progress.h"
#include "imagemath/ImageMath.h"
#include "projectors/GlCBCTProjector.h"
#include "projectors/ProcessorCoverage.h"
#include "reconstruction/FDK.h"
#include "reconstruction/GlFourierFilter1D.h"
#include "solvers/Functional.h"
#include "solvers/LinearResidual.h"
#include "tests/reconstruction/ReconstructionFixture.h"

#include <gtest/gtest.h>

#include <Eigen/Geometry>

#include <cmath>
#include <cstdint>
#include <cstring>

using namespace Kestrion;
using namespace Kestrion::CT;
using namespace Kestrion::CT::ReconstructionTest;

namespace
{
	constexpr int kVolume = 64;
	constexpr double kVoxel = 0.75;
	constexpr double kBallRadius = 15.0;

	Orbit fullCircle()
	{
		Orbit o;
		o.frames = 90;
		o.width = o.height = 96;
		return o;
	}

	/// A volume, a least-squares problem on the GL projector between it and `b`, and an FDK on it.
	struct Reconstruction
	{
		explicit Reconstruction(SharedImageSet& b, int subsetSize = 100, int weights = FDK::None)
			: x(volume(kVolume, kVoxel, 0.0))
			, problem(*x, std::make_unique<GlCBCTProjector>(*x, b), b)
			, fdk(problem)
		{
			fdk.p_subsetSize.setValue(subsetSize);
			fdk.p_additionalWeights.setValue(static_cast<FDK::AdditionalWeights>(weights));
		}
		Status solve(Progress* progress = nullptr)
		{
			Log::Capture log;
			const Status status = fdk.solve(progress);
			if (status != Status::Success)
				for (const auto& e : log.entries())
					std::fprintf(stderr, "[%s] %s\n", e.category.c_str(), e.message.c_str());
			return status;
		}
		TypedImage<float>& image() { return TestSupport::typed<float>(*x, 0); }

		std::unique_ptr<SharedImageSet> x;
		LeastSquaresProblem problem;
		FDK fdk;
	};

	/// Values at the voxels whose centres (in the world, for a volume placed by `toWorld`) satisfy `where`.
	template <class F>
	std::vector<std::pair<double, Eigen::Vector3d>> voxels(TypedImage<float>& image, const F& where, const Eigen::Matrix4d& toWorld = Eigen::Matrix4d::Identity())
	{
		ImageDescriptor d(PixelType::Float, kVolume, kVolume, kVolume);
		d.spacing = Eigen::Vector3d::Constant(kVoxel);
		std::vector<std::pair<double, Eigen::Vector3d>> list;
		for (int z = 0; z < kVolume; ++z)
			for (int y = 0; y < kVolume; ++y)
				for (int x = 0; x < kVolume; ++x)
				{
					const Eigen::Vector3d c = (toWorld * voxelCentre(d, x, y, z).homogeneous()).head<3>();
					if (where(c))
						list.emplace_back(image.at(x, y, z), c);
				}
		return list;
	}

	/// Largest relative difference between two volumes over all voxels, relative to the larger maximum.
	double relativeDifference(TypedImage<float>& a, TypedImage<float>& b)
	{
		double worst = 0.0, scale = 0.0;
		for (int z = 0; z < kVolume; ++z)
			for (int y = 0; y < kVolume; ++y)
				for (int x = 0; x < kVolume; ++x)
				{
					worst = std::max(worst, double(std::abs(a.at(x, y, z) - b.at(x, y, z))));
					scale = std::max({scale, double(std::abs(a.at(x, y, z))), double(std::abs(b.at(x, y, z)))});
				}
		return worst / scale;
	}

	/// Mean and largest deviation from `value` inside the ball's interior (80 % of its radius).
	std::pair<double, double> ballInterior(TypedImage<float>& image, double value, const Eigen::Matrix4d& toWorld = Eigen::Matrix4d::Identity())
	{
		double sum = 0.0, worst = 0.0;
		const auto inside = voxels(image, [](const Eigen::Vector3d& c) { return c.norm() < 0.8 * kBallRadius; }, toWorld);
		for (const auto& [v, c] : inside)
		{
			sum += v;
			worst = std::max(worst, std::abs(v - value));
		}
		return {sum / inside.size() / value - 1.0, worst / value};
	}

	/// Largest difference between two reconstructions of the ball in the central slice, inside
	/// the ball's interior, relative to the ball's value.
	double centralSliceDifference(TypedImage<float>& a, TypedImage<float>& b, double value)
	{
		double worst = 0.0;
		for (int y = 0; y < kVolume; ++y)
			for (int x = 0; x < kVolume; ++x)
			{
				const double r = std::hypot((x + 0.5 - kVolume / 2) * kVoxel, (y + 0.5 - kVolume / 2) * kVoxel);
				if (r < 0.8 * kBallRadius)
					worst = std::max(worst, double(std::abs(a.at(x, y, kVolume / 2) - b.at(x, y, kVolume / 2))));
			}
		return worst / value;
	}

	/// Cancels as soon as a task reaches step `step`.
	class CancellingProgress : public Progress
	{
	public:
		explicit CancellingProgress(int step)
			: m_step(step)
		{
		}
		int advances = 0;

	protected:
		void taskAdvanced(const Task& task) override
		{
			++advances;
			if (task.currentStep() >= m_step)
				cancel();
		}

	private:
		int m_step;
	};

	class FDKTest : public GlReconstructionTest
	{
	};
}

TEST_F(FDKTest, BallInteriorWithinOnePercent)
{
	auto b = projections(fullCircle(), ball(kBallRadius, 0.02));
	Reconstruction r(*b);
	ASSERT_EQ(r.solve(), Status::Success);
	const auto [mean, worst] = ballInterior(r.image(), 0.02);
	EXPECT_LT(std::abs(mean), 0.01);
	EXPECT_LT(worst, 0.03);
	// Outside the ball, beyond the ramp filter's undershoot at its edge, the volume is empty.
	for (const auto& [v, c] : voxels(r.image(), [](const Eigen::Vector3d& c) { return c.norm() > kBallRadius + 3.0 && c.head<2>().norm() < 20.0; }))
		ASSERT_LT(std::abs(v), 0.02 * 0.1) << c.transpose();
}

TEST_F(FDKTest, BallMidPlaneMeanIsUnbiased)
{
	// In the mid-plane of a full circle FDK is exact for the continuous ball; three discrete
	// effects are kept small here so that what is left is the ramp kernel's: sampling the
	// shadow's edge errs inside by up to 1e-3, with a sign that follows where the edge falls
	// between pixels (off the axis the shadow sweeps across the detector and this averages out);
	// few frames of an off-axis ball alias (120 frames, a long orbit of SID 2000 mm).
	// A ramp kernel shorter than twice the row drops negative tail taps that the shadow's samples
	// still reach (it is 72 pixels wide on rows of 96) and lifts the whole slice.
	constexpr double radius = 18.0;
	const Eigen::Vector3d centre(4.0, 3.0, 0.0);
	Orbit o = fullCircle();
	o.frames = 120;
	o.sid = 2000.0;
	o.sdd = 4000.0;
	auto b = projections(o, ball(radius, 0.02, centre));
	Reconstruction r(*b);
	ASSERT_EQ(r.solve(), Status::Success);
	double sum = 0.0;
	int count = 0;
	const auto midPlaneInterior = [&centre](const Eigen::Vector3d& c) { return std::abs(c.z()) < kVoxel && (c - centre).head<2>().norm() < 0.8 * radius; };
	for (const auto& [v, c] : voxels(r.image(), midPlaneInterior))
	{
		sum += v;
		++count;
	}
	ASSERT_GT(count, 0);
	EXPECT_LT(std::abs(sum / count / 0.02 - 1.0), 2e-4);
}

// A full scan on a short orbit reads balls far off the axis at their density: divided by weights
// backprojected with the voxel's own ray density, a ball r off the axis would read low by about
// 1.5 (r / SID)^2, -0.12, -0.49 and -1.3 % at 20, 40 and 65 mm with SID 700. Each ball gets a small
// volume of its own about its centre; their mean over the inner half of the radius is compared.
TEST_F(FDKTest, OffAxisBallsOnAShortOrbitReadTheirDensity)
{
	constexpr double radius = 10.0, value = 0.02, spacing = 0.75;
	constexpr int n = 32;
	Orbit o;
	o.sid = 700.0;
	o.sdd = 1000.0;
	o.frames = 120;
	o.width = 128;
	o.height = 24;
	o.pixel = 1.8;
	const double distances[] = {20.0, 40.0, 65.0};
	Phantom balls;
	std::vector<Eigen::Vector3d> centres;
	for (int k = 0; k < 3; ++k)
	{
		const double a = 2.0 * M_PI * k / 3.0 + 0.3;
		centres.emplace_back(distances[k] * std::cos(a), distances[k] * std::sin(a), 0.0);
		const Phantom one = ball(radius, value, centres.back());
		balls.insert(balls.end(), one.begin(), one.end());
	}
	auto b = projections(o, balls);
	for (int k = 0; k < 3; ++k)
	{
		SCOPED_TRACE(distances[k]);
		auto x = volume(n, spacing, 0.0);
		Eigen::Matrix4d toWorld = Eigen::Matrix4d::Identity();
		toWorld.topRightCorner<3, 1>() = centres[size_t(k)];
		x->get(0)->setMatrixToWorld(toWorld);
		LeastSquaresProblem problem(*x, std::make_unique<GlCBCTProjector>(*x, *b), *b);
		FDK fdk(problem);
		ASSERT_EQ(fdk.solve(nullptr), Status::Success);
		TypedImage<float>& image = TestSupport::typed<float>(*x, 0);
		double sum = 0.0;
		int count = 0;
		for (int z = 0; z < n; ++z)
			for (int y = 0; y < n; ++y)
				for (int i = 0; i < n; ++i)
					if ((Eigen::Vector3d(i, y, z) + Eigen::Vector3d::Constant(0.5 - 0.5 * n)).norm() * spacing < 0.5 * radius)
					{
						sum += image.at(i, y, z);
						++count;
					}
		ASSERT_GT(count, 100);
		EXPECT_NEAR(sum / count / value, 1.0, 2e-3);
	}
}

TEST_F(FDKTest, HeadPhantomInsideTheCentralCylinder)
{
	const Phantom phantom = sheppLogan(22.0);
	auto b = projections(fullCircle(), phantom);
	Reconstruction r(*b);
	ASSERT_EQ(r.solve(), Status::Success);
	// The central cylinder: radius a quarter of the volume, half its height.
	const double radius = 0.25 * kVolume * kVoxel, halfHeight = 0.25 * kVolume * kVoxel;
	double sum = 0.0;
	const auto inside = voxels(r.image(), [&](const Eigen::Vector3d& c) { return c.head<2>().norm() < radius && std::abs(c.z()) < halfHeight; });
	for (const auto& [v, c] : inside)
	{
		const double e = v - density(phantom, c);
		sum += e * e;
	}
	const double rmse = std::sqrt(sum / inside.size());
	// Baseline 0.05 (5 % of the skull's density): the phantom's edges are sampled at the voxel
	// centres while the reconstruction is a band-limited average over the voxel and a detector
	// pixel, so every voxel on an edge of the 0.8-density step contributes up to 0.4.
	EXPECT_LT(rmse, 0.05);
}

TEST_F(FDKTest, SubsetAndWholeSetModesGiveTheSameVolume)
{
	Orbit o = fullCircle();
	o.offsetOf = [](int) { return Eigen::Vector2d(24.0, 0.0); };
	auto b = projections(o, sheppLogan(22.0));
	// Whole-set mode weighs the projections like the subsets (also with Wang weights), and only
	// b's selected frames enter the volume in both modes; without normalisation both carry the
	// factor pi / N.
	const struct
	{
		int weights;
		bool gaps;
		int subsetSize;
		bool normalize;
	} cases[] = {{FDK::None, false, 100, true}, {FDK::Wang, false, 25, true}, {FDK::None, true, 25, true}, {FDK::Wang, true, 100, true},
	             {FDK::None, true, 25, false}, {FDK::Wang, false, 100, false}};
	for (const auto& c : cases)
	{
		const Selection selection = c.gaps ? Selection::fromRange(0, 70, 2) : Selection();
		b->setSelection(selection);
		Reconstruction whole(*b, 0, c.weights);
		whole.fdk.p_normalize.setValue(c.normalize);
		ASSERT_EQ(whole.solve(), Status::Success);
		Reconstruction subsets(*b, c.subsetSize, c.weights);
		subsets.fdk.p_normalize.setValue(c.normalize);
		ASSERT_EQ(subsets.solve(), Status::Success);
		EXPECT_LT(relativeDifference(whole.image(), subsets.image()), 1e-5)
		    << "weights " << c.weights << " gaps " << c.gaps << " subsets " << c.subsetSize << " normalize " << c.normalize;
		EXPECT_EQ(b->selection(), selection);
	}
}

TEST_F(FDKTest, ShortScanWithParkerWeightsMatchesTheFullScan)
{
	auto full = projections(fullCircle(), ball(kBallRadius, 0.02));
	Reconstruction reference(*full);
	ASSERT_EQ(reference.solve(), Status::Success);

	Orbit o = fullCircle();
	const double fan = 2.0 * std::atan(0.5 * o.width * o.pixel / o.sdd) * 180.0 / M_PI;
	o.angleRange = 180.0 + fan + 2.0;
	o.frames = 60;
	auto shortScan = projections(o, ball(kBallRadius, 0.02));
	Reconstruction parker(*shortScan, 100, FDK::Parker);
	ASSERT_EQ(parker.solve(), Status::Success);
	EXPECT_LT(centralSliceDifference(parker.image(), reference.image(), 0.02), 0.02);

}

TEST_F(FDKTest, OffsetDetectorWithWangWeightsMatchesTheFullScan)
{
	auto full = projections(fullCircle(), ball(kBallRadius, 0.02));
	Reconstruction reference(*full);
	ASSERT_EQ(reference.solve(), Status::Success);

	// Shifted by a quarter of its width; the ball still lies inside the doubly measured band.
	Orbit o = fullCircle();
	o.offsetOf = [&](int) { return Eigen::Vector2d(0.25 * o.width * o.pixel, 0.0); };
	auto offset = projections(o, ball(kBallRadius, 0.02));
	Reconstruction wang(*offset, 100, FDK::Wang);
	ASSERT_EQ(wang.solve(), Status::Success);
	EXPECT_LT(centralSliceDifference(wang.image(), reference.image(), 0.02), 0.02);
}

TEST_F(FDKTest, PerFrameGeometryThroughTheSnapshot)
{
	// The distance changes by +-10 % and the detector moves from frame to frame; the geometry is
	// frozen into a snapshot, so every frame is read back as its own matrix.
	Orbit o = fullCircle();
	o.sddOf = [](int k) { return 1000.0 * (1.0 + 0.1 * std::sin(2.0 * M_PI * k / 30.0)); };
	o.offsetOf = [](int k) { return Eigen::Vector2d(3.0 * std::sin(0.9 * k), 2.0 * std::cos(1.7 * k)); };
	auto b = projections(o, ball(kBallRadius, 0.02));
	ConeBeamMetadata::get(*b)->addGenerator(std::make_unique<SnapshotGenerator>(*b), true);
	for (int subsetSize : {100, 0})
	{
		Reconstruction r(*b, subsetSize);
		ASSERT_EQ(r.solve(), Status::Success);
		const auto [mean, worst] = ballInterior(r.image(), 0.02);
		EXPECT_LT(std::abs(mean), 0.02) << subsetSize;
		EXPECT_LT(worst, 0.05) << subsetSize;
	}
}

TEST_F(FDKTest, NormalisationInTheDataPassesEqualsTheConstantBackprojection)
{
	// Without weights the projector adds the normalisation in the data's passes; the volume must
	// be the unnormalised one times N over the projector's own backprojection of the constant 1
	// from b's selected frames, weighed at the isocentre's depth (where that is not zero), in both
	// modes, for both detector kinds.
	// A small volume wider than the field of view, so that some voxels see no frame.
	const struct
	{
		bool cylindrical;
		int subsetSize;
		bool gaps;
	} cases[] = {{false, 12, true}, {false, 0, true}, {true, 12, false}, {true, 0, true}};
	// Few frames a pass: every distinct pass is a program of its own to compile.
	Orbit o;
	o.frames = 24;
	o.width = o.height = 40;
	for (const auto& c : cases)
	{
		const std::string name = std::string(c.cylindrical ? "cylindrical" : "flat") + " subsets " + std::to_string(c.subsetSize) + (c.gaps ? " gaps" : "");
		auto b = projections(o, ball(kBallRadius, 0.02));
		if (c.cylindrical)
			DetectorPropertiesDataComponent::getOrCreate(*b).p_curvature.setValue(DetectorPropertiesDataComponent::CYLINDRICAL);
		if (c.gaps)
			b->setSelection(Selection::fromRange(1, 24, 2));
		const int N = static_cast<int>(b->selection().indices(b->size(), Selection::NoneSelectsAll).size());
		std::unique_ptr<SharedImageSet> result[2];
		// The sums in the data's passes against the constant backprojected frame by frame: on
		// the processor both would otherwise be the coverage's (FDKCoverage tests that).
		detail::setCoverageWithoutBackprojection(false);
		struct CoverageBack
		{
			~CoverageBack() { detail::setCoverageWithoutBackprojection(true); }
		} coverageBack;
		for (const bool normalize : {true, false})
		{
			auto x = volume(24, 1.5, 0.0);
			LeastSquaresProblem problem(*x, std::make_unique<GlCBCTProjector>(*x, *b), *b);
			FDK fdk(problem);
			fdk.p_subsetSize.setValue(c.subsetSize);
			fdk.p_normalize.setValue(normalize);
			ASSERT_EQ(fdk.solve(nullptr), Status::Success) << name;
			result[normalize ? 0 : 1] = std::move(x);
		}
		auto ones = volume(24, 1.5, 0.0);
		GlCBCTProjector weights(*ones, *b);
		weights.setIsocentreDensity(true);
		ASSERT_EQ(weights.applyAdjoint(ImageMath::Scalar<double>(1.0), *b, *ones), Status::Success) << name;
		auto& normalized = TestSupport::typed<float>(*result[0], 0);
		auto& plain = TestSupport::typed<float>(*result[1], 0);
		auto& norm = TestSupport::typed<float>(*ones, 0);
		int unseen = 0;
		for (size_t k = 0; k < size_t(norm.elementCount()); ++k)
		{
			const double expected = norm.data()[k] == 0.0f ? plain.data()[k] : double(plain.data()[k]) * N / norm.data()[k];
			unseen += norm.data()[k] == 0.0f ? 1 : 0;
			ASSERT_NEAR(normalized.data()[k], expected, 1e-5 * std::abs(expected) + 1e-7) << name << " voxel " << k;
		}
		EXPECT_GT(unseen, 0) << name;
		EXPECT_EQ(b->selection(), c.gaps ? Selection::fromRange(1, 24, 2) : Selection()) << name;
	}
}

TEST_F(FDKTest, NormalisationByCoverageEqualsTheBackprojectedConstant)
{
	// A volume normalised in slabs after the data's passes takes the constant's backprojection,
	// which on the processor is worked out by intervals of full coverage
	// (projectors/ProcessorCoverage.h); forced here on small volumes, it must give the volume that
	// the constant backprojected frame by frame gives (the switch brings that back). Full and
	// short scans without weights, per-frame distance and detector motion, a detector offset
	// that truncates the field, and a volume wider than the field.
	if (!GL::rendersInSoftware())
		GTEST_SKIP() << "The volume lives in memory only under a driver that rasterises in software";
	Orbit base;
	base.frames = 30;
	base.width = 44;
	base.height = 36;
	Orbit shortScan = base;
	shortScan.angleRange = 210.0;
	Orbit moving = base;
	moving.sddOf = [](int k) { return 1000.0 * (1.0 + 0.07 * std::sin(0.8 * k)); };
	moving.offsetOf = [](int k) { return Eigen::Vector2d(1.7 * std::sin(1.1 * k), 1.2 * std::cos(0.6 * k)); };
	Orbit offset = base;
	offset.offsetOf = [](int) { return Eigen::Vector2d(9.0, 0.0); };
	const struct
	{
		const char* name;
		const Orbit& orbit;
		int voxels;
		double spacing;
		int subsetSize;
		bool snapshot;
	} cases[] = {{"full scan", base, 20, 1.2, 12, false},
	             {"short scan", shortScan, 20, 1.2, 0, false},
	             {"per-frame geometry", moving, 20, 1.2, 12, true},
	             {"offset detector", offset, 24, 1.3, 0, false},
	             {"volume beyond the field", base, 28, 1.6, 12, false}};
	for (const auto& c : cases)
	{
		SCOPED_TRACE(c.name);
		auto b = projections(c.orbit, ball(8.0, 0.02, Eigen::Vector3d(3.0, -2.0, 1.0)));
		if (c.snapshot)
			ConeBeamMetadata::get(*b)->addGenerator(std::make_unique<SnapshotGenerator>(*b), true);
		std::unique_ptr<SharedImageSet> result[2];
		for (const bool coverage : {true, false})
		{
			detail::setCoverageWithoutBackprojection(coverage);
			auto x = volume(c.voxels, c.spacing, 0.0);
			LeastSquaresProblem problem(*x, std::make_unique<GlCBCTProjector>(*x, *b), *b);
			FDK fdk(problem);
			fdk.p_subsetSize.setValue(c.subsetSize);
			fdk.setSlabNormalisationFrom(0);
			Log::Capture log(Log::Debug);
			const Status status = fdk.solve(nullptr);
			detail::setCoverageWithoutBackprojection(true);
			ASSERT_EQ(status, Status::Success);
			EXPECT_EQ(log.count("Normalised in 1 slabs of up to " + std::to_string(c.voxels) + " slices"), 1u);
			// On the processor the volume lives in memory alone.
			EXPECT_FALSE(x->get(0)->hasGl());
			result[coverage ? 0 : 1] = std::move(x);
		}
		const auto& a = TestSupport::typed<float>(*result[0], 0);
		const auto& r = TestSupport::typed<float>(*result[1], 0);
		double largest = 0.0;
		for (size_t k = 0; k < size_t(r.elementCount()); ++k)
			largest = std::max(largest, double(std::abs(r.data()[k])));
		for (size_t k = 0; k < size_t(r.elementCount()); ++k)
			ASSERT_NEAR(a.data()[k], r.data()[k], 2e-6 * std::abs(r.data()[k]) + 1e-6 * largest) << "voxel " << k;
	}
}

TEST_F(FDKTest, SlabWiseNormalisationEqualsTheWholeVolumeOne)
{
	// A large volume is normalised after the data's passes, a slab of slices at a time, each slab
	// against the weights' backprojection into that slab alone. Forced here on the small volume,
	// in slabs of 15 slices (64 = 4 x 15 + 4): voxel for voxel the same as with the sums of the
	// whole volume (made in the data's passes, or on their own with Parker weights), in both
	// modes. The volume is turned and moved off the origin, so that the slabs must follow its own
	// axes; the ball stays where it is in the world. With the backprojection on the processor (a
	// software driver's) the volume and its sums live in memory alone, and the last pass runs
	// there; with the driver's passes on the GPU.
	Orbit shortScan = fullCircle();
	shortScan.angleRange = 180.0 + 2.0 * std::atan(0.5 * shortScan.width * shortScan.pixel / shortScan.sdd) * 180.0 / M_PI + 2.0;
	shortScan.frames = 60;
	const Eigen::Matrix4d turned =
	    (Eigen::Translation3d(2.0, -3.0, 1.5) * Eigen::AngleAxisd(0.5, Eigen::Vector3d(1.0, 1.0, 0.0).normalized())).matrix();
	const struct
	{
		const char* name;
		int weights;
		int subsetSize;
	} cases[] = {{"subsets", FDK::None, 100}, {"whole set", FDK::None, 0}, {"parker", FDK::Parker, 25}};
	const auto full = projections(fullCircle(), ball(kBallRadius, 0.02)), half = projections(shortScan, ball(kBallRadius, 0.02));
	for (const bool onProcessor : {true, false})
	for (const auto& c : cases)
	{
		SCOPED_TRACE(onProcessor ? "on the processor" : "the driver's passes");
		SharedImageSet* b = c.weights == FDK::Parker ? half.get() : full.get();
		Reconstruction whole(*b, c.subsetSize, c.weights);
		Reconstruction slabs(*b, c.subsetSize, c.weights);
		for (Reconstruction* r : {&whole, &slabs})
		{
			r->x->get(0)->setMatrixToWorld(turned);
			auto* projector = dynamic_cast<const GlCBCTProjector*>(r->problem.dataTerm()->residual()->A());
			ASSERT_NE(projector, nullptr);
			const_cast<GlCBCTProjector*>(projector)->setBackprojectionOnProcessor(onProcessor);
		}
		slabs.fdk.setSlabNormalisationFrom(0);
		slabs.fdk.setNormalisationSlabBytes(15 * kVolume * kVolume * std::int64_t(sizeof(float)));
		// The whole volume's sums from the data's passes (or the weights' backprojection), not
		// from the coverage that the slabs' normalisation on the processor works out.
		detail::setCoverageWithoutBackprojection(false);
		const Status wholeStatus = whole.solve();
		detail::setCoverageWithoutBackprojection(true);
		ASSERT_EQ(wholeStatus, Status::Success) << c.name;
		{
			Log::Capture log(Log::Debug);
			ASSERT_EQ(slabs.solve(), Status::Success) << c.name;
			EXPECT_EQ(log.count("Normalised in 5 slabs of up to 15 slices"), 1u) << c.name;
		}
		const bool inMemory = onProcessor && GL::rendersInSoftware();
		for (Reconstruction* r : {&whole, &slabs})
			EXPECT_EQ(r->x->get(0)->hasGl(), !inMemory) << c.name;
		const TypedImage<float>&a = whole.image(), &s = slabs.image();
		for (size_t k = 0; k < size_t(a.elementCount()); ++k)
			ASSERT_NEAR(s.data()[k], a.data()[k], 1e-5 * std::abs(a.data()[k]) + 1e-8) << c.name << " voxel " << k;
		const auto [mean, worst] = ballInterior(slabs.image(), 0.02, turned);
		EXPECT_LT(std::abs(mean), 0.01) << c.name;
		EXPECT_LT(worst, 0.03) << c.name;
	}
}

TEST_F(FDKTest, WholeSetCacheFollowsKernelGeometryAndWeights)
{
	Orbit o = fullCircle();
	o.offsetOf = [&](int) { return Eigen::Vector2d(0.25 * o.width * o.pixel, 0.0); };
	auto b = projections(o, sheppLogan(22.0));
	Reconstruction cached(*b, 0);
	cached.fdk.p_filterCacheMaxCost.setValue(4);

	// Each change, made between two solves of the same solver, must give the volume of a fresh
	// solver with the new settings.
	const std::vector<std::pair<std::string, std::function<void(Reconstruction&)>>> changes = {
	    {"nothing", [](Reconstruction&) {}},
	    {"kernel mode", [](Reconstruction& r) { r.fdk.rampFilter().setKernelMode(GlFourierFilter1D::RamLak); }},
	    {"weights", [](Reconstruction& r) { r.fdk.p_additionalWeights.setValue(FDK::Wang); }},
	    {"normalisation", [](Reconstruction& r) { r.fdk.p_normalize.setValue(false); }},
	};
	ASSERT_EQ(cached.solve(), Status::Success);
	for (const auto& [what, change] : changes)
	{
		change(cached);
		ASSERT_EQ(cached.solve(), Status::Success) << what;
		Reconstruction fresh(*b, 0);
		for (const auto& [w, c] : changes)
		{
			c(fresh);
			if (w == what)
				break;
		}
		ASSERT_EQ(fresh.solve(), Status::Success) << what;
		EXPECT_LT(relativeDifference(cached.image(), fresh.image()), 1e-6) << what;
	}

	// Geometry: move every detector, keeping the pixels; the cached filtered set was weighted with
	// the old geometry.
	for (int k = 0; k < b->size(); ++k)
	{
		auto record = *GeometryUtils::frameGeometry(*b, k);
		record.locationSourceInDetectorSpace.x() += 10.0;
		GeometryUtils::applyFullGeometryRepresentation(*b, record, k);
	}
	ASSERT_EQ(cached.solve(), Status::Success);
	Reconstruction fresh(*b, 0);
	changes[1].second(fresh);
	changes[2].second(fresh);
	changes[3].second(fresh);
	ASSERT_EQ(fresh.solve(), Status::Success);
	EXPECT_LT(relativeDifference(cached.image(), fresh.image()), 1e-6) << "geometry";
}

TEST_F(FDKTest, FilteredProjectionsLeaveTheGpuOnlyWhereTheirCpuCopyIsCurrent)
{
	auto b = projections(fullCircle(), ball(kBallRadius, 0.02));
	// Frame 3's newest values exist only on the GPU: dropping that copy would lose them.
	constexpr int gpuOnly = 3;
	auto doubled = b->get(gpuOnly)->mem()->clone();
	auto* values = static_cast<float*>(doubled->rawData());
	for (size_t k = 0; k < size_t(doubled->descriptor().elementCount()); ++k)
		values[k] *= 2.0f;
	GL::Texture* texture = GL::currentTexture(*b->get(gpuOnly));
	ASSERT_TRUE(texture && texture->upload(*doubled));
	b->get(gpuOnly)->setDirtyGl();
	for (const int subsetSize : {0, 25})
	{
		Reconstruction r(*b, subsetSize);
		ASSERT_EQ(r.solve(), Status::Success) << subsetSize;
		for (int i = 0; i < b->size(); ++i)
			EXPECT_EQ(b->get(i)->hasGl(), i == gpuOnly) << subsetSize << " frame " << i;
		ASSERT_FALSE(b->get(gpuOnly)->isMemCurrent());
	}
	EXPECT_EQ(std::memcmp(b->get(gpuOnly)->mem()->rawData(), doubled->rawData(), size_t(doubled->byteSize())), 0);
}

TEST_F(FDKTest, TheScanIsNeverWholeOnTheGpu)
{
	// Each frame of b gets its GPU copy when it is filtered and loses it right after: between two
	// windows no frame of b is on the GPU, neither the filtered ones nor those still to come.
	auto b = projections(fullCircle(), ball(kBallRadius, 0.02));
	struct Watch : Progress
	{
		const SharedImageSet* b = nullptr;
		std::vector<int> onGpu;
		void taskAdvanced(const Task&) override
		{
			int n = 0;
			for (int i = 0; i < b->size(); ++i)
				n += b->get(i)->hasGl() ? 1 : 0;
			onGpu.push_back(n);
		}
	} watch;
	watch.b = b.get();
	Reconstruction r(*b, 25);
	ASSERT_EQ(r.solve(&watch), Status::Success);
	ASSERT_GE(watch.onGpu.size(), 2u);
	for (size_t k = 0; k < watch.onGpu.size(); ++k)
		EXPECT_EQ(watch.onGpu[k], 0) << "after step " << k;
}

TEST_F(FDKTest, SubsetWindowsHoldNoMoreFramesThanOneBackprojectionPass)
{
	// Frames filtered beyond what one pass backprojects are held at once for nothing: a window
	// of a large subset is cut to a pass, and each window is backprojected in one pass. So is a
	// whole set that the filter's cache is not to keep (subset size 0); one that it keeps is
	// filtered at once and backprojected in one call of several passes.
	auto b = projections(fullCircle(), ball(kBallRadius, 0.02));
	const int perPass = GlCBCTProjector::framesPerPass(b->size());
	ASSERT_LT(perPass, b->size()) << "the case needs more frames than a pass takes";
	struct Watch : Progress
	{
		const GlCBCTProjector* projector = nullptr;
		std::vector<int> passes;
		void taskAdvanced(const Task&) override { passes.push_back(projector->lastBackprojectionPasses()); }
	} watch;
	const int perCall = (b->size() + perPass - 1) / perPass;
	const struct
	{
		int subsetSize, cacheCost;
		int steps, passesPerStep;
	} cases[] = {{100, 0, perCall, 1}, {perPass - 1, 0, (b->size() + perPass - 2) / (perPass - 1), 1}, {0, 0, perCall, 1}, {0, 2, 1, perCall}};
	for (const auto& c : cases)
	{
		Reconstruction r(*b, c.subsetSize);
		r.fdk.p_filterCacheMaxCost.setValue(c.cacheCost);
		watch.projector = dynamic_cast<const GlCBCTProjector*>(r.problem.dataTerm()->residual()->A());
		ASSERT_NE(watch.projector, nullptr);
		watch.passes.clear();
		ASSERT_EQ(r.solve(&watch), Status::Success);
		// One step per window.
		EXPECT_EQ(int(watch.passes.size()), c.steps) << c.subsetSize << " cache " << c.cacheCost;
		for (int passes : watch.passes)
			EXPECT_EQ(passes, c.passesPerStep) << c.subsetSize << " cache " << c.cacheCost;
		const auto [mean, worst] = ballInterior(r.image(), 0.02);
		EXPECT_LT(std::abs(mean), 0.01) << c.subsetSize << " cache " << c.cacheCost;
	}
}

TEST_F(FDKTest, FailuresReportTheirStatusAndKeepTheSelection)
{
	Log::Capture log;
	// A set without cone-beam metadata.
	auto plain = TestSupport::makeSet(4, ImageDescriptor(PixelType::Float, 8, 8), 0.0, [](int, int, int, int) { return 1.0; });
	{
		Reconstruction r(*plain);
		EXPECT_EQ(r.solve(), Status::Failed);
		EXPECT_EQ(log.entries("CT.Solver.FDK").back().message, "Input to FDK solver must have ConeBeamData type");
		EXPECT_EQ(r.image().at(3, 3, 3), 0.0f);
	}
	// A projection set without frames.
	auto empty = Utils::makeConeBeamData();
	{
		Reconstruction r(*empty);
		EXPECT_EQ(r.solve(), Status::Failed);
		EXPECT_EQ(log.entries("CT.Solver.FDK").back().message, "Input to FDK solver has no projections with geometry");
	}
	// A selection that holds no frame of the set.
	auto b = projections(fullCircle(), ball(kBallRadius, 0.02));
	b->setSelection(Selection(std::vector<int>{500}));
	for (int subsetSize : {100, 0})
	{
		Reconstruction r(*b, subsetSize);
		EXPECT_EQ(r.solve(), Status::Failed);
		EXPECT_EQ(log.entries("CT.Solver.FDK").back().message, "Input to FDK solver has no selected projections");
		EXPECT_EQ(r.image().at(32, 32, 32), 0.0f);
		EXPECT_EQ(b->selection(), Selection(std::vector<int>{500}));
	}
	// Cancelled after the second of four subsets: status 3, b's selection restored.
	b->setSelection(Selection::fromRange(0, 80));
	Reconstruction r(*b, 20);
	CancellingProgress progress(1);
	EXPECT_EQ(r.solve(&progress), Status::Cancelled);
	EXPECT_EQ(b->selection(), Selection::fromRange(0, 80));
	// An unknown weight choice.
	r.fdk.p_additionalWeights.setValue(static_cast<FDK::AdditionalWeights>(4));
	EXPECT_EQ(r.solve(), Status::Failed);
}

TEST_F(FDKTest, CompatibleOnlyWithUnregularisedConeBeamProblems)
{
	auto b = projections(fullCircle(), {});
	auto x = volume(8, 1.0);
	LeastSquaresProblem cone(*x, std::make_unique<GlCBCTProjector>(*x, *b), *b);
	EXPECT_TRUE(FDK::isCompatible(cone));
	LeastSquaresIsotropicTV regularised(*x, std::make_unique<GlCBCTProjector>(*x, *b), *b);
	EXPECT_FALSE(FDK::isCompatible(regularised));

	// Defaults and the link between the subset size and the cache limit.
	FDK fdk(cone);
	EXPECT_EQ(fdk.p_subsetSize.value(), 100);
	EXPECT_EQ(fdk.p_additionalWeights.value(), FDK::None);
	EXPECT_TRUE(fdk.p_normalize.value());
	EXPECT_EQ(fdk.p_filterCacheMaxCost.attribute("enabled"), "false");
	fdk.p_subsetSize.setValue(0);
	EXPECT_EQ(fdk.p_filterCacheMaxCost.attribute("enabled"), "true");
	fdk.p_filterCacheMaxCost.setValue(3);
	fdk.p_subsetSize.setValue(10);
	EXPECT_EQ(fdk.p_filterCacheMaxCost.value(), 0);
	EXPECT_EQ(fdk.p_filterCacheMaxCost.attribute("enabled"), "false");
}
