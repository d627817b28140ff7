#include "correction/ZernikeBasis.h"

#include <Eigen/QR>

#include <cmath>
#include <stdexcept>

namespace Kestrion::CT::GridBasedDistortionCorrectionUtils
{
	namespace
	{
		/// Calls `visit(index, n, m, sine)` for every basis function in basis order.
		template <class Visit>
		void forEachBasisFunction(int maxOrder, Visit&& visit)
		{
			int index = 0;
			for (int n = 0; n <= maxOrder; ++n)
				for (int m = n % 2; m <= n; m += 2)
				{
					visit(index++, n, m, false);
					if (m > 0)
						visit(index++, n, m, true);
				}
		}

		double basisValue(int n, int m, bool sine, double rho, double theta)
		{
			const double radial = ZernikeRnmrho(n, m, rho);
			if (m == 0)
				return radial;
			return sine ? radial * std::sin(-m * theta) : radial * std::cos(m * theta);
		}
	}

	int zernikeBasisSize(int maxOrder) { return maxOrder < 0 ? 0 : (maxOrder + 1) * (maxOrder + 2) / 2; }

	std::uint64_t binom(std::uint64_t n, std::uint64_t k)
	{
		if (k > n)
			return 0;
		if (k == 0 || k == n)
			return 1;
		if (k == 1 || k == n - 1)
			return n;
		// Each step divides exactly: n * C(n - 1, k - 1) = k * C(n, k).
		if (2 * k < n)
			return n * binom(n - 1, k - 1) / k;
		return n * binom(n - 1, k) / (n - k);
	}

	double ZernikeRnmrho(int n, int m, double rho)
	{
		if (n - m < -1)
			return 0.0;
		const int bigK = (n - m) / 2;
		double sum = 0.0;
		for (int k = 0; k <= bigK; ++k)
		{
			const double sign = k % 2 == 0 ? 1.0 : -1.0;
			const auto c1 = static_cast<double>(binom(static_cast<std::uint64_t>(n - k), static_cast<std::uint64_t>(k)));
			const auto c2 = static_cast<double>(binom(static_cast<std::uint64_t>(n - 2 * k), static_cast<std::uint64_t>(bigK - k)));
			sum += sign * c1 * c2 * std::pow(rho, n - 2 * k);
		}
		return sum;
	}

	Eigen::MatrixXd evalZernikeAtPts(const std::vector<UnitDiskPointWithValue>& samples, int maxOrder)
	{
		Eigen::MatrixXd design(static_cast<Eigen::Index>(samples.size()), zernikeBasisSize(maxOrder));
		for (Eigen::Index row = 0; row < design.rows(); ++row)
		{
			const Eigen::Vector2d& q = samples[static_cast<size_t>(row)].point;
			const double rho = q.norm();
			const double theta = std::atan2(q.y(), q.x());
			forEachBasisFunction(maxOrder, [&](int index, int n, int m, bool sine) { design(row, index) = basisValue(n, m, sine, rho, theta); });
		}
		return design;
	}

	Eigen::VectorXd fitZernike(const Eigen::MatrixXd& designMatrix, const std::vector<UnitDiskPointWithValue>& samples)
	{
		if (designMatrix.rows() != static_cast<Eigen::Index>(samples.size()))
			throw std::invalid_argument("fitZernike: the design matrix has " + std::to_string(designMatrix.rows()) + " rows for " +
			                            std::to_string(samples.size()) + " samples");
		if (samples.empty())
			return Eigen::VectorXd::Zero(designMatrix.cols());
		Eigen::VectorXd values(designMatrix.rows());
		for (Eigen::Index k = 0; k < values.size(); ++k)
			values(k) = samples[static_cast<size_t>(k)].value;
		return designMatrix.colPivHouseholderQr().solve(values);
	}

	double evalZernike(Eigen::VectorXd coefficients, const Eigen::Vector2d& q, int maxOrder)
	{
		if (coefficients.size() < zernikeBasisSize(maxOrder))
			throw std::invalid_argument("evalZernike: " + std::to_string(coefficients.size()) + " coefficients for " +
			                            std::to_string(zernikeBasisSize(maxOrder)) + " basis functions");
		const double rho = q.norm();
		const double theta = std::atan2(q.y(), q.x());
		double sum = 0.0;
		forEachBasisFunction(maxOrder, [&](int index, int n, int m, bool sine) { sum += coefficients(index) * basisValue(n, m, sine, rho, theta); });
		return sum;
	}
}
