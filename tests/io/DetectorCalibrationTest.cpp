/*
 * Checks detector calibration end to end with small files written into temporary folders. Most
 * tests fill a folder with raw maps, point a parameter block at it, configure a calibration from
 * that block and then examine the resulting state, the corrected pixels, the files on disk or the
 * captured log text. The last test takes the other route: it generates a synthetic acquisition,
 * loads the frames back and derives the calibration from them. Each test builds its own folder and
 * calibration objects, so no test depends on the order in which they run.
 */
#include "host/core/LogCapture.h"
#include "host/core/Properties.h"
#include "host/lib/SharedImageSet.h"
#include "io/DetectorCalibration.h"
#include "io/ProjectionRawFileLoader.h"
#include "tests/io/IoTestFiles.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstring>

namespace Kestrion::CT
{
	namespace
	{
		using namespace Kestrion::TestSupport;

		// Copies the floats byte for byte with no header, so the file size alone tells how many
		// pixels it holds: four values give 16 bytes, which fits a 4 x 1 map.
		std::vector<std::uint8_t> floatFile(const std::vector<float>& values)
		{
			std::vector<std::uint8_t> bytes(values.size() * 4);
			std::memcpy(bytes.data(), values.data(), bytes.size());
			return bytes;
		}

		/// Four-pixel maps: at pixel 0 and 1 the levels are 1000 and 3000 with mean gains 2000
		/// and 3000; at pixels 2 and 3 both levels are 3000.
		void writeTwoLevelFolder(const std::filesystem::path& folder)
		{
			// With a zero offset the gain values are themselves the levels that pixels are
			// compared with. Tests reading this folder need width times height to be 4.
			writeBytes(folder / "offsetMean.raw", floatFile({0, 0, 0, 0}));
			writeBytes(folder / "gainMean_00.raw", floatFile({3000, 3000, 3000, 3000}));
			// The mean is (1000 + 1000 + 3000 + 3000) / 4 = 2000, which becomes the target value
			// of this map in the correction.
			writeBytes(folder / "gainMean_01.raw", floatFile({1000, 1000, 3000, 3000}));
			writeBytes(folder / "mask.raw", {0, 0, 0, 0});
		}

		// The sizes are signed so that the refusal table can pass values such as -1. Callers keep
		// the returned block in a named variable because configure() takes its address.
		Properties calibrationBlock(const std::string& path, int maps, int width, int height)
		{
			Properties p("Calibration");
			p.setParam("path", path);
			p.setParam("maps", maps);
			p.setParam("width", width);
			p.setParam("height", height);
			return p;
		}

		TEST(DetectorCalibration, FolderSurvivesSaveAndLoad)
		{
			TempFolder temp;
			const auto in = temp.sub("in");
			const int W = 6, H = 4, n = W * H;
			// uint16 offset (half the byte size of floats), three gain maps of means 10, 30, 20.
			writeBytes(in / "offsetMean.raw", rawFrame(W, H, [](int i) { return std::uint16_t(i); }));
			// The means are deliberately unsorted. Loading keeps the file order 10, 30, 20, while
			// a save followed by a load yields 30, 20, 10, so the two checks of the means tell the
			// orders apart.
			for (int k = 0; k < 3; ++k)
				writeBytes(in / ("gainMean_0" + std::to_string(k) + ".raw"), floatFile(std::vector<float>(n, float(std::array{10, 30, 20}[size_t(k)]))));
			std::vector<std::uint8_t> mask(n, 0);
			mask[5] = 1;
			writeBytes(in / "mask.raw", mask);
			writeBytes(in / "collimator.raw", std::vector<std::uint8_t>(n, 1));

			DetectorCalibration calibration;
			auto block = calibrationBlock(in.string(), 3, W, H);
			block.setParam("waterPreCorrectCoeffs", std::vector<double>{0.0, 1.0});
			calibration.configure(&block);
			ASSERT_TRUE(calibration.isCalibrated());
			ASSERT_TRUE(calibration.offsetMap());
			// The offset file has 24 * 2 = 48 bytes where floats would need 96. Reading pixel 7 as
			// 7.0 shows that the 16-bit values were recognised and converted.
			EXPECT_EQ((*calibration.offsetMap())[7], 7.0f);
			EXPECT_EQ(calibration.meanGains(), (std::vector<float>{10, 30, 20}));

			const auto out = temp.path() / "out";
			// Nothing in this test creates the output folder beforehand, so the save has to.
			ASSERT_TRUE(calibration.saveCalibration(out.string()));
			DetectorCalibration reloaded;
			auto again = calibrationBlock(out.string(), 3, W, H);
			reloaded.configure(&again);
			ASSERT_TRUE(reloaded.isCalibrated());
			EXPECT_EQ(reloaded.meanGains(), (std::vector<float>{30, 20, 10}));
			EXPECT_EQ(readBytes(out / "mask.raw"), mask);
			EXPECT_EQ((*reloaded.offsetMap())[7], 7.0f);
			ASSERT_TRUE(reloaded.collimator());
			// The offset came in as 16-bit values and is saved as floats: 4 * 24 = 96 bytes.
			EXPECT_EQ(std::filesystem::file_size(out / "offsetMean.raw"), size_t(4 * n));

			Properties written;
			reloaded.configuration(&written);
			std::uint64_t maps = 0;
			EXPECT_TRUE(written.param("maps", maps));
			EXPECT_EQ(maps, 3u);
		}

