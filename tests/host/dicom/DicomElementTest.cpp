// Typed elements read whatever VR the data set carries; values that do not parse completely, or
// that are not finite, count as absent; modules report missing and invalid elements.
#include "host/dicom/DicomModule.h"

#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <gtest/gtest.h>

using namespace Kestrion;

namespace
{
	struct Object : Dicom::ModuleList
	{
		DcmDataset data;
		DcmItem* dataset() const override { return const_cast<DcmDataset*>(&data); }
	};

	template <class T>
	bool validAs(DcmDataset& data, const DcmTagKey& tag, T& value)
	{
		Object object;
		object.data = data;
		Dicom::Module module(object, 1);
		Dicom::Element<T> element(module, tag, 1, false);
		value = element.value();
		return element.isValid();
	}
}

TEST(DicomElement, ValuesParseFromEveryVrOrCountAsAbsent)
{
	DcmDataset data;
	const Float32 binary[2] = {0.5f, -2.0f};
	data.putAndInsertFloat32Array(DcmTag(0x0009, 0x1001, EVR_FL), binary, 2);
	data.putAndInsertUint16(DCM_Rows, 768);
	data.putAndInsertString(DcmTag(0x0009, 0x1002, EVR_DS), "1e400");
	data.putAndInsertString(DcmTag(0x0009, 0x1003, EVR_DS), " 12.5 \\ -3");
	data.putAndInsertString(DcmTag(0x0009, 0x1004, EVR_IS), "3.5");
	data.putAndInsertUint8Array(DcmTag(0x0009, 0x1005, EVR_OB), reinterpret_cast<const Uint8*>("42\0\0"), 4);
	data.putAndInsertString(DCM_Manufacturer, "Maker");
	data.putAndInsertString(DcmTag(0x0009, 0x1006, EVR_DS), "");

	std::vector<double> list;
	EXPECT_TRUE(validAs(data, DcmTagKey(0x0009, 0x1001), list));
	EXPECT_EQ(list, (std::vector<double>{0.5, -2.0}));
	int rows = 0;
	EXPECT_TRUE(validAs(data, DCM_Rows, rows));
	EXPECT_EQ(rows, 768);
	double d = 1.0;
	EXPECT_FALSE(validAs(data, DcmTagKey(0x0009, 0x1002), d)); // overflows to infinity
	Eigen::Vector2d pair;
	EXPECT_TRUE(validAs(data, DcmTagKey(0x0009, 0x1003), pair));
	EXPECT_EQ(pair, Eigen::Vector2d(12.5, -3));
	EXPECT_FALSE(validAs(data, DcmTagKey(0x0009, 0x1003), d)); // two values for one
	int whole = 0;
	EXPECT_FALSE(validAs(data, DcmTagKey(0x0009, 0x1004), whole));
	EXPECT_TRUE(validAs(data, DcmTagKey(0x0009, 0x1005), d)); // bytes taken as text up to the padding
	EXPECT_EQ(d, 42.0);
	std::string text;
	EXPECT_TRUE(validAs(data, DCM_Manufacturer, text));
	EXPECT_EQ(text, "Maker");
	EXPECT_FALSE(validAs(data, DcmTagKey(0x0009, 0x1006), d));
	EXPECT_FALSE(validAs(data, DcmTagKey(0x0009, 0x1099), d));
}

TEST(DicomElement, ModuleReportsMissingAndInvalidElements)
{
	Object object;
	object.data.putAndInsertString(DcmTag(0x0018, 0x1510, EVR_DS), "720");
	Dicom::Module module(object, 0);
	Dicom::Element<double> angle(module, DcmTagKey(0x0018, 0x1510), 1, false);
	angle.setValidator([](const double& v) { return v >= -360 && v <= 360; });
	Dicom::Element<double> distance(module, DcmTagKey(0x0018, 0x1110), 0, false);
	std::vector<std::string> seen;
	module.registerErrorHandler([&](const Dicom::Error& e) { seen.push_back(std::to_string(e.code) + " " + e.text); });
	module.checkErrors(false);
	EXPECT_EQ(seen, (std::vector<std::string>{"2 Element has invalid value: (0018,1510) PositionerPrimaryAngle (720)", "1 Missing mandatory element: (0018,1110) DistanceSourceToDetector"}));
	seen.clear();
	module.checkErrors(true);
	EXPECT_EQ(seen.size(), 1u);
	EXPECT_EQ(object.modules().size(), 1u);
}

// A string of many values is read in one pass: 100 000 decimal values (DCMTK renders them one by
// one, each found from the start) and a code string of as many, each without its padding.
TEST(DicomElement, ManyValuesOfOneStringAreReadInOnePass)
{
	constexpr int n = 100000;
	std::string decimals, codes;
	for (int i = 0; i < n; ++i)
	{
		decimals += (i ? "\\" : "") + std::to_string(i) + ".5";
		codes += i ? "\\AB" : "AB";
	}
	DcmDataset data;
	data.putAndInsertString(DcmTag(0x0009, 0x1001, EVR_DS), decimals.c_str());
	data.putAndInsertString(DCM_ImageType, (codes + " ").c_str());
	data.putAndInsertString(DcmTag(0x0009, 0x1002, EVR_LO), "A \\B  ");
	std::vector<double> list;
	ASSERT_TRUE(validAs(data, DcmTagKey(0x0009, 0x1001), list));
	ASSERT_EQ(list.size(), size_t(n));
	for (int i : {0, 1, n / 2, n - 1})
		EXPECT_EQ(list[size_t(i)], i + 0.5);
	std::string text;
	ASSERT_TRUE(validAs(data, DCM_ImageType, text));
	EXPECT_EQ(text.size(), size_t(3 * n - 1));
	EXPECT_EQ(text.substr(text.size() - 5), "AB\\AB");
	EXPECT_TRUE(validAs(data, DcmTagKey(0x0009, 0x1002), text));
	EXPECT_EQ(text, "A\\B");
}
