/*
 * These tests pin down the geometry, size arithmetic, validity and comparison rules of
 * ImageDescriptor, then the world placement that ImageDescriptorWorld adds. A pixel first maps to
 * coordinates centred on the image and scaled by spacing, and the world matrix is applied after
 * that. Inverse maps and matrix forms are checked against the direct functions. Sizes are checked
 * beyond 32 bits and at the point where 64 bits no longer suffice.
 */
#include "host/lib/ImageDescriptor.h"

#include <gtest/gtest.h>

#include <Eigen/Geometry>

using namespace Kestrion;

namespace
{
	TEST(ImageDescriptor, PixelToImageIsCentredOnTheImage)
	{
		ImageDescriptor d(PixelType::Float, 3, 3, 1);
		EXPECT_TRUE(d.pixelToImage({0, 0, 0}).isApprox(Eigen::Vector3d(-1, -1, 0)));
		EXPECT_TRUE(d.pixelToImage({1, 1, 0}).isApprox(Eigen::Vector3d(0, 0, 0)));

		// Even sizes put the centre between pixels; spacing scales the result per axis.
		ImageDescriptor e(PixelType::UShort, 4, 2, 6);
		// The expected corners follow (pixel - (size - 1) / 2) * spacing: x gives (0 - 1.5) * 0.5
		// = -0.75, y gives (0 - 0.5) * 2 = -1 and z gives (0 - 2.5) * 3 = -7.5.
		e.spacing = {0.5, 2.0, 3.0};
		EXPECT_TRUE(e.pixelToImage({0, 0, 0}).isApprox(Eigen::Vector3d(-0.75, -1.0, -7.5)));
		EXPECT_TRUE(e.pixelToImage({3, 1, 5}).isApprox(Eigen::Vector3d(0.75, 1.0, 7.5)));
		// A fractional pixel shows that neither direction rounds to whole pixels.
		const Eigen::Vector3d p(1.25, 0.5, 4.0);
		EXPECT_TRUE(e.imageToPixel(e.pixelToImage(p)).isApprox(p));
		EXPECT_TRUE((e.pixelToImageMatrix() * p.homogeneous()).head<3>().isApprox(e.pixelToImage(p)));
		EXPECT_TRUE((e.imageToPixelMatrix() * e.pixelToImageMatrix()).isApprox(Eigen::Matrix4d::Identity()));
	}

	TEST(ImageDescriptor, DimensionSizesAndIntensityMapping)
	{
		EXPECT_EQ(ImageDescriptor(PixelType::Float, 7, 1, 1).dimension(), 1);
		EXPECT_EQ(ImageDescriptor(PixelType::Float, 7, 5, 1).dimension(), 2);
		// More than one slice makes the image three-dimensional even though its height is 1.
		EXPECT_EQ(ImageDescriptor(PixelType::Float, 7, 1, 2).dimension(), 3);

		// 2048^3 pixels and 3 channels of doubles exceed 32 bits everywhere.
		ImageDescriptor big(PixelType::Double, 2048, 2048, 2048, 3);
		EXPECT_EQ(big.size(), std::int64_t{1} << 33);
		EXPECT_EQ(big.elementCount(), 3 * (std::int64_t{1} << 33));
		EXPECT_EQ(big.byteSize(), 24 * (std::int64_t{1} << 33));
		EXPECT_EQ(big.index(2047, 2047, 2047, 2), big.elementCount() - 1);
		// Channels vary fastest and slices slowest, so half of the slices precede this element:
		// 1024 * 2048 * 2048 * 3 = 3 * 2^32.
		EXPECT_EQ(big.index(0, 0, 1024, 0), 3 * (std::int64_t{1} << 32));

		// The shift is added before scaling: (0.5 + 1) * 100 = 150, and back 150 / 100 - 1 = 0.5.
		ImageDescriptor m(PixelType::UByte, 1, 1, 1);
		m.shift = 1.0;
		m.scale = 100.0;
		EXPECT_DOUBLE_EQ(m.originalToStorage(0.5), 150.0);
		EXPECT_DOUBLE_EQ(m.storageToOriginal(150.0), 0.5);
	}

	TEST(ImageDescriptor, ValidityRejectsBrokenLayouts)
	{
		EXPECT_TRUE(ImageDescriptor(PixelType::Float, 2, 2, 1).isValid());
		ImageDescriptor d(PixelType::Float, 2, 2, 1);
		// The unary plus turns each captureless lambda into a plain function pointer. Without it
		// every lambda has its own type and the braced list could not be deduced.
		for (auto broken : {+[](ImageDescriptor& x) { x.width = 0; }, +[](ImageDescriptor& x) { x.channels = -1; },
				 +[](ImageDescriptor& x) { x.pixelType = PixelType(1234); }, +[](ImageDescriptor& x) { x.spacing.y() = std::nan(""); },
				 +[](ImageDescriptor& x) { x.spacing.z() = 0.0; }, +[](ImageDescriptor& x) { x.scale = 0.0; }})
		{
			// Every defect is applied to a fresh copy of a valid descriptor, so a rejection can
			// come from that one defect alone.
			ImageDescriptor b = d;
			broken(b);
			EXPECT_FALSE(b.isValid());
		}
	}

