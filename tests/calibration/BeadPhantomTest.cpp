#include "calibration/ConeBeamCalibration.h"

#include "host/core/LogCapture.h"
#include "tests/calibration/CalibrationScan.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace Kestrion::CT
{
	namespace
	{
		// A private folder for the files of one test, removed with it.
		class PhantomFolder
		{
		public:
			PhantomFolder()
			{
				std::string pattern = (std::filesystem::temp_directory_path() / "phantomXXXXXX").string();
				m_path = mkdtemp(pattern.data());
			}
			~PhantomFolder()
			{
				std::error_code error;
				std::filesystem::remove_all(m_path, error);
			}
			std::string file(const std::string& name) const { return (m_path / name).string(); }
			std::string write(const std::string& name, const std::string& text) const
			{
				std::ofstream(file(name), std::ios::binary) << text;
				return file(name);
			}
			const std::filesystem::path& path() const { return m_path; }

		private:
			std::filesystem::path m_path;
		};

		std::string slurp(const std::string& path)
		{
			std::ifstream in(path, std::ios::binary);
			std::stringstream s;
			s << in.rdbuf();
			return s.str();
		}
	}

	TEST(BeadPhantom, DefaultHelixMatchesItsDefinition)
	{
		ConeBeamCalibration calibration(nullptr);
		ASSERT_TRUE(calibration.setPhantom(ConeBeamCalibration::Phantom{}));
		ASSERT_EQ(calibration.phantomPoints.size(), 10u);
		EXPECT_EQ(calibration.phantom.spheres, 10);
		EXPECT_FALSE(calibration.phantom.custom);
		const Eigen::Vector3d& first = calibration.phantomPoints.front();
		EXPECT_NEAR(first.x(), -55.4328, 5e-5);
		EXPECT_NEAR(first.y(), 22.961, 5e-4);
		EXPECT_EQ(first.z(), 22.5);
		const Eigen::Vector3d& last = calibration.phantomPoints.back();
		EXPECT_NEAR(last.x(), 0.0, 1e-13);
		EXPECT_NEAR(last.y(), -60.0, 1e-12);
		EXPECT_EQ(last.z(), -22.5);
		const std::vector<Eigen::Vector3d> reference = CalibrationFixture::defaultHelix();
		for (size_t i = 0; i < reference.size(); ++i)
			EXPECT_LT((calibration.phantomPoints[i] - reference[i]).norm(), 1e-12) << i;
	}

	TEST(BeadPhantom, DoubleHelixInterleavesByHeight)
	{
		ConeBeamCalibration calibration(nullptr);
		ConeBeamCalibration::Phantom record;
		record.doubleHelix = true;
		record.custom = true; // a parametric record is always stored as such
		ASSERT_TRUE(calibration.setPhantom(record));
		ASSERT_EQ(calibration.phantomPoints.size(), 20u);
		EXPECT_EQ(calibration.phantom.spheres, 20);
		EXPECT_FALSE(calibration.phantom.custom);
		for (int i = 0; i < 20; ++i)
		{
			EXPECT_DOUBLE_EQ(calibration.phantomPoints[size_t(i)].z(), 22.5 - 2.5 * i) << i;
			EXPECT_NEAR(calibration.phantomPoints[size_t(i)].head<2>().norm(), 60.0, 1e-12) << i;
		}
		EXPECT_NEAR(calibration.phantomPoints[0].x(), 55.4328, 5e-5);
		EXPECT_NEAR(calibration.phantomPoints[0].y(), -22.961, 5e-4);
		EXPECT_NEAR(calibration.phantomPoints[1].x(), -55.4328, 5e-5);
		EXPECT_NEAR(calibration.phantomPoints[1].y(), 22.961, 5e-4);
		EXPECT_EQ(calibration.phantomPoints[1].z(), 20.0);
		EXPECT_NEAR(calibration.phantomPoints[19].x(), 0.0, 1e-12);
		EXPECT_NEAR(calibration.phantomPoints[19].y(), -60.0, 1e-12);
	}

	// The lowest bead ends on -y, except when it starts on +x: then on +y (kept on purpose).
	TEST(BeadPhantom, LowestBeadOnPositiveXEndsOnPositiveY)
	{
		struct Case
		{
			int spheres;
			double deltaAngle;
			Eigen::Vector3d last;
		};
		for (const Case& c : {Case{10, 40.0, {0.0, 60.0, -22.5}}, Case{1, 12.5, {0.0, 60.0, 0.0}}})
		{
			ConeBeamCalibration calibration(nullptr);
			ConeBeamCalibration::Phantom record;
			record.spheres = c.spheres;
			record.deltaAngle = c.deltaAngle;
			ASSERT_TRUE(calibration.setPhantom(record));
			EXPECT_LT((calibration.phantomPoints.back() - c.last).norm(), 1e-12) << c.spheres;
		}
	}

	TEST(BeadPhantom, InvalidRecordsChangeNothing)
	{
		ConeBeamCalibration calibration(nullptr);
		ASSERT_TRUE(calibration.setPhantom(ConeBeamCalibration::Phantom{}));
		ConeBeamCalibration::Phantom noBeads;
		noBeads.spheres = 0;
		ConeBeamCalibration::Phantom flat;
		flat.diameter = 0.0;
		EXPECT_FALSE(calibration.setPhantom(noBeads));
		EXPECT_FALSE(calibration.setPhantom(flat));
		EXPECT_EQ(calibration.phantomPoints.size(), 10u);
		EXPECT_EQ(calibration.phantom.spheres, 10);
		EXPECT_EQ(calibration.phantom.diameter, 120.0);
	}

	TEST(BeadPhantom, SetPhantomPointsCentres)
	{
		ConeBeamCalibration calibration(nullptr);
		calibration.setPhantomPoints({{0.0, 0.0, 0.0}, {2.0, 4.0, 6.0}}, true);
		ASSERT_EQ(calibration.phantomPoints.size(), 2u);
		EXPECT_EQ(calibration.phantomPoints[0], Eigen::Vector3d(-1.0, -2.0, -3.0));
		EXPECT_EQ(calibration.phantomPoints[1], Eigen::Vector3d(1.0, 2.0, 3.0));
		calibration.setPhantomPoints({}, true);
		EXPECT_TRUE(calibration.phantomPoints.empty());
	}

	TEST(BeadPhantom, FileRoundTrip)
	{
		PhantomFolder folder;
		ConeBeamCalibration calibration(nullptr);
		calibration.outputFolder = (folder.path() / "out" / "deeper").string();
		ASSERT_TRUE(calibration.setPhantom(ConeBeamCalibration::Phantom{}));
		const std::string path = folder.file("phantom.txt");
		ASSERT_TRUE(calibration.savePhantom(path));
		EXPECT_TRUE(std::filesystem::is_directory(calibration.outputFolder));
		const std::string text = slurp(path);
		EXPECT_EQ(text.substr(0, 3), "10\n");
		EXPECT_NE(text.find("-55.4328 22.961  22.5\n"), std::string::npos) << text;

		ConeBeamCalibration reader(nullptr);
		ASSERT_TRUE(reader.setPhantom(path));
		EXPECT_TRUE(reader.phantom.custom);
		EXPECT_EQ(reader.phantom.spheres, 10);
		EXPECT_EQ(reader.phantomFile, path);
		ASSERT_EQ(reader.phantomPoints.size(), 10u);
		for (size_t i = 0; i < 10; ++i)
			for (int k = 0; k < 3; ++k)
				EXPECT_NEAR(reader.phantomPoints[i](k), calibration.phantomPoints[i](k), 1e-5 * std::max(1.0, std::abs(calibration.phantomPoints[i](k)))) << i;

		ConeBeamCalibration empty(nullptr);
		ASSERT_TRUE(empty.savePhantom(folder.file("empty.txt")));
		EXPECT_EQ(slurp(folder.file("empty.txt")), "0\n");
		EXPECT_FALSE(empty.savePhantom((folder.path() / "missing" / "x.txt").string()));
	}

	TEST(BeadPhantom, ReaderAcceptsAndRefuses)
	{
		PhantomFolder folder;
		std::string many = "9999\n";
		for (int i = 0; i < 9999; ++i)
			many += "1 2 3\n";
		struct Case
		{
			const char* name;
			std::string text;
			const char* message; // null: accepted
			size_t beads;
		};
		const std::string prefix = "Could not read the phantom file ";
		const Case cases[] = {
			{"count 0", "0\n", "its bead count is outside 1 to 9999", 0},
			{"count 10000", "10000\n1 2 3\n", "its bead count is outside 1 to 9999", 0},
			{"count not a number", "ten\n", "it does not start with a bead count", 0},
			{"empty", "", "it is empty", 0},
			{"only blanks", " \n\t\n", "it is empty", 0},
			{"count 9999", many, nullptr, 9999},
			{"two beads, five numbers", "2\n1 2 3\n4 5\n", "bead 2 of 2 is missing or not three finite numbers", 0},
			{"a word among the numbers", "2\n1 2 3\n4 x 6\n", "bead 2 of 2 is missing or not three finite numbers", 0},
			{"a number with text after it", "2\n1 2 3\n4 5x 6\n", "bead 2 of 2 is missing or not three finite numbers", 0},
			{"not a number", "1\nnan 2 3\n", "bead 1 of 1 is missing or not three finite numbers", 0},
			{"all on one line", "2 1 2 3 4 5 6\n", nullptr, 2},
			{"no final line break", "2\n1 2 3\n4 5 6", nullptr, 2},
			{"tokens after the last bead", "1\n1 2 3\n7 8\n", nullptr, 1},
		};
		for (const Case& c : cases)
		{
			SCOPED_TRACE(c.name);
			Log::Capture log(0);
			const std::string path = folder.write("p.txt", c.text);
			ConeBeamCalibration calibration(nullptr);
			ASSERT_TRUE(calibration.setPhantom(ConeBeamCalibration::Phantom{}));
			std::string reason;
			const bool ok = calibration.setPhantom(path, &reason);
			EXPECT_EQ(ok, c.message == nullptr);
			if (c.message)
			{
				EXPECT_EQ(reason, c.message);
				EXPECT_EQ(log.count(prefix + path + ": " + c.message), 1u);
				EXPECT_EQ(calibration.phantomPoints.size(), 10u);
				EXPECT_FALSE(calibration.phantom.custom);
				EXPECT_TRUE(calibration.phantomFile.empty());
			}
			else
			{
				ASSERT_EQ(calibration.phantomPoints.size(), c.beads);
				EXPECT_EQ(calibration.phantomPoints.back(), c.beads == 2 ? Eigen::Vector3d(4.0, 5.0, 6.0) : Eigen::Vector3d(1.0, 2.0, 3.0));
				EXPECT_EQ(calibration.phantom.spheres, int(c.beads));
			}
		}
		// Files that are no phantom file by what they are: none is read, none blocks.
		ASSERT_EQ(::mkfifo(folder.file("fifo").c_str(), 0600), 0);
		const std::string large = folder.write("large.txt", "1\n1 2 3\n");
		std::filesystem::resize_file(large, 10000 * 256 + 1);
		const std::pair<std::string, std::string> unusable[] = {
			{folder.file("none.txt"), "No such file or directory"},
			{folder.file("fifo"), "it is not a regular file"},
			{folder.path().string(), "it is a directory"},
			{large, "it holds 2560001 bytes, more than the 2560000 such a file may hold"},
		};
		for (const auto& [path, why] : unusable)
		{
			Log::Capture log(0);
			ConeBeamCalibration calibration(nullptr);
			EXPECT_FALSE(calibration.setPhantom(path));
			EXPECT_EQ(log.count(prefix + path + ": " + why), 1u) << path;
		}
	}
}
