#include "correction/GridBasedDistortionCorrection.h"

#include "frame/sdk/Tensor.h"
#include "host/core/LogCapture.h"
#include "host/core/SettingLimits.h"
#include "host/lib/SharedImageSet.h"
#include "tests/support/GlContext.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <set>

namespace
{
	using namespace Kestrion;
	using CT::GridBasedDistortionCorrection;
	using GridBead = GridBasedDistortionCorrection::BeadDetection;

	/// A small projection set: `frames` frames of 64 x 64 floats, a bright disk of radius 24 px a
	/// little left of the centre on a dark ground, spacing `spacing`.
	std::unique_ptr<SharedImageSet> gridStepProjections(int frames, double spacing = 0.5)
	{
		auto set = std::make_unique<SharedImageSet>();
		set->setModality(Data::Modality::Xray);
		for (int f = 0; f < frames; ++f)
		{
			ImageDescriptor d(PixelType::Float, 64, 64);
			d.spacing = Eigen::Vector3d(spacing, spacing, 1.0);
			auto mem = std::make_unique<TypedImage<float>>(d);
			for (int y = 0; y < 64; ++y)
				for (int x = 0; x < 64; ++x)
					mem->at(x, y) = std::hypot(x - 29.5, y - 31.5) <= 24.0 ? float(100 + 2 * f) : 0.0f;
			set->add(std::make_shared<SharedImage>(std::move(mem)));
		}
		return set;
	}

	GridBead stepBead(double x, double y, double radius = 1.0, double quality = 0.5)
	{
		GridBead d;
		d.center = Eigen::Vector2d(x, y);
		d.radius = radius;
		d.quality = quality;
		return d;
	}

	class GridCorrectionSteps : public Test::GlTest
	{
	};

	TEST_F(GridCorrectionSteps, StepsAndSettingsThatCannotWorkSayWhy)
	{
		auto projections = gridStepProjections(1);
		GridBasedDistortionCorrection correction(*projections);
		{
			// Nothing detected yet: the action fails naming what it needs.
			Log::Capture log;
			EXPECT_EQ(correction.addMissingDetections(), 1);
			EXPECT_TRUE(log.contains("needs detected beads")) << "no reason logged";
		}
		// The node radius is a fraction of the lattice spacing in (0, 0.5]: the check of the
		// configuration refuses anything else before a run.
		struct Case
		{
			double value;
			const char* reason;
		};
		for (const Case& c : {Case{0.5, ""}, Case{0.1, ""}, Case{std::nan(""), "is not a number"}, Case{0.0, "must be within (0, 0.5]"},
		                      Case{0.6, "must be within (0, 0.5]"}, Case{-1.0, "must be within (0, 0.5]"}})
		{
			correction.p_maxRelativeDistortion.setValue(c.value);
			Properties p;
			correction.configuration(&p);
			const auto problem = SettingLimits::firstProblem(p);
			if (!*c.reason)
				EXPECT_FALSE(problem) << c.value << ": " << *problem;
			else
			{
				ASSERT_TRUE(problem) << c.value;
				EXPECT_NE(problem->find("maxRelativeDistortion = "), std::string::npos) << *problem;
				EXPECT_NE(problem->find(c.reason), std::string::npos) << *problem;
			}
		}
	}

