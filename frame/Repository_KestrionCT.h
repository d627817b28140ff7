#pragma once
// The plug-in's shader sources, requested by the GL code as "KestrionCT/<name>". The sources are
// the files below frame/shaders/, named by their path relative to it.
#include "frame/EncipheredRepository.h"

namespace Kestrion
{
	class Repository_KestrionCT : public CT::EncipheredRepository
	{
	public:
		Repository_KestrionCT();
	};
}
