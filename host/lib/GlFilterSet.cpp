#include "host/lib/GlFilterSet.h"

#include "host/core/Log.h"
#include "host/lib/MemImage.h"
#include "host/lib/SharedImageSet.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace Kestrion
{
	namespace
	{
		std::int64_t at(const ImageDescriptor& d, int x, int y, int z, int c)
		{
			return ((std::int64_t(z) * d.height + y) * d.width + x) * d.channels + c;
		}

		class SmoothingImageFilter : public GlImageFilter
		{
		public:
			bool filter(MemImage& image) override
			{
				const ImageDescriptor& d = image.descriptor();
				const int dims[3] = {d.width, d.height, d.slices};
				std::vector<double> values(size_t(image.elementCount()));
				for (std::int64_t k = 0; k < image.elementCount(); ++k)
					values[size_t(k)] = image.valueAt(k);
				std::vector<double> next(values.size());
				for (int axis = 0; axis < 3; ++axis)
				{
					if (dims[axis] < 2)
						continue;
					const double unit = metric ? d.spacing[axis] : 1.0;
					const int reach = std::max(0, int(std::lround(halfKernelSize / unit)));
					const double sigma = std::max(halfKernelSize / 2.0, 1e-6) / unit;
					std::vector<double> w(size_t(2 * reach + 1));
					double sum = 0.0;
					for (int k = -reach; k <= reach; ++k)
						sum += w[size_t(k + reach)] = std::exp(-0.5 * k * k / (sigma * sigma));
#pragma omp parallel for
					for (int z = 0; z < d.slices; ++z)
						for (int y = 0; y < d.height; ++y)
							for (int x = 0; x < d.width; ++x)
								for (int c = 0; c < d.channels; ++c)
								{
									double v = 0.0;
									for (int k = -reach; k <= reach; ++k)
									{
										int p[3] = {x, y, z};
										p[axis] = std::clamp(p[axis] + k, 0, dims[axis] - 1);
										v += w[size_t(k + reach)] * values[size_t(at(d, p[0], p[1], p[2], c))];
									}
									next[size_t(at(d, x, y, z, c))] = v / sum;
								}
					values.swap(next);
				}
				for (std::int64_t k = 0; k < image.elementCount(); ++k)
					image.setValueAt(k, values[size_t(k)]);
				return true;
			}
			int halfKernelSize = 1;
			bool metric = false;
		};

		class EdgeImageFilter : public GlImageFilter
		{
		public:
			bool filter(MemImage& image) override
			{
				const ImageDescriptor& d = image.descriptor();
				const int dims[3] = {d.width, d.height, d.slices};
				std::vector<double> values(size_t(image.elementCount()));
				for (std::int64_t k = 0; k < image.elementCount(); ++k)
					values[size_t(k)] = image.valueAt(k);
#pragma omp parallel for
				for (int z = 0; z < d.slices; ++z)
					for (int y = 0; y < d.height; ++y)
						for (int x = 0; x < d.width; ++x)
							for (int c = 0; c < d.channels; ++c)
							{
								double g2 = 0.0;
								for (int axis = 0; axis < 3; ++axis)
								{
									if (dims[axis] < 2)
										continue;
									int lo[3] = {x, y, z}, hi[3] = {x, y, z};
									lo[axis] = std::max(lo[axis] - 1, 0);
									hi[axis] = std::min(hi[axis] + 1, dims[axis] - 1);
									const double step = (hi[axis] - lo[axis]) * d.spacing[axis];
									const double g = (values[size_t(at(d, hi[0], hi[1], hi[2], c))] - values[size_t(at(d, lo[0], lo[1], lo[2], c))]) / step;
									g2 += g * g;
								}
								image.setValueAt(at(d, x, y, z, c), std::sqrt(g2));
							}
				return true;
			}
		};
	}

	GlFilterSet::GlFilterSet(SharedImageSet& set, int kind, std::unique_ptr<GlImageFilter> filter)
		: m_set(&set)
		, m_filter(std::move(filter))
	{
		if (!m_filter && kind == noiseFilterKind)
			m_filter = std::make_unique<GlNoiseFilter>();
		if (!m_filter && kind == smoothingFilterKind)
			m_filter = std::make_unique<SmoothingImageFilter>();
		if (!m_filter && kind == edgeFilterKind)
			m_filter = std::make_unique<EdgeImageFilter>();
		if (!m_filter)
			Log::log(Log::Error, "GL.FilterSet", "No filter of kind " + std::to_string(kind) + ".");
	}

	GlFilterSet::~GlFilterSet() = default;

	void GlFilterSet::setHalfKernelSize(int size)
	{
		if (auto* smoothing = dynamic_cast<SmoothingImageFilter*>(m_filter.get()))
			smoothing->halfKernelSize = size;
	}

	void GlFilterSet::setMetricMode(bool metric)
	{
		if (auto* smoothing = dynamic_cast<SmoothingImageFilter*>(m_filter.get()))
			smoothing->metric = metric;
	}

	bool GlFilterSet::filterAll()
	{
		m_output.reset();
		if (!m_filter)
			return false;
		auto output = std::make_unique<SharedImageSet>();
		output->setModality(m_set->modality());
		for (int i = 0; i < m_set->size(); ++i)
		{
			SharedImage* frame = m_set->get(i);
			const MemImage* mem = frame ? frame->mem() : nullptr;
			if (!mem)
				return false;
			auto copy = mem->clone();
			if (!m_filter->filter(*copy))
				return false;
			auto filtered = std::make_shared<SharedImage>(std::move(copy));
			filtered->setDescriptor(frame->descriptor());
			filtered->setMatrixToWorld(frame->matrixToWorld());
			output->add(std::move(filtered));
		}
		m_output = std::move(output);
		return true;
	}

	bool GlFilterSet::filterAllInPlace()
	{
		if (!m_filter)
			return false;
		for (int i = 0; i < m_set->size(); ++i)
		{
			SharedImage* frame = m_set->get(i);
			MemImage* mem = frame ? frame->mem() : nullptr;
			if (!mem || !m_filter->filter(*mem))
				return false;
			frame->setDirtyMem();
		}
		return true;
	}

	OwningDataList GlFilterSet::takeOutput() { return OwningDataList(std::move(m_output)); }
}
