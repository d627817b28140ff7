// The X-ray resampling operation against closed-form grids: the square output grid, the shifted,
// stretched and rotated windows, the turning of direction fields, the checks that leave a rejected
// item unchanged, and the draws of the random variant.
#include "host/lib/Pose.h"
#include "host/lib/Random.h"
#include "host/ml/ImageResampler.h"
#include "ml/XRaySamplingOperation.h"
#include "tests/support/Images.h"

#include <gtest/gtest.h>

#include <cmath>

namespace XRaySamplingTests
{
	using namespace Kestrion;
	using namespace Kestrion::TestSupport;

	/// A W x H float image whose value at pixel (x, y) is 10 + x + 100 y (linear, so that trilinear
	/// sampling reproduces it exactly inside the image), spacing (sx, sy).
	std::shared_ptr<SharedImageSet> ramp(int width, int height, double sx = 1.0, double sy = 1.0)
	{
		// The offset of 10 keeps every input pixel above zero, so a 0 in an output means outside.
		// For widths up to 8 a value also tells its source: 213 is x = 3, y = 2.
		auto set = std::shared_ptr<SharedImageSet>(makeSet<float>(1, width, height, 1, 1, [](int, int x, int y, int, int) { return 10.0 + x + 100.0 * y; }));
		// The descriptor is copied, given the new spacing and written back; the pixels and the
		// world matrix are left alone.
		ImageDescriptor d = set->get(0)->descriptor();
		d.spacing = Eigen::Vector3d(sx, sy, 1.0);
		set->get(0)->setDescriptor(d);
		return set;
	}

	std::shared_ptr<SharedImageSet> field(std::vector<float> values, PixelType type = PixelType::Float)
	{
		// The values become the channels of a single pixel: width, height and depth are 1 and the
		// last argument carries the count.
		ImageDescriptor d(type, 1, 1, 1, static_cast<int>(values.size()));
		auto image = MemImage::create(d);
		for (size_t k = 0; k < values.size(); ++k)
			image->setValueAt(static_cast<std::int64_t>(k), values[k]);
		return std::make_shared<SharedImageSet>(std::move(image));
	}

	// The reference points into the set the item holds at that moment. Processing swaps that set,
	// so fetch it again after process rather than keeping one from before.
	const SharedImageSet& imageOf(const ML::DataItem& item, const std::string& name) { return *std::dynamic_pointer_cast<ML::SISBasedElement>(item.get(name))->sis(); }

	double pixel(const SharedImageSet& set, int x, int y)
	{
		const ImageDescriptor& d = set.get(0)->descriptor();
		// Row-major index within the first slice: with a width of 8, pixel (3, 2) is value 19.
		return set.mem(0)->valueAt(std::int64_t(y) * d.width + x);
	}

	TEST(XRaySampling, DefaultsGiveASquareGridOfTheInputSpacingCentredOnTheInput)
	{
		ML::DataItem item;
		item.set("shot", ramp(8, 4, 1.5, 1.5));
		CT::XRaySamplingOperation operation;
		operation.process(item);
		const SharedImageSet& out = imageOf(item, "shot");
		const ImageDescriptor& d = out.get(0)->descriptor();
		// The 8 x 4 input becomes 8 x 8 at unchanged spacing. The four added rows split evenly,
		// two on each side, because the centre stays where it was.
		EXPECT_EQ(d.width, 8);
		EXPECT_EQ(d.height, 8);
		EXPECT_EQ(d.spacing.head<2>(), Eigen::Vector2d(1.5, 1.5));
		EXPECT_TRUE(out.get(0)->matrixToWorld().isApprox(Eigen::Matrix4d::Identity()));
		// Output rows 2 to 5 are the input rows 0 to 3; the others lie outside the input.
		for (int y = 0; y < 8; ++y)
			for (int x = 0; x < 8; ++x)
				EXPECT_NEAR(pixel(out, x, y), y >= 2 && y < 6 ? 10.0 + x + 100.0 * (y - 2) : 0.0, 1e-4) << x << "," << y;
	}

