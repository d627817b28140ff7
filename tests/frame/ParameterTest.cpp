/*
 * Checks that a Parameter keeps its value, announces changes and stays tied to its owner. A value
 * travels from the parameter through configuration into Properties, optionally on to XML text and
 * back, and then through configure into another parameter; the tests compare both ends. Others fix
 * when the change signal fires, how old names and enumeration choices are handled, and which
 * attributes are written. The last ones show that parameters register with their Configurable on
 * construction, also when the owner is copied, and leave it on destruction.
 */
#include "frame/sdk/Parameter.h"
#include "host/core/LogCapture.h"
#include "host/core/PropertiesIO.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace Kestrion;

namespace
{
	// The tests below store these as integers, so the order matters: Flat is 0, Cylindrical 1 and
	// FanFlat 2.
	enum class Curvature
	{
		Flat,
		Cylindrical,
		FanFlat
	};

	// NaN is unequal to itself, so wherever it is expected the tests use std::isnan or compare
	// written text.
	constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
	constexpr double kInf = std::numeric_limits<double>::infinity();

	/// An owner with one parameter of every value type the configuration store must carry.
	struct AllTypes : Configurable
	{
		// Each member passes this and so joins the owner's parameter list, in the order of
		// declaration.
		Parameter<bool> p_bool{"bool", true, this};
		Parameter<int> p_int{"int", -7, this};
		Parameter<float> p_float{"float", 0.1f, this};
		Parameter<double> p_double{"double", 1.0 / 3.0, this};
		Parameter<double> p_nan{"nan", kNaN, this};
		Parameter<double> p_inf{"inf", -kInf, this};
		// Quotes, angle brackets, a line break and tabs are the characters that XML has to escape
		// or could normalise away.
		Parameter<std::string> p_string{"string", "a \"quoted\" <text>\nwith lines\tand tabs", this};
		Parameter<Filesystem::Path> p_path{"path", Filesystem::Path("/tmp/x y/z.raw"), this};
		// A number as small as 1e-300 would turn into zero if it were written with a fixed count
		// of decimals.
		Parameter<Eigen::Vector2d> p_v2{"v2", Eigen::Vector2d(1e-300, -2.5), this};
		Parameter<Eigen::Vector3d> p_v3{"v3", Eigen::Vector3d(kNaN, kInf, 3.0), this};
		Parameter<Eigen::Vector2i> p_v2i{"v2i", Eigen::Vector2i(3, -4), this};
		Parameter<Eigen::Matrix4d> p_m4{"m4", Eigen::Matrix4d::Identity(), this};
		Parameter<std::vector<bool>> p_bools{"bools", std::vector<bool>{true, false, true}, this};
		// An empty list must come back as an empty list and not as a missing value, which would
		// leave the target's own entries in place.
		Parameter<std::vector<int>> p_ints{"ints", std::vector<int>{}, this};
		Parameter<std::vector<Eigen::Vector2d>> p_v2s{"v2s", std::vector<Eigen::Vector2d>{{0.1, 0.2}, {kNaN, 4}}, this};
		Parameter<std::vector<Eigen::Vector3d>> p_v3s{"v3s", std::vector<Eigen::Vector3d>{}, this};
		Parameter<std::optional<double>> p_optD{"optD", std::optional<double>(), this};
		// The largest 64-bit unsigned value fits neither a signed integer nor, exactly, a double,
		// so a detour through either would change it.
		Parameter<std::optional<unsigned long>> p_optU{"optU", std::optional<unsigned long>(18446744073709551615ul), this};
		// Set to an empty text, which has to remain distinct from an optional without a value.
		Parameter<std::optional<std::string>> p_optS{"optS", std::optional<std::string>(""), this};
		Parameter<std::optional<std::vector<float>>> p_optVf{"optVf", std::optional<std::vector<float>>(std::vector<float>{1.5f, -0.f}), this};
		Parameter<unsigned long long> p_u64{"u64", 0xFFFFFFFFFFFFFFFFull, this};
		Parameter<Curvature> p_enum{"curvature", Curvature::Cylindrical, this};
	};

	// Compares the texts that Properties holds for the two values, not the values themselves, so
	// the verdict is as fine as that text. It also avoids the floating-point comparison that
	// treats 0 and -0 as equal.
	template <class T>
	bool sameBits(const T& a, const T& b)
	{
		Properties pa, pb;
		pa.setParam("x", a);
		pb.setParam("x", b);
		return pa.paramText("x") == pb.paramText("x");
	}

