// Resolution levels of the X-ray registration and its small helpers: level rebuilds, the current
// level signal, the rotation centre, the coordinate helpers, compounding and compatibility.
#include "data/ConeBeamUtils.h"
#include "host/lib/DisplayOptions2d.h"
#include "host/lib/GlVolumeCompounding.h"
#include "host/lib/ImagePyramid.h"
#include "host/lib/ImageDescriptor.h"
#include "host/lib/TransformationStashDataComponent.h"
#include "host/seg/MaskEditor.h"
#include "tests/registration/XRay2D3DFixtures.h"

#include <random>

namespace Kestrion::CT::RegistrationTest
{
	using LevelsTest = XRay2D3DFixture;

	// Each level halves the one before, so 32 pixels become 16 and 8. A change of the count must
	// keep the settings of level 0 and hand them on to the levels that are built anew.
	TEST_F(LevelsTest, LevelRebuildsFollowTheLevelCount)
	{
		auto reg = make();
		EXPECT_EQ(reg->numLevels(), 3);
		EXPECT_EQ(reg->p_currentResolutionLevel.value(), 0);
		ASSERT_TRUE(reg->levelShots(2));
		EXPECT_EQ(reg->levelShots(2)->get(0)->descriptor().width, 8);
		// Level images cover the shots' extent.
		EXPECT_DOUBLE_EQ(reg->levelShots(2)->get(0)->descriptor().spacing.x(), 2.0);

		reg->p_numResolutionLevels.setValue(1);
		EXPECT_EQ(reg->numLevels(), 1);
		// Asking for a level that no longer exists gives null. The highest selectable level
		// follows the count as count - 1.
		EXPECT_EQ(reg->ownedShotsWithGeom(1), nullptr);
		EXPECT_EQ(reg->p_currentResolutionLevel.attribute("max"), "0");

		reg->p_numResolutionLevels.setValue(3);
		Gl2D3DRegistration* level0 = reg->nestedRegAlg(0);
		level0->p_halfResolution.setValue(true);
		// Weights match the full-size shots of level 0. Coarser levels need them scaled down to
		// their own image size.
		SharedImage weight(ImageDescriptor(PixelType::Float, 32, 32));
		level0->setWeightImages({&weight});
		reg->p_numResolutionLevels.setValue(2);
		// The same object must survive the rebuild, as callers may hold a pointer to it; its
		// settings and the caller's weight image stay with it.
		EXPECT_EQ(reg->nestedRegAlg(0), level0);
		EXPECT_EQ(reg->numLevels(), 2);
		EXPECT_EQ(reg->nestedRegAlg(2), nullptr);
		EXPECT_TRUE(level0->p_halfResolution.value());
		EXPECT_TRUE(reg->nestedRegAlg(1)->p_halfResolution.value());
		EXPECT_EQ(level0->weightImages, std::vector<SharedImage*>{&weight});
		ASSERT_EQ(reg->nestedRegAlg(1)->weightImages.size(), 1u);
		// Level 1 gets a weight image of its own, 32 / 2 = 16 pixels wide like its shots.
		EXPECT_EQ(reg->nestedRegAlg(1)->weightImages[0]->descriptor().width, 16);

		// 32-pixel shots allow three levels (the coarsest keeps 6 pixels or more): more are built only as far
		// as that, and the count stays as given, refused before a run and by the run, by name.
		reg->p_numResolutionLevels.setValue(40);
		EXPECT_EQ(reg->p_numResolutionLevels.value(), 40);
		// The levels are 32, 16 and 8 pixels wide; a fourth would have 4, fewer than the 6
		// required.
		EXPECT_EQ(reg->numLevels(), 3);
		EXPECT_EQ(reg->settingsProblem(), std::optional<std::string>("numResolutionLevels = 40: must be within [1, 3]"));
		{
			Log::Capture log;
			// A copy, not a reference, so that it still holds the old pose after the run.
			const ConeBeamGeometry before = geometry(*m_shots);
			reg->compute();
			EXPECT_EQ(reg->status(), Algorithm::Unusable);
			EXPECT_EQ(log.count("numResolutionLevels = 40: shots of this size allow 1 to 3 resolution levels (the coarsest keeps at least 6 pixels a side)"), 1u);
			EXPECT_EQ(geometry(*m_shots).isoMatrix(), before.isoMatrix());
			// A refused run adds no history entry and leaves the pose alone.
			EXPECT_EQ(reg->history().size(), 1u);
		}
		reg->p_numResolutionLevels.setValue(-2);
		// Counts below 1 still build one level, so level 0 exists even then.
		EXPECT_EQ(reg->numLevels(), 1);
		EXPECT_EQ(reg->nestedRegAlg(-1), nullptr);
	}

