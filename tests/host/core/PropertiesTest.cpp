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
	EXPECT_EQ(root.subProperties("Geometry"), first);
	EXPECT_EQ(root.subProperties("Missing"), nullptr);
	EXPECT_EQ(root.subProperties("Missing", false), nullptr);
	EXPECT_NE(root.subProperties("Created", true), nullptr);
	EXPECT_EQ(root.subPropertiesCount(), 4u);

	auto back = PropertiesIO::loadFromString(PropertiesIO::saveToString(root));
	ASSERT_TRUE(back);
	EXPECT_EQ(*back, root);
	auto list = back->subPropertiesList();
	int n = 0;
	ASSERT_TRUE(list[2]->param("n", n));
	EXPECT_EQ(n, 2);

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
	std::optional<double> o = 1.0;
	EXPECT_TRUE(p.param("empty", o));
	EXPECT_FALSE(o.has_value());
}

TEST(Properties, AttributesTypesAndDefaultsSurviveText)
{
	Properties p("block");
	p.setAttributes({{"doNotDeleteIfEmpty", "1"}, {"quote", "a\"b<c>&\n"}});
	p.setParam("curvature", 1, 0);
	p.setParamType("curvature", PropertiesDetail::ParamType(8));
	p.setParamAttributes("curvature", {{"values", "FLAT, CYLINDRICAL, FANFLAT"}});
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
	for (const char* text : {"", "<propertyfile>", "not xml at all", "<other/>", "<propertyfile><property><param value=\"1\"/></property></propertyfile>"})
		EXPECT_EQ(PropertiesIO::loadFromString(text), nullptr) << text;
}

TEST(Properties, FailedFileSaveKeepsTheOldFile)
{
	auto dir = std::filesystem::temp_directory_path() / "kestrion-props-test";
	std::filesystem::create_directories(dir);
	auto file = (dir / "parameters.xml").string();
	Properties p("x");
	p.setParam("a", 1.5);
	ASSERT_TRUE(PropertiesIO::saveToFile(p, file));
	auto back = PropertiesIO::loadFromFile(file);
	ASSERT_TRUE(back);
	EXPECT_EQ(*back, p);
	EXPECT_FALSE(PropertiesIO::saveToFile(p, (dir / "no-such-folder" / "f.xml").string()));
	EXPECT_EQ(PropertiesIO::loadFromFile((dir / "missing.xml").string()), nullptr);
	std::filesystem::remove_all(dir);
}
