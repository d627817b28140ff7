#pragma once
// Persistent settings records of plug-ins, each stored under a name (usually its type's name) in
// one settings file of the user. The folder of that file is $KESTRION_SETTINGS_DIR when set (tests
// point it at a folder of their own, so that they never touch a user's settings), else
// $XDG_CONFIG_HOME/kestrion, else ~/.config/kestrion. The file is "settings.xml" (PropertiesIO's
// form): one sub-block per record, and a sub-block "SettingsMigration" holding the migration
// version of each name.
#include "host/core/Configurable.h"
#include "host/core/Platform.h"
#include "host/core/Properties.h"

#include <string>
#include <typeinfo>

namespace Kestrion::GlobalSettings
{
	/// The settings file.
	std::string settingsFile();
	/// Configures the record with what is stored under the name; keys not stored keep their values.
	void load(const std::string& name, Configurable& record);
	/// Stores the record's configuration under the name, replacing what was stored there. Failures
	/// are logged (category "Core.Settings"), never thrown.
	void store(const std::string& name, const Configurable& record);

	/// The name under which records of type T are stored: the type's readable name.
	template <class T>
	std::string settingsName()
	{
		if (auto name = Platform::demangleTypeName(typeid(T)))
			return *name;
		const char* raw = typeid(T).name();
		return raw[0] == '*' ? raw + 1 : raw;
	}
}

namespace Kestrion::SettingsMigration
{
	/// The migration version recorded for the name; 0 when it was never migrated.
	int version(const std::string& name);
	/// Moves the values of an old settings group into the settings of the name: every key of
	/// `block` that the group holds takes the group's value, the block is stored under the name and
	/// the name's version becomes 1. The old group lives in "legacy.ini" beside the settings file
	/// ("[Group]" headers, "key=value" lines). False when the result cannot be stored.
	bool migrateQt(const std::string& group, const std::string& name, Properties& block);

	/// One-time migration of the records of type T from an old settings group: false when the
	/// settings of T were migrated before; otherwise the block of a freshly loaded record is
	/// migrated as above.
	template <class T>
	bool migrateQt(const std::string& group)
	{
		const std::string name = GlobalSettings::settingsName<T>();
		if (version(name) > 0)
			return false;
		Properties block;
		{
			T record;
			record.configuration(&block);
		}
		return migrateQt(group, name, block);
	}
}
