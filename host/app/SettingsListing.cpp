#include "host/app/SettingsListing.h"

#include "host/core/Log.h"
#include "host/core/ParameterBase.h"
#include "host/core/PropertiesIO.h"
#include "host/core/SettingText.h"
#include "host/core/StringUtils.h"
#include "host/lib/Algorithm.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>

namespace Kestrion::App
{
	using SettingText::attributeOf;
	using SettingText::integer;
	using SettingText::rangeText;
	using SettingText::unitOf;

	namespace
	{
		bool isTrue(const std::vector<PropertiesDetail::Attribute>& attributes, std::string_view key)
		{
			return std::any_of(attributes.begin(), attributes.end(), [&](const auto& a) { return a.key == key && (a.value == "true" || a.value == "1"); });
		}

		void collectEntries(const Properties& block, const std::string& prefix, bool hidden, std::vector<SettingEntry>& out)
		{
			for (const auto& e : block.entries())
				out.push_back({prefix + e.name, &e, hidden || isTrue(e.attributes, "hidden")});
			for (const auto* child : block.subPropertiesList())
				collectEntries(*child, prefix + child->name() + "/", hidden || isTrue(child->attributes(), "hidden"), out);
		}
		/// Keys a block reads when given though it does not write them now, each as an entry
		/// without value, by path; keys that are written show as entries already.
		void collectAccepted(const Properties& block, const std::string& prefix, std::vector<std::pair<std::string, PropertiesDetail::Entry>>& out)
		{
			for (const auto& [key, check] : block.acceptedParams())
				if (!block.hasParam(key))
				{
					PropertiesDetail::Entry e;
					e.name = key;
					e.null = true;
					e.check = check;
					out.emplace_back(prefix + key, std::move(e));
				}
			for (const auto* child : block.subPropertiesList())
				collectAccepted(*child, prefix + child->name() + "/", out);
		}

		std::string valueText(bool null, const std::string& text)
		{
			if (null)
				return "(none)";
			if (text.empty())
				return "(empty)";
			std::string shown = text;
			std::replace(shown.begin(), shown.end(), '\n', ';');
			if (shown.size() > 72)
				shown = shown.substr(0, 69) + "...";
			return String::printable(shown, 80);
		}

		/// Attributes a user can act on that the other parts of a line do not show already.
		std::vector<std::string> notes(const SettingEntry& setting)
		{
			static const char* const shown[] = {"min", "max", "minExclusive", "limits", "suffix", "values", "keys", "hidden", "label", "tooltip", "decimals", "collapsible", "filter", "type"};
			std::vector<std::string> out;
			if (setting.hidden)
				out.push_back("hidden");
			for (const auto& a : setting.entry->attributes)
			{
				if (std::find(std::begin(shown), std::end(shown), a.key) != std::end(shown))
					continue;
				if (a.key == "read-only")
				{
					if (a.value == "true")
						out.push_back("read-only");
				}
				else if (a.key == "enabled")
				{
					if (a.value == "false")
						out.push_back("disabled");
				}
				else
					out.push_back(a.key + "=" + String::printable(a.value, 40));
			}
			return out;
		}

		std::string normalised(std::string_view name)
		{
			std::string out;
			for (char c : name)
				if (c != ' ' && c != '-' && c != '_')
					out += char(std::tolower(static_cast<unsigned char>(c)));
			return out;
		}

		std::string choicesText(const std::vector<Choice>& choices)
		{
			std::string out;
			for (const auto& c : choices)
				out += (out.empty() ? "" : ", ") + std::to_string(c.number) + " " + c.name;
			return out;
		}
	}

	std::vector<SettingEntry> settingEntries(const Properties& configuration)
	{
		std::vector<SettingEntry> out;
		collectEntries(configuration, {}, false, out);
		return out;
	}

	std::optional<std::string> choiceText(const PropertiesDetail::Entry& entry, std::string_view text)
	{
		const auto choices = choicesOf(entry);
		int current = 0;
		if (choices.empty() || !integer(entry.text, current))
			return std::string(text);
		const std::string trimmed = String::trimCopy(std::string(text));
		if (int number = 0; integer(trimmed, number))
		{
			const bool exists = std::any_of(choices.begin(), choices.end(), [&](const Choice& c) { return c.number == number; });
			return exists ? std::optional(trimmed) : std::nullopt;
		}
		const std::string wanted = normalised(trimmed);
		const Choice* found = nullptr;
		for (const auto& c : choices)
			if (normalised(c.name) == wanted)
			{
				if (found)
					return std::nullopt;
				found = &c;
			}
		return found ? std::optional(std::to_string(found->number)) : std::nullopt;
	}

