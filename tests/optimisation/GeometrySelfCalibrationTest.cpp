// Geometry self-calibration: its defaults, refusals and geometry reset, and the recovery of a
// detector offset planted in the legacy geometry of a GPU-projected phantom scan.
#include "data/ConeBeamMetadata.h"
#include "host/core/LogCapture.h"
#include "host/core/SettingLimits.h"
#include "host/lib/ProjectiveGeometry.h"
#include "host/lib/DataLogger.h"
#include "optimisation/GeometrySelfCalibration.h"
#include "solvers/IsotropicTV.h"
#include "tests/optimisation/ScanFixtures.h"

#include <gtest/gtest.h>

#include <Eigen/Geometry>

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
	for (int i : {4, 5, 15})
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

namespace
{
	/// The root-mean-square pixel distance between the images of points of the phantom's ball
	/// under `truth` and under `result`, after the rigid motion of the world that brings them
	/// closest (Gauss-Newton over a rotation vector and a translation): what a reconstruction
	/// with `result` gets wrong, whatever place it gives the object.
	double alignedReprojection(const ConeBeamGeometry& truth, const ConeBeamGeometry& result, int frames, int width, int height)
	{
		std::vector<Eigen::Vector3d> points;
		for (int k = 0; k < 27; ++k)
			points.emplace_back(12.0 * (k % 3 - 1), 12.0 * (k / 3 % 3 - 1), 12.0 * (k / 9 - 1));
		std::vector<Eigen::Matrix<double, 3, 4>> a, b;
		for (int i = 0; i < frames; ++i)
		{
			a.push_back(ProjectiveGeometry::convertOpenGlToComputerVisionProjectionMatrix(truth.matrix(i, frames), width, height));
			b.push_back(ProjectiveGeometry::convertOpenGlToComputerVisionProjectionMatrix(result.matrix(i, frames), width, height));
		}
		auto residuals = [&](const Eigen::Matrix<double, 6, 1>& q) {
			const Eigen::Vector3d w = q.head<3>();
			const Eigen::Matrix3d R = w.norm() > 0 ? Eigen::AngleAxisd(w.norm(), w.normalized()).toRotationMatrix() : Eigen::Matrix3d::Identity();
			Eigen::VectorXd r(2 * frames * int(points.size()));
			int row = 0;
			for (int i = 0; i < frames; ++i)
				for (const Eigen::Vector3d& X : points)
				{
					const Eigen::Vector3d Y = R * X + q.tail<3>();
					r.segment<2>(row) = (a[size_t(i)] * X.homogeneous()).hnormalized() - (b[size_t(i)] * Y.homogeneous()).hnormalized();
					row += 2;
				}
			return r;
		};
		Eigen::Matrix<double, 6, 1> q = Eigen::Matrix<double, 6, 1>::Zero();
		for (int iteration = 0; iteration < 20; ++iteration)
		{
			const Eigen::VectorXd r = residuals(q);
			Eigen::MatrixXd J(r.size(), 6);
			for (int j = 0; j < 6; ++j)
			{
				Eigen::Matrix<double, 6, 1> h = q;
				h[j] += 1e-6;
				J.col(j) = (residuals(h) - r) / 1e-6;
			}
			q -= (J.transpose() * J).ldlt().solve(J.transpose() * r);
		}
		const Eigen::VectorXd r = residuals(q);
		return std::sqrt(r.squaredNorm() / double(r.size() / 2));
	}
}

