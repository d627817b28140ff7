// The projection preprocessing algorithm as a whole: its settings, its refusals and messages, the
// working set it writes, the geometric steps, and a corrected ball whose line integrals are known.
#include "preprocessing/ProjectionPreProcessingAlgorithm.h"

#include "data/ConeBeamMetadata.h"
#include "data/ConeBeamUtils.h"
#include "data/PerFrameGeometry.h"
#include "host/core/LogCapture.h"
#include "host/core/Properties.h"
#include "host/lib/ImageProcessing.h"
#include "host/lib/ProjectiveGeometry.h"
#include "tests/support/RawFolderWriter.h"

#include <sys/stat.h>

#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>

namespace
{
	using namespace Kestrion;
	using CT::ProjectionPreProcessingAlgorithm;

	/// A file in a fresh folder of the test's own, removed with the object.
	class TempFolder
	{
	public:
		// The process id keeps test programs that run at the same time apart, and the counter
		// keeps several folders of one process apart, so no test reads another's files.
		TempFolder()
			: m_path(std::filesystem::temp_directory_path() / ("kestrion-preprocessing-" + std::to_string(::getpid()) + "-" + std::to_string(s_count++)))
		{
			std::filesystem::create_directories(m_path);
		}
		// Paths handed out by file() and write() are dead after this, so the folder object has to
		// outlive each run that reads them.
		~TempFolder() { std::filesystem::remove_all(m_path); }
		// Builds the path without creating anything, which is how tests name a missing file or
		// choose where to put a special one.
		std::string file(const std::string& name) const { return (m_path / name).string(); }
		// Writes the values as raw bytes without a header, so the file size is the count times
		// sizeof(T): 8 uint16 values give 16 bytes. The stream closes on return, so the file is
		// complete when the caller gets the path.
		template <class T>
		std::string write(const std::string& name, const std::vector<T>& values) const
		{
			std::ofstream out(file(name), std::ios::binary);
			out.write(reinterpret_cast<const char*>(values.data()), std::streamsize(values.size() * sizeof(T)));
			return file(name);
		}

	private:
		static inline int s_count = 0;
		std::filesystem::path m_path;
	};

	/// Frames of width x height whose pixel (x, y) of frame f holds value(f, x, y).
	template <class T, class Value>
	std::unique_ptr<SharedImageSet> makeFrames(int count, int width, int height, Value value, bool coneBeam = true)
	{
		// A set that is not cone-beam data still gets a modality, Xray, so tests can tell the two
		// kinds of input apart.
		auto set = coneBeam ? CT::Utils::makeConeBeamData() : std::make_unique<SharedImageSet>();
		if (!coneBeam)
			set->setModality(Data::Modality::Xray);
		for (int f = 0; f < count; ++f)
		{
			auto image = std::make_unique<TypedImage<T>>(width, height);
			// The cast to T cuts off fractions, so a caller that wants rounded pixels has to round
			// in `value` itself.
			for (int y = 0; y < height; ++y)
				for (int x = 0; x < width; ++x)
					image->at(x, y) = static_cast<T>(value(f, x, y));
			set->add(std::move(image));
		}
		return set;
	}

	/// Pixel value in original units (stored / scale − shift).
	double originalValue(const SharedImageSet& set, int f, int x, int y)
	{
		const SharedImage* frame = set.get(f);
		const MemImage* mem = frame->mem();
		const ImageDescriptor& d = frame->descriptor();
		// Undoes the stored form through the frame's own descriptor, so a test can compare in raw
		// units or line integrals whatever scale the run chose. Both scale and shift may differ
		// between the input and its result.
		return mem->valueAt(mem->index(x, y, 0)) / d.scale - d.shift;
	}

	Properties settings(std::initializer_list<std::pair<const char*, std::string>> entries)
	{
		Properties p;
		for (const auto& [key, value] : entries)
			p.setParamText(key, value);
		return p;
	}

	// ---- settings

