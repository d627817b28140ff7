/*
 * Keeps each module listed for as long as it lives and checks element lists, sending each finding
 * to a recorder.
 */
#include "host/dicom/DicomModule.h"

#include "host/dicom/DicomSequenceBase.h"

namespace Kestrion::Dicom
{
	Module::Module(ModuleList& list, int type)
		: m_list(list)
		, m_type(type)
	{
		// The list sees the module before its derived class is constructed, so addModule must not
		// call on anything beyond the Module base.
		m_list.addModule(this);
	}

	Module::~Module() { m_list.removeModule(this); }

	void Module::checkErrors(bool onlyInvalid) const { checkElements(*this, *this, onlyInvalid); }

	void checkElements(const ElementList& list, const ErrorRecorder& recorder, bool onlyInvalid)
	{
		for (const ElementBase* element : list.elements())
		{
			if (!onlyInvalid && element->isMandatory() && !element->exists())
				recorder.registerError(missingElementError(*element));
			// A sequence gets no validity test of its own here. It checks its items even when
			// absent, after a missing mandatory one was reported above.
			if (const auto* sequence = dynamic_cast<const SequenceBase*>(element))
				sequence->checkErrors(onlyInvalid);
			else if (element->exists() && !element->isValid())
				recorder.registerError(invalidElementError(*element));
		}
	}

	Error missingElementError(const ElementBase& element)
	{
		return {1, 0, "Missing mandatory element: " + tagText(element.tag()) + " " + tagName(element.tag()), element.tag()};
	}

	Error invalidElementError(const ElementBase& element)
	{
		return {2, 0, "Element has invalid value: " + tagText(element.tag()) + " " + tagName(element.tag()) + " (" + element.valueText() + ")", element.tag()};
	}
}