	TEST(ImageDescriptor, SizesThatOverflowAreInvalidNotWrapped)
	{
		// Each product of the layout, in turn, is the first to leave 64 bits: the pixel count
		// (2^21 cubed), the element count (2^62 pixels times 2 channels) and the byte size.
		struct Case
		{
			ImageDescriptor d;
			bool pixelsFit, elementsFit;
		};
		// 2^21 cubed is 2^63, one more than the largest signed 64-bit value. With a quarter of the
		// slices there are 2^61 pixels, which still fit, but 8 bytes each would make 2^64.
		const int big = 1 << 21;
		for (const Case& c : {Case{ImageDescriptor(PixelType::UByte, big, big, big, 2), false, false},
				 Case{ImageDescriptor(PixelType::UByte, big, big, big / 2, 2), true, false},
				 Case{ImageDescriptor(PixelType::Double, big, big, big / 4, 1), true, true}})
		{
			SCOPED_TRACE(c.d.toString());
			EXPECT_EQ(c.d.size() > 0, c.pixelsFit);
			EXPECT_EQ(c.d.elementCount() > 0, c.elementsFit);
			// The byte size reports -1 whichever product overflowed first, so a caller can test
			// this one value.
			EXPECT_EQ(c.d.byteSize(), -1);
			EXPECT_FALSE(c.d.isValid());
		}
		// The same 2^61 pixels at one byte each fit, so a huge size alone does not make a
		// descriptor invalid.
		const ImageDescriptor largest(PixelType::UByte, big, big, big / 4, 1);
		EXPECT_EQ(largest.byteSize(), std::int64_t{1} << 61);
		EXPECT_TRUE(largest.isValid());
	}

	TEST(ImageDescriptor, IsApproxIgnoresOnlyTheFlaggedAspects)
	{
		const ImageDescriptor base(PixelType::UShort, 8, 6, 4, 1);
		struct Case
		{
			const char* what;
			void (*change)(ImageDescriptor&);
			int ignoringFlag;
		};
		const Case cases[] = {
			{"pixel type", [](ImageDescriptor& d) { d.pixelType = PixelType::Float; }, ImageDescriptor::IgnorePixelType},
			{"sizes", [](ImageDescriptor& d) { d.slices = 5; }, ImageDescriptor::IgnoreDimensions},
			{"spacing", [](ImageDescriptor& d) { d.spacing.x() = 1.01; }, ImageDescriptor::IgnoreSpacing},
			{"channels", [](ImageDescriptor& d) { d.channels = 3; }, ImageDescriptor::IgnoreChannels},
			{"shift", [](ImageDescriptor& d) { d.shift = 1024; }, ImageDescriptor::IgnoreShiftScale},
			{"scale", [](ImageDescriptor& d) { d.scale = 0.5; }, ImageDescriptor::IgnoreShiftScale},
			{"metric flag", [](ImageDescriptor& d) { d.isMetric = true; }, ImageDescriptor::IgnoreMetric},
		};
		for (const Case& c : cases)
		{
			ImageDescriptor other = base;
			c.change(other);
			// The plain comparison must fail first. Otherwise the flagged one could pass simply
			// because the change was never noticed.
			EXPECT_FALSE(base.isApprox(other)) << c.what;
			EXPECT_TRUE(base.isApprox(other, c.ignoringFlag)) << c.what;
		}
		ImageDescriptor close = base;
		// A relative difference of 1e-9 is within the tolerance of isApprox, while operator==
		// compares exactly. The spacing case above shows that 1.01 is already too far.
		close.spacing.y() = 1.0 + 1e-9;
		EXPECT_TRUE(base.isApprox(close));
		EXPECT_FALSE(base == close);
		// The mask-compatibility combination compares sizes and spacing only.
		ImageDescriptor mask(PixelType::UByte, 8, 6, 4, 1);
		// The mask now differs from the base in pixel type and shift, and both differences have to
		// be ignored.
		mask.shift = 3;
		EXPECT_TRUE(base.isApprox(mask, 1 | 16 | 32 | 64));
	}

	TEST(ImageDescriptorWorld, PixelWorldMatricesFollowTheWorldMatrix)
	{
		ImageDescriptor d(PixelType::Float, 4, 4, 2);
		d.spacing = {0.5, 0.5, 2.0};
		// The rotation acts first and the translation second. AngleAxisd expects a unit axis,
		// hence the normalisation.
		Eigen::Affine3d pose = Eigen::Translation3d(10, -5, 3) * Eigen::AngleAxisd(0.3, Eigen::Vector3d(1, 2, 3).normalized());
		ImageDescriptorWorld w(d, pose.matrix());

		const Eigen::Vector3d pixel(1, 2, 1);
		const Eigen::Vector3d expected = pose * d.pixelToImage(pixel);
		EXPECT_TRUE(w.pixelToWorld(pixel).isApprox(expected));
		EXPECT_TRUE(w.worldToPixel(expected).isApprox(pixel));
		EXPECT_TRUE((w.worldToPixelMatrix() * w.pixelToWorldMatrix()).isApprox(Eigen::Matrix4d::Identity()));
		// The texture coordinate of a pixel centre is (pixel + 0.5) / size.
		const Eigen::Vector3d tc = (pixel + Eigen::Vector3d::Constant(0.5)).cwiseQuotient(Eigen::Vector3d(4, 4, 2));
		// For pixel (1, 2, 1) the texture coordinate is (1.5 / 4, 2.5 / 4, 1.5 / 2) = (0.375,
		// 0.625, 0.75), and it must reach the same world point as the pixel.
		EXPECT_TRUE((w.textureToWorldMatrix() * tc.homogeneous()).head<3>().isApprox(expected));

		ImageDescriptorWorld moved = w;
		moved.matrixToWorld(0, 3) += 1e-3;
		EXPECT_TRUE(w.isApprox(w));
		EXPECT_FALSE(w.isApprox(moved));
		EXPECT_TRUE(w.isApprox(moved, ImageDescriptor::IgnoreMatrix));
	}
}
