#include "calibration/PointExtraction.h"

#include "calibration/MarchingSquares.h"
#include "geometry/ImageFeatures.h"
#include "geometry/Inpainting.h"
#include "geometry/Watershed.h"
#include "host/core/Log.h"
#include "host/lib/FiducialExtraction.h"
#include "host/lib/ImageProcessing.h"
#include "host/lib/LevelSet.h"
#include "host/lib/Mask.h"
#include "host/lib/MemImage.h"
#include "host/lib/SharedImage.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <numbers>
#include <sstream>
#include <string>

namespace Kestrion::CT
{
	namespace
	{
		/// The integer part of v, truncated toward zero; values beyond the int range saturate.
		int truncated(double v)
		{
			if (!(v == v))
				return 0;
			return static_cast<int>(std::clamp(std::trunc(v), -2147483648.0, 2147483647.0));
		}

		bool inside(const Mask* mask, int column, int row)
		{
			static constexpr float noValue[4] = {-1.0f, -1.0f, -1.0f, -1.0f};
			return !mask || mask->maskValue(Eigen::Vector3i(column, row, 0), noValue) != 0;
		}

		template <class... Parts>
		std::string text(const Parts&... parts)
		{
			std::ostringstream s;
			(s << ... << parts);
			return s.str();
		}
	}

	int PointExtraction::extractPoints(const MemImage* image, PointList& points, double minDiameter, double maxDiameter, double gradientThreshold,
		double isoThreshold, double pointContrast, bool useCorrectedImage, bool contrastEnhancement, const Mask* mask)
	{
		if (!image || image->width() < 1 || image->height() < 1)
			return int(points.size());
		const int w = image->width(), h = image->height();
		const std::int64_t pixels = std::int64_t(w) * h;
		const double rMin = minDiameter / 2, rMax = maxDiameter / 2;
		const double aMin = std::trunc(std::numbers::pi * rMin * rMin), aMax = std::trunc(std::numbers::pi * rMax * rMax);

		// F: the float copy in [0, 1], seen as a single plane.
		std::unique_ptr<MemImage> floatCopy = ImageProcessing::createFloat(*image, ImageProcessing::normalizeMinMax);
		if (!floatCopy)
			return int(points.size());
		auto F = std::make_unique<TypedImage<float>>(w, h);
		{
			const auto* source = TypedImage<float>::cast(floatCopy.get());
			std::copy(source->data(), source->data() + pixels, F->data());
			floatCopy.reset();
		}

		if (contrastEnhancement)
		{
#pragma omp parallel for schedule(static)
			for (int x = 0; x < w; ++x)
			{
				std::vector<float> column;
				column.reserve(size_t(h));
				for (int y = 0; y < h; ++y)
				{
					const float v = F->at(x, y);
					if (v <= 0.99f && inside(mask, x, y))
						column.push_back(v);
				}
				float scale = 1.0f;
				if (!column.empty())
				{
					std::sort(column.begin(), column.end());
					scale = column[size_t(0.75 * double(column.size()))];
				}
				for (int y = 0; y < h; ++y)
				{
					float& v = F->at(x, y);
					if (scale > 0)
						v /= scale;
					if (v > 1.0f)
						v = 1.0f;
				}
			}
		}

		std::vector<Eigen::Vector2d> seeds;
		{
			auto G = std::make_unique<TypedImage<float>>(w, h);
			Vision::computeGradientMagnitude(*F, *G, true);
#pragma omp parallel for schedule(static)
			for (int y = 1; y < h - 1; ++y)
				for (int x = 1; x < w - 1; ++x)
				{
					float& g = G->at(x, y);
					if (!(g > gradientThreshold && inside(mask, x, y)))
						g = 0.0f;
				}
			auto L = std::make_unique<TypedImage<std::uint16_t>>(w, h);
			const int labels = std::max(0, Vision::Watershed<float>(G.get(), L.get()));
			std::vector<std::int64_t> counts(size_t(labels), 0);
#pragma omp parallel
			{
				std::vector<std::int64_t> local(size_t(labels), 0);
#pragma omp for schedule(static)
				for (std::int64_t i = 0; i < pixels; ++i)
					if ((*L)[i] < labels)
						++local[(*L)[i]];
#pragma omp critical(kestrionBeadRegionCounts)
				for (int l = 0; l < labels; ++l)
					counts[size_t(l)] += local[size_t(l)];
			}
			for (std::int64_t i = 0; i < pixels; ++i)
			{
				const int l = (*L)[i];
				if (l < labels && counts[size_t(l)] >= aMin && counts[size_t(l)] <= aMax)
					seeds.emplace_back(double(i % w), double(i / w));
			}
		}

		// Background: the float copy with the neighbourhood of every bead region filled in column by column.
		auto M = std::make_unique<TypedImage<std::uint8_t>>(w, h);
		{
			std::unique_ptr<float[]> D(new float[size_t(pixels)]);
			LevelSet::FastMarching2D<float>(D.get(), w, h, seeds, nullptr, Eigen::Vector2i(-1, -1), 6.0);
#pragma omp parallel for schedule(static)
			for (std::int64_t i = 0; i < pixels; ++i)
				(*M)[i] = D[size_t(i)] < 6.0f ? 1 : 0;
		}
		auto B = std::make_unique<TypedImage<float>>(w, h);
		Vision::inpaintImage<float>(*F, *B, *M, 2);
		for (std::int64_t i = 0; i < pixels; ++i)
			(*B)[i] = std::min(0.0f, (*F)[i] - (*B)[i]);
		Vision::normalizeImage(*B, *B);
		M.reset();

		std::vector<MarchingSquares::Contour> contours;
		MarchingSquares::run<float>(B->data(), w, h, isoThreshold, contours, Eigen::Vector2d::Zero(), Eigen::Vector2d::Ones());

		{
			auto C = std::make_unique<TypedImage<std::uint16_t>>(w, h);
			const TypedImage<float>& source = useCorrectedImage ? *B : *F;
#pragma omp parallel for schedule(static)
			for (std::int64_t i = 0; i < pixels; ++i)
			{
				const double v = std::clamp(65535.0 * double(source[i]), 0.0, 65535.0);
				(*C)[i] = static_cast<std::uint16_t>(v == v ? v : 0.0);
			}
			auto shared = std::make_shared<SharedImage>(std::move(C));
			auto finder = std::make_unique<FiducialExtraction>(*shared);
			finder->m_contrastThreshold = 0.1f;
			for (const MarchingSquares::Contour& contour : contours)
			{
				if (contour.empty())
					continue;
				double minX = contour[0].x(), maxX = minX, minY = contour[0].y(), maxY = minY;
				for (const Eigen::Vector2d& p : contour)
				{
					minX = std::min(minX, p.x()), maxX = std::max(maxX, p.x());
					minY = std::min(minY, p.y()), maxY = std::max(maxY, p.y());
				}
				const Eigen::Vector2i start(truncated(minX + (maxX - minX) / 2), truncated(minY + (maxY - minY) / 2));
				const Eigen::Vector2d window(maxX - minX + 2, maxY - minY + 2);
				Eigen::Vector2d centre(0, 0);
				double radius = 1.0;
				if (!finder->findCircle(start, window, centre, radius))
					continue;
				if (!acceptCircle(*image, centre, radius, rMin, rMax, pointContrast))
					continue;
				points.push_back(PointInfo{centre.x(), centre.y(), radius, 0});
			}
			finder.reset();
			shared.reset();
		}

		numberPoints(points);
		return removeOverlappingPoints(points);
	}

