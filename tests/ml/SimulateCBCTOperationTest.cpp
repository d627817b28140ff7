// The simulated CBCT operation on the GPU: the target cube and its field-of-view crop against the
// CT's own voxels, targets and key points, the FDK path (float, flat ball interior, only the CT
// reconstructed), reproducible metal, rejections and the random variant's draws.
#include "host/lib/Random.h"
#include "ml/SimulateCBCTOperation.h"
#include "tests/ml/MLVolumes.h"
#include "tests/support/GlContext.h"

#include <gtest/gtest.h>

#include <cmath>

namespace SimulateCBCTOperationTests
{
	using namespace Kestrion;
	using namespace Kestrion::TestSupport;
	using CT::SimulateCBCTOperation;

	// Both vectors are non-zero on every axis and differ in size and sign between axes, so a
	// dropped translation or a swapped axis can show up in the numbers compared below.
	const Eigen::Vector3d ctCentre(5.0, -3.0, 7.0);
	const Eigen::Vector3d ballOffset(12.0, -8.0, 6.0);

	template <class T>
	std::shared_ptr<SharedImageSet> placedBall(int n, double s, double value)
	{
		auto set = ballVolume<T>(n, s, ballOffset, 30.0, value);
		// A pure translation keeps the voxel axes parallel to the world axes, so the tests can get
		// positions from index and spacing alone, with no rotation to undo.
		Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
		m.block<3, 1>(0, 3) = ctCentre;
		set->get(0)->setMatrixToWorld(m);
		return set;
	}

	std::shared_ptr<SharedImageSet> setOf(const ML::DataItem& item, const std::string& name)
	{
		// The cast result is dereferenced at once, so the name must belong to an image element
		// that is present in the item. The returned pointer shares ownership and stays valid after
		// a temporary item is gone.
		return std::dynamic_pointer_cast<ML::SISBasedElement>(item.get(name))->sis();
	}

	double voxel(const SharedImageSet& set, int x, int y, int z)
	{
		const ImageDescriptor& d = set.get(0)->descriptor();
		// x runs fastest, then y, then z: in a 50-voxel cube (1, 2, 3) maps to (3 * 50 + 2) * 50 +
		// 1 = 7601. Widening z first keeps the products in 64 bits.
		return set.mem(0)->valueAt((std::int64_t(z) * d.height + y) * d.width + x);
	}

	class SimulateCBCTOperationTest : public SimulationGlTest
	{
	};

	TEST_F(SimulateCBCTOperationTest, ResamplesOntoACubeOfTheCTSpacingCroppedToTheFieldOfView)
	{
		// reconSize 100 on a 2 mm CT: 50 voxels of 2 mm, so the cube spans the 100 mm asked for. (With
		// a unit spacing for the ceil(reconSize / s) voxels the region would shrink or grow with s:
		// 50 mm here, 400 mm on a 0.25 mm CT.)
		auto ct = placedBall<short>(64, 2.0, 1000.0);
		ML::DataItem item;
		item.set("ct", ct);
		SimulateCBCTOperation operation;
		operation.p_reconSize.setValue(100.0);
		operation.process(item);
		const auto out = setOf(item, "ct");
		ASSERT_EQ(out->size(), 1);
		const ImageDescriptor& d = out->get(0)->descriptor();
		// The CT has 64 voxels a side and the cube 50 about the same centre, so 7 drop off at each
		// end. Output centre (i - 24.5) * 2 mm equals CT centre (i + 7 - 31.5) * 2 mm, which is
		// why the loop can ask for exact equality.
		EXPECT_EQ(d.dimensions(), Eigen::Vector3i(50, 50, 50));
		EXPECT_EQ(d.spacing, Eigen::Vector3d::Constant(2.0));
		EXPECT_EQ(d.pixelType, PixelType::Short);
		EXPECT_TRUE(out->get(0)->matrixToWorld().isApprox(ct->get(0)->matrixToWorld()));
		// Output voxel i sits on CT voxel i + 7; inside the scanned cylinder (radius 0.9 x 50 mm
		// about the orbit's z axis) the values are the CT's, beyond it 0.
		int inside = 0, outside = 0;
		for (int z = 20; z < 30; ++z)
			for (int y = 0; y < 50; ++y)
				for (int x = 0; x < 50; ++x)
				{
					// 24.5 is the middle of indices 0 to 49. The rim lies at 45 mm, and the ring
					// from 40 to 50 mm is left unchecked so that the treatment of edge voxels is
					// not pinned down. Corners reach 24.5 * 2 * sqrt(2), about 69 mm, so the
					// outside branch does get voxels.
					const double r = std::hypot((x - 24.5) * 2.0, (y - 24.5) * 2.0);
					if (r < 40.0)
					{
						ASSERT_EQ(voxel(*out, x, y, z), voxel(*ct, x + 7, y + 7, z + 7)) << x << "," << y << "," << z;
						++inside;
					}
					else if (r > 50.0)
					{
						ASSERT_EQ(voxel(*out, x, y, z), 0.0) << x << "," << y << "," << z;
						++outside;
					}
				}
		// Without these counts the loop would also pass if one of its branches were never entered.
		EXPECT_GT(inside, 1000);
		EXPECT_GT(outside, 1000);
		EXPECT_EQ(voxel(*out, 0, 0, 0), 0.0);
	}

