/*
 * Finds the bright field in each frame of a set and gives the frame a mask for it. compute passes
 * the frames in order to findField, then turns the circle into a cropping rectangle for mask type
 * 1 or a disc of pixels otherwise. The first frame without a circle ends the run, while masks
 * already set on earlier frames stay.
 */
#include "host/lib/MaskFluoroImageAlgorithm.h"

#include "host/core/Log.h"
#include "host/lib/CroppingMask.h"
#include "host/lib/ExplicitMask.h"
#include "host/lib/SharedImageSet.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace Kestrion
{
	namespace
	{
		constexpr const char* s_category = "MaskFluoroImageAlgorithm";
		constexpr double s_rimShrink = 0.97;
	}

	MaskFluoroImageAlgorithm::MaskFluoroImageAlgorithm(SharedImageSet& set)
		: m_set(set)
	{
	}

	MaskFluoroImageAlgorithm::~MaskFluoroImageAlgorithm() = default;

	std::optional<MaskFluoroImageAlgorithm::Circle> MaskFluoroImageAlgorithm::findField(const SharedImage& frame)
	{
		const MemImage* mem = frame.mem();
		if (!mem || mem->channels() != 1 || mem->slices() != 1 || !mem->descriptor().isValid())
			return std::nullopt;
		const ImageDescriptor& d = mem->descriptor();
		const int w = d.width, h = d.height;
		double lo = std::numeric_limits<double>::infinity(), hi = -lo;
		for (std::int64_t e = 0; e < d.elementCount(); ++e)
		{
			const double v = d.storageToOriginal(mem->valueAt(e));
			// An infinite value would make the threshold below meaningless, so such a frame counts
			// as having no field.
			if (!std::isfinite(v))
				return std::nullopt;
			lo = std::min(lo, v);
			hi = std::max(hi, v);
		}
		if (!(hi > lo))
			return std::nullopt;
		// A quarter of the way up the value range: values from 100 to 500 give a threshold of 200.
		const double threshold = lo + 0.25 * (hi - lo);
		std::vector<int> columns(static_cast<size_t>(w), 0), rows(size_t(h), 0);
		for (int y = 0; y < h; ++y)
			for (int x = 0; x < w; ++x)
				if (d.storageToOriginal(mem->valueAt(d.index(x, y, 0))) > threshold)
				{
					++columns[size_t(x)];
					++rows[size_t(y)];
				}
		auto span = [](const std::vector<int>& counts) -> std::optional<Eigen::Vector2i> {
			int first = -1, last = -1;
			// A row or column needs two bright pixels to count, so a lone bright pixel cannot
			// stretch the span.
			for (int i = 0; i < int(counts.size()); ++i)
				if (counts[size_t(i)] >= 2)
				{
					if (first < 0)
						first = i;
					last = i;
				}
			if (first < 0)
				return std::nullopt;
			return Eigen::Vector2i(first, last);
		};
		const auto xs = span(columns), ys = span(rows);
		if (!xs || !ys)
			return std::nullopt;
		Circle circle;
		circle.centre = Eigen::Vector2d(0.5 * (xs->x() + xs->y()), 0.5 * (ys->x() + ys->y()));
		// The shorter span decides, so the circle stays inside both. Spans of 10 to 109 on both
		// axes give centre 59.5 and radius 49.5 * 0.97 = 48.015.
		circle.radius = 0.5 * std::min(xs->y() - xs->x(), ys->y() - ys->x()) * s_rimShrink;
		return circle;
	}

	void MaskFluoroImageAlgorithm::compute()
	{
		// Set up front, so that the early return leaves the error status in place.
		m_status = Error;
		for (int i = 0; i < m_set.size(); ++i)
		{
			const SharedImage* frame = m_set.get(i);
			const auto circle = frame ? findField(*frame) : std::nullopt;
			if (!circle)
			{
				Log::log(Log::Error, s_category, "No field of view found in frame " + std::to_string(i));
				return;
			}
			const Eigen::Vector3i size = frame->descriptor().dimensions();
			if (m_maskType == 1)
			{
				auto mask = std::make_shared<CroppingMask>(size);
				const Eigen::Vector2d c = circle->centre;
				const double r = circle->radius;
				// Both borders count pixels cut off from their own side. With centre 59.5, radius
				// 48.015 and width 120, the kept columns are 12 to 107, so both borders are 12.
				const Eigen::Vector3i lower(std::max(0, int(std::ceil(c.x() - r))), std::max(0, int(std::ceil(c.y() - r))), 0);
				const Eigen::Vector3i upper(std::max(0, size.x() - 1 - int(std::floor(c.x() + r))), std::max(0, size.y() - 1 - int(std::floor(c.y() + r))), 0);
				mask->setBorder(lower, upper);
				m_set.setMask(i, std::move(mask));
			}
			else
			{
				auto image = std::make_unique<TypedImage<std::uint8_t>>(ImageDescriptor(PixelType::UByte, size.x(), size.y()));
				for (int y = 0; y < size.y(); ++y)
					for (int x = 0; x < size.x(); ++x)
						image->at(x, y) = (Eigen::Vector2d(x, y) - circle->centre).norm() <= circle->radius ? 1 : 0;
				m_set.setMask(i, std::make_shared<ExplicitMask>(std::move(image)));
			}
		}
		m_status = Success;
	}
}
