/*
 * Turns an entry's attributes and its check function into short words for the user. Choices,
 * limits and units come from attributes, while typeText finds the kind of value mainly by offering
 * sample texts to check and seeing which are accepted. The entry itself is not changed.
 */
#include "host/core/SettingText.h"

#include "host/core/StringUtils.h"

#include <charconv>
#include <cstdlib>

namespace Kestrion::SettingText
{
	namespace
	{
		/// A bound as written to the attributes ("0.000000"), in its shortest form ("0").
		std::string boundText(const std::string& text)
		{
			char* end = nullptr;
			const double v = std::strtod(text.c_str(), &end);
			// Text with no number at its start, or with anything after it, is returned as written;
			// "2.500000" becomes "2.5".
			if (end == text.c_str() || *end)
				return text;
			char buf[64];
			const auto r = std::to_chars(buf, buf + sizeof(buf), v);
			return std::string(buf, r.ptr);
		}
	}

	std::optional<std::string> attributeOf(const PropertiesDetail::Entry& entry, std::string_view key)
	{
		for (const auto& a : entry.attributes)
			if (a.key == key)
				return a.value;
		return std::nullopt;
	}

	bool integer(std::string_view text, int& value)
	{
		// value may change even when the result is false: "12x" stores 12 before the leftover is
		// noticed.
		const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
		return ec == std::errc() && end == text.data() + text.size();
	}

	std::string rangeText(const PropertiesDetail::Entry& entry, const std::string& unit)
	{
		const auto lower = attributeOf(entry, "min"), upper = attributeOf(entry, "max");
		if (!lower && !upper)
			return {};
		const bool exclusive = attributeOf(entry, "minExclusive") == "true";
		const bool checked = attributeOf(entry, "limits") == "checked";
		std::string text;
		// Min "0.000000", max "10.000000" and minExclusive give "range (0, 10]"; with unit "mm"
		// and limits that are not checked, the result is "suggested range (0, 10] mm".
		if (lower && upper)
			text = std::string("range ") + (exclusive ? "(" : "[") + boundText(*lower) + ", " + boundText(*upper) + "]";
		else if (lower)
			text = (exclusive ? "greater than " : "at least ") + boundText(*lower);
		else
			text = "at most " + boundText(*upper);
		if (!unit.empty())
			text += " " + unit;
		return checked ? text + " (checked)" : "suggested " + text;
	}

	std::string unitOf(const PropertiesDetail::Entry& entry)
	{
		return String::trimCopy(attributeOf(entry, "suffix").value_or(std::string()));
	}

	std::vector<Choice> choicesOf(const PropertiesDetail::Entry& entry)
	{
		const auto values = attributeOf(entry, "values");
		if (!values)
			return {};
		const auto names = String::split(*values, ",", false);
		std::vector<std::string> numbers;
		if (const auto keys = attributeOf(entry, "keys"))
			numbers = String::split(*keys, ",", false);
		std::vector<Choice> out;
		for (size_t i = 0; i < names.size(); ++i)
		{
			// Without keys the position is the number. Values "Off,On" with keys "0,2" give 0 and
			// 2; a name whose key is absent or unreadable is left out instead of falling back to
			// its position.
			int number = int(i);
			if (!numbers.empty() && (i >= numbers.size() || !integer(String::trimCopy(numbers[i]), number)))
				continue;
			out.push_back({number, String::trimCopy(names[i])});
		}
		return out;
	}

	std::string typeText(const PropertiesDetail::Entry& entry)
	{
		const auto check = entry.check;
		const auto kind = attributeOf(entry, "type");
		if (kind && (*kind == "OpenFile" || *kind == "SaveFile"))
			return "file";
		if (kind && *kind == "Directory")
			return "folder";
		if (!check)
			return "value";
		// Accepting "0" but not "0.5" shows that the entry stores a whole number, as a choice
		// needs.
		if (!choicesOf(entry).empty() && check("0") && !check("0.5"))
			return "choice";
		// Comes before the numeric probes, since a type that takes free text would accept "true"
		// and "1" as well.
		if (check("word"))
			return entry.type == PropertiesDetail::ParamType(10) ? "file" : "text";
		if (check("true") && !check("2"))
			return check("1 0") ? "list of 0 or 1" : "0 or 1";
		auto zeros = [](int n, const char* one) {
			std::string text;
			for (int i = 0; i < n; ++i)
				text += (i ? " " : "") + std::string(one);
			return text;
		};
		if (check("1"))
		{
			const bool whole = !check("0.5");
			if (check("1 2"))
				return whole ? "list of whole numbers" : "list of numbers";
			if (whole)
				return check("-1") ? "whole number" : "whole number, not negative";
			return "number";
		}
		// Single numbers and plain lists have returned above, so groups are tried from two numbers
		// up. A 3-vector refuses "0 0" and accepts "0 0 0", which stops the search at 3.
		for (int n = 2; n <= 16; ++n)
			if (check(zeros(n, "0").c_str()))
			{
				const bool whole = !check(zeros(n, "0.5").c_str());
				const std::string group = std::to_string(n) + (whole ? " whole numbers" : " numbers");
				// A list of groups also takes a second group and empty text, while one fixed group
				// of 3 refuses six zeros.
				return check(zeros(2 * n, "0").c_str()) && check("") ? "list of groups of " + group : group;
			}
		return "value";
	}
}
