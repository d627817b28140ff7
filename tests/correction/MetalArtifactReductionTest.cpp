// Metal artifact reduction on scans simulated with the GL projector: a water cylinder holding a
// steel rod, and the same cylinder without the rod as the reference of the inpainting.
#include "correction/MetalArtifactReduction.h"
#include "host/core/LogCapture.h"
#include "host/lib/ExplicitMask.h"
#include "host/lib/Progress.h"
#include "imagemath/ImageMath.h"
#include "operators/OutputUpdate.h"
#include "projectors/GlCBCTProjector.h"
#include "tests/optimisation/ScanFixtures.h"
#include "tests/support/Reconstruction.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace Kestrion;
using namespace Kestrion::CT;

namespace
{
	// Attenuations of the phantoms. The 0.1 given as metalThreshold in most of the tests lies
	// between the two, and half of kSteel, 0.25, is still above it, so a threshold of 0.1
	// separates metal from water in each phantom here.
	constexpr double kWater = 0.02, kSteel = 0.5;

	class MetalArtifactReductionTest : public ReconstructionTest::GlReconstructionTest
	{
	};

	// Size of one simulated scan. The volume is a cube of `volume` voxels of 1 mm, the detector a
	// square of `detector` pixels a side, and `pixel` their size in mm.
	struct Scan
	{
		int volume, frames, detector;
		double pixel;
	};
	// The detector spans 96 * 1.5 = 144 mm for a volume of 64 mm. kSmall keeps that ratio of 2.25
	// with 72 mm for 32 mm, so the phantom is seen at the same relative size.
	constexpr Scan kFull{64, 90, 96, 1.5};
	constexpr Scan kSmall{32, 36, 48, 1.5};
	/// The full detector and volume over fewer frames: the traces are as fine, the run shorter.
	constexpr Scan kFewFrames{64, 20, 96, 1.5};
	constexpr Scan kFewSmall{32, 24, 48, 1.5};

	// Attenuation at a point in mm from the volume's centre. All lengths scale with the volume:
	// for 64 voxels the cylinder has radius 25.6 and the rod radius 3.84 about x = 12.8, so the
	// rod spans 8.96 to 16.64 and stays inside the water.
	std::function<double(const Eigen::Vector3d&)> rodCylinder(const Scan& s, bool rod)
	{
		const double radius = 0.4 * s.volume, rodRadius = 0.06 * s.volume, rodX = 0.2 * s.volume;
		// Captures by value: the returned function outlives this call, so it must not refer to the
		// local radii or to the caller's Scan.
		return [=](const Eigen::Vector3d& p) {
			double v = p.head<2>().norm() <= radius && std::abs(p.z()) <= 0.4 * s.volume ? kWater : 0.0;
			// Tested after the water so that steel replaces it rather than adding to it. With
			// `rod` false the same points keep kWater, which makes the two phantoms differ in the
			// rod alone.
			if (rod && std::hypot(p.x() - rodX, p.y()) <= rodRadius && std::abs(p.z()) <= 0.4 * s.volume)
				v = kSteel;
			return v;
		};
	}

	std::unique_ptr<SharedImageSet> rodPhantom(const Scan& s, bool rod)
	{
		auto set = ProjectorTest::volumeSet(s.volume, 1.0, rodCylinder(s, rod));
		set->setModality(Data::Modality::CT);
		return set;
	}

	// Forward projects `volume` into a new scan. The projector is built from the same two sets
	// that it is then applied to, so the geometry and the data agree.
	std::unique_ptr<SharedImageSet> metalScan(const Scan& s, const SharedImageSet& volume)
	{
		auto set = OptimisationTest::legacyScan(s.frames, s.detector, s.detector, s.pixel);
		GlCBCTProjector projector(volume, *set);
		// EXPECT rather than ASSERT, because ASSERT returns without a value and does not compile
		// in a function that returns one. A failed projection is recorded and the set is still
		// handed back.
		EXPECT_EQ(projector.apply(volume, *set), CT::Status::Success);
		return set;
	}

