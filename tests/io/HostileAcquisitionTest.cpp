// Acquisition folders made by a hostile hand: declared counts far beyond the frames present, names
// of files that are no side files, side files that never end, options outside their choices. Each
// is refused or bounded with a message; a named file that cannot serve fails the import.
#include "data/ConeBeamMetadata.h"
#include "host/core/LogCapture.h"
#include "host/lib/SharedImageSet.h"
#include "io/ConeBeamReconLoaderExtra.h"
#include "tests/io/IoTestFiles.h"
#include "tests/support/RawFolderWriter.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <climits>
#include <fstream>
#include <functional>

namespace Kestrion::CT
{
	namespace hostile
	{
		using namespace Kestrion::TestSupport;
		namespace fs = std::filesystem;

		constexpr int kWidth = 32;
		constexpr int kHeight = 24;
		constexpr int kFrames = 3;

		std::uint16_t pixel(int frame, int index) { return static_cast<std::uint16_t>(1000 + frame + index % 5); }

		/// Three frames in "scan" and a parameter file the case edits.
		struct Acquisition
		{
			TempFolder temp;
			fs::path folder = temp.sub("scan");

			std::unique_ptr<ConeBeamReconLoaderExtra> load(const std::function<void(Properties&)>& edit)
			{
				writeRawFrames(folder, kFrames, kWidth, kHeight, pixel);
				Properties p("parameters");
				Properties* geometry = p.addSubProperties("Geometry");
				geometry->setParam("resProjX", kWidth);
				geometry->setParam("resProjY", kHeight);
				edit(p);
				writeParameters(folder, p);
				auto loader = std::make_unique<ConeBeamReconLoaderExtra>();
				loader->setLocation(folder.string());
				loader->compute();
				return loader;
			}
		};

		int framesOf(const ConeBeamReconLoader& loader) { return loader.outputs().empty() ? 0 : loader.outputs().front()->size(); }

		TEST(HostileAcquisition, DeclaredCountsAndOptionsOutsideTheirRangeAreRefused)
		{
			struct Case
			{
				const char* name;
				std::function<void(Properties&)> edit;
				int frames;
				const char* message;
			};
			const Case cases[] = {
				{"shared memory of 10^9 frames",
					[](Properties& p) {
						Properties* series = p.addSubProperties("Data")->addSubProperties("Series");
						series->setParam("source", std::string("shared_memory"));
						series->addSubProperties("Recon3DPars")->setParam("numProj", 1000000000);
					},
					0, "declares 1000000000 frames in shared memory"},
				{"first turn to frame 2*10^9",
					[](Properties& p) { p.addSubProperties("Calibration")->setParam("firstTurn", Eigen::Vector2i(0, 2000000000)); }, kFrames,
					"The turns end at frame 2000000000, the folder holds at most 4 frames"},
				{"frame skip 2^31-1", [](Properties& p) { p.setParam("frameSkip", INT_MAX); }, kFrames, "frameSkip 2147483647 is not one of 0 to 999"},
				{"load skip -2^31", [](Properties& p) { p.addSubProperties("ReconLoader")->setParam("loadSkip", INT_MIN); }, kFrames,
					"loadSkip -2147483648 is not one of 0 to 1000"},
				{"rotate 99", [](Properties& p) { p.setParam("rotate", 99); }, kFrames, "rotate 99 is not one of"},
				{"flip -7", [](Properties& p) { p.setParam("flip", -7); }, kFrames, "flip -7 is not one of"},
			};
			for (const Case& c : cases)
			{
				Acquisition scan;
				Log::Capture log;
				auto loader = scan.load(c.edit);
				EXPECT_EQ(framesOf(*loader), c.frames) << c.name;
				EXPECT_TRUE(log.contains(c.message)) << c.name;
				if (c.frames == kFrames)
				{
					EXPECT_EQ(loader->outputs().front()->get(0)->descriptor().width, kWidth) << c.name;
				}
			}
		}

