// The CT plug-in's part of a data-file block, read into a projection set of up to three frames
// (the frame count decides which generator computations run on loading).
#include "data/ConeBeamDataLoader.h"
#include "data/ConeBeamRegistrations.h"
#include "geometry/GeometryGeneratorRegistrations.h"
#include "data/ConeBeamUtils.h"
#include "host/lib/MemImage.h"
#include "host/lib/SharedImage.h"
#include "host/lib/SharedImageSet.h"
#include "tests/fuzz/FuzzTarget.h"

#include <sstream>

KESTRION_FUZZ_TARGET(coneBeamBlock)
{
	static const bool registered = [] {
		Kestrion::CT::registerConeBeamDataModel();
		// Blocks name their generators by kind; without the creators every generator is dropped on loading.
		Kestrion::CT::registerGeometryGeneratorCreators();
		return true;
	}();
	(void)registered;
	using namespace Kestrion;
	Fuzz::Input input(p_data, p_size);
	const int frames = input.byte() % 4;
	auto set = CT::Utils::makeConeBeamData();
	for (int i = 0; i < frames; ++i)
		set->add(std::make_shared<SharedImage>(MemImage::create(ImageDescriptor(PixelType::Float, 4, 3))));
	std::istringstream in{std::string(input.rest())};
	CT::ConeBeamDataLoader().load(1, set.get(), in, nullptr);
	return 0;
}