	TEST_F(SimulateCBCTOperationTest, TargetsAndKeyPoints)
	{
		auto ct = placedBall<float>(32, 4.0, 0.02);
		auto label = placedBall<std::uint8_t>(32, 4.0, 1.0);
		label->setModality(Data::Modality::Label);
		for (bool cropTarget : {false, true})
		{
			// Processing replaces the sets held by the item, so each pass starts from a new item
			// around the same untouched ct and label.
			ML::DataItem item;
			item.set("ct", ct);
			item.set("label", label);
			item.get("label")->tagAsTarget();
			SimulateCBCTOperation operation;
			operation.p_reconSize.setValue(64.0);
			operation.p_numFrames.setValue(60);
			operation.p_cropTarget.setValue(cropTarget);
			operation.process(item);
			if (!cropTarget)
			{
				// This compares pointers, not voxels: without cropping, the target must remain the
				// very same set.
				EXPECT_EQ(setOf(item, "label"), label);
				continue;
			}
			const auto resampled = setOf(item, "label");
			ASSERT_NE(resampled, label);
			// The label keeps its 8-bit type through resampling, and its grid matches the cube's:
			// 64 mm / 4 mm = 16 voxels a side.
			EXPECT_EQ(resampled->get(0)->descriptor().pixelType, PixelType::UByte);
			EXPECT_EQ(resampled->get(0)->descriptor().dimensions(), Eigen::Vector3i(16, 16, 16));
		}

		// One key point moves the cube there; two are refused.
		const Eigen::Vector3d point(20.0, -10.0, 4.0);
		ML::DataItem item;
		item.set("ct", ct);
		item.set("point", std::make_shared<ML::KeypointsElement>(std::make_shared<ML::KeypointSet>(ML::KeypointSet{{{point}}})));
		SimulateCBCTOperation operation;
		operation.p_reconSize.setValue(64.0);
		operation.p_numFrames.setValue(60);
		operation.process(item);
		// Without a key point the cube would keep the CT's own centre (5, -3, 7). The extra
		// parentheses stop the macro from splitting its argument at the comma in block<3, 1>.
		EXPECT_TRUE((setOf(item, "ct")->get(0)->matrixToWorld().block<3, 1>(0, 3).isApprox(point)));

		ML::DataItem two;
		two.set("ct", ct);
		// Both points sit in the innermost list of a single outer entry. Two outer entries, as
		// built by points(2) in the rejection test, are refused with a different text.
		two.set("point", std::make_shared<ML::KeypointsElement>(std::make_shared<ML::KeypointSet>(ML::KeypointSet{{{point, point}}})));
		try
		{
			// A hand-written try block is used because the message is checked too. ADD_FAILURE is
			// reached only if the call returns, and it records the failure without throwing.
			operation.process(two);
			ADD_FAILURE();
		}
		catch (const ML::OperationException& e)
		{
			EXPECT_STREQ(e.what(), "[ML.SimulateCBCTOperation] Invalid number of keypoints, expected 1 only");
		}
		// The refusal has to come before any element is replaced, so the item still holds the
		// original set.
		EXPECT_EQ(setOf(two, "ct"), ct);
	}

