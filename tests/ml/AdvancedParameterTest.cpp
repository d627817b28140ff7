// Operation parameters: required and optional values, old names, attributes, change signals and
// the error texts with their log categories.
#include "host/core/LogCapture.h"
#include "host/ml/Operation.h"
#include "host/ml/PropertiesUtils.h"
#include "ml/AdvancedParameter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

namespace
{
	using namespace Kestrion;
	using ML::AdvancedParameter;

	// Minimal concrete operation for a parameter to attach to. The name passed in becomes the log
	// category with "ML." in front, so "FixtureOperation" logs as "ML.FixtureOperation".
	struct Owner : ML::Operation
	{
		explicit Owner(std::string name)
			: ML::Operation(std::move(name))
		{
		}
	};

	// One row of the table: `fill` prepares the block, and the remaining fields state what a
	// single configure call must leave behind in value, exception text, warning and required
	// state.
	struct ConfigureCase
	{
		const char* what;
		ML::ParamRequired required;
		std::function<void(Properties&)> fill;
		// Checked after a throw as well, so the rows with an error expect the default 1.0 to have
		// survived.
		double expected;
		const char* error;              ///< empty: no exception
		bool deprecationWarning;
		// Can differ from `required`, because an attribute stored in the block switches the
		// parameter's own state during configure.
		ML::ParamRequired requiredAfter;
	};

	TEST(AdvancedParameter, ConfigureCases)
	{
		const std::string deprecation = "Using deprecated parameter 'old_x'. Please use: 'x' instead.";
		const std::vector<ConfigureCase> cases{
		    {"optional absent", ML::Optional, [](Properties&) {}, 1.0, "", false, ML::Optional},
		    {"required absent", ML::Required, [](Properties&) {}, 1.0, "Missing required configure parameter 'x'", false, ML::Required},
		    {"present", ML::Required, [](Properties& p) { p.setParam("x", 2.5); }, 2.5, "", false, ML::Required},
		    {"unparsable optional", ML::Optional, [](Properties& p) { p.setParamText("x", "two"); }, 1.0, "Parameter 'x' could not be parsed, please check the syntax", false, ML::Optional},
		    {"unparsable required", ML::Required, [](Properties& p) { p.setParamText("x", "2,5"); }, 1.0, "Parameter 'x' could not be parsed, please check the syntax", false, ML::Required},
		    {"old name alone", ML::Required, [](Properties& p) { p.setParam("old_x", 3.0); }, 3.0, "", true, ML::Required},
		    {"both names", ML::Required,
		     [](Properties& p) {
			     // With both names present the old one wins: 3.0 is taken over 4.0, and the
			     // deprecation warning still appears.
			     p.setParam("x", 4.0);
			     p.setParam("old_x", 3.0);
		     },
		     3.0, "", true, ML::Required},
		    {"unparsable old name beside the current one", ML::Required,
		     [](Properties& p) {
			     // An old name that does not parse is passed over without error or deprecation
			     // warning, and the current name supplies 4.0.
			     p.setParam("x", 4.0);
			     p.setParamText("old_x", "three");
		     },
		     4.0, "", false, ML::Required},
		    {"required false", ML::Required, [](Properties& p) { ML::detail::setParamAttributes(p, "unrelated", "required: false"); }, 1.0,
		     "Missing required configure parameter 'x'", false, ML::Required},
		    {"attribute false makes optional", ML::Required,
		     [](Properties& p) {
			     // The lowercase word false turns a required parameter into an optional one. The
			     // next three rows show that False, true and 0 all make an optional parameter
			     // required.
			     p.setParam("x", 1.0);
			     ML::detail::setParamAttributes(p, "x", "required: false");
		     },
		     1.0, "", false, ML::Optional},
		    {"attribute False makes required", ML::Optional,
		     [](Properties& p) {
			     p.setParam("x", 1.5);
			     ML::detail::setParamAttributes(p, "x", "required: False");
		     },
		     1.5, "", false, ML::Required},
		    {"attribute true makes required", ML::Optional,
		     [](Properties& p) {
			     p.setParam("x", 1.5);
			     ML::detail::setParamAttributes(p, "x", "required: true");
		     },
		     1.5, "", false, ML::Required},
		    {"attribute 0 makes required", ML::Optional,
		     [](Properties& p) {
			     p.setParam("x", 1.5);
			     ML::detail::setParamAttributes(p, "x", "required: 0");
		     },
		     1.5, "", false, ML::Required},
		};
		for (const auto& c : cases)
		{
			SCOPED_TRACE(c.what);
			// A fresh owner and parameter for each row, since configure changes both the value and
			// the required state and would otherwise carry them into the next case.
			Owner owner("FixtureOperation");
			// The parameter registers itself with the owner it is given. Declared after the owner,
			// it is also destroyed before it.
			AdvancedParameter<double> x("x", 1.0, &owner, c.required, "old_x");
			ASSERT_EQ(owner.parameters().size(), 1u);
			Properties block;
			c.fill(block);
			Log::Capture capture(Log::Trace);
			std::string error;
			try
			{
				// A failing configure logs its text as an error under the owner's category and
				// throws the same text; the checks below compare both with `c.error`.
				x.configure(&block);
			}
			catch (const ML::ParamException& e)
			{
				error = e.what();
			}
			EXPECT_EQ(error, c.error);
			EXPECT_EQ(x.value(), c.expected);
			EXPECT_EQ(x.required(), c.requiredAfter);
			EXPECT_EQ(capture.count(deprecation), c.deprecationWarning ? 1u : 0u);
			const auto own = capture.entries("ML.FixtureOperation");
			// Tests the first character: an empty literal starts with the terminating zero and so
			// means that no error is expected.
			if (*c.error)
			{
				ASSERT_EQ(capture.entries("ML.FixtureOperation", Log::Error).size(), 1u);
				EXPECT_EQ(capture.entries("ML.FixtureOperation", Log::Error)[0].message, c.error);
			}
			else
				EXPECT_TRUE(capture.entries("ML.FixtureOperation", Log::Error).empty());
			if (c.deprecationWarning)
			{
				EXPECT_EQ(capture.entries("ML.FixtureOperation", Log::Warning).size(), 1u);
			}
		}
	}

