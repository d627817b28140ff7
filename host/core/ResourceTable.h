#pragma once
// The form in which the resource build tool (cmake/ResourceTool.cpp) hands enciphered resources to
// a library: the deciphering key and, per resource, its enciphered bytes in one or more pieces.
// The key is a build input (the CMake setting KESTRION_RESOURCE_KEY), never part of the sources.
#include "host/core/ResourceBuffer.h"

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace Kestrion::Resource
{
	struct TableEntry
	{
		std::string name;
		std::vector<ByteBufferView> pieces;
	};

	struct Table
	{
		std::array<std::uint8_t, 32> key{};
		std::vector<TableEntry> entries;
	};
}
