// The cone-beam simulation operation on the GPU: analytic line integrals of a ball, the intensity
// form, the detector and pose settings, label masks, key points and direction fields against the
// acquisition geometry, the rewriting of the item, its rejections, and the random variant's draws.
#include "data/ConeBeamMetadata.h"
#include "data/ConeBeamUtils.h"
#include "geometry/PointProjection.h"
#include "host/lib/Random.h"
#include "ml/ConeBeamSimulationOperation.h"
#include "simulation/ConeBeamSimulation.h"
#include "tests/ml/MLVolumes.h"
#include "tests/support/GlContext.h"

#include <gtest/gtest.h>

#include <Eigen/LU>

#include <cmath>

namespace ConeBeamSimulationOperationTests
{
	using namespace Kestrion;
	using namespace Kestrion::TestSupport;
	using CT::ConeBeamSimulationOperation;

	// The three coordinates differ in size and in sign, so a swapped axis or a flipped sign would
	// put the ball's image somewhere else.
	const Eigen::Vector3d ballCentre(12.0, -8.0, 6.0);
	constexpr double ballRadius = 30.0;
	// Attenuation per mm. With the radius of 30 mm, the longest chord gives a line integral of 2 *
	// 30 * 0.02 = 1.2.
	constexpr double mu = 0.02;

	// n is the voxel count along an edge and s the spacing in mm: 64 at 2.0, 32 at 4.0 and 16 at
	// 8.0 all span 128 mm, so tests can use a coarser grid without changing the extent.
	std::shared_ptr<SharedImageSet> ballCT(int n = 64, double s = 2.0) { return ballVolume(n, s, ballCentre, ballRadius, mu); }

	// Gives null when the element under this name is not backed by an image set, so a test that is
	// unsure of the type asserts on the result first.
	std::shared_ptr<SharedImageSet> setOf(const ML::DataItem& item, const std::string& name)
	{
		auto element = std::dynamic_pointer_cast<ML::SISBasedElement>(item.get(name));
		return element ? element->sis() : nullptr;
	}

	// The element must exist and hold key points, because the cast is dereferenced unchecked. The
	// result is a reference into data the item's element holds, so the item has to outlive it.
	// Indices run frame, channel, key point.
	const ML::KeypointSet& pointsOf(const ML::DataItem& item, const std::string& name)
	{
		return *std::dynamic_pointer_cast<ML::KeypointsElement>(item.get(name))->keypoints();
	}

	// Wraps the channels as the one frame of a new set: the outer braces add the frame level. A
	// volume's key points have a single frame; the projected ones have one per projection.
	std::shared_ptr<ML::KeypointsElement> keypoints(std::vector<std::vector<Eigen::Vector3d>> channels)
	{
		return std::make_shared<ML::KeypointsElement>(std::make_shared<ML::KeypointSet>(ML::KeypointSet{std::move(channels)}));
	}

	/// The acquisition the operation describes, built from the simulation's preset independently
	/// of the operation: frames of w x h pixels, detector (dx, dy) mm, centred on c.
	std::unique_ptr<SharedImageSet> acquisition(SharedImage& volume, int preset, int frames, int w, int h, double dx, double dy, const Eigen::Matrix4d& pose)
	{
		CT::ConeBeamSimulation simulation(volume, nullptr);
		// The preset goes in twice, through the setter and as the property's enum value, so both
		// agree. Detector size and pose follow afterwards, so the preset cannot overwrite them.
		simulation.setGeometryPreset(preset);
		simulation.p_geometryPreset.setValue(static_cast<CT::ConeBeamSimulation::GeometryPreset>(preset));
		simulation.m_geometry.detSizeX = dx;
		simulation.m_geometry.detSizeY = dy;
		// The geometry is given the inverse of the pose. For the identity pose the two are the
		// same.
		simulation.m_geometry.setIsoMatrix(pose.inverse());
		auto set = CT::Utils::makeConeBeamData();
		// The geometry is copied into the set's metadata, since the simulation is local and ends
		// with this function.
		CT::ConeBeamMetadata::get(*set)->geometry() = simulation.m_geometry;
		ImageDescriptor d(PixelType::Float, w, h);
		// Pixel spacing is detector size over pixel count, so pixels need not be square: 500 mm
		// over 64 x 48 pixels gives 7.8125 mm by about 10.42 mm.
		d.spacing = Eigen::Vector3d(dx / w, dy / h, 1.0);
		// No pixel values are written here. The frames supply the count and the descriptors that
		// the projection of points relies on.
		for (int i = 0; i < frames; ++i)
			set->add(std::make_shared<SharedImage>(d));
		return set;
	}

	Eigen::Matrix4d translation(const Eigen::Vector3d& t)
	{
		Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
		m.block<3, 1>(0, 3) = t;
		return m;
	}

	/// Pixel position of a point given in world mm of a frame image.
	Eigen::Vector2d pixelOf(const SharedImage& frame, const Eigen::Vector3d& world) { return frame.descriptorWorld().worldToPixel(world).head<2>(); }