	// Gives every member a value that differs from the one in the source, so a parameter that
	// configure fails to read cannot pass by accident. A member added to AllTypes needs a line
	// here too.
	void scramble(AllTypes& t)
	{
		t.p_bool.setValue(false);
		t.p_int.setValue(0);
		t.p_float.setValue(0.f);
		t.p_double.setValue(0.0);
		t.p_nan.setValue(0.0);
		t.p_inf.setValue(0.0);
		t.p_string.setValue(std::string());
		t.p_path.setValue(Filesystem::Path());
		t.p_v2.setValue(Eigen::Vector2d::Zero());
		t.p_v3.setValue(Eigen::Vector3d::Zero());
		t.p_v2i.setValue(Eigen::Vector2i::Zero());
		t.p_m4.setValue(Eigen::Matrix4d::Zero());
		t.p_bools.setValue(std::vector<bool>{});
		t.p_ints.setValue(std::vector<int>{1, 2});
		t.p_v2s.setValue(std::vector<Eigen::Vector2d>{});
		t.p_v3s.setValue(std::vector<Eigen::Vector3d>{{1, 2, 3}});
		t.p_optD.setValue(std::optional<double>(2.0));
		t.p_optU.setValue(std::optional<unsigned long>());
		t.p_optS.setValue(std::optional<std::string>());
		t.p_optVf.setValue(std::optional<std::vector<float>>());
		t.p_u64.setValue(0ull);
		t.p_enum.setValue(Curvature::Flat);
	}
}

TEST(Parameter, EveryValueTypeSurvivesXmlBitForBit)
{
	AllTypes source;
	source.p_m4.setValue(Eigen::Matrix4d::Random() * 1e7);
	// The next double above 0.1 differs in the last bit only; written with 15 significant digits
	// it would read back as 0.1.
	source.p_double.setValue(std::nextafter(0.1, 1.0));
	Properties written;
	source.configuration(&written);
	// Goes through a string and not a file, so the whole path of writing and parsing is covered
	// without touching the disk.
	auto read = PropertiesIO::loadFromString(PropertiesIO::saveToString(written));
	ASSERT_TRUE(read);

	AllTypes target;
	scramble(target);
	target.configure(read.get());

	EXPECT_EQ(target.p_bool.value(), source.p_bool.value());
	EXPECT_EQ(target.p_int.value(), source.p_int.value());
	EXPECT_TRUE(sameBits(target.p_float.value(), source.p_float.value()));
	EXPECT_TRUE(sameBits(target.p_double.value(), source.p_double.value()));
	EXPECT_TRUE(std::isnan(target.p_nan.value()));
	EXPECT_EQ(target.p_inf.value(), -kInf);
	EXPECT_EQ(target.p_string.value(), source.p_string.value());
	EXPECT_EQ(target.p_path.value(), source.p_path.value());
	EXPECT_EQ(target.p_v2.value(), source.p_v2.value());
	EXPECT_TRUE(std::isnan(target.p_v3.value()[0]));
	// Only the last two elements are compared, because the NaN in front would make the whole
	// vectors unequal.
	EXPECT_EQ(target.p_v3.value().tail<2>(), source.p_v3.value().tail<2>());
	EXPECT_EQ(target.p_v2i.value(), source.p_v2i.value());
	EXPECT_EQ(target.p_m4.value(), source.p_m4.value());
	EXPECT_EQ(target.p_bools.value(), source.p_bools.value());
	EXPECT_TRUE(target.p_ints.value().empty());
	ASSERT_EQ(target.p_v2s.value().size(), 2u);
	EXPECT_EQ(target.p_v2s.value()[0], source.p_v2s.value()[0]);
	EXPECT_TRUE(std::isnan(target.p_v2s.value()[1][0]));
	EXPECT_TRUE(target.p_v3s.value().empty());
	EXPECT_FALSE(target.p_optD.value().has_value());
	EXPECT_EQ(target.p_optU.value(), source.p_optU.value());
	// Checked with ASSERT because the next line dereferences the optional.
	ASSERT_TRUE(target.p_optS.value().has_value());
	EXPECT_EQ(*target.p_optS.value(), "");
	ASSERT_TRUE(target.p_optVf.value().has_value());
	EXPECT_EQ(*target.p_optVf.value(), *source.p_optVf.value());
	// The comparison above cannot see a lost sign, since 0 equals -0; the sign bit has to be asked
	// for.
	EXPECT_TRUE(std::signbit((*target.p_optVf.value())[1]));
	EXPECT_EQ(target.p_u64.value(), source.p_u64.value());
	EXPECT_EQ(target.p_enum.value(), Curvature::Cylindrical);

	// Writing the target again gives the same text: nothing was lost on the way.
	Properties again;
	target.configuration(&again);
	// Comparing text also covers the NaN entries, for which a comparison of values would fail.
	EXPECT_EQ(PropertiesIO::saveToString(again), PropertiesIO::saveToString(written));
}