	TEST_F(SimulateCBCTOperationTest, ReconstructsOnlyTheCTAsAFloatVolumeAndMetalIsReproducible)
	{
		// A 16-bit CT: the reconstruction is float all the same.
		auto ct = placedBall<unsigned short>(32, 4.0, 1000.0);
		auto other = placedBall<unsigned short>(32, 4.0, 500.0);
		other->setModality(Data::Modality::MRI);
		// Each call builds its own item and operation, so no generator state carries over between
		// runs and the seed alone decides the draws.
		auto run = [&](bool artifacts, std::uint32_t seed, int frames) {
			ML::DataItem item;
			item.set("ct", ct);
			item.set("mri", other);
			SimulateCBCTOperation operation;
			operation.p_reconSize.setValue(96.0);
			operation.p_numFrames.setValue(frames);
			operation.p_reconstruct.setValue(true);
			operation.p_artifacts.setValue(artifacts);
			operation.seedRandomEngine(seed);
			operation.process(item);
			return item;
		};
		const ML::DataItem clean = run(false, 1, 36);
		const auto volume = setOf(clean, "ct");
		// 96 mm / 4 mm gives 24 voxels a side, with their middle at index 11.5.
		const ImageDescriptor& d = volume->get(0)->descriptor();
		EXPECT_EQ(d.pixelType, PixelType::Float);
		EXPECT_EQ(d.dimensions(), Eigen::Vector3i(24, 24, 24));
		// The other element is resampled, not replaced by the CT's reconstruction.
		EXPECT_EQ(setOf(clean, "mri")->get(0)->descriptor().pixelType, PixelType::UShort);
		EXPECT_EQ(setOf(clean, "mri")->modality(), Data::Modality::MRI);

		// The ball's inner part (within 18 mm of its centre) is flat.
		std::vector<double> interior;
		for (int z = 0; z < 24; ++z)
			for (int y = 0; y < 24; ++y)
				for (int x = 0; x < 24; ++x)
					if ((Eigen::Vector3d((x - 11.5) * 4.0, (y - 11.5) * 4.0, (z - 11.5) * 4.0) - ballOffset).norm() < 18.0)
						interior.push_back(voxel(*volume, x, y, z));
		// An 18 mm ball holds about 4/3 * pi * 4.5^3 = 382 voxels of 4 mm, so 200 leaves room for
		// grid effects while ruling out an average over next to nothing.
		ASSERT_GT(interior.size(), 200u);
		double mean = 0.0;
		for (double v : interior)
			mean += v / interior.size();
		// The check below divides by the mean, which makes it independent of the scale of the
		// reconstructed values. That ratio says something about flatness only if the mean is
		// positive.
		EXPECT_GT(mean, 0.0);
		for (double v : interior)
			ASSERT_NEAR(v / mean, 1.0, 0.05);

		// The same seed paints the same metal. The seed is one whose wire is thick enough (the radius
		// is the tenth draw) to cover voxel centres of the 4 mm grid; few frames suffice here.
		std::uint32_t seed = 1;
		for (;; ++seed)
		{
			// This replays the operation's draw sequence, so it must follow any change in the
			// number or order of draws made there. A radius above 4 is enough because no point
			// inside a 4 mm grid is further than 2 * sqrt(3), about 3.46 mm, from a voxel centre.
			// About one seed in five passes.
			Random::Generator draws(seed);
			for (int k = 0; k < 9; ++k)
				draws.getUniformReal(-48.0, 48.0);
			if (draws.getUniformReal(0.0, 5.0) > 4.0)
				break;
		}
		const auto first = setOf(run(true, seed, 8), "ct");
		const auto second = setOf(run(true, seed, 8), "ct");
		double brightest = 0.0, brightestClean = 0.0;
		for (std::int64_t k = 0; k < 24 * 24 * 24; ++k)
		{
			// Equality is exact, with no tolerance: a repeated seed has to give the same float in
			// every voxel.
			ASSERT_EQ(first->mem(0)->valueAt(k), second->mem(0)->valueAt(k));
			brightest = std::max(brightest, first->mem(0)->valueAt(k));
			brightestClean = std::max(brightestClean, volume->mem(0)->valueAt(k));
		}
		// The wire's shadow at least doubles the projections it darkens: it outshines the ball.
		EXPECT_GT(brightest, 1.5 * brightestClean);
	}