	// Unlike ConeBeamSimulationWithoutShaders further down, which derives from the plain
	// Test::GlTest, this fixture lets the projector run.
	class ConeBeamSimulationOperationTest : public SimulationGlTest
	{
	};

	TEST_F(ConeBeamSimulationOperationTest, DefaultsGiveOneFrameOfLineIntegralsOfTheBallOnA500mmDetector)
	{
		ML::DataItem item;
		item.set("ct", ballCT());
		// The centre travels through the same projection as the volume, which later tells where in
		// the frame the longest chord must appear.
		item.set("centre", keypoints({{ballCentre}}));
		ConeBeamSimulationOperation operation;
		operation.process(item);

		const auto projections = setOf(item, "ct");
		ASSERT_TRUE(projections);
		ASSERT_EQ(projections->size(), 1);
		const SharedImage& frame = *projections->get(0);
		EXPECT_EQ(frame.descriptor().pixelType, PixelType::Float);
		EXPECT_EQ(frame.descriptor().dimensions(), Eigen::Vector3i(512, 512, 1));
		EXPECT_TRUE(frame.descriptor().extent().head<2>().isApprox(Eigen::Vector2d(500.0, 500.0)));
		// The result is a plain image set: the geometry used for projecting is not attached to it.
		EXPECT_EQ(CT::ConeBeamMetadata::get(*projections), nullptr);
		EXPECT_EQ(projections->modality(), Data::Modality::NoModality);

		// The projected key point is the image of the ball's centre: its ray crosses the chord 2R.
		const auto& centre = pointsOf(item, "centre");
		ASSERT_EQ(centre.size(), 1u);
		const Eigen::Vector2d p = pixelOf(frame, centre[0][0][0]);
		// The projected centre rarely falls on a pixel centre, hence the interpolation. The
		// expected value is 1.2 with 2 % tolerance, that is 0.024, which leaves room for the
		// voxelised edge of the ball.
		EXPECT_NEAR(bilinear(*projections->mem(0), p), 2.0 * ballRadius * mu, 0.02 * 2.0 * ballRadius * mu);
		// A corner ray misses the volume.
		EXPECT_EQ(projections->mem(0)->valueAt(0), 0.0);
	}

	TEST_F(ConeBeamSimulationOperationTest, ProjectionsIgnoreTheMinimumAndIntensitiesSpanExpMinusOneToOne)
	{
		// 1/64 keeps v - 1000 exact in single precision.
		auto shifted = [](double background) { return ballVolume(32, 4.0, ballCentre, ballRadius, background + 0.015625, background); };
		// Projects ct into two 64 x 64 frames, as line integrals when log is true and as
		// intensities otherwise. The item is local, but the returned shared pointer keeps the
		// projections alive.
		auto run = [](std::shared_ptr<SharedImageSet> ct, bool log) {
			ML::DataItem item;
			item.set("ct", ct);
			ConeBeamSimulationOperation operation;
			operation.p_width.setValue(64);
			operation.p_height.setValue(64);
			operation.p_numFrames.setValue(2);
			operation.p_logConvertedProjections.setValue(log);
			operation.process(item);
			return setOf(item, "ct");
		};
		const auto zero = run(shifted(0.0), true);
		const auto minus = run(shifted(-1000.0), true);
		// The maximum is taken over both frames together, because the intensity form checked below
		// is scaled by one common value and not frame by frame.
		double largest = 0.0;
		for (int i = 0; i < 2; ++i)
			for (std::int64_t k = 0; k < 64 * 64; ++k)
			{
				largest = std::max(largest, zero->mem(i)->valueAt(k));
				// The tolerance is relative, with a small absolute part so that pixels whose line
				// integral is zero can still be compared.
				ASSERT_NEAR(minus->mem(i)->valueAt(k), zero->mem(i)->valueAt(k), 1e-5 * std::abs(zero->mem(i)->valueAt(k)) + 1e-9) << i << " " << k;
			}
		// Guards the comparison above against two black images and the division below against
		// zero. The longest chord gives about 60 * 0.015625 = 0.94.
		ASSERT_GT(largest, 0.5);

		const auto intensities = run(shifted(0.0), false);
		// Both start values lie outside the possible intensities, so the first pixel replaces
		// them.
		double low = 2.0, high = -1.0;
		for (int i = 0; i < 2; ++i)
			for (std::int64_t k = 0; k < 64 * 64; ++k)
			{
				const double v = intensities->mem(i)->valueAt(k);
				low = std::min(low, v);
				high = std::max(high, v);
				// Intensity is exp(-v / largest): a ray that misses the ball gives exp(0) = 1, and
				// the ray with the largest integral gives exp(-1), about 0.368.
				ASSERT_NEAR(v, std::exp(-zero->mem(i)->valueAt(k) / largest), 1e-6);
			}
		EXPECT_NEAR(low, std::exp(-1.0), 1e-6);
		// Exact, because a zero line integral gives exp(0) whatever the scale is.
		EXPECT_EQ(high, 1.0);
		// Nothing in the way of any ray: unattenuated, not 0 / 0.
		const auto empty = run(ballVolume(16, 4.0, ballCentre, ballRadius, 0.0, 0.0), false);
		for (std::int64_t k = 0; k < 64 * 64; ++k)
			ASSERT_EQ(empty->mem(0)->valueAt(k), 1.0);
	}

