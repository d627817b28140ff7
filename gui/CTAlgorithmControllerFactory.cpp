/*
 * Finds the panel for an algorithm by walking an ordered table of rows, each a type test paired
 * with a builder. Small templates produce the rows, so a further algorithm class takes one line in
 * rows(). create() asks the rows from the top and lets the first match build the panel; a class
 * derived from another listed class must therefore stand above it, or the row of its base would
 * take it. The table is shared by all calls and is not changed once built.
 */
#include "gui/CTAlgorithmControllerFactory.h"

#include "calibration/ConeBeamCalibration.h"
#include "calibration/ConeBeamCalibrationSimulationAlgorithm.h"
#include "correction/BeamHardeningCompensation.h"
#include "correction/CBCTPostProcessing.h"
#include "correction/GridBasedDistortionCorrection.h"
#include "correction/HUCalibrationAlgorithm.h"
#include "correction/MetalArtifactReduction.h"
#include "correction/RingArtifactReduction.h"
#include "gui/AlgorithmReconstructionDecoratorController.h"
#include "gui/AutoFocusMotionCompensationAlgorithmController.h"
#include "gui/ConeBeamCalibrationController.h"
#include "gui/ConeBeamCalibrationSimulationAlgorithmController.h"
#include "gui/ConeBeamGeometryController.h"
#include "gui/ConeBeamSimulationController.h"
#include "gui/GeometryAlgorithmController.h"
#include "gui/GeometrySelfCalibrationController.h"
#include "gui/Gl2D3DRegistrationController.h"
#include "gui/GridBasedDistortionCorrectionController.h"
#include "gui/Mesh2D3DRegistrationController.h"
#include "gui/ReconstructionAlgorithmController.h"
#include "gui/SpectralXRaySimulationController.h"
#include "gui/XRay2D3DRegistrationAlgorithmController.h"
#include "host/gui/DefaultAlgorithmController.h"
#include "host/gui/IoController.h"
#include "io/ConeBeamReconLoaderExtra.h"
#include "io/ConeBeamReconLoaderXml.h"
#include "io/NrrdImageIoAlgorithm.h"
#include "io/ProjectionMatrixIoAlgorithm.h"
#include "optimisation/AutoFocusMotionCompensationAlgorithm.h"
#include "optimisation/GeometryAlgorithm.h"
#include "optimisation/GeometrySelfCalibration.h"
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

#include <functional>

namespace Kestrion::CT
{
	namespace
	{
		using Build = std::function<AlgorithmController*(Algorithm*)>;

		// The two functions belong together: build casts to the class that matches has tested and
		// does not check the result, so it may be called only after matches returned true for the
		// same algorithm.
		struct Row
		{
			std::function<bool(Algorithm*)> matches;
			Build build;
		};

		/// The generic parameter panel with the row's two flags and an empty name.
		template <class T>
		Row generic(bool first, bool second)
		{
			// The cast succeeds for T and for classes derived from it. The builder captures both
			// flags by value because the row outlives this call; they go on unchanged as the last
			// two constructor arguments.
			return {[](Algorithm* a) { return dynamic_cast<T*>(a) != nullptr; },
					[first, second](Algorithm* a) -> AlgorithmController* { return new DefaultAlgorithmController(dynamic_cast<T*>(a), QString(), first, second); }};
		}

		/// The host's loader panel.
		template <class T>
		Row loader()
		{
			// The builder goes from Algorithm to T by a checked cast and from there to
			// IoAlgorithm, the type handed to IoController. The inner cast cannot give null once
			// matches has accepted the algorithm.
			return {[](Algorithm* a) { return dynamic_cast<T*>(a) != nullptr; },
					[](Algorithm* a) -> AlgorithmController* { return new IoController(static_cast<IoAlgorithm*>(dynamic_cast<T*>(a)), false, false); }};
		}