	TEST_F(LevelsTest, LevelsFollowTheShots)
	{
		auto reg = make();
		std::vector<int> levels;
		reg->signalResolutionLevelChanged.connect([&](int v) { levels.push_back(v); });
		// Three levels allow 0 to 2. The values 3 and -1 are out of range and must not be
		// signalled, which leaves 2 and 1.
		for (int v : {2, 3, -1, 1})
			reg->p_currentResolutionLevel.setValue(v);
		EXPECT_EQ(levels, (std::vector<int>{2, 1}));

		// Geometry, selection, display options and masks reach the level sets.
		reg->shotsWithGeomGeom().reconOffsetY = 4.0;
		// The offset was written straight into the geometry, which tells nobody, so the signal is
		// emitted by hand to bring the level sets up to date.
		reg->signalGeometryChanged.emitSignal();
		EXPECT_EQ(geometry(*reg->levelShots(1)).reconOffsetY, 4.0);
		// From here on the changes are made on the shots themselves, and the levels have to pick
		// them up without a call to the registration.
		m_shots->setSelection(Selection(std::vector<int>{1}));
		EXPECT_EQ(reg->levelShots(2)->selection(), m_shots->selection());
		m_shots->components().get<DisplayOptions2d>()->setMaskingMode(2);
		ASSERT_TRUE(reg->levelShots(1)->components().get<DisplayOptions2d>());
		EXPECT_EQ(reg->levelShots(1)->components().get<DisplayOptions2d>()->maskingMode(), 2);
		reg->maskEditor()->setMaskType(MaskEditor::Box, 0);
		int masks = 0;
		reg->signalMasksChanged.connect([&] { ++masks; });
		reg->updateMasks(0);
		EXPECT_EQ(masks, 1);
		ASSERT_TRUE(reg->levelShots(2)->mask(0));
		// The mask has to fit the 8-pixel image of its level, not the 32-pixel shot it was set on.
		EXPECT_TRUE(reg->levelShots(2)->mask(0)->isCompatible(reg->levelShots(2)->get(0)));
		// There is no shot 7. The call must get by without one and still announces a change.
		reg->updateMasks(7);
		EXPECT_EQ(masks, 2);
	}

	// Moving the rotation centre must not move the volume: the other parameters are adjusted until
	// the iso-matrix is the same as before. Offset, rotation and start angle are all non-zero, so
	// a missing adjustment would show.
	TEST_F(LevelsTest, RotationCentreAndCoordinateHelpers)
	{
		auto reg = make();
		ConeBeamGeometry& g = reg->shotsWithGeomGeom();
		g.reconOffsetX = 5.0;
		g.reconRotX = 10.0;
		g.angleStart = -20.0;
		g.isoMatRotCtr = Eigen::Vector3d(1.0, 2.0, 3.0);
		const Eigen::Matrix4d iso = g.isoMatrix();
		int emitted = 0;
		reg->signalGeometryChanged.connect([&] { ++emitted; });
		// Setting the centre it already has changes nothing but still emits the signal once.
		reg->setRotationCenter(reg->rotationCenter());
		EXPECT_TRUE(g.isoMatrix().isApprox(iso, 1e-12));
		EXPECT_EQ(emitted, 1);
		reg->setRotationCenter(Eigen::Vector3d(10.0, -5.0, 2.0));
		EXPECT_TRUE(g.isoMatrix().isApprox(iso, 1e-12));
		EXPECT_TRUE(reg->rotationCenter().isApprox(Eigen::Vector3d(10.0, -5.0, 2.0), 1e-12));

		// Different sizes and spacings per axis, so that mixed-up axes cannot cancel out.
		ImageDescriptor d(PixelType::Float, 30, 17, 1);
		d.spacing = Eigen::Vector3d(0.7, 1.3, 2.0);
		EXPECT_TRUE(XRay2D3DRegistrationAlgorithm::textureToImageCoord(d, Eigen::Vector3d::Constant(0.5)).isZero(1e-15));
		EXPECT_TRUE(XRay2D3DRegistrationAlgorithm::imageToTextureCoord(d, Eigen::Vector3d::Zero()).isApprox(Eigen::Vector3d::Constant(0.5)));
		std::mt19937 random(7);
		// The range reaches beyond 0 to 1, since points outside the image have to convert both
		// ways too. The fixed seed repeats the same points in each run.
		std::uniform_real_distribution<double> u(-1.0, 2.0);
		for (int k = 0; k < 20; ++k)
		{
			const Eigen::Vector3d t(u(random), u(random), u(random));
			const Eigen::Vector3d back = XRay2D3DRegistrationAlgorithm::imageToTextureCoord(d, XRay2D3DRegistrationAlgorithm::textureToImageCoord(d, t));
			EXPECT_TRUE((back - t).isZero(1e-12));
		}
		// The first pixel's centre, as the host's pixel convention puts it.
		EXPECT_NEAR(XRay2D3DRegistrationAlgorithm::textureToImageCoord(d, Eigen::Vector3d(0.5 / 30, 0.5, 0.5)).x(), -14.5 * 0.7, 1e-12);
	}

