#pragma once
// Problems found while reading a DICOM object. They are recorded, never thrown, so that one bad
// attribute does not stop a load: an error goes to the recorder of the module, item or object
// that found it, and every handler registered there sees it (items forward to their sequence,
// sequences to their module). Codes: 1 a missing mandatory element or item, 2 an invalid or
// inconsistent value, 7 an unrecognised image type. The type is the host's severity (0 for the
// object's values, 1 for its structure).
#include <dcmtk/dcmdata/dctagkey.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace Kestrion::Dicom
{
	struct Error
	{
		int code = 0;
		int type = 0;
		std::string text;
		DcmTagKey tag;
	};

	class ErrorRecorder
	{
	public:
		using Handler = std::function<void(const Error&)>;

		ErrorRecorder() = default;
		virtual ~ErrorRecorder() = default;
		ErrorRecorder(const ErrorRecorder&) = delete;
		ErrorRecorder& operator=(const ErrorRecorder&) = delete;

		/// Returns a handle for unregisterErrorHandler.
		virtual int registerErrorHandler(Handler handler);
		virtual void unregisterErrorHandler(int handle);
		/// Keeps the error and hands it to every handler. Checks of const objects report through it.
		virtual void registerError(const Error& error) const;

		/// Every error recorded here, in order.
		const std::vector<Error>& errors() const { return m_errors; }

	private:
		std::vector<std::pair<int, Handler>> m_handlers;
		int m_nextHandle = 1;
		mutable std::vector<Error> m_errors;
	};

	/// "(gggg,eeee)" as DCMTK writes a tag.
	std::string tagText(const DcmTagKey& tag);
	/// The tag's name in the data dictionary ("Unknown Tag & Data" when it has none).
	std::string tagName(const DcmTagKey& tag);
}
