#include "host/core/AtomicFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>

namespace Kestrion
{
	namespace
	{
		namespace fs = std::filesystem;

		// Large enough to keep system calls cheap, small enough for a responsive progress bar.
		constexpr size_t kChunk = size_t(4) << 20;
		// As the kernel's own limit on nested symbolic links.
		constexpr int kMaxLinks = 40;

		bool fail(std::string* error, std::string message)
		{
			if (error)
				*error = std::move(message);
			return false;
		}

		bool failErrno(std::string* error, int code) { return fail(error, std::strerror(code)); }

		/// Closes on every path out of a function.
		struct FileDescriptor
		{
			int fd = -1;
			~FileDescriptor()
			{
				if (fd >= 0)
					::close(fd);
			}
			/// The error of close(), which is where some file systems report a full disk.
			int release()
			{
				const int result = ::close(fd);
				fd = -1;
				return result == 0 ? 0 : errno;
			}
		};

		bool writeAll(int fd, std::string_view content, std::string* error, const FileProgress& progress)
		{
			size_t done = 0;
			while (done < content.size())
			{
				if (progress && !progress(done, content.size()))
					return fail(error, "cancelled");
				const size_t n = std::min(kChunk, content.size() - done);
				const ssize_t written = ::write(fd, content.data() + done, n);
				if (written < 0 && errno == EINTR)
					continue;
				if (written <= 0)
					return failErrno(error, written < 0 ? errno : ENOSPC);
				done += size_t(written);
			}
			return !progress || progress(done, content.size()) || fail(error, "cancelled");
		}

		/// The file a path finally names, following symbolic links (also dangling ones).
		bool resolveLinks(fs::path& path, std::string* error)
		{
			for (int i = 0; i < kMaxLinks; ++i)
			{
				struct stat st;
				if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode))
					return true;
				std::error_code ec;
				const fs::path link = fs::read_symlink(path, ec);
				if (ec)
					return fail(error, ec.message());
				path = link.is_absolute() ? link : path.parent_path() / link;
			}
			return failErrno(error, ELOOP);
		}

		/// A new file beside `target`, named so that concurrent writers never share it.
		int createTemporary(const fs::path& target, fs::path& tmp)
		{
			static std::atomic<unsigned> counter{0};
			for (int attempt = 0; attempt < 100; ++attempt)
			{
				tmp = target;
				tmp += ".tmp" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
				// 0666 under the umask: the mode a plain new file would get.
				const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
				if (fd >= 0 || errno != EEXIST)
					return fd;
			}
			errno = EEXIST;
			return -1;
		}
	}

	bool writeFileAtomically(const std::string& path, std::string_view content, std::string* error, const FileProgress& progress)
	{
		fs::path target(path);
		if (!resolveLinks(target, error))
			return false;
		struct stat old;
		const bool exists = ::stat(target.c_str(), &old) == 0;
		if (exists && S_ISDIR(old.st_mode))
			return fail(error, "it is a directory");
		if (exists && !S_ISREG(old.st_mode))
		{
			FileDescriptor direct{::open(target.c_str(), O_WRONLY | O_CLOEXEC)};
			if (direct.fd < 0)
				return failErrno(error, errno);
			if (!writeAll(direct.fd, content, error, progress))
				return false;
			const int closed = direct.release();
			return closed == 0 || failErrno(error, closed);
		}

		fs::path tmp;
		FileDescriptor file{createTemporary(target, tmp)};
		if (file.fd < 0)
			return failErrno(error, errno);
		auto discard = [&] {
			std::error_code ignored;
			fs::remove(tmp, ignored);
			return false;
		};
		if (exists && ::fchmod(file.fd, old.st_mode & 07777) != 0)
			return failErrno(error, errno), discard();
		if (!writeAll(file.fd, content, error, progress))
			return discard();
		// Delayed allocation reports a full disk only here; the data must be on disk before the
		// rename replaces the only good copy.
		if (::fsync(file.fd) != 0)
			return failErrno(error, errno), discard();
		if (const int closed = file.release(); closed != 0)
			return failErrno(error, closed), discard();
		if (progress && !progress(content.size(), content.size()))
			return fail(error, "cancelled"), discard();
		if (::rename(tmp.c_str(), target.c_str()) != 0)
			return failErrno(error, errno), discard();
		return true;
	}

	bool readWholeFile(const std::string& path, std::string& content, std::string* error, const FileProgress& progress)
	{
		// Non-blocking, so that opening a FIFO returns at once; fstat then refuses it.
		FileDescriptor file{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)};
		if (file.fd < 0)
			return failErrno(error, errno);
		struct stat st;
		if (::fstat(file.fd, &st) != 0)
			return failErrno(error, errno);
		if (S_ISDIR(st.st_mode))
			return fail(error, "it is a directory");
		if (!S_ISREG(st.st_mode))
			return fail(error, "it is not a regular file");
		std::string data;
		data.resize(size_t(st.st_size));
		size_t done = 0;
		for (;;)
		{
			if (progress && !progress(done, data.size()))
				return fail(error, "cancelled");
			// Past the size given by fstat only when the file grows while it is read.
			char probe[4096];
			const bool within = done < data.size();
			const ssize_t n = within ? ::read(file.fd, data.data() + done, std::min(kChunk, data.size() - done)) : ::read(file.fd, probe, sizeof(probe));
			if (n < 0 && errno == EINTR)
				continue;
			if (n < 0)
				return failErrno(error, errno);
			if (n == 0)
				break;
			if (!within)
				data.append(probe, size_t(n));
			done += size_t(n);
		}
		data.resize(done);
		content = std::move(data);
		return true;
	}
}
