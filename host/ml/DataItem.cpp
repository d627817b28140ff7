/*
 * Implements deep copies of the element types and the name lookup of an item. Each clone()
 * duplicates its contents, keeps null contents null and carries the target tag over by hand, since
 * the constructors take only the contents. An item is a plain list searched linearly; set() never
 * adds a second entry for a name, so the first match is the only one.
 */
#include "host/ml/DataItem.h"

#include <algorithm>

namespace Kestrion::ML
{
	namespace
	{
		std::shared_ptr<SharedImageSet> cloneSet(const std::shared_ptr<SharedImageSet>& sis) { return sis ? std::shared_ptr<SharedImageSet>(sis->clone()) : nullptr; }
	}

	// Judged by the first frame alone: more than one slice means 3, otherwise 2.
	int SISBasedElement::dimension() const
	{
		const SharedImage* frame = m_sis ? m_sis->get(0) : nullptr;
		if (!frame)
			return 0;
		return frame->descriptor().slices > 1 ? 3 : 2;
	}

	std::unique_ptr<DataElement> ImageElement::clone() const
	{
		auto copy = std::make_unique<ImageElement>(cloneSet(m_sis));
		copy->tagAsTarget(m_target);
		return copy;
	}

	std::unique_ptr<DataElement> VectorElement::clone() const
	{
		auto copy = std::make_unique<VectorElement>(cloneSet(m_sis));
		copy->tagAsTarget(m_target);
		return copy;
	}

	std::unique_ptr<DataElement> KeypointsElement::clone() const
	{
		// The set is nested vectors of plain values, so its copy constructor already copies every
		// point.
		auto copy = std::make_unique<KeypointsElement>(m_keypoints ? std::make_shared<KeypointSet>(*m_keypoints) : nullptr);
		copy->tagAsTarget(m_target);
		return copy;
	}

	std::unique_ptr<DataElement> BoundingBoxesElement::clone() const
	{
		auto copy = std::make_unique<BoundingBoxesElement>(m_boxes ? std::make_shared<BoundingBoxSet>(*m_boxes) : nullptr);
		copy->tagAsTarget(m_target);
		return copy;
	}

	std::unique_ptr<DataElement> TensorsElement::clone() const
	{
		std::shared_ptr<TensorSet> tensors;
		if (m_tensors)
		{
			tensors = std::make_shared<TensorSet>();
			for (const auto& tensor : *m_tensors)
			{
				if (!tensor)
				{
					// A null entry is kept as null so that the positions still match the frames.
					tensors->push_back(nullptr);
					continue;
				}
				// Copying the outer vector would only share the tensors, so each gets a new buffer
				// of the same length and its elements are copied over.
				auto copy = std::make_shared<Tensor<1>>(tensor->bufferLength());
				const Tensor<1>::ConstAccess from(*tensor);
				const Tensor<1>::Access to(*copy);
				std::copy(from.data(), from.data() + from.length(), to.data());
				tensors->push_back(std::move(copy));
			}
		}
		auto copy = std::make_unique<TensorsElement>(std::move(tensors));
		copy->tagAsTarget(m_target);
		return copy;
	}

	std::shared_ptr<DataElement> DataItem::get(const std::string& name) const
	{
		auto it = std::find_if(m_elements.begin(), m_elements.end(), [&](const Entry& e) { return e.first == name; });
		return it == m_elements.end() ? nullptr : it->second;
	}

	void DataItem::set(const std::string& name, std::shared_ptr<DataElement> element)
	{
		auto it = std::find_if(m_elements.begin(), m_elements.end(), [&](const Entry& e) { return e.first == name; });
		// Replacing in place keeps the element's position; a new name goes to the end.
		if (it != m_elements.end())
			it->second = std::move(element);
		else
			m_elements.emplace_back(name, std::move(element));
	}

	// A null image set still creates an element, so get() then returns a non-null element whose
	// sis() is null.
	void DataItem::set(const std::string& name, std::shared_ptr<SharedImageSet> sis) { set(name, std::make_shared<ImageElement>(std::move(sis))); }

	std::shared_ptr<DataElement> DataItem::pop(const std::string& name)
	{
		auto it = std::find_if(m_elements.begin(), m_elements.end(), [&](const Entry& e) { return e.first == name; });
		if (it == m_elements.end())
			return nullptr;
		// Moved out before the erase, which destroys the entry; the elements behind it close up
		// and keep their order.
		auto element = std::move(it->second);
		m_elements.erase(it);
		return element;
	}
}
