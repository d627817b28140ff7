#include "data/ConeBeamMetadata.h"
#include "data/ConeBeamUtils.h"
#include "host/core/LogCapture.h"
#include "host/core/PropertiesIO.h"
#include "host/lib/KestrionFile.h"
#include "host/lib/KestrionFileGroup.h"
#include "host/lib/SharedImage.h"
#include "host/lib/SharedImageSet.h"
#include "io/ConeBeamReconLoaderExtra.h"
#include "io/ConeBeamReconLoaderXml.h"
#include "io/DetectorCalibration.h"
#include "io/FrameGeometricSteps.h"
#include "io/ProjectionKestrionFileLoader.h"
#include "io/RawFrameCorrection.h"
#include "tests/io/IoTestFiles.h"
#include "tests/support/RawFolderWriter.h"

#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cmath>
#include <fstream>
#include <functional>

namespace Kestrion::CT
{
	namespace
	{
		using namespace Kestrion::TestSupport;
		namespace fs = std::filesystem;

		constexpr int kReconWidth = 32;
		constexpr int kReconHeight = 24;

		std::uint16_t plainPixel(int frame, int pixel) { return static_cast<std::uint16_t>(2000 + 10 * frame + pixel % 7); }

		/// Runs the registered loader on a folder as the host does.
		std::unique_ptr<ConeBeamReconLoaderExtra> runLoader(const fs::path& folder, const Properties* configuration = nullptr)
		{
			auto loader = std::make_unique<ConeBeamReconLoaderExtra>();
			loader->setLocation(folder.string());
			if (configuration)
				loader->configure(configuration);
			loader->compute();
			return loader;
		}

		/// A parameter file naming the frame size, which the loader needs for frames of a test's size.
		Properties sizedParameters(int width, int height)
		{
			Properties p("parameters");
			Properties* geometry = p.addSubProperties("Geometry");
			geometry->setParam("resProjX", width);
			geometry->setParam("resProjY", height);
			return p;
		}

		const ConeBeamGeometry& geometryOf(const SharedImageSet& set) { return ConeBeamMetadata::get(set)->geometry(); }

		/// Translation by (r, 2r, 0) for record r: every record differs from its neighbours.
		Eigen::Matrix4d isoRecord(int r)
		{
			Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
			m(0, 3) = r;
			m(1, 3) = 2.0 * r;
			return m;
		}

		/// An acquisition of `files` frame files in "frames", with side files of `records` records,
		/// "loadSkip" 3, a calibration folder named by a relative path.
		struct SkipAcquisition
		{
			TempFolder temp;
			fs::path folder;
			std::vector<Camera> cameras;

			/// `sideFilesAbove`: the side files lie in the folder above the acquisition, named by
			/// absolute path.
			SkipAcquisition(int files, int matrixRecords, int isoRecords, int timestampRecords, bool sideFilesAbove = false)
				: folder(temp.sub("scan"))
			{
				const fs::path side = sideFilesAbove ? temp.path() : folder;
				auto name = [&](const char* file) { return sideFilesAbove ? (side / file).string() : std::string(file); };
				writeRawFrames(folder / "frames", files, kReconWidth, kReconHeight, plainPixel);
				writeCalibration(temp.path() / "calib", kReconWidth, kReconHeight, 100.0f, {1.0f});
				for (int r = 0; r < matrixRecords; ++r)
					cameras.push_back(circularCamera(7.0 * r, kReconWidth, kReconHeight));
				writeCameras(side / "matrices.txt", cameras);
				std::vector<Eigen::Matrix4d> iso;
				for (int r = 0; r < isoRecords; ++r)
					iso.push_back(isoRecord(r));
				writeMatrices(side / "iso.txt", iso);
				std::vector<double> times;
				for (int r = 0; r < timestampRecords; ++r)
					times.push_back(r);
				writeNumbers(side / "times.txt", times);

				Properties p("parameters");
				p.setParam("folder", std::string("frames"));
				Properties* calibration = p.addSubProperties("Calibration");
				calibration->setParam("path", std::string("../calib"));
				calibration->setParam("maps", 1);
				Properties* geometry = p.addSubProperties("Geometry");
				geometry->setParam("matrices", name("matrices.txt"));
				geometry->setParam("isoMatrices", (side / "iso.txt").string());
				geometry->setParam("timestamps", name("times.txt"));
				geometry->setParam("resProjX", kReconWidth);
				geometry->setParam("resProjY", kReconHeight);
				p.addSubProperties("ReconLoader")->setParam("loadSkip", 3);
				writeParameters(folder, p);
			}
		};

		TEST(ConeBeamReconLoader, LoadsEveryThirdFrameWithItsSideFileRecords)
		{
			constexpr int n = 4;
			SkipAcquisition scan(3 * n, 3 * n, 3 * n, 3 * n);
			Log::Capture log(Log::Info);
			auto loader = runLoader(scan.folder);

			ASSERT_EQ(loader->status(), Algorithm::Success);
			ASSERT_EQ(loader->outputs().size(), 1u);
			const SharedImageSet& set = *loader->outputs().front();
			ASSERT_EQ(set.size(), n);
			EXPECT_EQ(loader->frameSkip(), 2);
			EXPECT_EQ(ConeBeamMetadata::get(set)->p_folder.value(), (scan.folder / "frames").string());
			std::string filename;
			EXPECT_TRUE(set.properties().param("filename", filename));
			EXPECT_EQ(filename, scan.folder.string());

			// The relative calibration folder is resolved against the acquisition and written back.
			const std::string calibration = (scan.temp.path() / "calib").string();
			EXPECT_EQ(loader->calibrationPath(), calibration);
			std::string written;
			loader->parameters()->subProperties("Calibration")->param("path", written);
			EXPECT_EQ(written, calibration);
			ASSERT_NE(loader->calibration(), nullptr);
			EXPECT_EQ(log.count("Using 1 gain maps"), 1u);
			// The configuration describes the loaded set and the effective options.
			Properties described;
			loader->configuration(&described);
			const Properties* data = described.subProperties("Data");
			ASSERT_TRUE(data && data->subProperties("Series"));
			std::string seriesFolder;
			data->subProperties("Series")->param("folder", seriesFolder);
			EXPECT_EQ(seriesFolder, (scan.folder / "frames").string());
			int frameSkip = -1;
			described.param("frameSkip", frameSkip);
			EXPECT_EQ(frameSkip, 2);
			EXPECT_NE(described.subProperties("ReconLoader"), nullptr);
			// A configured calibration keeps the device defaults out.
			EXPECT_EQ(log.count("Set default geometry parameters"), 0u);
			EXPECT_EQ(geometryOf(set).sourceDetDistance, 0.0);

			const ConeBeamGeometry& geometry = geometryOf(set);
			ASSERT_EQ(geometry.projectionMatrices.size(), size_t(n));
			ASSERT_EQ(geometry.modelMatrices.size(), size_t(n));
			for (int k = 0; k < n; ++k)
			{
				EXPECT_EQ(set.timestamp(k), std::optional<double>(3.0 * k));
				EXPECT_TRUE(geometry.framePars.isoMatrix(k).isApprox(isoRecord(3 * k))) << k;
				// Frame k is acquired frame 3k: its matrix maps world points where camera 3k, after
				// the frame's volume pose, sees them.
				const Eigen::Matrix4d clip = geometry.matrix(k, n);
				for (const Eigen::Vector3d& x : {Eigen::Vector3d(0, 0, 0), Eigen::Vector3d(20, -10, 15), Eigen::Vector3d(-25, 30, -5)})
				{
					const Eigen::Vector4d c = clip * x.homogeneous();
					const Eigen::Vector2d pixel((c.x() / c.w() + 1.0) * kReconWidth / 2.0 - 0.5, (1.0 - c.y() / c.w()) * kReconHeight / 2.0 - 0.5);
					const Eigen::Vector3d posed = (isoRecord(3 * k) * x.homogeneous()).hnormalized();
					EXPECT_LT((pixel - projectPoint(scan.cameras[size_t(3 * k)], posed)).norm(), 0.1) << "frame " << k;
				}
			}
		}