TEST(Parameter, ChangeSignalOnlyOnRealChanges)
{
	struct ParameterCase
	{
		const char* what;
		std::function<int()> run; // returns the number of emissions
	};
	// Counts the signals of a single assignment. The slot refers to the local n, so it must be
	// disconnected before the function returns, as the parameter lives on and is used by further
	// cases.
	auto count = [](auto& p, auto&& value) {
		int n = 0;
		auto c = p.signalValueChanged.connect([&] { ++n; });
		p.setValue(value);
		c->disconnect();
		return n;
	};
	Parameter<double> d("d", 1.0);
	Parameter<double> dn("dn", kNaN);
	Parameter<Eigen::Matrix4d> m("m", Eigen::Matrix4d::Identity());
	Parameter<std::vector<int>> v("v", std::vector<int>{1, 2});
	Parameter<std::optional<double>> o("o", std::optional<double>());
	Parameter<std::string> s("s", "abc");
	Eigen::Matrix4d withNaN = Eigen::Matrix4d::Identity();
	withNaN(2, 3) = kNaN;
	Parameter<Eigen::Matrix4d> mn("mn", withNaN);

	// The cases share the parameters above and build on each other: the optional is empty, is then
	// set to 0.0 and is emptied again. Changing their order changes the expected counts.
	const ParameterCase cases[] = {
		{"equal double", [&] { return count(d, 1.0); }},
		{"different double", [&] { return count(d, 2.0); }},
		{"NaN into NaN", [&] { return count(dn, kNaN); }},
		{"equal matrix expression", [&] { return count(m, Eigen::Matrix4d::Identity()); }},
		{"matrix element NaN twice", [&] { return count(mn, withNaN); }},
		{"equal list", [&] { return count(v, std::vector<int>{1, 2}); }},
		{"list differing in length", [&] { return count(v, std::vector<int>{1, 2, 0}); }},
		{"optional empty to empty", [&] { return count(o, std::optional<double>()); }},
		{"optional empty to set", [&] { return count(o, std::optional<double>(0.0)); }},
		{"optional set to empty", [&] { return count(o, std::optional<double>()); }},
		{"equal text", [&] { return count(s, std::string("abc")); }},
		{"other text", [&] { return count(s, std::string("abd")); }},
	};
	// Matched to the cases by position. Assigning NaN over NaN counts as a change, for a lone
	// double as well as for a matrix with one NaN element, because the comparison never finds them
	// equal.
	const int expected[] = {0, 1, 1, 0, 1, 0, 1, 0, 1, 1, 0, 1};
	for (size_t i = 0; i < std::size(cases); ++i)
		EXPECT_EQ(cases[i].run(), expected[i]) << cases[i].what;
}

TEST(Parameter, DeprecatedNames)
{
	Log::Capture log;
	Parameter<double> p("detectorOffsetY", 0.0);
	p.addDeprecatedName("a");
	p.addDeprecatedName("b");
	int emitted = 0;
	p.signalValueChanged.connect([&] { ++emitted; });

	Properties both;
	both.setParam("a", 1.5);
	both.setParam("b", 2.5);
	// Both old names are present; they are tried in the order in which they were added, so "a"
	// gives 1.5, and "b" is neither used nor warned about.
	p.configure(&both);
	EXPECT_EQ(p.value(), 1.5);
	auto warnings = log.entries("Core.Parameter", Log::Warning);
	ASSERT_EQ(warnings.size(), 1u);
	EXPECT_EQ(warnings[0].message, "Using deprecated parameter name 'a'. Please use: 'detectorOffsetY' instead.");

	// The current name wins silently.
	log.clear();
	// The old names are still in the same Properties, which makes this a test of precedence.
	both.setParam("detectorOffsetY", 3.5);
	p.configure(&both);
	EXPECT_EQ(p.value(), 3.5);
	EXPECT_TRUE(log.entries().empty());

	// Nothing found: nothing changes, nothing is emitted.
	emitted = 0;
	Properties none;
	// The name exists but its text cannot be read as a double, which is treated like a missing
	// entry: the 3.5 from before stays.
	none.setParam("detectorOffsetY", std::string("not a number"));
	p.configure(&none);
	EXPECT_EQ(p.value(), 3.5);
	EXPECT_EQ(emitted, 0);

	// The next configuration writes the current name only.
	Properties out;
	p.configuration(&out);
	EXPECT_EQ(out.paramNames(), std::vector<std::string>{"detectorOffsetY"});
}