	TEST_F(GridCorrectionSteps, ClassBehaviour)
	{
		auto projections = gridStepProjections(2);
		SharedImageSet notXray;
		notXray.add(projections->getShared(0));
		Tensor<1> tensor(3);

		// createCompatible refuses two items, an item that is not an image set and modality != 1.
		EXPECT_FALSE(GridBasedDistortionCorrection::createCompatible(DataList{projections.get(), projections.get()}));
		EXPECT_FALSE(GridBasedDistortionCorrection::createCompatible(DataList{&tensor}));
		EXPECT_FALSE(GridBasedDistortionCorrection::createCompatible(DataList{&notXray}));
		ASSERT_TRUE(GridBasedDistortionCorrection::createCompatible(DataList{projections.get()}));

		// Construction leaves the user's projections alone.
		const std::vector<float> original(TypedImage<float>::cast(projections->mem(0))->data(), TypedImage<float>::cast(projections->mem(0))->data() + 64 * 64);
		Algorithm* created = nullptr;
		ASSERT_TRUE(GridBasedDistortionCorrection::createCompatible(DataList{projections.get()}, &created));
		std::unique_ptr<GridBasedDistortionCorrection> correction(dynamic_cast<GridBasedDistortionCorrection*>(created));
		ASSERT_TRUE(correction);
		EXPECT_EQ(std::vector<float>(TypedImage<float>::cast(projections->mem(0))->data(), TypedImage<float>::cast(projections->mem(0))->data() + 64 * 64), original);
		ASSERT_EQ(correction->workingDescriptors().size(), 2u);
		SharedImage* working = correction->workingFrame(1);
		ASSERT_TRUE(working);
		EXPECT_EQ(working->descriptor().width, 1024);
		EXPECT_EQ(working->descriptor().pixelType, PixelType::Float);
		EXPECT_FALSE(correction->workingFrame(2));

		// Parameters and actions in their order; the mode is an enumeration of type 8.
		ASSERT_EQ(correction->actions().size(), 2u);
		EXPECT_EQ(correction->actions()[0].id, "detectGrid");
		EXPECT_EQ(correction->actions()[0].label, "Detect grid");
		EXPECT_EQ(correction->actions()[1].id, "addMissingDetections");
		EXPECT_EQ(correction->actions()[1].label, "Add missing detections");
		EXPECT_EQ(int(correction->p_beadDetectionMode.type()), 8);
		EXPECT_EQ(correction->p_beadDetectionMode.value(), GridBasedDistortionCorrection::MorphologicalClosing);

		// isInsideCropRadius: false for frames -1 and N; true at texture (0.85, 0.5), false at (0.95, 0.5).
		const Eigen::Matrix4d toWorld = correction->workingDescriptors()[0].textureToWorldMatrix();
		const Eigen::Vector2d inside = (toWorld * Eigen::Vector4d(0.85, 0.5, 0.0, 1.0)).head<2>();
		const Eigen::Vector2d outside = (toWorld * Eigen::Vector4d(0.95, 0.5, 0.0, 1.0)).head<2>();
		EXPECT_TRUE(correction->isInsideCropRadius(inside, 0));
		EXPECT_FALSE(correction->isInsideCropRadius(outside, 0));
		EXPECT_FALSE(correction->isInsideCropRadius(inside, -1));
		EXPECT_FALSE(correction->isInsideCropRadius(inside, 2));

		// takeOutput is empty without debug mode.
		EXPECT_TRUE(correction->takeOutput().empty());

		// compute after setBeadsCenters keeps the given detections and detects nothing; frames
		// without a lattice transform are skipped instead of thrown at.
		GridBasedDistortionCorrection::Detections given = {{stepBead(1.0, 2.0), stepBead(3.0, 4.0)}, {stepBead(-1.0, 0.5)}};
		int changes = 0;
		correction->detectionsChanged.connect([&] { ++changes; });
		correction->setBeadsCenters(given);
		EXPECT_EQ(changes, 1);
		correction->p_inpaintBeads.setValue(false);
		{
			// Without any lattice no frame gets a deformation: baking fails and changes nothing.
			Log::Capture log;
			correction->compute();
			EXPECT_EQ(correction->status(), Algorithm::Unusable);
			EXPECT_EQ(log.count("No frame has a bead lattice to correct"), 1u);
			EXPECT_EQ(log.count("Failed to bake deformation"), 1u);
			EXPECT_EQ(std::vector<float>(TypedImage<float>::cast(projections->mem(0))->data(), TypedImage<float>::cast(projections->mem(0))->data() + 64 * 64), original);
		}
		correction->p_applyDeformation.setValue(false);
		correction->compute();
		EXPECT_EQ(correction->status(), 0);
		EXPECT_FALSE(correction->beadImages());
		ASSERT_EQ(correction->detections()->size(), 2u);
		EXPECT_EQ((*correction->detections())[0][1].center, Eigen::Vector2d(3.0, 4.0));
		correction->updateCorrespondences(true);
		correction->fitFromCorrespondences();
		EXPECT_EQ(correction->addMissingDetections(), 0);

		// flipProjection twice restores the pixels and the centres; a bad index changes nothing.
		const std::vector<float> before(TypedImage<float>::cast(projections->mem(1))->data(), TypedImage<float>::cast(projections->mem(1))->data() + 64 * 64);
		correction->flipProjection(1);
		EXPECT_NE(std::vector<float>(TypedImage<float>::cast(projections->mem(1))->data(), TypedImage<float>::cast(projections->mem(1))->data() + 64 * 64), before);
		EXPECT_NEAR((*correction->detections())[1][0].center.x(), 1.0, 1e-9);
		correction->flipProjection(1);
		EXPECT_EQ(std::vector<float>(TypedImage<float>::cast(projections->mem(1))->data(), TypedImage<float>::cast(projections->mem(1))->data() + 64 * 64), before);
		EXPECT_NEAR(((*correction->detections())[1][0].center - Eigen::Vector2d(-1.0, 0.5)).norm(), 0.0, 1e-9);
		Log::Capture log;
		correction->flipProjection(2);
		EXPECT_EQ(log.count("Invalid index 2 provided to flipProjection"), 1u);

		// Mode None without bead images ends with "Failed to detect grid".
		auto fresh = gridStepProjections(1);
		GridBasedDistortionCorrection none(*fresh);
		none.p_beadDetectionMode.setValue(GridBasedDistortionCorrection::None);
		none.compute();
		EXPECT_EQ(none.status(), 1);
		EXPECT_EQ(log.count("Missing bead image"), 1u);
		EXPECT_EQ(log.count("Failed to detect grid"), 1u);

		// With debug mode, sets never made are handed over empty, in their order.
		none.p_debugMode.setValue(true);
		OwningDataList output = none.takeOutput();
		ASSERT_EQ(output.size(), 3);
		for (int k = 0; k < 3; ++k)
			EXPECT_EQ(dynamic_cast<SharedImageSet*>(output.get(k))->size(), 0);
	}

