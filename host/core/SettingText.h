#pragma once
// How a setting of a configuration reads to a user, from its entry and attributes: its choices,
// the kind of value it takes, its limits and unit. The command line's listing and the panels'
// editors say the same through these.
#include "host/core/Properties.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Kestrion::SettingText
{
	/// The value of the entry's attribute, if it has it.
	std::optional<std::string> attributeOf(const PropertiesDetail::Entry& entry, std::string_view key);
	/// The whole number the text is, with nothing around it.
	bool integer(std::string_view text, int& value);

	/// One choice of a setting that lists its choices: the number it is stored as and its name.
	struct Choice
	{
		int number = 0;
		std::string name;
	};
	/// The choices of an entry ("values", with their numbers in "keys" or counted from 0); empty
	/// for an entry that lists none.
	std::vector<Choice> choicesOf(const PropertiesDetail::Entry& entry);

	/// What kind of value an entry takes, in words ("whole number", "3 numbers", "0 or 1").
	std::string typeText(const PropertiesDetail::Entry& entry);

	/// "range [a, b] mm", "at least a", "greater than a", "at most b", with "(checked)" after
	/// enforced limits and "suggested" before the others; empty without bounds.
	std::string rangeText(const PropertiesDetail::Entry& entry, const std::string& unit);
	/// The unit a panel shows after the value (" mm"), without the space.
	std::string unitOf(const PropertiesDetail::Entry& entry);
}