	TEST(PreprocessingSettings, DefaultsFollowThePixelType)
	{
		auto words = makeFrames<std::uint16_t>(1, 4, 4, [](int, int, int) { return 0; });
		auto floats = makeFrames<float>(1, 4, 4, [](int, int, int) { return 0; });
		// The pixels are all 0, so the defaults can come from the pixel type alone: 2^16 − 1 =
		// 65535 for uint16 and 1.0 for float.
		ProjectionPreProcessingAlgorithm a(*words), b(*floats);
		EXPECT_EQ(a.bitDepth(), 16);
		EXPECT_EQ(a.airValue(), 65535.0);
		EXPECT_EQ(b.bitDepth(), 32);
		EXPECT_EQ(b.airValue(), 1.0);
		Properties pa, pb;
		a.configuration(&pa);
		b.configuration(&pb);
		// The depth of integer frames may be set, so the attribute is absent there; for float
		// frames it is fixed at 32 and marked read-only.
		EXPECT_EQ(pa.paramAttribute("bitDepth", "read-only"), std::nullopt);
		EXPECT_EQ(pb.paramAttribute("bitDepth", "read-only"), std::optional<std::string>("true"));
		EXPECT_EQ(pa.paramNames().front(), "inPlace");
		// Cropping is accepted by configure() but is not listed while it is unset.
		EXPECT_FALSE(pa.entry("loadCropping"));
	}

	TEST(PreprocessingSettings, AirValueFollowsTheBitDepthOnlyWhenItSitsAtTheOldDefault)
	{
		struct Case
		{
			const char* air; ///< nullptr: absent
			double expected;
		};
		// With 12 bits the default air value is 2^12 − 1 = 4095. A given 65535 equals the 16-bit
		// default, so it counts as untouched and moves along to 4095; 1000 was clearly chosen and
		// stays.
		for (const Case& c : {Case{nullptr, 4095.0}, Case{"65535", 4095.0}, Case{"1000", 1000.0}})
		{
			auto set = makeFrames<std::uint16_t>(1, 2, 2, [](int, int, int) { return 0; });
			ProjectionPreProcessingAlgorithm a(*set);
			Properties p = settings({{"bitDepth", "12"}});
			if (c.air)
				p.setParamText("airVal", c.air);
			a.configure(&p);
			EXPECT_EQ(a.bitDepth(), 12);
			EXPECT_EQ(a.airValue(), c.expected) << (c.air ? c.air : "absent");
		}
		// Empty properties must leave the defaults of the constructor in place instead of
		// resetting them to zero.
		auto set = makeFrames<std::uint16_t>(1, 2, 2, [](int, int, int) { return 0; });
		ProjectionPreProcessingAlgorithm a(*set);
		Properties none;
		a.configure(&none);
		EXPECT_EQ(a.bitDepth(), 16);
		EXPECT_EQ(a.airValue(), 65535.0);
	}

	TEST(PreprocessingSettings, DeprecatedKeysWinAndWarn)
	{
		auto set = makeFrames<std::uint16_t>(1, 2, 2, [](int, int, int) { return 0; });
		ProjectionPreProcessingAlgorithm a(*set);
		// Old and new keys carry different values, so the result shows which one won: old.raw and
		// 10 have to come out, not new.raw and 14.
		Properties p = settings({{"maskFile", "old.raw"}, {"deadPixelMaskPath", "new.raw"}, {"depth", "10"}, {"bitDepth", "14"}});
		Log::Capture log;
		a.configure(&p);
		Properties out;
		a.configuration(&out);
		std::string path;
		out.param("deadPixelMaskPath", path);
		EXPECT_EQ(path, "old.raw");
		EXPECT_EQ(a.bitDepth(), 10);
		EXPECT_EQ(log.count("Deprecated property \"maskFile\" is used. Please replace with \"deadPixelMaskPath\""), 1u);
		EXPECT_EQ(log.count("Deprecated property \"depth\" is used. Please replace with \"bitDepth\""), 1u);
		// The old key is translated on input, so a configuration that is written out and read
		// again no longer warns.
		EXPECT_FALSE(out.entry("maskFile"));
	}

	// ---- working set

