// The whole calibration (detection, tracking, poses, bundle adjustment, alignment) on bead scans
// rendered in the test by exact ray-sphere chords through chosen cameras: a double helix over a
// partial arc, where the track join must not run across the ends (read as a full turn, two of its
// beads become one track), and beads that leave the image.
#include "calibration/ConeBeamCalibration.h"
#include "host/core/LogCapture.h"
#include "host/core/Properties.h"
#include "tests/calibration/BeadArcScan.h"

#include <gtest/gtest.h>

#include <limits>
#include <numbers>

namespace Kestrion::CT
{
	namespace
	{
		/// Bead 0 lowest in the images: the phantom's z axis points down the rotation axis.
		Eigen::Isometry3d uprightMount()
		{
			Eigen::Isometry3d mount = Eigen::Isometry3d::Identity();
			mount.linear() = Eigen::Vector3d(1.0, -1.0, -1.0).asDiagonal();
			mount.translation() = Eigen::Vector3d(3.0, -2.0, 1.5);
			return mount;
		}

		std::vector<Eigen::Vector3d> phantomBeads(const ConeBeamCalibration::Phantom& record)
		{
			ConeBeamCalibration reference(nullptr);
			reference.setPhantom(record);
			return reference.phantomPoints;
		}

		/// The phantom keys of the record and the scan's pixel size, as a user would give them.
		void configure(ConeBeamCalibration& c, const ConeBeamCalibration::Phantom& record, const CalibrationFixture::ArcScanSpec& spec)
		{
			Properties p;
			p.setParam("phantomSpheres", record.spheres);
			p.setParam("phantomDeltaHeight", record.deltaHeight);
			p.setParam("phantomDiameter", record.diameter);
			p.setParam("phantomDoubleHelix", record.doubleHelix);
			p.setParam("pixelSize", spec.pixel);
			c.configure(&p);
		}

		std::string logText(const Log::Capture& log)
		{
			std::string text;
			for (const auto& e : log.entries())
				text += e.message + "\n";
			return text;
		}

		/// The largest distance, over frames and beads, between the chosen camera's image of bead k
		/// and the result's image of its calibrated bead k.
		double largestBeadError(const ConeBeamCalibration& c, const CalibrationFixture::ArcScan& scan, const CalibrationFixture::ArcScanSpec& spec,
			const std::vector<Eigen::Vector3d>& beads)
		{
			double largest = 0.0;
			for (int i = 0; i < int(scan.cameras.size()); ++i)
				for (size_t k = 0; k < beads.size(); ++k)
				{
					const Eigen::Vector2d truth = scan.project(i, spec.mount * beads[k]);
					const Eigen::Vector2d result = (c.K * (c.rotations[size_t(i)] * c.calibratedPoints[k] + c.translations[size_t(i)])).hnormalized();
					largest = std::max(largest, (truth - result).norm());
				}
			return largest;
		}
	}