	TEST(XRaySampling, StretchingAndCentreMoveAndScaleTheWindow)
	{
		// Half the width, against the left border: the window moves by a quarter of the input width.
		{
			ML::DataItem item;
			item.set("shot", ramp(8, 8));
			CT::XRaySamplingOperation operation;
			// Eight pixels of 0.5 mm cover 4 of the 8 mm, which leaves a margin of 4 mm. Centre 0
			// instead of 0.5 then shifts the window by (0 - 0.5) * 4 = -2 mm.
			operation.p_sideStretching.setValue(Eigen::Vector2d(0.5, 1.0));
			operation.p_centerTex.setValue(Eigen::Vector2d(0.0, 0.5));
			operation.process(item);
			const SharedImageSet& out = imageOf(item, "shot");
			EXPECT_EQ(out.get(0)->descriptor().spacing.head<2>(), Eigen::Vector2d(0.5, 1.0));
			EXPECT_NEAR(out.get(0)->matrixToWorld()(0, 3), -2.0, 1e-12);
			// In y nothing is stretched, so there is no margin to move in. The loop below starts
			// at x = 1 because pixel 0 falls on input position -0.25, outside the first pixel
			// centre, where the ramp is no longer reproduced.
			EXPECT_NEAR(out.get(0)->matrixToWorld()(1, 3), 0.0, 1e-12);
			// Output pixel x lies at world -2 + (x - 3.5) / 2, the input pixel 3.5 + that.
			for (int x = 1; x < 8; ++x)
				EXPECT_NEAR(pixel(out, x, 3), 10.0 + (3.5 - 2.0 + (x - 3.5) * 0.5) + 300.0, 1e-4) << x;
		}
		// Twice the spacing in x: the margin is 0 and the centre has no effect.
		{
			ML::DataItem item;
			item.set("shot", ramp(8, 8));
			CT::XRaySamplingOperation operation;
			// The window is now 16 mm wide over an 8 mm input. An unlimited margin of 8 - 16 = -8
			// would shift it by +4 mm, so the expected 0 shows that negative margins are cut off.
			operation.p_sideStretching.setValue(Eigen::Vector2d(2.0, 1.0));
			operation.p_centerTex.setValue(Eigen::Vector2d(0.0, 0.5));
			operation.process(item);
			const SharedImageSet& out = imageOf(item, "shot");
			EXPECT_EQ(out.get(0)->descriptor().spacing.head<2>(), Eigen::Vector2d(2.0, 1.0));
			EXPECT_NEAR(out.get(0)->matrixToWorld()(0, 3), 0.0, 1e-12);
			// Output pixel 3 lies at (3 - 3.5) * 2 = -1 mm, which is input position 2.5, so the
			// value is 312.5.
			EXPECT_NEAR(pixel(out, 3, 3), 10.0 + (3.5 - 1.0) + 300.0, 1e-4);
		}
	}

	TEST(XRaySampling, RotationTurnsTheGridAndTheDirectionFieldKeyPointsStay)
	{
		ML::DataItem item;
		item.set("shot", ramp(8, 8));
		// Four pairs: (1, 0), (0, 1), (0, 0) and (1, 0). The fourth is the first of the squared
		// ones; the zero pair just fills the third place.
		item.set("directions", std::make_shared<ML::VectorElement>(field({1, 0, 0, 1, 0, 0, 1, 0})));
		auto points = std::make_shared<ML::KeypointSet>(ML::KeypointSet{{{Eigen::Vector3d(1, 2, 0)}}});
		item.set("points", std::make_shared<ML::KeypointsElement>(points));
		CT::XRaySamplingOperation operation;
		operation.p_directionFieldName.setValue(std::string("directions"));
		operation.p_rotation.setValue(90.0);
		operation.process(item);

		const SharedImageSet& directions = imageOf(item, "directions");
		const MemImage& v = *directions.mem(0);
		// Plain pairs turn by the angle, the squared ones from the fourth pair on by twice the angle.
		EXPECT_NEAR(v.valueAt(0), 0.0, 1e-6);
		// The field turns against the grid: at +90 degrees (1, 0) becomes (0, -1) and (0, 1)
		// becomes (1, 0), which expresses the same directions along the turned axes. The fourth
		// pair turns by 180 degrees to (-1, 0), since squaring a direction doubles its angle.
		EXPECT_NEAR(v.valueAt(1), -1.0, 1e-6);
		EXPECT_NEAR(v.valueAt(2), 1.0, 1e-6);
		EXPECT_NEAR(v.valueAt(3), 0.0, 1e-6);
		EXPECT_NEAR(v.valueAt(6), -1.0, 1e-6);
		EXPECT_NEAR(v.valueAt(7), 0.0, 1e-6);

		// The grid turned a quarter: the input's x ramp runs along the output's y axis.
		const SharedImageSet& out = imageOf(item, "shot");
		const Eigen::Matrix4d m = out.get(0)->matrixToWorld();
		EXPECT_TRUE((m.block<3, 3>(0, 0).isApprox(Pose::eulerToRotation(Eigen::Vector3d(0, 0, 90)))));
		// One step along the output's y changes the value by 1, the input's x slope, and one step
		// along x by 100, the y slope. Taking absolute values leaves the sense of rotation to the
		// matrix check above, and the middle pixels are far from the border.
		EXPECT_NEAR(std::abs(pixel(out, 3, 4) - pixel(out, 3, 3)), 1.0, 1e-4);
		EXPECT_NEAR(std::abs(pixel(out, 4, 3) - pixel(out, 3, 3)), 100.0, 1e-3);

		const auto& kept = std::dynamic_pointer_cast<ML::KeypointsElement>(item.get("points"))->keypoints();
		EXPECT_EQ(kept, points);
		// The pointer check alone would also pass if the points had been changed in place, so the
		// coordinates are compared as well.
		EXPECT_EQ((*kept)[0][0][0], Eigen::Vector3d(1, 2, 0));
	}