	TEST(PreprocessingRun, InPlaceNeedsConeBeamDataAndASeparateOutputHasEveryFrame)
	{
		// An ordinary X-ray set cannot be corrected in place, because the result has to be
		// cone-beam data. The refusal also has to leave no output behind.
		auto plain = makeFrames<std::uint16_t>(3, 4, 4, [](int f, int x, int) { return 100 * f + x; }, false);
		ProjectionPreProcessingAlgorithm inPlace(*plain);
		Properties p = settings({{"inPlace", "1"}, {"forceCPU", "1"}});
		inPlace.configure(&p);
		inPlace.compute();
		EXPECT_EQ(inPlace.status(), Algorithm::Unusable);
		EXPECT_TRUE(inPlace.takeOutput().empty());

		// The same input is accepted once the result goes to a new set, which the algorithm makes
		// as cone-beam data itself.
		ProjectionPreProcessingAlgorithm separate(*plain);
		Properties q = settings({{"forceCPU", "1"}});
		separate.configure(&q);
		separate.compute();
		ASSERT_EQ(separate.status(), Algorithm::Success);
		OwningDataList out = separate.takeOutput();
		ASSERT_EQ(out.size(), 1);
		auto* set = dynamic_cast<SharedImageSet*>(out.get(0));
		ASSERT_TRUE(set);
		EXPECT_EQ(set->size(), 3);
		EXPECT_TRUE(CT::Utils::isConeBeamData(*set));
		// takeOutput() hands the result over, so a second call finds nothing.
		EXPECT_TRUE(separate.takeOutput().empty());
	}

	TEST(PreprocessingRun, UnselectedFramesOfASeparateOutputAreCopiesOfTheInput)
	{
		// The offset of 7 keeps the pixels away from zero, so a frame that was allocated but never
		// filled would not pass as a copy.
		auto set = makeFrames<std::uint16_t>(3, 4, 4, [](int f, int x, int) { return 100 * f + x + 7; });
		set->setSelection(Selection(std::vector<int>{1}));
		ProjectionPreProcessingAlgorithm a(*set);
		Properties p = settings({{"forceCPU", "1"}});
		a.configure(&p);
		a.compute();
		OwningDataList out = a.takeOutput();
		auto* result = dynamic_cast<SharedImageSet*>(out.get(0));
		ASSERT_TRUE(result);
		// Only frame 1 is selected and corrected. Frames 0 and 2 must still read their input
		// values through their own scale and shift; pixel 3 of frame 2, for example, reads 210.
		for (int f : {0, 2})
			for (int x = 0; x < 4; ++x)
				EXPECT_EQ(originalValue(*result, f, x, 1), 100.0 * f + x + 7);
	}

	// A named dark-field or flat-field image that cannot be used fails the run with its name and
	// the reason, before any frame changes: frames without the correction would pass for corrected.
	TEST(PreprocessingRun, CalibrationImagesThatCannotBeUsedFailTheRun)
	{
		TempFolder folder;
		auto set = makeFrames<std::uint16_t>(1, 4, 2, [](int, int x, int) { return 1000 + x; });
		// Eight uint16 values are 16 bytes, 2 for each of the 4 x 2 pixels, so this dark image is
		// usable and a failure comes from the flat image beside it.
		const std::string dark = folder.write("dark.raw", std::vector<std::uint16_t>(8, 100));
		const std::string fifo = folder.file("fifo.raw");
		// Opening a FIFO for reading blocks until a writer appears, so the file type has to be
		// checked before the open or the test would hang.
		ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
		struct Case
		{
			std::string flat, dark;
			std::string message;
		};
		// 24 bytes are 3 per pixel, which is no accepted pixel size, and 13 bytes do not divide by
		// the 8 pixels at all. The last case gives a dark image without a flat one, and then the
		// message names the dark path.
		const Case cases[] = {
			{folder.write("three.raw", std::vector<std::uint8_t>(24, 1)), dark, "three.raw: it holds 24 bytes, not 1, 2 or 4 bytes for each of the 4 x 2 pixels"},
			{folder.write("odd.raw", std::vector<std::uint8_t>(13, 1)), dark, "odd.raw: it holds 13 bytes"},
			{folder.file("missing.raw"), dark, "missing.raw: No such file or directory"},
			{fifo, dark, "fifo.raw: it is not a regular file"},
			{"", dark, "darkFieldPath = " + dark + ": the flat-field correction needs both"},
		};
		// All cases run in place on the same set, so a change left by one failed run would also
		// show in the cases after it.
		for (const Case& c : cases)
		{
			SCOPED_TRACE(c.message);
			ProjectionPreProcessingAlgorithm a(*set);
			Properties p = settings({{"forceCPU", "1"}, {"inPlace", "1"}, {"flatFieldPath", c.flat}, {"darkFieldPath", c.dark}, {"performLogConversion", "0"}});
			a.configure(&p);
			Log::Capture log;
			a.compute();
			EXPECT_EQ(a.status(), Algorithm::Error);
			EXPECT_TRUE(log.contains(c.message));
			if (!c.flat.empty())
			{
				EXPECT_TRUE(log.contains("flatFieldPath = " + c.flat + ": the image cannot be used"));
			}
			EXPECT_EQ(originalValue(*set, 0, 3, 1), 1003.0);
		}
	}