	TEST_F(LevelsTest, ATwoImageVolumeIsCompounded)
	{
		// Two 8 mm cubes side by side, values 1 and 3, overlapping by 4 mm.
		auto volume = std::make_unique<SharedImageSet>();
		for (int k = 0; k < 2; ++k)
		{
			auto image = std::make_shared<SharedImage>(TestSupport::makeImage<float>(8, 8, 8, 1, [k](int, int, int, int) { return 1.0 + 2.0 * k; }));
			// The descriptor is changed as a copy and has to be set back to take effect.
			ImageDescriptor d = image->descriptor();
			d.spacing = Eigen::Vector3d::Ones();
			image->setDescriptor(d);
			Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
			// Shifts the second cube by 4 mm: together they cover 0 to 12 mm, hence a width of 12
			// voxels of 1 mm.
			m(0, 3) = 4.0 * k;
			image->setMatrixToWorld(m);
			volume->add(image);
		}
		volume->setModality(Data::Modality::CT);
		XRay2D3DRegistrationAlgorithm reg(*m_shots, *volume);
		// The registration works on the compounded volume but still knows the set it was given.
		ASSERT_NE(reg.volume(), volume.get());
		EXPECT_EQ(reg.volumeInput(), volume.get());
		const SharedImage& c = *reg.volume()->get(0);
		EXPECT_EQ(c.descriptor().width, 12);
		EXPECT_EQ(c.descriptor().height, 8);
		const MemImage& mem = *const_cast<SharedImage&>(c).mem();
		// Sampled in x where only the first cube lies (1), in the overlap (6) and where only the
		// second lies (10). The overlap holds the mean, (1 + 3) / 2 = 2.
		EXPECT_FLOAT_EQ(float(mem.valueAt(mem.index(1, 4, 4))), 1.0f);
		EXPECT_FLOAT_EQ(float(mem.valueAt(mem.index(6, 4, 4))), 2.0f);
		EXPECT_FLOAT_EQ(float(mem.valueAt(mem.index(10, 4, 4))), 3.0f);
		// Deleting either the input or the compounded volume ends the registration.
		EXPECT_FALSE(reg.survivesDataDeletion(volume.get()));
		EXPECT_FALSE(reg.survivesDataDeletion(reg.volume()));
		// The stash keeps one reference pose per input image.
		const auto* stash = volume->components().get<TransformationStashDataComponent>();
		// The stash sits on the input set, not on the compounded one, so it holds two poses.
		ASSERT_TRUE(stash);
		EXPECT_EQ(stash->original().size(), 2u);
		ASSERT_TRUE(stash->get("xray2d3d__orig"));

		// A volume that cannot be compounded refuses the registration.
		volume->add(std::make_shared<SharedImage>(std::unique_ptr<MemImage>()));
		// The added image has no memory behind it. The constructor throws, so no half-built
		// registration is left to use.
		Log::Capture log;
		EXPECT_THROW(XRay2D3DRegistrationAlgorithm(*m_shots, *volume), std::runtime_error);
		EXPECT_EQ(log.count("Compounding failed"), 1u);
	}

	TEST_F(LevelsTest, CompatibleInputs)
	{
		auto second = blankShots({{32, 32}});
		auto plain = std::make_unique<SharedImageSet>(TestSupport::makeImage<float>(8, 8, 1, 1));
		plain->setModality(Data::Modality::Xray);
		auto empty = Utils::makeConeBeamData();
		const struct
		{
			DataList data;
			// One set of cone-beam shots and one volume fit, in either order. Two shot sets, a
			// third input, X-ray images without cone-beam data and a shot set without images are
			// refused.
			bool compatible;
		} cases[] = {{{m_shots.get(), m_volume.get()}, true}, {{m_volume.get(), m_shots.get()}, true}, {{m_shots.get(), second.get()}, false},
			{{m_shots.get(), m_volume.get(), second.get()}, false}, {{plain.get(), m_volume.get()}, false}, {{empty.get(), m_volume.get()}, false}};
		for (const auto& c : cases)
			EXPECT_EQ(XRay2D3DRegistrationAlgorithm::createCompatible(c.data), c.compatible);
	}
}