	TEST(XRaySampling, RejectionsLeaveTheItemUnchanged)
	{
		struct Case
		{
			std::string fieldName;
			std::shared_ptr<ML::DataElement> field;
			bool withImage;
			std::string message;
		};
		const std::vector<Case> cases{
		    {"directions", nullptr, true, "[ML.XRaySamplingOperation] Missing direction field"},
		    {"directions", std::make_shared<ML::ImageElement>(field({1, 0})), true, "[ML.XRaySamplingOperation] Direction field must be a vector element"},
		    {"directions", std::make_shared<ML::VectorElement>(field({1, 0}, PixelType::Short)), true, "[ML.XRaySamplingOperation] Direction field must be of type float"},
		    {"", nullptr, false, "[ML.XRaySamplingOperation] No image elements found in input data item"},
		};
		for (const Case& c : cases)
		{
			ML::DataItem item;
			// The input is deliberately not square, so that a run that went through would show in
			// its height.
			const auto shot = ramp(6, 4);
			if (c.withImage)
				item.set("shot", shot);
			if (c.field)
				item.set("directions", c.field);
			CT::XRaySamplingOperation operation;
			operation.p_directionFieldName.setValue(c.fieldName);
			try
			{
				operation.process(item);
				ADD_FAILURE() << "accepted: " << c.message;
			}
			catch (const ML::OperationException& e)
			{
				EXPECT_EQ(e.what(), c.message);
			}
			if (c.withImage)
			{
				// Resampling would have made the image square, so a height of 4 shows that it was
				// not replaced.
				EXPECT_EQ(imageOf(item, "shot").get(0)->descriptor().height, 4) << c.message;
			}
			// For the cases without a field this expects get to return null, which means that the
			// refused call did not add an element either.
			EXPECT_EQ(item.get("directions"), c.field) << c.message;
		}
		// An image element without images is refused, not read.
		ML::DataItem empty;
		// The set exists but has no image, so there is no first descriptor to derive a grid from,
		// and the refusal must come before one is read.
		const auto none = std::make_shared<SharedImageSet>();
		empty.set("shot", none);
		CT::XRaySamplingOperation operation;
		operation.p_directionFieldName.setValue(std::string());
		try
		{
			operation.process(empty);
			ADD_FAILURE() << "accepted an empty image set";
		}
		catch (const ML::OperationException& e)
		{
			EXPECT_STREQ(e.what(), "[ML.XRaySamplingOperation] Image element 'shot' holds no image");
		}
		EXPECT_EQ(std::dynamic_pointer_cast<ML::SISBasedElement>(empty.get("shot"))->sis(), none);
	}

	TEST(XRaySampling, NonPositiveStretchingIsRefused)
	{
		CT::XRaySamplingOperation operation;
		// NaN has its own case because every ordered comparison with it is false: a test for "<=
		// 0" alone would let it pass.
		for (const Eigen::Vector2d& stretch : {Eigen::Vector2d(0.0, 1.0), Eigen::Vector2d(1.0, -2.0), Eigen::Vector2d(NAN, 1.0)})
		{
			Properties settings;
			// This parameter is required. Without it configure would throw the same exception type
			// for the missing name, and the check would pass without testing the stretching.
			settings.setParam("direction_field_name", std::string());
			settings.setParam("side_stretching", stretch);
			EXPECT_THROW(operation.configure(settings), ML::ParamException);
		}
		Properties missing;
		try
		{
			operation.configure(missing);
			ADD_FAILURE();
		}
		catch (const ML::ParamException& e)
		{
			EXPECT_STREQ(e.what(), "Missing required configure parameter 'direction_field_name'");
		}
	}

