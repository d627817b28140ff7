#pragma once
// The typed DICOM sequence over an item class T (a Dicom::SequenceItem built on a DCMTK item).
// Items are made by reload() from the sequence in the list's data set (top level, not copied);
// each item's errors reach the sequence's recorder and from there the list's.
#include "host/core/Log.h"
#include "host/dicom/DicomSequenceBase.h"

#include <dcmtk/dcmdata/dcitem.h>
#include <dcmtk/dcmdata/dcsequen.h>

#include <memory>
#include <vector>

namespace Kestrion::Dicom
{
	template <class T>
	class Sequence : public SequenceBase
	{
	public:
		Sequence(ElementList& list, const DcmTagKey& tag, int type)
			: SequenceBase(list, tag, type)
		{
		}

		void reload()
		{
			m_items.clear();
			DcmItem* data = elementList().dataset();
			DcmSequenceOfItems* sequence = nullptr;
			if (!data || data->findAndGetSequence(tag(), sequence, OFFalse, OFFalse).bad() || !sequence)
				return;
			const unsigned long count = sequence->card();
			m_items.reserve(count);
			for (unsigned long i = 0; i < count; ++i)
			{
				DcmItem* item = sequence->getItem(i);
				if (!item)
				{
					Log::log(Log::Error, "", "Failed to retrieve item from sequence");
					continue;
				}
				auto entry = std::make_unique<T>(*item);
				entry->registerErrorHandler([this](const Error& e) { registerError(e); });
				m_items.push_back(std::move(entry));
			}
		}

		size_t size() const { return m_items.size(); }
		/// Item i, or null outside the items.
		const T* item(size_t i) const { return i < m_items.size() ? m_items[i].get() : nullptr; }

		/// False without items, or when an element of an item exists with an invalid value.
		bool isValid() const override
		{
			if (m_items.empty())
				return false;
			for (const auto& item : m_items)
				for (const ElementBase* element : item->elements())
					if (element->exists() && !element->isValid())
						return false;
			return true;
		}

		std::string valueText() const override { return std::to_string(m_items.size()) + " items"; }

		void checkErrors(bool onlyInvalid) const override
		{
			const std::string where = " in sequence " + tagName(tag());
			for (const auto& item : m_items)
				for (const ElementBase* element : item->elements())
				{
					if (!onlyInvalid && element->isMandatory() && !element->exists())
					{
						Error e = missingElementError(*element);
						e.text += where;
						registerError(e);
					}
					if (element->exists() && !element->isValid())
					{
						Error e = invalidElementError(*element);
						e.text += where;
						registerError(e);
					}
				}
		}

	private:
		std::vector<std::unique_ptr<T>> m_items;
	};
}
