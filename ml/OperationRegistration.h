#pragma once
// The plug-in's machine-learning operations in the host's operation factory, under their pipeline
// names (the class names without "Operation"), in their fixed order: "ConeBeamSimulation",
// "RandomConeBeamSimulation", "XRayFixture", "XRayUndoLogConversion", "XRaySampling",
// "RandomXRayFixture", "RandomXRayUndoLogConversion", "RandomXRaySampling", "SmoothCTEdges",
// "SimulateCBCT", "RandomSimulateCBCT". Each joins the table when its class is part of the plug-in.
#include "host/ml/OperationFactory.h"

namespace Kestrion::CT
{
	void registerMachineLearningOperations(ML::Factory& factory);
}
