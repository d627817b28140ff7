#include "host/core/GlobalSettings.h"

#include "host/core/AtomicFile.h"
#include "host/core/Log.h"
#include "host/core/PropertiesIO.h"
#include "host/core/StringUtils.h"

#include <filesystem>
#include <cstdint>
#include <memory>
#include <mutex>
#include <sstream>

namespace Kestrion::GlobalSettings
{
	namespace
	{
		constexpr const char* kCategory = "Core.Settings";
		constexpr const char* kMigrationBlock = "SettingsMigration";

		std::mutex& fileMutex()
		{
			static std::mutex m;
			return m;
		}

		std::string settingsFolder()
		{
			if (auto dir = Platform::environmentVariable("KESTRION_SETTINGS_DIR"); dir && !dir->empty())
				return *dir;
			if (auto xdg = Platform::environmentVariable("XDG_CONFIG_HOME"); xdg && !xdg->empty())
				return *xdg + "/kestrion";
			return Platform::getEnvironmentVariable("HOME", ".") + "/.config/kestrion";
		}

		/// The whole file; an empty block when there is none or it cannot be read (logged).
		Properties readAll()
		{
			std::string path = settingsFile();
			std::error_code ec;
			if (!std::filesystem::exists(path, ec))
				return Properties("Settings");
			std::string error;
			auto loaded = PropertiesIO::loadFromFile(path, &error);
			if (!loaded)
			{
				// Kept aside before the next store replaces the file, so that nothing the user had
				// in it is lost unseen.
				std::filesystem::copy_file(path, path + ".unreadable", std::filesystem::copy_options::overwrite_existing, ec);
				Log::log(Log::Error, kCategory, "Could not read the settings file " + path + " (kept as " + path + ".unreadable): " + error);
				return Properties("Settings");
			}
			return std::move(*loaded);
		}

		bool writeAll(const Properties& all)
		{
			std::string path = settingsFile();
			std::error_code ec;
			std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
			std::string error;
			if (PropertiesIO::saveToFile(all, path, &error))
				return true;
			Log::log(Log::Error, kCategory, "Could not write the settings file " + path + ": " + error);
			return false;
		}

		/// Replaces the sub-block of the name by `block`.
		void replaceBlock(Properties& all, const std::string& name, const Properties& block)
		{
			while (const Properties* old = all.subProperties(name))
				all.deleteSubProperty(old);
			auto copy = std::make_unique<Properties>(block);
			copy->setName(name);
			all.addSubProperties(std::move(copy));
		}
	}

	std::string settingsFile() { return settingsFolder() + "/settings.xml"; }

	void load(const std::string& name, Configurable& record)
	{
		Properties all;
		{
			std::lock_guard lock(fileMutex());
			all = readAll();
		}
		if (const Properties* block = all.subProperties(name))
			record.configure(block);
	}

	void store(const std::string& name, const Configurable& record)
	{
		try
		{
			Properties block(name);
			record.configuration(&block);
			std::lock_guard lock(fileMutex());
			Properties all = readAll();
			replaceBlock(all, name, block);
			writeAll(all);
		}
		catch (const std::exception& e)
		{
			Log::log(Log::Error, kCategory, "Could not store the settings " + name + ": " + e.what());
		}
	}

	// Used by the migration below.
	bool storeBlock(const std::string& name, const Properties& block, int migrationVersion)
	{
		std::lock_guard lock(fileMutex());
		Properties all = readAll();
		replaceBlock(all, name, block);
		all.subProperties(kMigrationBlock, true)->setParam(name, migrationVersion);
		return writeAll(all);
	}

	int migrationVersion(const std::string& name)
	{
		std::lock_guard lock(fileMutex());
		Properties all = readAll();
		int version = 0;
		if (const Properties* versions = all.subProperties(kMigrationBlock))
			versions->param(name, version);
		return version;
	}
}

namespace Kestrion::SettingsMigration
{
	namespace
	{
		constexpr const char* kCategory = "Core.Settings";
		// Old settings are a few pages of text.
		constexpr std::uint64_t kMaxLegacyBytes = std::uint64_t(16) << 20;
	}

	int version(const std::string& name) { return GlobalSettings::migrationVersion(name); }

	bool migrateQt(const std::string& group, const std::string& name, Properties& block)
	{
		std::string legacy = std::filesystem::path(GlobalSettings::settingsFile()).parent_path().string() + "/legacy.ini";
		// No old group is nothing to migrate; one that cannot be read (no regular file, larger
		// than settings are) is said so and migrates nothing either.
		std::string text, reason;
		std::error_code ec;
		if (std::filesystem::exists(std::filesystem::symlink_status(legacy, ec)) && !readWholeFile(legacy, text, &reason, {}, kMaxLegacyBytes))
			Log::logLazy(Log::Warning, kCategory, [&] { return "Could not read the old settings " + legacy + ": " + reason; });
		std::istringstream in(text);
		std::string line, current;
		while (std::getline(in, line))
		{
			line = String::trimCopy(line);
			if (line.size() >= 2 && line.front() == '[' && line.back() == ']')
			{
				current = line.substr(1, line.size() - 2);
				continue;
			}
			auto eq = line.find('=');
			if (current != group || eq == std::string::npos)
				continue;
			std::string key = String::trimCopy(line.substr(0, eq));
			if (block.hasParam(key))
				block.setParamText(key, line.substr(eq + 1));
		}
		return GlobalSettings::storeBlock(name, block, 1);
	}
}
