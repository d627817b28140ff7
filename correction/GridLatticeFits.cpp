#include "correction/GridBasedDistortionCorrectionUtils.h"

#include "host/lib/Random.h"

#include <Eigen/LU>
#include <Eigen/SVD>

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

namespace Kestrion::CT::GridBasedDistortionCorrectionUtils
{
	namespace
	{
		void requireEqualLengths(const char* fit, const std::vector<Eigen::Vector2d>& source, const std::vector<Eigen::Vector2d>& target)
		{
			if (source.size() != target.size())
				throw std::invalid_argument(std::string(fit) + ": " + std::to_string(source.size()) + " sources for " + std::to_string(target.size()) +
				                            " targets");
		}

		Eigen::Vector2d mean(const std::vector<Eigen::Vector2d>& points)
		{
			Eigen::Vector2d sum = Eigen::Vector2d::Zero();
			for (const Eigen::Vector2d& p : points)
				sum += p;
			return sum / static_cast<double>(points.size());
		}
	}

	Handedness handednessOf(const Eigen::Matrix3d& latticeToWorld)
	{
		return latticeToWorld.topLeftCorner<2, 2>().determinant() < 0.0 ? Handedness::Mirrored : Handedness::Proper;
	}

	ScaleRotationFit fitScaleAndRotation(const std::vector<Eigen::Vector2d>& source, const std::vector<Eigen::Vector2d>& target, Handedness handedness)
	{
		requireEqualLengths("fitScaleAndRotation", source, target);
		const Eigen::Vector2d cs = mean(source);
		const Eigen::Vector2d ct = mean(target);
		double sourceSpread = 0.0;
		double targetSpread = 0.0;
		Eigen::Matrix2d covariance = Eigen::Matrix2d::Zero();
		for (size_t k = 0; k < source.size(); ++k)
		{
			const Eigen::Vector2d s = source[k] - cs;
			const Eigen::Vector2d t = target[k] - ct;
			sourceSpread += s.squaredNorm();
			targetSpread += t.squaredNorm();
			covariance += t * s.transpose();
		}

		ScaleRotationFit fit;
		fit.scale = std::sqrt(targetSpread / sourceSpread);
		// The two-sided Jacobi method is what the divide-and-conquer solver runs below 16 columns
		// anyway, at a quarter of its compile time.
		const Eigen::JacobiSVD<Eigen::Matrix2d> svd(covariance, Eigen::ComputeFullU | Eigen::ComputeFullV);
		const Eigen::Matrix2d u = svd.matrixU();
		const Eigen::Matrix2d v = svd.matrixV();
		// U V^T alone is the best orthogonal matrix, which for a mirrored point set is a
		// reflection; flipping the axis of the smaller singular value gives the best one of the
		// handedness asked for.
		const double wanted = handedness == Handedness::Proper ? 1.0 : -1.0;
		const double d = (u * v.transpose()).determinant() * wanted < 0.0 ? -1.0 : 1.0;
		fit.rotation = u * Eigen::Vector2d(1.0, d).asDiagonal() * v.transpose();
		fit.translation = ct - fit.scale * fit.rotation * cs;
		return fit;
	}

	ScaleRotationFit fitScaleAndRotationRobust(const std::vector<Eigen::Vector2d>& source, const std::vector<Eigen::Vector2d>& target, Handedness handedness)
	{
		requireEqualLengths("fitScaleAndRotationRobust", source, target);
		if (source.size() < 3)
			throw std::invalid_argument("fitScaleAndRotationRobust: needs at least three pairs, got " + std::to_string(source.size()));

		const auto n = static_cast<std::int64_t>(source.size());
		Random::Generator random;
		double bestMedian = std::numeric_limits<double>::max();
		ScaleRotationFit best;
		std::vector<double> residuals(source.size());
		std::vector<Eigen::Vector2d> sampleSource(3);
		std::vector<Eigen::Vector2d> sampleTarget(3);
		for (int iteration = 0; iteration < 100; ++iteration)
		{
			std::int64_t drawn[3];
			int count = 0;
			while (count < 3)
			{
				const std::int64_t index = random.getUniformInteger(0, n - 1);
				if (std::find(drawn, drawn + count, index) != drawn + count)
					continue;
				drawn[count] = index;
				sampleSource[static_cast<size_t>(count)] = source[static_cast<size_t>(index)];
				sampleTarget[static_cast<size_t>(count)] = target[static_cast<size_t>(index)];
				++count;
			}
			const ScaleRotationFit fit = fitScaleAndRotation(sampleSource, sampleTarget, handedness);
			for (size_t k = 0; k < source.size(); ++k)
				residuals[k] = (target[k] - (fit.scale * fit.rotation * source[k] + fit.translation)).squaredNorm();
			const auto middle = residuals.begin() + n / 2;
			std::nth_element(residuals.begin(), middle, residuals.end());
			if (*middle < bestMedian)
			{
				bestMedian = *middle;
				best = fit;
			}
		}
		return best;
	}

	Eigen::Matrix3d fitAffineMatrix(const std::vector<Eigen::Vector2d>& source, const std::vector<Eigen::Vector2d>& target)
	{
		requireEqualLengths("fitAffineMatrix", source, target);
		const auto n = static_cast<Eigen::Index>(source.size());
		Eigen::MatrixXd design = Eigen::MatrixXd::Zero(2 * n, 6);
		Eigen::VectorXd values(2 * n);
		for (Eigen::Index k = 0; k < n; ++k)
		{
			const Eigen::Vector2d& s = source[static_cast<size_t>(k)];
			const Eigen::Vector2d& t = target[static_cast<size_t>(k)];
			design.row(2 * k) << s.x(), s.y(), 1.0, 0.0, 0.0, 0.0;
			design.row(2 * k + 1) << 0.0, 0.0, 0.0, s.x(), s.y(), 1.0;
			values(2 * k) = t.x();
			values(2 * k + 1) = t.y();
		}
		Eigen::VectorXd p = Eigen::VectorXd::Zero(6);
		if (n > 0)
			p = Eigen::JacobiSVD<Eigen::MatrixXd, Eigen::ColPivHouseholderQRPreconditioner>(design, Eigen::ComputeThinU | Eigen::ComputeThinV).solve(values);
		Eigen::Matrix3d result;
		result << p(0), p(1), p(2), p(3), p(4), p(5), 0.0, 0.0, 1.0;
		return result;
	}
}
