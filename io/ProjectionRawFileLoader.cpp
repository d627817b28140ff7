// GCC 12 reports a false "may be used uninitialized" inside the standard regex engine's own code.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include "io/ProjectionRawFileLoader.h"

#include "host/core/Directory.h"
#include "host/core/Log.h"
#include "host/lib/SharedImageSet.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <regex>

namespace Kestrion::CT
{
	namespace
	{
		constexpr const char* s_category = "CT.ProjectionRawFileLoader";

		ImageDescriptor frameFormat(int width, int height, PixelType type = PixelType::UShort)
		{
			return ImageDescriptor(type, width, height, 1, 1);
		}

		/// Frames whose reading from disk is requested ahead of the one being read.
		constexpr size_t s_readAhead = 8;

		/// Asks the kernel to start reading a file into the page cache. Frames are small files
		/// read one after the other, so without it the disk only ever sees the current file's
		/// requests and waits between files; a mere hint, so every failure is ignored.
		void requestReading(const std::string& path)
		{
			const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
			if (fd < 0)
				return;
			::posix_fadvise(fd, 0, 0, POSIX_FADV_WILLNEED);
			::close(fd);
		}
	}

	ProjectionRawFileLoader::ProjectionRawFileLoader(SharedImageSet& target)
		: ProjectionLoader(target)
	{
		for (auto [w, h] : {std::pair{992, 672}, {496, 336}, {992, 666}, {1009, 682}, {504, 341}, {1480, 60}, {1512, 60}, {58, 1504},
				 {184, 686}, {1516, 1516}})
			m_formats.push_back(frameFormat(w, h));
	}

	ProjectionRawFileLoader::~ProjectionRawFileLoader() = default;

	bool ProjectionRawFileLoader::isFrameFileName(std::string_view fileName)
	{
		static const std::regex expression(R"((\.(img|raw|RAW)$)|(raw\.[0-9]{4}))", std::regex::ECMAScript | std::regex::optimize);
		return std::regex_search(fileName.begin(), fileName.end(), expression);
	}

	bool ProjectionRawFileLoader::listFiles(const std::string& folder, bool (*accept)(std::string_view), std::vector<std::string>& out)
	{
		out.clear();
		try
		{
			for (const auto& path : Filesystem::Directory(folder).scan({}, 1))
				if (accept(path.fileName()))
					out.push_back(path.string());
		}
		catch (const std::exception&)
		{
			out.clear();
			return false;
		}
		std::sort(out.begin(), out.end());
		return true;
	}

	int ProjectionRawFileLoader::setFolder(const std::string& folder)
	{
		m_formatIndex = -1;
		if (!listFiles(folder, &ProjectionRawFileLoader::isFrameFileName, m_files) || m_files.empty())
			return 0;

		const std::int64_t size = Filesystem::File(m_files.front()).size();
		for (size_t i = 0; size >= 0 && i < m_formats.size(); ++i)
			if (m_formats[i].byteSize() == size)
			{
				m_formatIndex = static_cast<int>(i);
				break;
			}
		if (m_formatIndex < 0)
		{
			Log::log(Log::Error, s_category, "Failed to determine format of input files");
			m_files.clear();
			return 0;
		}
		Log::logLazy(Log::Info, s_category, [&] { return "Found " + std::to_string(m_files.size()) + " files to load"; });
		return static_cast<int>(m_files.size());
	}

	int ProjectionRawFileLoader::visitCount(int skip) const
	{
		const int n = static_cast<int>(m_files.size());
		return n == 0 ? 0 : (n - 1) / (std::max(0, skip) + 1) + 1;
	}

	std::unique_ptr<MemImage> ProjectionRawFileLoader::frameFromBytes(std::span<const std::byte> bytes, const ImageDescriptor& format)
	{
		if (static_cast<std::int64_t>(bytes.size()) != format.byteSize())
			return nullptr;
		auto frame = MemImage::createForOverwrite(format);
		if (frame)
			std::memcpy(frame->rawData(), bytes.data(), bytes.size());
		return frame;
	}

	void ProjectionRawFileLoader::load(int skip)
	{
		const size_t n = m_files.size();
		if (n == 0 || m_formatIndex < 0)
			return;
		skip = std::max(0, skip);
		const int steps = m_validFrames.empty() ? visitCount(skip) : static_cast<int>(std::count(m_validFrames.begin(), m_validFrames.end(), true));
		Progress::Task task(m_progress, "Loading...", steps);
		const ImageDescriptor selected = format();
		const std::int64_t expected = selected.byteSize();
		const size_t stride = static_cast<size_t>(skip) + 1;
		size_t requested = 0; // files before this index were asked for already
		for (size_t i = 0; i < n; i += stride)
		{
			for (requested = std::max(requested, i + stride); requested < n && requested <= i + s_readAhead * stride; requested += stride)
				if (isValidFile(requested))
					requestReading(m_files[requested]);
			if (!isValidFile(i))
				continue;
			const std::string& path = m_files[i];
			if (Filesystem::File(path).size() != expected)
			{
				Log::logLazy(Log::Warning, s_category, [&] { return "Could not load image " + path + ". Incorrect file size"; });
				continue;
			}
			// Every byte comes from the file; a frame that could not be read in full is dropped.
			auto frame = MemImage::createForOverwrite(selected);
			if (!frame)
				continue;
			if (!frame->load(path, 0))
			{
				Log::logLazy(Log::Warning, s_category, [&] { return "Could not load image " + path + ". Could not open file"; });
				continue;
			}
			addFrame(std::move(frame), task);
			if (task.wasCancelled())
				break;
		}
	}
}
