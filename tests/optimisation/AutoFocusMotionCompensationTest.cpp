// Auto-focus motion compensation: its cost and motion penalty, the choices outside the known
// modes, the visibility of the sharpness settings, the trajectory reset, and the recovery of a
// translation planted in the second half of a GPU-projected phantom scan.
#include "data/ConeBeamMetadata.h"
#include "host/core/LogCapture.h"
#include "optimisation/AutoFocusMotionCompensationAlgorithm.h"
#include "tests/optimisation/ScanFixtures.h"

#include <gtest/gtest.h>

#include <Eigen/Geometry>

#include <cmath>

using namespace Kestrion;
using namespace Kestrion::CT;
using namespace Kestrion::CT::OptimisationTest;

namespace
{
	class AutoFocusTest : public ReconstructionTest::GlReconstructionTest
	{
	};

	using Matrices = MotionModel::MatrixList;

	Eigen::Matrix4d translation(const Eigen::Vector3d& t)
	{
		Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
		m.block<3, 1>(0, 3) = t;
		return m;
	}

	/// A tiny scan whose embedded reconstruction is 16^3.
	struct Tiny
	{
		std::unique_ptr<SharedImageSet> set = legacyScan(6, 16, 16, 2.0);
		std::unique_ptr<AutoFocusMotionCompensationAlgorithm> algorithm;
		Tiny()
		{
			ProjectorTest::fillSmooth(*set, 3);
			algorithm = std::make_unique<AutoFocusMotionCompensationAlgorithm>(*set);
			Properties p;
			Properties* volume = p.addSubProperties("reconAlgorithm")->addSubProperties("VolumeDescriptor");
			volume->setParam("width", 16);
			volume->setParam("height", 16);
			volume->setParam("slices", 16);
			volume->setParam("spacing", Eigen::Vector3d(1, 1, 1));
			algorithm->configure(&p);
		}
	};

	std::string hidden(const Properties& p, const char* key)
	{
		for (const auto& a : p.paramAttributes(key))
			if (a.key == "hidden")
				return a.value;
		return "";
	}
}

TEST(AutoFocusPenalty, SumsTheCornerTravelOfTheBox)
{
	const Eigen::Vector3d extent(40, 30, 20), t(1.0, -2.0, 0.5);
	EXPECT_EQ(AutoFocusMotionCompensationAlgorithm::motionPenalty(Matrices{}, extent), 0.0);
	EXPECT_EQ(AutoFocusMotionCompensationAlgorithm::motionPenalty(Matrices{translation(t)}, extent), 0.0);
	EXPECT_NEAR(AutoFocusMotionCompensationAlgorithm::motionPenalty(Matrices{Eigen::Matrix4d::Identity(), translation(t)}, extent), 8.0 * t.norm(), 1e-12);
	// A quarter turn about z moves the corners (+-20, +-15, +-10) by sqrt(2) times their distance from the axis.
	Eigen::Matrix4d turn = Eigen::Matrix4d::Identity();
	turn.block<3, 3>(0, 0) = Eigen::AngleAxisd(M_PI / 2, Eigen::Vector3d::UnitZ()).toRotationMatrix();
	EXPECT_NEAR(AutoFocusMotionCompensationAlgorithm::motionPenalty(Matrices{Eigen::Matrix4d::Identity(), turn}, extent), 8.0 * std::sqrt(2.0) * 25.0, 1e-9);
}