	TEST_F(ConeBeamSimulationOperationTest, DetectorSizeAndOffsetsFollowTheSettings)
	{
		auto ct = ballCT(32, 4.0);
		{
			ML::DataItem item;
			item.set("ct", ct);
			ConeBeamSimulationOperation operation;
			Properties settings;
			// With this flag det_size_y is a factor on det_size_x instead of a length in mm: 0.5 *
			// 400 = 200 mm, the height expected below.
			settings.setParam("detSizeY_is_relative", true);
			settings.setParam("det_size_x", 400.0);
			settings.setParam("det_size_y", 0.5);
			settings.setParam("width", 64);
			settings.setParam("height", 64);
			ASSERT_TRUE(operation.configure(settings));
			operation.process(item);
			EXPECT_TRUE(setOf(item, "ct")->get(0)->descriptor().extent().head<2>().isApprox(Eigen::Vector2d(400.0, 200.0)));
		}
		// offset_trans (0.5, 0, 0) shows the volume as if it lay half its x extent further along -x.
		const double half = 0.5 * ct->get(0)->descriptor().extent().x();
		// Projects the volume and two points under one offset. Point 0 is the origin and point 1
		// lies half an extent along -x, so the second point without an offset marks where the
		// first must land with the offset.
		auto project = [&](const Eigen::Vector3d& offset) {
			ML::DataItem item;
			item.set("ct", ct);
			item.set("points", keypoints({{Eigen::Vector3d::Zero(), Eigen::Vector3d(-half, 0, 0)}}));
			ConeBeamSimulationOperation operation;
			operation.p_width.setValue(128);
			operation.p_height.setValue(128);
			operation.p_offsetTrans.setValue(offset);
			operation.process(item);
			// The pair takes a copy of the key points. A reference would dangle once the local
			// item is destroyed at the end of the lambda.
			return std::pair(setOf(item, "ct"), pointsOf(item, "points"));
		};
		const auto [plain, plainPoints] = project(Eigen::Vector3d::Zero());
		const auto [moved, movedPoints] = project(Eigen::Vector3d(0.5, 0, 0));
		// The offset is a fraction of the volume's extent: 0.5 of 128 mm moves the origin by 64
		// mm, onto the image of (-64, 0, 0).
		EXPECT_LT((movedPoints[0][0][0] - plainPoints[0][0][1]).norm(), 1e-6);
		// The image moves with it: the intensity centroid shifts by the predicted pixels.
		auto centroid = [](const SharedImageSet& set) {
			// Mean pixel position weighted by the line integrals. The sum of weights must not be
			// zero, so some part of the ball has to be in the frame.
			const MemImage& m = *set.mem(0);
			Eigen::Vector2d sum = Eigen::Vector2d::Zero();
			double total = 0.0;
			for (int y = 0; y < 128; ++y)
				for (int x = 0; x < 128; ++x)
				{
					const double v = m.valueAt(std::int64_t(y) * 128 + x);
					sum += v * Eigen::Vector2d(x, y);
					total += v;
				}
			return Eigen::Vector2d(sum / total);
		};
		const SharedImage& frame = *plain->get(0);
		const Eigen::Vector2d predicted = pixelOf(frame, plainPoints[0][0][1]) - pixelOf(frame, plainPoints[0][0][0]);
		// Makes sure the shift is well above the tolerance of one pixel used next; otherwise an
		// image that never moved could pass.
		EXPECT_GT(predicted.norm(), 5.0);
		// One pixel of slack, because the prediction follows the origin while the ball lies beside
		// it, and under perspective the two need not shift by exactly the same amount.
		EXPECT_LT((centroid(*moved) - centroid(*plain) - predicted).norm(), 1.0);
	}

