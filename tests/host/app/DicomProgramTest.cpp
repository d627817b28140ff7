// The host program with DICOM input: X-ray files and folders built with DCMTK go through
// `kestrion info` and `kestrion save`, and the saved projection sets carry the geometry the
// device rules give; unreadable files fail with a clear error.
#include "data/ConeBeamMetadata.h"
#include "data/ConeBeamUtils.h"
#include "host/lib/KestrionFile.h"
#include "host/lib/SharedImageSet.h"
#include "tests/data/ConeBeamMetadataTestSets.h"
#include "tests/host/app/ProgramRun.h"
#include "tests/support/DicomTestData.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

using namespace Kestrion;
using namespace Kestrion::CT;
namespace DD = Kestrion::Test::DicomData;

namespace
{
	namespace fs = std::filesystem;
	const std::string s_dx = "1.2.840.10008.5.1.4.1.1.1.1";

	class KestrionDicomInput : public ::testing::Test
	{
	protected:
		void SetUp() override
		{
			TestSets::ensureRegistered();
			m_dir = fs::temp_directory_path() / ("kestrion-dicom-" + std::to_string(::getpid()) + "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
			fs::create_directories(m_dir / "series");
		}
		void TearDown() override { fs::remove_all(m_dir); }

		Kestrion::Test::ProgramResult run(const std::string& args) const { return Kestrion::Test::runKestrion(m_dir, args); }
		std::string path(const std::string& name) const { return "'" + (m_dir / name).string() + "'"; }

		/// Writes one DX file per entry into "series" (names in entry order); the callback adds attributes.
		template <class Fill>
		void writeSeries(int count, Fill fill) const
		{
			fs::remove_all(m_dir / "series");
			fs::create_directories(m_dir / "series");
			for (int f = 0; f < count; ++f)
			{
				auto file = DD::image(s_dx, 6, 5, 1, f);
				DD::put(*file->getDataset(), DcmTagKey(0x0018, 0x1164), EVR_DS, "0.2\\0.1");
				fill(f, *file->getDataset());
				ASSERT_TRUE(DD::save(*file, (m_dir / "series" / ("f" + std::to_string(f) + ".dcm")).string()));
			}
		}

		/// `kestrion save` of the series folder, read back: the angles and the first pixel of each frame.
		std::vector<double> savedAngles(std::vector<int>* firstFrames = nullptr) const
		{
			fs::remove(m_dir / "out.kdat");
			auto saved = run("save --input " + path("series") + " --output " + path("out.kdat"));
			EXPECT_EQ(saved.status, 0) << saved.err;
			std::string error;
			auto back = KestrionFile::load((m_dir / "out.kdat").string(), nullptr, &error);
			EXPECT_EQ(back.size(), 1u) << error;
			auto* set = back.empty() ? nullptr : dynamic_cast<SharedImageSet*>(back[0].get());
			if (!set || !Utils::isConeBeamData(*set))
				return {};
			if (firstFrames)
				for (int i = 0; i < set->size(); ++i)
					firstFrames->push_back(int(set->mem(i)->valueAt(0)) / 1000);
			return ConeBeamMetadata::get(*set)->geometry().angles;
		}

		fs::path m_dir;
	};
}

TEST_F(KestrionDicomInput, FolderOfDxFilesBecomesOneProjectionSetOrderedByAngle)
{
	const char* angles[] = {"30", "-10", "20"};
	writeSeries(3, [&](int f, DcmDataset& ds) { DD::put(ds, DcmTagKey(0x0018, 0x1510), EVR_DS, angles[f]); });
	// Neither the folder's directory file nor other files are objects of the series.
	fs::copy_file(m_dir / "series" / "f0.dcm", m_dir / "series" / "DICOMDIR");
	std::ofstream(m_dir / "series" / "notes.txt") << "scan notes\n";
	auto info = run("info --input " + path("series"));
	ASSERT_EQ(info.status, 0) << info.err;
	for (const char* text : {"1 data object", "frames:      3", "6x5x1", "modality:    1", "components:  ConeBeamMetadata"})
		EXPECT_NE(info.out.find(text), std::string::npos) << text << "\n" << info.out;

	std::vector<int> order;
	EXPECT_EQ(savedAngles(&order), (std::vector<double>{-10, 20, 30}));
	EXPECT_EQ(order, (std::vector<int>{1, 2, 0}));

	// One angle out of range: file order, and that frame keeps angle 0.
	const char* withInvalid[] = {"30", "400", "20"};
	writeSeries(3, [&](int f, DcmDataset& ds) { DD::put(ds, DcmTagKey(0x0018, 0x1510), EVR_DS, withInvalid[f]); });
	order.clear();
	EXPECT_EQ(savedAngles(&order), (std::vector<double>{30, 0, 20}));
	EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
}

TEST_F(KestrionDicomInput, AngleIncrementsFollowEachManufacturersSign)
{
	struct Case
	{
		const char* manufacturer;
		const char* increments;
		std::vector<double> expected;
	};
	const Case cases[] = {
		{"", "0\\1\\2", {0, 1, 2}},
		{"", "1.5", {0, 1.5, 3}},
		{"Siemens Healthineers", "0\\1\\2", {0, -1, -2}},
		{"Siemens Healthineers", "1.5", {0, -1.5, -3}},
		{"TOSHIBA_MEC", "1\\2\\3", {-11, -12, -13}},
	};
	for (const auto& c : cases)
	{
		writeSeries(3, [&](int, DcmDataset& ds) {
			DD::put(ds, DcmTagKey(0x0008, 0x0070), EVR_LO, c.manufacturer);
			DD::put(ds, DcmTagKey(0x0018, 0x1520), EVR_DS, c.increments);
			if (std::string(c.manufacturer) == "TOSHIBA_MEC")
				DD::put(ds, DcmTagKey(0x0018, 0x1510), EVR_DS, "10");
		});
		EXPECT_EQ(savedAngles(), c.expected) << c.manufacturer << " " << c.increments;
	}
}

TEST_F(KestrionDicomInput, UnreadableDicomFailsWithAClearError)
{
	auto file = DD::image(s_dx, 16, 16);
	const auto bytes = DD::bytes(*file);
	std::ofstream(m_dir / "cut.dcm", std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size() - 64));
	auto cut = run("info --input " + path("cut.dcm"));
	EXPECT_NE(cut.status, 0);
	EXPECT_NE(cut.err.find("cut.dcm"), std::string::npos) << cut.err;
	EXPECT_EQ(cut.err.find("Segmentation"), std::string::npos);

	auto many = DD::image(s_dx, 16, 16);
	DD::put(*many->getDataset(), DcmTagKey(0x0028, 0x0008), EVR_IS, "100000");
	ASSERT_TRUE(DD::save(*many, (m_dir / "many.dcm").string()));
	auto r = run("save --input " + path("many.dcm") + " --output " + path("out.kdat"));
	EXPECT_NE(r.status, 0);
	EXPECT_NE(r.err.find("fewer than"), std::string::npos) << r.err;
	EXPECT_FALSE(fs::exists(m_dir / "out.kdat"));
}
