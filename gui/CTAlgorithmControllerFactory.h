#pragma once
// The plug-in's answer when the host asks which panel edits and runs an algorithm. The choice rests
// on the algorithm's dynamic type alone: a fixed, ordered table of CT algorithm classes, the first
// class the algorithm is (or derives from) deciding. Algorithms whose dedicated panel is not part
// of the plug-in yet get none.
#include "host/lib/AlgorithmControllerFactory.h"

namespace Kestrion::CT
{
	class CTAlgorithmControllerFactory : public AlgorithmControllerFactory
	{
	public:
		CTAlgorithmControllerFactory();
		/// A new panel owned by the caller, or null (null algorithm, or a class of no row).
		AlgorithmController* create(Algorithm* algorithm) const override;
	};
}