		// Fourteen files with skip 2 load frames from files 0, 3, 6, 9, 12: the last frame is
		// acquired frame 12, so 13 records are enough and 12 are too few. A short side file fails
		// the import with its name: the frames would otherwise keep cameras of another geometry.
		TEST(ConeBeamReconLoader, ShortSideFilesFailTheImport)
		{
			struct Case
			{
				int matrices, iso, timestamps;
				const char* shortFile;
			};
			for (const Case c : {Case{13, 13, 13, nullptr}, Case{12, 13, 13, "matrices.txt"}, Case{13, 12, 13, "iso.txt"}, Case{13, 13, 12, "times.txt"}})
			{
				SkipAcquisition scan(14, c.matrices, c.iso, c.timestamps);
				Log::Capture log;
				auto loader = runLoader(scan.folder);
				if (!c.shortFile)
				{
					ASSERT_EQ(loader->status(), Algorithm::Success);
					const SharedImageSet& set = *loader->outputs().front();
					ASSERT_EQ(set.size(), 5);
					const ConeBeamGeometry& geometry = geometryOf(set);
					EXPECT_EQ(geometry.projectionMatrices.size(), 5u);
					EXPECT_TRUE(geometry.framePars.isoMatrix(4).isApprox(isoRecord(12)));
					EXPECT_TRUE(set.hasTimestamps());
					EXPECT_FALSE(log.contains("are needed for the loaded frames"));
					continue;
				}
				EXPECT_EQ(loader->status(), Algorithm::Error) << c.shortFile;
				EXPECT_TRUE(loader->failed()) << c.shortFile;
				EXPECT_TRUE(loader->outputs().empty()) << c.shortFile;
				EXPECT_TRUE(log.contains("Cannot use " + (scan.folder / c.shortFile).string() + " (Geometry/")) << c.shortFile;
				EXPECT_TRUE(log.contains("it holds 12 complete records of " + std::string(std::string(c.shortFile) == "matrices.txt" ? "12" : std::string(c.shortFile) == "iso.txt" ? "16" : "1") +
					" numbers, 13 are needed for the loaded frames")) << c.shortFile;
			}
		}

		/// A side file that the parameters name and that cannot be used fails the import with its
		/// name and the reason, and no message repeats what the file holds.
		TEST(ConeBeamReconLoader, NamedSideFilesThatCannotBeUsedFailTheImport)
		{
			struct Case
			{
				const char* damage;
				std::function<void(const fs::path&)> make;
				const char* reason;
			};
			const Case damages[] = {
				{"missing", [](const fs::path& f) { fs::remove(f); }, "No such file or directory"},
				{"folder", [](const fs::path& f) { fs::remove(f); fs::create_directory(f); }, "it is a directory"},
				{"FIFO", [](const fs::path& f) { fs::remove(f); ASSERT_EQ(::mkfifo(f.c_str(), 0600), 0); }, "it is not a regular file"},
				{"words", [](const fs::path& f) { std::ofstream(f) << "secret-words 1 2\n"; }, "number 1 of record 0 is not a finite number"},
				{"NaN", [](const fs::path& f) { std::ofstream(f) << "nan\n"; }, "number 1 of record 0 is not a finite number"},
				{"empty", [](const fs::path& f) { std::ofstream{f}; }, "it holds 0 complete records"},
			};
			// Every damage of the cameras; the other two side files share the same reader.
			for (const char* file : {"matrices.txt", "iso.txt", "times.txt"})
				for (const Case& c : damages)
				{
					if (std::string(file) != "matrices.txt" && std::string(c.damage) != "missing" && std::string(c.damage) != "words")
						continue;
					SkipAcquisition scan(14, 13, 13, 13);
					c.make(scan.folder / file);
					Log::Capture log;
					auto loader = runLoader(scan.folder);
					const std::string name = std::string(file) + ", " + c.damage;
					EXPECT_EQ(loader->status(), Algorithm::Error) << name;
					EXPECT_TRUE(loader->outputs().empty()) << name;
					EXPECT_TRUE(log.contains("Cannot use " + (scan.folder / file).string())) << name;
					EXPECT_TRUE(log.contains(c.reason)) << name;
					EXPECT_FALSE(log.contains("secret")) << name;
				}
		}

