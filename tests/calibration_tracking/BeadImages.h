#pragma once
// Projections of beads drawn with known sub-pixel centres and radii: dark discs whose pixels are
// darkened in proportion to the part of the pixel the disc covers, on a smooth background.
#include "host/lib/MemImage.h"

#include <Eigen/Core>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace Kestrion::CT::TrackingTest
{
	struct Disc
	{
		Eigen::Vector2d centre;
		double radius;
	};

	/// The part of pixel (x, y) (a unit square about its centre) inside the disc, from 16 x 16
	/// samples where the disc's edge passes through the pixel.
	inline double coverage(const Disc& d, int x, int y)
	{
		const double distance = std::hypot(x - d.centre.x(), y - d.centre.y());
		if (distance <= d.radius - 0.75)
			return 1.0;
		if (distance >= d.radius + 0.75)
			return 0.0;
		const int n = 16;
		int in = 0;
		for (int j = 0; j < n; ++j)
			for (int i = 0; i < n; ++i)
			{
				const double sx = x - 0.5 + (i + 0.5) / n, sy = y - 0.5 + (j + 0.5) / n;
				if ((sx - d.centre.x()) * (sx - d.centre.x()) + (sy - d.centre.y()) * (sy - d.centre.y()) < d.radius * d.radius)
					++in;
			}
		return double(in) / (n * n);
	}

	/// A 16-bit projection: background(x, y) minus depth times each disc's coverage.
	inline std::unique_ptr<TypedImage<std::uint16_t>> drawBeads(int width, int height, const std::vector<Disc>& discs, double depth,
		const std::function<double(int, int)>& background)
	{
		auto image = std::make_unique<TypedImage<std::uint16_t>>(width, height);
		for (int y = 0; y < height; ++y)
			for (int x = 0; x < width; ++x)
				image->at(x, y) = static_cast<std::uint16_t>(std::lround(background(x, y)));
		for (const Disc& d : discs)
		{
			const int x0 = std::max(0, int(d.centre.x() - d.radius) - 2), x1 = std::min(width - 1, int(d.centre.x() + d.radius) + 2);
			const int y0 = std::max(0, int(d.centre.y() - d.radius) - 2), y1 = std::min(height - 1, int(d.centre.y() + d.radius) + 2);
			for (int y = y0; y <= y1; ++y)
				for (int x = x0; x <= x1; ++x)
				{
					const double c = coverage(d, x, y);
					if (c > 0)
						image->at(x, y) = static_cast<std::uint16_t>(std::lround(background(x, y) - depth * c));
				}
		}
		return image;
	}
}
