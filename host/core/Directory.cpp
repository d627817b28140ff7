#include "host/core/Directory.h"

#include <algorithm>
#include <filesystem>

namespace Kestrion::Filesystem
{
	std::vector<Path> Directory::scan(std::string_view filter, int sort) const
	{
		std::vector<Path> found;
		for (const auto& entry : std::filesystem::directory_iterator(m_path.std()))
		{
			std::error_code ec;
			if (!entry.is_regular_file(ec))
				continue;
			if (!filter.empty() && entry.path().filename().string().find(filter) == std::string::npos)
				continue;
			found.emplace_back(entry.path());
		}
		if (sort == 1)
			std::sort(found.begin(), found.end(), [](const Path& a, const Path& b) { return a.string() < b.string(); });
		return found;
	}

	bool Directory::exists() const
	{
		std::error_code ec;
		return !m_path.empty() && std::filesystem::is_directory(m_path.std(), ec);
	}

	bool Directory::create() const
	{
		std::error_code ec;
		std::filesystem::create_directory(m_path.std(), ec);
		return exists();
	}

	bool Directory::createRecursive() const
	{
		std::error_code ec;
		std::filesystem::create_directories(m_path.std(), ec);
		return exists();
	}

	bool File::exists() const
	{
		std::error_code ec;
		return !m_path.empty() && std::filesystem::is_regular_file(m_path.std(), ec);
	}

	std::int64_t File::size() const
	{
		std::error_code ec;
		if (m_path.empty() || !std::filesystem::is_regular_file(m_path.std(), ec))
			return -1;
		auto bytes = std::filesystem::file_size(m_path.std(), ec);
		return ec ? -1 : static_cast<std::int64_t>(bytes);
	}
}
