#include "frame/CTDataAnnotationFactory.h"

namespace Kestrion::CT
{
	CTDataAnnotationFactory::CTDataAnnotationFactory()
		: DataAnnotationFactory("DataAnnotation", false)
	{
	}

	std::unique_ptr<DataAnnotation> CTDataAnnotationFactory::createDataAnnotation(const std::string&, const Data*) const { return nullptr; }
	std::vector<std::string> CTDataAnnotationFactory::compatibleDataAnnotations(const Data*) const { return {}; }
	std::string CTDataAnnotationFactory::dataDescription(const Data*) const { return {}; }
	std::string CTDataAnnotationFactory::dataIconPath(const Data*) const { return {}; }
	std::vector<std::pair<std::string, std::string>> CTDataAnnotationFactory::dataAttributes(const Data*) const { return {}; }
}