		/// The names are opened as given: an absolute name in the folder above the acquisition is
		/// read like a name beside the frames.
		TEST(ConeBeamReconLoader, SideFilesNamedByAbsolutePathOutsideTheAcquisitionAreRead)
		{
			SkipAcquisition scan(14, 13, 13, 13, true);
			ASSERT_FALSE(fs::exists(scan.folder / "matrices.txt"));
			auto loader = runLoader(scan.folder);
			ASSERT_EQ(loader->status(), Algorithm::Success);
			const SharedImageSet& set = *loader->outputs().front();
			ASSERT_EQ(set.size(), 5);
			const ConeBeamGeometry& g = geometryOf(set);
			for (int k = 0; k < 5; ++k)
			{
				EXPECT_EQ(set.timestamp(k), std::optional<double>(3.0 * k));
				const Eigen::Vector3d x(20, -10, 15);
				const Eigen::Vector4d c = g.matrix(k, 5) * x.homogeneous();
				const Eigen::Vector2d pixel((c.x() / c.w() + 1.0) * kReconWidth / 2.0 - 0.5, (1.0 - c.y() / c.w()) * kReconHeight / 2.0 - 0.5);
				const Eigen::Vector3d posed = (isoRecord(3 * k) * x.homogeneous()).hnormalized();
				EXPECT_LT((pixel - projectPoint(scan.cameras[size_t(3 * k)], posed)).norm(), 1e-6) << k;
			}
		}

		// The calibration folder the parameters name must give the frames their offset and gain
		// maps; frames left uncorrected would pass for corrected ones.
		TEST(ConeBeamReconLoader, NamedCalibrationWhoseMapsDoNotLoadFailsTheImport)
		{
			for (const char* map : {"offsetMean.raw", "gainMean_00.raw"})
			{
				SkipAcquisition scan(14, 13, 13, 13);
				fs::remove(scan.temp.path() / "calib" / map);
				Log::Capture log;
				auto loader = runLoader(scan.folder);
				EXPECT_EQ(loader->status(), Algorithm::Error) << map;
				EXPECT_TRUE(loader->outputs().empty()) << map;
				EXPECT_TRUE(log.contains((scan.temp.path() / "calib" / map).string())) << map;
				EXPECT_TRUE(log.contains("Cannot use the calibration folder " + (scan.temp.path() / "calib").string() +
					" (Calibration/path in parameters.xml): its offset and 1 gain maps of 32 x 24 pixels do not all load")) << map;
			}
		}

		TEST(ConeBeamReconLoader, SecondSeriesIsNotLoadedIntoTheFirstSet)
		{
			TempFolder temp;
			const fs::path folder = temp.sub("scan");
			writeRawFrames(folder / "a", 3, kReconWidth, kReconHeight, plainPixel);
			writeRawFrames(folder / "b", 5, kReconWidth, kReconHeight, plainPixel);
			Properties p("parameters");
			Properties* data = p.addSubProperties("Data");
			for (const char* name : {"a", "b"})
			{
				Properties* series = data->addSubProperties("Series");
				series->setParam("folder", std::string(name));
				Properties* volume = series->addSubProperties("Recon3DPars");
				volume->setParam("resProjX", kReconWidth);
				volume->setParam("resProjY", kReconHeight);
			}
			writeParameters(folder, p);

			Log::Capture log;
			auto loader = runLoader(folder);
			ASSERT_EQ(loader->status(), Algorithm::Success);
			ASSERT_EQ(loader->outputs().size(), 1u);
			EXPECT_EQ(loader->outputs().front()->size(), 3);
			EXPECT_EQ(log.count("ConeBeamData with multiple datasets detected which is currently not supported."), 1u);
		}

		TEST(ConeBeamReconLoader, OpenGlMatrixFilesOfTheCalibrationFolderAreReadColumnByColumn)
		{
			TempFolder temp;
			const fs::path folder = temp.sub("scan");
			writeRawFrames(folder, 6, kReconWidth, kReconHeight, plainPixel);
			writeCalibration(temp.path() / "calib", kReconWidth, kReconHeight, 100.0f, {1.0f});
			// Record r holds the numbers 16 r .. 16 r + 15; only the model-view file exists.
			std::ofstream out(temp.path() / "calib" / "ModelViewMatrices.txt");
			for (int v = 0; v < 6 * 16; ++v)
				out << v << (v % 5 == 4 ? '\n' : ' ');
			out.close();
			Properties p = sizedParameters(kReconWidth, kReconHeight);
			Properties* calibration = p.addSubProperties("Calibration");
			calibration->setParam("path", (temp.path() / "calib").string());
			calibration->setParam("maps", 1);
			p.addSubProperties("ReconLoader")->setParam("loadSkip", 2);
			writeParameters(folder, p);

			Log::Capture log(Log::Info);
			auto loader = runLoader(folder);
			ASSERT_EQ(loader->status(), Algorithm::Success);
			const ConeBeamGeometry& geometry = geometryOf(*loader->outputs().front());
			ASSERT_EQ(geometry.modelMatrices.size(), 3u);
			EXPECT_TRUE(geometry.projectionMatrices.empty());
			for (int k = 0; k < 3; ++k)
				for (int e = 0; e < 16; ++e)
					EXPECT_EQ(geometry.modelMatrices[size_t(k)](e % 4, e / 4), 16.0 * 2 * k + e) << k << " " << e;
			EXPECT_EQ(log.count("Loaded modelview matrices."), 1u);
			EXPECT_EQ(log.count("Loaded projection matrices."), 0u);
		}

		TEST(ConeBeamReconLoader, MatricesOfABinnedDetectorReferToTheUnbinnedGrid)
		{
			TempFolder temp;
			writeRawFrames(temp.path(), 2, kReconWidth / 2, kReconHeight / 2, plainPixel);
			const std::vector<Camera> cameras = {circularCamera(0.0, kReconWidth, kReconHeight), circularCamera(40.0, kReconWidth, kReconHeight)};
			writeCameras(temp.path() / "matrices.txt", cameras);
			Properties p = sizedParameters(kReconWidth / 2, kReconHeight / 2);
			p.subProperties("Geometry", false)->setParam("matrices", std::string("matrices.txt"));
			p.subProperties("Geometry", false)->setParam("binning", 2.0);
			p.subProperties("Geometry", false)->setParam("sourceDetDistance", 500.0);
			writeParameters(temp.path(), p);

			auto loader = runLoader(temp.path());
			ASSERT_EQ(loader->status(), Algorithm::Success);
			const ConeBeamGeometry& geometry = geometryOf(*loader->outputs().front());
			ASSERT_EQ(geometry.projectionMatrices.size(), 2u);
			const Eigen::Vector3d x(12, -7, 9);
			for (int k = 0; k < 2; ++k)
			{
				// Normalised device coordinates span the unbinned detector of the cameras.
				const Eigen::Vector4d c = geometry.matrix(k, 2) * x.homogeneous();
				const Eigen::Vector2d pixel((c.x() / c.w() + 1.0) * kReconWidth / 2.0 - 0.5, (1.0 - c.y() / c.w()) * kReconHeight / 2.0 - 0.5);
				EXPECT_LT((pixel - projectPoint(cameras[size_t(k)], x)).norm(), 0.1) << k;
			}
		}

