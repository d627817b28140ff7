// Settings and named files that cannot be used fail the run through the host program: the
// volume description of a reconstruction, the phantom and the sizes of the geometric calibration,
// the table file of the HU calibration, and the formats of the projection-matrix IO. Each case
// ends with a non-zero exit within a generous time (a FIFO named as a file must not block), names
// the setting or the file, and leaves no output and no temporary file behind.
#include "data/ConeBeamMetadata.h"
#include "host/core/Filesystem.h"
#include "host/lib/KestrionFile.h"
#include "host/lib/SharedImageSet.h"
#include "io/ProjectionMatrixIoAlgorithm.h"
#include "tests/data/ConeBeamMetadataTestSets.h"
#include "tests/host/app/ProgramRun.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

using namespace Kestrion;

namespace
{
	namespace fs = std::filesystem;

	class CalibrationSettingsProgram : public ::testing::Test
	{
	protected:
		/// A 16^3 phantom, four 32^2 projections of it (legacy geometry), the same projections with
		/// per-frame cameras, and the hostile files the cases name.
		static void SetUpTestSuite()
		{
			s_dir = fs::temp_directory_path() / ("kestrion-calibration-settings-" + std::to_string(::getpid()));
			fs::remove_all(s_dir);
			fs::create_directories(s_dir);
			const auto ok = [](const std::string& args) {
				const auto r = Kestrion::Test::runKestrion(s_dir, args);
				return r.status == 0 ? std::string() : args + ": " + r.err;
			};
			s_setupError = ok("run SheppLogan --set dim=16 --output " + file("ct.kdat"));
			if (s_setupError.empty())
				s_setupError = ok("run ConeBeamSimulation --input " + file("ct.kdat") + " --set width=32 --set height=32 --set frames=4 --output " + file("scan.kdat"));
			if (s_setupError.empty())
				s_setupError = ok("run ProjectionMatrixIoAlgorithm --input " + file("scan.kdat") + " --set mode=1 --set matrixFormat=0 --set path=" + file(""));
			if (s_setupError.empty())
				s_setupError = makePerFrameSet();
			std::ofstream(s_dir / "empty.txt");
			std::ofstream(s_dir / "malformed.txt") << "4\n1 2 3\n4 5 6\n";
			::mkfifo((s_dir / "fifo").c_str(), 0600);
		}
		static void TearDownTestSuite() { fs::remove_all(s_dir); }

		static std::string file(const std::string& name) { return "'" + (s_dir / name).string() + "'"; }

		/// The scan with its cameras as per-frame records instead of the legacy geometry.
		static std::string makePerFrameSet()
		{
			CT::TestSets::ensureRegistered();
			std::string error;
			auto loaded = KestrionFile::load((s_dir / "scan.kdat").string(), nullptr, &error);
			auto* set = loaded.size() == 1 ? dynamic_cast<SharedImageSet*>(loaded[0].get()) : nullptr;
			if (!set || !CT::ConeBeamMetadata::get(*set))
				return "scan.kdat: " + error;
			CT::ConeBeamMetadata::get(*set)->enableModernGeometry();
			CT::ProjectionMatrixIoAlgorithm io(*set);
			io.p_mode.setValue(CT::ProjectionMatrixIoAlgorithm::Load);
			io.p_matrixFormat.setValue(CT::ProjectionMatrixIoAlgorithm::OpenCV);
			io.p_path.setValue(Filesystem::Path((s_dir / "P_CV.txt").string()));
			io.compute();
			if (io.status() != 0)
				return "the per-frame cameras could not be loaded";
			if (!KestrionFile::save((s_dir / "perframe.kdat").string(), {set}, nullptr, &error))
				return "perframe.kdat: " + error;
			return {};
		}

		static fs::path s_dir;
		static std::string s_setupError;
	};

	fs::path CalibrationSettingsProgram::s_dir;
	std::string CalibrationSettingsProgram::s_setupError;

