// Geometry self-calibration: its defaults, refusals and geometry reset, and the recovery of a
// detector offset planted in the legacy geometry of a GPU-projected phantom scan.
#include "data/ConeBeamMetadata.h"
#include "host/core/LogCapture.h"
#include "host/core/SettingLimits.h"
#include "host/lib/DataLogger.h"
#include "optimisation/GeometrySelfCalibration.h"
#include "solvers/IsotropicTV.h"
#include "tests/optimisation/ScanFixtures.h"

#include <gtest/gtest.h>

using namespace Kestrion;
using namespace Kestrion::CT;
using namespace Kestrion::CT::OptimisationTest;

namespace
{
	class GeometrySelfCalibrationTest : public ReconstructionTest::GlReconstructionTest
	{
	};

	/// Only the detector offset moves, from `start`, for at most `evaluations` candidates.
	void offsetOnly(GeometrySelfCalibration& algorithm, int evaluations)
	{
		std::vector<bool> selection(17, false);
		selection[4] = true;
		algorithm.optimizer()->setSelection(selection);
		algorithm.optimizer()->setMaxEvaluations(evaluations);
	}
}

TEST_F(GeometrySelfCalibrationTest, DefaultsFollowTheReferenceVolume)
{
	auto set = legacyScan(4, 16, 16);
	ConeBeamMetadata::get(*set)->p_reconSize.setValue(64.0);
	GeometrySelfCalibration algorithm(*set, nullptr);
	const auto optimizer = algorithm.optimizer();
	ASSERT_NE(optimizer, nullptr);
	EXPECT_EQ(optimizer->dimension(), 17);
	EXPECT_EQ(optimizer->algorithm(), 34);
	for (int i = 0; i < 17; ++i)
		EXPECT_EQ(optimizer->paramNames()[size_t(i)], ConeBeamParameters::parName(i));
	std::vector<bool> selection(17, false);
	for (int i : {4, 5, 6, 15, 16})
		selection[size_t(i)] = true;
	EXPECT_EQ(optimizer->selection(), selection);
	std::vector<double> scale(17, 1.0);
	scale[15] = scale[16] = 0.1;
	EXPECT_EQ(optimizer->scale(), scale);
	EXPECT_EQ(algorithm.p_mode.attribute("values"), "Residual2D, Sharpness3D, IsotropicTotalVariation, LocalNCC2D");

	// 128^3 over the extent the reconstruction had (the metadata's 64 mm over 512 voxels).
	const ImageDescriptor before = ReconstructionAlgorithm(*set).volumeDescriptor().descriptor;
	const auto& d = algorithm.getReconAlgorithm()->volumeDescriptor().descriptor;
	EXPECT_EQ(d.dimensions(), Eigen::Vector3i(128, 128, 128));
	EXPECT_TRUE(d.spacing.isApprox(before.spacing * (before.width / 128.0)));
	EXPECT_TRUE(algorithm.getReconAlgorithm()->volumeDescriptor().matrixToWorld.isIdentity());

	auto reference = ProjectorTest::volumeSet(20, 1.5, [](const Eigen::Vector3d&) { return 0.0; });
	GeometrySelfCalibration withReference(*set, reference.get());
	EXPECT_EQ(withReference.p_mode.attribute("values"), "Residual2D, Sharpness3D, IsotropicTotalVariation, LocalNCC2D, LocalNCC3D, Residual3D");
	const auto& r = withReference.getReconAlgorithm()->volumeDescriptor().descriptor;
	EXPECT_EQ(r.dimensions(), Eigen::Vector3i(20, 20, 20));
	EXPECT_EQ(r.spacing, Eigen::Vector3d::Constant(1.5));

	for (int mode = 0; mode < 6; ++mode)
		EXPECT_EQ(GeometrySelfCalibration::minimises(mode), mode == 0 || mode == 5) << mode;
}

