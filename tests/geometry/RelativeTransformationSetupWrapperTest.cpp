// Transformation setups: matrix and iso-centre descriptions kept consistent, saving the master.
#include "geometry/RelativeTransformationSetupWrapper.h"
#include "host/core/Properties.h"
#include "host/lib/Pose.h"

#include <gtest/gtest.h>

#include <Eigen/Geometry>

using namespace Kestrion;
using namespace Kestrion::CT;

namespace
{
	Eigen::Matrix4d translationTo(double x, double y, double z)
	{
		Eigen::Matrix4d t = Eigen::Matrix4d::Identity();
		t.block<3, 1>(0, 3) = Eigen::Vector3d(x, y, z);
		return t;
	}
}

TEST(RelativeTransformationSetupWrapper, DefaultsAndSavedKeys)
{
	RelativeTransformationSetupWrapper w;
	EXPECT_TRUE(w.p_transformation.value().isIdentity(0.0));
	EXPECT_FALSE(w.p_useIsoCenterParameters.value());
	EXPECT_EQ(w.p_reference.value(), RelativeTransformationConfig::World);
	EXPECT_TRUE(w.p_keepSourceFixedRelativeToDetector.value());
	EXPECT_EQ(w.p_isoRotation.attribute("hidden"), "true");
	Properties p;
	w.configuration(&p);
	// In matrix mode no iso-centre parameter is written, because those values are derived from the
	// matrix.
	EXPECT_EQ(p.paramNames(), (std::vector<std::string>{"keepSourceFixedRelativeToDetector", "reference", "useIsoCenterParameters", "transformation"}));
	EXPECT_EQ(p.paramType("reference"), 8);
}

// Setting the matrix must update the hidden iso-centre parameters at once, without a separate
// call.
TEST(RelativeTransformationSetupWrapper, MatrixModeDerivesIsoParameters)
{
	RelativeTransformationSetupWrapper w;
	w.p_transformation.setValue(translationTo(10, 0, 0));
	EXPECT_TRUE(w.p_isoCenterOffset.value().isApprox(Eigen::Vector3d(10, 0, 0)));
	EXPECT_TRUE(w.p_isoRotation.value().isZero(1e-12));

	int rotationSignals = 0, offsetSignals = 0;
	w.p_isoRotation.signalValueChanged.connect([&] { ++rotationSignals; });
	w.p_isoCenterOffset.signalValueChanged.connect([&] { ++offsetSignals; });
	// The same matrix again derives the same parameters, so neither signal may fire. The slots
	// were connected after the first change and count only this one.
	w.p_transformation.setValue(translationTo(10, 0, 0));
	EXPECT_EQ(rotationSignals, 0);
	EXPECT_EQ(offsetSignals, 0);
}

TEST(RelativeTransformationSetupWrapper, IsoAndMatrixDescriptionsAreInverse)
{
	// Random rigid motions about a non-zero centre: iso -> matrix -> iso gives the same motion.
	std::srand(7);
	for (int k = 0; k < 20; ++k)
	{
		RelativeTransformationSetupWrapper iso;
		iso.p_useIsoCenterParameters.setValue(true);
		// Eigen draws each component from -1 to 1 using std::rand, which is why the fixed seed
		// above makes the cases repeatable. The centre therefore stays within 50 per axis, the
		// angles within 80 and the offset within 20.
		iso.p_isoRotationCenter.setValue(Eigen::Vector3d::Random() * 50);
		iso.p_isoRotation.setValue(Eigen::Vector3d::Random() * 80);
		iso.p_isoCenterOffset.setValue(Eigen::Vector3d::Random() * 20);
		const Eigen::Matrix4d t = iso.p_transformation.value();
		// T maps x to R (x + offset - c) + c.
		const Eigen::Matrix3d r = Pose::eulerToRotation(iso.p_isoRotation.value());
		const Eigen::Vector3d x(1, 2, 3);
		const Eigen::Vector3d expected = r * (x + iso.p_isoCenterOffset.value() - iso.p_isoRotationCenter.value()) + iso.p_isoRotationCenter.value();
		EXPECT_TRUE((t * x.homogeneous()).head<3>().isApprox(expected, 1e-12));

		RelativeTransformationSetupWrapper matrix;
		// The centre is set first because the derived offset depends on it: with t as the
		// translation of T, the offset is R^T (t - c) + c.
		matrix.p_isoRotationCenter.setValue(iso.p_isoRotationCenter.value());
		matrix.p_transformation.setValue(t);
		EXPECT_TRUE(matrix.p_isoCenterOffset.value().isApprox(iso.p_isoCenterOffset.value(), 1e-9));
		// Compares rotation matrices and not the angles, since different Euler triples can
		// describe the same rotation.
		EXPECT_TRUE(Pose::eulerToRotation(matrix.p_isoRotation.value()).isApprox(r, 1e-12));
	}
}

