#include "correction/GridBasedDistortionCorrection.h"

#include "frame/sdk/Tensor.h"
#include "host/core/LogCapture.h"
#include "host/gl/GlDenseDeformation.h"
#include "host/lib/SharedImageSet.h"
#include "tests/correction/GridPlate.h"
#include "tests/support/GlContext.h"

#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

namespace
{
	using namespace Kestrion;
	using CT::GridBasedDistortionCorrection;
	using DetectedBead = GridBasedDistortionCorrection::BeadDetection;
	namespace Utils = CT::GridBasedDistortionCorrectionUtils;
	using namespace Test::GridPlate;

	/// Bead centres found again: circle Hough transform, each refined by the centroid of the
	/// darkening within 2 radii (independent of the correction's own refinement).
	std::vector<Eigen::Vector2d> redetect(SharedImage& frame)
	{
		const auto found = Utils::houghDetectPoints(frame, Eigen::Vector2i(2, 5), 0.2f, 0.8f, 5);
		const ImageDescriptorWorld world = frame.descriptorWorld();
		const auto* mem = TypedImage<float>::cast(frame.mem());
		std::vector<Eigen::Vector2d> centres;
		for (const DetectedBead& d : found)
		{
			const Eigen::Vector3d c = world.worldToPixel(Eigen::Vector3d(d.center.x(), d.center.y(), 0.0));
			Eigen::Vector2d sum = Eigen::Vector2d::Zero();
			double weight = 0.0;
			for (int y = int(c.y()) - 7; y <= int(c.y()) + 7; ++y)
				for (int x = int(c.x()) - 7; x <= int(c.x()) + 7; ++x)
					if (std::hypot(x - c.x(), y - c.y()) <= 6.0)
					{
						const double w = std::max(0.0, s_plateLevel - mem->at(x, y));
						sum += w * Eigen::Vector2d(x, y);
						weight += w;
					}
			if (weight > 0.0)
				centres.push_back(world.pixelToWorld(Eigen::Vector3d(sum.x() / weight, sum.y() / weight, 0.0)).head<2>());
		}
		return centres;
	}

	/// RMS and largest distance (pixels) of bead centres from the best similarity lattice; the
	/// lattice index of a centre is that of the nearest plate bead.
	Eigen::Vector2d latticeResiduals(const std::vector<Eigen::Vector2d>& centres, const Plate& plate)
	{
		std::vector<Eigen::Vector2d> indices, targets;
		const Eigen::Matrix3d inverse = plate.latticeToWorld.inverse();
		for (const Eigen::Vector2d& c : centres)
		{
			const Eigen::Vector3d l = inverse * c.homogeneous();
			indices.emplace_back(std::round(l.x()), std::round(l.y()));
			targets.push_back(c);
		}
		const auto fit = Utils::fitScaleAndRotation(indices, targets);
		double sum = 0.0, largest = 0.0;
		for (size_t k = 0; k < indices.size(); ++k)
		{
			const double r = (targets[k] - (fit.scale * fit.rotation * indices[k] + fit.translation)).norm() / s_plateSpacing;
			sum += r * r;
			largest = std::max(largest, r);
		}
		return Eigen::Vector2d(std::sqrt(sum / double(indices.size())), largest);
	}

	class GridCorrection : public Test::GlTest
	{
	};

