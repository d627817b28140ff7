#include "host/lib/HistogramIntensityClusteringAlgorithm.h"

#include "host/lib/MemImage.h"
#include "host/lib/SharedImageSet.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace Kestrion
{
	HistogramIntensityClusteringAlgorithm::HistogramIntensityClusteringAlgorithm(SharedImageSet& volume)
		: m_volume(volume)
	{
	}

	HistogramIntensityClusteringAlgorithm::~HistogramIntensityClusteringAlgorithm() = default;

	void HistogramIntensityClusteringAlgorithm::compute()
	{
		m_status = Error;
		m_labels.clear();
		m_output.reset();
		SharedImage* frame = m_volume.get(-1);
		const MemImage* image = frame ? frame->mem() : nullptr;
		if (!image || image->channels() != 1)
			return;
		const std::int64_t n = image->elementCount();
		double lo = std::numeric_limits<double>::infinity(), hi = -lo;
		for (std::int64_t k = 0; k < n; ++k)
			if (const double v = image->valueAt(k); !std::isnan(v))
			{
				lo = std::min(lo, v);
				hi = std::max(hi, v);
			}
		constexpr int bins = 256;
		std::vector<double> histogram(bins, 0.0);
		const double width = hi > lo ? (hi - lo) / bins : 1.0;
		auto bin = [&](double v) { return std::clamp(int((v - lo) / width), 0, bins - 1); };
		for (std::int64_t k = 0; k < n; ++k)
			if (const double v = image->valueAt(k); !std::isnan(v))
				histogram[size_t(bin(v))] += 1.0;
		// The split after bin t with the largest between-class variance.
		double total = 0.0, totalMoment = 0.0;
		for (int b = 0; b < bins; ++b)
		{
			total += histogram[size_t(b)];
			totalMoment += b * histogram[size_t(b)];
		}
		double w0 = 0.0, m0 = 0.0, best = -1.0;
		int split = bins - 1;
		for (int t = 0; t < bins - 1; ++t)
		{
			w0 += histogram[size_t(t)];
			m0 += t * histogram[size_t(t)];
			const double w1 = total - w0;
			if (w0 <= 0.0 || w1 <= 0.0)
				continue;
			const double between = w0 * w1 * std::pow(m0 / w0 - (totalMoment - m0) / w1, 2);
			if (between > best)
			{
				best = between;
				split = t;
			}
		}
		m_threshold = lo + (split + 1) * width;
		ImageDescriptor d(PixelType::UByte, image->width(), image->height(), image->slices(), 1);
		d.spacing = image->descriptor().spacing;
		d.isMetric = image->descriptor().isMetric;
		auto labels = std::make_unique<TypedImage<std::uint8_t>>(d);
		bool seen[3] = {false, false, false};
		for (std::int64_t k = 0; k < n; ++k)
		{
			const double v = image->valueAt(k);
			const std::uint8_t label = std::isnan(v) ? 0 : (hi > lo && bin(v) > split) ? 2 : 1;
			labels->data()[k] = label;
			seen[label] = true;
		}
		for (int label = 1; label <= 2; ++label)
			if (seen[label])
				m_labels.push_back(label);
		auto shared = std::make_shared<SharedImage>(std::move(labels));
		shared->setMatrixToWorld(frame->matrixToWorld());
		m_output = std::make_unique<SharedImageSet>();
		m_output->setModality(Data::Modality::Label);
		m_output->add(std::move(shared));
		m_status = Success;
	}

	OwningDataList HistogramIntensityClusteringAlgorithm::takeOutput() { return OwningDataList(std::move(m_output)); }
}