	bool PointExtraction::acceptCircle(const MemImage& image, const Eigen::Vector2d& centre, double radius, double rMin, double rMax, double pointContrast)
	{
		const int w = image.width(), h = image.height();
		const double x = centre.x(), y = centre.y(), r = radius;
		if (!(x >= r / 2 && x <= (w - 1) - r / 2 && y >= r / 2 && y <= (h - 1) - r / 2))
		{
			Log::logLazy(Log::Warning, logCategory, [&] { return text("Discarding point close to image border (", x, ",", y, ",", r, ")"); });
			return false;
		}
		if (pointContrast > 0)
		{
			double sum = 0.0;
			std::int64_t count = 0;
			const int i0 = std::max(0, truncated(y - r)), i1 = std::min(h - 1, truncated(y + r + 0.5));
			const int j0 = std::max(0, truncated(x - r)), j1 = std::min(w - 1, truncated(x + r + 0.5));
			for (int i = i0; i < i1; ++i)
				for (int j = j0; j < j1; ++j)
					if ((j - x) * (j - x) + (i - y) * (i - y) < 0.9 * r * r)
						sum += image.valueAt(std::int64_t(i) * w + j), ++count;
			if (count > 0)
			{
				const double mean = sum / double(count);
				for (int k = 0; k < 8; ++k)
				{
					const double theta = 2 * std::numbers::pi * k / 8;
					const int column = truncated(x + 1.5 * r * std::cos(theta) + 0.5);
					const int row = truncated(y + 1.5 * r * std::sin(theta) + 0.5);
					if (column < 0 || row < 0 || column >= w || row >= h)
						continue;
					if (image.valueAt(std::int64_t(row) * w + column) < (1 + pointContrast) * mean)
					{
						Log::logLazy(Log::Warning, logCategory, [&] {
							return text("Discarding point with bad border contrast (", x, ",", y, ",", r, "). If wrong, try to tune Point Contrast parameter");
						});
						return false;
					}
				}
			}
		}
		return r >= rMin && r <= rMax;
	}