		TEST(ConeBeamReconLoader, FolderWithoutFramesFails)
		{
			TempFolder temp;
			Properties p("parameters");
			p.addSubProperties("Recon3DPars")->setParam("resProjX", kReconWidth);
			writeParameters(temp.path(), p);
			Log::Capture log;
			auto loader = runLoader(temp.path());
			EXPECT_EQ(loader->status(), Algorithm::Error);
			EXPECT_TRUE(loader->takeOutput().empty());
			EXPECT_EQ(log.count("No projection frames in " + temp.path().string() +
								": it holds no frame files (*.raw, *.img, raw.NNNN) of a known size; nothing is loaded."),
				1u);
		}

		TEST(ConeBeamReconLoader, OptionsReachThePreProcessing)
		{
			struct Case
			{
				const char* keys; // which options the configuration holds
				int rotate, flip, bits;
				bool rotateRight, rotateLeft, flipHorizontal, flipVertical;
				int bitDepth;
				int frames;
			};
			// A bit depth alone used to be dropped; it must not impose the other options either (the
			// parameter file's frame skip stays). A pending set with its frame skip 0 loads every
			// frame. A half turn is the two flips, and a flip on top of it cancels that flip.
			for (const Case c : {Case{"b", 0, 0, 12, false, false, false, false, 12, 2}, Case{"rf", 3, 1, 0, false, false, false, true, -1, 4},
					 Case{"r", 3, 0, 0, false, false, true, true, -1, 4}, Case{"rf", 1, 2, 0, true, false, false, true, -1, 4}})
			{
				TempFolder temp;
				writeRawFrames(temp.path(), 4, kReconWidth, kReconHeight, plainPixel);
				Properties p = sizedParameters(kReconWidth, kReconHeight);
				p.addSubProperties("ReconLoader")->setParam("loadSkip", 2);
				writeParameters(temp.path(), p);
				Properties options;
				const std::string keys = c.keys;
				if (keys.find('r') != std::string::npos)
					options.setParam("rotate", c.rotate);
				if (keys.find('f') != std::string::npos)
					options.setParam("flip", c.flip);
				if (keys.find('b') != std::string::npos)
					options.setParam("bits", c.bits);

				Log::Capture log;
				auto loader = runLoader(temp.path(), &options);
				ASSERT_EQ(loader->status(), Algorithm::Success) << c.keys;
				const RawFrameCorrection& pre = *loader->frameCorrection();
				EXPECT_EQ(pre.settings().rotateRight, c.rotateRight);
				EXPECT_EQ(pre.settings().rotateLeft, c.rotateLeft);
				EXPECT_EQ(pre.settings().flipHorizontal, c.flipHorizontal);
				EXPECT_EQ(pre.settings().flipVertical, c.flipVertical);
				EXPECT_EQ(pre.settings().bitDepth, c.bitDepth);
				EXPECT_EQ(loader->outputs().front()->size(), c.frames) << c.keys;
				const bool warned = (c.rotate == 1 || c.rotate == 2) && c.flip > 0;
				EXPECT_EQ(log.entries("ConeBeamReconLoader", Log::Warning).size(), warned ? 1u : 0u);
			}
		}

		TEST(ConeBeamReconLoader, CropAloneReachesThePreProcessing)
		{
			TempFolder temp;
			writeRawFrames(temp.path(), 2, kReconWidth, kReconHeight, plainPixel);
			Properties p = sizedParameters(kReconWidth, kReconHeight);
			p.addSubProperties("ReconLoader")->setParam("loadOrigVal", true);
			writeParameters(temp.path(), p);
			ConeBeamReconLoaderExtra loader;
			loader.setLocation(temp.path().string());
			loader.setOptions(false, false, -1, -1, -1, 0, Eigen::Vector4i(2, 2, 4, 4));
			loader.compute();
			ASSERT_EQ(loader.status(), Algorithm::Success);
			EXPECT_EQ(loader.frameCorrection()->settings().cropping, Eigen::Vector4i(2, 2, 4, 4));
			EXPECT_TRUE(loader.frameCorrection()->settings().originalValues);
			EXPECT_EQ(loader.outputs().front()->get(0)->descriptor().width, kReconWidth - 4);
		}

		TEST(ConeBeamReconLoader, LongTasksReachTheHostAboutAHundredTimes)
		{
			struct Counting : Progress
			{
				std::vector<int> steps;
				void taskAdvanced(const Task& task) override { steps.push_back(task.currentStep()); }
			};
			for (const auto& [total, forwarded] : {std::pair{1000, 100}, {150, 150}})
			{
				Counting host;
				ConeBeamReconLoaderExtra loader;
				loader.setProgress(&host);
				Progress::Task task(nullptr, "Loading...", total);
				for (int step = 1; step <= total; ++step)
				{
					task.setCurrentStep(step);
					loader.onTaskUpdated(&task);
				}
				ASSERT_EQ(host.steps.size(), size_t(forwarded)) << total;
				EXPECT_EQ(host.steps.front(), total == 1000 ? 10 : 1);
				EXPECT_EQ(host.steps.back(), total);
			}
		}

		TEST(ConeBeamReconLoader, CancellingStopsTheLoadAndSaysSo)
		{
			struct CancelAtSecondFrame : Progress
			{
				void taskAdvanced(const Task& task) override
				{
					if (task.currentStep() == 2)
						cancel();
				}
			};
			TempFolder temp;
			writeRawFrames(temp.path(), 6, kReconWidth, kReconHeight, plainPixel);
			writeParameters(temp.path(), sizedParameters(kReconWidth, kReconHeight));
			CancelAtSecondFrame host;
			ConeBeamReconLoaderExtra loader;
			loader.setLocation(temp.path().string());
			loader.setProgress(&host);
			loader.compute();
			EXPECT_EQ(loader.status(), Algorithm::Cancelled);
			ASSERT_EQ(loader.outputs().size(), 1u);
			EXPECT_LT(loader.outputs().front()->size(), 6);
		}

		TEST(ConeBeamReconLoader, FrameSkipOptionWinsOverLoadSkip)
		{
			SkipAcquisition scan(9, 9, 9, 9);
			Properties options;
			options.setParam("frameSkip", 0);
			options.setParam("originalValues", true);
			auto loader = runLoader(scan.folder, &options);
			ASSERT_EQ(loader->status(), Algorithm::Success);
			EXPECT_EQ(loader->outputs().front()->size(), 9);
		}

