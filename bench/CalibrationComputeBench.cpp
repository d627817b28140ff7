// The host's calibration compute on a scan of the default helix phantom: bead detection of all
// frames on one thread and on several (same points required), tracking, and the calibration run.
// Frames are drawn on the CPU: each bead a dark disc of its projected size at the pixel where the
// circular device model projects it (source 700 mm from the centre, 1200 mm from the detector,
// 0.25 mm pixels at 1024 pixels across). Every timed figure is the median of several runs.
//
// Usage: bench_calibration_compute [frames=400] [size=1024] [threads=8] [runs=3]
#include "calibration/ConeBeamCalibration.h"
#include "data/ConeBeamMetadata.h"
#include "data/ConeBeamUtils.h"
#include "data/DeviceParameters.h"
#include "host/core/Timer.h"
#include "host/lib/SharedImageSet.h"
#include "tests/calibration_tracking/BeadImages.h"

#include <Eigen/Geometry>
#include <omp.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace
{
	double median(std::vector<double> v)
	{
		std::sort(v.begin(), v.end());
		return v[v.size() / 2];
	}

	bool samePoints(const std::vector<Kestrion::CT::ConeBeamCalibration::PointList>& a, const std::vector<Kestrion::CT::ConeBeamCalibration::PointList>& b)
	{
		if (a.size() != b.size())
			return false;
		for (size_t i = 0; i < a.size(); ++i)
		{
			if (a[i].size() != b[i].size())
				return false;
			for (size_t k = 0; k < a[i].size(); ++k)
				if (a[i][k].x != b[i][k].x || a[i][k].y != b[i][k].y || a[i][k].size != b[i][k].size || a[i][k].track != b[i][k].track)
					return false;
		}
		return true;
	}
}

int main(int argc, char** argv)
{
	using namespace Kestrion;
	using namespace Kestrion::CT;
	const int frames = argc > 1 ? std::max(3, std::atoi(argv[1])) : 400;
	const int size = argc > 2 ? std::max(64, std::atoi(argv[2])) : 1024;
	const int threads = argc > 3 ? std::max(1, std::atoi(argv[3])) : 8;
	const int runs = argc > 4 ? std::max(1, std::atoi(argv[4])) : 3;
	const double pixel = 0.25 * 1024.0 / size;

	Vision::DeviceParameters device;
	device.sourceDetDistance = 1200.0;
	device.sourcePatDistance = 700.0;
	device.detSizeX = device.detSizeY = size * pixel;
	device.angleRange = 360.0 * (frames - 1) / frames;
	device.numFrames = frames;

	// The phantom stands with bead 0 lowest in the images, the order in which tracks are numbered.
	ConeBeamCalibration reference(nullptr);
	reference.setPhantom(ConeBeamCalibration::Phantom{});
	std::vector<Eigen::Vector3d> beads;
	for (const Eigen::Vector3d& X : reference.phantomPoints)
		beads.emplace_back(X.x(), -X.y(), -X.z());

	Timer drawing;
	auto set = Utils::makeConeBeamData();
	std::vector<std::unique_ptr<TypedImage<std::uint16_t>>> images(static_cast<size_t>(frames));
#pragma omp parallel for schedule(dynamic)
	for (int i = 0; i < frames; ++i)
	{
		Eigen::Matrix<double, 3, 4> P;
		Vision::computeDeviceProjectionMatrices(i, device, size, size, P);
		std::vector<TrackingTest::Disc> discs;
		for (const Eigen::Vector3d& X : beads)
		{
			const Eigen::Vector3d h = P * X.homogeneous();
			// The bead's radius magnified by its distance from the source.
			const Eigen::Vector3d source = -P.leftCols<3>().inverse() * P.col(3);
			const double magnification = device.sourceDetDistance / (X - source).norm();
			discs.push_back({h.hnormalized(), 1.5 * magnification / pixel});
		}
		images[size_t(i)] = TrackingTest::drawBeads(size, size, discs, 15000, [](int x, int y) { return 40000.0 - 6.0 * x + 3.0 * y; });
	}
	for (auto& image : images)
		set->add(std::move(image));
	Utils::getConeBeamMetadata(*set)->p_i0.setValue(1.0);
	std::printf("scan: %d frames of %d x %d pixels of %.3f mm, drawn in %.2f s\n", frames, size, size, pixel, drawing.time());

	ConeBeamCalibration calibration(set.get());
	calibration.pixelSize = pixel;
	calibration.setPhantom(ConeBeamCalibration::Phantom{});
	const int previous = omp_get_max_threads();
	auto detect = [&](int n, std::vector<double>& times) {
		omp_set_num_threads(n);
		for (int r = 0; r < runs; ++r)
		{
			Timer timer;
			calibration.extractPoints(-1);
			times.push_back(timer.time());
		}
		return calibration.framePoints;
	};
	std::vector<double> oneThread, manyThreads;
	const auto pointsOne = detect(1, oneThread);
	const auto pointsMany = detect(threads, manyThreads);
	omp_set_num_threads(previous);
	size_t detections = 0;
	for (const auto& frame : pointsMany)
		detections += frame.size();
	const bool same = samePoints(pointsOne, pointsMany);
	std::printf("detection, 1 thread:      %8.3f s  (median of %d)\n", median(oneThread), runs);
	std::printf("detection, %d threads:    %8.3f s  (median of %d)  speed-up %.2f x, %s points (%zu detections)\n", threads, median(manyThreads), runs,
		median(oneThread) / median(manyThreads), same ? "same" : "DIFFERENT", detections);

	std::vector<double> tracking;
	int tracks = 0;
	for (int r = 0; r < runs; ++r)
	{
		calibration.framePoints = pointsMany;
		Timer timer;
		tracks = calibration.trackPoints();
		tracking.push_back(timer.time());
	}
	std::printf("tracking:                 %8.3f s  (median of %d), %d tracks for %zu beads\n", median(tracking), runs, tracks, beads.size());

	const auto tracked = calibration.framePoints;
	std::vector<double> calibrating;
	bool ok = true;
	for (int r = 0; r < runs; ++r)
	{
		calibration.framePoints = tracked;
		calibration.reprojectionErrors.clear();
		Timer timer;
		ok = calibration.run(nullptr) && ok;
		calibrating.push_back(timer.time());
	}
	std::printf("calibration run:          %8.3f s  (median of %d), %s, mean reprojection error %.4f px\n", median(calibrating), runs, ok ? "succeeded" : "FAILED",
		calibration.meanReprojectionError);
	return same && ok ? 0 : 1;
}
