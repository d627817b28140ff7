#pragma once
// Folder listing and file sizes as the host offers them to plug-ins.
#include "host/core/Filesystem.h"

#include <cstdint>
#include <string_view>
#include <vector>

namespace Kestrion::Filesystem
{
	class Directory
	{
	public:
		explicit Directory(Path path) : m_path(std::move(path)) {}

		/// The regular files directly in the folder (sub-folders are neither listed nor entered),
		/// as full paths. An empty filter keeps every file, otherwise only files whose name contains
		/// it. Sort option 1 orders the paths by their bytes; any other value keeps the order of the
		/// file system. Throws std::filesystem::filesystem_error when the folder cannot be read.
		std::vector<Path> scan(std::string_view filter = {}, int sort = 0) const;

		bool exists() const;
		/// Creates the folder (not its parents); true when it exists afterwards.
		bool create() const;
		/// Creates the folder and its missing parents; true when it exists afterwards.
		bool createRecursive() const;

	private:
		Path m_path;
	};

	class File
	{
	public:
		explicit File(Path path) : m_path(std::move(path)) {}
		bool exists() const;
		/// Size in bytes of a regular file; -1 when the path is no readable regular file.
		std::int64_t size() const;

	private:
		Path m_path;
	};
}
