#include "data/SourceDataComponent.h"

#include "data/RelativeEquality.h"
#include "host/lib/SharedImageSet.h"

namespace Kestrion::CT
{
	SourceDataComponent* SourceDataComponent::get(SharedImageSet& set, int i)
	{
		return i >= 0 && i < set.size() ? set.elementwiseComponents(i).get<SourceDataComponent>() : nullptr;
	}

	const SourceDataComponent* SourceDataComponent::get(const SharedImageSet& set, int i)
	{
		return i >= 0 && i < set.size() ? set.elementwiseComponents(i).get<SourceDataComponent>() : nullptr;
	}

	SourceDataComponent* SourceDataComponent::getOrCreate(SharedImageSet& set, int i)
	{
		return i >= 0 && i < set.size() ? &set.mutableComponents(i).getOrCreate<SourceDataComponent>() : nullptr;
	}

	bool SourceDataComponent::operator==(const SourceDataComponent& other) const
	{
		return relativelyEqual(p_locationSourceInDetectorSpace.value(), other.p_locationSourceInDetectorSpace.value());
	}
}
