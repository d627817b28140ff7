#include "ml/OperationRegistration.h"

#include "ml/SmoothCTEdgesOperation.h"
#include "ml/XRayFixtureOperation.h"
#include "ml/XRayUndoLogConversionOperation.h"

namespace Kestrion::CT
{
	void registerMachineLearningOperations(ML::Factory& factory)
	{
		factory.registerType<XRayFixtureOperation>("XRayFixture", ML::makeUniqueOperation<XRayFixtureOperation>);
		factory.registerType<XRayUndoLogConversionOperation>("XRayUndoLogConversion", ML::makeUniqueOperation<XRayUndoLogConversionOperation>);
		factory.registerType<RandomXRayFixtureOperation>("RandomXRayFixture", ML::makeUniqueOperation<RandomXRayFixtureOperation>);
		factory.registerType<RandomXRayUndoLogConversionOperation>("RandomXRayUndoLogConversion", ML::makeUniqueOperation<RandomXRayUndoLogConversionOperation>);
		factory.registerType<SmoothCTEdgesOperation>("SmoothCTEdges", ML::makeUniqueOperation<SmoothCTEdgesOperation>);
	}
}