	TEST(AdvancedParameter, NullBlockChangesNothing)
	{
		Owner owner("FixtureOperation");
		AdvancedParameter<double> x("x", 1.0, &owner, ML::Required);
		Log::Capture capture(Log::Trace);
		// A null block is not the same as an empty one: a required parameter that is missing from
		// an empty block throws, while null is ignored without a log entry.
		EXPECT_NO_THROW(x.configure(nullptr));
		EXPECT_EQ(x.required(), ML::Required);
		EXPECT_EQ(x.value(), 1.0);
		EXPECT_TRUE(capture.entries().empty());
		Properties out;
		// Null is accepted as the target too; the call after it shows that a real block receives
		// the parameter under its current name.
		x.configuration(nullptr);
		x.configuration(&out);
		EXPECT_TRUE(out.hasParam("x"));
	}

	TEST(AdvancedParameter, OptionalFromAttributeStaysSilentWhenAbsentLater)
	{
		Owner owner("FixtureOperation");
		AdvancedParameter<double> x("x", 1.0, &owner, ML::Required);
		Properties relax;
		// Writes x into the block first, so the configure below finds a value together with the
		// attribute and does not fail on a missing required parameter.
		x.configuration(&relax);
		ML::detail::setParamAttributes(relax, "x", "required: false");
		x.configure(&relax);
		EXPECT_EQ(x.required(), ML::Optional);
		const Properties empty;
		// The optional state read from the earlier block stays with the parameter. Had it fallen
		// back to the declared ML::Required, this empty block would throw.
		EXPECT_NO_THROW(x.configure(&empty));
	}

	TEST(AdvancedParameter, DeprecatedRangeNameWarnsUnderTheOwnersCategory)
	{
		Owner owner("RandomConeBeamSimulationOperation");
		AdvancedParameter<Eigen::Vector2d> range("det_size_y_range", Eigen::Vector2d(100, 200), &owner, ML::Required, "detSizeY_range");
		Properties alone;
		alone.setParam("detSizeY_range", Eigen::Vector2d(150, 250));
		Log::Capture capture(Log::Trace);
		range.configure(&alone);
		EXPECT_EQ(range.value(), Eigen::Vector2d(150, 250));
		const auto warnings = capture.entries("ML.RandomConeBeamSimulationOperation", Log::Warning);
		ASSERT_EQ(warnings.size(), 1u);
		EXPECT_EQ(warnings[0].message, "Using deprecated parameter 'detSizeY_range'. Please use: 'det_size_y_range' instead.");

		// The copy keeps the old name's (150, 250), so this block holds both names. The old one
		// must win over (1, 2), for vectors as for plain numbers.
		Properties both = alone;
		both.setParam("det_size_y_range", Eigen::Vector2d(1, 2));
		range.configure(&both);
		EXPECT_EQ(range.value(), Eigen::Vector2d(150, 250));
	}