TEST_F(AutoFocusTest, CostIsTheMetricLessTheWeightedPenalty)
{
	Tiny tiny;
	auto& algorithm = *tiny.algorithm;
	auto& model = algorithm.motionModel();
	model.p_useFirstControlPoint.setValue(true);
	model.p_numControlPoints.setValue(0);
	model.p_useLastControlPoint.setValue(true);
	ASSERT_EQ(model.numberOfParameters(), 12);
	std::vector<double> x(12, 0.0);
	x[6] = 1.5; // the last control point moves 1.5 mm along x
	const double cost = algorithm.evaluate(12, x.data(), nullptr);
	const double sharpness = algorithm.sharpnessMetric()->compute(*algorithm.getReconAlgorithm()->reconstruction()->get(0));
	EXPECT_GT(sharpness, 0.0);
	EXPECT_DOUBLE_EQ(cost, sharpness);

	// A weak penalty on frame-to-frame travel (the sharpness is of the order of 1e-5) keeps the
	// axes that did not move still and the last, flat stretch of the model from overshooting.
	algorithm.p_regWeight.setValue(0.01);
	const double r = AutoFocusMotionCompensationAlgorithm::motionPenalty(model.transformations(), Eigen::Vector3d(16, 16, 16));
	EXPECT_NEAR(r, 8.0 * 1.5, 1e-9); // the frames share the travel from 0 to 1.5 mm
	EXPECT_NEAR(algorithm.evaluate(12, x.data(), nullptr), sharpness - 0.01 * r, 1e-9);

	// A mode outside the known ones: no metric term, and the existing metric stays.
	const GlImageMetric* metric = algorithm.sharpnessMetric();
	algorithm.p_mode.setValue(AutoFocusMotionCompensationAlgorithm::Mode(2));
	EXPECT_EQ(algorithm.sharpnessMetric(), metric);
	EXPECT_NEAR(algorithm.evaluate(12, x.data(), nullptr), -0.01 * r, 1e-9);

	// The rigid-iso motion is written as one key frame per frame.
	const auto& pars = ConeBeamMetadata::get(*tiny.set)->geometry().framePars;
	EXPECT_EQ(pars.isoMatrixCount(), 6);
	EXPECT_NEAR(pars.isoMat(5)(0, 3), 1.5, 1e-12);
}

TEST_F(AutoFocusTest, VisibilityFollowsModeAndThresholds)
{
	Tiny tiny;
	auto& algorithm = *tiny.algorithm;
	struct Case
	{
		AutoFocusMotionCompensationAlgorithm::Mode mode;
		bool thresholds;
		const char* thresholdsHidden;
		const char* boundsHidden;
	};
	for (const Case& c : {Case{AutoFocusMotionCompensationAlgorithm::Sharpness3D, true, "0", "0"}, Case{AutoFocusMotionCompensationAlgorithm::Sharpness3D, false, "0", "1"},
	                      Case{AutoFocusMotionCompensationAlgorithm::IsotropicTotalVariation, true, "1", "1"}})
	{
		algorithm.p_mode.setValue(c.mode);
		algorithm.p_enableThresholds.setValue(c.thresholds);
		Properties p;
		algorithm.configuration(&p);
		EXPECT_EQ(hidden(p, "enableThresholds"), c.thresholdsHidden);
		for (const char* key : {"sharpnessMinIntensity", "sharpnessMaxIntensity", "sharpnessBorder"})
			EXPECT_EQ(hidden(p, key), c.boundsHidden) << key;
		// The embedded reconstruction's and the optimiser's blocks are hidden from the user.
		for (const char* block : {"reconAlgorithm", "Optimizer"})
		{
			ASSERT_NE(p.subProperties(block), nullptr) << block;
			EXPECT_EQ(p.subProperties(block)->attributes().back().value, "true") << block;
		}
	}
	EXPECT_EQ(algorithm.p_mode.attribute("values"), "Sharpness3D, IsotropicTotalVariation");
	EXPECT_EQ(algorithm.p_motionMode.attribute("values"), "Rigid-iso, Rigid-SourceDetector");
}