	std::string settingsListing(const Properties& configuration)
	{
		const auto entries = settingEntries(configuration);
		std::vector<std::pair<std::string, PropertiesDetail::Entry>> accepted;
		collectAccepted(configuration, {}, accepted);
		size_t width = 0;
		for (const auto& s : entries)
			width = std::max(width, s.path.size());
		for (const auto& a : accepted)
			width = std::max(width, a.first.size());
		width = std::min<size_t>(width, 40);
		std::string out;
		for (const auto& s : entries)
		{
			const auto& e = *s.entry;
			std::vector<std::string> parts;
			parts.push_back(typeText(e));
			const auto choices = choicesOf(e);
			std::string value = valueText(e.null, e.text);
			if (int number = 0; !choices.empty() && integer(e.text, number))
				for (const auto& c : choices)
					if (c.number == number)
						value += " (" + c.name + ")";
			const std::string unit = unitOf(e);
			parts.push_back("default " + value + (unit.empty() || e.null ? "" : " " + unit));
			if (e.hasDefault && (e.defaultNull != e.null || e.defaultText != e.text))
				parts.push_back("declared default " + valueText(e.defaultNull, e.defaultText));
			if (const std::string range = rangeText(e, unit); !range.empty())
				parts.push_back(range);
			for (auto& note : notes(s))
				parts.push_back(std::move(note));
			std::string line = "  " + s.path;
			line += std::string(line.size() < width + 4 ? width + 4 - line.size() : 1, ' ');
			out += line + String::join(parts, ", ") + "\n";
			if (!choices.empty())
			{
				// A choice stored as its name (a solver, a generator) is given by its name alone.
				std::string names;
				for (const auto& c : choices)
					names += (names.empty() ? "" : ", ") + c.name;
				out += std::string(width + 4, ' ') + "choices: " + (parts.front() == "choice" ? choicesText(choices) : names) + "\n";
			}
			const auto label = attributeOf(e, "label"), tooltip = attributeOf(e, "tooltip");
			if (tooltip && !tooltip->empty())
				out += std::string(width + 4, ' ') + String::printable(*tooltip, 200) + "\n";
			else if (label && !label->empty() && normalised(*label) != normalised(e.name))
				out += std::string(width + 4, ' ') + String::printable(*label, 200) + "\n";
		}
		// Without these a setting the algorithm takes would be missing from the only list a user has.
		for (const auto& [path, e] : accepted)
		{
			std::string line = "  " + path;
			line += std::string(line.size() < width + 4 ? width + 4 - line.size() : 1, ' ');
			out += line + typeText(e) + ", not set, read when given\n";
		}
		return out;
	}

	namespace
	{
		/// The name under which the algorithm knows a key: the key itself, or the current name of a
		/// parameter that used to be called so. Empty when the algorithm does not know it.
		std::string currentName(const Algorithm& algorithm, const Properties& known, const std::string& key)
		{
			if (known.hasParam(key))
				return key;
			for (const auto* p : algorithm.parameters())
				for (const auto& old : p->deprecatedNames())
					if (old == key && known.hasParam(p->name()))
					{
						Log::log(Log::Warning, "Core.Parameter", "Using deprecated parameter name '" + old + "'. Please use: '" + p->name() + "' instead.");
						return p->name();
					}
			return {};
		}

		/// One value the user gave, from the configuration file or a --set: the sub-blocks it sits
		/// in, its key (empty for a block of the file, which must exist even when it holds nothing)
		/// and how it was named, for messages.
		struct GivenValue
		{
			std::vector<std::string> blocks;
			std::string key;
			PropertiesDetail::Entry entry;
			std::string where;
			bool fromFile = false;
		};

		void collectFileValues(const Properties& file, const std::vector<std::string>& blocks, const std::string& prefix, std::vector<GivenValue>& out)
		{
			for (const auto& e : file.entries())
				out.push_back({blocks, e.name, e, prefix + e.name, true});
			for (const auto* block : file.subPropertiesList())
			{
				auto inner = blocks;
				inner.push_back(block->name());
				out.push_back({inner, {}, {}, prefix + block->name(), true});
				collectFileValues(*block, inner, prefix + block->name() + "/", out);
			}
		}

		enum class Resolved
		{
			Applied,
			Unknown,
			Invalid
		};

		std::string invalid(const GivenValue& value)
		{
			return "invalid value '" + String::printable(value.entry.text, 64) + "' for setting '" + String::printable(value.where) + "'";
		}

