#include "tests/io/IoTestFiles.h"

#include <atomic>
#include <unistd.h>

namespace Kestrion::TestSupport
{
	TempFolder::TempFolder()
	{
		static std::atomic<int> counter{0};
		m_path = std::filesystem::temp_directory_path() / ("kestrion_io_" + std::to_string(::getpid()) + "_" + std::to_string(counter++));
		std::filesystem::remove_all(m_path);
		std::filesystem::create_directories(m_path);
	}

	TempFolder::~TempFolder()
	{
		std::error_code ec;
		std::filesystem::remove_all(m_path, ec);
	}

	std::filesystem::path TempFolder::sub(const std::string& name) const
	{
		auto p = m_path / name;
		std::filesystem::create_directories(p);
		return p;
	}

	void writeBytes(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes)
	{
		std::ofstream out(path, std::ios::binary);
		out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
	}

	std::vector<std::uint8_t> readBytes(const std::filesystem::path& path)
	{
		std::ifstream in(path, std::ios::binary);
		return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
	}

	namespace
	{
		void put16(std::vector<std::uint8_t>& bytes, size_t offset, std::uint16_t v)
		{
			bytes[offset] = static_cast<std::uint8_t>(v & 0xFF);
			bytes[offset + 1] = static_cast<std::uint8_t>(v >> 8);
		}
	}

	std::vector<std::uint8_t> rawFrame(int width, int height, const std::function<std::uint16_t(int)>& value)
	{
		std::vector<std::uint8_t> bytes(size_t(width) * height * 2);
		for (int i = 0; i < width * height; ++i)
			put16(bytes, size_t(i) * 2, value(i));
		return bytes;
	}

	std::vector<std::uint8_t> itexFile(int width, int height, int commentLength, int imageType, const std::function<std::uint16_t(int)>& value, int pixelCount)
	{
		const int count = pixelCount < 0 ? width * height : pixelCount;
		std::vector<std::uint8_t> bytes(64 + size_t(commentLength) + size_t(count) * 2, 0xAB);
		std::fill(bytes.begin(), bytes.begin() + 64, 0);
		put16(bytes, 0, 0x4D49);
		put16(bytes, 2, static_cast<std::uint16_t>(commentLength));
		put16(bytes, 4, static_cast<std::uint16_t>(width));
		put16(bytes, 6, static_cast<std::uint16_t>(height));
		put16(bytes, 12, static_cast<std::uint16_t>(imageType));
		for (int i = 0; i < count; ++i)
			put16(bytes, 64 + size_t(commentLength) + size_t(i) * 2, value(i));
		return bytes;
	}

	std::vector<std::uint16_t> pixels(const MemImage& image)
	{
		std::vector<std::uint16_t> out(static_cast<size_t>(image.elementCount()));
		for (size_t i = 0; i < out.size(); ++i)
			out[i] = static_cast<std::uint16_t>(image.valueAt(static_cast<std::int64_t>(i)));
		return out;
	}
}
