/*
 * Joins scalar, vector and matrix wrappers into one flat list of doubles and checks names, values
 * and write-back by position. Values written through a clone land in the same parameters, and a
 * parameter signals only if its value differs.
 */
#include "host/core/ParameterWrapper.h"

#include <gtest/gtest.h>

using namespace Kestrion;

TEST(ParameterWrapper, CombinedWrapperRoundTripsAndAnnouncesChanges)
{
	Parameter<double> s("angle", 0.5);
	Parameter<Eigen::Vector3d> v("offset", Eigen::Vector3d(1, 2, 3));
	Parameter<Eigen::Matrix4d> m("pose", Eigen::Matrix4d::Identity());

	CombinedParameterWrapper combined;
	combined.addParamWrapper(ScalarParameterWrapper<Parameter<double>>(s));
	combined.addParamWrapper(VectorParameterWrapper<Parameter<Eigen::Vector3d>>(v, "t"));
	combined.addParamWrapper(MatrixParameterWrapper<Parameter<Eigen::Matrix4d>>(m));
	ASSERT_EQ(combined.dim(), 1 + 3 + 16);
	EXPECT_EQ(combined.name(0), "angle");
	EXPECT_EQ(combined.name(2), "t[1]");
	// The matrix starts at 4 (1 scalar + 3 vector entries) and counts row by row, so 7 = 1 * 4 + 3
	// is row 1, column 3.
	EXPECT_EQ(combined.name(4 + 7), "pose(1,3)");
	EXPECT_EQ(combined.name(99), "");

	auto values = combined.values();
	EXPECT_EQ(values[0], 0.5);
	EXPECT_EQ(values[3], 3.0);
	EXPECT_EQ(values[4], 1.0);

	int changes = 0;
	for (ParameterBase* p : std::initializer_list<ParameterBase*>{&s, &v, &m})
		p->signalValueChanged.connect([&] { ++changes; });

	auto clone = combined.clone();
	values[0] = 0.75;
	values[4 + 3] = 10.0; // pose(0,3): x translation
	clone->deserialize(values.data());
	EXPECT_EQ(s.value(), 0.75);
	EXPECT_EQ(m.value()(0, 3), 10.0);
	EXPECT_EQ(v.value(), Eigen::Vector3d(1, 2, 3));
	EXPECT_EQ(changes, 2); // the unchanged vector stays quiet
}
