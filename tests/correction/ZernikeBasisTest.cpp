#include "correction/ZernikeBasis.h"

#include "host/lib/Random.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

namespace
{
	using namespace Kestrion::CT::GridBasedDistortionCorrectionUtils;

	TEST(ZernikeBasis, BinomialCoefficientsAndRadialPolynomials)
	{
		EXPECT_EQ(binom(5, 2), 10u);
		EXPECT_EQ(binom(3, 5), 0u);
		EXPECT_EQ(binom(7, 0), 1u);
		EXPECT_EQ(binom(7, 7), 1u);
		// Pascal's rule over a range where the recursion takes both of its branches.
		for (std::uint64_t n = 2; n < 30; ++n)
			for (std::uint64_t k = 1; k < n; ++k)
				EXPECT_EQ(binom(n, k), binom(n - 1, k - 1) + binom(n - 1, k)) << n << " " << k;

		EXPECT_EQ(ZernikeRnmrho(0, 0, 0.0), 1.0);
		EXPECT_EQ(ZernikeRnmrho(0, 0, 0.7), 1.0);
		EXPECT_DOUBLE_EQ(ZernikeRnmrho(4, 0, 1.0), 1.0);
		EXPECT_EQ(ZernikeRnmrho(2, 4, 0.3), 0.0);
		EXPECT_EQ(ZernikeRnmrho(2, 4, 1.7), 0.0);
	}

	/// The basis of order 5 written out, in basis order.
	std::vector<std::function<double(double, double)>> closedForms()
	{
		using std::cos, std::sin, std::pow;
		return {
			[](double, double) { return 1.0; },
			[](double r, double t) { return r * cos(t); },
			[](double r, double t) { return -r * sin(t); },
			[](double r, double) { return 2 * r * r - 1; },
			[](double r, double t) { return r * r * cos(2 * t); },
			[](double r, double t) { return -r * r * sin(2 * t); },
			[](double r, double t) { return (3 * pow(r, 3) - 2 * r) * cos(t); },
			[](double r, double t) { return -(3 * pow(r, 3) - 2 * r) * sin(t); },
			[](double r, double t) { return pow(r, 3) * cos(3 * t); },
			[](double r, double t) { return -pow(r, 3) * sin(3 * t); },
			[](double r, double) { return 6 * pow(r, 4) - 6 * r * r + 1; },
			[](double r, double t) { return (4 * pow(r, 4) - 3 * r * r) * cos(2 * t); },
			[](double r, double t) { return -(4 * pow(r, 4) - 3 * r * r) * sin(2 * t); },
			[](double r, double t) { return pow(r, 4) * cos(4 * t); },
			[](double r, double t) { return -pow(r, 4) * sin(4 * t); },
			[](double r, double t) { return (10 * pow(r, 5) - 12 * pow(r, 3) + 3 * r) * cos(t); },
			[](double r, double t) { return -(10 * pow(r, 5) - 12 * pow(r, 3) + 3 * r) * sin(t); },
			[](double r, double t) { return (5 * pow(r, 5) - 4 * pow(r, 3)) * cos(3 * t); },
			[](double r, double t) { return -(5 * pow(r, 5) - 4 * pow(r, 3)) * sin(3 * t); },
			[](double r, double t) { return pow(r, 5) * cos(5 * t); },
			[](double r, double t) { return -pow(r, 5) * sin(5 * t); },
		};
	}

	TEST(ZernikeBasis, TwentyOneFunctionsFollowTheTable)
	{
		const auto forms = closedForms();
		ASSERT_EQ(zernikeBasisSize(5), 21);
		// Corners of the frame lie outside the unit circle and are evaluated without clamping.
		const std::vector<UnitDiskPointWithValue> samples = {{{0.3, 0.4}, 0}, {{-0.8, 0.1}, 0}, {{0.05, -0.9}, 0}, {{-0.6, -0.7}, 0}, {{1.0, 1.0}, 0}, {{-1.0, 0.5}, 0}};
		const Eigen::MatrixXd design = evalZernikeAtPts(samples, 5);
		ASSERT_EQ(design.rows(), 6);
		ASSERT_EQ(design.cols(), 21);
		for (size_t k = 0; k < samples.size(); ++k)
		{
			const Eigen::Vector2d q = samples[k].point;
			const double r = q.norm(), t = std::atan2(q.y(), q.x());
			for (int j = 0; j < 21; ++j)
			{
				EXPECT_NEAR(design(static_cast<Eigen::Index>(k), j), forms[static_cast<size_t>(j)](r, t), 1e-14) << "function " << j << " at sample " << k;
				Eigen::VectorXd unit = Eigen::VectorXd::Zero(21);
				unit(j) = 1.0;
				EXPECT_NEAR(evalZernike(unit, q, 5), forms[static_cast<size_t>(j)](r, t), 1e-14) << "function " << j << " at sample " << k;
			}
		}
		// |q| = sqrt(2): 6 * 4 - 6 * 2 + 1.
		Eigen::VectorXd c10 = Eigen::VectorXd::Zero(21);
		c10(10) = 1.0;
		EXPECT_NEAR(evalZernike(c10, {1.0, 1.0}, 5), 13.0, 1e-12);
	}

	TEST(ZernikeBasis, ExpansionAtTheCentre)
	{
		Kestrion::Random::Generator random(7);
		Eigen::VectorXd c(21);
		for (Eigen::Index j = 0; j < 21; ++j)
			c(j) = random.getUniformReal(-1.0, 1.0);
		EXPECT_NEAR(evalZernike(c, Eigen::Vector2d::Zero(), 5), c(0) - c(3) + c(10), 1e-15);
	}

	TEST(ZernikeBasis, LeastSquaresFitRecoversCoefficients)
	{
		Kestrion::Random::Generator random(46);
		Eigen::VectorXd truth(21);
		for (Eigen::Index j = 0; j < 21; ++j)
			truth(j) = random.getUniformReal(-2.0, 2.0);
		std::vector<UnitDiskPointWithValue> samples;
		for (int k = 0; k < 200; ++k)
		{
			UnitDiskPointWithValue s;
			s.point = {random.getUniformReal(-1.0, 1.0), random.getUniformReal(-1.0, 1.0)};
			s.value = evalZernike(truth, s.point, 5);
			samples.push_back(s);
		}
		const Eigen::VectorXd fitted = fitZernike(evalZernikeAtPts(samples, 5), samples);
		ASSERT_EQ(fitted.size(), 21);
		for (Eigen::Index j = 0; j < 21; ++j)
			EXPECT_NEAR(fitted(j), truth(j), 1e-9) << j;
	}

	TEST(ZernikeBasis, EmptyAndMismatchedSamples)
	{
		const std::vector<UnitDiskPointWithValue> none;
		const Eigen::MatrixXd design = evalZernikeAtPts(none, 5);
		EXPECT_EQ(design.rows(), 0);
		EXPECT_EQ(design.cols(), 21);
		const Eigen::VectorXd c = fitZernike(design, none);
		ASSERT_EQ(c.size(), 21);
		EXPECT_TRUE(c.isZero(0.0));

		// A design matrix of other samples, and too short a coefficient vector, would read past the ends.
		const std::vector<UnitDiskPointWithValue> two = {{{0.1, 0.2}, 1.0}, {{0.3, -0.2}, 2.0}};
		EXPECT_THROW(fitZernike(design, two), std::invalid_argument);
		EXPECT_THROW(evalZernike(Eigen::VectorXd::Zero(20), {0.1, 0.1}, 5), std::invalid_argument);
	}
}
