#pragma once
// The plug-in offers no data annotations; the factory exists so that the host has one per plug-in.
#include "host/lib/DataAnnotationFactory.h"

namespace Kestrion::CT
{
	class CTDataAnnotationFactory : public DataAnnotationFactory
	{
	public:
		CTDataAnnotationFactory();

		std::unique_ptr<DataAnnotation> createDataAnnotation(const std::string& name, const Data* data) const override;
		std::vector<std::string> compatibleDataAnnotations(const Data* data) const override;
		std::string dataDescription(const Data* data) const override;
		std::string dataIconPath(const Data* data) const override;
		std::vector<std::pair<std::string, std::string>> dataAttributes(const Data* data) const override;
	};
}
