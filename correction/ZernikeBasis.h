#pragma once
// Zernike polynomials on normalised frame coordinates, for modelling one displacement component
// over a projection frame.
//
// A frame spans [-1, 1] in both axes, so its corners lie outside the unit circle; they are
// evaluated with the same polynomials (nothing is clamped). The basis of maximum radial order N
// has (N + 1)(N + 2) / 2 functions: radial order n from 0 to N, and inside n the azimuthal order m
// from n mod 2 to n in steps of 2; m = 0 gives R_n^0(rho), m > 0 gives R_n^m(rho) cos(m theta)
// followed by -R_n^m(rho) sin(m theta). No normalisation factors are applied.
#include <Eigen/Core>

#include <cstdint>
#include <vector>

namespace Kestrion::CT::GridBasedDistortionCorrectionUtils
{
	/// One sample: a point in normalised coordinates and one displacement component there.
	struct UnitDiskPointWithValue
	{
		Eigen::Vector2d point = Eigen::Vector2d::Zero();
		double value = 0.0;
	};

	/// Number of basis functions up to radial order `maxOrder` (21 for 5).
	int zernikeBasisSize(int maxOrder);

	/// The binomial coefficient C(n, k); 0 for k > n.
	std::uint64_t binom(std::uint64_t n, std::uint64_t k);

	/// The radial polynomial R_n^m(rho); 0 when n - m < -1. Only even, non-negative n - m are
	/// meaningful; the basis asks for nothing else.
	double ZernikeRnmrho(int n, int m, double rho);

	/// The design matrix: one row per sample, holding the basis functions in basis order at the
	/// sample's point.
	Eigen::MatrixXd evalZernikeAtPts(const std::vector<UnitDiskPointWithValue>& samples, int maxOrder);

	/// Least-squares coefficients of A c = (sample values), row k of A belonging to sample k. A
	/// rank-deficient system (fewer samples than functions, among others) gives the basic solution
	/// of a column-pivoting QR decomposition; no samples give a zero vector with one entry per
	/// column of A.
	Eigen::VectorXd fitZernike(const Eigen::MatrixXd& designMatrix, const std::vector<UnitDiskPointWithValue>& samples);

	/// The expansion with coefficients `coefficients` (basis order) at `q`.
	double evalZernike(Eigen::VectorXd coefficients, const Eigen::Vector2d& q, int maxOrder);
}