	TEST_F(ConeBeamSimulationOperationTest, LabelMapsBecomeOneExactMaskChannelPerValue)
	{
		// Cubes of the values 1, 2, 3 and 2.5 along z, each 16 mm, in a 128 mm float label map.
		const std::vector<std::pair<double, double>> cubes{{-48.0, 1.0}, {-16.0, 2.0}, {16.0, 3.0}, {48.0, 2.5}};
		auto labels = std::shared_ptr<SharedImageSet>(makeSet<float>(1, 32, 32, 32, 1, [&](int, int x, int y, int z, int) {
			// Voxel centres in mm around the middle of the grid: indices 0 and 31 map to -62 and
			// 62. A cube covers four voxels along an edge, for instance z = 2 to 5, at -54 to -42
			// mm, for the one centred on -48.
			const Eigen::Vector3d p((x - 15.5) * 4.0, (y - 15.5) * 4.0, (z - 15.5) * 4.0);
			for (const auto& [zc, value] : cubes)
				if (std::abs(p.x()) < 8.0 && std::abs(p.y()) < 8.0 && std::abs(p.z() - zc) < 8.0)
					return value;
			return 0.0;
		}));
		{
			// The spacing has to match the factor 4.0 used when filling the voxels, or the cubes
			// and the key points at their centres would no longer coincide.
			ImageDescriptor d = labels->get(0)->descriptor();
			d.spacing = Eigen::Vector3d::Constant(4.0);
			labels->get(0)->setDescriptor(d);
		}
		labels->setModality(Data::Modality::Label);
		std::vector<Eigen::Vector3d> centres;
		// Key point k is the centre of cube k, so the indices 0 to 3 below stand for the values 1,
		// 2, 3 and 2.5.
		for (const auto& cube : cubes)
			centres.emplace_back(0.0, 0.0, cube.first);
		// Projects the ball, the label map and the cube centres in one go and returns the whole
		// item, so that masks can be read at the projected centres.
		auto run = [&](std::vector<int> values) {
			ML::DataItem item;
			item.set("ct", ballCT(32, 4.0));
			item.set("labels", labels);
			// Tagged beforehand to check that the tag survives when the label map is replaced by
			// its masks.
			item.get("labels")->tagAsTarget();
			item.set("centres", keypoints({centres}));
			ConeBeamSimulationOperation operation;
			operation.p_width.setValue(96);
			operation.p_height.setValue(96);
			operation.p_numFrames.setValue(2);
			operation.p_labelValues.setValue(values);
			operation.process(item);
			return item;
		};
		// Channels follow the order of the requested values: channel 0 is the mask of value 1 and
		// channel 1 that of value 3.
		const ML::DataItem item = run({1, 3});
		const auto masks = setOf(item, "labels");
		ASSERT_TRUE(masks);
		EXPECT_TRUE(item.get("labels")->isTarget());
		EXPECT_EQ(masks->modality(), Data::Modality::Label);
		ASSERT_EQ(masks->size(), 2);
		const ImageDescriptor& d = masks->get(0)->descriptor();
		EXPECT_EQ(d.pixelType, PixelType::UByte);
		EXPECT_EQ(d.channels, 2);
		const auto& points = pointsOf(item, "centres");
		for (int i = 0; i < 2; ++i)
		{
			// Centres rounded to whole pixels, since a mask is read at one pixel without
			// interpolation.
			std::vector<Eigen::Vector2d> pixels;
			for (int k = 0; k < 4; ++k)
				pixels.push_back(pixelOf(*masks->get(i), points[static_cast<size_t>(i)][0][static_cast<size_t>(k)]).array().round());
			// The four cubes must not shade each other in this frame.
			for (int a = 0; a < 4; ++a)
				for (int b = a + 1; b < 4; ++b)
					ASSERT_GT((pixels[a] - pixels[b]).norm(), 6.0) << i;
			// Channels are interleaved, hence the factor 2. Pixel (10, 5) in a 96 wide frame has
			// channel 1 at index (5 * 96 + 10) * 2 + 1 = 981.
			auto mask = [&](int k, int c) {
				return masks->mem(i)->valueAt((std::int64_t(pixels[k].y()) * d.width + std::int64_t(pixels[k].x())) * 2 + c);
			};
			EXPECT_EQ(mask(0, 0), 1.0);
			EXPECT_EQ(mask(0, 1), 0.0);
			EXPECT_EQ(mask(1, 0), 0.0);
			EXPECT_EQ(mask(1, 1), 0.0);
			EXPECT_EQ(mask(2, 0), 0.0);
			EXPECT_EQ(mask(2, 1), 1.0);
			// The value 2.5 must not be rounded into the mask of 3 or counted as anything that is
			// merely non-zero.
			EXPECT_EQ(mask(3, 0), 0.0);
			EXPECT_EQ(mask(3, 1), 0.0);
		}
		// 2.5 is no integer label: only the cube of value 2 shows.
		const ML::DataItem twos = run({2});
		const auto two = setOf(twos, "labels");
		const auto& twoPoints = pointsOf(twos, "centres");
		const Eigen::Vector2d atTwo = pixelOf(*two->get(0), twoPoints[0][0][1]).array().round();
		const Eigen::Vector2d atTwoAndHalf = pixelOf(*two->get(0), twoPoints[0][0][3]).array().round();
		// One requested value means one channel, so the index is simply y * 96 + x.
		EXPECT_EQ(two->mem(0)->valueAt(std::int64_t(atTwo.y()) * 96 + std::int64_t(atTwo.x())), 1.0);
		EXPECT_EQ(two->mem(0)->valueAt(std::int64_t(atTwoAndHalf.y()) * 96 + std::int64_t(atTwoAndHalf.x())), 0.0);
	}