		/// Checks a value against the settings, which hold the algorithm's own configuration and so
		/// know every key and the type of its value, and stores it, typed, into `given`.
		Resolved resolveValue(const Algorithm& algorithm, const Properties& settings, const GivenValue& value, Properties& given, std::string& problem)
		{
			const Properties* block = &settings;
			for (const auto& name : value.blocks)
				if (!(block = block->subProperties(name)))
					return Resolved::Unknown;
			Properties* target = &given;
			for (const auto& name : value.blocks)
				target = target->subProperties(name, true);
			if (value.key.empty())
				return Resolved::Applied;
			const std::string name = value.blocks.empty() ? currentName(algorithm, settings, value.key) : (block->hasParam(value.key) ? value.key : std::string());
			// A block that lists user-named entries (annotations) says which keys it takes new:
			// those are handed over as given, and the algorithm reads and checks them itself.
			if (name.empty() && !value.blocks.empty())
				if (const auto prefix = block->attribute("newEntryPrefix"); prefix && !prefix->empty() && value.key.rfind(*prefix, 0) == 0)
				{
					PropertiesDetail::Entry entry = value.entry;
					entry.name = value.key;
					target->setEntry(std::move(entry));
					return Resolved::Applied;
				}
			// Keys the algorithm reads though it does not write them now (a file setting that only
			// shows once loaded): handed over as given, checked as the algorithm declared them.
			if (name.empty())
				if (const auto check = block->acceptedParam(value.key))
				{
					if (!value.entry.null && !check(value.entry.text))
						return problem = invalid(value), Resolved::Invalid;
					PropertiesDetail::Entry entry = value.entry;
					entry.name = value.key;
					target->setEntry(std::move(entry));
					return Resolved::Applied;
				}
			if (name.empty())
				return Resolved::Unknown;
			const PropertiesDetail::Entry& known = *block->entry(name);
			std::string text = value.entry.text;
			if (!value.entry.null)
			{
				// A choice is given by its number or by its name; it is stored as its number.
				const auto choice = choiceText(known, text);
				if (!choice)
					return problem = invalid(value) + ": the choices are " + choicesText(choicesOf(known)), Resolved::Invalid;
				text = *choice;
				if (!block->acceptsText(name, text))
					return problem = invalid(value), Resolved::Invalid;
			}
			PropertiesDetail::Entry merged = known;
			merged.null = value.entry.null;
			merged.text = std::move(text);
			target->setEntry(std::move(merged));
			return Resolved::Applied;
		}
	}

	std::optional<std::string> gatherSettings(Algorithm& algorithm, const std::string& algorithmName, const std::string& configFile,
		const std::vector<std::pair<std::string, std::string>>& settingValues, Properties& given)
	{
		std::vector<GivenValue> pending;
		if (!configFile.empty())
		{
			std::string reason;
			auto file = PropertiesIO::loadFromFile(configFile, &reason);
			if (!file)
				return "cannot read the configuration " + configFile + ": " + reason;
			collectFileValues(*file, {}, {}, pending);
		}
		for (const auto& [key, text] : settingValues)
		{
			GivenValue value;
			value.blocks = String::split(key, "/", false);
			value.key = value.blocks.empty() ? std::string() : value.blocks.back();
			if (!value.blocks.empty())
				value.blocks.pop_back();
			value.entry.text = text;
			value.where = key;
			if (value.key.empty())
				return "algorithm " + algorithmName + " has no setting '" + String::printable(key) + "'";
			pending.push_back(std::move(value));
		}
		const std::string fileContext = "the configuration " + configFile + ": algorithm " + algorithmName + " ";
		Properties settings;
		algorithm.configuration(&settings);
		std::string problem;
		while (!pending.empty())
		{
			std::vector<GivenValue> unknown;
			for (auto& value : pending)
				switch (resolveValue(algorithm, settings, value, given, problem))
				{
				case Resolved::Applied: break;
				case Resolved::Unknown: unknown.push_back(std::move(value)); break;
				case Resolved::Invalid: return (value.fromFile ? fileContext : std::string()) + problem;
				}
			if (unknown.size() == pending.size())
			{
				const GivenValue& first = unknown.front();
				return (first.fromFile ? fileContext : "algorithm " + algorithmName + " ") + "has no setting '" + String::printable(first.where) + "'";
			}
			if (!unknown.empty())
			{
				algorithm.configure(&given);
				settings = Properties();
				algorithm.configuration(&settings);
			}
			pending = std::move(unknown);
		}
		return std::nullopt;
	}
}
