#include "ml/OperationRegistration.h"

#include "ml/ConeBeamSimulationOperation.h"
#include "ml/SimulateCBCTOperation.h"
#include "ml/SmoothCTEdgesOperation.h"
#include "ml/XRayFixtureOperation.h"
#include "ml/XRaySamplingOperation.h"
#include "ml/XRayUndoLogConversionOperation.h"

namespace Kestrion::CT
{
	void registerMachineLearningOperations(ML::Factory& factory)
	{
		factory.registerType<ConeBeamSimulationOperation>("ConeBeamSimulation", ML::makeUniqueOperation<ConeBeamSimulationOperation>);
		factory.registerType<RandomConeBeamSimulationOperation>("RandomConeBeamSimulation", ML::makeUniqueOperation<RandomConeBeamSimulationOperation>);
		factory.registerType<XRayFixtureOperation>("XRayFixture", ML::makeUniqueOperation<XRayFixtureOperation>);
		factory.registerType<XRayUndoLogConversionOperation>("XRayUndoLogConversion", ML::makeUniqueOperation<XRayUndoLogConversionOperation>);
		factory.registerType<XRaySamplingOperation>("XRaySampling", ML::makeUniqueOperation<XRaySamplingOperation>);
		factory.registerType<RandomXRayFixtureOperation>("RandomXRayFixture", ML::makeUniqueOperation<RandomXRayFixtureOperation>);
		factory.registerType<RandomXRayUndoLogConversionOperation>("RandomXRayUndoLogConversion", ML::makeUniqueOperation<RandomXRayUndoLogConversionOperation>);
		factory.registerType<RandomXRaySamplingOperation>("RandomXRaySampling", ML::makeUniqueOperation<RandomXRaySamplingOperation>);
		factory.registerType<SmoothCTEdgesOperation>("SmoothCTEdges", ML::makeUniqueOperation<SmoothCTEdgesOperation>);
		factory.registerType<SimulateCBCTOperation>("SimulateCBCT", ML::makeUniqueOperation<SimulateCBCTOperation>);
		factory.registerType<RandomSimulateCBCTOperation>("RandomSimulateCBCT", ML::makeUniqueOperation<RandomSimulateCBCTOperation>);
	}
}
