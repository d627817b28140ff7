#include "frame/CTAlgorithmFactory.h"

#include "calibration/ConeBeamCalibration.h"
#include "correction/BeamHardeningCompensation.h"
#include "correction/CBCTPostProcessing.h"
#include "correction/GridBasedDistortionCorrection.h"
#include "correction/HUCalibrationAlgorithm.h"
#include "correction/MetalArtifactReduction.h"
#include "correction/RingArtifactReduction.h"
#include "data/ConeBeamRegistrations.h"
#include "io/ConeBeamReconLoaderExtra.h"
#include "io/ProjectionMatrixIoAlgorithm.h"
#include "io/ProjectionMatrixSideFiles.h"
#include "optimisation/AutoFocusMotionCompensationAlgorithm.h"
#include "optimisation/GeometryAlgorithm.h"
#include "optimisation/GeometrySelfCalibration.h"
#include "preprocessing/CombineConeBeamData.h"
#include "preprocessing/ConeBeamGeometryAlgorithm.h"
#include "preprocessing/ConvertToConeBeamData.h"
#include "preprocessing/CopyConeBeamGeometryAlgorithm.h"
#include "preprocessing/ProjectionPreProcessingAlgorithm.h"
#include "projectors/ConeBeamForwardAlgorithm.h"
#include "projectors/RadonTransformAlgorithm.h"
#include "reconstruction/ReconstructionAlgorithm.h"
#include "registration/Eos2D3DRegistrationAlgorithm.h"
#include "registration/Gl2D3DRegistration.h"
#include "registration/Mesh2D3DRegistrationAlgorithm.h"
#include "registration/XRay2D3DRegistrationAlgorithm.h"
#include "simulation/ConeBeamSimulation.h"
#include "simulation/SheppLogan.h"
#include "simulation/SpectralXRaySimulation.h"
#include "simulation/SyntheticCTFromMeshAlgorithm.h"

namespace Kestrion::CT
{
	// The table of algorithms grows here, one registerAlgorithm line per class in the order of the
	// plug-in's registration table (which hosts list as they get it), not in menu order; an
	// algorithm outside that table follows the one it belongs with. The cone-beam block handler
	// of the host data file and the camera side files of exported images are handed over after
	// the table.
	CTAlgorithmFactory::CTAlgorithmFactory()
		: AlgorithmFactory("CT", true)
	{
		registerAlgorithm<ConeBeamGeometryAlgorithm>("ConeBeamGeometry", "CT;Legacy;Cone-beam Geometry");
		registerAlgorithm<ConeBeamReconLoaderExtra>("ConeBeamReconLoaderExtra", "IO;CT;CBCT Raw Folder");
		registerAlgorithm<GeometryAlgorithm>("ConeBeamGeometryAlgorithm", "CT;Geometry");
		registerAlgorithm<ConeBeamCalibration>("ConeBeamCalibration", "CT;Cone-beam Calibration");
		registerAlgorithm<ProjectionPreProcessingAlgorithm>("ProjectionPreProcessing", "CT;Projection Preprocessing");
		registerAlgorithm<ConvertToConeBeamData>("ConvertToConeBeamData", "CT;Convert to Cone-beam Projections");
		registerAlgorithm<CombineConeBeamData>("CombineConeBeamData", "CT;Combine Cone-beam Data");
		registerAlgorithm<CopyConeBeamGeometryAlgorithm>("CopyConeBeamGeometryAlgorithm", "CT;Copy Cone-Beam Geometry");
		registerAlgorithm<SheppLogan>("SheppLogan", "CT;Shepp-Logan Phantom");
		registerAlgorithm<RadonTransformAlgorithm>("RadonTransform", "CT;Radon Transform");
		registerAlgorithm<ConeBeamSimulation>("ConeBeamSimulation", "CT;Cone-beam Simulation");
		registerAlgorithm<SpectralXRaySimulation>("SpectralXRaySimulation", "CT;Spectral X-ray Simulation");
		registerAlgorithm<ConeBeamForwardAlgorithm>("ConeBeamForward", "CT;Cone-beam Forward Projection");
		registerAlgorithm<BeamHardeningCompensation>("BeamHardeningCompensation", "CT;Beam Hardening Compensation");
		registerAlgorithm<MetalArtifactReduction>("MetalArtifactReduction", "CT;Metal Artifact Reduction");
		registerAlgorithm<GeometrySelfCalibration>("GeometrySelfCalibration", "CT;Geometry Self-calibration");
		registerAlgorithm<ReconstructionAlgorithm>("Reconstruction", "CT;CT Reconstruction");
		registerAlgorithm<AutoFocusMotionCompensationAlgorithm>("AutoFocusMotionCompensationAlgorithm", "CT;Auto Focus Motion Compensation Algorithm");
		registerAlgorithm<RingArtifactReduction>("RingArtifactReduction", "CT;Ring Artifact Reduction");
		registerAlgorithm<HUCalibrationAlgorithm>("HUCalibration", "CT;Hounsfield Calibration");
		registerAlgorithm<CBCTPostProcessing>("CBCTPostProcessing", "CT;Post Processing");
		registerAlgorithm<Gl2D3DRegistration>("Gl2D3DRegistration", "CT;Advanced;2D-3D Registration");
		registerAlgorithm<Eos2D3DRegistrationAlgorithm>("Eos2D3DRegistration", "CT;EOS 2D-3D Registration");
		registerAlgorithm<XRay2D3DRegistrationAlgorithm>("XRay2D3DRegistration", "CT;XRay 2D-3D Registration");
		registerAlgorithm<SyntheticCTFromMeshAlgorithm>("SyntheticCTFromMesh", "CT;Synthetic CT From Mesh");
		registerAlgorithm<Mesh2D3DRegistrationAlgorithm>("Mesh2D3DRegistration", "CT;Mesh 2D-3D Registration");
		registerAlgorithm<GridBasedDistortionCorrection>("GridBasedDistortionCorrection", "CT;Grid Based Distortion Correction");
		registerAlgorithm<ProjectionMatrixIoAlgorithm>("ProjectionMatrixIoAlgorithm", "CT;Projection Matrix IO Algorithm");
		addConeBeamDataLoader();
		addProjectionMatrixSideFiles();
	}
}