	TEST_F(SimulateCBCTOperationTest, RejectsInputsWithTheirTexts)
	{
		auto ct = placedBall<float>(8, 16.0, 1.0);
		auto points = [](int batch) {
			// The count sets the number of outer entries, each holding one point at the origin.
			return std::make_shared<ML::KeypointsElement>(std::make_shared<ML::KeypointSet>(ML::KeypointSet(static_cast<size_t>(batch), {{Eigen::Vector3d::Zero()}})));
		};
		auto twoFrames = std::make_shared<SharedImageSet>();
		// The same image is added twice, as only the batch size of two matters here.
		twoFrames->add(ct->getShared(0));
		twoFrames->add(ct->getShared(0));
		struct Case
		{
			std::string text;
			std::function<void(ML::DataItem&)> setUp;
		};
		const std::vector<Case> cases{
		    {"No input image element found", [&](ML::DataItem& item) { item.set("point", points(1)); }},
		    {"Invalid number of input keypoints elements, expected 1 only",
		     [&](ML::DataItem& item) {
			     item.set("ct", ct);
			     item.set("a", points(1));
			     item.set("b", points(1));
		     }},
		    {"Invalid input image batch size, expected 1 only", [&](ML::DataItem& item) { item.set("ct", twoFrames); }},
		    {"Invalid input image batch size, expected 1 only", [&](ML::DataItem& item) { item.set("ct", std::make_shared<SharedImageSet>()); }},
		    {"The CT's voxel spacing must be positive",
		     [&](ML::DataItem& item) {
			     // A volume of its own is changed here, because editing the shared ct would carry
			     // the zero spacing into the other cases.
			     auto flat = placedBall<float>(8, 16.0, 1.0);
			     ImageDescriptor d = flat->get(0)->descriptor();
			     d.spacing.z() = 0.0;
			     flat->get(0)->setDescriptor(d);
			     item.set("ct", flat);
		     }},
		    {"Invalid number of keypoints elements, expected 1 only",
		     [&](ML::DataItem& item) {
			     item.set("ct", ct);
			     item.set("point", points(2));
		     }},
		};
		for (const Case& c : cases)
		{
			ML::DataItem item;
			c.setUp(item);
			// Taken after the set-up and before processing, so the comparison at the end of the
			// pass covers just what process did.
			const auto before = item.elements();
			SimulateCBCTOperation operation;
			try
			{
				operation.process(item);
				ADD_FAILURE() << c.text;
			}
			catch (const ML::OperationException& e)
			{
				EXPECT_EQ(e.what(), "[ML.SimulateCBCTOperation] " + c.text);
			}
			EXPECT_EQ(item.elements(), before);
		}
		for (const char* key : {"reconSize", "det_size_y"})
		{
			// New settings for each key make sure that the zero under test is the sole cause of
			// the exception.
			Properties settings;
			settings.setParam(key, 0.0);
			SimulateCBCTOperation operation;
			EXPECT_THROW(operation.configure(settings), ML::ParamException) << key;
		}
		Properties frames;
		frames.setParam("num_frames", 1);
		SimulateCBCTOperation operation;
		EXPECT_THROW(operation.configure(frames), ML::ParamException);
	}

