/*
 * Reads DICOM attributes from a data set and converts them to numbers, vectors, text or bytes. A
 * typed element calls the matching readValue when it is constructed. The numeric overloads build
 * on each other: valueText turns the stored value into text with backslashes between values,
 * parseNumbers converts all of it or fails, and the scalar and 2-vector forms then check the
 * count. Text and byte values skip the number parsing. The toText functions give the report form
 * of the same types.
 */
#include "host/dicom/DicomElement.h"

#include <dcmtk/dcmdata/dcbytstr.h>
#include <dcmtk/dcmdata/dcelem.h>
#include <dcmtk/dcmdata/dcitem.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <sstream>
#include <string_view>

namespace Kestrion::Dicom
{
	// The list holds plain pointers and does not delete the element.
	void ElementList::removeElement(ElementBase* element) { std::erase(m_elements, element); }

	// The element asks the list for its data set here, so dataset() must already work at this
	// point, and the list must outlive the element because the destructor unregisters from it.
	ElementBase::ElementBase(ElementList& list, const DcmTagKey& tag, int type, bool flag, DcmEVR vr)
		: m_list(list)
		, m_tag(tag)
		, m_type(type)
		, m_flag(flag)
		, m_vr(vr)
	{
		DcmItem* item = list.dataset();
		// OFFalse keeps the search out of nested sequences. The answer is stored and does not
		// follow later changes to the data set.
		m_exists = item && item->tagExists(tag, OFFalse);
		list.addElement(this);
	}

	ElementBase::~ElementBase() { m_list.removeElement(this); }

	// The condition is evaluated on each call, so the answer may change with the state it looks
	// at.
	bool ElementBase::isMandatory() const { return m_type == 0 || (m_condition && m_condition()); }

	namespace detail
	{
		namespace
		{
			DcmElement* find(DcmItem* item, const DcmTagKey& tag)
			{
				// The returned pointer still belongs to the data set. Null stands for a missing
				// item as well as for a missing attribute.
				DcmElement* element = nullptr;
				if (!item || item->findAndGetElement(tag, element, OFFalse).bad())
					return nullptr;
				return element;
			}

			bool isByteValue(DcmEVR vr) { return vr == EVR_OB || vr == EVR_OW || vr == EVR_UN || vr == EVR_UNKNOWN || vr == EVR_UNKNOWN2B || vr == EVR_ox; }

			/// The stored bytes of the value, whatever its VR (words in the machine's byte order).
			bool rawBytes(DcmElement* element, Bytes& out)
			{
				out.clear();
				const Uint32 length = element->getLength();
				// An attribute that is present but empty is a successful read with no bytes.
				if (length == 0)
					return true;
				const std::uint8_t* data = nullptr;
				if (element->isaString())
				{
					char* text = nullptr;
					if (element->getString(text).good())
						data = reinterpret_cast<const std::uint8_t*>(text);
				}
				else if (element->ident() == EVR_OW)
				{
					// OW values are fetched through DCMTK's 16-bit accessor, while the length
					// stays in bytes, so the pointer is reinterpreted rather than the count
					// halved.
					Uint16* words = nullptr;
					if (element->getUint16Array(words).good())
						data = reinterpret_cast<const std::uint8_t*>(words);
				}
				else
				{
					Uint8* bytes = nullptr;
					if (element->getUint8Array(bytes).good())
						data = bytes;
				}
				if (!data)
					return false;
				// The pointer refers to memory owned by the element, so the bytes are copied out.
				out.assign(data, data + length);
				return true;
			}

			/// The value as text: string and number VRs as DCMTK renders them (values separated by
			/// backslashes), byte values as their bytes up to the first zero byte.
			bool valueText(DcmItem* item, const DcmTagKey& tag, std::string& out)
			{
				DcmElement* element = find(item, tag);
				if (!element)
					return false;
				if (isByteValue(element->ident()))
				{
					Bytes bytes;
					if (!rawBytes(element, bytes))
						return false;
					out.assign(bytes.begin(), std::find(bytes.begin(), bytes.end(), std::uint8_t(0)));
					return true;
				}
				if (element->getLength() == 0)
					return out.clear(), true;
				if (auto* strings = dynamic_cast<DcmByteString*>(element))
				{
					// DCMTK renders a string of many values value by value, each found from the
					// start (quadratic in their number): the stored text is split here instead,
					// each value without its trailing padding as DCMTK would give it.
					char* raw = nullptr;
					Uint32 length = 0;
					if (strings->getString(raw, length).bad())
						return false;
					const std::string_view stored(raw ? raw : "", raw ? length : 0);
					const DcmEVR vr = element->ident();
					// In LT, ST and UT a backslash is an ordinary character, so these hold one
					// value and are not split.
					const bool single = vr == EVR_LT || vr == EVR_ST || vr == EVR_UT;
					out.clear();
					out.reserve(stored.size());
					for (size_t start = 0;;)
					{
						const size_t end = single ? std::string_view::npos : stored.find('\\', start);
						std::string_view part = stored.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
						// Only trailing padding goes; leading blanks stay. "1.5 \2 " becomes
						// "1.5\2".
						while (!part.empty() && (part.back() == ' ' || part.back() == '\0'))
							part.remove_suffix(1);
						out.append(part);
						if (end == std::string_view::npos)
							return true;
						out.push_back('\\');
						start = end + 1;
					}
				}
				// What is left are mainly binary numbers, which DCMTK formats as text so that they
				// pass through the same parser as number strings.
				OFString text;
				if (element->getOFStringArray(text).bad())
					return false;
				out.assign(text.c_str(), text.length());
				return true;
			}