	TEST_F(CalibrationSettingsProgram, UnusableSettingsAndFilesFailTheRunByName)
	{
		ASSERT_TRUE(s_setupError.empty()) << s_setupError;
		const std::string fifo = (s_dir / "fifo").string();
		const std::string reconstruction = "run Reconstruction --input " + file("scan.kdat") + " --set problem=LeastSquaresProblem --set solver=FDK --output OUT/volume.kdat ";
		const std::string calibration = "run ConeBeamCalibration --input " + file("scan.kdat") + " --set outputFolder=OUT/calibration ";
		struct Case
		{
			const char* what;
			std::string args;  // OUT stands for the case's output folder
			std::string named; // in the message
		};
		const Case cases[] = {
			{"zero spacing", reconstruction + "--set 'VolumeDescriptor/spacing=0 0 0'", "VolumeDescriptor/spacing = 0 0 0"},
			{"NaN spacing", reconstruction + "--set 'VolumeDescriptor/spacing=nan nan nan'", "VolumeDescriptor/spacing = nan nan nan"},
			{"negative spacing", reconstruction + "--set 'VolumeDescriptor/spacing=-1 -1 -1'", "VolumeDescriptor/spacing = -1 -1 -1"},
			{"zero width", reconstruction + "--set VolumeDescriptor/width=0", "VolumeDescriptor/width = 0"},
			{"a grid larger than any memory",
				reconstruction + "--set VolumeDescriptor/width=100000 --set VolumeDescriptor/height=100000 --set VolumeDescriptor/slices=100000",
				"100000 x 100000 x 100000 voxels"},
			{"no beads", calibration + "--set phantomSpheres=0", "phantomSpheres = 0"},
			{"negative beads", calibration + "--set phantomSpheres=-1", "phantomSpheres = -1"},
			{"NaN diameter", calibration + "--set phantomDiameter=nan", "phantomDiameter = nan"},
			{"zero diameter", calibration + "--set phantomDiameter=0", "phantomDiameter = 0"},
			{"zero pixel size", calibration + "--set pixelSize=0", "pixelSize = 0"},
			{"NaN pixel size", calibration + "--set pixelSize=nan", "pixelSize = nan"},
			{"missing phantom file", calibration + "--set phantomFile=" + file("missing.txt"), (s_dir / "missing.txt").string() + ": No such file or directory"},
			{"empty phantom file", calibration + "--set phantomFile=" + file("empty.txt"), (s_dir / "empty.txt").string() + ": it is empty"},
			{"malformed phantom file", calibration + "--set phantomFile=" + file("malformed.txt"), (s_dir / "malformed.txt").string() + ": bead 3 of 4"},
			{"phantom file that is a FIFO", calibration + "--set phantomFile=" + file("fifo"), fifo + ": it is not a regular file"},
			{"table file that is a FIFO", "run HUCalibration --input " + file("ct.kdat") + " --set lutFile=" + file("fifo") + " --output OUT/hu.kdat",
				fifo + ": it is not a regular file"},
			{"all formats of per-frame cameras", "run ProjectionMatrixIoAlgorithm --input " + file("perframe.kdat") + " --set mode=1 --set matrixFormat=4 --set path=OUT",
				"IsoMatrices.txt"},
			{"a format save mode does not offer", "run ProjectionMatrixIoAlgorithm --input " + file("scan.kdat") + " --set mode=1 --set matrixFormat=3 --set path=OUT",
				"matrixFormat = 3"},
		};
		int index = 0;
		for (const Case& c : cases)
		{
			SCOPED_TRACE(c.what);
			const fs::path out = s_dir / ("case" + std::to_string(index++));
			fs::create_directories(out);
			std::string args = c.args;
			for (size_t at; (at = args.find("OUT")) != std::string::npos;)
				args.replace(at, 3, "'" + out.string() + "'");
			// A guard against a hang, not a speed figure: timeout's own status is 124.
			const auto r = Kestrion::Test::runKestrion(s_dir, args, "timeout 60");
			EXPECT_NE(r.status, 0) << r.out << r.err;
			EXPECT_NE(r.status, 124) << "did not end";
			// Memory bounded by the input, not by what a setting declares (the sanitizers' own included).
			EXPECT_LT(r.peakKiB, 1536 * 1024) << "peak memory";
			EXPECT_NE((r.out + r.err).find(c.named), std::string::npos) << r.out << r.err;
			EXPECT_TRUE(Kestrion::Test::filesIn(out).empty()) << Kestrion::Test::filesIn(out).front();
		}
		// Nothing beside the inputs either: no temporary file of a refused write.
		for (const auto& name : Kestrion::Test::filesIn(s_dir))
			EXPECT_EQ(name.find(".tmp"), std::string::npos) << name;
	}
}