		TEST(DetectorCalibration, RefusesWhatDoesNotFit)
		{
			TempFolder temp;
			const auto folder = temp.path();
			writeTwoLevelFolder(folder);
			// Two bytes cannot cover four pixels. The collimator map is optional, so this must
			// cost only the collimator and leave the rest of the calibration usable.
			writeBytes(folder / "collimator.raw", {1, 1});
			Log::Capture capture;
			// An empty message means that no particular log line is checked for that case. A
			// message naming mask.raw also makes the loop replace the mask with a FIFO.
			struct Case
			{
				int maps, width, height;
				bool calibrated;
				std::string message;
			};
			// The fourth size has 65535 * 65535 = 4294836225 pixels, more than a signed 32-bit
			// integer can hold. The 2 x 1 case expects 8 bytes per gain map but finds 16.
			const std::vector<Case> cases = {
				{2, 4, 1, true, ""},
				{-1, 4, 1, false, "Invalid number of gain maps -1: expected 0 to 99"},
				{100, 4, 1, false, "Invalid number of gain maps 100: expected 0 to 99"},
				{2, 0, 1, false, "Invalid calibration map size 0 x 1"},
				{2, 65535, 65535, false, "Invalid calibration map size 65535 x 65535"},
				{2, 2, 1, false, "Could not load calibration file " + (folder / "gainMean_00.raw").string() + " due to wrong size"},
				// A map that is a FIFO is refused at once, never waited on.
				{2, 4, 1, true, "Could not load calibration file " + (folder / "mask.raw").string() + ": it is not a regular file"},
				// A missing map is said, with what it costs.
				{3, 4, 1, false,
					"Could not load the gain map " + (folder / "gainMean_02.raw").string() + ": the calibration in " + folder.string() +
						" is not used, frames are loaded without offset and gain correction"},
			};
			for (const auto& c : cases)
			{
				// Clearing per case lets the later checks demand exactly one occurrence of a
				// message.
				capture.clear();
				// The old mask has to go first: mkfifo fails on an existing path, and opening a
				// FIFO left by the previous case for writing would block, as it has no reader.
				std::filesystem::remove(folder / "mask.raw");
				if (c.message.find("mask.raw") != std::string::npos)
					ASSERT_EQ(::mkfifo((folder / "mask.raw").c_str(), 0600), 0);
				else
					writeBytes(folder / "mask.raw", {0, 0, 0, 0});
				DetectorCalibration calibration;
				auto block = calibrationBlock(folder.string(), c.maps, c.width, c.height);
				calibration.configure(&block);
				EXPECT_EQ(calibration.isCalibrated(), c.calibrated) << c.maps << " " << c.width;
				if (!c.message.empty())
				{
					EXPECT_EQ(capture.count(c.message), 1u) << c.message;
				}
				if (c.calibrated)
				{
					EXPECT_FALSE(calibration.collimator()); // 2 bytes for 4 pixels
					EXPECT_EQ(capture.count("Could not load calibration file " + (folder / "collimator.raw").string() + " due to wrong size"), 1u);
				}
			}
		}

		TEST(DetectorCalibration, DescribingNeverWritesTheFolder)
		{
			TempFolder temp;
			writeTwoLevelFolder(temp.path());
			// The timestamp reveals a rewrite even when the new bytes equal the old ones.
			const auto before = std::filesystem::last_write_time(temp.path() / "gainMean_00.raw");
			DetectorCalibration calibration;
			auto block = calibrationBlock(temp.path().string(), 2, 4, 1);
			calibration.configure(&block);
			ASSERT_TRUE(calibration.isCalibrated());
			Properties description;
			calibration.configuration(&description);
			std::string path;
			EXPECT_TRUE(description.param("path", path));
			EXPECT_EQ(path, temp.path().string());
			// The maps of means 3000 (index 0) and 2000 (index 1) would be renumbered by a save.
			EXPECT_EQ(readBytes(temp.path() / "gainMean_01.raw"), floatFile({1000, 1000, 3000, 3000}));
			EXPECT_EQ(std::filesystem::last_write_time(temp.path() / "gainMean_00.raw"), before);
			// The four entries are the offset, two gain maps and the mask; a file added by
			// describing would raise the count.
			EXPECT_EQ(std::distance(std::filesystem::directory_iterator(temp.path()), {}), 4);
		}

