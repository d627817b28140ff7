#include "host/lib/Geometry.h"

#include "host/lib/Random.h"

#include <Eigen/Eigenvalues>

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

namespace Kestrion::Geometry
{
	namespace
	{
		struct Candidate
		{
			int count = -1;
			double squares = std::numeric_limits<double>::infinity();
			double slope = 0.0;
			double intercept = 0.0;
		};

		Candidate score(const std::vector<Eigen::Vector2d>& points, const Eigen::Vector2d& p, const Eigen::Vector2d& q, double threshold)
		{
			Candidate c;
			c.slope = (q.y() - p.y()) / (q.x() - p.x());
			c.intercept = p.y() - c.slope * p.x();
			c.count = 0;
			c.squares = 0.0;
			for (const auto& point : points)
			{
				const double r = point.y() - (c.slope * point.x() + c.intercept);
				if (std::abs(r) <= threshold)
				{
					++c.count;
					c.squares += r * r;
				}
			}
			return c;
		}

		bool better(const Candidate& a, const Candidate& b) { return a.count > b.count || (a.count == b.count && a.squares < b.squares); }
	}

	bool fitLineRANSAC(const std::vector<Eigen::Vector2d>& points, Eigen::Vector3d& line, std::vector<Eigen::Vector2d>& inliers, double threshold,
		std::uint64_t seed, int iterations)
	{
		if (points.empty())
			return false;
		for (const auto& p : points)
			if (!p.allFinite())
				return false;
		const size_t n = points.size();
		Candidate best;
		auto consider = [&](size_t i, size_t j) {
			if (points[i].x() == points[j].x())
				return;
			const Candidate c = score(points, points[i], points[j], threshold);
			if (better(c, best))
				best = c;
		};
		if (n <= 64)
		{
			for (size_t i = 0; i < n; ++i)
				for (size_t j = i + 1; j < n; ++j)
					consider(i, j);
		}
		else
		{
			Random::Pcg64Engine engine(seed);
			for (int k = 0; k < iterations; ++k)
			{
				const size_t i = static_cast<size_t>(engine() % n), j = static_cast<size_t>(engine() % n);
				if (i != j)
					consider(i, j);
			}
		}

		std::vector<Eigen::Vector2d> chosen;
		if (best.count < 0)
			chosen = points; // one x for all points: no slope to fit
		else
			for (const auto& p : points)
				if (std::abs(p.y() - (best.slope * p.x() + best.intercept)) <= threshold)
					chosen.push_back(p);

		// Least squares of y over x on the chosen points.
		double sx = 0.0, sy = 0.0;
		for (const auto& p : chosen)
			sx += p.x(), sy += p.y();
		const double count = static_cast<double>(chosen.size());
		const double mx = sx / count, my = sy / count;
		double sxx = 0.0, sxy = 0.0;
		for (const auto& p : chosen)
		{
			sxx += (p.x() - mx) * (p.x() - mx);
			sxy += (p.x() - mx) * (p.y() - my);
		}
		const double slope = sxx > 0.0 ? sxy / sxx : 0.0;
		line = Eigen::Vector3d(slope, -1.0, my - slope * mx);
		inliers = std::move(chosen);
		return true;
	}

	bool fitPlane(const std::vector<Eigen::Vector3d>& points, Eigen::Vector4d* plane, double* planarity, bool)
	{
		if (points.size() < 3)
			return false;
		Eigen::Vector3d centre = Eigen::Vector3d::Zero();
		for (const Eigen::Vector3d& p : points)
		{
			if (!p.allFinite())
				return false;
			centre += p;
		}
		centre /= double(points.size());
		Eigen::Matrix3d scatter = Eigen::Matrix3d::Zero();
		for (const Eigen::Vector3d& p : points)
			scatter += (p - centre) * (p - centre).transpose();
		// The smallest eigenvalue of the scatter is the sum of squared distances from the plane.
		Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d> eigen(scatter);
		const Eigen::Vector3d normal = eigen.eigenvectors().col(0);
		if (plane)
			*plane << normal, -normal.dot(centre);
		if (planarity)
			*planarity = std::sqrt(std::max(0.0, eigen.eigenvalues()(0)));
		return true;
	}
}
