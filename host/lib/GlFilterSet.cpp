#include "host/lib/GlFilterSet.h"

#include "host/core/Log.h"
#include "host/lib/SharedImageSet.h"

namespace Kestrion
{
	GlFilterSet::GlFilterSet(SharedImageSet& set, int kind, std::unique_ptr<GlImageFilter> filter)
		: m_set(set)
		, m_filter(std::move(filter))
	{
		if (!m_filter && kind == noiseFilterKind)
			m_filter = std::make_unique<GlNoiseFilter>();
		if (!m_filter)
			Log::log(Log::Error, "GL.FilterSet", "No filter of kind " + std::to_string(kind) + ".");
	}

	GlFilterSet::~GlFilterSet() = default;

	bool GlFilterSet::filterAll()
	{
		m_output.reset();
		if (!m_filter)
			return false;
		auto output = std::make_unique<SharedImageSet>();
		output->setModality(m_set.modality());
		for (int i = 0; i < m_set.size(); ++i)
		{
			SharedImage* frame = m_set.get(i);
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
		for (int i = 0; i < m_set.size(); ++i)
		{
			SharedImage* frame = m_set.get(i);
			MemImage* mem = frame ? frame->mem() : nullptr;
			if (!mem || !m_filter->filter(*mem))
				return false;
			frame->setDirtyMem();
		}
		return true;
	}

	OwningDataList GlFilterSet::takeOutput() { return OwningDataList(std::move(m_output)); }
}