	// Sets the reconstruction volume to n voxels of 1 mm a side through the nested properties of
	// the algorithm's own reconstruction. Call it before compute(). With n equal to the phantom's
	// size, voxel k means the same place in the phantom and in the reconstruction, which the voxel
	// loops below rely on.
	void setSmallVolume(Algorithm& algorithm, int n)
	{
		Properties p;
		Properties* volume = p.addSubProperties("reconAlgorithm")->addSubProperties("VolumeDescriptor");
		volume->setParam("width", n);
		volume->setParam("height", n);
		volume->setParam("slices", n);
		volume->setParam("spacing", Eigen::Vector3d(1, 1, 1));
		algorithm.configure(&p);
	}

	std::unique_ptr<SharedImageSet> reconstructCube(SharedImageSet& projections, int n) { return Kestrion::Test::reconstructFdk(projections, Eigen::Vector3i::Constant(n)); }

	double storedValue(const SharedImageSet& set, int frame, std::int64_t k) { return set.get(frame)->mem()->valueAt(k); }

	/// Relative RMS of the inpainted projections against the metal-free ones over the traces.
	double traceError(const SharedImageSet& masks, const SharedImageSet& corrected, const SharedImageSet& reference)
	{
		double diff2 = 0.0, ref2 = 0.0;
		// The masks set the loop bounds, so the other two sets need at least as many frames and
		// pixels, in the same order.
		for (int i = 0; i < masks.size(); ++i)
			for (std::int64_t k = 0; k < masks.get(i)->mem()->elementCount(); ++k)
				if (storedValue(masks, i, k) == 1.0)
				{
					const double d = storedValue(corrected, i, k) - storedValue(reference, i, k);
					diff2 += d * d;
					ref2 += storedValue(reference, i, k) * storedValue(reference, i, k);
				}
		// One ratio over all frames, not a mean of ratios per frame: errors of 0.1 on references
		// of 2 give 0.05. Without any trace pixel it is 0 / 0, a NaN, which fails the callers'
		// EXPECT_LT instead of passing as a perfect result.
		return std::sqrt(diff2 / ref2);
	}
}