		/// A panel of its own, built on the algorithm as its class.
		template <class T, class C>
		Row own()
		{
			// C needs a constructor that accepts a T pointer, if need be through a base of T.
			// MetalArtifactReduction and BeamHardeningCompensation share one panel class this way,
			// since its constructor takes a plain Algorithm.
			return {[](Algorithm* a) { return dynamic_cast<T*>(a) != nullptr; }, [](Algorithm* a) -> AlgorithmController* { return new C(dynamic_cast<T*>(a)); }};
		}

		/// The registration panel, which picks (or adds) its views itself.
		template <class T>
		Row registration()
		{
			return {[](Algorithm* a) { return dynamic_cast<T*>(a) != nullptr; },
					[](Algorithm* a) -> AlgorithmController* { return new XRay2D3DRegistrationAlgorithmController(dynamic_cast<T*>(a), nullptr, nullptr); }};
		}

		/// The rows in their fixed order; a row joins when its algorithm class and its panel exist.
		const std::vector<Row>& rows()
		{
			// Built once, on the first call, and kept until the program ends, so the reference
			// returned stays valid for the loop in create().
			static const std::vector<Row> table{
				generic<RingArtifactReduction>(true, false),
				generic<HUCalibrationAlgorithm>(false, false),
				own<ConeBeamGeometryAlgorithm, ConeBeamGeometryController>(),
				own<GeometryAlgorithm, GeometryAlgorithmController>(),
				own<ConeBeamCalibration, ConeBeamCalibrationController>(),
				own<ConeBeamCalibrationSimulationAlgorithm, ConeBeamCalibrationSimulationAlgorithmController>(),
				generic<ConvertToConeBeamData>(false, false),
				generic<RadonTransformAlgorithm>(false, false),
				generic<SheppLogan>(false, false),
				own<ConeBeamSimulation, ConeBeamSimulationController>(),
				generic<CBCTPostProcessing>(true, false),
				own<Gl2D3DRegistration, Gl2D3DRegistrationController>(),
				own<Mesh2D3DRegistrationAlgorithm, Mesh2D3DRegistrationController>(),
				registration<Eos2D3DRegistrationAlgorithm>(),
				registration<XRay2D3DRegistrationAlgorithm>(),
				loader<ConeBeamReconLoaderExtra>(),
				loader<ConeBeamReconLoaderXml>(),
				loader<NrrdImageIoAlgorithm>(),
				generic<ProjectionPreProcessingAlgorithm>(true, false),
				own<ReconstructionAlgorithm, ReconstructionAlgorithmController>(),
				own<MetalArtifactReduction, AlgorithmReconstructionDecoratorController>(),
				own<AutoFocusMotionCompensationAlgorithm, AutoFocusMotionCompensationAlgorithmController>(),
				own<BeamHardeningCompensation, AlgorithmReconstructionDecoratorController>(),
				generic<ConeBeamForwardAlgorithm>(false, false),
				own<GeometrySelfCalibration, GeometrySelfCalibrationController>(),
				generic<SyntheticCTFromMeshAlgorithm>(false, false),
				generic<CopyConeBeamGeometryAlgorithm>(false, true),
				own<GridBasedDistortionCorrection, GridBasedDistortionCorrectionController>(),
				generic<ProjectionMatrixIoAlgorithm>(true, false),
				own<SpectralXRaySimulation, SpectralXRaySimulationController>(),
			};
			return table;
		}
	}

	CTAlgorithmControllerFactory::CTAlgorithmControllerFactory()
		: AlgorithmControllerFactory("CT", false)
	{
	}

	AlgorithmController* CTAlgorithmControllerFactory::create(Algorithm* algorithm) const
	{
		// A null algorithm would match no row anyway, since dynamic_cast of null gives null;
		// returning here spares the walk through the table.
		if (!algorithm)
			return nullptr;
		// For a RingArtifactReduction the first row already matches, so the walk ends there with a
		// DefaultAlgorithmController that got the flags true and false.
		for (const Row& row : rows())
			if (row.matches(algorithm))
				return row.build(algorithm);
		return nullptr;
	}
}
