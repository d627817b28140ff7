#include "host/ml/Operation.h"

#include "host/core/Log.h"
#include "host/core/ParameterBase.h"
#include "host/gl/Context.h"
#include "host/gl/ImageTexture.h"

namespace Kestrion::ML
{
	Operation::Operation(std::string name, ProcessingPolicy policy)
		: m_name(std::move(name))
		, m_processingPolicy(policy)
	{
	}

	Operation::~Operation() = default;

	bool Operation::admits(const std::string& elementName) const { return !m_elementFilter || m_elementFilter->count(elementName) > 0; }

	void Operation::process(DataItem& item)
	{
		for (const auto& [name, element] : item.elements())
		{
			if (!element || !admits(name))
				continue;
			if (m_processingPolicy == NonTargetElements && element->isTarget())
				continue;
			if (auto* keypoints = dynamic_cast<KeypointsElement*>(element.get()))
			{
				keypoints->setKeypoints(processPoints(keypoints->keypoints()));
				continue;
			}
			if (auto* boxes = dynamic_cast<BoundingBoxesElement*>(element.get()))
			{
				boxes->setBoxes(processBoxes(boxes->boxes()));
				continue;
			}
			if (auto* tensors = dynamic_cast<TensorsElement*>(element.get()))
			{
				tensors->setTensors(processTensors(tensors->tensors()));
				continue;
			}
			auto* sisBased = dynamic_cast<SISBasedElement*>(element.get());
			if (!sisBased)
				continue;
			if (element->kind() == DataElement::VectorKind)
				sisBased->setSis(processVectors(sisBased->sis()));
			else
				sisBased->setSis(processImages(sisBased->sis()));
		}
	}

	std::shared_ptr<SharedImageSet> Operation::process(std::shared_ptr<SharedImageSet> images) { return processImages(std::move(images)); }

	std::shared_ptr<KeypointSet> Operation::process(std::shared_ptr<KeypointSet> keypoints) { return processPoints(std::move(keypoints)); }

	std::shared_ptr<BoundingBoxSet> Operation::process(std::shared_ptr<BoundingBoxSet> boxes) { return processBoxes(std::move(boxes)); }

	std::unique_ptr<SharedImageSet> Operation::process(std::unique_ptr<SharedImageSet> images)
	{
		if (!images)
			return nullptr;
		// The work function sees a non-owning handle; the caller keeps ownership of the set when it
		// comes back, and receives a copy of any other set it returns.
		std::shared_ptr<SharedImageSet> handle(images.get(), [](SharedImageSet*) {});
		std::shared_ptr<SharedImageSet> result = processImages(handle);
		if (result.get() == images.get())
			return images;
		return result ? result->clone() : nullptr;
	}

	bool Operation::checkRequiredItemsTypes(const DataItem&) const { return true; }

	bool Operation::configure(const Properties& properties)
	{
		for (ParameterBase* parameter : parameters())
			parameter->configure(&properties);
		return true;
	}

	Properties Operation::configuration() const
	{
		Properties properties;
		for (const ParameterBase* parameter : parameters())
			parameter->configuration(&properties);
		return properties;
	}

	std::vector<std::string> Operation::configurationKeys() const
	{
		std::vector<std::string> keys;
		for (const ParameterBase* parameter : parameters())
		{
			keys.push_back(parameter->name());
			keys.insert(keys.end(), parameter->deprecatedNames().begin(), parameter->deprecatedNames().end());
		}
		return keys;
	}

	bool Operation::useGPU(const SharedImageSet*) const { return m_device == ComputingDevice::GPU; }

	void Operation::throwOperationError(const std::string& text) const { throw OperationException("[ML." + m_name + "] " + text); }

	void Operation::warnOperationUnexpectedBehaviour(const std::string& text) const
	{
		if (m_errorOnUnexpectedBehaviour)
			throwOperationError(text);
		Log::log(Log::Warning, "ML." + m_name, text);
	}

	void Operation::prepareInputForDevice(SharedImageSet& images) const
	{
		// Without a current GL context there is no GPU to prepare for: the work stays on the CPU.
		const bool gpu = useGPU(&images) && GL::hasCurrentContext();
		if (useGPU(&images) && !gpu)
			Log::log(Log::Warning, "ML." + m_name, "No OpenGL context is current: the operation runs on the CPU");
		for (const auto& frame : images.frames())
		{
			if (!frame)
				continue;
			if (gpu)
			{
				// A frame the GPU cannot hold keeps its CPU copy only, and the work follows it there.
				if (!GL::currentTexture(*frame))
				{
					frame->prepareMem();
					frame->setGl(nullptr);
				}
			}
			else
			{
				frame->prepareMem();
				if (frame->hasGl())
					frame->setGl(nullptr);
			}
		}
	}
}
