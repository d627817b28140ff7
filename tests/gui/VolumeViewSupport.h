#pragma once
// Pieces of the tests that look at volumes in views: the plane of a volume windowed on the
// processor, the same plane read back from a view's picture (the fitted image rectangle sampled at
// the voxel centres), their correlation and how much of a picture is saturated.
#include "host/gui/GlSliceRendererImage.h"
#include "host/lib/MemImage.h"

#include <Eigen/Core>
#include <QImage>

#include <algorithm>
#include <cmath>
#include <vector>

namespace Kestrion::Test
{
	/// The 1st and 99th percentiles of every value of the image, as low and high end of a window.
	inline IntensityWindow percentileWindow(const MemImage& image)
	{
		std::vector<double> values;
		for (std::int64_t i = 0; i < image.elementCount(); ++i)
			values.push_back(image.valueAt(i));
		std::sort(values.begin(), values.end());
		const double lo = values[size_t(0.01 * double(values.size() - 1))], hi = values[size_t(0.99 * double(values.size() - 1))];
		return {0.5 * (lo + hi), hi - lo};
	}

	/// The grey values (row by row) of the plane across `axis` at `index`, in `window`: black at
	/// its low end, white at its high end and above.
	inline std::vector<double> windowedPlane(const MemImage& volume, int axis, int index, const IntensityWindow& window)
	{
		const Eigen::Vector3i size(volume.width(), volume.height(), volume.slices());
		const auto [u, v] = planeAxes(axis);
		std::vector<double> grey;
		for (int j = 0; j < size[v]; ++j)
			for (int i = 0; i < size[u]; ++i)
			{
				Eigen::Vector3i p = Eigen::Vector3i::Zero();
				p[u] = i;
				p[v] = j;
				p[axis] = index;
				const double value = volume.valueAt((std::int64_t(p.z()) * size.y() + p.y()) * size.x() + p.x());
				grey.push_back(std::round(255.0 * std::clamp((value - window.low()) / window.width, 0.0, 1.0)));
			}
		return grey;
	}

	/// The picture's grey values at the centres of an `across` x `down` grid of texels that fills
	/// the picture keeping the texels' aspect (`texelAspect` = texel width over height), centred;
	/// row by row from the grid's first row, which is at the top unless `upwards`.
	inline std::vector<double> sampledPlane(const QImage& picture, int across, int down, double texelAspect = 1.0, bool upwards = false)
	{
		const double w = across * texelAspect, h = down;
		const double scale = std::min(picture.width() / w, picture.height() / h);
		const double x0 = 0.5 * (picture.width() - w * scale), y0 = 0.5 * (picture.height() - h * scale);
		std::vector<double> grey;
		for (int j = 0; j < down; ++j)
			for (int i = 0; i < across; ++i)
			{
				const int row = upwards ? down - 1 - j : j;
				const int x = std::clamp(int(x0 + (i + 0.5) * texelAspect * scale), 0, picture.width() - 1);
				const int y = std::clamp(int(y0 + (row + 0.5) * scale), 0, picture.height() - 1);
				grey.push_back(qGray(picture.pixel(x, y)));
			}
		return grey;
	}

	inline double pearson(const std::vector<double>& a, const std::vector<double>& b)
	{
		const size_t n = std::min(a.size(), b.size());
		if (n < 2)
			return 0.0;
		double ma = 0, mb = 0;
		for (size_t i = 0; i < n; ++i)
			ma += a[i], mb += b[i];
		ma /= double(n);
		mb /= double(n);
		double ab = 0, aa = 0, bb = 0;
		for (size_t i = 0; i < n; ++i)
		{
			ab += (a[i] - ma) * (b[i] - mb);
			aa += (a[i] - ma) * (a[i] - ma);
			bb += (b[i] - mb) * (b[i] - mb);
		}
		return aa > 0 && bb > 0 ? ab / std::sqrt(aa * bb) : 0.0;
	}

	/// The share of grey values at full white.
	inline double saturatedShare(const std::vector<double>& grey)
	{
		if (grey.empty())
			return 1.0;
		return double(std::count_if(grey.begin(), grey.end(), [](double g) { return g >= 255.0; })) / double(grey.size());
	}
}
