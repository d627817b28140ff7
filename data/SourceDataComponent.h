#pragma once
// "CT.Source": the X-ray source position of one frame in that frame's detector space (mm). Its
// (x, y) is the foot of the perpendicular onto the detector, -z the source-to-detector distance.
#include "frame/sdk/Parameter.h"
#include "host/lib/DataComponent.h"

#include <Eigen/Core>

namespace Kestrion
{
	class SharedImageSet;
}

namespace Kestrion::CT
{
	class SourceDataComponent : public DataComponent<SourceDataComponent>
	{
	public:
		SourceDataComponent() = default;
		SourceDataComponent(const SourceDataComponent&) = default;
		SourceDataComponent& operator=(const SourceDataComponent&) = default;
		~SourceDataComponent() override = default;

		std::string id() const override { return "CT.Source"; }

		/// Frame i's component, or null when the frame has none or i is not a frame of the set.
		static SourceDataComponent* get(SharedImageSet& set, int i);
		static const SourceDataComponent* get(const SharedImageSet& set, int i);
		/// Frame i's component, added with its defaults when missing; null when i is not a frame of the set.
		static SourceDataComponent* getOrCreate(SharedImageSet& set, int i);

		/// Positions equal to a relative 1e-12 (the origin equals only the origin).
		bool operator==(const SourceDataComponent& other) const;

		Parameter<Eigen::Vector3d> p_locationSourceInDetectorSpace{"locationSourceInDetectorSpace", Eigen::Vector3d::Zero(), this};
	};
}