TEST_F(MetalArtifactReductionTest, InpaintsTheTraceAndLowersTheErrorOfTheReconstruction)
{
	const Scan& s = kFull;
	auto withRod = rodPhantom(s, true);
	auto withoutRod = rodPhantom(s, false);
	auto projections = metalScan(s, *withRod);
	auto reference = metalScan(s, *withoutRod);
	// Taken before the run. It serves as the uncorrected input of the comparison further down and
	// as proof that the run leaves its input alone.
	auto original = projections->clone();

	MetalArtifactReduction mar(*projections);
	setSmallVolume(mar, s.volume);
	mar.p_metalThreshold.setValue(0.1);
	// A narrow blend: the reference's own curvature at the cylinder's rim is not smoothed away.
	mar.p_gaussianKernelSize.setValue(5);
	mar.p_outputProjectionMasks.setValue(true);
	mar.compute();
	ASSERT_EQ(mar.status(), Algorithm::Success);
	// The list owns the sets, so the raw pointers below are valid only while it lives. The order
	// is reconstruction, inpainted projections, then the traces, which are there because
	// p_outputProjectionMasks is set.
	OwningDataList out = mar.takeOutput();
	ASSERT_EQ(out.size(), 3);
	auto* recon = dynamic_cast<SharedImageSet*>(out.get(0));
	auto* corrected = dynamic_cast<SharedImageSet*>(out.get(1));
	auto* masks = dynamic_cast<SharedImageSet*>(out.get(2));
	ASSERT_TRUE(recon && corrected && masks);
	ASSERT_EQ(masks->size(), s.frames);

	// The masks are the forward projection of the metal indicator, thresholded at 0 (projected
	// from a copy without the metal mask, which the projector would honour).
	auto unmasked = recon->clone();
	unmasked->setMask(0, nullptr);
	auto expected = detail::cloneContainer(*projections, PixelType::Float);
	GlCBCTProjector projector(*unmasked, *expected);
	// The 0.1 here and in the voxel check below repeats the run's threshold, so the three must
	// change together. The indicator is never negative, so a ray that crosses metal sums to more
	// than 0 and its pixel belongs to the trace, however short the crossing.
	const auto indicator = ImageMath::select(detail::readLeaf(*unmasked) > 0.1, 1.0, 0.0);
	ASSERT_EQ(projector.apply(indicator, *unmasked, *expected), CT::Status::Success);
	const std::int64_t pixels = std::int64_t(s.detector) * s.detector;
	std::int64_t tracePixels = 0;
	double diff2 = 0.0, ref2 = 0.0;
	for (int i = 0; i < s.frames; ++i)
		for (std::int64_t k = 0; k < pixels; ++k)
		{
			const double m = storedValue(*masks, i, k);
			// Exact comparison is meant: the masks hold just 0 and 1, and the expected side is
			// reduced to the same two values.
			ASSERT_EQ(m, storedValue(*expected, i, k) > 0.0 ? 1.0 : 0.0) << "frame " << i << " pixel " << k;
			if (m == 1.0)
			{
				++tracePixels;
				const double d = storedValue(*corrected, i, k) - storedValue(*reference, i, k);
				diff2 += d * d;
				ref2 += storedValue(*reference, i, k) * storedValue(*reference, i, k);
			}
		}
	// Guards the ratio below, which says little over a handful of pixels and is undefined over
	// none.
	ASSERT_GT(tracePixels, 100);
	const double relative = std::sqrt(diff2 / ref2);
	EXPECT_LT(relative, 0.05);
	std::cout << "[ figures  ] trace pixels " << tracePixels << ", relative RMS in the trace " << relative << std::endl;

	// The copy carries the metal mask: 0 where the reconstruction exceeds the threshold.
	const auto mask = std::dynamic_pointer_cast<const ExplicitMask>(recon->mask(0));
	ASSERT_TRUE(mask);
	std::int64_t metalVoxels = 0;
	const MemImage* volume = recon->get(0)->mem();
	for (std::int64_t k = 0; k < volume->elementCount(); ++k)
	{
		const bool metal = volume->valueAt(k) > 0.1;
		metalVoxels += metal;
		ASSERT_EQ(mask->image().data()[k], metal ? 0 : 1) << k;
	}
	// Without metal voxels the loop above would also pass with a mask of ones throughout.
	EXPECT_GT(metalVoxels, 0);

	// Reconstructions of the corrected and uncorrected projections against the rod-free phantom,
	// outside the metal.
	auto before = reconstructCube(*original, s.volume);
	auto after = reconstructCube(*corrected, s.volume);
	double errorBefore = 0.0, errorAfter = 0.0;
	std::int64_t counted = 0;
	const MemImage* truth = withoutRod->get(0)->mem();
	for (std::int64_t k = 0; k < truth->elementCount(); ++k)
	{
		// Both errors skip the same voxels, those of the mask from the run's own reconstruction,
		// so they are averaged over the same `counted` voxels and can be compared directly.
		if (mask->image().data()[k] == 0)
			continue;
		++counted;
		errorBefore += std::pow(before->get(0)->mem()->valueAt(k) - truth->valueAt(k), 2);
		errorAfter += std::pow(after->get(0)->mem()->valueAt(k) - truth->valueAt(k), 2);
	}
	errorBefore = std::sqrt(errorBefore / counted);
	errorAfter = std::sqrt(errorAfter / counted);
	std::cout << "[ figures  ] RMS error outside the metal: uncorrected " << errorBefore << ", corrected " << errorAfter << std::endl;
	EXPECT_LT(errorAfter, errorBefore);
	// The input set is left as it was.
	for (std::int64_t k = 0; k < pixels; ++k)
		ASSERT_EQ(storedValue(*projections, 7, k), storedValue(*original, 7, k));
}

