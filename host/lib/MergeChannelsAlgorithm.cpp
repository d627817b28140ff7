#include "host/lib/MergeChannelsAlgorithm.h"

#include "host/core/Log.h"
#include "host/lib/SharedImageSet.h"

namespace Kestrion
{
	MergeChannelsAlgorithm::MergeChannelsAlgorithm(std::vector<const SharedImageSet*> inputs)
		: m_inputs(std::move(inputs))
	{
	}

	MergeChannelsAlgorithm::MergeChannelsAlgorithm(const DataList& inputs)
	{
		for (Data* d : inputs)
			m_inputs.push_back(dynamic_cast<const SharedImageSet*>(d));
	}

	MergeChannelsAlgorithm::~MergeChannelsAlgorithm() = default;

	void MergeChannelsAlgorithm::compute()
	{
		m_output.reset();
		m_status = Unusable;
		if (m_inputs.empty())
		{
			Log::log(Log::Error, "MergeChannelsAlgorithm", "No image sets to merge");
			return;
		}
		for (const SharedImageSet* set : m_inputs)
			if (!set || set->size() != m_inputs.front()->size())
			{
				Log::log(Log::Error, "MergeChannelsAlgorithm", "The image sets to merge must be image sets of equal frame counts");
				return;
			}
		const int frames = m_inputs.front()->size();
		auto output = std::make_unique<SharedImageSet>();
		for (int i = 0; i < frames; ++i)
		{
			std::vector<const MemImage*> sources;
			int channels = 0;
			for (const SharedImageSet* set : m_inputs)
			{
				const MemImage* mem = set->mem(i);
				if (!mem || mem->descriptor().dimensions() != m_inputs.front()->get(i)->descriptor().dimensions())
				{
					Log::log(Log::Error, "MergeChannelsAlgorithm", "Frame " + std::to_string(i) + " differs in size between the image sets to merge");
					return;
				}
				sources.push_back(mem);
				channels += mem->descriptor().channels;
			}
			ImageDescriptor d = sources.front()->descriptor();
			d.channels = channels;
			auto merged = MemImage::create(d);
			const std::int64_t pixels = std::int64_t(d.width) * d.height * d.slices;
			int offset = 0;
			for (const MemImage* source : sources)
			{
				const int c = source->descriptor().channels;
				for (std::int64_t p = 0; p < pixels; ++p)
					for (int k = 0; k < c; ++k)
						merged->setValueAt(p * channels + offset + k, source->valueAt(p * c + k));
				offset += c;
			}
			auto frame = std::make_shared<SharedImage>(std::move(merged));
			frame->setMatrixToWorld(m_inputs.front()->get(i)->matrixToWorld());
			output->add(std::move(frame));
		}
		output->setModality(m_inputs.front()->modality());
		m_output = std::move(output);
		m_status = Success;
	}

	OwningDataList MergeChannelsAlgorithm::takeOutput() { return OwningDataList(std::move(m_output)); }
}