	TEST_F(GridCorrectionSteps, NumbersOfTheSteps)
	{
		// Median radii of 1.5 px and 6.2 px give the ranges (2, 4) and (4, 9); 2.4 units at 2 px
		// per unit gives (2, 7).
		EXPECT_EQ(GridBasedDistortionCorrection::radiusRangeAbout(1.5), Eigen::Vector2i(2, 4));
		EXPECT_EQ(GridBasedDistortionCorrection::radiusRangeAbout(6.2), Eigen::Vector2i(4, 9));
		EXPECT_EQ(GridBasedDistortionCorrection::radiusRangeAbout(2.4 * 2.0), Eigen::Vector2i(2, 7));
		EXPECT_EQ(GridBasedDistortionCorrection::radiusRangeAbout(9.5), Eigen::Vector2i(7, 12));

		// Radii {1, 3, 2, 4} have median 3, {} gives 0, {2.5} gives 2.5.
		EXPECT_EQ(GridBasedDistortionCorrection::computeMedianRadius({stepBead(0, 0, 1.0), stepBead(0, 0, 3.0), stepBead(0, 0, 2.0), stepBead(0, 0, 4.0)}), 3.0);
		EXPECT_EQ(GridBasedDistortionCorrection::computeMedianRadius({}), 0.0);
		EXPECT_EQ(GridBasedDistortionCorrection::computeMedianRadii({{stepBead(0, 0, 2.5)}, {}}), (std::vector<double>{2.5, 0.0}));

		// A pitch of 100 offset samples gives T* = 100.
		std::vector<float> profile(900, 0.0f);
		for (size_t k = 17; k < profile.size(); k += 100)
			profile[k] = 5.0f;
		EXPECT_EQ(GridBasedDistortionCorrection::gridPeriod(profile), 100);
		EXPECT_EQ(GridBasedDistortionCorrection::gridPeriod({}), 51);

		// The template for spacing 0.25 and radius 1.0 is 20 x 20 pixels at spacing 0.125.
		ImageDescriptor fine(PixelType::Float, 8, 8);
		fine.spacing = Eigen::Vector3d(0.25, 0.25, 1.0);
		const SharedImage frame(fine);
		const auto ball = GridBasedDistortionCorrection::makeBeadTemplate(frame, 1.0, 1.2);
		ASSERT_TRUE(ball);
		EXPECT_EQ(ball->descriptor().width, 20);
		EXPECT_EQ(ball->descriptor().height, 20);
		EXPECT_DOUBLE_EQ(ball->descriptor().spacing.x(), 0.125);
		EXPECT_DOUBLE_EQ(ball->descriptor().spacing.y(), 0.125);
		EXPECT_NEAR(ball->mem()->valueAt(ball->descriptor().index(10, 10, 0)), -std::sqrt(1.0 - 2.0 * 0.0625 * 0.0625), 1e-6);
		EXPECT_EQ(ball->mem()->valueAt(ball->descriptor().index(0, 0, 0)), 0.0);

		// Preparing a 512^2 frame at 0.4 mm with borders (10, 20) and (30, 40).
		ImageDescriptor big(PixelType::Float, 512, 512);
		big.spacing = Eigen::Vector3d(0.4, 0.4, 1.0);
		const SharedImage projection(big);
		const auto fov = GridBasedDistortionCorrection::fieldOfViewFromBorders(projection, Eigen::Vector3i(10, 20, 0), Eigen::Vector3i(30, 40, 0));
		EXPECT_EQ(fov.extent, Eigen::Vector2i(471, 451));
		EXPECT_DOUBLE_EQ(fov.radius, 90.0);
		EXPECT_EQ(fov.centrePixel, Eigen::Vector2d(245.5, 245.5));
		const ImageDescriptorWorld working = GridBasedDistortionCorrection::workingDescriptor(fov.centre, fov.radius);
		EXPECT_EQ(working.descriptor.width, 1024);
		EXPECT_EQ(working.descriptor.pixelType, PixelType::Float);
		EXPECT_DOUBLE_EQ(working.descriptor.spacing.x(), 0.2197265625);
		const Eigen::Vector2d centre = projection.descriptorWorld().pixelToWorld(Eigen::Vector3d(245.5, 245.5, 0)).head<2>();
		EXPECT_TRUE((working.matrixToWorld.block<2, 1>(0, 3) - centre).norm() < 1e-12);

		// A lattice of 20 x 15 indices gives a 31 x 25 grid; w = 2 gives the inpainting setting 30.
		EXPECT_EQ(GridBasedDistortionCorrection::deformationGridSize(19, 14), Eigen::Vector2i(31, 25));
		EXPECT_EQ(GridBasedDistortionCorrection::inpaintingWindowRadius(2.0), 30);
		EXPECT_EQ(GridBasedDistortionCorrection::inpaintingWindowRadius(1.0), 15);
	}