	TEST_F(ConeBeamSimulationOperationTest, KeyPointsAndDirectionFieldFollowTheAcquisitionGeometry)
	{
		auto ct = ballCT(32, 4.0);
		const std::vector<std::vector<Eigen::Vector3d>> channels{{{10, 20, 30}, {-40, 5, 0}, {0, 0, 0}}, {{25, -25, 12}, {-3, 7, -50}, {60, 0, 10}}};
		ML::DataItem item;
		item.set("ct", ct);
		item.set("points", keypoints(channels));
		ConeBeamSimulationOperation operation;
		// Width and height differ on a square detector, so mixing up the two pixel spacings would
		// show in the projected points.
		operation.p_width.setValue(64);
		operation.p_height.setValue(48);
		operation.p_numFrames.setValue(2);
		operation.p_directionFieldName.setValue(std::string("directions"));
		operation.process(item);

		// Preset 4, 500 mm and the identity pose repeat what the operation uses when those
		// settings are left alone. A change of its defaults has to be followed here.
		auto reference = acquisition(*ct->get(0), 4, 2, 64, 48, 500.0, 500.0, translation(Eigen::Vector3d::Zero()));
		const auto& points = pointsOf(item, "points");
		ASSERT_EQ(points.size(), 2u);
		for (int i = 0; i < 2; ++i)
		{
			ASSERT_EQ(points[static_cast<size_t>(i)].size(), 2u);
			for (size_t c = 0; c < 2; ++c)
			{
				// The reference projects the same volume points with its own geometry for frame i;
				// both sides are in world mm of the frame, not in pixels.
				const auto expected = CT::Utils::project(*reference, i, channels[c], ImageMath::WorldCoordinates);
				ASSERT_EQ(points[static_cast<size_t>(i)][c].size(), 3u);
				for (size_t k = 0; k < 3; ++k)
				{
					EXPECT_NEAR(points[static_cast<size_t>(i)][c][k].x(), expected[k].x(), 1e-9);
					EXPECT_NEAR(points[static_cast<size_t>(i)][c][k].y(), expected[k].y(), 1e-9);
					// Projected points lie in the plane of the image, so z is exactly zero.
					EXPECT_EQ(points[static_cast<size_t>(i)][c][k].z(), 0.0);
				}
			}
		}

		const auto field = std::dynamic_pointer_cast<ML::VectorElement>(item.get("directions"));
		ASSERT_TRUE(field);
		ASSERT_EQ(field->sis()->size(), 2);
		const CT::ConeBeamGeometry& geometry = CT::ConeBeamMetadata::get(*reference)->geometry();
		// Counts, over both frames, the volume axes that point along the viewing direction and
		// therefore vanish in the image.
		int alongView = 0;
		for (int i = 0; i < 2; ++i)
		{
			// The model matrix depends on the frame index and on the number of frames, so the 2
			// must equal the operation's num_frames.
			const Eigen::Matrix4d m = geometry.modelMatrix(i, 2);
			const MemImage& values = *field->sis()->mem(i);
			// Twelve values per frame: two components for each of three axes, then two for each
			// axis in the angle-doubled form.
			ASSERT_EQ(values.descriptor().channels, 12);
			Eigen::Vector2d dir[3];
			for (int k = 0; k < 3; ++k)
			{
				const Eigen::Vector3d column = m.block<3, 1>(0, k);
				// Dividing by the full 3D length keeps the foreshortening: an axis parallel to the
				// detector has length 1, one along the view has length 0. The y component is
				// negated relative to the matrix column.
				dir[k] = Eigen::Vector2d(column.x(), -column.y()) / column.norm();
				EXPECT_NEAR(values.valueAt(2 * k), dir[k].x(), 1e-6);
				EXPECT_NEAR(values.valueAt(2 * k + 1), dir[k].y(), 1e-6);
				if (dir[k].norm() < 1e-9)
				{
					++alongView;
					EXPECT_NEAR(values.valueAt(2 * k), 0.0, 1e-6);
					EXPECT_NEAR(values.valueAt(2 * k + 1), 0.0, 1e-6);
				}
			}
			// The second half of the channels lists the axes as 0, 2, 1: channels 6 and 7 belong
			// to axis 0, 8 and 9 to axis 2, 10 and 11 to axis 1.
			const int order[3] = {0, 2, 1};
			for (int j = 0; j < 3; ++j)
			{
				const Eigen::Vector2d& v = dir[order[j]];
				// This is (x + iy) squared, which doubles the angle and makes v and -v equal:
				// (0.6, 0.8) and (-0.6, -0.8) both give (-0.28, 0.96).
				EXPECT_NEAR(values.valueAt(6 + 2 * j), v.x() * v.x() - v.y() * v.y(), 1e-6);
				EXPECT_NEAR(values.valueAt(7 + 2 * j), 2.0 * v.x() * v.y(), 1e-6);
			}
		}
		// The biplanar frames look along volume axes: each has one axis that shows no direction.
		EXPECT_EQ(alongView, 2);
	}

