/*
 * Gives access to the one detector-shape component of a whole set and compares two such
 * components, offsets element by element.
 */
#include "data/DetectorPropertiesDataComponent.h"

#include "host/lib/SharedImageSet.h"

namespace Kestrion::CT
{
	namespace
	{
		/// Host parameter type code of enumeration parameters.
		constexpr auto kEnumParamType = static_cast<PropertiesDetail::ParamType>(8);
	}

	DetectorPropertiesDataComponent::DetectorPropertiesDataComponent()
	{
		// The names stand in the order of the enumerators, 0 FLAT, 1 CYLINDRICAL, 2 FANFLAT; keep
		// both lists in step.
		p_curvature.setAttribute("values", "FLAT, CYLINDRICAL, FANFLAT");
		p_curvature.setType(kEnumParamType);
	}

	DetectorPropertiesDataComponent* DetectorPropertiesDataComponent::get(SharedImageSet& set)
	{
		return set.components().get<DetectorPropertiesDataComponent>();
	}

	const DetectorPropertiesDataComponent* DetectorPropertiesDataComponent::get(const SharedImageSet& set)
	{
		return set.components().get<DetectorPropertiesDataComponent>();
	}

	DetectorPropertiesDataComponent& DetectorPropertiesDataComponent::getOrCreate(SharedImageSet& set)
	{
		return set.components().getOrCreate<DetectorPropertiesDataComponent>();
	}

	bool DetectorPropertiesDataComponent::operator==(const DetectorPropertiesDataComponent& other) const
	{
		const auto& a = p_curvedOffsets.value();
		const auto& b = other.p_curvedOffsets.value();
		// Must come before the loop, which indexes b by the length of a.
		if (a.size() != b.size())
			return false;
		// Exact comparison: a NaN offset makes a component unequal even to its own copy.
		for (size_t k = 0; k < a.size(); ++k)
			if (a[k].x() != b[k].x() || a[k].y() != b[k].y())
				return false;
		return p_curvature.value() == other.p_curvature.value();
	}
}