TEST(RelativeTransformationSetupWrapper, CentreThreshold)
{
	// The two values lie on either side of 1e-12, below which the centre is treated as zero.
	for (double z : {1e-13, 1e-11})
	{
		RelativeTransformationSetupWrapper w;
		w.p_useIsoCenterParameters.setValue(true);
		w.p_isoRotation.setValue(Eigen::Vector3d(0, 0, 90));
		w.p_isoRotationCenter.setValue(Eigen::Vector3d(0, 0, z));
		// A turn about z moves no z component, so probe with x instead: c - R c is zero along z.
		w.p_isoRotationCenter.setValue(Eigen::Vector3d(z, 0, 0));
		// With c = (z, 0, 0) and a quarter turn about z, R c lies on the y axis, so c - R c has a
		// y entry of magnitude z. For 1e-13 it must be exactly 0, for 1e-11 it must remain.
		const double shiftY = w.p_transformation.value()(1, 3);
		if (z < 1e-12)
			EXPECT_EQ(shiftY, 0.0);
		else
			EXPECT_NE(shiftY, 0.0);
	}
}

TEST(RelativeTransformationSetupWrapper, ModeSwitchOnlyTogglesVisibility)
{
	RelativeTransformationSetupWrapper w;
	w.p_transformation.setValue(translationTo(1, 2, 3));
	const Eigen::Matrix4d before = w.p_transformation.value();
	w.p_useIsoCenterParameters.setValue(true);
	// Exact comparison: the iso-centre parameters already describe this matrix, so the switch must
	// not recompute it with rounding errors.
	EXPECT_EQ(w.p_transformation.value(), before);
	EXPECT_EQ(w.p_transformation.attribute("hidden"), "true");
	EXPECT_EQ(w.p_isoCenterOffset.attribute("hidden"), "false");
}

TEST(RelativeTransformationSetupWrapper, SaveAndLoadPerReference)
{
	RelativeTransformationSetupWrapper iso;
	iso.p_useIsoCenterParameters.setValue(true);
	iso.p_isoCenterOffset.setValue(Eigen::Vector3d(4, 5, 6));
	iso.p_isoRotation.setValue(Eigen::Vector3d(10, 20, 30));
	Properties p;
	iso.configuration(&p);
	// In iso-centre mode those parameters are the master. The matrix is left out and has to be
	// derived again on loading, as the last check of this part confirms.
	EXPECT_FALSE(p.hasParam("transformation"));
	RelativeTransformationSetupWrapper read;
	read.configure(&p);
	EXPECT_TRUE(read.p_useIsoCenterParameters.value());
	EXPECT_TRUE(read.p_transformation.value().isApprox(iso.p_transformation.value(), 1e-14));

	// With reference Detector the matrix is saved and the mode flag is neither written nor read.
	iso.p_reference.setValue(RelativeTransformationConfig::Detector);
	// A fresh object, so keys written to p cannot satisfy or spoil the checks. The wrapper is
	// still in iso-centre mode here, which shows that the reference decides what is saved.
	Properties q;
	iso.configuration(&q);
	EXPECT_TRUE(q.hasParam("transformation"));
	EXPECT_FALSE(q.hasParam("isoRotation"));
	EXPECT_FALSE(q.hasParam("useIsoCenterParameters"));
}

TEST(RelativeTransformationSetupWrapper, CopyIsIndependentAndKeepsSlots)
{
	RelativeTransformationSetupWrapper a;
	a.p_transformation.setValue(translationTo(3, 0, 0));
	RelativeTransformationSetupWrapper b(a);
	EXPECT_EQ(b.parameters().size(), a.parameters().size());
	b.p_transformation.setValue(translationTo(0, 7, 0));
	// The copy's matrix must update the copy's own offset. If its slots still acted on the
	// original, b would keep (3, 0, 0) and a would change.
	EXPECT_TRUE(b.p_isoCenterOffset.value().isApprox(Eigen::Vector3d(0, 7, 0)));
	EXPECT_TRUE(a.p_isoCenterOffset.value().isApprox(Eigen::Vector3d(3, 0, 0)));
}

TEST(RelativeTransformationConfig, ApplyInWorldAndDetectorFrames)
{
	Eigen::Matrix4d w = translationTo(0, 0, 500);
	const Eigen::Matrix4d t = translationTo(10, 0, 0);
	Eigen::Vector3d s(0, 0, -1000);
	RelativeTransformationConfig config;
	config.p_keepSourceFixedRelativeToDetector.setValue(false);
	// apply() changes w and s in place. The source starts at (0, 0, -1500) in the world, since w
	// shifts by 500 in z, and the new matrix takes that point to (10, 0, -1000).
	config.apply(t, w, s);
	EXPECT_TRUE(w.isApprox(translationTo(10, 0, 500)));
	// The source stayed where it was in the world, so in detector space it moved by +10 in x.
	EXPECT_TRUE(s.isApprox(Eigen::Vector3d(10, 0, -1000)));

	Eigen::Matrix4d rot = Eigen::Matrix4d::Identity();
	// A rotation is used because it does not commute with the shift (1, 2, 3). The pure
	// translations above give the same matrix in either order and could not tell the two sides
	// apart.
	rot.block<3, 3>(0, 0) = Eigen::AngleAxisd(0.3, Eigen::Vector3d::UnitZ()).toRotationMatrix();
	Eigen::Matrix4d w2 = translationTo(1, 2, 3);
	Eigen::Vector3d s2(1, 1, -900);
	config.p_reference.setValue(RelativeTransformationConfig::Detector);
	config.p_keepSourceFixedRelativeToDetector.setValue(true);
	config.apply(rot, w2, s2);
	EXPECT_TRUE(w2.isApprox(rot * translationTo(1, 2, 3)));
	// Exact equality, because a source that moves with the detector keeps its detector-space
	// coordinates untouched.
	EXPECT_EQ(s2, Eigen::Vector3d(1, 1, -900));
}
