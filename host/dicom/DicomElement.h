#pragma once
// Typed DICOM attributes. An element registers with its element list (a module, a sequence item
// or an object) and reads its value from the list's data set once, when it is constructed, at
// the top level of that data set only. A value counts as valid when the attribute exists, its
// text parses completely as the value type (numbers finite; a 2-vector needs exactly two values)
// and the validator, when one is set, accepts it; everything else counts as absent.
//
// Values are read whatever the VR the data set carries: string VRs by their text, binary
// numbers by their values, OB/OW/UN by their bytes (taken as text for numbers and texts). The VR
// given at construction is the one the attribute is meant to have; it is kept for reports.
#include <dcmtk/dcmdata/dctagkey.h>
#include <dcmtk/dcmdata/dcvr.h>

#include <Eigen/Core>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

class DcmItem;

namespace Kestrion::Dicom
{
	class ElementBase;
	using Bytes = std::vector<std::uint8_t>;

	class ElementList
	{
	public:
		ElementList() = default;
		virtual ~ElementList() = default;
		ElementList(const ElementList&) = delete;
		ElementList& operator=(const ElementList&) = delete;

		/// The data set (or item) the elements read from; null when there is none.
		virtual DcmItem* dataset() const = 0;

		void addElement(ElementBase* element) { m_elements.push_back(element); }
		void removeElement(ElementBase* element);
		/// Elements in declaration order.
		const std::vector<ElementBase*>& elements() const { return m_elements; }

	private:
		std::vector<ElementBase*> m_elements;
	};

	class ElementBase
	{
	public:
		/// `type` 0 marks a required element; `flag` is kept for the callers and has no effect here.
		ElementBase(ElementList& list, const DcmTagKey& tag, int type, bool flag, DcmEVR vr = EVR_UNKNOWN);
		virtual ~ElementBase();
		ElementBase(const ElementBase&) = delete;
		ElementBase& operator=(const ElementBase&) = delete;

		const DcmTagKey& tag() const { return m_tag; }
		int type() const { return m_type; }
		bool flag() const { return m_flag; }
		DcmEVR vr() const { return m_vr; }
		virtual bool exists() const { return m_exists; }
		virtual bool isValid() const = 0;
		/// Required by its type, or by its condition when one is set and holds.
		virtual bool isMandatory() const;
		/// The value as a report shows it.
		virtual std::string valueText() const = 0;
		/// A condition under which the element is required (for example one storage class).
		void setCondition(std::function<bool()> condition) { m_condition = std::move(condition); }
		const std::function<bool()>& condition() const { return m_condition; }

	protected:
		ElementList& elementList() const { return m_list; }

	private:
		ElementList& m_list;
		DcmTagKey m_tag;
		int m_type;
		bool m_flag;
		DcmEVR m_vr;
		bool m_exists = false;
		std::function<bool()> m_condition;
	};

	namespace detail
	{
		// Each reads the attribute at the top level of `item` into `out`; false when it is absent
		// or does not parse.
		bool readValue(DcmItem* item, const DcmTagKey& tag, int& out);
		bool readValue(DcmItem* item, const DcmTagKey& tag, double& out);
		bool readValue(DcmItem* item, const DcmTagKey& tag, std::vector<double>& out);
		bool readValue(DcmItem* item, const DcmTagKey& tag, Eigen::Vector2d& out);
		bool readValue(DcmItem* item, const DcmTagKey& tag, std::string& out);
		bool readValue(DcmItem* item, const DcmTagKey& tag, Bytes& out);

		std::string toText(int value);
		std::string toText(double value);
		std::string toText(const std::vector<double>& value);
		std::string toText(const Eigen::Vector2d& value);
		std::string toText(const std::string& value);
		std::string toText(const Bytes& value);
	}

	/// An element of value type T: int, double, std::vector<double>, Eigen::Vector2d, std::string or Bytes.
	template <class T>
	class Element : public ElementBase
	{
	public:
		Element(ElementList& list, const DcmTagKey& tag, int type, bool flag, DcmEVR vr = EVR_UNKNOWN)
			: ElementBase(list, tag, type, flag, vr)
		{
			m_parsed = detail::readValue(list.dataset(), tag, m_value);
		}

		bool isValid() const override { return exists() && m_parsed && (!m_validator || m_validator(m_value)); }
		/// The value read; the value type's default (0, empty) when it did not parse.
		const T& value() const { return m_value; }
		std::string valueText() const override { return detail::toText(m_value); }
		void setValidator(std::function<bool(const T&)> validator) { m_validator = std::move(validator); }

	private:
		T m_value{};
		bool m_parsed = false;
		std::function<bool(const T&)> m_validator;
	};
}
