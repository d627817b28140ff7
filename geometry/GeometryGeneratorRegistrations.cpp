#include "geometry/GeometryGeneratorRegistrations.h"

#include "data/ConeBeamGeometry.h"
#include "frame/CTFactories.h"
#include "geometry/MotionModelGenerator.h"
#include "geometry/ParametricGeometryGenerator.h"
#include "geometry/RelativeGlobalTransformationGenerator.h"
#include "geometry/RelativePerFrameTransformationGenerator.h"
#include "geometry/SnapshotGenerator.h"
#include "host/lib/SharedImageSet.h"

namespace Kestrion::CT
{
	namespace
	{
		using SetArgument = std::optional<std::reference_wrapper<const SharedImageSet>>;

		/// A creator that builds from the set when one is given, else the default generator.
		template <class G>
		void registerGenerator(const std::string& name)
		{
			Singleton<GeometryGeneratorFactory>::instance().registerType<G>(name, [](SetArgument&& set) {
				return set ? std::make_unique<G>(set->get()) : std::make_unique<G>();
			});
		}
	}

	void registerSnapshotGeneratorCreator() { registerGenerator<SnapshotGenerator>("SnapshotGenerator"); }

	void registerParametricGeometryGeneratorCreator() { registerGenerator<ParametricGeometryGenerator>("ParametricGeometryGenerator"); }

	void registerRelativeGlobalTransformationGeneratorCreator()
	{
		registerGenerator<RelativeGlobalTransformationGenerator>("RelativeGlobalTransformationGenerator");
	}

	void registerRelativePerFrameTransformationGeneratorCreator()
	{
		registerGenerator<RelativePerFrameTransformationGenerator>("RelativePerFrameTransformationGenerator");
	}

	void registerMotionModelGeneratorCreator() { registerGenerator<MotionModelGenerator>("MotionModelGenerator"); }

	void registerLegacyGeometryGeneratorCreators()
	{
		auto& factory = Singleton<LegacyGeometryGeneratorFactory>::instance();
		factory.registerType<ParametricGeometryGenerator>("ParametricGeometryGenerator",
			[](const ConeBeamGeometry& geometry, const SharedImageSet&) { return std::make_unique<ParametricGeometryGenerator>(geometry); });
		factory.registerType<RelativePerFrameTransformationGenerator>("RelativePerFrameTransformationGenerator",
			[](const ConeBeamGeometry& geometry, const SharedImageSet& set) { return RelativePerFrameTransformationGenerator::fromLegacyMotion(geometry, set); });
	}

	void registerGeometryGeneratorCreators()
	{
		registerSnapshotGeneratorCreator();
		registerRelativeGlobalTransformationGeneratorCreator();
		registerRelativePerFrameTransformationGeneratorCreator();
		registerParametricGeometryGeneratorCreator();
		registerMotionModelGeneratorCreator();
		registerLegacyGeometryGeneratorCreators();
	}
}
