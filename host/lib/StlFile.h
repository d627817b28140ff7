#pragma once
// Surface meshes from STL files, binary or ASCII. Coincident corners are merged into shared
// vertices (exact coordinate match) so that a closed surface reads as closed.
#include <memory>
#include <string>

namespace Kestrion
{
	class Mesh;

	namespace StlFile
	{
		/// True for a name ending in ".stl" (any case).
		bool hasStlName(const std::string& path);
		/// The mesh of the file, named after the file's stem; null, with the reason in `reason`, for
		/// a file that cannot be read, a binary file whose triangle count does not match its size,
		/// an ASCII file that breaks off or holds malformed numbers, or more than 50 million triangles.
		std::unique_ptr<Mesh> load(const std::string& path, std::string* reason = nullptr);
	}
}
