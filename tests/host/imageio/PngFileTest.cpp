// PNG export: unsigned integer images keep their values, other types share one grey window over
// the set; several images get numbered names; central slices cut the named axis. PNG import.
#include "host/imageio/ImageFiles.h"
#include "host/imageio/PngFile.h"
#include "host/lib/MemImage.h"
#include "host/lib/SharedImageSet.h"
#include "tests/host/imageio/ImageIoTestFolder.h"
#include "tests/support/Images.h"

#include <opencv2/imgcodecs.hpp>

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <filesystem>
#include <fstream>
#include <iterator>

using namespace Kestrion;
using namespace Kestrion::TestSupport;

namespace
{
	using PngFileTest = TestSupport::ImageIoTest;
}

TEST_F(PngFileTest, UnsignedImagesKeepTheirValues)
{
	auto set = makeSet<std::uint16_t>(1, 7, 5, 1, 1, [](int, int x, int y, int, int) { return 1000 * x + y; });
	std::string error;
	ASSERT_EQ(PngFile::save(path("a.png"), *set, &error), std::vector<std::string>{path("a.png")}) << error;
	const cv::Mat m = cv::imread(path("a.png"), cv::IMREAD_UNCHANGED);
	ASSERT_EQ(m.type(), CV_16UC1);
	ASSERT_EQ(m.cols, 7);
	ASSERT_EQ(m.rows, 5);
	for (int y = 0; y < 5; ++y)
		for (int x = 0; x < 7; ++x)
			EXPECT_EQ(m.at<std::uint16_t>(y, x), 1000 * x + y);
}

TEST_F(PngFileTest, VolumeSlicesShareOneGreyWindow)
{
	// Values -1 ... 2 over the volume (z - 1): slice z is flat at 255 (z - 0) / 3 ... of the window.
	auto set = makeSet<float>(1, 4, 3, 4, 1, [](int, int, int, int z, int) { return float(z) - 1.0f; });
	std::string error;
	const auto files = PngFile::save(path("s.png"), *set, &error);
	ASSERT_EQ(files.size(), 4u) << error;
	for (int z = 0; z < 4; ++z)
	{
		EXPECT_EQ(files[size_t(z)], path("s-000" + std::to_string(z + 1) + ".png"));
		const cv::Mat m = cv::imread(files[size_t(z)], cv::IMREAD_UNCHANGED);
		ASSERT_EQ(m.type(), CV_8UC1);
		EXPECT_EQ(m.at<std::uint8_t>(1, 2), std::lround(255.0 * z / 3.0)) << z;
	}
}

TEST_F(PngFileTest, CentralSliceCutsTheNamedAxis)
{
	auto image = makeImage<std::uint8_t>(6, 4, 5, 1, [](int x, int y, int z, int) { return x + 10 * y + 50 * z; });
	for (int axis = 0; axis < 3; ++axis)
	{
		std::string error;
		ASSERT_TRUE(PngFile::saveCentralSlice(path("c.png"), *image, axis, &error)) << error;
		const cv::Mat m = cv::imread(path("c.png"), cv::IMREAD_UNCHANGED);
		const Eigen::Vector3i centre(3, 2, 2);
		const int cols[3] = {4, 6, 6}, rows[3] = {5, 5, 4};
		ASSERT_EQ(m.cols, cols[axis]);
		ASSERT_EQ(m.rows, rows[axis]);
		// Pixel (u=1, v=1) of the cut: u and v run along the two other axes in order.
		const int uAxis[3] = {1, 0, 0}, vAxis[3] = {2, 2, 1};
		Eigen::Vector3i p = centre;
		p[uAxis[axis]] = 1;
		p[vAxis[axis]] = 1;
		EXPECT_EQ(m.at<std::uint8_t>(1, 1), p.x() + 10 * p.y() + 50 * p.z()) << axis;
	}
}

// A series that fails part of the way (here at a file-size limit, as on a full disk, in a child
// process) leaves none of its files: the three small slices written before the large one that
// fails are gone too.
TEST_F(PngFileTest, SeriesThatFailsPartOfTheWayLeavesNoFile)
{
	auto set = makeSet<std::uint8_t>(1, 64, 64, 4, 1, [](int, int x, int y, int z, int) {
		return z < 3 ? 7 : (x * 7919 + y * 104729 + x * y * 31) % 251;
	});
	const pid_t child = ::fork();
	ASSERT_GE(child, 0);
	if (child == 0)
	{
		std::signal(SIGXFSZ, SIG_IGN);
		const rlimit limit{2048, 2048};
		::setrlimit(RLIMIT_FSIZE, &limit);
		std::string error;
		const bool saved = !PngFile::save(path("s.png"), *set, &error).empty();
		const bool named = error.find("cannot write " + path("s-0004.png") + ":") != std::string::npos;
		::_exit(saved ? 1 : named ? 0 : 2);
	}
	int status = 0;
	ASSERT_EQ(::waitpid(child, &status, 0), child);
	ASSERT_TRUE(WIFEXITED(status));
	EXPECT_EQ(WEXITSTATUS(status), 0);
	EXPECT_TRUE(std::filesystem::is_empty(m_dir));

	// Without the limit the whole series is written.
	std::string error;
	EXPECT_EQ(PngFile::save(path("s.png"), *set, &error).size(), 4u) << error;
}

