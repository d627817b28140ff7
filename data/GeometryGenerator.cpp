#include "data/GeometryGenerator.h"

#include "data/DetectorDataComponent.h"
#include "data/FullGeometryRepresentation.h"
#include "host/core/Properties.h"
#include "host/lib/SharedImageSet.h"

namespace Kestrion::CT
{
	GeometryGenerator::~GeometryGenerator() = default;

	void GeometryGenerator::configuration(Properties* p) const
	{
		if (!p)
			return;
		p->setParam("id", id());
		p->setParamAttributes("id", {{"hidden", "true"}});
		Configurable::configuration(p);
	}

	GeometryUtils::FullGeometryRepresentation GeometryGenerator::computeFullGeometryRepresentation(const SharedImageSet& set, int i) const
	{
		GeometryUtils::FullGeometryRepresentation record = computeFullGeometryRepresentationImpl(set, i);
		if (const auto* detector = DetectorDataComponent::get(set, i))
			record.persistentIndexAndRange = detector->p_persistentIndexAndRange.value();
		return record;
	}

	std::vector<GeometryUtils::FullGeometryRepresentation> GeometryGenerator::computeFullGeometryRepresentation(const SharedImageSet& set) const
	{
		std::vector<GeometryUtils::FullGeometryRepresentation> records;
		records.reserve(static_cast<size_t>(set.size()));
		for (int i = 0; i < set.size(); ++i)
			records.push_back(computeFullGeometryRepresentation(set, i));
		return records;
	}

	bool GeometryGenerator::operator==(const GeometryGenerator& other) const { return id() == other.id() && isEqual(other); }
}
