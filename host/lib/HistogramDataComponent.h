#pragma once
// Value statistics of the frames of an image set, in original intensity units (the stored value
// mapped back through the frame's shift and scale: original = stored / scale − shift).
#include "host/lib/DataComponent.h"

#include <utility>

namespace Kestrion
{
	class SharedImageSet;

	class HistogramDataComponent : public DataComponent<HistogramDataComponent>
	{
	public:
		explicit HistogramDataComponent(const SharedImageSet& set);
		HistogramDataComponent(const HistogramDataComponent&) = default;
		HistogramDataComponent& operator=(const HistogramDataComponent&) = default;
		~HistogramDataComponent() override = default;

		std::string id() const override { return "Histogram"; }

		/// Minimum and maximum of frame i over every element, NaN skipped; (+inf, −inf) for a frame
		/// without contents or an index outside the set.
		std::pair<double, double> minmaxOriginal(int i) const;

	private:
		const SharedImageSet* m_set;
	};
}