		TEST(DetectorCalibration, CorrectsBetweenTwoGainLevels)
		{
			TempFolder temp;
			writeTwoLevelFolder(temp.path());
			DetectorCalibration calibration;
			auto block = calibrationBlock(temp.path().string(), 2, 4, 1);
			calibration.configure(&block);
			ASSERT_EQ(calibration.meanGains(), (std::vector<float>{3000, 2000}));

			TypedImage<std::uint16_t> frame(4, 1);
			frame[0] = 2000;  // halfway: (0.5 * 2000 / 1000 + 0.5 * 3000 / 3000) * 2000
			frame[1] = 1000;  // on the lower level: 2000 / 1000 * 1000
			frame[2] = 40000; // above every level: the last map, 2000 / 3000 * 40000
			calibration.correctImage(frame);
			// The third value is 26666.67 before conversion, so the result is truncated, not
			// rounded. The last pixel is never set and is expected to stay 0.
			EXPECT_EQ(pixels(frame), (std::vector<std::uint16_t>{3000, 2000, 26666, 0}));

			TypedImage<std::uint16_t> bright(4, 1);
			bright[1] = 40000; // 2000 / 1000 * 40000 = 80000 saturates
			calibration.correctImage(bright);
			EXPECT_EQ(bright[1], 65535);
			TypedImage<float> floats(4, 1);
			floats[1] = 40000.0f;
			floats[2] = -6.0f;
			calibration.correctImage(floats);
			EXPECT_FLOAT_EQ(floats[1], 80000.0f);
			EXPECT_FLOAT_EQ(floats[2], -6.0f); // below every level: map 0, 3000 / 3000; floats are not clamped
			// A frame of another size is refused, not read past the maps.
			Log::Capture capture;
			// Index 4 is the one pixel without a counterpart in the four-pixel maps, and its
			// unchanged value shows that the frame was left alone.
			TypedImage<std::uint16_t> wrong(5, 1);
			wrong[4] = 123;
			calibration.correctImage(wrong);
			EXPECT_EQ(wrong[4], 123);
			EXPECT_EQ(capture.count("Cannot correct an image of 5 x 1 pixels with calibration maps of 4 x 1"), 1u);

			// Calibrated without gain maps: nothing to correct with.
			DetectorCalibration empty;
			auto none = calibrationBlock(temp.path().string(), 0, 4, 1);
			empty.configure(&none);
			ASSERT_TRUE(empty.isCalibrated());
			// This frame has the configured 4 x 1 size, so the missing gain maps are the only
			// reason to refuse it.
			empty.correctImage(frame);
			EXPECT_EQ(capture.count("Cannot correct an image without gain maps"), 1u);
		}

		TEST(DetectorCalibration, DefectFinderOnDegenerateImages)
		{
			TypedImage<std::uint8_t> mask(3, 2);
			// Constant, all-zero and all-negative images give a threshold nothing useful to work
			// from; none of their pixels may be reported.
			const std::vector<std::vector<float>> images = {{5, 5, 5, 5, 5, 5}, {0, 0, 0, 0, 0, 0}, {-3, -1, -2, -4, -1, -9}};
			for (const auto& values : images)
			{
				TypedImage<float> image(3, 2);
				std::copy(values.begin(), values.end(), image.data());
				// The mask starts at 7 so that the zeros checked below must have been written by
				// the finder, not left over.
				std::fill(mask.data(), mask.data() + 6, 7);
				EXPECT_TRUE(DetectorCalibration::findDefectivePixels(image, mask));
				EXPECT_EQ(pixels(mask), std::vector<std::uint16_t>(6, 0)) << values[0];
			}
			TypedImage<std::uint8_t> other(2, 2);
			EXPECT_FALSE(DetectorCalibration::findDefectivePixels(TypedImage<float>(3, 2), other));
		}

