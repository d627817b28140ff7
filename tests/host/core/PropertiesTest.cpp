/*
 * Checks how a Properties block stores named values and sub-blocks, and what PropertiesIO makes of
 * it as text and files. The tests build a block in memory, edit or query it, and often pass it
 * through saveToString and loadFromString to compare the copy with the source. Reads go through
 * param(), which reports success as a bool and writes to the caller's variable only when the
 * stored text converts. Loading yields an owning pointer that is null on failure, so each test
 * asserts it before looking inside.
 */
#include "host/core/LogCapture.h"
#include "host/core/Properties.h"
#include "host/core/PropertiesIO.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

using namespace Kestrion;

TEST(Properties, SubBlocksKeepOrderAndDuplicates)
{
	Properties root("root");
	auto* first = root.addSubProperties("Geometry");
	root.addSubProperties("Other");
	auto* second = root.addSubProperties("Geometry");
	first->setParam("n", 1);
	second->setParam("n", 2);
	// Of two blocks with the same name, a lookup by name finds the one added first. The other can
	// be reached only through its pointer or its place in the list.
	EXPECT_EQ(root.subProperties("Geometry"), first);
	EXPECT_EQ(root.subProperties("Missing"), nullptr);
	// The flag decides whether a missing block is created. The count of 4 below (Geometry, Other,
	// Geometry, Created) shows that neither lookup of Missing added one.
	EXPECT_EQ(root.subProperties("Missing", false), nullptr);
	EXPECT_NE(root.subProperties("Created", true), nullptr);
	EXPECT_EQ(root.subPropertiesCount(), 4u);

	auto back = PropertiesIO::loadFromString(PropertiesIO::saveToString(root));
	ASSERT_TRUE(back);
	EXPECT_EQ(*back, root);
	auto list = back->subPropertiesList();
	int n = 0;
	// Position 2 is the second Geometry block, so reading 2 here proves that order and duplicates
	// both survived. A reader that merged equal names would leave a shorter list.
	ASSERT_TRUE(list[2]->param("n", n));
	EXPECT_EQ(n, 2);

	// Blocks are deleted by pointer, not by name, so the duplicate stays and the name lookup moves
	// on to it. Deleting a pointer that is no longer a child just returns false.
	EXPECT_TRUE(root.deleteSubProperty(first));
	EXPECT_FALSE(root.deleteSubProperty(first));
	EXPECT_EQ(root.subProperties("Geometry"), second);
}

TEST(Properties, UnreadableValuesLeaveTheTargetAlone)
{
	Properties p;
	p.setParam("text", std::string("12 apples"));
	p.setParam("three", std::vector<double>{1, 2, 3});
	p.setParam("empty", std::optional<double>());
	// The starting values differ from anything a partial read could leave behind: 12 from "12
	// apples", or 1 and 2 from the three-element list.
	int i = 5;
	Eigen::Vector2d v(7, 8);
	double d = 9;
	EXPECT_FALSE(p.param("text", i));
	EXPECT_FALSE(p.param("three", v)); // wrong element count
	EXPECT_FALSE(p.param("empty", d)); // a null entry is no double
	EXPECT_FALSE(p.param("missing", d));
	EXPECT_EQ(i, 5);
	EXPECT_EQ(v, Eigen::Vector2d(7, 8));
	EXPECT_EQ(d, 9);
	// Starts out filled, so the read has to clear it. For an optional target a null entry is a
	// valid value, hence true and not false.
	std::optional<double> o = 1.0;
	EXPECT_TRUE(p.param("empty", o));
	EXPECT_FALSE(o.has_value());
}

TEST(Properties, AttributesTypesAndDefaultsSurviveText)
{
	Properties p("block");
	// Quotes, ampersands and angle brackets need escaping in an XML attribute. So does the
	// newline, because a parser turns a raw one into a space.
	p.setAttributes({{"doNotDeleteIfEmpty", "1"}, {"quote", "a\"b<c>&\n"}});
	// The third argument is the default, kept beside the value: here the value is 1 and the
	// default 0.
	p.setParam("curvature", 1, 0);
	p.setParamType("curvature", PropertiesDetail::ParamType(8));
	p.setParamAttributes("curvature", {{"values", "FLAT, CYLINDRICAL, FANFLAT"}});
	// The value is null while the default is "x". The two must be written separately, or the null
	// value would take the default with it.
	p.setParam("name", std::optional<std::string>(), std::optional<std::string>("x"));
	auto back = PropertiesIO::loadFromString(PropertiesIO::saveToString(p));
	ASSERT_TRUE(back);
	EXPECT_EQ(*back, p);
	EXPECT_EQ(back->paramType("curvature"), 8);
	std::optional<std::string> def;
	EXPECT_TRUE(back->paramDefault("name", def));
	EXPECT_EQ(def, "x");
}