	// Grid detection stops at a bead image of anisotropic spacing, with one lattice entry per frame.
	TEST_F(GridCorrectionSteps, AnisotropicBeadImageStopsGridDetection)
	{
		auto projections = gridStepProjections(2);
		GridBasedDistortionCorrection correction(*projections);
		auto beads = std::make_unique<SharedImageSet>();
		for (int f = 0; f < 2; ++f)
		{
			ImageDescriptor d(PixelType::Float, 32, 32);
			d.spacing = Eigen::Vector3d(0.2, 0.25, 1.0);
			beads->add(std::make_shared<SharedImage>(d));
		}
		correction.setBeadImages(std::move(beads));
		Log::Capture log;
		EXPECT_EQ(correction.getGridParams(), 1);
		EXPECT_EQ(log.count("Non-isotropic spacing detected"), 1u);
		EXPECT_EQ(correction.gridTransforms().size(), 2u);
		EXPECT_FALSE(correction.gridTransforms()[0]);
		EXPECT_TRUE(correction.radonImages() && correction.radonImages()->empty());
	}

	// Lattice correspondences on a lattice of pitch 2 mm through the origin.
	TEST_F(GridCorrectionSteps, LatticeCorrespondences)
	{
		auto projections = gridStepProjections(1);
		GridBasedDistortionCorrection correction(*projections);
		Eigen::Matrix3d M = Eigen::Matrix3d::Identity();
		M(0, 0) = M(1, 1) = 2.0;
		auto reset = [&] { correction.setGridTransforms({M}); };

		// 4 correspondences give a transform, 3 do not.
		for (int count : {3, 4})
		{
			reset();
			std::vector<GridBead> list;
			for (int k = 0; k < count; ++k)
				list.push_back(stepBead(2.0 * (k % 2), 2.0 * (k / 2)));
			correction.setBeadsCenters({list});
			correction.updateCorrespondences(false);
			correction.fitFromCorrespondences();
			EXPECT_EQ(bool(correction.gridTransforms()[0]), count == 4) << count;
		}

		// A distance equal to "maxRelativeDistortion" is an inlier; beyond it is not.
		reset();
		correction.setBeadsCenters({{stepBead(0.5, 0.0), stepBead(2.0 + 0.5000002, 0.0)}});
		correction.updateCorrespondences(false);
		EXPECT_TRUE((*correction.detections())[0][0].isInlier);
		EXPECT_FALSE((*correction.detections())[0][1].isInlier);
		EXPECT_EQ(*(*correction.detections())[0][1].gridIndex, Eigen::Vector2i(1, 0));
		// Erasing drops the outlier and says so.
		{
			Log::Capture log;
			correction.updateCorrespondences(true);
			EXPECT_EQ((*correction.detections())[0].size(), 1u);
			EXPECT_EQ(log.count("Erasing 1 points because distortion above threshold."), 1u);
		}

		// Of two equal-scoring detections on one lattice point the nearer survives, in either order.
		for (bool nearFirst : {true, false})
		{
			reset();
			const GridBead nearer = stepBead(4.1, 2.0), farther = stepBead(3.7, 2.0);
			correction.setBeadsCenters({nearFirst ? std::vector<GridBead>{nearer, farther} : std::vector<GridBead>{farther, nearer}});
			correction.updateCorrespondences(false);
			ASSERT_EQ((*correction.detections())[0].size(), 1u);
			EXPECT_EQ((*correction.detections())[0][0].center, nearer.center);
			// A higher quality still wins over nearness.
			GridBead better = farther;
			better.quality = 0.9;
			correction.setBeadsCenters({{nearer, better}});
			correction.updateCorrespondences(false);
			ASSERT_EQ((*correction.detections())[0].size(), 1u);
			EXPECT_EQ((*correction.detections())[0][0].center, better.center);
		}

		// L-shaped index sets propose candidates only where both extents cover them.
		reset();
		std::vector<GridBead> taken;
		for (auto [u, v] : std::vector<std::pair<int, int>>{{0, 0}, {1, 0}, {2, 0}, {0, 1}, {2, 1}, {0, 2}, {1, 2}})
			taken.push_back(stepBead(2.0 * u, 2.0 * v));
		correction.setBeadsCenters({taken});
		correction.updateCorrespondences(false);
		ASSERT_EQ(correction.addMissingDetections(), 0);
		const auto& list = (*correction.detections())[0];
		ASSERT_EQ(list.size(), taken.size() + 1);
		EXPECT_TRUE(list.back().center.isApprox(Eigen::Vector2d(2.0, 2.0)));
		EXPECT_FALSE(list.back().gridIndex);
		correction.updateCorrespondences(false);
		EXPECT_EQ(*(*correction.detections())[0].back().gridIndex, Eigen::Vector2i(1, 1));
	}

