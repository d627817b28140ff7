#pragma once
// The settings of a configuration as the command line shows and takes them: every entry of a
// Properties block and of its sub-blocks, by path ("Optimizer/maxEvaluations"), with its type,
// default, limits, unit and choices; and the values a user gives (a configuration file, --set
// KEY=VALUE), checked against such a configuration before anything runs.
//
// Works on any Properties block, an algorithm's configuration or an operation's settings alike.
#include "host/core/Properties.h"
#include "host/core/SettingText.h"

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace Kestrion
{
	class Algorithm;
}

namespace Kestrion::App
{
	/// One entry of a configuration, with the path of the blocks it sits in.
	struct SettingEntry
	{
		/// "KEY", or "BLOCK/KEY" for an entry of a sub-block.
		std::string path;
		const PropertiesDetail::Entry* entry = nullptr;
		/// The entry, or a block it sits in, is hidden from panels.
		bool hidden = false;
	};

	/// Every entry of the block and its sub-blocks, depth first, each block's entries before its
	/// sub-blocks.
	std::vector<SettingEntry> settingEntries(const Properties& configuration);

	using SettingText::Choice;
	using SettingText::choicesOf;
	using SettingText::typeText;

	/// The listing of every setting of the configuration, one setting a line (choices on a line
	/// of their own), for a user to read.
	std::string settingsListing(const Properties& configuration);

	/// The number text of the choice `text` names, by number or by name (ignoring case, spaces,
	/// '-' and '_'); the text itself for an entry without choices; nothing when the entry has no
	/// such choice.
	std::optional<std::string> choiceText(const PropertiesDetail::Entry& entry, std::string_view text);

	/// The values a user gave an algorithm: the configuration file's (`configFile`, may be empty)
	/// and then the --set values ("KEY" or "BLOCK/KEY"), each checked against the algorithm's
	/// configuration and stored, typed, into `given`. Only these are handed to the algorithm.
	/// Some settings exist only once others are chosen (a solver's own settings appear when the
	/// solver is): unknown keys wait while the known ones are applied, and are looked up again in
	/// the configuration of the algorithm so configured. Keys the algorithm never knows and
	/// values that do not convert to the setting's type are refused with the reason, never ignored.
	/// `name` is how the algorithm is named in messages.
	std::optional<std::string> gatherSettings(Algorithm& algorithm, const std::string& name, const std::string& configFile,
		const std::vector<std::pair<std::string, std::string>>& settings, Properties& given);
}