		// --- extended loader

		TEST(ConeBeamReconLoaderExtra, QuarterTurnsAloneSwapTheFrameSize)
		{
			for (const auto& [rotate, swapped] : {std::pair{0, false}, {1, true}, {2, true}, {3, false}})
			{
				TempFolder temp;
				writeRawFrames(temp.path(), 2, 16, 8, plainPixel);
				Properties p = sizedParameters(16, 8);
				writeParameters(temp.path(), p);
				Properties options;
				options.setParam("rotate", rotate);
				auto loader = runLoader(temp.path(), &options);
				ASSERT_EQ(loader->status(), Algorithm::Success) << rotate;
				EXPECT_EQ(loader->declaredWidth(), swapped ? 8 : 16) << rotate;
				EXPECT_EQ(loader->declaredHeight(), swapped ? 16 : 8) << rotate;
				// Turned frames come out in the detector's own orientation again.
				EXPECT_EQ(loader->outputs().front()->get(0)->descriptor().width, 16) << rotate;
			}
		}

		TEST(ConeBeamReconLoaderExtra, FlatFieldBesideTheFolderMasksDefects)
		{
			// Flat values just below the threshold mark a defect, the threshold itself does not.
			const int defect = 5 * kReconWidth + 5;
			const int good = 10 * kReconWidth + 10;
			for (const bool withFlat : {false, true})
			{
				TempFolder temp;
				const fs::path folder = temp.sub("scan");
				writeRawFrames(folder, 2, kReconWidth, kReconHeight, [&](int, int i) { return std::uint16_t(i == defect || i == good ? 100 : 3000); });
				if (withFlat)
					writeBytes(temp.path() / "flat-original.raw",
						rawFrame(kReconWidth, kReconHeight, [&](int i) { return std::uint16_t(i == defect ? 4499 : i == good ? 4500 : 5000); }));
				Properties p = sizedParameters(kReconWidth, kReconHeight);
				p.addSubProperties("ReconLoader")->setParam("airValue", 4000);
				writeParameters(folder, p);

				Log::Capture log(Log::Info);
				auto loader = runLoader(folder);
				ASSERT_EQ(loader->status(), Algorithm::Success);
				const MemImage& frame = *loader->outputs().front()->mem(0);
				EXPECT_EQ(frame.valueAt(defect) == frame.valueAt(defect + 1), withFlat);
				EXPECT_NE(frame.valueAt(good), frame.valueAt(good + 1));
				EXPECT_EQ(log.count("Found mask, range [4499..5000]"), withFlat ? 1u : 0u);
			}
		}

		TEST(ConeBeamReconLoaderExtra, DefaultGeometryOnlyWithoutSourceDetectorDistance)
		{
			for (const double distance : {0.0, 700.0})
			{
				TempFolder temp;
				const fs::path folder = temp.sub("scan");
				writeRawFrames(folder, 2, kReconWidth, kReconHeight, plainPixel);
				std::ofstream(temp.path() / "geometryFile") << "1 2 3 4 5 6 7 8 9\n10 11 12 13 14 15 16 17 18\n";
				Properties p = sizedParameters(kReconWidth, kReconHeight);
				p.subProperties("Geometry", false)->setParam("sourceDetDistance", distance);
				writeParameters(folder, p);

				Log::Capture log(Log::Info);
				auto loader = runLoader(folder);
				ASSERT_EQ(loader->status(), Algorithm::Success);
				const ConeBeamGeometry& g = geometryOf(*loader->outputs().front());
				EXPECT_EQ(g.sourceDetDistance, distance == 0.0 ? 527.811 : distance);
				EXPECT_EQ(g.angleRange, distance == 0.0 ? 200.0 : 0.0);
				EXPECT_EQ(log.count("Set default geometry parameters"), distance == 0.0 ? 1u : 0u);
				EXPECT_EQ(g.geometryRecords.size(), 18u);
				EXPECT_EQ(log.count("Found geometry file, loaded 2 records"), 1u);
			}
		}

		void writeTrajectory(const fs::path& folder)
		{
			fs::create_directories(folder);
			std::vector<float> angles(ConeBeamReconLoaderExtra::s_trajectoryRecords), centres(3 * angles.size());
			for (size_t i = 0; i < angles.size(); ++i)
			{
				angles[i] = 0.2f * float(i);
				centres[3 * i] = float(i);
				centres[3 * i + 1] = 1000.0f + float(i);
				centres[3 * i + 2] = -float(i) / 2.0f;
			}
			std::ofstream(folder / "Angle.bin", std::ios::binary).write(reinterpret_cast<const char*>(angles.data()), std::streamsize(angles.size() * 4));
			std::ofstream(folder / "RCP.bin", std::ios::binary).write(reinterpret_cast<const char*>(centres.data()), std::streamsize(centres.size() * 4));
		}

		TEST(ConeBeamReconLoaderExtra, TwoTurnTrajectoryTakesTheSelectedRecords)
		{
			TempFolder temp;
			writeTrajectory(temp.path());
			ConeBeamGeometry geometry;
			Log::Capture log(Log::Debug);
			ASSERT_TRUE(ConeBeamReconLoaderExtra::doubleExcentricGeometry(geometry, {100, 200}, {0, 0}, temp.path().string()));
			ASSERT_EQ(geometry.angles.size(), 100u);
			ASSERT_EQ(geometry.offsets.size(), 100u);
			for (size_t k = 0; k < 100; ++k)
			{
				const double i = 100.0 + double(k);
				EXPECT_FLOAT_EQ(float(geometry.angles[k]), -0.2f * float(i));
				EXPECT_TRUE(geometry.offsets[k].isApprox(Eigen::Vector3d(-(1000.0 + i), i, i / 2.0))) << k;
			}
			EXPECT_EQ(geometry.sourceDetDistance, 600.0);
			EXPECT_EQ(log.count("Skipping 99-th geometry"), 1u);
			EXPECT_EQ(log.count("Skipping 100-th geometry"), 0u);

			// A short file leaves the geometry as it was.
			TempFolder shortFolder;
			writeTrajectory(shortFolder.path());
			fs::resize_file(shortFolder.path() / "RCP.bin", 100);
			ConeBeamGeometry untouched;
			EXPECT_FALSE(ConeBeamReconLoaderExtra::doubleExcentricGeometry(untouched, {0, 0}, {0, 0}, shortFolder.path().string()));
			EXPECT_EQ(untouched.sourceDetDistance, 0.0);
			EXPECT_TRUE(untouched.angles.empty());
		}

