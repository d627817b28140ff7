// The X-ray registration's settings that name a history entry or a resolution level are limited to
// the entries and levels there are, the limits following the history and the level count; the
// host refuses a configuration outside them, naming the setting.
#include "tests/registration/XRay2D3DFixtures.h"

#include <optional>
#include <string>
#include <vector>

namespace Kestrion::CT::RegistrationTest
{
	using SettingLimitsTest = XRay2D3DFixture;

	TEST_F(SettingLimitsTest, HistoryEntryAndResolutionLevelStayWithinWhatThereIs)
	{
		struct Case
		{
			const char* name;
			/// Settings in order; "history" N stands for a history of ids 1 to N.
			std::vector<std::pair<std::string, int>> settings;
			std::optional<std::string> problem;
		};
		const Case cases[] = {
			{"the only entry, by index", {{"currentHistoryEntry", 0}}, std::nullopt},
			{"the only entry, by id", {{"currentHistoryEntry", 1}}, std::nullopt},
			{"an entry far past the history", {{"currentHistoryEntry", 1000000}}, "currentHistoryEntry = 1000000: must be within [0, 1]"},
			{"a negative entry", {{"currentHistoryEntry", -1}}, "currentHistoryEntry = -1: must be within [0, 1]"},
			{"the last of a longer history", {{"history", 4}, {"currentHistoryEntry", 4}}, std::nullopt},
			{"past a longer history", {{"history", 4}, {"currentHistoryEntry", 5}}, "currentHistoryEntry = 5: must be within [0, 4]"},
			{"the coarsest level", {{"currentResolutionLevel", 2}}, std::nullopt},
			{"a negative level", {{"currentResolutionLevel", -1}}, "currentResolutionLevel = -1: must be within [0, 2]"},
			{"a level past the coarsest", {{"currentResolutionLevel", 3}}, "currentResolutionLevel = 3: must be within [0, 2]"},
			{"a level of a count lowered", {{"numResolutionLevels", 1}, {"currentResolutionLevel", 1}}, "currentResolutionLevel = 1: must be within [0, 0]"},
			{"a level of a count raised", {{"numResolutionLevels", 1}, {"numResolutionLevels", 3}, {"currentResolutionLevel", 2}}, std::nullopt},
			// 32-pixel shots allow three levels, the coarsest of 8 pixels (4 would be too few).
			{"more levels than the shots allow", {{"numResolutionLevels", 100}}, "numResolutionLevels = 100: must be within [1, 3]"},
			{"no level", {{"numResolutionLevels", 0}}, "numResolutionLevels = 0: must be within [1, 3]"},
		};
		for (const Case& c : cases)
		{
			SCOPED_TRACE(c.name);
			auto reg = make();
			EXPECT_EQ(reg->settingsProblem(), std::nullopt);
			for (const auto& [key, value] : c.settings)
			{
				Properties p;
				if (key == "history")
				{
					Properties* history = p.addSubProperties("History");
					for (int id = 1; id <= value; ++id)
					{
						Properties* entry = history->addSubProperties("HistoryEntry");
						entry->setParam("id", id);
						for (int i = 0; i < reg->numShots(); ++i)
							entry->addSubProperties("Shot" + std::to_string(i));
					}
				}
				else
					p.setParam(key, value);
				reg->configure(&p);
			}
			EXPECT_EQ(reg->settingsProblem(), c.problem);
		}
	}
}