TEST(Properties, BrokenTextGivesNothing)
{
	// The cases are empty text, an unclosed root, text without markup, a wrong root element, and
	// well-formed XML whose property and param have no name. Each must give null, not a partly
	// filled block.
	for (const char* text : {"", "<propertyfile>", "not xml at all", "<other/>", "<propertyfile><property><param value=\"1\"/></property></propertyfile>"})
		EXPECT_EQ(PropertiesIO::loadFromString(text), nullptr) << text;
}

TEST(Properties, FailedFileSaveKeepsTheOldFile)
{
	auto dir = std::filesystem::temp_directory_path() / "kestrion-props-test";
	// A failed ASSERT returns before remove_all, so the folder may be left from an earlier run;
	// create_directories accepts one that exists.
	std::filesystem::create_directories(dir);
	auto file = (dir / "parameters.xml").string();
	Properties p("x");
	p.setParam("a", 1.5);
	ASSERT_TRUE(PropertiesIO::saveToFile(p, file));
	auto back = PropertiesIO::loadFromFile(file);
	ASSERT_TRUE(back);
	EXPECT_EQ(*back, p);
	// The parent folder does not exist. The save has to report that with false and not create the
	// folder.
	EXPECT_FALSE(PropertiesIO::saveToFile(p, (dir / "no-such-folder" / "f.xml").string()));
	EXPECT_EQ(PropertiesIO::loadFromFile((dir / "missing.xml").string()), nullptr);
	std::filesystem::remove_all(dir);
}

namespace
{
	/// Properties text with `depth` blocks nested in each other.
	std::string nestedText(int depth)
	{
		// The propertyfile element is not counted as a level. Depth 2 gives two nested property
		// elements, the outer one being the block that loadFromString returns.
		std::string text = "<propertyfile version=\"1.1\">";
		for (int i = 0; i < depth; ++i)
			text += "<property name=\"a\">";
		for (int i = 0; i < depth; ++i)
			text += "</property>";
		return text + "</propertyfile>";
	}
}

// Deep nesting once overflowed the stack of the recursive reader.
TEST(Properties, NestingBeyondTheStatedDepthIsRefused)
{
	std::string error;
	auto deepest = PropertiesIO::loadFromString(nestedText(PropertiesIO::kMaxDepth), 0, &error);
	ASSERT_TRUE(deepest) << error;
	// Starts at 1 because the returned block is itself the first level; the loop then follows the
	// single child of each block down.
	int depth = 1;
	for (const Properties* p = deepest.get(); p->subPropertiesCount() > 0; p = p->subPropertiesList().front())
		++depth;
	EXPECT_EQ(depth, PropertiesIO::kMaxDepth);
	// A tree at the limit must also survive being saved, so the writer may not add a level of its
	// own.
	auto again = PropertiesIO::loadFromString(PropertiesIO::saveToString(*deepest));
	ASSERT_TRUE(again);
	EXPECT_EQ(*again, *deepest);

	// One level too many pins the exact boundary; the large depths could exhaust the stack if the
	// whole nesting were followed before the check.
	for (int tooDeep : {PropertiesIO::kMaxDepth + 1, 20000, 200000})
	{
		// Cleared on each pass, so that the message of the previous depth cannot satisfy the
		// comparison.
		error.clear();
		EXPECT_EQ(PropertiesIO::loadFromString(nestedText(tooDeep), 0, &error), nullptr) << tooDeep;
		EXPECT_EQ(error, "blocks nested deeper than " + std::to_string(PropertiesIO::kMaxDepth) + " levels");
	}
}