		TEST(ConeBeamReconLoaderExtra, NarrowFramesGetTheTwoTurnTrajectory)
		{
			for (const int width : {92, 184, 368})
			{
				TempFolder temp;
				const fs::path folder = temp.sub("scan");
				writeTrajectory(temp.path() / "trajectory");
				writeRawFrames(folder, 4, width, 4, plainPixel);
				Properties p = sizedParameters(width, 4);
				Properties* calibration = p.addSubProperties("Calibration");
				calibration->setParam("geometryPath", (temp.path() / "trajectory").string());
				calibration->setParam("firstTurn", Eigen::Vector2i(1, 3));
				writeParameters(folder, p);

				Log::Capture log(Log::Info);
				auto loader = runLoader(folder);
				ASSERT_EQ(loader->status(), Algorithm::Success) << width;
				const SharedImageSet& set = *loader->outputs().front();
				EXPECT_EQ(set.size(), 2) << width; // files 1 and 2 of the first turn
				const ConeBeamGeometry& g = geometryOf(set);
				EXPECT_EQ(g.angles.size(), width == 368 ? 0u : 2u) << width;
				EXPECT_EQ(log.count("Loaded custom DVT trajectory"), width == 368 ? 0u : 1u);
			}
		}

		// Frames of the narrow detector without their trajectory have no geometry of their own: the
		// import fails and says what is missing where.
		TEST(ConeBeamReconLoaderExtra, NarrowFramesWithoutTheirTrajectoryFailTheImport)
		{
			TempFolder temp;
			const fs::path folder = temp.sub("scan");
			fs::create_directories(temp.path() / "trajectory");
			writeRawFrames(folder, 2, 92, 4, plainPixel);
			Properties p = sizedParameters(92, 4);
			p.addSubProperties("Calibration")->setParam("geometryPath", (temp.path() / "trajectory").string());
			writeParameters(folder, p);
			Log::Capture log;
			auto loader = runLoader(folder);
			EXPECT_EQ(loader->status(), Algorithm::Error);
			EXPECT_TRUE(loader->outputs().empty());
			EXPECT_TRUE(log.contains("Could not load custom DVT trajectory: frames 92 pixels wide need Angle.bin and RCP.bin of 1799 records in " +
				(temp.path() / "trajectory").string()));
		}

		TEST(ConeBeamReconLoaderExtra, ConfigurationRoundTripsTheTrajectoryKeys)
		{
			ConeBeamReconLoaderExtra loader;
			Properties in;
			Properties* calibration = in.addSubProperties("Calibration");
			calibration->setParam("geometryPath", std::string("/traj"));
			calibration->setParam("secondTurn", Eigen::Vector2i(900, 1799));
			loader.configure(&in);
			Properties out;
			loader.configuration(&out);
			const Properties* written = out.subProperties("Calibration");
			ASSERT_NE(written, nullptr);
			EXPECT_TRUE(written->hasParam("geometryPath"));
			EXPECT_FALSE(written->hasParam("firstTurn"));
			Eigen::Vector2i second;
			ASSERT_TRUE(written->param("secondTurn", second));
			EXPECT_EQ(second, Eigen::Vector2i(900, 1799));
			for (const char* key : {"originalValues", "downsampling", "frameSkip", "rotate", "flip", "bits"})
				EXPECT_TRUE(out.hasParam(key)) << key;
			EXPECT_EQ(out.paramAttribute("rotate", "values"), std::optional<std::string>("none, 90° left, 90° right, 180°"));
		}

		TEST(ConeBeamReconLoaderExtra, OffersItselfOnlyForAnEmptyListAndFoldersWithParameters)
		{
			EXPECT_TRUE(ConeBeamReconLoaderExtra::createCompatible(DataList{}, nullptr));
			auto set = Utils::makeConeBeamData();
			EXPECT_FALSE(ConeBeamReconLoaderExtra::createCompatible(DataList{set.get()}, nullptr));
			TempFolder temp;
			EXPECT_FALSE(ConeBeamReconLoaderExtra::supportsLocation(temp.path().string()));
			writeParameters(temp.path(), Properties("parameters"));
			EXPECT_TRUE(ConeBeamReconLoaderExtra::supportsLocation(temp.path().string()));
		}

		// --- acquisitions in the host data file

		/// A data file whose group holds 5 projections of 16 x 12, an offset map, two gain maps and
		/// matrices under keys 0..4 (frame i's model-view matrix translates by i along x).
		fs::path writeDataFile(const TempFolder& temp, int loadSkip, int frameWithoutModelView = -1)
		{
			std::vector<std::unique_ptr<SharedImageSet>> sets;
			KestrionFileGroup group(ProjectionKestrionFileLoader::s_groupId);
			auto add = [&](int usage, std::unique_ptr<MemImage> image) {
				auto set = std::make_unique<SharedImageSet>();
				set->add(std::move(image));
				group.add(*set, usage);
				sets.push_back(std::move(set));
				return sets.back().get();
			};
			SharedImageSet* projections = add(1, std::make_unique<TypedImage<std::uint16_t>>(16, 12));
			for (int i = 1; i < 5; ++i)
				projections->add(std::make_unique<TypedImage<std::uint16_t>>(16, 12));
			for (int i = 0; i < 5; ++i)
				std::fill_n(TypedImage<std::uint16_t>::cast(projections->mem(i))->data(), 16 * 12, std::uint16_t(1000 + 100 * i));
			auto map = [](float value) {
				auto image = std::make_unique<TypedImage<float>>(16, 12);
				std::fill_n(image->data(), 16 * 12, value);
				return image;
			};
			add(2, map(10.0f));
			add(3, map(1.0f));
			add(3, map(2.0f));

			Properties& props = group.properties();
			props.addSubProperties("Config")->addSubProperties("ReconLoader")->setParam("loadSkip", loadSkip);
			Properties* data = props.addSubProperties("Matrices")->addSubProperties("Data");
			Properties* modelView = data->addSubProperties("ModelView");
			Properties* projection = data->addSubProperties("Projection");
			for (int i = 0; i < 5; ++i)
			{
				Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
				m(0, 3) = i;
				if (i != frameWithoutModelView)
					modelView->setParam(std::to_string(i), m);
				m(1, 3) = -i;
				projection->setParam(std::to_string(i), m);
			}
			group.stamp();
			std::vector<const Data*> list;
			for (const auto& s : sets)
				list.push_back(s.get());
			const fs::path file = temp.path() / "scan.kestrion";
			EXPECT_TRUE(KestrionFile::save(file.string(), list));
			return file;
		}