	TEST_F(ConeBeamSimulationOperationTest, ReplaceSuffixAndSelectionDecideWhatTheItemHolds)
	{
		auto ct = ballCT(16, 8.0);
		// Same content as ct but a separate object, so the pointer comparisons below can tell the
		// sets apart.
		auto second = ballCT(16, 8.0);
		auto outside = ballCT(16, 8.0);
		ML::DataItem item;
		item.set("ct", ct);
		item.set("bone", second);
		item.set("other", outside);
		ConeBeamSimulationOperation operation;
		operation.p_width.setValue(32);
		operation.p_height.setValue(32);
		// Without replacing, the sources stay under their names and the projections are added with
		// the suffix _xray.
		operation.p_replace.setValue(false);
		// The filter leaves out "other", which must stay untouched and get no projection although
		// it is a volume too.
		operation.setElementFilter(std::set<std::string>{"ct", "bone"});
		operation.process(item);
		std::vector<std::string> names;
		for (const auto& entry : item.elements())
			names.push_back(entry.first);
		// The order is checked as well: existing entries keep their places and the new ones are
		// appended, bone_xray before ct_xray.
		EXPECT_EQ(names, (std::vector<std::string>{"ct", "bone", "other", "bone_xray", "ct_xray"}));
		// Compares pointers: the item must still hold the very same set, not an equal copy.
		EXPECT_EQ(setOf(item, "ct"), ct);
		EXPECT_EQ(setOf(item, "other"), outside);
		EXPECT_EQ(setOf(item, "ct_xray")->get(0)->descriptor().width, 32);
		// The further volume is its own projection, normalised independently.
		EXPECT_NE(setOf(item, "bone_xray"), setOf(item, "ct_xray"));
		EXPECT_EQ(setOf(item, "bone_xray")->modality(), Data::Modality::NoModality);
	}

	TEST_F(ConeBeamSimulationOperationTest, RejectionsCarryTheirTextsAndLeaveTheItemUnchanged)
	{
		// text is the expected message without the operation's prefix. setUp fills an empty item
		// and may change the operation's settings to provoke that message.
		struct Case
		{
			std::string text;
			std::function<void(ML::DataItem&, ConeBeamSimulationOperation&)> setUp;
		};
		// A single slice: it passes as an image element, but not as a volume that can be
		// projected.
		auto flat = std::shared_ptr<SharedImageSet>(makeSet<float>(1, 8, 8, 1, 1, [](int, int, int, int, int) { return 1.0; }));
		const std::vector<Case> cases{
		    {"Need at least one image element", [](ML::DataItem& item, auto&) { item.set("points", keypoints({{Eigen::Vector3d::Zero()}})); }},
		    {"Need at least one non-label image element", [&](ML::DataItem& item, auto&) { item.set("shot", flat); }},
		    {"Need at least one non-label image element",
		     [](ML::DataItem& item, auto&) {
			     item.set("ct", ballCT(8, 8.0));
			     item.get("ct")->tagAsTarget();
		     }},
		    {"Need at least one non-label image element", [](ML::DataItem& item, auto&) { item.set("ct", std::make_shared<SharedImageSet>()); }},
		    {"Keypoints element not found",
		     [&](ML::DataItem& item, ConeBeamSimulationOperation& o) {
			     // There is no volume here either, yet the expected text is about the key points:
			     // the named element is looked up before a volume is demanded.
			     item.set("shot", flat);
			     o.p_keypointsFieldName.setValue(std::string("centre"));
		     }},
		    {"Keypoints element must have exactly one frame",
		     [](ML::DataItem& item, ConeBeamSimulationOperation& o) {
			     item.set("ct", ballCT(8, 8.0));
			     // An element without any key point set must be reported as having the wrong
			     // number of frames instead of being dereferenced.
			     item.set("centre", std::make_shared<ML::KeypointsElement>(nullptr));
			     o.p_keypointsFieldName.setValue(std::string("centre"));
		     }},
		    {"Keypoints element must have exactly one channel",
		     [](ML::DataItem& item, ConeBeamSimulationOperation& o) {
			     item.set("ct", ballCT(8, 8.0));
			     item.set("centre", keypoints({{Eigen::Vector3d::Zero()}, {Eigen::Vector3d::Zero()}}));
			     o.p_keypointsFieldName.setValue(std::string("centre"));
		     }},
		    {"Keypoints element must have exactly one keypoint",
		     [](ML::DataItem& item, ConeBeamSimulationOperation& o) {
			     item.set("ct", ballCT(8, 8.0));
			     item.set("centre", keypoints({{Eigen::Vector3d::Zero(), Eigen::Vector3d::Ones()}}));
			     o.p_keypointsFieldName.setValue(std::string("centre"));
		     }},
		    {"Keypoints element must have exactly one frame",
		     [](ML::DataItem& item, auto&) {
			     item.set("ct", ballCT(8, 8.0));
			     // Two empty frames, with no key point field named in the settings: the rule of
			     // one frame also holds for key points that are merely projected along.
			     item.set("points", std::make_shared<ML::KeypointsElement>(std::make_shared<ML::KeypointSet>(ML::KeypointSet(2))));
		     }},
		    {"Parameter 'label_values' holds no label value to project",
		     [](ML::DataItem& item, ConeBeamSimulationOperation& o) {
			     item.set("ct", ballCT(8, 8.0));
			     // The ball's values do not matter; with an empty list of label values the refusal
			     // comes from the setting.
			     auto labels = ballCT(8, 8.0);
			     labels->setModality(Data::Modality::Label);
			     item.set("labels", labels);
			     o.p_labelValues.setValue(std::vector<int>{});
		     }},
		};
		for (const Case& c : cases)
		{
			ML::DataItem item;
			ConeBeamSimulationOperation operation;
			operation.p_width.setValue(16);
			operation.p_height.setValue(16);
			c.setUp(item, operation);
			// Taken after setUp and before processing, as a copy, so that it does not follow
			// changes to the item.
			const auto before = item.elements();
			try
			{
				operation.process(item);
				// Reached only if process did not throw. The failure is recorded and the remaining
				// cases still run.
				ADD_FAILURE() << "accepted: " << c.text;
			}
			catch (const ML::OperationException& e)
			{
				EXPECT_EQ(e.what(), "[ML.ConeBeamSimulationOperation] " + c.text);
			}
			EXPECT_EQ(item.elements(), before) << c.text;
		}
	}