	TEST(PreprocessingRun, DeadPixelMaskThatIsMissingOrShortFailsBeforeAnyFrameChanges)
	{
		TempFolder folder;
		// One mask file does not exist and the other holds 15 bytes for 16 pixels, one byte too
		// few.
		for (const std::string& mask : {folder.file("none.raw"), folder.write("short.raw", std::vector<std::uint8_t>(15, 0))})
		{
			auto set = makeFrames<std::uint16_t>(2, 4, 4, [](int, int x, int y) { return 1000 + x + 4 * y; });
			ProjectionPreProcessingAlgorithm a(*set);
			Properties p = settings({{"forceCPU", "1"}, {"inPlace", "1"}, {"deadPixelMaskPath", mask}});
			a.configure(&p);
			Log::Capture log;
			a.compute();
			EXPECT_EQ(a.status(), Algorithm::Error);
			EXPECT_TRUE(log.contains("dead-pixel mask file"));
			// The last pixel of the last frame, 1000 + 3 + 4 * 3 = 1015, shows that the failed run
			// wrote to neither end of the set.
			EXPECT_EQ(originalValue(*set, 1, 3, 3), 1015.0);
		}
	}

	TEST(PreprocessingRun, NormalizeReportsTheEarlierFrameOfATiedMinimumAndKeepsTheMeasuredRange)
	{
		// Frame 0 holds 500 to 503, frame 1 holds 200 to 500 in steps of 100, and frame 2 holds
		// 200 to 203. The minimum 200 is tied between the last two, and the message counts from 1,
		// so the earlier one is reported as frame 2.
		auto set = makeFrames<std::uint16_t>(3, 4, 1, [](int f, int x, int) { return f == 0 ? 500 + x : f == 1 ? 200 + 100 * x : 200 + x; });
		ProjectionPreProcessingAlgorithm a(*set);
		Properties p = settings({{"forceCPU", "1"}});
		a.configure(&p);
		Log::Capture log;
		a.compute();
		ASSERT_EQ(a.status(), Algorithm::Success);
		EXPECT_EQ(log.count("Image range will be used for calibaration.\nOverall Range 200 (frame 2) - 503 (frame 1)"), 1u);
		Properties out;
		a.configuration(&out);
		// The start values differ from the expected ones, so a parameter that is missing from the
		// configuration fails the test.
		double air = 0.0, minimum = -1.0;
		out.param("airVal", air);
		out.param("minVal", minimum);
		EXPECT_EQ(air, 503.0);
		EXPECT_EQ(minimum, 200.0);
	}

