// The decision between accumulating in the output, applying the caller's update per pass and
// gathering in a temporary output.
#include "host/core/LogCapture.h"
#include "tests/operators/OperatorFixtures.h"

using namespace Kestrion;
using namespace Kestrion::ImageMath;
using namespace Kestrion::Test;

namespace
{
	// Feeds checkOutExprAndCreateUpdateExprAndTmpOut one update after another and checks which
	// parts of the returned pair are set: an accumulation expression, a temporary output, both or
	// neither. The table also fixes the exact log lines of each case, and a returned temporary is
	// compared with the output it stands in for. A second test covers the channel count of the
	// temporary when zero is requested.
	TEST(OutputUpdate, DecisionTable)
	{
		auto out = TestSupport::makeSet<std::uint16_t>(2, 4, 3, 1, 1, TestSupport::constantPixels(1));
		auto b = TestSupport::makeSet<float>(2, 4, 3, 1, 1, TestSupport::constantPixels(3));
		auto rgb = TestSupport::makeSet<float>(2, 4, 3, 1, 3, TestSupport::constantPixels(2));
		// Only frame 1 of the two is selected, yet a temporary must hold both frames and carry
		// this same selection.
		out->setSelection(Selection(std::vector<int>{1}));
		SetLeaf o(*out), bl(*b), rgbl(*rgb);
		Variable v(1);
		struct Case
		{
			const char* name;
			std::unique_ptr<ExprBase> update;
			bool force;
			bool accumulation;
			bool temporary;
			std::vector<std::string> logged; ///< "level category: message"
		};
		const std::string created = "1 CT.Utils: Creating temp output.";
		// An update that adds a scaled result to the output needs neither helper object unless
		// forced. A product with the output, a three-channel result and an update without a
		// variable each need the temporary.
		Case cases[] = {
		    {"no update", nullptr, false, true, false, {}},
		    {"out + 0.5 v", makePoly(o + 0.5 * v), false, false, false, {}},
		    {"out + 0.5 v, forced", makePoly(o + 0.5 * v), true, true, true, {created}},
		    {"2 v", makePoly(2.0 * v), false, true, false, {}},
		    {"out v", makePoly(o * v), false, true, true, {created}},
		    {"3 channels", makePoly(rgbl + Variable(3)), false, true, true, {created}},
		    {"out + 2 b", makePoly(o + 2.0 * bl), false, true, true, {"3 : No variable in expression", created}},
		};
		for (const Case& c : cases)
		{
			// A new capture for each case keeps the log lines of earlier cases out of the
			// comparison.
			Log::Capture capture(Log::Trace);
			auto [accumulation, temporary] = CT::detail::checkOutExprAndCreateUpdateExprAndTmpOut(c.update.get(), *out, 1, c.force);
			EXPECT_EQ(accumulation != nullptr, c.accumulation) << c.name;
			EXPECT_EQ(temporary != nullptr, c.temporary) << c.name;
			std::vector<std::string> logged;
			// An empty category leaves a space before the colon, as in "3 : No variable in
			// expression".
			for (const auto& e : capture.entries())
				logged.push_back(std::to_string(e.level) + " " + e.category + ": " + e.message);
			EXPECT_EQ(logged, c.logged) << c.name;
			if (temporary)
			{
				// The temporary is shaped like the output, with the result's channel count.
				EXPECT_EQ(temporary->size(), 2) << c.name;
				EXPECT_EQ(temporary->get(0)->descriptor().channels, 1) << c.name;
				EXPECT_EQ(temporary->get(0)->descriptor().pixelType, PixelType::UShort) << c.name;
				EXPECT_EQ(temporary->get(1)->descriptor().dimensions(), out->get(1)->descriptor().dimensions()) << c.name;
				EXPECT_EQ(temporary->selection(), out->selection()) << c.name;
			}
			// The accumulation expression adds the placeholder to the target.
			if (accumulation)
			{
				// The target is the temporary where one exists, otherwise the output itself.
				EXPECT_EQ(classifyExpression(*accumulation, 1, temporary ? *temporary : *out), AddToOutput) << c.name;
			}
		}
	}

	TEST(OutputUpdate, TemporaryKeepsOutputChannelsForZero)
	{
		auto out = TestSupport::makeSet<float>(1, 2, 2, 1, 2, [](int, int, int, int, int) { return 0.0; });
		SetLeaf o(*out);
		auto update = makePoly(o * Variable(2));
		// The channel argument 0 selects the output's own count, here 2; the product makes the
		// temporary necessary.
		auto pair = CT::detail::checkOutExprAndCreateUpdateExprAndTmpOut(update.get(), *out, 0, false);
		ASSERT_TRUE(pair.second);
		EXPECT_EQ(pair.second->get(0)->descriptor().channels, 2);
	}
}
