#include "frame/CTAlgorithmFactory.h"

#include "data/ConeBeamRegistrations.h"
#include "io/ConeBeamReconLoaderExtra.h"
#include "io/ProjectionMatrixIoAlgorithm.h"
#include "io/ProjectionMatrixSideFiles.h"
#include "optimisation/AutoFocusMotionCompensationAlgorithm.h"
#include "optimisation/GeometryAlgorithm.h"
#include "optimisation/GeometrySelfCalibration.h"
#include "preprocessing/CombineConeBeamData.h"
#include "preprocessing/ConeBeamGeometryAlgorithm.h"
#include "preprocessing/CopyConeBeamGeometryAlgorithm.h"
#include "projectors/ConeBeamForwardAlgorithm.h"
#include "projectors/RadonTransformAlgorithm.h"
#include "reconstruction/ReconstructionAlgorithm.h"
#include "simulation/ConeBeamSimulation.h"
#include "simulation/SheppLogan.h"

namespace Kestrion::CT
{
	// The table of algorithms grows here, one registerAlgorithm line per class in menu order, as
	// the algorithm classes are added to the plug-in; the cone-beam block handler of the host data
	// file and the camera side files of exported images are handed over after the table.
	CTAlgorithmFactory::CTAlgorithmFactory()
		: AlgorithmFactory("CT", true)
	{
		registerAlgorithm<ReconstructionAlgorithm>("Reconstruction", "CT;CT Reconstruction");
		registerAlgorithm<RadonTransformAlgorithm>("RadonTransform", "CT;Radon Transform");
		registerAlgorithm<CombineConeBeamData>("CombineConeBeamData", "CT;Combine Cone-beam Data");
		registerAlgorithm<CopyConeBeamGeometryAlgorithm>("CopyConeBeamGeometryAlgorithm", "CT;Copy Cone-Beam Geometry");
		registerAlgorithm<ConeBeamForwardAlgorithm>("ConeBeamForward", "CT;Cone-beam Forward Projection");
		registerAlgorithm<ConeBeamSimulation>("ConeBeamSimulation", "CT;Cone-beam Simulation");
		registerAlgorithm<SheppLogan>("SheppLogan", "CT;Shepp-Logan Phantom");
		registerAlgorithm<ConeBeamReconLoaderExtra>("ConeBeamReconLoaderExtra", "IO;CT;CBCT Raw Folder");
		registerAlgorithm<ConeBeamGeometryAlgorithm>("ConeBeamGeometry", "CT;Legacy;Cone-beam Geometry");
		registerAlgorithm<ProjectionMatrixIoAlgorithm>("ProjectionMatrixIoAlgorithm", "CT;Projection Matrix IO Algorithm");
		registerAlgorithm<GeometryAlgorithm>("ConeBeamGeometryAlgorithm", "CT;Geometry");
		registerAlgorithm<GeometrySelfCalibration>("GeometrySelfCalibration", "CT;Geometry Self-calibration");
		registerAlgorithm<AutoFocusMotionCompensationAlgorithm>("AutoFocusMotionCompensationAlgorithm", "CT;Auto Focus Motion Compensation Algorithm");
		addConeBeamDataLoader();
		addProjectionMatrixSideFiles();
	}
}
