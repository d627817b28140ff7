#pragma once
// The fixture of the GL reconstruction tests: the current context, the plug-in's shaders, the
// data model, and the problems and the FDK solver in their factories.
#include "reconstruction/FDK.h"
#include "solvers/LeastSquaresProblems.h"
#include "solvers/SolverRegistration.h"
#include "tests/reconstruction/AnalyticPhantoms.h"
#include "tests/support/GlContext.h"

namespace Kestrion::CT::ReconstructionTest
{
	class GlReconstructionTest : public Kestrion::Test::GlTest
	{
	protected:
		void SetUp() override
		{
			Kestrion::Test::GlTest::SetUp();
			ensureSetUp();
			static const bool registered = [] {
				registerOptimizationProblems();
				registerSolver<FDK>(FDK::factoryName);
				return true;
			}();
			(void)registered;
		}

		ShaderRepository m_shaders;
	};
}
