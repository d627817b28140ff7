#pragma once
// Annotations a library can attach to data objects, and the descriptions it gives of them.
#include "host/lib/Data.h"
#include "host/lib/FactoryBase.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace Kestrion
{
	/// An annotation attached to a data object (a label, a measurement, ...).
	class DataAnnotation
	{
	public:
		virtual ~DataAnnotation() = default;
	};

	class DataAnnotationFactory : public FactoryBase
	{
	public:
		using FactoryBase::FactoryBase;

		/// A new annotation of that name for the data, or null.
		virtual std::unique_ptr<DataAnnotation> createDataAnnotation(const std::string& name, const Data* data) const = 0;
		virtual std::vector<std::string> compatibleDataAnnotations(const Data* data) const = 0;
		virtual std::string dataDescription(const Data*) const { return {}; }
		virtual std::string dataIconPath(const Data*) const { return {}; }
		virtual std::vector<std::pair<std::string, std::string>> dataAttributes(const Data*) const { return {}; }
		virtual std::unique_ptr<Data> cloneData(const Data*) const { return nullptr; }
	};
}
