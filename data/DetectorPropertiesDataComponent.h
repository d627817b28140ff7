#pragma once
// "DetectorPropertiesDataComponent": the detector shape of a projection set. A set without it has
// a flat detector. Offsets and radii are per frame and indexed by frame by their readers.
#include "frame/sdk/Parameter.h"
#include "host/lib/DataComponent.h"

#include <Eigen/Core>

#include <optional>
#include <vector>

namespace Kestrion
{
	class SharedImageSet;
}

namespace Kestrion::CT
{
	class DetectorPropertiesDataComponent : public DataComponent<DetectorPropertiesDataComponent>
	{
	public:
		enum Curvature : int
		{
			FLAT = 0,
			CYLINDRICAL = 1,
			FANFLAT = 2
		};

		DetectorPropertiesDataComponent();
		DetectorPropertiesDataComponent(const DetectorPropertiesDataComponent&) = default;
		DetectorPropertiesDataComponent& operator=(const DetectorPropertiesDataComponent&) = default;
		~DetectorPropertiesDataComponent() override = default;

		std::string id() const override { return "DetectorPropertiesDataComponent"; }

		/// The set's component, or null (a flat detector).
		static DetectorPropertiesDataComponent* get(SharedImageSet& set);
		static const DetectorPropertiesDataComponent* get(const SharedImageSet& set);
		/// The set's component, added with its defaults when missing.
		static DetectorPropertiesDataComponent& getOrCreate(SharedImageSet& set);

		/// Same curvature and exactly equal offsets; the radii take no part.
		bool operator==(const DetectorPropertiesDataComponent& other) const;

		Parameter<Curvature> p_curvature{"curvature", FLAT, this};
		Parameter<std::vector<Eigen::Vector2d>> p_curvedOffsets{"curvedOffsets", std::vector<Eigen::Vector2d>{}, this};
		Parameter<std::optional<std::vector<float>>> p_radius{"radius", std::optional<std::vector<float>>{}, this};
	};
}
