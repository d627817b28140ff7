#include "host/core/AtomicFile.h"
#include "host/lib/MemImage.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace Kestrion
{
	bool MemImage::load(const Filesystem::Path& path, std::int64_t offset)
	{
		if (offset < 0 || !m_raw)
			return false;
		int fd = ::open(path.string().c_str(), O_RDONLY | O_CLOEXEC);
		if (fd < 0)
			return false;
		// Straight into the pixel buffer: frames are read once, without an intermediate copy.
		auto* out = static_cast<char*>(m_raw);
		std::int64_t remaining = byteSize();
		std::int64_t position = offset;
		while (remaining > 0)
		{
			ssize_t got = ::pread(fd, out, static_cast<size_t>(remaining), static_cast<off_t>(position));
			if (got < 0 && errno == EINTR)
				continue;
			if (got <= 0)
				break;
			out += got;
			position += got;
			remaining -= got;
		}
		::close(fd);
		return remaining == 0;
	}

	bool MemImage::save(const Filesystem::Path& path) const
	{
		if (!m_raw && byteSize() > 0)
			return false;
		return writeFileAtomically(path.string(), std::string_view(static_cast<const char*>(m_raw), static_cast<size_t>(byteSize())));
	}
}