TEST(Parameter, WarningIsNotBuiltBelowThreshold)
{
	Log::Capture log;
	// The level is global to the process, so it is saved here and put back before the checks run.
	int saved = Log::g_globalLevel;
	// At this level the warning about the old name is suppressed, yet the value itself must still
	// be taken over.
	Log::g_globalLevel = 4;
	Parameter<int> p("n", 0);
	p.addDeprecatedName("old");
	Properties props;
	props.setParam("old", 3);
	p.configure(&props);
	Log::g_globalLevel = saved;
	EXPECT_EQ(p.value(), 3);
	EXPECT_TRUE(log.entries().empty());
}

TEST(Parameter, ConfigurationWritesDefaultTypeAndAttributes)
{
	Parameter<float> f("f", 1.f);
	// The current value is moved away from the default, so that the later check for 1 shows that
	// the constructor's value is written as the default.
	f.setValue(1.25f);
	f.setRange(0.5f, 2.0f);
	f.setType(PropertiesDetail::ParamType(8));
	Parameter<int> i("i", 0);
	i.setRange(-3, 10);
	Parameter<float> tiny("tiny", 0.f);
	tiny.setRange(1e-7f, 2e-7f);

	Properties p;
	f.configuration(&p);
	i.configuration(&p);
	tiny.configuration(&p);
	// Floating-point bounds are written with six decimals where that suffices, integer bounds
	// without any.
	EXPECT_EQ(p.paramAttribute("f", "min"), "0.500000");
	EXPECT_EQ(p.paramAttribute("f", "max"), "2.000000");
	EXPECT_EQ(p.paramAttribute("i", "min"), "-3");
	EXPECT_EQ(p.paramAttribute("i", "max"), "10");
	// Bounds that six decimals would flatten to zero keep their value.
	EXPECT_NE(p.paramAttribute("tiny", "min"), p.paramAttribute("tiny", "max"));
	EXPECT_EQ(p.paramType("f"), 8);
	EXPECT_EQ(p.paramType("i"), 0);
	float def = 0;
	EXPECT_TRUE(p.paramDefault("f", def));
	EXPECT_EQ(def, 1.f);

	Parameter<bool> bare("bare", false);
	Properties q;
	// Attributes already stored under the name are replaced and not merged: the parameter has none
	// of its own, so the list ends up empty.
	q.setParamAttributes("bare", {{"stale", "1"}});
	bare.configuration(&q);
	EXPECT_TRUE(q.paramAttributes("bare").empty());
}

TEST(Parameter, EnumerationsOutsideTheirChoicesAreRefused)
{
	Log::Capture log;
	Parameter<Curvature> p("curvature", Curvature::Flat);
	// Without "keys" a choice is known by its position, so three names allow the numbers 0 to 2.
	p.setAttribute("values", "FLAT, CYLINDRICAL, FANFLAT");
	struct ParameterCase
	{
		int stored;
		Curvature expected;
	};
	// The parameter is kept across the rows. The first sets FanFlat, then 7 and -1 are refused and
	// leave it there, and 1 is accepted again; hence the two warnings below.
	const ParameterCase cases[] = {{2, Curvature::FanFlat}, {7, Curvature::FanFlat}, {-1, Curvature::FanFlat}, {1, Curvature::Cylindrical}};
	for (auto c : cases)
	{
		Properties props;
		props.setParam("curvature", c.stored);
		p.configure(&props);
		EXPECT_EQ(p.value(), c.expected) << c.stored;
	}
	EXPECT_EQ(log.entries("Core.Parameter", Log::Warning).size(), 2u);

	// With "keys" the choices are the numbers listed, wherever they stand in the list: a list
	// that leaves a choice out keeps the stored numbers of the others.
	Parameter<Curvature> keyed("keyed", Curvature::Flat);
	keyed.setAttribute("values", "FLAT, FANFLAT, NINE");
	keyed.setAttribute("keys", "0, 2, 9");
	// The number 9 is accepted although Curvature has no such enumerator, because it is a listed
	// key. Then 1 and 3 are refused and the 9 stays; 1 would have been valid as a position, which
	// shows that positions no longer count.
	const ParameterCase keyedCases[] = {{9, Curvature(9)}, {1, Curvature(9)}, {3, Curvature(9)}, {2, Curvature::FanFlat}, {0, Curvature::Flat}};
	// The log still holds the warnings of the first part, so only the increase is checked.
	const size_t warningsBefore = log.entries("Core.Parameter", Log::Warning).size();
	for (auto c : keyedCases)
	{
		Properties props;
		props.setParam("keyed", c.stored);
		keyed.configure(&props);
		EXPECT_EQ(keyed.value(), c.expected) << c.stored;
	}
	EXPECT_EQ(log.entries("Core.Parameter", Log::Warning).size(), warningsBefore + 2);

	// Without a list of choices every integer is kept as read.
	Parameter<Curvature> open("open", Curvature::Flat);
	Properties props;
	props.setParam("open", 9);
	open.configure(&props);
	EXPECT_EQ(int(open.value()), 9);
}

