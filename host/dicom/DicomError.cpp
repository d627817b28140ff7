/*
 * Stores each error in its recorder and passes it on to the registered handlers, and formats tags
 * for messages.
 */
#include "host/dicom/DicomError.h"

#include <dcmtk/dcmdata/dctag.h>

#include <algorithm>

namespace Kestrion::Dicom
{
	int ErrorRecorder::registerErrorHandler(Handler handler)
	{
		m_handlers.emplace_back(m_nextHandle, std::move(handler));
		return m_nextHandle++;
	}

	void ErrorRecorder::unregisterErrorHandler(int handle)
	{
		std::erase_if(m_handlers, [handle](const auto& h) { return h.first == handle; });
	}

	void ErrorRecorder::registerError(const Error& error) const
	{
		// The error is stored before the handlers run. They are called while m_handlers is
		// iterated, so they must not register or unregister here.
		m_errors.push_back(error);
		for (const auto& h : m_handlers)
			if (h.second)
				h.second(error);
	}

	std::string tagText(const DcmTagKey& tag) { return tag.toString().c_str(); }

	std::string tagName(const DcmTagKey& tag)
	{
		DcmTag entry(tag);
		const char* name = entry.getTagName();
		return name ? name : "Unknown Tag & Data";
	}
}