TEST_F(MetalArtifactReductionTest, TheDefaultBlendHoldsOnOtherPhantoms)
{
	// Metal the first test does not show: a steel ball near the centre of a thinner cylinder, and
	// two thin rods of half the steel's attenuation in a wide one. With the default blend the
	// inpainted traces stay within 6 and 3 % (relative RMS) of the metal-free projections (the
	// ball's round trace, filled row by row, sets its figure whatever the blend).
	const Scan& s = kFewFrames;
	const struct
	{
		const char* what;
		// The flag switches the metal on, so one function yields both the phantom and its
		// metal-free reference.
		std::function<double(const Eigen::Vector3d&, bool)> f;
		double bound;
	} cases[] = {{"ball", [](const Eigen::Vector3d& p, bool metal) {
		              // The ball's centre lies sqrt(25 + 16) = 6.4 mm off the axis, so it reaches
		              // out to 10.9 mm, well inside the water's 20 mm.
		              if (metal && (p - Eigen::Vector3d(-5, 4, 3)).norm() <= 4.5)
			              return kSteel;
		              return p.head<2>().norm() <= 20 && std::abs(p.z()) <= 22 ? kWater : 0.0;
	              },
	              0.06},
	             {"two rods", [](const Eigen::Vector3d& p, bool metal) {
		              const bool inZ = std::abs(p.z()) <= 24;
		              // The rods' axes are about 15.2 and 15 mm from the centre. With a radius of
		              // 2.5 mm both stay inside the water's 28 mm.
		              if (metal && inZ && (std::hypot(p.x() + 14, p.y() - 6) <= 2.5 || std::hypot(p.x() - 9, p.y() + 12) <= 2.5))
			              return 0.5 * kSteel;
		              return p.head<2>().norm() <= 28 && inZ ? kWater : 0.0;
	              },
	              0.03}};
	for (const auto& c : cases)
	{
		SCOPED_TRACE(c.what);
		auto withMetal = ProjectorTest::volumeSet(s.volume, 1.0, [&](const Eigen::Vector3d& p) { return c.f(p, true); });
		auto without = ProjectorTest::volumeSet(s.volume, 1.0, [&](const Eigen::Vector3d& p) { return c.f(p, false); });
		auto projections = metalScan(s, *withMetal);
		auto reference = metalScan(s, *without);
		MetalArtifactReduction mar(*projections);
		setSmallVolume(mar, s.volume);
		mar.p_metalThreshold.setValue(0.1);
		mar.p_outputProjectionMasks.setValue(true);
		// The bounds of the cases belong to this default, so a change of it shows here by name and
		// not just as a shifted error.
		EXPECT_EQ(mar.p_gaussianKernelSize.value(), 5);
		mar.compute();
		ASSERT_EQ(mar.status(), Algorithm::Success);
		OwningDataList out = mar.takeOutput();
		ASSERT_EQ(out.size(), 3);
		auto* corrected = dynamic_cast<SharedImageSet*>(out.get(1));
		auto* masks = dynamic_cast<SharedImageSet*>(out.get(2));
		const double error = traceError(*masks, *corrected, *reference);
		std::cout << "[ figures  ] " << c.what << ": relative RMS in the traces " << error << std::endl;
		EXPECT_LT(error, c.bound);
	}
}

TEST_F(MetalArtifactReductionTest, InPlaceHandsOverNoProjections)
{
	auto volume = rodPhantom(kSmall, true);
	auto projections = metalScan(kSmall, *volume);
	// The run overwrites `projections`, so the values to compare with must be copied first.
	auto original = projections->clone();
	MetalArtifactReduction mar(*projections);
	setSmallVolume(mar, kSmall.volume);
	mar.p_metalThreshold.setValue(0.1);
	mar.p_inPlace.setValue(true);
	mar.compute();
	ASSERT_EQ(mar.status(), Algorithm::Success);
	OwningDataList out = mar.takeOutput();
	// The reconstruction alone: the inpainted projections are in the input set, and the traces
	// were not asked for.
	ASSERT_EQ(out.size(), 1);
	EXPECT_EQ(dynamic_cast<SharedImageSet*>(out.get(0))->modality(), Data::Modality::CT);
	double changed = 0.0;
	const std::int64_t pixels = std::int64_t(kSmall.detector) * kSmall.detector;
	for (int i = 0; i < kSmall.frames; ++i)
		for (std::int64_t k = 0; k < pixels; ++k)
			changed = std::max(changed, std::abs(storedValue(*projections, i, k) - storedValue(*original, i, k)));
	// Steel adds 0.48 per mm over water, so a ray through the rod's diameter of 3.84 mm loses
	// about 1.8 when inpainted. The bound of 0.5 is far above rounding and well below that.
	EXPECT_GT(changed, 0.5);
}