	/// Without the plug-in's shaders the projector cannot run: the item is refused, not handed
	/// frames that nothing wrote.
	class ConeBeamSimulationWithoutShaders : public Test::GlTest
	{
	};

	TEST_F(ConeBeamSimulationWithoutShaders, AFailingProjectorRejectsTheItemUnchanged)
	{
		ML::DataItem item;
		const auto ct = ballCT(8, 8.0);
		item.set("ct", ct);
		ConeBeamSimulationOperation operation;
		operation.p_width.setValue(16);
		operation.p_height.setValue(16);
		try
		{
			operation.process(item);
			ADD_FAILURE();
		}
		catch (const ML::OperationException& e)
		{
			EXPECT_STREQ(e.what(), "[ML.ConeBeamSimulationOperation] Failed to compute x-ray");
		}
		// The same pointer and a count of one together show that the volume was neither replaced
		// nor joined by a new element.
		EXPECT_EQ(setOf(item, "ct"), ct);
		EXPECT_EQ(item.size(), 1u);
	}

	TEST_F(ConeBeamSimulationOperationTest, OutOfRangeSettingsAreRefused)
	{
		const std::vector<std::pair<std::string, Properties>> cases = [] {
			std::vector<std::pair<std::string, Properties>> list;
			// Puts one key into otherwise empty settings, so the exception can only be due to that
			// key. The value's type is deduced, which keeps ints and doubles apart.
			auto add = [&](const std::string& key, auto value) {
				Properties p;
				p.setParam(key, value);
				list.emplace_back(key, p);
			};
			add("width", 0);
			add("height", -4);
			add("num_frames", 0);
			add("num_frames", 100000);
			add("det_size_x", 0.0);
			add("det_size_y", -1.0);
			add("simulation_preset", 8);
			return list;
		}();
		for (const auto& [key, settings] : cases)
		{
			ConeBeamSimulationOperation operation;
			EXPECT_THROW(operation.configure(settings), ML::ParamException) << key;
		}
		CT::RandomConeBeamSimulationOperation random;
		Properties inverted;
		// The lower bound 600 exceeds the upper bound 300; such a range is refused by configure,
		// before anything is drawn.
		inverted.setParam("det_size_x_range", Eigen::Vector2d(600.0, 300.0));
		EXPECT_THROW(random.configure(inverted), ML::ParamException);
	}

	TEST_F(ConeBeamSimulationOperationTest, TheProjectorServesLaterItemsOfOtherSizes)
	{
		ConeBeamSimulationOperation operation;
		operation.p_width.setValue(32);
		operation.p_height.setValue(32);
		// The projector is not created with the operation but during the first process call, and
		// is then kept for later items.
		EXPECT_FALSE(operation.hasProjector());
		{
			ML::DataItem first;
			first.set("ct", ballCT(16, 8.0));
			operation.process(first);
		}
		EXPECT_TRUE(operation.hasProjector());
		// Both the frame width and, with the next item, the volume's grid change, so anything the
		// projector kept from the first item would be of the wrong size.
		operation.p_width.setValue(48);
		ML::DataItem second;
		second.set("ct", ballVolume(24, 4.0, Eigen::Vector3d::Zero(), 20.0, mu));
		operation.process(second);
		const auto projections = setOf(second, "ct");
		ASSERT_EQ(projections->get(0)->descriptor().width, 48);
		// A fresh operation with its own projector projects the same.
		ConeBeamSimulationOperation fresh;
		fresh.p_width.setValue(48);
		fresh.p_height.setValue(32);
		ML::DataItem again;
		again.set("ct", ballVolume(24, 4.0, Eigen::Vector3d::Zero(), 20.0, mu));
		fresh.process(again);
		double largest = 0.0;
		for (std::int64_t k = 0; k < 48 * 32; ++k)
		{
			largest = std::max(largest, projections->mem(0)->valueAt(k));
			// Exact equality: reusing the projector must not leave any trace in the values.
			ASSERT_EQ(projections->mem(0)->valueAt(k), setOf(again, "ct")->mem(0)->valueAt(k)) << k;
		}
		// Rules out that two black images were compared. The chord through the ball gives 40 *
		// 0.02 = 0.8.
		EXPECT_GT(largest, 0.5);
	}