	TEST(PreprocessingRun, UniformFramesLeaveNoRangeAndFailUntouched)
	{
		// Every pixel is 700, so the measured minimum equals the measured maximum and there is no
		// range to scale by. The run has to stop before it writes.
		auto set = makeFrames<std::uint16_t>(2, 4, 4, [](int, int, int) { return 700; });
		ProjectionPreProcessingAlgorithm a(*set);
		Properties p = settings({{"forceCPU", "1"}, {"inPlace", "1"}});
		a.configure(&p);
		Log::Capture log;
		a.compute();
		EXPECT_EQ(a.status(), Algorithm::Error);
		EXPECT_TRUE(log.contains("is not below the air value"));
		EXPECT_EQ(originalValue(*set, 1, 2, 2), 700.0);
	}

	// ---- geometric steps

	TEST(PreprocessingSteps, CroppingComesFirstAndTurnsWithBothFlipsMirrorOnce)
	{
		// One row adds 300, more than the 198 that x can add across a row, so no two pixels of the
		// frame share a value and a wrong source pixel shows. The largest value is 24898, which
		// fits in uint16.
		auto value = [](int f, int x, int y) { return 1000 + 2 * x + 300 * y + f; };
		struct Case
		{
			const char* name;
			std::initializer_list<std::pair<const char*, std::string>> options;
			Eigen::Vector2i size;
			/// Raw pixel read at output pixel (x, y), before any averaging.
			std::function<double(int, int)> expected;
		};
		// The crop "10 20 5 0" takes 10 columns left, 20 right and 5 rows on top, so 100 x 80
		// becomes 70 x 75. Halving gives 35 x 37, and the odd last row is dropped. Both flips
		// together mirror the columns once and leave the rows alone.
		const Case cases[] = {
			{"crop", {{"loadCropping", "10 20 5 0"}}, {70, 75}, [&](int x, int y) { return double(value(0, x + 10, y + 5)); }},
			{"cropThenHalve", {{"loadCropping", "10 20 5 0"}, {"loadDownsample", "1"}}, {35, 37},
				[&](int x, int y) { return (value(0, 2 * x + 10, 2 * y + 5) + value(0, 2 * x + 11, 2 * y + 5) + value(0, 2 * x + 10, 2 * y + 6) + value(0, 2 * x + 11, 2 * y + 6)) / 4.0; }},
			// A left turn takes (x, y) to (y, W − 1 − x); the mirror about axis 0 then flips columns.
			{"leftTurnBothFlips", {{"loadRotateLeft", "1"}, {"loadFlipHorizontal", "1"}, {"loadFlipVertical", "1"}}, {80, 100},
				[&](int x, int y) { return double(value(0, 99 - y, 79 - x)); }},
			{"bothFlipsAlone", {{"loadFlipHorizontal", "1"}, {"loadFlipVertical", "1"}}, {100, 80}, [&](int x, int y) { return double(value(0, 99 - x, y)); }},
		};
		for (const Case& c : cases)
		{
			SCOPED_TRACE(c.name);
			auto set = makeFrames<std::uint16_t>(1, 100, 80, value);
			ProjectionPreProcessingAlgorithm a(*set);
			// A fixed air value and no normalization keep the measured range of the frame out of
			// the result, so values can be compared with the raw formula.
			Properties p = settings({{"forceCPU", "1"}, {"inPlace", "1"}, {"performLogConversion", "0"}, {"normalize", "0"}, {"airVal", "65535"}});
			for (const auto& [key, text] : c.options)
				p.setParamText(key, text);
			a.configure(&p);
			a.compute();
			ASSERT_EQ(a.status(), Algorithm::Success);
			const ImageDescriptor& d = set->get(0)->descriptor();
			// The size is checked first, because the probe pixels below are taken from the
			// expected size and would lie outside a frame of another shape.
			ASSERT_EQ(Eigen::Vector2i(d.width, d.height), c.size);
			// Without log conversion the values read back in raw units.
			for (const Eigen::Vector2i& px : {Eigen::Vector2i(0, 0), Eigen::Vector2i(c.size.x() - 1, 0), Eigen::Vector2i(3, c.size.y() - 1)})
				EXPECT_NEAR(originalValue(*set, 0, px.x(), px.y()), c.expected(px.x(), px.y()), 0.6) << px.transpose();
		}
	}