// PNG import: images written by the codec library come back as frames of their stored values,
// grey and colour (red first), 8 and 16 bits, with the file's name in the set's Properties; what is
// no PNG, or a PNG cut short, is refused with a reason, and the import path reads PNG by its name.
TEST_F(PngFileTest, ImagesReadBackAsFramesOfTheirStoredValues)
{
	const int w = 9, h = 6;
	const struct
	{
		const char* name;
		int type;
		PixelType expected;
		int channels;
	} cases[] = {
	    {"grey8.png", CV_8UC1, PixelType::UByte, 1},
	    {"grey16.png", CV_16UC1, PixelType::UShort, 1},
	    {"colour8.png", CV_8UC3, PixelType::UByte, 3},
	    {"colour16a.png", CV_16UC4, PixelType::UShort, 4},
	};
	for (const auto& c : cases)
	{
		SCOPED_TRACE(c.name);
		const bool wide = CV_MAT_DEPTH(c.type) == CV_16U;
		cv::Mat m(h, w, c.type);
		// Sample (x, y, file channel k): distinct in every channel, past 255 for 16 bits.
		auto sample = [&](int x, int y, int k) { return (wide ? 997 : 7) * (k + 1) + 13 * x + 5 * y; };
		for (int y = 0; y < h; ++y)
			for (int x = 0; x < w; ++x)
				for (int k = 0; k < c.channels; ++k)
				{
					if (wide)
						m.ptr<std::uint16_t>(y)[x * c.channels + k] = static_cast<std::uint16_t>(sample(x, y, k));
					else
						m.ptr<std::uint8_t>(y)[x * c.channels + k] = static_cast<std::uint8_t>(sample(x, y, k));
				}
		ASSERT_TRUE(cv::imwrite(path(c.name), m));
		std::string error;
		const auto set = ImageFiles::load(path(c.name), &error);
		ASSERT_TRUE(set) << error;
		ASSERT_EQ(set->size(), 1);
		const MemImage& image = *set->get(0)->mem();
		EXPECT_EQ(image.descriptor().pixelType, c.expected);
		ASSERT_EQ(image.width(), w);
		ASSERT_EQ(image.height(), h);
		ASSERT_EQ(image.channels(), c.channels);
		std::string filename;
		EXPECT_TRUE(set->properties().param("filename", filename));
		EXPECT_EQ(filename, path(c.name));
		for (int y = 0; y < h; ++y)
			for (int x = 0; x < w; ++x)
				for (int ch = 0; ch < c.channels; ++ch)
				{
					// The file holds colour blue first.
					const int k = c.channels >= 3 && ch < 3 ? 2 - ch : ch;
					ASSERT_EQ(image.valueAt(image.index(x, y, 0, ch)), sample(x, y, k)) << x << ", " << y << ", " << ch;
				}
	}

	// Not a PNG, a PNG cut short, an empty file, a missing file.
	{
		std::ofstream(path("text.png")) << "not an image\n";
		const std::vector<unsigned char> whole = [&] {
			std::ifstream in(path("grey8.png"), std::ios::binary);
			return std::vector<unsigned char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
		}();
		std::ofstream(path("cut.png"), std::ios::binary).write(reinterpret_cast<const char*>(whole.data()), std::streamsize(whole.size() / 2));
		std::ofstream(path("empty.png"));
		// A header that declares 6000 x 6000 pixels: refused before any pixel memory is taken.
		std::vector<unsigned char> huge = whole;
		for (int at : {16, 20})
		{
			huge[size_t(at) + 2] = 6000 >> 8;
			huge[size_t(at) + 3] = 6000 & 0xff;
		}
		std::ofstream(path("huge.png"), std::ios::binary).write(reinterpret_cast<const char*>(huge.data()), std::streamsize(huge.size()));
	}
	{
		std::string error;
		EXPECT_EQ(PngFile::load(path("huge.png"), &error), nullptr);
		EXPECT_EQ(error, "the PNG image is larger than allowed");
	}
	for (const char* bad : {"text.png", "cut.png", "empty.png", "missing.png"})
	{
		std::string error;
		EXPECT_EQ(PngFile::load(path(bad), &error), nullptr) << bad;
		EXPECT_FALSE(error.empty()) << bad;
	}
}
