#pragma once
// Writes a whole file through a temporary beside it and a rename, so that a failed write never
// leaves a half-written or emptied file behind.
#include <string>
#include <string_view>

namespace Kestrion
{
	bool writeFileAtomically(const std::string& path, std::string_view content);
}
