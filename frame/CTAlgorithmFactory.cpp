#include "frame/CTAlgorithmFactory.h"

#include "data/ConeBeamRegistrations.h"
#include "preprocessing/CombineConeBeamData.h"
#include "preprocessing/CopyConeBeamGeometryAlgorithm.h"
#include "projectors/RadonTransformAlgorithm.h"
#include "reconstruction/ReconstructionAlgorithm.h"
#include "simulation/SheppLogan.h"

namespace Kestrion::CT
{
	// The table of algorithms grows here, one registerAlgorithm line per class in menu order, as
	// the algorithm classes are added to the plug-in; the cone-beam block handler of the host data
	// file is handed over after the table.
	CTAlgorithmFactory::CTAlgorithmFactory()
		: AlgorithmFactory("CT", true)
	{
		registerAlgorithm<ReconstructionAlgorithm>("Reconstruction", "CT;CT Reconstruction");
		registerAlgorithm<RadonTransformAlgorithm>("RadonTransform", "CT;Radon Transform");
		registerAlgorithm<CombineConeBeamData>("CombineConeBeamData", "CT;Combine Cone-beam Data");
		registerAlgorithm<CopyConeBeamGeometryAlgorithm>("CopyConeBeamGeometryAlgorithm", "CT;Copy Cone-Beam Geometry");
		registerAlgorithm<SheppLogan>("SheppLogan", "CT;Shepp-Logan Phantom");
		addConeBeamDataLoader();
	}
}