	TEST_F(ConeBeamSimulationOperationTest, RandomVariantDrawsElevenTimesInOrderAndDefaultsChangeNothing)
	{
		CT::RandomConeBeamSimulationOperation random;
		Properties settings;
		settings.setParam("det_size_x_range", Eigen::Vector2d(300.0, 600.0));
		settings.setParam("det_size_y_range", Eigen::Vector2d(200.0, 400.0));
		settings.setParam("offset_trans_range", Eigen::Vector3d(0.1, 0.2, 0.3));
		settings.setParam("offset_rot_range", Eigen::Vector3d(5.0, 10.0, 15.0));
		settings.setParam("det_rotation_abs_range", 20.0);
		settings.setParam("log_conversion_probability", 0.5);
		settings.setParam("width", 16);
		settings.setParam("height", 16);
		ASSERT_TRUE(random.configure(settings));
		// The seed must be set before process, so that the reference generator with the same seed
		// can replay the draws.
		random.seedRandomEngine(4242);
		ML::DataItem item;
		item.set("ct", ballCT(8, 8.0));
		random.process(item);

		Random::Generator reference(4242);
		// The first draw of process does not end up in a setting, but it has to be consumed here
		// to keep both generators in step. Then follow rotation, two sizes, the log choice and
		// twice three offsets: 1 + 1 + 2 + 1 + 6 = 11.
		reference.getUniformReal(0.0f, 1.0f);
		// A reference to the inner operation, so it also shows the values drawn later in the loop.
		const CT::ConeBeamSimulationOperation& w = random.wrappedOperation();
		EXPECT_EQ(w.p_detRotation.value(), reference.getUniformReal(-20.0, 20.0));
		EXPECT_EQ(w.p_detSizeX.value(), reference.getUniformReal(300.0, 600.0));
		EXPECT_EQ(w.p_detSizeY.value(), reference.getUniformReal(200.0, 400.0));
		// The draw is compared with <=, so at a probability of 0.5 a draw of exactly 0.5 still
		// selects line integrals.
		EXPECT_EQ(w.p_logConvertedProjections.value(), reference.getUniformReal(0.0, 1.0) <= 0.5);
		Eigen::Vector3d trans, rot;
		// An offset range is one limit per axis, drawn symmetrically: 0.1 for x means -0.1 to 0.1.
		// All three translations are drawn before the first rotation.
		for (int k = 0; k < 3; ++k)
			trans[k] = reference.getUniformReal(-Eigen::Vector3d(0.1, 0.2, 0.3)[k], Eigen::Vector3d(0.1, 0.2, 0.3)[k]);
		for (int k = 0; k < 3; ++k)
			rot[k] = reference.getUniformReal(-Eigen::Vector3d(5, 10, 15)[k], Eigen::Vector3d(5, 10, 15)[k]);
		EXPECT_EQ(w.p_offsetTrans.value(), trans);
		EXPECT_EQ(w.p_offsetRot.value(), rot);
		// The next number agrees only if the operation has consumed exactly as many draws as the
		// reference, no more and no fewer.
		EXPECT_EQ(random.randomGenerator().getUniformReal(), reference.getUniformReal());
		// Settings that are not random, such as the width, reach the inner operation through the
		// wrapper.
		EXPECT_EQ(setOf(item, "ct")->get(0)->descriptor().width, 16);

		for (int i = 0; i < 200; ++i)
		{
			// Draws new settings without projecting, which keeps 200 rounds cheap.
			random.randomizeOperation(item);
			ASSERT_GE(w.p_detSizeX.value(), 300.0);
			ASSERT_LE(w.p_detSizeX.value(), 600.0);
			ASSERT_LE(std::abs(w.p_detRotation.value()), 20.0);
			ASSERT_TRUE((w.p_offsetTrans.value().cwiseAbs().array() <= Eigen::Array3d(0.1, 0.2, 0.3)).all());
		}

		// With its defaults the wrapper projects exactly as the plain operation.
		CT::RandomConeBeamSimulationOperation defaults;
		ConeBeamSimulationOperation plain;
		Properties small;
		small.setParam("width", 24);
		small.setParam("height", 24);
		ASSERT_TRUE(defaults.configure(small));
		// Both operations get the same small frame size and are otherwise left at their defaults,
		// so a difference could only come from the wrapper's draws.
		ASSERT_TRUE(plain.configure(small));
		auto ct = ballCT(16, 8.0);
		ML::DataItem a, b;
		a.set("ct", ct);
		b.set("ct", ct);
		defaults.process(a);
		plain.process(b);
		for (std::int64_t k = 0; k < 24 * 24; ++k)
			ASSERT_EQ(setOf(a, "ct")->mem(0)->valueAt(k), setOf(b, "ct")->mem(0)->valueAt(k));
	}
}
