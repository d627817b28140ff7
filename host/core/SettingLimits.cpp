/*
 * Writes limits onto settings as attributes and later checks values against them. mark turns
 * numeric bounds into text through boundText and attributes; problem reads those attributes back
 * and tests one entry, and firstProblem walks a block and its sub-blocks until one fails. The
 * attributes are the only link between the two halves, so their names and the word "checked" must
 * match on both sides.
 */
#include "host/core/SettingLimits.h"

#include "host/core/StringUtils.h"

#include <charconv>
#include <cmath>
#include <cstdio>

namespace Kestrion::SettingLimits
{
	namespace
	{
		std::optional<std::string> attributeOf(const PropertiesDetail::Entry& entry, std::string_view key)
		{
			for (const auto& a : entry.attributes)
				if (a.key == key)
					return a.value;
			return std::nullopt;
		}

		// Used for messages only: 100000 reads "100000" here, where boundText gives the shorter
		// "1e+05".
		std::string shortText(double v)
		{
			char buf[64];
			std::snprintf(buf, sizeof(buf), "%.15g", v);
			return buf;
		}

		// The whole trimmed text must be a number. "nan" and "inf" count as numbers here, so
		// problem tests for them itself.
		std::optional<double> number(std::string_view text)
		{
			// text is pointed at this copy, so the copy needs a name to live until parsing ends.
			const std::string trimmed = String::trimCopy(text);
			text = trimmed;
			double v = 0.0;
			const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
			if (ec != std::errc() || end != text.data() + text.size())
				return std::nullopt;
			return v;
		}
	}

	std::string boundText(double v)
	{
		char buf[64];
		const auto r = std::to_chars(buf, buf + sizeof(buf), v);
		return std::string(buf, r.ptr);
	}

	std::vector<PropertiesDetail::Attribute> attributes(const std::optional<std::string>& lower, const std::optional<std::string>& upper, bool lowerExclusive)
	{
		std::vector<PropertiesDetail::Attribute> out;
		if (lower)
			out.emplace_back("min", *lower);
		if (upper)
			out.emplace_back("max", *upper);
		if (lower && lowerExclusive)
			out.emplace_back("minExclusive", "true");
		// Added even without bounds; the value must then still be a finite number.
		out.emplace_back("limits", "checked");
		return out;
	}

	void mark(Properties& block, std::string_view key, std::optional<double> lower, std::optional<double> upper, bool lowerExclusive)
	{
		auto list = block.paramAttributes(key);
		// attributeOf returns the first match, so an old "min" left in the list would win over the
		// new one.
		std::erase_if(list, [](const PropertiesDetail::Attribute& a) { return a.key == "min" || a.key == "max" || a.key == "minExclusive" || a.key == "limits"; });
		for (auto& a : attributes(lower ? std::optional(boundText(*lower)) : std::nullopt, upper ? std::optional(boundText(*upper)) : std::nullopt, lowerExclusive))
			list.push_back(std::move(a));
		block.setParamAttributes(key, std::move(list));
	}

	std::optional<std::string> problem(const PropertiesDetail::Entry& entry)
	{
		if (attributeOf(entry, "limits") != "checked")
			return std::nullopt;
		if (entry.null)
			return "has no value";
		const auto minText = attributeOf(entry, "min");
		const auto maxText = attributeOf(entry, "max");
		// A bound that does not parse is treated as an open side.
		const std::optional<double> lower = minText ? number(*minText) : std::nullopt;
		const std::optional<double> upper = maxText ? number(*maxText) : std::nullopt;
		const bool exclusive = attributeOf(entry, "minExclusive") == "true";
		// The bounds as a reader writes them ("0.1", "1000"), not as the display's six decimals.
		const std::string low = lower ? shortText(*lower) : std::string();
		const std::string high = upper ? shortText(*upper) : std::string();
		const auto components = String::split(entry.text, " \t", true);
		if (components.empty())
			return "has no value";
		for (const auto& c : components)
		{
			const auto v = number(c);
			if (!v)
				return "is not a number";
			// Comes before the bounds because comparisons with NaN are false, so a NaN would pass
			// the inclusive tests.
			if (std::isnan(*v))
				return "is not a number";
			if (std::isinf(*v))
				return "must be finite";
			// With min 0, max 10 and an exclusive lower bound, "5 0" fails at its second component
			// with "must be within (0, 10]". The value 10 passes, as the upper bound is inclusive.
			if (lower && exclusive && !(*v > *lower))
				return upper ? "must be within (" + low + ", " + high + "]" : "must be greater than " + low;
			if (lower && !exclusive && *v < *lower)
				return upper ? "must be within [" + low + ", " + high + "]" : "must be at least " + low;
			if (upper && *v > *upper)
				return lower ? "must be within " + std::string(exclusive ? "(" : "[") + low + ", " + high + "]" : "must be at most " + high;
		}
		return std::nullopt;
	}

	namespace
	{
		std::optional<std::string> firstProblemIn(const Properties& block, const std::string& prefix)
		{
			// A block's own entries are tested before its sub-blocks, which are then searched
			// depth first.
			for (const auto& e : block.entries())
				if (auto why = problem(e))
					return prefix + e.name + " = " + String::printable(e.null ? std::string("(none)") : e.text, 64) + ": " + *why;
			for (const auto* child : block.subPropertiesList())
				if (auto why = firstProblemIn(*child, prefix + child->name() + "/"))
					return why;
			return std::nullopt;
		}
	}

	// The empty prefix keeps the outermost block's own name out of the path.
	std::optional<std::string> firstProblem(const Properties& configuration) { return firstProblemIn(configuration, {}); }
}
