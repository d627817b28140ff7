// The geometry follows the geometric steps: a world point that projects onto a pixel before
// cropping, downsampling, turning or mirroring projects onto the moved pixel afterwards, for the
// legacy geometry (stored and circular) and the per-frame geometry.
#include "io/FrameGeometricSteps.h"

#include "data/ConeBeamMetadata.h"
#include "data/ConeBeamUtils.h"
#include "data/DetectorDataComponent.h"
#include "data/SourceDataComponent.h"
#include "data/PerFrameGeometry.h"
#include "host/core/LogCapture.h"
#include "host/lib/SharedImageSet.h"

#include <Eigen/Geometry>
#include <gtest/gtest.h>

namespace
{
	using namespace Kestrion;
	using CT::FrameGeometricSteps;

	constexpr int kScanFrames = 4, kScanWidth = 100, kScanHeight = 80;

	enum class Representation
	{
		Circular,
		StoredMatrices,
		PerFrame
	};

	std::unique_ptr<SharedImageSet> geometricScan(Representation representation)
	{
		auto set = CT::Utils::makeConeBeamData();
		for (int i = 0; i < kScanFrames; ++i)
		{
			auto image = std::make_unique<TypedImage<float>>(kScanWidth, kScanHeight);
			ImageDescriptor d = image->descriptor();
			d.spacing = Eigen::Vector3d(0.8, 0.6, 1.0);
			image->setDescriptorKeepingLayout(d);
			set->add(std::move(image));
		}
		CT::ConeBeamMetadata& metadata = *CT::Utils::getConeBeamMetadata(*set);
		CT::ConeBeamGeometry& g = metadata.geometry();
		g.sourceDetDistance = 1000.0;
		g.sourcePatDistance = 600.0;
		g.detSizeX = kScanWidth * 0.8;
		g.detSizeY = kScanHeight * 0.6;
		g.detShearX = 3.0;
		g.angleRange = 90.0;
		g.reconSize = 40.0;
		g.useMatrices = representation != Representation::Circular;
		if (representation == Representation::StoredMatrices)
			for (int i = 0; i < kScanFrames; ++i)
			{
				// The circular frames, stored, and a slightly different principal point.
				Eigen::Matrix4d shift = Eigen::Matrix4d::Identity();
				shift(0, 3) = 0.01 * i;
				g.projectionMatrices.push_back(shift * g.matrix(i, kScanFrames) * g.modelMatrix(i, kScanFrames).inverse());
			}
		if (representation == Representation::PerFrame)
		{
			const auto records = CT::GeometryUtils::perFrameGeometry(*set);
			metadata.enableModernGeometry();
			CT::GeometryUtils::applyFullGeometryRepresentation(*set, records);
		}
		return set;
	}

	/// Continuous pixel position (origin at the top-left corner of pixel 0) of a world point.
	Eigen::Vector2d projectPixel(const SharedImageSet& set, int i, const Eigen::Vector3d& world)
	{
		const Eigen::Vector3d p = CT::GeometryUtils::matrixOpenCVToPixel(set, i) * world.homogeneous();
		return p.head<2>() / p.z() + Eigen::Vector2d::Constant(0.5);
	}

	/// The same through the legacy OpenGL matrix, which also holds mirrored frames.
	Eigen::Vector2d projectGl(const SharedImageSet& set, int i, const Eigen::Vector3d& world)
	{
		const CT::ConeBeamGeometry& g = CT::Utils::getConeBeamMetadata(set)->geometry();
		const Eigen::Vector4d c = g.matrix(i, set.size()) * world.homogeneous();
		const ImageDescriptor& d = set.get(i)->descriptor();
		return {(c.x() / c.w() + 1.0) * 0.5 * d.width, (1.0 - c.y() / c.w()) * 0.5 * d.height};
	}

	struct StepCase
	{
		const char* name;
		Eigen::Vector4i cropping;
		bool downsample;
		int angle;
		std::vector<int> flips;
	};

	class GeometryFollowsSteps : public testing::TestWithParam<std::tuple<Representation, StepCase>>
	{
	};