	// ---- the cameras follow the geometric steps

	std::string logText(const Log::Capture& log)
	{
		std::string text;
		for (const auto& entry : log.entries())
			text += entry.message + "\n";
		return text;
	}

	/// Camera k of a short arc, its principal point off the frame's centre so that a step that
	/// forgets it shows.
	TestSupport::Camera offCentreCamera(int k, int width, int height)
	{
		// Multiplying the camera from the left adds (3.5, −2.25) to each projected pixel, since
		// the shift is scaled by the same w that is divided out afterwards.
		Eigen::Matrix3d shift = Eigen::Matrix3d::Identity();
		shift(0, 2) = 3.5;
		shift(1, 2) = -2.25;
		return shift * TestSupport::circularCamera(25.0 * k, width, height);
	}

	/// The pixel (centres on integers, rows down) where frame i of the set sees a world point,
	/// through the set's OpenGL matrix, which either representation answers.
	Eigen::Vector2d projectThroughSet(const SharedImageSet& set, int i, const Eigen::Vector3d& world)
	{
		const Eigen::Vector4d c = CT::GeometryUtils::matrixGlToImage(set, i) * world.homogeneous();
		const ImageDescriptor& d = set.get(i)->descriptor();
		// After the division by w the coordinates run from −1 to 1 with y pointing up, so y is
		// turned over. With a width of 40, x = 0 gives 19.5, halfway between the centres of
		// columns 19 and 20.
		return {(c.x() / c.w() + 1.0) * 0.5 * d.width - 0.5, (1.0 - c.y() / c.w()) * 0.5 * d.height - 0.5};
	}

	/// Frames with the cameras of offCentreCamera, as per-frame records or as the stored OpenGL
	/// matrices the raw-folder import makes.
	std::unique_ptr<SharedImageSet> framesWithCameras(bool perFrame, int count, int width, int height)
	{
		auto set = makeFrames<std::uint16_t>(count, width, height, [](int f, int x, int y) { return 900 + 37 * x + 11 * y + 5 * f + (x * y) % 13; });
		// This refers to the metadata held by the set, so the cameras added below belong to the
		// set at once.
		CT::ConeBeamMetadata& metadata = *CT::ConeBeamMetadata::get(*set);
		for (int i = 0; i < count; ++i)
		{
			const TestSupport::Camera P = offCentreCamera(i, width, height);
			if (perFrame)
			{
				metadata.enableModernGeometry();
				CT::GeometryUtils::applyFullGeometryRepresentation(*set, CT::GeometryUtils::frameGeometryFromOpenCVMatrix(P, width, height, {4.0, 4.0}), i);
				continue;
			}
			// The stored form is made by splitting P into K, R and t and turning these into a pair
			// of OpenGL matrices. The pairs are appended in frame order, so entry i belongs to
			// frame i.
			Eigen::Matrix3d K, R;
			Eigen::Vector3d t;
			EXPECT_TRUE(ProjectiveGeometry::decomposeProjectionMatrix(P, K, R, t, true));
			Eigen::Matrix4d projection, modelView;
			ProjectiveGeometry::convertComputerVisionToOpenGlProjectionMatrix(K, R, t, width, height, 10.0, 10000.0, projection, modelView, false);
			metadata.geometry().projectionMatrices.push_back(projection);
			metadata.geometry().modelMatrices.push_back(modelView);
		}
		metadata.geometry().useMatrices = true;
		return set;
	}

