#include "host/lib/ConnectedComponentsAlgorithm.h"

#include "host/core/Log.h"
#include "host/lib/ConnectivityAnalysis.h"
#include "host/lib/SharedImageSet.h"

#include <cstdint>

namespace Kestrion
{
	namespace
	{
		constexpr const char* s_category = "ConnectedComponentsAlgorithm";

		template <class T>
		int label(const MemImage& mem, TypedImage<unsigned short>& labels, int connectivity, float foreground)
		{
			return ConnectivityAnalysis::computeConnectedComponents<T>(*TypedImage<T>::cast(&mem), labels, connectivity, 0, 0, static_cast<T>(foreground));
		}
	}

	ConnectedComponentsAlgorithm::ConnectedComponentsAlgorithm(SharedImageSet& images)
		: m_images(images)
	{
	}

	ConnectedComponentsAlgorithm::~ConnectedComponentsAlgorithm() = default;

	void ConnectedComponentsAlgorithm::compute()
	{
		m_status = Error;
		if (m_connectivity != 4 && m_connectivity != 8)
		{
			Log::log(Log::Error, s_category, "Connectivity must be 4 or 8, not " + std::to_string(m_connectivity));
			m_status = Unusable;
			return;
		}
		auto output = std::make_unique<SharedImageSet>();
		for (int i = 0; i < m_images.size(); ++i)
		{
			const MemImage* mem = m_images.mem(i);
			if (!mem || mem->slices() != 1 || mem->channels() != 1 ||
				(mem->pixelType() != PixelType::UByte && mem->pixelType() != PixelType::UShort && mem->pixelType() != PixelType::Float))
			{
				Log::log(Log::Error, s_category, "Frame " + std::to_string(i) + " is not a single-channel 2D image of 8-bit, 16-bit or float pixels");
				m_status = Unusable;
				return;
			}
			ImageDescriptor d = mem->descriptor();
			d.pixelType = PixelType::UShort;
			d.shift = 0.0;
			d.scale = 1.0;
			auto labels = std::make_unique<TypedImage<unsigned short>>(d);
			int count = -1;
			switch (mem->pixelType())
			{
				case PixelType::UByte: count = label<std::uint8_t>(*mem, *labels, m_connectivity, m_foreground); break;
				case PixelType::UShort: count = label<std::uint16_t>(*mem, *labels, m_connectivity, m_foreground); break;
				default: count = label<float>(*mem, *labels, m_connectivity, m_foreground); break;
			}
			if (count < 0)
			{
				Log::log(Log::Error, s_category, "Frame " + std::to_string(i) + " has more components than 16-bit labels can number");
				return;
			}
			std::unique_ptr<MemImage> result = std::move(labels);
			if (!m_labelsAsUInt16)
			{
				ImageDescriptor fd = d;
				fd.pixelType = PixelType::Float;
				auto asFloat = std::make_unique<TypedImage<float>>(fd);
				for (std::int64_t k = 0; k < asFloat->elementCount(); ++k)
					(*asFloat)[k] = static_cast<float>(result->valueAt(k));
				result = std::move(asFloat);
			}
			auto frame = std::make_shared<SharedImage>(std::move(result));
			frame->setMatrixToWorld(m_images.get(i)->matrixToWorld());
			output->add(std::move(frame));
		}
		m_output = std::move(output);
		m_status = Success;
	}

	OwningDataList ConnectedComponentsAlgorithm::takeOutput()
	{
		return OwningDataList(std::unique_ptr<Data>(m_output.release()));
	}
}
