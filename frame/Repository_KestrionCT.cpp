#include "frame/Repository_KestrionCT.h"

// Generated at build time from frame/shaders/ (cmake/KestrionResources.cmake).
const Kestrion::Resource::Table& kestrionResources_KestrionCT();

namespace Kestrion
{
	Repository_KestrionCT::Repository_KestrionCT()
		: CT::EncipheredRepository("KestrionCT", kestrionResources_KestrionCT())
	{
	}
}