TEST_F(MetalArtifactReductionTest, MetalAtTheVolumesBorderIsReportedAndOutputsAreNamed)
{
	// The rod runs along z over 0.8 of the phantom's 32 mm; a reconstruction volume of 20 mm
	// cuts it at its top and bottom faces, one of 32 mm holds it whole.
	auto volume = rodPhantom(kFewSmall, true);
	auto projections = metalScan(kFewSmall, *volume);
	// The rod ends at z = 12.8 mm either side of the centre: beyond the 10 mm half size of the
	// small volume, within the 16 mm of the large one. Sideways it reaches 6.4 + 1.92 = 8.32 mm,
	// so the small volume's side faces do not cut it. Both passes can share the projections
	// because neither runs in place.
	for (const auto& [size, warned] : {std::pair{20, true}, std::pair{kFewSmall.volume, false}})
	{
		SCOPED_TRACE(size);
		MetalArtifactReduction mar(*projections);
		setSmallVolume(mar, size);
		mar.p_metalThreshold.setValue(0.1);
		mar.p_outputProjectionMasks.setValue(true);
		Log::Capture capture;
		mar.compute();
		ASSERT_EQ(mar.status(), Algorithm::Success);
		const auto warnings = capture.entries("CT.MetalArtifactReduction", Log::Warning);
		// ASSERT, since the checks below read warnings[0], which must exist.
		ASSERT_EQ(warnings.size(), warned ? 1u : 0u);
		if (warned)
		{
			EXPECT_NE(warnings[0].message.find("Metal reaches the border of the reconstruction volume"), std::string::npos);
			EXPECT_NE(warnings[0].message.find("metalThreshold"), std::string::npos);
		}
		OwningDataList out = mar.takeOutput();
		ASSERT_EQ(out.size(), 3);
		std::vector<std::string> names;
		for (int i = 0; i < out.size(); ++i)
			names.push_back(out.get(i)->name());
		EXPECT_EQ(names, (std::vector<std::string>{"Reconstruction with its metal masked", "Projections with the metal traces inpainted", "Metal traces"}));
	}
}

TEST_F(MetalArtifactReductionTest, AnUnspecifiedThresholdChangesNothing)
{
	auto volume = rodPhantom(kSmall, true);
	auto projections = metalScan(kSmall, *volume);
	// Neither a threshold nor a volume size is set. The refusal has to come before any
	// reconstruction, which the last check confirms by accepting a missing or an empty one.
	MetalArtifactReduction mar(*projections);
	Log::Capture capture;
	mar.compute();
	EXPECT_EQ(mar.status(), Algorithm::Error);
	EXPECT_EQ(capture.count("The threshold is not manually specified"), 1u);
	EXPECT_EQ(mar.takeOutput().size(), 0);
	EXPECT_TRUE(mar.getReconAlgorithm()->reconstruction() == nullptr || mar.getReconAlgorithm()->reconstruction()->empty());
}

TEST_F(MetalArtifactReductionTest, APriorVolumeOnTheReconstructionGridSegmentsTheMetal)
{
	auto volume = rodPhantom(kSmall, true);
	auto projections = metalScan(kSmall, *volume);
	// The prior marks a different region than the scan shows: a ball at the centre.
	auto prior = ProjectorTest::volumeSet(kSmall.volume, 1.0, ProjectorTest::ball(Eigen::Vector3d::Zero(), 4.0, 1.0, 1.0));
	prior->setModality(Data::Modality::CT);
	// The prior is passed as a raw pointer and stays owned by `prior`, which is declared first and
	// so outlives the algorithm.
	MetalArtifactReduction mar(*projections, prior.get());
	setSmallVolume(mar, kSmall.volume);
	mar.p_metalThreshold.setValue(0.5);
	mar.compute();
	ASSERT_EQ(mar.status(), Algorithm::Success);
	OwningDataList out = mar.takeOutput();
	auto* recon = dynamic_cast<SharedImageSet*>(out.get(0));
	ASSERT_TRUE(recon);
	const auto mask = std::dynamic_pointer_cast<const ExplicitMask>(recon->mask(0));
	ASSERT_TRUE(mask);
	const MemImage* p = prior->get(0)->mem();
	for (std::int64_t k = 0; k < p->elementCount(); ++k)
		ASSERT_EQ(mask->image().data()[k], p->valueAt(k) > 0.5 ? 0 : 1) << k;

	// On another grid the prior is refused.
	auto coarse = ProjectorTest::volumeSet(kSmall.volume / 2, 2.0, ProjectorTest::ball(Eigen::Vector3d::Zero(), 4.0, 1.0, 2.0));
	coarse->setModality(Data::Modality::CT);
	// 16 voxels of 2 mm cover the same 32 mm as the reconstruction, so it is the grid that is
	// refused and not the extent.
	MetalArtifactReduction other(*projections, coarse.get());
	setSmallVolume(other, kSmall.volume);
	other.p_metalThreshold.setValue(0.5);
	other.compute();
	EXPECT_EQ(other.status(), Algorithm::Unusable);
	// The refused run hands over nothing, neither its reconstruction nor an earlier run's sets.
	EXPECT_EQ(other.takeOutput().size(), 0);
}

