#include "gui/CTAlgorithmControllerFactory.h"

#include "correction/CBCTPostProcessing.h"
#include "correction/HUCalibrationAlgorithm.h"
#include "correction/RingArtifactReduction.h"
#include "host/gui/DefaultAlgorithmController.h"
#include "host/gui/IoController.h"
#include "io/ConeBeamReconLoaderExtra.h"
#include "io/ConeBeamReconLoaderXml.h"
#include "io/NrrdImageIoAlgorithm.h"
#include "io/ProjectionMatrixIoAlgorithm.h"
#include "preprocessing/ConvertToConeBeamData.h"
#include "preprocessing/CopyConeBeamGeometryAlgorithm.h"
#include "preprocessing/ProjectionPreProcessingAlgorithm.h"
#include "projectors/ConeBeamForwardAlgorithm.h"
#include "projectors/RadonTransformAlgorithm.h"
#include "simulation/SheppLogan.h"

#include <functional>

namespace Kestrion::CT
{
	namespace
	{
		using Build = std::function<AlgorithmController*(Algorithm*)>;

		struct Row
		{
			std::function<bool(Algorithm*)> matches;
			Build build;
		};

		/// The generic parameter panel with the row's two flags and an empty name.
		template <class T>
		Row generic(bool first, bool second)
		{
			return {[](Algorithm* a) { return dynamic_cast<T*>(a) != nullptr; },
					[first, second](Algorithm* a) -> AlgorithmController* { return new DefaultAlgorithmController(dynamic_cast<T*>(a), QString(), first, second); }};
		}

		/// The host's loader panel.
		template <class T>
		Row loader()
		{
			return {[](Algorithm* a) { return dynamic_cast<T*>(a) != nullptr; },
					[](Algorithm* a) -> AlgorithmController* { return new IoController(static_cast<IoAlgorithm*>(dynamic_cast<T*>(a)), false, false); }};
		}

		/// The rows in their fixed order; a row joins when its algorithm class and its panel exist.
		const std::vector<Row>& rows()
		{
			static const std::vector<Row> table{
				generic<RingArtifactReduction>(true, false),
				generic<HUCalibrationAlgorithm>(false, false),
				generic<ConvertToConeBeamData>(false, false),
				generic<RadonTransformAlgorithm>(false, false),
				generic<SheppLogan>(false, false),
				generic<CBCTPostProcessing>(true, false),
				loader<ConeBeamReconLoaderExtra>(),
				loader<ConeBeamReconLoaderXml>(),
				loader<NrrdImageIoAlgorithm>(),
				generic<ProjectionPreProcessingAlgorithm>(true, false),
				generic<ConeBeamForwardAlgorithm>(false, false),
				generic<CopyConeBeamGeometryAlgorithm>(false, true),
				generic<ProjectionMatrixIoAlgorithm>(true, false),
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
		if (!algorithm)
			return nullptr;
		for (const Row& row : rows())
			if (row.matches(algorithm))
				return row.build(algorithm);
		return nullptr;
	}
}