		// The format is fixed at 64 x 48 unsigned 16-bit pixels, so the generated layout must use
		// the same size. Frames are cloned because the image set is local and ends with this
		// function.
		std::vector<std::unique_ptr<MemImage>> loadFolder(const std::filesystem::path& folder)
		{
			SharedImageSet set;
			ProjectionRawFileLoader loader(set);
			loader.setFormat(ImageDescriptor(PixelType::UShort, 64, 48));
			loader.setFolder(folder.string());
			loader.load(0);
			std::vector<std::unique_ptr<MemImage>> frames;
			for (int i = 0; i < set.size(); ++i)
				frames.push_back(set.mem(i)->clone());
			return frames;
		}

		// The pointers do not own the frames; the vector passed in must outlive every use of them.
		std::vector<const MemImage*> framePointers(const std::vector<std::unique_ptr<MemImage>>& frames)
		{
			std::vector<const MemImage*> out;
			for (const auto& f : frames)
				out.push_back(f.get());
			return out;
		}

		TEST(DetectorCalibration, CalibrateFindsThePlantedDefects)
		{
			TempFolder temp;
			DetectorCalibration::SyntheticSequence layout;
			layout.width = 64;
			layout.height = 48;
			layout.frames = 60;
			// Frames 15 to 44 are 44 - 15 + 1 = 30 bright ones, which leaves 30 dark ones out of
			// 60.
			layout.firstBright = 15;
			layout.lastBright = 44;
			layout.deadColumn = 40;
			layout.deadPixel = 222;
			layout.lagPixel = 666;
			layout.gainPixel = 1680;
			// A rise of 5 % seven frames after switch-on deviates by 0.05 from the detector's
			// normalised response, below the 0.1 the temporal test asks for; 25 % is found.
			layout.gainFactor = 1.25;
			// The generator only writes files and stays uncalibrated. A separate object calibrates
			// later, so its result can come only from the frames it is given.
			DetectorCalibration generator;
			generator.generateCalibrationSequence(temp.path().string(), layout);
			EXPECT_FALSE(generator.isCalibrated());

			auto dark = loadFolder(temp.path() / "darkfield");
			auto white = loadFolder(temp.path() / "whitefield" / "01");
			auto sequence = loadFolder(temp.path() / "full_sequence");
			ASSERT_EQ(dark.size(), 30u);
			ASSERT_EQ(white.size(), 30u);
			ASSERT_EQ(sequence.size(), 60u);

			Log::Capture capture(Log::Info);
			DetectorCalibration calibration;
			calibration.setDarkFieldSeries(framePointers(dark));
			calibration.addWhiteFieldSeries(framePointers(white));
			calibration.setTransitionSeries(framePointers(sequence));
			calibration.calibrate();
			ASSERT_TRUE(calibration.isCalibrated());
			ASSERT_TRUE(calibration.mask());

			const auto reference = readBytes(temp.path() / "mask_reference.raw");
			ASSERT_EQ(reference.size(), size_t(64 * 48));
			// Misses and false alarms are collected separately, and any nonzero mask value counts
			// as found, whichever kind of defect it marks.
			std::vector<int> missed, extra;
			for (int p = 0; p < 64 * 48; ++p)
			{
				const bool found = (*calibration.mask())[p] != 0;
				if (reference[size_t(p)] && !found)
					missed.push_back(p);
				if (!reference[size_t(p)] && found)
					extra.push_back(p);
			}
			// The message operands are evaluated only when the check fails, so front() is never
			// called on an empty list.
			EXPECT_TRUE(missed.empty()) << "first missed pixel " << missed.front();
			EXPECT_TRUE(extra.empty()) << "first extra pixel " << extra.front();
			EXPECT_EQ((*calibration.mask())[40], 1);  // dead column: static
			// Pixel 668 is row 10, column 28, two to the right of the lag position in the layout;
			// 1685 is likewise five to the right of the gain position.
			EXPECT_EQ((*calibration.mask())[668], 2); // lag: temporal
			EXPECT_EQ((*calibration.mask())[1685], 2); // gain: temporal
			EXPECT_TRUE(capture.contains(" defective pixels (incl. pixels with abnormal temporal behavior)"));
			EXPECT_NEAR(calibration.meanGains()[0], 3450.0, 5.0);

			// Acquisition frames of another size are refused before anything is read.
			DetectorCalibration refused;
			refused.setDarkFieldSeries(framePointers(dark));
			TypedImage<std::uint16_t> small(8, 8);
			refused.addWhiteFieldSeries({&small});
			refused.calibrate();
			EXPECT_FALSE(refused.isCalibrated());
			EXPECT_TRUE(capture.contains("Frame 0 of the white-field series has 8 x 8 pixels, unlike the first dark frame (64 x 48)"));
		}
	}
}