TEST(Parameter, AssignmentCopiesAndEmitsOnce)
{
	Parameter<double> a("a", 1.0), b("b", 1.0);
	a.setAttribute("min", "0");
	int n = 0;
	b.signalValueChanged.connect([&] { ++n; });
	// Both values are already 1.0 and only the attribute differs, yet the assignment emits once.
	// The name belongs to the target and is not copied.
	b = a;
	EXPECT_EQ(n, 1);
	EXPECT_EQ(b.name(), "b");
	EXPECT_EQ(b.attribute("min"), "0");
}

namespace
{
	struct ThreeParameterOwner : Configurable
	{
		Parameter<int> p_first{"first", 1, this};
		Parameter<std::string> p_second{"second", "two", this};
		Parameter<Eigen::Vector3d> p_third{"third", Eigen::Vector3d(1, 2, 3), this};
	};
}

TEST(Parameter, CopiedOwnerRegistersItsCopiedParametersInOrder)
{
	ThreeParameterOwner original;
	original.p_first.setValue(5);
	// The implicit copy constructor copies each member and skips the initializers that pass this,
	// so the copied parameters have to find their new owner in another way.
	ThreeParameterOwner copy(original);
	ASSERT_EQ(copy.parameters().size(), 3u);
	EXPECT_EQ(copy.parameters()[0], &copy.p_first);
	EXPECT_EQ(copy.parameters()[1], &copy.p_second);
	EXPECT_EQ(copy.parameters()[2], &copy.p_third);

	Properties p;
	copy.configuration(&p);
	EXPECT_EQ(p.paramNames(), (std::vector<std::string>{"first", "second", "third"}));
	EXPECT_EQ(copy.p_first.value(), 5);

	int originalChanges = 0, copyChanges = 0;
	original.signalParametersChanged.connect([&] { ++originalChanges; });
	copy.signalParametersChanged.connect([&] { ++copyChanges; });
	// The two owners must be fully separate: the change reaches neither the value nor the signal
	// of the original.
	copy.p_first.setValue(9);
	EXPECT_EQ(original.p_first.value(), 5);
	EXPECT_EQ(originalChanges, 0);
	EXPECT_EQ(copyChanges, 1);
	// Copying must not have added to the original's list or altered what it points to.
	ASSERT_EQ(original.parameters().size(), 3u);
	EXPECT_EQ(original.parameters()[0], &original.p_first);

	// A lone copy of a member is not registered with anybody.
	Parameter<int> lone(original.p_first);
	EXPECT_EQ(lone.owner(), nullptr);
}

TEST(Parameter, DestroyedParameterLeavesItsOwner)
{
	ThreeParameterOwner owner;
	{
		// The inner block ends the parameter's life before that of its owner, which is the order
		// under test.
		Parameter<double> extra("extra", 1.0, &owner);
		EXPECT_EQ(owner.parameters().size(), 4u);
	}
	EXPECT_EQ(owner.parameters().size(), 3u);
	Properties p;
	// A pointer left behind in the owner's list would be followed here after its target was
	// destroyed.
	owner.configuration(&p);
	EXPECT_FALSE(p.hasParam("extra"));
}