	TEST_P(GeometryFollowsSteps, WorldPointsProjectOntoTheMovedPixels)
	{
		const auto& [representation, c] = GetParam();
		auto set = geometricScan(representation);
		FrameGeometricSteps steps;
		steps.cropping = c.cropping;
		steps.downsample = c.downsample;
		steps.angle = c.angle;
		steps.flipAxes = c.flips;
		const Eigen::Vector2i size(kScanWidth, kScanHeight);
		const Eigen::Matrix3d map = steps.pixelMap(size);
		const std::vector<Eigen::Vector3d> points = {{0, 0, 0}, {10, -5, 8}, {-12, 7, -4}, {5, 15, 11}};
		const bool mirrored = map.block<2, 2>(0, 0).determinant() < 0.0;
		const bool perFrame = representation == Representation::PerFrame;
		std::vector<Eigen::Vector2d> before;
		for (int i = 0; i < kScanFrames; ++i)
			for (const auto& w : points)
				before.push_back(perFrame ? projectPixel(*set, i, w) : projectGl(*set, i, w));

		std::vector<Eigen::Matrix4d> detectors;
		std::vector<Eigen::Vector3d> sources;
		if (perFrame)
			for (int i = 0; i < kScanFrames; ++i)
			{
				detectors.push_back(CT::DetectorDataComponent::get(*set, i)->p_matrixWorldToDetector.value());
				sources.push_back(CT::SourceDataComponent::get(*set, i)->p_locationSourceInDetectorSpace.value());
			}
		for (int i = 0; i < kScanFrames; ++i)
			ASSERT_TRUE(steps.apply(*set->get(i)));
		Log::Capture log;
		if (perFrame && mirrored)
		{
			// No pinhole camera mirrors: the steps are refused by name and the geometry stays.
			EXPECT_NE(steps.geometryProblem(*set).find("flip"), std::string::npos);
			EXPECT_FALSE(steps.adjustGeometry(*set, size, "Test"));
			EXPECT_TRUE(log.contains("no camera mirrors its image"));
			for (int i = 0; i < kScanFrames; ++i)
			{
				EXPECT_EQ(CT::DetectorDataComponent::get(*set, i)->p_matrixWorldToDetector.value(), detectors[size_t(i)]) << i;
				EXPECT_EQ(CT::SourceDataComponent::get(*set, i)->p_locationSourceInDetectorSpace.value(), sources[size_t(i)]) << i;
			}
			return;
		}
		EXPECT_TRUE(steps.geometryProblem(*set).empty());
		ASSERT_TRUE(steps.adjustGeometry(*set, size, "Test"));
		EXPECT_EQ(Eigen::Vector2i(set->get(0)->descriptor().width, set->get(0)->descriptor().height), steps.sizeAfter(size));

		EXPECT_FALSE(log.contains("flip"));
		size_t k = 0;
		for (int i = 0; i < kScanFrames; ++i)
			for (const auto& w : points)
			{
				const Eigen::Vector2d expected = (map * before[k++].homogeneous()).head<2>();
				const Eigen::Vector2d after = perFrame ? projectPixel(*set, i, w) : projectGl(*set, i, w);
				EXPECT_LT((after - expected).norm(), 1e-6) << i << ": " << after.transpose() << " vs " << expected.transpose();
				if (!perFrame && !mirrored)
				{
					// The camera read back from the legacy geometry agrees.
					EXPECT_LT((projectPixel(*set, i, w) - expected).norm(), 1e-6) << i;
				}
			}
	}

	std::string stepCaseName(const testing::TestParamInfo<std::tuple<Representation, StepCase>>& info)
	{
		static const char* const names[] = {"circular", "stored", "perFrame"};
		return std::string(names[int(std::get<0>(info.param))]) + "_" + std::get<1>(info.param).name;
	}

	INSTANTIATE_TEST_SUITE_P(Steps, GeometryFollowsSteps,
		testing::Combine(testing::Values(Representation::Circular, Representation::StoredMatrices, Representation::PerFrame),
			testing::Values(StepCase{"crop", {10, 20, 5, 0}, false, 0, {}}, StepCase{"halve", {0, 0, 0, 0}, true, 0, {}},
				StepCase{"cropOddThenHalve", {3, 0, 0, 2}, true, 0, {}}, StepCase{"right", {0, 0, 0, 0}, false, 90, {}},
				StepCase{"left", {0, 0, 0, 0}, false, 270, {}}, StepCase{"flipX", {0, 0, 0, 0}, false, 0, {0}},
				StepCase{"flipY", {0, 0, 0, 0}, false, 0, {1}}, StepCase{"bothFlips", {0, 0, 0, 0}, false, 0, {0, 1}},
				StepCase{"everything", {4, 6, 2, 8}, true, 270, {0}})),
		stepCaseName);

	TEST(GeometryFollowsStepsLegacy, DetectorSizeIsTheKeptExtent)
	{
		auto set = geometricScan(Representation::Circular);
		FrameGeometricSteps steps;
		steps.cropping = Eigen::Vector4i(10, 20, 5, 0);
		steps.angle = 90;
		for (int i = 0; i < kScanFrames; ++i)
			steps.apply(*set->get(i));
		steps.adjustGeometry(*set, {kScanWidth, kScanHeight}, "Test");
		const CT::ConeBeamGeometry& g = CT::Utils::getConeBeamMetadata(*set)->geometry();
		EXPECT_DOUBLE_EQ(g.detSizeX, 75 * 0.6);
		EXPECT_DOUBLE_EQ(g.detSizeY, 70 * 0.8);
	}
}