	TEST(CalibrationOfRenderedArcs, DoubleHelixOverAPartialArc)
	{
		// Four beads a helix of 80 mm, 16 mm apart in height: the beads of the two helices, half a
		// step apart, pass each other in the images without touching.
		ConeBeamCalibration::Phantom record;
		record.spheres = 4;
		record.deltaHeight = 16.0;
		record.diameter = 80.0;
		record.doubleHelix = true;
		const std::vector<Eigen::Vector3d> beads = phantomBeads(record);
		ASSERT_EQ(beads.size(), 8u);
		CalibrationFixture::ArcScanSpec spec;
		spec.mount = uprightMount();
		// 53 frames, 4 degrees apart: beads move up to 7 pixels a frame.
		spec.frames = 53;
		// The bead whose image in the last frame lies nearest to another bead's image in frame 0,
		// both hidden in one frame of the middle, so that neither track spans the scan: read as
		// a full turn, the one's end would continue into the other's start.
		const auto cameras = CalibrationFixture::renderArcScan({}, [&] {
			auto empty = spec;
			empty.width = empty.height = 1;
			return empty;
		}());
		// The phantom is turned about the axis to where such a pair comes nearest, in steps of the
		// track's own motion.
		double nearest = std::numeric_limits<double>::infinity();
		int ending = -1, starting = -1;
		const Eigen::Isometry3d upright = spec.mount;
		Eigen::Isometry3d best = upright;
		for (int degrees = 0; degrees < 360; ++degrees)
		{
			const Eigen::Isometry3d mount = Eigen::AngleAxisd(degrees * std::numbers::pi / 180.0, Eigen::Vector3d::UnitZ()) * upright;
			for (int a = 0; a < int(beads.size()); ++a)
				for (int b = 0; b < int(beads.size()); ++b)
					if (a != b)
					{
						// Within the join's reach: a track ending with a motion v whose y exceeds its
						// x continues into a start less than 5.5 |v| away (a bead's point tolerance 4).
						const Eigen::Vector2d end = cameras.project(spec.frames - 1, mount * beads[size_t(a)]);
						const Eigen::Vector2d v = end - cameras.project(spec.frames - 2, mount * beads[size_t(a)]);
						const double d = (end - cameras.project(0, mount * beads[size_t(b)])).norm() / v.norm();
						if (v.y() > v.x() && d < nearest)
							nearest = d, ending = a, starting = b, best = mount;
					}
		}
		spec.mount = best;
		ASSERT_LT(nearest, 5.0);
		spec.hidden = {{spec.frames / 2, ending}, {spec.frames / 2, starting}};
		const CalibrationFixture::ArcScan scan = CalibrationFixture::renderArcScan(beads, spec);

		ConeBeamCalibration c(scan.set.get());
		configure(c, record, spec);
		EXPECT_EQ(c.nominalArcCloses(), std::optional<bool>(false));
		Log::Capture log(0);
		c.compute();
		ASSERT_EQ(c.status(), Algorithm::Success) << logText(log);
		EXPECT_LT(largestBeadError(c, scan, spec, beads), 0.2);

		// Whether the frames close a turn: from the nominal angles (first to last frame, a step
		// more reaching 360 degrees within a step), else from the beads of the last and first frames.
		auto& geometry = Utils::getConeBeamMetadata(*scan.set)->geometry();
		const int n = spec.frames;
		const double step = 360.0 / n;
		struct Case
		{
			double range;
			std::optional<bool> closes;
		};
		for (const Case& k : {Case{360.0, true}, Case{360.0 - step, true}, Case{360.0 - 2.5 * step, false}, Case{210.0, false}, Case{0.0, std::nullopt}})
		{
			geometry.angleRange = k.range;
			EXPECT_EQ(c.nominalArcCloses(), k.closes) << k.range;
			EXPECT_EQ(c.arcCloses(), k.closes.value_or(false)) << k.range;
		}
		geometry.angleRange = 0.0;
		geometry.angles.assign(size_t(n), 0.0);
		for (int i = 0; i < n; ++i)
			geometry.angles[size_t(i)] = 30.0 + 4.0 * i;
		EXPECT_EQ(c.nominalArcCloses(), std::optional<bool>(false));
	}

	// Beads that leave the image and come back give more tracks than beads; the refusal says
	// where they went.
	TEST(CalibrationOfRenderedArcs, BeadsLeavingTheImageAreNamed)
	{
		ConeBeamCalibration::Phantom record;
		record.spheres = 4;
		record.deltaHeight = 16.0;
		record.diameter = 80.0;
		const std::vector<Eigen::Vector3d> beads = phantomBeads(record);
		CalibrationFixture::ArcScanSpec spec;
		spec.mount = uprightMount();
		spec.width = 180;
		spec.principalPoint.x() = 90.2;
		const CalibrationFixture::ArcScan scan = CalibrationFixture::renderArcScan(beads, spec);
		ConeBeamCalibration c(scan.set.get());
		configure(c, record, spec);
		Log::Capture log(0);
		c.compute();
		EXPECT_EQ(c.status(), Algorithm::Unusable);
		EXPECT_TRUE(log.contains("tracks begin or end at the image's rim: keep every bead inside the image in every frame")) << logText(log);
	}
}
