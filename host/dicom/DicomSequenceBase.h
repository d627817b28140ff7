#pragma once
// The untyped halves of DICOM sequences: a sequence is an element of its list (tag, element type)
// and an error recorder that passes its items' errors on to the list it belongs to; an item is
// the element and module list of one DCMTK item. The typed sequence over an item class is a
// header template (frame/sdk/DicomSequence.h).
#include "host/dicom/DicomModule.h"

class DcmItem;

namespace Kestrion::Dicom
{
	class SequenceBase : public ElementBase, public ErrorRecorder
	{
	public:
		/// Errors of the sequence reach the list's recorder when the list is one.
		SequenceBase(ElementList& list, const DcmTagKey& tag, int type);
		~SequenceBase() override;

		virtual void checkErrors(bool onlyInvalid) const = 0;

	protected:
		using ElementBase::elementList;

	private:
		ErrorRecorder* m_forwardTo = nullptr;
		int m_forwardHandle = 0;
	};

	class SequenceItem : public ElementList, public ModuleList, public ErrorRecorder
	{
	public:
		explicit SequenceItem(DcmItem& item)
			: m_item(&item)
		{
		}

		DcmItem* dataset() const override { return m_item; }
		/// The module's errors become the item's.
		void addModule(Module* module) override;

	private:
		DcmItem* m_item;
	};
}