TEST_F(GeometrySelfCalibrationTest, RefusesWhatItCannotRefine)
{
	auto legacy = legacyScan(4, 16, 16);
	auto modern = modernScan(4);
	auto empty = legacyScan(0);
	auto volume = ProjectorTest::volumeSet(8, 1.0, [](const Eigen::Vector3d&) { return 0.0; });
	volume->setModality(Data::Modality::CT);
	EXPECT_TRUE(GeometrySelfCalibration::createCompatible(DataList{legacy.get()}, nullptr));
	EXPECT_TRUE(GeometrySelfCalibration::createCompatible(DataList{legacy.get(), volume.get()}, nullptr));
	EXPECT_FALSE(GeometrySelfCalibration::createCompatible(DataList{legacy.get(), legacy.get()}, nullptr));
	EXPECT_FALSE(GeometrySelfCalibration::createCompatible(DataList{legacy.get(), volume.get(), volume.get()}, nullptr));
	EXPECT_FALSE(GeometrySelfCalibration::createCompatible(DataList{modern.get()}, nullptr));
	EXPECT_FALSE(GeometrySelfCalibration::createCompatible(DataList{empty.get()}, nullptr));

	Log::Capture log;
	GeometrySelfCalibration onModern(*modern, nullptr);
	onModern.compute();
	EXPECT_EQ(onModern.status(), Algorithm::Error);

	// Reference modes without a reference, and an optimiser that is too short, stop before any evaluation.
	GeometrySelfCalibration algorithm(*legacy, nullptr);
	const Properties settings = smallReconstruction();
	algorithm.configure(&settings);
	algorithm.p_mode.setValue(GeometrySelfCalibration::Residual3D);
	algorithm.compute();
	EXPECT_EQ(algorithm.status(), Algorithm::Error);
	EXPECT_EQ(algorithm.optimizer()->evaluations(), 0);
	algorithm.p_mode.setValue(GeometrySelfCalibration::Residual2D);
	algorithm.setOptimizer(std::make_shared<OptimizerNL>(5));
	algorithm.compute();
	EXPECT_EQ(algorithm.status(), Algorithm::Error);
	EXPECT_EQ(algorithm.optimizer()->evaluations(), 0);
	const double x[3] = {0, 0, 0};
	EXPECT_EQ(algorithm.evaluate(3, x, nullptr), std::numeric_limits<double>::infinity());
}

TEST_F(GeometrySelfCalibrationTest, ResetGeometryReturnsToConstructionTime)
{
	auto volume = phantomVolume();
	auto set = phantomScan(*volume);
	auto& geometry = ConeBeamMetadata::get(*set)->geometry();
	geometry.detOffsetX = 2.0;
	const ConeBeamGeometry original = geometry;
	GeometrySelfCalibration algorithm(*set, nullptr);
	const Properties settings = smallReconstruction();
	algorithm.configure(&settings);
	for (int run = 0; run < 2; ++run)
	{
		offsetOnly(algorithm, 3);
		algorithm.p_mode.setValue(GeometrySelfCalibration::Sharpness3D);
		algorithm.compute();
		EXPECT_EQ(algorithm.status(), Algorithm::Success);
	}
	EXPECT_NE(geometry.detOffsetX, original.detOffsetX);
	algorithm.resetGeometry();
	for (int i = 0; i < 17; ++i)
		EXPECT_EQ(geometry.par(i), original.par(i)) << i;
}

TEST_F(GeometrySelfCalibrationTest, RecoversAPlantedDetectorOffset)
{
	auto volume = phantomVolume();
	auto set = phantomScan(*volume);
	struct Case
	{
		GeometrySelfCalibration::Mode mode;
		double tolerance;
	};
	for (const Case& c : {Case{GeometrySelfCalibration::Residual2D, 0.3}, Case{GeometrySelfCalibration::Sharpness3D, 0.5}})
	{
		auto& geometry = ConeBeamMetadata::get(*set)->geometry();
		geometry.detOffsetX = 3.0;
		GeometrySelfCalibration algorithm(*set, nullptr);
		const Properties settings = smallReconstruction();
		algorithm.configure(&settings);
		// Misalignment streaks gather at the faces of the volume; the sharpness reads the inner part.
		algorithm.p_sharpnessBorder.setValue(0.15);
		algorithm.p_mode.setValue(c.mode);
		offsetOnly(algorithm, 30);
		algorithm.compute();
		EXPECT_EQ(algorithm.status(), Algorithm::Success);
		EXPECT_LE(algorithm.optimizer()->evaluations(), 30);
		EXPECT_NEAR(geometry.detOffsetX, 0.0, c.tolerance) << "mode " << int(c.mode);
	}
}