		TEST(ProjectionKestrionFileLoader, SharesEverySecondFrameWithItsMatrices)
		{
			TempFolder temp;
			const fs::path file = writeDataFile(temp, 2);
			// Named in the folder's parameter file, relative to the folder.
			Properties parameters("parameters");
			parameters.setParam("kestrion_filename", file.filename().string());
			writeParameters(temp.path(), parameters);
			Log::Capture log(Log::Info);
			auto loader = runLoader(temp.path());

			ASSERT_EQ(loader->status(), Algorithm::Success);
			// Nothing went wrong, so nothing says so (the host fails a run that logs an error).
			for (const auto& entry : log.entries())
				EXPECT_LT(entry.level, Log::Error) << entry.message;
			EXPECT_EQ(loader->sourceMode(), ConeBeamReconLoader::DataFile);
			const SharedImageSet& set = *loader->outputs().front();
			ASSERT_EQ(set.size(), 3);
			EXPECT_EQ(log.count("Using 2 gain maps"), 1u);
			const ConeBeamGeometry& geometry = geometryOf(set);
			ASSERT_EQ(geometry.modelMatrices.size(), 3u);
			ASSERT_EQ(geometry.projectionMatrices.size(), 3u);
			for (int k = 0; k < 3; ++k)
			{
				EXPECT_EQ(geometry.modelMatrices[size_t(k)](0, 3), 2.0 * k);
				EXPECT_EQ(geometry.projectionMatrices[size_t(k)](1, 3), -2.0 * k);
			}
		}

		// A frame without the matrix the others have would take a neighbour's: the file is refused.
		TEST(ProjectionKestrionFileLoader, MatricesMissingForAFrameAreRefused)
		{
			TempFolder temp;
			const fs::path file = writeDataFile(temp, 0, 3);
			Properties parameters("parameters");
			parameters.setParam("kestrion_filename", file.filename().string());
			writeParameters(temp.path(), parameters);
			Log::Capture log;
			auto loader = runLoader(temp.path());
			EXPECT_NE(loader->status(), Algorithm::Success);
			EXPECT_TRUE(loader->outputs().empty());
			EXPECT_EQ(log.count("Could not load " + file.string() + ": its model-view matrices cover 4 of the 5 frames loaded"), 1u);
		}

		TEST(ProjectionKestrionFileLoader, FileWithoutTheGroupLoadsNothing)
		{
			TempFolder temp;
			auto set = std::make_unique<SharedImageSet>();
			set->add(std::make_unique<TypedImage<std::uint16_t>>(8, 8));
			const fs::path file = temp.path() / "plain.kestrion";
			ASSERT_TRUE(KestrionFile::save(file.string(), {set.get()}));
			Properties configuration;
			configuration.setParam("kestrion_filename", file.string());
			Log::Capture log;
			auto loader = runLoader(temp.path(), &configuration);
			EXPECT_EQ(loader->status(), Algorithm::Error);
			EXPECT_TRUE(loader->outputs().empty());
			// The failure says why: the host reports the first error as the reason of "cannot read".
			EXPECT_EQ(log.count("Could not load " + file.string() + ": it holds no acquisition (no file group 1234)"), 1u);

			// A group without projections loads no frame, and says so.
			auto offset = std::make_unique<SharedImageSet>();
			offset->add(std::make_unique<TypedImage<float>>(8, 8));
			KestrionFileGroup group(ProjectionKestrionFileLoader::s_groupId);
			group.add(*offset, 2);
			group.stamp();
			ASSERT_TRUE(KestrionFile::save(file.string(), {offset.get()}));
			log.clear();
			auto mapsOnly = runLoader(temp.path(), &configuration);
			EXPECT_EQ(mapsOnly->status(), Algorithm::Error);
			EXPECT_EQ(log.count("Could not load " + file.string() + ": its acquisition holds no projection frames"), 1u);
		}

		// --- XML parameter-file loader

		TEST(ConeBeamReconLoaderXml, LoadsFromTheParameterFileOrTheDataFile)
		{
			SkipAcquisition scan(6, 6, 6, 6);
			fs::copy_file(scan.folder / "parameters.xml", scan.folder / "scan.XML");
			ConeBeamReconLoaderXml xml;
			xml.setLocation((scan.folder / "scan.XML").string());
			xml.compute();
			ASSERT_EQ(xml.status(), Algorithm::Success);
			OwningDataList out = xml.takeOutput();
			ASSERT_EQ(out.size(), 1);
			EXPECT_EQ(static_cast<SharedImageSet*>(out.get(0))->size(), 2);

			TempFolder temp;
			const fs::path file = writeDataFile(temp, 1);
			ConeBeamReconLoaderXml fromFile;
			fromFile.setLocation(file.string());
			fromFile.compute();
			ASSERT_EQ(fromFile.status(), Algorithm::Success);
			EXPECT_EQ(static_cast<SharedImageSet*>(fromFile.takeOutput().get(0))->size(), 5);
		}

		TEST(ConeBeamReconLoaderXml, NoFramesIsAFailure)
		{
			TempFolder temp;
			writeParameters(temp.path(), Properties("parameters"));
			for (const std::string name : {"parameters.xml", "missing.xml", "missing.kestrion"})
			{
				ConeBeamReconLoaderXml xml;
				xml.setLocation((temp.path() / name).string());
				xml.compute();
				EXPECT_EQ(xml.status(), Algorithm::Error) << name;
				EXPECT_TRUE(xml.takeOutput().empty()) << name;
			}
		}

		// --- a ball, for the whole road from a folder to a volume