	// Known points seen by the original cameras, moved by the steps worked out by hand, against the
	// cameras of the corrected set. A mirror, which per-frame cameras cannot follow, is refused
	// before any frame changes; the stored matrices of the raw-folder import follow it.
	TEST(PreprocessingGeometry, CamerasFollowTurnsAndFlipsOrTheRunIsRefused)
	{
		// Width and height differ, so a step that forgets to swap them on a turn moves the points
		// visibly.
		constexpr int W = 40, H = 30, n = 3;
		struct Case
		{
			const char* name;
			std::initializer_list<std::pair<const char*, std::string>> options;
			bool mirrors;
			/// The pixel after the steps of pixel (u, v) of a W x H frame.
			std::function<Eigen::Vector2d(double u, double v)> moved;
		};
		// For a right turn the top left pixel (0, 0) goes to (29, 0), the top right of the 30 wide
		// result. In the cases that mirror, the flip has to stay the last option, because the
		// check on the refusal message reads the name from there.
		const Case cases[] = {
			{"right", {{"loadRotateRight", "1"}}, false, [](double u, double v) { return Eigen::Vector2d(H - 1 - v, u); }},
			{"left", {{"loadRotateLeft", "1"}}, false, [](double u, double v) { return Eigen::Vector2d(v, W - 1 - u); }},
			{"flipHorizontal", {{"loadFlipHorizontal", "1"}}, true, [](double u, double v) { return Eigen::Vector2d(W - 1 - u, v); }},
			{"flipVertical", {{"loadFlipVertical", "1"}}, true, [](double u, double v) { return Eigen::Vector2d(u, H - 1 - v); }},
			// The turned frame is H wide; its columns are then mirrored.
			{"leftThenFlip", {{"loadRotateLeft", "1"}, {"loadFlipHorizontal", "1"}}, true,
				[](double u, double v) { return Eigen::Vector2d(H - 1 - v, W - 1 - u); }},
			// Columns 4 to 35 and rows 2 to 29 are kept, then halved (pixel centres move to
			// (p + 0.5) / 2 - 0.5), then turned right on the 16 x 14 frame.
			{"cropHalveRight", {{"loadCropping", "4 4 2 0"}, {"loadDownsample", "1"}, {"loadRotateRight", "1"}}, false,
				[](double u, double v) {
					// Pixel (4, 2), the first one kept, lands at (−0.25, −0.25) after halving,
					// because it is the upper left quarter of the new pixel 0. The right turn then
					// takes it to (13.25, −0.25).
					const double x = (u - 4 + 0.5) / 2.0 - 0.5, y = (v - 2 + 0.5) / 2.0 - 0.5;
					return Eigen::Vector2d(14 - 1 - y, x);
				}},
		};
		// The points do not lie in one plane, so an error in rotation or depth cannot cancel out
		// for all of them. They need not hit the frame, as only the projection is computed.
		const std::vector<Eigen::Vector3d> points = {{0, 0, 0}, {12, -7, 9}, {-15, 10, -6}, {4, 18, 12}};
		for (const bool perFrame : {true, false})
			for (const Case& c : cases)
			{
				SCOPED_TRACE(std::string(perFrame ? "per-frame " : "stored ") + c.name);
				auto set = framesWithCameras(perFrame, n, W, H);
				// Confirms that the set starts with the intended cameras in either form, so a
				// mismatch after the run comes from the steps.
				for (int i = 0; i < n; ++i)
					for (const auto& x : points)
						ASSERT_LT((projectThroughSet(*set, i, x) - TestSupport::projectPoint(offCentreCamera(i, W, H), x)).norm(), 1e-6);
				const double before = originalValue(*set, 1, 7, 5);

				ProjectionPreProcessingAlgorithm a(*set);
				// The output is separate, so the input set keeps its cameras and pixels for
				// comparison.
				Properties p = settings({{"forceCPU", "1"}, {"performLogConversion", "0"}, {"normalize", "0"}, {"airVal", "65535"}});
				for (const auto& [key, text] : c.options)
					p.setParamText(key, text);
				a.configure(&p);
				Log::Capture log;
				a.compute();
				if (perFrame && c.mirrors)
				{
					EXPECT_EQ(a.status(), Algorithm::Error);
					// The message names the option that mirrors, not a turn that was given before
					// it.
					EXPECT_TRUE(log.contains(c.options.begin()[c.options.size() - 1].first + std::string(" = 1: the set's per-frame cameras cannot follow"))) << logText(log);
					EXPECT_TRUE(a.takeOutput().empty());
					EXPECT_EQ(originalValue(*set, 1, 7, 5), before);
					continue;
				}
				ASSERT_EQ(a.status(), Algorithm::Success) << logText(log);
				auto output = a.takeOutput();
				ASSERT_EQ(output.size(), 1);
				const auto* corrected = dynamic_cast<const SharedImageSet*>(output.get(0));
				ASSERT_TRUE(corrected && corrected->size() == n);
				for (int i = 0; i < n; ++i)
					for (const auto& x : points)
					{
						// The expected position is the original camera's pixel moved by hand; the
						// corrected set has to give the same pixel through its own cameras and its
						// new frame size.
						const Eigen::Vector2d seen = TestSupport::projectPoint(offCentreCamera(i, W, H), x);
						EXPECT_LT((projectThroughSet(*corrected, i, x) - c.moved(seen.x(), seen.y())).norm(), 1e-6) << "frame " << i << ", point " << x.transpose();
					}
			}
	}