TEST_F(GeometrySelfCalibrationTest, MisalignmentLowersTotalVariation)
{
	// Why the total variation is maximised: the aligned reconstruction has the higher one.
	auto volume = phantomVolume();
	auto set = phantomScan(*volume);
	GeometrySelfCalibration algorithm(*set, nullptr);
	const Properties settings = smallReconstruction();
	algorithm.configure(&settings);
	algorithm.p_mode.setValue(GeometrySelfCalibration::IsotropicTotalVariation);
	std::vector<double> x(17);
	for (int i = 0; i < 17; ++i)
		x[size_t(i)] = ConeBeamMetadata::get(*set)->geometry().par(i);
	const double aligned = algorithm.evaluate(17, x.data(), nullptr);
	x[4] = 3.0;
	const double misaligned = algorithm.evaluate(17, x.data(), nullptr);
	std::printf("total variation aligned %.4f, detector offset 3 mm %.4f\n", aligned, misaligned);
	EXPECT_GT(aligned, misaligned);
}

TEST_F(GeometrySelfCalibrationTest, ProjectionCorrelationFallsWithMisalignment)
{
	auto volume = phantomVolume();
	auto set = phantomScan(*volume);
	GeometrySelfCalibration algorithm(*set, nullptr);
	const Properties settings = smallReconstruction();
	algorithm.configure(&settings);
	algorithm.p_mode.setValue(GeometrySelfCalibration::LocalNCC2D);
	algorithm.p_debugMode.setValue(true);
	DataLogger::instance().clear();
	std::vector<double> x(17);
	for (int i = 0; i < 17; ++i)
		x[size_t(i)] = ConeBeamMetadata::get(*set)->geometry().par(i);
	const double aligned = algorithm.evaluate(17, x.data(), nullptr);
	x[4] = 3.0;
	const double misaligned = algorithm.evaluate(17, x.data(), nullptr);
	EXPECT_GT(aligned, 0.5);
	EXPECT_LE(aligned, 1.0 + 1e-9);
	EXPECT_LT(misaligned, aligned);
	const auto records = DataLogger::instance().records();
	ASSERT_EQ(records.size(), 2u);
	EXPECT_EQ(records[0].name, "DRR");
	EXPECT_EQ(records[0].data->size(), kFrames);
	DataLogger::instance().clear();

	// The stored key "metric" sets the direction until the next compute: absent or 0 and 5 minimise.
	for (const auto& [metric, minimise] : {std::pair{-1, true}, std::pair{5, true}, std::pair{3, false}})
	{
		Properties p;
		if (metric >= 0)
			p.setParam("metric", metric);
		algorithm.configure(&p);
		EXPECT_EQ(algorithm.optimizer()->minimize(), minimise) << metric;
	}
}

TEST_F(GeometrySelfCalibrationTest, SettingsOfAConfigurationReachTheMeasureAndTheOptimizer)
{
	auto set = legacyScan(4, 16, 16);
	GeometrySelfCalibration algorithm(*set, nullptr);
	// The border given with the mode in one configuration reaches the sharpness measure.
	Properties p;
	p.setParam("mode", int(GeometrySelfCalibration::Sharpness3D));
	p.setParam("sharpnessBorder", 0.15);
	p.addSubProperties("Optimizer")->setParam("selection", std::vector<int>{4, 15});
	algorithm.configure(&p);
	ASSERT_NE(algorithm.sharpnessMetric(), nullptr);
	EXPECT_EQ(algorithm.sharpnessMetric()->sharpnessBorder(), 0.15);

	// The moving parameters are given by index and written back the same way.
	std::vector<bool> selection(17, false);
	selection[4] = selection[15] = true;
	EXPECT_EQ(algorithm.optimizer()->selection(), selection);
	Properties written;
	algorithm.configuration(&written);
	const Properties* block = written.subProperties("Optimizer");
	ASSERT_NE(block, nullptr);
	std::vector<int> indices;
	ASSERT_TRUE(block->param("selection", indices));
	EXPECT_EQ(indices, (std::vector<int>{4, 15}));
	EXPECT_FALSE(SettingLimits::firstProblem(written));
	// The direction follows the mode, so it is not offered.
	EXPECT_EQ(block->entry("minimize"), nullptr);

	// An index outside the seventeen parameters is refused by the check, naming the setting, and
	// the selection before it stays.
	for (const std::vector<int>& bad : {std::vector<int>{4, 17}, std::vector<int>{-1}})
	{
		Properties q;
		q.addSubProperties("Optimizer")->setParam("selection", bad);
		algorithm.configure(&q);
		EXPECT_EQ(algorithm.optimizer()->selection(), selection);
		Properties after;
		algorithm.configuration(&after);
		const auto problem = SettingLimits::firstProblem(after);
		ASSERT_TRUE(problem);
		EXPECT_NE(problem->find("Optimizer/selection"), std::string::npos) << *problem;
	}
}