TEST_F(AutoFocusTest, ResetAndUnknownMotionMode)
{
	Tiny tiny;
	auto& algorithm = *tiny.algorithm;
	auto& pars = ConeBeamMetadata::get(*tiny.set)->geometry().framePars;
	const Eigen::Matrix4d detector = translation(Eigen::Vector3d(0, 0.25, 0));
	pars.setDetMatrix(2, detector);

	algorithm.p_numControlPoints.setValue(1);
	algorithm.p_optimizeControlPointPosition.setValue(false);
	// One inner control point and the linked last one: six pose values.
	auto optimizer = algorithm.createDefaultOptimizer();
	optimizer->setDimension(6);
	optimizer->setMaxEvaluations(4);
	algorithm.setOptimizer(optimizer);
	algorithm.compute();
	EXPECT_EQ(algorithm.optimizer(), optimizer);
	EXPECT_EQ(algorithm.status(), Algorithm::Success);
	EXPECT_LE(algorithm.optimizer()->evaluations(), 4);

	algorithm.resetTrajectory();
	EXPECT_EQ(pars.isoMatrixCount(), 6);
	for (int i = 0; i < 6; ++i)
		EXPECT_TRUE(pars.isoMat(i).isIdentity()) << i;
	EXPECT_TRUE(pars.detMatrix(2).isApprox(detector));

	// A motion mode outside the known ones fits identities and writes nothing.
	pars.addIsoMatrix(3, translation(Eigen::Vector3d(1, 0, 0)), false);
	const ConeBeamFramePars before = pars;
	algorithm.p_motionMode.setValue(AutoFocusMotionCompensationAlgorithm::MotionMode(2));
	algorithm.optimizer()->setMaxEvaluations(2);
	algorithm.compute();
	for (int i = 0; i < 6; ++i)
	{
		EXPECT_TRUE(pars.isoMat(i).isApprox(before.isoMat(i))) << i;
		EXPECT_TRUE(pars.detMatrix(i).isApprox(before.detMatrix(i))) << i;
	}
}

// Frames removed or added after construction: each run fits the model to the frames the set
// holds then, so the motion it writes and the reset cover every frame, and no stale key frame of
// the former count is read or written.
TEST_F(AutoFocusTest, MotionModelFollowsTheFrameCountOfEachRun)
{
	Tiny tiny;
	auto& algorithm = *tiny.algorithm;
	auto& pars = ConeBeamMetadata::get(*tiny.set)->geometry().framePars;
	algorithm.p_numControlPoints.setValue(1);
	algorithm.p_optimizeControlPointPosition.setValue(false);
	ASSERT_EQ(algorithm.motionModel().numFrames(), 6);
	for (const int frames : {4, 9})
	{
		SCOPED_TRACE(frames);
		while (tiny.set->size() > frames)
			ASSERT_TRUE(tiny.set->remove(tiny.set->size() - 1));
		while (tiny.set->size() < frames)
			ASSERT_TRUE(tiny.set->add(TestSupport::makeImage(tiny.set->get(0)->descriptor(), [](int x, int y, int, int) { return 0.01 * (x + y); })));
		auto optimizer = algorithm.createDefaultOptimizer();
		optimizer->setDimension(6);
		optimizer->setMaxEvaluations(3);
		algorithm.setOptimizer(optimizer);
		algorithm.compute();
		EXPECT_EQ(algorithm.status(), Algorithm::Success);
		EXPECT_EQ(algorithm.motionModel().numFrames(), frames);
		EXPECT_EQ(int(algorithm.motionModel().transformations().size()), frames);
		EXPECT_EQ(pars.isoMatrixCount(), frames);
		algorithm.resetTrajectory();
		EXPECT_EQ(pars.isoMatrixCount(), frames);
		for (int i = 0; i < frames; ++i)
			EXPECT_TRUE(pars.isoMat(i).isIdentity()) << i;
	}
}

TEST_F(AutoFocusTest, RefusesWhatItCannotCompensate)
{
	auto legacy = legacyScan(3);
	auto modern = modernScan(3);
	auto empty = legacyScan(0);
	EXPECT_TRUE(AutoFocusMotionCompensationAlgorithm::createCompatible(DataList{legacy.get()}, nullptr));
	EXPECT_FALSE(AutoFocusMotionCompensationAlgorithm::createCompatible(DataList{legacy.get(), legacy.get()}, nullptr));
	EXPECT_FALSE(AutoFocusMotionCompensationAlgorithm::createCompatible(DataList{modern.get()}, nullptr));
	EXPECT_FALSE(AutoFocusMotionCompensationAlgorithm::createCompatible(DataList{empty.get()}, nullptr));
	AutoFocusMotionCompensationAlgorithm onModern(*modern);
	onModern.compute();
	EXPECT_EQ(onModern.status(), Algorithm::Error);
}

