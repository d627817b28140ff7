#include "host/core/Directory.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <stdexcept>

#include <fcntl.h>
#include <unistd.h>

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

	void File::writeText(const std::vector<std::string>& lines, WriteMode mode) const
	{
		int flags = O_WRONLY | O_CLOEXEC | O_CREAT | (mode == WriteMode::CreatePrivate ? O_EXCL | O_NOFOLLOW : O_TRUNC);
		int fd = ::open(m_path.string().c_str(), flags, mode == WriteMode::CreatePrivate ? 0600 : 0666);
		if (fd < 0)
			throw std::runtime_error("Could not create file " + m_path.string() + ": " + std::strerror(errno));
		std::string text;
		for (const auto& line : lines)
			text += line, text += '\n';
		size_t written = 0;
		while (written < text.size())
		{
			ssize_t n = ::write(fd, text.data() + written, text.size() - written);
			if (n < 0 && errno == EINTR)
				continue;
			if (n <= 0)
			{
				int error = errno;
				::close(fd);
				throw std::runtime_error("Could not write file " + m_path.string() + ": " + std::strerror(error));
			}
			written += size_t(n);
		}
		if (::close(fd) != 0)
			throw std::runtime_error("Could not write file " + m_path.string() + ": " + std::strerror(errno));
	}

	bool File::remove() const
	{
		std::error_code ec;
		std::filesystem::remove(m_path.std(), ec);
		return !std::filesystem::exists(std::filesystem::symlink_status(m_path.std(), ec));
	}

	Path tempDirectory()
	{
		const char* dir = std::getenv("TMPDIR");
		return Path(dir && *dir ? dir : "/tmp");
	}

	Path randomPath(std::string_view pattern)
	{
		static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
		thread_local std::mt19937 engine{std::random_device{}()};
		std::uniform_int_distribution<int> pick(0, int(sizeof(kAlphabet)) - 2);
		std::string name(pattern);
		for (char& c : name)
			if (c == '%')
				c = kAlphabet[pick(engine)];
		return Path(name);
	}

	Path createPrivateDirectory(const Path& parent, std::string_view prefix)
	{
		std::string text = (parent / (std::string(prefix) + "XXXXXX")).string();
		if (!::mkdtemp(text.data()))
			throw std::runtime_error("Could not create a temporary folder in " + parent.string() + ": " + std::strerror(errno));
		return Path(text);
	}
}