	// Three frames, each with its own distortion: the fitted fields match the planted one at the
	// beads, baking puts the beads back on a lattice, and compute keeps the grid found by "Detect
	// grid".
	TEST_F(GridCorrection, CorrectsAPlantedRadialDistortion)
	{
		const std::vector<double> shifts = {1.5, 1.25, 1.75};
		auto projections = makeProjections(shifts);
		std::vector<Eigen::Vector2d> before;
		for (int f = 0; f < 3; ++f)
		{
			const Eigen::Vector2d r = latticeResiduals(redetect(*projections->get(f)), Plate(shifts[size_t(f)]));
			before.push_back(r);
			RecordProperty("frame" + std::to_string(f) + "BeforeRmsMaxPx", std::to_string(r.x()) + " " + std::to_string(r.y()));
			EXPECT_GT(r.y(), 0.8) << "frame " << f;
		}

		GridBasedDistortionCorrection correction(*projections);
		correction.p_inpaintBeads.setValue(false);
		correction.p_applyDeformation.setValue(false);
		ASSERT_EQ(correction.runAction("detectGrid"), 0);
		const SharedImageSet* sinograms = correction.radonImages();
		ASSERT_TRUE(sinograms);
		const auto measured = *correction.detections();
		correction.compute();
		ASSERT_EQ(correction.status(), 0);
		EXPECT_EQ(correction.radonImages(), sinograms) << "compute detected again";
		EXPECT_TRUE(correction.takeOutput().empty());

		// Deformations attached, measured centres kept; the field carries each lattice position
		// onto the bead's distorted position.
		for (int f = 0; f < 3; ++f)
		{
			SCOPED_TRACE(f);
			const Plate plate(shifts[size_t(f)]);
			const auto deformation = projections->deformation(f);
			ASSERT_TRUE(deformation);
			ASSERT_TRUE(correction.gridTransforms()[size_t(f)]);
			const Eigen::Matrix3d& M = *correction.gridTransforms()[size_t(f)];
			const auto& list = (*correction.detections())[size_t(f)];
			EXPECT_GE(list.size(), 75u);
			ASSERT_EQ(list.size(), measured[size_t(f)].size());
			double largest = 0.0;
			for (size_t k = 0; k < list.size(); ++k)
			{
				const DetectedBead& d = list[k];
				EXPECT_EQ(d.center, measured[size_t(f)][k].center);
				ASSERT_TRUE(d.gridIndex);
				const Eigen::Vector3d y = M * Eigen::Vector3d(d.gridIndex->x(), d.gridIndex->y(), 1.0);
				// The plate bead nearest to the measured centre is the one planted there.
				Eigen::Vector2d planted = plate.distort(plate.bead(0, 0));
				for (int j = -4; j <= 4; ++j)
					for (int i = -4; i <= 4; ++i)
						if ((plate.distort(plate.bead(i, j)) - d.center).norm() < (planted - d.center).norm())
							planted = plate.distort(plate.bead(i, j));
				const Eigen::Vector3d moved = deformation->transform(Eigen::Vector3d(y.x() / y.z(), y.y() / y.z(), 0.0));
				largest = std::max(largest, (moved.head<2>() - planted).norm() / s_plateSpacing);
			}
			EXPECT_LT(largest, 0.2);
			RecordProperty("frame" + std::to_string(f) + "FieldErrorMaxPx", std::to_string(largest));
		}

		correction.p_applyDeformation.setValue(true);
		correction.compute();
		ASSERT_EQ(correction.status(), 0);
		for (int f = 0; f < 3; ++f)
		{
			EXPECT_FALSE(projections->deformation(f));
			const auto centres = redetect(*projections->get(f));
			EXPECT_GE(centres.size(), 75u);
			const Eigen::Vector2d after = latticeResiduals(centres, Plate(shifts[size_t(f)]));
			RecordProperty("frame" + std::to_string(f) + "AfterRmsMaxPx", std::to_string(after.x()) + " " + std::to_string(after.y()));
			EXPECT_LT(after.x(), 0.3) << "frame " << f << ", before " << before[size_t(f)].transpose();
			EXPECT_LT(after.y(), 0.6) << "frame " << f << ", before " << before[size_t(f)].transpose();
		}
		// Detections now sit on their lattice positions; a second compute is refused.
		for (size_t f = 0; f < 3; ++f)
			for (const DetectedBead& d : (*correction.detections())[f])
			{
				const Eigen::Vector3d y = *correction.gridTransforms()[f] * Eigen::Vector3d(d.gridIndex->x(), d.gridIndex->y(), 1.0);
				EXPECT_LT((d.center - y.head<2>()).norm(), 1e-9);
			}
		Log::Capture log;
		correction.compute();
		EXPECT_EQ(correction.status(), Algorithm::Unusable);
		EXPECT_EQ(log.count("The projections are corrected already; set new detections to correct them again"), 1u);
		// New detections, here the ideal positions themselves, open the baked frames again; the
		// field they give is zero, so the frames keep their values.
		const auto pixels = [&] {
			const auto* mem = TypedImage<float>::cast(projections->mem(0));
			return std::vector<float>(mem->data(), mem->data() + mem->elementCount());
		};
		const std::vector<float> baked = pixels();
		correction.setBeadsCenters(*correction.detections());
		correction.compute();
		EXPECT_EQ(correction.status(), 0);
		const std::vector<float> again = pixels();
		float largest = 0.0f;
		for (size_t k = 0; k < baked.size(); ++k)
			largest = std::max(largest, std::abs(again[k] - baked[k]));
		EXPECT_LT(largest, 1e-2f);
	}

	// With the defaults the beads are inpainted out before baking; debug mode hands over the
	// working sets.
	TEST_F(GridCorrection, DefaultsInpaintTheBeadsAndDebugModeHandsOverWorkingSets)
	{
		auto projections = makeProjections({1.5, 1.0, 1.25});
		GridBasedDistortionCorrection correction(*projections);
		correction.p_debugMode.setValue(true);
		correction.compute();
		ASSERT_EQ(correction.status(), 0);
		for (int f = 0; f < 3; ++f)
		{
			const SharedImage& frame = *projections->get(f);
			const ImageDescriptorWorld world = frame.descriptorWorld();
			double darkest = s_plateLevel;
			for (int y = 0; y < s_plateFrameSize; ++y)
				for (int x = 0; x < s_plateFrameSize; ++x)
					if (world.pixelToWorld(Eigen::Vector3d(x, y, 0)).head<2>().norm() < 90.0)
						darkest = std::min(darkest, frame.mem()->valueAt(frame.mem()->index(x, y, 0)));
			EXPECT_GT(darkest, 0.98 * s_plateLevel) << "frame " << f;
			RecordProperty("frame" + std::to_string(f) + "DarkestOverLevel", std::to_string(darkest / s_plateLevel));
		}
		OwningDataList output = correction.takeOutput();
		ASSERT_EQ(output.size(), 3);
		const auto* beads = dynamic_cast<SharedImageSet*>(output.get(0));
		const auto* sinograms = dynamic_cast<SharedImageSet*>(output.get(1));
		const auto* masks = dynamic_cast<SharedImageSet*>(output.get(2));
		ASSERT_TRUE(beads && sinograms && masks);
		EXPECT_EQ(beads->size(), 3);
		EXPECT_EQ(beads->get(0)->descriptor().width, 1024);
		EXPECT_EQ(sinograms->size(), 3);
		EXPECT_EQ(masks->size(), 3);
		EXPECT_EQ(masks->name(), "Inpainting mask");
		EXPECT_EQ(masks->get(0)->descriptor().pixelType, PixelType::UByte);
		EXPECT_FALSE(correction.beadImages());
		EXPECT_FALSE(correction.inpaintingMasks());
	}
}