// A block of many entries is built in linear time (the quadratic search took minutes here) and
// keeps insertion order and its lookups through inserts, rewrites and removals.
TEST(Properties, ManyEntriesKeepOrderAndLookups)
{
	constexpr int n = 100000;
	Properties p;
	for (int i = 0; i < n; ++i)
		p.setParam("k" + std::to_string(i), i);
	p.setParam("k0", -1); // a rewrite keeps the entry's place
	p.removeParam("k1");
	p.removeParam("missing");
	// 100000 inserts, less the one removal. Rewriting k0 adds nothing, and removing a key that is
	// not there changes nothing.
	ASSERT_EQ(p.entries().size(), size_t(n - 1));
	EXPECT_EQ(p.entries().front().name, "k0");
	EXPECT_EQ(p.entries()[1].name, "k2");
	EXPECT_EQ(p.entries().back().name, "k" + std::to_string(n - 1));
	EXPECT_FALSE(p.hasParam("k1"));
	// k2 and everything behind it moved up one place when k1 was removed. An index still holding
	// the old positions would return a neighbour's value, for example 3 for k2.
	for (int i : {0, 2, 3, n / 2, n - 1})
	{
		int v = -2;
		ASSERT_TRUE(p.param("k" + std::to_string(i), v)) << i;
		EXPECT_EQ(v, i == 0 ? -1 : i);
	}
	// A removed key that is set again counts as new, so it goes to the end and not back to its old
	// second place.
	p.setParam("k1", 1);
	EXPECT_EQ(p.entries().back().name, "k1");

	// Copies and text keep the lookups too.
	Properties copy = p;
	auto back = PropertiesIO::loadFromString(PropertiesIO::saveToString(copy));
	ASSERT_TRUE(back);
	int v = 0;
	EXPECT_TRUE(back->param("k" + std::to_string(n / 3), v));
	EXPECT_EQ(v, n / 3);
	EXPECT_EQ(*back, p);
}

// Text that does not convert is never read as a value: the target keeps its value, with a
// warning naming the key; entries written with a type check user text against it.
TEST(Properties, TextThatDoesNotConvertIsReportedAndCheckable)
{
	Properties p;
	p.setParam("count", 4);
	p.setParam("scale", 1.5);
	p.setParam("flag", true);
	p.setParam("offset", Eigen::Vector2d(1, 2));
	p.setParam("limit", std::optional<double>(3.0));
	p.setParam("label", std::string("x"));
	// Gives the key a type without setting a value here, so text for it can be checked: four
	// integers pass, two do not.
	p.acceptParam<Eigen::Vector4i>("cropping");
	struct Case
	{
		const char* key;
		const char* text;
		bool accepted;
	};
	// 99999999999 does not fit an int and 1e999 does not fit a double, so both are refused, while
	// "nan" is accepted as a double. A string entry takes any text, and so does an unknown key,
	// which has no type to check against.
	const Case cases[] = {
		{"count", "12", true}, {"count", " -7 ", true}, {"count", "abc", false}, {"count", "1e3", false}, {"count", "99999999999", false},
		{"count", "", false}, {"count", "4.5", false}, {"scale", "1e3", true}, {"scale", "nan", true}, {"scale", "1,5", false},
		{"scale", "1e999", false}, {"flag", "true", true}, {"flag", "yes", false}, {"offset", "3 4", true}, {"offset", "3", false},
		{"limit", "2", true}, {"limit", "two", false}, {"label", "anything \x1b", true}, {"unknown", "anything", true},
		{"cropping", "1 2 3 4", true}, {"cropping", "1 2", false},
	};
	for (const auto& c : cases)
		EXPECT_EQ(p.acceptsText(c.key, c.text), c.accepted) << c.key << "=" << c.text;

	Log::Capture log;
	// Setting text does not check it: the unconvertible text is stored, and the failure shows when
	// param() reads it as an int.
	p.setParamText("count", "12 apples\x1b[2J");
	int count = 4;
	EXPECT_FALSE(p.param("count", count));
	EXPECT_EQ(count, 4);
	auto warnings = log.entries("Core.Properties", Log::Warning);
	ASSERT_EQ(warnings.size(), 1u);
	// The escape byte must appear in the message as the four characters \x1b, so that stored text
	// cannot control the terminal showing the log.
	EXPECT_EQ(warnings[0].message, "Ignoring the value '12 apples\\x1b[2J' of 'count': it does not convert to the expected type.");

	// A missing key or an empty optional is no conversion failure.
	log.clear();
	double d = 0;
	std::optional<double> o;
	p.setParam("empty", std::optional<double>());
	EXPECT_FALSE(p.param("missing", d));
	EXPECT_FALSE(p.param("empty", d));
	EXPECT_TRUE(p.param("empty", o));
	EXPECT_TRUE(log.entries().empty());
}
