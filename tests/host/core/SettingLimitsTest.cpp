/*
 * Checks that limits declared on parameters travel with the configuration and are enforced there.
 * A Settings object declares them in its constructor, and problem() writes its configuration into
 * a Properties block, where SettingLimits::firstProblem looks for a violation and words it.
 * Setting a bad value therefore succeeds, and the complaint comes only from the later check. The
 * last test skips the parameters and marks an entry of a nested block directly.
 */
#include "frame/sdk/Parameter.h"
#include "host/core/Configurable.h"
#include "host/core/Properties.h"
#include "host/core/SettingLimits.h"

#include <gtest/gtest.h>

#include <Eigen/Core>

#include <limits>
#include <optional>
#include <string>

using namespace Kestrion;

namespace
{
	/// Settings as an algorithm declares them: a count, a thickness that must be positive, an
	/// intensity within a closed range, a spacing vector, and a setting with a display range only.
	struct Settings : Configurable
	{
		// Every parameter is handed `this`. That works in member initializers because the
		// Configurable base is constructed before the members.
		Parameter<int> p_frames = {"frames", 360, this};
		Parameter<double> p_thickness = {"thickness", 0.5, this};
		Parameter<float> p_i0 = {"i0", 1.0f, this};
		Parameter<Eigen::Vector3d> p_spacing = {"spacing", Eigen::Vector3d(1, 1, 1), this};
		Parameter<double> p_display = {"display", 0.5, this};

		Settings()
		{
			p_frames.setMinimum(1);
			// The second argument excludes the bound itself: a thickness of 0 is refused, whereas
			// p_frames accepts its minimum of 1.
			p_thickness.setMinimum(0.0, true);
			p_i0.setLimits(0.0f, 1000.0f);
			// The bound holds for each component, so a single 0 in 1 0 1 is enough to refuse the
			// vector.
			p_spacing.setComponentMinimum(0.0, true);
			p_display.setRange(0.0, 1.0);
		}

		std::optional<std::string> problem() const
		{
			Properties p;
			configuration(&p);
			return SettingLimits::firstProblem(p);
		}
	};
}

TEST(SettingLimits, ValuesOutsideTheirLimitsAreNamedWithTheReason)
{
	const double nan = std::numeric_limits<double>::quiet_NaN();
	const double inf = std::numeric_limits<double>::infinity();
	struct Case
	{
		const char* what;
		// A plain function pointer, so the lambdas below must not capture. Each one converts the
		// double to the type of its parameter.
		void (*set)(Settings&, double);
		double value;
		// Null means that the value must be accepted.
		const char* expected;
	};
	// NaN needs a reason of its own because every comparison with it is false, so a test such as v
	// < minimum would let it pass. Infinity is greater than 0 and would pass an exclusive minimum
	// too.
	const Case cases[] = {
		{"count below its minimum", [](Settings& s, double v) { s.p_frames.setValue(int(v)); }, -1, "frames = -1: must be at least 1"},
		{"count at its minimum", [](Settings& s, double v) { s.p_frames.setValue(int(v)); }, 1, nullptr},
		{"exclusive bound itself", [](Settings& s, double v) { s.p_thickness.setValue(v); }, 0.0, "thickness = 0: must be greater than 0"},
		{"negative thickness", [](Settings& s, double v) { s.p_thickness.setValue(v); }, -5.0, "thickness = -5: must be greater than 0"},
		{"NaN thickness", [](Settings& s, double v) { s.p_thickness.setValue(v); }, nan, "thickness = nan: is not a number"},
		{"infinite thickness", [](Settings& s, double v) { s.p_thickness.setValue(v); }, inf, "thickness = inf: must be finite"},
		{"intensity above its range", [](Settings& s, double v) { s.p_i0.setValue(float(v)); }, 2000.0, "i0 = 2000: must be within [0, 1000]"},
		{"negative intensity", [](Settings& s, double v) { s.p_i0.setValue(float(v)); }, -1.0, "i0 = -1: must be within [0, 1000]"},
		{"NaN intensity", [](Settings& s, double v) { s.p_i0.setValue(float(v)); }, nan, "i0 = nan: is not a number"},
		{"one spacing component 0", [](Settings& s, double v) { s.p_spacing.setValue(Eigen::Vector3d(1, v, 1)); }, 0.0, "spacing = 1 0 1: must be greater than 0"},
		{"NaN spacing component", [](Settings& s, double v) { s.p_spacing.setValue(Eigen::Vector3d(v, 1, 1)); }, nan, "spacing = nan 1 1: is not a number"},
		// A display range is what a slider offers, not a limit: files hold values outside it.
		{"outside a display range", [](Settings& s, double v) { s.p_display.setValue(v); }, 7.0, nullptr},
	};
	for (const auto& c : cases)
	{
		// A new object for each case, checked first with its defaults, so a reported problem can
		// come only from the value set below.
		Settings s;
		ASSERT_EQ(s.problem(), std::nullopt) << "defaults";
		c.set(s, c.value);
		const auto problem = s.problem();
		if (c.expected)
			EXPECT_EQ(problem.value_or("(accepted)"), c.expected) << c.what;
		else
			EXPECT_EQ(problem, std::nullopt) << c.what;
	}
}

TEST(SettingLimits, MarkedEntriesOfSubBlocksAreCheckedWithTheirPath)
{
	Properties root;
	Properties* descriptor = root.subProperties("reconAlgorithm", true)->subProperties("VolumeDescriptor", true);
	descriptor->setParam("width", 0);
	descriptor->setParamAttributes("width", {{"label", "Width"}});
	// Sets a minimum of 1 and no maximum. The width of 0 stored above is then reported with its
	// path, the block names joined by slashes.
	SettingLimits::mark(*descriptor, "width", 1.0, std::nullopt);
	EXPECT_EQ(SettingLimits::firstProblem(root).value_or(""), "reconAlgorithm/VolumeDescriptor/width = 0: must be at least 1");
	// Marking keeps the entry's other attributes, so a listing still shows its label.
	EXPECT_EQ(descriptor->paramAttribute("width", "label").value_or(""), "Width");
	descriptor->setParam("width", 64);
	EXPECT_EQ(SettingLimits::firstProblem(root), std::nullopt);
}
