#include "host/lib/FiducialExtraction.h"

#include "host/lib/MemImage.h"
#include "host/lib/SharedImage.h"

#include <Eigen/Dense>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

namespace Kestrion
{
	namespace
	{
		double fullScale(PixelType type)
		{
			switch (type)
			{
			case PixelType::UByte:
				return 255.0;
			case PixelType::UShort:
				return 65535.0;
			case PixelType::Short:
				return 32767.0;
			default:
				return 1.0;
			}
		}

		/// Algebraic fit x² + y² + D x + E y + F = 0, then Gauss-Newton on the geometric distances.
		bool fitCircle(const std::vector<Eigen::Vector2d>& points, Eigen::Vector2d& centre, double& radius)
		{
			const size_t n = points.size();
			Eigen::Vector2d mean = Eigen::Vector2d::Zero();
			for (const Eigen::Vector2d& p : points)
				mean += p;
			mean /= double(n);
			Eigen::MatrixX3d A(n, 3);
			Eigen::VectorXd b(n);
			for (size_t i = 0; i < n; ++i)
			{
				const Eigen::Vector2d q = points[i] - mean;
				A.row(Eigen::Index(i)) << q.x(), q.y(), 1.0;
				b(Eigen::Index(i)) = -q.squaredNorm();
			}
			const Eigen::Vector3d s = A.colPivHouseholderQr().solve(b);
			Eigen::Vector2d c(-0.5 * s(0), -0.5 * s(1));
			double r2 = c.squaredNorm() - s(2);
			if (!(r2 > 0) || !std::isfinite(r2))
				return false;
			double r = std::sqrt(r2);
			for (int iteration = 0; iteration < 20; ++iteration)
			{
				Eigen::Matrix3d JtJ = Eigen::Matrix3d::Zero();
				Eigen::Vector3d Jtr = Eigen::Vector3d::Zero();
				for (const Eigen::Vector2d& p : points)
				{
					const Eigen::Vector2d d = p - mean - c;
					const double len = d.norm();
					if (len < 1e-12)
						continue;
					const Eigen::Vector3d J(-d.x() / len, -d.y() / len, -1.0);
					const double res = len - r;
					JtJ += J * J.transpose();
					Jtr += J * res;
				}
				const Eigen::Vector3d step = JtJ.ldlt().solve(-Jtr);
				if (!step.allFinite())
					break;
				c += step.head<2>();
				r += step(2);
				if (step.norm() < 1e-10)
					break;
			}
			if (!(r > 0) || !std::isfinite(r) || !c.allFinite())
				return false;
			centre = c + mean;
			radius = r;
			return true;
		}
	}

	FiducialExtraction::FiducialExtraction(const SharedImage& image)
		: m_image(image.mem())
	{
	}

	bool FiducialExtraction::findCircle(const Eigen::Vector2i& start, const Eigen::Vector2d& window, Eigen::Vector2d& centre, double& radius) const
	{
		if (!m_image || m_image->width() < 3 || m_image->height() < 3 || !window.allFinite())
			return false;
		const int w = m_image->width(), h = m_image->height(), channels = m_image->channels();
		const double margin = 2.0;
		const int x0 = std::max(0, int(std::floor(start.x() - 0.5 * window.x() - margin)));
		const int y0 = std::max(0, int(std::floor(start.y() - 0.5 * window.y() - margin)));
		const int x1 = std::min(w - 1, int(std::ceil(start.x() + 0.5 * window.x() + margin)));
		const int y1 = std::min(h - 1, int(std::ceil(start.y() + 0.5 * window.y() + margin)));
		const int bw = x1 - x0 + 1, bh = y1 - y0 + 1;
		if (bw < 3 || bh < 3)
			return false;

		std::vector<double> v(size_t(bw) * bh);
		const auto* u16 = TypedImage<std::uint16_t>::cast(m_image);
		for (int y = 0; y < bh; ++y)
			for (int x = 0; x < bw; ++x)
			{
				const std::int64_t e = (std::int64_t(y0 + y) * w + (x0 + x)) * channels;
				v[size_t(y) * bw + x] = u16 ? double((*u16)[e]) : m_image->valueAt(e);
			}
		auto at = [&](int x, int y) { return v[size_t(y) * bw + x]; };

		const double dark = *std::min_element(v.begin(), v.end());
		std::vector<double> ring;
		for (int x = 0; x < bw; ++x)
			ring.push_back(at(x, 0)), ring.push_back(at(x, bh - 1));
		for (int y = 1; y + 1 < bh; ++y)
			ring.push_back(at(0, y)), ring.push_back(at(bw - 1, y));
		std::nth_element(ring.begin(), ring.begin() + ring.size() / 2, ring.end());
		const double bright = ring[ring.size() / 2];
		if (!(bright - dark >= double(m_contrastThreshold) * fullScale(m_image->pixelType())) || !(bright > dark))
			return false;
		const double iso = 0.5 * (dark + bright);

		// The dark pixel where the fill starts: the start pixel, or the dark pixel nearest to it.
		int sx = -1, sy = -1;
		double best = std::numeric_limits<double>::infinity();
		for (int y = 0; y < bh; ++y)
			for (int x = 0; x < bw; ++x)
				if (at(x, y) < iso)
				{
					const double d = std::hypot(x0 + x - start.x(), y0 + y - start.y());
					if (d < best)
						best = d, sx = x, sy = y;
				}
		if (sx < 0)
			return false;

		std::vector<std::uint8_t> inside(v.size(), 0);
		std::vector<std::pair<int, int>> stack{{sx, sy}};
		inside[size_t(sy) * bw + sx] = 1;
		std::vector<Eigen::Vector2d> edge;
		const int dx[4] = {-1, 1, 0, 0}, dy[4] = {0, 0, -1, 1};
		while (!stack.empty())
		{
			const auto [x, y] = stack.back();
			stack.pop_back();
			for (int k = 0; k < 4; ++k)
			{
				const int nx = x + dx[k], ny = y + dy[k];
				if (nx < 0 || ny < 0 || nx >= bw || ny >= bh)
					continue;
				const size_t j = size_t(ny) * bw + nx;
				if (at(nx, ny) < iso)
				{
					if (!inside[j])
					{
						inside[j] = 1;
						stack.emplace_back(nx, ny);
					}
					continue;
				}
				const double t = (iso - at(x, y)) / (at(nx, ny) - at(x, y));
				edge.emplace_back(x0 + x + t * dx[k], y0 + y + t * dy[k]);
			}
		}
		if (edge.size() < 6)
			return false;

		Eigen::Vector2d c;
		double r = 0.0;
		if (!fitCircle(edge, c, r))
			return false;
		if (c.x() < x0 || c.x() > x1 || c.y() < y0 || c.y() > y1)
			return false;
		centre = c;
		radius = r;
		return true;
	}
}