	TEST(AdvancedParameter, SignalsOnlyRealChangesAndNaN)
	{
		Owner owner("FixtureOperation");
		AdvancedParameter<double> x("x", 1.0, &owner, ML::Optional);
		int changes = 0;
		auto connection = x.signalValueChanged.connect([&] { ++changes; });
		Properties same;
		// Equal to the current value, so configuring with it must not raise the signal.
		same.setParam("x", 1.0);
		x.configure(&same);
		EXPECT_EQ(changes, 0);
		Properties other;
		other.setParam("x", 2.0);
		x.configure(&other);
		EXPECT_EQ(changes, 1);
		Properties nan;
		nan.setParam("x", std::numeric_limits<double>::quiet_NaN());
		x.configure(&nan);
		// NaN compares unequal even to itself, so the repeated configure counts as another change:
		// one from 2.0 plus two from NaN gives 3.
		x.configure(&nan);
		EXPECT_EQ(changes, 3);
		EXPECT_TRUE(std::isnan(x.value()));
	}

	TEST(AdvancedParameter, WithoutOwnerWarnsUnderItsOwnCategoryAndThrowsUnlogged)
	{
		AdvancedParameter<double> x("x", 1.0, nullptr, ML::Required, "old_x");
		Log::Capture capture(Log::Trace);
		Properties old;
		old.setParam("old_x", 5.0);
		x.configure(&old);
		EXPECT_EQ(x.value(), 5.0);
		EXPECT_EQ(capture.entries("ML.AdvancedParameter", Log::Warning).size(), 1u);

		// Drops the deprecation warning of the first configure, so that the last check sees just
		// what the throwing call logs, which is nothing without an owner.
		capture.clear();
		const Properties empty;
		EXPECT_THROW(x.configure(&empty), ML::ParamException);
		EXPECT_TRUE(capture.entries().empty());
	}

	// Components missing at the end of the text come from the default: "1 2" gives (1, 2, 6) and
	// "1" gives (1, 5, 6). Too many numbers, or text that is not a number, is an error and leaves
	// (4, 5, 6).
	TEST(AdvancedParameter, ThreeVectorsAreCompletedFromTheDefault)
	{
		struct Case
		{
			const char* text;
			Eigen::Vector3d expected;
			bool error;
		};
		const std::vector<Case> cases{{"1 2 3", {1, 2, 3}, false}, {"1 2", {1, 2, 6}, false}, {"1", {1, 5, 6}, false}, {"1 2 3 4", {4, 5, 6}, true}, {"x", {4, 5, 6}, true}};
		for (const auto& c : cases)
		{
			SCOPED_TRACE(c.text);
			Owner owner("FixtureOperation");
			AdvancedParameter<Eigen::Vector3d> v("offset", Eigen::Vector3d(4, 5, 6), &owner, ML::Optional);
			Properties block;
			block.setParamText("offset", c.text);
			bool thrown = false;
			try
			{
				v.configure(&block);
			}
			catch (const ML::ParamException&)
			{
				thrown = true;
			}
			EXPECT_EQ(thrown, c.error);
			EXPECT_EQ(v.value(), c.expected);
		}
	}

	TEST(AdvancedParameter, OtherValueKinds)
	{
		Owner owner("FixtureOperation");
		AdvancedParameter<bool> flag("flag", true, &owner, ML::Optional);
		AdvancedParameter<int> count("count", 3, &owner, ML::Optional);
		AdvancedParameter<std::string> field("field", "", &owner, ML::Optional);
		// The default has one element and the block supplies three; a list takes its length from
		// the block, unlike the fixed-size vectors.
		AdvancedParameter<std::vector<int>> labels("labels", std::vector<int>{1}, &owner, ML::Optional);
		AdvancedParameter<Eigen::Vector2i> frames("frames", Eigen::Vector2i(1, 2), &owner, ML::Optional);
		EXPECT_EQ(owner.parameters().size(), 5u);
		Properties block;
		block.setParam("flag", false);
		block.setParam("count", 7);
		block.setParam("field", std::string("directions"));
		block.setParam("labels", std::vector<int>{2, 4, 8});
		block.setParam("frames", Eigen::Vector2i(10, 20));
		// The operation hands the one block to all its registered parameters, and each picks out
		// its own name.
		EXPECT_TRUE(owner.configure(block));
		EXPECT_FALSE(flag.value());
		EXPECT_EQ(count.value(), 7);
		EXPECT_EQ(field.value(), "directions");
		EXPECT_EQ(labels.value(), (std::vector<int>{2, 4, 8}));
		EXPECT_EQ(frames.value(), Eigen::Vector2i(10, 20));
		const Properties saved = owner.configuration();
		// The saved names come out in the order in which the parameters were constructed on the
		// owner.
		EXPECT_EQ(saved.paramNames(), (std::vector<std::string>{"flag", "count", "field", "labels", "frames"}));
	}
}

