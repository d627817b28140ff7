/*
 * Passes errors upwards, from a module to its item and from a sequence to its list.
 */
#include "host/dicom/DicomSequenceBase.h"

#include <dcmtk/dcmdata/dcitem.h>

namespace Kestrion::Dicom
{
	SequenceBase::SequenceBase(ElementList& list, const DcmTagKey& tag, int type)
		: ElementBase(list, tag, type, false, EVR_SQ)
		, m_forwardTo(dynamic_cast<ErrorRecorder*>(&list))
	{
		// The handler captures the target pointer itself, so the list's recorder must outlive any
		// error the sequence reports.
		if (m_forwardTo)
			m_forwardHandle = registerErrorHandler([target = m_forwardTo](const Error& e) { target->registerError(e); });
	}

	SequenceBase::~SequenceBase() = default;

	void SequenceItem::addModule(Module* module)
	{
		ModuleList::addModule(module);
		module->registerErrorHandler([this](const Error& e) { registerError(e); });
	}
}