	TEST_F(SimulateCBCTOperationTest, RandomVariantDrawsTenTimesInOrderAndNeedsItsRanges)
	{
		CT::RandomSimulateCBCTOperation random;
		Properties settings;
		settings.setParam("recon_size_range", Eigen::Vector2d(100.0, 200.0));
		settings.setParam("det_size_y_range", Eigen::Vector2d(250.0, 350.0));
		settings.setParam("num_frames_range", Eigen::Vector2i(100, 300));
		settings.setParam("abs_offset_rot_range", 10.0);
		settings.setParam("probability_reconstruct", 0.25);
		settings.setParam("probability_crop_fan", 0.75);
		settings.setParam("probability_artifacts", 0.5);
		ASSERT_TRUE(random.configure(settings));
		random.seedRandomEngine(31337);
		Random::Generator reference(31337);
		ML::DataItem empty;
		// The gate, then the draws; the empty item is refused by the wrapped operation afterwards.
		EXPECT_THROW(random.process(empty), ML::OperationException);
		// The gate is drawn with float bounds, so the same overload is mirrored here to keep both
		// generators in step. With the nine draws below that makes ten.
		reference.getUniformReal(0.0f, 1.0f);
		const SimulateCBCTOperation& w = random.wrappedOperation();
		// The detector size is drawn before the region size, although the settings name them the
		// other way round. Swapping these two lines would compare the wrong values.
		EXPECT_EQ(w.p_detSizeY.value(), reference.getUniformReal(250.0, 350.0));
		EXPECT_EQ(w.p_reconSize.value(), reference.getUniformReal(100.0, 200.0));
		Eigen::Vector3d rotation;
		for (int k = 0; k < 3; ++k)
			rotation[k] = reference.getUniformReal(-10.0, 10.0);
		EXPECT_EQ(w.p_offsetRot.value(), rotation);
		EXPECT_EQ(w.p_numFrames.value(), reference.getUniformInteger(100, 300));
		// A flag is set when its draw falls below the probability, so 0.6 would turn on the fan
		// crop (0.75) but not the reconstruction (0.25).
		EXPECT_EQ(w.p_cropFan.value(), reference.getUniformReal(0.0, 1.0) < 0.75);
		EXPECT_EQ(w.p_reconstruct.value(), reference.getUniformReal(0.0, 1.0) < 0.25);
		EXPECT_EQ(w.p_artifacts.value(), reference.getUniformReal(0.0, 1.0) < 0.5);
		// Equal next values show that the operation drew neither more nor fewer numbers than the
		// reference.
		EXPECT_EQ(random.randomGenerator().getUniformReal(), reference.getUniformReal());

		for (int i = 0; i < 200; ++i)
		{
			// Called directly, this draws new parameters without running the wrapped operation, so
			// the empty item is not refused. The reference w sees each new set of values.
			random.randomizeOperation(empty);
			ASSERT_GE(w.p_reconSize.value(), 100.0);
			ASSERT_LE(w.p_reconSize.value(), 200.0);
			ASSERT_GE(w.p_numFrames.value(), 100);
			ASSERT_LE(w.p_numFrames.value(), 300);
		}

		Properties withoutRegion;
		// The other two ranges are given, so the message can only be about the region size.
		withoutRegion.setParam("det_size_y_range", Eigen::Vector2d(300.0, 300.0));
		withoutRegion.setParam("num_frames_range", Eigen::Vector2i(300, 300));
		CT::RandomSimulateCBCTOperation unconfigured;
		try
		{
			unconfigured.configure(withoutRegion);
			ADD_FAILURE();
		}
		catch (const ML::ParamException& e)
		{
			EXPECT_STREQ(e.what(), "Missing required configure parameter 'recon_size_range'");
		}

		// With its defaults the wrapper simulates exactly as the plain operation.
		auto ct = placedBall<float>(16, 8.0, 0.02);
		CT::RandomSimulateCBCTOperation defaults;
		SimulateCBCTOperation plain;
		ML::DataItem a, b;
		a.set("ct", ct);
		b.set("ct", ct);
		defaults.process(a);
		plain.process(b);
		const auto x = setOf(a, "ct"), y = setOf(b, "ct");
		// On 8 mm voxels, 32 a side means a default region above 248 and up to 256 mm, twice the
		// width of this 128 mm CT.
		ASSERT_EQ(x->get(0)->descriptor().dimensions(), Eigen::Vector3i(32, 32, 32));
		ASSERT_EQ(x->get(0)->descriptor().dimensions(), y->get(0)->descriptor().dimensions());
		for (std::int64_t k = 0; k < 32 * 32 * 32; ++k)
			ASSERT_EQ(x->mem(0)->valueAt(k), y->mem(0)->valueAt(k));
	}
}
