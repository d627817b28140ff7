// Settings records stored by name in the user's settings file, and their one-time migration.
#include "frame/sdk/Parameter.h"
#include "host/core/GlobalSettings.h"
#include "host/core/LogCapture.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace
{
	using namespace Kestrion;

	// Stores small records under names in a settings file, loads them back, takes over old ini
	// settings once and copes with a damaged file. The fixture points KESTRION_SETTINGS_DIR at a
	// scratch folder, so storing, loading and migration all work on files there. Both parameters
	// have defaults, which lets a test tell a loaded value from an untouched one.
	struct SettingsRecord : Configurable
	{
		Parameter<int> count{"count", 1, this};
		Parameter<std::string> path{"path", std::string("/default"), this};
	};

	class GlobalSettingsTest : public ::testing::Test
	{
	protected:
		void SetUp() override
		{
			// The name holds just the process id, so tests run in one process share it; removing
			// the folder first keeps leftovers out.
			m_dir = std::filesystem::temp_directory_path() / ("kestrion-settings-" + std::to_string(::getpid()));
			std::filesystem::remove_all(m_dir);
			::setenv("KESTRION_SETTINGS_DIR", m_dir.c_str(), 1);
		}
		void TearDown() override
		{
			::unsetenv("KESTRION_SETTINGS_DIR");
			std::filesystem::remove_all(m_dir);
		}
		std::filesystem::path m_dir;
	};

	TEST_F(GlobalSettingsTest, RecordsAreStoredByNameAndMigratedOnce)
	{
		EXPECT_EQ(GlobalSettings::settingsFile(), (m_dir / "settings.xml").string());
		EXPECT_EQ(GlobalSettings::settingsName<SettingsRecord>(), "(anonymous namespace)::SettingsRecord");
		SettingsRecord a, b;
		a.count.setValue(5);
		b.path.setValue(std::string("/other"));
		GlobalSettings::store("A", a);
		GlobalSettings::store("B", b);
		SettingsRecord readA, readB, missing;
		GlobalSettings::load("A", readA);
		GlobalSettings::load("B", readB);
		// Nothing was stored as "C", so the record keeps its constructed count of 1.
		GlobalSettings::load("C", missing);
		EXPECT_EQ(readA.count.value(), 5);
		EXPECT_EQ(readA.path.value(), "/default");
		EXPECT_EQ(readB.path.value(), "/other");
		EXPECT_EQ(missing.count.value(), 1);

		// SetUp leaves no folder, and a stream does not create one, so this write relies on the
		// stores above having made it.
		std::ofstream(m_dir / "legacy.ini") << "[Old]\ncount = 7\nunknown=1\n[Other]\npath=/no\n";
		EXPECT_EQ(SettingsMigration::version(GlobalSettings::settingsName<SettingsRecord>()), 0);
		// Just the section [Old] counts: count becomes 7, the unknown key does no harm, and the
		// path under [Other] is not taken. The second call returns false because the migration is
		// already done.
		EXPECT_TRUE(SettingsMigration::migrateQt<SettingsRecord>("Old"));
		EXPECT_FALSE(SettingsMigration::migrateQt<SettingsRecord>("Old"));
		SettingsRecord migrated;
		GlobalSettings::load(GlobalSettings::settingsName<SettingsRecord>(), migrated);
		EXPECT_EQ(migrated.count.value(), 7);
		EXPECT_EQ(migrated.path.value(), "/default");

		// Old settings that are a FIFO are said so and migrate nothing; they never block.
		std::filesystem::remove(m_dir / "legacy.ini");
		ASSERT_EQ(::mkfifo((m_dir / "legacy.ini").c_str(), 0600), 0);
		Log::Capture capture(0);
		Properties block;
		block.setParam("count", 3);
		// A name not migrated before, so the call returns true although nothing could be read, and
		// the block keeps its 3.
		EXPECT_TRUE(SettingsMigration::migrateQt("Old", "Fifo", block));
		int count = 0;
		EXPECT_TRUE(block.param("count", count));
		EXPECT_EQ(count, 3);
		EXPECT_EQ(capture.count("Could not read the old settings " + (m_dir / "legacy.ini").string() + ": it is not a regular file"), 1u);
	}

	TEST_F(GlobalSettingsTest, UnreadableFileIsKeptAside)
	{
		std::filesystem::create_directories(m_dir);
		std::ofstream(m_dir / "settings.xml") << "<propertyfile version=\"1.1\"><property name=\"Settings\"";
		Log::Capture capture(Log::Trace);
		SettingsRecord record;
		GlobalSettings::load("A", record);
		EXPECT_EQ(record.count.value(), 1);
		EXPECT_EQ(capture.entries("Core.Settings", Log::Error).size(), 1u);
		GlobalSettings::store("A", record);
		EXPECT_TRUE(std::filesystem::exists(m_dir / "settings.xml.unreadable"));
		SettingsRecord again;
		// Neither the default nor the stored value, so reading 1 back proves that the load found
		// the newly written file.
		again.count.setValue(9);
		GlobalSettings::load("A", again);
		EXPECT_EQ(again.count.value(), 1);
	}
}
