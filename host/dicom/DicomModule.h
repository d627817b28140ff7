#pragma once
// A module groups the elements of one part of a DICOM object; it is the element list they
// register with and the error recorder that their checks report to. Modules register with a
// module list (an object or a sequence item), which lends them its data set.
#include "host/dicom/DicomElement.h"
#include "host/dicom/DicomError.h"

#include <vector>

namespace Kestrion::Dicom
{
	class Module;

	class ModuleList
	{
	public:
		ModuleList() = default;
		virtual ~ModuleList() = default;
		ModuleList(const ModuleList&) = delete;
		ModuleList& operator=(const ModuleList&) = delete;

		virtual DcmItem* dataset() const = 0;
		virtual void addModule(Module* module) { m_modules.push_back(module); }
		virtual void removeModule(Module* module) { std::erase(m_modules, module); }
		const std::vector<Module*>& modules() const { return m_modules; }

	private:
		std::vector<Module*> m_modules;
	};

	class Module : public ElementList, public ErrorRecorder
	{
	public:
		/// `type` 0 marks a mandatory module.
		Module(ModuleList& list, int type);
		~Module() override;

		DcmItem* dataset() const override { return m_list.dataset(); }
		virtual bool isMandatory() const { return m_type == 0; }
		/// Reports missing mandatory elements (unless `onlyInvalid`) and invalid values, in
		/// declaration order; sequences report their items' elements.
		virtual void checkErrors(bool onlyInvalid) const;

	private:
		ModuleList& m_list;
		int m_type;
	};

	/// Reports the list's missing mandatory elements (unless `onlyInvalid`) and invalid values to
	/// `recorder`, in declaration order; sequences report their items' elements themselves.
	void checkElements(const ElementList& list, const ErrorRecorder& recorder, bool onlyInvalid);

	/// The texts of the element checks: "Missing mandatory element: " and "Element has invalid
	/// value: " followed by the tag, its name and (for invalid values) the value.
	Error missingElementError(const ElementBase& element);
	Error invalidElementError(const ElementBase& element);
}
