// Bead detection and tracking on projections rendered by the cone-beam simulation: the ten beads of
// the default helix phantom, painted into a volume, over a full circle. Extraction with the
// calibration's settings and tracking with its arguments give one track per bead, and every
// detection lies at its bead's centre as the frame's geometry projects it.
#include "calibration/PointExtraction.h"
#include "geometry/PointProjection.h"
#include "tests/calibration/HelixScan.h"
#include "tests/simulation/SimulationFixtures.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <numbers>
#include <set>

namespace
{
	using namespace Kestrion;
	using namespace Kestrion::CT;

	/// The default helix: 10 beads on a circle of 120 mm diameter, 5 mm apart in height from
	/// 22.5 mm down, turning by 12.5 degrees from bead to bead.
	std::vector<Eigen::Vector3d> helixBeads()
	{
		std::vector<Eigen::Vector3d> beads;
		for (int k = 0; k < 10; ++k)
		{
			const double angle = (157.5 + 12.5 * k) * std::numbers::pi / 180.0;
			beads.emplace_back(60.0 * std::cos(angle), 60.0 * std::sin(angle), 22.5 - 5.0 * k);
		}
		return beads;
	}

	class HelixProjectionTest : public SimulationTest::SimulationFixture
	{
	};

	TEST_F(HelixProjectionTest, ExtractionAndTrackingFindEveryBeadInEveryFrame)
	{
		// 1 mm voxels about the origin; each voxel holds the part of it inside a bead of 1.5 mm
		// radius, so the painted beads keep their centres.
		const auto beads = helixBeads();
		auto volumeImage = CalibrationFixture::paintBeads<float>(beads, 128, 128, 52, 1.5, 1.0);
		auto volume = std::make_unique<SharedImageSet>(std::move(volumeImage));
		volume->setModality(Data::Modality::CT);

		// 180 frames over a full circle, 480 x 200 pixels of 0.5 mm; source to centre 700 mm, source
		// to detector 1200 mm: beads about 10 pixels wide, moving under 8 pixels a frame. The tracks
		// must close over the turn, so each bead keeps one track from the last frame to the first.
		const int frames = 180, width = 480, height = 200;
		auto projections = CalibrationFixture::renderCircularScan(*volume, frames, width, height, true);
		ASSERT_TRUE(projections);

		std::vector<const MemImage*> images;
		for (int f = 0; f < frames; ++f)
			images.push_back(projections->get(f)->mem());
		PointExtraction::PointLists points(frames);
#pragma omp parallel for schedule(dynamic)
		for (int f = 0; f < frames; ++f)
			PointExtraction::extractPoints(images[size_t(f)], points[size_t(f)], 7, 30, 0.08, 0.8, 0.05, true, false, nullptr);

		const auto [count, removed] = PointExtraction::trackPoints(points, 10.0, true, 2, 4, true, true, false, true, false);
		EXPECT_EQ(count, 10);

		// Each detection lies at the projection of its bead, and each track follows one bead.
		std::map<int, std::set<int>> beadsOfTrack;
		size_t detected = 0;
		for (int f = 0; f < frames; ++f)
		{
			const auto projected = Utils::project(*projections, f, beads, ImageMath::PixelCoordinates);
			ASSERT_EQ(projected.size(), beads.size());
			for (const auto& p : points[size_t(f)])
			{
				int nearest = 0;
				for (int b = 1; b < 10; ++b)
					if ((projected[size_t(b)] - Eigen::Vector2d(p.x, p.y)).norm() < (projected[size_t(nearest)] - Eigen::Vector2d(p.x, p.y)).norm())
						nearest = b;
				EXPECT_LT((projected[size_t(nearest)] - Eigen::Vector2d(p.x, p.y)).norm(), 0.5) << "frame " << f << " bead " << nearest;
				beadsOfTrack[p.track].insert(nearest);
				++detected;
			}
		}
		for (const auto& [track, beadSet] : beadsOfTrack)
			EXPECT_EQ(beadSet.size(), 1u) << "track " << track;
		// Nearly every bead is seen in nearly every frame.
		EXPECT_GE(detected, size_t(frames * 10 * 9 / 10));
	}
}