	TEST_F(GridCorrectionSteps, LatticeExtentLimitAndMaskDisks)
	{
		auto projections = gridStepProjections(1);
		GridBasedDistortionCorrection correction(*projections);
		// An extent of 1000 passes and 1001 fails.
		for (int extent : {1000, 1001})
		{
			correction.setGridTransforms({Eigen::Matrix3d::Identity()});
			correction.setBeadsCenters({{stepBead(0.0, 0.0), stepBead(double(extent), 0.0), stepBead(0.0, 1.0), stepBead(1.0, 1.0)}});
			correction.updateCorrespondences(false);
			Log::Capture log;
			EXPECT_EQ(correction.createDeformation(), extent == 1000 ? 0 : 1);
			EXPECT_EQ(log.count("Lattice coordinates too far apart"), extent == 1000 ? 0u : 1u);
			// Four beads, one far outside the field, are far too few for the distortion fit: the
			// frame gets no field and the warning names it.
			EXPECT_FALSE(projections->deformation(0));
			EXPECT_EQ(log.contains("Frame 0 left unchanged: only 3 of its beads lie clear of the field's edge"), extent == 1000);
		}

		// A bead of radius 1.5 units at 0.5 units per pixel, with dilation 2, masks a 5-px disk.
		auto images = gridStepProjections(1, 0.5);
		const Eigen::Vector3d c = images->get(0)->descriptorWorld().pixelToWorld(Eigen::Vector3d(20.0, 30.0, 0.0));
		for (double offset : {0.0, 0.005})
		{
			GridBead d = stepBead(c.x() - offset, c.y(), 1.5);
			d.isInlier = true;
			GridBead outlier = stepBead(c.x() - 10.0, c.y(), 1.5);
			const auto mask = GridBasedDistortionCorrection::createInpaintingMask(*images, {{d, outlier}}, 2);
			const MemImage& m = *mask->get(0)->mem();
			EXPECT_EQ(m.valueAt(m.index(25, 30, 0)), offset == 0.0 ? 1.0 : 0.0) << offset;
			EXPECT_EQ(m.valueAt(m.index(20, 34, 0)), 1.0);
			EXPECT_EQ(m.valueAt(m.index(0, 30, 0)), 0.0);
		}
	}
}