TEST_F(MetalArtifactReductionTest, AFailedReconstructionFailsTheRunAndHandsOverNothing)
{
	auto volume = rodPhantom(kSmall, true);
	auto projections = metalScan(kSmall, *volume);
	MetalArtifactReduction mar(*projections);
	setSmallVolume(mar, kSmall.volume);
	mar.p_metalThreshold.setValue(0.1);
	mar.compute();
	ASSERT_EQ(mar.status(), Algorithm::Success);
	// The sets of that run are not taken; the next run cannot reconstruct.
	mar.getReconAlgorithm()->p_solver.setValue(std::string("none"));
	// Opened after the successful run, so that the count covers the failing one.
	Log::Capture capture;
	mar.compute();
	EXPECT_EQ(mar.status(), Algorithm::Error);
	EXPECT_EQ(capture.count("The reconstruction failed"), 1u);
	// Zero also shows that the sets of the first run, which were still waiting, are gone and
	// cannot be mistaken for results of the failed one.
	EXPECT_EQ(mar.takeOutput().size(), 0);
}

TEST_F(MetalArtifactReductionTest, CompatibleInput)
{
	auto volume = rodPhantom(kSmall, true);
	auto projections = metalScan(kSmall, *volume);
	// A scan of zero frames: the right kind of set, but with nothing to correct.
	auto empty = OptimisationTest::legacyScan(0);
	DataList one;
	one.add(projections.get());
	EXPECT_TRUE(MetalArtifactReduction::createCompatible(one, nullptr));
	// A copy of the list, so `one` keeps its single entry for the next case.
	DataList withVolume = one;
	withVolume.add(volume.get());
	EXPECT_TRUE(MetalArtifactReduction::createCompatible(withVolume, nullptr));
	// The second entry may be a volume, as above, but not another projection set.
	DataList twoProjections = one;
	twoProjections.add(projections.get());
	EXPECT_FALSE(MetalArtifactReduction::createCompatible(twoProjections, nullptr));
	DataList none;
	none.add(empty.get());
	EXPECT_FALSE(MetalArtifactReduction::createCompatible(none, nullptr));
	// With a null second argument createCompatible just answers whether the input fits; with a
	// pointer it also creates the algorithm.
	Algorithm* created = nullptr;
	ASSERT_TRUE(MetalArtifactReduction::createCompatible(withVolume, &created));
	// The caller owns the created algorithm. Taking it over at once frees it whatever the check
	// below finds.
	std::unique_ptr<Algorithm> owned(created);
	EXPECT_NE(dynamic_cast<MetalArtifactReduction*>(created), nullptr);
}

TEST_F(MetalArtifactReductionTest, ACancelledRunEndsCancelled)
{
	auto volume = rodPhantom(kSmall, true);
	auto projections = metalScan(kSmall, *volume);
	MetalArtifactReduction mar(*projections);
	setSmallVolume(mar, kSmall.volume);
	mar.p_metalThreshold.setValue(0.1);
	mar.p_inPlace.setValue(true);
	Progress progress;
	mar.setProgress(&progress);
	// Cancelled before compute() starts, so the outcome does not depend on timing. The run must
	// report Cancelled, neither Success nor Error.
	progress.cancel();
	mar.compute();
	EXPECT_EQ(mar.status(), Algorithm::Cancelled);
}
