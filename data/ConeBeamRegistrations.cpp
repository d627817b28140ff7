#include "data/ConeBeamRegistrations.h"

#include "data/ConeBeamDataLoader.h"
#include "data/ConeBeamMetadata.h"
#include "data/ConeBeamPoseLink.h"
#include "data/DetectorDataComponent.h"
#include "data/DetectorPropertiesDataComponent.h"
#include "data/SourceDataComponent.h"
#include "host/lib/DataComponentFactory.h"
#include "host/lib/KestrionFile.h"
#include "host/lib/SharedImageSet.h"

namespace Kestrion::CT
{
	namespace
	{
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
		registerConeBeamDataComponents();
	}
}