			std::string_view trimmed(std::string_view s)
			{
				// Zero bytes count as blank because they can occur as padding.
				const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\0'; };
				while (!s.empty() && blank(s.front()))
					s.remove_prefix(1);
				while (!s.empty() && blank(s.back()))
					s.remove_suffix(1);
				return s;
			}

			bool parseNumber(std::string_view s, double& out)
			{
				s = trimmed(s);
				// std::from_chars accepts a minus sign but no leading plus, so the plus is removed
				// first.
				if (!s.empty() && s.front() == '+')
					s.remove_prefix(1);
				const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
				// The whole text must be used up, so "12mm" fails. The finite test is needed
				// because std::from_chars also reads "inf" and "nan".
				return !s.empty() && ec == std::errc() && end == s.data() + s.size() && std::isfinite(out);
			}

			bool parseNumbers(const std::string& text, std::vector<double>& out)
			{
				out.clear();
				// An empty or blank value is no number list, so an empty attribute fails here
				// although it reads successfully as text.
				if (trimmed(text).empty())
					return false;
				size_t start = 0;
				while (true)
				{
					const size_t end = text.find('\\', start);
					double v = 0.0;
					// One bad value discards the whole list: "1\2\x" gives false and an empty
					// vector, as does the gap in "1\\2".
					if (!parseNumber(std::string_view(text).substr(start, end == std::string::npos ? std::string::npos : end - start), v))
						return out.clear(), false;
					out.push_back(v);
					if (end == std::string::npos)
						return true;
					start = end + 1;
				}
			}
		}

		bool readValue(DcmItem* item, const DcmTagKey& tag, std::vector<double>& out)
		{
			std::string text;
			return valueText(item, tag, text) && parseNumbers(text, out);
		}

		bool readValue(DcmItem* item, const DcmTagKey& tag, double& out)
		{
			std::vector<double> values;
			out = 0.0;
			// Exactly one value is required; the first of several is not taken, and out stays 0.
			if (!readValue(item, tag, values) || values.size() != 1)
				return false;
			out = values[0];
			return true;
		}

		bool readValue(DcmItem* item, const DcmTagKey& tag, int& out)
		{
			double v = 0.0;
			out = 0;
			// Whole numbers written as decimals pass ("3.0" gives 3), while "3.5" is refused. The
			// range is tested before the cast, because converting a double outside int's range is
			// undefined.
			if (!readValue(item, tag, v) || v != std::trunc(v) || v < -2147483648.0 || v > 2147483647.0)
				return false;
			out = static_cast<int>(v);
			return true;
		}

		bool readValue(DcmItem* item, const DcmTagKey& tag, Eigen::Vector2d& out)
		{
			std::vector<double> values;
			out.setZero();
			if (!readValue(item, tag, values) || values.size() != 2)
				return false;
			out = Eigen::Vector2d(values[0], values[1]);
			return true;
		}

		bool readValue(DcmItem* item, const DcmTagKey& tag, std::string& out)
		{
			out.clear();
			// True with an empty text when the attribute is present but empty.
			return valueText(item, tag, out);
		}

		bool readValue(DcmItem* item, const DcmTagKey& tag, Bytes& out)
		{
			out.clear();
			DcmElement* element = find(item, tag);
			return element && rawBytes(element, out);
		}

		std::string toText(int value) { return std::to_string(value); }

		std::string toText(double value)
		{
			char buffer[32];
			// 17 significant digits are enough to restore the same double when read back, at the
			// price of texts such as "0.10000000000000001" for 0.1.
			std::snprintf(buffer, sizeof(buffer), "%.17g", value);
			return buffer;
		}

		std::string toText(const std::vector<double>& value)
		{
			std::string text;
			for (double v : value)
			{
				if (!text.empty())
					text += '\\';
				text += toText(v);
			}
			return text;
		}

		std::string toText(const Eigen::Vector2d& value) { return toText(value[0]) + "\\" + toText(value[1]); }

		std::string toText(const std::string& value) { return value; }

		// Reports show only the size, not the content.
		std::string toText(const Bytes& value) { return std::to_string(value.size()) + " bytes"; }
	}
}