		// Names are opened as given, wherever they lead; what cannot serve fails the import with
		// the name, and no message repeats what the file holds.
		TEST(HostileAcquisition, NamesAreOpenedAsGivenAndTheirContentIsNeverQuoted)
		{
			struct Case
			{
				const char* name;
				const char* key;
				std::string value;
				bool loads;
				const char* message;
			};
			const Case cases[] = {
				{"absolute timestamps", "timestamps", "/proc/self/status", false, "Cannot use /proc/self/status (Geometry/timestamps in parameters.xml)"},
				{"climbing timestamps", "timestamps", "../../../../../../../../etc/passwd", false, "Cannot use /etc/passwd (Geometry/timestamps in parameters.xml)"},
				{"link out", "timestamps", "out.txt", true, ""},
				{"climbing matrices", "matrices", "../outside.txt", false, "outside.txt (Geometry/matrices in parameters.xml): it holds 0 complete records"},
				{"absolute series folder", "folder", "/etc", false, "No projection frames in /etc"},
			};
			for (const Case& c : cases)
			{
				Acquisition scan;
				std::ofstream(scan.temp.path() / "outside.txt") << "1 2 3\n";
				fs::create_directories(scan.folder);
				fs::create_symlink(scan.temp.path() / "outside.txt", scan.folder / "out.txt");
				Log::Capture log;
				auto loader = scan.load([&](Properties& p) {
					if (std::string(c.key) == "folder")
						p.setParam("folder", c.value);
					else
						p.subProperties("Geometry", false)->setParam(c.key, c.value);
				});
				EXPECT_EQ(loader->status() == Algorithm::Success, c.loads) << c.name;
				EXPECT_EQ(framesOf(*loader), c.loads ? kFrames : 0) << c.name;
				EXPECT_TRUE(log.contains(c.message)) << c.name;
				for (const char* content : {"root:", "Name:", "VmPeak"})
					EXPECT_FALSE(log.contains(content)) << c.name;
				if (c.loads)
				{
					EXPECT_EQ(loader->outputs().front()->timestamp(1), std::optional<double>(2.0)) << c.name;
				}
			}
			// A calibration folder that is not there fails the import with its name.
			Acquisition scan;
			Log::Capture log;
			auto loader = scan.load([](Properties& p) { p.addSubProperties("Calibration")->setParam("path", std::string("../../calib")); });
			EXPECT_TRUE(log.contains("Cannot use the calibration folder " + (scan.temp.path().parent_path() / "calib").string() + " (Calibration/path in parameters.xml): it does not exist"));
			EXPECT_EQ(loader->status(), Algorithm::Error);
			EXPECT_EQ(framesOf(*loader), 0);
		}

		TEST(HostileAcquisition, SideFilesThatAreNoRegularFilesFailTheImport)
		{
			Acquisition scan;
			fs::create_directories(scan.folder);
			ASSERT_EQ(::mkfifo((scan.folder / "times.txt").c_str(), 0600), 0);
			Log::Capture log;
			auto loader = scan.load([](Properties& p) { p.subProperties("Geometry", false)->setParam("timestamps", std::string("times.txt")); });
			EXPECT_EQ(loader->status(), Algorithm::Error);
			EXPECT_EQ(framesOf(*loader), 0);
			EXPECT_TRUE(log.contains("times.txt (Geometry/timestamps in parameters.xml): it is not a regular file"));
		}

		// Files the import looks for beside the acquisition: a geometry record file that is there but
		// cannot serve fails the import with its name; a flat field that is no regular file is
		// passed over with a warning. Neither blocks on a FIFO.
		TEST(HostileAcquisition, FilesBesideTheAcquisitionNeverBlockAndFailByName)
		{
			struct Case
			{
				const char* file;
				bool fifo;
				bool loads;
				const char* message;
			};
			const Case cases[] = {
				{"geometryFile", true, false, "geometryFile (the geometry records beside the acquisition): it is not a regular file"},
				{"geometryFile", false, false, "geometryFile (the geometry records beside the acquisition): number 1 of record 0 is not a finite number"},
				{"flat-original.raw", true, true, "flat-original.raw is not used as a defect mask: it is not a regular file"},
			};
			for (const Case& c : cases)
			{
				Acquisition scan;
				if (c.fifo)
					ASSERT_EQ(::mkfifo((scan.temp.path() / c.file).c_str(), 0600), 0);
				else
					std::ofstream(scan.temp.path() / c.file) << "private 1 2 3\n";
				Log::Capture log;
				auto loader = scan.load([](Properties&) {});
				EXPECT_EQ(loader->status() == Algorithm::Success, c.loads) << c.file;
				EXPECT_EQ(framesOf(*loader), c.loads ? kFrames : 0) << c.file;
				EXPECT_TRUE(log.contains(c.message)) << c.file;
				EXPECT_FALSE(log.contains("private")) << c.file;
			}
		}

		// Sixty-four thousand sibling blocks are read in one pass over them: each merges into the
		// block of its own rank among the siblings of its name.
		TEST(HostileAcquisition, ManySiblingBlocksMergeInOnePass)
		{
			constexpr int n = 64000;
			Acquisition scan;
			auto loader = scan.load([](Properties& p) {
				Properties* extra = p.addSubProperties("Extra");
				for (int k = 0; k < n; ++k)
					extra->addSubProperties(k % 2 ? "Odd" : "Even")->setParam("k", k);
			});
			EXPECT_EQ(framesOf(*loader), kFrames);
			const Properties* extra = loader->parameters()->subProperties("Extra");
			ASSERT_NE(extra, nullptr);
			const auto blocks = extra->subPropertiesList();
			ASSERT_EQ(blocks.size(), size_t(n));
			int k = -1;
			blocks.back()->param("k", k);
			EXPECT_EQ(k, n - 1);
		}
	}
}
