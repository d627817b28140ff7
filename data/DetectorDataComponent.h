#pragma once
// "CT.Detector": where the detector of one frame lies. The matrix maps world millimetres to the
// frame's detector space (origin at the image centre, detector plane z = 0, source at negative z).
// The persistent index and range name the frame's place in the acquisition it came from, so that
// generators find their per-frame data even after frames were removed from the set.
#include "frame/sdk/Parameter.h"
#include "host/lib/DataComponent.h"

#include <Eigen/Core>

namespace Kestrion
{
	class SharedImageSet;
}

namespace Kestrion::CT
{
	class DetectorDataComponent : public DataComponent<DetectorDataComponent>
	{
	public:
		DetectorDataComponent() = default;
		DetectorDataComponent(const DetectorDataComponent&) = default;
		DetectorDataComponent& operator=(const DetectorDataComponent&) = default;
		~DetectorDataComponent() override = default;

		std::string id() const override { return "CT.Detector"; }

		/// Frame i's component, or null when the frame has none or i is not a frame of the set.
		static DetectorDataComponent* get(SharedImageSet& set, int i);
		static const DetectorDataComponent* get(const SharedImageSet& set, int i);
		/// Frame i's component, added with its defaults when missing; null when i is not a frame of the set.
		static DetectorDataComponent* getOrCreate(SharedImageSet& set, int i);

		/// Matrices equal to a relative 1e-12, index and range exactly.
		bool operator==(const DetectorDataComponent& other) const;

		Parameter<Eigen::Matrix4d> p_matrixWorldToDetector{"matrixWorldToDetector", Eigen::Matrix4d::Identity(), this};
		Parameter<Eigen::Vector2i> p_persistentIndexAndRange{"persistentIndexAndRange", Eigen::Vector2i(-1, -1), this};
	};
}
