// `kestrion run ConeBeamCalibration --set pointsFile=...` end to end: the exact image points of a
// known circular device, given as a points file for a scan whose frames are blank, calibrate the
// scan (no detection could find a bead there) and the written cameras are the device's.
#include "host/lib/KestrionFile.h"
#include "tests/calibration/DeviceScan.h"
#include "tests/host/app/ProgramRun.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <sstream>

namespace
{
	namespace fs = std::filesystem;
	using namespace Kestrion;

	/// The value after "RMS reprojection error of `what` (px): " in the info file; NaN without it.
	double infoValue(const std::string& info, const std::string& what)
	{
		const std::string label = "RMS reprojection error of " + what + " (px): ";
		const size_t at = info.find(label);
		return at == std::string::npos ? std::nan("") : std::stod(info.substr(at + label.size()));
	}

	TEST(CalibrationPointsFileProgram, ExactPointsOfAFileCalibrateWithoutDetection)
	{
		const fs::path dir = fs::temp_directory_path() / ("kestrion-calibration-points-" + std::to_string(::getpid()));
		fs::remove_all(dir);
		fs::create_directories(dir);
		auto scan = CalibrationFixture::deviceScan();
		const std::string points = (dir / "exact points.txt").string();
		ASSERT_TRUE(scan.calibration->saveImagePoints(points));
		const std::string input = (dir / "scan.kdat").string();
		ASSERT_TRUE(KestrionFile::save(input, {scan.set.get()}));

		const fs::path out = dir / "calib";
		const auto r = Kestrion::Test::runKestrion(dir, "run ConeBeamCalibration --input '" + input + "' --set 'pointsFile=" + points +
				"' --set pixelSize=1 --set outputFolder='" + out.string() + "' --output '" + (dir / "calibrated.kdat").string() + "'");
		ASSERT_EQ(r.status, 0) << r.out << r.err;

		// The file holds six significant digits of each coordinate: a ten-thousandth of a pixel.
		const std::string info = Kestrion::Test::readFile(out / "info.txt");
		EXPECT_LT(infoValue(info, "the bundle adjustment"), 1e-3) << info;
		EXPECT_LT(infoValue(info, "the written matrices"), 1e-3) << info;
		// The points written with the result are the file's.
		EXPECT_EQ(Kestrion::Test::readFile(out / "points.txt"), Kestrion::Test::readFile(points));

		// Every written camera projects the phantom's beads where the device does.
		std::istringstream P(Kestrion::Test::readFile(out / "P.txt"));
		std::string line;
		int frame = 0;
		double largest = 0.0;
		while (std::getline(P, line))
		{
			std::istringstream numbers(line);
			Eigen::Matrix<double, 3, 4> M;
			for (int e = 0; e < 12; ++e)
				numbers >> M(e / 4, e % 4);
			ASSERT_TRUE(numbers) << line;
			ASSERT_LT(frame, scan.device.numFrames);
			for (const Eigen::Vector3d& X : scan.calibration->phantomPoints)
				largest = std::max(largest, ((M * X.homogeneous()).hnormalized() - (scan.camera(frame) * X.homogeneous()).hnormalized()).norm());
			++frame;
		}
		EXPECT_EQ(frame, scan.device.numFrames);
		EXPECT_LT(largest, 2e-3);
		fs::remove_all(dir);
	}
}
