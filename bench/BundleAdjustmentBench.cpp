// Bundle adjustment of 400 frames x 24 beads (the 121.8 mm standard helix) from a perturbed start,
// with the calibration run's limits, on one core: time per iteration and in all. In the same run,
// the same normal equations are factorised densely (Eigen LDLT) for comparison with the sparse
// factorisation. Every figure is the median of several runs.
//
// Usage: bench_bundle_adjustment [runs]
#include "calibration/BundleAdjustment.h"
#include "tests/calibration/CalibrationScan.h"

#include <Eigen/Cholesky>
#include <Eigen/Geometry>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

namespace
{
	using Clock = std::chrono::steady_clock;

	double median(std::vector<double> v)
	{
		std::sort(v.begin(), v.end());
		return v[v.size() / 2];
	}
}

int main(int argc, char** argv)
{
	using namespace Kestrion;
	const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
	Eigen::setNbThreads(1);

	// The 121.8 mm standard helix: 24 beads, 4.5 mm and 15 degrees apart.
	const std::vector<Eigen::Vector3d> beads = CalibrationFixture::defaultHelix(24, 121.8, -4.5, 15.0);
	const CalibrationFixture::CalibrationScan scan = CalibrationFixture::circularScan(400);
	const int C = scan.frames();
	const int P = int(beads.size());

	// The start the calibration run would hand over: poses 2 degrees and 5 mm off, beads 1 mm
	// off, f 2 % off, 0.1 px noise; coordinates normalised by f/10 and the principal point.
	std::mt19937 random(11);
	std::normal_distribution<double> gauss(0.0, 1.0);
	auto direction = [&] { return Eigen::Vector3d(gauss(random), gauss(random), gauss(random)).normalized(); };
	const double f0 = scan.K(0, 0) * 1.02;
	const double s = f0 / 10.0;
	const Eigen::Vector2d c(scan.K(0, 2), scan.K(1, 2));
	std::vector<Eigen::Matrix3d> R0;
	std::vector<Eigen::Vector3d> t0;
	std::vector<Eigen::Vector3d> X0;
	for (int i = 0; i < C; ++i)
	{
		R0.push_back(Eigen::AngleAxisd(2.0 / 180.0 * M_PI, direction()).toRotationMatrix() * scan.R[size_t(i)]);
		t0.push_back(scan.t[size_t(i)] + 5.0 * direction());
	}
	for (const Eigen::Vector3d& X : beads)
		X0.push_back(X + direction());
	std::vector<std::vector<Eigen::Vector2d>> x = scan.imagePoints(beads);
	for (auto& frame : x)
		for (Eigen::Vector2d& q : frame)
			q = (q + 0.1 * Eigen::Vector2d(gauss(random), gauss(random)) - c) / s;
	Eigen::Matrix3d K0 = Eigen::Matrix3d::Identity();
	K0(0, 0) = K0(1, 1) = 10.0;

	std::vector<double> total, perIteration, sparseFactor, initTimes, denseFactor;
	int iterations = 0;
	int factorNonZeros = 0;
	double finalError = 0.0;
	for (int run = 0; run < runs; ++run)
	{
		CT::BundleAdjustment ba;
		ba.m_aspectRatio = 1.0;
		const Clock::time_point start = Clock::now();
		ba.init(C, P);
		const Clock::time_point initialised = Clock::now();
		ba.m_K = K0;
		ba.m_R = R0;
		ba.m_t = t0;
		ba.m_X = X0;
		ba.m_x = x;
		ba.m_visible = CT::BundleAdjustment::Visibility::Ones(C, P);
		ba.run_internal(200, 1e-10, 1e-10, 1e-10, 1e-10, nullptr);
		const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
		total.push_back(seconds);
		initTimes.push_back(std::chrono::duration<double>(initialised - start).count());
		iterations = ba.iterations();
		perIteration.push_back(std::chrono::duration<double>(Clock::now() - initialised).count() / std::max(1, iterations));
		sparseFactor.push_back(ba.factorisationSeconds() / std::max(1, iterations));
		factorNonZeros = ba.factorNonZeros();
		Eigen::VectorXd residual(2 * C * P);
		ba.computeError(residual);
		finalError = std::sqrt(residual.squaredNorm() / (C * P)) * s;

		// The same (damped) normal matrix, factorised densely.
		Eigen::MatrixXd A = ba.denseNormalMatrix();
		A.diagonal() *= 1.0 + 1e-3;
		const Clock::time_point denseStart = Clock::now();
		Eigen::LDLT<Eigen::MatrixXd> ldlt(A);
		denseFactor.push_back(std::chrono::duration<double>(Clock::now() - denseStart).count());
		if (ldlt.info() != Eigen::Success)
			std::printf("dense LDLT reported failure\n");
	}

	std::printf("bundle adjustment: %d cameras x %d points, %d parameters, %d iterations, final RMS %.3g px\n", C, P, 3 + 6 * C + 3 * P, iterations, finalError);
	std::printf("  whole adjustment          %8.3f s (median of %d)\n", median(total), runs);
	std::printf("  init (ordering, symbolic) %8.3f ms\n", 1e3 * median(initTimes));
	std::printf("  per iteration             %8.3f ms\n", 1e3 * median(perIteration));
	std::printf("  sparse LDL factorisation  %8.3f ms per iteration (L holds %d entries)\n", 1e3 * median(sparseFactor), factorNonZeros);
	std::printf("  dense Eigen LDLT          %8.3f ms\n", 1e3 * median(denseFactor));
	std::printf("  dense / sparse factorisation: %.1fx\n", median(denseFactor) / median(sparseFactor));
	return 0;
}