TEST_F(AutoFocusTest, RecoversAPlantedTranslation)
{
	auto volume = phantomVolume();
	auto set = legacyScan(kFrames, kDetector, kDetector, kPixel);
	auto& pars = ConeBeamMetadata::get(*set)->geometry().framePars;
	std::vector<double> planted(kFrames);
	for (int i = 0; i < kFrames; ++i)
	{
		const double s = double(i) / (kFrames - 1);
		planted[size_t(i)] = s <= 0.5 ? 0.0 : 2.0 * (s - 0.5) / 0.5;
		pars.addIsoMatrix(i, translation(Eigen::Vector3d(planted[size_t(i)], 0, 0)), false);
	}
	GlCBCTProjector projector(*volume, *set);
	ASSERT_EQ(projector.apply(*volume, *set), Status::Success);
	pars.clearIso();

	AutoFocusMotionCompensationAlgorithm algorithm(*set);
	const Properties settings = smallReconstruction();
	algorithm.configure(&settings);
	algorithm.p_sharpnessBorder.setValue(0.15);
	// The sharpness settings reach the metric when the mode is chosen again.
	algorithm.p_mode.setValue(AutoFocusMotionCompensationAlgorithm::IsotropicTotalVariation);
	algorithm.p_mode.setValue(AutoFocusMotionCompensationAlgorithm::Sharpness3D);
	algorithm.p_numControlPoints.setValue(3);
	// A weak penalty on frame-to-frame travel (the sharpness is of the order of 1e-5) keeps the
	// axes that did not move still and the last, flat stretch of the model from overshooting.
	algorithm.p_regWeight.setValue(1e-7);
	// Three inner control points and the linked last one: eighteen pose values, nine of them
	// moving, and the three locations, which move on a tenth of the scale.
	auto optimizer = algorithm.createDefaultOptimizer();
	optimizer->setDimension(21);
	std::vector<double> scale(21, 1.0);
	scale[18] = scale[19] = scale[20] = 0.1;
	optimizer->setScale(scale);
	optimizer->setMaxEvaluations(40);
	optimizer->setInitialStep(1.0); // first steps of 1 mm: the planted motion reaches 2 mm
	algorithm.setOptimizer(optimizer);
	algorithm.compute();
	EXPECT_EQ(algorithm.optimizer(), optimizer);
	EXPECT_EQ(algorithm.status(), Algorithm::Success);
	EXPECT_LE(algorithm.optimizer()->evaluations(), 40);

	double error = 0.0, plantedSquares = 0.0;
	for (int i = 0; i < kFrames; ++i)
	{
		const Eigen::Vector3d estimated = pars.isoMat(i).block<3, 1>(0, 3);
		error += (estimated - Eigen::Vector3d(planted[size_t(i)], 0, 0)).squaredNorm();
		plantedSquares += planted[size_t(i)] * planted[size_t(i)];
	}
	const double rmsError = std::sqrt(error / kFrames), rmsPlanted = std::sqrt(plantedSquares / kFrames);
	std::printf("per-frame translation: RMS error %.3f mm, planted RMS %.3f mm\n", rmsError, rmsPlanted);
	EXPECT_LT(rmsError, 0.5 * rmsPlanted);
}

TEST_F(AutoFocusTest, SharpnessSettingsReachTheMeasureInAnyOrder)
{
	// A configuration holds the mode and the border together; the border must not be lost
	// because the mode is read first.
	Tiny tiny;
	auto& algorithm = *tiny.algorithm;
	algorithm.p_mode.setValue(AutoFocusMotionCompensationAlgorithm::IsotropicTotalVariation);
	Properties p;
	p.setParam("mode", int(AutoFocusMotionCompensationAlgorithm::Sharpness3D));
	p.setParam("sharpnessBorder", 0.15);
	p.setParam("enableThresholds", true);
	p.setParam("sharpnessMaxIntensity", 0.5);
	algorithm.configure(&p);
	ASSERT_NE(algorithm.sharpnessMetric(), nullptr);
	EXPECT_EQ(algorithm.sharpnessMetric()->sharpnessBorder(), 0.15);
	EXPECT_EQ(algorithm.sharpnessMetric()->sharpnessMaxIntensity(), 0.5);
	EXPECT_TRUE(algorithm.sharpnessMetric()->useThresholds);
	// Set in code after the mode, too.
	algorithm.p_sharpnessBorder.setValue(0.25);
	EXPECT_EQ(algorithm.sharpnessMetric()->sharpnessBorder(), 0.25);
}