	TEST(RandomXRaySampling, DrawsFiveValuesInOrderAfterTheGateAndDefaultsChangeNothing)
	{
		CT::RandomXRaySamplingOperation random;
		Properties settings;
		settings.setParam("direction_field_name", std::string());
		settings.setParam("abs_rotation_range", 30.0);
		settings.setParam("center_offset_range", 0.2);
		settings.setParam("scale_range", Eigen::Vector2d(0.5, 2.0));
		settings.setParam("aspect_ratio_range", Eigen::Vector2d(0.8, 1.25));
		ASSERT_TRUE(random.configure(settings));
		random.seedRandomEngine(99);
		Random::Generator reference(99);
		ML::DataItem item;
		item.set("shot", ramp(6, 6));
		random.process(item);
		// The gate comes first and uses the float overload, so the reference has to draw it the
		// same way before the five parameters.
		reference.getUniformReal(0.0f, 1.0f);
		const double rotation = reference.getUniformReal(-30.0, 30.0);
		const double dx = reference.getUniformReal(-0.2, 0.2);
		const double dy = reference.getUniformReal(-0.2, 0.2);
		const double scale = reference.getUniformReal(0.5, 2.0);
		const double aspect = reference.getUniformReal(0.8, 1.25);
		const CT::XRaySamplingOperation& w = random.wrappedOperation();
		EXPECT_EQ(w.p_rotation.value(), rotation);
		// The offsets are added to the middle of the input, so a range of 0.2 keeps the centre
		// between 0.3 and 0.7.
		EXPECT_EQ(w.p_centerTex.value(), Eigen::Vector2d(0.5 + dx, 0.5 + dy));
		// The aspect ratio acts on y alone: a scale of 2 with a ratio of 1.25 gives (2, 2.5).
		EXPECT_EQ(w.p_sideStretching.value(), Eigen::Vector2d(scale, scale * aspect));
		// Six draws in all: the next one of both generators agrees.
		EXPECT_EQ(random.randomGenerator().getUniformReal(), reference.getUniformReal());

		CT::RandomXRaySamplingOperation defaults;
		Properties minimal;
		minimal.setParam("direction_field_name", std::string());
		// The rotation range has no default and must be given even when no rotation is wanted.
		minimal.setParam("abs_rotation_range", 0.0);
		ASSERT_TRUE(defaults.configure(minimal));
		for (int i = 0; i < 5; ++i)
		{
			// The draws still take place, but from ranges of zero width, so the neutral values
			// must come out exactly, whatever the generator's state.
			defaults.randomizeOperation(item);
			EXPECT_EQ(defaults.wrappedOperation().p_rotation.value(), 0.0);
			EXPECT_EQ(defaults.wrappedOperation().p_centerTex.value(), Eigen::Vector2d(0.5, 0.5));
			EXPECT_EQ(defaults.wrappedOperation().p_sideStretching.value(), Eigen::Vector2d(1.0, 1.0));
		}
		Properties withoutRange;
		withoutRange.setParam("direction_field_name", std::string());
		CT::RandomXRaySamplingOperation unconfigured;
		try
		{
			unconfigured.configure(withoutRange);
			ADD_FAILURE();
		}
		catch (const ML::ParamException& e)
		{
			EXPECT_STREQ(e.what(), "Missing required configure parameter 'abs_rotation_range'");
		}
	}

	TEST(ImageResampler, TrilinearInsideZeroOutsideAndOneDescriptorPerImage)
	{
		auto set = ramp(4, 4);
		// The second image lets the test show that a single descriptor is applied to the whole
		// set.
		set->add(ramp(4, 4)->getShared(0));
		ML::ImageResampler resampler;
		ImageDescriptorWorld target(ImageDescriptor(PixelType::Float, 8, 1), Eigen::Matrix4d::Identity());
		target.descriptor.spacing = Eigen::Vector3d(0.5, 1.0, 1.0);
		// Row y = 0 of the target lies on the line between input rows 1 and 2.
		auto out = resampler.resample(*set, {target}, false);
		ASSERT_TRUE(out);
		ASSERT_EQ(out->size(), 2);
		for (int x = 0; x < 8; ++x)
		{
			// Eight pixels of 0.5 mm span the same 4 mm as the input, whose middle is index 1.5.
			// Pixel 0 lands at -0.25 and keeps 0.75 of the border value, 0.75 * 160 = 120; pixel 7
			// lands at 3.25 and gives 0.75 * 163 = 122.25.
			const double px = (x - 3.5) * 0.5 + 1.5;
			// Beyond the border the missing neighbour counts as 0.
			const double expected = px < 0.0 ? (1.0 + px) * (10.0 + 150.0) : px > 3.0 ? (4.0 - px) * (13.0 + 150.0) : 10.0 + px + 150.0;
			EXPECT_NEAR(out->mem(1)->valueAt(x), expected, 1e-4) << x;
		}
		// Three descriptors fit neither one for all nor one for each of the two images. This and
		// the empty set below are reported by a null result, not an exception, so callers have to
		// check for it.
		EXPECT_EQ(resampler.resample(*set, {target, target, target}, false), nullptr);
		EXPECT_EQ(resampler.resample(SharedImageSet(), {target}, false), nullptr);
	}
}
