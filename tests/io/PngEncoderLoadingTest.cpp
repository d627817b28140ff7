// The image codecs behind PNG export load with the first PNG written, not with the program: a
// program that links the image-file library but never writes a PNG starts without the hundred or
// so libraries they bring. This program does not link the codecs itself, unlike the PNG tests of
// the image-file library, so the module is found and loaded on its own here.
#include "host/imageio/PngFile.h"
#include "host/lib/SharedImageSet.h"
#include "tests/host/imageio/ImageIoTestFolder.h"
#include "tests/support/Images.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

using namespace Kestrion;
using namespace Kestrion::TestSupport;

namespace
{
	using PngEncoderLoading = TestSupport::ImageIoTest;

	bool codecsLoaded()
	{
		std::ifstream maps("/proc/self/maps");
		std::string line;
		while (std::getline(maps, line))
			if (line.find("libopencv_imgcodecs") != std::string::npos)
				return true;
		return false;
	}

	unsigned bigEndian(const std::string& bytes, size_t at)
	{
		unsigned value = 0;
		for (size_t i = 0; i < 4; ++i)
			value = value << 8 | static_cast<unsigned char>(bytes[at + i]);
		return value;
	}
}

TEST_F(PngEncoderLoading, CodecsLoadWithTheFirstPngWritten)
{
	// Nothing else in this program writes a PNG, so the codecs are here only if linked.
	ASSERT_FALSE(codecsLoaded()) << "the image codecs were loaded with the program";
	auto set = makeSet<std::uint8_t>(1, 3, 2, 1, 1, [](int, int x, int y, int, int) { return 10 * x + y; });
	std::string error;
	ASSERT_EQ(PngFile::save(path("a.png"), *set, &error), std::vector<std::string>{path("a.png")}) << error;
	EXPECT_TRUE(codecsLoaded());

	// The file is a PNG of the image's size, 8-bit grey (signature, then the header chunk).
	std::ifstream in(path("a.png"), std::ios::binary);
	const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
	ASSERT_GT(bytes.size(), 33u);
	EXPECT_EQ(bytes.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
	EXPECT_EQ(bytes.substr(12, 4), "IHDR");
	EXPECT_EQ(bigEndian(bytes, 16), 3u);
	EXPECT_EQ(bigEndian(bytes, 20), 2u);
	EXPECT_EQ(bytes[24], 8);
	EXPECT_EQ(bytes[25], 0);
}
