/*
 * Finds, creates and compares the detector component of a single frame; the index is checked
 * before the set is touched, so a negative or too large i yields null.
 */
#include "data/DetectorDataComponent.h"

#include "data/RelativeEquality.h"
#include "host/lib/SharedImageSet.h"

namespace Kestrion::CT
{
	DetectorDataComponent* DetectorDataComponent::get(SharedImageSet& set, int i)
	{
		return i >= 0 && i < set.size() ? set.elementwiseComponents(i).get<DetectorDataComponent>() : nullptr;
	}

	const DetectorDataComponent* DetectorDataComponent::get(const SharedImageSet& set, int i)
	{
		return i >= 0 && i < set.size() ? set.elementwiseComponents(i).get<DetectorDataComponent>() : nullptr;
	}

	DetectorDataComponent* DetectorDataComponent::getOrCreate(SharedImageSet& set, int i)
	{
		// Goes through mutableComponents because a missing component is added to the frame, so
		// this call can change the set even if the caller then only reads.
		return i >= 0 && i < set.size() ? &set.mutableComponents(i).getOrCreate<DetectorDataComponent>() : nullptr;
	}

	bool DetectorDataComponent::operator==(const DetectorDataComponent& other) const
	{
		return relativelyEqual(p_matrixWorldToDetector.value(), other.p_matrixWorldToDetector.value()) &&
			p_persistentIndexAndRange.value() == other.p_persistentIndexAndRange.value();
	}
}
