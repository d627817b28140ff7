#pragma once
// The programs built in this process, for measuring what an empty driver shader cache costs: each
// build of a Program is recorded here and logged at debug level ("Built program FINGERPRINT in N
// ms: NAME"), so that a run's compile and link time can be read per program and compared between
// a cold and a warm cache.
#include <string>
#include <vector>

namespace Kestrion::GL
{
	/// One program build: what it is (the first comment line of its last stage), a fingerprint of
	/// all its source text (which tells variants apart and is the same in every run of one build)
	/// and the seconds its compilation and link took.
	struct ProgramBuild
	{
		std::string name;
		std::string fingerprint;
		double seconds = 0.0;
	};

	/// The builds so far, oldest first (the first 10000).
	std::vector<ProgramBuild> programBuilds();
}
