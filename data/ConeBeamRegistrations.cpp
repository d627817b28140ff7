#include "data/ConeBeamRegistrations.h"

#include "data/ConeBeamDataLoader.h"
#include "data/ConeBeamMetadata.h"
#include "data/ConeBeamPoseLink.h"
#include "data/DetectorDataComponent.h"
#include "data/DetectorPropertiesDataComponent.h"
#include "data/SourceDataComponent.h"
#include "frame/CTFactories.h"
#include "geometry/MotionModelGenerator.h"
#include "geometry/ParametricGeometryGenerator.h"
#include "geometry/RelativeGlobalTransformationGenerator.h"
#include "geometry/RelativePerFrameTransformationGenerator.h"
#include "geometry/SnapshotGenerator.h"
#include "host/lib/DataComponentFactory.h"
#include "host/lib/KestrionFile.h"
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

		template <class C>
		void registerComponent()
		{
			// A temporary object only to ask the class for its id.
			const std::string id = C().id();
			DataComponentFactory::get().registerComponent(id, [] { return std::make_unique<C>(); });
		}
	}

	void addConeBeamDataLoader()
	{
		std::unique_ptr<KestrionFilePlugin> loader = std::make_unique<ConeBeamDataLoader>();
		KestrionFile::addPlugin(loader);
	}

	void registerConeBeamPoseLinkHandler() { LinkPose::registerHandler(coneBeamPoseLinkHandler()); }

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

	void registerGeometryGeneratorCreators()
	{
		registerSnapshotGeneratorCreator();
		registerRelativeGlobalTransformationGeneratorCreator();
		registerRelativePerFrameTransformationGeneratorCreator();
		registerParametricGeometryGeneratorCreator();
		registerMotionModelGeneratorCreator();
	}

	void registerConeBeamDataComponents()
	{
		registerComponent<ConeBeamMetadata>();
		registerComponent<DetectorDataComponent>();
		registerComponent<SourceDataComponent>();
		registerComponent<DetectorPropertiesDataComponent>();
	}

	void registerConeBeamDataModel()
	{
		addConeBeamDataLoader();
		registerConeBeamPoseLinkHandler();
		registerGeometryGeneratorCreators();
		registerConeBeamDataComponents();
	}
}