		TEST(RawFolderWriter, CroppedHalvedAndTurnedFramesKeepTheirCameras)
		{
			// The cameras of the folder describe the full detector; after the on-load steps a world
			// point must land on the pixel its full-detector pixel moved to. A turned folder's
			// parameter file gives the size of the turned frame ("resProjX" the turned width), so the
			// frame files, as stored, are read with width and height exchanged: the ball's files stay
			// 48 x 40 and their parameters declare 40 x 48.
			struct Case
			{
				const char* name;
				const char* cropping;
				bool downsample;
				bool rotateRight;
				bool rotateLeft;
				bool flipHorizontal;
			};
			for (const Case& c : {Case{"crop", "5 3 4 2", false, false, false, false}, Case{"cropHalve", "5 3 4 2", true, false, false, false},
					 Case{"cropHalveMirror", "5 3 4 2", true, false, false, true}, Case{"mirror", "0 0 0 0", false, false, false, true},
					 Case{"turnRight", "0 0 0 0", false, true, false, false}, Case{"turnLeft", "0 0 0 0", false, false, true, false},
					 Case{"cropTurnRightMirror", "5 3 4 2", false, true, false, true}})
			{
				SCOPED_TRACE(c.name);
				TempFolder temp;
				BallAcquisition ball;
				const auto cameras = writeBallFolder(temp.path(), ball, 4);
				auto parameters = PropertiesIO::loadFromFile((temp.path() / "parameters.xml").string());
				ASSERT_TRUE(parameters);
				Properties* recon = parameters->subProperties("ReconLoader", true);
				recon->setParamText("loadCropping", c.cropping);
				recon->setParam("loadDownsample", c.downsample);
				recon->setParam("loadRotateRight", c.rotateRight);
				recon->setParam("loadRotateLeft", c.rotateLeft);
				recon->setParam("loadFlipHorizontal", c.flipHorizontal);
				if (c.rotateRight || c.rotateLeft)
				{
					Properties* declared = parameters->subProperties("Geometry", true);
					declared->setParam("resProjX", ball.height);
					declared->setParam("resProjY", ball.width);
				}
				writeParameters(temp.path(), *parameters);
				auto loader = runLoader(temp.path());
				ASSERT_EQ(loader->status(), Algorithm::Success);
				const SharedImageSet& set = *loader->outputs().front();
				const FrameGeometricSteps steps = loader->frameCorrection()->geometricSteps();
				const Eigen::Matrix3d map = steps.pixelMap(Eigen::Vector2i(ball.width, ball.height));
				const ImageDescriptor& d = set.get(0)->descriptor();
				ASSERT_EQ(Eigen::Vector2i(d.width, d.height), steps.sizeAfter(Eigen::Vector2i(ball.width, ball.height)));
				const ConeBeamGeometry& geometry = geometryOf(set);
				for (int k = 0; k < 4; ++k)
					for (const Eigen::Vector3d& x : {Eigen::Vector3d(10, -5, 8), Eigen::Vector3d(-20, 15, -3), Eigen::Vector3d(0, 0, 0)})
					{
						// Continuous pixel positions, pixel i covering [i, i + 1).
						const Eigen::Vector2d full = projectPoint(cameras[size_t(k)], x) + Eigen::Vector2d::Constant(0.5);
						const Eigen::Vector2d expected = (map * full.homogeneous()).head<2>();
						const Eigen::Vector4d h = geometry.matrix(k, 4) * x.homogeneous();
						const Eigen::Vector2d p((h.x() / h.w() + 1.0) * d.width / 2.0, (1.0 - h.y() / h.w()) * d.height / 2.0);
						EXPECT_LT((p - expected).norm(), 1e-6) << k;
					}
				if (c.downsample)
					continue;
				// Without halving, every pixel holds the line integral of the full-detector pixel it
				// came from: a frame read with the wrong width would not.
				const Eigen::Matrix3d back = map.inverse();
				for (int k = 0; k < 4; ++k)
				{
					const CameraRays rays(cameras[size_t(k)]);
					const MemImage& frame = *set.mem(k);
					double worst = 0.0;
					for (int i = 0; i < d.width * d.height; ++i)
					{
						const Eigen::Vector2d full = (back * Eigen::Vector3d(i % d.width + 0.5, i / d.width + 0.5, 1.0)).head<2>() - Eigen::Vector2d::Constant(0.5);
						const double chord = rays.ballChord(full.x(), full.y(), ball.centre, ball.radius);
						worst = std::max(worst, std::abs(d.storageToOriginal(frame.valueAt(i)) - ball.mu * chord));
					}
					EXPECT_LT(worst, 3e-4) << k;
				}
			}
		}

		TEST(RawFolderWriter, BallFolderLoadsWithItsShadow)
		{
			TempFolder temp;
			BallAcquisition ball;
			const auto cameras = writeBallFolder(temp.path(), ball, 8);
			auto loader = runLoader(temp.path());
			ASSERT_EQ(loader->status(), Algorithm::Success);
			const SharedImageSet& set = *loader->outputs().front();
			ASSERT_EQ(set.size(), 8);
			const ConeBeamGeometry& geometry = geometryOf(set);
			ASSERT_EQ(geometry.projectionMatrices.size(), 8u);
			for (int k = 0; k < 8; ++k)
			{
				// Points off the centre show a turned or shifted volume.
				for (const Eigen::Vector3d& x : {Eigen::Vector3d(10, -5, 8), Eigen::Vector3d(-20, 15, -3)})
				{
					const Eigen::Vector4d c = geometry.matrix(k, 8) * x.homogeneous();
					const Eigen::Vector2d p((c.x() / c.w() + 1.0) * ball.width / 2.0 - 0.5, (1.0 - c.y() / c.w()) * ball.height / 2.0 - 0.5);
					EXPECT_LT((p - projectPoint(cameras[size_t(k)], x)).norm(), 0.1) << k;
				}
				// The centre of the shadow is where the camera sees the ball's centre.
				const Eigen::Vector2d pixel = projectPoint(cameras[size_t(k)], ball.centre);
				// Line integrals: the frame is brightest where the chord is longest.
				const MemImage& frame = *set.mem(k);
				const int centre = int(std::lround(pixel.y())) * ball.width + int(std::lround(pixel.x()));
				EXPECT_GT(frame.valueAt(centre), frame.valueAt(0)) << k;
				// The descriptor maps the stored 16-bit values to attenuation times path length, to
				// within the rounding of the detector counts and of the stored values.
				const ImageDescriptor& d = set.get(k)->descriptor();
				EXPECT_EQ(frame.descriptor().scale, d.scale);
				double worst = 0.0;
				const CameraRays rays(cameras[size_t(k)]);
				for (int i = 0; i < ball.width * ball.height; ++i)
				{
					const double chord = rays.ballChord(i % ball.width, i / ball.width, ball.centre, ball.radius);
					worst = std::max(worst, std::abs(d.storageToOriginal(frame.valueAt(i)) - ball.mu * chord));
				}
				EXPECT_LT(worst, 3e-4) << k;
			}
		}
	}
}