	// ---- a corrected ball

	TEST(PreprocessingBall, EveryPixelReadsTheLineIntegralThroughTheBall)
	{
		// Ball of μ = 0.02 / mm and radius 20 mm seen on 0.5 mm pixels; raw = dark + (flat − dark) e^(−μ c).
		constexpr int kBallFrames = 72, kSize = 96;
		constexpr double mu = 0.02, R = 20.0, pixel = 0.5;
		// The chord is twice the half-length sqrt(R² − r²), and 0 beside the ball. The drift
		// reaches at most 0.3 mm, so the 20 mm ball stays inside the 24 mm half-width of the frame
		// and air remains visible around it.
		auto chord = [&](int f, int x, int y) {
			// The ball drifts a little from frame to frame.
			const double cx = (x + 0.5 - kSize / 2.0) * pixel - 0.05 * (f % 7), cy = (y + 0.5 - kSize / 2.0) * pixel;
			const double r2 = cx * cx + cy * cy;
			return r2 < R * R ? 2.0 * std::sqrt(R * R - r2) : 0.0;
		};
		// Rounding here matters because makeFrames cuts off fractions. Through the centre of the
		// ball, μ c is about 0.8 and the raw value about 1448.
		auto set = makeFrames<std::uint16_t>(kBallFrames, kSize, kSize, [&](int f, int x, int y) { return std::round(100.0 + 3000.0 * std::exp(-mu * chord(f, x, y))); });
		TempFolder folder;
		// Flat 3100 and dark 100 match the formula of the frames: air gives (3100 − 100) / 3000 =
		// 1, whose line integral is 0.
		const std::string flat = folder.write("flat.raw", std::vector<std::uint16_t>(kSize * kSize, 3100));
		const std::string dark = folder.write("dark.raw", std::vector<std::uint16_t>(kSize * kSize, 100));
		ProjectionPreProcessingAlgorithm a(*set);
		Properties p = settings({{"forceCPU", "1"}, {"inPlace", "1"}, {"flatFieldPath", flat}, {"darkFieldPath", dark}});
		a.configure(&p);
		a.compute();
		ASSERT_EQ(a.status(), Algorithm::Success);
		double worst = 0.0;
		// Steps of 5 frames still meet all seven drift positions, since 5 and 7 share no factor.
		for (int f = 0; f < kBallFrames; f += 5)
			for (int y = 0; y < kSize; y += 3)
				for (int x = 0; x < kSize; ++x)
					worst = std::max(worst, std::abs(originalValue(*set, f, x, y) - mu * chord(f, x, y)));
		// Rounding a raw value shifts the line integral by at most about 0.5 / 1348 = 0.0004
		// behind the thickest part, so 0.001 leaves room for it and for the 16-bit storage of the
		// result.
		EXPECT_LT(worst, 1e-3);
		EXPECT_NEAR(originalValue(*set, 0, kSize / 2, kSize / 2), mu * chord(0, kSize / 2, kSize / 2), 1e-3);
		// The pixels now hold line integrals, where air is 0, so the metadata has to carry 0 and
		// not the air value of the raw frames.
		EXPECT_EQ(CT::Utils::getConeBeamMetadata(*set)->p_i0.value(), 0.0);
	}
}