	void PointExtraction::numberPoints(PointList& points)
	{
		const int n = int(points.size());
		for (int i = 0; i < n; ++i)
			points[size_t(i)].track = n - 1 - i;
	}

	int PointExtraction::removeOverlappingPoints(PointList& points)
	{
		const size_t n = points.size();
		std::vector<char> marked(n, 0);
		for (size_t a = 0; a < n; ++a)
			for (size_t b = a + 1; b < n; ++b)
			{
				const PointInfo& pa = points[a];
				const PointInfo& pb = points[b];
				const double d = std::hypot(pa.x - pb.x, pa.y - pb.y);
				if (d < pa.size || d < pb.size)
				{
					marked[a] = marked[b] = 1;
					Log::logLazy(Log::Warning, logCategory, [&] {
						return text("Discarding points that are too close to each other: (", pa.x, ",", pa.y, ",", pa.size, ") and (", pb.x, ",", pb.y,
							",", pb.size, ")");
					});
				}
			}
		size_t out = 0;
		for (size_t i = 0; i < n; ++i)
			if (!marked[i])
				points[out++] = points[i];
		points.resize(out);
		return int(out);
	}

	void PointExtraction::removeBigPoints(PointLists& points, double radThreshold)
	{
		const int n = int(points.size());
		if (n < 1)
			return;
		const int window = n <= 20 ? n : 21;
		const int half = window / 2;
		int removed = 0;
		for (int f = 0; f < n; ++f)
		{
			PointList& frame = points[size_t(f)];
			for (size_t e = 0; e < frame.size();)
			{
				const int track = frame[e].track;
				double sum = 0.0;
				int count = 0;
				for (int j = 0; j < window; ++j)
				{
					const int g = ((f - half + j) % n + n) % n;
					for (const PointInfo& p : points[size_t(g)])
						if (p.track == track)
							sum += p.size, ++count;
				}
				const double mean = sum / count;
				if (frame[e].size > mean * radThreshold)
				{
					frame.erase(frame.begin() + std::ptrdiff_t(e));
					++removed;
				}
				else
					++e;
			}
		}
		if (removed != 0)
			Log::logLazy(Log::Info, logCategory, [&] { return text(removed, " points were removed due to large radius"); });
	}

	bool PointExtraction::isConvex(const std::vector<int>& firstIds, const std::vector<int>& secondIds, const TrackPaths& pointLists)
	{
		auto gather = [&](const std::vector<int>& ids) {
			std::vector<Eigen::Vector2d> out;
			for (int id : ids)
				if (id >= 0 && size_t(id) < pointLists.size())
					for (const auto& [position, frame] : pointLists[size_t(id)])
						out.push_back(position);
			return out;
		};
		const std::vector<Eigen::Vector2d> P = gather(firstIds), Q = gather(secondIds);
		if (P.empty() || Q.empty())
			return false;
		const Eigen::Vector2d V[6] = {P.front(), P[P.size() / 2], P.back(), Q.front(), Q[Q.size() / 2], Q.back()};
		auto cross = [](const Eigen::Vector2d& a, const Eigen::Vector2d& b) { return a.x() * b.y() - a.y() * b.x(); };
		auto turn = [&](int k) {
			const Eigen::Vector2d& prev = V[(k + 5) % 6];
			const Eigen::Vector2d& here = V[k % 6];
			const Eigen::Vector2d& next = V[(k + 1) % 6];
			return cross(here - prev, next - here);
		};
		const bool negative = turn(1) < 0;
		for (int k = 2; k <= 6; ++k)
		{
			const double t = turn(k);
			if (negative ? !(t < 0) : !(t > 0))
				return false;
		}
		auto side = [&](const Eigen::Vector2d& a, const Eigen::Vector2d& b, const Eigen::Vector2d& p) { return cross(b - a, p - a); };
		for (int k = 0; k <= 2; ++k)
			for (int m = k + 2; m <= 4; ++m)
			{
				const Eigen::Vector2d &a = V[k], &b = V[k + 1], &c = V[m], &d = V[m + 1];
				if (side(a, b, c) * side(a, b, d) < 0 && side(c, d, a) * side(c, d, b) < 0)
					return false;
			}
		return true;
	}
}