namespace
{
	using namespace Kestrion;
	using ML::AdvancedParameter;

	struct LimitOwner : ML::Operation
	{
		LimitOwner()
			: ML::Operation("LimitOperation")
		{
		}
	};

	// A value outside the limits a parameter declares is an error naming it with the value, under
	// either name; the value stays, and components of vectors are checked one by one.
	TEST(AdvancedParameter, ValuesOutsideDeclaredLimitsAreRefusedByName)
	{
		struct Case
		{
			const char* key;
			const char* text;
			// Compared as the beginning of the exception text, not as the whole of it.
			const char* error; ///< empty: taken
		};
		const std::vector<Case> cases{
		    {"radius", "nan", "radius = nan: is not a number"},
		    {"radius", "-1", "radius = -1: must be greater than 0"},
		    {"radius", "0", "radius = 0: must be greater than 0"},
		    {"radius", "inf", "radius = inf: must be finite"},
		    {"old_radius", "-2", "old_radius = -2: must be greater than 0"},
		    {"radius", "0.25", ""},
		    {"count", "0", "count = 0: must be within [1, 8]"},
		    {"count", "9", "count = 9: must be within [1, 8]"},
		    {"count", "8", ""},
		    {"range", "0.1 -0.5", "range = 0.1 -0.5: must be greater than 0"},
		    {"range", "nan 0.5", "range = nan 0.5: is not a number"},
		    {"range", "0.1 0.5", ""},
		};
		for (const auto& c : cases)
		{
			SCOPED_TRACE(std::string(c.key) + " " + c.text);
			LimitOwner owner;
			AdvancedParameter<double> radius("radius", 0.5, &owner, ML::Optional, "old_radius");
			// The second argument excludes the bound itself, so 0 is refused and 0.25 taken.
			// Infinity is refused as well, although no maximum is set.
			radius.setMinimum(0.0, true);
			AdvancedParameter<int> count("count", 2, &owner, ML::Optional);
			// Both ends are included: 8 is taken, while 0 and 9 are refused.
			count.setLimits(1, 8);
			AdvancedParameter<Eigen::Vector2d> range("range", Eigen::Vector2d(0.5, 0.5), &owner, ML::Optional);
			// Applies to each component: in "0.1 -0.5" the first passes and the second fails, and
			// the message quotes the whole vector.
			range.setComponentMinimum(0.0, true);
			Properties block;
			// Set as text, so that words such as "nan" and "inf" go through the parser as they
			// would from a settings file.
			block.setParamText(c.key, c.text);
			Log::Capture capture(Log::Trace);
			std::string error;
			try
			{
				// The block holds a single key; the other two parameters are optional, so their
				// absence raises nothing and any error belongs to the row's key.
				owner.configure(block);
			}
			catch (const ML::ParamException& e)
			{
				error = e.what();
			}
			// The bound's text is the declaration's ("0" or "0.000000").
			if (*c.error)
			{
				// A search from the end limited to position 0 finds a match only at the very
				// start, which makes this a prefix test.
				EXPECT_EQ(error.rfind(c.error, 0), 0u) << error;
			}
			EXPECT_EQ(error.empty(), !*c.error) << error;
			if (*c.error)
			{
				EXPECT_EQ(capture.count(error), 1u) << "logged under the operation";
				EXPECT_EQ(capture.entries("ML.LimitOperation", Log::Error).size(), 1u);
				// The refused value must not have been stored, and the parameters not named in the
				// row must keep their defaults too.
				EXPECT_EQ(radius.value(), 0.5);
				EXPECT_EQ(count.value(), 2);
				EXPECT_EQ(range.value(), Eigen::Vector2d(0.5, 0.5));
			}
		}
	}
}
