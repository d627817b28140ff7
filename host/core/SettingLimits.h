#pragma once
// Hard limits of settings. A setting that a physical quantity lives in (an intensity, a thickness,
// a spacing, a size, a count) declares the values it can take where it is declared; the host
// checks every algorithm's configuration against them after configuring it and before it runs,
// so a NaN, an infinity or a value out of range never reaches the computation, and the refusal
// names the setting ("frames = -1: must be at least 1").
//
// The limits are attributes of the setting's entry, so that a listing of the settings shows
// them: "min" and "max" (the bounds, either may be absent), "minExclusive" ("true" when the lower
// bound itself is refused) and "limits" ("checked": only such entries are checked; a plain "min"
// or "max" stays what the display offers, as files hold values outside those). Vector settings
// are checked component by component.
#include "host/core/Properties.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Kestrion::SettingLimits
{
	/// The attributes of checked limits; `lower`/`upper` empty for an open side.
	std::vector<PropertiesDetail::Attribute> attributes(const std::optional<std::string>& lower, const std::optional<std::string>& upper, bool lowerExclusive = false);

	/// Marks `key` of `block` as checked with those limits, keeping its other attributes.
	void mark(Properties& block, std::string_view key, std::optional<double> lower, std::optional<double> upper, bool lowerExclusive = false);

	/// Why the entry's value breaks its limits ("must be greater than 0", "is not a number"), or
	/// nothing when it holds them or declares none.
	std::optional<std::string> problem(const PropertiesDetail::Entry& entry);

	/// The first entry of the block and its sub-blocks that breaks its limits, as
	/// "PATH = VALUE: reason" with PATH its block path ("VolumeDescriptor/spacing").
	std::optional<std::string> firstProblem(const Properties& configuration);

	/// The text of a bound as written to the attributes: the shortest form that reads back exactly.
	std::string boundText(double v);
}
