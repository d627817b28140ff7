#pragma once
// Folder listing and file sizes as the host offers them to plug-ins.
#include "host/core/Filesystem.h"

#include <cstdint>
#include <string>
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

		enum class WriteMode
		{
			/// Creates or truncates the file.
			Replace,
			/// Creates a new file readable and writable by the user only; fails when anything,
			/// a link included, already has that name, so that nobody can redirect the write.
			CreatePrivate
		};
		/// Writes the lines, each followed by a line break. Throws std::runtime_error on failure.
		void writeText(const std::vector<std::string>& lines, WriteMode mode = WriteMode::Replace) const;
		/// Removes the file; true when it is gone afterwards.
		bool remove() const;

	private:
		Path m_path;
	};

	/// The folder for temporary files: $TMPDIR when set, else /tmp.
	Path tempDirectory();
	/// A file name made from `pattern` with every '%' replaced by a random letter or digit.
	Path randomPath(std::string_view pattern);
	/// Creates a new folder below `parent` that only the user can enter, named `prefix` followed by
	/// random characters. Throws std::runtime_error when it cannot be made.
	Path createPrivateDirectory(const Path& parent, std::string_view prefix);
}