// Why the tilt is not refined: its effect on a circular orbit is a vertical detector shift and a
// shift of the object, which a reconstruction shows only through its cone-beam error. The planted
// 2.5 degrees are visible after the best rigid alignment of the world, yet the residual measure
// scores a wrong tilt better than the planted one; a selection that frees the tilt is refused
// before any evaluation.
TEST_F(GeometrySelfCalibrationTest, TiltIsRefusedOnACircularOrbit)
{
	auto volume = phantomVolume();
	auto set = legacyScan(kFrames, kDetector, kDetector, kPixel);
	auto& geometry = ConeBeamMetadata::get(*set)->geometry();
	geometry.angleTilt = 2.5;
	{
		GlCBCTProjector projector(*volume, *set);
		ASSERT_EQ(projector.apply(*volume, *set), Status::Success);
	}
	const ConeBeamGeometry truth = geometry;
	ConeBeamGeometry untilted = truth;
	untilted.angleTilt = 0.0;
	EXPECT_GT(alignedReprojection(truth, untilted, kFrames, kDetector, kDetector), 0.2);

	GeometrySelfCalibration algorithm(*set, nullptr);
	const Properties settings = smallReconstruction();
	algorithm.configure(&settings);
	std::vector<double> x(17);
	for (int i = 0; i < 17; ++i)
		x[size_t(i)] = truth.par(i);
	const double planted = algorithm.evaluate(17, x.data(), nullptr);
	x[16] = 2.0;
	const double wrong = algorithm.evaluate(17, x.data(), nullptr);
	std::printf("residual at the planted tilt %.4f, at 2 degrees %.4f\n", planted, wrong);
	EXPECT_LT(wrong, planted);

	geometry = untilted;
	std::vector<bool> selection(17, false);
	selection[4] = selection[16] = true;
	algorithm.optimizer()->setSelection(selection);
	const int before = algorithm.optimizer()->evaluations();
	Log::Capture log;
	algorithm.compute();
	EXPECT_EQ(algorithm.status(), Algorithm::Error);
	EXPECT_EQ(algorithm.optimizer()->evaluations(), before);
	EXPECT_EQ(log.count("The tilt angle (Optimizer/selection 16) cannot be refined: a circular orbit does not show it"), 1u);
	for (int i = 0; i < 17; ++i)
		EXPECT_EQ(geometry.par(i), untilted.par(i)) << i;
	// The check of a configuration refuses it too, naming the setting.
	Properties given;
	given.addSubProperties("Optimizer")->setParam("selection", std::vector<int>{4, 16});
	algorithm.configure(&given);
	Properties written;
	algorithm.configuration(&written);
	const auto problem = SettingLimits::firstProblem(written);
	ASSERT_TRUE(problem);
	EXPECT_NE(problem->find("Optimizer/selection"), std::string::npos) << *problem;
}

// A circular orbit sees where the rotation axis meets the detector: a detector offset and a shear
// that keep that point give the same images up to a rigid motion of the world, so both free
// together are reported as that one combination.
TEST_F(GeometrySelfCalibrationTest, DetectorOffsetAndShearAreReportedAsOneCombination)
{
	auto set = legacyScan(kFrames, kDetector, kDetector, kPixel);
	const ConeBeamGeometry base = ConeBeamMetadata::get(*set)->geometry();
	const double m = base.sourceDetDistance / base.sourcePatDistance;
	ConeBeamGeometry planted = base, compensated = base, apart = base;
	planted.detOffsetX = -2.2;
	compensated.detOffsetX = -0.5;
	compensated.detShearX = (-0.5 + 2.2) * m;
	apart.detOffsetX = -0.5;
	EXPECT_LT(alignedReprojection(planted, compensated, kFrames, kDetector, kDetector), 0.05);
	EXPECT_GT(alignedReprojection(planted, apart, kFrames, kDetector, kDetector), 1.0);

	auto volume = phantomVolume();
	auto scan = phantomScan(*volume);
	auto& geometry = ConeBeamMetadata::get(*scan)->geometry();
	geometry.detOffsetX = -2.2;
	GeometrySelfCalibration algorithm(*scan, nullptr);
	const Properties settings = smallReconstruction();
	algorithm.configure(&settings);
	std::vector<bool> selection(17, false);
	selection[4] = selection[6] = true;
	algorithm.optimizer()->setSelection(selection);
	algorithm.optimizer()->setMaxEvaluations(3);
	Log::Capture log;
	algorithm.compute();
	EXPECT_EQ(algorithm.status(), Algorithm::Success);
	const double axis = geometry.detOffsetX * m - geometry.detShearX;
	const auto warnings = log.entries("CT:GeometrySelfCalibration", Log::Warning);
	ASSERT_EQ(warnings.size(), 1u);
	EXPECT_NE(warnings[0].message.find("detOffsetX * sourceDetDistance / sourcePatDistance - detShearX = " + std::to_string(axis) + " mm"),
		std::string::npos)
		<< warnings[0].message;
}
